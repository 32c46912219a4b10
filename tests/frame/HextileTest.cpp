/*
 * Checks the Hextile encoder from the bottom up: the palette that ranks a tile's colours, the tile
 * analysis built on it, the cutting of rectangles into pieces, exact payload bytes, and long frame
 * sequences. Encoders come from an EncoderStore that writes to a MemoryLink, so a test can compare
 * the bytes sent or hand them to HextileDecoder. In the sequence tests FrameSource draws and
 * damages an image, the encoder under test and RawOracle both encode the same pieces, and the
 * decoded picture must equal the oracle's. Encoding 5 is Hextile and 8 is ZlibHex; both carry
 * state between calls, so encoder and decoder must see the same rectangles in the same order.
 */
#include "engine/frame/EncoderStore.h"
#include "engine/frame/HextileEncoder.h"
#include "engine/frame/HextileTile.h"
#include "engine/frame/TightPalette.h"
#include "tests/frame/AllocationCounter.h"
#include "tests/support/CountingSink.h"
#include "tests/support/HextileDecoder.h"
#include "tests/support/MemoryLink.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace Tavro {
namespace {

constexpr Format KGrey8 = KGray8Format;                                   // B = 1, mask 0xFF
constexpr Format KRgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};  // B = 2, every bit colour
// Differs from KRgb565 in the third value alone, the byte-order flag, so the pair separates
// byte-order handling from everything else.
constexpr Format KRgb565Big{16, 16, 1, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
constexpr Format KRgb555{16, 15, 0, 1, 31, 31, 31, 10, 5, 0, {0, 0, 0}};    // bit 15 is not colour
constexpr Format KBgr24{24, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}};  // B = 3
constexpr Format KRgb332{8, 8, 0, 1, 7, 7, 3, 5, 2, 0, {0, 0, 0}};
constexpr Format KBgrx32Big{32, 24, 1, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}};
constexpr Format KRgbx32{32, 24, 0, 1, 255, 255, 255, 0, 8, 16, {0, 0, 0}};

// An image in `format` whose pixel (x, y) stores value(x, y) as its bytes,
// first byte least significant. Encoding it in the same client format
// converts nothing, so the tests choose the exact stored values.
template <typename F>
void fillImage(Image& image, const Format& format, int w, int h, F value) {
    // Size and format have to be set before the loops, because pixel() finds its address from
    // them.
    image.setProperties(Size{w, h}, format);
    const int bpp = format.bitsPerPixel / 8;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t v = value(x, y);
            for (int i = 0; i < bpp; ++i)
                image.pixel(x, y)[i] = uint8_t(v >> (8 * i));
        }
    }
}

// Expected payload bytes, built field by field.
struct Bytes {
    // Calls to b() and px() chain, and the finished payload is taken from v.
    std::vector<uint8_t> v;
    Bytes& b(std::initializer_list<int> bytes) {
        for (int x : bytes)
            v.push_back(uint8_t(x));
        return *this;
    }
    // Writes the low byte first, the same order fillImage() stores pixels in, so one value can
    // describe both the source pixel and its expected bytes: px(0xBEEF, 2) appends EF BE.
    Bytes& px(uint32_t value, int bpp) {
        for (int i = 0; i < bpp; ++i)
            v.push_back(uint8_t(value >> (8 * i)));
        return *this;
    }
};

// Encodes one rectangle with a fresh store, so no background or foreground carries over from an
// earlier call. The link is declared before the store because the store holds a pointer to its
// output and must be destroyed first. EXPECT is used since ASSERT cannot return from a function
// with a result; after a failure the caller still gets whatever was sent.
std::vector<uint8_t> encodeHextile(const Format& format, const Image& image, const Rect& rect) {
    MemoryLink link;
    EncoderStore store(&link.output(), format);
    Encoder* encoder = store.select(5);
    std::string error;
    EXPECT_TRUE(encoder->encodeRect(rect, &image, &error)) << error;
    return link.sent();
}

// --- the palette ---

TEST(TightPalette, KeepsEntriesByCountWithTheFirstToReachACountAhead) {
    // insert() returns the number of colours held after the call, not the position of the entry.
    // The order runs A B C, then C A B, then C B A, then C B D A, and finally A C B D.
    TightPalette palette(8);
    EXPECT_EQ(palette.insert(0xA, 1), 1);
    EXPECT_EQ(palette.insert(0xB, 1), 2);
    EXPECT_EQ(palette.insert(0xC, 1), 3);
    EXPECT_EQ(palette.insert(0xC, 1), 3);  // C: 2, passes A and B
    EXPECT_EQ(palette.insert(0xB, 1), 3);  // B: 2, passes A but not C (equal)
    EXPECT_EQ(palette.insert(0xD, 2), 4);  // new with 2: below C and B, above A
    EXPECT_EQ(palette.insert(0xA, 4), 4);  // A: 5, to the top
    const uint32_t colours[] = {0xA, 0xC, 0xB, 0xD};
    const int32_t counts[] = {5, 2, 2, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(palette.colour(i), colours[i]) << i;
        EXPECT_EQ(palette.count(i), counts[i]) << i;
        EXPECT_EQ(palette.indexOf(colours[i]), i);
    }
    EXPECT_EQ(palette.indexOf(0xE), -1);
}

