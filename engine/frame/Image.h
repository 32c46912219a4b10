#pragma once
// An owned or borrowed block of packed pixel rows. One thread uses an image at
// a time; a held pooled frame is read by many threads and written by none.

#include "engine/frame/Format.h"
#include "engine/frame/Rect.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tavro {

class Image {
public:
    Image() = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    Image(Image&& other) noexcept;
    // Takes size, format, buffer and borrowed pointer; the other image keeps its
    // size and format but is left with no pixels. Self-assignment does nothing.
    Image& operator=(Image&& other) noexcept;
    virtual ~Image() = default;

    Size size;
    Format format = KCaptureFormat;
    std::vector<uint8_t> buffer;  // pixels owned by the image
    uint8_t* borrowed = nullptr;  // pixels owned by someone else; null when buffer is used

    // Pixel base: borrowed when set, else the buffer.
    uint8_t* data() { return borrowed ? borrowed : buffer.data(); }
    const uint8_t* data() const { return borrowed ? borrowed : buffer.data(); }
    bool hasPixels() const { return !buffer.empty() || borrowed != nullptr; }
    int bytesPerPixel() const { return format.bitsPerPixel / 8; }
    // Rows are packed: the stride is always width * bytes per pixel.
    size_t stride() const { return size_t(size.width > 0 ? size.width : 0) * size_t(bytesPerPixel()); }
    size_t byteCount() const { return stride() * size_t(size.height > 0 ? size.height : 0); }
    Rect bounds() const { return Rect{0, 0, size.height, size.width}; }
    uint8_t* pixel(int32_t x, int32_t y) {
        return data() + (size_t(y) * size_t(size.width) + size_t(x)) * size_t(bytesPerPixel());
    }
    const uint8_t* pixel(int32_t x, int32_t y) const {
        return data() + (size_t(y) * size_t(size.width) + size_t(x)) * size_t(bytesPerPixel());
    }

    // Sets size and format, drops any borrowed pixels and makes the buffer
    // exactly width * height * bytes per pixel long. Shrinking keeps the buffer
    // unless more than a quarter of the new length would sit unused, in which
    // case a fresh zeroed buffer replaces it; otherwise old bytes keep their
    // values and added bytes are zero.
    void setProperties(const Size& newSize, const Format& newFormat);

    // Copies the block of src whose top-left pixel is (srcX, srcY) into dst of
    // this image. Does nothing for a null or pixel-less image on either side,
    // a zero dimension, any format difference, or an empty dst. Callers clip.
    void copyFrom(const Image* src, int32_t srcX, int32_t srcY, const Rect& dst);

    // Copies the whole of src, taking its size and format first when they
    // differ. Writes through the pixel base, which may be borrowed memory.
    void copyFrom(const Image* src);

    // Copies the block at (srcX, srcY) of this image to dst, correct when the
    // two overlap. Does nothing unless both blocks lie inside the image.
    void moveWithin(int32_t srcX, int32_t srcY, const Rect& dst);
};

}  // namespace Tavro
