// Costs the update marks and named tiles add to an update: the check records
// of one mark (grey tile digests of 256 x 256 cells the client holds, at the
// budget's cap of 8 cells and at the 1.3 cells a 60 Hz stream carries on a
// 1920 x 1080 screen), and the named-tile lookup of one 64 x 64 JPEG piece
// (hit, and miss in a full cache). Inputs are seeded, so runs compare.
#include "engine/frame/EncoderStore.h"
#include "engine/frame/TileCache.h"
#include "engine/input/Input.h"
#include "engine/protocol/RfbProtocol.h"
#include "tests/support/MemoryLink.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Tavro;

constexpr Size KScreen{1920, 1080};
constexpr Format KGrey8{8, 8, 0, 1, 255, 0, 0, 0, 0, 0, {}};

int64_t gNowNs = 1'000'000'000;
int64_t benchClock() {
    return gNowNs;
}

// A grey-tile session whose encoder holds the whole screen exactly.
struct GreySession {
    GreySession() : link(new MemoryLink) {
        session = std::make_unique<RfbProtocol>(link, nullptr, nullptr, nullptr);
        session->logTap = [](bool, const std::string&) {};
        session->clockNs = &benchClock;
        session->clientFormat = KGrey8;
        session->encoderStore = std::make_unique<EncoderStore>(&link->output(), KGrey8);
        session->updateMark = 1;
        Encoder* encoder = session->encoderStore->select(25);
        // Flat areas with blocks: every tile is coded losslessly.
        Image& frame = session->frameImage;
        frame.setProperties(KScreen, KGrey8);
        for (int32_t y = 0; y < KScreen.height; ++y)
            for (int32_t x = 0; x < KScreen.width; ++x)
                *frame.pixel(x, y) = ((x / 40 + y / 24) % 7) ? 200 : 30;
        std::vector<Rect> tiles;
        encoder->splitRect(frame.bounds(), tiles);
        std::vector<Encoder::TilePayload> payloads;
        std::string error;
        encoder->encodeTileSet(tiles, &frame, payloads, &error);
    }
    MemoryLink* link;
    std::unique_ptr<RfbProtocol> session;
};

// One mark's records; the time between marks decides how many cells.
void BM_TakeCheckpoint(benchmark::State& state) {
    GreySession grey;
    const int64_t gapNs = state.range(0);
    std::vector<RfbProtocol::Check> checks;
    grey.session->takeCheckpoint(checks);
    int64_t cells = 0;
    for (auto _ : state) {
        gNowNs += gapNs;
        grey.session->takeCheckpoint(checks);
        for (const RfbProtocol::Check& c : checks)
            cells += c.width != 0 ? 1 : 0;
        benchmark::DoNotOptimize(checks.data());
    }
    state.counters["cells/mark"] = double(cells) / double(state.iterations());
    state.counters["known"] = checks[0].digest != 0 ? 1 : 0;
}
BENCHMARK(BM_TakeCheckpoint)->Arg(16'666'667)->Arg(1'000'000'000)->ArgName("gapNs");

// One quiet-time mark with 8 records.
void BM_QuietAudit(benchmark::State& state) {
    GreySession grey;
    for (auto _ : state) {
        gNowNs += 1'000'000'000;
        grey.session->quietCellsAudited = 0;
        grey.link->clearSent();
        benchmark::DoNotOptimize(grey.session->auditWhileQuiet(grey.link->output()));
    }
}
BENCHMARK(BM_QuietAudit);

void paintNoise(Image& image, Size size, uint32_t seed) {
    image.setProperties(size, KCaptureFormat);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < image.buffer.size(); i += 4) {
        const uint32_t v = rng();
        image.buffer[i] = uint8_t(v);
        image.buffer[i + 1] = uint8_t(v >> 8);
        image.buffer[i + 2] = uint8_t(v >> 16);
    }
}

// A 64 x 64 piece of a 32-bit frame the client already holds.
void BM_TileLookupHit(benchmark::State& state) {
    Image frame;
    paintNoise(frame, Size{64 * 16, 64}, 1);
    TileCache cache;
    for (int k = 0; k < 16; ++k)
        cache.lookupOrAdd(Rect::fromXYWH(64 * k, 0, 64, 64), frame, 80);
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.lookupOrAdd(Rect::fromXYWH(64 * k, 0, 64, 64), frame, 80));
        k = (k + 1) % 16;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 64 * 64 * 4);
}
BENCHMARK(BM_TileLookupHit);

// A new 64 x 64 piece in a full cache: hash, eviction and the pixel copy.
void BM_TileLookupMissFullCache(benchmark::State& state) {
    Image frame;
    paintNoise(frame, Size{64 * 256, 64}, 2);
    TileCache cache;
    int k = 0;
    for (; k < 128; ++k)
        cache.lookupOrAdd(Rect::fromXYWH(64 * k, 0, 64, 64), frame, 80);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.lookupOrAdd(Rect::fromXYWH(64 * k, 0, 64, 64), frame, 80));
        k = (k + 1) % 256;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 64 * 64 * 4);
}
BENCHMARK(BM_TileLookupMissFullCache);

}  // namespace

BENCHMARK_MAIN();
