/*
 * Stands in for the system's display-stream functions: callers get their addresses by name through
 * frameworkSymbol, then create, start, stop and at last release a stream. A started stream owns a
 * FrameProducer whose thread turns each produced frame into a status, surface and Update and runs
 * the handler on the stream's queue, waiting for it to return. State lives in a shared Core, so a
 * stop acknowledgement still queued outlives the stream object. Failures and options from the
 * simulated world are asked for at each call, so they can change between calls.
 */
#include "platform/capture/DisplayStream.h"

#include "platform/capture/CaptureSim.h"
#include "platform/capture/FrameProducer.h"
#include "platform/display/DisplayModel.h"
#include "platform/world/World.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace platform::capture::cgds {

// One instance per stream is refilled for every frame, so rectangle pointers taken from it hold
// only until the handler returns.
class Update {
public:
    std::vector<display::Rect> dirty;  // capacity kept from frame to frame
    std::vector<display::Rect> moved;
    double dx = 0, dy = 0;
};

class DisplayStream {
public:
    // Held by shared pointer apart from DisplayStream, because a queued acknowledgement still
    // needs queue and handler after release has deleted the stream. The fields up to handler are
    // set in create, before another thread can see them, and so need no lock.
    struct Core {
        std::mutex mutex;  // guards producer, running
        uint32_t display = 0;
        int width = 0, height = 0;
        uint32_t pixelFormat = KPixelFormatBGRA;
        bool showCursor = true;
        // Zero means the caller set no minimum frame time.
        uint32_t intervalUs = 0;
        dispatch::Queue queue;
        FrameHandler handler;
        std::unique_ptr<producer::FrameProducer> producer;
        bool running = false;
        Update update;  // producer thread only
    };
    std::shared_ptr<Core> core = std::make_shared<Core>();
};

