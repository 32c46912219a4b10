// JPEG milliseconds per frame: the plain encoder (one JPEG of the whole
// frame), the tiled encoder on the session thread alone and with its encode
// pool, beside TurboJPEG compressing the whole frame at the same quality and
// subsampling. Frames are desktop-like: flat areas, text-like strokes and a
// photo region.

#include "engine/core/Global.h"
#include "engine/frame/HyperJPGEncoder.h"
#include "engine/frame/JPGEncoder.h"
#include "engine/link/IBuffer.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace Tavro;

// Counts the body bytes; keeps nothing.
class CountingBuffer final : public IBuffer {
public:
    using IBuffer::operator<<;
    IBuffer& operator<<(unsigned char) override { return add(1); }
    IBuffer& operator<<(signed char) override { return add(1); }
    IBuffer& operator<<(unsigned short) override { return add(2); }
    IBuffer& operator<<(short) override { return add(2); }
    IBuffer& operator<<(unsigned int) override { return add(4); }
    IBuffer& operator<<(int) override { return add(4); }
    IBuffer& operator<<(unsigned long long) override { return add(8); }
    IBuffer& operator<<(long long) override { return add(8); }
    int writeRawData(const char* data, int count) override {
        benchmark::DoNotOptimize(data);
        add(count);
        return count;
    }
    void flush() override {}
    long long bufferedBytes() const override { return 0; }
    long long length() const override { return mBytes; }
    bool isConnected() const override { return true; }
    long long bytes() const { return mBytes; }
    void reset() { mBytes = 0; }

private:
    IBuffer& add(long long n) {
        mBytes += n;
        return *this;
    }
    long long mBytes = 0;
};

uint32_t mix(uint32_t x, uint32_t y) {
    uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0xC2B2AE3Du;
    return h ^ (h >> 13);
}

// A desktop-like frame in the capture layout.
void paintDesktop(Image& image, int w, int h) {
    image.setProperties(Size{w, h}, KCaptureFormat);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = image.pixel(x, y);
            uint8_t r = 236, g = 236, b = 240;  // window background
            if (y < 28) {
                r = 210, g = 212, b = 220;  // menu bar
            } else if (x > w / 2 && y > h / 3) {
                // photo: gradient with grain
                const uint32_t n = mix(uint32_t(x), uint32_t(y)) & 31;
                r = uint8_t((x * 180 / w) + n), g = uint8_t((y * 160 / h) + n), b = uint8_t(120 + n);
            } else if ((y / 18) % 2 == 0 && (x % 9) < 6 && (mix(uint32_t(x / 3), uint32_t(y / 3)) & 3) == 0) {
                r = g = b = 30;  // text-like strokes
            }
            p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
        }
    }
}

const int KSizes[][2] = {{1584, 1184}, {1920, 1080}};

struct Setup {
    Image frame;
    CountingBuffer sink;
    EncoderSetup encoderSetup;
    Setup(int w, int h) {
        paintDesktop(frame, w, h);
        encoderSetup.out = &sink;
        encoderSetup.clientFormat = KCaptureFormat;
        encoderSetup.quality = 75;
    }
};

void BM_PlainJpeg(benchmark::State& state) {
    const int w = KSizes[state.range(0)][0], h = KSizes[state.range(0)][1];
    Setup s(w, h);
    JPGEncoder encoder(s.encoderSetup);
    const Rect rect{0, 0, h, w};
    int64_t frames = 0;
    for (auto _ : state) {
        if (!encoder.encodeRect(rect, &s.frame, nullptr))
            state.SkipWithError("encode failed");
        ++frames;
    }
    state.counters["KB/frame"] = double(s.sink.bytes()) / 1024.0 / double(frames);
}

void BM_Tiled(benchmark::State& state) {
    const int w = KSizes[state.range(0)][0], h = KSizes[state.range(0)][1];
    const bool pool = state.range(1) != 0;
    Setup s(w, h);
    HyperJPGEncoder encoder(s.encoderSetup);
    encoder.setParallel(pool);
    const Rect rect{0, 0, h, w};
    int64_t frames = 0;
    for (auto _ : state) {
        if (!encoder.encodeRect(rect, &s.frame, nullptr))
            state.SkipWithError("encode failed");
        ++frames;
    }
    state.counters["KB/frame"] = double(s.sink.bytes()) / 1024.0 / double(frames);
    state.counters["threads"] = pool ? EncodePool::workerCountFor(std::thread::hardware_concurrency()) + 1 : 1;
}

void BM_TurboJpeg(benchmark::State& state) {
    const int w = KSizes[state.range(0)][0], h = KSizes[state.range(0)][1];
    // TurboJPEG reads TJ_OPTIMIZE at every compression; 1 turns on the
    // optimised Huffman tables our compressor always uses.
    const bool optimize = state.range(1) != 0;
    if (optimize)
        setenv("TJ_OPTIMIZE", "1", 1);
    else
        unsetenv("TJ_OPTIMIZE");
    Setup s(w, h);
    tjhandle handle = tjInitCompress();
    const unsigned long bound = tjBufSize(w, h, TJSAMP_422);
    std::vector<unsigned char> out(bound);
    int64_t frames = 0;
    double bytes = 0;
    for (auto _ : state) {
        unsigned char* dst = out.data();
        unsigned long size = bound;
        if (tjCompress2(handle, s.frame.data(), w, 0, h, TJPF_BGRX, &dst, &size, TJSAMP_422, 75,
                        TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) != 0)
            state.SkipWithError(tjGetErrorStr2(handle));
        bytes += double(size);
        ++frames;
    }
    tjDestroy(handle);
    unsetenv("TJ_OPTIMIZE");
    state.counters["KB/frame"] = bytes / 1024.0 / double(frames);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"size"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
void tiledSizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"size", "pool"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_PlainJpeg)->Apply(sizes);
BENCHMARK(BM_Tiled)->Apply(tiledSizes);
BENCHMARK(BM_TurboJpeg)->ArgNames({"size", "optimize"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
