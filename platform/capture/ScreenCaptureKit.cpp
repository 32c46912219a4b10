/*
 * Delivers display frames to a client through an asynchronous stream, with failures ordered from
 * outside by sim::takeFailure. The asynchronous calls finish on a system queue, and their queued
 * work reaches the stream's Core through a weak pointer, so late work finds a live Core or does
 * nothing to it. startCapture creates the producer; each frame then passes from its callback
 * through StreamAccess::fill into one reused sample, and by a blocking dispatch to the client's
 * queue. Frames that arrive before an output is added are dropped.
 */
#include "platform/capture/ScreenCaptureKit.h"

#include "platform/capture/CaptureSim.h"
#include "platform/capture/FrameProducer.h"
#include "platform/world/World.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace platform::capture::sck {

// Fills samples and image buffers (their fields are private to callers).
struct StreamAccess {
    static void fill(SampleBuffer& sample, const producer::Frame& frame);
};

namespace {

dispatch::Queue systemQueue() {
    return dispatch::Queue::global(dispatch::Qos::UserInitiated);
}

Error errorFrom(const sim::Failure& failure) {
    return {KStreamErrorDomain, failure.error ? failure.error : KFailedToStart,
            failure.description.empty() ? "the operation could not be completed" : failure.description};
}

// Runs the call: when the world makes it fail, completes with its error;
// otherwise does work and completes with work's error (null on success).
// The completion runs on a system queue, after the world's delay if any,
// and never when the world says so.
void perform(const char* call, std::function<std::shared_ptr<Error>()> work,
             std::function<void(std::shared_ptr<Error>)> completion) {
    sim::Failure failure;
    // The failure is taken on the caller's thread, so failures are matched to calls in the order
    // they are made, not in the order the queue runs them.
    const bool failing = sim::takeFailure(call, &failure);
    if (failing && failure.never) return;
    auto run = [failing, failure, work = std::move(work), completion = std::move(completion)]() mutable {
        // Only a nonzero error replaces the work. A failure with error 0 and delayMs 50 still runs
        // work, just later, and passes on its result.
        if (failing && failure.error != 0) {
            completion(std::make_shared<Error>(errorFrom(failure)));
            return;
        }
        completion(work ? work() : nullptr);
    };
    if (failing && failure.delayMs > 0) {
        dispatch::after(systemQueue(), world::scaled(std::chrono::milliseconds(failure.delayMs)),
                        std::move(run));
    } else {
        dispatch::async(systemQueue(), std::move(run));
    }
}

bool omitted(const sim::DisplayOptions& o, const char* name) {
    return std::find(o.omit.begin(), o.omit.end(), name) != o.omit.end();
}

void setRect(AttachmentValue& value, const display::Rect& rect, bool dictionary) {
    value.kind = dictionary ? AttachmentValue::Kind::RectDictionary : AttachmentValue::Kind::RectValue;
    value.rect = rect;
}

void setNumber(AttachmentValue& value, double number) {
    value.kind = AttachmentValue::Kind::Number;
    value.number = number;
}

}  // namespace

