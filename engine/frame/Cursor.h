#pragma once
// Cursor pictures and pointer positions: the one cursor format, the snapshot
// the server hands to its sessions, the virtual cross cursor, cursor identity,
// rescaling, premultiplied alpha and the mapping of a pointer position into a
// resized capture.
//
// Threads: every function is pure (or reads only option globals) and may run
// on any thread. A CursorSnapshot is immutable once built and is shared by
// every session of one broadcast.

#include "engine/frame/Format.h"
#include "engine/frame/Rect.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tavro {

// Every cursor the server holds or draws: 32 bits per pixel, bytes blue,
// green, red, alpha (0xAARRGGBB as a little-endian word).
inline constexpr Format KCursorFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}};

// Bytes of one row of a 1-bit mask: ceil(width / 8).
inline size_t cursorMaskRowBytes(int32_t width) {
    return width > 0 ? (size_t(width) + 7) / 8 : 0;
}

// One cursor as the server hands it to the sessions: one copy per broadcast.
struct CursorSnapshot {
    Size size;                      // width x height pixels
    Format format = KCursorFormat;  // the pixels' format
    std::vector<uint8_t> pixels;    // width x height x 4 bytes
    std::vector<uint8_t> mask;      // height rows of ceil(width / 8) bytes; msb = leftmost
    int32_t hotX = 0, hotY = 0;     // hot spot in cursor pixels
    uint64_t seed = 0;              // the capture's cursor identity; 0 none
    bool force = false;             // sessions prepare it even when unchanged
};

// Geometry of the virtual cross for one display scale.
struct VirtualCursorParams {
    int32_t size = 0;    // trunc(GCursorVirtualSize x scale)
    int32_t radius = 0;  // size / 2
    int32_t border = 1;  // t = trunc(GCursorVirtualBorder x scale); t when t >= 2, else 1
    int32_t side = 0;    // size + 2: the image is side x side pixels
    int32_t hotX = 0;    // side / 2
    int32_t hotY = 0;
};

// Derives the cross geometry from GCursorVirtualSize, GCursorVirtualBorder
// and the display scale (pixels per point).
VirtualCursorParams virtualCursorParams(double scale);

// Draws the cross into side x side 4-byte pixels (the caller sizes pixels):
// a black cross with a one-pixel white outline, on transparent ground. The
// two trailing values are accepted and not used.
void generateVirtualCursorImage(uint8_t* pixels, const VirtualCursorParams& params, uint32_t, uint32_t);

// Fills mask (resized to height x ceil(width / 8) bytes) with one set bit per
// pixel whose alpha byte is not zero.
void buildCursorMask(const uint8_t* pixels, int32_t width, int32_t height, std::vector<uint8_t>& mask);

// The identity of a cursor picture when the capture gives no seed: 64-bit
// FNV-1a over every byte of the pixels, so that a change in any channel
// (alpha included) gives a new identity.
uint64_t cursorIdentity(const uint8_t* pixels, size_t byteCount);

// Bilinear scaling of packed 4-channel 8-bit pixels, corner-aligned
// (destination pixel 0 takes source pixel 0). Nothing when a size is not
// positive. dst holds dstWidth x dstHeight x 4 bytes.
void scaleCursorBilinear(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth,
                         int dstHeight);

// Nearest-neighbour scaling of packed pixels of bytesPerPixel bytes each, with
// the sampling rule of the mask: row min(h - 1, trunc(h x i / dh)), column
// likewise. For pixel layouts whose bytes are not channels (8-, 16- and
// 24-bit client formats). Nothing when a size is not positive.
void scaleCursorNearest(const uint8_t* src, int srcWidth, int srcHeight, int bytesPerPixel, uint8_t* dst,
                        int dstWidth, int dstHeight);

// Nearest-neighbour scaling of a 1-bit mask into a zeroed dst of dstHeight x
// ceil(dstWidth / 8) bytes (dst is resized). Source bits beyond srcBytes read
// as 0.
void scaleCursorMask(const uint8_t* src, size_t srcBytes, int srcWidth, int srcHeight,
                     std::vector<uint8_t>& dst, int dstWidth, int dstHeight);

// Premultiplies count 4-byte pixels (blue, green, red, alpha) into dst:
// p(c) = floor((c x a + 127) / 255). Written red, green, blue, alpha, or in
// the source order blue, green, red, alpha when sourceOrder is set.
void premultiplyCursor(const uint8_t* src, size_t count, uint8_t* dst, bool sourceOrder);

// The nearest integer, halves away from zero.
int32_t roundHalfAway(double value);

// Maps (x, y) in a width x height native area into the resized capture
// (GCaptureResizeW x GCaptureResizeH), in place; unchanged while resizing is
// off or the area is empty. Exact size: as is; half size: doubled; up to 32
// pixels larger: centred crop; otherwise letterboxed fit. Then clamped into
// the resized area and rounded.
void applyResizeCursorMapping(int& x, int& y, int width, int height);

}  // namespace Tavro
