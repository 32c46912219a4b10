// 8-bit true-colour reduction of capture-layout pixels, plain and with ordered
// dithering. The SSSE3 steps work on whole 32-bit pixels: after a saturating
// add of the dither bytes, each channel's top bits are moved into place by one
// right shift of the pixel and masked with maximum << shift. That matches the
// per-pixel rule when every maximum is 2^n - 1 and every shift is 0 or more;
// other layouts go pixel by pixel.

#include "engine/frame/Dither.h"

#include "engine/frame/ColorSIMD.h"
#include "engine/frame/Format.h"

#include <immintrin.h>

namespace Tavro::ColorSIMD {
namespace {

// Bit length of a maximum, at most 8: an 8-bit pixel holds no more per channel.
int bitCount(unsigned max) {
    int n = 0;
    while (max && n < 8) {
        ++n;
        max >>= 1;
    }
    return n;
}

inline int mod4(int v) {
    return v & 3;
}  // two's complement: also right for negatives

// One channel of an 8-bit layout.
struct Channel {
    int bits;          // n, 0..8
    unsigned shift;    // destination shift
    bool placeable;    // shift below 8 (anything higher falls off the byte)
    int ditherFactor;  // a = 2^(4 - n) below 4 bits, else 1
};

struct Layout {
    Channel r, g, b;
    // Right shifts of the whole pixel that put each channel's top bits in
    // place, and the masks; valid when `vector` is set.
    int rightR, rightG, rightB;
    uint32_t maskR, maskG, maskB;
    bool vector;
};

Channel channelOf(unsigned max, unsigned shift) {
    Channel c;
    c.bits = bitCount(max);
    c.shift = shift;
    c.placeable = shift < 8;
    c.ditherFactor = c.bits < 4 ? 1 << (4 - c.bits) : 1;
    return c;
}

Layout layoutOf(const Format& f) {
    Layout l;
    l.r = channelOf(f.redMax, f.redShift);
    l.g = channelOf(f.greenMax, f.greenShift);
    l.b = channelOf(f.blueMax, f.blueShift);
    l.rightR = 24 - l.r.bits - int(f.redShift);
    l.rightG = 16 - l.g.bits - int(f.greenShift);
    l.rightB = 8 - l.b.bits - int(f.blueShift);
    auto twoPowMinusOne = [](unsigned max) { return (max & (max + 1)) == 0; };
    l.vector = l.rightR >= 0 && l.rightG >= 0 && l.rightB >= 0 && twoPowMinusOne(f.redMax) &&
               twoPowMinusOne(f.greenMax) && twoPowMinusOne(f.blueMax) && f.redMax <= 255 &&
               f.greenMax <= 255 && f.blueMax <= 255;
    l.maskR = uint32_t(f.redMax) << (f.redShift & 31);
    l.maskG = uint32_t(f.greenMax) << (f.greenShift & 31);
    l.maskB = uint32_t(f.blueMax) << (f.blueShift & 31);
    return l;
}

inline unsigned place(unsigned value, const Channel& c) {
    const unsigned top = value >> (8 - c.bits);
    return c.placeable ? top << c.shift : 0u;
}

inline uint8_t topBits(const uint8_t* p, const Layout& l) {
    return uint8_t(place(p[2], l.r) | place(p[1], l.g) | place(p[0], l.b));
}

inline unsigned addSat(unsigned c, unsigned d) {
    return c + d > 255 ? 255 : c + d;
}

inline uint8_t dithered(const uint8_t* p, const Layout& l, unsigned base) {
    return uint8_t(place(addSat(p[2], base * unsigned(l.r.ditherFactor)), l.r) |
                   place(addSat(p[1], base * unsigned(l.g.ditherFactor)), l.g) |
                   place(addSat(p[0], base * unsigned(l.b.ditherFactor)), l.b));
}

inline uint8_t rgb222(const uint8_t* p, unsigned d) {
    return uint8_t((addSat(p[0], d) >> 6) | (addSat(p[1], d) >> 6) << 2 | (addSat(p[2], d) >> 6) << 4);
}

// The dither bytes of four pixels starting at image column x: pixel j gets
// base[row][(x + j) mod 4] times each channel's factor in bytes B, G, R.
__attribute__((target("ssse3"))) __m128i ditherRow4(int x, const uint8_t* baseRow, unsigned fB, unsigned fG,
                                                    unsigned fR) {
    alignas(16) uint8_t bytes[16];
    for (int j = 0; j < 4; ++j) {
        const unsigned b = baseRow[mod4(x + j)];
        bytes[4 * j] = uint8_t(b * fB);
        bytes[4 * j + 1] = uint8_t(b * fG);
        bytes[4 * j + 2] = uint8_t(b * fR);
        bytes[4 * j + 3] = 0;
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

// Four pixels to four bytes in the low dwords (each dword holds its byte).
__attribute__((target("ssse3"))) inline __m128i shiftMask4(__m128i v, const Layout& l) {
    const __m128i r =
        _mm_and_si128(_mm_srl_epi32(v, _mm_cvtsi32_si128(l.rightR)), _mm_set1_epi32(int(l.maskR)));
    const __m128i g =
        _mm_and_si128(_mm_srl_epi32(v, _mm_cvtsi32_si128(l.rightG)), _mm_set1_epi32(int(l.maskG)));
    const __m128i b =
        _mm_and_si128(_mm_srl_epi32(v, _mm_cvtsi32_si128(l.rightB)), _mm_set1_epi32(int(l.maskB)));
    return _mm_and_si128(_mm_or_si128(_mm_or_si128(r, g), b), _mm_set1_epi32(0xFF));
}

__attribute__((target("ssse3"))) inline void store16(uint8_t* d, __m128i a, __m128i b, __m128i c, __m128i e) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, e)));
}

