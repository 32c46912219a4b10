// Conversion kernels from the capture layout, the grey-channel rule and the
// cursor alpha mask. Each kernel runs its vector steps first (chosen by cpu())
// and finishes the remaining pixels with its per-pixel rule, which is the
// reference every vector step matches byte for byte.

#include "engine/frame/ColorSIMD.h"

#include <immintrin.h>

namespace Tavro::ColorSIMD {
namespace {

// --- Per-pixel rules --------------------------------------------------------

void rgb24Scalar(const uint8_t* s, uint8_t* d, size_t first, size_t end) {
    // first and end are pixel indices into the whole run, so callers pass the unadvanced pointers
    // together with the number of pixels the vector steps finished. With first = 16 the loop
    // resumes at source byte 64 and destination byte 48. If first equals end, nothing is written.
    for (size_t i = first; i < end; ++i) {
        d[3 * i] = s[4 * i + 2];
        d[3 * i + 1] = s[4 * i + 1];
        d[3 * i + 2] = s[4 * i];
    }
}

// Keeps the order of the three colour bytes and drops the fourth, so pixels shrink from a stride
// of 4 to a stride of 3.
void bgr24Scalar(const uint8_t* s, uint8_t* d, size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
        d[3 * i] = s[4 * i];
        d[3 * i + 1] = s[4 * i + 1];
        d[3 * i + 2] = s[4 * i + 2];
    }
}

// Each output byte holds a six-bit value in its low bits, 0 to 63, with the top two bits clear:
// 255 becomes 63 and 3 becomes 0.
void rgb666Scalar(const uint8_t* s, uint8_t* d, size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
        d[3 * i] = uint8_t(s[4 * i + 2] >> 2);
        d[3 * i + 1] = uint8_t(s[4 * i + 1] >> 2);
        d[3 * i + 2] = uint8_t(s[4 * i] >> 2);
    }
}

// Swaps bytes 0 and 2 and carries byte 3 over unchanged. Source and destination must be separate
// buffers here, because output byte 0 is stored before source byte 0 is read for output byte 2.
void rgba32Scalar(const uint8_t* s, uint8_t* d, size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
        d[4 * i] = s[4 * i + 2];
        d[4 * i + 1] = s[4 * i + 1];
        d[4 * i + 2] = s[4 * i];
        d[4 * i + 3] = s[4 * i + 3];
    }
}

void rgb565Scalar(const uint8_t* s, uint8_t* d, size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
        // The low bits of each channel are cut off, not rounded. Bytes 0x10, 0x80, 0xFF give 31 <<
        // 11 | 32 << 5 | 2 = 0xFC02, which is stored low byte first as 02 FC whatever the host's
        // byte order.
        const unsigned v =
            unsigned(s[4 * i + 2] >> 3) << 11 | unsigned(s[4 * i + 1] >> 2) << 5 | unsigned(s[4 * i] >> 3);
        d[2 * i] = uint8_t(v);
        d[2 * i + 1] = uint8_t(v >> 8);
    }
}

void rgb555Scalar(const uint8_t* s, uint8_t* d, size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
        // Green loses three bits here instead of two, so the value fits in 15 bits and the top bit
        // stays 0: a white pixel becomes 0x7FFF.
        const unsigned v =
            unsigned(s[4 * i + 2] >> 3) << 10 | unsigned(s[4 * i + 1] >> 3) << 5 | unsigned(s[4 * i] >> 3);
        d[2 * i] = uint8_t(v);
        d[2 * i + 1] = uint8_t(v >> 8);
    }
}

// Weights of bytes 0, 1, 2 of a pixel; they sum to 256.
template <unsigned W0, unsigned W1, unsigned W2>
void greyScalar(const uint8_t* s, uint8_t* d, size_t first, size_t end) {
    // Since the weights sum to 256, three bytes of 255 give exactly 255 and the cast can't
    // overflow. The shift truncates: with weights 29, 150, 77 and bytes 0, 0, 255 the sum is 19635
    // and the result 76.
    for (size_t i = first; i < end; ++i) {
        d[i] = uint8_t((W0 * s[4 * i] + W1 * s[4 * i + 1] + W2 * s[4 * i + 2]) >> 8);
    }
}

