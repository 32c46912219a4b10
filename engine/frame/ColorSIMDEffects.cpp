// Effect kernels of ColorSIMD: night (halve or scale every byte, or halve each
// channel), quantise (mask every byte, or per channel) and the colour matrix.
// Byte-wise kernels take 32-byte AVX2 blocks when cpu().avx2 is set, else
// 16-byte SSE2 blocks, then single bytes; the matrix takes four pixels at a
// time with ssse3. Every variant writes the bytes of the per-byte or per-pixel
// rule.

#include "engine/frame/ColorSIMD.h"
#include "engine/frame/Format.h"

#include <bit>
#include <immintrin.h>

namespace Tavro::ColorSIMD {
namespace {

// --- Byte-wise rules: AVX2 blocks, then 16-byte blocks, then single bytes ----

size_t halveBytes16(uint8_t* p, size_t n) {
    const __m128i low7 = _mm_set1_epi8(0x7F);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i* q = reinterpret_cast<__m128i*>(p + i);
        _mm_storeu_si128(q, _mm_and_si128(_mm_srli_epi16(_mm_loadu_si128(q), 1), low7));
    }
    return i;
}

// Unpacking a byte above a zero byte gives b << 8 in a word; the high half of
// (b << 8) * factor is exactly (b * factor) >> 8.
inline __m128i scale16(__m128i v, __m128i factor, __m128i low8) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_and_si128(_mm_mulhi_epu16(_mm_unpacklo_epi8(zero, v), factor), low8);
    const __m128i hi = _mm_and_si128(_mm_mulhi_epu16(_mm_unpackhi_epi8(zero, v), factor), low8);
    return _mm_packus_epi16(lo, hi);
}

size_t scaleBytes16(uint8_t* p, size_t n, uint16_t factor) {
    const __m128i f = _mm_set1_epi16(short(factor));
    const __m128i low8 = _mm_set1_epi16(0xFF);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i* q = reinterpret_cast<__m128i*>(p + i);
        _mm_storeu_si128(q, scale16(_mm_loadu_si128(q), f, low8));
    }
    return i;
}

size_t maskBytes16(uint8_t* p, size_t n, uint8_t mask) {
    const __m128i m = _mm_set1_epi8(char(mask));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i* q = reinterpret_cast<__m128i*>(p + i);
        _mm_storeu_si128(q, _mm_and_si128(_mm_loadu_si128(q), m));
    }
    return i;
}

void halveBytes(uint8_t* p, size_t n) {
    size_t i = cpu().avx2 ? x86::halveBytesAVX2(p, n) : 0;
    i += halveBytes16(p + i, n - i);
    for (; i < n; ++i)
        p[i] = uint8_t(p[i] >> 1);
}

void scaleBytes(uint8_t* p, size_t n, uint16_t factor) {
    size_t i = cpu().avx2 ? x86::scaleBytesQ8AVX2(p, n, factor) : 0;
    i += scaleBytes16(p + i, n - i, factor);
    for (; i < n; ++i)
        p[i] = uint8_t((unsigned(factor) * p[i]) >> 8);
}

void maskBytes(uint8_t* p, size_t n, uint8_t mask) {
    size_t i = cpu().avx2 ? x86::maskBytesAVX2(p, n, mask) : 0;
    i += maskBytes16(p + i, n - i, mask);
    for (; i < n; ++i)
        p[i] &= mask;
}

// Channel masks (maximum << shift) of a format, cut to the pixel width.
struct ChannelMasks {
    uint32_t r, g, b;
};

ChannelMasks masksOf(const Format& f) {
    auto one = [](uint32_t max, unsigned shift) { return shift < 32 ? max << shift : 0u; };
    return {one(f.redMax, f.redShift), one(f.greenMax, f.greenShift), one(f.blueMax, f.blueShift)};
}

inline uint32_t halveChannels(uint32_t p, const ChannelMasks& k) {
    return (((p & k.r) >> 1) & k.r) | (((p & k.g) >> 1) & k.g) | (((p & k.b) >> 1) & k.b);
}

// Red and green quantisation by bit count.
unsigned quantiseRG(unsigned v, int n) {
    if (n >= 6) return v & 0xFC;
    if (n >= 4) return v & 0xFE;
    if (n == 3) return v >= 6 ? 7 : (v & 0xFE);
    return v;
}

// --- Colour matrix -------------------------------------------------------------

// 0 at or below 0 (or not a number), 255 at or above 255, else nearest, ties to even.
inline uint8_t clampRound(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    // Same conversion as the vector steps: nearest, ties to even.
    return uint8_t(_mm_cvtss_si32(_mm_set_ss(v)));
}

// Clamps four results the same way: max(v, 0) yields 0 for NaN because the
// second operand is returned when either is NaN; conversion rounds to
// nearest-even under the default rounding mode.
__attribute__((target("ssse3"))) inline __m128i clampRound4(__m128 v) {
    const __m128 c = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    return _mm_cvtps_epi32(c);
}

struct Channels4 {
    __m128 r, g, b;
};

