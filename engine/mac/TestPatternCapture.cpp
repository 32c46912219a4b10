#include "engine/mac/TestPatternCapture.h"

#include "engine/frame/Format.h"
#include "engine/mac/MacCursor.h"
#include "platform/display/Display.h"
#include "platform/display/DisplaySim.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace Tavro {

namespace {

int64_t monotonicNowNs() {
    return int64_t(VyFlight::monotonicNs());
}

// Where the pointer rests while nobody placed it: the centre of the newest
// pattern, as x << 32 | y. Read by the pointer feed on its own thread.
std::atomic<uint64_t> gCentre{0};

// The pointer in pattern pixels: the system's pointer once it has a position
// of its own, else the pattern's centre. Shaped as a PositionReader.
bool readPatternPointer(int32_t* x, int32_t* y) {
    platform::display::Point where;
    if (platform::display::sim::pointerPlaced()) {
        if (!platform::display::pointerLocation(&where)) return false;
        *x = int32_t(std::trunc(where.x));
        *y = int32_t(std::trunc(where.y));
        return true;
    }
    const uint64_t centre = gCentre.load(std::memory_order_relaxed);
    *x = int32_t(uint32_t(centre >> 32));
    *y = int32_t(uint32_t(centre));
    return true;
}

}  // namespace

TestPatternCapture::TestPatternCapture(int32_t width, int32_t height, NowNs now)
    : mSize{std::max(width, 0), std::max(height, 0)}, mNow(now ? now : &monotonicNowNs) {
    mLastTickNs = mNow();
    gCentre.store(uint64_t(uint32_t(mSize.width / 2)) << 32 | uint32_t(mSize.height / 2),
                  std::memory_order_relaxed);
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

bool TestPatternCapture::captureCursor(Image* image, std::vector<uint8_t>& mask, int32_t& hotX,
                                       int32_t& hotY) {
    return readSystemCursor(image, mask, hotX, hotY);
}

bool TestPatternCapture::hasCursorChanged() {
    // The seed is first read here, not at creation, so that a pattern whose
    // cursor nobody asks for never reads the system's.
    const int32_t seed = platform::display::currentCursorSeed();
    const bool changed = mSeedKnown && seed != mSeenCursorSeed;
    mSeenCursorSeed = seed;
    mSeedKnown = true;
    return changed;
}

void TestPatternCapture::getCursorPos(int32_t& x, int32_t& y) {
    int32_t px = 0, py = 0;
    if (!readPatternPointer(&px, &py)) return;
    x = px;
    y = py;
}

bool TestPatternCapture::pointerGeometry(PointerGeometry& geometry) {
    geometry.originX = 0;
    geometry.originY = 0;
    geometry.native = mSize;
    geometry.read = &readPatternPointer;
    geometry.scale = 1.0;
    return true;
}

uint64_t TestPatternCapture::getCursorSeed() const {
    return cursorSeedIdentity(platform::display::currentCursorSeed());
}

Size TestPatternCapture::getNativeResolution() const {
    return mSize;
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