// The sample is reused from frame to frame, so the kind of each attachment is set again; one left
// over would read as current. Idle and blank frames return early, with no image and at most a
// status.
void StreamAccess::fill(SampleBuffer& sample, const producer::Frame& frame) {
    const sim::DisplayOptions& o = *frame.options;
    FrameInfo& info = sample.mInfo;
    sample.mHasAttachments = !o.noAttachments;
    info.status.kind = AttachmentValue::Kind::Missing;
    if (!o.noStatus) {
        setNumber(info.status, frame.status == producer::Status::Complete ? KFrameComplete
                               : frame.status == producer::Status::Blank  ? KFrameBlank
                                                                          : KFrameIdle);
    }
    const bool complete = frame.status == producer::Status::Complete;
    info.contentRect.kind = info.contentScale.kind = info.scaleFactor.kind = AttachmentValue::Kind::Missing;
    info.dirtyRects.kind = AttachmentValue::Kind::Missing;
    info.dirtyRects.items.clear();
    sample.mHasImage = complete && !o.noImage;
    if (!complete) return;
    if (!omitted(o, "contentRect")) {
        const display::Rect content =
            o.hasContentRect
                ? display::Rect{{o.contentRect[0], o.contentRect[1]}, {o.contentRect[2], o.contentRect[3]}}
                : display::Rect{{0, 0}, {double(frame.width), double(frame.height)}};
        setRect(info.contentRect, content, o.dictionaryRects);
    }
    if (!omitted(o, "contentScale")) setNumber(info.contentScale, o.contentScale);
    if (!omitted(o, "scaleFactor")) setNumber(info.scaleFactor, o.scaleFactor);
    if (!omitted(o, "dirtyRects")) {
        if (o.dirtyRectsNotArray) {
            setNumber(info.dirtyRects, 0);
        } else {
            info.dirtyRects.kind = AttachmentValue::Kind::Array;
            auto& items = info.dirtyRects.items;
            const auto add = [&](const display::Rect& r) {
                // Drops a rectangle only when storing it would make the vector grow at or past
                // KMaxRects + KMaxMoves + 1 items; capacity that is already there is still used.
                if (items.size() == items.capacity() &&
                    items.size() >= size_t(producer::KMaxRects + producer::KMaxMoves + 1))
                    return;
                items.emplace_back();
                // At a dirtyScale of 2, a rectangle at (100, 40) of 20 x 10 is reported at (50,
                // 20) as 10 x 5. The divisor must not be zero.
                const double d = o.dirtyScale;
                setRect(items.back(),
                        {{r.origin.x / d, r.origin.y / d}, {r.size.width / d, r.size.height / d}},
                        o.dictionaryRects);
            };
            if (frame.whole || frame.dirtyOverflow) {
                add({{0, 0}, {double(frame.width), double(frame.height)}});
            } else {
                for (int i = 0; i < frame.dirtyCount; ++i)
                    add(frame.dirty[i]);
                // A moved rectangle is its source; what changed is the destination.
                for (int i = 0; i < frame.moveCount; ++i) {
                    // With dx 0 and dy -5, a source at (10, 20) is reported at (10, 15), its size
                    // unchanged.
                    const display::Rect& m = frame.moved[i];
                    add({{m.origin.x + frame.dx, m.origin.y + frame.dy}, m.size});
                }
            }
            if (o.otherElement) {
                items.emplace_back();
                items.back().kind = AttachmentValue::Kind::Other;
            }
        }
    }
    ImageBuffer& image = sample.mImage;
    image.mSurface = frame.surface;
    image.mPixels = frame.pixels;
    image.mRowBytes = frame.rowBytes;
    image.mWidth = frame.width;
    image.mHeight = frame.height;
    // The flag may be left from the last frame; still set, it would let baseAddress() hand out
    // these pixels without a lock.
    image.mLocked = false;
    image.mFailLocks = frame.surface ? 0 : frame.failLocks;
}

// Passes the lock on to the surface, or for plain memory only sets a flag. There mFailLocks counts
// refusals: 2 refuses two calls and lets the third succeed, while a negative value is not counted
// down and refuses every call.
int ImageBuffer::lockBaseAddress(uint32_t options) {
    if (mSurface) {
        const int result = mSurface->lock(options);
        mLocked = result == KSurfaceSuccess;
        return result;
    }
    if (mFailLocks != 0) {
        if (mFailLocks > 0) --mFailLocks;
        return KSurfaceLockFailed;
    }
    mLocked = true;
    return KSurfaceSuccess;
}

// The flag is cleared before the surface is asked, so a second unlock returns KSurfaceNotLocked
// without reaching it. Pass the options given to the lock, because the surface counts read and
// write locks apart.
int ImageBuffer::unlockBaseAddress(uint32_t options) {
    if (!mLocked) return KSurfaceNotLocked;
    mLocked = false;
    return mSurface ? mSurface->unlock(options) : KSurfaceSuccess;
}

// Builds the list inside the completion and gives perform no work, so an ordered error skips the
// display query. If the display list cannot be read, the content is empty but not null, and there
// is no error.
void getShareableContent(ContentCompletion completion) {
    perform("shareableContent", nullptr, [completion = std::move(completion)](std::shared_ptr<Error> error) {
        // Without screen-recording permission the system shares nothing.
        if (!error && !display::preflightScreenCaptureAccess())
            error = std::make_shared<Error>(Error{KStreamErrorDomain, KUserDeclined,
                                                  "the user declined screen recording for this application"});
        if (error) {
            completion(nullptr, error);
            return;
        }
        auto content = std::make_shared<ShareableContent>();
        uint32_t count = 0;
        display::DisplayId ids[32];
        if (display::getOnlineDisplayList(32, ids, &count) == display::KSuccess) {
            for (uint32_t i = 0; i < count; ++i) {
                const display::Rect bounds = display::displayBounds(ids[i]);
                content->displays.push_back(
                    {ids[i], int(bounds.size.width), int(bounds.size.height), bounds});
            }
        }
        completion(content, nullptr);
    });
}

