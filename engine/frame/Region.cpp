#include "engine/frame/Region.h"

#include <algorithm>

namespace Tavro {

namespace {

// Coordinates are 32-bit, so one side reaches 2^32 and an area 2^64: the merge
// test runs in 128 bits so that no rectangle pair can overflow it.
__extension__ typedef __int128 Wide;

Wide spanArea(const Rect& r) {
    if (r.isEmpty()) return 0;
    return Wide(int64_t(r.right) - r.left) * (int64_t(r.bottom) - r.top);
}

// At most KNeighbourGap pixels apart on both axes. Evaluated without
// short-circuits, so the merge scan's inner loop carries no extra branches.
bool areNeighbours(const Rect& a, const Rect& b) {
    const int64_t gap = Region::KNeighbourGap;
    return (a.left <= int64_t(b.right) + gap) & (b.left <= int64_t(a.right) + gap) &
           (a.top <= int64_t(b.bottom) + gap) & (b.top <= int64_t(a.bottom) + gap);
}

Rect unionOf(const Rect& a, const Rect& b) {
    if (a.isEmpty()) return b;
    if (b.isEmpty()) return a;
    return Rect{std::min(a.top, b.top), std::min(a.left, b.left), std::max(a.bottom, b.bottom),
                std::max(a.right, b.right)};
}

// One merge scan over rectangles sorted along the axis (rows: by top, columns:
// by left). Each live rectangle grows over every later live neighbour whose
// union adds less than wastePercent percent of the two areas; absorbed ones
// are marked dead. The scan for a rectangle stops at the first one that starts
// more than the neighbour gap past its current far edge along the axis.
template <bool ByRows>
void scanMerges(Rect* rects, uint8_t* alive, size_t n, int32_t wastePercent) {
    const Wide waste = wastePercent;
    for (size_t i = 0; i < n; ++i) {
        if (!alive[i]) continue;
        Rect grown = rects[i];  // grows during the scan; stored back afterwards
        int64_t reach = int64_t(ByRows ? grown.bottom : grown.right) + Region::KNeighbourGap;
        for (size_t j = i + 1; j < n; ++j) {
            const Rect& other = rects[j];
            if ((ByRows ? other.top : other.left) > reach) break;
            if (!alive[j] || !areNeighbours(grown, other)) continue;
            const Rect u = unionOf(grown, other);
            const Wide s = spanArea(grown) + spanArea(other);
            if (100 * (spanArea(u) - s) < waste * s) {
                grown = u;
                reach = int64_t(ByRows ? grown.bottom : grown.right) + Region::KNeighbourGap;
                alive[j] = 0;
            }
        }
        rects[i] = grown;
    }
}

// Pieces being cut, reused by every uncoveredBy and makeDisjoint on the thread.
struct CutScratch {
    std::vector<Rect> pieces;
    std::vector<Rect> next;
    std::vector<Rect> out;
};

CutScratch& cutScratch() {
    thread_local CutScratch scratch;
    return scratch;
}

bool overlaps(const Rect& a, const Rect& b) {
    return std::max(a.left, b.left) < std::min(a.right, b.right) &&
           std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

// Cuts the pieces of whole (all inside it) around every rectangle of
// cutters[0..n), in order; stops early once nothing is left. A cutter that
// misses whole leaves every piece as it is, so it is passed over.
void cutAround(const Rect& whole, std::vector<Rect>& pieces, std::vector<Rect>& next, const Rect* cutters,
               size_t n) {
    for (size_t k = 0; k < n && !pieces.empty(); ++k) {
        if (!overlaps(whole, cutters[k])) continue;
        next.clear();
        for (const Rect& piece : pieces)
            Region::subtract(piece, cutters[k], next);
        pieces.swap(next);
    }
}

}  // namespace

void Region::addRect(const Rect& rect) {
    if (rect.isEmpty()) return;
    rects.push_back(rect);
    mergeCheck();
}

void Region::join(const Region& other) {
    const size_t theirs = other.rects.size();
    rects.reserve(rects.size() + theirs);
    // Indexed copy: other may be this region, whose list grows meanwhile.
    for (size_t k = 0; k < theirs; ++k)
        rects.push_back(other.rects[k]);
    mergeCheck();
}

void Region::mergeCheck() {
    if (rects.size() < mergeAt) return;
    mergePass(true);
    mergePass(false);
    const uint64_t left = rects.size();
    mergeAt = left > 100 ? left * 2 : KMergeAtStart;
}

void Region::mergePass(bool byRows) {
    const size_t n = rects.size();
    if (n < 2) return;
    if (byRows) {
        std::sort(rects.begin(), rects.end(), [](const Rect& a, const Rect& b) {
            return a.top != b.top ? a.top < b.top : a.left < b.left;
        });
    } else {
        std::sort(rects.begin(), rects.end(), [](const Rect& a, const Rect& b) {
            return a.left != b.left ? a.left < b.left : a.top < b.top;
        });
    }
    alive.assign(n, 1);
    if (byRows) {
        scanMerges<true>(rects.data(), alive.data(), n, wastePercent);
    } else {
        scanMerges<false>(rects.data(), alive.data(), n, wastePercent);
    }
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (alive[i]) rects[kept++] = rects[i];
    }
    rects.resize(kept);
}

Region Region::uncoveredBy(const Region& other) const {
    Region result;
    if (rects.empty()) return result;
    CutScratch& scratch = cutScratch();
    for (const Rect& r : rects) {
        scratch.pieces.clear();
        scratch.pieces.push_back(r);
        cutAround(r, scratch.pieces, scratch.next, other.rects.data(), other.rects.size());
        for (const Rect& piece : scratch.pieces)
            result.addRect(piece);
    }
    return result;
}

void Region::subtract(const Rect& a, const Rect& b, std::vector<Rect>& out) {
    const Rect i{std::max(a.top, b.top), std::max(a.left, b.left), std::min(a.bottom, b.bottom),
                 std::min(a.right, b.right)};
    if (i.isEmpty()) {
        out.push_back(a);
        return;
    }
    const Rect above{a.top, a.left, i.top, a.right};
    const Rect below{i.bottom, a.left, a.bottom, a.right};
    const Rect leftPart{i.top, a.left, i.bottom, i.left};
    const Rect rightPart{i.top, i.right, i.bottom, a.right};
    if (!above.isEmpty()) out.push_back(above);
    if (!below.isEmpty()) out.push_back(below);
    if (!leftPart.isEmpty()) out.push_back(leftPart);
    if (!rightPart.isEmpty()) out.push_back(rightPart);
}

void Region::makeDisjoint(std::vector<Rect>& list) {
    CutScratch& scratch = cutScratch();
    std::vector<Rect>& out = scratch.out;
    out.clear();
    for (const Rect& r : list) {
        if (r.isEmpty()) continue;
        scratch.pieces.clear();
        scratch.pieces.push_back(r);
        // Only the rectangles placed before r's own pieces cut it.
        cutAround(r, scratch.pieces, scratch.next, out.data(), out.size());
        out.insert(out.end(), scratch.pieces.begin(), scratch.pieces.end());
    }
    list.assign(out.begin(), out.end());
}

}  // namespace Tavro
