#pragma once
// The picture a client holds: packed rows of bytesPerPixel-byte pixels in the
// client's pixel format, as the reference decoders paint it. Test thread only.

#include "engine/frame/Rect.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tavro {

struct ClientPicture {
    int32_t width = 0;
    int32_t height = 0;
    int bytesPerPixel = 4;
    std::vector<uint8_t> pixels;

    ClientPicture() = default;
    ClientPicture(int32_t w, int32_t h, int bpp) { reset(w, h, bpp); }

    // A w x h picture of zero bytes.
    void reset(int32_t w, int32_t h, int bpp) {
        width = w;
        height = h;
        bytesPerPixel = bpp;
        pixels.assign(size_t(w) * size_t(h) * size_t(bpp), 0);
    }
    uint8_t* at(int32_t x, int32_t y) {
        return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * size_t(bytesPerPixel);
    }
    const uint8_t* at(int32_t x, int32_t y) const {
        return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * size_t(bytesPerPixel);
    }
    // True when rect has pixels and lies wholly on the picture.
    bool holds(const Rect& rect) const { return !rect.isEmpty() && rect.liesWithin(Size{width, height}); }
    // Copies rows of rect.width() pixels, back to back, into rect.
    void putRows(const Rect& rect, const uint8_t* rows);
    // Paints every pixel of rect with one pixel's bytes.
    void fill(const Rect& rect, const uint8_t* pixel);
    // Copies the block of dst's size at (srcX, srcY) to dst, as CopyRect does
    // (the two may overlap).
    void copy(int32_t srcX, int32_t srcY, const Rect& dst);
    // First differing pixel as "(x,y)", "" when equal (sizes must match).
    std::string firstDifference(const ClientPicture& other) const;
};

}  // namespace Tavro
