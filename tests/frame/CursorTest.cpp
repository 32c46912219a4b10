// The cursor picture helpers: the virtual cross (golden bitmaps), masks,
// identity, scaling, premultiplied alpha and the resize mapping.
#include "engine/base/Global.h"
#include "engine/frame/Cursor.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Tavro {
namespace {

// Restores the cursor and resize globals a test changes.
class CursorGlobals {
public:
    // Saving happens at construction, so the guard has to be declared before a test assigns any of
    // the globals; declared later, it would restore the test's own values.
    CursorGlobals()
        : mSize(GCursorVirtualSize),
          mBorder(GCursorVirtualBorder),
          mResizeW(GCaptureResizeW.load()),
          mResizeH(GCaptureResizeH.load()) {}
    // Runs on every way out of the test body, including an early return, so a changed size or
    // resize target does not leak into the next test in the same process.
    ~CursorGlobals() {
        GCursorVirtualSize = mSize;
        GCursorVirtualBorder = mBorder;
        GCaptureResizeW = mResizeW;
        GCaptureResizeH = mResizeH;
    }

private:
    // The two resize globals are read with load() and kept as plain integers, since only their
    // values are needed to put them back.
    int32_t mSize, mBorder, mResizeW, mResizeH;
};

// The cross as text: '.' transparent, 'W' opaque white, 'B' opaque black;
// anything else (a half-transparent or coloured pixel) is '?'.
std::vector<std::string> render(const std::vector<uint8_t>& pixels, int side) {
    std::vector<std::string> rows;
    for (int y = 0; y < side; ++y) {
        std::string row;
        for (int x = 0; x < side; ++x) {
            // Four bytes per pixel, rows packed without padding. Widening y first makes the whole
            // index calculation run in size_t.
            const uint8_t* p = &pixels[(size_t(y) * side + x) * 4];
            // Transparent means all four bytes are zero, not just alpha. A pixel the generator
            // failed to clear keeps the 0xAB fill from drawCross and shows up as '?'.
            if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0)
                row += '.';
            else if (p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255)
                row += 'W';
            else if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255)
                row += 'B';
            else
                row += '?';
        }
        rows.push_back(row);
    }
    return rows;
}

// The parameters come from the cursor globals as well as the scale, so a test sets those globals
// before calling this. The caller passes out when it also needs the side or the hot spot.
std::vector<uint8_t> drawCross(double scale, VirtualCursorParams* out = nullptr) {
    const VirtualCursorParams params = virtualCursorParams(scale);
    if (out) *out = params;
    std::vector<uint8_t> pixels(size_t(params.side) * params.side * 4, 0xAB);  // not yet cleared
    generateVirtualCursorImage(pixels.data(), params, 0, 0);
    return pixels;
}

// Defaults at scale 1: a 23 x 23 picture, arms 21 long and 3 thick, a
// one-pixel black core inside a white outline; the inner corners are white.
const std::vector<std::string> KCrossScale1 = {
    ".......................", "..........WWW..........", "..........WBW..........",
    "..........WBW..........", "..........WBW..........", "..........WBW..........",
    "..........WBW..........", "..........WBW..........", "..........WBW..........",
    "..........WBW..........", ".WWWWWWWWWWBWWWWWWWWWW.", ".WBBBBBBBBBBBBBBBBBBBW.",
    ".WWWWWWWWWWBWWWWWWWWWW.", "..........WBW..........", "..........WBW..........",
    "..........WBW..........", "..........WBW..........", "..........WBW..........",
    "..........WBW..........", "..........WBW..........", "..........WBW..........",
    "..........WWW..........", ".......................",
};

// The numbers hang together: radius is 21 / 2 = 10, the arms span 2 * 10 + 1 = 21 pixels, and the
// hot spot at 11 is the centre of the 23-pixel side, leaving one transparent pixel all round.
TEST(VirtualCursor, DefaultCrossAtScaleOneMatchesGolden) {
    CursorGlobals guard;
    GCursorVirtualSize = 21;
    GCursorVirtualBorder = 1;
    VirtualCursorParams p;
    const std::vector<uint8_t> pixels = drawCross(1.0, &p);
    EXPECT_EQ(p.size, 21);
    EXPECT_EQ(p.radius, 10);
    EXPECT_EQ(p.border, 1);
    EXPECT_EQ(p.side, 23);
    EXPECT_EQ(p.hotX, 11);
    EXPECT_EQ(p.hotY, 11);
    EXPECT_EQ(render(pixels, p.side), KCrossScale1);
}

