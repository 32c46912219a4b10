// The 8-bit reductions against the per-pixel rule (every variant, unaligned,
// every small width and several image positions), and the values and
// alignments the dither pattern promises.

#include "engine/frame/Dither.h"
#include "engine/frame/Format.h"
#include "tests/frame/ColorTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace Tavro {
namespace {

using namespace ColorTest;

// Fills the output buffers before each conversion. The tests compare whole buffers, guard bytes
// included, so a converter that writes before or past its pixels fails even when every pixel is
// right.
constexpr uint8_t KGuard = 0x5A;

Format layout8(unsigned rMax, unsigned gMax, unsigned bMax, unsigned rs, unsigned gs, unsigned bs) {
    return Format{8,           8,           0,           1, uint16_t(rMax), uint16_t(gMax), uint16_t(bMax),
                  uint8_t(rs), uint8_t(gs), uint8_t(bs), {}};
}

struct Layout {
    const char* name;
    Format format;
};

const Layout KLayouts[] = {
    {"RGB222", layout8(3, 3, 3, 4, 2, 0)},
    {"RGB332", layout8(7, 7, 3, 0, 3, 6)},
    {"BGR233", layout8(7, 7, 3, 5, 2, 0)},
    {"RG44", layout8(15, 15, 0, 4, 0, 0)},  // no blue
    {"RGB111", layout8(1, 1, 1, 2, 1, 0)},
    {"HighRed", layout8(1, 3, 7, 7, 3, 0)},  // red's one bit at the top of the byte
};

// Number of top bits a channel keeps: a maximum of 7 gives 3 and 3 gives 2. The cap at 8 keeps the
// shift 8 - n in reference from going negative.
unsigned bits(unsigned max) {
    return unsigned(std::min(bitLength(max), 8));
}

// The top-bit rule with dither value per channel (0 for none).
uint8_t reference(const uint8_t* p, const Format& f, unsigned dR, unsigned dG, unsigned dB) {
    auto one = [](unsigned c, unsigned d, unsigned max, unsigned shift) {
        const unsigned n = bits(max);
        // Clamping comes before the shift because a sum above 255 would spill into the next
        // channel. With c = 200, d = 90 and 3 bits, 290 >> 5 is 9, which needs four bits, while
        // the clamped 255 >> 5 is 7. With n = 0 the shift by 8 leaves 0, so a missing channel adds
        // nothing.
        const unsigned sum = std::min(c + d, 255u);
        return (sum >> (8 - n)) << shift;
    };
    // Pixels are stored blue, green, red, so red comes from p[2] and blue from p[0]. The fourth
    // byte never takes part.
    return uint8_t(one(p[2], dR, f.redMax, f.redShift) | one(p[1], dG, f.greenMax, f.greenShift) |
                   one(p[0], dB, f.blueMax, f.blueShift));
}

// Scales the pattern to just under one output step. With a largest bayer value of 15, two bits
// give 15 * 4 = 60 below a step of 64, and three bits give 15 * 2 = 30 below 32. From four bits up
// the factor stays 1.
unsigned amplitude(unsigned max) {
    const unsigned n = bits(max);
    return n < 4 ? 1u << (4 - n) : 1u;
}

class DitherVariant : public ForcedCpuTest {};

TEST_P(DitherVariant, TopBitsMatchRule) {
    for (const Layout& l : KLayouts) {
        // Counts 0 to 65 cover every short remainder around blocks of up to 64 pixels, and 1584
        // adds one long run. With count 0 the expected buffer is all guard bytes.
        std::vector<size_t> counts(66);
        for (size_t n = 0; n < counts.size(); ++n)
            counts[n] = n;
        counts.push_back(1584);
        for (size_t n : counts) {
            const std::vector<uint8_t> srcBuf = randomBytes(4 * n + 1, uint32_t(n));
            const uint8_t* src = srcBuf.data() + 1;
            // Three guard bytes in front also misalign the output, and sixteen follow the last
            // pixel. want starts as a copy of dst, so both hold the same guards.
            std::vector<uint8_t> dst(n + 3 + 16, KGuard), want(dst);
            for (size_t i = 0; i < n; ++i)
                want[3 + i] = reference(src + 4 * i, l.format, 0, 0, 0);
            ColorSIMD::convertBGRA32to8bppColor(src, dst.data() + 3, n, l.format);
            ASSERT_EQ(dst, want) << l.name << " count " << n;
        }
    }
}

TEST_P(DitherVariant, DitheredMatchesRuleAtEveryPhase) {
    for (const Layout& l : KLayouts) {
        std::vector<int> widths;
        for (int w = 1; w <= 65; ++w)
            widths.push_back(w);
        widths.push_back(1584);
        for (int width : widths) {
            // The offsets include odd columns and rows and reach past the first four, so a run may
            // begin anywhere in the pattern. From y0 = 5 the three rows are image rows 5 to 7.
            for (int x0 : {0, 1, 3, 6}) {
                for (int y0 : {0, 2, 5}) {
                    const int height = 3;
                    const size_t n = size_t(width) * height;
                    const std::vector<uint8_t> srcBuf =
                        randomBytes(4 * n + 2, uint32_t(width * 100 + x0 * 10 + y0));
                    const uint8_t* src = srcBuf.data() + 2;
                    std::vector<uint8_t> dst(n + 1 + 16, KGuard), want(dst);
                    for (int row = 0; row < height; ++row) {
                        for (int col = 0; col < width; ++col) {
                            // The pattern is looked up by image position, not by position in the
                            // run. One value serves all three channels, each with its own factor:
                            // for RGB332 a value of 15 adds 30 to red and green but 60 to blue.
                            const unsigned b = bayer(x0 + col, y0 + row);
                            const size_t i = size_t(row) * width + col;
                            want[1 + i] =
                                reference(src + 4 * i, l.format, b * amplitude(l.format.redMax),
                                          b * amplitude(l.format.greenMax), b * amplitude(l.format.blueMax));
                        }
                    }
                    ColorSIMD::convertBGRA32to8bppDithered(src, dst.data() + 1, width, height, x0, y0,
                                                           l.format);
                    ASSERT_EQ(dst, want) << l.name << " width " << width << " at " << x0 << "," << y0;
                }
            }
        }
    }
}

TEST_P(DitherVariant, Rgb222MatchesRuleAndTheGeneralDither) {
    // Relies on RGB222 staying the first entry of KLayouts, since the expected bytes below are
    // built for that layout by hand.
    const Format rgb222 = KLayouts[0].format;
    std::vector<int> widths;
    for (int w = 1; w <= 70; ++w)
        widths.push_back(w);
    widths.push_back(1584);
    for (int width : widths) {
        for (int y0 : {0, 1, 7}) {
            const int height = 5;
            const size_t n = size_t(width) * height;
            const std::vector<uint8_t> srcBuf = randomBytes(4 * n + 3, uint32_t(width * 10 + y0));
            const uint8_t* src = srcBuf.data() + 3;
            std::vector<uint8_t> dst(n + 16, KGuard), want(dst), general(dst);
            for (int row = 0; row < height; ++row) {
                for (int x = 0; x < width; ++x) {
                    const unsigned d = 4 * bayer(x, y0 + row);
                    const uint8_t* p = src + 4 * (size_t(row) * width + x);
                    // Written out without reference() as a second, independent statement of the
                    // rule: blue lands in bits 0 and 1, green in 2 and 3, red in 4 and 5.
                    want[size_t(row) * width + x] =
                        uint8_t((std::min(p[0] + d, 255u) >> 6) | (std::min(p[1] + d, 255u) >> 6) << 2 |
                                (std::min(p[2] + d, 255u) >> 6) << 4);
                }
            }
            ColorSIMD::convertBGRA32toRGB222Dithered(src, dst.data(), width, height, y0);
            ASSERT_EQ(dst, want) << "width " << width << " y0 " << y0;
            // The RGB222 routine takes no column offset and starts at image column 0, so the
            // general one gets x0 = 0 to give the same bytes.
            ColorSIMD::convertBGRA32to8bppDithered(src, general.data(), width, height, 0, y0, rgb222);
            ASSERT_EQ(general, want) << "width " << width << " y0 " << y0;
        }
    }
}

// A whole image converted as one run equals its rows converted one by one at
// their image positions, and a row equals its pixels converted singly.
TEST_P(DitherVariant, PatternIsAnchoredToTheImage) {
    const Format f = KLayouts[1].format;
    const int width = 37, height = 6;
    const std::vector<uint8_t> src = randomBytes(4 * size_t(width) * height, 99);
    std::vector<uint8_t> whole(size_t(width) * height), rows(whole.size()), singles(whole.size());
    ColorSIMD::convertBGRA32to8bppDithered(src.data(), whole.data(), width, height, 0, 10, f);
    for (int y = 0; y < height; ++y) {
        // The row split at column 17: two runs of one row each.
        const size_t at = size_t(y) * width;
        ColorSIMD::convertBGRA32to8bppDithered(src.data() + 4 * at, rows.data() + at, 17, 1, 0, 10 + y, f);
        ColorSIMD::convertBGRA32to8bppDithered(src.data() + 4 * (at + 17), rows.data() + at + 17, width - 17,
                                               1, 17, 10 + y, f);
        for (int x = 0; x < width; ++x) {
            // A run of one pixel has only the passed position to find its dither value. A
            // converter restarting the pattern with each run would give every pixel the value of
            // the first corner.
            ColorSIMD::convertBGRA32to8bppDithered(src.data() + 4 * (at + x), singles.data() + at + x, 1, 1,
                                                   x, 10 + y, f);
        }
    }
    EXPECT_EQ(whole, rows);
    EXPECT_EQ(whole, singles);
}

INSTANTIATE_TEST_SUITE_P(Variants, DitherVariant, ::testing::ValuesIn(KVariants), variantName);

// One pixel of the given grey level at image position (x, y), RGB222.
uint8_t rgb222At(uint8_t level, int x, int y) {
    // A run starting at image x = 0: put the pixel at column x of a row.
    std::vector<uint8_t> src(4 * size_t(x + 1), level);
    std::vector<uint8_t> dst(size_t(x + 1));
    ColorSIMD::convertBGRA32toRGB222Dithered(src.data(), dst.data(), x + 1, 1, y);
    return dst[size_t(x)];
}

// 0x80 is 128, and adding 0, 20 or 60 stays below 192, so each channel is 2 and the byte is binary
// 101010, or 0x2A. 0xC0 plus 60 is 252, which gives 3 per channel and 0x3F.
TEST(Rgb222, KnownValues) {
    EXPECT_EQ(rgb222At(0x80, 0, 0), 0x2A);  // D = 0
    EXPECT_EQ(rgb222At(0x80, 3, 3), 0x2A);  // D = 20
    EXPECT_EQ(rgb222At(0x80, 0, 3), 0x2A);  // D = 60: 188 >> 6 = 2
    EXPECT_EQ(rgb222At(0xC0, 0, 3), 0x3F);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(rgb222At(0xFF, x, y), 0x3F) << x << "," << y;  // saturates
            EXPECT_EQ(rgb222At(0x00, x, y), 0x00) << x << "," << y;  // 60 stays below 64
        }
    }
}

