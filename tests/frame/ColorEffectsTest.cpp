// The colour effects against per-pixel references: grey mode with its channel
// flags, night levels, the colour-matrix forms the option parser fills, and
// the whole update pipeline (matrix, grey or conversion, night, quantise) into
// the forced RGB555 and RGB222 formats and other client formats.

#include "engine/base/Global.h"
#include "engine/frame/Color.h"
#include "engine/frame/ColorSIMD.h"
#include "tests/frame/ColorReference.h"
#include "tests/frame/ColorTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace Tavro {
namespace {

using namespace ColorTest;

// Destinations are filled with this byte before an effect runs, so a pixel outside the rectangle
// that no longer reads 0xA5 shows a stray write.
constexpr uint8_t KGuard = 0xA5;
constexpr Size KImageSize{37, 3};  // crosses the 4-, 8- and 32-byte steps
// Top, left, bottom, right: the whole image; full-width rows 1 and 2; columns 5 to 29 of the first
// two rows; and the single last pixel. They cover contiguous runs, separate rows with unaligned
// starts, and a run of one.
const Rect KRects[] = {Rect{0, 0, 3, 37}, Rect{1, 0, 3, 37}, Rect{0, 5, 2, 30}, Rect{2, 36, 3, 37}};

// Half-open like the rectangles: right and bottom are excluded, so a rectangle from left 5 to
// right 30 holds 25 columns.
bool inside(const Rect& r, int x, int y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// Copies all bytes of the pixel, the one without a channel included, so comparisons also catch a
// change there.
std::vector<uint8_t> pixelBytes(const Image& image, int x, int y) {
    const uint8_t* p = image.pixel(x, y);
    return std::vector<uint8_t>(p, p + image.bytesPerPixel());
}

// Saves and restores every option global the effects read.
class EffectGlobals {
public:
    EffectGlobals() : mNight(GFXNightLevel), mDither(GFXDither) {
        std::memcpy(mMatrix, GColorMatrixCoeffs, sizeof mMatrix);
    }
    // Runs on every way out of a test, also the early return of a failed ASSERT, so a level or
    // matrix set here does not leak into the next test.
    ~EffectGlobals() {
        GFXNightLevel = mNight;
        GFXDither = mDither;
        std::memcpy(GColorMatrixCoeffs, mMatrix, sizeof mMatrix);
    }

private:
    int32_t mNight;
    bool mDither;
    float mMatrix[12];
};

// The matrix as the option parser fills it from the numbers after -N.
void fillMatrix(const std::vector<float>& n) {
    // Three rows of four: the outputs red, green and blue, each with weights for red, green and
    // blue and then an offset in byte units. A count of numbers that matches no branch leaves all
    // zeros, which turns every pixel black.
    float* m = GColorMatrixCoeffs;
    std::fill(m, m + 12, 0.0f);
    if (n.size() == 1) {
        // One percentage for all three channels: 64 puts 0.64 on the diagonal, and the offsets
        // stay 0.
        m[0] = m[5] = m[10] = n[0] / 100;
    } else if (n.size() == 3) {
        m[0] = n[0] / 100, m[5] = n[1] / 100, m[10] = n[2] / 100;
    } else if (n.size() == 9) {
        // Nine percentages, row by row. The index skips each row's offset column: i = 5 goes to
        // m[6], the share of blue in green.
        for (int i = 0; i < 9; ++i)
            m[(i / 3) * 4 + i % 3] = n[size_t(i)] / 100;
    } else if (n.size() == 25) {
        // The 25 numbers run inputs down and outputs across, the transpose of m, so the loop below
        // reads a column for each output row: M(1, 0), n[5], lands in m[1], the share of green in
        // red.
        auto M = [&](int row, int col) { return n[size_t(row * 5 + col)]; };
        for (int j = 0; j < 3; ++j) {
            m[j * 4] = M(0, j), m[j * 4 + 1] = M(1, j), m[j * 4 + 2] = M(2, j);
            // The alpha and constant rows both end up in the offset, as if alpha were always 1.
            // They are on a 0 to 1 scale, so 0.1 and 1 give (0.1 + 1) * 255 = 280.5.
            m[j * 4 + 3] = (M(3, j) + M(4, j)) * 255;
        }
    }
}

// The range is cut before the cast because converting an out-of-range float to uint8_t is
// undefined. nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2 and
// 3.5 gives 4.
uint8_t clampRound(float v) {
    if (std::isnan(v) || v <= 0.0f) return 0;
    if (v >= 255.0f) return 255;
    return uint8_t(std::nearbyint(v));
}

void matrixPixel(uint8_t* p) {
    const float* m = GColorMatrixCoeffs;
    // The channels are read into locals first because every output depends on all three inputs.
    // The order in memory is blue, green, red; p[3] is left as it was.
    const float r = p[2], g = p[1], b = p[0];
    const float nr = m[0] * r + m[1] * g + m[2] * b + m[3];
    const float ng = m[4] * r + m[5] * g + m[6] * b + m[7];
    const float nb = m[8] * r + m[9] * g + m[10] * b + m[11];
    p[2] = clampRound(nr), p[1] = clampRound(ng), p[0] = clampRound(nb);
}

// Grey mode: grey value E of the source pixel written by the destination size.
std::vector<uint8_t> greyModePixel(const uint8_t* s, int sb, const Format& d, bool r, bool g, bool b) {
    // Integer grey with green counted twice: bytes 10, 20, 30 give (10 + 40 + 30) / 4 = 20. The
    // outer weights are equal, so it does not matter whether red or blue comes first. A one-byte
    // source is its own grey; a two-byte source counts as 0.
    const unsigned e = sb >= 3 ? (s[0] + 2u * s[1] + s[2]) / 4 : sb == 1 ? s[0] : 0;
    // Truncates instead of rounding: grey 20 in a 5-bit channel is 20 * 31 / 255 = 2, in a 10-bit
    // channel 20 * 1023 / 255 = 80.
    auto scaled = [&](unsigned max, unsigned shift) { return (e * max / 255) << shift; };
    const int bytes = d.bitsPerPixel / 8;
    // A channel whose flag is off contributes zero bits, so it comes out dark instead of keeping
    // an earlier value.
    const unsigned packed = (r ? scaled(d.redMax, d.redShift) : 0) |
                            (g ? scaled(d.greenMax, d.greenShift) : 0) |
                            (b ? scaled(d.blueMax, d.blueShift) : 0);
    switch (d.bitsPerPixel) {
        case 32:
        case 24: {
            // Only when each channel fills one aligned byte can the pixel be written byte by byte.
            // Other layouts, such as 10-bit channels, take the packed value, where bits of no
            // channel are 0 and not 255.
            const bool wholeBytes = d.redMax == 255 && d.greenMax == 255 && d.blueMax == 255 &&
                                    d.redShift % 8 == 0 && d.greenShift % 8 == 0 && d.blueShift % 8 == 0;
            if (!wholeBytes) return bytesOf(packed, bytes, d.bigEndian);
            // Each channel's byte gets the grey or 0 by its flag; a byte with
            // no channel reads 255.
            std::vector<uint8_t> p(size_t(bytes), 255);
            // The shift counts from the low end of the pixel value, the index from its first byte
            // in memory. Shift 16 in a four-byte pixel is byte 2 in little-endian order and byte 1
            // in big-endian order.
            auto put = [&](unsigned shift, bool on) {
                const int low = int(shift / 8);
                p[size_t(d.bigEndian ? bytes - 1 - low : low)] = on ? uint8_t(e) : 0;
            };
            put(d.redShift, r), put(d.greenShift, g), put(d.blueShift, b);
            return p;
        }
        case 16:
            return bytesOf(packed, 2, d.bigEndian);
        default:
            // One-byte destinations ignore the flags: a grey format takes the value itself, a
            // colour format gets it scaled into all three channels.
            if (d.isGray()) return {uint8_t(e)};
            return {uint8_t(scaled(d.redMax, d.redShift) | scaled(d.greenMax, d.greenShift) |
                            scaled(d.blueMax, d.blueShift))};
    }
}

// Night mode at a level on one pixel of format f.
std::vector<uint8_t> nightPixel(std::vector<uint8_t> p, const Format& f, int level) {
    // Night mode only darkens: 100 and anything above it leave the pixel alone.
    if (level >= 100) return p;
    // The percentage becomes a factor out of 256: level 75 gives (19200 + 48) / 100 = 192, level 1
    // gives 304 / 100 = 3. Levels below 2 count as 1, which also keeps a negative level out of the
    // unsigned conversion.
    const unsigned F = (256u * unsigned(level < 2 ? 1 : level) + 48) / 100;
    // Takes the channels out of a packed value, scales each and puts them back, so no bits carry
    // into a neighbour. Bits that belong to no channel come out as 0.
    auto perChannel = [&](unsigned v) {
        unsigned out = 0;
        const unsigned maxima[3] = {f.redMax, f.greenMax, f.blueMax};
        const unsigned shifts[3] = {f.redShift, f.greenShift, f.blueShift};
        for (int c = 0; c < 3; ++c) {
            const unsigned value = (v >> shifts[c]) & maxima[c];
            // At level 50 the factor would be 128, and (128 * value) >> 8 equals value / 2, so
            // both forms agree on truncation.
            out |= (level == 50 ? value / 2 : (F * value) >> 8) << shifts[c];
        }
        return out;
    };
    // Pixels of three or four bytes are scaled byte by byte whatever their channel layout, which
    // darkens the byte without a channel too. A one-byte pixel counts as grey when it has no green
    // and no blue.
    const bool greyBytes = p.size() >= 3 || (p.size() == 1 && f.greenMax == 0 && f.blueMax == 0);
    if (greyBytes) {
        for (uint8_t& b : p)
            b = uint8_t(level == 50 ? b / 2 : (F * b) >> 8);
    } else if (p.size() == 2) {
        // Reads and writes the low byte first without looking at f.bigEndian, so a 16-bit format
        // passed here has to be little-endian.
        const unsigned v = perChannel(p[0] | p[1] << 8);
        p = {uint8_t(v), uint8_t(v >> 8)};
    } else {
        p[0] = uint8_t(perChannel(p[0]));
    }
    return p;
}

// Quantisation of one client pixel (what the session's last step does).
std::vector<uint8_t> quantizePixel(std::vector<uint8_t> p, const Format& f) {
    // The quantise step leaves 16-bit pixels as they are; runPipeline likewise has no call for
    // them.
    if (p.size() == 2) return p;
    if (p.size() > 2 || f.isGray() || (f.greenMax == 0 && f.blueMax == 0)) {
        // Clears the low two bits of every byte, the one without a channel included: 0xA7 becomes
        // 0xA4, 255 becomes 252.
        for (uint8_t& b : p)
            b &= 0xFC;
        return p;
    }
    ColorSIMD::applyQuantize8Color(p.data(), 1, f);  // its rules are checked on their own elsewhere
    return p;
}

// --- Grey mode ---------------------------------------------------------------------

struct GreyCase {
    // Becomes the suffix of the generated test name, so it has to be unique in the table and made
    // of letters, digits or underscores.
    const char* name;
    Format source;
    Format dest;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case by its name
// instead of dumping the bytes of the struct.
void PrintTo(const GreyCase& c, std::ostream* os) {
    *os << c.name;
}

// Together the cases reach each way greyModePixel builds a pixel: whole bytes in both byte orders,
// the packed value, 16 bits, one-byte grey and one-byte colour, from sources of four, three and
// one byte.
const GreyCase KGreyCases[] = {
    {"To32", KCaptureFormat, KCaptureFormat},
    {"To24", KCaptureFormat, fmt(24, 24, false, true, 255, 255, 255, 16, 8, 0)},
    // Client formats whose channels lie elsewhere than the capture's: red first
    // (as libvncclient asks), most significant byte first, and 10-bit channels.
    {"To32RedFirst", KCaptureFormat, fmt(32, 24, false, true, 255, 255, 255, 0, 8, 16)},
    {"To32BigEndian", KCaptureFormat, fmt(32, 24, true, true, 255, 255, 255, 16, 8, 0)},
    {"To32RedInTopByte", KCaptureFormat, fmt(32, 24, false, true, 255, 255, 255, 24, 16, 8)},
    {"To24RedFirst", KCaptureFormat, fmt(24, 24, false, true, 255, 255, 255, 0, 8, 16)},
    {"To32TenBit", KCaptureFormat, fmt(32, 30, false, true, 1023, 1023, 1023, 20, 10, 0)},
    {"FromGrey8To32RedFirst", KGray8Format, fmt(32, 24, false, true, 255, 255, 255, 0, 8, 16)},
    {"To16", KCaptureFormat, KRgb565},
    {"To16BigEndian", KCaptureFormat, fmt(16, 15, true, true, 31, 31, 31, 10, 5, 0)},
    {"To8Grey", KCaptureFormat, KGray8Format},
    {"To8Colour", KCaptureFormat, KRgb332},
    {"From24To32", fmt(24, 24, false, true, 255, 255, 255, 16, 8, 0), KCaptureFormat},
    {"FromGrey8To32", KGray8Format, KCaptureFormat},
    {"FromGrey8To8Colour", KGray8Format, KRgb222},
};

class GreyMode : public ::testing::TestWithParam<GreyCase> {};

// Runs the effect for all eight flag sets on each rectangle and checks every pixel of the image:
// inside against greyModePixel, outside against the guard.
TEST_P(GreyMode, MatchesRuleForEveryFlagSetAndRectangle) {
    const GreyCase& c = GetParam();
    Image src;
    fillImage(src, KImageSize, c.source, 21);
    for (int flags = 0; flags < 8; ++flags) {
        // Bit 4 is red, 2 green and 1 blue, the same coding as PipelineEffects::mono. With flags 0
        // the pixels are still written, just without any grey in them.
        const bool r = flags & 4, g = flags & 2, b = flags & 1;
        for (const Rect& rect : KRects) {
            Image dst;
            dst.setProperties(KImageSize, c.dest);
            // Each run starts from a fresh guard, so values left by an earlier rectangle cannot
            // pass for output. The guard is neither 0 nor 255, so switched-off channels and the
            // filler byte must really be written.
            std::fill(dst.buffer.begin(), dst.buffer.end(), KGuard);
            Color::applyGrayMode(rect, &dst, &src, r, g, b);
            for (int y = 0; y < KImageSize.height; ++y) {
                for (int x = 0; x < KImageSize.width; ++x) {
                    const std::vector<uint8_t> want =
                        inside(rect, x, y)
                            ? greyModePixel(src.pixel(x, y), src.bytesPerPixel(), c.dest, r, g, b)
                            : std::vector<uint8_t>(size_t(dst.bytesPerPixel()), KGuard);
                    ASSERT_EQ(pixelBytes(dst, x, y), want) << "flags " << flags << " at " << x << "," << y;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, GreyMode, ::testing::ValuesIn(KGreyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GreyModeValues, RedOnlyAndColourDestination) {
    Image src, dst;
    src.setProperties(Size{2, 1}, KCaptureFormat);
    // Two equal pixels with blue 10, green 20, red 30, hence grey (10 + 40 + 30) / 4 = 20. With
    // only red on, byte 2 holds 20, blue and green 0, and the fourth byte 255.
    const uint8_t px[] = {10, 20, 30, 0, 10, 20, 30, 0};
    std::memcpy(src.buffer.data(), px, 8);
    dst.setProperties(Size{2, 1}, KCaptureFormat);
    Color::applyGrayMode(Rect{0, 0, 1, 2}, &dst, &src, true, false, false);
    EXPECT_EQ(pixelBytes(dst, 1, 0), (std::vector<uint8_t>{0, 0, 20, 255}));
    // A client that keeps red in byte 0 sees the grey in its red channel.
    Image redFirst;
    redFirst.setProperties(Size{2, 1}, fmt(32, 24, false, true, 255, 255, 255, 0, 8, 16));
    Color::applyGrayMode(Rect{0, 0, 1, 2}, &redFirst, &src, true, false, false);
    EXPECT_EQ(pixelBytes(redFirst, 1, 0), (std::vector<uint8_t>{20, 0, 0, 255}));
    // An 8-bit colour destination gets all three channels whatever the flags.
    Image colour;
    colour.setProperties(Size{2, 1}, KRgb332);
    Color::applyGrayMode(Rect{0, 0, 1, 2}, &colour, &src, true, false, false);
    EXPECT_EQ(colour.pixel(1, 0)[0], uint8_t((20 * 7 / 255) | (20 * 7 / 255) << 3 | (20 * 3 / 255) << 6));
}

// --- Night mode ----------------------------------------------------------------------

struct NightFormat {
    const char* name;
    Format format;
};

void PrintTo(const NightFormat& c, std::ostream* os) {
    *os << c.name;
}

const NightFormat KNightFormats[] = {
    {"Capture", KCaptureFormat}, {"RGB24", fmt(24, 24, false, true, 255, 255, 255, 0, 8, 16)},
    {"RGB565", KRgb565},         {"Grey8", KGray8Format},
    {"RGB332", KRgb332},
};

// 50 takes the halving branch; 100 and 150 change nothing; 99 gives the largest factor below full,
// 253 of 256. Level 2 gives 5, while 1, 0 and -5 all fall to the lowest factor, 3.
const int KNightLevels[] = {50, 100, 150, 99, 75, 25, 10, 2, 1, 0, -5};

class NightMode : public ::testing::TestWithParam<NightFormat> {};

// Checks every supported kernel variant at every level and rectangle against nightPixel; pixels
// outside the rectangle must keep their original bytes.
TEST_P(NightMode, MatchesRuleAtEveryLevel) {
    EffectGlobals saved;
    const Format& f = GetParam().format;
    Image original;
    fillImage(original, KImageSize, f, 33);
    for (const Variant& variant : KVariants) {
        ForcedCpu cpu(variant);
        // A variant without support is passed over and not failed, so a green run says nothing
        // about it.
        if (!cpu.supported()) continue;
        for (int level : KNightLevels) {
            // applyNightMode takes no level argument; it reads this global, which saved puts back
            // at the end.
            GFXNightLevel = level;
            for (const Rect& rect : KRects) {
                Image image;
                // The effect works in place, so each run needs an untouched copy; a reused image
                // would be darkened twice.
                image.copyFrom(&original);
                Color::applyNightMode(rect, &image);
                for (int y = 0; y < KImageSize.height; ++y) {
                    for (int x = 0; x < KImageSize.width; ++x) {
                        const std::vector<uint8_t> before = pixelBytes(original, x, y);
                        const std::vector<uint8_t> want =
                            inside(rect, x, y) ? nightPixel(before, f, level) : before;
                        ASSERT_EQ(pixelBytes(image, x, y), want)
                            << variant.name << " level " << level << " at " << x << "," << y;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, NightMode, ::testing::ValuesIn(KNightFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NightModeValues, KnownLevels) {
    EffectGlobals saved;
    Image image;
    // Puts one pixel through night mode. The bytes replace the whole buffer, so there must be
    // exactly as many as the format has per pixel.
    auto run = [&](const Format& f, std::vector<uint8_t> bytes, int level) {
        image.setProperties(Size{1, 1}, f);
        image.buffer = bytes;
        GFXNightLevel = level;
        Color::applyNightMode(Rect{0, 0, 1, 1}, &image);
        return image.buffer;
    };
    // 0xFF204080 at 50: every byte halves, the fourth too.
    EXPECT_EQ(run(KCaptureFormat, {0x80, 0x40, 0x20, 0xFF}, 50),
              (std::vector<uint8_t>{0x40, 0x20, 0x10, 0x7F}));
    EXPECT_EQ(run(KCaptureFormat, {1, 2, 3, 4}, 100), (std::vector<uint8_t>{1, 2, 3, 4}));
    // Levels 0 and 1 both scale by 3/256.
    EXPECT_EQ(run(KCaptureFormat, {255, 100, 0, 86}, 0), (std::vector<uint8_t>{2, 1, 0, 1}));
    // The factor 3 gives 765 >> 8 = 2, 300 >> 8 = 1 and 258 >> 8 = 1. 86 is the smallest byte that
    // does not fall to 0, since 85 * 3 = 255.
    EXPECT_EQ(run(KCaptureFormat, {255, 100, 0, 86}, 1), (std::vector<uint8_t>{2, 1, 0, 1}));
    // 75 on RGB565 scales each channel by 192/256: red 31 -> 23, green 63 -> 47, blue 5 -> 3.
    const unsigned v = 31u << 11 | 63u << 5 | 5u;
    const std::vector<uint8_t> out = run(KRgb565, {uint8_t(v), uint8_t(v >> 8)}, 75);
    EXPECT_EQ(unsigned(out[0] | out[1] << 8), 23u << 11 | 47u << 5 | 3u);
}

// --- Colour matrix ---------------------------------------------------------------------

struct MatrixForm {
    const char* name;
    // Its length, 1, 3, 9 or 25, selects the form in fillMatrix. The first three hold percentages,
    // the last plain factors.
    std::vector<float> numbers;
};

void PrintTo(const MatrixForm& c, std::ostream* os) {
    *os << c.name;
}

// The forms cover scaling, mixing and clamping. The third has no weights for blue, so blue goes
// black. In the sepia form the red weights add up to 135.1 percent, so white overflows and must
// stop at 255, while its blue sum is 0.937 * 255, about 239.
const MatrixForm KMatrixForms[] = {
    {"One", {64}},
    {"Three", {64, 50.2f, 57.523f}},
    {"Nine", {25, 25, 25, 15, 15, 15, 0, 0, 0}},
    {"NineSepia", {39.3f, 76.9f, 18.9f, 34.9f, 68.6f, 16.8f, 27.2f, 53.4f, 13.1f}},
    // Inputs red, green, blue, alpha, constant by outputs: inversion with a
    // constant of 1 and a red boost from the alpha row.
    {"TwentyFive", {-1, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, -1, 0, 0, 0.1f, 0, 0, 1, 0, 1, 1, 1, 0, 1}},
};

class ColorMatrixForms : public ::testing::TestWithParam<MatrixForm> {};

TEST_P(ColorMatrixForms, MatchesRuleOnEveryRectangle) {
    EffectGlobals saved;
    // Comes after saved is constructed, because it overwrites the global matrix that saved has to
    // remember.
    fillMatrix(GetParam().numbers);
    Image original;
    fillImage(original, KImageSize, KCaptureFormat, 44);
    for (const Variant& variant : KVariants) {
        ForcedCpu cpu(variant);
        if (!cpu.supported()) continue;
        for (const Rect& rect : KRects) {
            Image image;
            image.copyFrom(&original);
            Color::applyColorMatrix(rect, &image);
            for (int y = 0; y < KImageSize.height; ++y) {
                for (int x = 0; x < KImageSize.width; ++x) {
                    std::vector<uint8_t> want = pixelBytes(original, x, y);
                    // want starts as the original pixel and matrixPixel changes only three bytes,
                    // so the fourth byte and all pixels outside the rectangle are expected back
                    // unchanged.
                    if (inside(rect, x, y)) matrixPixel(want.data());
                    // Exact equality, with no tolerance: each kernel variant has to reach the same
                    // rounding, ties included, as the scalar reference.
                    ASSERT_EQ(pixelBytes(image, x, y), want) << variant.name << " at " << x << "," << y;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ColorMatrixForms, ::testing::ValuesIn(KMatrixForms),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ColorMatrixValues, DiagonalHalvesRedAndOffsetSaturates) {
    EffectGlobals saved;
    Image image;
    image.setProperties(Size{3, 1}, KCaptureFormat);
    // The three pixels differ only in red, byte 2. Halving 3, 5 and 255 gives a tie each time, so
    // this pins down the rounding rule; rounding half up would turn 2.5 into 3.
    image.buffer = {9, 8, 3, 1, 9, 8, 5, 1, 9, 8, 255, 1};
    fillMatrix({50, 100, 100});
    Color::applyColorMatrix(Rect{0, 0, 1, 3}, &image);
    // 1.5 -> 2, 2.5 -> 2, 127.5 -> 128 (ties to even); the rest untouched.
    EXPECT_EQ(image.buffer, (std::vector<uint8_t>{9, 8, 2, 1, 9, 8, 2, 1, 9, 8, 128, 1}));

    // Red has no weight from any input and a constant of 300 / 255, which fillMatrix turns into an
    // offset of 300. The result has to stop at 255; a plain narrowing would leave 300 - 256 = 44.
    fillMatrix({0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 1, 0, 300.0f / 255, 0, 0, 0, 1});
    image.setProperties(Size{1, 1}, KCaptureFormat);
    image.buffer = {9, 8, 7, 1};
    Color::applyColorMatrix(Rect{0, 0, 1, 1}, &image);
    EXPECT_EQ(image.buffer[2], 255);  // offset 300 on red
}

// The effect must leave a 16-bit image alone. The matrix is set to halve everything and the
// rectangle covers the whole image, so an unchanged buffer shows that the call did nothing.
TEST(ColorMatrixValues, OnlyThirtyTwoBitImages) {
    EffectGlobals saved;
    fillMatrix({50});
    Image image;
    fillImage(image, Size{4, 2}, KRgb565, 5);
    const std::vector<uint8_t> before = image.buffer;
    Color::applyColorMatrix(Rect{0, 0, 2, 4}, &image);
    EXPECT_EQ(image.buffer, before);
}

// --- The update pipeline ------------------------------------------------------------------

struct PipelineEffects {
    const char* name;
    std::vector<float> matrix;  // empty: no colour matrix
    int mono;                   // -1: off; else bits 4, 2, 1 = red, green, blue
    int night;                  // 0: off
    bool quantize;
};

void PrintTo(const PipelineEffects& c, std::ostream* os) {
    *os << c.name;
}

// Single effects and combinations in which one step feeds the next. In MonoRedNight80Quantize on
// the capture format, the filler byte 255 becomes (205 * 255) >> 8 = 204 at night, and quantising
// keeps 204, whose low two bits are already clear.
const PipelineEffects KEffects[] = {
    {"None", {}, -1, 0, false},
    {"Quantize", {}, -1, 0, true},
    {"Night50", {}, -1, 50, false},
    {"Night30Quantize", {}, -1, 30, true},
    {"MatrixThree", {64, 50.2f, 57.523f}, -1, 0, false},
    {"MatrixNineNight", {25, 25, 25, 15, 15, 15, 0, 0, 0}, -1, 50, false},
    {"MonoAll", {}, 7, 0, false},
    {"MonoRedNight80Quantize", {}, 4, 80, true},
    {"MatrixOneMonoGreenBlue", {80}, 3, 0, true},
};

struct PipelineClient {
    const char* name;
    Format format;
    // The value GFXDither has during the test, also handed to expectedPixel so that the reference
    // dithers alike.
    bool dither;
};

void PrintTo(const PipelineClient& c, std::ostream* os) {
    *os << c.name;
}

const PipelineClient KClients[] = {
    {"Capture", KCaptureFormat, false}, {"RGB555Forced", KRgb555, false},
    {"RGB222Forced", KRgb222, false},   {"RGB222ForcedDithered", KRgb222, true},
    {"RGB332Dithered", KRgb332, true},  {"RGB565", KRgb565, false},
    {"Grey8", KGray8Format, false},     {"BGR24", fmt(24, 24, false, true, 255, 255, 255, 16, 8, 0), false},
};

using PipelineParam = std::tuple<PipelineClient, PipelineEffects>;

class Pipeline : public ::testing::TestWithParam<PipelineParam> {};

// One update rectangle through the effects in the session's order.
void runPipeline(const PipelineEffects& e, Color& converter, const Image& capture, Image& client,
                 const Rect& rect) {
    // The matrix works in place and the capture is const and used again for the next rectangle, so
    // it is applied to a copy, and source then points to that copy.
    Image scratch;
    const Image* source = &capture;
    if (!e.matrix.empty()) {
        scratch.copyFrom(&capture);
        Color::applyColorMatrix(rect, &scratch);
        source = &scratch;
    }
    // Grey mode writes the client's format itself and so takes the place of the conversion; the
    // converter is not touched on this path.
    if (e.mono >= 0) {
        Color::applyGrayMode(rect, &client, source, e.mono & 4, e.mono & 2, e.mono & 1);
    } else {
        // A failure here returns from this function only. The caller goes on to compare, and the
        // guard bytes still in the client then fail as well.
        ASSERT_TRUE(converter.setPixelFormats(client.format, source->format));
        converter.convert(rect, &client, source);
    }
    // Darkening comes after the conversion and works on the client's own channels. Here 0 means
    // that the step is left out, although applyNightMode itself accepts level 0 and treats it as
    // 1.
    if (e.night) Color::applyNightMode(rect, &client);
    if (e.quantize) {
        const Format& f = client.format;
        const int w = rect.width();
        // Full-width rows are quantised as one run, which relies on rows lying back to back: rows
        // 1 and 2 make one run of 74 pixels. A narrower rectangle must go row by row, such as two
        // runs of 25, or the pixels beside it would change.
        const bool whole = rect.left == 0 && w == client.size.width;
        const int runs = whole ? 1 : rect.height();
        const size_t count = whole ? size_t(w) * size_t(rect.height()) : size_t(w);
        for (int i = 0; i < runs; ++i) {
            uint8_t* p = client.pixel(rect.left, rect.top + i);
            switch (f.bitsPerPixel) {
                case 32:
                    ColorSIMD::applyQuantize32(p, count);
                    break;
                case 24:
                    ColorSIMD::applyQuantize24(p, count);
                    break;
                case 8:
                    // A one-byte format with green or blue has its channels packed together and
                    // needs the format to find them; a grey byte is quantised as a whole.
                    if (f.greenMax != 0 || f.blueMax != 0)
                        ColorSIMD::applyQuantize8Color(p, count, f);
                    else
                        ColorSIMD::applyQuantize8(p, count);
                    break;
                default:
                    break;
            }
        }
    }
}

TEST_P(Pipeline, MatchesPerPixelReference) {
    const auto& [c, e] = GetParam();
    EffectGlobals saved;
    // Set before runPipeline sets up the converter; saved restores it afterwards.
    GFXDither = c.dither;
    if (!e.matrix.empty()) fillMatrix(e.matrix);
    if (e.night) GFXNightLevel = e.night;
    Image capture;
    fillImage(capture, KImageSize, KCaptureFormat, 55);
    // One converter serves all rectangles and is set up again with the same pair of formats each
    // time, so reuse is tested as well.
    Color converter;
    for (const Rect& rect : KRects) {
        Image client;
        client.setProperties(KImageSize, c.format);
        std::fill(client.buffer.begin(), client.buffer.end(), KGuard);
        runPipeline(e, converter, capture, client, rect);

        Image after;  // the captured image with the matrix applied inside the rectangle
        after.copyFrom(&capture);
        for (int y = 0; y < KImageSize.height; ++y) {
            for (int x = 0; x < KImageSize.width; ++x) {
                // Done for the whole rectangle before any comparison, because expectedPixel
                // receives the image and a position and not a single pixel.
                if (!e.matrix.empty() && inside(rect, x, y)) matrixPixel(after.pixel(x, y));
            }
        }
        for (int y = 0; y < KImageSize.height; ++y) {
            for (int x = 0; x < KImageSize.width; ++x) {
                std::vector<uint8_t> want(size_t(client.bytesPerPixel()), KGuard);
                if (inside(rect, x, y)) {
                    // The reference follows the same order as runPipeline. The literal 4 is the
                    // capture's bytes per pixel, which the matrix does not change.
                    want = e.mono >= 0 ? greyModePixel(after.pixel(x, y), 4, c.format, e.mono & 4, e.mono & 2,
                                                       e.mono & 1)
                                       : expectedPixel(after, c.format, rect, x, y, c.dither);
                    if (e.night) want = nightPixel(want, c.format, e.night);
                    // Quantising has to follow night mode, as the two do not commute: 255 at level
                    // 50 gives 127 and then 124, but quantised first it gives 252 and then 126.
                    if (e.quantize) want = quantizePixel(want, c.format);
                }
                ASSERT_EQ(pixelBytes(client, x, y), want)
                    << "rect " << rect.left << "," << rect.top << " at " << x << "," << y;
            }
        }
    }
}

// Pairs each of the 8 clients with each of the 9 effect sets, 72 tests in all.
INSTANTIATE_TEST_SUITE_P(Clients, Pipeline,
                         ::testing::Combine(::testing::ValuesIn(KClients), ::testing::ValuesIn(KEffects)),
                         [](const auto& info) {
                             // Joins both names, as in Grey8_Night50, which keeps every pair
                             // unique as long as each table has no duplicate names.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace Tavro
