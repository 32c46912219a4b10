/*
 * Works out cursor pictures and pointer positions from plain buffers and numbers, keeping no state
 * between calls. The virtual cross takes two steps: its geometry is derived from the display
 * scale, then drawn into a buffer the caller has sized from that geometry. Masks are packed one
 * bit per pixel, leftmost pixel in the highest bit, and building and scaling share that layout.
 * Both nearest-neighbour scalers pick source pixels by the same integer rule, so a picture and its
 * mask stay aligned when scaled alike. Only the cross geometry and the pointer mapping read option
 * globals.
 */
#include "engine/frame/Cursor.h"

#include "engine/base/Global.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Tavro {
namespace {

constexpr uint64_t KFnvOffset = 14695981039346656037ull;
constexpr uint64_t KFnvPrime = 1099511628211ull;

// Inside the cross: the union of a horizontal and a vertical bar through the
// hot spot, each 2 x border + 1 thick and 2 x radius + 1 long. Nothing beyond
// radius is drawn, so a border wider than the radius still leaves the square
// of 2 x radius + 1 pixels with its white frame.
bool insideCross(int32_t dx, int32_t dy, int32_t radius, int32_t border) {
    const int32_t ax = dx < 0 ? -dx : dx;
    const int32_t ay = dy < 0 ? -dy : dy;
    if (ax > radius || ay > radius) return false;
    return (ay <= border && ax <= radius) || (ay <= radius && ax <= border);
}

}  // namespace

// With a size of 20 the radius is 10, the side 22 and the hot spot 11, so the cross covers columns
// 1 to 21 and leaves column 0 clear. An odd size of 21 gives side 23 and a clear pixel on both
// sides.
VirtualCursorParams virtualCursorParams(double scale) {
    VirtualCursorParams p;
    p.size = int32_t(std::trunc(double(GCursorVirtualSize) * scale));
    p.radius = p.size / 2;
    const int32_t t = int32_t(std::trunc(double(GCursorVirtualBorder) * scale));
    p.border = t >= 2 ? t : 1;
    p.side = p.size + 2;
    p.hotX = p.side / 2;
    p.hotY = p.side / 2;
    return p;
}

void generateVirtualCursorImage(uint8_t* pixels, const VirtualCursorParams& params, uint32_t, uint32_t) {
    const int32_t side = params.side;
    if (!pixels || side <= 0) return;
    // Clearing first matters because the loops below write only pixels inside the cross; the rest
    // must already have alpha 0.
    std::memset(pixels, 0, size_t(side) * size_t(side) * 4);
    const int32_t radius = params.radius;
    const int32_t border = params.border;
    if (radius < 0) return;
    for (int32_t dy = -radius; dy <= radius; ++dy) {
        const int32_t row = params.hotY + dy;
        if (row < 0 || row >= side) continue;
        for (int32_t dx = -radius; dx <= radius; ++dx) {
            const int32_t column = params.hotX + dx;
            if (column < 0 || column >= side) continue;
            if (!insideCross(dx, dy, radius, border)) continue;
            // The four points where the bars meet have all their direct neighbours inside the
            // cross, so the outline test misses them. With border 2 and radius 10, (2, 2) touches
            // the outside only diagonally, at (3, 3), and would break the white line if left
            // black.
            const bool innerCorner = (dx == border || dx == -border) && (dy == border || dy == -border);
            const bool outline =
                !insideCross(dx - 1, dy, radius, border) || !insideCross(dx + 1, dy, radius, border) ||
                !insideCross(dx, dy - 1, radius, border) || !insideCross(dx, dy + 1, radius, border);
            uint8_t* p = pixels + (size_t(row) * size_t(side) + size_t(column)) * 4;
            const uint8_t grey = (innerCorner || outline) ? 255 : 0;
            p[0] = p[1] = p[2] = grey;
            p[3] = 255;
        }
    }
}

