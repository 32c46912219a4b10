/*
 * Runs one ScreenCaptureKit stream and turns its samples into grabs. A start takes a cached or
 * freshly queried display, builds a new queue, delegate and stream, raises the running flag and
 * waits for the system's answer. The delegate then passes each screen sample to onSample(), which
 * sorts it by status and hands either a Grab to the sink or a bare status to the trace hook. Calls
 * that answer asynchronously become blocking ones through a shared Answer. Size and interval
 * changes are applied to the live stream where possible, otherwise by a stop and a new start.
 */
#include "capture-service/SckSource.h"

#include "capture-service/ServiceLog.h"
#include "platform/display/Display.h"
#include "platform/sys/System.h"
#include "shared/MonotonicClock.h"

#include <chrono>
#include <cmath>
#include <string>

namespace Tavro {

namespace sck = platform::capture::sck;
namespace dispatch = platform::dispatch;
using namespace std::chrono_literals;

// Receives the stream's samples and its stop. It holds its source by a plain
// pointer that stop() clears (detach) before it drains the sample queue, so
// that a late callback finds no owner.
class SckDelegate final : public sck::StreamOutput, public sck::StreamDelegate {
public:
    explicit SckDelegate(SckSource* owner) : mOwner(owner) {}
    // The release store pairs with the acquire loads in the callbacks. Clearing the pointer does
    // not wait for a sample callback that has already loaded it; the queue drain that follows in
    // stop() does.
    void detach() { mOwner.store(nullptr, std::memory_order_release); }

