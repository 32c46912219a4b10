#include "engine/base/Global.h"
#include "engine/frame/EncoderStore.h"
#include "engine/frame/HyperJPGEncoder.h"
#include "tests/frame/AllocationCounter.h"
#include "tests/frame/JpegTestDecoder.h"
#include "tests/support/MemoryLink.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using Complexity = HyperJPGEncoder::Complexity;
using TestJpeg::decode;
using TestJpeg::Decoded;

constexpr Format KRgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
constexpr Format KBgr24{24, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}};
constexpr Format KGrey32{32, 8, 0, 1, 255, 0, 0, 16, 0, 0, {0, 0, 0}};

uint32_t mix(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = x * 0x9E3779B1u ^ (y + seed) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0xC2B2AE3Du;
    return h ^ (h >> 13);
}

// Keeps a colour clearly non-grey (channels more than 8 apart).
void nonGrey(uint8_t& r, uint8_t& g, uint8_t& b) {
    r = uint8_t(r | 0x80);
    g = uint8_t(g & 0x3F);
    b = uint8_t(64 + (b & 0x3F));
}

void putRgb(Image& image, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    const Format& f = image.format;
    const uint32_t v = (uint32_t(r) * f.redMax / 255) << f.redShift |
                       (uint32_t(g) * f.greenMax / 255) << f.greenShift |
                       (uint32_t(b) * f.blueMax / 255) << f.blueShift;
    std::memcpy(image.pixel(x, y), &v, size_t(f.bitsPerPixel / 8));
}

enum class Content {
    Photo,       // a new non-grey colour almost every pixel
    Palette200,  // 200 non-grey colours in random order, no runs
    Smooth,      // gentle gradient
};

void paint(Image& image, const Size& size, const Format& format, Content content, uint32_t seed = 1) {
    image.setProperties(size, format);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            uint8_t r, g, b;
            const uint32_t h = mix(uint32_t(x), uint32_t(y), seed);
            if (content == Content::Photo) {
                r = uint8_t(h), g = uint8_t(h >> 8), b = uint8_t(h >> 16);
                nonGrey(r, g, b);
            } else if (content == Content::Palette200) {
                const uint32_t i = h % 200;
                r = uint8_t(0x80 + i / 2), g = uint8_t(i % 7 * 8), b = uint8_t(64 + i % 13 * 4);
            } else {
                r = uint8_t(40 + x * 160 / 640), g = uint8_t(220 - y * 150 / 400),
                b = uint8_t(60 + (x + y) / 12);
            }
            putRgb(image, x, y, r, g, b);
        }
    }
}

// A block-aligned flat patch in a single colour.
void flatPatch(Image& image, const Rect& patch) {
    for (int y = patch.top; y < patch.bottom; ++y)
        for (int x = patch.left; x < patch.right; ++x)
            putRgb(image, x, y, 200, 30, 90);
}

class HyperOptions : public ::testing::Test {
protected:
    void SetUp() override {
        mVy = GVyMode, mDebug = GDebugHyper, mHyper = GJPGHyper;
        mMono = GFXMono, mR = GFXMonoR, mG = GFXMonoG, mB = GFXMonoB;
        GVyMode = false, GDebugHyper = false;
    }
    void TearDown() override {
        GVyMode = mVy, GDebugHyper = mDebug, GJPGHyper = mHyper;
        GFXMono = mMono, GFXMonoR = mR, GFXMonoG = mG, GFXMonoB = mB;
    }
    static EncoderSetup setupFor(MemoryLink& link, const Format& client) {
        EncoderSetup setup;
        setup.out = &link.output();
        setup.clientFormat = client;
        setup.quality = 75;
        return setup;
    }

private:
    bool mVy, mDebug, mHyper, mMono, mR, mG, mB;
};

// --- the tile analysis table ---

struct AnalysisCase {
    const char* name;
    Format format;
    Size image;
    Rect tile;
    Content content;
    int expectQuality;
    bool expectHalf;
    float minScore, maxScore;
};

