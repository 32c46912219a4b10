#pragma once
// One captured frame as a capture source hands it to the service's frame
// sink. The sink may copy it; it is valid only during the call (the surface
// and the pixels belong to the source).

#include "shared/DirtyRects.h"
#include "shared/FrameShm.h"

#include <cstdint>

namespace platform::capture {
class Surface;
}

namespace Tavro {

struct Grab {
    uint64_t captureNs = 0;  // CLOCK_MONOTONIC when the frame callback began
    FrameShm::CaptureStatus status = FrameShm::CaptureStatus::Complete;
    platform::capture::Surface* surface = nullptr;  // the frame's surface, or none
    const uint8_t* pixels = nullptr;                // locked CPU pixels (BGRA) when there is no surface
    uint64_t bytesPerRow = 0;                       // row stride of pixels
    int32_t width = 0;                              // size of the surface (or pixel buffer)
    int32_t height = 0;
    int32_t nativeWidth = 0;  // the display's pixel size
    int32_t nativeHeight = 0;
    double contentAspect = 0;  // content width / height when it differs from the frame's, else 0
    DirtyRects dirty;          // OS damage, or the damage the watch found
    bool full = false;         // the whole frame counts as changed
    MoveList moves;            // screen-to-screen copies reported by the source
    bool blank = false;        // the system reported a blank frame; no pixels
};

}  // namespace Tavro
