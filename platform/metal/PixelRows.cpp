/*
 * Converts, scales and compares rows of 4-byte pixels, with one inner loop for each operation. The
 * scalar loops define the results; the SSE2 and AVX2 loops must give the same bytes, take whole
 * blocks, and hand the leftover pixels to the next narrower form. The public functions at the end
 * choose a form on each call from gLevel, the one piece of shared state, which starts at what the
 * processor supports. Area filtering takes two stages: areaColumns runs once per source row to
 * build weighted 16-bit sums, then areaAcross turns those sums into one output row. Counts,
 * indices and buffer sizes are the caller's duty, as nothing here checks them.
 */
#include "platform/metal/PixelRows.h"

#include "platform/metal/Kernels.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
// Defined for x86 builds alone. Elsewhere the name is undefined, which #if reads as 0, so the
// vector code drops out and the scalar loops remain.
#define TAVRO_METAL_X86 1
#include <immintrin.h>
#endif

namespace platform::metal::rows {
namespace {

// ---- Scalar --------------------------------------------------------------

void l10rScalar(const uint32_t* src, uint8_t* dst, size_t count) {
    // Blue is in the low ten bits, so taking the fields from the bottom up gives B, G, R byte
    // order. The two alpha bits are dropped and the output is opaque. A field of 512 becomes (512
    // x 255 + 511) / 1023 = 128.
    for (size_t i = 0; i < count; ++i) {
        const uint32_t w = src[i];
        dst[4 * i] = unorm10ToUnorm8(w & 0x3FF);
        dst[4 * i + 1] = unorm10ToUnorm8((w >> 10) & 0x3FF);
        dst[4 * i + 2] = unorm10ToUnorm8((w >> 20) & 0x3FF);
        dst[4 * i + 3] = 255;
    }
}

// Overwrites whatever the source holds in the fourth byte, so later stages can rely on 255 there.
void opaqueScalar(const uint8_t* src, uint8_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        dst[4 * i] = src[4 * i];
        dst[4 * i + 1] = src[4 * i + 1];
        dst[4 * i + 2] = src[4 * i + 2];
        dst[4 * i + 3] = 255;
    }
}

// The weights 77, 150 and 29 add up to 256, so white stays 255 after the shift. The result is
// truncated: pure red gives 77 x 255 = 19635, and 19635 >> 8 = 76.
void grayScalar(const uint8_t* src, uint8_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i)
        dst[i] = uint8_t((77u * src[4 * i + 2] + 150u * src[4 * i + 1] + 29u * src[4 * i]) >> 8);
}

// count is in output pixels, so 2 x count pixels are read from both rows. The mean of the 2 x 2
// block is truncated, not rounded: 1, 2, 2, 2 add up to 7 and give 1. The vector form has to
// truncate in the same way.
void halveScalar(const uint8_t* row0, const uint8_t* row1, uint8_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        for (size_t c = 0; c < 3; ++c) {
            dst[4 * i + c] =
                uint8_t((row0[8 * i + c] + row0[8 * i + 4 + c] + row1[8 * i + c] + row1[8 * i + 4 + c]) >> 2);
        }
        dst[4 * i + 3] = 255;
    }
}

// Copies whole pixels, fourth byte included, and needs room for 8 x count bytes at dst.
void doublePixelsScalar(const uint8_t* src, uint8_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(dst + 8 * i, src + 4 * i, 4);
        std::memcpy(dst + 8 * i + 4, src + 4 * i, 4);
    }
}

void doubleBytesScalar(const uint8_t* src, uint8_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i)
        dst[2 * i] = dst[2 * i + 1] = src[i];
}

// Adds one source row, times its weight, to the running sums. first must be true for the first row
// of an output row: it ignores what sums held before, so the buffer needs no clearing. The row
// weights may add up to at most 256, which keeps a sum within 255 x 256 = 65280 and so within 16
// bits. Rows of 100 and 200 at weight 128 each leave 12800 + 25600 = 38400.
void areaColumnsScalar(const uint8_t* src, size_t count, uint32_t rowWeight, bool first, uint16_t* sums) {
    for (size_t i = 0; i < count * 4; ++i)
        sums[i] = uint16_t((first ? 0u : sums[i]) + src[i] * rowWeight);
}

