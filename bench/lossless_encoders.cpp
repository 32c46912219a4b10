// Lossless encoders on whole frames: input megabytes per second and output
// bytes per frame, per encoding and content class, beside zlib's own deflate
// of the same raw frame at the same level (vs_deflate = encoder bytes /
// deflate bytes, so the ratio shows each encoder's overhead).
//
// Each row of KEncoders names an encoding the encoder store creates; a row
// whose encoder this build lacks is skipped, so a new lossless encoder needs
// only its row. Frames are in the capture layout and so is the client format:
// no conversion is timed. Each iteration encodes the whole frame the way a
// session does (splitRect, then encodeRect per piece) into a byte counter.

#include "engine/frame/Encoder.h"
#include "engine/frame/EncoderStore.h"
#include "engine/frame/Image.h"
#include "tests/support/CountingSink.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

using namespace Tavro;

struct EncoderRow {
    const char* name;
    int encoding;
};

// Add a row to benchmark another lossless encoding.
const EncoderRow KEncoders[] = {
    {"Raw", 0}, {"CoRRE", 4}, {"Hextile", 5}, {"Zlib", 6}, {"ZlibHex", 8}, {"ZRLE", 16},
};

enum class Content { Text, Photo, Solid };

struct ContentRow {
    const char* name;
    Content content;
};

const ContentRow KContents[] = {
    {"text", Content::Text}, {"photo", Content::Photo}, {"solid", Content::Solid}};

const Size KSizes[] = {{1584, 1184}, {1920, 1080}};

uint32_t nextRandom(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

void putPixel(Image& image, int x, int y, uint32_t bgrx) {
    std::memcpy(image.pixel(x, y), &bgrx, 4);
}

// Text: dark 5 x 8 glyphs in lines of 14 pixels on a light page, with a few
// coloured title bars. Photo: smooth gradients with slight noise. Solid: one
// colour.
void paint(Image& image, Content content) {
    const int w = image.size.width, h = image.size.height;
    uint32_t state = 0x2545F491u;
    if (content == Content::Solid) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                putPixel(image, x, y, 0x00336699u);
        return;
    }
    if (content == Content::Photo) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint32_t noise = nextRandom(state);
                uint8_t* p = image.pixel(x, y);
                p[0] = uint8_t((x * 255) / w + (noise & 3));
                p[1] = uint8_t((y * 255) / h + ((noise >> 2) & 3));
                p[2] = uint8_t(((x + y) * 127) / (w + h) + 64 + ((noise >> 4) & 3));
                p[3] = 0;
            }
        }
        return;
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            putPixel(image, x, y, y % 300 < 24 ? 0x00D0A040u : 0x00FAFAFAu);
    for (int line = 30; line + 8 < h; line += 14) {
        if (line % 300 < 24) continue;
        for (int x = 8; x + 5 < w - 8; x += 6) {
            const uint32_t glyph = nextRandom(state);
            if ((glyph & 7) == 0) continue;
            for (int gy = 0; gy < 8; ++gy)
                for (int gx = 0; gx < 5; ++gx)
                    if (glyph >> ((gy * 5 + gx) % 29) & 1) putPixel(image, x + gx, line + gy, 0x00202020u);
        }
    }
}

const Image& frameFor(const Size& size, Content content) {
    static std::map<std::pair<long, int>, Image> frames;
    Image& image = frames[{long(size.width) * 100000 + size.height, int(content)}];
    if (!image.hasPixels()) {
        image.setProperties(size, KCaptureFormat);
        paint(image, content);
    }
    return image;
}

// zlib's deflate of the whole raw frame at the encoders' level, through a
// kept stream with a sync flush, as one rectangle would go.
class FrameDeflater {
public:
    FrameDeflater() { deflateInit(&mStream, Z_DEFAULT_COMPRESSION); }
    ~FrameDeflater() { deflateEnd(&mStream); }
    size_t compress(const Image& frame) {
        mOut.resize(deflateBound(&mStream, uLong(frame.byteCount())) + 64);
        mStream.next_in = const_cast<Bytef*>(frame.data());
        mStream.avail_in = uInt(frame.byteCount());
        size_t produced = 0;
        do {
            if (produced == mOut.size()) mOut.resize(mOut.size() * 2);
            mStream.next_out = mOut.data() + produced;
            mStream.avail_out = uInt(mOut.size() - produced);
            deflate(&mStream, Z_SYNC_FLUSH);
            produced = mOut.size() - mStream.avail_out;
        } while (mStream.avail_out == 0);
        return produced;
    }

private:
    z_stream mStream{};
    std::vector<uint8_t> mOut;
};

size_t deflateBytes(const Size& size, Content content) {
    static std::map<std::pair<long, int>, size_t> cache;
    const auto key = std::make_pair(long(size.width) * 100000 + size.height, int(content));
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    FrameDeflater deflater;
    return cache[key] = deflater.compress(frameFor(size, content));
}

void runEncoder(benchmark::State& state, int encoding, Size size, Content content) {
    const Image& frame = frameFor(size, content);
    CountingSink sink;
    EncoderStore store(&sink, KCaptureFormat);
    std::string error;
    Encoder* encoder = store.select(encoding, &error);
    if (!encoder || encoder->getEncoding() != encoding) {
        state.SkipWithError("no encoder for this encoding in this build");
        return;
    }
    std::vector<Rect> pieces;
    encoder->splitRect(frame.bounds(), pieces);
    for (auto _ : state) {
        for (const Rect& piece : pieces) {
            if (!encoder->encodeRect(piece, &frame, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
    }
    const double frameBytes = double(sink.length()) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.byteCount()));
    state.counters["bytes_per_frame"] = frameBytes;
    state.counters["vs_deflate"] = frameBytes / double(deflateBytes(size, content));
}

void runDeflate(benchmark::State& state, Size size, Content content) {
    const Image& frame = frameFor(size, content);
    FrameDeflater deflater;
    size_t total = 0;
    for (auto _ : state)
        total += deflater.compress(frame) + 4;  // with the 4-byte length a body carries
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.byteCount()));
    state.counters["bytes_per_frame"] = double(total) / double(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    for (const Size& size : KSizes) {
        const std::string sizeName = std::to_string(size.width) + "x" + std::to_string(size.height);
        for (const ContentRow& content : KContents) {
            benchmark::RegisterBenchmark(("deflate/" + std::string(content.name) + "/" + sizeName).c_str(),
                                         runDeflate, size, content.content)
                ->Unit(benchmark::kMillisecond);
            for (const EncoderRow& row : KEncoders) {
                benchmark::RegisterBenchmark(
                    (std::string(row.name) + "/" + content.name + "/" + sizeName).c_str(), runEncoder,
                    row.encoding, size, content.content)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
