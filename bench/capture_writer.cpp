// The capture service's frame path at the default display size (1584 x 1184):
// one write (fit, compare, copy into the slot, publish, engine take) per fit
// rule, on the GPU stand-in and on the CPU, beside a memcpy of the frame's
// bytes in the same run; the damage watch with nothing, one tile and every
// tile changed, on the CPU and the GPU stand-in, beside memcmp of the frame;
// and DirtyRects::add into a full list.
//
// Fit arguments (range 0): 0 same-size BGRA, 1 same-size into Gray8,
// 2 crop 1600 x 1200, 3 area 3168 x 2368, 4 scale 1920 x 1080.

#include "capture-service/DamageWatch.h"
#include "capture-service/FrameWriter.h"
#include "capture-service/ServiceLog.h"
#include "platform/capture/Surface.h"
#include "platform/metal/Metal.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Tavro;
namespace mtl = platform::metal;

constexpr int KW = 1584;
constexpr int KH = 1184;

struct FitArg {
    const char* label;
    int sw, sh;
    bool gray;
};

const FitArg KFits[] = {
    {"same-size BGRA", 1584, 1184, false},  {"same-size Gray8", 1584, 1184, true},
    {"crop 1600x1200", 1600, 1200, false},  {"area 3168x2368", 3168, 2368, false},
    {"scale 1920x1080", 1920, 1080, false},
};

void quietLines() {
    ServiceLog::setSinkForTesting([](bool, const std::string&) {});
}

// A segment for 1584 x 1184 frames, as the engine creates it.
struct Segment {
    Segment() : name("/TavroShmBench" + std::to_string(getpid())) {
        uint64_t slotBytes = 0;
        FrameShm::slotBytesFor(KW, KH, &slotBytes);
        std::string error;
        if (!FrameShm::createSegment(name, 1, slotBytes, &map, &error)) std::abort();
        consumer.attach(map.base, slotBytes);
    }
    ~Segment() {
        FrameShm::closeMapping(&map);
        shm_unlink(name.c_str());
    }
    std::string name;
    FrameShm::Mapping map;
    FrameShm::Consumer consumer;
};

void fillRandom(uint8_t* p, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i)
        p[i] = (i % 4 == 3) ? 255 : uint8_t(rng());
}

// One write per iteration; each frame changes one pixel, so every write
// compares the whole frame, publishes one tile and is taken by the engine.
void BM_Write(benchmark::State& state, bool gpu) {
    quietLines();
    const FitArg& fit = KFits[state.range(0)];
    Segment seg;
    FrameWriter writer(DamageOptions{});
    writer.openSegment(seg.name.c_str());
    writer.ensureCapacity(KW, KH, fit.gray ? FrameShm::Pixels::Gray8 : FrameShm::Pixels::BGRA32);
    writer.setFitSize(KW, KH);

    platform::capture::SurfaceRef surface =
        platform::capture::Surface::create(fit.sw, fit.sh, platform::capture::KPixelFormatBGRA);
    std::vector<uint8_t> cpu(size_t(fit.sw) * size_t(fit.sh) * 4);
    uint8_t* pixels;
    size_t stride;
    if (gpu) {
        surface->lock(0);
        pixels = static_cast<uint8_t*>(surface->baseAddress());
        stride = surface->bytesPerRow();
        for (int y = 0; y < fit.sh; ++y)
            fillRandom(pixels + size_t(y) * stride, size_t(fit.sw) * 4, uint32_t(y));
        surface->unlock(0);
    } else {
        pixels = cpu.data();
        stride = size_t(fit.sw) * 4;
        fillRandom(pixels, cpu.size(), 1);
    }
    Grab grab;
    grab.surface = gpu ? surface.get() : nullptr;
    grab.pixels = gpu ? nullptr : cpu.data();
    grab.bytesPerRow = gpu ? 0 : stride;
    grab.width = grab.nativeWidth = fit.sw;
    grab.height = grab.nativeHeight = fit.sh;

    FrameShm::Consumer::Frame taken;
    uint32_t n = 0;
    for (auto _ : state) {
        pixels[(size_t(n * 97) % size_t(fit.sh)) * stride + (size_t(n * 131) % size_t(fit.sw)) * 4] ^= 0x5A;
        ++n;
        const uint16_t r = writer.write(grab);
        benchmark::DoNotOptimize(r);
        seg.consumer.take(taken);
    }
    if (gpu && !writer.gpuReady()) state.SkipWithError("the GPU stand-in did not set up");
    state.SetLabel(std::string(fit.label) + (gpu ? ", GPU stand-in" : ", writeCpu"));
    state.SetBytesProcessed(int64_t(state.iterations()) * KW * KH * (fit.gray ? 1 : 4));
}