void areaAcrossScalar(const uint16_t* sums, int32_t base, const int32_t* first, const uint8_t* taps,
                      const uint16_t* weights, size_t count, uint8_t* dst) {
    // first[j] is a column of the whole source, while sums starts at column base; with base 10 and
    // first[j] 12, reading starts at sums + 8. Weights lie in fixed groups of 16 per output pixel,
    // however many of them taps[j] uses.
    for (size_t j = 0; j < count; ++j) {
        const uint16_t* px = sums + size_t(first[j] - base) * 4;
        const uint16_t* w = weights + j * 16;
        uint32_t h0 = 0, h1 = 0, h2 = 0;
        for (int k = 0; k < taps[j]; ++k, px += 4) {
            h0 += px[0] * uint32_t(w[k]);
            h1 += px[1] * uint32_t(w[k]);
            h2 += px[2] * uint32_t(w[k]);
        }
        // The row and column weights each total up to 256, so the result carries a scale of 65536,
        // which this shift removes. A sum of 38400 under column weights 128 and 128 gives 9830400
        // >> 16 = 150.
        dst[4 * j] = uint8_t(h0 >> 16);
        dst[4 * j + 1] = uint8_t(h1 >> 16);
        dst[4 * j + 2] = uint8_t(h2 >> 16);
        dst[4 * j + 3] = 255;
    }
}

void bilinearScalar(const uint8_t* top, const uint8_t* bottom, int32_t base, const int32_t* low,
                    const int32_t* high, const uint16_t* w, size_t count, uint32_t rowWeight, uint8_t* dst) {
    // Truncates on each use, so blending across first and then down is part of the result;
    // swapping the two could change the last bit. Weight 0 returns a unchanged, and 100 and 200 at
    // weight 64 give (19200 + 12800) >> 8 = 125.
    const auto blend = [](uint32_t a, uint32_t b, uint32_t weight) {
        return (a * (256 - weight) + b * weight) >> 8;
    };
    for (size_t j = 0; j < count; ++j) {
        // low and high count columns of the whole source, while top and bottom start at column
        // base. Both may name the same column, as at the right edge, and the blend then returns
        // that pixel.
        const size_t lo = size_t(low[j] - base) * 4;
        const size_t hi = size_t(high[j] - base) * 4;
        for (size_t c = 0; c < 3; ++c) {
            const uint32_t upper = blend(top[lo + c], top[hi + c], w[j]);
            const uint32_t lower = blend(bottom[lo + c], bottom[hi + c], w[j]);
            dst[4 * j + c] = uint8_t(blend(upper, lower, rowWeight));
        }
        dst[4 * j + 3] = 255;
    }
}

// A difference equal to tolerance still passes, and zero bytes count as equal. With skipFourth,
// both pointers must be at the start of a pixel, because the skipped byte is found from the index
// alone.
bool withinScalar(const uint8_t* a, const uint8_t* b, size_t bytes, uint8_t tolerance, bool skipFourth) {
    for (size_t i = 0; i < bytes; ++i) {
        if (skipFourth && (i & 3) == 3) continue;
        const int d = int(a[i]) - int(b[i]);
        if ((d < 0 ? -d : d) > tolerance) return false;
    }
    return true;
}

#if TAVRO_METAL_X86

// ---- SSE2 (every x86-64 processor) -------------------------------------------

// (v x 255 + 512) x 1025 >> 20 equals (v x 255 + 511) / 1023 for every
// 10-bit v, in shifts and adds that fit 32-bit lanes.
inline __m128i unorm10Sse2(__m128i v) {
    // v x 255 is formed as v x 256 - v, since SSE2 has no instruction for the low half of a 32-bit
    // multiply.
    const __m128i t = _mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(v, 8), v), _mm_set1_epi32(512));
    // t x 1025 is t x 1024 + t. The largest t is 1023 x 255 + 512 = 261377, whose product,
    // 267911425, fits the lane. For v = 512 the product is 131072 x 1025, and the shift leaves 128
    // as in the scalar form.
    return _mm_srli_epi32(_mm_add_epi32(_mm_slli_epi32(t, 10), t), 20);
}