__attribute__((target("ssse3"))) inline Channels4 load4(const uint8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low8 = _mm_set1_epi32(0xFF);
    return {_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, 16), low8)),
            _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, 8), low8)),
            _mm_cvtepi32_ps(_mm_and_si128(v, low8))};
}

__attribute__((target("ssse3"))) inline void store4(uint8_t* p, __m128i r, __m128i g, __m128i b) {
    __m128i* q = reinterpret_cast<__m128i*>(p);
    const __m128i fourth = _mm_and_si128(_mm_loadu_si128(q), _mm_set1_epi32(int(0xFF000000u)));
    const __m128i out =
        _mm_or_si128(_mm_or_si128(fourth, _mm_slli_epi32(r, 16)), _mm_or_si128(_mm_slli_epi32(g, 8), b));
    _mm_storeu_si128(q, out);
}

// The four-pixel form adds in the per-pixel order, so both give the same bytes.
__attribute__((target("ssse3"))) size_t matrixSSSE3(uint8_t* p, size_t count, const ColorMatrix& m) {
    __m128 w[12];
    for (int k = 0; k < 12; ++k)
        w[k] = _mm_set1_ps(m.m[k]);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const Channels4 c = load4(p + 4 * i);
        auto row = [&](int k) {
            return _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(w[k], c.r), _mm_mul_ps(w[k + 1], c.g)),
                                         _mm_mul_ps(w[k + 2], c.b)),
                              w[k + 3]);
        };
        store4(p + 4 * i, clampRound4(row(0)), clampRound4(row(4)), clampRound4(row(8)));
    }
    return i;
}

__attribute__((target("ssse3"))) size_t scaleSSSE3(uint8_t* p, size_t count, float red, float green,
                                                   float blue) {
    const __m128 fr = _mm_set1_ps(red);
    const __m128 fg = _mm_set1_ps(green);
    const __m128 fb = _mm_set1_ps(blue);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const Channels4 c = load4(p + 4 * i);
        store4(p + 4 * i, clampRound4(_mm_mul_ps(c.r, fr)), clampRound4(_mm_mul_ps(c.g, fg)),
               clampRound4(_mm_mul_ps(c.b, fb)));
    }
    return i;
}

}  // namespace

namespace x86 {

__attribute__((target("avx2"))) size_t halveBytesAVX2(uint8_t* bytes, size_t byteCount) {
    const __m256i low7 = _mm256_set1_epi8(0x7F);
    size_t i = 0;
    for (; i + 64 <= byteCount; i += 64) {
        __m256i* q = reinterpret_cast<__m256i*>(bytes + i);
        const __m256i a = _mm256_loadu_si256(q);
        const __m256i b = _mm256_loadu_si256(q + 1);
        _mm256_storeu_si256(q, _mm256_and_si256(_mm256_srli_epi16(a, 1), low7));
        _mm256_storeu_si256(q + 1, _mm256_and_si256(_mm256_srli_epi16(b, 1), low7));
    }
    for (; i + 32 <= byteCount; i += 32) {
        __m256i* q = reinterpret_cast<__m256i*>(bytes + i);
        _mm256_storeu_si256(q, _mm256_and_si256(_mm256_srli_epi16(_mm256_loadu_si256(q), 1), low7));
    }
    return i;
}

__attribute__((target("avx2"))) static inline __m256i scale32(__m256i v, __m256i factor, __m256i low8) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_and_si256(_mm256_mulhi_epu16(_mm256_unpacklo_epi8(zero, v), factor), low8);
    const __m256i hi = _mm256_and_si256(_mm256_mulhi_epu16(_mm256_unpackhi_epi8(zero, v), factor), low8);
    // Unpack and pack both work within 128-bit lanes, so the byte order is kept.
    return _mm256_packus_epi16(lo, hi);
}

__attribute__((target("avx2"))) size_t scaleBytesQ8AVX2(uint8_t* bytes, size_t byteCount, uint16_t factor) {
    const __m256i f = _mm256_set1_epi16(short(factor));
    const __m256i low8 = _mm256_set1_epi16(0xFF);
    size_t i = 0;
    for (; i + 64 <= byteCount; i += 64) {
        __m256i* q = reinterpret_cast<__m256i*>(bytes + i);
        const __m256i a = _mm256_loadu_si256(q);
        const __m256i b = _mm256_loadu_si256(q + 1);
        _mm256_storeu_si256(q, scale32(a, f, low8));
        _mm256_storeu_si256(q + 1, scale32(b, f, low8));
    }
    for (; i + 32 <= byteCount; i += 32) {
        __m256i* q = reinterpret_cast<__m256i*>(bytes + i);
        _mm256_storeu_si256(q, scale32(_mm256_loadu_si256(q), f, low8));
    }
    return i;
}

__attribute__((target("avx2"))) size_t maskBytesAVX2(uint8_t* bytes, size_t byteCount, uint8_t mask) {
    const __m256i m = _mm256_set1_epi8(char(mask));
    size_t i = 0;
    for (; i + 64 <= byteCount; i += 64) {
        __m256i* q = reinterpret_cast<__m256i*>(bytes + i);
        _mm256_storeu_si256(q, _mm256_and_si256(_mm256_loadu_si256(q), m));
        _mm256_storeu_si256(q + 1, _mm256_and_si256(_mm256_loadu_si256(q + 1), m));
    }
    for (; i + 32 <= byteCount; i += 32) {
        __m256i* q = reinterpret_cast<__m256i*>(bytes + i);
        _mm256_storeu_si256(q, _mm256_and_si256(_mm256_loadu_si256(q), m));
    }
    return i;
}

}  // namespace x86