// With the even size 42 the radius is 21 and the arms are 2 * 21 + 1 = 43 long, one more than the
// size. They cover columns 1 to 43 of a 44-pixel side, so the transparent margin is only at the
// left and top.
TEST(VirtualCursor, ScaleTwoArmsAre43LongAnd5Thick) {
    CursorGlobals guard;
    GCursorVirtualSize = 21;
    GCursorVirtualBorder = 1;
    VirtualCursorParams p;
    const std::vector<uint8_t> pixels = drawCross(2.0, &p);
    EXPECT_EQ(p.size, 42);
    EXPECT_EQ(p.radius, 21);
    EXPECT_EQ(p.border, 2);
    EXPECT_EQ(p.side, 44);
    EXPECT_EQ(p.hotX, 22);
    EXPECT_EQ(p.hotY, 22);
    const std::vector<std::string> rows = render(pixels, p.side);
    const auto opaque = [](char c) { return c == 'W' || c == 'B'; };
    int along = 0;
    for (char c : rows[size_t(p.hotY)])
        along += opaque(c);
    EXPECT_EQ(along, 43);
    int thick = 0;
    for (const std::string& row : rows)
        thick += opaque(row[size_t(p.hotX + 15)]);
    // Column hotX + 15 = 37 lies outside the central square and short of the tip at 43, so it cuts
    // the horizontal arm alone. Its thickness is 2 * border + 1 = 5.
    EXPECT_EQ(thick, 5);
    // Outline white, core black, corners of the inner square white.
    EXPECT_EQ(rows[size_t(p.hotY)][size_t(p.hotX + 15)], 'B');
    EXPECT_EQ(rows[size_t(p.hotY - 2)][size_t(p.hotX + 15)], 'W');
    EXPECT_EQ(rows[size_t(p.hotY - 1)][size_t(p.hotX + 15)], 'B');
    // Both arms reach two pixels from the centre, so this is the corner where their white outlines
    // meet; one step inwards is still black because the core is three pixels wide.
    EXPECT_EQ(rows[size_t(p.hotY + 2)][size_t(p.hotX + 2)], 'W');
    EXPECT_EQ(rows[size_t(p.hotY + 1)][size_t(p.hotX + 1)], 'B');
    // The tip sits at column 22 + 21 = 43, the last one in the picture, and the outline closes the
    // arm there.
    EXPECT_EQ(rows[size_t(p.hotY)][size_t(p.hotX + 21)], 'W');
    for (const std::string& row : rows)
        EXPECT_EQ(row.find('?'), std::string::npos);
}

struct BorderCase {
    const char* name;
    int32_t border;
    double scale;
    int32_t expected;
};

class VirtualBorder : public ::testing::TestWithParam<BorderCase> {};

// The scaled border is cut, not rounded: 1 * 1.5 gives 1, where rounding would give 2. A border of
// 0 is raised to 1, so an outline is still drawn.
TEST_P(VirtualBorder, ScaledBorderBelowTwoBecomesOne) {
    CursorGlobals guard;
    GCursorVirtualSize = 21;
    GCursorVirtualBorder = GetParam().border;
    EXPECT_EQ(virtualCursorParams(GetParam().scale).border, GetParam().expected);
}

const BorderCase KBorders[] = {
    {"OneAtScaleTwo", 1, 2.0, 2},
    {"OneAtScaleOneAndAHalf", 1, 1.5, 1},
    {"ZeroRaisedToOne", 0, 1.0, 1},
    {"ThreeAtScaleOne", 3, 1.0, 3},
};
// The case name becomes the suffix of the test name, so names must be unique within the table and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, VirtualBorder, ::testing::ValuesIn(KBorders),
                         [](const auto& info) { return std::string(info.param.name); });

// A border of 3 would make arms 7 thick, but they are only 2 * 2 + 1 = 5 long, so both arms fill
// the same 5 x 5 square. The even size again leaves a margin only at the top and left.
TEST(VirtualCursor, BorderAtLeastRadiusFillsAFramedSquare) {
    CursorGlobals guard;
    GCursorVirtualSize = 4;  // radius 2
    GCursorVirtualBorder = 3;
    VirtualCursorParams p;
    const std::vector<uint8_t> pixels = drawCross(1.0, &p);
    const std::vector<std::string> expected = {
        "......", ".WWWWW", ".WBBBW", ".WBBBW", ".WBBBW", ".WWWWW",
    };
    EXPECT_EQ(render(pixels, p.side), expected);
}