TEST(TightPalette, ColoursSharingABucketStayApart) {
    // (c ^ (c >> 13)) & 0xFF is 0 for all three.
    const uint32_t colours[] = {0x0, 0x100, 0x2001};
    // For 0x2001 the shift gives 1, and 0x2001 ^ 1 = 0x2000, whose low byte is 0. The second round
    // must find the existing entries through the shared bucket: the number of colours stays 3
    // while the counts go to 2.
    TightPalette palette;
    for (int round = 1; round <= 2; ++round) {
        for (uint32_t c : colours)
            palette.insert(c, 1);
        ASSERT_EQ(palette.numColours(), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(palette.colour(palette.indexOf(colours[i])), colours[i]);
            EXPECT_EQ(palette.count(palette.indexOf(colours[i])), round);
        }
    }
}

TEST(TightPalette, OverflowEmptiesItUntilCleared) {
    TightPalette palette(3);
    for (uint32_t c = 1; c <= 3; ++c)
        ASSERT_EQ(palette.insert(c, 1), int32_t(c));
    // A return of 0 is the overflow signal. The palette then refuses colours until clear(), so a
    // caller that keeps inserting cannot mistake a partly refilled palette for a complete one.
    EXPECT_EQ(palette.insert(4, 1), 0);
    EXPECT_EQ(palette.numColours(), 0);
    EXPECT_EQ(palette.insert(1, 1), 0);  // even a colour it held
    EXPECT_EQ(palette.indexOf(1), -1);
    palette.clear();
    // clear() resets the contents and the overflow state but keeps the capacity given at
    // construction.
    EXPECT_EQ(palette.capacity(), 3);
    EXPECT_EQ(palette.insert(7, 2), 1);
    EXPECT_EQ(palette.indexOf(7), 0);
    EXPECT_EQ(palette.indexOf(1), -1);

    TightPalette full(1000);  // clamped to 256
    EXPECT_EQ(full.capacity(), 256);
    // Multiples of 77 up to 255 * 77 = 19635 are 256 distinct colours, which fills the palette
    // exactly. The value 1 inserted afterwards is not among them, so it is the 257th colour and
    // overflows.
    for (uint32_t c = 0; c < 256; ++c)
        ASSERT_EQ(full.insert(c * 77, 1), int32_t(c + 1));
    EXPECT_EQ(full.insert(1, 1), 0);
}

// --- the tile analysis ---

template <typename T>
struct Analysed {
    // The tile points into this vector rather than owning pixels, so an Analysed must stay where
    // it was built: the tile of a copy would still point at the first object's values. The vector
    // needs w * h entries, row after row.
    std::vector<T> values;
    HextileTile<T> tile{56};
    Analysed(int w, int h, std::vector<T> pixels) : values(std::move(pixels)) {
        tile.pixels = values.data(), tile.width = w, tile.height = h;
        tile.analyze();
    }
};

TEST(HextileAnalysis, OverlappingSubrectanglesMakeTheCommonerColourTheBackground) {
    const uint32_t P = 7, Q = 9;
    // The tile reads P Q over Q Q. Subrectangles may overlap, and the palette counts subrectangles
    // rather than pixels: P has 1 and Q has 2, so Q becomes the background. Position packs as x <<
    // 4 | y and size as (w - 1) << 4 | (h - 1), so a subrectangle 1 wide and 2 high has size 0x01.
    Analysed<uint32_t> a(2, 2, {P, Q, Q, Q});
    ASSERT_EQ(a.tile.numSubrects, 3);
    EXPECT_EQ(a.tile.subrectColour[0], P);
    EXPECT_EQ(a.tile.subrectXY[0], 0x00);
    EXPECT_EQ(a.tile.subrectWH[0], 0x00);
    EXPECT_EQ(a.tile.subrectColour[1], Q);  // (1, 0), 1 x 2
    EXPECT_EQ(a.tile.subrectXY[1], 0x10);
    EXPECT_EQ(a.tile.subrectWH[1], 0x01);
    EXPECT_EQ(a.tile.subrectColour[2], Q);  // (0, 1), 2 x 1, over (1, 1) again
    EXPECT_EQ(a.tile.subrectXY[2], 0x01);
    EXPECT_EQ(a.tile.subrectWH[2], 0x10);
    // With two colours the coloured flag stays clear, since one foreground serves the
    // subrectangles that are not background.
    EXPECT_EQ(a.tile.flags, KHextileAnySubrects);
    EXPECT_EQ(a.tile.background, Q);
    EXPECT_EQ(a.tile.foreground, P);
}

TEST(HextileAnalysis, FullTopRowsInTheFirstColourComeFirst) {
    std::vector<uint8_t> pixels(16 * 5, 3);
    pixels[16 * 3 + 5] = 4;  // first other value in the fourth row
    Analysed<uint8_t> a(16, 5, pixels);
    // How the rows from the fourth down are divided is left open; the test fixes just the leading
    // block of three full rows.
    ASSERT_GE(a.tile.numSubrects, 2);
    EXPECT_EQ(a.tile.subrectColour[0], 3);
    EXPECT_EQ(a.tile.subrectXY[0], 0x00);
    EXPECT_EQ(a.tile.subrectWH[0], (15 << 4) | 2);  // 16 wide, 3 high
    EXPECT_EQ(a.tile.background, 3);
    EXPECT_EQ(a.tile.foreground, 4);
}