void BM_WriteGpu(benchmark::State& state) {
    BM_Write(state, true);
}
void BM_WriteCpu(benchmark::State& state) {
    BM_Write(state, false);
}

// memcpy of one 1584 x 1184 frame (range 0: bytes per pixel).
void BM_MemcpyFrame(benchmark::State& state) {
    const size_t bytes = size_t(KW) * KH * size_t(state.range(0));
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The damage watch on a 1584 x 1184 BGRA frame (range 0: 0 nothing changed,
// 1 one tile, 2 every tile), alternating between two frames that differ as
// described; range 1: 1 for the GPU stand-in.
void BM_DamageWatch(benchmark::State& state) {
    quietLines();
    const int changed = int(state.range(0));
    const bool gpu = state.range(1) != 0;
    const size_t bytes = size_t(KW) * KH * 4;
    DamageWatch watch(DamageOptions{});
    std::vector<uint8_t> frames[2] = {std::vector<uint8_t>(bytes), std::vector<uint8_t>(bytes)};
    fillRandom(frames[0].data(), bytes, 3);
    frames[1] = frames[0];
    if (changed == 1) frames[1][(size_t(600) * KW + 800) * 4] ^= 1;
    if (changed == 2)
        for (size_t i = 0; i < bytes; i += 4)
            frames[1][i] ^= 1;

    mtl::Ref<mtl::Device> device;
    mtl::Ref<mtl::Buffer> current, baseline;
    if (gpu) {
        device = mtl::createSystemDefaultDevice();
        current = device->newBufferWithLength(bytes);
        baseline = device->newBufferWithLength(bytes);
    }
    DamageWatch::View view;
    view.stride = uint64_t(KW) * 4;
    view.width = KW;
    view.height = KH;
    view.bpp = 4;
    Grab work;
    // Establish the baseline.
    if (gpu) {
        std::memcpy(baseline->contents(), frames[0].data(), bytes);
        view.current = current.get();
        view.baseline = baseline.get();
    } else {
        view.cpu = frames[0].data();
        watch.evaluate(view, work);
        watch.published(true);
    }
    uint64_t n = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& f = frames[(n + 1) % 2];
        if (gpu) {
            state.PauseTiming();
            std::memcpy(current->contents(), f.data(), bytes);
            std::memcpy(baseline->contents(), frames[n % 2].data(), bytes);
            state.ResumeTiming();
        } else {
            view.cpu = f.data();
        }
        const bool c = watch.evaluate(view, work);
        benchmark::DoNotOptimize(c);
        if (!gpu && c) watch.published(true);
        ++n;
    }
    static const char* const names[] = {"nothing changed", "one tile", "every tile"};
    state.SetLabel(std::string(names[changed]) + (gpu ? ", GPU stand-in" : ", CPU"));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// memcmp of two equal 1584 x 1184 BGRA frames.
void BM_MemcmpFrame(benchmark::State& state) {
    const size_t bytes = size_t(KW) * KH * 4;
    std::vector<uint8_t> a(bytes, 7), b(bytes, 7);
    for (auto _ : state) {
        const int r = std::memcmp(a.data(), b.data(), bytes);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// One rectangle added to a list of 64 small rectangles far apart (every
// pair is weighed; the new one grows its neighbour).
void BM_DirtyRectsAddToFullList(benchmark::State& state) {
    DirtyRects full;
    for (int i = 0; i < 64; ++i)
        full.add(DirtyRect{(i % 8) * 200, (i / 8) * 150, (i % 8) * 200 + 20, (i / 8) * 150 + 20});
    for (auto _ : state) {
        DirtyRects d = full;
        d.add(DirtyRect{20, 0, 30, 20});
        benchmark::DoNotOptimize(d);
    }
}

// Copying the list alone, to subtract from the above.
void BM_DirtyRectsCopyFullList(benchmark::State& state) {
    DirtyRects full;
    for (int i = 0; i < 64; ++i)
        full.add(DirtyRect{(i % 8) * 200, (i / 8) * 150, (i % 8) * 200 + 20, (i / 8) * 150 + 20});
    for (auto _ : state) {
        DirtyRects d = full;
        benchmark::DoNotOptimize(d);
    }
}

}  // namespace

BENCHMARK(BM_WriteGpu)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteCpu)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFrame)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DamageWatch)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcmpFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirtyRectsAddToFullList);
BENCHMARK(BM_DirtyRectsCopyFullList);

BENCHMARK_MAIN();