void l10rSse2(const uint32_t* src, uint8_t* dst, size_t count) {
    const __m128i mask = _mm_set1_epi32(0x3FF);
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = unorm10Sse2(_mm_and_si128(w, mask));
        const __m128i g = unorm10Sse2(_mm_and_si128(_mm_srli_epi32(w, 10), mask));
        const __m128i r = unorm10Sse2(_mm_and_si128(_mm_srli_epi32(w, 20), mask));
        // x86 stores the low byte first, so blue in bits 0 to 7, green in 8 to 15 and red in 16 to
        // 23 land in memory as B, G, R, 255.
        const __m128i px =
            _mm_or_si128(_mm_or_si128(b, _mm_slli_epi32(g, 8)), _mm_or_si128(_mm_slli_epi32(r, 16), alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), px);
    }
    // Finishes the zero to three pixels that do not fill a register. Loading a full block here
    // instead would run past the end of the row.
    l10rScalar(src + i, dst + 4 * i, count - i);
}

void opaqueSse2(const uint8_t* src, uint8_t* dst, size_t count) {
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_or_si128(v, alpha));
    }
    opaqueScalar(src + 4 * i, dst + 4 * i, count - i);
}

// Four pixels' luma sums (not yet shifted) as 32-bit lanes.
inline __m128i luma4Sse2(__m128i v) {
    const __m128i zero = _mm_setzero_si128();
    // In the byte order B, G, R, fourth; the zero keeps the fourth byte out of the sum.
    const __m128i weights = _mm_setr_epi16(29, 150, 77, 0, 29, 150, 77, 0);
    // Per pixel: [29 B + 150 G, 77 R]; adding the upper half of each 64-bit
    // lane leaves the pixel's sum in its even 32-bit lane.
    __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights);
    __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights);
    // For B 10, G 20, R 30 the lanes hold 3290 and 2310, and the add makes 5600 in the even lane.
    // The odd lanes keep partial values, so the shuffle moves the two even lanes to the bottom,
    // where the final unpack joins them with those of hi.
    lo = _mm_shuffle_epi32(_mm_add_epi32(lo, _mm_srli_epi64(lo, 32)), _MM_SHUFFLE(3, 1, 2, 0));
    hi = _mm_shuffle_epi32(_mm_add_epi32(hi, _mm_srli_epi64(hi, 32)), _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_unpacklo_epi64(lo, hi);
}

void graySse2(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const uint8_t* s = src + 4 * i;
        const __m128i a = _mm_srli_epi32(luma4Sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))), 8);
        const __m128i b =
            _mm_srli_epi32(luma4Sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16))), 8);
        const __m128i c =
            _mm_srli_epi32(luma4Sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32))), 8);
        const __m128i d =
            _mm_srli_epi32(luma4Sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48))), 8);
        // The lanes are at most 255 after the shift by 8, so neither pack saturates; they just
        // narrow 32 bits to 16 and then to 8, keeping pixel order.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
    }
    grayScalar(src + 4 * i, dst + i, count - i);
}

void halveSse2(const uint8_t* row0, const uint8_t* row1, uint8_t* dst, size_t count) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {  // 8 source pixels per row into 4
        __m128i out[2];
        for (int half = 0; half < 2; ++half) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 8 * i + 16 * half));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 8 * i + 16 * half));
            // Bytes are widened to 16 bits before adding, because four of them can reach 1020. s01
            // holds the vertical sums of source pixels 0 and 1, s23 those of 2 and 3.
            const __m128i s01 = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
            const __m128i s23 = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
            // [p0, p2] + [p1, p3]: each output pixel's 2 x 2 sum.
            const __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
            out[half] = _mm_srli_epi16(sum, 2);
        }
        // The fourth channel was averaged along with the others; the OR replaces it with 255.
        const __m128i px = _mm_or_si128(_mm_packus_epi16(out[0], out[1]), alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), px);
    }
    halveScalar(row0 + 8 * i, row1 + 8 * i, dst + 4 * i, count - i);
}

