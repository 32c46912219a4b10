#pragma once
// The capture service's self-test ("--probe-direct"): picks a shareable
// display, runs a short direct capture stream on it, writes what happened
// on its output and returns the program's exit status.
//
// Threads: the calling thread only; the stream call blocks until its frames
// arrived, it failed or its time-out passed.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace Tavro::CaptureService {

// Exit statuses of the probe.
constexpr int KProbeOk = 0;
constexpr int KProbeNoDisplay = 2;     // no shareable display
constexpr int KProbeStreamFailed = 3;  // the stream could not start
constexpr int KProbeNoFrames = 4;      // too few frames before the time-out

// Frames the probe waits for, and how long (ms).
constexpr int KProbeFrames = 3;
constexpr int KProbeTimeoutMs = 2000;

struct ShareableDisplay {
    uint32_t displayId = 0;
    int32_t width = 0, height = 0;  // pixels
    bool main = false;
};

// The system's capture services the probe uses.
struct ProbeCalls {
    // The displays that may be captured now.
    std::function<std::vector<ShareableDisplay>()> displays;
    // Streams displayId until frames frames arrived or timeoutMs passed;
    // *delivered counts the frames. False (with *error) when the stream
    // could not start.
    std::function<bool(uint32_t displayId, int frames, int timeoutMs, int* delivered, std::string* error)>
        stream;
};

// This build's services: no display can be shared (there is no system
// capture to stream from), so the probe reports that.
ProbeCalls systemProbeCalls();

// Runs the probe on the main display (else the first shareable one); one
// line on out per step; returns one of the KProbe statuses.
int runDirectProbe(const ProbeCalls& calls, std::ostream& out);

}  // namespace Tavro::CaptureService
