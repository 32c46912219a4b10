#pragma once
// The program's frame sink: every grab a capture source delivers is counted,
// held back while its orientation does not match the panel the engine asked
// for (the rotation hold), written into the frame segment, and announced to
// the engine with FramePublished when the writer published it.
//
// Threads: the capture source's queue (one source at a time); the rotation
// hold is the sink's alone.

#include "capture-service/Grab.h"

#include <cstdint>

namespace Tavro::Service {

// While a frame's orientation (portrait or landscape) does not match the
// panel's, frames are dropped for up to 2.5 s (a rotation usually brings a
// matching frame soon); then, and when the orientations match again, the
// next frame is published whole.
class RotationHold {
public:
    enum class Write { Drop, Plain, Full };

    static constexpr uint64_t KHoldNs = 2500000000ull;

    // frameAspect and panelAspect are width / height; 0 (or less) is
    // unknown and never mismatches.
    Write decide(double frameAspect, double panelAspect, uint64_t captureNs);

    void reset() { *this = RotationHold(); }

private:
    uint64_t mStartNs = 0;      // when the hold began; 0 = none
    bool mExpired = false;      // the hold has run its 2.5 s
    bool mPendingFull = false;  // the next written frame is whole
};

// The sink installed into every capture source; true when the grab was
// consumed (published, or a blank written).
bool frameSink(const Grab& grab);

// The sink's rotation hold, for a new program run in tests.
RotationHold& rotationHold();

}  // namespace Tavro::Service
