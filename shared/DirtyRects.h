#pragma once
// Bounded damage and move lists of one captured frame. The capture sources
// fill them from what the system reports, the damage watch from pixel
// comparison, the frame writer folds, clips and confines them, and the frame
// segment's slot records carry them byte for byte (FrameShm.h); the engine
// rebuilds its frame damage from them.
//
// Plain fixed-size values: no allocation, copied by value, used by one thread
// at a time.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Tavro {

// Half-open rectangle in frame pixels: columns x1..x2-1, rows y1..y2-1. The
// field order is the slot record's.
struct DirtyRect {
    int32_t x1 = 0;
    int32_t y1 = 0;
    int32_t x2 = 0;
    int32_t y2 = 0;

    constexpr bool isEmpty() const { return x1 >= x2 || y1 >= y2; }
    // (x2 - x1) * (y2 - y1) in 64 bits; 0 when empty.
    constexpr int64_t area() const { return isEmpty() ? 0 : (int64_t(x2) - x1) * (int64_t(y2) - y1); }
    // Strict overlap: rectangles that only touch do not overlap.
    constexpr bool overlaps(const DirtyRect& o) const {
        return x1 < o.x2 && o.x1 < x2 && y1 < o.y2 && o.y1 < y2;
    }
    constexpr bool contains(const DirtyRect& o) const {
        return x1 <= o.x1 && y1 <= o.y1 && o.x2 <= x2 && o.y2 <= y2;
    }

    friend constexpr bool operator==(const DirtyRect&, const DirtyRect&) = default;
};
static_assert(sizeof(DirtyRect) == 16, "a slot record's rectangle is four 32-bit integers");

// At most 64 rectangles, or the whole frame (`all`, with count 0). Adding
// never grows the list past 64: the new rectangle is merged in where that
// wastes least, and past a cost limit the whole frame is declared damaged.
struct DirtyRects {
    static constexpr int32_t KMaxRects = 64;

    DirtyRect rects[KMaxRects] = {};  // only the first count are meaningful
    int32_t count = 0;                // 0 to 64
    bool all = false;                 // the whole frame is damaged; count is 0

    // Adds one rectangle. Ignored when the list is all or the rectangle is
    // empty; a listed rectangle that contains it makes it a no-op; listed
    // rectangles it contains are removed first. With 64 already listed, the
    // cheaper of merging the best pair (the new one then takes the freed
    // place) or growing the best single one to take it in is done, when that
    // wastes at most a quarter of the total area; otherwise the list becomes
    // all. Linear while the list has room; a full list also weighs all
    // 64 x 63 / 2 pairs.
    void add(const DirtyRect& r);

    // Clamps every rectangle to 0..width x 0..height and removes those that
    // become empty. Does nothing to an all list.
    void clipTo(int32_t width, int32_t height);

    // Widens every rectangle to even edges (left and top down, right and
    // bottom up), then limits the right edge to width and the bottom to
    // height. Does nothing to an all list. The third argument is accepted
    // for the callers' sake and not used: the alignment is always 2 pixels.
    void alignTo(int32_t width, int32_t height, int32_t unused);

    void clear() {
        count = 0;
        all = false;
    }
    void markAll() {
        count = 0;
        all = true;
    }
    bool isEmpty() const { return !all && count == 0; }
};

// One screen-to-screen copy: the rectangle is the destination, the source is
// the destination shifted back by (dx, dy). This is the slot record's move
// layout, the same six 32-bit integers, in the same order, as each move of
// the engine's frame-model move list.
struct MoveRecord {
    int32_t x1 = 0;
    int32_t y1 = 0;
    int32_t x2 = 0;
    int32_t y2 = 0;
    int32_t dx = 0;
    int32_t dy = 0;

    DirtyRect destination() const { return DirtyRect{x1, y1, x2, y2}; }
    // The destination minus (dx, dy); edges that would leave the 32-bit
    // range (only in garbage records) are clamped to it.
    DirtyRect source() const;
    // A non-empty destination and a real offset; anything else is ignored by
    // every reader.
    bool isUsable() const { return x1 < x2 && y1 < y2 && (dx != 0 || dy != 0); }

    friend bool operator==(const MoveRecord&, const MoveRecord&) = default;
};
static_assert(sizeof(MoveRecord) == 24, "a slot record's move is six 32-bit integers");

// Up to 8 moves carried with a frame. Laid out as the engine's frame-model
// move list: eight 24-byte moves, then the 32-bit count at byte 192.
struct MoveList {
    static constexpr uint32_t KMaxMoves = 8;

    MoveRecord moves[KMaxMoves] = {};  // only the first count are meaningful
    uint32_t count = 0;                // 0 to 8

    // Appends when there is room; false when the list already holds 8.
    bool append(const MoveRecord& m);

    // Keeps a move only when its destination and its source both lie within
    // 0..width x 0..height; every other move adds its destination, then its
    // source, to the damage and is removed (the last move takes its place and
    // is examined next). A count above 8 is read as 8.
    void confineTo(int32_t width, int32_t height, DirtyRects& damage);

    void clear() { count = 0; }
};
static_assert(sizeof(MoveList) == 196, "eight moves then the count, as the engine's move list");
static_assert(offsetof(MoveList, count) == 192, "the count follows the eight moves");
static_assert(std::is_trivially_copyable_v<DirtyRects> && std::is_trivially_copyable_v<MoveList>,
              "damage and moves are copied by value");

}  // namespace Tavro
