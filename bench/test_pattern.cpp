// Test pattern cost at the tablet's 1584 x 1184 and at 1920 x 1080:
//  - Render: drawing one tick's picture (what a capture after a tick pays),
//    with the AVX2 and the SSE2 row kernels;
//  - TickAndCapture: the producer's work per tick through the back end
//    (damage with a tick, a redraw and the copy into a pooled frame);
//  - CaptureCopy: a capture between ticks (the copy only);
//  - Init: sizing and drawing the fixed layers, once per back end.
// Reports bytes per second of picture produced.

#include "engine/frame/Format.h"
#include "engine/frame/Image.h"
#include "engine/mac/TestPattern.h"
#include "engine/mac/TestPatternCapture.h"
#include "shared/CpuFeatures.h"

#include <benchmark/benchmark.h>
#include <cstdint>

namespace {

using Tavro::Image;
using Tavro::Size;

// A clock that moves one tick on every reading, so that every damage query
// ticks.
int64_t gFakeNs = 0;
int64_t tickingNow() {
    gFakeNs += Tavro::TestPatternCapture::KTickNs;
    return gFakeNs;
}

void setBytes(benchmark::State& state, int64_t w, int64_t h) {
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

void BM_Render(benchmark::State& state) {
    const int32_t w = int32_t(state.range(0));
    const int32_t h = int32_t(state.range(1));
    const bool avx2 = state.range(2) != 0;
    if (avx2 && !Tavro::ColorSIMD::detectedCpu().avx2) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
    const Tavro::ColorSIMD::CpuFeatures features{avx2, avx2};
    Tavro::ColorSIMD::overrideCpuForTesting(&features);
    Tavro::TestPattern pattern;
    pattern.setSize(Size{w, h});
    Image out;
    out.setProperties(Size{w, h}, Tavro::KCaptureFormat);
    uint32_t tick = 0;
    for (auto _ : state) {
        pattern.render(++tick, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Tavro::ColorSIMD::overrideCpuForTesting(nullptr);
    setBytes(state, w, h);
}

void BM_TickAndCapture(benchmark::State& state) {
    const int32_t w = int32_t(state.range(0));
    const int32_t h = int32_t(state.range(1));
    Tavro::TestPatternCapture capture(w, h, &tickingNow);
    capture.init();
    Image frame;
    for (auto _ : state) {
        Tavro::Region damage = capture.getDamagedRegion();
        benchmark::DoNotOptimize(damage.rects.data());
        capture.captureScreen(&frame);
        benchmark::ClobberMemory();
    }
    setBytes(state, w, h);
}

void BM_CaptureCopy(benchmark::State& state) {
    const int32_t w = int32_t(state.range(0));
    const int32_t h = int32_t(state.range(1));
    Tavro::TestPatternCapture capture(w, h);
    capture.init();
    Image frame;
    for (auto _ : state) {
        capture.captureScreen(&frame);
        benchmark::ClobberMemory();
    }
    setBytes(state, w, h);
}

void BM_Init(benchmark::State& state) {
    const int32_t w = int32_t(state.range(0));
    const int32_t h = int32_t(state.range(1));
    for (auto _ : state) {
        Tavro::TestPatternCapture capture(w, h);
        capture.init();
        benchmark::ClobberMemory();
    }
    setBytes(state, w, h);
}

BENCHMARK(BM_Render)
    ->ArgNames({"w", "h", "avx2"})
    ->Args({1584, 1184, 1})
    ->Args({1584, 1184, 0})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickAndCapture)
    ->ArgNames({"w", "h"})
    ->Args({1584, 1184})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureCopy)
    ->ArgNames({"w", "h"})
    ->Args({1584, 1184})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Init)
    ->ArgNames({"w", "h"})
    ->Args({1584, 1184})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