TEST(VirtualCursor, MaskHasOneBitPerOpaquePixelMsbFirst) {
    // 10 x 2: opaque at columns 0, 7, 8 of row 0 and column 9 of row 1.
    std::vector<uint8_t> pixels(10 * 2 * 4, 0);
    // Only alpha is set, and only to 1: any non-zero alpha counts as opaque here, even with black
    // colour bytes. Index 19 is row 1, column 9.
    for (int at : {0, 7, 8, 19})
        pixels[size_t(at) * 4 + 3] = 1;
    // Starts too long and filled with junk, so the builder must both resize it and clear unused
    // bits. Ten columns take two bytes per row, which gives four bytes in all.
    std::vector<uint8_t> mask(7, 0xEE);
    buildCursorMask(pixels.data(), 10, 2, mask);
    EXPECT_EQ(mask, (std::vector<uint8_t>{0x81, 0x80, 0x00, 0x40}));
}

TEST(CursorIdentity, EveryByteOfEveryPixelCounts) {
    // Two pictures that differ only in green, red or alpha: a hash over the
    // blue bytes alone would call them the same cursor and never send the
    // change.
    const std::vector<uint8_t> base(8 * 8 * 4, 0x40);
    const uint64_t baseId = cursorIdentity(base.data(), base.size());
    for (int channel = 0; channel < 4; ++channel) {
        std::vector<uint8_t> changed = base;
        // Flips the lowest bit of one byte in pixel 5, the smallest change a channel can have.
        changed[size_t(5 * 4 + channel)] ^= 0x01;
        EXPECT_NE(cursorIdentity(changed.data(), changed.size()), baseId) << "channel " << channel;
    }
    EXPECT_EQ(cursorIdentity(base.data(), base.size()), baseId);
    EXPECT_EQ(cursorIdentity(nullptr, 0), 14695981039346656037ull);  // FNV-1a offset basis
}

TEST(CursorScaling, BilinearIsCornerAligned) {
    // One row, two pixels, every channel 0 then 200; four wide.
    std::vector<uint8_t> src = {0, 0, 0, 0, 200, 200, 200, 200};
    std::vector<uint8_t> dst(4 * 4, 0xCC);
    scaleCursorBilinear(src.data(), 2, 1, dst.data(), 4, 1);
    // Destination column j samples source position j * 2 / 4, that is 0, 0.5, 1 and 1.5. Position
    // 0.5 blends to 100, and 1.5 has no right neighbour, so it stays at the last pixel's 200.
    const uint8_t expected[4] = {0, 100, 200, 200};
    for (int j = 0; j < 4; ++j)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(dst[size_t(j * 4 + c)], expected[j]) << j << "," << c;

    // Down by half: destination (i, j) samples source (2i, 2j) exactly.
    std::vector<uint8_t> big(4 * 4 * 4);
    // Each of the 64 bytes holds its own index, so a wrong sample position or channel cannot match
    // by chance.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i);
    std::vector<uint8_t> small(2 * 2 * 4);
    scaleCursorBilinear(big.data(), 4, 4, small.data(), 2, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(small[size_t((y * 2 + x) * 4 + c)], big[size_t(((2 * y) * 4 + 2 * x) * 4 + c)]);

    // A zero size writes nothing.
    std::vector<uint8_t> untouched(4, 0x11);
    scaleCursorBilinear(src.data(), 2, 1, untouched.data(), 0, 1);
    EXPECT_EQ(untouched, std::vector<uint8_t>(4, 0x11));
}

TEST(CursorScaling, NearestCopiesWholePixelsOfAnySize) {
    // 4 x 2 pixels of 2 bytes (a 16-bit client format): halved to 2 x 1.
    std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<uint8_t> dst(2 * 1 * 2, 0);
    // The fourth argument is the bytes per pixel. Destination column j takes source column j * 4 /
    // 2, so pixels 0 and 2 of the first row are copied whole.
    scaleCursorNearest(src.data(), 4, 2, 2, dst.data(), 2, 1);
    EXPECT_EQ(dst, (std::vector<uint8_t>{1, 2, 5, 6}));
    // 8-bit pixels grown from 2 x 1 to 4 x 1.
    std::vector<uint8_t> one = {7, 9};
    std::vector<uint8_t> grown(4, 0);
    scaleCursorNearest(one.data(), 2, 1, 1, grown.data(), 4, 1);
    EXPECT_EQ(grown, (std::vector<uint8_t>{7, 7, 9, 9}));
}

TEST(CursorScaling, MaskNearestNeighbourReadsOnlyInsideTheSource) {
    // 16 x 1, bits 0, 2, 4, 6 of byte 0 and bit 1 of byte 1 (column 9).
    const std::vector<uint8_t> mask = {0xAA, 0x40};
    std::vector<uint8_t> out;
    // Halving reads columns 0, 2, 4 and so on: the first four are set and the rest are clear,
    // giving 0xF0. The bit at column 9 is odd and so is skipped.
    scaleCursorMask(mask.data(), mask.size(), 16, 1, out, 8, 1);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xF0}));
    // A source mask shorter than its size reads as 0 past its end.
    const std::vector<uint8_t> shortMask = {0xFF};
    // Four rows of 8 need four bytes but only one is given. Destination row 1 reads source row 2,
    // past the end, and comes out as 0; out still holds the earlier result and must be replaced.
    scaleCursorMask(shortMask.data(), shortMask.size(), 8, 4, out, 8, 2);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xFF, 0x00}));
}