// Counts tie at 128; the colour that reached 128 first (the one opening the
// last row) stays ahead and becomes the background.
TEST(HextileAnalysis, CheckerboardTieGoesToTheColourThatReachedTheCountFirst) {
    std::vector<uint16_t> pixels(256);
    for (int i = 0; i < 256; ++i)
        pixels[i] = ((i % 16 + i / 16) % 2) ? 0x1234 : 0x0F0F;
    // After 15 rows each colour has 120 subrectangles of one pixel. In the last row 0x1234 takes
    // the even columns and reaches 128 at x = 14, one pixel before 0x0F0F does at x = 15.
    Analysed<uint16_t> a(16, 16, pixels);
    EXPECT_EQ(a.tile.numSubrects, 256);
    EXPECT_EQ(a.tile.palette.count(0), 128);
    EXPECT_EQ(a.tile.palette.count(1), 128);
    EXPECT_EQ(a.tile.background, 0x1234);
    EXPECT_EQ(a.tile.foreground, 0x0F0F);

    // A solid tile sets no flag at all, yet background must still hold its colour, because that is
    // what the encoder sends for it.
    Analysed<uint16_t> solid(5, 3, std::vector<uint16_t>(15, 0x42));
    EXPECT_EQ(solid.tile.flags, 0);
    EXPECT_EQ(solid.tile.background, 0x42);
}

// --- cutting rectangles ---

struct SplitCase {
    const char* name;
    Rect rect;
    std::vector<Rect> pieces;
};

// Lists the pieces strip by strip from the top and left to right within a strip; the order matters
// because the vectors are compared element by element. The last row and column are clipped to the
// rectangle. Rect's own braces take top, left, bottom, right, unlike fromXYWH().
std::vector<Rect> strips(int x, int y, int w, int h, int columnWidth, int stripHeight) {
    std::vector<Rect> out;
    for (int top = y; top < y + h; top += stripHeight) {
        for (int left = x; left < x + w; left += columnWidth)
            out.push_back(
                Rect{top, left, std::min(top + stripHeight, y + h), std::min(left + columnWidth, x + w)});
    }
    return out;
}

class HextileSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(HextileSplit, CutsIntoPiecesOfAtMost65536Pixels) {
    std::vector<Rect> pieces;
    HextileEncoder encoder(EncoderSetup{});
    encoder.splitRect(GetParam().rect, pieces);
    EXPECT_EQ(pieces, GetParam().pieces);
}