__attribute__((target("ssse3"))) inline __m128i load(const uint8_t* s) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
}

// 16 pixels per step; dither (may be zero) is added to every step's pixels.
__attribute__((target("ssse3"))) size_t shiftMask16(const uint8_t* s, uint8_t* d, size_t count,
                                                    const Layout& l, __m128i dither) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const uint8_t* p = s + 4 * i;
        store16(d + i, shiftMask4(_mm_adds_epu8(load(p), dither), l),
                shiftMask4(_mm_adds_epu8(load(p + 16), dither), l),
                shiftMask4(_mm_adds_epu8(load(p + 32), dither), l),
                shiftMask4(_mm_adds_epu8(load(p + 48), dither), l));
    }
    return i;
}

// 4 pixels per step; the pixels' bytes go to d[0..3].
__attribute__((target("ssse3"))) size_t shiftMask4Steps(const uint8_t* s, uint8_t* d, size_t count,
                                                        const Layout& l, __m128i dither) {
    const __m128i pick = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i bytes = _mm_shuffle_epi8(shiftMask4(_mm_adds_epu8(load(s + 4 * i), dither), l), pick);
        const int four = _mm_cvtsi128_si32(bytes);
        __builtin_memcpy(d + i, &four, 4);
    }
    return i;
}

__attribute__((target("ssse3"))) size_t rgb222Row16(const uint8_t* s, uint8_t* d, size_t width,
                                                    const uint8_t* scaledRow) {
    alignas(16) uint8_t bytes[16];
    for (int j = 0; j < 16; ++j)
        bytes[j] = scaledRow[j / 4];
    const __m128i dither = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i k03 = _mm_set1_epi32(0x03), k0C = _mm_set1_epi32(0x0C), k30 = _mm_set1_epi32(0x30);
    auto four = [&](const uint8_t* p) {
        const __m128i v = _mm_adds_epu8(load(p), dither);
        return _mm_or_si128(
            _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 6), k03), _mm_and_si128(_mm_srli_epi32(v, 12), k0C)),
            _mm_and_si128(_mm_srli_epi32(v, 18), k30));
    };
    size_t i = 0;
    for (; i + 16 <= width; i += 16) {
        const uint8_t* p = s + 4 * i;
        store16(d + i, four(p), four(p + 16), four(p + 32), four(p + 48));
    }
    return i;
}

}  // namespace

void convertBGRA32to8bppColor(const uint8_t* src, uint8_t* dst, size_t count, const Format& format) {
    const Layout l = layoutOf(format);
    size_t i = 0;
    if (cpu().ssse3 && l.vector) i = shiftMask16(src, dst, count, l, _mm_setzero_si128());
    for (; i < count; ++i)
        dst[i] = topBits(src + 4 * i, l);
}

void convertBGRA32toRGB222Dithered(const uint8_t* src, uint8_t* dst, int width, int height, int y0) {
    if (width < 1 || height < 1) return;
    const bool vector = cpu().ssse3 && width >= 16;
    const size_t w = size_t(width);
    for (int row = 0; row < height; ++row) {
        const uint8_t* scaledRow = kBayerMatrix4x4Scaled + 4 * mod4(y0 + row);
        const uint8_t* s = src + 4 * w * size_t(row);
        uint8_t* d = dst + w * size_t(row);
        size_t x = vector ? rgb222Row16(s, d, w, scaledRow) : 0;
        for (; x < w; ++x)
            d[x] = rgb222(s + 4 * x, scaledRow[x & 3]);
    }
}

void convertBGRA32to8bppDithered(const uint8_t* src, uint8_t* dst, int width, int height, int x0, int y0,
                                 const Format& format) {
    if (width < 1 || height < 1) return;
    const Layout l = layoutOf(format);
    const bool vector = cpu().ssse3 && l.vector && width >= 16;
    const size_t w = size_t(width);
    for (int row = 0; row < height; ++row) {
        const uint8_t* baseRow = kBayerMatrix4x4Base + 4 * mod4(y0 + row);
        const uint8_t* s = src + 4 * w * size_t(row);
        uint8_t* d = dst + w * size_t(row);
        size_t x = 0;
        if (vector) {
            // Steps start at multiples of 4 columns, so one register of dither
            // bytes serves every step of the row.
            const __m128i dither = ditherRow4(x0, baseRow, unsigned(l.b.ditherFactor),
                                              unsigned(l.g.ditherFactor), unsigned(l.r.ditherFactor));
            x = shiftMask16(s, d, w, l, dither);
            x += shiftMask4Steps(s + 4 * x, d + x, w - x, l, dither);
        }
        for (; x < w; ++x)
            d[x] = dithered(s + 4 * x, l, baseRow[mod4(x0 + int(x))]);
    }
}

}  // namespace Tavro::ColorSIMD
