/*
 * Compares two byte ranges of equal length and tells whether every pair of bytes differs by no
 * more than a tolerance. bytesWithin is the entry: it settles trivial input first, then sends
 * tolerance 0 to an exact comparison and any other value to a tolerant one. On x86 these work on
 * blocks of shrinking size and finish byte by byte, so no load reaches past count; elsewhere plain
 * loops give the same answers. Nothing is written or kept between calls, and a mismatch ends the
 * work at the block that holds it.
 */
#include "shared/ByteCompare.h"

#include "shared/CpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#define TAVRO_BYTECOMPARE_X86 1
#include <immintrin.h>
#endif

namespace Tavro::ColorSIMD {
namespace {

#if TAVRO_BYTECOMPARE_X86

// Exact comparison in SSE2 (part of every x86-64 processor): 64 bytes per
// step, then 16, then single bytes.
bool bytesEqualSSE2(const uint8_t* a, const uint8_t* b, size_t count) {
    size_t i = 0;
    // For count 100, one step here covers bytes 0 to 63, two 16-byte steps reach 96, and the last
    // loop checks the remaining 4. The loads are unaligned ones, so neither pointer needs any
    // alignment.
    for (; i + 64 <= count; i += 64) {
        const __m128i e0 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        const __m128i e1 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
        const __m128i e2 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 32)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 32)));
        const __m128i e3 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 48)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 48)));
        const __m128i all = _mm_and_si128(_mm_and_si128(e0, e1), _mm_and_si128(e2, e3));
        // An equal byte gives a lane of 0xFF, and the ANDs keep it only where all four blocks
        // matched. The mask takes one bit from each of the 16 lanes, so anything but 0xFFFF means
        // a difference.
        if (_mm_movemask_epi8(all) != 0xFFFF) return false;
    }
    for (; i + 16 <= count; i += 16) {
        const __m128i e = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        if (_mm_movemask_epi8(e) != 0xFFFF) return false;
    }
    for (; i < count; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Bytes of |a - b| above the tolerance, as non-zero lanes: the saturating
// differences in both directions give the absolute difference, and
// subtracting the tolerance with saturation leaves only the excess.
inline __m128i excessSSE2(const uint8_t* a, const uint8_t* b, __m128i tol) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    // With bytes 10 and 14 the two subtractions give 0 and 4, so the OR yields 4; a tolerance of 3
    // then leaves 1, and a tolerance of 4 leaves 0.
    const __m128i diff = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
    return _mm_subs_epu8(diff, tol);
}

// Tolerant comparison: 64 bytes per step, then 16, then single bytes.
bool bytesWithinSSE2(const uint8_t* a, const uint8_t* b, size_t count, uint8_t tolerance) {
    // The cast only satisfies the intrinsic's signed parameter: 200 keeps its bit pattern, and the
    // unsigned subtraction reads it as 200 again.
    const __m128i tol = _mm_set1_epi8(static_cast<char>(tolerance));
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        const __m128i x = _mm_or_si128(
            _mm_or_si128(excessSSE2(a + i, b + i, tol), excessSSE2(a + i + 16, b + i + 16, tol)),
            _mm_or_si128(excessSSE2(a + i + 32, b + i + 32, tol), excessSSE2(a + i + 48, b + i + 48, tol)));
        // The compare with zero is needed because movemask looks only at each lane's top bit: an
        // excess of 1 would otherwise go unnoticed.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero)) != 0xFFFF) return false;
    }
    for (; i + 16 <= count; i += 16) {
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(excessSSE2(a + i, b + i, tol), zero)) != 0xFFFF) return false;
    }
    for (; i < count; ++i) {
        const int d = int(a[i]) - int(b[i]);
        // A difference equal to the tolerance passes, as it does in the vector steps.
        if ((d < 0 ? -d : d) > tolerance) return false;
    }
    return true;
}

#else

bool bytesEqualPlain(const uint8_t* a, const uint8_t* b, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool bytesWithinPlain(const uint8_t* a, const uint8_t* b, size_t count, uint8_t tolerance) {
    for (size_t i = 0; i < count; ++i) {
        const int d = int(a[i]) - int(b[i]);
        if ((d < 0 ? -d : d) > tolerance) return false;
    }
    return true;
}

#endif

}  // namespace

#if TAVRO_BYTECOMPARE_X86

namespace x86 {

// The attribute enables AVX2 for this function alone, so it must run only on a processor that has
// it; bytesWithin checks that before calling.
__attribute__((target("avx2"))) bool bytesEqualAVX2(const uint8_t* a, const uint8_t* b, size_t count) {
    size_t i = 0;
    for (; i + 128 <= count; i += 128) {
        const __m256i x0 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
        const __m256i x1 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32)));
        const __m256i x2 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 64)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 64)));
        const __m256i x3 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 96)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 96)));
        const __m256i any = _mm256_or_si256(_mm256_or_si256(x0, x1), _mm256_or_si256(x2, x3));
        // XOR leaves zero where bytes agree, and testz returns 1 only when the combined value has
        // no bit set.
        if (!_mm256_testz_si256(any, any)) return false;
    }
    for (; i + 32 <= count; i += 32) {
        const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
        if (!_mm256_testz_si256(x, x)) return false;
    }
    // This step leaves at most 15 bytes for the single-byte loop instead of 31.
    for (; i + 16 <= count; i += 16) {
        const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        if (!_mm_testz_si128(x, x)) return false;
    }
    for (; i < count; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace x86

bool bytesWithin(const uint8_t* a, const uint8_t* b, size_t count, uint8_t tolerance) {
    // Returns before any byte is read, so the pointers are not dereferenced when count is 0.
    if (a == b || count == 0) return true;
    if (tolerance == 0) return cpu().avx2 ? x86::bytesEqualAVX2(a, b, count) : bytesEqualSSE2(a, b, count);
    // The tolerant path uses SSE2 even where AVX2 is available.
    return bytesWithinSSE2(a, b, count, tolerance);
}

#else

namespace x86 {

// Keeps the same function defined on other processors, where it needs no AVX2.
bool bytesEqualAVX2(const uint8_t* a, const uint8_t* b, size_t count) {
    return bytesEqualPlain(a, b, count);
}

}  // namespace x86

bool bytesWithin(const uint8_t* a, const uint8_t* b, size_t count, uint8_t tolerance) {
    if (a == b || count == 0) return true;
    return tolerance == 0 ? bytesEqualPlain(a, b, count) : bytesWithinPlain(a, b, count, tolerance);
}

#endif

}  // namespace Tavro::ColorSIMD