void applyNightMode32(uint8_t* pixels, size_t count) {
    halveBytes(pixels, 4 * count);
}
void applyNightMode24(uint8_t* pixels, size_t count) {
    halveBytes(pixels, 3 * count);
}
void applyNightMode8(uint8_t* pixels, size_t count) {
    halveBytes(pixels, count);
}

void applyNightMode32Scaled(uint8_t* pixels, size_t count, uint16_t factor) {
    scaleBytes(pixels, 4 * count, factor);
}
void applyNightMode24Scaled(uint8_t* pixels, size_t count, uint16_t factor) {
    scaleBytes(pixels, 3 * count, factor);
}
void applyNightMode8Scaled(uint8_t* pixels, size_t count, uint16_t factor) {
    scaleBytes(pixels, count, factor);
}

void applyNightMode16(uint8_t* pixels, size_t count, const Format& format) {
    const ChannelMasks k = masksOf(format);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t p = uint32_t(pixels[2 * i]) | uint32_t(pixels[2 * i + 1]) << 8;
        const uint32_t q = halveChannels(p, k);
        pixels[2 * i] = uint8_t(q);
        pixels[2 * i + 1] = uint8_t(q >> 8);
    }
}

void applyNightMode8Color(uint8_t* pixels, size_t count, const Format& format) {
    const ChannelMasks k = masksOf(format);
    for (size_t i = 0; i < count; ++i)
        pixels[i] = uint8_t(halveChannels(pixels[i], k));
}

void applyQuantize32(uint8_t* pixels, size_t count) {
    maskBytes(pixels, 4 * count, 0xFC);
}
void applyQuantize24(uint8_t* pixels, size_t count) {
    maskBytes(pixels, 3 * count, 0xFC);
}
void applyQuantize8(uint8_t* pixels, size_t count) {
    maskBytes(pixels, count, 0xFC);
}

void applyQuantize8Color(uint8_t* pixels, size_t count, const Format& format) {
    const unsigned rs = format.redShift, gs = format.greenShift, bs = format.blueShift;
    const unsigned rm = format.redMax, gm = format.greenMax, bm = format.blueMax;
    const int nR = int(std::bit_width(rm)), nG = int(std::bit_width(gm)), nB = int(std::bit_width(bm));
    // Shifts of 32 or more would be undefined; such a channel reads as 0.
    auto channel = [](unsigned p, unsigned shift, unsigned max) {
        return shift < 32 ? (p >> shift) & max : 0u;
    };
    auto place = [](unsigned v, unsigned shift) { return shift < 32 ? v << shift : 0u; };
    for (size_t i = 0; i < count; ++i) {
        const unsigned p = pixels[i];
        unsigned r = channel(p, rs, rm), g = channel(p, gs, gm), b = channel(p, bs, bm);
        const unsigned diff = r > g ? r - g : g - r;
        const bool nearGrey = diff <= 1 && (r != 0 || g != 0 || b == 0);
        r = quantiseRG(r, nR);
        g = quantiseRG(g, nG);
        if (nB >= 6) {
            b &= 0xFC;
        } else if (nB >= 4) {
            b &= 0xFE;
        } else if (nB == 2 && nearGrey) {
            if (r == 0 && g == 0)
                b = 0;
            else if (r == 7 && g == 7)
                b = 3;
            else
                b = b < 2 ? 1 : 2;
        }
        pixels[i] = uint8_t(place(r, rs) | place(g, gs) | place(b, bs));
    }
}

void applyColorMatrix32(uint8_t* pixels, size_t count, const ColorMatrix& matrix) {
    const float* m = matrix.m;
    size_t i = cpu().ssse3 ? matrixSSSE3(pixels, count, matrix) : 0;
    for (; i < count; ++i) {
        uint8_t* p = pixels + 4 * i;
        const float r = p[2], g = p[1], b = p[0];
        const float nr = ((m[0] * r + m[1] * g) + m[2] * b) + m[3];
        const float ng = ((m[4] * r + m[5] * g) + m[6] * b) + m[7];
        const float nb = ((m[8] * r + m[9] * g) + m[10] * b) + m[11];
        p[2] = clampRound(nr);
        p[1] = clampRound(ng);
        p[0] = clampRound(nb);
    }
}

void applyColorMatrixScale32(uint8_t* pixels, size_t count, float red, float green, float blue) {
    size_t i = cpu().ssse3 ? scaleSSSE3(pixels, count, red, green, blue) : 0;
    for (; i < count; ++i) {
        uint8_t* p = pixels + 4 * i;
        p[2] = clampRound(p[2] * red);
        p[1] = clampRound(p[1] * green);
        p[0] = clampRound(p[0] * blue);
    }
}

}  // namespace Tavro::ColorSIMD
