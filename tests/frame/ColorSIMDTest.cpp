// Every kernel variant against the per-pixel rule over random, unaligned runs
// of every small length and a few large ones, with guard bytes after each
// destination; plus the fixed values every variant must give.

#include "engine/frame/ColorSIMD.h"
#include "engine/frame/Format.h"
#include "tests/frame/ColorTestSupport.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace Tavro {
namespace {

using namespace ColorTest;
using ColorSIMD::ColorMatrix;

// Neither 0 nor 0xFF, so a byte that is wrongly cleared or wrongly filled past the end shows up in
// the comparison.
constexpr uint8_t KGuard = 0xA5;
// Small lengths cross every step size (4, 8, 16, 32 pixels); large ones cross
// the 64-byte blocks many times and end on odd remainders.
std::vector<size_t> lengths() {
    // Count 0 is part of the list, so each kernel is also held to writing nothing for an empty
    // run.
    std::vector<size_t> v;
    for (size_t n = 0; n <= 65; ++n)
        v.push_back(n);
    // 1584 is 99 steps of 16 pixels and leaves half a step of 32; 4099 is 4096 + 3 and leaves
    // three pixels under each of the step sizes.
    v.push_back(1584);
    v.push_back(4099);
    return v;
}

// --- Conversion kernels --------------------------------------------------------

using ConvertFn = void (*)(const uint8_t*, uint8_t*, size_t);
using RefFn = void (*)(const uint8_t* px, uint8_t* out);

// The kernel converts a whole run, the reference a single pixel. dstBytes is the distance between
// destination pixels that the test uses to place each reference result; source pixels are 4 bytes
// in all cases.
struct ConvertCase {
    const char* name;
    ConvertFn kernel;
    int dstBytes;
    RefFn reference;
};

// The source is B, G, R, A in memory, so p[2] is red. The function names give the order of the
// destination bytes.
void refRGB24(const uint8_t* p, uint8_t* o) {
    o[0] = p[2], o[1] = p[1], o[2] = p[0];
}
void refBGR24(const uint8_t* p, uint8_t* o) {
    o[0] = p[0], o[1] = p[1], o[2] = p[2];
}
// Each channel keeps its top six bits, moved to the low end of its own byte: 0xF0 becomes 0x3C.
void refRGB666(const uint8_t* p, uint8_t* o) {
    o[0] = p[2] / 4, o[1] = p[1] / 4, o[2] = p[0] / 4;
}
// The fourth byte is carried over as it is, not forced to 255.
void refRGBA32(const uint8_t* p, uint8_t* o) {
    o[0] = p[2], o[1] = p[1], o[2] = p[0], o[3] = p[3];
}
// For B, G, R = 0x10, 0x80, 0xF0 this is 30 * 2048 + 32 * 32 + 2 = 0xF402, stored low byte first
// as 02 F4.
void refRGB565(const uint8_t* p, uint8_t* o) {
    const unsigned v = (p[2] / 8) * 2048 + (p[1] / 4) * 32 + p[0] / 8;
    o[0] = uint8_t(v % 256), o[1] = uint8_t(v / 256);
}
// Five bits of green put red one place lower than in 565 and leave the top bit 0: the same pixel
// gives 30 * 1024 + 16 * 32 + 2 = 0x7A02.
void refRGB555(const uint8_t* p, uint8_t* o) {
    const unsigned v = (p[2] / 8) * 1024 + (p[1] / 8) * 32 + p[0] / 8;
    o[0] = uint8_t(v % 256), o[1] = uint8_t(v / 256);
}
// The weights add up to 256, so white stays 255. The division truncates, and the fourth source
// byte has no influence.
void refGreyBGRA(const uint8_t* p, uint8_t* o) {
    o[0] = uint8_t((29 * p[0] + 150 * p[1] + 77 * p[2]) / 256);
}
// Red comes first in this source, so the weights 77 and 29 trade places.
void refGreyRGBA(const uint8_t* p, uint8_t* o) {
    o[0] = uint8_t((77 * p[0] + 150 * p[1] + 29 * p[2]) / 256);
}

const ConvertCase KConvertCases[] = {
    {"RGB24", ColorSIMD::convertBGRA32toRGB24, 3, refRGB24},
    {"BGR24", ColorSIMD::convertBGRA32toBGR24, 3, refBGR24},
    {"RGB666", ColorSIMD::convertBGRA32toRGB666, 3, refRGB666},
    {"RGBA32", ColorSIMD::convertBGRA32toRGBA32, 4, refRGBA32},
    {"RGB565", ColorSIMD::convertBGRA32toRGB565, 2, refRGB565},
    {"RGB555", ColorSIMD::convertBGRA32toRGB555, 2, refRGB555},
    {"GreyBGRA", ColorSIMD::convertBGRA32toGrayscale8_255, 1, refGreyBGRA},
    {"GreyRGBA", ColorSIMD::convertRGBA32toGrayscale8_255, 1, refGreyRGBA},
};

class KernelVariant : public ForcedCpuTest {};

TEST_P(KernelVariant, ConversionsMatchPerPixelRule) {
    // The seed moves on with each run, so no two runs share a seed, yet a failure can be repeated.
    uint32_t seed = 1;
    for (const ConvertCase& c : KConvertCases) {
        for (size_t n : lengths()) {
            const size_t offset = n % 4;  // source and destination start off any alignment
            const std::vector<uint8_t> srcBuf = randomBytes(offset + 4 * n, seed++);
            const uint8_t* src = srcBuf.data() + offset;
            // The extra byte makes source and destination misaligned against each other as well.
            // The bytes before the start hold the guard too, so a write ahead of the destination
            // is caught like one past its end.
            std::vector<uint8_t> dst(offset + 1 + c.dstBytes * n + 32, KGuard);
            // Copied while the buffer is still all guards: whatever the reference does not write
            // has to stay untouched by the kernel.
            std::vector<uint8_t> want(dst);
            for (size_t i = 0; i < n; ++i)
                c.reference(src + 4 * i, want.data() + offset + 1 + c.dstBytes * i);
            c.kernel(src, dst.data() + offset + 1, n);
            ASSERT_EQ(dst, want) << c.name << " count " << n;
        }
    }
}

TEST_P(KernelVariant, GrayChannelsMatchRuleForEveryFlagSet) {
    for (int flags = 0; flags < 8; ++flags) {
        // The three low bits of flags stand for red, green and blue, so the eight values cover
        // each combination, including none selected.
        const bool r = flags & 4, g = flags & 2, b = flags & 1;
        for (size_t n : lengths()) {
            const std::vector<uint8_t> srcBuf = randomBytes(4 * n + 3, uint32_t(n * 8 + flags));
            const uint8_t* src = srcBuf.data() + 3;
            std::vector<uint8_t> dst(4 * n + 1 + 16, KGuard), want(dst);
            for (size_t i = 0; i < n; ++i) {
                // The sum is formed in int, so its maximum of 1020 does not wrap before the
                // division.
                const uint8_t grey = uint8_t((src[4 * i] + 2 * src[4 * i + 1] + src[4 * i + 2]) / 4);
                uint8_t* o = want.data() + 1 + 4 * i;
                // A channel that is not selected becomes 0 rather than keeping its source value,
                // and the fourth byte is 255 whatever the source held.
                o[0] = b ? grey : 0, o[1] = g ? grey : 0, o[2] = r ? grey : 0, o[3] = 255;
            }
            ColorSIMD::grayChannels(src, dst.data() + 1, n, r, g, b);
            ASSERT_EQ(dst, want) << "flags " << flags << " count " << n;
        }
    }
}

TEST_P(KernelVariant, AlphaMaskMatchesRule) {
    // For 97 the alphas run from 95 to 99. At the ends the cast wraps: for 0 they are 254, 255, 0,
    // 1 and 2, which all pass, and for 255 they are 253, 254, 255, 0 and 1, of which only 255
    // passes.
    for (uint8_t threshold : {uint8_t(0), uint8_t(97), uint8_t(255)}) {
        for (size_t n : lengths()) {
            std::vector<uint8_t> srcBuf = randomBytes(4 * n + 2, uint32_t(n + threshold));
            uint8_t* src = srcBuf.data() + 2;
            // Alphas cluster around the threshold so both sides occur.
            for (size_t i = 0; i < n; ++i)
                src[4 * i + 3] = uint8_t(threshold + int(src[4 * i + 3] % 5) - 2);
            const size_t bytes = (n + 7) / 8;
            std::vector<uint8_t> mask(bytes + 8, KGuard), want(bytes + 8, KGuard);
            // Bits of the last mask byte that belong to no pixel must come out as 0, so whole
            // bytes are cleared here and only the guards behind them keep their value.
            std::fill(want.begin(), want.begin() + bytes, 0);
            for (size_t i = 0; i < n; ++i) {
                // The first pixel of each eight sits in the highest bit, and an alpha equal to the
                // threshold counts as set.
                if (src[4 * i + 3] >= threshold) want[i / 8] |= uint8_t(1 << (7 - i % 8));
            }
            ColorSIMD::alphaMaskBGRA(src, n, threshold, mask.data());
            ASSERT_EQ(mask, want) << "threshold " << int(threshold) << " count " << n;
        }
    }
}

// --- Byte-wise effect kernels ---------------------------------------------------

struct ByteCase {
    const char* name;
    int bytesPerPixel;
    void (*run)(uint8_t*, size_t);
    uint8_t (*rule)(uint8_t);
};

// These wrappers fix the factor at compile time, which gives the scaled kernels the same
// two-argument signature as the others, so that ByteCase can hold them in a plain function
// pointer.
template <uint16_t F>
void scaled32(uint8_t* p, size_t n) {
    ColorSIMD::applyNightMode32Scaled(p, n, F);
}
template <uint16_t F>
void scaled24(uint8_t* p, size_t n) {
    ColorSIMD::applyNightMode24Scaled(p, n, F);
}
template <uint16_t F>
void scaled8(uint8_t* p, size_t n) {
    ColorSIMD::applyNightMode8Scaled(p, n, F);
}
// The product is formed in unsigned and cut to a byte only at the end: 700 * 200 / 256 = 546,
// which is stored as 34.
template <unsigned F>
uint8_t scaleRule(uint8_t b) {
    return uint8_t((F * b) / 256);
}
uint8_t halveRule(uint8_t b) {
    return b / 2;
}
uint8_t quantRule(uint8_t b) {
    return b & 0xFC;
}

// Factors count in 256ths. 192 is three quarters; 3 turns anything below 86 into 0, since 3 * 85 =
// 255; 253 takes 255 down to 252. The rule applies to all bytes of a pixel, the fourth one
// included.
const ByteCase KByteCases[] = {
    {"Night32", 4, ColorSIMD::applyNightMode32, halveRule},
    {"Night24", 3, ColorSIMD::applyNightMode24, halveRule},
    {"Night8", 1, ColorSIMD::applyNightMode8, halveRule},
    {"Night32x192", 4, scaled32<192>, scaleRule<192>},
    {"Night24x3", 3, scaled24<3>, scaleRule<3>},
    {"Night8x253", 1, scaled8<253>, scaleRule<253>},
    // A factor above 256 overflows the byte: the rule cuts to 8 bits.
    {"Night32x700", 4, scaled32<700>, scaleRule<700>},
    {"Quantize32", 4, ColorSIMD::applyQuantize32, quantRule},
    {"Quantize24", 3, ColorSIMD::applyQuantize24, quantRule},
    {"Quantize8", 1, ColorSIMD::applyQuantize8, quantRule},
};

TEST_P(KernelVariant, ByteWiseEffectsMatchRule) {
    for (const ByteCase& c : KByteCases) {
        for (size_t n : lengths()) {
            const size_t bytes = size_t(c.bytesPerPixel) * n;
            // The effects work in place, so the 3 bytes before and 16 after the run are random
            // data that must survive unchanged.
            std::vector<uint8_t> buf = randomBytes(bytes + 3 + 16, uint32_t(n * 31 + c.bytesPerPixel));
            std::vector<uint8_t> want(buf);
            for (size_t i = 0; i < bytes; ++i)
                want[3 + i] = c.rule(want[3 + i]);
            c.run(buf.data() + 3, n);
            ASSERT_EQ(buf, want) << c.name << " count " << n;
        }
    }
}

// --- Colour matrix ------------------------------------------------------------

uint8_t clampRound(float v) {
    // NaN fails both comparisons, so it is caught by name; it and out-of-range values must not
    // reach the cast, where converting them to a byte is undefined.
    if (std::isnan(v) || v <= 0.0f) return 0;
    if (v >= 255.0f) return 255;
    return uint8_t(std::nearbyint(v));  // default mode: nearest, ties to even
}

void refMatrix(uint8_t* p, size_t n, const ColorMatrix& mx) {
    const float* m = mx.m;
    for (size_t i = 0; i < n; ++i, p += 4) {
        // All three channels are read before any is written, because each result depends on the
        // old values of the others. p[3] is never touched.
        const float r = p[2], g = p[1], b = p[0];
        // The terms are added left to right in float. Another grouping can round differently and
        // move a result that lies close to a half, and the tests compare for exact equality.
        const float nr = m[0] * r + m[1] * g + m[2] * b + m[3];
        const float ng = m[4] * r + m[5] * g + m[6] * b + m[7];
        const float nb = m[8] * r + m[9] * g + m[10] * b + m[11];
        p[2] = clampRound(nr), p[1] = clampRound(ng), p[0] = clampRound(nb);
    }
}

// The offset of 300 drives green to 255 for any pixel. In the last matrix NaN makes red 0,
// infinity makes green 255 unless it was 0 (infinity times 0 is NaN, so 0), and minus infinity
// makes blue 0.
const ColorMatrix KMatrices[] = {
    {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
    {{0.25f, 0.25f, 0.25f, 0, 0.15f, 0.15f, 0.15f, 0, 0, 0, 0, 0}},
    {{0.393f, 0.769f, 0.189f, 0, 0.349f, 0.686f, 0.168f, 0, 0.272f, 0.534f, 0.131f, 0}},
    {{-1, 0, 0, 255, 0, -1, 0, 255, 0, 0, -1, 255}},  // inversion through offsets
    {{1.5f, -0.3f, 0.1f, -20, 0.2f, 0.9f, 0.3f, 300, 0.5f, 0.5f, 0.5f, 0.5f}},
    {{std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 0, std::numeric_limits<float>::infinity(), 0, 0, 0, 0,
      -std::numeric_limits<float>::infinity(), 0}},
};

TEST_P(KernelVariant, ColorMatrixMatchesRule) {
    int index = 0;
    for (const ColorMatrix& m : KMatrices) {
        for (size_t n : lengths()) {
            std::vector<uint8_t> buf = randomBytes(4 * n + 5, uint32_t(n * 7 + index));
            std::vector<uint8_t> want(buf);
            refMatrix(want.data() + 1, n, m);
            ColorSIMD::applyColorMatrix32(buf.data() + 1, n, m);
            ASSERT_EQ(buf, want) << "matrix " << index << " count " << n;
        }
        ++index;
    }
}

TEST_P(KernelVariant, ColorMatrixScaleMatchesDiagonalRule) {
    // 0.5 produces exact halves, 2.5 saturates from 102 upwards, 0 clears a channel, and 1.0001
    // lies just above leaving it unchanged.
    const float factors[][3] = {{0.5f, 1, 1}, {0.64f, 0.502f, 0.57523f}, {2.5f, 0, 1.0001f}};
    for (const auto& f : factors) {
        // The reference is the full matrix with only its diagonal filled, so the scale kernel has
        // to agree with it to the last bit.
        ColorMatrix m{{f[0], 0, 0, 0, 0, f[1], 0, 0, 0, 0, f[2], 0}};
        for (size_t n : lengths()) {
            std::vector<uint8_t> buf = randomBytes(4 * n + 2, uint32_t(n * 3 + 11));
            std::vector<uint8_t> want(buf);
            refMatrix(want.data() + 2, n, m);
            ColorSIMD::applyColorMatrixScale32(buf.data() + 2, n, f[0], f[1], f[2]);
            ASSERT_EQ(buf, want) << "factors " << f[0] << "," << f[1] << "," << f[2] << " count " << n;
        }
    }
}

// --- Fixed values every variant gives -------------------------------------------

TEST_P(KernelVariant, KnownPixelValues) {
    // 17 copies of one pixel reach the vector steps and the per-pixel tail.
    std::vector<uint8_t> src;
    for (int i = 0; i < 17; ++i)
        src.insert(src.end(), {0x10, 0x80, 0xF0, 0x33});
    std::vector<uint8_t> out(17 * 4);
    // Returns the 17th pixel, not the first: with n bytes per pixel it lies at 16 * n, behind any
    // full step of 16.
    auto first = [&](int n) { return std::vector<uint8_t>(out.begin() + 16 * n, out.begin() + 17 * n); };
    ColorSIMD::convertBGRA32toRGB24(src.data(), out.data(), 17);
    EXPECT_EQ(first(3), (std::vector<uint8_t>{0xF0, 0x80, 0x10}));
    ColorSIMD::convertBGRA32toBGR24(src.data(), out.data(), 17);
    EXPECT_EQ(first(3), (std::vector<uint8_t>{0x10, 0x80, 0xF0}));
    ColorSIMD::convertBGRA32toRGB666(src.data(), out.data(), 17);
    EXPECT_EQ(first(3), (std::vector<uint8_t>{0x3C, 0x20, 0x04}));
    ColorSIMD::convertBGRA32toRGB565(src.data(), out.data(), 17);
    EXPECT_EQ(first(2), (std::vector<uint8_t>{0x02, 0xF4}));
    ColorSIMD::convertBGRA32toRGB555(src.data(), out.data(), 17);
    EXPECT_EQ(first(2), (std::vector<uint8_t>{0x02, 0x7A}));

    // Takes the last of 16 copies and returns it as int, so that a failure prints a number and not
    // a character.
    auto grey = [](std::initializer_list<uint8_t> px, bool rgbaOrder) {
        std::vector<uint8_t> s;
        for (int i = 0; i < 16; ++i)
            s.insert(s.end(), px);
        std::vector<uint8_t> o(16);
        (rgbaOrder ? ColorSIMD::convertRGBA32toGrayscale8_255 : ColorSIMD::convertBGRA32toGrayscale8_255)(
            s.data(), o.data(), 16);
        return int(o[15]);
    };
    EXPECT_EQ(grey({255, 255, 255, 0}, false), 255);
    EXPECT_EQ(grey({255, 255, 255, 0}, true), 255);
    // 77 * 255 / 256 = 76.7 and 150 * 255 / 256 = 149.4; both are cut, not rounded.
    EXPECT_EQ(grey({0, 0, 255, 0}, false), 76);   // pure red
    EXPECT_EQ(grey({0, 255, 0, 0}, false), 149);  // pure green

    // Grey channels, red only: B = 10, G = 20, R = 30 gives 0, 0, 20, 255.
    std::vector<uint8_t> px;
    for (int i = 0; i < 5; ++i)
        px.insert(px.end(), {10, 20, 30, 7});
    std::vector<uint8_t> g(20);
    // (10 + 2 * 20 + 30) / 4 = 20. With five pixels, the first and the last are checked, on either
    // side of a step of four.
    ColorSIMD::grayChannels(px.data(), g.data(), 5, true, false, false);
    EXPECT_EQ(std::vector<uint8_t>(g.begin() + 16, g.end()), (std::vector<uint8_t>{0, 0, 20, 255}));
    EXPECT_EQ(std::vector<uint8_t>(g.begin(), g.begin() + 4), (std::vector<uint8_t>{0, 0, 20, 255}));
}

TEST_P(KernelVariant, AlphaMaskOfTenPixels) {
    const uint8_t alphas[] = {255, 96, 97, 0, 255, 255, 255, 255, 97, 96};
    std::vector<uint8_t> src(40, 0);
    for (int i = 0; i < 10; ++i)
        src[4 * i + 3] = alphas[i];
    // The old 0x11 must vanish from the two bytes in use and survive in the third. The alphas give
    // 10101111 and then 10 followed by six zero bits.
    uint8_t mask[3] = {0x11, 0x11, 0x11};
    ColorSIMD::alphaMaskBGRA(src.data(), 10, 97, mask);
    EXPECT_EQ(mask[0], 0xAF);
    EXPECT_EQ(mask[1], 0x80);
    EXPECT_EQ(mask[2], 0x11);
}

TEST_P(KernelVariant, EffectKernelKnownValues) {
    // Night level 50 halves all four bytes of 0xFF204080.
    std::vector<uint8_t> px;
    for (int i = 0; i < 9; ++i)
        px.insert(px.end(), {0x80, 0x40, 0x20, 0xFF});
    // 0xFF halves to 0x7F, so the odd bit is dropped and does not run into the neighbouring byte.
    ColorSIMD::applyNightMode32(px.data(), 9);
    EXPECT_EQ(std::vector<uint8_t>(px.end() - 4, px.end()), (std::vector<uint8_t>{0x40, 0x20, 0x10, 0x7F}));
    EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4),
              (std::vector<uint8_t>{0x40, 0x20, 0x10, 0x7F}));