// Writes mask bytes first / 8 up to the one holding pixel count - 1, so the mask needs (count + 7)
// / 8 bytes. Unlike the colour rules it takes the total count, which also bounds the last, partly
// filled byte.
void alphaMaskScalar(const uint8_t* s, size_t first, size_t count, uint8_t threshold, uint8_t* mask) {
    // first is a multiple of 8: each mask byte is built whole, unused bits 0.
    for (size_t byte = first / 8; byte * 8 < count; ++byte) {
        uint8_t bits = 0;
        for (size_t i = byte * 8; i < byte * 8 + 8 && i < count; ++i) {
            // The leftmost pixel goes to the highest bit: pixel 10 is bit 0x20 of mask byte 1. The
            // comparison includes equality, so a threshold of 0 sets the bit of every pixel.
            if (s[4 * i + 3] >= threshold) bits |= uint8_t(0x80u >> (i % 8));
        }
        mask[byte] = bits;
    }
}

// --- SSSE3 steps --------------------------------------------------------------

// Packs the low three bytes of each pixel of four registers (already shuffled
// to 12 bytes at the bottom) into 48 contiguous bytes.
__attribute__((target("ssse3"))) inline void store48(uint8_t* d, __m128i a, __m128i b, __m128i c, __m128i e) {
    // The top four bytes of each input must be zero, since neighbours are joined with OR and stray
    // bits would leak into the next pixels. The three stores hold a's 12 bytes and b's first 4,
    // b's last 8 and c's first 8, then c's last 4 and e's 12.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                     _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                     _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
}

// 16 pixels per step into 3-byte pixels picked by the shuffle; returns the
// number of pixels done. shiftTwo: every byte >> 2 (RGB666).
__attribute__((target("ssse3"))) size_t to24SSSE3(const uint8_t* s, uint8_t* d, size_t count, __m128i shuffle,
                                                  bool shiftTwo) {
    const __m128i low6 = _mm_set1_epi8(0x3F);
    size_t i = 0;
    // A step reads 64 bytes and writes 48, and it runs only when 16 whole pixels remain, so
    // neither buffer is overrun. The caller finishes the 0 to 15 pixels left.
    for (; i + 16 <= count; i += 16) {
        __m128i p[4];
        for (int k = 0; k < 4; ++k) {
            p[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i + 16 * k)),
                                    shuffle);
            // There is no byte-wise shift, so the 16-bit shift moves the low two bits of each
            // upper byte into the top of the byte below it. The mask removes them and leaves the
            // same value as a shift of a single byte.
            if (shiftTwo) p[k] = _mm_and_si128(_mm_srli_epi16(p[k], 2), low6);
        }
        store48(d + 3 * i, p[0], p[1], p[2], p[3]);
    }
    return i;
}

// Handles four pixels per step and returns a multiple of 4. The -1 entries of the 3-byte shuffles
// are absent because byte 3 of each pixel is kept.
__attribute__((target("ssse3"))) size_t rgba32SSSE3(const uint8_t* s, uint8_t* d, size_t count) {
    const __m128i swap = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), _mm_shuffle_epi8(v, swap));
    }
    return i;
}

// 8 pixels per step into 16-bit pixels: (v >> rs) & rm | (v >> gs) & gm | (v >> bs) & bm
// on the whole 32-bit pixel v.
template <int RS, unsigned RM, int GS, unsigned GM, int BS, unsigned BM>
__attribute__((target("ssse3"))) size_t to16SSSE3(const uint8_t* s, uint8_t* d, size_t count) {
    const __m128i rm = _mm_set1_epi32(int(RM));
    const __m128i gm = _mm_set1_epi32(int(GM));
    const __m128i bm = _mm_set1_epi32(int(BM));
    // Gathers the low half of each 32-bit result by shuffling. A signed pack would saturate values
    // from 0x8000 up, which occur in 565 whenever the top bit of red is set.
    const __m128i low16 = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i out[2];
        for (int k = 0; k < 2; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i + 16 * k));
            // Loaded little-endian, v has byte 0 in bits 0-7, byte 1 in bits 8-15 and byte 2 in
            // bits 16-23. For 565, a shift by 8 takes bits 19-23 to 11-15, a shift by 5 takes bits
            // 10-15 to 5-10, and a shift by 3 takes bits 3-7 to 0-4. The masks discard the low
            // channel bits and the fourth byte.
            const __m128i w = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, RS), rm),
                                                        _mm_and_si128(_mm_srli_epi32(v, GS), gm)),
                                           _mm_and_si128(_mm_srli_epi32(v, BS), bm));
            out[k] = _mm_shuffle_epi8(w, low16);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), _mm_unpacklo_epi64(out[0], out[1]));
    }
    return i;
}

