#pragma once
// The display-stream capture source: the system pushes every new frame of
// one display as a surface with an update listing dirty, refreshed and
// moved rectangles; each becomes a Grab with that damage and up to eight
// screen moves. The stream functions are looked up by name in the graphics
// framework once per process; without them the source never starts.
//
// Lifetime: the source's state lives in a core held by shared pointer. The
// frame handler holds the core weakly together with the number of the start
// that made its stream, so a handler that runs after the source is gone, or
// for a stream of an earlier start (a stop that was not acknowledged in
// time), does nothing.
//
// Threads: the frame handler runs on the stream's serial queue
// ("com.halvenworks.vycapture.cgds"), where the sink runs; start may run on
// a global queue before the source is handed over; stop, wantInterval,
// setSink and the destructor run on the service's main queue.

#include "capture-service/MacSource.h"
#include "platform/display/Display.h"

#include <cstddef>
#include <memory>

namespace Tavro {

class CgdsSource final : public IMacSource {
public:
    explicit CgdsSource(const MacSourceParams& params);
    ~CgdsSource() override;
    CgdsSource(const CgdsSource&) = delete;
    CgdsSource& operator=(const CgdsSource&) = delete;

    // Starts a stream at the reduced size (when positive) else the size.
    bool start() override;
    void stop() override;
    const char* name() const override { return "CGDisplayStream"; }
    uint32_t displayID() const override;
    bool deepSurface() const override;
    int acquire(const GrabSink& sink) override;
    void setSink(GrabSink sink) override;
    void setTrace(CaptureTrace trace) override;
    bool wantReduced(int width, int height) override;
    void wantInterval(unsigned intervalUs) override;

    // The stream ended by itself, or a restart failed.
    bool stopped() const;

    struct Core;

private:
    bool startStream(int width, int height);
    void stopStream();
    int startWidth() const;
    int startHeight() const;

    std::shared_ptr<Core> mCore;
};

// The rectangles of one display-stream update as the frame handler reads
// them; haveRects is false without an update or without the rectangle
// function, haveDelta false without the delta function.
struct CgdsUpdateRects {
    const platform::display::Rect* dirty = nullptr;
    size_t dirtyCount = 0;
    const platform::display::Rect* refreshed = nullptr;
    size_t refreshedCount = 0;
    const platform::display::Rect* moved = nullptr;  // sources of the moves
    size_t movedCount = 0;
    double dx = 0;
    double dy = 0;
    bool haveRects = false;
    bool haveDelta = false;
};

// Fills grab's dirty, moves and full from an update of a width x height
// surface: dirty and refreshed rectangles widened to whole pixels; moves
// from the moved rectangles and the rounded delta (past eight, a move's
// destination and source become damage); all moves become damage when one's
// source overlaps another's destination, and a move leaving the surface
// becomes damage; the damage is then clamped to the surface and widened to
// even edges. Without rectangles the whole frame is damaged.
void applyCgdsUpdate(const CgdsUpdateRects& update, int32_t width, int32_t height, Grab& grab);

}  // namespace Tavro