    std::vector<uint8_t> q;
    for (int i = 0; i < 9; ++i)
        q.insert(q.end(), {0xFF, 0x03, 0x81, 0x7E});
    ColorSIMD::applyQuantize32(q.data(), 9);
    EXPECT_EQ(std::vector<uint8_t>(q.end() - 4, q.end()), (std::vector<uint8_t>{0xFC, 0x00, 0x80, 0x7C}));
    EXPECT_EQ(std::vector<uint8_t>(q.begin(), q.begin() + 4), (std::vector<uint8_t>{0xFC, 0x00, 0x80, 0x7C}));

    // Diagonal 0.5 on red: 3 * 0.5 = 1.5 rounds to 2, 5 * 0.5 = 2.5 to 2 (ties to even).
    std::vector<uint8_t> m;
    for (int i = 0; i < 5; ++i)
        m.insert(m.end(), {9, 8, uint8_t(i % 2 ? 5 : 3), 1});
    ColorSIMD::applyColorMatrixScale32(m.data(), 5, 0.5f, 1.0f, 1.0f);
    EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 8), (std::vector<uint8_t>{9, 8, 2, 1, 9, 8, 2, 1}));
    EXPECT_EQ(std::vector<uint8_t>(m.end() - 4, m.end()), (std::vector<uint8_t>{9, 8, 2, 1}));
}