// 16 pixels per step of a weighted grey: bytes 0, 1, 2 weighted W0, W1, W2,
// summed in 32 bits, >> 8.
template <short W0, short W1, short W2>
__attribute__((target("ssse3"))) size_t greySSSE3(const uint8_t* s, uint8_t* d, size_t count) {
    const __m128i zero = _mm_setzero_si128();
    // The zero in each fourth place keeps byte 3 of the pixel out of the sum.
    const __m128i weights = _mm_setr_epi16(W0, W1, W2, 0, W0, W1, W2, 0);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i sums[4];
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i + 16 * k));
            // Widening to words lets madd form two 32-bit sums per pixel: bytes 0 and 1 weighted
            // together, and byte 2 weighted alone.
            const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights);
            const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights);
            // The horizontal add joins the two partial sums of each pixel and keeps pixel order,
            // with the two pixels of lo before the two of hi.
            sums[k] = _mm_srli_epi32(_mm_hadd_epi32(lo, hi), 8);
        }
        // Both packs saturate, but the values are at most 255 after the shift, so they pass
        // through unchanged and in order.
        const __m128i words0 = _mm_packs_epi32(sums[0], sums[1]);
        const __m128i words1 = _mm_packs_epi32(sums[2], sums[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(words0, words1));
    }
    return i;
}

// Four pixels per step of the grey-channel rule.
__attribute__((target("ssse3"))) size_t grayChannelsSSSE3(const uint8_t* s, uint8_t* d, size_t count,
                                                          bool red, bool green, bool blue) {
    const __m128i weights = _mm_setr_epi8(1, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1, 0);
    const __m128i ones = _mm_set1_epi16(1);
    // Copies the low byte of each 32-bit grey into bytes 0, 1 and 2 of its pixel and zeroes byte
    // 3, which the alpha constant then fills.
    const __m128i spread = _mm_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1);
    // The mask follows the little-endian pixel: blue is byte 0, green byte 1, red byte 2. A
    // cleared flag makes its channel 0 instead of leaving the source value there.
    const int keep = (blue ? 0xFF : 0) | (green ? 0xFF00 : 0) | (red ? 0xFF0000 : 0);
    const __m128i keepMask = _mm_set1_epi32(keep);
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i));
        // B + 2G and R per pixel as words, then their sum per pixel as a dword.
        const __m128i sum = _mm_madd_epi16(_mm_maddubs_epi16(v, weights), ones);
        // The sum is at most 255 + 510 + 255 = 1020, so the grey fits in the low byte of its
        // dword, the one spread picks up.
        const __m128i g = _mm_srli_epi32(sum, 2);
        const __m128i out = _mm_or_si128(_mm_and_si128(_mm_shuffle_epi8(g, spread), keepMask), alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), out);
    }
    return i;
}

// 16 pixels per step: the fourth bytes gathered so that the sign mask of the
// comparison puts pixel 0 in the top bit of the first mask byte.
__attribute__((target("ssse3"))) size_t alphaMaskSSSE3(const uint8_t* s, size_t count, uint8_t threshold,
                                                       uint8_t* mask) {
    // movemask takes bit n from byte n, so the pixels are placed in reverse within each group of
    // eight. g0 puts pixels 0-3 in bytes 7 to 4 and g1 puts pixels 4-7 in bytes 3 to 0; g2 and g3
    // do the same for pixels 8-15 in the upper half. The -1 entries give zeros, which lets the
    // four parts be merged with OR.
    const __m128i g0 = _mm_setr_epi8(-1, -1, -1, -1, 15, 11, 7, 3, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i g1 = _mm_setr_epi8(15, 11, 7, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i g2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 15, 11, 7, 3);
    const __m128i g3 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 15, 11, 7, 3, -1, -1, -1, -1);
    const __m128i t = _mm_set1_epi8(char(threshold));
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i* p = reinterpret_cast<const __m128i*>(s + 4 * i);
        const __m128i a = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(p), g0),
                                                    _mm_shuffle_epi8(_mm_loadu_si128(p + 1), g1)),
                                       _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(p + 2), g2),
                                                    _mm_shuffle_epi8(_mm_loadu_si128(p + 3), g3)));
        // Unsigned a >= t  <=>  max(a, t) == a.
        const int bits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(a, t), a));
        // i is a multiple of 16 here, so each step fills two whole mask bytes and no byte is
        // shared between steps.
        mask[i / 8] = uint8_t(bits);
        mask[i / 8 + 1] = uint8_t(bits >> 8);
    }
    return i;
}

