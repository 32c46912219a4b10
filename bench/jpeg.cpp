// JPEG milliseconds per frame: the plain encoder (one JPEG of the whole
// frame), the tiled encoder on the session thread alone and with its encode
// pool, beside TurboJPEG compressing the whole frame at the same quality and
// subsampling. Frames are desktop-like: flat areas, text-like strokes and a
// photo region.

#include "engine/base/Global.h"
#include "engine/frame/HyperJPGEncoder.h"
#include "engine/frame/JPGEncoder.h"
#include "tests/support/CountingSink.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <turbojpeg.h>
#include <vector>

namespace {

using namespace Tavro;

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
    CountingSink sink;
    EncoderSetup encoderSetup;
    Setup(int w, int h) {
        paintDesktop(frame, w, h);
        encoderSetup.out = &sink;
        encoderSetup.clientFormat = KCaptureFormat;
        encoderSetup.quality = 75;
    }
};

// Encodes the whole frame once per iteration and reports the body size.
void encodeFrames(benchmark::State& state, Encoder& encoder, Setup& s, int w, int h) {
    const Rect rect{0, 0, h, w};
    int64_t frames = 0;
    for (auto _ : state) {
        if (!encoder.encodeRect(rect, &s.frame, nullptr)) state.SkipWithError("encode failed");
        ++frames;
    }
    state.counters["KB/frame"] = double(s.sink.length()) / 1024.0 / double(frames);
}

void BM_PlainJpeg(benchmark::State& state) {
    const int w = KSizes[state.range(0)][0], h = KSizes[state.range(0)][1];
    Setup s(w, h);
    JPGEncoder encoder(s.encoderSetup);
    encodeFrames(state, encoder, s, w, h);
}

void BM_Tiled(benchmark::State& state) {
    const int w = KSizes[state.range(0)][0], h = KSizes[state.range(0)][1];
    const bool pool = state.range(1) != 0;
    Setup s(w, h);
    HyperJPGEncoder encoder(s.encoderSetup);
    encoder.setParallel(pool);
    encodeFrames(state, encoder, s, w, h);
    state.counters["threads"] =
        pool ? EncodePool::workerCountFor(std::thread::hardware_concurrency()) + 1 : 1;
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
BENCHMARK(BM_TurboJpeg)
    ->ArgNames({"size", "optimize"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
