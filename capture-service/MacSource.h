#pragma once
// A capture source: one system capture stream on one display, pushing every
// frame it receives as a Grab to a sink the program installs. Two sources
// sit behind this interface, ScreenCaptureKit (SckSource) and display
// streams (CgdsSource); makeMacSource chooses between them and falls back
// from one to the other.
//
// Threads: the sink and the trace hook run on the source's own serial
// capture queue; every other call comes from the service's main queue, or
// (start, inside makeMacSource) from a global queue before the source is
// handed to the main queue.

#include "capture-service/Grab.h"
#include "shared/FrameShm.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Tavro {

using GrabSink = std::function<bool(const Grab&)>;
using CaptureTrace = std::function<void(uint64_t captureNs, FrameShm::CaptureStatus status)>;

class IMacSource {
public:
    virtual ~IMacSource() = default;

    // Starts capturing; true when frames will flow.
    virtual bool start() = 0;
    // Stops capturing and waits for frames in flight: no sink call starts
    // after it returns.
    virtual void stop() = 0;
    // "ScreenCaptureKit" or "CGDisplayStream", for log lines.
    virtual const char* name() const = 0;
    virtual uint32_t displayID() const = 0;
    // The surfaces carry more than 8 bits per channel.
    virtual bool deepSurface() const { return false; }
    // Pull interface: 3 when the stream has stopped, else 0; sink is not
    // called. The service does not use it.
    virtual int acquire(const GrabSink& sink) = 0;
    // Replaces the sink (under the source's mutex; a frame being delivered
    // keeps the sink it started with).
    virtual void setSink(GrabSink sink) = 0;
    // Replaces the trace hook, told about frames that reach no sink.
    virtual void setTrace(CaptureTrace trace) = 0;
    // Asks for another delivered size. The service does not use it.
    virtual bool wantReduced(int width, int height) = 0;
    // Asks for another minimum frame interval (microseconds).
    virtual void wantInterval(unsigned intervalUs) = 0;
    virtual void frameOutcome(bool) {}
};

struct MacSourceParams {
    uint32_t displayID = 0;
    int32_t width = 0;  // size the source is asked to deliver
    int32_t height = 0;
    int32_t nativeWidth = 0;  // the display's pixel size; not positive: width / height
    int32_t nativeHeight = 0;
    bool showCursor = true;   // draw the cursor into the frames
    uint32_t intervalUs = 0;  // minimum frame interval; 0 means 16667
    uint32_t backend = 0;     // 0 auto, 1 ScreenCaptureKit, 2 display stream
};

constexpr uint32_t KDefaultIntervalUs = 16667;

// The whole pixels covering a rectangle the system gave in fractional pixels:
// left and top rounded down, right and bottom up, each held to 32 bits.
DirtyRect pixelsCovering(double left, double top, double right, double bottom);

// Makes and starts a source by the backend choice, falling back to the
// other kind when the first will not start: backend 2 (and auto before
// macOS 14) tries the display stream, then ScreenCaptureKit; backend 1
// ScreenCaptureKit, then the display stream; auto on 14 and later
// ScreenCaptureKit, the display stream, then ScreenCaptureKit once more.
// Empty when nothing would start. Blocks for up to several seconds. A sink
// given here is installed before the stream starts, so that its first frame
// (which comes at once and then not again while nothing changes) is not
// missed.
std::unique_ptr<IMacSource> makeMacSource(const MacSourceParams& params, const GrabSink& sink = {});

}  // namespace Tavro
