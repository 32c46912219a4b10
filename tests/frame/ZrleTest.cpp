/*
 * Encodes images as ZRLE rectangles, decodes the bytes with an independent decoder and compares
 * the result with what the raw encoder yields for the same pixels. The tables of cases pin exact
 * tile bytes, tile kinds and compressed pixel layouts, while the later tests cover long streams,
 * failures and memory use. The rig joins encoder, link, decoder and client picture, and keeps one
 * read position and one inflate stream over successive sends, so rectangles must be decoded in the
 * order they were encoded. Rect values are written top, left, bottom, right, and Size values
 * width, height.
 */
#include "engine/frame/EncoderStore.h"
#include "engine/frame/RawEncoder.h"
#include "engine/frame/ZRLEEncoder.h"
#include "tests/frame/AllocationCounter.h"
#include "tests/support/CountingSink.h"
#include "tests/support/EncoderTestFormats.h"
#include "tests/support/MemoryLink.h"
#include "tests/support/ZrleDecoder.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace Tavro {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr Format KBgrx32 = KCaptureFormat;
// The colours sit in the upper three bytes, so the unused byte is stored first here and last in
// the big-endian variant below.
constexpr Format KHigh32{32, 24, 0, 1, 255, 255, 255, 24, 16, 8, {0, 0, 0}};
constexpr Format KHigh32Be{32, 24, 1, 1, 255, 255, 255, 24, 16, 8, {0, 0, 0}};
// Formats where only a whole-pixel CPIXEL keeps the stream readable.
constexpr Format KBgr233In16{16, 8, 0, 1, 7, 7, 3, 0, 3, 6, {0, 0, 0}};
constexpr Format KRgb565In32{32, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
// The depth claims 32 bits although the three maxima cover only 24, which makes depth alone a poor
// guide to the compressed pixel size.
constexpr Format KBgrx32Depth32{32, 32, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}};

// --- images and comparisons ---

// Stores value in f's byte order (3-byte pixels first byte least significant).
void storeValue(uint8_t* dst, uint32_t value, const Format& f) {
    const int b = f.bitsPerPixel / 8;
    for (int i = 0; i < b; ++i) {
        // For a 16-bit big-endian pixel 0xF81F, i = 0 shifts by 8 and stores F8, then i = 1 stores
        // 1F; little-endian gives 1F, F8.
        const int shift = (f.bigEndian && b != 3) ? 8 * (b - 1 - i) : 8 * i;
        dst[i] = uint8_t(value >> shift);
    }
}

