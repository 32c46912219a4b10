// Taking frames out of the frame segment: one acquisition step with the
// service's supervision, adopting a taken slot as the current frame (its
// pixels borrowed, never copied), copying it out for the frame bus, and the
// geometry, interval and resize operations.
#include "engine/base/EngineLog.h"
#include "engine/base/Global.h"
#include "engine/frame/Format.h"
#include "engine/mac/CaptureText.h"
#include "engine/mac/MacCapture.h"
#include "engine/mac/WindowServer.h"
#include "platform/display/Display.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <poll.h>
#include <thread>

namespace Tavro {
namespace {

constexpr int KExitPolls = 10;  // x 100 ms for a service that said it cannot continue
constexpr double KScaleTolerance = 0.01;

using captureText::nowNs;

}  // namespace

bool MacCapture::noDisplayOnline() {
    uint32_t count = 0;
    return platform::display::getOnlineDisplayList(0, nullptr, &count) == platform::display::KSuccess &&
           count == 0;
}

bool MacCapture::waitForFrame(int32_t ms) {
    if (mReady.load()) return true;
    {
        std::lock_guard<std::mutex> lock(mSegmentLock);
        if (mConsumer.framePending()) return true;
    }
    const int fd = mConnFd.load();
    if (fd < 0 || ms < 1) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) return true;
    // A service that fell silent gets its recovery from the next
    // acquisition, also when no tick asks for it (a capture resized to a
    // fixed size never asks hasResolutionChangeSys).
    return !mGaveUp.load() && silentTooLong();
}

void MacCapture::streamRestarted() {
    const double scale = getScaleFactor();
    if (std::fabs(scale - mScale) > KScaleTolerance) {
        mScale = scale;
        mCursor->invalidateCache();
    }
    mLastHeardNs = nowNs();
    // Without a size yet (no frame since a start that found no display)
    // there is nothing to report: the first frame reports it.
    if (knowsSize()) resolutionChanged = true;
}

bool MacCapture::knowsSize() {
    const Size size = getResolution();
    return size.width > 0 && size.height > 0;
}

bool MacCapture::waitFrameReady(int32_t ms) {
    if (mConnFd.load() < 0) return false;
    const int64_t start = nowNs();
    for (;;) {
        CaptureMsg msg;
        if (receive(msg)) {
            if (msg.kind == CaptureMsg::KStreamRestarted) streamRestarted();
            if (msg.kind == CaptureMsg::KFramePublished) return true;
            if (msg.kind == CaptureMsg::KSegmentFailed) {
                // The service runs on without a segment: the next acquisition
                // must act on it, or its heartbeats would keep a service that
                // can publish nothing "alive" for good.
                noteSegmentFailed();
                return false;
            }
            continue;
        }
        const int64_t elapsedMs = (nowNs() - start) / 1'000'000;
        if (elapsedMs >= ms) return false;
        const int fd = mConnFd.load();
        if (fd < 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(ms - elapsedMs));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    }
}

void MacCapture::noteSegmentFailed() {
    logErr("capture helper cannot continue and is exiting");
    mSegmentFailed = true;
}

bool MacCapture::takeNewest() {
    std::string refusal;
    if (!mConsumer.take(mTaken, &refusal)) {
        if (!refusal.empty()) logErr("take: refusing " + refusal);
        return false;
    }
    if (mTaken.flags & FrameShm::KFlagBlank) {
        mConsumer.release();
        mCurrent = Image();
        return false;
    }
    // A frame captured before the loss was found shows a display that is
    // gone: it is not the screen now.
    const uint64_t capturedAt = mTaken.captureNs ? mTaken.captureNs : mTaken.publishNs;
    if (mLost && int64_t(capturedAt) < mLostAtNs) {
        mConsumer.release();
        return false;
    }
    adoptFrame(mTaken);
    if (!usable()) return false;
    mLastFrameNs = nowNs();
    if (mLost) {
        mLost = false;
        logOut("capture resumed: " + std::to_string(mFrameSize.width) + "x" +
               std::to_string(mFrameSize.height));
        // The size may differ from the one the sessions hold (or they hold
        // the size a capture that never had a frame was asked for).
        resolutionChanged = true;
    }
    return true;
}

bool MacCapture::captureLost() {
    // A frame is proof enough that capture works: the list is read only
    // while frames have stopped.
    if (!mLost) {
        const int64_t now = nowNs();
        if (now - mLastFrameNs >= KLossCheckNs && now - mLossCheckNs >= KLossCheckNs) {
            mLossCheckNs = now;
            if (noDisplayOnline()) loseCapture();
        }
    }
    return mLost;
}

void MacCapture::loseCapture() {
    if (mLost) return;
    mLost = true;
    mLostAtNs = nowNs();
    // The last picture of a display that is gone is given out no more.
    dropFrames();
    logErr("cannot capture: no display is online; waiting for one");
}

