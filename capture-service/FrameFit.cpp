/*
 * Fits a captured frame into an output of another size, as opaque BGRA or as 8-bit luma, and maps
 * damage rectangles the same way. FrameFitter::fit first calls prepare, which turns the sizes into
 * a rule and per-column and per-row tap tables, then copies equal sizes directly or paints the
 * borders and runs one of three fitters: bilinear for enlarging, direct for one source pixel per
 * output pixel, area averaging otherwise. Scaled source rows are kept in a ring tagged by row
 * number, which must be emptied for each frame. The arithmetic is integer with weights summing to
 * 256, and the SSE2 and AVX2 code gives the same results as the plain loops.
 */
#include "capture-service/FrameFit.h"

#include "shared/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define TAVRO_FIT_X86 1
#include <immintrin.h>
#endif

namespace Tavro {
namespace {

constexpr uint32_t KOpaqueBlack = 0xFF000000u;  // BGRA (0, 0, 0, 255) as a little-endian word

// --- Luma kernels ---------------------------------------------------------

void lumaPlain(const uint8_t* bgra, uint8_t* gray, size_t count) {
    for (size_t i = 0; i < count; ++i, bgra += 4)
        gray[i] = lumaOf(bgra[0], bgra[1], bgra[2]);
}

#if TAVRO_FIT_X86

// Four pixels (one per 32-bit lane) to their luma in the low byte of each
// lane. Each product fits 16 bits and so does the sum (at most 65280), so
// 16-bit multiplies on the zero-extended channels are exact.
inline __m128i luma4SSE2(__m128i px) {
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    const __m128i b = _mm_and_si128(px, byteMask);
    const __m128i g = _mm_and_si128(_mm_srli_epi32(px, 8), byteMask);
    const __m128i r = _mm_and_si128(_mm_srli_epi32(px, 16), byteMask);
    // The green product reaches 255 x 150 = 38250, above the signed 16-bit range, but the low 16
    // bits are kept and the upper half of each lane is zero, so the 32-bit lane still reads
    // correctly. White sums to 65280, which the shift turns into 255.
    const __m128i sum = _mm_add_epi32(
        _mm_add_epi32(_mm_mullo_epi16(r, _mm_set1_epi32(77)), _mm_mullo_epi16(g, _mm_set1_epi32(150))),
        _mm_mullo_epi16(b, _mm_set1_epi32(29)));
    return _mm_srli_epi32(sum, 8);
}

// Handles whole groups of 16 and returns how many pixels it did; the caller must finish the rest.
size_t lumaSSE2(const uint8_t* bgra, uint8_t* gray, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i* s = reinterpret_cast<const __m128i*>(bgra + 4 * i);
        const __m128i l0 = luma4SSE2(_mm_loadu_si128(s));
        const __m128i l1 = luma4SSE2(_mm_loadu_si128(s + 1));
        const __m128i l2 = luma4SSE2(_mm_loadu_si128(s + 2));
        const __m128i l3 = luma4SSE2(_mm_loadu_si128(s + 3));
        // Packs signed 32-bit to 16-bit, then to unsigned bytes. Lumas are at most 255, so neither
        // step saturates.
        const __m128i lo = _mm_packs_epi32(l0, l1);
        const __m128i hi = _mm_packs_epi32(l2, l3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(gray + i), _mm_packus_epi16(lo, hi));
    }
    return i;
}

// The target attribute compiles this for AVX2 whatever the build flags, so it may run only after
// the CPU check in chooseLumaKernel.
__attribute__((target("avx2"))) inline __m256i luma8AVX2(__m256i px) {
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    const __m256i b = _mm256_and_si256(px, byteMask);
    const __m256i g = _mm256_and_si256(_mm256_srli_epi32(px, 8), byteMask);
    const __m256i r = _mm256_and_si256(_mm256_srli_epi32(px, 16), byteMask);
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi16(r, _mm256_set1_epi32(77)),
                                                          _mm256_mullo_epi16(g, _mm256_set1_epi32(150))),
                                         _mm256_mullo_epi16(b, _mm256_set1_epi32(29)));
    return _mm256_srli_epi32(sum, 8);
}