void doublePixelsSse2(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        // Unpacking a register with itself repeats each element: pixels 0 0 1 1 go to the first 16
        // bytes, and 2 2 3 3 to the next.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * i), _mm_unpacklo_epi32(v, v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * i + 16), _mm_unpackhi_epi32(v, v));
    }
    doublePixelsScalar(src + 4 * i, dst + 8 * i, count - i);
}

void doubleBytesSse2(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_unpacklo_epi8(v, v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i + 16), _mm_unpackhi_epi8(v, v));
    }
    doubleBytesScalar(src + i, dst + 2 * i, count - i);
}

bool withinSse2(const uint8_t* a, const uint8_t* b, size_t bytes, uint8_t tolerance, bool skipFourth) {
    const __m128i tol = _mm_set1_epi8(char(tolerance));
    // Clears the fourth byte of each pixel, so a difference there never counts as excess.
    const __m128i mask = _mm_set1_epi32(skipFourth ? 0x00FFFFFF : -1);
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        // Unsigned subtraction that stops at zero leaves the difference one way round and zero the
        // other way, so the OR is the absolute difference. Bytes 10 and 14 give 0 and 4, hence 4.
        const __m128i diff = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
        // Subtracting the tolerance leaves a byte above zero just where the difference exceeds it:
        // a difference of 4 gives 0 at tolerance 4 and 1 at tolerance 3. This avoids SSE2's byte
        // comparison, which is signed and would misread values from 128 up.
        const __m128i excess = _mm_and_si128(_mm_subs_epu8(diff, tol), mask);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(excess, zero)) != 0xFFFF) return false;
    }
    return withinScalar(a + i, b + i, bytes - i, tolerance, skipFourth);  // i is a multiple of 4
}

// Two pixels' channels interleaved as 16-bit lanes: B0 B1 G0 G1 R0 R1 x0 x1,
// ready for one multiply-add with a pair of weights.
inline __m128i pixelPair(const uint8_t* p0, const uint8_t* p1) {
    int32_t a, b;
    // memcpy reads the four bytes at whatever alignment the pixel has, without breaking the
    // aliasing rules.
    std::memcpy(&a, p0, 4);
    std::memcpy(&b, p1, 4);
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(a), zero),
                              _mm_unpacklo_epi8(_mm_cvtsi32_si128(b), zero));
}

void areaColumnsSse2(const uint8_t* src, size_t count, uint32_t rowWeight, bool first, uint16_t* sums) {
    // Each product is at most 255 x 256 and the products of one column add
    // up to at most that too, so 16-bit lanes hold them exactly.
    const __m128i w = _mm_set1_epi16(int16_t(rowWeight));
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), w);
        __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), w);
        __m128i* out = reinterpret_cast<__m128i*>(sums + 4 * i);
        // The first row overwrites the old sums and later rows add to them, matching the scalar
        // form, which finishes the same row with the same flag.
        if (!first) {
            lo = _mm_add_epi16(lo, _mm_loadu_si128(out));
            hi = _mm_add_epi16(hi, _mm_loadu_si128(out + 1));
        }
        _mm_storeu_si128(out, lo);
        _mm_storeu_si128(out + 1, hi);
    }
    areaColumnsScalar(src + 4 * i, count - i, rowWeight, first, sums + 4 * i);
}

// Four 16-bit sums times a weight (at most 256), as four exact 32-bit products.
inline __m128i timesWeight(__m128i sums, __m128i weight) {
    // Pairs the low and high halves of each product into 32 bits. The high half must come from the
    // unsigned multiply: sums reach 65280, which a signed one would take as negative.
    return _mm_unpacklo_epi16(_mm_mullo_epi16(sums, weight), _mm_mulhi_epu16(sums, weight));
}

