// Change detection on full captures beside memcmp of the same bytes.
// Arguments: width, height, changed area in per cent (0, 1 or 100), and
// whether AVX2 is forced off. The 1 % case changes one square in the middle
// of the screen (a typical local update); 100 % changes every pixel.

#include "engine/frame/Damage.h"
#include "engine/frame/Image.h"
#include "shared/CpuFeatures.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstring>
#include <random>

namespace {

using Tavro::Damage;
using Tavro::Image;

// Builds two captures that differ by a chosen share and times two ways of comparing them. makePair
// runs before the timing loop, so building the images isn't measured. The arguments that sizes
// registers reach the benchmarks by position through state.range, so their order must match there
// and in ArgNames. Both benchmarks count prev's full byteCount per iteration.
struct Pair {
    Image prev;
    Image now;
};

void makePair(Pair& p, int w, int h, int percent) {
    p.prev.setProperties(Tavro::Size{w, h}, Tavro::KCaptureFormat);
    // The fixed seed gives the same bytes for the same arguments, so both benchmarks compare equal
    // content.
    std::mt19937 rng(5);
    for (auto& b : p.prev.buffer)
        b = uint8_t(rng());
    p.now.setProperties(p.prev.size, p.prev.format);
    p.now.buffer = p.prev.buffer;
    if (percent >= 100) {
        for (auto& b : p.now.buffer)
            b ^= 0x01;
    } else if (percent > 0) {
        // The square root scales each side so that their product gives the area: 1 % of 1920x1080
        // gives 0.1, so 192x108 pixels starting at (864, 486).
        const double fraction = std::sqrt(percent / 100.0);
        const int sw = int(w * fraction), sh = int(h * fraction);
        const int x0 = (w - sw) / 2, y0 = (h - sh) / 2;
        for (int y = y0; y < y0 + sh; ++y)
            for (int x = x0; x < x0 + sw; ++x)
                p.now.pixel(x, y)[1] ^= 0x01;
    }
}

void BM_DetectChanges(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1)), percent = int(state.range(2));
    const Tavro::ColorSIMD::CpuFeatures plain{false, false};
    if (state.range(3)) Tavro::ColorSIMD::overrideCpuForTesting(&plain);
    Pair p;
    makePair(p, w, h, percent);
    Damage damage;
    size_t rects = 0;
    for (auto _ : state) {
        Tavro::Region r = damage.detectChanges(&p.prev, &p.now);
        rects = r.rects.size();
        benchmark::DoNotOptimize(rects);
    }
    // Without this the override could carry over into later runs in the same process.
    Tavro::ColorSIMD::overrideCpuForTesting(nullptr);
    state.counters["rects"] = double(rects);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.prev.byteCount()));
}

void BM_Memcmp(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1)), percent = int(state.range(2));
    Pair p;
    makePair(p, w, h, percent);
    for (auto _ : state) {
        int r = std::memcmp(p.prev.data(), p.now.data(), p.prev.byteCount());
        benchmark::DoNotOptimize(r);
    }
    // memcmp may stop at the first difference, so only at 0 per cent does this rate surely stand
    // for a full read.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.prev.byteCount()));
}

void sizes(benchmark::internal::Benchmark* b, bool withCpuArg) {
    for (auto [w, h] : {std::pair{1584, 1184}, std::pair{1920, 1080}})
        for (int pct : {0, 1, 100}) {
            // Two sizes by three shares make 12 runs with the CPU argument and 6 without.
            if (withCpuArg) {
                b->Args({w, h, pct, 0});
                b->Args({w, h, pct, 1});
            } else {
                b->Args({w, h, pct});
            }
        }
}

BENCHMARK(BM_DetectChanges)->Apply([](auto* b) { sizes(b, true); }) -> ArgNames({"w", "h", "pct", "noavx2"});
BENCHMARK(BM_Memcmp)->Apply([](auto* b) { sizes(b, false); }) -> ArgNames({"w", "h", "pct"});

}  // namespace

BENCHMARK_MAIN();
