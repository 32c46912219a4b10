#pragma once
// The reconcile pass: turns the desired state into a created, placed and
// verified virtual display (or its release), with the restore journals of
// the displays it manages, and ends every transition, starting the newest
// waiting state. Passes chain in a loop, never by recursion, so any number
// of queued states runs on a bounded stack.
//
// Threads: the helper's main queue; gRevisions is shared with the
// standard-input reader under its own mutex.

#include "display-helper/Commands.h"

#include <cstdint>
#include <functional>

namespace Tavro {

struct ReconcileState {
    uint64_t revision = 0;
    uint64_t signature = 0;
    bool valid = false;
};

extern LatestRevision gRevisions;
extern ReconcileState gReconcileState;
extern bool gRealityDirty;
// Arms the debounced repair timer (milliseconds); empty: no timer.
extern std::function<void(int32_t)> gArmRepairTimer;

// Runs one pass (true: for a command) and every pass its end chains to.
// The caller has claimed the holder and, for a command, set gDesired and
// traced "received".
void reconcileActive(bool command);

// Whether the running pass is superseded by a waiting state.
bool passSuperseded();

}  // namespace Tavro