void areaAcrossSse2(const uint16_t* sums, int32_t base, const int32_t* first, const uint8_t* taps,
                    const uint16_t* weights, size_t count, uint8_t* dst) {
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    for (size_t j = 0; j < count; ++j) {
        const uint16_t* px = sums + size_t(first[j] - base) * 4;
        const uint16_t* w = weights + j * 16;
        const int n = taps[j];
        __m128i h = _mm_setzero_si128();
        int k = 0;
        for (; k + 2 <= n; k += 2) {
            // Two neighbouring pixels' sums in one register, each half with its weight.
            const __m128i pair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 4 * k));
            const __m128i weight =
                _mm_unpacklo_epi64(_mm_set1_epi16(int16_t(w[k])), _mm_set1_epi16(int16_t(w[k + 1])));
            const __m128i lo = _mm_mullo_epi16(pair, weight);
            const __m128i hi = _mm_mulhi_epu16(pair, weight);
            // The low unpack holds the four channel products of tap k and the high unpack those of
            // tap k + 1, so both taps join the total channel by channel.
            h = _mm_add_epi32(h, _mm_add_epi32(_mm_unpacklo_epi16(lo, hi), _mm_unpackhi_epi16(lo, hi)));
        }
        // An odd last tap loads 8 bytes, a single pixel's sums, so nothing beyond that pixel is
        // read.
        if (k < n) {
            const __m128i one = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(px + 4 * k));
            h = _mm_add_epi32(h, timesWeight(one, _mm_set1_epi16(int16_t(w[k]))));
        }
        // Only the low four bytes are kept. The unshifted h is filler for the upper half of the
        // packs and does not reach the output.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(_mm_srli_epi32(h, 16), h), h);
        const int32_t out = _mm_cvtsi128_si32(_mm_or_si128(bytes, alpha));
        std::memcpy(dst + 4 * j, &out, 4);
    }
}

void bilinearSse2(const uint8_t* top, const uint8_t* bottom, int32_t base, const int32_t* low,
                  const int32_t* high, const uint16_t* w, size_t count, uint32_t rowWeight, uint8_t* dst) {
    // The weight of the upper row is in the low half of each lane and that of the lower row in the
    // high half, the same layout as pairs below. A rowWeight of 64 gives 192 low and 64 high.
    const __m128i down = _mm_set1_epi32(int((256 - rowWeight) | rowWeight << 16));
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    const __m128i zero = _mm_setzero_si128();
    for (size_t j = 0; j < count; ++j) {
        const size_t lo = size_t(low[j] - base) * 4;
        const size_t hi = size_t(high[j] - base) * 4;
        const __m128i across = _mm_set1_epi32(int((256u - w[j]) | uint32_t(w[j]) << 16));
        // Each blend is one multiply-add of interleaved channels with the
        // weight pair (256 - w, w), then a shift.
        const __m128i upper = _mm_srli_epi32(_mm_madd_epi16(pixelPair(top + lo, top + hi), across), 8);
        const __m128i lower = _mm_srli_epi32(_mm_madd_epi16(pixelPair(bottom + lo, bottom + hi), across), 8);
        // Blended values are at most 255, so upper fits the low 16 bits of a lane and lower can be
        // shifted into the high 16, ready for the multiply-add that blends down.
        const __m128i pairs = _mm_or_si128(upper, _mm_slli_epi32(lower, 16));
        const __m128i out = _mm_srli_epi32(_mm_madd_epi16(pairs, down), 8);
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(out, zero), zero);
        const int32_t px = _mm_cvtsi128_si32(_mm_or_si128(packed, alpha));
        std::memcpy(dst + 4 * j, &px, 4);
    }
}

// ---- AVX2 --------------------------------------------------------------------

// As unorm10Sse2, eight lanes at a time.
__attribute__((target("avx2"))) inline __m256i unorm10Avx2(__m256i v) {
    const __m256i t = _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(v, 8), v), _mm256_set1_epi32(512));
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_slli_epi32(t, 10), t), 20);
}