__attribute__((target("avx2"))) size_t lumaAVX2(const uint8_t* bgra, uint8_t* gray, size_t count) {
    // The packs work within 128-bit halves; the final permutation puts the
    // 32-bit groups back in pixel order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i* s = reinterpret_cast<const __m256i*>(bgra + 4 * i);
        const __m256i l0 = luma8AVX2(_mm256_loadu_si256(s));
        const __m256i l1 = luma8AVX2(_mm256_loadu_si256(s + 1));
        const __m256i l2 = luma8AVX2(_mm256_loadu_si256(s + 2));
        const __m256i l3 = luma8AVX2(_mm256_loadu_si256(s + 3));
        const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(l0, l1), _mm256_packs_epi32(l2, l3));
        // Before the permutation the bytes are in pixel order 0-3, 8-11, 16-19, 24-27, then 4-7,
        // 12-15, 20-23, 28-31. Without it the gray row would be shuffled in groups of four.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(gray + i), _mm256_permutevar8x32_epi32(packed, order));
    }
    return i;
}

// Copies count BGRA pixels with the alpha byte set to 255.
size_t opaqueCopySSE2(const uint8_t* src, uint8_t* dst, size_t count) {
    const __m128i alpha = _mm_set1_epi32(int32_t(KOpaqueBlack));
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i),
                         _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i)), alpha));
    return i;
}

#endif

using LumaKernel = size_t (*)(const uint8_t*, uint8_t*, size_t);

LumaKernel chooseLumaKernel() {
#if TAVRO_FIT_X86
    return ColorSIMD::cpu().avx2 ? lumaAVX2 : lumaSSE2;
#else
    return nullptr;
#endif
}

void opaqueCopy(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t i = 0;
#if TAVRO_FIT_X86
    i = opaqueCopySSE2(src, dst, count);
#endif
    // Finishes the up to three pixels the vector loop leaves, or the whole row where there is no
    // vector code.
    for (; i < count; ++i) {
        uint32_t px;
        std::memcpy(&px, src + 4 * i, 4);
        px |= KOpaqueBlack;
        std::memcpy(dst + 4 * i, &px, 4);
    }
}

// count is in pixels, not bytes; a count of 0 writes nothing, which is what a frame without side
// borders passes.
void fillBlack(uint8_t* dst, size_t count, bool gray) {
    if (gray) {
        std::memset(dst, 0, count);
        return;
    }
    for (size_t i = 0; i < count; ++i)
        std::memcpy(dst + 4 * i, &KOpaqueBlack, 4);
}

// The channels must already be within 0 to 255, since the BGRA branch simply cuts them to a byte.
inline void storePixel(uint8_t* row, int32_t x, uint32_t b, uint32_t g, uint32_t r, bool gray) {
    if (gray) {
        row[x] = lumaOf(b, g, r);
        return;
    }
    uint8_t* p = row + 4 * size_t(x);
    p[0] = uint8_t(b);
    p[1] = uint8_t(g);
    p[2] = uint8_t(r);
    p[3] = 255;
}

// 10-bit words to 8-bit BGRA with alpha 255.
void convertL10R(const uint8_t* src, uint8_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t w;
        std::memcpy(&w, src + 4 * i, 4);
        // Blue sits in the lowest ten bits, then green, then red; the top two bits are ignored.
        dst[4 * i + 0] = tenBitTo8(w & 0x3FF);
        dst[4 * i + 1] = tenBitTo8((w >> 10) & 0x3FF);
        dst[4 * i + 2] = tenBitTo8((w >> 20) & 0x3FF);
        dst[4 * i + 3] = 255;
    }
}

