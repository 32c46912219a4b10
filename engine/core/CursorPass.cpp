// The server's cursor pass: on each cursor tick it reads the cursor shape,
// the pointer position and the display scale from the capture (or draws the
// virtual cross) and hands them to the sessions, which prepare them for their
// clients on their own threads. Main thread; the capture is touched only
// under its mutex taken by try-lock, so the pass never waits for capture.
#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/frame/Cursor.h"
#include "engine/protocol/RfbProtocol.h"

#include <cmath>
#include <memory>
#include <mutex>

namespace Tavro {
namespace {

// Scale changes smaller than this do not count.
constexpr double KScaleTolerance = 0.01;

// The capture's mutex, taken only when no back-end swap runs and without
// waiting; owns_lock() tells whether the capture may be used.
std::unique_lock<std::mutex> tryCapture(FrameBus& bus) {
    if (bus.switching.load() > 0) return {};
    return std::unique_lock<std::mutex>(bus.captureMutex, std::try_to_lock);
}

// The mapped position of a pointer at (px, py) in a native area: (-1, -1)
// outside it.
void mapInside(int32_t px, int32_t py, const Size& native, int& x, int& y) {
    x = -1;
    y = -1;
    if (px < 0 || py < 0 || px >= native.width || py >= native.height) return;
    x = px;
    y = py;
    applyResizeCursorMapping(x, y, native.width, native.height);
}

}  // namespace

void Server::onUpdateCursor() {
    // Nothing to do unless the cursor pipeline is on, a capture runs and
    // some session streams.
    if (!GCursorLocal || !mBus.hasCapture) return;
    if (!mPresence.aggregate(steadyNowMs()).streaming) return;

    // Nothing to do until some ready session takes cursor shapes; once one
    // has, the pass keeps running.
    if (!mCursorClientSeen) {
        bool any = false;
        for (Session* session : mSessions.ready) {
            if (session->protocol && session->protocol->cursorCapable.load()) any = true;
        }
        if (!any) return;
        mCursorClientSeen = true;
    }

    const auto positionChanged = [this](int x, int y) {
        return !mPointerSent || x != mLastPointerX || y != mLastPointerY;
    };
    const auto sendPosition = [this](int x, int y, int rawX, int rawY) {
        broadcastPointerPos(x, y, rawX, rawY);
        mPointerSent = true;
        mLastPointerX = x;
        mLastPointerY = y;
    };

    // The pointer position the frame bus maps into frame pixels.
    if (GCursorPosBroadcast) {
        int32_t x = 0, y = 0;
        Size size;
        bool outside = false;
        if (mBus.readPointer(x, y, size, outside)) {
            const int rawX = x, rawY = y;
            int mx = -1, my = -1;
            if (!outside) {
                mx = x;
                my = y;
                applyResizeCursorMapping(mx, my, size.width, size.height);
            }
            if (positionChanged(mx, my)) sendPosition(mx, my, rawX, rawY);
        }
    }

    // A change of the capture's cursor scale, backing scale or native size
    // forces the cursor to be sent again.
    bool scaleChanged = false;
    {
        std::unique_lock<std::mutex> lock = tryCapture(mBus);
        if (!lock.owns_lock() || !mBus.capture) return;
        SysCapture& capture = *mBus.capture;
        const double cursorScale = capture.getCursorScaleFactor();
        const double scale = capture.getScaleFactor();
        const Size native = capture.getNativeResolution();
        scaleChanged = std::fabs(cursorScale - capture.lastCursorScale) > KScaleTolerance ||
                       std::fabs(scale - capture.lastScale) > KScaleTolerance ||
                       native != capture.lastNativeSize;
        if (scaleChanged) {
            capture.lastCursorScale = cursorScale;
            capture.lastScale = scale;
            capture.lastNativeSize = native;
        }
    }

    // The virtual cross: drawn again when the backing scale changed; the
    // position comes from the capture.
    if (GCursorVirtual) {
        int32_t px = 0, py = 0;
        Size native;
        double scale = 1.0;
        {
            std::unique_lock<std::mutex> lock = tryCapture(mBus);
            if (!lock.owns_lock() || !mBus.capture) return;
            mBus.capture->getCursorPos(px, py);
            native = mBus.capture->getNativeResolution();
            scale = mBus.capture->getScaleFactor();
        }
        int mx = -1, my = -1;
        bool posChanged = false;
        if (GCursorPosBroadcast) {
            mapInside(px, py, native, mx, my);
            posChanged = positionChanged(mx, my);
        }
        if (scale != mVirtualCursorScale.load()) {
            generateVirtualCursor(scale);
            mVirtualCursorScale.store(scale);
            mCursorValid = true;
            broadcastCursor(0, scaleChanged);
        }
        if (posChanged) sendPosition(mx, my, px, py);
        return;
    }

    // The captured cursor: fetched when it or the scale changed, or when no
    // valid shape is held.
    bool changed = false;
    int32_t px = 0, py = 0;
    Size native;
    {
        std::unique_lock<std::mutex> lock = tryCapture(mBus);
        if (!lock.owns_lock() || !mBus.capture) return;
        changed = mBus.capture->hasCursorChanged();
        if (GCursorPosBroadcast) {
            mBus.capture->getCursorPos(px, py);
            native = mBus.capture->getNativeResolution();
        }
    }
    changed = changed || scaleChanged;
    int mx = -1, my = -1;
    bool posChanged = false;
    if (GCursorPosBroadcast) {
        mapInside(px, py, native, mx, my);
        posChanged = positionChanged(mx, my);
    }
    const auto positionStep = [&] {
        if (posChanged) sendPosition(mx, my, px, py);
    };
    if (!changed && mCursorValid) {
        positionStep();
        return;
    }

    // Fetch; without the capture the shape stays as it was.
    std::unique_lock<std::mutex> lock = tryCapture(mBus);
    if (lock.owns_lock() && mBus.capture) {
        const bool ok = mBus.capture->captureCursor(&mCursorImage, mCursorMask, mCursorHotX, mCursorHotY);
        const uint64_t seed = ok ? mBus.capture->getCursorSeed() : 0;
        lock.unlock();
        mCursorValid = ok;
        if (ok) broadcastCursor(seed, scaleChanged);
    }
    if (lock.owns_lock()) lock.unlock();
    positionStep();
}

void Server::generateVirtualCursor(double scale) {
    const VirtualCursorParams params = virtualCursorParams(scale);
    const int32_t side = params.side > 0 ? params.side : 0;
    mCursorImage.setProperties(Size{side, side}, KCursorFormat);
    generateVirtualCursorImage(mCursorImage.data(), params, 0, 0);
    buildCursorMask(mCursorImage.data(), side, side, mCursorMask);
    mCursorHotX = params.hotX;
    mCursorHotY = params.hotY;
}

void Server::broadcastCursor(uint64_t seed, bool force) {
    auto snapshot = std::make_shared<CursorSnapshot>();
    snapshot->size = mCursorImage.size;
    snapshot->format = mCursorImage.format;
    const uint8_t* pixels = mCursorImage.hasPixels() ? mCursorImage.data() : nullptr;
    if (pixels) snapshot->pixels.assign(pixels, pixels + mCursorImage.byteCount());
    snapshot->mask = mCursorMask;
    snapshot->hotX = mCursorHotX;
    snapshot->hotY = mCursorHotY;
    snapshot->seed = seed;
    snapshot->force = force;
    std::shared_ptr<const CursorSnapshot> shared = std::move(snapshot);
    forEachSession([shared](RfbProtocol* protocol) { protocol->prepareCursor(shared); });
}

void Server::broadcastPointerPos(int x, int y, int rawX, int rawY) {
    forEachSession(
        [x, y, rawX, rawY](RfbProtocol* protocol) { protocol->notePointerPosition(x, y, rawX, rawY); });
}

}  // namespace Tavro
