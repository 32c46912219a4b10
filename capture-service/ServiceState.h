#pragma once
// The capture service program's state, shared by its start-up and main
// queue (CaptureService.cpp), its display following (DisplayFollow.cpp) and
// its frame sink (FrameSink.cpp).
//
// Threads: everything is touched only on the main dispatch queue, except the
// atomics: gRunning (also the SIGTERM handler), gSocket, gPanelW/gPanelH,
// gFrameSeq, gGrabCount and gSourceShown (also the frame sink on the capture
// queue),
// gSourceOpening (also the open on a global queue). gWriter is used by both
// queues; it serialises its own uses.

#include "capture-service/FrameWriter.h"
#include "capture-service/MacSource.h"
#include "shared/CaptureMsg.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Tavro::Service {

using SteadyTime = std::chrono::steady_clock::time_point;

// Backend numbers of the command line.
constexpr int KBackendAuto = 0;
constexpr int KBackendSck = 1;
constexpr int KBackendCgds = 2;

extern std::atomic<int> gSocket;    // connected capture socket, -1 when none
extern std::atomic<bool> gRunning;  // cleared to end the run loop
extern bool gVirtualCursor;         // the engine draws a virtual cursor
extern bool gLocalCursor;           // the cursor is hidden from captured frames
extern int gBackend;                // KBackend*
extern uint32_t gIntervalUs;        // frame interval in microseconds
extern bool gAppleScale;            // the system scales captures to the requested size
extern uint32_t gTargetDisplayID;   // display asked for with -D; 0 follows the main display
extern uint32_t gDisplayID;         // display being captured
extern int32_t gWidth;              // that display's pixel size
extern int32_t gHeight;
extern double gScale;              // that display's backing scale
extern bool gCGDisplayModeWorked;  // a display-mode query has answered at least once
extern bool gDisplayCheck;         // a full display check is due
extern int32_t gResizeW;           // size the engine requested (0 = none)
extern int32_t gResizeH;
extern std::atomic<int32_t> gPanelW;  // the same request, read by the sink's rotation hold
extern std::atomic<int32_t> gPanelH;
extern std::atomic<bool> gSourceOpening;  // an asynchronous source open is under way
extern SteadyTime gSourceStart;           // when the current source was adopted
extern bool gBlindWarned;                 // the no-frame warning was printed for this source
extern std::atomic<uint64_t> gFrameSeq;   // frames published
extern std::atomic<bool> gSourceShown;    // a frame of the current source was published
extern std::atomic<uint64_t> gGrabCount;  // grabs handed to the sink
extern bool gUserStopReported;            // UserStopped was sent for the current stop
extern uint32_t gPreviousDisplayID;       // display captured before the last switch
extern uint64_t gCursorSeed;              // cursor images written
extern int32_t gPrevCGSCursorSeed;        // last system cursor seed seen
extern std::string gShmName;              // name of the mapped frame segment
extern std::unique_ptr<IMacSource> gSource;
extern FrameWriter gWriter;
extern CaptureMsgSender gSender;  // keeps an unsent tail of the socket's messages

// Sends one message on gSocket (nothing while it is closed). Any thread.
void sendMessage(uint32_t kind, uint32_t value);

// The capture size rule: OS scaling is in force when gAppleScale is set and
// the engine asked for a size. Sets the writer's fit size and returns the
// size the source is asked for, given the display's pixel size.
struct CaptureSize {
    int32_t width = 0;
    int32_t height = 0;
};
CaptureSize applyCaptureSizeRule(int32_t displayWidth, int32_t displayHeight);

// The source parameters for the display at the capture size rule's size.
MacSourceParams sourceParams(uint32_t display, int32_t displayWidth, int32_t displayHeight);

// A number as the service's lines print it: the shortest general form with
// at most six significant digits ("2", "1.5", "133.333").
std::string decimal(double value);

}  // namespace Tavro::Service