int32_t clampEdge(double v, int32_t lo, int32_t hi) {
    // Written as a negated test so that NaN also lands on lo. Both bounds are tested before the
    // cast because converting an out-of-range double to int32_t is undefined.
    if (!(v > lo)) return lo;
    if (v > hi) return hi;
    return int32_t(v);
}

}  // namespace

void lumaRow(const uint8_t* bgra, uint8_t* gray, size_t count) {
    // Chosen at the first call and kept; C++ makes this initialisation happen once even with
    // several threads. With AVX2, a row of 70 pixels is 64 from the kernel and 6 from lumaPlain.
    static const LumaKernel kernel = chooseLumaKernel();
    const size_t done = kernel ? kernel(bgra, gray, count) : 0;
    lumaPlain(bgra + 4 * done, gray + done, count - done);
}

FitRule chooseFit(int32_t sw, int32_t sh, int32_t width, int32_t height, bool gray, uint32_t dstStride,
                  FitParams* p) {
    const FitGeometry g = fitGeometry(sw, sh, width, height);
    *p = FitParams{};
    p->srcX = g.srcX;
    p->srcY = g.srcY;
    p->srcW = g.srcW;
    p->srcH = g.srcH;
    p->contentX = g.contentX;
    p->contentY = g.contentY;
    p->contentW = g.contentW;
    p->contentH = g.contentH;
    p->dstW = width;
    p->dstH = height;
    p->grayscale = gray ? 1 : 0;
    p->dstStride = dstStride;
    // Interpolation is used when a scaled fit enlarges either side. Shrinking uses area averaging,
    // so that source pixels between the sample points are not skipped.
    p->bilinear = g.rule == FitRule::ScaleToFit && (g.contentW > sw || g.contentH > sh) ? 1 : 0;
    return g.rule;
}

// Output pixel i covers the source span from i x N / n to (i + 1) x N / n. s and e are that span's
// ends in 1/65536 pixel, counted from pixel first, and each tap is weighted by its overlap. For N
// = 3, n = 2, i = 0 the span is 0 to 98304: the overlaps 65536 and 32768 give 170 and 85, and the
// missing unit makes it 171 and 85. The 64-bit products keep large sizes from overflowing.
AreaTaps areaTaps(int32_t i, int32_t N, int32_t n) {
    AreaTaps t;
    const int64_t startNum = int64_t(i) * N;
    const int64_t endNum = int64_t(i + 1) * N;
    const int64_t first = startNum / n;
    const int64_t s = ((startNum % n) * 65536) / n;
    int64_t e = ((endNum / n - first) * 65536) + ((endNum % n) * 65536) / n;
    // Strong enlarging can round the span to nothing; one unit keeps the division by e - s below
    // valid.
    if (e <= s) e = s + 1;
    int64_t taps = ((e - 1) >> 16) + 1;
    // Sixteen is also the size of fitArea's rows array, so the two must change together. Beyond 16
    // to 1 the average covers the first 16 source pixels of the span.
    taps = std::min<int64_t>(taps, 16);
    if (first + taps > N) taps = N - first;
    taps = std::max<int64_t>(taps, 1);
    // Cut to the taps kept, so the weights are shares of the shortened span and still add up to
    // 256.
    e = std::min<int64_t>(e, taps * 65536);
    int32_t sum = 0;
    for (int64_t p = 0; p < taps; ++p) {
        const int64_t lo = std::max<int64_t>(s, p * 65536);
        const int64_t hi = std::min<int64_t>(e, (p + 1) * 65536);
        const int64_t overlap = hi > lo ? hi - lo : 0;
        t.weight[p] = uint16_t((overlap * 256) / (e - s));
        sum += t.weight[p];
    }
    // Each division rounds down by less than one unit, so the shortfall is smaller than taps and
    // one pass from the first tap makes it up. An exact 256 keeps flat colours unchanged: white
    // stays 255.
    for (int64_t p = 0; p < taps && sum < 256; ++p, ++sum)
        ++t.weight[p];
    t.first = int32_t(first);
    t.count = int32_t(taps);
    return t;
}

