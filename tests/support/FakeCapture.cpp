/*
 * Plays back scripted screens as a capture back end, so that tests decide what each frame holds
 * and when it comes. Scripting calls queue pictures or set a generator; waitForFrame then lets the
 * producer go on according to the pacing. getDamagedRegion is the step that advances the screen:
 * it takes the next shot or runs the generator, and the capture calls and getMovedRegions report
 * the state it left, so they belong after it. The free functions at the end tie this to a FrameBus
 * by queueing one frame, granting one permit and waiting for the published sequence number to
 * rise.
 */
#include "tests/support/FakeCapture.h"

#include "engine/frame/FrameBus.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace Tavro {

namespace {

// Process-wide because readPointerPosition is static and has no capture object to read from. The
// values therefore outlive any one FakeCapture, and a test that needs a known position must set
// it.
std::atomic<int32_t> gPointerX{0};
std::atomic<int32_t> gPointerY{0};
std::atomic<bool> gPointerOk{false};
std::atomic<int> gPointerReads{0};

}  // namespace

FakeCapture::FakeCapture(std::atomic<int>* destroyed) : mDestroyed(destroyed) {}

FakeCapture::~FakeCapture() {
    if (mDestroyed) mDestroyed->fetch_add(1);
}

// ---- scripting ------------------------------------------------------------

void FakeCapture::pushFrame(const Image& picture, const Region& damage, const ScreenMoves& moves) {
    // The picture is copied twice: the shot's copy is consumed when the frame is taken, while
    // mTail stays behind as the base for the next pushPaint, even after the queue has drained.
    std::lock_guard<std::mutex> lock(mMutex);
    Shot shot;
    shot.picture.copyFrom(&picture);
    shot.damage = damage;
    shot.moves = moves;
    mTail.copyFrom(&picture);
    mShots.push_back(std::move(shot));
}

void FakeCapture::pushPaint(Size size, const Rect& rect, uint32_t colour, const ScreenMoves& moves) {
    Image picture;
    {
        // Only the copy of the tail is made under the lock, which must be released before
        // pushFrame takes the same non-recursive mutex. Once a picture has been queued, size is
        // ignored.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mTail.hasPixels()) {
            picture.copyFrom(&mTail);
        } else {
            fill(picture, size, 0);
        }
    }
    paint(picture, rect, colour);
    Region damage;
    damage.addRect(rect);
    pushFrame(picture, damage, moves);
}

void FakeCapture::setGenerator(Generator generator) {
    // Shots already queued are dropped. An installed generator takes precedence over shots pushed
    // later; setting an empty one makes the queue count again.
    std::lock_guard<std::mutex> lock(mMutex);
    mShots.clear();
    mGenerator = std::move(generator);
}

void FakeCapture::setPacing(Pacing pacing, std::chrono::microseconds period) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPacing = pacing;
        mPeriod = period;
        // Restarts the tick from now. The changed value also wakes a waitForFrame that is waiting
        // for the old tick.
        mNextTick = std::chrono::steady_clock::now() + period;
    }
    mChanged.notify_all();
}

void FakeCapture::addPermits(int count) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPermits += count;
    }
    mChanged.notify_all();
}

void FakeCapture::setCaptureFails(bool fails) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCaptureFails = fails;
}

void FakeCapture::setPointerGeometry(const PointerGeometry& geometry, bool result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mGeometry = geometry;
    mGeometryResult = result;
    mGeometrySet = true;
}

bool FakeCapture::readPointerPosition(int32_t* x, int32_t* y) {
    // Counted before the check, so failed reads are included. On failure x and y are left
    // untouched.
    gPointerReads.fetch_add(1);
    if (!gPointerOk.load()) return false;
    *x = gPointerX.load();
    *y = gPointerY.load();
    return true;
}

void FakeCapture::setPointerPosition(int32_t x, int32_t y, bool ok) {
    gPointerX.store(x);
    gPointerY.store(y);
    // Stored last, so that a reader which sees the first true also sees the coordinates that go
    // with it.
    gPointerOk.store(ok);
}

int FakeCapture::pointerReads() {
    return gPointerReads.load();
}

// ---- observing ------------------------------------------------------------

void FakeCapture::note(Op op) const {
    // The operation's value is the index, so KOpCount must cover every Op. Counting goes on after
    // the log has reached its limit, which keeps waitCalls working in long tests.
    ++mCalls[size_t(op)];
    if (mLog.size() < KLogLimit) mLog.push_back(op);
    mChanged.notify_all();
}