// The last argument true keeps the source's channel order, and false swaps the first and third
// bytes. In the first pixel 128 * 128 / 255 = 64.25 becomes 64; alpha 0 clears the colours and
// alpha 255 leaves them unchanged.
TEST(CursorAlpha, PremultipliesRoundingHalfUp) {
    const std::vector<uint8_t> src = {255, 128, 0, 128, 10, 20, 30, 0, 1, 2, 3, 255};
    std::vector<uint8_t> rgba(12), bgra(12);
    premultiplyCursor(src.data(), 3, rgba.data(), false);
    premultiplyCursor(src.data(), 3, bgra.data(), true);
    EXPECT_EQ(rgba, (std::vector<uint8_t>{0, 64, 128, 128, 0, 0, 0, 0, 3, 2, 1, 255}));
    EXPECT_EQ(bgra, (std::vector<uint8_t>{128, 64, 0, 128, 0, 0, 0, 0, 1, 2, 3, 255}));
}

struct MapCase {
    const char* name;
    int resizeW, resizeH;
    int width, height;
    int x, y;
    int expectX, expectY;
};

class ResizeMapping : public ::testing::TestWithParam<MapCase> {};

TEST_P(ResizeMapping, MapsIntoTheResizedCapture) {
    CursorGlobals guard;
    const MapCase& c = GetParam();
    GCaptureResizeW = c.resizeW;
    GCaptureResizeH = c.resizeH;
    // The mapping changes its first two arguments in place, so the table's values are copied
    // first.
    int x = c.x, y = c.y;
    applyResizeCursorMapping(x, y, c.width, c.height);
    EXPECT_EQ(x, c.expectX);
    EXPECT_EQ(y, c.expectY);
}

// A slightly larger area is cropped about its centre: (1588 - 1584) / 2 = 2 and (1190 - 1184) / 2
// = 3 are subtracted, with 0 as the floor. Other sizes are scaled by the smaller ratio and
// centred: 2560 x 1600 scales by 0.61875 to 1584 x 990, leaving 97 rows above, so (1000, 800)
// becomes 618.75, rounded to 619, and 495 + 97 = 592. If either resize dimension or the area is
// zero, the point stays as it is.
const MapCase KMaps[] = {
    {"ResizeOff", 0, 0, 1588, 1190, 100, 200, 100, 200},
    {"OneDimensionOff", 1584, 0, 1588, 1190, 100, 200, 100, 200},
    {"EmptyArea", 1584, 1184, 0, 1190, 100, 200, 100, 200},
    {"SameSize", 1584, 1184, 1584, 1184, 100, 200, 100, 200},
    {"CentredCropShifts", 1584, 1184, 1588, 1190, 100, 200, 98, 197},
    {"CentredCropClampsAtZero", 1584, 1184, 1588, 1190, 1, 1, 0, 0},
    {"HalfSizeDoubles", 1584, 1184, 792, 592, 100, 200, 200, 400},
    {"HalfSizeClampsAtEdge", 1584, 1184, 792, 592, 791, 591, 1582, 1182},
    {"LetterboxFit", 1584, 1184, 2560, 1600, 1000, 800, 619, 592},
    {"LetterboxRoundsHalfAway", 1584, 1184, 6336, 4736, 2, 6, 1, 2},
    {"LetterboxClampsRight", 1584, 1184, 2560, 1600, 2559, 1599, 1583, 1086},
};
INSTANTIATE_TEST_SUITE_P(Cases, ResizeMapping, ::testing::ValuesIn(KMaps),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