// Samples at pixel centres, (i + 0.5) x step - 0.5 in 1/65536 pixel. For N = 2 and n = 4 the step
// is 32768 and the positions are 0 (clamped from -16384), 16384, 49152 and 81920, so the weights
// of the second pixel are 0, 64, 192, and then the second pixel alone.
BilinearTaps bilinearTaps(int32_t i, int32_t N, int32_t n) {
    const int64_t step = (int64_t(N) * 65536) / n;
    const int64_t pos = std::max<int64_t>(0, step / 2 - 32768 + int64_t(i) * step);
    int64_t low = pos >> 16;
    int64_t frac = pos & 0xFFFF;
    // From the last source pixel on there is no right neighbour, so the edge pixel is repeated and
    // high equals low, which keeps reads inside the row.
    if (low >= N - 1) {
        low = N - 1;
        frac = 0;
    }
    BilinearTaps t;
    t.low = int32_t(low);
    t.high = low + 1 < N ? int32_t(low + 1) : int32_t(low);
    t.weight = int32_t(frac >> 8);
    return t;
}

DirtyRects scaleDamage(const DirtyRects& damage, int32_t sw, int32_t sh, int32_t width, int32_t height) {
    DirtyRects out;
    if (damage.all) {
        out.markAll();
        return out;
    }
    if (sw == width && sh == height) return damage;
    const bool doubled = width == 2 * sw && height == 2 * sh;
    // Three mappings remain: exact doubling, a scaled fit centred by ox and oy, or an unscaled
    // centred crop or pad. They have to agree with fitGeometry, or the damage would mark the wrong
    // part of the output.
    const bool scaled = !doubled && fitScales(sw, sh, width, height);
    const double s = scaled ? fitScale(sw, sh, width, height) : 1.0;
    const double ox = (width - sw * s) * 0.5;
    const double oy = (height - sh * s) * 0.5;
    // Positive when the source is larger and is cropped: 1000 into 900 gives 50, so source column
    // 50 becomes output column 0. Negative when it is padded: 800 into 900 gives -50, so column 0
    // moves to 50.
    const int32_t shiftX = (sw - width) / 2;
    const int32_t shiftY = (sh - height) / 2;
    constexpr int32_t lo = INT32_MIN;
    constexpr int32_t hi = INT32_MAX;
    for (int32_t i = 0; i < damage.count; ++i) {
        const DirtyRect& r = damage.rects[i];
        DirtyRect m;
        if (doubled) {
            // Computed in double and clamped, so extreme coordinates cannot overflow int32_t.
            m = DirtyRect{clampEdge(2.0 * r.x1, lo, hi), clampEdge(2.0 * r.y1, lo, hi),
                          clampEdge(2.0 * r.x2, lo, hi), clampEdge(2.0 * r.y2, lo, hi)};
        } else if (scaled) {
            // Near edges round down and far edges round up, so partly touched output pixels are
            // included. With s = 0.5 and no offset, columns 3 to 5 become 1.5 to 2.5 and so 1 to
            // 3.
            m = DirtyRect{
                clampEdge(std::floor(r.x1 * s + ox), lo, hi), clampEdge(std::floor(r.y1 * s + oy), lo, hi),
                clampEdge(std::ceil(r.x2 * s + ox), lo, hi), clampEdge(std::ceil(r.y2 * s + oy), lo, hi)};
        } else {
            m = DirtyRect{clampEdge(double(r.x1) - shiftX, lo, hi), clampEdge(double(r.y1) - shiftY, lo, hi),
                          clampEdge(double(r.x2) - shiftX, lo, hi), clampEdge(double(r.y2) - shiftY, lo, hi)};
        }
        out.add(m);
    }
    // Mapped rectangles can reach into cropped areas, so they are cut to the output at the end.
    out.clipTo(width, height);
    return out;
}

// --- FrameFitter -------------------------------------------------------------

