// The capture back end's cursor operations: the cursor image and seed (from
// MacCursor), the pointer in display pixels and in frame pixels, the pointer
// geometry for the frame bus's pointer feed, and the virtual cursor stamped
// into the frames the bus receives.
#include "engine/base/Global.h"
#include "engine/mac/MacCapture.h"
#include "platform/display/Display.h"

#include <cmath>
#include <cstring>

namespace Tavro {
namespace {

// Pointer geometry works in 1/64 points, so that a pointer position fits in
// integers without losing the fraction a scaled display shows.
constexpr double KUnitsPerPoint = 64.0;
// A native size at most this much larger than the frame is cropped around
// its centre rather than scaled.
constexpr int32_t KCropLimit = 33;

// The capture target's display when it names one (its bounds give the
// origin), else none.
bool namedDisplay(uint32_t* display) {
    const CaptureTarget target = GCaptureTarget.load();
    if (target.primary || target.displayId == 0) return false;
    *display = target.displayId;
    return true;
}

}  // namespace

bool MacCapture::captureCursor(Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY) {
    return mCursor && mCursor->captureCursor(image, mask, hotX, hotY);
}

bool MacCapture::hasCursorChanged() {
    return mCursor && mCursor->hasCursorChanged();
}

uint64_t MacCapture::getCursorSeed() const {
    return mCursor ? mCursor->cursorSeed() : 0;
}

void MacCapture::getCursorPos(int32_t& x, int32_t& y) {
    platform::display::Point where;
    if (!platform::display::pointerLocation(&where)) return;
    uint32_t display = 0;
    if (namedDisplay(&display)) {
        const platform::display::Rect bounds = platform::display::displayBounds(display);
        where.x -= bounds.origin.x;
        where.y -= bounds.origin.y;
    }
    const double scale = getScaleFactor();
    x = int32_t(std::trunc(where.x * scale));
    y = int32_t(std::trunc(where.y * scale));
}

bool MacCapture::readMacPointer(int32_t* x, int32_t* y) {
    platform::display::Point where;
    if (!platform::display::pointerLocation(&where)) return false;
    *x = int32_t(std::lround(where.x * KUnitsPerPoint));
    *y = int32_t(std::lround(where.y * KUnitsPerPoint));
    return true;
}

bool MacCapture::pointerGeometry(PointerGeometry& geometry) {
    geometry.originX = 0;
    geometry.originY = 0;
    uint32_t display = 0;
    if (namedDisplay(&display)) {
        const platform::display::Rect bounds = platform::display::displayBounds(display);
        geometry.originX = int32_t(std::lround(bounds.origin.x * KUnitsPerPoint));
        geometry.originY = int32_t(std::lround(bounds.origin.y * KUnitsPerPoint));
    }
    geometry.scale = getScaleFactor() / KUnitsPerPoint;
    geometry.native = getNativeResolution();
    geometry.read = &MacCapture::readMacPointer;
    return geometry.native.width > 0 && geometry.native.height > 0;
}

void MacCapture::cursorInFrame(int32_t& x, int32_t& y) {
    getCursorPos(x, y);
    const Size native = getNativeResolution();
    const Size frame = mFrameSize;
    if (native.width < 1 || native.height < 1 || frame.width < 1 || frame.height < 1) return;
    if (native == frame) return;
    if (frame.width == 2 * native.width && frame.height == 2 * native.height) {
        x *= 2;
        y *= 2;
        return;
    }
    if (native.width >= frame.width && native.height >= frame.height &&
        native.width - frame.width < KCropLimit && native.height - frame.height < KCropLimit) {
        x -= int32_t(uint32_t(native.width - frame.width) / 2);
        y -= int32_t(uint32_t(native.height - frame.height) / 2);
        return;
    }
    const double s = std::min(double(frame.width) / native.width, double(frame.height) / native.height);
    x = int32_t(std::lround(x * s + (frame.width - native.width * s) * 0.5));
    y = int32_t(std::lround(y * s + (frame.height - native.height * s) * 0.5));
}

void MacCapture::stampVirtualCursor(Image* image) {
    if (mVirtualScale != mScale) {
        mVirtual = virtualCursorParams(mScale);
        const int32_t side = mVirtual.side > 0 ? mVirtual.side : 0;
        mVirtualImage.assign(size_t(side) * size_t(side) * 4, 0);
        generateVirtualCursorImage(mVirtualImage.data(), mVirtual, 0, 0);
        mVirtualScale = mScale;
    }
    int32_t x = 0, y = 0;
    cursorInFrame(x, y);
    const int32_t width = image->size.width;
    const int32_t height = image->size.height;
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    const int32_t side = mVirtual.side;
    for (int32_t i = 0; i < side; ++i) {
        const int32_t fy = y + i - mVirtual.hotY;
        if (fy < 0 || fy >= height) continue;
        for (int32_t j = 0; j < side; ++j) {
            const int32_t fx = x + j - mVirtual.hotX;
            if (fx < 0 || fx >= width) continue;
            uint32_t pixel = 0;
            std::memcpy(&pixel, mVirtualImage.data() + (size_t(i) * size_t(side) + size_t(j)) * 4, 4);
            if (pixel > 0xFFFFFFu) std::memcpy(image->pixel(fx, fy), &pixel, 4);
        }
    }
}

}  // namespace Tavro
