// Cursor pipeline figures: one pointer-feed tick (which runs every 4 ms and
// must not allocate), a session's preparation of a cursor for alpha and rich
// clients of several pixel formats, the identity hash and the rescaling.
// Heap allocations are counted by this program's own operator new and shown
// per iteration.

#include "engine/frame/Cursor.h"

#include "engine/base/Global.h"
#include "engine/core/CursorFeed.h"
#include "engine/input/Input.h"
#include "engine/protocol/RfbProtocol.h"
#include "tests/support/MemoryLink.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

std::atomic<uint64_t> gAllocations{0};

}  // namespace

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace Tavro;

std::shared_ptr<CursorSnapshot> makeCursor(int side, uint64_t seed) {
    auto s = std::make_shared<CursorSnapshot>();
    s->size = Size{side, side};
    s->pixels.resize(size_t(side) * side * 4);
    for (size_t i = 0; i < s->pixels.size(); ++i)
        s->pixels[i] = uint8_t(i * 7 + 3);
    buildCursorMask(s->pixels.data(), side, side, s->mask);
    s->seed = seed;
    s->force = true;  // prepared every time, as after a scale change
    return s;
}

void reportAllocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs/iter"] =
        benchmark::Counter(double(gAllocations.load() - before) / double(state.iterations()));
}

// One tick with the pointer moving every tick (a send each time) to one
// sink-walking function that does nothing.
void BM_PointerFeedTick(benchmark::State& state) {
    GCursorPosBroadcast = true;
    int32_t x = 0;
    uint64_t sent = 0;
    PointerFeed feed(
        [&x](int32_t& px, int32_t& py, Size& size, bool& outside) {
            px = ++x % 1000;
            py = 300;
            size = Size{1584, 1184};
            outside = false;
            return true;
        },
        [&sent](uint32_t, uint16_t, uint16_t, int32_t, int32_t) { ++sent; });
    int64_t now = 0;
    feed.start(now);
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        now += PointerFeed::KPeriodNs;
        benchmark::DoNotOptimize(feed.tick(now));
    }
    reportAllocations(state, before);
    state.counters["sends"] = double(sent);
}
BENCHMARK(BM_PointerFeedTick);

// A session preparing a 32 x 32 cursor: arg 0 alpha, 1 rich 32-bit, 2 rich
// RGB565 (converted), 3 rich RGB565 rescaled to half size.
void BM_PrepareCursor(benchmark::State& state) {
    const int kind = int(state.range(0));
    auto* link = new MemoryLink;
    RfbProtocol session(link, nullptr, nullptr, nullptr);
    session.handshakeStage = 4;
    session.cursorCapable = 1;
    session.clientEncodingSet = kind == 0 ? std::set<int32_t>{-314} : std::set<int32_t>{-239};
    if (kind >= 2) session.clientFormat = Format{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
    GCaptureResizeCursor = kind == 3;
    session.cursorScaleFactor = kind == 3 ? 0.5 : 1.0;
    const auto cursor = makeCursor(32, 0);
    session.prepareCursor(cursor);  // buffers sized once
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        session.prepareCursor(cursor);
        benchmark::DoNotOptimize(session.pendingCursorPixels.data());
    }
    reportAllocations(state, before);
    GCaptureResizeCursor = false;
}
BENCHMARK(BM_PrepareCursor)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_CursorIdentity(benchmark::State& state) {
    const auto cursor = makeCursor(int(state.range(0)), 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(cursorIdentity(cursor->pixels.data(), cursor->pixels.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(cursor->pixels.size()));
}
BENCHMARK(BM_CursorIdentity)->Arg(32)->Arg(64)->Arg(128);

void BM_ScaleBilinear(benchmark::State& state) {
    const auto cursor = makeCursor(64, 0);
    std::vector<uint8_t> out(32 * 32 * 4);
    for (auto _ : state) {
        scaleCursorBilinear(cursor->pixels.data(), 64, 64, out.data(), 32, 32);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ScaleBilinear);

}  // namespace

BENCHMARK_MAIN();