void FrameFitter::prepare(int32_t sw, int32_t sh, int32_t width, int32_t height) {
    // The tables depend on these four sizes alone, so frames of a steady size reuse them. Pixel
    // format and gray are left out because the fitters take them as arguments.
    if (sw == mSw && sh == mSh && width == mW && height == mH) return;
    mSw = sw;
    mSh = sh;
    mW = width;
    mH = height;
    mRule = chooseFit(sw, sh, width, height, false, 0, &mParams);
    const FitParams& p = mParams;
    mColArea.clear();
    mRowArea.clear();
    mColLin.clear();
    mRowLin.clear();
    mColMap.clear();
    mSingleTap = false;
    if (p.bilinear) {
        mColLin.resize(size_t(p.contentW));
        mRowLin.resize(size_t(p.contentH));
        for (int32_t x = 0; x < p.contentW; ++x)
            mColLin[size_t(x)] = bilinearTaps(x, p.srcW, p.contentW);
        for (int32_t y = 0; y < p.contentH; ++y)
            mRowLin[size_t(y)] = bilinearTaps(y, p.srcH, p.contentH);
        // Three bytes per content pixel; the area ring below holds four 16-bit sums instead.
        mLinRing.assign(size_t(KRing) * size_t(p.contentW) * 3, 0);
    } else {
        mColArea.resize(size_t(p.contentW));
        mRowArea.resize(size_t(p.contentH));
        mSingleTap = true;
        for (int32_t x = 0; x < p.contentW; ++x) {
            mColArea[size_t(x)] = areaTaps(x, p.srcW, p.contentW);
            mSingleTap = mSingleTap && mColArea[size_t(x)].count == 1;
        }
        for (int32_t y = 0; y < p.contentH; ++y) {
            mRowArea[size_t(y)] = areaTaps(y, p.srcH, p.contentH);
            // Both directions must qualify: a single column or row with two taps sends the whole
            // frame to fitArea.
            mSingleTap = mSingleTap && mRowArea[size_t(y)].count == 1;
        }
        if (mSingleTap) {
            mColMap.resize(size_t(p.contentW));
            for (int32_t x = 0; x < p.contentW; ++x)
                mColMap[size_t(x)] = mColArea[size_t(x)].first;
        } else {
            mAreaRing.assign(size_t(KRing) * size_t(p.contentW) * 4, 0);
            // Per column, its taps' weights in pairs, each spread over the
            // four channel lanes of two pixels (0 past the last tap).
            mColPairs.clear();
            for (const AreaTaps& t : mColArea)
                for (int32_t k = 0; k < t.count; k += 2)
                    for (int32_t lane = 0; lane < 8; ++lane) {
                        const int32_t tap = k + lane / 4;
                        // A column with three taps yields w0 four times, w1 four times, w2 four
                        // times and then four zeros. areaRow reads this list front to back without
                        // an index, so its steps per column must match these groups of eight.
                        mColPairs.push_back(tap < t.count ? t.weight[tap] : 0);
                    }
        }
    }
    mConverted.assign(size_t(sw) * 4, 0);
}

// For ten-bit input the result is the shared mConverted buffer, overwritten by the next call, so a
// caller must finish with one row before asking for another.
const uint8_t* FrameFitter::sourceRow(const uint8_t* src, size_t srcStride, SourceFormat format, int32_t y) {
    const uint8_t* row = src + size_t(y) * srcStride;
    if (format == SourceFormat::BGRA8) return row;
    convertL10R(row, mConverted.data(), size_t(mSw));
    return mConverted.data();
}