// --- Any 16-bit layout ---------------------------------------------------------

inline uint32_t scaled16(uint32_t c, uint32_t max, uint32_t shift) {
    // Adding 127 rounds to the nearest step instead of truncating: c = 128 with max = 31 gives
    // 4095 / 255 = 16. An input of 255 reaches max exactly, and a max of 0 yields 0, so a channel
    // without bits adds nothing.
    return ((c * max + 127) / 255) << shift;
}

void layout16Scalar(const uint8_t* s, uint8_t* d, size_t first, size_t end, const Layout16& l) {
    for (size_t i = first; i < end; ++i) {
        const uint8_t* p = s + 4 * i;
        const uint32_t v = scaled16(p[2], l.redMax, l.redShift) | scaled16(p[1], l.greenMax, l.greenShift) |
                           scaled16(p[0], l.blueMax, l.blueShift);
        // With swap set the high byte goes first, otherwise the low byte does.
        d[2 * i] = uint8_t(l.swap ? v >> 8 : v);
        d[2 * i + 1] = uint8_t(l.swap ? v : v >> 8);
    }
}

// c * max + 127 (at most 65,152) divided by 255 in 16-bit lanes:
// (t + 1 + (t >> 8)) >> 8 equals t / 255 for every t up to 65,152.
__attribute__((target("sse2"))) inline __m128i channel16(__m128i c, __m128i max, __m128i shift) {
    // The 16-bit lanes hold the product only while max is at most 255; a larger maximum would wrap
    // and differ from scaled16.
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(c, max), _mm_set1_epi16(127));
    const __m128i q =
        _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, _mm_set1_epi16(1)), _mm_srli_epi16(t, 8)), 8);
    return _mm_sll_epi16(q, shift);
}

// 8 pixels per step.
__attribute__((target("sse2"))) size_t layout16SSE2(const uint8_t* s, uint8_t* d, size_t count,
                                                    const Layout16& l) {
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    const __m128i rm = _mm_set1_epi16(short(l.redMax)), gm = _mm_set1_epi16(short(l.greenMax)),
                  bm = _mm_set1_epi16(short(l.blueMax));
    // The shift counts are known only at run time, so they sit in the low part of a register, the
    // form that _mm_sll_epi16 takes for all its lanes.
    const __m128i rs = _mm_cvtsi32_si128(l.redShift), gs = _mm_cvtsi32_si128(l.greenShift),
                  bs = _mm_cvtsi32_si128(l.blueShift);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i + 16));
        // Masking to one byte before the signed pack keeps values at or below 255, so saturation
        // can't alter them. The result is eight words in pixel order.
        const __m128i b = _mm_packs_epi32(_mm_and_si128(v0, byteMask), _mm_and_si128(v1, byteMask));
        const __m128i g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(v0, 8), byteMask),
                                          _mm_and_si128(_mm_srli_epi32(v1, 8), byteMask));
        const __m128i r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(v0, 16), byteMask),
                                          _mm_and_si128(_mm_srli_epi32(v1, 16), byteMask));
        __m128i w =
            _mm_or_si128(_mm_or_si128(channel16(r, rm, rs), channel16(g, gm, gs)), channel16(b, bm, bs));
        // Exchanges the two bytes of each word, matching the swapped stores of layout16Scalar.
        if (l.swap) w = _mm_or_si128(_mm_slli_epi16(w, 8), _mm_srli_epi16(w, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), w);
    }
    return i;
}

// The arithmetic of channel16 on sixteen lanes, with the same limit of 255 on max. The shift count
// stays in a 128-bit register, as the instruction requires.
__attribute__((target("avx2"))) inline __m256i channel16x2(__m256i c, __m256i max, __m128i shift) {
    const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(c, max), _mm256_set1_epi16(127));
    const __m256i q = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1)), _mm256_srli_epi16(t, 8)), 8);
    return _mm256_sll_epi16(q, shift);
}

