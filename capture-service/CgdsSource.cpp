/*
 * Captures one display through CGDisplayStream and pushes finished frames, with their damage and
 * moves, to a sink. Starting a stream resolves the system functions, builds a serial queue and
 * registers a handler; the system then calls that handler, which checks its generation and passes
 * the update to onFrame, where the surface is locked, described as a Grab and given to the sink.
 * The control methods and the handler share one Core, using atomics for state and a mutex for the
 * sink and trace. A change of size or interval is done by stopping the stream and starting
 * another. A stop has to be acknowledged on the stream's queue, so the control calls must come
 * from elsewhere.
 */
#include "capture-service/CgdsSource.h"

#include "capture-service/ServiceLog.h"
#include "platform/capture/DisplayStream.h"
#include "platform/dispatch/Dispatch.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

namespace Tavro {

namespace cgds = platform::capture::cgds;
namespace dispatch = platform::dispatch;
using platform::display::Rect;
using Status = FrameShm::CaptureStatus;

namespace {

constexpr const char* KQueueLabel = "com.halvenworks.vycapture.cgds";
// Longest time stopStream blocks its caller while waiting for the stream's last callback.
constexpr auto KStopWait = std::chrono::seconds(2);
constexpr size_t KColorSpaceNameBytes = 127;

// The display-stream functions and keys, resolved once per process.
struct Functions {
    cgds::CreateWithDispatchQueueFn create = nullptr;
    cgds::StartFn start = nullptr;
    cgds::StopFn stop = nullptr;
    cgds::UpdateGetRectsFn getRects = nullptr;
    cgds::UpdateGetMovedRectsDeltaFn getDelta = nullptr;
    const char* showCursorKey = nullptr;
    const char* minimumFrameTimeKey = nullptr;
    const char* colorSpaceKey = nullptr;
    bool ok = false;
};

// The symbol of a key is the address of a variable that holds the string pointer, hence one
// dereference. A missing symbol stays null, so the caller can test for it.
const char* keyAt(void* symbol) {
    return symbol ? *static_cast<const char* const*>(symbol) : nullptr;
}

// Looks everything up at run time, so a system lacking these symbols yields ok == false instead of
// a load failure. The handle is left open because the returned pointers point into the framework.
Functions loadCgds() {
    Functions f;
    // First asks for a copy that is already loaded in the process; the framework is loaded from
    // disk only when there is none.
    void* handle = cgds::frameworkOpen(cgds::KFrameworkPath, cgds::KOpenLazy | cgds::KOpenNoLoad);
    if (!handle) handle = cgds::frameworkOpen(cgds::KFrameworkPath, cgds::KOpenLazy);
    if (!handle) {
        ServiceLog::err("CoreGraphics dlopen failed; CGDisplayStream unavailable");
        return f;
    }
    f.create = reinterpret_cast<cgds::CreateWithDispatchQueueFn>(
        cgds::frameworkSymbol(handle, cgds::KCreateWithDispatchQueueName));
    f.start = reinterpret_cast<cgds::StartFn>(cgds::frameworkSymbol(handle, cgds::KStartName));
    f.stop = reinterpret_cast<cgds::StopFn>(cgds::frameworkSymbol(handle, cgds::KStopName));
    f.getRects =
        reinterpret_cast<cgds::UpdateGetRectsFn>(cgds::frameworkSymbol(handle, cgds::KUpdateGetRectsName));
    f.getDelta = reinterpret_cast<cgds::UpdateGetMovedRectsDeltaFn>(
        cgds::frameworkSymbol(handle, cgds::KUpdateGetMovedRectsDeltaName));
    f.showCursorKey = keyAt(cgds::frameworkSymbol(handle, cgds::KShowCursorKeyName));
    f.minimumFrameTimeKey = keyAt(cgds::frameworkSymbol(handle, cgds::KMinimumFrameTimeKeyName));
    f.colorSpaceKey = keyAt(cgds::frameworkSymbol(handle, cgds::KColorSpaceKeyName));
    // The frame-time and colour-space keys are left out of this test: startStream checks each one
    // and simply omits the property when it is null.
    f.ok = f.create && f.start && f.stop && f.getRects && f.getDelta && f.showCursorKey;
    if (!f.ok) ServiceLog::err("CGDisplayStream symbols missing; path unavailable");
    return f;
}

// The static is initialised once even if several threads arrive together, and a failed lookup is
// kept too, so it is not retried.
const Functions& functions() {
    static const Functions f = loadCgds();
    return f;
}

// Converts origin and size to two corners: x 10.5 with width 4 is passed on as the edges 10.5 and
// 14.5.
DirtyRect outerPixels(const Rect& r) {
    return pixelsCovering(r.origin.x, r.origin.y, r.origin.x + r.size.width, r.origin.y + r.size.height);
}

bool nonEmpty(const Rect& r) {
    return r.size.width > 0 && r.size.height > 0;
}

}  // namespace

// State shared by the source and the stream's handler. The handler holds it weakly, so a callback
// arriving after the source is gone finds nothing and returns.
struct CgdsSource::Core {
    uint32_t displayID = 0;
    std::atomic<int32_t> width{0};  // output size of the current stream
    std::atomic<int32_t> height{0};
    int32_t nativeWidth = 0;  // copied into every grab when positive
    int32_t nativeHeight = 0;
    int32_t reducedWidth = 0;  // asked for through wantReduced
    int32_t reducedHeight = 0;
    // Microseconds; converted to seconds when the stream is created.
    uint32_t intervalUs = 0;
    bool showCursor = true;