void buildCursorMask(const uint8_t* pixels, int32_t width, int32_t height, std::vector<uint8_t>& mask) {
    const size_t rowBytes = cursorMaskRowBytes(width);
    const size_t rows = height > 0 ? size_t(height) : 0;
    // Sized and zeroed before the null check, so null pixels give a fully transparent mask of the
    // right length.
    mask.assign(rowBytes * rows, 0);
    if (!pixels) return;
    for (size_t r = 0; r < rows; ++r) {
        for (int32_t k = 0; k < width; ++k) {
            // Pixel 10 of a row, for example, sets bit 0x20 of byte 1.
            if (pixels[(r * size_t(width) + size_t(k)) * 4 + 3] != 0)
                mask[r * rowBytes + size_t(k) / 8] |= uint8_t(0x80u >> (k % 8));
        }
    }
}

// Only the bytes enter the hash, not width or height. An empty input returns the starting value,
// not 0.
uint64_t cursorIdentity(const uint8_t* pixels, size_t byteCount) {
    uint64_t hash = KFnvOffset;
    for (size_t i = 0; i < byteCount; ++i) {
        hash ^= pixels[i];
        hash *= KFnvPrime;
    }
    return hash;
}

void scaleCursorBilinear(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth,
                         int dstHeight) {
    if (!src || !dst || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return;
    const size_t srcStride = size_t(srcWidth) * 4;
    for (int i = 0; i < dstHeight; ++i) {
        const double sy = double(i) * double(srcHeight) / double(dstHeight);
        const int y0 = std::min(srcHeight - 1, int(sy));
        // The last row has no successor and blends with itself. Scaling 2 rows to 4 samples 0,
        // 0.5, 1 and 1.5, and the last sample repeats row 1.
        const int y1 = std::min(srcHeight - 1, y0 + 1);
        const double fy = sy - double(y0);
        const uint8_t* row0 = src + size_t(y0) * srcStride;
        const uint8_t* row1 = src + size_t(y1) * srcStride;
        uint8_t* out = dst + size_t(i) * size_t(dstWidth) * 4;
        for (int j = 0; j < dstWidth; ++j) {
            const float sx = float(j) * float(srcWidth) / float(dstWidth);
            const int x0 = std::min(srcWidth - 1, int(sx));
            const int x1 = std::min(srcWidth - 1, x0 + 1);
            const float fx = sx - float(x0);
            for (int c = 0; c < 4; ++c) {
                const double top = double(row0[x1 * 4 + c]) * fx + double(row0[x0 * 4 + c]) * (1.0f - fx);
                const double bottom = double(row1[x1 * 4 + c]) * fx + double(row1[x0 * 4 + c]) * (1.0f - fx);
                const double v = bottom * fy + top * (1.0 - fy);
                // The fraction is dropped, not rounded: 127.5 is stored as 127.
                out[j * 4 + c] = uint8_t(std::clamp(v, 0.0, 255.0));
            }
        }
    }
}

void scaleCursorNearest(const uint8_t* src, int srcWidth, int srcHeight, int bytesPerPixel, uint8_t* dst,
                        int dstWidth, int dstHeight) {
    if (!src || !dst || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0 ||
        bytesPerPixel <= 0)
        return;
    const size_t bpp = size_t(bytesPerPixel);
    for (int i = 0; i < dstHeight; ++i) {
        // The product is taken in 64 bits so large sizes cannot overflow. Scaling 4 rows to 6
        // reads rows 0, 0, 1, 2, 2, 3.
        const int sr = std::min(srcHeight - 1, int(int64_t(srcHeight) * i / dstHeight));
        const uint8_t* row = src + size_t(sr) * size_t(srcWidth) * bpp;
        uint8_t* out = dst + size_t(i) * size_t(dstWidth) * bpp;
        for (int j = 0; j < dstWidth; ++j) {
            const int sc = std::min(srcWidth - 1, int(int64_t(srcWidth) * j / dstWidth));
            std::memcpy(out + size_t(j) * bpp, row + size_t(sc) * bpp, bpp);
        }
    }
}

void scaleCursorMask(const uint8_t* src, size_t srcBytes, int srcWidth, int srcHeight,
                     std::vector<uint8_t>& dst, int dstWidth, int dstHeight) {
    const size_t dstRow = cursorMaskRowBytes(dstWidth);
    // Done before the argument check, so a null or empty source still leaves dst resized and
    // zeroed.
    dst.assign(dstRow * size_t(std::max(dstHeight, 0)), 0);
    if (!src || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return;
    const size_t srcRow = cursorMaskRowBytes(srcWidth);
    for (int i = 0; i < dstHeight; ++i) {
        const int sr = std::min(srcHeight - 1, int(int64_t(srcHeight) * i / dstHeight));
        for (int j = 0; j < dstWidth; ++j) {
            const int sc = std::min(srcWidth - 1, int(int64_t(srcWidth) * j / dstWidth));
            const size_t at = size_t(sr) * srcRow + size_t(sc) / 8;
            if (at >= srcBytes) continue;
            if (src[at] & (0x80u >> (sc % 8)))
                dst[size_t(i) * dstRow + size_t(j) / 8] |= uint8_t(0x80u >> (j % 8));
        }
    }
}

void premultiplyCursor(const uint8_t* src, size_t count, uint8_t* dst, bool sourceOrder) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = src + i * 4;
        const uint32_t a = p[3];
        // Adding 127 rounds to nearest: c = 200 with a = 128 gives 25727 / 255 = 100. Alpha 255
        // returns c unchanged and alpha 0 gives 0.
        const auto pm = [a](uint32_t c) { return uint8_t((c * a + 127) / 255); };
        uint8_t* o = dst + i * 4;
        if (sourceOrder) {
            o[0] = pm(p[0]);
            o[1] = pm(p[1]);
            o[2] = pm(p[2]);
        } else {
            // Red and blue swap places here, so dst must not be src: writing o[0] would destroy
            // the blue that o[2] still needs.
            o[0] = pm(p[2]);
            o[1] = pm(p[1]);
            o[2] = pm(p[0]);
        }
        o[3] = uint8_t(a);
    }
}

