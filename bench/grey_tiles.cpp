// Grey tile encoder throughput: megabytes of captured frame (4 bytes a pixel)
// coded per second, for a typing-sized change and for a full-screen change,
// at 1584 x 1184 and 1920 x 1080. Each iteration codes one update as a tile
// set on the encoder's pool (the calling thread works too), alternating two
// frames so that every tile differs from what the client holds and all
// candidates (zstd, delta against the held tile, JPEG) are tried. Wall-clock
// time, since the work spreads over several threads.
//
//   bench_grey_tiles [--benchmark_filter=...]

#include "engine/frame/GrayEncoder.h"
#include "engine/frame/Image.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace Tavro;

uint32_t mix(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ (h >> 12);
}

// A desktop-like frame: windows of text on light backgrounds, a photo, a
// flat desktop and a dark title bar. `seed` changes the text and the photo.
void paintDesktop(Image& image, int w, int h, uint32_t seed) {
    image.setProperties(Size{w, h}, KCaptureFormat);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t r, g, b;
            if (y < 28) {
                r = 40, g = 44, b = 52;  // title bar
            } else if (x > w * 5 / 8 && y > h / 2) {
                const double v = 128 + 70 * std::sin(x * 0.031 + seed) * std::cos(y * 0.023) +
                                 double(mix(uint32_t(x), uint32_t(y), seed) % 17) - 8;
                const int c = v < 0 ? 0 : v > 255 ? 255 : int(v);
                r = uint8_t(c), g = uint8_t(c * 7 / 8), b = uint8_t(c * 3 / 4);  // photo
            } else if (x < w / 12) {
                r = 32, g = 96, b = 160;  // flat desktop strip
            } else {
                // Text: 7 x 14 glyph cells, strokes chosen per cell.
                const uint32_t glyph = mix(uint32_t(x / 7), uint32_t(y / 14), seed + uint32_t(y / 14 % 3));
                const int cx = x % 7, cy = y % 14;
                const bool ink = cy >= 3 && cy < 12 && cx < 5 && ((glyph >> (cx + (cy % 5) * 5)) & 1);
                r = g = b = ink ? 24 : 244;
            }
            uint8_t* p = image.pixel(x, y);
            p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
        }
    }
}

struct Frames {
    Image a, b;
};

Frames& framesFor(int w, int h) {
    static Frames f1584, f1920;
    Frames& f = w == 1584 ? f1584 : f1920;
    if (!f.a.hasPixels()) {
        paintDesktop(f.a, w, h, 1);
        paintDesktop(f.b, w, h, 2);
    }
    return f;
}

void run(benchmark::State& state, const Rect& damage) {
    const int w = int(state.range(0)), h = int(state.range(1));
    Frames& frames = framesFor(w, h);
    EncoderSetup setup;
    setup.clientFormat = KGray8Format;
    setup.quality = 75;
    GrayEncoder encoder(setup);
    std::vector<Rect> tiles;
    encoder.splitRect(damage, tiles);
    std::vector<Encoder::TilePayload> payloads;
    // Both frames coded once: the client holds the last one losslessly where it can.
    encoder.encodeTileSet(tiles, &frames.a, payloads, nullptr);
    encoder.encodeTileSet(tiles, &frames.b, payloads, nullptr);

    size_t payloadBytes = 0;
    bool odd = false;
    for (auto _ : state) {
        const Image* frame = odd ? &frames.b : &frames.a;
        odd = !odd;
        if (!encoder.encodeTileSet(tiles, frame, payloads, nullptr)) {
            state.SkipWithError("tile set failed");
            break;
        }
        for (const auto& p : payloads)
            payloadBytes += p.bytes.size();
        benchmark::DoNotOptimize(payloads.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * damage.area() * 4);
    state.counters["tiles"] = double(tiles.size());
    state.counters["payload_KiB"] = benchmark::Counter(double(payloadBytes) / 1024.0 /
                                                       double(state.iterations() ? state.iterations() : 1));
}

// A word being typed: 60 x 16 pixels of text.
void BM_GreyTyping(benchmark::State& state) {
    run(state, Rect::fromXYWH(300, 200, 60, 16));
}

// Every pixel of the screen changed.
void BM_GreyFullScreen(benchmark::State& state) {
    run(state, Rect::fromXYWH(0, 0, int(state.range(0)), int(state.range(1))));
}

// One 256 x 256 tile coded on this thread alone, with a held reference, so
// all three candidates run: the per-tile cost the pool spreads out.
// Argument: tile origin x in the 1920 x 1080 frame (200: text, 1500: photo).
void BM_GreyOneTile(benchmark::State& state) {
    Frames& frames = framesFor(1920, 1080);
    const Rect tile = Rect::fromXYWH(int(state.range(0)), 600, 256, 256);
    std::vector<uint8_t> pixels, reference, payload;
    packGrayRect(frames.a, tile, pixels);
    packGrayRect(frames.b, tile, reference);
    GrayCoder& coder = GrayCoder::forThisThread();
    GrayMode mode = GrayMode::Uniform;
    for (auto _ : state) {
        if (!coder.codeTile(pixels.data(), 256, 256, reference.data(), 95, payload, &mode)) {
            state.SkipWithError("tile failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * tile.area() * 4);
    state.counters["mode"] = double(int(mode));
    state.counters["payload_KiB"] = double(payload.size()) / 1024.0;
}

BENCHMARK(BM_GreyOneTile)->Arg(200)->Arg(1500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GreyTyping)
    ->Args({1584, 1184})
    ->Args({1920, 1080})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GreyFullScreen)
    ->Args({1584, 1184})
    ->Args({1920, 1080})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
