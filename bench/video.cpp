// Milliseconds per H.264 frame of the video encoder (grey conversion, pixel
// buffer fill, compression and Annex B output) at the tablet's screen sizes,
// for a typing-sized change and for a whole screen that scrolls.
//
// Run: bench_video --benchmark_min_time=2

#include "engine/base/Global.h"
#include "engine/frame/VideoEncoder.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Tavro::Encoder;
using Tavro::Image;
using Tavro::Rect;

// A desktop-like picture in the capture layout: a light page with rows of
// dark "glyph" blocks and a coloured band, scrolled down by `scroll` rows.
void drawDesktop(Image& image, int w, int h, int scroll) {
    image.setProperties(Tavro::Size{w, h}, Tavro::KCaptureFormat);
    for (int y = 0; y < h; ++y) {
        const int row = y + scroll;
        uint8_t* p = image.pixel(0, y);
        for (int x = 0; x < w; ++x, p += 4) {
            const bool glyph = (row % 18) < 12 && (x % 9) < 6 && ((x / 9 * 7 + row / 18 * 13) % 5) != 0;
            const uint8_t v = glyph ? 40 : 235;
            p[0] = uint8_t(v - (row / 64 % 2) * 30);
            p[1] = v;
            p[2] = uint8_t(v - (x / 128 % 2) * 20);
            p[3] = 0xFF;
        }
    }
}

// Types one glyph cell at a moving caret position.
void typeGlyph(Image& image, int frame) {
    const int cellsPerRow = image.size.width / 9 - 2;
    const int x0 = 9 * (1 + frame % cellsPerRow);
    const int y0 = 18 * (2 + (frame / cellsPerRow) % 20);
    for (int y = y0; y < y0 + 12; ++y)
        for (int x = x0; x < x0 + 6; ++x)
            std::memset(image.pixel(x, y), ((x + y + frame) & 1) ? 20 : 200, 3);
}

void runVideo(benchmark::State& state, bool scroll) {
    const int w = int(state.range(0));
    const int h = int(state.range(1));
    Tavro::EncoderSetup setup{nullptr, Tavro::KGray8Format, nullptr, 75};
    Tavro::VideoEncoder encoder(setup);
    std::vector<Encoder::TilePayload> payloads;
    Image frame;
    drawDesktop(frame, w, h, 0);
    std::string error;
    // The first frame starts the session and is a key frame: not timed.
    if (!encoder.encodeTileSet({frame.bounds()}, &frame, payloads, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Pre-drawn scroll positions so drawing stays out of the timing.
    std::vector<Image> pages(scroll ? 8 : 0);
    for (size_t i = 0; i < pages.size(); ++i)
        drawDesktop(pages[i], w, h, int(i + 1) * 3);

    int index = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const Image* source = &frame;
        if (scroll) {
            source = &pages[size_t(index) % pages.size()];
        } else {
            state.PauseTiming();
            typeGlyph(frame, index);
            state.ResumeTiming();
        }
        if (!encoder.encodeTileSet({source->bounds()}, source, payloads, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        bytes += payloads[0].bytes.size();
        ++index;
    }
    state.counters["bytes/frame"] = benchmark::Counter(double(bytes) / double(index ? index : 1));
    state.counters["MPix/s"] = benchmark::Counter(double(w) * h * index / 1e6, benchmark::Counter::kIsRate);
}

void BM_VideoTyping(benchmark::State& state) {
    runVideo(state, false);
}
void BM_VideoScroll(benchmark::State& state) {
    runVideo(state, true);
}

BENCHMARK(BM_VideoTyping)
    ->Args({1584, 1184})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_VideoScroll)
    ->Args({1584, 1184})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