int FakeCapture::calls(Op op) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls[size_t(op)];
}

bool FakeCapture::waitCalls(Op op, int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    // count is a total since construction, not a number of further calls, so a call made before
    // the wait began is not missed.
    return mChanged.wait_for(lock, timeout, [&] { return mCalls[size_t(op)] >= count; });
}

std::vector<FakeCapture::Op> FakeCapture::callLog() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLog;
}

std::vector<int64_t> FakeCapture::intervals() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mIntervals;
}

std::vector<int32_t> FakeCapture::waitTimes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWaitTimes;
}

void FakeCapture::fill(Image& image, Size size, uint32_t colour) {
    image.setProperties(size, KCaptureFormat);
    paint(image, image.bounds(), colour);
}

void FakeCapture::paint(Image& image, const Rect& rect, uint32_t colour) {
    // Clipped to the image, so a rectangle partly outside paints only its visible part and one
    // wholly outside paints nothing.
    const int32_t top = std::max(rect.top, 0);
    const int32_t left = std::max(rect.left, 0);
    const int32_t bottom = std::min(rect.bottom, image.size.height);
    const int32_t right = std::min(rect.right, image.size.width);
    // Lowest byte first: colour 0x112233 becomes the bytes 33 22 11 00, that is blue, green, red
    // and a zero.
    const uint8_t bytes[4] = {uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16), 0};
    for (int32_t y = top; y < bottom; ++y) {
        for (int32_t x = left; x < right; ++x)
            std::memcpy(image.pixel(x, y), bytes, 4);
    }
}

// ---- SysCapture -----------------------------------------------------------

Size FakeCapture::getResolution() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mScreen.size;
}

bool FakeCapture::captureRect(const Rect& rect, Image* image) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!image || !mScreen.hasPixels() || rect.isEmpty()) return false;
    const Rect target = Rect{0, 0, rect.height(), rect.width()};
    image->copyFrom(&mScreen, rect.left, rect.top, target);
    return true;
}

bool FakeCapture::captureScreen(Image* image) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Noted before the checks, so a scripted failure still counts as a call.
    note(Op::CaptureScreen);
    if (mCaptureFails || !image || !mScreen.hasPixels()) return false;
    image->copyFrom(&mScreen);
    return true;
}

bool FakeCapture::captureScreenArea(Image* image, const Region& area) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Patching in place needs an image that already holds a picture of the same size and
        // format. Anything else, including a scripted failure, falls through to captureScreen.
        if (mPartialCopies && !mCaptureFails && image && mScreen.hasPixels() && image->hasPixels() &&
            image->size == mScreen.size && image->format.isEqualTo(mScreen.format)) {
            note(Op::CaptureScreen);
            ++mAreaCaptures;
            for (const Rect& r : area.rects) {
                // Damage may reach past the screen, as pushPaint reports its rectangle unclipped;
                // the pixel count covers only what was copied.
                const Rect c{std::max(r.top, 0), std::max(r.left, 0), std::min(r.bottom, mScreen.size.height),
                             std::min(r.right, mScreen.size.width)};
                if (c.isEmpty()) continue;
                image->copyFrom(&mScreen, c.left, c.top, c);
                mAreaPixels += int64_t(c.width()) * c.height();
            }
            // Compares the whole picture, not just the area. An image two frames old that is given
            // only the latest damage still differs elsewhere and is counted, yet the capture
            // succeeds as usual.
            if (std::memcmp(image->data(), mScreen.data(), mScreen.byteCount()) != 0) ++mStaleCaptures;
            return true;
        }
    }
    // Called after the block has released the mutex, since captureScreen locks it again and does
    // its own noting.
    return captureScreen(image);
}

void FakeCapture::setLost(bool lost) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLost = lost;
}

bool FakeCapture::captureLost() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLost;
}

void FakeCapture::setPartialCopies(bool on) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPartialCopies = on;
}

int FakeCapture::areaCaptures() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAreaCaptures;
}

int64_t FakeCapture::areaPixels() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAreaPixels;
}

int FakeCapture::staleCaptures() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStaleCaptures;
}

void FakeCapture::setFrameIntervalUs(int64_t us) {
    std::lock_guard<std::mutex> lock(mMutex);
    note(Op::SetFrameInterval);
    mIntervals.push_back(us);
}

bool FakeCapture::frameWaitSupported() const {
    std::lock_guard<std::mutex> lock(mMutex);
    note(Op::FrameWaitSupported);
    return mPacing != Pacing::None;
}

