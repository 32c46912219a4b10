#pragma once
// Screen-to-screen copies carried with a frame's damage: blocks of the screen
// that moved as a whole since the previous frame (a scrolled page, a dragged
// window). A client that holds the previous picture applies the moves in list
// order as copies, then repaints the damage.
//
// The record is a fixed 196-byte layout: the capture service copies it byte
// for byte into the frame segment with each frame, and the capture back end
// reads it from there. It is a plain value used by one thread at a time; the
// frame bus copies it under its own lock.
//
// Generic damage types: chain reads damage.rects (a contiguous list of Rect,
// with data() and size()); confineTo and spillInto call damage.addRect(Rect).

#include "engine/frame/Rect.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Tavro {

class Region;

struct ScreenMoves {
    static constexpr int32_t KMaxMoves = 8;

    // One move: the destination stored x first (unlike Rect), then the offsets
    // from source to destination. The source is the destination shifted back
    // by (dx, dy).
    struct Move {
        int32_t x0 = 0;  // destination left edge
        int32_t y0 = 0;  // destination top edge
        int32_t x1 = 0;  // destination right edge (exclusive)
        int32_t y1 = 0;  // destination bottom edge (exclusive)
        int32_t dx = 0;  // destination column minus source column
        int32_t dy = 0;  // destination row minus source row

        bool isEmpty() const { return x0 >= x1 || y0 >= y1; }
        // {top y0, left x0, bottom y1, right x1}.
        Rect destination() const { return Rect{y0, x0, y1, x1}; }
        // The destination with the offsets subtracted. Edges that would leave
        // the 32-bit range (only for records that are garbage anyway) are
        // clamped to it instead of wrapping.
        Rect source() const;
        // Destination and source both lie within 0..width x 0..height.
        bool isInside(int32_t width, int32_t height) const;
    };

    Move moves[KMaxMoves] = {};  // only the first count are valid
    int32_t count = 0;           // 0 to 8

    // Number of valid moves, with a count outside 0..8 (a record that came
    // through shared memory) read as 0 or 8.
    int32_t validCount() const { return count < 0 ? 0 : (count > KMaxMoves ? KMaxMoves : count); }

    // Composes the moves of a later frame onto this list, given the damage
    // accumulated since this list's frame (not including the later frame's
    // own damage). True when the result is a valid list of copies: applied in
    // order on the older picture, then the damage repainted, it gives the
    // newer picture (given that each frame's damage holds what its moves
    // uncovered, see settle). On false the list is partly changed and must be
    // spilled into damage, not used; the moves of `later` (and of any frame
    // folded after it) must be spilled too, since some of them are in no list.
    template <typename Damage>
    bool chain(const ScreenMoves& later, const Damage& damage) {
        return chainOver(later, damage.rects.data(), damage.rects.size());
    }

    // Removes every move whose destination or source is not fully inside the
    // width x height screen, adding its destination, then its source, to the
    // damage unclipped. The last valid move takes the place of a removed one,
    // so the order of the remaining moves changes.
    template <typename Damage>
    void confineTo(int32_t width, int32_t height, Damage& damage) {
        count = validCount();
        int32_t i = 0;
        while (i < count) {
            if (moves[i].isInside(width, height)) {
                ++i;
                continue;
            }
            damage.addRect(moves[i].destination());
            damage.addRect(moves[i].source());
            moves[i] = moves[count - 1];
            --count;
        }
    }

    // Adds to the damage the parts of each move's source that the move
    // uncovers, clipped to the width x height screen.
    void settle(Region& damage, int32_t width, int32_t height) const;

    // Adds every move's destination, then its source, to the damage, unclipped.
    template <typename Damage>
    void spillInto(Damage& damage) const {
        const int32_t n = validCount();
        for (int32_t i = 0; i < n; ++i) {
            damage.addRect(moves[i].destination());
            damage.addRect(moves[i].source());
        }
    }

private:
    // chain over a damage given as a plain rectangle list.
    bool chainOver(const ScreenMoves& later, const Rect* damage, size_t damageCount);
};

static_assert(sizeof(ScreenMoves::Move) == 24, "a move is six 32-bit integers");
static_assert(sizeof(ScreenMoves) == 196, "ScreenMoves is copied byte for byte into frame segments");
static_assert(offsetof(ScreenMoves, count) == 192, "count follows the eight moves");
static_assert(std::is_trivially_copyable_v<ScreenMoves>, "ScreenMoves is copied byte for byte");
static_assert(std::is_standard_layout_v<ScreenMoves>, "ScreenMoves has a fixed layout");

}  // namespace Tavro
