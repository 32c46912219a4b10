// The converter against a per-pixel reference written here from the rules:
// a table of client formats (8 to 32 bits, both byte orders, several shift
// layouts, grey), whole-width and narrower rectangles, dithering on and off,
// under every kernel variant; its lifecycle; and hostile client formats.

#include "engine/base/Global.h"
#include "engine/frame/Color.h"
#include "tests/frame/ColorReference.h"
#include "tests/frame/ColorTestSupport.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

namespace Tavro {
namespace {

using namespace ColorTest;

// Fills a destination before convert runs; pixels outside the rectangle must still hold it
// afterwards.
constexpr uint8_t KGuard = 0xA5;

// --- Converter against the reference -------------------------------------------

struct ConvCase {
    const char* name;
    Format source;
    Format dest;
};

// GoogleTest finds this overload by argument type and prints the name; without it a failing
// parameter would be shown as raw bytes.
void PrintTo(const ConvCase& c, std::ostream* os) {
    *os << c.name;
}

// The last four rows start from 16- and 8-bit sources, where channels truncate instead of
// rounding. ColourMap8 has the bit layout of RGB332 with trueColour off, so its narrow rectangles
// are not dithered. OddMaxima16BigEndian uses a red maximum of 100, which is not one below a power
// of two, so plain bit shifts cannot produce it.
const ConvCase KConvCases[] = {
    {"Same", KCaptureFormat, KCaptureFormat},
    {"RGBA32", KCaptureFormat, fmt(32, 24, false, true, 255, 255, 255, 0, 8, 16)},
    {"BGRA32Depth32", KCaptureFormat, fmt(32, 32, false, true, 255, 255, 255, 16, 8, 0)},
    {"BigEndian32", KCaptureFormat, fmt(32, 24, true, true, 255, 255, 255, 16, 8, 0)},
    {"BigEndianRGBA32", KCaptureFormat, fmt(32, 24, true, true, 255, 255, 255, 0, 8, 16)},
    {"TenBit32", KCaptureFormat, fmt(32, 30, false, true, 1023, 1023, 1023, 20, 10, 0)},
    {"RGB24", KCaptureFormat, fmt(24, 24, false, true, 255, 255, 255, 0, 8, 16)},
    {"BGR24", KCaptureFormat, fmt(24, 24, false, true, 255, 255, 255, 16, 8, 0)},
    {"RGB666", KCaptureFormat, fmt(24, 18, false, true, 63, 63, 63, 0, 8, 16)},
    {"BigEndianBGR24", KCaptureFormat, fmt(24, 24, true, true, 255, 255, 255, 16, 8, 0)},
    {"RGB565", KCaptureFormat, KRgb565},
    {"RGB565BigEndian", KCaptureFormat, fmt(16, 16, true, true, 31, 63, 31, 11, 5, 0)},
    {"BGR565", KCaptureFormat, fmt(16, 16, false, true, 31, 63, 31, 0, 5, 11)},
    {"RGB555Forced", KCaptureFormat, KRgb555},
    {"RGB444", KCaptureFormat, fmt(16, 12, false, true, 15, 15, 15, 8, 4, 0)},
    {"OddMaxima16BigEndian", KCaptureFormat, fmt(16, 16, true, true, 100, 7, 31, 0, 7, 11)},
    {"BGR565BigEndian", KCaptureFormat, fmt(16, 16, true, true, 31, 63, 31, 0, 5, 11)},
    {"RGB332", KCaptureFormat, KRgb332},
    {"BGR233", KCaptureFormat, fmt(8, 8, false, true, 7, 7, 3, 5, 2, 0)},
    {"RGB222Forced", KCaptureFormat, KRgb222},
    {"ColourMap8", KCaptureFormat, fmt(8, 8, false, false, 7, 7, 3, 0, 3, 6)},
    {"Grey8", KCaptureFormat, KGray8Format},
    {"Grey8Max7", KCaptureFormat, fmt(8, 3, false, true, 7, 0, 0, 0, 0, 0)},
    {"Grey8Max63", KCaptureFormat, fmt(8, 6, false, true, 63, 0, 0, 0, 0, 0)},
    {"Grey8Max3", KCaptureFormat, fmt(8, 2, false, true, 3, 0, 0, 0, 0, 0)},
    {"Grey8Max100", KCaptureFormat, fmt(8, 7, false, true, 100, 0, 0, 0, 0, 0)},
    {"Grey8Max200", KCaptureFormat, fmt(8, 8, false, true, 200, 0, 0, 0, 0, 0)},
    {"Grey16", KCaptureFormat, fmt(16, 16, false, true, 65535, 0, 0, 0, 0, 0)},
    {"Grey16Shift4BigEndian", KCaptureFormat, fmt(16, 12, true, true, 255, 0, 0, 4, 0, 0)},
    {"Grey24Shift8", KCaptureFormat, fmt(24, 8, false, true, 255, 0, 0, 8, 0, 0)},
    {"Grey24Max15Shift16", KCaptureFormat, fmt(24, 4, false, true, 15, 0, 0, 16, 0, 0)},
    {"Grey32Shift8", KCaptureFormat, fmt(32, 8, false, true, 255, 0, 0, 8, 0, 0)},
    {"Grey32Shift24", KCaptureFormat, fmt(32, 8, false, true, 255, 0, 0, 24, 0, 0)},
    {"Grey32Max15Shift24", KCaptureFormat, fmt(32, 4, false, true, 15, 0, 0, 24, 0, 0)},
    {"Rgb565ToCapture", KRgb565, KCaptureFormat},
    {"Rgb332ToRgb565", KRgb332, KRgb565},
    {"Grey8ToRgb565", KGray8Format, KRgb565},
    {"Grey8ToCapture", KGray8Format, KCaptureFormat},
};

struct RectCase {
    const char* name;
    Rect rect;
};

// The image is 65 x 4: whole-width runs cross every vector step; the narrow
// rectangles start at odd columns so the dither phase and the tables show.
constexpr Size KImageSize{65, 4};
// The order is top, left, bottom, right, with the last two exclusive: Narrow covers rows 1 and 2
// and columns 3 to 59. WholeWidthLowerRows starts at row 1, so a dither phase counted from the
// rectangle instead of the image would show.
const RectCase KRects[] = {
    {"Whole", Rect{0, 0, 4, 65}},    {"WholeWidthLowerRows", Rect{1, 0, 4, 65}},
    {"Narrow", Rect{1, 3, 3, 60}},   {"OneColumn", Rect{0, 64, 4, 65}},
    {"LeftPart", Rect{0, 0, 2, 20}},
};

class ConverterMatchesReference : public ::testing::TestWithParam<ConvCase> {};

TEST_P(ConverterMatchesReference, EveryRectangleVariantAndDither) {
    const ConvCase& c = GetParam();
    Image src;
    // One source image serves all combinations, so a difference between variants can only come
    // from the conversion.
    fillImage(src, KImageSize, c.source, 7);
    for (const Variant& variant : KVariants) {
        // The forced variant lasts until the end of this loop pass. Variants this machine cannot
        // run are passed over, not failed.
        ForcedCpu cpu(variant);
        if (!cpu.supported()) continue;
        for (bool dither : {false, true}) {
            // Set before setPixelFormats, so that setup and conversion see the same value, which
            // is also the one handed to expectedPixel below.
            DitherSwitch ditherSwitch(dither);
            for (const RectCase& rc : KRects) {
                // A new converter for each combination keeps tables and state of an earlier pass
                // from hiding a mistake in this one.
                Color converter;
                std::string error;
                ASSERT_TRUE(converter.setPixelFormats(c.dest, c.source, &error)) << error;
                Image dst;
                dst.setProperties(KImageSize, c.dest);
                std::fill(dst.buffer.begin(), dst.buffer.end(), KGuard);
                converter.convert(rc.rect, &dst, &src);
                const int db = c.dest.bitsPerPixel / 8;
                for (int y = 0; y < KImageSize.height; ++y) {
                    for (int x = 0; x < KImageSize.width; ++x) {
                        const bool inside =
                            x >= rc.rect.left && x < rc.rect.right && y >= rc.rect.top && y < rc.rect.bottom;
                        // The rectangle goes into the reference as well, because the same pixel
                        // can have different correct bytes in a whole-width and in a narrower
                        // rectangle.
                        const std::vector<uint8_t> want =
                            inside ? expectedPixel(src, c.dest, rc.rect, x, y, dither)
                                   : std::vector<uint8_t>(size_t(db), KGuard);
                        const uint8_t* got = dst.pixel(x, y);
                        ASSERT_EQ(std::vector<uint8_t>(got, got + db), want)
                            << variant.name << " " << rc.name << (dither ? " dithered" : "") << " at " << x
                            << "," << y;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ConverterMatchesReference, ::testing::ValuesIn(KConvCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Paths, lifecycle and the fixed values ---------------------------------------

struct PathCase {
    const char* name;
    Format source;
    Format dest;
    Color::ConversionPath path;
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

// The grey route needs a 32-bit source: from 8-bit grey to 4-bit grey the converter uses the
// 256-entry table instead.
const PathCase KPathCases[] = {
    {"Same", KCaptureFormat, KCaptureFormat, Color::Same},
    {"GreyFrom32", KCaptureFormat, KGray8Format, Color::Grey},
    {"Channels", KCaptureFormat, KRgb565, Color::Channels32},
    {"From16", KRgb565, KCaptureFormat, Color::Lookup16},
    {"From8", KRgb332, KCaptureFormat, Color::Lookup8},
    {"Grey8ToGrey4", KGray8Format, fmt(8, 4, false, true, 15, 0, 0, 0, 0, 0), Color::Lookup8},
};

class ConverterPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ConverterPath, ChosenOncePerPair) {
    const PathCase& c = GetParam();
    Color converter;
    ASSERT_TRUE(converter.setPixelFormats(c.dest, c.source));
    EXPECT_EQ(converter.path, c.path);
    EXPECT_TRUE(converter.configured);
    // Each route builds only its own tables. A 16-bit source needs one entry per possible pixel,
    // 65536, an 8-bit one 256, and the channel route one per red level, 256 for a maximum of 255.
    EXPECT_EQ(converter.pixelTable16.size(), c.path == Color::Lookup16 ? 65536u : 0u);
    EXPECT_EQ(converter.pixelTable8.size(), c.path == Color::Lookup8 ? 256u : 0u);
    EXPECT_EQ(converter.redTable.size(), c.path == Color::Channels32 ? size_t(c.source.redMax) + 1 : 0u);
}

INSTANTIATE_TEST_SUITE_P(Pairs, ConverterPath, ::testing::ValuesIn(KPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConverterLifecycle, NewConverterIsUnconfigured) {
    Color converter;
    // The path already reads Same before any setup, so it says nothing about readiness; configured
    // is the field that does.
    EXPECT_EQ(converter.path, Color::Same);
    EXPECT_FALSE(converter.configured);
    EXPECT_TRUE(converter.sourceFormat.isEqualTo(KCaptureFormat));
    EXPECT_TRUE(converter.destFormat.isEqualTo(KCaptureFormat));
    EXPECT_TRUE(converter.converted.format.isEqualTo(KCaptureFormat));
    EXPECT_FALSE(converter.converted.hasPixels());
}

TEST(ConverterLifecycle, UnsupportedSourceSizeIsRefused) {
    // 24 bits is accepted as a destination but as a source only when both formats are equal. The
    // second call also shows that a refused pair does not block a later one on the same converter.
    const Format rgb24 = fmt(24, 24, false, true, 255, 255, 255, 0, 8, 16);
    Color converter;
    std::string error;
    EXPECT_FALSE(converter.setPixelFormats(KCaptureFormat, rgb24, &error));
    EXPECT_FALSE(converter.configured);
    EXPECT_EQ(error, "set pixel formats: no conversion from 24 bits per pixel");
    // Equal 24-bit formats need no conversion at all.
    EXPECT_TRUE(converter.setPixelFormats(rgb24, rgb24));
    EXPECT_EQ(converter.path, Color::Same);
}

TEST(ConverterLifecycle, SamePairKeepsTablesAndResetRebuilds) {
    Color converter;
    ASSERT_TRUE(converter.setPixelFormats(KRgb565, KCaptureFormat));
    // The address reveals a reallocation, and the planted value reveals a refill of the same
    // memory; either alone would miss the other.
    const uint32_t* table = converter.redTable.data();
    converter.redTable[1] = 0xDEAD;  // a rebuild would overwrite it
    ASSERT_TRUE(converter.setPixelFormats(KRgb565, KCaptureFormat));
    EXPECT_EQ(converter.redTable.data(), table);
    EXPECT_EQ(converter.redTable[1], 0xDEADu);

    // Gives the intermediate image pixels first, so that reset has something to release.
    converter.converted.setProperties(Size{4, 4}, KRgb565);
    converter.reset();
    EXPECT_FALSE(converter.configured);
    EXPECT_TRUE(converter.redTable.empty());
    // Capacity 0 means the memory itself was given back; clearing the vector would only bring its
    // size to 0.
    EXPECT_EQ(converter.redTable.capacity(), 0u);
    EXPECT_FALSE(converter.converted.hasPixels());
    EXPECT_EQ(converter.converted.size, Size{});
    EXPECT_TRUE(converter.converted.format.isEqualTo(KCaptureFormat));
    ASSERT_TRUE(converter.setPixelFormats(KRgb565, KCaptureFormat));
    EXPECT_EQ(converter.redTable[1], 0u);  // (1 * 31 + 127) / 255 = 0, rebuilt
}

// Converts one capture-layout pixel (B, G, R) as the rectangle of a w x 1 image.
std::vector<uint8_t> convertOne(const Format& dest, uint8_t b, uint8_t g, uint8_t r, int width = 1) {
    // The rectangle converted below is one pixel wide, so width 1 makes it a whole-width run and
    // any larger width a narrow one. Callers choose the route for the same pixel this way.
    Image src;
    src.setProperties(Size{width, 1}, KCaptureFormat);
    for (int x = 0; x < width; ++x) {
        uint8_t* p = src.pixel(x, 0);
        // The fourth byte is not 0, so a route that copies it can be told from one that drops it.
        p[0] = b, p[1] = g, p[2] = r, p[3] = 0x77;
    }
    Image dst;
    dst.setProperties(Size{width, 1}, dest);
    Color converter;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_TRUE(converter.setPixelFormats(dest, KCaptureFormat));
    // A narrower rectangle when width > 1: only pixel 0.
    converter.convert(Rect{0, 0, 1, 1}, &dst, &src);
    const uint8_t* p = dst.pixel(0, 0);
    return std::vector<uint8_t>(p, p + dest.bitsPerPixel / 8);
}

TEST(ConverterValues, GreyDestinations) {
    const Format grey7 = fmt(8, 3, false, true, 7, 0, 0, 0, 0, 0);
    // White sums to 1020, and 1020 >> 7 = 7, the full maximum.
    EXPECT_EQ(convertOne(grey7, 255, 255, 255), std::vector<uint8_t>{7});
    EXPECT_EQ(convertOne(grey7, 0, 0, 0), std::vector<uint8_t>{0});
    EXPECT_EQ(convertOne(KGray8Format, 255, 255, 255), std::vector<uint8_t>{255});
    const Format grey32 = fmt(32, 8, false, true, 255, 0, 0, 8, 0, 0);
    // (40 + 2 * 80 + 120) / 4 = 80, placed in byte 1 by shift 8. The fourth byte is 255, not the
    // 0x77 of the source.
    EXPECT_EQ(convertOne(grey32, 40, 80, 120), (std::vector<uint8_t>{0, 80, 0, 255}));
}

TEST(ConverterValues, WholeWidthKernelAndNarrowTablesRoundDifferently) {
    // Red 7: the kernel's top bits give 0, the rounded table 1.
    auto red565 = [](const std::vector<uint8_t>& px) { return (px[0] | px[1] << 8) >> 11; };
    // 7 >> 3 = 0 for the whole-width kernel, while the table holds (7 * 31 + 127) / 255 = 344 /
    // 255 = 1.
    EXPECT_EQ(red565(convertOne(KRgb565, 0, 0, 7, 1)), 0);
    EXPECT_EQ(red565(convertOne(KRgb565, 0, 0, 7, 2)), 1);
    // Shifts 0/5/11 never take the kernel: red lands in the low bits.
    const Format bgr565 = fmt(16, 16, false, true, 31, 63, 31, 0, 5, 11);
    EXPECT_EQ(convertOne(bgr565, 0, 0, 255, 1), (std::vector<uint8_t>{0x1F, 0x00}));
}

TEST(ConverterValues, ByteOrders) {
    const Format be32 = fmt(32, 24, true, true, 255, 255, 255, 16, 8, 0);
    // The value is 0x00302010, written high byte first. The unused byte is 0, since this route
    // builds the pixel from its three channels and drops the 0x77.
    EXPECT_EQ(convertOne(be32, 0x10, 0x20, 0x30), (std::vector<uint8_t>{0x00, 0x30, 0x20, 0x10}));
    const Format be24 = fmt(24, 24, true, true, 255, 255, 255, 16, 8, 0);
    // The big-endian flag leaves 24-bit pixels alone: blue stays first, as in the little-endian
    // layout.
    EXPECT_EQ(convertOne(be24, 0x10, 0x20, 0x30), (std::vector<uint8_t>{0x10, 0x20, 0x30}));
}

TEST(ConverterValues, EmptyRectangleWritesNothing) {
    Image src, dst;
    fillImage(src, Size{8, 2}, KCaptureFormat, 3);
    dst.setProperties(Size{8, 2}, KRgb565);
    std::fill(dst.buffer.begin(), dst.buffer.end(), KGuard);
    Color converter;
    ASSERT_TRUE(converter.setPixelFormats(KRgb565, KCaptureFormat));
    // The first rectangle has no height and the second no width. The third is inverted, its bottom
    // above its top and its right before its left, and must count as empty too.
    for (const Rect& r : {Rect{0, 0, 0, 8}, Rect{0, 4, 2, 4}, Rect{1, 5, 0, 2}})
        converter.convert(r, &dst, &src);
    EXPECT_TRUE(std::all_of(dst.buffer.begin(), dst.buffer.end(), [](uint8_t b) { return b == KGuard; }));
}

TEST(ConverterValues, DitherAlignsWholeWidthAndNarrowRectangles) {
    // Dithering has to be on for the two results to agree: without it the whole-width route keeps
    // top bits and the narrow one rounds.
    DitherSwitch on(true);
    for (const Format& f : {KRgb222, KRgb332}) {
        Image src, whole, narrow;
        fillImage(src, Size{37, 5}, KCaptureFormat, 12);
        whole.setProperties(src.size, f);
        narrow.setProperties(src.size, f);
        Color converter;
        ASSERT_TRUE(converter.setPixelFormats(f, KCaptureFormat));
        converter.convert(src.bounds(), &whole, &src);
        // Starts at row 1 and column 3, so the pixels match only if the matrix is indexed by image
        // position and not by position in the rectangle. It also ends before the right edge, which
        // keeps it off the whole-width route.
        const Rect part{1, 3, 5, 30};
        converter.convert(part, &narrow, &src);
        for (int y = part.top; y < part.bottom; ++y) {
            for (int x = part.left; x < part.right; ++x) {
                ASSERT_EQ(whole.pixel(x, y)[0], narrow.pixel(x, y)[0]) << x << "," << y;
            }
        }
    }
}

// --- Hostile client formats ---------------------------------------------------------

struct BadFormat {
    const char* name;
    Format format;
};

void PrintTo(const BadFormat& c, std::ostream* os) {
    *os << c.name;
}

// A channel has to fit between its shift and the pixel's top bit. A maximum of 511 needs nine
// bits, blue 7 at shift 6 reaches bit 8 of an 8-bit pixel, and blue 65535 at shift 24 would need
// 40 bits. The shifts of 32 and more in the table could not even be applied to a 32-bit value,
// since C++ leaves that undefined.
const BadFormat KBadFormats[] = {
    {"ZeroBits", fmt(0, 0, false, true, 255, 255, 255, 16, 8, 0)},
    {"TwelveBits", fmt(12, 12, false, true, 15, 15, 15, 8, 4, 0)},
    {"FortyBits", fmt(40, 24, false, true, 255, 255, 255, 16, 8, 0)},
    {"Grey8ShiftPastByte", fmt(8, 8, false, true, 255, 0, 0, 8, 0, 0)},
    {"Grey8MaxTooWide", fmt(8, 8, false, true, 511, 0, 0, 0, 0, 0)},
    {"Grey16RedShift24", fmt(16, 16, false, true, 255, 0, 0, 24, 0, 0)},
    {"Grey24RedShift24", fmt(24, 24, false, true, 255, 0, 0, 24, 0, 0)},
    {"Grey32RedShift32", fmt(32, 24, false, true, 255, 0, 0, 32, 0, 0)},
    {"Grey32RedShift255", fmt(32, 24, false, true, 15, 0, 0, 255, 0, 0)},
    {"Colour8MaxOverlapsTop", fmt(8, 8, false, true, 7, 7, 7, 0, 3, 6)},
    {"Colour16GreenShift200", fmt(16, 16, false, true, 31, 63, 31, 11, 200, 0)},
    {"Colour32BlueMax65535AtShift24", fmt(32, 24, false, true, 255, 255, 65535, 16, 8, 24)},
};

class HostileFormat : public ::testing::TestWithParam<BadFormat> {};

TEST_P(HostileFormat, RefusedAndNothingWritten) {
    const Format& bad = GetParam().format;
    std::string error;
    EXPECT_FALSE(Color::validateFormat(bad, &error));
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest.
    EXPECT_EQ(error.rfind("validate pixel format: ", 0), 0u) << error;

    // As a destination: refused, and convert then writes nothing.
    Color converter;
    // Emptied so that the next check sees only what setPixelFormats writes.
    error.clear();
    EXPECT_FALSE(converter.setPixelFormats(bad, KCaptureFormat, &error));
    EXPECT_EQ(error.rfind("set pixel formats: ", 0), 0u) << error;
    EXPECT_FALSE(converter.configured);
    Image src, dst;
    fillImage(src, Size{9, 2}, KCaptureFormat, 5);
    dst.setProperties(Size{9, 2}, bad);
    // Replaces the buffer that the bad format led to, which may be too small: a stray write then
    // lands inside these 72 bytes and shows up as a changed guard.
    dst.buffer.assign(9 * 2 * 4, KGuard);  // room for the largest legal pixel
    // The formats are valid neither for this converter nor for the image, so convert has to stop
    // because the setup failed.
    converter.convert(Rect{0, 0, 2, 9}, &dst, &src);
    EXPECT_TRUE(std::all_of(dst.buffer.begin(), dst.buffer.end(), [](uint8_t b) { return b == KGuard; }));

    // As a source: refused too.
    Color reverse;
    // Tried on a second converter, so that the refusal does not rest on state left by the first.
    EXPECT_FALSE(reverse.setPixelFormats(KCaptureFormat, bad));
    EXPECT_FALSE(reverse.configured);
}

INSTANTIATE_TEST_SUITE_P(Formats, HostileFormat, ::testing::ValuesIn(KBadFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostileFormatTest, UnusedChannelShiftsAreNeverUsed) {
    // A grey format whose unused channels carry wild shifts is sound.
    const Format grey = fmt(8, 8, false, true, 255, 0, 0, 0, 250, 255);
    EXPECT_TRUE(Color::validateFormat(grey, nullptr));
    Color converter;
    ASSERT_TRUE(converter.setPixelFormats(KCaptureFormat, grey));
    Image src, dst;
    fillImage(src, Size{5, 2}, grey, 9);
    dst.setProperties(Size{5, 2}, KCaptureFormat);
    converter.convert(Rect{0, 1, 2, 4}, &dst, &src);
    const uint8_t v = src.pixel(2, 1)[0];
    // One grey value spreads to all three colour channels, since v * 255 / 255 = v. The fourth
    // byte is 0 because the source has nothing to put there.
    EXPECT_EQ(std::vector<uint8_t>(dst.pixel(2, 1), dst.pixel(2, 1) + 4), (std::vector<uint8_t>{v, v, v, 0}));
}

TEST(HostileFormatTest, RectanglesOutsideTheImagesConvertNothing) {
    Image src, dst;
    fillImage(src, Size{6, 3}, KCaptureFormat, 2);
    dst.setProperties(Size{6, 3}, KRgb565);
    std::fill(dst.buffer.begin(), dst.buffer.end(), KGuard);
    Color converter;
    ASSERT_TRUE(converter.setPixelFormats(KRgb565, KCaptureFormat));
    // The images are 6 x 3. In turn the right edge, the bottom, the top and the left lie outside,
    // and the last rectangle runs far past both ends. The parts that overlap the image are not
    // converted either: such a rectangle is refused whole, not clipped.
    const Rect outside[] = {Rect{0, 0, 3, 7}, Rect{0, 0, 4, 6}, Rect{-1, 0, 2, 6}, Rect{0, -2, 3, 2},
                            Rect{2, 5, 100000, 100000}};
    for (const Rect& r : outside)
        converter.convert(r, &dst, &src);
    // An image whose format is not the one the path was built for.
    Image wrong;
    // Same size as the expected source and a rectangle that fits, so the format is the only reason
    // left to refuse it.
    fillImage(wrong, Size{6, 3}, KRgb565, 4);
    converter.convert(Rect{0, 0, 3, 6}, &dst, &wrong);
    EXPECT_TRUE(std::all_of(dst.buffer.begin(), dst.buffer.end(), [](uint8_t b) { return b == KGuard; }));

    // A destination narrower than the source is addressed with its own width.
    Image narrow;
    narrow.setProperties(Size{3, 3}, KRgb565);
    // The rectangle fits both images, but their rows have different lengths. Using the source's
    // width of 6 for the destination would put row 2 in the wrong place.
    converter.convert(Rect{1, 1, 3, 3}, &narrow, &src);
    const uint8_t* s = src.pixel(2, 2);
    // Columns 1 and 2 of a source 6 wide are not a whole-width run, so the expected channels are
    // the rounded ones and not the top bits.
    const unsigned want = unsigned((s[2] * 31 + 127) / 255) << 11 | unsigned((s[1] * 63 + 127) / 255) << 5 |
                          unsigned((s[0] * 31 + 127) / 255);
    EXPECT_EQ(unsigned(narrow.pixel(2, 2)[0] | narrow.pixel(2, 2)[1] << 8), want);
}

}  // namespace
}  // namespace Tavro