// What a stream shares with its queued blocks and its producer's callbacks. Being apart from
// Stream, it can be held weakly by them, and owner tells them whether the Stream still exists.
// Release mutex before taking ownerMutex, as the code here does, since ownerMutex is held through
// client callbacks of any length.
struct Stream::Core {
    std::mutex mutex;  // guards the fields below but owner
    ContentFilter filter;
    StreamConfiguration configuration;
    std::shared_ptr<StreamDelegate> delegate;
    std::shared_ptr<StreamOutput> output;
    dispatch::Queue sampleQueue;
    std::unique_ptr<producer::FrameProducer> producer;
    bool running = false;
    SampleBuffer sample;  // used on the producer thread only

    std::mutex ownerMutex;  // guards owner; held while the delegate is told
    Stream* owner = nullptr;

    // Reads the filter and the configuration, so the caller must hold mutex. The interval is
    // rounded to whole microseconds: 1/60 s becomes 16667, and a value that rounds to 0 becomes
    // 1000, one millisecond.
    producer::Settings settings() const {
        producer::Settings s;
        s.display = filter.displayID;
        s.width = configuration.width;
        s.height = configuration.height;
        s.pixelFormat = configuration.pixelFormat;
        s.intervalUs = uint32_t(std::lround(configuration.minimumFrameInterval * 1e6));
        if (s.intervalUs == 0) s.intervalUs = 1000;
        s.showCursor = configuration.showsCursor;
        return s;
    }
};

std::shared_ptr<Stream> Stream::create(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       std::shared_ptr<StreamDelegate> delegate) {
    sim::Failure failure;
    if (sim::takeFailure("createStream", &failure)) return nullptr;
    auto core = std::make_shared<Core>();
    core->filter = filter;
    core->configuration = configuration;
    core->delegate = std::move(delegate);
    return std::shared_ptr<Stream>(new Stream(core));
}

Stream::Stream(std::shared_ptr<Core> core) : mCore(std::move(core)) {
    mCore->owner = this;
}

// The producer is moved out under mutex but stopped outside it, because a frame being delivered
// takes the same mutex. Locking ownerMutex then waits for a client callback that is still running,
// and clearing owner makes later ones skip the client. A callback must not drop the last reference
// to the stream, as its thread already holds ownerMutex.
Stream::~Stream() {
    std::unique_ptr<producer::FrameProducer> producer;
    {
        std::lock_guard lock(mCore->mutex);
        producer = std::move(mCore->producer);
        mCore->running = false;
    }
    if (producer) producer->stop();
    std::lock_guard lock(mCore->ownerMutex);
    mCore->owner = nullptr;
}

bool Stream::addStreamOutput(std::shared_ptr<StreamOutput> output, OutputType type,
                             const dispatch::Queue& sampleQueue, Error* error) {
    sim::Failure failure;
    if (sim::takeFailure("addStreamOutput", &failure) || !output || type != OutputType::Screen) {
        if (error) *error = errorFrom(failure);
        return false;
    }
    std::lock_guard lock(mCore->mutex);
    // A second call replaces the first output and queue; a running stream uses the new pair from
    // its next frame.
    mCore->output = std::move(output);
    mCore->sampleQueue = sampleQueue;
    return true;
}

// Holds mutex from the running check until the producer is stored, so two starts cannot both
// create one. Starting a running stream succeeds and changes nothing. If the producer fails to
// start, nothing is stored and a later call can try again.
void Stream::startCapture(Completion completion) {
    std::weak_ptr<Core> weak = mCore;
    perform(
        "startCapture",
        [weak]() -> std::shared_ptr<Error> {
            const std::shared_ptr<Core> core = weak.lock();
            if (!core)
                return std::make_shared<Error>(
                    Error{KStreamErrorDomain, KFailedToStart, "the stream is gone"});
            std::lock_guard lock(core->mutex);
            if (core->running) return nullptr;
            // The callback holds a raw pointer because a shared one would make the Core own itself
            // through its producer. The paths that end the producer keep the Core alive until
            // stop() returns.
            const auto deliver = [raw = core.get()](const producer::Frame& frame) {
                std::shared_ptr<StreamOutput> output;
                dispatch::Queue queue;
                {
                    std::lock_guard lock(raw->mutex);
                    output = raw->output;
                    queue = raw->sampleQueue;
                }
                if (!output || !queue) return;
                StreamAccess::fill(raw->sample, frame);
                // Blocks the producer's callback until the client returns, so raw->sample is not
                // refilled while the client reads it.
                dispatch::sync(queue, [&] {
                    std::lock_guard owner(raw->ownerMutex);
                    if (raw->owner)
                        output->didOutputSampleBuffer(*raw->owner, raw->sample, OutputType::Screen);
                });
            };
            const auto stopped = [weak](long code, const std::string& description) {
                // Goes through a queue so that the producer is not stopped and destroyed from
                // inside its own callback.
                dispatch::async(systemQueue(), [weak, code, description] {
                    const std::shared_ptr<Core> core = weak.lock();
                    if (!core) return;
                    std::shared_ptr<StreamDelegate> delegate;
                    {
                        std::lock_guard lock(core->mutex);
                        core->running = false;
                        delegate = core->delegate;
                    }
                    std::unique_ptr<producer::FrameProducer> ended;
                    {
                        std::lock_guard lock(core->mutex);
                        ended = std::move(core->producer);
                    }
                    // Called without mutex, which a frame being delivered may be waiting for.
                    if (ended) ended->stop();
                    const Error error{KStreamErrorDomain, code, description};
                    std::lock_guard owner(core->ownerMutex);
                    if (delegate && core->owner) delegate->didStopWithError(*core->owner, &error);
                });
            };
            auto p = std::make_unique<producer::FrameProducer>(core->settings(), deliver, stopped);
            std::string why;
            if (!p->start(&why))
                return std::make_shared<Error>(Error{KStreamErrorDomain, KFailedToStart, why});
            core->producer = std::move(p);
            core->running = true;
            return nullptr;
        },
        [completion = std::move(completion)](std::shared_ptr<Error> error) {
            if (completion) completion(error.get());
        });
}

