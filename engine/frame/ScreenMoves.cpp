#include "engine/frame/ScreenMoves.h"

#include "engine/frame/Region.h"

#include <algorithm>
#include <limits>

namespace Tavro {

namespace {

// A rectangle in 64-bit coordinates, so that a destination shifted by its
// offsets cannot wrap.
struct WideRect {
    int64_t top;
    int64_t left;
    int64_t bottom;
    int64_t right;
};

int32_t clamp32(int64_t v) {
    return int32_t(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

Rect narrow(const WideRect& r) {
    return Rect{clamp32(r.top), clamp32(r.left), clamp32(r.bottom), clamp32(r.right)};
}

WideRect wideSource(const ScreenMoves::Move& m) {
    return WideRect{int64_t(m.y0) - m.dy, int64_t(m.x0) - m.dx, int64_t(m.y1) - m.dy, int64_t(m.x1) - m.dx};
}

// Positive area on both axes; touching edges do not overlap.
bool overlaps(const Rect& a, const Rect& b) {
    return std::max(a.left, b.left) < std::min(a.right, b.right) &&
           std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

bool overlapsWide(const WideRect& a, const WideRect& b) {
    return std::max(a.left, b.left) < std::min(a.right, b.right) &&
           std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

// Clips to 0..width x 0..height; the result fits 32 bits.
Rect clipToScreen(const WideRect& r, int32_t width, int32_t height) {
    return Rect{int32_t(std::clamp<int64_t>(r.top, 0, std::max(height, 0))),
                int32_t(std::clamp<int64_t>(r.left, 0, std::max(width, 0))),
                int32_t(std::clamp<int64_t>(r.bottom, 0, std::max(height, 0))),
                int32_t(std::clamp<int64_t>(r.right, 0, std::max(width, 0)))};
}

}  // namespace

Rect ScreenMoves::Move::source() const {
    return narrow(wideSource(*this));
}

bool ScreenMoves::Move::isInside(int32_t width, int32_t height) const {
    const WideRect s = wideSource(*this);
    return x0 >= 0 && y0 >= 0 && x1 <= width && y1 <= height && s.left >= 0 && s.top >= 0 &&
           s.right <= width && s.bottom <= height;
}

// Besides the checks of the composition rule itself, three more keep the
// composed list equal to applying the frames one by one (moves in list order,
// then the damage repainted), given that each frame's damage holds the strips
// its own moves uncovered (settle):
//  - a later source must not overlap the destination of any held move other
//    than the one it composes with: those pixels hold that other move's copy;
//  - a later source must not overlap a destination that an earlier move of
//    this call composed away: those pixels still hold the old copy, which the
//    list no longer makes;
//  - a composed move takes the newest destination but keeps its place, so no
//    move listed after it may write into that destination.
bool ScreenMoves::chainOver(const ScreenMoves& later, const Rect* damage, size_t damageCount) {
    count = validCount();
    Rect composedAway[KMaxMoves];
    int32_t composedCount = 0;

    const int32_t laterCount = later.validCount();
    for (int32_t k = 0; k < laterCount; ++k) {
        const Move& m = later.moves[k];
        if (m.isEmpty() || (m.dx == 0 && m.dy == 0)) continue;
        const Rect src = m.source();
        for (size_t d = 0; d < damageCount; ++d) {
            if (overlaps(src, damage[d])) return false;
        }
        for (int32_t c = 0; c < composedCount; ++c) {
            if (overlaps(src, composedAway[c])) return false;
        }

        int32_t target = -1;
        for (int32_t e = 0; e < count; ++e) {
            if (moves[e].destination() == src) {
                target = e;
                break;
            }
        }
        for (int32_t e = 0; e < count; ++e) {
            if (e != target && overlaps(src, moves[e].destination())) return false;
        }

        if (target < 0) {
            if (count >= KMaxMoves) return false;
            moves[count++] = m;
            continue;
        }
        Move& held = moves[target];
        const int64_t dx = int64_t(held.dx) + m.dx;
        const int64_t dy = int64_t(held.dy) + m.dy;
        if (dx != int64_t(int32_t(dx)) || dy != int64_t(int32_t(dy))) return false;
        const Rect dst = m.destination();
        for (int32_t e = target + 1; e < count; ++e) {
            if (overlaps(dst, moves[e].destination())) return false;
        }
        composedAway[composedCount++] = held.destination();
        held.x0 = m.x0;
        held.y0 = m.y0;
        held.x1 = m.x1;
        held.y1 = m.y1;
        held.dx = int32_t(dx);
        held.dy = int32_t(dy);
    }

    for (int32_t i = 0; i < count; ++i) {
        const Rect src = moves[i].source();
        for (int32_t j = 0; j < count; ++j) {
            if (i != j && overlaps(src, moves[j].destination())) return false;
        }
    }
    return true;
}

void ScreenMoves::settle(Region& damage, int32_t width, int32_t height) const {
    const int32_t n = validCount();
    for (int32_t i = 0; i < n; ++i) {
        const Move& m = moves[i];
        if (m.isEmpty()) continue;
        const WideRect s = wideSource(m);
        const WideRect d{m.y0, m.x0, m.y1, m.x1};
        if (!overlapsWide(s, d)) {
            damage.addRect(clipToScreen(s, width, height));
            continue;
        }
        // Columns of the source on the side the block came from, over its rows.
        if (m.dx > 0) {
            damage.addRect(clipToScreen(WideRect{s.top, s.left, s.bottom, m.x0}, width, height));
        } else if (m.dx < 0) {
            damage.addRect(clipToScreen(WideRect{s.top, m.x1, s.bottom, s.right}, width, height));
        }
        // Rows of the source on that side, over its columns.
        if (m.dy > 0) {
            damage.addRect(clipToScreen(WideRect{s.top, s.left, m.y0, s.right}, width, height));
        } else if (m.dy < 0) {
            damage.addRect(clipToScreen(WideRect{m.y1, s.left, s.bottom, s.right}, width, height));
        }
    }
}

}  // namespace Tavro