namespace {

// The keys' names; frameworkSymbol hands out the address of one of these.
const char* const KShowCursorKey = KShowCursorKeyName;
const char* const KMinimumFrameTimeKey = KMinimumFrameTimeKeyName;
const char* const KColorSpaceKey = KColorSpaceKeyName;
int gFrameworkHandle = 0;  // its address is the framework's handle

// Nanoseconds that wall-clock changes do not move: 2 s and 5 ns give 2000000005.
uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Posts without waiting, so the producer thread that reports an ended stream is not held up by the
// handler. The captured core keeps the handler alive until the call has run.
void deliverStopped(const std::shared_ptr<DisplayStream::Core>& core) {
    dispatch::async(core->queue, [core] {
        if (core->handler) core->handler(KStatusStopped, monotonicNs(), nullptr, nullptr);
    });
}

// Gives null on refusal. The caller owns the result and gives it back with release. No frames flow
// before start.
DisplayStream* create(uint32_t display, size_t width, size_t height, int32_t pixelFormat,
                      const Properties* properties, const dispatch::Queue& queue, FrameHandler handler) {
    sim::Failure failure;
    // Taken before the arguments are checked, so a refused call also uses up one of a counted
    // failure's times.
    if (sim::takeFailure("displayStreamCreate", &failure)) return nullptr;
    // Without screen-recording permission the system makes no stream.
    if (!display::preflightScreenCaptureAccess()) return nullptr;
    const uint32_t format = uint32_t(pixelFormat);
    if (!queue || !handler || width < 1 || height < 1 ||
        (format != KPixelFormatBGRA && format != KPixelFormatL10R)) {
        return nullptr;
    }
    const auto model = display::model::current();
    const display::model::Record* record = display::model::find(*model, display);
    if (!record) return nullptr;
    // X delivers 8 bits per channel only; the world may refuse 10 bits too.
    if (format == KPixelFormatL10R && (record->xPicture || !sim::options().tenBit)) return nullptr;
    auto* stream = new DisplayStream;
    DisplayStream::Core& c = *stream->core;
    c.display = display;
    c.width = int(width);
    c.height = int(height);
    c.pixelFormat = format;
    c.queue = queue;
    c.handler = std::move(handler);
    if (properties) {
        if (const PropertyValue* v = properties->find(KShowCursorKey)) c.showCursor = v->boolean;
        if (const PropertyValue* v = properties->find(KMinimumFrameTimeKey)) {
            // Seconds become whole microseconds: 1/60 s gives 16667, and a negative time counts as
            // 0, the same as unset.
            c.intervalUs = uint32_t(std::lround(std::max(0.0, v->number) * 1e6));
        }
    }
    return stream;
}

int start(DisplayStream* stream) {
    if (!stream) return display::KIllegalArgument;
    sim::Failure failure;
    if (sim::takeFailure("displayStreamStart", &failure))
        return failure.error ? int(failure.error) : display::KFailure;
    const std::shared_ptr<DisplayStream::Core> core = stream->core;
    // Held until running is set: a producer that ends at once waits in its stopped callback for
    // this lock, so its false comes after the true below and is not overwritten.
    std::lock_guard lock(core->mutex);
    if (core->running) return display::KSuccess;
    producer::Settings settings;
    settings.display = core->display;
    settings.width = core->width;
    settings.height = core->height;
    settings.pixelFormat = core->pixelFormat;
    // The producer would read 0 as its own default of 16667 us, so an unset interval is passed as
    // 1000 us.
    settings.intervalUs = core->intervalUs ? core->intervalUs : 1000;
    settings.showCursor = core->showCursor;
    // A shared pointer here would form a cycle, since the core owns the producer that holds this
    // callback. The raw one stays valid because stop and release end the producer before they let
    // go of the core.
    DisplayStream::Core* raw = core.get();
    const auto deliver = [raw](const producer::Frame& frame) {
        Update& u = raw->update;
        u.dirty.clear();
        u.moved.clear();
        u.dx = frame.dx;
        u.dy = frame.dy;
        // On overflow the producer has dropped rectangles, so its list is incomplete. One
        // rectangle over the full frame, such as 0, 0, 1920, 1080, covers whatever is missing.
        const bool whole = frame.whole || frame.dirtyOverflow;
        if (whole) {
            u.dirty.push_back({{0, 0}, {double(frame.width), double(frame.height)}});
        } else {
            u.dirty.insert(u.dirty.end(), frame.dirty, frame.dirty + frame.dirtyCount);
            u.moved.insert(u.moved.end(), frame.moved, frame.moved + frame.moveCount);
        }
        const int status = frame.status == producer::Status::Complete ? KStatusFrameComplete
                           : frame.status == producer::Status::Blank  ? KStatusFrameBlank
                                                                      : KStatusFrameIdle;
        Surface* surface = status == KStatusFrameComplete ? frame.surface : nullptr;
        const uint64_t t = monotonicNs();
        // Blocks the producer thread until the handler returns, which keeps the surface and update
        // unchanged meanwhile. It is also why stop and release must not run on this queue: they
        // would join a thread that is waiting for the queue.
        dispatch::sync(raw->queue, [&] {
            raw->handler(status, t, surface, status == KStatusFrameComplete ? &u : nullptr);
        });
    };
    const std::weak_ptr<DisplayStream::Core> weak = core;
    // Runs on the producer thread when the stream ends by itself, for example when its display
    // goes away. The error and text are dropped, as the handler's only sign is KStatusStopped.
    const auto stopped = [weak](long, const std::string&) {
        const std::shared_ptr<DisplayStream::Core> c = weak.lock();
        if (!c) return;
        {
            std::lock_guard lock(c->mutex);
            c->running = false;
        }
        deliverStopped(c);
    };
    auto p = std::make_unique<producer::FrameProducer>(settings, deliver, stopped);
    std::string why;
    // Nothing is stored in the core yet, so a failed start leaves the stream stopped and start can
    // be called again.
    if (!p->start(&why)) return display::KFailure;
    core->producer = std::move(p);
    core->running = true;
    return display::KSuccess;
}

int stop(DisplayStream* stream) {
    if (!stream) return display::KIllegalArgument;
    sim::Failure failure;
    // Returns before the producer is touched, so a stream whose stop fails keeps delivering
    // frames.
    if (sim::takeFailure("displayStreamStop", &failure) && failure.error) return int(failure.error);
    const std::shared_ptr<DisplayStream::Core> core = stream->core;
    // Moved out under the lock but stopped after it is released: stopping joins the producer
    // thread, which may itself be waiting for the mutex in its stopped callback.
    std::unique_ptr<producer::FrameProducer> producer;
    {
        std::lock_guard lock(core->mutex);
        producer = std::move(core->producer);
        core->running = false;
    }
    if (producer) producer->stop();
    const int ackMs = sim::options().stopAckMs;
    if (ackMs < 0) return display::KSuccess;  // never acknowledged
    if (ackMs == 0) {
        deliverStopped(core);
    } else {
        // The pending acknowledgement keeps the core (and so the handler).
        dispatch::after(core->queue, world::scaled(std::chrono::milliseconds(ackMs)), [core] {
            if (core->handler) core->handler(KStatusStopped, monotonicNs(), nullptr, nullptr);
        });
    }
    return display::KSuccess;
}

// Dirty and reduced dirty rectangles share one list; refreshed and unknown kinds count 0. An empty
// result still points at a placeholder rectangle, so callers must go by count and not by null.
const display::Rect* updateGetRects(const Update* update, int rectType, size_t* count) {
    static const display::Rect KNone{};
    const std::vector<display::Rect>* rects = nullptr;
    if (update && (rectType == KUpdateDirtyRects || rectType == KUpdateReducedDirtyRects))
        rects = &update->dirty;
    if (update && rectType == KUpdateMovedRects) rects = &update->moved;
    if (count) *count = rects ? rects->size() : 0;
    return rects && !rects->empty() ? rects->data() : &KNone;
}

// The delta leads from a moved rectangle's source to its destination: with dy -40, a source at y
// 100 lands at y 60.
void updateGetMovedRectsDelta(const Update* update, double* dx, double* dy) {
    if (dx) *dx = update ? update->dx : 0;
    if (dy) *dy = update ? update->dy : 0;
}

}  // namespace