INSTANTIATE_TEST_SUITE_P(Variants, KernelVariant, ::testing::ValuesIn(KVariants), variantName);

// --- Per-channel 8- and 16-bit kernels (no vector variant) ------------------------

TEST(ChannelKernels, NightHalvesEachChannelWithoutSpilling) {
    // Shifting the whole word 0xF831 right by one would give green 32 and blue 24, because the
    // lowest bits of red and green slide into the channel below.
    Format f565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {}};
    // Red 31, green 1, blue 17 halve to 15, 0, 8.
    const unsigned v = 31u << 11 | 1u << 5 | 17u;
    uint8_t p[2] = {uint8_t(v), uint8_t(v >> 8)};
    ColorSIMD::applyNightMode16(p, 1, f565);
    const unsigned got = p[0] | p[1] << 8;
    EXPECT_EQ(got, 15u << 11 | 0u << 5 | 8u);

    Format f332{8, 8, 0, 1, 7, 7, 3, 0, 3, 6, {}};
    // Red lies in the low bits here: 7, 1 and 3 halve to 3, 0 and 1, with nothing carried across
    // the fields.
    uint8_t b = uint8_t(7 | 1 << 3 | 3 << 6);
    ColorSIMD::applyNightMode8Color(&b, 1, f332);
    EXPECT_EQ(b, uint8_t(3 | 0 << 3 | 1 << 6));
}

