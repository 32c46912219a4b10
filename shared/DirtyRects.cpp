/*
 * Keeps a frame's damage in a bounded list of rectangles and checks the frame's moves against its
 * size. A new rectangle is first tested for containment, then stored; once the list is full,
 * possible joins are weighed by the area they waste, and either the cheapest is made or the whole
 * frame is marked. Moves that reach outside the frame become damage through that same path.
 * Removal puts the last entry in the freed place, so list order is not kept.
 */
#include "shared/DirtyRects.h"

#include "shared/CpuFeatures.h"

#include <algorithm>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Tavro {
namespace {

DirtyRect boundingBox(const DirtyRect& a, const DirtyRect& b) {
    return DirtyRect{std::min(a.x1, b.x1), std::min(a.y1, b.y1), std::max(a.x2, b.x2), std::max(a.y2, b.y2)};
}

int64_t overlapArea(const DirtyRect& a, const DirtyRect& b) {
    const int64_t w = int64_t(std::min(a.x2, b.x2)) - std::max(a.x1, b.x1);
    const int64_t h = int64_t(std::min(a.y2, b.y2)) - std::max(a.y1, b.y1);
    return (w > 0 && h > 0) ? w * h : 0;
}

// Area the join of a and b covers beyond the two rectangles themselves.
int64_t joinWaste(const DirtyRect& a, int64_t areaA, const DirtyRect& b, int64_t areaB) {
    // The overlap lies in both areas and is subtracted twice, so it is added back once. Two 10 x
    // 10 squares at x = 0 and x = 5 have a 15 x 10 box: 150 - 100 - 100 + 50 = 0, nothing wasted.
    return boundingBox(a, b).area() - areaA - areaB + overlapArea(a, b);
}

int32_t clamp32(int64_t v) {
    return int32_t(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// A full list, column by column, for the search of its cheapest pair.
struct Columns {
    int32_t x1[DirtyRects::KMaxRects];
    int32_t y1[DirtyRects::KMaxRects];
    int32_t x2[DirtyRects::KMaxRects];
    int32_t y2[DirtyRects::KMaxRects];
    int64_t area[DirtyRects::KMaxRects];
};

struct Pair {
    int32_t a = 0;
    int32_t b = 1;
    int64_t waste = std::numeric_limits<int64_t>::max();
};

// Join waste of rectangles a and b of the columns.
inline int64_t pairWaste(const Columns& c, int32_t a, int32_t b) {
    const DirtyRect ra{c.x1[a], c.y1[a], c.x2[a], c.y2[a]};
    const DirtyRect rb{c.x1[b], c.y1[b], c.x2[b], c.y2[b]};
    return joinWaste(ra, c.area[a], rb, c.area[b]);
}

// Every pair (a, b) with a < b, first by a then by b: the first of least waste.
Pair cheapestPairPlain(const Columns& c, int32_t n) {
    Pair best;
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = a + 1; b < n; ++b) {
            const int64_t w = pairWaste(c, a, b);
            if (w < best.waste) best = Pair{a, b, w};
        }
    return best;
}

#if defined(__x86_64__) || defined(__i386__)

// The same search, four partners of a at a time. Widths and heights of the
// joins are below 2^32, so unsigned 32 x 32-bit products give exact 64-bit
// areas; the four wastes are then weighed in order, as the plain search does.
__attribute__((target("avx2"))) Pair cheapestPairAVX2(const Columns& c, int32_t n) {
    Pair best;
    const __m256i zero = _mm256_setzero_si256();
    alignas(32) int64_t w4[4];
    for (int32_t a = 0; a < n; ++a) {
        const __m128i ax1 = _mm_set1_epi32(c.x1[a]), ay1 = _mm_set1_epi32(c.y1[a]);
        const __m128i ax2 = _mm_set1_epi32(c.x2[a]), ay2 = _mm_set1_epi32(c.y2[a]);
        const __m256i areaA = _mm256_set1_epi64x(c.area[a]);
        int32_t b = a + 1;
        for (; b + 4 <= n; b += 4) {
            const __m128i bx1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.x1 + b));
            const __m128i by1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.y1 + b));
            const __m128i bx2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.x2 + b));
            const __m128i by2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.y2 + b));
            // Edges are widened to 64 bits before subtracting, since the difference of two 32-bit
            // edges may not fit in 32 signed bits.
            const __m256i boxW = _mm256_sub_epi64(_mm256_cvtepi32_epi64(_mm_max_epi32(ax2, bx2)),
                                                  _mm256_cvtepi32_epi64(_mm_min_epi32(ax1, bx1)));
            const __m256i boxH = _mm256_sub_epi64(_mm256_cvtepi32_epi64(_mm_max_epi32(ay2, by2)),
                                                  _mm256_cvtepi32_epi64(_mm_min_epi32(ay1, by1)));
            __m256i overW = _mm256_sub_epi64(_mm256_cvtepi32_epi64(_mm_min_epi32(ax2, bx2)),
                                             _mm256_cvtepi32_epi64(_mm_max_epi32(ax1, bx1)));
            __m256i overH = _mm256_sub_epi64(_mm256_cvtepi32_epi64(_mm_min_epi32(ay2, by2)),
                                             _mm256_cvtepi32_epi64(_mm_max_epi32(ay1, by1)));
            // The product below reads only the low 32 bits of each lane, as unsigned, so a
            // negative extent would count as a large overlap. Both factors are zeroed unless both
            // are positive, the same rule as in overlapArea.
            const __m256i overlapping =
                _mm256_and_si256(_mm256_cmpgt_epi64(overW, zero), _mm256_cmpgt_epi64(overH, zero));
            overW = _mm256_and_si256(overW, overlapping);
            overH = _mm256_and_si256(overH, overlapping);
            const __m256i areaB = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.area + b));
            const __m256i waste = _mm256_add_epi64(
                _mm256_sub_epi64(_mm256_sub_epi64(_mm256_mul_epu32(boxW, boxH), areaA), areaB),
                _mm256_mul_epu32(overW, overH));
            _mm256_store_si256(reinterpret_cast<__m256i*>(w4), waste);
            for (int32_t k = 0; k < 4; ++k)
                if (w4[k] < best.waste) best = Pair{a, b + k, w4[k]};
        }
        // Up to three partners are left over: for n = 64 and a = 0, fifteen steps cover b = 1 to
        // 60 and this loop takes 61 to 63.
        for (; b < n; ++b) {
            const int64_t w = pairWaste(c, a, b);
            if (w < best.waste) best = Pair{a, b, w};
        }
    }
    return best;
}