// The target attribute lets this function use AVX2 while the rest of the file is built for the
// baseline processor, so it may run only where AVX2 is present.
__attribute__((target("avx2"))) void l10rAvx2(const uint32_t* src, uint8_t* dst, size_t count) {
    const __m256i mask = _mm256_set1_epi32(0x3FF);
    const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i b = unorm10Avx2(_mm256_and_si256(w, mask));
        const __m256i g = unorm10Avx2(_mm256_and_si256(_mm256_srli_epi32(w, 10), mask));
        const __m256i r = unorm10Avx2(_mm256_and_si256(_mm256_srli_epi32(w, 20), mask));
        const __m256i px = _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(g, 8)),
                                           _mm256_or_si256(_mm256_slli_epi32(r, 16), alpha));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), px);
    }
    // The remainder, at most seven pixels, passes down the chain: a count of 15 is done as 8 here,
    // 4 in SSE2 and 3 in scalar code.
    l10rSse2(src + i, dst + 4 * i, count - i);
}

__attribute__((target("avx2"))) void opaqueAvx2(const uint8_t* src, uint8_t* dst, size_t count) {
    const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), _mm256_or_si256(v, alpha));
    }
    opaqueSse2(src + 4 * i, dst + 4 * i, count - i);
}

// Eight pixels' luma, shifted, as 32-bit lanes in pixel order.
__attribute__((target("avx2"))) inline __m256i luma8Avx2(__m256i v) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i weights = _mm256_setr_epi16(29, 150, 77, 0, 29, 150, 77, 0, 29, 150, 77, 0, 29, 150, 77, 0);
    __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(v, zero), weights);  // pixels 0, 1 | 4, 5
    __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(v, zero), weights);  // pixels 2, 3 | 6, 7
    lo = _mm256_shuffle_epi32(_mm256_add_epi32(lo, _mm256_srli_epi64(lo, 32)), _MM_SHUFFLE(3, 1, 2, 0));
    hi = _mm256_shuffle_epi32(_mm256_add_epi32(hi, _mm256_srli_epi64(hi, 32)), _MM_SHUFFLE(3, 1, 2, 0));
    // The unpack works within 128-bit halves, and so did the earlier ones, so the lanes come out
    // as pixels 0 to 3 and then 4 to 7 without a permute.
    return _mm256_srli_epi32(_mm256_unpacklo_epi64(lo, hi), 8);
}

__attribute__((target("avx2"))) void grayAvx2(const uint8_t* src, uint8_t* dst, size_t count) {
    // After the packs the 4-byte groups lie as a, b, c, d for the low halves, then a, b, c, d for
    // the high halves. Picking 0, 4, 1, 5 and so on puts the two halves of each input side by side
    // again.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const uint8_t* s = src + 4 * i;
        const __m256i a = luma8Avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
        const __m256i b = luma8Avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32)));
        const __m256i c = luma8Avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64)));
        const __m256i d = luma8Avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 96)));
        // The packs work within 128-bit lanes: put the 4-byte groups back in order.
        const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permutevar8x32_epi32(packed, order));
    }
    graySse2(src + 4 * i, dst + i, count - i);
}

__attribute__((target("avx2"))) bool withinAvx2(const uint8_t* a, const uint8_t* b, size_t bytes,
                                                uint8_t tolerance, bool skipFourth) {
    const __m256i tol = _mm256_set1_epi8(char(tolerance));
    const __m256i mask = _mm256_set1_epi32(skipFourth ? 0x00FFFFFF : -1);
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        const __m256i diff = _mm256_or_si256(_mm256_subs_epu8(va, vb), _mm256_subs_epu8(vb, va));
        const __m256i excess = _mm256_and_si256(_mm256_subs_epu8(diff, tol), mask);
        // testz gives 1 when the register is all zero, so a single byte over the tolerance ends
        // the comparison.
        if (!_mm256_testz_si256(excess, excess)) return false;
    }
    return withinSse2(a + i, b + i, bytes - i, tolerance, skipFourth);
}

SimdLevel detect() {
    // Needed because detect also runs while globals are being initialised, possibly before the
    // runtime has gathered the processor's features.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? SimdLevel::AVX2 : SimdLevel::SSE2;
}

#else

SimdLevel detect() {
    return SimdLevel::Scalar;
}

#endif

// Read on every row call, from whichever thread makes it. Relaxed order is enough: the level
// guards no other data, and a thread that still sees the old level computes the same bytes.
std::atomic<SimdLevel> gLevel{detect()};

}  // namespace

