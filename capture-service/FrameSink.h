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

// Once the panel the engine asks for has turned (portrait to landscape or
// back), frames that still show the other orientation are dropped for up to
// 2.5 s: the display usually follows the turn soon. Then, and when the
// orientations match again, the next frame is published whole. A frame of
// the other orientation under a panel that has not turned is the display's
// own shape (a narrow screen under a wide panel, or the first frame of a
// capture): nothing is coming to replace it, so it is written at once and
// fitted with bars.
class RotationHold {
public:
    enum class Write { Drop, Plain, Full };

    static constexpr uint64_t KHoldNs = 2500000000ull;

    // frameAspect and panelAspect are width / height; 0 (or less) is
    // unknown and never mismatches. The panel's orientation is followed
    // from one call to the next: a turn is a panel aspect on the other side
    // of square from the last one known.
    Write decide(double frameAspect, double panelAspect, uint64_t captureNs);

    void reset() { *this = RotationHold(); }

private:
    int mPanel = 0;             // orientation of the last panel known: 1 landscape, -1 portrait, 0 none
    bool mTurned = false;       // the panel turned and no frame has matched it since
    uint64_t mStartNs = 0;      // when the hold began; 0 = none
    bool mPendingFull = false;  // the next written frame is whole
};

// The sink installed into every capture source; true when the grab was
// consumed (published, or a blank written). A source's first frame is never
// held back, so that a new capture always has a picture.
bool frameSink(const Grab& grab);

// The sink's rotation hold, for a new program run in tests.
RotationHold& rotationHold();

}  // namespace Tavro::Service