Pair cheapestPair(const Columns& c, int32_t n) {
    return ColorSIMD::cpu().avx2 ? cheapestPairAVX2(c, n) : cheapestPairPlain(c, n);
}

#else

Pair cheapestPair(const Columns& c, int32_t n) {
    return cheapestPairPlain(c, n);
}

#endif

}  // namespace

void DirtyRects::add(const DirtyRect& r) {
    if (all || r.isEmpty()) return;
    int32_t i = 0;
    while (i < count) {
        // Returning after earlier removals in this loop loses no coverage: the removed rectangles
        // lay inside r, and r lies inside rects[i].
        if (rects[i].contains(r)) return;
        if (r.contains(rects[i])) {
            // i stays put, so that the entry moved here from the end is tested too.
            rects[i] = rects[count - 1];
            --count;
            continue;
        }
        ++i;
    }
    if (count < KMaxRects) {
        rects[count++] = r;
        return;
    }

    Columns c;
    const int64_t newArea = r.area();
    // Sum of the areas, with overlaps counted more than once; a quarter of it is the most a join
    // may waste. With 65 rectangles of 100 pixels the total is 6500 and the limit 1625: two 10 x
    // 10 squares in the same rows may join across a gap of 162 columns (waste 1620) but not 163
    // (waste 1630).
    int64_t total = newArea;
    for (int32_t k = 0; k < count; ++k) {
        c.x1[k] = rects[k].x1;
        c.y1[k] = rects[k].y1;
        c.x2[k] = rects[k].x2;
        c.y2[k] = rects[k].y2;
        c.area[k] = rects[k].area();
        total += c.area[k];
    }
    int32_t single = 0;
    int64_t singleWaste = std::numeric_limits<int64_t>::max();
    for (int32_t k = 0; k < count; ++k) {
        const int64_t w = joinWaste(rects[k], c.area[k], r, newArea);
        if (w < singleWaste) {
            singleWaste = w;
            single = k;
        }
    }
    const Pair pair = cheapestPair(c, count);
    const int64_t quarter = total / 4;
    // On equal waste the pair wins. Its box takes one of the two places and r the other, so count
    // stays at 64.
    if (pair.waste <= singleWaste && pair.waste <= quarter) {
        rects[pair.a] = boundingBox(rects[pair.a], rects[pair.b]);
        rects[pair.b] = r;
    } else if (singleWaste <= quarter) {
        rects[single] = boundingBox(rects[single], r);
    } else {
        markAll();
    }
}