template <typename Fill>
void makeImage(Image& image, const Format& f, int w, int h, Fill fill) {
    // The size and format have to be set before the loop, because pixel() addresses storage laid
    // out by them.
    image.setProperties(Size{w, h}, f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            storeValue(image.pixel(x, y), fill(x, y), f);
}

// The colour bits of f as stored bytes of one pixel.
Bytes colourMaskBytes(const Format& f) {
    // For KHigh32 the bits are 0xFFFFFF00, stored as 00 FF FF FF, so a comparison under this mask
    // ignores the first byte of each pixel.
    const uint32_t bits = uint32_t(f.redMax) << f.redShift | uint32_t(f.greenMax) << f.greenShift |
                          uint32_t(f.blueMax) << f.blueShift;
    Bytes mask(size_t(f.bitsPerPixel / 8));
    storeValue(mask.data(), bits, f);
    return mask;
}

// The stored bytes of a pixel's CPIXEL in a few hand-built cases.
Bytes cpixelOf(uint32_t value, const Format& f) {
    Bytes stored(size_t(f.bitsPerPixel / 8));
    storeValue(stored.data(), value, f);
    int size = 0, offset = 0;
    // A fatal ASSERT is not possible in a function that returns a value, so a refused layout is
    // recorded and the function carries on with the zeros set above.
    EXPECT_TRUE(ZRLEEncoder::cpixelLayout(f, &size, &offset));
    // With KHigh32, 0x11223300 is stored as 00 33 22 11; size 3 and offset 1 cut out 33 22 11.
    return Bytes(stored.begin() + offset, stored.begin() + offset + size);
}

// One connection: the encoder writes into a link, the reference decoder reads
// the same bytes through one inflate stream into the client's picture.
class ZrleRig {
public:
    // The store receives a pointer to the link's output, and the encoder pointer is borrowed from
    // the store, so both must live as long as the rig.
    ZrleRig(const Format& f, bool littleEndianLink, Size frame)
        : mStore(&mLink.output(), f), mDecoder(f), mLittleEndian(littleEndianLink) {
        mLink.setLittleEndian(littleEndianLink);
        // 16 is the protocol's number for ZRLE; matchesRaw() uses 0, the number for raw.
        mEncoder = mStore.select(16);
        mFrame.setProperties(frame, f);
    }

    ::testing::AssertionResult send(const Rect& rect, const Image& image) {
        // Encodes one rectangle and decodes it at once. The image may be in another format than
        // the client's, but the decoder writes client-format pixels into mFrame. A failure carries
        // the text of whichever side failed.
        std::string error;
        if (!mEncoder->encodeRect(rect, &image, &error)) return ::testing::AssertionFailure() << error;
        if (!mDecoder.decodeRect(mLink.sent(), &mPos, mLittleEndian, rect, mFrame, &error)) {
            return ::testing::AssertionFailure() << error;
        }
        // The link keeps everything sent so far and mPos moves on with each decode, so equality
        // means that the decoder consumed exactly what the encoder wrote. A leftover byte would
        // shift the start of the next rectangle.
        if (mPos != mLink.sent().size()) return ::testing::AssertionFailure() << "bytes after the body";
        return ::testing::AssertionSuccess();
    }

    Encoder* encoder() { return mEncoder; }
    MemoryLink& link() { return mLink; }
    const ZrleDecoder& decoder() const { return mDecoder; }
    const Image& frame() const { return mFrame; }
    size_t pos() const { return mPos; }

private:
    // Members are built in this order: the link must exist before the store that is given its
    // output.
    MemoryLink mLink;
    EncoderStore mStore;
    ZrleDecoder mDecoder;
    bool mLittleEndian;
    Encoder* mEncoder = nullptr;
    Image mFrame;
    size_t mPos = 0;
};

// The decoded pixels of rect equal the raw encoding's, on the colour bits.
::testing::AssertionResult matchesRaw(const Image& decoded, const Image& source, const Rect& rect,
                                      const Format& f) {
    // A separate link and store are used here, so the comparison adds nothing to the ZRLE stream
    // under test. The raw encoder also does the conversion from the source format to f, which
    // supplies the expected values.
    MemoryLink link;
    EncoderStore store(&link.output(), f);
    std::string error;
    if (!store.select(0)->encodeRect(rect, &source, &error)) return ::testing::AssertionFailure() << error;
    const Bytes mask = colourMaskBytes(f);
    const size_t b = mask.size();
    size_t i = 0;
    for (int y = rect.top; y < rect.bottom; ++y) {
        // The decoded picture is indexed by absolute position, while the raw bytes hold only the
        // rectangle, row after row; i therefore runs on across rows and starts at 0 for the top
        // left pixel.
        for (int x = rect.left; x < rect.right; ++x, i += b) {
            const uint8_t* got = decoded.pixel(x, y);
            for (size_t j = 0; j < b; ++j) {
                // Bits outside the colour mask may differ, since a compressed pixel can leave out
                // the unused byte.
                if ((got[j] & mask[j]) != (link.sent()[i + j] & mask[j])) {
                    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") byte " << j;
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// --- worked tiles: the exact inflated bytes ---

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes repeat(uint8_t byte, size_t n) {
    return Bytes(n, byte);
}

struct PayloadCase {
    const char* name;
    Format format;
    int w, h;
    // Plain function pointers suffice because the lambdas in the tables capture nothing.
    uint32_t (*fill)(int x, int y);
    Bytes (*expected)();
};

// Forty colours in runs of six, the last of 22 pixels, over a 64 x 4 tile.
uint32_t fortyColours(int x, int y) {
    // The tile has 256 pixels: indices 0 to 38 take 39 * 6 = 234 of them and the cap at 39 gathers
    // the last 22. Values run from 1 to 118 and fit one byte.
    return uint32_t(1 + 3 * std::min((y * 64 + x) / 6, 39));
}
// The result is 1 + 40 + 39 * 2 + 2 = 121 bytes, against 81 for plain RLE of the same forty runs,
// so this case pins a choice that is not simply the smallest tile.
Bytes fortyColoursExpected() {
    // The 22-pixel colour leads the palette; the rest follow in the order met.
    Bytes b{uint8_t(128 + 40), uint8_t(1 + 3 * 39)};
    for (int j = 0; j < 39; ++j)
        b.push_back(uint8_t(1 + 3 * j));
    // The index is j + 1 because entry 0 is taken by the long run. The high bit marks a run, and
    // the next byte is its length minus one, 5 for six pixels.
    for (int j = 0; j < 39; ++j)
        b = b + Bytes{uint8_t((j + 1) | 128), 5};
    return b + Bytes{128, 21};
}

// The first byte of each tile names its kind: 0 raw, 1 solid, 2 to 16 a packed palette of that
// size, 128 plain RLE, and 128 + n a run-coded palette of n colours. The equal-cpixel case needs
// two palette entries that look alike, as the pixels differ in the unused byte. In the 9 x 2 case
// each row of nine bits is padded to two bytes: 55 00, then AA 80.
const PayloadCase KPayloads[] = {
    {"SolidTilesAcrossATileEdge", KBgr233, 70, 3, [](int, int) { return 0x2Au; },
     [] {
         // A width of 70 splits into tiles 64 and 6 wide, each with its own kind byte and colour.
         return Bytes{1, 0x2A, 1, 0x2A};
     }},
    {"VerticalStripesArePacked1Bit", KBgr233, 64, 64, [](int x, int) { return x % 2 ? 0xB0u : 0x0Bu; },
     [] {
         // Odd columns have index 1, so eight pixels pack to 01010101, or 0x55, leftmost pixel in
         // the highest bit; a row of 64 takes 8 bytes.
         return Bytes{2, 0x0B, 0xB0} + repeat(0x55, 8 * 64);
     }},
    {"RunsOf256And255", KBgr233, 64, 64,
     [](int x, int y) {
         // Lengths are stored minus one as a sum of bytes that ends at the first one below 255. A
         // run of 256 gives 255, 0 and a run of 255 gives 254. The rest is 4096 - 511 = 3585
         // pixels, and 3584 = 14 * 255 + 14.
         const int i = y * 64 + x;
         return i < 256 ? 7u : i < 511 ? 8u : 9u;
     },
     [] { return Bytes{128, 7, 255, 0, 8, 254, 9} + repeat(255, 14) + Bytes{14}; }},
    {"FortyColoursGoPaletteRleThoughLarger", KBgr233, 64, 4, fortyColours, fortyColoursExpected},
    {"RleEqualToRawGoesRaw", KBgr233, 34, 1, [](int x, int) { return uint32_t(10 + x / 2); },
     [] {
         // Seventeen runs of two pixels cost 17 * 2 = 34 bytes, the same as 34 raw pixels, and a
         // tie goes to raw. Seventeen colours are one too many for packing.
         Bytes b{0};
         for (int x = 0; x < 34; ++x)
             b.push_back(uint8_t(10 + x / 2));
         return b;
     }},
    {"RleBelowRawWithSeventeenColours", KBgr233, 36, 1,
     [](int x, int) { return uint32_t(10 + std::min(x / 2, 16)); },
     [] {
         // Seventeen runs cost 34 bytes, now below the 36 raw ones, so runs win. The last colour,
         // 10 + 16 = 26, covers four pixels and leads the palette.
         Bytes b{128 + 17, 26};
         for (int j = 0; j < 16; ++j)
             b.push_back(uint8_t(10 + j));
         for (int j = 0; j < 16; ++j)
             b = b + Bytes{uint8_t((j + 1) | 128), 1};
         return b + Bytes{128, 3};
     }},
    {"PackedEqualToRleGoesPacked", KBgr233, 8, 2, [](int, int y) { return y ? 0x22u : 0x11u; },
     [] {
         // Two palette bytes and one index byte per row make 4, equal to two runs of two bytes;
         // the tie goes to packed.
         return Bytes{2, 0x11, 0x22, 0x00, 0xFF};
     }},
    {"RleBelowPackedGoesRle", KBgr233, 16, 2, [](int, int y) { return y ? 0x22u : 0x11u; },
     [] {
         // At twice the width, packing needs 2 + 2 * 2 = 6 bytes while the two runs still need 4.
         return Bytes{128, 0x11, 15, 0x22, 15};
     }},
    {"TopByteMakesTwoColoursWithEqualCpixels", KBgrx32, 8, 1,
     [](int x, int) { return x < 4 ? 0x00030201u : 0x09030201u; },
     [] { return Bytes{2, 1, 2, 3, 1, 2, 3, 0x0F}; }},
    {"Rgb565PackedAcrossRowPadding", KRgb565, 9, 2,
     [](int x, int y) { return (x + y) % 2 ? 0xF800u : 0x001Fu; },
     [] { return Bytes{2, 0x1F, 0x00, 0x00, 0xF8, 0x55, 0x00, 0xAA, 0x80}; }},
};

// The test framework finds this overload by its argument's namespace and prints the name in
// messages instead of the struct's bytes.
void PrintTo(const PayloadCase& c, std::ostream* os) {
    *os << c.name;
}

class ZrlePayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(ZrlePayload, InflatesToTheExpectedTileBytes) {
    const PayloadCase& c = GetParam();
    Image image;
    makeImage(image, c.format, c.w, c.h, c.fill);
    ZrleRig rig(c.format, false, image.size);
    ASSERT_TRUE(rig.send(image.bounds(), image));
    // Exact bytes are compared before pixels: a wrong choice of tile kind could still decode to
    // the right picture.
    EXPECT_EQ(rig.decoder().lastInflated(), c.expected());
    EXPECT_TRUE(matchesRaw(rig.frame(), image, image.bounds(), c.format));
}

// Suffixes of parameterised tests must be unique and made of letters, digits or underscores, which
// the table names have to respect.
INSTANTIATE_TEST_SUITE_P(Tiles, ZrlePayload, ::testing::ValuesIn(KPayloads),
                         [](const auto& info) { return std::string(info.param.name); });

// --- which kind a tile gets ---

struct KindCase {
    const char* name;
    Format format;
    int w, h;
    uint32_t (*fill)(int x, int y);
    // One kind byte per tile, left to right and then down.
    Bytes kinds;
};

// Sixteen colours in runs of four give 1024 runs, 3072 bytes as plain RLE against 32 + 64 * 32 =
// 2080 packed; in bands of four rows only 16 runs remain and RLE wins. 127 colours are the most a
// run-coded palette holds, 128 + 127 = 255, so one more falls back to 128. A 129 x 65 image gives
// three columns by two rows of tiles, the last ones a single pixel wide or high.
const KindCase KKinds[] = {
    // 3 and 5 colours with no runs: 2-bit and 4-bit packed indices.
    {"ThreeColoursPacked2Bit", KBgr233, 10, 3, [](int x, int y) { return uint32_t(40 + (x + y) % 3); }, {3}},
    {"FiveColoursPacked4Bit", KBgr233, 8, 4, [](int x, int y) { return uint32_t(40 + (x + y) % 5); }, {5}},
    {"SixteenColoursNeverPaletteRle",
     KRgb565,
     64,
     64,
     [](int x, int y) { return uint32_t((x / 4 + y) % 16); },
     {16}},
    {"SixteenColoursInRunsGoPlainRle", KRgb565, 64, 64, [](int, int y) { return uint32_t(y / 4); }, {128}},
    {"AllDistinctGoesRaw", KBgr233, 16, 16, [](int x, int y) { return uint32_t(y * 16 + x); }, {0}},
    {"127ColoursInRunsGoPaletteRle",
     KRgb565,
     64,
     8,
     [](int x, int y) { return uint32_t(100 + std::min((y * 64 + x) / 4, 126)); },
     {128 + 127}},
    {"128ColoursInRunsGoPlainRle",
     KRgb565,
     64,
     8,
     [](int x, int y) { return uint32_t(100 + (y * 64 + x) / 4); },
     {128}},
    {"EdgeTilesOf129x65",
     KRgb565,
     129,
     65,
     [](int x, int) { return x < 64    ? 5u
                             : x < 128 ? uint32_t(x % 2)
                                       : 9u; },
     {1, 2, 1, 1, 2, 1}},
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

class ZrleKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(ZrleKinds, PicksTheTileKindAndDecodes) {
    const KindCase& c = GetParam();
    Image image;
    makeImage(image, c.format, c.w, c.h, c.fill);
    // The link is little-endian here and not in the payload tests, so both settings are exercised.
    ZrleRig rig(c.format, true, image.size);
    ASSERT_TRUE(rig.send(image.bounds(), image));
    EXPECT_EQ(rig.decoder().lastTileKinds(), c.kinds);
    EXPECT_TRUE(matchesRaw(rig.frame(), image, image.bounds(), c.format));
}

INSTANTIATE_TEST_SUITE_P(Tiles, ZrleKinds, ::testing::ValuesIn(KKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// --- compressed pixels ---

struct CpixelCase {
    const char* name;
    Format format;
    // How many bytes of the stored pixel are sent, and the index of the first one.
    int size;
    int offset;
    uint32_t value;  // a pixel value; its solid tile is byte 1 and these bytes
    Bytes solid;
};

const CpixelCase KCpixels[] = {
    {"Bgr233", KBgr233, 1, 0, 0x5A, {1, 0x5A}},
    {"Rgb565", KRgb565, 2, 0, 0xF81F, {1, 0x1F, 0xF8}},
    {"Rgb565BigEndian", KRgb565Be, 2, 0, 0xF81F, {1, 0xF8, 0x1F}},
    {"Bgrx32LowBytes", KBgrx32, 3, 0, 0x00112233, {1, 0x33, 0x22, 0x11}},
    {"Bgrx32BigEndianLowBytes", KBgrx32Be, 3, 1, 0x00112233, {1, 0x11, 0x22, 0x33}},
    {"High32", KHigh32, 3, 1, 0x11223300, {1, 0x33, 0x22, 0x11}},
    {"High32BigEndian", KHigh32Be, 3, 0, 0x11223300, {1, 0x11, 0x22, 0x33}},
    // 8 colour bits in a 16-bit pixel, 16 in a 32-bit pixel: the whole
    // pixel or three bytes, never fewer than the client reads. Depth 32
    // with the colours in three bytes: three bytes, as decoders read them.
    {"Bgr233In16Bits", KBgr233In16, 2, 0, 0x00C5, {1, 0xC5, 0x00}},
    {"Rgb565In32Bits", KRgb565In32, 3, 0, 0x0000F81F, {1, 0x1F, 0xF8, 0x00}},
    {"Depth32", KBgrx32Depth32, 3, 0, 0xFF112233, {1, 0x33, 0x22, 0x11}},
    {"Bgr24",
     Format{24, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}},
     3,
     0,
     0x112233,
     {1, 0x33, 0x22, 0x11}},
};

void PrintTo(const CpixelCase& c, std::ostream* os) {
    *os << c.name;
}

class ZrleCpixel : public ::testing::TestWithParam<CpixelCase> {};

TEST_P(ZrleCpixel, LayoutAndSolidTileAgreeWithTheDecoder) {
    const CpixelCase& c = GetParam();
    // Starting at -1 keeps an output that was left unset from passing as the valid offset 0.
    int size = -1, offset = -1;
    ASSERT_TRUE(ZRLEEncoder::cpixelLayout(c.format, &size, &offset));
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(offset, c.offset);
    // The decoder works from the format alone, so a disagreement here would mean that the two
    // sides split the stream differently.
    EXPECT_EQ(ZrleDecoder(c.format).cpixelSize(), c.size);

    Image image;
    makeImage(image, c.format, 5, 3, [&](int, int) { return c.value; });
    ZrleRig rig(c.format, false, image.size);
    ASSERT_TRUE(rig.send(image.bounds(), image));
    EXPECT_EQ(rig.decoder().lastInflated(), c.solid);
    // The first byte of the solid tile is its kind and is skipped.
    EXPECT_EQ(cpixelOf(c.value, c.format), Bytes(c.solid.begin() + 1, c.solid.end()));
}

INSTANTIATE_TEST_SUITE_P(Formats, ZrleCpixel, ::testing::ValuesIn(KCpixels),
                         [](const auto& info) { return std::string(info.param.name); });

// The outputs are null, so the refusal has to come without writing through them. Starting from
// KRgb565 leaves the bit count as the only thing wrong.
TEST(ZrleCpixelLayout, RefusesPixelSizesOtherThanWholeBytesUpToFour) {
    for (uint8_t bits : {0, 4, 12, 40}) {
        Format f = KRgb565;
        f.bitsPerPixel = bits;
        EXPECT_FALSE(ZRLEEncoder::cpixelLayout(f, nullptr, nullptr)) << int(bits);
    }
}

// --- a session's worth of frames through one stream ---

// The capture layout: bytes blue, green, red, and a fourth that varies.
void putCapture(Image& img, int x, int y, uint32_t rgb, uint8_t fourth = 0) {
    // Writes four bytes directly, so the image must be in the capture format and x, y must lie
    // inside it.
    uint8_t* p = img.pixel(x, y);
    p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16), p[3] = fourth;
}

// With a 200 x 130 frame, a 50 x 21 rectangle at (169, 109) keeps its bottom at 130 and has its
// right edge cut from 219 to 200.
Rect clip(const Rect& r, const Size& s) {
    return Rect{std::max(r.top, 0), std::max(r.left, 0), std::min(r.bottom, s.height),
                std::min(r.right, s.width)};
}

// Dark strokes on a light page, two ink colours, in 6 x 10 glyph cells.
void paintText(Image& img, const Rect& r, std::mt19937& random) {
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
            putCapture(img, x, y, 0xF4F4F4, 0xFF);
    const uint32_t ink = random() % 2 ? 0x202020 : 0x1030C0;
    // Strokes reach at most cx + 3 and cy + 6, so these limits keep a glyph inside r without
    // checking each pixel.
    for (int cy = r.top + 2; cy + 8 <= r.bottom; cy += 10) {
        for (int cx = r.left + 1; cx + 5 <= r.right; cx += 6) {
            if (random() % 5 == 0) continue;  // a space
            const uint32_t strokes = random();
            for (int s = 0; s < 7; ++s) {
                if (!(strokes >> s & 1)) continue;
                // Odd bits draw level strokes of four pixels at row s, even ones upright strokes
                // of seven at column s / 2.
                const bool across = s % 2;
                for (int i = 0; i < (across ? 4 : 7); ++i)
                    putCapture(img, across ? cx + i : cx + s / 2, across ? cy + s : cy + i, ink, 0xFF);
            }
        }
    }
}

// Smooth gradients with noise: nearly every pixel its own colour.
void paintPhoto(Image& img, const Rect& r, std::mt19937& random) {
    const int phase = int(random() % 64);
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            const int n = int(random() % 9);
            const uint32_t red = uint32_t((x * 2 + phase + n) & 0xFF);
            const uint32_t green = uint32_t((y * 3 + x + n) & 0xFF);
            const uint32_t blue = uint32_t((200 - y + phase * 2 + n) & 0xFF);
            // The fourth byte changes by column, so pixels of equal colour can still differ as
            // whole 32-bit values.
            putCapture(img, x, y, red << 16 | green << 8 | blue, uint8_t(x & 3));
        }
    }
}

void paintSolid(Image& img, const Rect& r, uint32_t rgb) {
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
            putCapture(img, x, y, rgb, 0xFF);
}

struct StreamCase {
    const char* name;
    Format format;
    bool littleEndianLink;
};

const StreamCase KStreams[] = {
    {"Bgr233", KBgr233, false},
    {"Rgb565", KRgb565, true},
    {"Rgb565BigEndian", KRgb565Be, false},
    {"Bgrx32", KBgrx32, true},
    {"Bgrx32BigEndian", KBgrx32Be, false},
    {"High32", KHigh32, false},
    {"High32BigEndian", KHigh32Be, true},
    {"Bgr233In16Bits", KBgr233In16, false},
    {"Rgb565In32Bits", KRgb565In32, true},
    {"Bgrx32Depth32", KBgrx32Depth32, false},
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class ZrleStream : public ::testing::TestWithParam<StreamCase> {};

// 32 frames of text, photo, solid and small changes, the damage of each sent
// as rectangles through one encoder: every rectangle decodes exactly through
// the one inflate stream, and only the first begins with a zlib header.
TEST_P(ZrleStream, FramesDecodeExactlyThroughOneInflateStream) {
    const StreamCase& c = GetParam();
    const Size size{200, 130};
    // The fixed seed gives each format the same sequence of pictures and rectangles, which makes a
    // failing frame repeatable.
    std::mt19937 random(1234);
    Image source;
    // The source stays in the capture layout for all client formats, so most cases convert on the
    // way.
    source.setProperties(size, KCaptureFormat);
    paintText(source, Rect{0, 0, 130, 100}, random);
    paintPhoto(source, Rect{0, 100, 80, 200}, random);
    paintSolid(source, Rect{80, 100, 130, 200}, 0x3366CC);

    ZrleRig rig(c.format, c.littleEndianLink, size);
    ASSERT_EQ(rig.encoder()->getEncoding(), 16);
    int rectangles = 0;
    for (int frame = 0; frame < 32; ++frame) {
        std::vector<Rect> damage;
        // These ranges keep each rectangle's corner inside the 200 x 130 frame, so clipping cannot
        // leave it empty. An empty one would carry no compressed data and fail the size check
        // below.
        const int x = int(random() % 170), y = int(random() % 110);
        switch (frame % 4) {
            case 0:
                // Clipping comes before painting because the painters write to pixels without a
                // bounds check.
                damage.push_back(clip(Rect::fromXYWH(x, y, 50, 21), size));
                paintText(source, damage.back(), random);
                break;
            case 1:
                damage.push_back(clip(Rect::fromXYWH(x, y, 70, 40), size));
                paintPhoto(source, damage.back(), random);
                break;
            case 2:
                damage.push_back(clip(Rect::fromXYWH(x / 2, y / 2, 90, 66), size));
                paintSolid(source, damage.back(), random() & 0xFFFFFF);
                break;
            default:
                for (const Rect& r : {Rect::fromXYWH(x, y, 1, 1), Rect::fromXYWH(x + 3, y, 2, 3),
                                      Rect::fromXYWH(y, x / 2, 5, 1)}) {
                    damage.push_back(clip(r, size));
                    paintSolid(source, damage.back(), random() & 0xFFFFFF);
                }
        }
        // Frames 0, 10, 20 and 30 send the whole picture instead of the damage, the first of them
        // filling the client's frame.
        if (frame % 10 == 0) damage.assign(1, source.bounds());
        for (const Rect& rect : damage) {
            ASSERT_TRUE(rig.send(rect, source)) << "frame " << frame;
            ASSERT_TRUE(matchesRaw(rig.frame(), source, rect, c.format)) << "frame " << frame;
            const Bytes& data = rig.decoder().lastCompressed();
            // Guards the reads of the first byte and the last four below; header and flush marker
            // alone take six.
            ASSERT_GE(data.size(), 6u);
            // 0x78 opens a zlib header. After a sync flush a block starts on a byte boundary, and
            // this value would there mean a stored block with non-zero padding, which zlib does
            // not write.
            EXPECT_EQ(data[0] == 0x78, rectangles == 0) << "zlib header only at the stream's start";
            // A sync flush ends in an empty stored block: length 0 and its complement. It lets the
            // client decode the rectangle without waiting for more data.
            EXPECT_EQ(Bytes(data.end() - 4, data.end()), (Bytes{0, 0, 0xFF, 0xFF})) << "ends in a sync flush";
            ++rectangles;
        }
    }
    // 24 frames send one rectangle and 8 send three, 48 in all.
    EXPECT_GE(rectangles, 40);
}

INSTANTIATE_TEST_SUITE_P(Formats, ZrleStream, ::testing::ValuesIn(KStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZrleStreamHistory, RepeatedRectangleShrinksAndEmptyRectangleIsFourZeroBytes) {
    Image image;
    std::mt19937 random(7);
    image.setProperties(Size{96, 40}, KCaptureFormat);
    paintPhoto(image, image.bounds(), random);
    ZrleRig rig(KRgb565, false, image.size);

    // An empty rectangle first: the length 0 alone, and the stream is not started.
    ASSERT_TRUE(rig.send(Rect{5, 5, 5, 9}, image));
    EXPECT_EQ(rig.link().sent(), (Bytes{0, 0, 0, 0}));

    ASSERT_TRUE(rig.send(image.bounds(), image));
    // The size is taken now because the next send replaces the decoder's last rectangle.
    const size_t first = rig.decoder().lastCompressed().size();
    EXPECT_EQ(rig.decoder().lastCompressed()[0], 0x78);
    ASSERT_TRUE(rig.send(image.bounds(), image));
    const size_t second = rig.decoder().lastCompressed().size();
    // The 96 x 40 pixels come to about 7680 bytes at two each, well inside deflate's 32 KB window,
    // so the second copy can refer back to the first.
    EXPECT_LT(second * 4, first) << "the second copy comes from the stream's history";
}

// --- deflate always hands out all of its output ---

TEST(ZrleDeflate, TinyOutputRoomStillYieldsTheWholeFlushedRectangle) {
    std::mt19937 random(99);
    Bytes input(20000);
    // Stretches of 350 random bytes alternate with slowly rising ones. About half the input cannot
    // shrink, so the first output runs to thousands of bytes and far exceeds the tiny starting
    // room.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = uint8_t(i % 700 < 350 ? random() : i / 7);
    // Zeroed allocator fields make zlib use its default allocation functions.
    z_stream deflater{};
    ASSERT_EQ(deflateInit(&deflater, Z_DEFAULT_COMPRESSION), Z_OK);
    z_stream inflater{};
    ASSERT_EQ(inflateInit(&inflater), Z_OK);
    Bytes out;
    // Both zlib streams and the buffer carry over between rounds; a byte held back in one round
    // would upset the next. Zero covers a start with no room at all.
    for (size_t firstRoom : {size_t(1), size_t(7), size_t(0), size_t(3)}) {
        size_t produced = 0;
        std::string error;
        ASSERT_TRUE(ZRLEEncoder::deflateFlushed(deflater, input.data(), input.size(), out, &produced,
                                                firstRoom, &error))
            << error;
        EXPECT_EQ(deflater.avail_in, 0u);
        ASSERT_GE(produced, 4u);
        // The end is found through produced rather than the buffer's size, which may be larger.
        EXPECT_EQ(Bytes(out.begin() + long(produced) - 4, out.begin() + long(produced)),
                  (Bytes{0, 0, 0xFF, 0xFF}));
        // Every byte of this piece inflates from this piece alone.
        Bytes back(input.size() + 16);
        // The output has 16 bytes more than the input, so inflate does not stop for lack of room
        // and surplus data would show up as a longer result.
        inflater.next_in = out.data();
        inflater.avail_in = uInt(produced);
        inflater.next_out = back.data();
        inflater.avail_out = uInt(back.size());
        // Z_OK is expected and not Z_STREAM_END, because a flush leaves the stream open.
        ASSERT_EQ(inflate(&inflater, Z_SYNC_FLUSH), Z_OK) << "room " << firstRoom;
        EXPECT_EQ(inflater.avail_in, 0u);
        back.resize(back.size() - inflater.avail_out);
        EXPECT_EQ(back, input) << "room " << firstRoom;
    }
    deflateEnd(&deflater);
    inflateEnd(&inflater);
}

// --- failures leave the client's stream whole ---

struct RefusingAllocator {
    // While set, each allocation fails, which makes deflateInit report an error; clearing it lets
    // the same encoder succeed later.
    bool refuse = true;
    static void* alloc(void* opaque, uInt items, uInt size) {
        if (static_cast<RefusingAllocator*>(opaque)->refuse) return nullptr;
        return std::calloc(items, size);
    }
    static void free(void*, void* p) { std::free(p); }
};

TEST(ZrleFailure, FailedDeflateStartReportsFailureWritesNothingAndIsRetried) {
    MemoryLink link;
    RefusingAllocator allocator;
    EncoderSetup setup;
    setup.out = &link.output();
    setup.clientFormat = KRgb565;
    // The encoder is built directly here to pass in the allocator, which is declared first and so
    // outlives the encoder using its address.
    ZRLEEncoder encoder(setup, {&RefusingAllocator::alloc, &RefusingAllocator::free, &allocator});
    Image image;
    makeImage(image, KCaptureFormat, 70, 10, [](int x, int y) { return uint32_t(x * 3 + y * 500); });

    std::string error;
    EXPECT_FALSE(encoder.encodeRect(image.bounds(), &image, &error));
    // A match at position 0 tests for a prefix and leaves the rest of the message free.
    EXPECT_EQ(error.rfind("ZRLEEncoder::encodeRect: deflateInit failed", 0), 0u) << error;
    EXPECT_TRUE(link.sent().empty());

    allocator.refuse = false;
    ASSERT_TRUE(encoder.encodeRect(image.bounds(), &image, &error)) << error;
    // A fresh decoder reads from position 0, so anything left behind by the failed attempt would
    // break the decode.
    ZrleDecoder decoder(KRgb565);
    Image frame;
    frame.setProperties(image.size, KRgb565);
    size_t pos = 0;
    ASSERT_TRUE(decoder.decodeRect(link.sent(), &pos, false, image.bounds(), frame, &error)) << error;
    EXPECT_TRUE(matchesRaw(frame, image, image.bounds(), KRgb565));
}

TEST(ZrleFailure, BadRectanglesAndFormatsFailWithoutWriting) {
    MemoryLink link;
    EncoderStore store(&link.output(), KRgb565);
    Encoder* zrle = store.select(16);
    Image image;
    makeImage(image, KCaptureFormat, 8, 6, [](int x, int) { return uint32_t(x); });
    std::string error;
    // The image is 8 wide and 6 high: this rectangle ends one row too low and the next one column
    // too far right.
    EXPECT_FALSE(zrle->encodeRect(Rect{0, 0, 7, 8}, &image, &error));
    EXPECT_FALSE(zrle->encodeRect(Rect{0, 2, 6, 9}, &image, &error));
    EXPECT_FALSE(zrle->encodeRect(Rect{0, 0, 1, 1}, nullptr, &error));
    // The format changes under an encoder already selected, and the rectangle that follows fits
    // the image, so only the 12-bit pixels can make it fail.
    store.setClientFormat(Format{12, 12, 0, 1, 15, 15, 15, 8, 4, 0, {0, 0, 0}});
    EXPECT_FALSE(zrle->encodeRect(Rect{0, 0, 6, 8}, &image, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(link.sent().empty());
}

// --- steady state ---

TEST(ZrleSteadyState, EncodingRectanglesAllocatesNothing) {
    for (const Format& format : {KRgb565, KBgrx32, KBgr233}) {
        // A sink stands in for the memory link, whose record of sent bytes grows with each
        // rectangle and would itself allocate.
        CountingSink sink;
        EncoderStore store(&sink, format);
        Encoder* zrle = store.select(16);
        std::mt19937 random(5);
        Image image;
        image.setProperties(Size{160, 100}, KCaptureFormat);
        paintText(image, Rect{0, 0, 100, 90}, random);
        paintPhoto(image, Rect{0, 90, 100, 160}, random);
        const Rect rects[] = {image.bounds(), Rect::fromXYWH(3, 4, 70, 65), Rect::fromXYWH(90, 0, 70, 100)};
        // One pass over each rectangle first lets the buffers reach their size; only the repeats
        // are counted.
        for (const Rect& rect : rects)
            ASSERT_TRUE(zrle->encodeRect(rect, &image, nullptr));

        startCountingAllocations();
        bool ok = true;
        // The encode call stands left of the && so that it runs even after a failure. Results are
        // gathered in ok because assertions inside the counted stretch could allocate.
        for (int i = 0; i < 60; ++i)
            ok = zrle->encodeRect(rects[i % 3], &image, nullptr) && ok;
        // Counting stops before the checks for the same reason.
        const long allocations = stopCountingAllocations();
        EXPECT_TRUE(ok);
        EXPECT_EQ(allocations, 0) << format.bitsPerPixel << " bpp";
    }
}

// Rectangles wider than the columns converted at a time, in formats that
// need conversion: whole and offset rectangles, with partial tiles at the
// right and bottom edges, decode to exactly the frame's pixels.
TEST(ZrleWide, ConvertedRectanglesWiderThanAConversionPartDecodeExactly) {
    const Size size{611, 70};
    std::mt19937 random(77);
    Image source;
    source.setProperties(size, KCaptureFormat);
    paintPhoto(source, Rect{0, 0, 70, 300}, random);
    paintText(source, Rect{0, 300, 70, 611}, random);
    for (const Format& format : {KRgb565, KHigh32, KBgr233}) {
        ZrleRig rig(format, true, size);
        // The widths 611, 563 and 270 leave partial tiles of 35, 51 and 14 columns, and the
        // heights 70, 66 and 50 end in partial rows too. The three share one stream per format.
        for (const Rect& rect : {source.bounds(), Rect{3, 37, 69, 600}, Rect{10, 250, 60, 520}}) {
            ASSERT_TRUE(rig.send(rect, source));
            EXPECT_TRUE(matchesRaw(rig.frame(), source, rect, format))
                << "bits " << format.bitsPerPixel << " rect left " << rect.left;
        }
    }
}

}  // namespace
}  // namespace Tavro
