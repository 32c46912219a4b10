#pragma once
// The helper's process-wide display state, as the reconcile pass, the
// display creation and the transactions share it, and the display-trace
// writer.
//
// Threads: the main queue reads and writes everything here, except the
// atomics (any thread) and traceRevision (any thread).

#include "display-helper/TopologyPolicy.h"
#include "display-helper/VirtualDisplay.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {

// One requested display state.
struct DesiredState {
    uint64_t revision = 0;  // 0: not numbered
    std::string origin;     // who asked; empty shows as "unknown"
    bool enabled = false;
    uint32_t width = 905;  // points
    uint32_t height = 676;
    bool hidpi = true;
    bool mirror = true;  // mirror a physical display (else extend the desktop)
};

extern std::string gDisplayName;
extern uint32_t gSerialNum;
extern std::vector<ResolutionMode> gModes;  // registered at creation, command-line order
extern double gRefreshHz;
extern DesiredState gDesired;
extern std::atomic<bool> gShuttingDown;

// The display the reconciler made, and what it knows of its target.
extern std::unique_ptr<VirtualDisplayWrapper> gHandle;
extern std::chrono::steady_clock::time_point gCreatedAt;
extern bool gCreationSettled;
extern uint32_t gVirtualID;
extern uint32_t gTargetID;
extern int32_t gTargetPixelH;

// The policy's inputs kept by the reconciler, the observer and the lid.
extern std::string gStickyTargetIdentity;  // the target chosen earlier; empty none
extern bool gPublicationRepairArmed;
extern VyLid::Evidence gLidEvidence;

// Whether the running pass is to stop: shutting down, or a newer desired
// state is waiting. The reconciler installs its own test; without one,
// only shutting down counts.
extern std::function<bool()> gSupersededTest;
bool transactionCancelled();

// The origin as it may appear inside a trace: letters, digits, ".", "-"
// and "_" kept, everything else "_"; empty gives "unknown".
std::string traceOrigin(const std::string& origin);

// Milliseconds since the Unix epoch (trace timestamps and durations).
int64_t wallMs();
// A double in fixed notation with six decimals ("60.000000").
std::string fixedSix(double value);
// traceRevision with the desired state's revision and origin.
void traceDesired(const char* event, const std::string& detail);

// Writes "DISPLAY_TRACE:<ms>|<revision>|helper|<event>|origin=<origin>,<detail>"
// through the display-trace log (standard output and the trace file).
void traceRevision(uint64_t revision, const std::string& origin, const char* event,
                   const std::string& detail);

}  // namespace Tavro