struct QuantCase {
    const char* name;
    unsigned rMax, gMax, bMax;
    unsigned r, g, b;
    unsigned wantR, wantG, wantB;
};

// Maxima 7/7/3 place red at 0, green at 3, blue at 6; 3/3/3 uses the RGB222 shifts.
void PrintTo(const QuantCase& c, std::ostream* os) {
    *os << c.name;
}

// In the first four rows red and green differ by at most one, and blue may change with them (3 to
// 0, or 3 to 2). In the fifth they are 7 apart and nothing changes.
const QuantCase KQuantCases[] = {
    {"NearGreyKeepsBlueLow", 7, 7, 3, 5, 4, 1, 4, 4, 1},
    {"ThreeBitsSixGoesToSeven", 7, 7, 3, 6, 7, 3, 7, 7, 3},
    {"NearGreyBlackBlue", 7, 7, 3, 1, 0, 3, 0, 0, 0},
    {"NearGreyHighBlue", 7, 7, 3, 3, 2, 3, 2, 2, 2},
    {"NotGreyBlueUnchanged", 7, 7, 3, 7, 0, 2, 7, 0, 2},
    {"TwoBitsUnchanged", 3, 3, 3, 3, 2, 1, 3, 2, 1},
};

class Quantize8Color : public ::testing::TestWithParam<QuantCase> {};