const AnalysisCase KAnalysisCases[] = {
    {"Tile63x64NoScan",
     KCaptureFormat,
     {70, 70},
     Rect::fromXYWH(2, 3, 63, 64),
     Content::Photo,
     100,
     false,
     0,
     0},
    {"Tile100x30NoScan",
     KCaptureFormat,
     {120, 40},
     Rect::fromXYWH(0, 0, 100, 30),
     Content::Photo,
     100,
     false,
     0,
     0},
    {"Photo256",
     KCaptureFormat,
     {300, 300},
     Rect::fromXYWH(20, 10, 256, 256),
     Content::Photo,
     75,
     true,
     0.3f,
     0.3f},
    {"Photo256Rgb565", KRgb565, {256, 256}, Rect{0, 0, 256, 256}, Content::Photo, 75, true, 0.3f, 0.3f},
    {"Photo100x60CappedAt025",
     KCaptureFormat,
     {100, 60},
     Rect{0, 0, 60, 100},
     Content::Photo,
     85,
     false,
     0.25f,
     0.25f},
    {"Palette200Large",
     KCaptureFormat,
     {256, 256},
     Rect{0, 0, 256, 256},
     Content::Palette200,
     85,
     false,
     0.2f,
     0.2f},
    {"GradientOverflowsPalette",
     KCaptureFormat,
     {256, 256},
     Rect{0, 0, 256, 256},
     Content::Smooth,
     75,
     true,
     0.3f,
     0.3f},
    {"Bgr24NotScanned", KBgr24, {256, 256}, Rect{0, 0, 256, 256}, Content::Photo, 100, false, 0, 0},
};

class HyperAnalysis : public HyperOptions, public ::testing::WithParamInterface<AnalysisCase> {};

TEST_P(HyperAnalysis, QualityChromaAndScore) {
    const AnalysisCase& c = GetParam();
    GFXMono = false;
    Image image;
    paint(image, c.image, c.format, c.content);
    const Complexity result = HyperJPGEncoder::analyze(c.tile, image, true);
    EXPECT_EQ(result.quality, c.expectQuality);
    EXPECT_EQ(result.halfWidthChroma, c.expectHalf);
    EXPECT_GE(result.score, c.minScore - 1e-6f);
    EXPECT_LE(result.score, c.maxScore + 1e-6f);
    // Analysing again on the same thread gives the same answer.
    const Complexity again = HyperJPGEncoder::analyze(c.tile, image, true);
    EXPECT_EQ(again.quality, result.quality);
    EXPECT_EQ(again.score, result.score);
}