const uint16_t* FrameFitter::areaRow(const uint8_t* src, size_t srcStride, SourceFormat format, int32_t y) {
    const int32_t slot = y % KRing;
    uint16_t* out = mAreaRing.data() + size_t(slot) * size_t(mParams.contentW) * 4;
    // The slot still holds this row from an earlier output row, so it is not computed again.
    // Consecutive rows fall into different slots only up to KRing of them, so KRing must be no
    // smaller than the number of rows a caller holds at once.
    if (mRingTag[slot] == y) return out;
    mRingTag[slot] = y;
    const uint8_t* row = sourceRow(src, srcStride, format, y) + 4 * size_t(mParams.srcX);
    const int32_t n = mParams.contentW;
    // Each content pixel: four 16-bit sums (B, G, R and the unused fourth
    // byte) of channel x weight over its column taps; at most 255 x 256.
#if TAVRO_FIT_X86
    // Two taps per step: two adjacent source pixels as eight 16-bit lanes
    // times the column's weight pair, halves added at the end.
    const __m128i zero = _mm_setzero_si128();
    const uint16_t* weights = mColPairs.data();
    for (int32_t x = 0; x < n; ++x) {
        const AreaTaps& t = mColArea[size_t(x)];
        const uint8_t* px = row + 4 * size_t(t.first);
        __m128i acc = zero;
        int32_t k = 0;
        for (; k + 2 <= t.count; k += 2, px += 8, weights += 8) {
            const __m128i v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(px)), zero);
            acc = _mm_add_epi16(
                acc, _mm_mullo_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights))));
        }
        // An odd last tap loads just four bytes, since eight could read past the end of the source
        // row. The weights still advance by a full group because prepare padded it with zeros.
        if (k < t.count) {
            int32_t word;
            std::memcpy(&word, px, 4);
            const __m128i v = _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero);
            acc = _mm_add_epi16(
                acc, _mm_mullo_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights))));
            weights += 8;
        }
        // The low half holds the sums of the even taps and the high half those of the odd taps;
        // adding them gives the pixel's four channel totals.
        acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * size_t(x)), acc);
    }
#else
    for (int32_t x = 0; x < n; ++x) {
        const AreaTaps& t = mColArea[size_t(x)];
        const uint8_t* px = row + 4 * size_t(t.first);
        uint32_t sum[4] = {};
        for (int32_t k = 0; k < t.count; ++k, px += 4)
            for (int c = 0; c < 4; ++c)
                sum[c] += px[c] * uint32_t(t.weight[k]);
        for (int c = 0; c < 4; ++c)
            out[4 * x + c] = uint16_t(sum[c]);
    }
#endif
    return out;
}

// Blends each content pixel from two neighbours and keeps 8-bit results, in the same tagged ring
// scheme as areaRow. fitBilinear holds two of these rows at a time.
const uint8_t* FrameFitter::bilinearRow(const uint8_t* src, size_t srcStride, SourceFormat format,
                                        int32_t y) {
    const int32_t slot = y % KRing;
    uint8_t* out = mLinRing.data() + size_t(slot) * size_t(mParams.contentW) * 3;
    if (mRingTag[slot] == y) return out;
    mRingTag[slot] = y;
    const uint8_t* row = sourceRow(src, srcStride, format, y) + 4 * size_t(mParams.srcX);
    const int32_t n = mParams.contentW;
    for (int32_t x = 0; x < n; ++x) {
        const BilinearTaps& t = mColLin[size_t(x)];
        const uint8_t* a = row + 4 * size_t(t.low);
        const uint8_t* b = row + 4 * size_t(t.high);
        const uint32_t w = uint32_t(t.weight);
        for (int c = 0; c < 3; ++c)
            out[3 * x + c] = uint8_t((a[c] * (256 - w) + b[c] * w) >> 8);
    }
    return out;
}