// Takes the failure itself instead of using perform, which would skip the work on an error: here
// the producer is stopped whatever the failure says. A repeated stop finds no producer and still
// completes.
void Stream::stopCapture(Completion completion) {
    std::weak_ptr<Core> weak = mCore;
    const auto stopNow = [weak] {
        const std::shared_ptr<Core> core = weak.lock();
        if (!core) return;
        std::unique_ptr<producer::FrameProducer> producer;
        {
            std::lock_guard lock(core->mutex);
            producer = std::move(core->producer);
            core->running = false;
        }
        if (producer) producer->stop();
    };
    sim::Failure failure;
    const bool failing = sim::takeFailure("stopCapture", &failure);
    if (failing && (failure.never || failure.delayMs > 0)) {
        // The stream stops; only its completion is late or never comes.
        dispatch::async(systemQueue(), stopNow);
        if (failure.never) return;
        dispatch::after(systemQueue(), world::scaled(std::chrono::milliseconds(failure.delayMs)),
                        [completion = std::move(completion)] {
                            if (completion) completion(nullptr);
                        });
        return;
    }
    dispatch::async(systemQueue(), [stopNow, failing, failure, completion = std::move(completion)] {
        // Stopping comes first, so the completion runs only after producer->stop() has returned.
        stopNow();
        if (!completion) return;
        if (failing && failure.error) {
            const Error error = errorFrom(failure);
            completion(&error);
        } else {
            completion(nullptr);
        }
    });
}

// Stores the values and passes the full settings to a producer if there is one; otherwise they
// wait for the next startCapture. An ordered error skips the work and leaves the old configuration
// in place.
void Stream::updateConfiguration(const StreamConfiguration& configuration, Completion completion) {
    std::weak_ptr<Core> weak = mCore;
    perform(
        "updateConfiguration",
        [weak, configuration]() -> std::shared_ptr<Error> {
            const std::shared_ptr<Core> core = weak.lock();
            if (!core) return nullptr;
            std::lock_guard lock(core->mutex);
            core->configuration = configuration;
            if (core->producer) core->producer->reconfigure(core->settings());
            return nullptr;
        },
        [completion = std::move(completion)](std::shared_ptr<Error> error) {
            if (completion) completion(error.get());
        });
}

void Stream::updateContentFilter(const ContentFilter& filter, Completion completion) {
    std::weak_ptr<Core> weak = mCore;
    perform(
        "updateContentFilter",
        [weak, filter]() -> std::shared_ptr<Error> {
            const std::shared_ptr<Core> core = weak.lock();
            if (!core) return nullptr;
            // Checked before anything is stored, so an offline display leaves the old filter and a
            // running capture as they were.
            if (!display::displayIsOnline(filter.displayID)) {
                return std::make_shared<Error>(
                    Error{KStreamErrorDomain, KFailedToStart, "the display is not available"});
            }
            std::lock_guard lock(core->mutex);
            core->filter = filter;
            if (core->producer) core->producer->reconfigure(core->settings());
            return nullptr;
        },
        [completion = std::move(completion)](std::shared_ptr<Error> error) {
            if (completion) completion(error.get());
        });
}

}  // namespace platform::capture::sck