INSTANTIATE_TEST_SUITE_P(All, HyperAnalysis, ::testing::ValuesIn(KAnalysisCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Grey samples (channels within 8) from the top rows push the grey share to
// 0.3 or more before the palette overflows: quality 80 instead of 75.
TEST_F(HyperOptions, GreyShareRaisesPhotoQualityTo80) {
    Image image;
    paint(image, Size{130, 32}, KCaptureFormat, Content::Photo);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 130; ++x) {
            const uint8_t v = uint8_t(mix(uint32_t(x), uint32_t(y), 9));
            putRgb(image, x, y, v, v, v);
        }
    const Complexity result = HyperJPGEncoder::analyze(Rect{0, 0, 32, 130}, image, true);
    EXPECT_EQ(result.quality, 80);
    EXPECT_TRUE(result.halfWidthChroma);
}

// One 8 x 8 block ending in a run of equal samples keeps the score at 0.15
// or less, so a 200-colour tile goes from 85 to 95. An earlier analysis's
// flat blocks do not leak into a later one on the same thread.
TEST_F(HyperOptions, FlatBlockKeepsFullQualityAndDoesNotLeak) {
    Image flat, busy;
    paint(flat, Size{256, 256}, KCaptureFormat, Content::Palette200);
    flatPatch(flat, Rect{64, 64, 96, 96});
    paint(busy, Size{256, 256}, KCaptureFormat, Content::Palette200);
    const Rect tile{0, 0, 256, 256};
    const Complexity withFlat = HyperJPGEncoder::analyze(tile, flat, true);
    EXPECT_EQ(withFlat.quality, 95);
    EXPECT_FALSE(withFlat.halfWidthChroma);
    EXPECT_LE(withFlat.score, 0.15f);
    const Complexity without = HyperJPGEncoder::analyze(tile, busy, true);
    EXPECT_EQ(without.quality, 85);
}

// The grey shortcut: full mono effect or a grey-only image format gives 95
// without a scan; with the shortcut off (the grey tile encoder's call) the
// same photo is scanned.
TEST_F(HyperOptions, GreyShortcut) {
    Image photo;
    paint(photo, Size{256, 256}, KCaptureFormat, Content::Photo);
    const Rect tile{0, 0, 256, 256};
    GFXMono = GFXMonoR = GFXMonoG = GFXMonoB = true;
    Complexity shortcut = HyperJPGEncoder::analyze(tile, photo, true);
    EXPECT_EQ(shortcut.quality, 95);
    EXPECT_FALSE(shortcut.halfWidthChroma);
    EXPECT_EQ(shortcut.score, 0.0f);
    EXPECT_EQ(HyperJPGEncoder::analyze(tile, photo, false).quality, 75);
    GFXMonoB = false;
    EXPECT_EQ(HyperJPGEncoder::analyze(tile, photo, true).quality, 75);
    GFXMono = false;

    Image grey;
    grey.setProperties(Size{256, 256}, KGrey32);
    EXPECT_EQ(HyperJPGEncoder::analyze(tile, grey, true).quality, 95);
    EXPECT_EQ(HyperJPGEncoder::analyze(Rect{0, 0, 64, 63}, grey, true).quality, 100);
}

// --- tiling ---

TEST(HyperSplit, TilesOnlyAbove65536Pixels) {
    MemoryLink link;
    EncoderSetup setup;
    setup.out = &link.output();
    HyperJPGEncoder encoder(setup);
    std::vector<Rect> pieces;
    encoder.splitRect(Rect::fromXYWH(5, 5, 256, 256), pieces);
    ASSERT_EQ(pieces.size(), 1u);
    pieces.clear();
    encoder.splitRect(Rect::fromXYWH(10, 20, 600, 300), pieces);
    const std::vector<Rect> want = {
        Rect::fromXYWH(10, 20, 256, 256), Rect::fromXYWH(266, 20, 256, 256), Rect::fromXYWH(522, 20, 88, 256),
        Rect::fromXYWH(10, 276, 256, 44), Rect::fromXYWH(266, 276, 256, 44), Rect::fromXYWH(522, 276, 88, 44),
    };
    ASSERT_EQ(pieces.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(pieces[i].left, want[i].left) << i;
        EXPECT_EQ(pieces[i].top, want[i].top) << i;
        EXPECT_EQ(pieces[i].right, want[i].right) << i;
        EXPECT_EQ(pieces[i].bottom, want[i].bottom) << i;
    }
}

// --- rectangle bodies ---

// Reads the body as consecutive JPEGs (with 32-bit little-endian lengths in
// the tablet's mode, else by the end marker of each).
std::vector<std::vector<uint8_t>> splitBody(const std::vector<uint8_t>& body, bool lengths) {
    std::vector<std::vector<uint8_t>> jpegs;
    size_t at = 0;
    while (at < body.size()) {
        if (lengths) {
            if (at + 4 > body.size()) break;
            const uint32_t n = uint32_t(body[at]) | uint32_t(body[at + 1]) << 8 |
                               uint32_t(body[at + 2]) << 16 | uint32_t(body[at + 3]) << 24;
            at += 4;
            if (at + n > body.size()) break;
            jpegs.emplace_back(body.begin() + long(at), body.begin() + long(at + n));
            at += n;
            continue;
        }
        size_t end = at + 2;
        while (end + 1 < body.size() && !(body[end] == 0xFF && body[end + 1] == 0xD9))
            ++end;
        jpegs.emplace_back(body.begin() + long(at), body.begin() + long(end + 2));
        at = end + 2;
    }
    return jpegs;
}

std::vector<uint8_t> tileRgb(const Image& image, const Rect& tile) {
    std::vector<uint8_t> rgb;
    for (int y = tile.top; y < tile.bottom; ++y)
        for (int x = tile.left; x < tile.right; ++x) {
            const uint8_t* p = image.pixel(x, y);
            rgb.insert(rgb.end(), {p[2], p[1], p[0]});
        }
    return rgb;
}

// A 600 x 300 rectangle of mixed content: six JPEGs in tile order, each
// with its own analysis's quality and chroma, decoding close to the frame;
// the parallel and the serial path give the same bytes.
TEST_F(HyperOptions, RectangleBodyOneJpegPerTile) {
    Image image;
    paint(image, Size{620, 330}, KCaptureFormat, Content::Smooth);
    Image photo;
    paint(photo, Size{620, 330}, KCaptureFormat, Content::Photo);
    image.copyFrom(&photo, 266, 20, Rect::fromXYWH(266, 20, 256, 256));  // the second tile is a photo
    const Rect rect = Rect::fromXYWH(10, 20, 600, 300);

    for (bool vy : {false, true}) {
        GVyMode = vy;
        MemoryLink parallelLink, serialLink;
        parallelLink.setLittleEndian(true);
        serialLink.setLittleEndian(true);
        HyperJPGEncoder parallel(setupFor(parallelLink, KCaptureFormat));
        HyperJPGEncoder serial(setupFor(serialLink, KCaptureFormat));
        serial.setParallel(false);
        std::string error;
        ASSERT_TRUE(parallel.encodeRect(rect, &image, &error)) << error;
        ASSERT_TRUE(serial.encodeRect(rect, &image, &error)) << error;
        EXPECT_EQ(parallelLink.sent(), serialLink.sent());

        std::vector<Rect> tiles;
        parallel.splitRect(rect, tiles);
        const auto jpegs = splitBody(parallelLink.sent(), vy);
        ASSERT_EQ(jpegs.size(), tiles.size());
        for (size_t i = 0; i < tiles.size(); ++i) {
            const Decoded d = decode(jpegs[i]);
            ASSERT_TRUE(d.ok) << i;
            EXPECT_EQ(d.width, tiles[i].width()) << i;
            EXPECT_EQ(d.height, tiles[i].height()) << i;
            const Complexity c = HyperJPGEncoder::analyze(tiles[i], image, true);
            EXPECT_TRUE(TestJpeg::hasQuality(d, c.quality)) << i;
            EXPECT_EQ(d.hSamp[0], c.halfWidthChroma ? 2 : 1) << i;
            const std::vector<uint8_t> want = tileRgb(image, tiles[i]);
            EXPECT_GT(TestJpeg::psnr(d.pixels.data(), want.data(), want.size()), i == 1 ? 12.0 : 32.0) << i;
        }
        // The photo tile is the one at quality 75, 4:2:2.
        EXPECT_EQ(HyperJPGEncoder::analyze(tiles[1], image, true).quality, 75);
    }
}

// Tile sets: one payload (21, one JPEG) per tile, with the wait callback
// only ever run on the session thread; an empty list gives no payloads.
TEST_F(HyperOptions, TileSetPayloads) {
    Image image;
    paint(image, Size{512, 300}, KCaptureFormat, Content::Photo);
    MemoryLink link;
    HyperJPGEncoder encoder(setupFor(link, KCaptureFormat));
    EXPECT_TRUE(encoder.canEncodeTileSet());
    const std::thread::id session = std::this_thread::get_id();
    bool offThread = false;
    encoder.waitCallback = [&] { offThread |= std::this_thread::get_id() != session; };

    std::vector<Rect> tiles;
    encoder.splitRect(Rect{0, 0, 300, 512}, tiles);
    std::vector<Encoder::TilePayload> payloads(3);
    std::string error;
    ASSERT_TRUE(encoder.encodeTileSet(tiles, &image, payloads, &error)) << error;
    ASSERT_EQ(payloads.size(), tiles.size());
    for (size_t i = 0; i < tiles.size(); ++i) {
        EXPECT_EQ(payloads[i].encoding, 21);
        const Decoded d = decode(payloads[i].bytes);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, tiles[i].width());
        EXPECT_EQ(d.height, tiles[i].height());
    }
    EXPECT_FALSE(offThread);
    EXPECT_TRUE(link.sent().empty());
    EXPECT_TRUE(encoder.encodeTileSet({}, &image, payloads, &error));
    EXPECT_TRUE(payloads.empty());
}