void FrameFitter::fitArea(const uint8_t* src, size_t srcStride, SourceFormat format, uint8_t* dst,
                          size_t dstStride, bool gray) {
    const FitParams& p = mParams;
    const int32_t n = p.contentW;
    const uint16_t* rows[16];
    for (int32_t y = 0; y < p.contentH; ++y) {
        const AreaTaps& t = mRowArea[size_t(y)];
        // Neighbouring output rows often share a source row, which the ring then supplies:
        // shrinking 3 rows to 2, source row 1 is needed by both.
        for (int32_t k = 0; k < t.count; ++k)
            rows[k] = areaRow(src, srcStride, format, p.srcY + t.first + k);
        uint8_t* out = dst + size_t(p.contentY + y) * dstStride;
        int32_t x = 0;
#if TAVRO_FIT_X86
        // Two content pixels (eight 16-bit sums) at a time: the 32-bit row
        // sums are exact (at most 65280 x 256), then shifted by 16.
        for (; x + 2 <= n; x += 2) {
            __m128i acc0 = _mm_setzero_si128();
            __m128i acc1 = _mm_setzero_si128();
            for (int32_t k = 0; k < t.count; ++k) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + 4 * size_t(x)));
                const __m128i w = _mm_set1_epi16(int16_t(t.weight[k]));
                // The low and high halves of each unsigned 16 x 16 product are computed separately
                // and interleaved into full 32-bit products, as SSE2 has no 32-bit multiply that
                // keeps the low half.
                const __m128i lo = _mm_mullo_epi16(v, w);
                const __m128i hi = _mm_mulhi_epu16(v, w);
                acc0 = _mm_add_epi32(acc0, _mm_unpacklo_epi16(lo, hi));
                acc1 = _mm_add_epi32(acc1, _mm_unpackhi_epi16(lo, hi));
            }
            // Column weights and row weights each sum to 256, so the total is scaled by 65536 and
            // the shift restores 0 to 255.
            acc0 = _mm_srli_epi32(acc0, 16);
            acc1 = _mm_srli_epi32(acc1, 16);
            if (gray) {
                alignas(16) uint32_t c[8];
                _mm_store_si128(reinterpret_cast<__m128i*>(c), acc0);
                _mm_store_si128(reinterpret_cast<__m128i*>(c + 4), acc1);
                out[p.contentX + x] = lumaOf(c[0], c[1], c[2]);
                out[p.contentX + x + 1] = lumaOf(c[4], c[5], c[6]);
            } else {
                const __m128i words = _mm_packs_epi32(acc0, acc1);
                const __m128i bytes =
                    _mm_or_si128(_mm_packus_epi16(words, words), _mm_set1_epi32(int32_t(KOpaqueBlack)));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * size_t(p.contentX + x)), bytes);
            }
        }
#endif
        // Does the odd last pixel after the vector loop, or the whole row without it, with the
        // same arithmetic so that both give equal values.
        for (; x < n; ++x) {
            uint32_t c[3] = {};
            for (int32_t k = 0; k < t.count; ++k)
                for (int j = 0; j < 3; ++j)
                    c[j] += uint32_t(rows[k][4 * size_t(x) + size_t(j)]) * t.weight[k];
            storePixel(out, p.contentX + x, c[0] >> 16, c[1] >> 16, c[2] >> 16, gray);
        }
    }
}

void FrameFitter::fitBilinear(const uint8_t* src, size_t srcStride, SourceFormat format, uint8_t* dst,
                              size_t dstStride, bool gray) {
    const FitParams& p = mParams;
    for (int32_t y = 0; y < p.contentH; ++y) {
        const BilinearTaps& t = mRowLin[size_t(y)];
        // Both pointers stay valid together because low and high are the same row or adjacent
        // ones, which use different ring slots. At the bottom edge they are equal and the blend
        // returns that row.
        const uint8_t* a = bilinearRow(src, srcStride, format, p.srcY + t.low);
        const uint8_t* b = bilinearRow(src, srcStride, format, p.srcY + t.high);
        const uint32_t w = uint32_t(t.weight);
        uint8_t* out = dst + size_t(p.contentY + y) * dstStride;
        for (int32_t x = 0; x < p.contentW; ++x) {
            uint32_t c[3];
            for (int k = 0; k < 3; ++k)
                c[k] = (a[3 * x + k] * (256 - w) + b[3 * x + k] * w) >> 8;
            storePixel(out, p.contentX + x, c[0], c[1], c[2], gray);
        }
    }
}