// A rectangle up to 2048 wide keeps its width, and its strips take as many whole rows as fit in
// 65536 pixels: 65536 / 1920 gives 34. A wider one is cut into columns of 2048, and 2048 * 32 is
// exactly 65536. Wide2049x1 shows that width alone forces a cut, even with very few pixels.
INSTANTIATE_TEST_SUITE_P(
    Shapes, HextileSplit,
    ::testing::Values(
        SplitCase{"Whole200x100", Rect::fromXYWH(3, 4, 200, 100), {Rect::fromXYWH(3, 4, 200, 100)}},
        SplitCase{"Whole2048x8", Rect::fromXYWH(0, 0, 2048, 8), {Rect::fromXYWH(0, 0, 2048, 8)}},
        SplitCase{"Frame1920x1080", Rect::fromXYWH(0, 0, 1920, 1080), strips(0, 0, 1920, 1080, 1920, 34)},
        SplitCase{"Wide4096x100", Rect::fromXYWH(10, 20, 4096, 100), strips(10, 20, 4096, 100, 2048, 32)},
        SplitCase{"Wide2049x1",
                  Rect::fromXYWH(0, 0, 2049, 1),
                  {Rect::fromXYWH(0, 0, 2048, 1), Rect::fromXYWH(2048, 0, 1, 1)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HextileSplitCounts, FrameAndWideRectanglesMatchTheirStrips) {
    std::vector<Rect> pieces;
    // Checks literal numbers through the static function, so an error in strips() cannot hide
    // here. 31 strips of 34 rows cover 1054 of the 1080, leaving 26 for the last; 100 rows make
    // strips of 32, 32, 32 and 4, with two columns each.
    HextileEncoder::splitPieces(Rect::fromXYWH(0, 0, 1920, 1080), pieces);
    ASSERT_EQ(pieces.size(), 32u);
    EXPECT_EQ(pieces[30].height(), 34);
    EXPECT_EQ(pieces[31].height(), 26);
    pieces.clear();
    HextileEncoder::splitPieces(Rect::fromXYWH(0, 0, 4096, 100), pieces);
    ASSERT_EQ(pieces.size(), 8u);
    EXPECT_EQ(pieces[1], Rect::fromXYWH(2048, 0, 2048, 32));
    EXPECT_EQ(pieces[7], Rect::fromXYWH(2048, 96, 2048, 4));
}

// --- worked payloads ---

struct PayloadCase {
    const char* name;
    Format format;
    int w, h;
    std::vector<uint32_t> pixels;  // row after row
    std::vector<uint8_t> payload;
};

// A tile opens with a byte of flags: 1 raw, 2 background follows, 4 foreground follows, 8
// subrectangles follow, 16 each subrectangle has its own colour. So 14 is 2 + 4 + 8, followed by
// background, foreground, the count, and a position and size byte per subrectangle.
std::vector<PayloadCase> payloadCases() {
    const uint32_t P = 0x00112233, Q = 0x00445566;
    std::vector<PayloadCase> cases;
    // Q owns two subrectangles: background Q, foreground P, one subrectangle.
    cases.push_back({"TwoByTwoFirstTile",
                     KCaptureFormat,
                     2,
                     2,
                     {P, Q, Q, Q},
                     Bytes().b({14}).px(Q, 4).px(P, 4).b({1, 0x00, 0x00}).v});
    // 3 x 1 at 1 byte: block 2 * 1 + 1 = 3 bytes reaches the raw size.
    cases.push_back({"EncodedSizeEqualsRawSize", KGrey8, 3, 1, {5, 6, 5}, Bytes().b({1, 5, 6, 5}).v});
    // The block is again 3 bytes but raw is now 4, so subrectangles win. The comparison leaves out
    // the colours: the tile takes 6 bytes in total, where raw would have taken 5 with its flag
    // byte.
    cases.push_back(
        {"EncodedSizeBelowRawSize", KGrey8, 4, 1, {5, 6, 5, 5}, Bytes().b({14, 5, 6, 1, 0x10, 0x00}).v});
    // 3-byte pixels keep their three stored bytes.
    cases.push_back({"ThreeBytePixels",
                     KBgr24,
                     2,
                     2,
                     {P, Q, Q, Q},
                     Bytes().b({14}).px(Q, 3).px(P, 3).b({1, 0x00, 0x00}).v});
    // Two solid tiles of one colour: both carry it, never a bare 0.
    {
        // 32 x 16 pixels make two tiles side by side. The second could in principle lean on the
        // background of the first, and the expected bytes pin down that it does not.
        PayloadCase c{"TwoSolidTiles", KRgb565, 32, 16, std::vector<uint32_t>(32 * 16, 0xBEEF), {}};
        c.payload = Bytes().b({2}).px(0xBEEF, 2).b({2}).px(0xBEEF, 2).v;
        cases.push_back(c);
    }
    // Bits outside the colour fields are masked away: one solid colour.
    {
        // 0x9234 is 0x1234 with bit 15 set. The unmasked values would count as two colours; the
        // payload shows the tile as solid and carries the masked value.
        PayloadCase c{"Rgb555IgnoresBit15", KRgb555, 4, 2, {}, Bytes().b({2}).px(0x1234, 2).v};
        for (int i = 0; i < 8; ++i)
            c.pixels.push_back(i % 2 ? 0x9234 : 0x1234);
        cases.push_back(c);
    }
    // A 32-bit pixel's most significant byte is compared whole.
    cases.push_back({"TopByteCounts",
                     KCaptureFormat,
                     2,
                     1,
                     {0x01ABCDEF, 0x00ABCDEF},
                     Bytes().b({14}).px(0x01ABCDEF, 4).px(0x00ABCDEF, 4).b({1, 0x10, 0x00}).v});
    return cases;
}

class HextilePayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(HextilePayload, MatchesTheWorkedBytes) {
    const PayloadCase& c = GetParam();
    Image image;
    fillImage(image, c.format, c.w, c.h, [&](int x, int y) { return c.pixels[size_t(y * c.w + x)]; });
    EXPECT_EQ(encodeHextile(c.format, image, image.bounds()), c.payload);
}

INSTANTIATE_TEST_SUITE_P(Tiles, HextilePayload, ::testing::ValuesIn(payloadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Tiles side by side in one piece, to show what carries from tile to tile.
// Each kind fills a 16 x 16 tile of 32-bit pixels.
enum class Kind { TwoColour, Coloured, Noise };

// TwoColour puts B on a 1 x 4 bar and on the single pixel (9, 9), with A around them. Coloured
// differs in that one pixel, which becomes C and gives the tile a third colour. Noise holds far
// more colours than a 56-entry palette can, so it goes raw. The shared A and B make it visible
// which colours a following tile repeats.
uint32_t tilePixel(Kind kind, int x, int y) {
    const uint32_t A = 0x00A0A0A0, B = 0x00B0B0B0, C = 0x00C0C0C0;
    switch (kind) {
        case Kind::TwoColour:
            return (x == 3 && y < 4) || (x == 9 && y == 9) ? B : A;
        case Kind::Coloured:
            return x == 3 && y < 4 ? B : x == 9 && y == 9 ? C : A;
        case Kind::Noise:
            return uint32_t((x * 7919 + y * 104729) * 2654435761u) & 0x00FFFFFF;
    }
    return 0;
}

// Subencoding bytes of every tile, read with the Hextile layout.
std::vector<int> subencodings(const std::vector<uint8_t>& body, int tiles) {
    std::vector<int> subs;
    size_t at = 0;
    for (int t = 0; t < tiles && at < body.size(); ++t) {
        const uint8_t sub = body[at++];
        subs.push_back(sub);
        // The raw flag is tested first because such a tile is just 16 * 16 pixels of 4 bytes, with
        // no colours or subrectangles to skip.
        if (sub & 1) {
            at += 16 * 16 * 4;
            continue;
        }
        at += (sub & 2 ? 4 : 0) + (sub & 4 ? 4 : 0);
        // The count byte is followed by 2 bytes per subrectangle, or 6 when a 4-byte colour
        // precedes each position and size.
        if (sub & 8) at += 1 + size_t(body[at]) * (sub & 16 ? 6 : 2);
    }
    return subs;
}

struct CarryCase {
    const char* name;
    std::vector<Kind> tiles;
    std::vector<int> subs;
};

class HextileCarryOver : public ::testing::TestWithParam<CarryCase> {};

TEST_P(HextileCarryOver, RepeatsOnlyWhatTheClientMayNotHold) {
    const CarryCase& c = GetParam();
    Image image;
    const int w = 16 * int(c.tiles.size());
    fillImage(image, KCaptureFormat, w, 16,
              [&](int x, int y) { return tilePixel(c.tiles[size_t(x / 16)], x % 16, y); });
    const std::vector<uint8_t> body = encodeHextile(KCaptureFormat, image, image.bounds());
    // 8 sends subrectangles with both colours remembered, 24 is 8 + 16 with the background
    // remembered, and 12 repeats the foreground but not the background.
    EXPECT_EQ(subencodings(body, int(c.tiles.size())), c.subs);

    HextileDecoder decoder(false);
    ClientPicture picture;
    picture.reset(w, 16, 4);
    std::string error;
    // Decoding proves that the colours left out can really be recovered from earlier tiles. The
    // decoder must also use up the body exactly, so stray trailing bytes fail here.
    ASSERT_EQ(decoder.decodeBody(body.data(), body.size(), 0, 0, w, 16, false, picture, &error),
              long(body.size()))
        << error;
    EXPECT_EQ(picture.pixels, image.buffer);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, HextileCarryOver,
    ::testing::Values(
        // Same background and foreground: the second tile sends neither.
        CarryCase{"SameTwoColours", {Kind::TwoColour, Kind::TwoColour}, {14, 8}},
        // A coloured tile leaves no foreground behind.
        CarryCase{"AfterColoured", {Kind::TwoColour, Kind::Coloured, Kind::TwoColour}, {14, 24, 12}},
        // A raw tile leaves neither.
        CarryCase{"AfterRaw", {Kind::TwoColour, Kind::Noise, Kind::TwoColour}, {14, 1, 14}}),
    [](const auto& info) { return std::string(info.param.name); });

// Palette capacities 50, 52 and 56: one colour more sends the tile raw.
struct CapacityCase {
    const char* name;
    Format format;
    int colours;
    bool raw;
};

class HextileCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(HextileCapacity, OneColourPastThePaletteGoesRaw) {
    const CapacityCase& c = GetParam();
    // Pixels 0 .. colours - 2 get distinct colours 1 .. colours - 1, the rest 0.
    Image image;
    fillImage(image, c.format, 16, 16, [&](int x, int y) {
        const int k = y * 16 + x;
        return uint32_t(k < c.colours - 1 ? k + 1 : 0);
    });
    const std::vector<uint8_t> body = encodeHextile(c.format, image, image.bounds());
    ASSERT_FALSE(body.empty());
    // The value for a tile that fits is 26: background, subrectangles, and a colour in each. Size
    // is not what makes the larger cases raw: 51 grey colours would need 50 * 3 + 1 = 151 bytes
    // against 256 raw, so just the palette limit can.
    EXPECT_EQ(body[0], c.raw ? 1 : 2 | 8 | 16);
    HextileDecoder decoder(false);
    ClientPicture picture;
    picture.reset(16, 16, c.format.bitsPerPixel / 8);
    std::string error;
    ASSERT_GT(decoder.decodeBody(body.data(), body.size(), 0, 0, 16, 16, false, picture, &error), 0) << error;
    EXPECT_EQ(picture.pixels, image.buffer);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HextileCapacity,
                         ::testing::Values(CapacityCase{"Grey8With50", KGrey8, 50, false},
                                           CapacityCase{"Grey8With51", KGrey8, 51, true},
                                           CapacityCase{"Rgb565With52", KRgb565, 52, false},
                                           CapacityCase{"Rgb565With53", KRgb565, 53, true},
                                           CapacityCase{"Capture32With56", KCaptureFormat, 56, false},
                                           CapacityCase{"Capture32With57", KCaptureFormat, 57, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HextileCheckerboard, GoesRawAtOneByteAndAsSubrectanglesAtTwo) {
    for (const Format& format : {KGrey8, KRgb565}) {
        Image image;
        // The 128 foreground pixels need 128 * 2 + 1 = 257 bytes of subrectangles. At one byte a
        // pixel raw takes 256, so raw wins; at two bytes it takes 512, so subrectangles do.
        fillImage(image, format, 16, 16, [](int x, int y) { return (x + y) % 2 ? 0x33u : 0x11u; });
        const std::vector<uint8_t> body = encodeHextile(format, image, image.bounds());
        if (format.bitsPerPixel == 8) {
            EXPECT_EQ(body.size(), 257u);
            EXPECT_EQ(body[0], 1);
        } else {
            // 14, background 0x33 (opens the last row), foreground 0x11,
            // 128 subrectangles of 2 bytes.
            ASSERT_EQ(body.size(), 1u + 2 + 2 + 1 + 256);
            EXPECT_EQ(body[0], 14);
            // This is the low byte of the 2-byte background. The foreground starts at body[3] and
            // the count is at body[5], after 1 + 2 + 2 bytes.
            EXPECT_EQ(body[1], 0x33);
            EXPECT_EQ(body[5], 128);
        }
    }
}

// --- failures ---

TEST(HextileFailures, EmptyPieceWritesNothingAndRefusedFormatFailsCleanly) {
    MemoryLink link;
    EncoderStore store(&link.output(), KCaptureFormat);
    Encoder* encoder = store.select(5);
    ASSERT_EQ(encoder->getEncoding(), 5);
    Image image;
    fillImage(image, KCaptureFormat, 20, 20, [](int x, int) { return uint32_t(x); });
    std::string error;
    // Braces give top, left, bottom, right, so this rectangle has no rows and succeeds without
    // output. The next one ends at row 21 of a 20-row image and must be refused.
    EXPECT_TRUE(encoder->encodeRect(Rect{5, 5, 5, 9}, &image, &error));
    EXPECT_FALSE(encoder->encodeRect(Rect{0, 0, 21, 20}, &image, &error));
    // The encoder selected earlier follows the store's new client format without another select().
    store.setClientFormat(Format{12, 12, 0, 1, 15, 15, 15, 8, 4, 0, {0, 0, 0}});
    EXPECT_FALSE(encoder->encodeRect(image.bounds(), &image, &error));
    EXPECT_FALSE(error.empty());
    // One link serves the three calls, so this proves that neither the empty piece nor the
    // refusals left a partial body behind.
    EXPECT_TRUE(link.sent().empty());
}

// --- frame sequences through a reference decoder ---

// Source frames in the capture layout: text-like strokes on white, a
// photo-like patch of many colours, solid panels, then small changes.
class FrameSource {
public:
    // Later fills paint over earlier ones, so the order of these calls decides the picture: the
    // bottom panel covers text or photo that reaches into the last 20 rows. The rectangles are not
    // clipped, and step() in particular needs a frame at least 85 wide and 75 high to stay inside
    // the image.
    FrameSource(int w, int h) : mW(w), mH(h) {
        mImage.setProperties(Size{w, h}, KCaptureFormat);
        fill(mImage.bounds(), [](int, int) { return 0x00F0F0F0u; });
        fill(Rect::fromXYWH(0, 0, w, 12), [](int, int) { return 0x00204080u; });  // title bar
        text(Rect::fromXYWH(4, 16, w / 2, h / 2), 0);
        photo(Rect::fromXYWH(w / 2 + 4, 20, w / 2 - 8, h / 2));
        fill(Rect::fromXYWH(0, h - 20, w, 20), [](int x, int) { return x < 40 ? 0x00008000u : 0x00C0C0C0u; });
    }

    Image& image() { return mImage; }

    // Changes frame n and returns the damaged rectangles.
    std::vector<Rect> step(int n) {
        // The returned rectangles must cover each pixel changed since the previous step, because
        // the tests encode nothing else. For n = 14 and a width of 203 the glyph cell sits at x =
        // 4 + 98 % 93 = 9 and y = 16 + 10 * 1 = 26.
        std::vector<Rect> damage;
        // Typing: one glyph cell further along.
        const Rect cell =
            Rect::fromXYWH(4 + (n * 7) % (mW / 2 - 8), 16 + 10 * ((n * 7) / (mW / 2 - 8) % 6), 7, 9);
        text(cell, n);
        damage.push_back(cell);
        // A moving solid box (a cursor) with its old position.
        const Rect box = Rect::fromXYWH((n * 13) % (mW - 10), mH / 2 + (n * 5) % 30, 10, 10);
        fill(box, [n](int, int) { return n % 2 ? 0x00000000u : 0x00FF0000u; });
        // Boxes drawn by earlier steps stay in the image, so the new box covers what this fill
        // changed.
        damage.push_back(box);
        if (n % 4 == 0) {  // a changed photo patch
            const Rect patch = Rect::fromXYWH(mW / 2 + 10, 30, 33, 20);
            mSeed += 17;
            photo(patch);
            damage.push_back(patch);
        }
        // Replaces the list by the whole frame, which already contains the changes drawn above.
        if (n % 10 == 0) damage.assign(1, mImage.bounds());
        return damage;
    }

private:
    // The top byte is stored as 0 because a 32-bit client format compares it as part of the
    // colour; leftover values there would split one colour into several.
    template <typename F>
    void fill(const Rect& r, F value) {
        for (int y = r.top; y < r.bottom; ++y) {
            for (int x = r.left; x < r.right; ++x) {
                const uint32_t v = value(x, y);
                uint8_t* d = mImage.pixel(x, y);
                d[0] = uint8_t(v), d[1] = uint8_t(v >> 8), d[2] = uint8_t(v >> 16), d[3] = 0;
            }
        }
    }
    // Ink is confined to 5 of 7 columns and 8 of 10 rows, which leaves gaps like those between
    // letters. A salt divisible by 3 picks the second ink colour; other salts shift the pattern
    // and use dark grey.
    void text(const Rect& r, int salt) {
        fill(r, [salt](int x, int y) {
            const bool ink = ((x * 3 + y * 5 + salt) % 11 < 3) && (y % 10 < 8) && (x % 7 < 5);
            return ink ? (salt % 3 ? 0x00101010u : 0x000000C0u) : 0x00FFFFFFu;
        });
    }
    // Noise from 0 to 22 on top of smooth gradients gives neighbouring pixels differing colours,
    // which pushes tiles past the palette. step() changes mSeed first so that the patch gets a new
    // pattern.
    void photo(const Rect& r) {
        const uint32_t seed = mSeed;
        fill(r, [seed](int x, int y) {
            const uint32_t noise = (uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ seed) % 23;
            return uint32_t(((x * 4 + noise) & 0xFF) << 16 | ((y * 3 + noise) & 0xFF) << 8 |
                            ((x + y + noise) & 0xFF));
        });
    }

    int mW, mH;
    uint32_t mSeed = 1;
    Image mImage;
};

// The client picture a raw client would hold: each piece raw-encoded in the
// same client format (the converter's rounding may depend on the rectangle,
// so the oracle converts exactly the rectangles that were sent) and pasted.
class RawOracle {
public:
    RawOracle(const Format& format, int w, int h) : mStore(&mLink.output(), format) {
        mRaw = mStore.select(0);
        mPicture.reset(w, h, format.bitsPerPixel / 8);
    }
    // ASSERT leaves just this method, so after a failed encode the caller goes on with an
    // unchanged picture.
    void apply(const Rect& rect, const Image& image) {
        // The copy below counts its offsets from the first sent byte, so the body of the previous
        // rectangle has to go first. A raw body is rows of width * bytesPerPixel with no padding.
        mLink.clearSent();
        ASSERT_TRUE(mRaw->encodeRect(rect, &image, nullptr));
        const size_t row = size_t(rect.width()) * size_t(mPicture.bytesPerPixel);
        for (int y = rect.top; y < rect.bottom; ++y)
            std::copy_n(mLink.sent().data() + size_t(y - rect.top) * row, row, mPicture.at(rect.left, y));
    }
    const std::vector<uint8_t>& pixels() const { return mPicture.pixels; }

private:
    // Must stay declared before mStore, whose constructor takes a pointer to the link's output;
    // members are initialised in order of declaration.
    MemoryLink mLink;
    EncoderStore mStore;
    Encoder* mRaw = nullptr;
    ClientPicture mPicture;
};

struct SequenceCase {
    const char* name;
    Format format;
};

const SequenceCase KSequenceFormats[] = {
    {"Rgb332", KRgb332}, {"Rgb565", KRgb565},        {"Rgb565BigEndian", KRgb565Big},
    {"Bgr24", KBgr24},   {"Bgrx32", KCaptureFormat}, {"Bgrx32BigEndian", KBgrx32Big},
    {"Rgbx32", KRgbx32},
};

class HextileFamilySequence : public ::testing::TestWithParam<std::tuple<int, SequenceCase, bool>> {};

// Thirty frames, each rectangle written as the session writes it (header,
// then body) and decoded by the reference decoder into the client's picture,
// which must equal the frame in the client's format after every frame. For
// ZlibHex one pair of inflate streams serves the whole sequence.
TEST_P(HextileFamilySequence, ThirtyFramesDecodePixelExactly) {
    const auto& [encoding, c, littleEndian] = GetParam();
    // 203 is 12 * 16 + 11 and 141 is 8 * 16 + 13, so a full frame ends in tiles 11 wide and 13
    // high.
    constexpr int W = 203, H = 141;  // tiles and pieces with ragged edges
    FrameSource source(W, H);
    MemoryLink link;
    // Chosen before anything is written. It sets the byte order of the link, separate from the
    // byte order of the pixels in c.format, and decodeRects() must be told the same choice.
    link.setLittleEndian(littleEndian);
    EncoderStore store(&link.output(), c.format);
    Encoder* encoder = store.select(encoding);
    ASSERT_EQ(encoder->getEncoding(), encoding);
    RawOracle oracle(c.format, W, H);

    HextileDecoder decoder(encoding == 8);
    ClientPicture picture;
    picture.reset(W, H, c.format.bitsPerPixel / 8);
    std::vector<Rect> pieces;
    for (int frame = 0; frame < 30; ++frame) {
        const std::vector<Rect> damage =
            frame == 0 ? std::vector<Rect>{source.image().bounds()} : source.step(frame);
        // Drops the previous frame's bytes but no encoder or decoder state, so the decoder reads
        // each frame as a continuation.
        link.clearSent();
        for (const Rect& rect : damage) {
            pieces.clear();
            encoder->splitRect(rect, pieces);
            for (const Rect& piece : pieces) {
                link.output() << uint16_t(piece.left) << uint16_t(piece.top) << uint16_t(piece.width())
                              << uint16_t(piece.height()) << int32_t(encoding);
                std::string error;
                ASSERT_TRUE(encoder->encodeRect(piece, &source.image(), &error)) << error;
                // The oracle has its own store and link, so its raw bytes do not mix with the
                // stream under test. The image must not change between the two encodes of a piece.
                oracle.apply(piece, source.image());
            }
        }
        std::string error;
        ASSERT_GT(decoder.decodeRects(link.sent(), littleEndian, picture, &error), 0)
            << "frame " << frame << ": " << error;
        ASSERT_EQ(picture.pixels, oracle.pixels()) << "frame " << frame;
    }
    // Guards the test itself: without solid, subrectangle and raw tiles in the sequence, matching
    // pictures would say little about those paths. With ZlibHex the raw tiles appear under
    // zlibRawTiles and uncompressed ones are not expected.
    const HextileDecoder::Stats& stats = decoder.stats();
    EXPECT_GT(stats.solidTiles, 0);
    EXPECT_GT(stats.plainHexTiles + stats.zlibHexTiles, stats.solidTiles);
    if (encoding == 8) {
        EXPECT_GT(stats.zlibRawTiles, 0);
        EXPECT_GT(stats.zlibHexTiles, 0);
        EXPECT_EQ(stats.rawTiles, 0);
    } else {
        EXPECT_GT(stats.rawTiles, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, HextileFamilySequence,
                         ::testing::Combine(::testing::Values(5, 8), ::testing::ValuesIn(KSequenceFormats),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == 5 ? "Hextile_" : "ZlibHex_") +
                                    std::get<1>(info.param).name +
                                    (std::get<2>(info.param) ? "_LittleEndianLink" : "_BigEndianLink");
                         });

// A frame wider than 2048 pixels is cut into pieces that decode into place.
TEST(HextileWideFrame, PiecesOfAWideFrameDecodeIntoPlace) {
    FrameSource source(2100, 40);
    for (int encoding : {5, 8}) {
        MemoryLink link;
        EncoderStore store(&link.output(), KRgb565);
        Encoder* encoder = store.select(encoding);
        std::vector<Rect> pieces;
        // Columns of 2048 and 52 pixels and strips of 32 and 8 rows give the four pieces.
        encoder->splitRect(source.image().bounds(), pieces);
        ASSERT_EQ(pieces.size(), 4u);  // strips of 32 rows, two columns each
        RawOracle oracle(KRgb565, 2100, 40);
        for (const Rect& piece : pieces) {
            oracle.apply(piece, source.image());
            link.output() << uint16_t(piece.left) << uint16_t(piece.top) << uint16_t(piece.width())
                          << uint16_t(piece.height()) << int32_t(encoding);
            ASSERT_TRUE(encoder->encodeRect(piece, &source.image(), nullptr));
        }
        HextileDecoder decoder(encoding == 8);
        ClientPicture picture;
        picture.reset(2100, 40, 2);
        std::string error;
        ASSERT_EQ(decoder.decodeRects(link.sent(), false, picture, &error), 4) << error;
        EXPECT_EQ(picture.pixels, oracle.pixels()) << "encoding " << encoding;
    }
}

// --- steady state ---

TEST(HextileSteadyState, EncodingFramesAllocatesNothing) {
    for (int encoding : {5, 8}) {
        FrameSource source(160, 96);
        CountingSink sink;
        // Output goes to a CountingSink, so the test can check the amount written without
        // collecting the stream.
        EncoderStore store(&sink, KRgb565);
        Encoder* encoder = store.select(encoding);
        // Warm up: the converter's tables and image, the zlib streams.
        ASSERT_TRUE(encoder->encodeRect(source.image().bounds(), &source.image(), nullptr));
        std::vector<std::vector<Rect>> damage;
        // step() returns vectors and so allocates; it runs before counting starts. The image is
        // then in its last state, and the loop encodes that state at each damaged rectangle. At n
        // = 10 the whole 160 x 96 frame is damaged, no larger than the warm-up rectangle.
        for (int n = 1; n <= 12; ++n)
            damage.push_back(source.step(n));

        startCountingAllocations();
        bool ok = true;
        for (int round = 0; round < 3; ++round) {
            for (const auto& rects : damage) {
                for (const Rect& rect : rects)
                    ok = encoder->encodeRect(rect, &source.image(), nullptr) && ok;
            }
        }
        const long allocations = stopCountingAllocations();
        EXPECT_TRUE(ok);
        EXPECT_EQ(allocations, 0) << "encoding " << encoding;
        // Without this check an encoder that wrote nothing would pass as free of allocations.
        EXPECT_GT(sink.length(), 0);
    }
}

}  // namespace
}  // namespace Tavro