// 2.5 becomes 3 and -2.5 becomes -3. The rounded value must fit 32 bits.
int32_t roundHalfAway(double value) {
    return int32_t(std::round(value));
}

void applyResizeCursorMapping(int& x, int& y, int width, int height) {
    const int rw = GCaptureResizeW.load();
    const int rh = GCaptureResizeH.load();
    if (rw <= 0 || rh <= 0 || width <= 0 || height <= 0) return;
    double fx = x;
    double fy = y;
    if (width == rw && height == rh) {
        // Same size: no transform.
    } else if (2 * width == rw && 2 * height == rh) {
        fx *= 2.0;
        fy *= 2.0;
    } else if (width >= rw && height >= rh && width - rw <= 32 && height - rh <= 32) {
        // The margin is halved in integers, so an excess of 5 pixels shifts by 2.
        fx -= double((width - rw) / 2);
        fy -= double((height - rh) / 2);
    } else {
        // The smaller ratio makes the whole area fit, and the bars are split evenly. Mapping 1000
        // x 1000 into 800 x 600 gives s = 0.6, so x = 500 becomes 300 + 100 = 400.
        const double s = std::min(double(rw) / double(width), double(rh) / double(height));
        fx = fx * s + (double(rw) - double(width) * s) / 2.0;
        fy = fy * s + (double(rh) - double(height) * s) / 2.0;
    }
    // The bounds are whole numbers, so rounding afterwards cannot leave the area; positions in a
    // cropped margin land on its edge.
    fx = std::clamp(fx, 0.0, double(rw - 1));
    fy = std::clamp(fy, 0.0, double(rh - 1));
    x = roundHalfAway(fx);
    y = roundHalfAway(fy);
}

}  // namespace Tavro