    std::mutex hooksMutex;  // guards sink and trace
    GrabSink sink;
    CaptureTrace trace;

    std::atomic<bool> stopped{false};   // the stream ended by itself, or a restart failed
    std::atomic<bool> stopping{false};  // the service is stopping the stream
    std::atomic<bool> running{false};   // a stream is delivering
    std::atomic<bool> deep{false};      // 10-bit surfaces
    // Counts starts; a handler made for an earlier start does nothing.
    std::atomic<uint64_t> generation{0};

    // Set once a start has succeeded, and released and nulled by stopStream. Non-null makes
    // startStream do nothing.
    cgds::DisplayStream* stream = nullptr;
    dispatch::Queue queue;
    std::shared_ptr<dispatch::Semaphore> stopAck;  // main queue; the handler holds its own reference

    void traceStatus(uint64_t t, Status status) {
        CaptureTrace hook;
        {
            // The hook is copied and then called outside the lock, so a hook that calls setSink or
            // setTrace does not deadlock.
            std::lock_guard lock(hooksMutex);
            hook = trace;
        }
        if (hook) hook(t, status);
    }
    void onFrame(int status, platform::capture::Surface* surface, const cgds::Update* update,
                 dispatch::Semaphore& stopAck);
};

// Translates the stream's rectangles into the grab's damage and moves. Without rectangles the
// whole frame counts as damage and moves are ignored. Moves that cannot be kept are turned into
// damage, so the reader still fetches those pixels.
void applyCgdsUpdate(const CgdsUpdateRects& u, int32_t width, int32_t height, Grab& grab) {
    grab.dirty.clear();
    grab.moves.clear();
    if (!u.haveRects) {
        grab.dirty.markAll();
    } else {
        for (size_t i = 0; i < u.dirtyCount; ++i) {
            if (nonEmpty(u.dirty[i])) grab.dirty.add(outerPixels(u.dirty[i]));
        }
        for (size_t i = 0; i < u.refreshedCount; ++i) {
            if (nonEmpty(u.refreshed[i])) grab.dirty.add(outerPixels(u.refreshed[i]));
        }
    }
    if (u.haveRects && u.haveDelta && u.movedCount > 0) {
        // The delta to the nearest whole pixel (a delta beyond any screen is
        // held where it still fits 32 bits).
        const int32_t dx = int32_t(std::clamp(std::round(u.dx), -1e9, 1e9));
        const int32_t dy = int32_t(std::clamp(std::round(u.dy), -1e9, 1e9));
        for (size_t i = 0; i < u.movedCount; ++i) {
            if (!nonEmpty(u.moved[i])) continue;
            const DirtyRect src = outerPixels(u.moved[i]);
            // With dy -20, a source of rows 100 to 300 gives a destination of rows 80 to 280.
            const DirtyRect dst{src.x1 + dx, src.y1 + dy, src.x2 + dx, src.y2 + dy};
            if (dst.isEmpty() || (dx == 0 && dy == 0)) continue;
            // When the list refuses the move, both its areas are marked as damage, so nothing
            // depends on a copy that will not be made.
            if (!grab.moves.append({dst.x1, dst.y1, dst.x2, dst.y2, dx, dy})) {
                grab.dirty.add(dst);
                grab.dirty.add(src);
            }
        }
        // A move reading what another one writes cannot be replayed in any
        // order: all of them become damage.
        bool crossing = false;
        for (uint32_t i = 0; i < grab.moves.count && !crossing; ++i) {
            for (uint32_t j = 0; j < grab.moves.count && !crossing; ++j) {
                // With dy 50, one move from rows 0-50 to 50-100 and another from rows 50-100 to
                // 100-150 cross: the second reads what the first writes. A move overlapping only
                // itself, as in a scroll, is exempt through i != j.
                crossing = i != j && grab.moves.moves[i].source().overlaps(grab.moves.moves[j].destination());
            }
        }
        if (crossing) {
            for (uint32_t i = 0; i < grab.moves.count; ++i) {
                grab.dirty.add(grab.moves.moves[i].destination());
                grab.dirty.add(grab.moves.moves[i].source());
            }
            grab.moves.clear();
        } else {
            grab.moves.confineTo(width, height, grab.dirty);
        }
    }
    if (!grab.dirty.all) {
        grab.dirty.clipTo(width, height);
        grab.dirty.alignTo(width, height, 0);
    }
    // Read last, so it also covers a list that became "all" while rectangles were being added.
    grab.full = grab.dirty.all;
}

// Runs on the stream's serial queue. The time is taken first so that locking and rectangle work do
// not delay it. The stopped status is handled before the running test because stopStream clears
// running before it waits for this very callback.
void CgdsSource::Core::onFrame(int status, platform::capture::Surface* surface, const cgds::Update* update,
                               dispatch::Semaphore& ack) {
    const uint64_t t = VyFlight::monotonicNs();
    if (status == cgds::KStatusStopped) {
        traceStatus(t, Status::Stopped);
        // Signalled whoever ended the stream. If it ended by itself, the count remains and a later
        // stopStream does not have to wait.
        ack.signal();
        // An end that stopStream asked for is expected; any other is recorded in stopped, which
        // acquire reports.
        if (!stopping.load(std::memory_order_acquire)) {
            running.store(false, std::memory_order_release);
            stopped.store(true, std::memory_order_release);
            ServiceLog::out("CAPTURE_INFO:cgStopped|" + std::to_string(displayID));
        }
        return;
    }
    if (status == cgds::KStatusFrameIdle) {
        traceStatus(t, Status::Incomplete);
        return;
    }
    if (status != cgds::KStatusFrameComplete) {
        traceStatus(t, Status::NoImage);
        return;
    }
    // Drops a frame that was still queued when a stop began.
    if (!running.load(std::memory_order_acquire)) return;
    if (!surface) {
        traceStatus(t, Status::NoImage);
        return;
    }
    // The base address is read under this lock, and there is no return between here and the
    // unlock, so the two stay paired.
    if (surface->lock(platform::capture::KLockReadOnly) != platform::capture::KSurfaceSuccess) {
        traceStatus(t, Status::LockFailed);
        return;
    }
    Grab grab;
    grab.captureNs = t;
    grab.status = Status::Complete;
    grab.surface = surface;
    grab.pixels = static_cast<const uint8_t*>(surface->baseAddress());
    grab.bytesPerRow = surface->bytesPerRow();
    grab.width = surface->width();
    grab.height = surface->height();
    // Native size can differ from the surface: a 2560x1440 display captured at 1280x720 has width
    // 1280 and nativeWidth 2560.
    grab.nativeWidth = nativeWidth > 0 ? nativeWidth : grab.width;
    grab.nativeHeight = nativeHeight > 0 ? nativeHeight : grab.height;

    const Functions& f = functions();
    CgdsUpdateRects rects;
    // A null update leaves haveRects false, which makes applyCgdsUpdate mark the whole frame.
    rects.haveRects = update && f.getRects;
    if (rects.haveRects) {
        rects.dirty = f.getRects(update, cgds::KUpdateDirtyRects, &rects.dirtyCount);
        rects.refreshed = f.getRects(update, cgds::KUpdateRefreshedRects, &rects.refreshedCount);
        rects.moved = f.getRects(update, cgds::KUpdateMovedRects, &rects.movedCount);
        rects.haveDelta = f.getDelta != nullptr;
        if (rects.haveDelta && rects.movedCount > 0) f.getDelta(update, &rects.dx, &rects.dy);
    }
    applyCgdsUpdate(rects, grab.width, grab.height, grab);

    GrabSink current;
    {
        std::lock_guard lock(hooksMutex);
        current = sink;
    }
    if (current) {
        // Called with the surface still locked, so the sink must finish with grab.pixels before it
        // returns.
        current(grab);
    } else {
        // A completed frame is traced here only when no sink took it.
        traceStatus(t, Status::Complete);
    }
    surface->unlock(platform::capture::KLockReadOnly);
}

// Only stores the parameters; no stream exists until start. A missing native size falls back to
// the output size, and an interval of zero to the default.
CgdsSource::CgdsSource(const MacSourceParams& p) : mCore(std::make_shared<Core>()) {
    Core& c = *mCore;
    c.displayID = p.displayID;
    c.width = p.width;
    c.height = p.height;
    c.nativeWidth = p.nativeWidth > 0 ? p.nativeWidth : p.width;
    c.nativeHeight = p.nativeHeight > 0 ? p.nativeHeight : p.height;
    c.reducedWidth = p.width;
    c.reducedHeight = p.height;
    c.intervalUs = p.intervalUs ? p.intervalUs : KDefaultIntervalUs;
    c.showCursor = p.showCursor;
}

// The stream is stopped first, then the hooks are cleared, so a late callback that has not yet
// copied them finds none.
CgdsSource::~CgdsSource() {
    stopStream();
    std::lock_guard lock(mCore->hooksMutex);
    mCore->sink = nullptr;
    mCore->trace = nullptr;
}

uint32_t CgdsSource::displayID() const {
    return mCore->displayID;
}

bool CgdsSource::deepSurface() const {
    return mCore->deep.load(std::memory_order_relaxed);
}

bool CgdsSource::stopped() const {
    return mCore->stopped.load(std::memory_order_acquire);
}

// The last requested size wins over the current stream's, so a size asked for while stopped takes
// effect at the next start.
int CgdsSource::startWidth() const {
    return mCore->reducedWidth > 0 ? mCore->reducedWidth : mCore->width.load();
}

int CgdsSource::startHeight() const {
    return mCore->reducedHeight > 0 ? mCore->reducedHeight : mCore->height.load();
}

bool CgdsSource::start() {
    return startStream(startWidth(), startHeight());
}

void CgdsSource::stop() {
    stopStream();
}

// Creates and starts a stream, returning true if one is already held. To apply new settings the
// old stream must therefore go through stopStream first.
bool CgdsSource::startStream(int width, int height) {
    Core& c = *mCore;
    if (c.stream) return true;
    const Functions& f = functions();
    if (!f.ok) return false;
    c.queue = dispatch::Queue::serial(KQueueLabel, dispatch::Qos::UserInteractive);
    // A fresh semaphore per stream, so a signal left over from an earlier one cannot satisfy this
    // one's stop.
    c.stopAck = std::make_shared<dispatch::Semaphore>(0);

    cgds::Properties properties;
    properties.set(f.showCursorKey, c.showCursor);
    if (f.colorSpaceKey) {
        if (const auto space = platform::display::displayCopyColorSpace(c.displayID)) {
            properties.set(f.colorSpaceKey, *space);
            const std::string name = space->name.empty() ? std::string("unnamed profile")
                                                         : space->name.substr(0, KColorSpaceNameBytes);
            ServiceLog::out("capturing in the display's colour space (" + name + ")");
        }
    }
    if (c.intervalUs != 0 && f.minimumFrameTimeKey) {
        // An interval of 16667 becomes 0.016667 seconds, about 60 frames a second.
        properties.set(f.minimumFrameTimeKey, double(c.intervalUs) * 0.000001);
    }

    // Raised before stopping is cleared below, so a late stopped callback from the previous stream
    // fails the generation check rather than being taken for a failure of the new one.
    const uint64_t generation = c.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    const std::weak_ptr<Core> weak = mCore;
    const cgds::FrameHandler handler = [weak, generation, ack = c.stopAck](
                                           int status, uint64_t, platform::capture::Surface* surface,
                                           const cgds::Update* update) {
        const std::shared_ptr<Core> core = weak.lock();
        if (!core || core->generation.load(std::memory_order_acquire) != generation) return;
        core->onFrame(status, surface, update, *ack);
    };
    const auto create = [&](uint32_t format) {
        // Negative sizes are held at zero, since converting them to size_t would give huge values.
        return f.create(c.displayID, size_t(std::max(width, 0)), size_t(std::max(height, 0)), int32_t(format),
                        &properties, c.queue, handler);
    };
    cgds::DisplayStream* stream = nullptr;
    // The variable's presence is what counts, whatever its value.
    if (std::getenv("VY_CAPTURE_8BIT")) {
        c.deep = false;
        stream = create(platform::capture::KPixelFormatBGRA);
    } else {
        stream = create(platform::capture::KPixelFormatL10R);
        c.deep = stream != nullptr;
        if (stream) {
            ServiceLog::out("capturing 10 bits per channel");
        } else {
            ServiceLog::out("10-bit capture refused, falling back to 8-bit");
            stream = create(platform::capture::KPixelFormatBGRA);
        }
    }
    // Undoes the setup of a failed start. It leaves stopped alone; the methods that restart a live
    // stream set that themselves.
    const auto giveUp = [&c](const std::string& line) {
        ServiceLog::err(line);
        c.running = false;
        c.queue = dispatch::Queue();
        c.stopAck.reset();
        return false;
    };
    if (!stream) return giveUp("failed to create CGDisplayStream");
    // Running before the first frame can arrive.
    c.stopping = false;
    c.stopped = false;
    c.running = true;
    if (const int error = f.start(stream); error != 0) {
        // The stream is not yet in c.stream, so stopStream would not release it.
        cgds::release(stream);
        return giveUp("failed to start CGDisplayStream: error " + std::to_string(error));
    }
    c.stream = stream;
    c.width = width;
    c.height = height;
    ServiceLog::out("started CGDisplayStream on display " + std::to_string(c.displayID) + " at " +
                    std::to_string(width) + "x" + std::to_string(height));
    return true;
}

// Marks the stop as intended, shuts out further frames, then waits for the acknowledgement before
// releasing. Calling it from the sink would block the serial queue that must deliver the
// acknowledgement, and the wait would run to its limit. With no stream it only resets state, so
// repeated calls do no harm.
void CgdsSource::stopStream() {
    Core& c = *mCore;
    if (c.stream) {
        c.stopping = true;
        c.running = false;
        functions().stop(c.stream);
        if (!c.stopAck->wait(KStopWait)) {
            ServiceLog::err("CGDisplayStream did not acknowledge the stop; releasing it anyway");
        }
        cgds::release(c.stream);
        c.stream = nullptr;
    }
    c.running = false;
    c.queue = dispatch::Queue();
    c.stopAck.reset();
}

// Frames arrive through the sink given to setSink, so the argument is unused and the call just
// reports whether the stream has ended.
int CgdsSource::acquire(const GrabSink&) {
    return stopped() ? 3 : 0;
}

void CgdsSource::setSink(GrabSink sink) {
    std::lock_guard lock(mCore->hooksMutex);
    mCore->sink = std::move(sink);
}

void CgdsSource::setTrace(CaptureTrace trace) {
    std::lock_guard lock(mCore->hooksMutex);
    mCore->trace = std::move(trace);
}

// True only when a running stream was restarted at the new size. False covers an invalid or
// unchanged size, a failed restart, and a size merely remembered because nothing is running.
bool CgdsSource::wantReduced(int width, int height) {
    Core& c = *mCore;
    if (width <= 0 || height <= 0 || (width == c.reducedWidth && height == c.reducedHeight)) return false;
    c.reducedWidth = width;
    c.reducedHeight = height;
    if (!c.running) return false;
    stopStream();
    c.width = width;
    c.height = height;
    if (startStream(width, height)) return true;
    // The old stream is already gone, so the flag tells the owner that no more frames will come.
    c.stopped = true;
    return false;
}

// Zero and the current value are ignored, which spares a needless restart. While stopped, the
// value is kept for the next start. There is no return value, so a failed restart shows only
// through stopped.
void CgdsSource::wantInterval(unsigned intervalUs) {
    Core& c = *mCore;
    if (intervalUs == 0 || intervalUs == c.intervalUs) return;
    c.intervalUs = intervalUs;
    if (!c.running) return;
    stopStream();
    if (!startStream(startWidth(), startHeight())) c.stopped = true;
}

}  // namespace Tavro