// A 24-bit client gets the frame converted, through the slow RGB path; a
// grey client in the tablet's mode gets grey JPEGs of the frame.
TEST_F(HyperOptions, ClientFormatsPickTheirPath) {
    Image image;
    paint(image, Size{200, 120}, KCaptureFormat, Content::Smooth);
    const Rect rect = Rect::fromXYWH(4, 4, 180, 100);
    {
        MemoryLink link;
        HyperJPGEncoder encoder(setupFor(link, KBgr24));
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(encoder.encodeRect(rect, &image, nullptr));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[enc] hyper rgb: no fast path for this frame - 24bpp"), std::string::npos) << log;
        const Decoded d = decode(link.sent());
        ASSERT_TRUE(d.ok);
        const std::vector<uint8_t> want = tileRgb(image, rect);
        EXPECT_GT(TestJpeg::psnr(d.pixels.data(), want.data(), want.size()), 32.0);
    }
    {
        GVyMode = true;
        MemoryLink link;
        link.setLittleEndian(true);
        HyperJPGEncoder encoder(setupFor(link, KGrey32));
        ASSERT_TRUE(encoder.encodeRect(rect, &image, nullptr));
        const auto jpegs = splitBody(link.sent(), true);
        ASSERT_EQ(jpegs.size(), 1u);
        const Decoded d = decode(jpegs[0]);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.components, 1);
    }
}

