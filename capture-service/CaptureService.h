#pragma once
// The capture service program's run: start-up (priority, signals, the
// capture socket, the display, the frame segment), the main queue's tick and
// socket reader, the engine's requests, opening and adopting capture
// sources, the cursor block, and shutdown.
//
// Capture socket: 8-byte CaptureMsg messages both ways. The service sends
// FramePublished, StreamRestarted, SegmentFailed, SegmentMapped, GrabCount
// and UserStopped, and acts on Shutdown, RestartStream and NewSegment.
//
// Threads: everything here runs on the main dispatch queue (the thread that
// called runService), except the source open, which runs on a global queue
// and hands its result back.

#include "capture-service/CommandLine.h"
#include "capture-service/ServiceLog.h"

#include <vector>

namespace Tavro::Service {

// Runs the service with parsed arguments until Shutdown, end of file on the
// socket, SIGTERM or SIGHUP; returns the exit status (0 after an orderly stop, 1
// when the socket or the first frame segment cannot be used).
int runService(const ServiceArgs& args);

// Hands a new source the sink, sets the writer's damage tolerance from its
// depth, restarts the blind-warning clock and prints the "surface is" and
// CAPTURE_INFO lines for event ("open" or "rebuild").
void adoptSource(const char* event);

// Makes a source on a global queue and adopts it on the main queue; a
// failure is retried every 500 ms while no source exists. A failed open says
// what it tried and "could not open a capture stream, retrying"; a retry
// that fails the same way says nothing, so a capture that stays impossible
// is reported once, not every half second.
void openSourceAsync();

// Starts openSourceAsync in 500 ms when there is still no source then.
void scheduleSourceReopen();

// An attempt to make a source failed, saying lines: retries that fail the
// same way stay quiet. An adopted source ends the streak.
void noteFailedOpen(const std::vector<ServiceLog::Line>& lines);

}  // namespace Tavro::Service
