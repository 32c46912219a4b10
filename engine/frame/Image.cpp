/*
 * Sizes, moves and copies packed pixel blocks whose memory is either the image's own vector or a
 * borrowed pointer, which wins when set. Moving hands both over and leaves the source without
 * pixels; the whole-image copy notices that through hasPixels() and sizes such a target afresh.
 * The block copies go row by row through pixel(), so each side's offsets follow its own image's
 * width.
 */
#include "engine/frame/Image.h"

#include <cstring>
#include <utility>

namespace Tavro {

Image::Image(Image&& other) noexcept
    : size(other.size), format(other.format), buffer(std::move(other.buffer)), borrowed(other.borrowed) {
    other.buffer.clear();
    other.borrowed = nullptr;
}

Image& Image::operator=(Image&& other) noexcept {
    if (this == &other) return *this;
    // Swapping with a temporary frees the old allocation, whereas clear() would keep its capacity.
    std::vector<uint8_t>().swap(buffer);
    size = other.size;
    format = other.format;
    buffer = std::move(other.buffer);
    borrowed = other.borrowed;
    other.buffer.clear();
    other.borrowed = nullptr;
    return *this;
}

void Image::setProperties(const Size& newSize, const Format& newFormat) {
    size = newSize;
    format = newFormat;
    borrowed = nullptr;
    const size_t w = newSize.width > 0 ? size_t(newSize.width) : 0;
    const size_t h = newSize.height > 0 ? size_t(newSize.height) : 0;
    const size_t length = w * h * size_t(newFormat.bitsPerPixel / 8);
    // For a length of 1000, a capacity of 1200 leaves 200 spare, within the quarter of 250, and is
    // kept; 1300 leaves 300 and is replaced.
    if (length < buffer.capacity() && buffer.capacity() - length > length / 4) {
        // Give the memory back: a fresh buffer of exactly the new length.
        std::vector<uint8_t> fresh(length, 0);
        buffer.swap(fresh);
        return;
    }
    buffer.resize(length, 0);
}

void Image::copyFrom(const Image* src, int32_t srcX, int32_t srcY, const Rect& dst) {
    if (!src || !hasPixels() || !src->hasPixels()) return;
    if (size.width == 0 || size.height == 0 || src->size.width == 0 || src->size.height == 0) return;
    if (!format.isEqualTo(src->format) || dst.isEmpty()) return;
    const size_t bpp = size_t(bytesPerPixel());
    const size_t rowBytes = size_t(dst.right - dst.left) * bpp;
    for (int32_t row = 0; row < dst.bottom - dst.top; ++row) {
        // memcpy needs the two rows to be apart; overlapping blocks of one image belong in
        // moveWithin.
        std::memcpy(pixel(dst.left, dst.top + row), src->pixel(srcX, srcY + row), rowBytes);
    }
}

void Image::copyFrom(const Image* src) {
    if (!src || !src->hasPixels() || src->size.width <= 0 || src->size.height <= 0) return;
    // An image moved from keeps its size but has no pixels: size it afresh.
    if (!(size == src->size) || !format.isEqualTo(src->format) || !hasPixels()) {
        setProperties(src->size, src->format);
    }
    std::memcpy(data(), src->data(), src->byteCount());
}

void Image::moveWithin(int32_t srcX, int32_t srcY, const Rect& dst) {
    if (!hasPixels() || size.width <= 0 || size.height <= 0 || dst.isEmpty()) return;
    if (srcX < 0 || srcY < 0 || dst.left < 0 || dst.top < 0) return;
    const int32_t w = dst.width();
    const int32_t h = dst.height();
    // 64-bit sums: a hostile rectangle must not wrap around the checks.
    if (int64_t(srcX) + w > size.width || int64_t(srcY) + h > size.height) return;
    if (dst.bottom > size.height || dst.right > size.width) return;
    const size_t rowBytes = size_t(w) * size_t(bytesPerPixel());
    // A block moving down is copied from its last row, so no source row is overwritten before it
    // is read. With srcY 0, dst.top 1 and three rows, the order is 2 to 3, 1 to 2, 0 to 1. memmove
    // covers sideways overlap within a row.
    if (srcY < dst.top) {
        for (int32_t row = h - 1; row >= 0; --row) {
            std::memmove(pixel(dst.left, dst.top + row), pixel(srcX, srcY + row), rowBytes);
        }
    } else {
        for (int32_t row = 0; row < h; ++row) {
            std::memmove(pixel(dst.left, dst.top + row), pixel(srcX, srcY + row), rowBytes);
        }
    }
}

}  // namespace Tavro
