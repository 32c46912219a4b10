#pragma once
// The system cursor and pointer of this build: a process-wide stand-in for
// the computer's cursor picture (with its change seed) and pointer position,
// which the capture back ends report to the engine. Tests set the picture and
// move the pointer through it; without a test it shows a small arrow at the
// position the capture back end made its default.
//
// Threads: any thread. The picture is guarded by one mutex; the position is
// kept in atomics so that readPosition is cheap enough for the pointer feed.

#include "engine/frame/Image.h"

#include <cstdint>
#include <vector>

namespace Tavro {

class SimCursor {
public:
    // One cursor picture in the cursor format (bytes blue, green, red, alpha).
    struct Shape {
        Size size;
        std::vector<uint8_t> pixels;  // width x height x 4 bytes
        std::vector<uint8_t> mask;    // height rows of ceil(width / 8) bytes; empty: from the alpha
        int32_t hotX = 0, hotY = 0;
    };

    // The arrow shown until a test sets another picture: 12 x 16 pixels, hot
    // spot (0, 0), black with a white outline and a half-transparent shadow.
    static Shape defaultShape();

    // Replaces the picture and advances the seed. A shape whose pixel or
    // mask bytes do not match its size is refused (false).
    static bool setShape(const Shape& shape);
    // Back to the default arrow; advances the seed.
    static void resetShape();
    // The change counter of the picture; starts at 0.
    static uint64_t seed();
    // Copies the picture into image (sized in the cursor format), mask and
    // hot spot. False when image is null.
    static bool copyShape(Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY);

    // Moves the pointer to (x, y) in pixels of the captured display.
    static void setPosition(int32_t x, int32_t y);
    // Forgets the position set by setPosition; the default applies again.
    static void clearPosition();
    // Whether setPosition placed the pointer (and clearPosition did not undo it).
    static bool placed();
    // Where the pointer is while no test placed it; capture back ends set it.
    static void setDefaultPosition(int32_t x, int32_t y);
    // The current position: the placed one, else the default. Always true;
    // shaped as SysCapture::PositionReader.
    static bool readPosition(int32_t* x, int32_t* y);
};

}  // namespace Tavro