TEST_P(Quantize8Color, ChannelRules) {
    const QuantCase& c = GetParam();
    Format f{8, 8, 0, 1, uint16_t(c.rMax), uint16_t(c.gMax), uint16_t(c.bMax), 0, 3, 6, {}};
    if (c.rMax == 3) f.redShift = 4, f.greenShift = 2, f.blueShift = 0;
    uint8_t p = uint8_t(c.r << f.redShift | c.g << f.greenShift | c.b << f.blueShift);
    ColorSIMD::applyQuantize8Color(&p, 1, f);
    EXPECT_EQ(unsigned(p), c.wantR << f.redShift | c.wantG << f.greenShift | c.wantB << f.blueShift);
}

// The case name becomes the end of the test name, so it has to be unique and made of letters and
// digits, with no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Cases, Quantize8Color, ::testing::ValuesIn(KQuantCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelKernels, QuantizeWideChannels) {
    // 4-bit red and green drop their lowest bit; an unused blue stays 0.
    Format f{8, 8, 0, 1, 15, 15, 0, 4, 0, 0, {}};
    // Blue shares shift 0 with green but has maximum 0, so handling it must not disturb green's
    // bits.
    uint8_t p = uint8_t(0xB << 4 | 0x7);
    ColorSIMD::applyQuantize8Color(&p, 1, f);
    EXPECT_EQ(p, uint8_t(0xA << 4 | 0x6));
}

}  // namespace
}  // namespace Tavro