SimdLevel simdLevel() {
    return gLevel.load(std::memory_order_relaxed);
}
SimdLevel best() {
    // Asks the processor again instead of reading gLevel, so the answer is unaffected by
    // forceSimdLevel.
    return detect();
}
// Stores the level as given and affects later calls on all threads. It must not exceed best(),
// since the chosen form runs without a further check.
void forceSimdLevel(SimdLevel level) {
    gLevel.store(level, std::memory_order_relaxed);
}

#if TAVRO_METAL_X86
// Expands to the whole body of a function: each branch returns, which also works for the void
// functions because the forms they call return void.
#define TAVRO_PICK(scalar, sse2, avx2, ...) \
    switch (simdLevel()) {                  \
        case SimdLevel::AVX2:               \
            return avx2(__VA_ARGS__);       \
        case SimdLevel::SSE2:               \
            return sse2(__VA_ARGS__);       \
        default:                            \
            return scalar(__VA_ARGS__);     \
    }
#else
// The vector names are discarded unexpanded, so those functions need not exist in such a build,
// and a forced level changes nothing but what simdLevel() reports.
#define TAVRO_PICK(scalar, sse2, avx2, ...) return scalar(__VA_ARGS__);
#endif

void l10rToBgra(const uint32_t* src, uint8_t* dst, size_t count) {
    TAVRO_PICK(l10rScalar, l10rSse2, l10rAvx2, src, dst, count)
}
void opaqueCopy(const uint8_t* src, uint8_t* dst, size_t count) {
    TAVRO_PICK(opaqueScalar, opaqueSse2, opaqueAvx2, src, dst, count)
}
void toGray(const uint8_t* src, uint8_t* dst, size_t count) {
    TAVRO_PICK(grayScalar, graySse2, grayAvx2, src, dst, count)
}
// No AVX2 form: the lane-bound unpacks would need as many permutes as they save.
void halve(const uint8_t* row0, const uint8_t* row1, uint8_t* dst, size_t count) {
    TAVRO_PICK(halveScalar, halveSse2, halveSse2, row0, row1, dst, count)
}
void doublePixels(const uint8_t* src, uint8_t* dst, size_t count) {
    TAVRO_PICK(doublePixelsScalar, doublePixelsSse2, doublePixelsSse2, src, dst, count)
}
void doubleBytes(const uint8_t* src, uint8_t* dst, size_t count) {
    TAVRO_PICK(doubleBytesScalar, doubleBytesSse2, doubleBytesSse2, src, dst, count)
}
// Down the columns AVX2 would save only the unpacks; across, the per-pixel
// tap counts vary, so wider registers gain nothing: AVX2 uses the SSE2 forms.
void areaColumns(const uint8_t* src, size_t count, uint32_t rowWeight, bool first, uint16_t* sums) {
    TAVRO_PICK(areaColumnsScalar, areaColumnsSse2, areaColumnsSse2, src, count, rowWeight, first, sums)
}
// Call after areaColumns has added the last row of this output row, with base naming the source
// column at which those sums begin.
void areaAcross(const uint16_t* sums, int32_t base, const int32_t* first, const uint8_t* taps,
                const uint16_t* weights, size_t count, uint8_t* dst) {
    TAVRO_PICK(areaAcrossScalar, areaAcrossSse2, areaAcrossSse2, sums, base, first, taps, weights, count, dst)
}
void bilinearRow(const uint8_t* top, const uint8_t* bottom, int32_t base, const int32_t* low,
                 const int32_t* high, const uint16_t* w, size_t count, uint32_t rowWeight, uint8_t* dst) {
    TAVRO_PICK(bilinearScalar, bilinearSse2, bilinearSse2, top, bottom, base, low, high, w, count, rowWeight,
               dst)
}
// The three forms may stop at different points, but the answer is the same, since one byte over
// the tolerance anywhere decides it.
bool within(const uint8_t* a, const uint8_t* b, size_t bytes, uint8_t tolerance, bool skipFourth) {
    TAVRO_PICK(withinScalar, withinSse2, withinAvx2, a, b, bytes, tolerance, skipFourth)
}

#undef TAVRO_PICK

}  // namespace platform::metal::rows
