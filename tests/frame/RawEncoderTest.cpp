/*
 * Checks the bytes a raw encoder puts on a link against pixels worked out separately in this test
 * code. An EncoderStore is built over an in-memory link and a client format, select(0) yields the
 * encoder, and encodeRect turns part of a synthetic image into the body that is compared. Further
 * tests cover rectangles and formats that must fail with nothing sent, and rectangles large enough
 * to be converted in several bands. Store and encoder are often reused across calls, so state left
 * by one call would show in the next. The last tests check that no whole converted frame is kept
 * and that repeated encoding allocates nothing.
 */
#include "engine/base/Global.h"
#include "engine/frame/Color.h"
#include "engine/frame/EncoderStore.h"
#include "engine/frame/RawEncoder.h"
#include "tests/frame/AllocationCounter.h"
#include "tests/support/CountingSink.h"
#include "tests/support/EncoderTestFormats.h"
#include "tests/support/MemoryLink.h"

#include <algorithm>
#include <climits>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace Tavro {
namespace {

// A grey format with eight levels: only the red maximum is set, so expectedPixel takes its second
// grey branch, the one for a maximum other than 255.
constexpr Format KGrey8Max7{8, 3, 0, 1, 7, 0, 0, 0, 0, 0, {0, 0, 0}};

// --- an independent per-pixel expectation ---

struct Bgrx {
    // The order matches the four bytes that fillSource writes and that expectedPixel returns for
    // the capture format.
    uint8_t b, g, r, x;
};

// Each channel changes at its own rate along x and y and wraps modulo 256, so swapped channels or
// a shifted row or column give different bytes. Pixel (1, 1) has b = 37 + 11 + 5 = 53, g = 90 + 53
// - 17 = 126, r = 250 - 29 - 41 = 180. The fourth byte varies too, so a plain copy that loses it
// is noticed.
Bgrx sourcePixel(int x, int y) {
    return Bgrx{uint8_t(37 * x + 11 * y + 5), uint8_t(90 + 53 * x - 17 * y), uint8_t(250 - 29 * x - 41 * y),
                uint8_t(0xA5 ^ x)};
}

// setProperties has to come first, because it gives the image the size and format that pixel()
// addresses.
void fillSource(Image& image, int w, int h) {
    image.setProperties(Size{w, h}, KCaptureFormat);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Bgrx p = sourcePixel(x, y);
            uint8_t* d = image.pixel(x, y);
            d[0] = p.b, d[1] = p.g, d[2] = p.r, d[3] = p.x;
        }
    }
}

// Narrow rectangles go through per-channel tables that round to nearest;
// whole-width 16-bit ones through kernels that keep each channel's top bits.
enum class Route { Rounded, TopBits };

// Counts the bits needed for max: 31 gives 5, 255 gives 8 and 0 gives 0. The callers pass 16-bit
// maxima, so the shift stays well below 32, where it would be undefined.
int bitLength(uint32_t max) {
    int bits = 0;
    while (max >> bits)
        ++bits;
    return bits;
}

// The two routes can differ for the same input. With value 5 and max 31, TopBits gives 5 >> 3 = 0,
// while Rounded gives (155 + 127) / 255 = 1. TopBits works only for a max of at most 255, since a
// longer one would make the shift count negative.
uint32_t scaleChannel(uint8_t value, uint16_t max, Route route) {
    if (route == Route::TopBits) return uint32_t(value) >> (8 - bitLength(max));
    return (uint32_t(value) * max + 127) / 255;
}

