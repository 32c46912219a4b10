#pragma once
// The ScreenCaptureKit capture source: one screen stream on one display.
// Each sample becomes a Grab carrying the sample's surface (or its locked
// pixels), its size, the dirty rectangles the window server reported
// (converted to frame pixels, clipped and aligned to even edges) and the
// content aspect when the content does not fill the frame.
//
// Threads: samples arrive on the source's serial sample queue
// ("com.halvenworks.vycapture.sck", made anew at every start), where the
// sink runs; the stream's stop callback runs on a system queue. start,
// startOnce, applyConfiguration and applyFilter block their caller on the
// system's completions, so they run on the main queue or a global queue,
// never on the sample queue. The three flags are atomics: the callbacks set
// them, the main queue's tick reads them.

#include "capture-service/MacSource.h"
#include "platform/capture/ScreenCaptureKit.h"
#include "platform/dispatch/Dispatch.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace Tavro {

class SckDelegate;

class SckSource final : public IMacSource {
public:
    explicit SckSource(const MacSourceParams& params);
    ~SckSource() override;
    SckSource(const SckSource&) = delete;
    SckSource& operator=(const SckSource&) = delete;

    bool start() override;
    void stop() override;
    const char* name() const override { return "ScreenCaptureKit"; }
    uint32_t displayID() const override { return mDisplayID.load(std::memory_order_relaxed); }
    int acquire(const GrabSink& sink) override;
    void setSink(GrabSink sink) override;
    void setTrace(CaptureTrace trace) override;
    bool wantReduced(int width, int height) override;
    void wantInterval(unsigned intervalUs) override;

    // One start attempt; *cached tells whether the cached display was used.
    bool startOnce(bool* cached);
    // Gives the running stream a configuration for width x height (macOS 14
    // and later, with a stream); waits up to 2 s.
    bool applyConfiguration(int width, int height);
    // Points the running stream at the display (else the first shareable
    // one) in place (macOS 14 and later); waits up to 5 s for the whole
    // sequence. False on error or time-out (printed).
    bool applyFilter(uint32_t display);

    // Used by the program's display following to rebuild the stream in place.
    void setDisplayID(uint32_t display) { mDisplayID.store(display, std::memory_order_relaxed); }
    void setSize(int width, int height);
    void setWantedSize(int width, int height);
    void setNativeSize(int width, int height);
    void dropCachedDisplay() { mCachedDisplay.reset(); }
    bool hasStream() const { return mStream != nullptr; }

    bool stopped() const { return mStopped.load(std::memory_order_acquire); }
    bool userStopped() const { return mUserStopped.load(std::memory_order_acquire); }
    bool running() const { return mRunning.load(std::memory_order_acquire); }

    // Called by the delegate.
    void onSample(const platform::capture::sck::SampleBuffer& sample);
    void onStopped(const platform::capture::sck::Error* error);

private:
    void deliver(const Grab& grab);
    void trace(uint64_t captureNs, FrameShm::CaptureStatus status);
    // The restart of wantInterval and wantReduced: stop, then start at the
    // wanted (else running) size, once more without the cached display when
    // that was used; on failure the source is marked stopped.
    void restart();
    int runningWidthOrWanted() const;
    int runningHeightOrWanted() const;

    std::atomic<uint32_t> mDisplayID;
    std::atomic<int32_t> mWidth;  // size of the running stream
    std::atomic<int32_t> mHeight;
    std::atomic<int32_t> mNativeWidth;
    std::atomic<int32_t> mNativeHeight;
    std::atomic<int32_t> mWantedWidth;  // size asked for; used when at least 1
    std::atomic<int32_t> mWantedHeight;
    uint32_t mIntervalUs;
    bool mShowCursor;

    std::mutex mHooksMutex;  // guards mSink and mTrace
    GrabSink mSink;
    CaptureTrace mTrace;

    std::atomic<bool> mStopped{false};      // the system ended the stream
    std::atomic<bool> mUserStopped{false};  // the person stopped sharing
    std::atomic<bool> mRunning{false};      // started and not stopped

    std::shared_ptr<platform::capture::sck::Stream> mStream;
    std::shared_ptr<SckDelegate> mDelegate;
    platform::dispatch::Queue mSampleQueue;
    std::optional<platform::capture::sck::ShareableDisplay> mCachedDisplay;
};

// One dirty rectangle of a sample in frame pixels: scaled by the content
// scale (1.0 when not positive) and moved by the content rectangle's origin
// times the scale factor, widened to whole pixels.
DirtyRect sckDirtyPixels(const platform::display::Rect& rect, double contentScale, double scaleFactor,
                         platform::display::Point contentOrigin);

}  // namespace Tavro
