#pragma once
// Rectangles and sizes of the frame path. Plain values, no locks.

#include <cstdint>

namespace Tavro {

struct Size {
    int32_t width = 0;
    int32_t height = 0;

    friend constexpr bool operator==(const Size&, const Size&) = default;
};

// Half-open rectangle: rows top..bottom-1, columns left..right-1. The field
// order is a fixed layout: rectangle lists are copied and written out as runs
// of four 32-bit integers in this order.
struct Rect {
    int32_t top = 0;
    int32_t left = 0;
    int32_t bottom = 0;
    int32_t right = 0;

    // A rectangle given as x, y, width, height.
    static constexpr Rect fromXYWH(int32_t x, int32_t y, int32_t w, int32_t h) {
        return Rect{y, x, y + h, x + w};
    }

    constexpr bool isEmpty() const { return left >= right || top >= bottom; }
    constexpr int32_t width() const { return right - left; }
    constexpr int32_t height() const { return bottom - top; }
    constexpr int64_t area() const { return isEmpty() ? 0 : int64_t(width()) * height(); }
    // Every edge within a frame of the given size (0,0 at its top left).
    constexpr bool liesWithin(const Size& size) const {
        return left >= 0 && top >= 0 && right <= size.width && bottom <= size.height;
    }

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};
static_assert(sizeof(Rect) == 16, "Rect is written out as four 32-bit integers");

}  // namespace Tavro
