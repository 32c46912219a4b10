// Damage region and screen move figures: merging many rectangles, making an
// update's rectangles disjoint, composing moves against accumulated damage.
// All inputs are seeded, so runs are comparable.

#include "engine/frame/Region.h"

#include "engine/frame/ScreenMoves.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace {

using Tavro::Rect;
using Tavro::Region;
using Tavro::ScreenMoves;

constexpr int32_t KScreenW = 2560;
constexpr int32_t KScreenH = 1600;

// Scattered: sides 1..maxSide pixels, uniformly anywhere on a 2560 x 1600
// screen (capture-service dirty rectangles from many small widgets).
std::vector<Rect> scattered(size_t n, uint32_t seed, int32_t maxSide = 64) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> side(1, maxSide);
    std::vector<Rect> out;
    out.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        const int32_t w = side(rng), h = side(rng);
        const int32_t x = std::uniform_int_distribution<int32_t>(0, KScreenW - w)(rng);
        const int32_t y = std::uniform_int_distribution<int32_t>(0, KScreenH - h)(rng);
        out.push_back(Rect::fromXYWH(x, y, w, h));
    }
    return out;
}

// Blocks: 16 x 16 change-detection blocks in clusters (a few changed areas
// of the screen, each a run of neighbouring blocks), in row order per cluster.
std::vector<Rect> blockClusters(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Rect> out;
    out.reserve(n);
    while (out.size() < n) {
        const int32_t bx = std::uniform_int_distribution<int32_t>(0, KScreenW / 16 - 24)(rng);
        const int32_t by = std::uniform_int_distribution<int32_t>(0, KScreenH / 16 - 24)(rng);
        const int32_t cw = std::uniform_int_distribution<int32_t>(1, 24)(rng);
        const int32_t ch = std::uniform_int_distribution<int32_t>(1, 24)(rng);
        for (int32_t y = 0; y < ch && out.size() < n; ++y) {
            for (int32_t x = 0; x < cw && out.size() < n; ++x) {
                if (rng() % 4 == 0) continue;  // holes: not every block changed
                out.push_back(Rect::fromXYWH((bx + x) * 16, (by + y) * 16, 16, 16));
            }
        }
    }
    return out;
}

void addAll(benchmark::State& state, const std::vector<Rect>& input) {
    size_t left = 0;
    for (auto _ : state) {
        Region region;
        for (const Rect& r : input)
            region.addRect(r);
        left = region.rects.size();
        benchmark::DoNotOptimize(region.rects.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(input.size()));
    state.counters["rectsLeft"] = double(left);
}

// 10,000 rectangles added one by one; merges run at 200, then whenever the
// list has doubled. Sparse: sides up to 16 (about 7 % of the screen covered);
// dense: sides up to 64 (the rectangles' areas add up to 2.5 screens).
void BM_AddRect10kSparse(benchmark::State& state) {
    addAll(state, scattered(10000, 1, 16));
}
void BM_AddRect10kDense(benchmark::State& state) {
    addAll(state, scattered(10000, 1, 64));
}
void BM_AddRect10kBlocks(benchmark::State& state) {
    addAll(state, blockClusters(10000, 2));
}

// One pair of merge passes over 10,000 rectangles at once (a join of big
// regions lands here). Argument: 0 sparse, 1 dense, 2 block clusters.
void BM_MergePasses10k(benchmark::State& state) {
    const std::vector<Rect> input = state.range(0) == 0   ? scattered(10000, 3, 16)
                                    : state.range(0) == 1 ? scattered(10000, 3, 64)
                                                          : blockClusters(10000, 4);
    Region region;
    region.rects.reserve(input.size());
    for (auto _ : state) {
        state.PauseTiming();
        region.rects.assign(input.begin(), input.end());
        state.ResumeTiming();
        region.mergePass(true);
        region.mergePass(false);
        benchmark::DoNotOptimize(region.rects.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(input.size()));
    state.counters["rectsLeft"] = double(region.rects.size());
}

// A reader taking an update: 16 skipped frames of 64 rectangles each joined.
void BM_Join16Frames(benchmark::State& state) {
    std::vector<Region> frames(16);
    for (size_t f = 0; f < frames.size(); ++f) {
        for (const Rect& r : scattered(64, uint32_t(10 + f)))
            frames[f].addRect(r);
    }
    Region update;
    for (auto _ : state) {
        update.rects.clear();
        update.mergeAt = Region::KMergeAtStart;
        for (const Region& f : frames)
            update.join(f);
        benchmark::DoNotOptimize(update.rects.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 16 * 64);
}

// The update writer's step: an update's rectangles made disjoint. The list is
// overlapping damage the size of one update (150 and 400 rectangles).
void BM_MakeDisjoint(benchmark::State& state) {
    const std::vector<Rect> input = scattered(size_t(state.range(0)), 5);
    std::vector<Rect> list;
    list.reserve(4096);
    for (auto _ : state) {
        list.assign(input.begin(), input.end());
        Region::makeDisjoint(list);
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["pieces"] = double(list.size());
}

// The audit's leak check: 200 changed blocks against 150 sent rectangles.
void BM_UncoveredBy(benchmark::State& state) {
    Region changes, sent;
    for (const Rect& r : blockClusters(200, 6))
        changes.addRect(r);
    for (const Rect& r : scattered(150, 7))
        sent.addRect(r);
    for (auto _ : state) {
        Region leaked = changes.uncoveredBy(sent);
        benchmark::DoNotOptimize(leaked.rects.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 200);
}

// Composing 8 held moves with a later frame's 8 moves against 200 damage
// rectangles that the sources avoid: the full check runs and succeeds.
void BM_Chain8Against200(benchmark::State& state) {
    Region damage;
    for (const Rect& r : scattered(200, 8)) {
        damage.addRect(Rect{r.top, r.left + KScreenW, r.bottom, r.right + KScreenW});  // right of the moves
    }
    ScreenMoves held;
    ScreenMoves later;
    for (int k = 0; k < 8; ++k) {
        const int32_t x = k * 300;
        held.moves[k] = ScreenMoves::Move{x, 100, x + 200, 400, 0, 20};
        later.moves[k] = ScreenMoves::Move{x, 120, x + 200, 420, 0, 20};
    }
    held.count = later.count = 8;
    for (auto _ : state) {
        ScreenMoves moves = held;
        const bool ok = moves.chain(later, damage);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(moves);
    }
}

}  // namespace

BENCHMARK(BM_AddRect10kSparse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddRect10kDense)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddRect10kBlocks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergePasses10k)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Join16Frames)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MakeDisjoint)->Arg(150)->Arg(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UncoveredBy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Chain8Against200)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
