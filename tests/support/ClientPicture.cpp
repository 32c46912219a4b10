/*
 * Moves whole rows or single pixels as raw bytes through at(), which does no bounds check, so a
 * rectangle must already lie on the picture, as holds() tests.
 */
#include "tests/support/ClientPicture.h"

#include <cstring>

namespace Tavro {

void ClientPicture::putRows(const Rect& rect, const uint8_t* rows) {
    const size_t rowBytes = size_t(rect.width()) * size_t(bytesPerPixel);
    for (int32_t y = rect.top; y < rect.bottom; ++y, rows += rowBytes)
        std::memcpy(at(rect.left, y), rows, rowBytes);
}

void ClientPicture::fill(const Rect& rect, const uint8_t* pixel) {
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        for (int32_t x = rect.left; x < rect.right; ++x)
            std::memcpy(at(x, y), pixel, size_t(bytesPerPixel));
    }
}

void ClientPicture::copy(int32_t srcX, int32_t srcY, const Rect& dst) {
    const size_t rowBytes = size_t(dst.width()) * size_t(bytesPerPixel);
    // The block is read out in full before putRows writes any of it. With a source at x 0 and a
    // target at x 1, copying in place would read pixels already overwritten.
    std::vector<uint8_t> block(rowBytes * size_t(dst.height()));
    for (int32_t y = 0; y < dst.height(); ++y)
        std::memcpy(block.data() + rowBytes * size_t(y), at(srcX, srcY + y), rowBytes);
    putRows(dst, block.data());
}

std::string ClientPicture::firstDifference(const ClientPicture& other) const {
    // Equal sizes keep at() inside both buffers in the scan below.
    if (width != other.width || height != other.height || bytesPerPixel != other.bytesPerPixel)
        return "sizes differ";
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            if (std::memcmp(at(x, y), other.at(x, y), size_t(bytesPerPixel)) != 0)
                return "(" + std::to_string(x) + "," + std::to_string(y) + ")";
        }
    }
    return "";
}

}  // namespace Tavro