// 16 pixels per step. packs works within 128-bit lanes, so the two source
// vectors are taken as pixels 0-3, 8-11 and 4-7, 12-15, which packs back in order.
__attribute__((target("avx2"))) size_t layout16AVX2(const uint8_t* s, uint8_t* d, size_t count,
                                                    const Layout16& l) {
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    const __m256i rm = _mm256_set1_epi16(short(l.redMax)), gm = _mm256_set1_epi16(short(l.greenMax)),
                  bm = _mm256_set1_epi16(short(l.blueMax));
    const __m128i rs = _mm_cvtsi32_si128(l.redShift), gs = _mm_cvtsi32_si128(l.greenShift),
                  bs = _mm_cvtsi32_si128(l.blueShift);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i* p = reinterpret_cast<const __m128i*>(s + 4 * i);
        // The first argument of _mm256_set_m128i is the high half, so p + 2 (pixels 8-11) lands
        // above p (pixels 0-3).
        const __m256i v0 = _mm256_set_m128i(_mm_loadu_si128(p + 2), _mm_loadu_si128(p));
        const __m256i v1 = _mm256_set_m128i(_mm_loadu_si128(p + 3), _mm_loadu_si128(p + 1));
        const __m256i b = _mm256_packs_epi32(_mm256_and_si256(v0, byteMask), _mm256_and_si256(v1, byteMask));
        const __m256i g = _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(v0, 8), byteMask),
                                             _mm256_and_si256(_mm256_srli_epi32(v1, 8), byteMask));
        const __m256i r = _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(v0, 16), byteMask),
                                             _mm256_and_si256(_mm256_srli_epi32(v1, 16), byteMask));
        __m256i w = _mm256_or_si256(_mm256_or_si256(channel16x2(r, rm, rs), channel16x2(g, gm, gs)),
                                    channel16x2(b, bm, bs));
        if (l.swap) w = _mm256_or_si256(_mm256_slli_epi16(w, 8), _mm256_srli_epi16(w, 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * i), w);
    }
    // Clears the upper register halves before returning, because SSE code such as layout16SSE2 may
    // run next and mixing the two can be slow on some processors.
    _mm256_zeroupper();
    return i;
}

}  // namespace

namespace x86 {

// Must be called only on a processor with AVX2, which convertBGRA32toRGBA32 checks through cpu().
// Returns a multiple of 8 and leaves the rest to the caller.
__attribute__((target("avx2"))) size_t bgra2rgba32AVX2(const uint8_t* src, uint8_t* dst, size_t count) {
    // The pattern is written twice because the 256-bit shuffle works inside each 128-bit half with
    // indices 0 to 15. No pixel straddles the halves, so nothing has to cross.
    const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6,
                                          5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), _mm256_shuffle_epi8(v, swap));
    }
    return i;
}

}  // namespace x86

namespace scalarref {

// Computes the grey before storing any byte of the pixel, so src and dst may be the same buffer.
// Bytes 10, 20, 30 give 80 >> 2 = 20. With all three flags false the pixel becomes 0, 0, 0, 255.
void grayChannels(const uint8_t* src, uint8_t* dst, size_t first, size_t end, bool red, bool green,
                  bool blue) {
    for (size_t i = first; i < end; ++i) {
        const uint8_t g = uint8_t((src[4 * i] + 2 * src[4 * i + 1] + src[4 * i + 2]) >> 2);
        dst[4 * i] = blue ? g : 0;
        dst[4 * i + 1] = green ? g : 0;
        dst[4 * i + 2] = red ? g : 0;
        dst[4 * i + 3] = 255;
    }
}

}  // namespace scalarref

void convertBGRA32toRGB24(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t done = 0;
    if (cpu().ssse3 && count >= 16) {
        // The shuffle reverses the three colour bytes of each pixel, and its four trailing -1
        // entries provide the zero top bytes that store48 depends on.
        done = to24SSSE3(src, dst, count,
                         _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1), false);
    }
    rgb24Scalar(src, dst, done, count);
}

