#include "engine/mac/TestPatternCapture.h"

#include "engine/frame/Format.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <atomic>

namespace Tavro {

namespace {

int64_t monotonicNowNs() {
    return int64_t(VyFlight::monotonicNs());
}

}  // namespace

TestPatternCapture::TestPatternCapture(int32_t width, int32_t height, NowNs now)
    : mSize{std::max(width, 0), std::max(height, 0)}, mNow(now ? now : &monotonicNowNs) {
    mLastTickNs = mNow();
}

TestPatternCapture::~TestPatternCapture() = default;

bool TestPatternCapture::init() {
    mSized = false;  // sized afresh by the first picture
    prepare();
    mDirty = false;  // the picture of the current tick is ready to be drawn
    return true;
}

void TestPatternCapture::clean() {}

Size TestPatternCapture::getResolution() {
    return mSize;
}

void TestPatternCapture::prepare() {
    if (!mSized) {
        mGenerator.setSize(mSize);
        mSized = true;
    }
}

bool TestPatternCapture::captureScreen(Image* image) {
    if (!image) return false;
    prepare();
    // A pooled frame may still have the size or format of another back end:
    // drawing width * height * 4 bytes into it is only safe once it has ours.
    if (!(image->size == mSize) || !image->format.isEqualTo(KCaptureFormat) || !image->hasPixels()) {
        image->setProperties(mSize, KCaptureFormat);
    }
    // The tick is read once, so the whole picture belongs to one tick.
    if (image->byteCount() > 0) mGenerator.render(mTick.load(std::memory_order_acquire), image->data());
    mDirty = false;
    return true;
}

bool TestPatternCapture::captureRect(const Rect& rect, Image* image) {
    prepare();
    if (!image) return false;
    if (rect.left < 0 || rect.right > mSize.width || rect.left > rect.right || rect.top < 0) return false;
    const int32_t rows = std::min(rect.bottom, mSize.height) - rect.top;
    const int32_t columns = rect.right - rect.left;
    if (rows <= 0 || columns == 0) return true;
    if (image->bytesPerPixel() != 4 || !image->hasPixels()) return false;
    const size_t rowBytes = size_t(columns) * 4;
    const size_t room =
        image->borrowed ? image->byteCount() : std::min(image->byteCount(), image->buffer.size());
    if (room < rowBytes * size_t(rows)) return false;
    mGenerator.renderRect(mTick.load(std::memory_order_acquire),
                          Rect{rect.top, rect.left, rect.top + rows, rect.right}, image->data());
    return true;
}

Region TestPatternCapture::getDamagedRegion() {
    Region damage;
    const int64_t now = mNow();
    if (now - mLastTickNs >= KTickNs) {
        mLastTickNs = now;
        mTick.fetch_add(1, std::memory_order_acq_rel);
        mDirty = true;
        damage.addRect(wholeFrame());
    } else if (mDirty) {
        damage.addRect(wholeFrame());
    }
    return damage;
}

bool TestPatternCapture::hasCursorChanged() {
    return false;
}

void TestPatternCapture::getCursorPos(int32_t& x, int32_t& y) {
    x = mSize.width / 2;
    y = mSize.height / 2;
}

double TestPatternCapture::getScaleFactor() const {
    return 1.0;
}

bool TestPatternCapture::captureUnchanged() {
    return !mDirty;
}

bool TestPatternCapture::hasResolutionChangeSys() {
    return false;
}

}  // namespace Tavro
