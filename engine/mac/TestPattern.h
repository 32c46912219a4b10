#pragma once
// The picture of the test-pattern capture back end: colour tiles, ramps,
// noise blocks, stripes, grid cells and lines over a grey checkerboard of
// 32-pixel squares that shifts one pixel up and to the left per tick.
//
// Pixels are 32-bit, little-endian: bytes blue, green, red, 255 (the capture
// layout, KCaptureFormat), rows packed (stride = width * 4).
//
// Only the checkerboard depends on the tick, and only through the tick
// modulo KPeriodTicks: 32 ticks on, both halves of every square's row and
// column test are swapped, which leaves each square's grey unchanged (this
// holds for ticks below 2^31 - max(width, height), about 6.8 years at ten
// ticks a second). A frame therefore shows one of 32 pictures. phaseOf()
// finds which one; render(phase) then gives the expected picture. A test that receives
// frames through lossless encodings can therefore compare them pixel for
// pixel without knowing when each frame was captured.
//
// Threads: one thread at a time (the frame bus producer, through the capture
// back end). phaseOf() only reads and may run on any thread once setSize()
// has returned.

#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"

#include <cstdint>
#include <vector>

namespace Tavro {

class TestPattern {
public:
    // Distinct pictures; the picture of tick n equals that of n + 32.
    static constexpr uint32_t KPeriodTicks = 32;

    // Sizes the pattern and draws its tick-independent layers. Allocates
    // width * height * 4 bytes plus two rows; a size with a dimension below 1
    // draws nothing.
    void setSize(Size size);
    Size size() const { return mSize; }

    // Writes the picture of tick n into pixels (width * height * 4 bytes,
    // packed rows). Allocates nothing.
    void render(uint32_t tick, uint8_t* pixels);
    // Writes the part rect of the picture of tick n into out, rows packed
    // (rect width * 4 bytes each). rect lies inside the pattern. Allocates
    // nothing.
    void renderRect(uint32_t tick, const Rect& rect, uint8_t* out);

    // The phase (tick modulo 32) whose checkerboard agrees with the frame:
    // the frame's greys are read as 200 when their green byte is 125 or more,
    // so encoding noise well below 75 levels is tolerated. -1 when the frame
    // is not of this pattern's size in the 32-bit layout, has no pixels, or
    // no single phase fits (tiny frames, or a frame of something else).
    int32_t phaseOf(const Image& frame) const;

    // The 32-bit value of an opaque pixel.
    static constexpr uint32_t pixelOf(uint32_t r, uint32_t g, uint32_t b) {
        return 0xFF000000u | (r << 16) | (g << 8) | b;
    }

private:
    // Whether the checkerboard's square along one axis is the first half at
    // coordinate c of tick n: ((n + c) as signed 32-bit) mod 64 below 32.
    static bool lowHalf(uint32_t tick, int32_t c);

    Size mSize;
    // The tick-independent layers: opaque where one of them draws, 0 where
    // the checkerboard shows through.
    std::vector<uint32_t> mOverlay;
    // The checkerboard of one tick for rows whose own half bit is 0 and 1.
    std::vector<uint32_t> mCheckerRows[2];
};

}  // namespace Tavro
