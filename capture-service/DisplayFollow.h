#pragma once
// Display following: which display the service captures, noticing when that
// display's size, scale or presence (or the display list) changes, rebuilding
// or retargeting the capture source, and the "CAPTURE_INFO:" lines that
// report each decision (plus "DEBUG_EVENT:" snapshots where the topology
// changed).
//
// CAPTURE_INFO line: "CAPTURE_INFO:" event "|" gDisplayID "|"
// gTargetDisplayID "|" gWidth "x" gHeight "|" gScale "|" gFrameSeq.
//
// Threads: the service's main queue only (the program state of
// ServiceState.h).

#include <chrono>
#include <cstdint>

namespace Tavro::Service {

// 0 gives the main display; an id that is not online (or an unreadable
// list) gives the main display with a line saying so.
uint32_t resolveCaptureDisplay(uint32_t display);

// The display reconfiguration callback: a finished change of the captured
// display (or of any display while none is captured) makes the next
// display check a full one.
void DisplayReconfigurationCallback(uint32_t display, uint32_t flags, void* userInfo);

// Called by every tick: true when the display, its size, its scale or the
// display list changed and the caller must rebuild the source (gDisplayID,
// gWidth, gHeight and gScale then hold the new values). A scale poll runs
// at most every 500 ms, a full check every 2 s or when gDisplayCheck is set.
// May end the service (gRunning cleared, run loop stopped) when the display
// can no longer be measured after the mode queries had worked, or when the
// scale changed under a hidden, non-virtual cursor.
bool checkDisplayChanged(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Forgets checkDisplayChanged's own state (times, the last display list), as
// at the start of a run.
void resetDisplayCheck();

// Makes the capture source capture display at the capture size rule's size
// (width x height is the display's pixel size): retargets a running
// ScreenCaptureKit stream in place where it can ("sckRetarget"), else
// replaces the source ("rebuild"). True when a source runs afterwards.
bool rebuildSource(uint32_t display, int32_t width, int32_t height);

// Prints one CAPTURE_INFO line for event from the program state.
void emitCaptureInfo(const char* event);

}  // namespace Tavro::Service
