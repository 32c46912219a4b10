#pragma once
// Reading back what the display system shows and judging it against the
// desired state, and the acknowledgement that reports it.
//
// Threads: the helper's main queue; gTopologyGeneration from any thread.

#include "display-helper/Commands.h"
#include "display-helper/HelperState.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Tavro {

// One observation of the virtual display and its mirror target. All
// numbers 0 and flags false when enabled is false; generation and the three
// strings are filled in any case.
struct ObservedState {
    bool enabled = false;
    bool mirror = false;
    uint32_t arrangement = 0;
    uint32_t virtualId = 0;
    uint32_t targetId = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool hidpi = false;
    uint64_t generation = 0;
    uint64_t signature = 0;
    uint32_t physical = 0;
    uint32_t active = 0;
    uint32_t targetWidth = 0;
    uint32_t targetHeight = 0;
    bool geometryCompatible = false;
    double virtualHz = 0;
    double targetHz = 0;
    std::string targetIdentity;
    std::string targetReason;
    std::string held;
    bool operator==(const ObservedState&) const = default;
};

extern std::atomic<uint64_t> gTopologyGeneration;  // display, lid and wake events so far
extern std::string gTargetReason;                  // the last plan's reason
extern std::string gHeldReason;                    // the last plan's held reason
extern ObservedState gLastReported;                // the last acknowledged observation
extern int gAckFd;                                 // -1: acknowledgements on standard output

// Observes gHandle with gSerialNum and gTargetID (re-bound to the sticky
// target's current id); sets gVirtualID.
ObservedState observeNow();

// Converged (3), blocked (4) or failed (5) for the desired state; *reason
// (when given) gets the reason text, emptied for converged and left as it
// was when both sides are disabled; *held (when given) the held reason of
// the plan it was judged by.
DisplayOutcome observedOutcome(std::string* reason, std::string* held = nullptr);

// Whether an observation now differs from gLastReported.
bool observedStateChanged();

// One acknowledgement: a fresh observation, the given or observed outcome,
// a trace ("settled", or "superseded" for outcome 6) and the "applied" line
// on gAckFd (or standard output). revision 0 stands for the desired one.
void emitAck(uint64_t revision, const DisplayOutcome* outcome, const std::string& reason);

// The five status lines on standard output, then an acknowledgement.
void statusReply();

}  // namespace Tavro