void FrameFitter::fitDirect(const uint8_t* src, size_t srcStride, SourceFormat format, uint8_t* dst,
                            size_t dstStride, bool gray) {
    // Every tap is one source pixel of weight 256, so each channel is the
    // source channel itself: (c x 256 x 256) >> 16.
    const FitParams& p = mParams;
    const bool identityColumns = p.contentW == p.srcW;
    for (int32_t y = 0; y < p.contentH; ++y) {
        const uint8_t* row =
            sourceRow(src, srcStride, format, p.srcY + mRowArea[size_t(y)].first) + 4 * size_t(p.srcX);
        uint8_t* out = dst + size_t(p.contentY + y) * dstStride;
        // With no column scaling the whole row goes through the fast row routines; otherwise
        // mColMap names the one source column for each output pixel.
        if (identityColumns) {
            if (gray)
                lumaRow(row, out + p.contentX, size_t(p.contentW));
            else
                opaqueCopy(row, out + 4 * size_t(p.contentX), size_t(p.contentW));
            continue;
        }
        for (int32_t x = 0; x < p.contentW; ++x) {
            const uint8_t* px = row + 4 * size_t(mColMap[size_t(x)]);
            storePixel(out, p.contentX + x, px[0], px[1], px[2], gray);
        }
    }
}

void FrameFitter::fit(const uint8_t* src, size_t srcStride, SourceFormat format, int32_t sw, int32_t sh,
                      uint8_t* dst, size_t dstStride, int32_t width, int32_t height, bool gray) {
    // Missing buffers or sizes below 1 leave the output untouched. The buffer lengths are not
    // checked: src must hold sh rows of srcStride bytes and dst height rows of dstStride bytes.
    if (!src || !dst || sw < 1 || sh < 1 || width < 1 || height < 1) return;
    prepare(sw, sh, width, height);
    const size_t bpp = gray ? 1 : 4;
    if (mRule == FitRule::Same) {
        // One copy for the whole frame is possible only when both strides equal the row length;
        // otherwise padding bytes would be copied or rows misplaced. Equal-size BGRA keeps the
        // source's alpha byte, whereas the scaling paths write 255.
        if (format == SourceFormat::BGRA8 && !gray && srcStride == dstStride &&
            dstStride == size_t(width) * 4) {
            std::memcpy(dst, src, dstStride * size_t(height));
            return;
        }
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = src + size_t(y) * srcStride;
            uint8_t* out = dst + size_t(y) * dstStride;
            if (format == SourceFormat::BGRA8 && !gray) {
                std::memcpy(out, row, size_t(width) * 4);
                continue;
            }
            // Reached for gray output or ten-bit input; the conversion, if needed, goes through
            // the one-row buffer.
            row = sourceRow(src, srcStride, format, y);
            if (gray)
                lumaRow(row, out, size_t(width));
            else
                std::memcpy(out, row, size_t(width) * 4);
        }
        return;
    }

    const FitParams& p = mParams;
    // Paints only the borders: whole rows above and below the content, and the strips left and
    // right of it. The fitters then write each content pixel, so clearing those too would be
    // wasted work.
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* out = dst + size_t(y) * dstStride;
        if (y < p.contentY || y >= p.contentY + p.contentH) {
            fillBlack(out, size_t(width), gray);
            continue;
        }
        fillBlack(out, size_t(p.contentX), gray);
        const int32_t right = p.contentX + p.contentW;
        fillBlack(out + bpp * size_t(right), size_t(width - right), gray);
    }
    // Tags name a row number, not a frame, so without this reset rows from the previous frame
    // would be reused as if current. -1 matches no row.
    std::fill(std::begin(mRingTag), std::end(mRingTag), -1);
    // prepare filled the tables for just one of these paths, and this order of tests must match
    // the one it used.
    if (p.bilinear)
        fitBilinear(src, srcStride, format, dst, dstStride, gray);
    else if (mSingleTap)
        fitDirect(src, srcStride, format, dst, dstStride, gray);
    else
        fitArea(src, srcStride, format, dst, dstStride, gray);
}

}  // namespace Tavro