bool MacCapture::acquireFrame(int32_t waitMs) {
    if (!mMapping.base) return false;
    if (!memEnsure(wantedWidth(), wantedHeight())) return false;
    requestUpdate();

    CaptureMsg msg;
    while (receive(msg)) {
        if (msg.kind == CaptureMsg::KStreamRestarted) streamRestarted();
        if (msg.kind == CaptureMsg::KSegmentFailed) noteSegmentFailed();
    }
    const bool segmentFailed = mSegmentFailed;
    mSegmentFailed = false;

    // A service without a segment (it failed or never took the replacement)
    // would write nothing for good while its heartbeats keep it "alive": it
    // is restarted on the segment the engine holds.
    bool restart = mSegmentOrphaned;
    if (!restart && segmentFailed) {
        logOut("waiting for the capture helper to exit...");
        for (int poll = 0; poll < KExitPolls && serviceAlive(); ++poll)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        restart = true;
    }
    if (!restart) {
        if (mServicePid <= 0 || !serviceAlive()) {
            restart = true;
        } else if (silentTooLong()) {
            helperRecover();
            return false;
        }
    }
    if (!restart && !serviceAlive()) restart = true;
    // The engine is ending with its X server, which ended the service: no
    // restart, nothing more to say.
    if (restart && endingWithWindowServer()) return false;
    if (restart) {
        const Size before = mFrameSize;
        if (helperRestart()) {
            if (mFrameSize != before) resolutionChanged = true;
            return usable();
        }
        logErr("cannot restart helper");
        rebuildRequested = true;
        return false;
    }
    waitFrameReady(waitMs);
    return takeNewest();
}

void MacCapture::adoptFrame(const FrameShm::Consumer::Frame& frame) {
    const bool gray = FrameShm::pixelsFromCode(frame.pixels) == FrameShm::Pixels::Gray8;
    const uint32_t expected = gray ? frame.width : frame.width * 4;
    if (frame.stride != expected || !frame.data) {
        logErr("adoptFrame: refusing slot with stride " + std::to_string(frame.stride) + " (expected " +
               std::to_string(expected) + ")");
        return;
    }
    mDamage.tolerance = gray ? 2 : 0;
    const Size size{int32_t(frame.width), int32_t(frame.height)};
    std::vector<uint8_t>().swap(mCurrent.buffer);
    mCurrent.size = size;
    mCurrent.format = gray ? KGray8Format : KCaptureFormat;
    mCurrent.borrowed = const_cast<uint8_t*>(frame.data);  // read only: captures copy out of it
    mDirty = frame.dirty;
    std::memcpy(static_cast<void*>(&mMoves), &frame.moves, sizeof mMoves);
    mSlotFlags = frame.flags;
    mFrameSeq = frame.seq;
    mFrameSize = size;
    mNativeSize = Size{frame.nativeWidth ? int32_t(frame.nativeWidth) : size.width,
                       frame.nativeHeight ? int32_t(frame.nativeHeight) : size.height};
    mResolution = size;
    if (frame.flags & FrameShm::KFlagGeometry) resolutionChanged = true;
    if (mAdoptObserver && mMapping.layout()) {
        const uint64_t merges =
            std::atomic_ref<uint64_t>(mMapping.layout()->header.mergeCount).load(std::memory_order_relaxed);
        mAdoptObserver(frame.publishNs, VyFlight::monotonicNs(), merges);
    }
}

bool MacCapture::captureScreen(Image* image) {
    if (!image) return false;
    if (!mReady.exchange(false)) {
        mForceFull = true;
        if (acquireFrame(0)) {
            // A frame no getDamagedRegion has described: its damage never
            // reached the caller, so the copy of the last frame given out
            // starts over and the next call reports the whole frame.
            mPrevious = Image();
            mHavePrevious = false;
        } else if (!usable()) {
            return false;
        }
    }
    if (!usable()) return false;
    image->copyFrom(&mCurrent);
    if (GCursorVirtual && !GCursorLocal && image->format.bitsPerPixel == 32) stampVirtualCursor(image);
    mCaptured = true;
    return true;
}

bool MacCapture::captureScreenArea(Image* image, const Region& area) {
    // Only the described frame, into an image of its size and format, is
    // copied in part; the virtual cursor is drawn into the copies, so with
    // it on every copy is whole (a pointer that moved since the damage was
    // told would leave its old cross behind).
    if (!image || !mReady.load() || !usable() || !image->hasPixels() || !(image->size == mCurrent.size) ||
        !image->format.isEqualTo(mCurrent.format) || (GCursorVirtual && !GCursorLocal))
        return captureScreen(image);
    mReady = false;
    const int32_t width = mCurrent.size.width;
    const int32_t height = mCurrent.size.height;
    for (const Rect& r : area.rects) {
        const Rect clipped{std::max(r.top, 0), std::max(r.left, 0), std::min(r.bottom, height),
                           std::min(r.right, width)};
        if (clipped.isEmpty()) continue;
        image->copyFrom(&mCurrent, clipped.left, clipped.top, clipped);
    }
    mCaptured = true;
    return true;
}