TEST(TopBits, ThreeThreeTwoLayout) {
    const uint8_t px[4] = {0x80, 0x00, 0xFF, 0x00};  // B, G, R, fourth
    uint8_t out = 0;
    ColorSIMD::convertBGRA32to8bppColor(px, &out, 1, layout8(7, 7, 3, 0, 3, 6));
    // Red 0xFF gives 7 at shift 0, green gives 0, and blue 0x80 gives 2 at shift 6, which is 0x80.
    // Together they make 0x87.
    EXPECT_EQ(out, 0x87);
}

TEST(Dithered, NoRowsWriteNothing) {
    const std::vector<uint8_t> src(64 * 4, 0xFF);
    std::vector<uint8_t> dst(64, KGuard);
    ColorSIMD::convertBGRA32toRGB222Dithered(src.data(), dst.data(), 64, 0, 0);
    // A negative height must count as no rows. Multiplied into an unsigned size it would become a
    // huge pixel count.
    ColorSIMD::convertBGRA32to8bppDithered(src.data(), dst.data(), 64, -1, 0, 0, KLayouts[1].format);
    ColorSIMD::convertBGRA32to8bppDithered(src.data(), dst.data(), 0, 1, 0, 0, KLayouts[1].format);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == KGuard; }));
}

}  // namespace
}  // namespace Tavro