void Properties::set(const char* key, bool value) {
    PropertyValue v;
    v.kind = PropertyValue::Kind::Bool;
    v.boolean = value;
    values.emplace_back(key, v);
}

void Properties::set(const char* key, double value) {
    PropertyValue v;
    v.kind = PropertyValue::Kind::Number;
    v.number = value;
    values.emplace_back(key, v);
}

void Properties::set(const char* key, const display::ColorSpace& value) {
    PropertyValue v;
    v.kind = PropertyValue::Kind::ColorSpace;
    v.colorSpace = value;
    values.emplace_back(key, v);
}

// Searches from the back because set only appends: after false and then true for one key, true is
// found. Keys match by text, not by address.
const PropertyValue* Properties::find(const char* key) const {
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (it->first == key) return &it->second;
    }
    return nullptr;
}

// The mode is ignored. The handle is only ever compared, never read through.
void* frameworkOpen(const char* path, int) {
    if (!path || std::strcmp(path, KFrameworkPath) != 0 || !sim::options().framework) return nullptr;
    return &gFrameworkHandle;
}

// Missing names are looked up in the world at each call, so a change affects later lookups but not
// addresses already handed out. The void pointer drops the type, so each function's signature must
// stay equal to its Fn type in the header.
void* frameworkSymbol(void* handle, const char* name) {
    if (handle != &gFrameworkHandle || !name) return nullptr;
    const sim::Options options = sim::options();
    if (std::find(options.missingSymbols.begin(), options.missingSymbols.end(), name) !=
        options.missingSymbols.end()) {
        return nullptr;
    }
    const std::string n = name;
    if (n == KCreateWithDispatchQueueName) return reinterpret_cast<void*>(&create);
    if (n == KStartName) return reinterpret_cast<void*>(&start);
    if (n == KStopName) return reinterpret_cast<void*>(&stop);
    if (n == KUpdateGetRectsName) return reinterpret_cast<void*>(&updateGetRects);
    if (n == KUpdateGetMovedRectsDeltaName) return reinterpret_cast<void*>(&updateGetMovedRectsDelta);
    // Gives the address of the pointer, not the text, so the caller dereferences once to get the
    // key's name.
    if (n == KShowCursorKeyName) return const_cast<const char**>(&KShowCursorKey);
    if (n == KMinimumFrameTimeKeyName) return const_cast<const char**>(&KMinimumFrameTimeKey);
    if (n == KColorSpaceKeyName) return const_cast<const char**>(&KColorSpaceKey);
    return nullptr;
}

void release(DisplayStream* stream) {
    if (!stream) return;
    std::unique_ptr<producer::FrameProducer> producer;
    {
        std::lock_guard lock(stream->core->mutex);
        producer = std::move(stream->core->producer);
        stream->core->running = false;
    }
    // Must come before the delete, as the producer's frame callback uses the core through a raw
    // pointer. No stopped status is posted here.
    if (producer) producer->stop();
    delete stream;
}

}  // namespace platform::capture::cgds