void convertBGRA32toBGR24(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t done = 0;
    if (cpu().ssse3 && count >= 16) {
        // Same packing with the colour bytes left in source order.
        done = to24SSSE3(src, dst, count,
                         _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1), false);
    }
    bgr24Scalar(src, dst, done, count);
}

void convertBGRA32toRGB666(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t done = 0;
    if (cpu().ssse3 && count >= 16) {
        // Uses the byte order of the RGB24 conversion; the final true adds the shift to six bits.
        done = to24SSSE3(src, dst, count,
                         _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1), true);
    }
    rgb666Scalar(src, dst, done, count);
}

void convertBGRA32toRGBA32(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t done = 0;
    const CpuFeatures& f = cpu();
    if (f.avx2) done = x86::bgra2rgba32AVX2(src, dst, count);
    // The SSSE3 step gets advanced pointers and returns only its own count, hence the +=. For 15
    // pixels AVX2 does 8, this step 4 and the scalar rule 3. No minimum count is tested, as each
    // loop does nothing when too few pixels remain.
    if (f.ssse3) done += rgba32SSSE3(src + 4 * done, dst + 4 * done, count - done);
    rgba32Scalar(src, dst, done, count);
}

void convertBGRA32toRGB565(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t done = 0;
    // Red, green and blue each pass a right shift and the mask of their final position, equal to
    // the 5-6-5 packing in rgb565Scalar.
    if (cpu().ssse3 && count >= 8) done = to16SSSE3<8, 0xF800, 5, 0x07E0, 3, 0x001F>(src, dst, count);
    rgb565Scalar(src, dst, done, count);
}

void convertBGRA32toRGB555(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t done = 0;
    // Red and green shift one bit further than in 565, because green has only five bits and red
    // therefore starts at bit 10.
    if (cpu().ssse3 && count >= 8) done = to16SSSE3<9, 0x7C00, 6, 0x03E0, 3, 0x001F>(src, dst, count);
    rgb555Scalar(src, dst, done, count);
}

void convertBGRA32to16(const uint8_t* src, uint8_t* dst, size_t count, const Layout16& layout) {
    size_t done = 0;
    if (cpu().avx2 && count >= 16) done = layout16AVX2(src, dst, count, layout);
    // Takes over after AVX2 or does all the vector work without it, needing only SSE2. The
    // destination advances by two bytes per pixel: 27 pixels split into 16, 8 and 3 with AVX2, or
    // 24 and 3 without.
    if (count - done >= 8) done += layout16SSE2(src + 4 * done, dst + 2 * done, count - done, layout);
    layout16Scalar(src, dst, done, count, layout);
}

void convertBGRA32toGrayscale8_255(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t done = 0;
    // Byte 0 is blue in this layout, so it gets the smallest weight, 29. Vector and scalar calls
    // must carry the same three weights, or the tail of a run would differ in brightness.
    if (cpu().ssse3 && count >= 16) done = greySSSE3<29, 150, 77>(src, dst, count);
    greyScalar<29, 150, 77>(src, dst, done, count);
}

void convertRGBA32toGrayscale8_255(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t done = 0;
    // The weights are mirrored because red comes first here, so a colour yields the same grey from
    // either layout.
    if (cpu().ssse3 && count >= 16) done = greySSSE3<77, 150, 29>(src, dst, count);
    greyScalar<77, 150, 29>(src, dst, done, count);
}

void grayChannels(const uint8_t* src, uint8_t* dst, size_t count, bool red, bool green, bool blue) {
    size_t done = 0;
    // The vector step returns a multiple of 4, and the reference rule completes the last 0 to 3
    // pixels from that index.
    if (cpu().ssse3) done = grayChannelsSSSE3(src, dst, count, red, green, blue);
    scalarref::grayChannels(src, dst, done, count, red, green, blue);
}

void alphaMaskBGRA(const uint8_t* src, size_t count, uint8_t threshold, uint8_t* mask) {
    size_t done = 0;
    // The count returned is a multiple of 16, which meets alphaMaskScalar's need for a multiple of
    // 8. For 20 pixels this fills mask bytes 0 and 1, and the scalar rule builds byte 2 with
    // pixels 16-19 in its top four bits.
    if (cpu().ssse3 && count >= 16) done = alphaMaskSSSE3(src, count, threshold, mask);
    alphaMaskScalar(src, done, count, threshold, mask);
}

}  // namespace Tavro::ColorSIMD