void DirtyRects::clipTo(int32_t width, int32_t height) {
    if (all) return;
    // std::clamp needs a lower bound no higher than the upper one, so a negative size is taken as
    // 0.
    const int32_t w = std::max(width, 0);
    const int32_t h = std::max(height, 0);
    int32_t i = 0;
    while (i < count) {
        DirtyRect& d = rects[i];
        // A rectangle wholly outside collapses onto the border: with width 100, columns 120..130
        // become 100..100, which is empty and gets removed.
        d.x1 = std::clamp(d.x1, 0, w);
        d.x2 = std::clamp(d.x2, 0, w);
        d.y1 = std::clamp(d.y1, 0, h);
        d.y2 = std::clamp(d.y2, 0, h);
        if (d.isEmpty()) {
            d = rects[count - 1];
            --count;
            continue;
        }
        ++i;
    }
}

void DirtyRects::alignTo(int32_t width, int32_t height, int32_t) {
    if (all) return;
    // Rounding in 64 bits keeps INT32_MAX from wrapping; two's complement
    // masking rounds negative edges down as well.
    for (int32_t i = 0; i < count; ++i) {
        DirtyRect& d = rects[i];
        // Clearing the lowest bit rounds down, and adding 1 first rounds up: edges 5 and 9 become
        // 4 and 10. The limit is applied last, so at width 9 the right edge ends at 9, which is
        // odd.
        d.x1 = clamp32(int64_t(d.x1) & ~int64_t(1));
        d.y1 = clamp32(int64_t(d.y1) & ~int64_t(1));
        d.x2 = std::min(clamp32((int64_t(d.x2) + 1) & ~int64_t(1)), width);
        d.y2 = std::min(clamp32((int64_t(d.y2) + 1) & ~int64_t(1)), height);
    }
}

DirtyRect MoveRecord::source() const {
    return DirtyRect{clamp32(int64_t(x1) - dx), clamp32(int64_t(y1) - dy), clamp32(int64_t(x2) - dx),
                     clamp32(int64_t(y2) - dy)};
}

bool MoveList::append(const MoveRecord& m) {
    if (count >= KMaxMoves) return false;
    moves[count++] = m;
    return true;
}

void MoveList::confineTo(int32_t width, int32_t height, DirtyRects& damage) {
    const auto inside = [width, height](const DirtyRect& r) {
        return r.x1 >= 0 && r.y1 >= 0 && r.x2 <= width && r.y2 <= height;
    };
    count = std::min(count, KMaxMoves);
    uint32_t i = 0;
    while (i < count) {
        const DirtyRect dst = moves[i].destination();
        const DirtyRect src = moves[i].source();
        if (inside(dst) && inside(src)) {
            ++i;
            continue;
        }
        // Both go in unclipped, parts beyond the frame included, so a clipTo on damage trims them
        // only if it runs afterwards.
        damage.add(dst);
        damage.add(src);
        moves[i] = moves[count - 1];
        --count;
    }
}

}  // namespace Tavro
