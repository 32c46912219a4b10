// The ZRLE encoder on whole frames of text-like, photo-like and solid content
// at 1584 x 1184 and 1920 x 1080, beside zlib's own deflate of the same raw
// frame at the same level through one stream with a sync flush per frame.
// Each reports input megabytes per second ("MB/s", capture bytes in) and
// output bytes per frame ("bytes/frame"); the ratio of the two byte figures
// is the encoder's overhead or gain against plain deflate.
//
// Run: bench_zrle --benchmark_min_time=0.5

#include "engine/frame/EncoderStore.h"
#include "engine/frame/Image.h"
#include "tests/support/CountingSink.h"

#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

using namespace Tavro;

const Format KRgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {}};

enum Content { Text = 0, Photo = 1, Solid = 2 };
const char* const KContentNames[] = {"text", "photo", "solid"};

void put(Image& img, int x, int y, uint32_t rgb) {
    uint8_t* p = img.pixel(x, y);
    p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16), p[3] = 0xFF;
}

// A capture-layout frame of the given content, made once per size and kind.
const Image& frame(int width, int height, Content content) {
    static Image frames[2][3];
    Image& img = frames[width == 1920 ? 1 : 0][content];
    if (img.hasPixels()) return img;
    img.setProperties(Size{width, height}, KCaptureFormat);
    std::mt19937 random(11);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t rgb = 0;
            switch (content) {
                case Text:
                    rgb = 0xF8F8F8;
                    break;
                case Photo: {
                    const uint32_t n = random() % 12;
                    rgb = ((x / 3 + n) & 0xFF) << 16 | ((y / 2 + x / 5 + n) & 0xFF) << 8 |
                          ((255 - y / 4 + n) & 0xFF);
                    break;
                }
                case Solid:
                    rgb = x < width / 3 ? 0x2C3E50 : y < height / 2 ? 0xECF0F1 : 0x3498DB;
                    break;
            }
            put(img, x, y, rgb);
        }
    }
    if (content == Text) {
        // Lines of 7 x 12 glyph cells drawn from a few stroke shapes and inks.
        for (int cy = 4; cy + 12 <= height; cy += 16) {
            for (int cx = 8; cx + 7 <= width - 8; cx += 8) {
                if (random() % 6 == 0) continue;
                const uint32_t ink = random() % 8 == 0 ? 0x1A5FB4 : 0x202124;
                const uint32_t strokes = random();
                for (int s = 0; s < 8; ++s) {
                    if (!(strokes >> s & 1)) continue;
                    const bool across = s % 2;
                    for (int i = 0; i < (across ? 5 : 10); ++i)
                        put(img, across ? cx + i : cx + s / 2, across ? cy + s + 1 : cy + i, ink);
                }
            }
        }
    }
    return img;
}

void setCounters(benchmark::State& state, double inputBytes, double outputBytes) {
    state.counters["MB/s"] =
        benchmark::Counter(inputBytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/frame"] = outputBytes / double(state.iterations());
}

// Whole frames through one ZRLE encoder (one stream), in the given client format.
void zrleFrames(benchmark::State& state, Format format) {
    const Image& img = frame(int(state.range(0)), int(state.range(1)), Content(state.range(2)));
    CountingSink sink;
    EncoderStore store(&sink, format);
    Encoder* zrle = store.select(16);
    std::string error;
    for (auto _ : state) {
        if (!zrle->encodeRect(img.bounds(), &img, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    setCounters(state, double(img.byteCount()), double(sink.length()));
    state.SetLabel(KContentNames[state.range(2)]);
}

// zlib's deflate of the same raw frame (client format bytes) through one
// stream at Z_DEFAULT_COMPRESSION with a sync flush per frame.
void deflateFrames(benchmark::State& state, Format format) {
    const Image& img = frame(int(state.range(0)), int(state.range(1)), Content(state.range(2)));
    // The raw frame in the client format, as the raw encoding would send it.
    std::vector<uint8_t> raw;
    {
        EncoderStore store(nullptr, format);
        Encoder* any = store.select(0);
        const Image* c = any->getConvertedImage(img.bounds(), &img, nullptr);
        raw.assign(c->data(), c->data() + c->byteCount());
    }
    z_stream stream{};
    deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    std::vector<uint8_t> out(deflateBound(&stream, uLong(raw.size())) + 64);
    double produced = 0;
    for (auto _ : state) {
        stream.next_in = raw.data();
        stream.avail_in = uInt(raw.size());
        do {
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            deflate(&stream, Z_SYNC_FLUSH);
            produced += double(out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    setCounters(state, double(img.byteCount()), produced);
    state.SetLabel(KContentNames[state.range(2)]);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (const auto& [w, h] : {std::pair{1584, 1184}, std::pair{1920, 1080}})
        for (int content : {Text, Photo, Solid})
            b->Args({w, h, content});
    b->ArgNames({"w", "h", "content"})->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(zrleFrames, bgrx32, KCaptureFormat)->Apply(sizes);
BENCHMARK_CAPTURE(deflateFrames, bgrx32, KCaptureFormat)->Apply(sizes);
BENCHMARK_CAPTURE(zrleFrames, rgb565, KRgb565)->Apply(sizes);
BENCHMARK_CAPTURE(deflateFrames, rgb565, KRgb565)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
