/*
 * Supplies the factory slot and the default answers for optional capture operations, so a back end
 * overrides only what it supports. Most defaults report "not available", which sends the caller
 * down its ordinary path. Others are built on the virtual size and capture calls and therefore
 * follow a back end's overrides.
 */
#include "engine/frame/SysCapture.h"

#include "engine/base/Global.h"

#include <algorithm>
#include <atomic>

namespace Tavro {

namespace {

// The maker installed by the program or a test; read by any thread.
std::atomic<SysCapture::Factory> gFactory{nullptr};

}  // namespace

std::unique_ptr<SysCapture> SysCapture::create() {
    // Loaded once into a local, so a concurrent setFactory(nullptr) cannot slip between the test
    // and the call.
    const Factory factory = gFactory.load(std::memory_order_acquire);
    return factory ? factory() : nullptr;
}

void SysCapture::setFactory(Factory factory) {
    gFactory.store(factory, std::memory_order_release);
}

SysCapture::~SysCapture() = default;

void SysCapture::setFrameIntervalUs(int64_t) {}

bool SysCapture::frameWaitSupported() const {
    return false;
}

bool SysCapture::waitForFrame(int32_t) {
    return false;
}

void SysCapture::getCaptureMonitorRect(int32_t& x, int32_t& y, int32_t& w, int32_t& h) {
    const Size size = getResolution();
    x = 0;
    y = 0;
    w = size.width;
    h = size.height;
}

ScreenMoves SysCapture::getMovedRegions() {
    return ScreenMoves{};
}

bool SysCapture::captureCursor(Image*, std::vector<uint8_t>&, int32_t&, int32_t&) {
    return false;
}

bool SysCapture::pointerGeometry(PointerGeometry&) {
    return false;
}

uint64_t SysCapture::getCursorSeed() const {
    return 0;
}

double SysCapture::getCursorScaleFactor() const {
    if (GCaptureResizeW <= 0 || GCaptureResizeH <= 0) return 1.0;
    const Size native = getNativeResolution();
    if (native.width <= 0 || native.height <= 0) return 1.0;
    // The smaller ratio keeps the cursor within both dimensions: 1280 x 720 from 2560 x 1600 gives
    // min(0.5, 0.45) = 0.45. A back end that leaves getNativeResolution() at 0 x 0 gets 1.0 above.
    return std::min(double(GCaptureResizeW) / double(native.width),
                    double(GCaptureResizeH) / double(native.height));
}

Size SysCapture::getNativeResolution() const {
    return Size{};
}

bool SysCapture::captureUnchanged() {
    return false;
}

void SysCapture::abandonInit() {}

bool SysCapture::captureScreenArea(Image* image, const Region& /*area: the whole frame is copied*/) {
    // Copying the whole frame also covers the requested area, so the result is correct, only
    // slower.
    return captureScreen(image);
}

bool SysCapture::captureLost() {
    return false;
}

bool SysCapture::setResize(int32_t, int32_t) {
    return false;
}

}  // namespace Tavro