bool FakeCapture::waitForFrame(int32_t ms) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mMutex);
    note(Op::WaitForFrame);
    if (mWaitTimes.size() < KLogLimit) mWaitTimes.push_back(ms);
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(ms);
    switch (mPacing) {
        case Pacing::None:
            return false;
        case Pacing::FreeRun:
            return true;
        case Pacing::Permits:
            // A change of pacing also ends the wait, so a test can release a producer that is
            // waiting for a permit.
            if (!mChanged.wait_until(lock, limit,
                                     [this] { return mPermits > 0 || mPacing != Pacing::Permits; })) {
                return false;
            }
            if (mPacing != Pacing::Permits) return mPacing == Pacing::FreeRun;
            --mPermits;
            return true;
        case Pacing::Period: {
            const Clock::time_point tick = mNextTick;
            // Waits for the tick or the time limit, whichever is sooner. With 20 ms to the tick
            // and ms = 5, it gives up after 5 ms and returns false.
            mChanged.wait_until(lock, std::min(tick, limit), [this, tick] { return mNextTick != tick; });
            const Clock::time_point now = Clock::now();
            // Reads mNextTick afresh, because setPacing may have moved it during the wait.
            if (now < mNextTick) return false;
            mNextTick += mPeriod;
            // Skips missed ticks instead of delivering them in a burst. With a period of 1000 and
            // a tick at 5000, waking at 5300 sets the next to 6000, but waking at 7400 sets it to
            // 8400.
            if (mNextTick < now) mNextTick = now + mPeriod;
            return true;
        }
    }
    return false;
}

Region FakeCapture::getDamagedRegion() {
    std::lock_guard<std::mutex> lock(mMutex);
    note(Op::GetDamagedRegion);
    // Cleared first, so with no generator and an empty queue the frame reports no damage and the
    // screen stays as it was.
    mDamage = Region{};
    mMoves = ScreenMoves{};
    if (mGenerator) {
        if (!mGenerator(mScreen, mDamage, mMoves)) {
            // Discards whatever the generator filled in before it returned false.
            mDamage = Region{};
            mMoves = ScreenMoves{};
        }
    } else if (!mShots.empty()) {
        Shot& shot = mShots.front();
        mScreen.copyFrom(&shot.picture);
        mDamage = std::move(shot.damage);
        mMoves = shot.moves;
        mShots.pop_front();
    }
    return mDamage;
}

ScreenMoves FakeCapture::getMovedRegions() {
    std::lock_guard<std::mutex> lock(mMutex);
    note(Op::GetMovedRegions);
    return mMoves;
}

void FakeCapture::getCursorPos(int32_t& x, int32_t& y) {
    x = 0;
    y = 0;
}

bool FakeCapture::pointerGeometry(PointerGeometry& geometry) {
    std::lock_guard<std::mutex> lock(mMutex);
    note(Op::PointerGeometry);
    if (!mGeometrySet) return SysCapture::pointerGeometry(geometry);
    geometry = mGeometry;
    return mGeometryResult;
}

FakeCapture* installPermitCapture(FrameBus& bus) {
    bus.pool.fill(FrameBus::KPoolFrames);
    auto fake = std::make_unique<FakeCapture>();
    // Taken before ownership moves to the bus; the returned pointer is valid only while the bus
    // keeps the capture.
    FakeCapture* capture = fake.get();
    capture->setPacing(FakeCapture::Pacing::Permits);
    bus.set(std::move(fake));
    return capture;
}

bool publishThrough(FrameBus& bus, FakeCapture& capture, const Image& picture, const Region& damage,
                    const ScreenMoves& moves, std::chrono::milliseconds wait) {
    uint64_t target = 0;
    {
        std::lock_guard<std::mutex> lock(bus.mutex);
        // Read before the frame is queued, so a publication that happens before the wait below
        // starts is still seen. If 7 was the last sequence, the wait is for 8.
        target = bus.publishedSeq + 1;
    }
    capture.pushFrame(picture, damage, moves);
    // Granted after the frame is queued; the other way round, the producer could spend the permit
    // on an empty queue.
    capture.addPermits(1);
    std::unique_lock<std::mutex> lock(bus.mutex);
    return bus.frameReady.wait_for(lock, wait, [&] { return bus.publishedSeq >= target; });
}

bool publishWholeThrough(FrameBus& bus, FakeCapture& capture, const Image& picture,
                         std::chrono::milliseconds wait) {
    Region damage;
    damage.addRect(picture.bounds());
    return publishThrough(bus, capture, picture, damage, ScreenMoves{}, wait);
}

}  // namespace Tavro