// Tiles the compressor cannot take fail with the pool's or the serial
// path's message and write nothing.
TEST_F(HyperOptions, FailuresAreReportedAndWriteNothing) {
    Image image;
    paint(image, Size{64, 64}, KCaptureFormat, Content::Smooth);
    // A grey-only client skips the conversion, so the second tile (which
    // leaves the frame) reaches the compression step.
    const std::vector<Rect> tiles{Rect{0, 0, 64, 64}, Rect::fromXYWH(32, 32, 64, 64)};
    MemoryLink link;
    HyperJPGEncoder encoder(setupFor(link, KGrey32));
    std::vector<Encoder::TilePayload> payloads;

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(encoder.encodeTileSet(tiles, &image, payloads, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "HyperJPG parallel compression failed for 2 tiles\n");

    encoder.setParallel(false);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(encoder.encodeTileSet(tiles, &image, payloads, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "HyperJPG compression failed for tile 32,32 64x64\n");
    EXPECT_TRUE(link.sent().empty());
}

// Debug mode: no tile sets, one JPEG per tile, each with the score marker
// (black frame, centre coloured by the score) in its top-left corner.
TEST_F(HyperOptions, DebugModeMarksEveryTile) {
    GDebugHyper = true;
    Image image;
    paint(image, Size{512, 256}, KCaptureFormat, Content::Palette200);
    Image photo;
    paint(photo, Size{512, 256}, KCaptureFormat, Content::Photo);
    image.copyFrom(&photo, 256, 0, Rect::fromXYWH(256, 0, 256, 256));
    MemoryLink link;
    HyperJPGEncoder encoder(setupFor(link, KCaptureFormat));
    EXPECT_FALSE(encoder.canEncodeTileSet());
    ASSERT_TRUE(encoder.encodeRect(Rect{0, 0, 256, 512}, &image, nullptr));
    const auto jpegs = splitBody(link.sent(), false);
    ASSERT_EQ(jpegs.size(), 2u);

    struct Want {
        int r, g, b;
    };
    const Want centres[2] = {{255, 255, 255}, {0, 255, 255}};  // 200 colours: 0.2, white; photo: 0.3, cyan
    for (size_t t = 0; t < 2; ++t) {
        const Decoded d = decode(jpegs[t]);
        ASSERT_TRUE(d.ok);
        const auto at = [&](int x, int y, int c) {
            return int(d.pixels[size_t(y * d.width + x) * 3 + size_t(c)]);
        };
        const int want[3] = {centres[t].r, centres[t].g, centres[t].b};
        for (int c = 0; c < 3; ++c) {
            const int centre = (at(1, 1, c) + at(2, 1, c) + at(1, 2, c) + at(2, 2, c)) / 4;
            // Wide tolerance: the photo tile is 4:2:2 at quality 75 among random pixels.
            EXPECT_NEAR(centre, want[c], 100) << "tile " << t << " channel " << c;
        }
        EXPECT_LT(at(0, 0, 0) + at(0, 0, 1) + at(0, 0, 2), 200) << "black frame, tile " << t;
    }
}

TEST_F(HyperOptions, StoreCreatesTiledEncoderWhenAsked) {
    GJPGHyper = true;
    MemoryLink link;
    EncoderStore store(&link.output(), KCaptureFormat);
    Encoder* encoder = store.select(21);
    ASSERT_NE(dynamic_cast<HyperJPGEncoder*>(encoder), nullptr);
    EXPECT_EQ(encoder->getEncoding(), 21);
    EXPECT_TRUE(encoder->usesNativeFormat());
}

// Once the per-thread lists have grown, a tiled rectangle on the pool
// allocates nothing on the session thread: the tile jobs fit in the function
// objects' own storage and the JPEG vectors keep their capacity.
TEST_F(HyperOptions, SteadyStateAllocatesNothingOnSessionThread) {
    Image image;
    paint(image, Size{600, 300}, KCaptureFormat, Content::Palette200);
    MemoryLink link;
    HyperJPGEncoder encoder(setupFor(link, KCaptureFormat));
    const Rect rect{0, 0, 300, 600};
    ASSERT_TRUE(encoder.encodeRect(rect, &image, nullptr));
    ASSERT_TRUE(encoder.encodeRect(rect, &image, nullptr));
    link.clearSent();
    startCountingAllocations();
    const bool ok = encoder.encodeRect(rect, &image, nullptr);
    const long allocations = stopCountingAllocations();
    EXPECT_TRUE(ok);
    EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace Tavro