bool MacCapture::captureUnchanged() {
    // Nothing changed since the frame the bus holds, which therefore equals
    // the current one: the capture is counted as given without its copy.
    if (!mReady.load() || !usable()) return false;
    mReady = false;
    mCaptured = true;
    return true;
}

bool MacCapture::captureRect(const Rect& rect, Image* image) {
    if (!image) return false;
    if (!mReady.load() && !usable()) {
        if (!acquireFrame(0)) return false;
        mReady = true;
    }
    if (!usable()) return false;
    const int32_t left = std::max(rect.left, 0);
    const int32_t top = std::max(rect.top, 0);
    if (left >= mCurrent.size.width || top >= mCurrent.size.height) return false;
    const int32_t width = std::min(rect.right, mCurrent.size.width) - left;
    const int32_t height = std::min(rect.bottom, mCurrent.size.height) - top;
    if (width <= 0 || height <= 0) return false;
    image->setProperties(Size{width, height}, mCurrent.format);
    const size_t bpp = size_t(mCurrent.bytesPerPixel());
    const size_t rowBytes = size_t(width) * bpp;
    for (int32_t row = 0; row < height; ++row)
        std::memcpy(image->data() + size_t(row) * rowBytes, mCurrent.pixel(left, top + row), rowBytes);
    return true;
}

void MacCapture::setFrameIntervalUs(int64_t us) {
    if (us <= 0) return;
    const uint32_t interval = uint32_t(std::min<int64_t>(us, std::numeric_limits<uint32_t>::max()));
    if (interval == mIntervalUs) return;
    mIntervalUs = interval;
    requestUpdate();
}

bool MacCapture::setResize(int32_t w, int32_t h) {
    const int32_t oldW = GCaptureResizeW.exchange(w);
    const int32_t oldH = GCaptureResizeH.exchange(h);
    const uint32_t width = uint32_t(w > 0 ? w : (mFrameSize.width > 0 ? mFrameSize.width : 1584));
    const uint32_t height = uint32_t(h > 0 ? h : (mFrameSize.height > 0 ? mFrameSize.height : 1184));
    if (!memEnsure(width, height)) {
        logErr("setResize: shared memory cannot hold " + std::to_string(w) + "x" + std::to_string(h));
        // A size no segment can hold is not kept: every later acquisition
        // would ask for it again, fail, and the picture would stay frozen.
        if (!FrameShm::frameFits(width, height, FrameShm::Pixels::BGRA32, UINT64_MAX)) {
            GCaptureResizeW = oldW;
            GCaptureResizeH = oldH;
        }
        return false;
    }
    requestUpdate();
    logOut("setResize: " + std::to_string(w) + "x" + std::to_string(h) + " via FrameShm wants");
    return serviceAlive();
}

Size MacCapture::getResolution() {
    const int32_t w = GCaptureResizeW.load();
    const int32_t h = GCaptureResizeH.load();
    if (w > 0 && h > 0) return Size{w, h};
    return mResolution;
}

Size MacCapture::getNativeResolution() const {
    if (mNativeSize.width > 0 && mNativeSize.height > 0) return mNativeSize;
    return mFrameSize;
}

double MacCapture::getScaleFactor() const {
    const uint32_t display = captureDisplay();
    int32_t mode = -1;
    if (platform::display::getCurrentDisplayMode(display, &mode) == platform::display::KSuccess &&
        mode >= 0) {
        uint8_t description[platform::display::KModeDescriptionLength] = {};
        if (platform::display::getDisplayModeDescriptionOfLength(display, mode, description,
                                                                 platform::display::KModeDescriptionLength) ==
            platform::display::KSuccess) {
            uint32_t width = 0, height = 0;
            float scale = 0;
            std::memcpy(&width, description + platform::display::KModeWidthOffset, 4);
            std::memcpy(&height, description + platform::display::KModeHeightOffset, 4);
            std::memcpy(&scale, description + platform::display::KModeDensityOffset, 4);
            if (width != 0 && height != 0 && scale > 0) return double(scale);
        }
    }
    const std::optional<platform::display::DisplayMode> current = platform::display::copyDisplayMode(display);
    const double fallback = mScale > 0 ? mScale : 1.0;
    if (!current) return fallback;
    if (current->width == 0) return 1.0;
    const double scale = double(current->pixelWidth) / double(current->width);
    return scale > 0 ? scale : fallback;
}

bool MacCapture::hasResolutionChangeSys() {
    CaptureMsg msg;
    while (receive(msg)) {
        if (msg.kind == CaptureMsg::KStreamRestarted) {
            streamRestarted();
            if (knowsSize()) return true;
        }
        if (msg.kind == CaptureMsg::KSegmentFailed) noteSegmentFailed();
    }
    // The cheap check first: the liveness check costs two system calls on
    // every update tick.
    if (silentTooLong() && serviceAlive()) helperRecover();
    return false;
}

}  // namespace Tavro
