// The conversion of an X screen's pixels into the capture's opaque BGRA
// picture: each layout X may offer (masks, byte orders, pixel sizes,
// colormaps) with channel extremes and mid values at odd widths, every raw
// channel value of the narrow and deep layouts scaled exactly, and the
// layouts that are refused with their reason.
#include "platform/capture/XPixelFormat.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace platform::capture::x11 {
namespace {

// The colormap size is two to the power of the depth, with the exponent capped at 16: depth 8
// gives 256, depth 24 gives 65536. Without the cap, depth 32, which one refusal below uses, would
// shift an int by its full width, which is undefined.
PixelLayout trueColour(int depth, int bpp, uint32_t r, uint32_t g, uint32_t b, bool msbFirst = false) {
    PixelLayout layout;
    layout.depth = depth;
    layout.bitsPerPixel = bpp;
    layout.visualClass = VisualClass::XTrueColor;
    layout.redMask = r;
    layout.greenMask = g;
    layout.blueMask = b;
    layout.msbFirst = msbFirst;
    layout.colormapSize = 1 << std::min(depth, 16);
    return layout;
}

// The masks keep PixelLayout's defaults, since a pixel here is an index into the colormap and
// carries no channels of its own. Depth 8 gives 256 cells.
PixelLayout colormapped(VisualClass visualClass, int depth, int bpp) {
    PixelLayout layout;
    layout.depth = depth;
    layout.bitsPerPixel = bpp;
    layout.visualClass = visualClass;
    layout.colormapSize = 1 << depth;
    return layout;
}

// One row of raw pixels and the colours it must become. In the first case the bytes 0x10, 0x84 are
// the little-endian pixel 0x8410: red 16 of 31, green 32 of 63 and blue 16 of 31, which scale to
// 132, 130 and 132, hence 0xFF848284.
struct Case {
    const char* name;
    PixelLayout layout;
    std::vector<uint8_t> bytes;      // one row as the X server writes it
    std::vector<uint32_t> expected;  // 0xAARRGGBB; the width is its count
};

// GoogleTest prints a parameter through this operator; without it a failure would show the struct
// as raw bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

// These four layouts must stay above KCases and KRefusals: globals in one source file are
// initialised in the order of their definitions, and the tables copy the layouts.
const PixelLayout K565 = trueColour(16, 16, 0xF800, 0x07E0, 0x001F);
const PixelLayout K555 = trueColour(15, 16, 0x7C00, 0x03E0, 0x001F);
const PixelLayout KDeep = trueColour(30, 32, 0x3FF00000, 0x000FFC00, 0x000003FF);
// Red sits in the lowest three bits and blue has only two. Pixel 0x40 is therefore blue 1 of 3,
// which scales to 85 (0x55), and pixel 0x01 is red 1 of 7, which scales to 36 (0x24).
const PixelLayout K332 = trueColour(8, 8, 0x07, 0x38, 0xC0);  // Xvfb's 8-bit TrueColor

// Widths 1, 3, 5 and 7: nothing is assumed of pairs or vectors of pixels.
const Case KCases[] = {
    {"Rgb565LittleEndian",
     K565,
     {0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0x10, 0x84, 0x21, 0x08},
     // white, black, red, green, blue, (16, 32, 16), (1, 1, 1)
     {0xFFFFFFFF, 0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFF848284, 0xFF080408}},
    {"Rgb565BigEndian",
     trueColour(16, 16, 0xF800, 0x07E0, 0x001F, true),
     {0xF8, 0x00, 0x07, 0xE0, 0x84, 0x10},
     {0xFFFF0000, 0xFF00FF00, 0xFF848284}},
    {"Bgr565LittleEndian",
     trueColour(16, 16, 0x001F, 0x07E0, 0xF800),
     {0x1F, 0x00, 0x00, 0xF8, 0x21, 0x00},
     {0xFFFF0000, 0xFF0000FF, 0xFF080400}},
    {"Rgb555WithItsSpareBitSet",
     K555,
     {0xFF, 0x7F, 0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x80, 0x10, 0xC2},
     // white, red, green, blue (spare bit on), (16, 16, 16) (spare bit on)
     {0xFFFFFFFF, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFF848484}},
    {"Bgrx32GetsItsAlphaSet",
     trueColour(24, 32, 0xFF0000, 0xFF00, 0xFF),
     {0x10, 0x20, 0x30, 0x00, 0xFF, 0xFE, 0x01, 0x55, 0x00, 0x00, 0x00, 0xFF},
     {0xFF302010, 0xFF01FEFF, 0xFF000000}},
    {"Xrgb32MostSignificantByteFirst",
     trueColour(24, 32, 0xFF0000, 0xFF00, 0xFF, true),
     {0x00, 0x30, 0x20, 0x10, 0x77, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80},
     {0xFF302010, 0xFFFF0001, 0xFF000080}},
    {"Rgbx32", trueColour(24, 32, 0xFF, 0xFF00, 0xFF0000), {0x30, 0x20, 0x10, 0x00}, {0xFF302010}},
    {"Bgr24LittleEndian",
     trueColour(24, 24, 0xFF0000, 0xFF00, 0xFF),
     {0x10, 0x20, 0x30, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80},
     {0xFF302010, 0xFFFFFFFF, 0xFF800000}},
    {"Rgb24MostSignificantByteFirst",
     trueColour(24, 24, 0xFF0000, 0xFF00, 0xFF, true),
     {0x30, 0x20, 0x10, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01},
     {0xFF302010, 0xFF800000, 0xFF000001}},
    {"Deep30KeepsTheTopEightBits",
     KDeep,
     // 0x3FFFFFFF white; red 0x200 alone; red 0x3FF, blue 1; each channel 3
     {0xFF, 0xFF, 0xFF, 0x3F, 0x00, 0x00, 0x00, 0x20, 0x01, 0x00,
      0xF0, 0x3F, 0x03, 0x0C, 0x30, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
     {0xFFFFFFFF, 0xFF800000, 0xFFFF0000, 0xFF000000, 0xFFFFFFFF}},
    {"TrueColour332",
     K332,
     {0xFF, 0x07, 0x38, 0xC0, 0x01, 0x40, 0x00},
     {0xFFFFFFFF, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFF240000, 0xFF000055, 0xFF000000}},
};

// Carries no state of its own; each entry of KCases becomes a separate test with a new converter.
class XPixelConversion : public ::testing::TestWithParam<Case> {};

TEST_P(XPixelConversion, GivesTheOpaqueColourOfEachPixel) {
    const Case& c = GetParam();
    PixelConverter converter;
    std::string why;
    ASSERT_TRUE(converter.setup(c.layout, &why)) << why;
    const int width = int(c.expected.size());
    // convertRow is told only the width, so a table row with too few bytes would be read past its
    // end. This stops the test first: five deep pixels of 4 bytes need exactly 20.
    ASSERT_EQ(c.bytes.size(), size_t(width) * size_t(converter.bytesPerPixel()));
    // One pixel more on each side: the conversion writes exactly width.
    std::vector<uint32_t> out(size_t(width) + 2, 0x12345678u);
    // Pixel x lands in out[x + 1], which leaves the first and last words as guards. Their value
    // has alpha 0x12, which an opaque result can never have, so a stray write shows.
    converter.convertRow(c.bytes.data(), out.data() + 1, width);
    EXPECT_EQ(out.front(), 0x12345678u);
    EXPECT_EQ(out.back(), 0x12345678u);
    for (int x = 0; x < width; ++x)
        EXPECT_EQ(out[size_t(x) + 1], c.expected[size_t(x)])
            << "pixel " << x << std::hex << " got 0x" << out[size_t(x) + 1];
}

// The case name becomes part of the test name, so entries in KCases need unique names made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, XPixelConversion, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XPixelConverter, OnlyThePlainLayoutIsACopy) {
    PixelConverter converter;
    ASSERT_TRUE(converter.setup(trueColour(24, 32, 0xFF0000, 0xFF00, 0xFF), nullptr));
    EXPECT_TRUE(converter.plainBgrx());
    // Each of these departs from the plain layout in its own way: byte order, channel order,
    // channel width, pixel size. The converter is the one that was just plain, so setup has to
    // clear that answer as well as set it.
    for (const PixelLayout& layout : {trueColour(24, 32, 0xFF0000, 0xFF00, 0xFF, true),
                                      trueColour(24, 32, 0xFF, 0xFF00, 0xFF0000), KDeep, K565}) {
        ASSERT_TRUE(converter.setup(layout, nullptr));
        EXPECT_FALSE(converter.plainBgrx()) << describe(layout);
    }
}

// Every raw value of every channel: to the nearest 8-bit value when the
// channel is narrower (so reducing it back gives the raw value), the top 8
// bits when it is wider; the other channels stay 0.
TEST(XPixelConverter, ScalesEveryChannelValueExactly) {
    // These names appear only in failure messages, never in test names, so they may contain
    // spaces.
    struct Layout {
        const char* name;
        PixelLayout layout;
    };
    for (const Layout& l :
         {Layout{"565", K565}, Layout{"555", K555}, Layout{"332", K332}, Layout{"deep 30", KDeep},
          Layout{"565 big-endian", trueColour(16, 16, 0xF800, 0x07E0, 0x001F, true)}}) {
        PixelConverter converter;
        ASSERT_TRUE(converter.setup(l.layout, nullptr)) << l.name;
        const uint32_t masks[3] = {l.layout.redMask, l.layout.greenMask, l.layout.blueMask};
        // Where red, green and blue sit in 0xAARRGGBB, in the same order as masks.
        const int outShift[3] = {16, 8, 0};
        for (int ch = 0; ch < 3; ++ch) {
            // For the mask 0x07E0 the shift is 5, max is 63 and bits is 6. This relies on every
            // mask being one non-empty run of bits: the count of trailing zeros is undefined for
            // 0.
            const int shift = __builtin_ctz(masks[ch]);
            const uint32_t max = masks[ch] >> shift;
            const int bits = __builtin_popcount(max);
            int bad = 0;
            for (uint32_t v = 0; v <= max; ++v) {
                const uint32_t pixel = v << shift;
                uint8_t bytes[4];
                for (int i = 0; i < converter.bytesPerPixel(); ++i) {
                    // Writes the pixel in the layout's byte order. With two bytes, most
                    // significant first, i = 0 takes byte 1, so 0xF800 is stored as 0xF8, 0x00.
                    const int byte = l.layout.msbFirst ? converter.bytesPerPixel() - 1 - i : i;
                    bytes[i] = uint8_t(pixel >> (8 * byte));
                }
                uint32_t out = 0;
                converter.convertRow(bytes, &out, 1);
                const uint32_t got = (out >> outShift[ch]) & 0xFF;
                const uint32_t others = out & ~(0xFFu << outShift[ch]);
                // Only the alpha may be set outside the tested channel, so bits leaking into a
                // neighbour fail here.
                bool ok = others == 0xFF000000u;
                if (bits <= 8) {
                    // Red 16 of 31 is 131.6, so 132 passes, and 132 >> 3 gives 16 back. An exact
                    // half cannot occur because max is always odd, so only one result is accepted.
                    ok = ok && std::fabs(double(got) - double(v) * 255.0 / double(max)) <= 0.5 &&
                         (got >> (8 - bits)) == v;
                } else {
                    // A 10-bit channel loses its two lowest bits: 0x200 becomes 0x80, and 3
                    // becomes 0.
                    ok = ok && got == v >> (bits - 8);
                }
                // Prints at most three bad values per channel but goes on counting, so a broken
                // 10-bit channel does not flood the log with 1024 messages.
                if (!ok && ++bad <= 3)
                    ADD_FAILURE() << l.name << " channel " << ch << " value " << v << " gives 0x" << std::hex
                                  << out;
            }
            EXPECT_EQ(bad, 0) << l.name << " channel " << ch;
        }
    }
}

TEST(XPixelConverter, ColormappedPixelsTakeTheirCellsColours) {
    for (const VisualClass visualClass : {VisualClass::XPseudoColor, VisualClass::XStaticColor,
                                          VisualClass::XGrayScale, VisualClass::XStaticGray}) {
        PixelConverter converter;
        std::string why;
        ASSERT_TRUE(converter.setup(colormapped(visualClass, 8, 8), &why)) << why;
        EXPECT_TRUE(converter.colormapped());
        const uint8_t row[5] = {0, 1, 2, 3, 200};
        // Starts at zero, alpha included, so a pixel that was never written is not mistaken for
        // opaque black.
        uint32_t out[5] = {};
        // Before any colormap: black.
        converter.convertRow(row, out, 5);
        for (const uint32_t p : out)
            EXPECT_EQ(p, 0xFF000000u);

        // Cells have 16 bits per channel and the top 8 are kept. The blue 0xFF00 tells this from
        // rounding: its top byte is 0xFF, while scaling by 255 / 65535 would give 254.
        const ColormapCell cells[4] = {
            {0, 0, 0}, {0xFFFF, 0x8080, 0x0101}, {0x1234, 0xABCD, 0xFF00}, {0, 0, 0}};
        converter.setColormap(cells, 4);
        converter.convertRow(row, out, 5);
        EXPECT_EQ(out[0], 0xFF000000u);
        EXPECT_EQ(out[1], 0xFFFF8001u);
        EXPECT_EQ(out[2], 0xFF12ABFFu);
        EXPECT_EQ(out[3], 0xFF000000u);
        EXPECT_EQ(out[4], 0xFF000000u) << "an index past the colormap is black";

        // A cell whose colour changed gives the new colour.
        const ColormapCell changed[4] = {cells[0], cells[1], cells[2], {0x4000, 0x8000, 0xC000}};
        // The new colours must take effect without another setup, and the cells that did not
        // change must keep theirs.
        converter.setColormap(changed, 4);
        converter.convertRow(row, out, 5);
        EXPECT_EQ(out[3], 0xFF4080C0u) << visualClassName(visualClass);
        EXPECT_EQ(out[2], 0xFF12ABFFu);
    }
}

TEST(XPixelConverter, ColormapsDoNotChangeTrueColour) {
    PixelConverter converter;
    ASSERT_TRUE(converter.setup(K332, nullptr));
    EXPECT_FALSE(converter.colormapped());
    // K332 pixels are one byte, just like colormap indexes. If the cell were used, pixel 0 would
    // come out as 0xFF101010 instead of black.
    const ColormapCell cells[1] = {{0x1000, 0x1000, 0x1000}};
    converter.setColormap(cells, 1);
    const uint8_t black = 0;
    uint32_t out = 1;
    converter.convertRow(&black, &out, 1);
    EXPECT_EQ(out, 0xFF000000u);
}

struct Refusal {
    const char* name;
    PixelLayout layout;
    const char* reason;  // a part of the reason given
};

std::ostream& operator<<(std::ostream& out, const Refusal& r) {
    return out << r.name;
}

// The mask entries are built to break one rule at a time. In SeventeenBitChannel the masks take
// 17, 9 and 6 bits, filling 32 without a gap or overlap, so only the channel's width is left to
// refuse.
const Refusal KRefusals[] = {
    {"DirectColour",
     [] {
         // Starts from a layout that setup accepts, so the visual class alone causes the refusal.
         PixelLayout l = trueColour(24, 32, 0xFF0000, 0xFF00, 0xFF);
         l.visualClass = VisualClass::XDirectColor;
         return l;
     }(),
     "colormap per channel"},
    {"OneBitPixels", colormapped(VisualClass::XStaticGray, 1, 1), "1 bits per pixel"},
    {"FourBitPixels", colormapped(VisualClass::XPseudoColor, 4, 4), "4 bits per pixel"},
    {"TwelveBitColormap", colormapped(VisualClass::XPseudoColor, 12, 16), "at most 8 bits of index"},
    {"DepthBeyondItsPixels", trueColour(24, 16, 0xF800, 0x07E0, 0x001F), "does not fit"},
    {"EmptyMask", trueColour(16, 16, 0xF800, 0, 0x001F), "green mask is empty"},
    {"SplitMask", trueColour(16, 16, 0xF00F, 0x07E0, 0x0010), "not one run of bits"},
    {"OverlappingMasks", trueColour(16, 16, 0xF800, 0x0FE0, 0x001F), "overlap"},
    {"MaskBeyondThePixel", trueColour(16, 16, 0xFF0000, 0x07E0, 0x001F), "beyond its 16-bit pixels"},
    {"SeventeenBitChannel", trueColour(32, 32, 0x1FFFF, 0x3FE0000, 0xFC000000), "17 bits"},
    {"UnknownClass",
     [] {
         PixelLayout l = K565;
         // X numbers its visual classes 0 to 5, so 9 matches none of them.
         l.visualClass = VisualClass(9);
         return l;
     }(),
     "no such visual class"},
};

class XPixelRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(XPixelRefusal, SaysWhyAndConvertsNothing) {
    const Refusal& r = GetParam();
    PixelConverter converter;
    // A successful setup comes first, so the refusal below must also drop the state it left;
    // otherwise the converter would go on converting as 565.
    ASSERT_TRUE(converter.setup(K565, nullptr));
    std::string why;
    EXPECT_FALSE(converter.setup(r.layout, &why));
    EXPECT_NE(why.find(r.reason), std::string::npos) << why;
    EXPECT_FALSE(converter.ready());
    // Eight bytes cover two pixels of up to 4 bytes, so the row is long enough even if a
    // conversion wrongly takes place.
    const uint8_t row[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t out[2] = {7, 7};
    // Calling this on a converter that is not ready must leave the output alone. The 7s have zero
    // alpha, so any opaque pixel written over them would show.
    converter.convertRow(row, out, 2);
    EXPECT_EQ(out[0], 7u);
    EXPECT_EQ(out[1], 7u);
}

// As with KCases, the names here must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Layouts, XPixelRefusal, ::testing::ValuesIn(KRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XPixelLayout, IsNamedByDepthAndVisualClass) {
    EXPECT_EQ(describe(K565), "depth 16 TrueColor");
    EXPECT_EQ(describe(colormapped(VisualClass::XPseudoColor, 8, 8)), "depth 8 PseudoColor");
    PixelLayout direct = trueColour(24, 32, 0xFF0000, 0xFF00, 0xFF);
    direct.visualClass = VisualClass::XDirectColor;
    EXPECT_EQ(describe(direct), "depth 24 DirectColor");
}

}  // namespace
}  // namespace platform::capture::x11