    void didOutputSampleBuffer(sck::Stream&, const sck::SampleBuffer& sample, sck::OutputType type) override {
        if (type != sck::OutputType::Screen) return;
        if (SckSource* owner = mOwner.load(std::memory_order_acquire)) owner->onSample(sample);
    }
    void didStopWithError(sck::Stream&, const sck::Error* error) override {
        if (SckSource* owner = mOwner.load(std::memory_order_acquire)) owner->onStopped(error);
    }

private:
    std::atomic<SckSource*> mOwner;
};

namespace {

constexpr const char* KSampleQueueLabel = "com.halvenworks.vycapture.sck";
// Limits on the waits for system completions. When one runs out the caller logs it and gives up,
// except in stop(), which carries on with its teardown.
constexpr auto KContentWait = 5s;
constexpr auto KStartWait = 5s;
constexpr auto KFilterWait = 5s;
constexpr auto KConfigurationWait = 2s;
constexpr auto KStopWait = 2s;

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The answer of one completion, shared with it: a completion that comes
// after its wait ran out still finds it.
struct Answer {
    // Signalled after the result is stored, so the waiter wakes to a finished answer.
    dispatch::Semaphore done;
    std::mutex mutex;  // guards the fields below
    bool ok = false;
    std::optional<sck::ShareableDisplay> display;
    std::string failure;     // the start's error line, for the waiting thread to print
    bool abandoned = false;  // the waiting thread gave up: the completion prints
};

std::string describe(const sck::Error* error) {
    return error && !error->description.empty() ? error->description : std::string("unknown");
}

// A display of the content: the one with the wanted id, else the first.
std::optional<sck::ShareableDisplay> pickDisplay(const sck::ShareableContent& content, uint32_t wanted) {
    for (const sck::ShareableDisplay& d : content.displays) {
        if (d.displayID == wanted) return d;
    }
    // The wanted display may be gone by now. Because of this fallback a caller has to read the id
    // back from the result, as startOnce() does when it sets mDisplayID.
    if (!content.displays.empty()) return content.displays.front();
    return std::nullopt;
}

// Leaves *rect untouched when the value holds no rectangle, so a caller can preset a default, as
// onSample() does with the whole frame.
bool rectOf(const sck::AttachmentValue& value, platform::display::Rect* rect) {
    using Kind = sck::AttachmentValue::Kind;
    if (value.kind != Kind::RectValue && value.kind != Kind::RectDictionary) return false;
    *rect = value.rect;
    return true;
}

double numberOr(const sck::AttachmentValue& value, double fallback) {
    return value.kind == sck::AttachmentValue::Kind::Number ? value.number : fallback;
}

// The stream configuration the source asks for.
sck::StreamConfiguration makeConfig(int width, int height, uint32_t intervalUs, bool showCursor,
                                    uint32_t display) {
    sck::StreamConfiguration c;
    c.width = width;
    c.height = height;
    // The setting is in microseconds and the stream takes seconds: 16667 becomes 0.016667.
    c.minimumFrameInterval = double(intervalUs ? intervalUs : KDefaultIntervalUs) / 1000000.0;
    c.showsCursor = showCursor;
    c.pixelFormat = platform::capture::KPixelFormatBGRA;
    c.queueDepth = 4;
    c.colorSpaceName = "sRGB";
    if (platform::sys::productMajorVersion() >= 14) {
        // A scaled high-resolution mode: capture at the best resolution.
        const auto mode = platform::display::copyDisplayMode(display);
        // A mode counts as scaled when it has fewer points than pixels across, such as 1512
        // against 3024. A missing mode or a zero width leaves the default resolution.
        if (mode && mode->width != 0 && mode->width < mode->pixelWidth) {
            c.captureResolution = sck::KCaptureResolutionBest;
        }
    }
    return c;
}

// Asks for the shareable content and waits up to 5 s for the display with
// the wanted id (else the first). Prints the failures.
std::optional<sck::ShareableDisplay> resolveDisplay(uint32_t wanted) {
    auto answer = std::make_shared<Answer>();
    // Signals on an error too, so that a refusal does not cost the full wait; the display then
    // stays empty and the caller prints the second message.
    sck::getShareableContent([answer, wanted](std::shared_ptr<const sck::ShareableContent> content,
                                              std::shared_ptr<const sck::Error> error) {
        if (!error && content) {
            std::lock_guard lock(answer->mutex);
            answer->display = pickDisplay(*content, wanted);
        }
        answer->done.signal();
    });
    if (!answer->done.wait(KContentWait)) {
        ServiceLog::err("SCShareableContent timed out");
        return std::nullopt;
    }
    std::lock_guard lock(answer->mutex);
    if (!answer->display) ServiceLog::err("no shareable display for " + std::to_string(wanted));
    return answer->display;
}

}  // namespace

DirtyRect sckDirtyPixels(const platform::display::Rect& r, double contentScale, double scaleFactor,
                         platform::display::Point origin) {
    // Written as "greater than 0" so that a NaN scale also falls back to 1.0.
    const double cs = contentScale > 0 ? contentScale : 1.0;
    const double ox = origin.x * scaleFactor;
    const double oy = origin.y * scaleFactor;
    return pixelsCovering(r.origin.x * cs + ox, r.origin.y * cs + oy, (r.origin.x + r.size.width) * cs + ox,
                          (r.origin.y + r.size.height) * cs + oy);
}

// Opens nothing yet. The wanted size starts equal to the capture size, and a native size that is
// not positive falls back to it. An interval of 0 is replaced here, so wantInterval() later
// compares against the real value.
SckSource::SckSource(const MacSourceParams& p)
    : mDisplayID(p.displayID),
      mWidth(p.width),
      mHeight(p.height),
      mNativeWidth(p.nativeWidth > 0 ? p.nativeWidth : p.width),
      mNativeHeight(p.nativeHeight > 0 ? p.nativeHeight : p.height),
      mWantedWidth(p.width),
      mWantedHeight(p.height),
      mIntervalUs(p.intervalUs ? p.intervalUs : KDefaultIntervalUs),
      mShowCursor(p.showCursor) {}

SckSource::~SckSource() {
    // Destroying the members alone would neither detach the delegate from this object nor wait for
    // samples still using it.
    stop();
    mCachedDisplay.reset();
}

// A cached display can be out of date, so a failure with it earns one more attempt with a fresh
// query. A failure with a freshly queried display is final.
bool SckSource::start() {
    bool cached = false;
    if (startOnce(&cached)) return true;
    if (!cached) return false;
    mCachedDisplay.reset();
    return startOnce(&cached);
}

// Each failure after the queue is made goes through stop(), so that no queue, delegate or stream
// of a failed attempt is left behind.
bool SckSource::startOnce(bool* cached) {
    // A running source counts as started, and *cached keeps the value the caller gave it.
    if (running()) return true;
    // Cleared before the new stream exists, so a stop reported during this attempt is not wiped
    // out.
    mStopped.store(false, std::memory_order_release);
    mUserStopped.store(false, std::memory_order_release);
    const Clock::time_point began = Clock::now();
    *cached = false;

    sck::ShareableDisplay display;
    // The cache misses once setDisplayID() has named another display. A display taken as a
    // fallback still hits next time, since its id is stored in mDisplayID below.
    if (mCachedDisplay && mCachedDisplay->displayID == displayID()) {
        display = *mCachedDisplay;
        *cached = true;
    } else {
        mCachedDisplay.reset();
        const auto found = resolveDisplay(displayID());
        if (!found) return false;
        display = *found;
        mCachedDisplay = display;
    }
    const Clock::time_point displayKnown = Clock::now();

    // A serial queue handles one sample at a time, which is also why a single empty block is
    // enough for stop() to drain it.
    mSampleQueue = dispatch::Queue::serial(KSampleQueueLabel, dispatch::Qos::UserInteractive);
    mDelegate = std::make_shared<SckDelegate>(this);

    // The wanted size comes first, then the last one, then the display's own, and each dimension
    // is chosen separately: wanted 0x720 with a last size of 1280x800 gives 1280x720.
    int width = mWantedWidth >= 1 ? mWantedWidth.load() : mWidth.load();
    int height = mWantedHeight >= 1 ? mWantedHeight.load() : mHeight.load();
    if (width < 1) width = display.width;
    if (height < 1) height = display.height;

    const sck::ContentFilter filter(display);
    const sck::StreamConfiguration config =
        makeConfig(width, height, mIntervalUs, mShowCursor, display.displayID);
    std::shared_ptr<sck::Stream> stream = sck::Stream::create(filter, config, mDelegate);
    if (!stream) {
        ServiceLog::err("failed to create SCStream");
        stop();
        return false;
    }
    sck::Error addError;
    if (!stream->addStreamOutput(mDelegate, sck::OutputType::Screen, mSampleQueue, &addError)) {
        ServiceLog::err("addStreamOutput failed: " + describe(&addError));
        stop();
        return false;
    }
    // Set only once the output is attached. On the failures above stop() therefore finds no stream
    // and does not wait for the end of a capture that never began.
    mStream = stream;
    mDisplayID.store(display.displayID, std::memory_order_relaxed);
    mWidth = config.width;
    mHeight = config.height;

    // Running before the capture starts: the stream's first sample may come
    // before this thread sees the completion. Every failure below stops the
    // source, which clears it again.
    mRunning.store(true, std::memory_order_release);
    auto answer = std::make_shared<Answer>();
    // The start's error is printed by the thread that waits for it (its
    // lines are those of the attempt), or by the completion once that
    // thread has given up waiting.
    stream->startCapture([answer](const sck::Error* error) {
        {
            std::lock_guard lock(answer->mutex);
            answer->ok = error == nullptr;
            if (error) answer->failure = "failed to start ScreenCaptureKit: " + describe(error);
            if (answer->abandoned && error) ServiceLog::err(answer->failure);
        }
        answer->done.signal();
    });
    const bool answered = answer->done.wait(KStartWait);
    bool ok = false;
    {
        // Whoever takes this lock second prints the error, so it appears once. A completion that
        // slips in between the time-out and this lock leaves its text to be printed here, and the
        // attempt still counts as timed out.
        std::lock_guard lock(answer->mutex);
        ok = answered && answer->ok;
        answer->abandoned = !answered;
        // Printed on this thread because ServiceLog::holdLines() collects lines per thread.
        if (!answer->failure.empty()) ServiceLog::err(answer->failure);
    }
    if (!answered) {
        ServiceLog::err("ScreenCaptureKit start timed out");
        // The capture may still begin after the time-out, so the stream is told to stop and the
        // delegate is detached.
        stop();
        return false;
    }
    if (!ok) {
        stop();
        return false;
    }
    const Clock::time_point started = Clock::now();
    // Each duration is cut to whole milliseconds by itself, so the parts can add up to one less
    // than the total: 10.6 and 20.7 print as 10 and 20 beside 31.
    ServiceLog::out("started ScreenCaptureKit on display " + std::to_string(displayID()) + " at " +
                    std::to_string(mWidth.load()) + "x" + std::to_string(mHeight.load()) + " in " +
                    std::to_string(msSince(began, started)) + "ms (display " +
                    std::to_string(msSince(began, displayKnown)) + (*cached ? "ms cached, " : "ms, ") +
                    "stream " + std::to_string(msSince(displayKnown, started)) + "ms)");
    return true;
}

// False, whether from an old system, a missing stream, an error or a time-out, tells
// wantInterval() and wantReduced() to restart instead.
bool SckSource::applyConfiguration(int width, int height) {
    if (platform::sys::productMajorVersion() < 14 || !mStream) return false;
    auto answer = std::make_shared<Answer>();
    // The configuration is rebuilt whole from the members, so a new size keeps the interval and
    // cursor setting. A new interval must be stored in mIntervalUs before this call.
    mStream->updateConfiguration(makeConfig(width, height, mIntervalUs, mShowCursor, displayID()),
                                 [answer](const sck::Error* error) {
                                     if (error) ServiceLog::err("updateConfiguration: " + describe(error));
                                     {
                                         std::lock_guard lock(answer->mutex);
                                         answer->ok = error == nullptr;
                                     }
                                     answer->done.signal();
                                 });
    if (!answer->done.wait(KConfigurationWait)) {
        ServiceLog::err("updateConfiguration timed out");
        return false;
    }
    std::lock_guard lock(answer->mutex);
    return answer->ok;
}

// Chains two completions, the content query and the filter update, under a single wait. It changes
// only the stream: mDisplayID, the sizes and the cached display stay as they were.
bool SckSource::applyFilter(uint32_t display) {
    if (platform::sys::productMajorVersion() < 14 || !mStream) return false;
    auto answer = std::make_shared<Answer>();
    // The completions hold the stream and the answer but not this object, so they can still run
    // after a time-out or a stop().
    std::shared_ptr<sck::Stream> stream = mStream;
    sck::getShareableContent([answer, stream, display](std::shared_ptr<const sck::ShareableContent> content,
                                                       std::shared_ptr<const sck::Error> error) {
        const std::optional<sck::ShareableDisplay> picked =
            !error && content ? pickDisplay(*content, display) : std::nullopt;
        if (!picked) {
            // Wakes the waiter at once; ok is still false, so the call fails without waiting for
            // the limit.
            answer->done.signal();
            return;
        }
        stream->updateContentFilter(sck::ContentFilter(*picked), [answer](const sck::Error* e) {
            if (e) ServiceLog::err("updateContentFilter: " + describe(e));
            {
                std::lock_guard lock(answer->mutex);
                answer->ok = e == nullptr;
            }
            answer->done.signal();
        });
    });
    if (!answer->done.wait(KFilterWait)) {
        ServiceLog::err("updateContentFilter timed out");
        return false;
    }
    std::lock_guard lock(answer->mutex);
    return answer->ok;
}

// Does not touch the stream. The values size blank grabs, stand in for a missing content
// rectangle, and serve the next start when no wanted size is set.
void SckSource::setSize(int width, int height) {
    mWidth = width;
    mHeight = height;
}

void SckSource::setWantedSize(int width, int height) {
    mWantedWidth = width;
    mWantedHeight = height;
}

// With a value of 0 or less, complete grabs report their own size as the native one.
void SckSource::setNativeSize(int width, int height) {
    mNativeWidth = width;
    mNativeHeight = height;
}

// Makes the same choice as startOnce() but without the display's size as a last resort, so the
// result can be 0.
int SckSource::runningWidthOrWanted() const {
    return mWantedWidth >= 1 ? mWantedWidth.load() : mWidth.load();
}

int SckSource::runningHeightOrWanted() const {
    return mWantedHeight >= 1 ? mWantedHeight.load() : mHeight.load();
}

void SckSource::restart() {
    const int width = runningWidthOrWanted();
    const int height = runningHeightOrWanted();
    stop();
    setSize(width, height);
    bool cached = false;
    bool ok = startOnce(&cached);
    if (!ok && cached) {
        mCachedDisplay.reset();
        ok = startOnce(&cached);
    }
    // startOnce() cleared this flag at its beginning. Raising it again lets stopped() and
    // acquire() report that the source was lost.
    if (!ok) mStopped.store(true, std::memory_order_release);
}

// An interval of 0 or the one already set is ignored. While the source is not running the value is
// only stored, and the next start uses it.
void SckSource::wantInterval(unsigned intervalUs) {
    if (intervalUs == 0 || intervalUs == mIntervalUs) return;
    mIntervalUs = intervalUs;
    if (!running()) return;
    if (!applyConfiguration(runningWidthOrWanted(), runningHeightOrWanted())) restart();
}

// True means that a running stream took the new size. A source that is not running keeps the size
// for its next start but returns false, as does a repeat of the size already wanted.
bool SckSource::wantReduced(int width, int height) {
    if (width <= 0 || height <= 0 || (width == mWantedWidth && height == mWantedHeight)) return false;
    setWantedSize(width, height);
    if (!running()) return false;
    if (applyConfiguration(width, height)) return true;
    restart();
    return running();
}

// Can be called repeatedly: the members are moved out first, so a second call finds nothing to
// stop. It leaves mStopped alone, so that a requested stop does not look like a lost stream to
// acquire().
void SckSource::stop() {
    // Lowered first, so that samples still queued return early from onSample() instead of reaching
    // the sink.
    mRunning.store(false, std::memory_order_release);
    std::shared_ptr<sck::Stream> stream = std::move(mStream);
    std::shared_ptr<SckDelegate> delegate = std::move(mDelegate);
    dispatch::Queue queue = std::move(mSampleQueue);
    mStream.reset();
    mDelegate.reset();
    mSampleQueue = dispatch::Queue();
    if (stream) {
        auto stopped = std::make_shared<dispatch::Semaphore>();
        stream->stopCapture([stopped](const sck::Error*) { stopped->signal(); });
        stopped->wait(KStopWait);
    }
    // Detaching must come before the drain: a callback that starts after the drain then finds no
    // owner, and one that already has the owner is waited for. Never call stop() from the sink,
    // which runs on this queue, as the sync would wait for itself.
    if (delegate) delegate->detach();
    // Every sample handler already running or queued finishes here.
    if (queue) dispatch::sync(queue, [] {});
}

// Samples are pushed to the sink given to setSink(), so there is nothing to fetch here and the
// argument is unused.
int SckSource::acquire(const GrabSink&) {
    return stopped() ? 3 : 0;
}

// The lock covers only the exchange. A sample already in deliver() may still call the previous
// sink after this returns.
void SckSource::setSink(GrabSink sink) {
    std::lock_guard lock(mHooksMutex);
    mSink = std::move(sink);
}

void SckSource::setTrace(CaptureTrace trace) {
    std::lock_guard lock(mHooksMutex);
    mTrace = std::move(trace);
}

// Calls a copy of the sink outside the lock, so a sink may itself call setSink() or setTrace().
// With no sink set, the trace hook still learns the grab's status.
void SckSource::deliver(const Grab& grab) {
    GrabSink sink;
    {
        std::lock_guard lock(mHooksMutex);
        sink = mSink;
    }
    if (sink) {
        sink(grab);
    } else {
        trace(grab.captureNs, grab.status);
    }
}

void SckSource::trace(uint64_t captureNs, FrameShm::CaptureStatus status) {
    CaptureTrace hook;
    {
        std::lock_guard lock(mHooksMutex);
        hook = mTrace;
    }
    if (hook) hook(captureNs, status);
}

void SckSource::onSample(const sck::SampleBuffer& sample) {
    using Status = FrameShm::CaptureStatus;
    // Taken before any other work, so captureNs marks the sample's arrival and not the end of its
    // handling.
    const uint64_t t = VyFlight::monotonicNs();
    if (!running()) return;
    const sck::FrameInfo* info = sample.attachments();
    if (!info || info->status.kind != sck::AttachmentValue::Kind::Number) {
        trace(t, Status::NoImage);
        return;
    }
    const int status = int(info->status.number);
    Grab grab;
    grab.captureNs = t;
    if (status == sck::KFrameBlank) {
        // A blank sample has no image to measure, so the stored sizes are used, and the whole
        // frame is marked dirty.
        grab.status = Status::Blank;
        grab.width = mWidth;
        grab.height = mHeight;
        grab.nativeWidth = mNativeWidth;
        grab.nativeHeight = mNativeHeight;
        grab.dirty.markAll();
        grab.full = true;
        grab.blank = true;
        deliver(grab);
        return;
    }
    // This includes idle samples, which the stream sends when the screen has not changed.
    if (status != sck::KFrameComplete) {
        trace(t, Status::Incomplete);
        return;
    }
    sck::ImageBuffer* image = sample.imageBuffer();
    if (!image) {
        trace(t, Status::NoImage);
        return;
    }
    platform::capture::Surface* surface = image->surface();

    // Preset to the whole frame with its origin at 0, so dirty rectangles are not shifted when no
    // content rectangle came with the sample.
    platform::display::Rect content{{0, 0}, {double(mWidth.load()), double(mHeight.load())}};
    const bool haveContent = rectOf(info->contentRect, &content);
    const double contentScale = numberOr(info->contentScale, 1.0);
    const double scaleFactor = numberOr(info->scaleFactor, 1.0);

    // A missing list means the changes are unknown and everything is marked dirty, while an empty
    // list adds nothing.
    const bool dirtyIsArray = info->dirtyRects.kind == sck::AttachmentValue::Kind::Array;
    if (dirtyIsArray) {
        for (const sck::AttachmentValue& item : info->dirtyRects.items) {
            platform::display::Rect r;
            // The negated comparisons also skip rectangles whose width or height is NaN.
            if (!rectOf(item, &r) || !(r.size.width > 0) || !(r.size.height > 0)) continue;
            grab.dirty.add(sckDirtyPixels(r, contentScale, scaleFactor, content.origin));
        }
    } else {
        grab.dirty.markAll();
    }

    // Measured from the buffer because a sample queued before a size change still has its old
    // size.
    const int32_t width = surface ? surface->width() : image->width();
    const int32_t height = surface ? surface->height() : image->height();
    grab.dirty.clipTo(width, height);
    grab.dirty.alignTo(width, height, 0);

    grab.status = Status::Complete;
    grab.width = width;
    grab.height = height;
    // Read once, so that the test and the use agree even if setNativeSize() runs in between.
    const int32_t nativeW = mNativeWidth;
    const int32_t nativeH = mNativeHeight;
    grab.nativeWidth = nativeW > 0 ? nativeW : width;
    grab.nativeHeight = nativeH > 0 ? nativeH : height;
    grab.full = dirtyIsArray ? grab.dirty.all : true;
    if (width > 0 && height > 0 && haveContent && content.size.width > 0 && content.size.height > 0) {
        // Only ratios are compared, so the rectangle's unit does not matter. In a 1920x1080 frame,
        // 1440x1080 content gives 1080 * 1.333 / 1920 = 0.75 and its aspect is reported; 1920x1078
        // gives about 1.002, within the 1 percent tolerance, and counts as filling the frame.
        const double a = content.size.width / content.size.height;
        if (std::fabs(double(height) * a / double(width) - 1.0) > 0.01) grab.contentAspect = a;
    }

    if (surface) {
        grab.surface = surface;
        deliver(grab);
        return;
    }
    if (image->lockBaseAddress(platform::capture::KLockReadOnly) != platform::capture::KSurfaceSuccess) {
        trace(t, Status::LockFailed);
        return;
    }
    // The pointer holds only while the buffer is locked, so the sink must be done with the pixels
    // before it returns.
    grab.pixels = static_cast<const uint8_t*>(image->baseAddress());
    grab.bytesPerRow = image->bytesPerRow();
    deliver(grab);
    image->unlockBaseAddress(platform::capture::KLockReadOnly);
}

// Only sets flags and logs. The stream and queue stay in place until the owner calls stop().
void SckSource::onStopped(const sck::Error* error) {
    if (error && error->domain == sck::KStreamErrorDomain && error->code == sck::KUserStopped) {
        // Set before mStopped, so a thread that sees stopped() also sees the right userStopped().
        mUserStopped.store(true, std::memory_order_release);
    }
    mRunning.store(false, std::memory_order_release);
    mStopped.store(true, std::memory_order_release);
    if (error) ServiceLog::err("ScreenCaptureKit stopped: " + describe(error));
}

}  // namespace Tavro