// Builds the bytes of one pixel without using the engine's converter. The route matters only for
// colour formats; the capture format and grey return before any channel is scaled.
std::vector<uint8_t> expectedPixel(const Bgrx& p, const Format& f, Route route) {
    if (f.isEqualTo(KCaptureFormat)) return {p.b, p.g, p.r, p.x};
    if (f.isGray()) {
        // The weights 29, 150 and 77 add up to 256, so the shift by 8 cannot yield more than 255.
        // This grey truncates instead of rounding.
        if (f.redMax == 255) return {uint8_t((29 * p.b + 150 * p.g + 77 * p.r) >> 8)};
        // The weighted sum reaches at most 4 * 255 = 1020, which fits ten bits, and the shift
        // keeps the top ones. For a maximum of 7 it is a shift by 7, and 1020 >> 7 = 7.
        return {uint8_t((p.b + 2 * p.g + p.r) >> (10 - bitLength(f.redMax)))};
    }
    const uint32_t value = scaleChannel(p.r, f.redMax, route) << f.redShift |
                           scaleChannel(p.g, f.greenMax, route) << f.greenShift |
                           scaleChannel(p.b, f.blueMax, route) << f.blueShift;
    // The bytes are laid out lowest first and turned round afterwards if the format asks for it.
    std::vector<uint8_t> bytes(size_t(f.bitsPerPixel / 8));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(value >> (8 * i));
    // A three-byte pixel stays lowest byte first even when the format is marked big-endian; the
    // reversal applies to the other sizes and has no effect on a single byte.
    if (f.bigEndian && bytes.size() != 3) std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// Appends value in the link's byte order, independently of the link's own output code. The value
// 258 in two bytes becomes 2, 1 in little-endian order and 1, 2 otherwise.
void putOrdered(std::vector<uint8_t>& out, uint32_t value, int width, bool littleEndian) {
    for (int i = 0; i < width; ++i) {
        out.push_back(uint8_t(value >> (littleEndian ? 8 * i : 8 * (width - 1 - i))));
    }
}

// --- raw rectangles on a link of either byte order ---

struct RawCase {
    const char* name;
    Format format;
    Size image;
    Rect rect;
    // The scaling that expectedPixel must use for this rectangle; a wrong choice here shows up as
    // off-by-one channel values.
    Route route;
};

// Rect in braces takes top, left, bottom, right, while fromXYWH takes x, y, width, height. Rect{0,
// 0, 4, 5} is therefore the whole 5 x 4 image. Of the 16-bit colour cases only the 65-pixel one
// spans the full image width, and it alone expects TopBits.
const RawCase KRawCases[] = {
    {"Capture32Rect3x2", KCaptureFormat, {5, 4}, Rect::fromXYWH(1, 1, 3, 2), Route::Rounded},
    {"Capture32WholeFrame", KCaptureFormat, {5, 4}, Rect{0, 0, 4, 5}, Route::Rounded},
    {"Rgbx32Narrow", KRgbx32, {5, 4}, Rect::fromXYWH(1, 1, 3, 2), Route::Rounded},
    {"Bgrx32BigEndian", KBgrx32Be, {5, 4}, Rect::fromXYWH(2, 0, 3, 4), Route::Rounded},
    {"Rgb565Narrow", KRgb565, {5, 4}, Rect::fromXYWH(1, 1, 3, 2), Route::Rounded},
    {"Rgb565BigEndian", KRgb565Be, {5, 4}, Rect::fromXYWH(0, 1, 4, 3), Route::Rounded},
    {"Rgb565WholeWidth65x3", KRgb565, {65, 3}, Rect{0, 0, 3, 65}, Route::TopBits},
    {"Rgb555Narrow", KRgb555, {5, 4}, Rect::fromXYWH(1, 2, 4, 2), Route::Rounded},
    {"Bgr24Narrow", KBgr24, {5, 4}, Rect::fromXYWH(1, 1, 3, 2), Route::Rounded},
    {"Bgr233Narrow", KBgr233, {5, 4}, Rect::fromXYWH(1, 0, 2, 4), Route::Rounded},
    {"Grey8WholeWidth65x3", KGray8Format, {65, 3}, Rect{0, 0, 3, 65}, Route::Rounded},
    {"Grey8Max7Narrow", KGrey8Max7, {5, 4}, Rect::fromXYWH(1, 1, 3, 2), Route::Rounded},
};

// Each of the 12 cases runs with both link byte orders, so a pixel body that wrongly followed the
// link's order would fail in one of the two runs.
class RawOnLink : public ::testing::TestWithParam<std::tuple<RawCase, bool>> {};

// The session writes the header through the link's typed output (its byte
// order), the encoder the body (the client format's byte order only).
TEST_P(RawOnLink, BodyMatchesPerPixelExpectationAfterTheHeader) {
    const auto& [c, littleEndian] = GetParam();
    MemoryLink link;
    // Set before anything is written, because the header below has to come out in this order.
    link.setLittleEndian(littleEndian);
    EncoderStore store(&link.output(), c.format);
    Encoder* raw = store.select(0);
    ASSERT_NE(raw, nullptr);
    Image image;
    fillSource(image, c.image.width, c.image.height);

    // Four 16-bit fields and one 32-bit field make the 12 header bytes that the size check below
    // adds to the body.
    link.output() << uint16_t(c.rect.left) << uint16_t(c.rect.top) << uint16_t(c.rect.width())
                  << uint16_t(c.rect.height()) << int32_t(raw->getEncoding());
    std::string error;
    ASSERT_TRUE(raw->encodeRect(c.rect, &image, &error)) << error;

    std::vector<uint8_t> expected;
    putOrdered(expected, uint32_t(c.rect.left), 2, littleEndian);
    putOrdered(expected, uint32_t(c.rect.top), 2, littleEndian);
    putOrdered(expected, uint32_t(c.rect.width()), 2, littleEndian);
    putOrdered(expected, uint32_t(c.rect.height()), 2, littleEndian);
    // The encoding number is expected as a literal zero and not taken from getEncoding(), so a
    // wrong number from the encoder would not cancel itself out.
    putOrdered(expected, 0, 4, littleEndian);
    for (int y = c.rect.top; y < c.rect.bottom; ++y) {
        for (int x = c.rect.left; x < c.rect.right; ++x) {
            const std::vector<uint8_t> pixel = expectedPixel(sourcePixel(x, y), c.format, c.route);
            expected.insert(expected.end(), pixel.begin(), pixel.end());
        }
    }
    const size_t bodyBytes = size_t(c.rect.area()) * size_t(c.format.bitsPerPixel / 8);
    // The size is checked first, and a mismatch ends the test before contents are compared. A 3 x
    // 2 rectangle at four bytes per pixel gives 12 + 24 = 36 bytes.
    ASSERT_EQ(link.sent().size(), 12 + bodyBytes);
    EXPECT_EQ(link.sent(), expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, RawOnLink,
                         ::testing::Combine(::testing::ValuesIn(KRawCases), ::testing::Bool()),
                         [](const auto& info) {
                             // The suffix keeps the generated names apart; googletest requires a
                             // distinct name for each parameter.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_LittleEndianLink" : "_BigEndianLink");
                         });

// --- rectangles and images the encoder must refuse or skip ---

TEST(RawEncoderBounds, RectanglesOutsideTheImageFailWithoutWriting) {
    // The image is 5 wide and 4 high, so a rectangle may reach bottom 4 and right 5 at most. The
    // last entries have extreme edges, for which computing a width or adding to an edge in 32 bits
    // would overflow.
    const Rect outside[] = {
        Rect{0, 0, 4, 6},                          // one column past the right edge
        Rect{0, 0, 5, 5},                          // one row past the bottom
        Rect{-1, 0, 2, 2},                         // above the top
        Rect{0, -3, 2, 2},                         // left of the left edge
        Rect{0, INT_MAX - 1, 1, INT_MAX},          // far to the right
        Rect{INT_MIN, INT_MIN, INT_MAX, INT_MAX},  // a width that does not fit 32 bits
    };
    // The capture format is the source's own layout and KRgb565 needs a conversion, so the refusal
    // is checked for both kinds of output.
    for (const Format& format : {KCaptureFormat, KRgb565}) {
        MemoryLink link;
        EncoderStore store(&link.output(), format);
        Encoder* raw = store.select(0);
        Image image;
        fillSource(image, 5, 4);
        for (const Rect& rect : outside) {
            std::string error;
            EXPECT_FALSE(raw->encodeRect(rect, &image, &error));
            // Looking for the word ensures that the call failed because of the bounds and not for
            // some other reason.
            EXPECT_NE(error.find("outside"), std::string::npos) << error;
            EXPECT_TRUE(link.sent().empty());
        }
    }
}

TEST(RawEncoderBounds, EmptyRectanglesSucceedAndWriteNothing) {
    MemoryLink link;
    EncoderStore store(&link.output(), KRgb565);
    Encoder* raw = store.select(0);
    Image image;
    fillSource(image, 5, 4);
    // In order: no height, no width, top below bottom, and an empty rectangle lying outside the 5
    // x 4 image. The last one must succeed too, so emptiness has to be decided before the bounds
    // are.
    for (const Rect& rect : {Rect{2, 0, 2, 5}, Rect{0, 3, 4, 3}, Rect{3, 0, 1, 5}, Rect{9, 9, 9, 9}}) {
        // These calls pass no error string, which encodeRect has to accept here.
        EXPECT_TRUE(raw->encodeRect(rect, &image, nullptr));
    }
    EXPECT_TRUE(link.sent().empty());
}

TEST(RawEncoderBounds, MissingOrShortPixelsFailWithoutWriting) {
    MemoryLink link;
    EncoderStore store(&link.output(), KRgb565);
    Encoder* raw = store.select(0);
    std::string error;
    EXPECT_FALSE(raw->encodeRect(Rect{0, 0, 1, 1}, nullptr, &error));
    Image empty;
    EXPECT_FALSE(raw->encodeRect(Rect{0, 0, 1, 1}, &empty, &error));
    Image shortImage;
    fillSource(shortImage, 2, 2);
    // Only the size field changes; the buffer was made for 2 x 2 pixels. The rectangle fits the
    // claimed 10 x 10, so a check against the size alone would let the read run past the pixels.
    shortImage.size = Size{10, 10};  // claims more than its buffer holds
    EXPECT_FALSE(raw->encodeRect(Rect{0, 0, 10, 10}, &shortImage, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(link.sent().empty());
}

// --- hostile client formats ---

struct RefusedCase {
    const char* name;
    Format format;
};

// The first four have pixel sizes other than 8, 16, 24 or 32 bits. In the other three a channel
// leaves the pixel: 5 bits shifted by 12 end at 17 of 16, 8 bits shifted by 24 end at 32 of 24,
// and 16 bits shifted by 24 end at 40 of 32.
const RefusedCase KRefused[] = {
    {"ZeroBits", Format{0, 0, 0, 1, 1, 1, 1, 0, 0, 0, {0, 0, 0}}},
    {"TwelveBits", Format{12, 12, 0, 1, 15, 15, 15, 8, 4, 0, {0, 0, 0}}},
    {"FortyBits", Format{40, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}}},
    {"AllBits", Format{255, 255, 1, 1, 65535, 65535, 65535, 255, 255, 255, {0, 0, 0}}},
    {"RedPastSixteenBits", Format{16, 16, 0, 1, 31, 63, 31, 12, 5, 0, {0, 0, 0}}},
    {"GreyShiftPastPixel", Format{24, 8, 0, 1, 255, 0, 0, 24, 0, 0, {0, 0, 0}}},
    {"RedMaximumPastPixel", Format{32, 24, 0, 1, 65535, 255, 255, 24, 8, 0, {0, 0, 0}}},
};

class RawRefusedFormat : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RawRefusedFormat, FailsCleanlyThenRecoversOnAValidFormat) {
    MemoryLink link;
    EncoderStore store(&link.output(), GetParam().format);
    Encoder* raw = store.select(0);
    Image image;
    fillSource(image, 5, 4);
    // The second attempt shows that a refusal is not remembered as a finished setup, which would
    // let the same format through the next time.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string error;
        EXPECT_FALSE(raw->encodeRect(Rect{0, 0, 4, 5}, &image, &error));
        // rfind with position 0 can match only at the start, so this tests the prefix of the
        // message.
        EXPECT_EQ(error.rfind("Encoder::getConvertedImage", 0), 0u) << error;
        EXPECT_TRUE(link.sent().empty());
        // The flag must stay set after a failure so that the formats are examined again on the
        // next call.
        EXPECT_TRUE(store.conversion.formatsDirty);
    }
    store.setClientFormat(KRgb565);
    std::string error;
    EXPECT_TRUE(raw->encodeRect(Rect{0, 0, 4, 5}, &image, &error)) << error;
    // The whole 5 x 4 image at two bytes per pixel is 40 bytes, with nothing left over from the
    // failed attempts.
    EXPECT_EQ(link.sent().size(), 5u * 4u * 2u);
}

INSTANTIATE_TEST_SUITE_P(Formats, RawRefusedFormat, ::testing::ValuesIn(KRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// Random formats from both capture layouts: each either encodes exactly the
// rectangle's bytes or fails with nothing written, as the converter judges it.
// The sanitizer build turns any stray read or write into a failure.
TEST(RawHostileFormats, RandomFormatsNeverLeaveTheImages) {
    // The seed makes runs repeatable with a given standard library. uniform_int_distribution may
    // map the same engine output differently in another library, so a round number identifies a
    // format only within one toolchain.
    std::mt19937 random(20261216);
    // Picks one listed value with equal chance per entry; an entry listed twice, such as the zeros
    // for green and blue below, comes up twice as often.
    auto pick = [&](std::initializer_list<int> values) {
        return *(values.begin() + std::uniform_int_distribution<size_t>(0, values.size() - 1)(random));
    };
    auto byte = [&] { return uint8_t(random()); };
    MemoryLink link;
    EncoderStore store(&link.output(), KCaptureFormat);
    Encoder* raw = store.select(0);
    Image colour;
    fillSource(colour, 7, 5);
    Image grey;
    grey.setProperties(Size{7, 5}, KGray8Format);
    for (size_t i = 0; i < grey.buffer.size(); ++i)
        grey.buffer[i] = uint8_t(i * 41);

    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        Format f;
        if (round % 2 == 0) {
            // Near the admitted formats: channels of 0 to 8 bits placed anywhere
            // that may or may not fit inside the pixel.
            f.bitsPerPixel = uint8_t(pick({8, 16, 24, 32}));
            f.bigEndian = uint8_t(random() % 2);
            // Gives a maximum of 0 to 255 and a shift of up to bitsPerPixel + 1. For a 16-bit
            // pixel, 5 bits at shift 11 just fit, while 5 bits at shift 12 do not.
            const auto channel = [&](uint16_t& max, uint8_t& shift) {
                const int bits = int(random() % 9);
                max = uint16_t((1u << bits) - 1);
                shift = uint8_t(random() % (f.bitsPerPixel + 2));
            };
            channel(f.redMax, f.redShift);
            channel(f.greenMax, f.greenShift);
            channel(f.blueMax, f.blueShift);
        } else {
            f.bitsPerPixel = uint8_t(pick({0, 1, 7, 8, 12, 16, 24, 32, 33, 40, 64, 255, int(byte())}));
            f.depth = byte();
            f.bigEndian = uint8_t(pick({0, 1, int(byte())}));
            f.trueColour = uint8_t(pick({0, 1, int(byte())}));
            f.redMax = uint16_t(pick({0, 1, 3, 7, 31, 63, 255, 65535, int(random() & 0xFFFF)}));
            f.greenMax = uint16_t(pick({0, 0, 3, 7, 31, 63, 255, 65535, int(random() & 0xFFFF)}));
            f.blueMax = uint16_t(pick({0, 0, 3, 7, 31, 63, 255, 65535, int(random() & 0xFFFF)}));
            f.redShift = uint8_t(pick({0, 5, 8, 11, 16, 24, 31, 32, int(byte())}));
            f.greenShift = uint8_t(pick({0, 3, 5, 8, 16, 24, int(byte())}));
            f.blueShift = uint8_t(pick({0, 6, 8, 16, 24, int(byte())}));
        }
        // The source alternates by threes and the kind of format by twos, so over six rounds both
        // sources meet both kinds of format.
        const Image& source = round % 3 == 0 ? grey : colour;
        const int x = int(random() % 7), y = int(random() % 5);
        // The rectangle is non-empty and inside the 7 x 5 image: with y = 4 the bottom is 5 +
        // random() % 1 = 5. That leaves the format as the only ground for a refusal.
        const Rect rect{y, x, y + 1 + int(random() % (5 - y)), x + 1 + int(random() % (7 - x))};

        store.setClientFormat(f);
        link.clearSent();
        std::string error;
        const bool ok = raw->encodeRect(rect, &source, &error);
        // The encoder must agree with validateFormat in both directions: it may neither accept a
        // format that is rejected there nor refuse one that passes.
        ASSERT_EQ(ok, Color::validateFormat(f, nullptr)) << "round " << round << ": " << error;
        if (ok) {
            ++accepted;
            EXPECT_EQ(link.sent().size(), size_t(rect.area()) * size_t(f.bitsPerPixel / 8));
        } else {
            EXPECT_TRUE(link.sent().empty());
            EXPECT_FALSE(error.empty());
        }
    }
    EXPECT_GT(accepted, 600);  // the mix reached the conversion paths, not only the refusals
}

// --- rectangles taller than one conversion band ---

struct BandCase {
    const char* name;
    Format format;
    Rect rect;
    bool dither;
};

// 600 x 1000 frames: every format below needs three or more bands for the
// whole frame. The rectangles start and end off the band edges.
const BandCase KBandCases[] = {
    {"Rgbx32WholeFrame", KRgbx32, Rect{0, 0, 1000, 600}, false},
    {"Rgbx32WholeWidthRows", KRgbx32, Rect{101, 0, 907, 600}, false},
    {"Rgbx32BigEndianNarrow", KRgbx32Be, Rect{5, 3, 990, 250}, false},
    {"Rgb565WholeWidthRows", KRgb565, Rect{37, 0, 1000, 600}, false},
    {"Rgb565Narrow", KRgb565, Rect{5, 1, 999, 599}, false},
    {"Bgr24WholeFrame", KBgr24, Rect{0, 0, 1000, 600}, false},
    {"Bgr233WholeWidthRows", KBgr233, Rect{3, 0, 998, 600}, false},
    {"Bgr233DitheredRows", KBgr233, Rect{3, 0, 998, 600}, true},
    {"Grey8Narrow", KGray8Format, Rect{1, 7, 1000, 333}, false},
};

class RawBands : public ::testing::TestWithParam<BandCase> {};

// Band by band, the body is what converting the whole rectangle at once
// gives, row for row: the same route, rounding and dither phase.
TEST_P(RawBands, BodyEqualsTheWholeRectangleConverted) {
    const BandCase& c = GetParam();
    // GFXDither is a global that other tests share, so its value is kept here and put back at the
    // end.
    const bool wasDither = GFXDither;
    GFXDither = c.dither;
    Image image;
    fillSource(image, 600, 1000);
    Color reference;
    ASSERT_TRUE(reference.setPixelFormats(c.format, KCaptureFormat));
    Image converted;
    // The reference image has the full source size, so the rectangle lands at the same coordinates
    // as in the source.
    converted.setProperties(image.size, c.format);
    reference.convert(c.rect, &converted, &image);
    std::vector<uint8_t> expected;
    // Rows are copied without the pixels beside the rectangle, as the encoder sends them.
    // Rgb565Narrow is 598 pixels wide, so each of its 994 rows adds 1196 bytes.
    const size_t rowBytes = size_t(c.rect.width()) * size_t(c.format.bitsPerPixel / 8);
    for (int y = c.rect.top; y < c.rect.bottom; ++y)
        expected.insert(expected.end(), converted.pixel(c.rect.left, y),
                        converted.pixel(c.rect.left, y) + rowBytes);

    MemoryLink link;
    EncoderStore store(&link.output(), c.format);
    Encoder* raw = store.select(0);
    std::string error;
    for (int round = 0; round < 2; ++round) {  // the kept band buffer serves the second round
        link.clearSent();
        EXPECT_TRUE(raw->encodeRect(c.rect, &image, &error)) << error;
        // Comparing to a bool makes a failure report the round and not the large byte vectors.
        EXPECT_TRUE(link.sent() == expected) << "round " << round;
    }
    GFXDither = wasDither;
}

INSTANTIATE_TEST_SUITE_P(Formats, RawBands, ::testing::ValuesIn(KBandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A raw session keeps one band of converted rows, not a converted frame.
TEST(RawBands, ConvertsWithoutAWholeFrameImage) {
    CountingSink sink;
    EncoderStore store(&sink, KRgbx32);
    Encoder* raw = store.select(0);
    EXPECT_TRUE(raw->usesNativeFormat());
    Image image;
    fillSource(image, 600, 1000);
    ASSERT_TRUE(raw->encodeRect(image.bounds(), &image, nullptr));
    EXPECT_EQ(sink.length(), 600 * 1000 * 4);
    // The converted image held by the store must still be without pixels after a full frame has
    // been encoded into another format.
    EXPECT_FALSE(store.conversion.converter.converted.hasPixels());
}

// --- steady state ---

TEST(RawSteadyState, ConvertingAndWritingRectanglesAllocatesNothing) {
    CountingSink sink;
    EncoderStore store(&sink, KRgb565);
    Encoder* raw = store.select(0);
    Image image;
    fillSource(image, 64, 32);
    const Rect rects[] = {image.bounds(), Rect::fromXYWH(3, 4, 17, 9), Rect::fromXYWH(0, 31, 64, 1)};
    // Each rectangle is encoded once before counting starts, so buffers that grow on first use
    // have reached their size.
    for (const Rect& rect : rects)
        ASSERT_TRUE(raw->encodeRect(rect, &image, nullptr));

    startCountingAllocations();
    // Results are gathered in a bool and checked after counting stops, so the counted span holds
    // only encodeRect calls. The call stands left of && so that it runs even after a failure.
    bool ok = true;
    for (int i = 0; i < 300; ++i)
        ok = raw->encodeRect(rects[i % 3], &image, nullptr) && ok;
    const long allocations = stopCountingAllocations();
    EXPECT_TRUE(ok);
    EXPECT_EQ(allocations, 0);
    // Three warm-up calls and 300 counted ones encode each rectangle 101 times: 101 * (2048 + 153
    // + 64) pixels * 2 bytes = 457,530 bytes.
    EXPECT_EQ(sink.length(), 303 / 3 * (64 * 32 + 17 * 9 + 64) * 2);
}

}  // namespace
}  // namespace Tavro
