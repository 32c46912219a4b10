// The pointer side of MacInput: moves, buttons and wheel steps, and the
// gestures (scroll phases with a momentum fling, magnify, rotate, dock swipe,
// the single gesture event).
#include "engine/base/Global.h"
#include "engine/base/Saturate.h"
#include "engine/mac/MacInput.h"
#include "platform/display/Display.h"
#include "platform/input/Events.h"

#include <cmath>
#include <cstring>
#include <iostream>

namespace Tavro {

namespace in = platform::input;

// Advanced by each new dock swipe and by the start of other gestures. The delayed copies of a
// swipe's last events compare it with the number they were made with, and do so without
// gestureMutex, hence the atomic.
std::atomic<uint64_t> GSwipeGeneration{0};
// Advanced whenever a fling starts or is stopped. A queued tick that carries an older number does
// nothing, so ticks never have to be removed from the scheduler.
std::atomic<uint64_t> GScrollFlingGeneration{0};

namespace {

// One mutex for all MacInput objects, as they compete for the single gesture owner below. It
// guards the owner's gesture state as well.
std::mutex& gestureMutex() {
    static std::mutex mutex;
    return mutex;
}
MacInput* GGestureOwner = nullptr;  // guarded by gestureMutex()

constexpr int64_t KNsPerMs = 1000000;
constexpr double KFlingTickSeconds = 0.016;
// 0.998 to the 16th power, a loss of 0.2 % per millisecond over a 16 ms tick. A fling that starts
// at 180 falls below the stop speed of 20 after 69 ticks, about 1.1 s; one at the maximum of 10000
// takes about 3.1 s.
constexpr double KFlingDecayPerTick = 0.9684755489807351;
constexpr double KFlingStopSpeed = 20, KFlingStartSpeed = 180, KFlingMaxSpeed = 10000;
constexpr double KSampleGapSeconds = 0.08;
// Magnify, rotate and swipe deltas come as fixed-point numbers with 16 fraction bits: 32768 stands
// for 0.5.
constexpr double KSwipeUnit = 1.0 / 65536.0;
constexpr int64_t KSwipeRepostMs[2] = {200, 500};

double truncate(double v) {
    return std::trunc(v);
}

int sign(double v) {
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

}  // namespace

uint64_t MacInput::nowMach() const {
    return in::machAbsoluteTime();
}

void MacInput::setScaleFactor(double scale) {
    std::lock_guard<std::mutex> lock(gestureMutex());
    if (scale == mScale) return;
    std::cout << "ChangeSimScale: " << scale * 100 << "%" << std::endl;
    mScale = scale;
}

// A pointer event ends the running gesture whichever MacInput object owns it, so that it does not
// mix with scroll or swipe events. It locks gestureMutex, which the caller must not hold.
void MacInput::endGesturesForPointer() {
    std::lock_guard<std::mutex> lock(gestureMutex());
    if (!GGestureOwner) return;
    GGestureOwner->releaseTouchUnlocked();
    GGestureOwner = nullptr;
}

// Turns client pixels into global display points. The origin stays 0,0 for the primary display or
// when no display is set. At scale 2 on a display whose bounds start at x 1440, x 300 becomes 300
// / 2 + 1440 = 1590.
MacInput::Point MacInput::globalPosition(int32_t x, int32_t y) {
    const CaptureTarget target = GCaptureTarget.load();
    Point origin;
    if (!target.primary && target.displayId != 0) {
        const auto bounds = platform::display::displayBounds(target.displayId);
        origin = Point{bounds.origin.x, bounds.origin.y};
    }
    const double scale = mScale > 0 ? mScale : 1.0;
    std::lock_guard<std::mutex> lock(gestureMutex());
    mOrigin = origin;
    return Point{x / scale + origin.x, y / scale + origin.y};
}

void MacInput::injectMouse(int32_t x, int32_t y) {
    endGesturesForPointer();
    {
        std::lock_guard<std::mutex> lock(mKeyMutex);
        markUsedLocked();
    }
    const Point at = globalPosition(x, y);
    {
        std::lock_guard<std::mutex> lock(gestureMutex());
        // Remembered for gestures, which carry no position of their own: one that starts later is
        // placed here.
        mLastPointer = at;
    }
    int32_t type = in::KMouseMoved, button = 0;
    // macOS has separate event types for moving with a button down, so the kind of move follows
    // the button state the system reports. If several are down, the left one wins, then the right
    // one.
    if (in::hidButtonDown(0)) {
        type = in::KLeftMouseDragged;
    } else if (in::hidButtonDown(1)) {
        type = in::KRightMouseDragged;
        button = 1;
    } else if (in::hidButtonDown(2)) {
        type = in::KOtherMouseDragged;
        button = 2;
    }
    in::Event event = in::mouseEvent(type, at.x, at.y, button);
    event.flags = currentFlags();
    in::post(event, in::Tap::Hid);
}

// Button 0 is left and 2 is right, which the system numbers 1; other numbers are posted as the
// middle button, 2. Only a press marks held modifiers as used. Latches are left in place, as they
// are dropped by keys alone.
void MacInput::injectMouseButton(int32_t button, bool down, int32_t x, int32_t y, int32_t clickCount) {
    endGesturesForPointer();
    if (down) {
        std::lock_guard<std::mutex> lock(mKeyMutex);
        markUsedLocked();
    }
    const Point at = globalPosition(x, y);
    int32_t type = 0, mouseButton = 0;
    if (button == 0) {
        type = down ? in::KLeftMouseDown : in::KLeftMouseUp;
    } else if (button == 2) {
        type = down ? in::KRightMouseDown : in::KRightMouseUp;
        mouseButton = 1;
    } else {
        type = down ? in::KOtherMouseDown : in::KOtherMouseUp;
        mouseButton = 2;
    }
    in::Event event = in::mouseEvent(type, at.x, at.y, mouseButton);
    if (clickCount > 0) event.setInteger(in::KFieldClickState, clickCount);
    event.flags = currentFlags();
    in::post(event, in::Tap::Hid);
}

void MacInput::injectMouseWheel(int32_t amount, bool vertical, bool fine) {
    endGesturesForPointer();
    uint64_t flags = 0;
    bool shift = false;
    {
        std::lock_guard<std::mutex> lock(mKeyMutex);
        markUsedLocked();
        flags = flagsLocked();
        // A latched Shift counts here as a held one does, so a sticky Shift turns the wheel too.
        shift = mHeld[KShift] || mLatched[KShift];
    }
    in::Event event;
    // Fine vertical steps with Shift are sent on the horizontal axis with their sign kept, whereas
    // a real horizontal step is negated. negateSaturated turns INT32_MIN into INT32_MAX instead of
    // overflowing.
    if (vertical && fine && shift)
        event = in::scrollWheelEvent(0, 2, 0, amount, 0);
    else if (vertical)
        event = in::scrollWheelEvent(fine ? 0 : 1, 1, amount, 0, 0);
    else
        event = in::scrollWheelEvent(fine ? 0 : 1, 2, 0, negateSaturated(amount), 0);
    event.flags = flags;
    in::post(event, in::Tap::Hid);
}

// Ends this object's gestures. Ownership is given up only if it is this object's, so another one's
// running gesture is not cut loose.
void MacInput::releaseTouch() {
    std::lock_guard<std::mutex> lock(gestureMutex());
    releaseTouchUnlocked();
    if (GGestureOwner == this) GGestureOwner = nullptr;
}

bool MacInput::gestureRunning() const {
    std::lock_guard<std::mutex> lock(gestureMutex());
    return GGestureOwner == this && (mScrolling || mFlinging || mMagnifying || mRotating || mSwiping);
}

// Ends whatever is active, with the caller holding gestureMutex. The fling goes first, because
// stopping it posts the momentum end and moves the timestamp on for the events after it. A scroll
// ends with phase 8 here, not the 4 of a normal end, and starts no fling.
void MacInput::releaseTouchUnlocked() {
    stopScrollFling();
    clearEstimator();
    if (mScrolling) {
        mScrolling = false;
        mResidual = {};
        emitScrollEvent(8, 0, 0, 0);
    }
    if (mMagnifying) {
        mMagnifying = false;
        postGesture(8, 4, 113, 0);
    }
    if (mRotating) {
        mRotating = false;
        postGesture(5, 4, 114, 0);
    }
    if (mSwiping) {
        // Posted before the fields are cleared, since the events take axis, progress and
        // generation from them. A swipe without an axis has posted nothing yet and needs no end.
        if (mSwipeAxis != 0) postDockSwipeFields(8);
        mSwiping = false;
        mSwipeAxis = 0;
        mSwipeProgress = mSwipeLastDelta = 0;
        mSwipeGeneration = 0;
    }
}

bool MacInput::injectGesture(GestureKind kind, GesturePhase phase, int32_t dx, int32_t dy, uint8_t,
                             uint8_t ageMs) {
    {
        std::lock_guard<std::mutex> lock(gestureMutex());
        // Stops the delayed copies of the last swipe's end, which would otherwise arrive in the
        // middle of the new gesture.
        if (phase == GesturePhase::Begin && kind != GestureKind::DockSwipe) ++GSwipeGeneration;
        const bool ending = phase == GesturePhase::End || phase == GesturePhase::Cancel;
        // An end from an object that does not own the gesture is late: pointer input or another
        // object has already ended it.
        if (ending && GGestureOwner != this) return false;
        if (GGestureOwner != this) {
            // Taking over cancels the previous owner's gestures first. The location is fixed at
            // this moment and used for the whole gesture.
            if (GGestureOwner) GGestureOwner->releaseTouchUnlocked();
            GGestureOwner = this;
            mGestureLocation = mLastPointer;
            mLastTimestamp = 0;
        }
        const in::Timebase timebase = in::machTimebase();
        // Converts the age from milliseconds to mach ticks by the inverse of the timebase. With
        // numer 125 and denom 3, 10 ms is 10000000 * 3 / 125 = 240000 ticks.
        const uint64_t age = uint64_t(ageMs) * 1000000ull * timebase.denom / timebase.numer;
        const uint64_t now = nowMach();
        // The test avoids unsigned wrap-around for an age larger than the clock. The next line
        // keeps timestamps rising, even when ages are uneven and an event would land before the
        // last one.
        uint64_t ts = age > now ? 1 : now - age;
        if (ts <= mLastTimestamp) ts = mLastTimestamp + uint64_t(KNsPerMs);
        mEventTimestamp = mLastTimestamp = ts;
    }
    {
        // mKeyMutex is taken after gestureMutex has been released, so the two are not held
        // together. That is why the owner has to be tested again below.
        std::lock_guard<std::mutex> lock(mKeyMutex);
        markUsedLocked();
    }
    std::lock_guard<std::mutex> lock(gestureMutex());
    if (GGestureOwner != this) return false;  // another injector took over in between
    bool moved = false;
    switch (kind) {
        case GestureKind::Scroll:
            moved = scrollStep(phase, dx, dy);
            break;
        case GestureKind::Magnify:
        case GestureKind::Rotate: {
            const bool magnify = kind == GestureKind::Magnify;
            bool& active = magnify ? mMagnifying : mRotating;
            const int32_t hidType = magnify ? 8 : 5;
            const uint16_t field = magnify ? 113 : 114;
            const double value = (magnify ? dx : negateSaturated(dx)) * KSwipeUnit;
            if (phase == GesturePhase::Begin) {
                // A begin while the gesture is active closes the old one first, so begins and ends
                // stay paired. For the same reason a change without a begin posts one itself, and
                // an end with nothing active posts nothing.
                if (active) postGesture(hidType, 4, field, 0);
                postGesture(hidType, 1, field, 0);
                active = true;
            } else if (phase == GesturePhase::Change) {
                if (!active) {
                    postGesture(hidType, 1, field, 0);
                    active = true;
                }
                postGesture(hidType, 2, field, value);
                moved = value != 0;
            } else if (active) {
                active = false;
                postGesture(hidType, 4, field, 0);
            }
            break;
        }
        case GestureKind::DockSwipe:
            moved = swipeStep(phase, dx, dy);
            break;
        case GestureKind::SingleEvent:
            // A complete gesture in one event. It sets no active flag, so giveUpWhenIdle drops the
            // ownership right away and the matching End is turned down at the top.
            if (phase == GesturePhase::Begin) postGesture(18, 1, 113, 0);
            moved = phase == GesturePhase::Begin;
            break;
        default:
            break;
    }
    giveUpWhenIdle();
    return moved;
}

// A fling counts as active, so the owner keeps its place after the scroll has ended until the
// momentum stops.
void MacInput::giveUpWhenIdle() {
    if (mScrolling || mFlinging || mMagnifying || mRotating || mSwiping) return;
    if (GGestureOwner == this) GGestureOwner = nullptr;
}

void MacInput::beginScroll(bool endRunning) {
    stopScrollFling();
    // With endRunning, a scroll still open is closed with phase 4 before the new one begins with
    // 1. Fractions left from the old scroll are dropped, so they do not shift the new one.
    if (endRunning && mScrolling) {
        mResidual = {};
        emitScrollEvent(4, 0, 0, 0);
    }
    mResidual = {};
    emitScrollEvent(1, 0, 0, 0);
    mScrolling = true;
    clearEstimator();
}

bool MacInput::scrollStep(GesturePhase phase, int32_t dx, int32_t dy) {
    switch (phase) {
        case GesturePhase::Begin:
            beginScroll(true);
            break;
        case GesturePhase::Change: {
            if (!mScrolling) beginScroll(false);
            const double s = mScale > 0 ? mScale : 1.0;
            // Only whole steps can be posted, so the fraction is carried over. At scale 2, dx 3
            // gives 1.5: 1 is sent and 0.5 kept, and the next dx 3 gives 2. Truncating toward zero
            // makes this work the same way for negative steps.
            const double x = dx / s + mResidual.x, y = dy / s + mResidual.y;
            const double ix = truncate(x), iy = truncate(y);
            mResidual = {x - ix, y - iy};
            if (ix != 0 || iy != 0) {
                noteScrollVelocity(ix, iy);
                emitScrollEvent(2, 0, doubleToInt32Saturated(iy), doubleToInt32Saturated(ix));
                return true;
            }
            break;
        }
        case GesturePhase::End:
            if (!mScrolling) break;
            mScrolling = false;
            mResidual = {};
            // The scroll's end is posted before the fling, whose momentum events have to follow
            // it. The fling takes its speed from the samples, so they are not cleared before it.
            emitScrollEvent(4, 0, 0, 0);
            startScrollFling();
            break;
        case GesturePhase::Cancel:
            stopScrollFling();
            if (!mScrolling) break;
            mScrolling = false;
            mResidual = {};
            emitScrollEvent(8, 0, 0, 0);
            clearEstimator();
            break;
    }
    return false;
}

void MacInput::clearEstimator() {
    mVelocity = mWeightedSum = {};
    mWeight = 0;
    mLastSampleTime = 0;
    mHasSample = false;
}

// Estimates speed as a decaying sum of distances over an equally decayed sum of times, so recent
// steps weigh more. A first step of 8 is taken to last 16 ms and gives 8 * 62.5 = 500; another 8
// after 16 ms leaves it at 500.
void MacInput::noteScrollVelocity(double dx, double dy) {
    const uint64_t t = mEventTimestamp;
    double dt = mHasSample ? double(int64_t(t - mLastSampleTime)) / 1e9 : 0;
    // Steps that arrive almost together, or with time running backward, are taken as 16 ms apart;
    // dividing by their real distance would give huge speeds.
    if (mHasSample && dt < 0.002) dt = 0.016;
    if (mHasSample && dt <= KSampleGapSeconds) {
        const double w = std::exp(-20.833333333333332 * dt);
        mWeightedSum = {dx + w * mWeightedSum.x, dy + w * mWeightedSum.y};
        mWeight = w * mWeight + dt;
        if (mWeight > 0.0001) mVelocity = {mWeightedSum.x / mWeight, mWeightedSum.y / mWeight};
    } else {
        // The first step, or one after a gap of more than 80 ms, starts the estimate afresh, as
        // older movement says nothing about the present speed.
        mWeightedSum = {dx, dy};
        mWeight = 0.016;
        mVelocity = {dx * 62.5, dy * 62.5};
    }
    mLastSampleTime = t;
    mHasSample = true;
}

void MacInput::startScrollFling() {
    Vector v = mVelocity;
    // If the fingers rested more than 80 ms before lifting, the old speed no longer counts and no
    // fling starts.
    if (mHasSample && double(int64_t(mEventTimestamp - mLastSampleTime)) / 1e9 > KSampleGapSeconds) v = {};
    // When one axis alone reaches the start speed, the other is treated as drift and dropped:
    // (100, 500) becomes (0, 500). If neither does, both stay, and (150, 150) still flings with a
    // combined speed of 212.
    if (std::fabs(v.y) >= KFlingStartSpeed && std::fabs(v.x) < KFlingStartSpeed) v.x = 0;
    if (std::fabs(v.x) >= KFlingStartSpeed && std::fabs(v.y) < KFlingStartSpeed) v.y = 0;
    const double speed = std::hypot(v.x, v.y);
    if (speed < KFlingStartSpeed) return;
    // Scaling both axes keeps the direction: (12000, 16000) has speed 20000 and becomes (6000,
    // 8000).
    if (speed > KFlingMaxSpeed) v = {v.x * KFlingMaxSpeed / speed, v.y * KFlingMaxSpeed / speed};
    mFlingGeneration = ++GScrollFlingGeneration;
    mFlinging = true;
    mFlingVelocity = v;
    mFlingResidual = {};
    uint64_t ts = std::max(nowMach(), mLastTimestamp + uint64_t(2 * KNsPerMs));
    mEventTimestamp = mLastTimestamp = ts;
    const double x = v.x * KFlingTickSeconds + mFlingResidual.x,
                 y = v.y * KFlingTickSeconds + mFlingResidual.y;
    double ix = truncate(x), iy = truncate(y);
    mFlingResidual = {x - ix, y - iy};
    if (ix == 0 && iy == 0) {
        if (std::fabs(v.y) >= std::fabs(v.x))
            iy = v.y < 0 ? -1 : 1;
        else
            ix = v.x < 0 ? -1 : 1;
    }
    mFlingVelocity = {v.x * KFlingDecayPerTick, v.y * KFlingDecayPerTick};
    // The first momentum event has phase 1 and already carries a step, 500 * 0.016 = 8 units at
    // speed 500. Later ones come from flingTick with phase 2.
    emitScrollEvent(0, 1, doubleToInt32Saturated(iy), doubleToInt32Saturated(ix));
    scheduleScrollFlingTick(mFlingGeneration);
}

void MacInput::scheduleScrollFlingTick(uint64_t generation) {
    // The scheduler may run the work after this object is destroyed. The weak reference then fails
    // to lock, and the raw pointer inside is never touched.
    std::weak_ptr<MacInput*> self = mSelf;
    mScheduler(16 * KNsPerMs, [self, generation] {
        if (auto alive = self.lock()) (*alive)->flingTick(generation);
    });
}

void MacInput::flingTick(uint64_t generation) {
    std::lock_guard<std::mutex> lock(gestureMutex());
    // Drops a tick whose fling was stopped or replaced, or whose object has lost the gesture.
    // While a fling runs, each tick schedules the next, so returning here also ends the chain.
    if (GGestureOwner != this || GScrollFlingGeneration.load() != generation) return;
    if (std::hypot(mFlingVelocity.x, mFlingVelocity.y) < KFlingStopSpeed) {
        stopScrollFling();
        giveUpWhenIdle();
        return;
    }
    const Vector v = mFlingVelocity;
    const double x = v.x * KFlingTickSeconds + mFlingResidual.x,
                 y = v.y * KFlingTickSeconds + mFlingResidual.y;
    const double ix = truncate(x), iy = truncate(y);
    mFlingResidual = {x - ix, y - iy};
    mFlingVelocity = {v.x * KFlingDecayPerTick, v.y * KFlingDecayPerTick};
    const uint64_t ts = std::max(nowMach(), mLastTimestamp + uint64_t(KNsPerMs));
    mEventTimestamp = mLastTimestamp = ts;
    // A slow fling moves less than a unit per tick, 0.48 at speed 30. Such a tick may post nothing
    // and leaves its fraction in mFlingResidual for the next one.
    if (ix != 0 || iy != 0) emitScrollEvent(0, 2, doubleToInt32Saturated(iy), doubleToInt32Saturated(ix));
    // Tested again after the decay, so the end goes out with the last step and not a tick later.
    if (std::hypot(mFlingVelocity.x, mFlingVelocity.y) < KFlingStopSpeed) {
        stopScrollFling();
        giveUpWhenIdle();
        return;
    }
    scheduleScrollFlingTick(generation);
}

void MacInput::stopScrollFling() {
    // The generations advance even when nothing is flinging, so that a tick still queued from
    // before is stale in either case.
    ++GScrollFlingGeneration;
    ++mFlingGeneration;
    if (!mFlinging) return;
    mFlinging = false;
    mFlingVelocity = mFlingResidual = {};
    const uint64_t ts = std::max(nowMach(), mLastTimestamp + uint64_t(KNsPerMs));
    mEventTimestamp = mLastTimestamp = ts;
    emitScrollEvent(0, 3, 0, 0);
    // Moves the time on past the momentum end, so that an event the caller posts next, such as the
    // begin of a new scroll, gets a later timestamp.
    mEventTimestamp = mLastTimestamp = ts + uint64_t(KNsPerMs);
}

// One of the two phases is 0 in each call: scroll events set the first, momentum events the
// second. The vertical amount comes first, so callers pass y before x. The flags leave out the
// keyboard's modifiers.
void MacInput::emitScrollEvent(int32_t scrollPhase, int32_t momentumPhase, int32_t vertical,
                               int32_t horizontal) {
    in::Event event = in::scrollWheelEvent(0, 2, vertical, horizontal, 0);
    event.setInteger(in::KFieldScrollContinuous, 1);
    event.setInteger(in::KFieldScrollPhase, scrollPhase);
    event.setInteger(in::KFieldMomentumPhase, momentumPhase);
    event.x = mGestureLocation.x;
    event.y = mGestureLocation.y;
    event.timestamp = mEventTimestamp;
    event.flags = in::KFlagNonCoalesced;
    in::post(event, in::Tap::Hid);
}

void MacInput::postGesture(int32_t hidType, int32_t phase, uint16_t valueField, double value) {
    in::Event event = in::emptyEvent();
    event.type = in::KGesture;
    event.setInteger(110, hidType);
    event.setInteger(132, phase);
    event.setDouble(valueField, value);
    event.x = mGestureLocation.x;
    event.y = mGestureLocation.y;
    event.timestamp = mEventTimestamp;
    event.flags = in::KFlagNonCoalesced;
    in::post(event, in::Tap::Hid);
}

// Posts a dock swipe step as a pair, the dock control event b and then the gesture event a. The
// caller must have set axis, progress and generation, as they are read from the fields.
void MacInput::postDockSwipeFields(int32_t phase) {
    in::Event a = in::emptyEvent(), b = in::emptyEvent();
    a.setDouble(55, 29);
    a.setDouble(41, 33231);
    a.type = in::KGesture;
    b.setDouble(55, 30);
    b.type = in::KDockControl;
    b.setDouble(110, 23);
    b.setDouble(132, phase);
    b.setDouble(134, phase);
    b.setDouble(124, mSwipeProgress);
    const float progress = float(mSwipeProgress);
    uint32_t bits = 0;
    static_assert(sizeof(bits) == sizeof(progress));
    // Field 135 takes the progress as the bit pattern of a 32-bit float in an integer: 1.0 becomes
    // 0x3F800000.
    std::memcpy(&bits, &progress, sizeof(bits));
    b.setInteger(135, int64_t(int32_t(bits)));
    b.setDouble(41, 33231);
    // These are the floats whose bit patterns are the integers 1 and 2, that is, the axis number
    // written as float bits.
    const double axisBits = mSwipeAxis == 1 ? std::ldexp(1.0, -149) : std::ldexp(1.0, -148);
    b.setDouble(119, axisBits);
    b.setDouble(139, axisBits);
    b.setDouble(123, mSwipeAxis);
    b.setDouble(165, mSwipeAxis);
    b.setInteger(136, 0);
    // The last two phases also carry a speed on the swipe's own axis, a hundred times the last
    // step: 0.05 gives 5.
    if (phase == 4 || phase == 8) {
        b.setDouble(129, mSwipeAxis == 1 ? mSwipeLastDelta * 100 : 0);
        b.setDouble(130, mSwipeAxis == 2 ? mSwipeLastDelta * 100 : 0);
    }
    for (in::Event* event : {&a, &b}) {
        event->x = mGestureLocation.x;
        event->y = mGestureLocation.y;
        event->timestamp = mEventTimestamp;
        event->flags = in::KFlagNonCoalesced;
    }
    in::post(b, in::Tap::Session);
    in::post(a, in::Tap::Session);
    if (phase != 4 && phase != 8) return;
    const uint64_t generation = mSwipeGeneration;
    // The closing pair is sent again after 200 and 500 ms unless a new gesture has changed the
    // generation. The work holds copies of the events and no pointer to this object, so it can
    // outlive it.
    for (const int64_t delayMs : KSwipeRepostMs) {
        mScheduler(delayMs * KNsPerMs, [a, b, generation] {
            if (GSwipeGeneration.load() != generation) return;
            in::post(b, in::Tap::Session);
            in::post(a, in::Tap::Session);
        });
    }
}

bool MacInput::swipeStep(GesturePhase phase, int32_t dx, int32_t dy) {
    // -INT32_MIN saturates to INT32_MAX: a swipe of 32767.99998 units.
    const double r = (dx != 0 ? negateSaturated(dx) : negateSaturated(dy)) * KSwipeUnit;
    // A step counts on one axis, with horizontal first if both are set. The amount is negated: dx
    // -32768 gives 0.5.
    const int32_t axis = dx != 0 ? 1 : dy != 0 ? 2 : 0;
    // Without an axis the swipe is open but nothing is posted. The first change that has a
    // direction then calls this again and posts the begin.
    auto start = [&] {
        mSwiping = true;
        mSwipeGeneration = ++GSwipeGeneration;
        mSwipeAxis = axis;
        mSwipeProgress = axis ? r : 0;
        mSwipeLastDelta = axis ? r : 0;
        if (axis) postDockSwipeFields(1);
    };
    // A swipe moves the desktop as far as its progress goes.
    switch (phase) {
        case GesturePhase::Begin:
            // The old swipe is cancelled while its axis is still set. start() then takes a new
            // generation, which also drops the delayed copies of that cancel.
            if (mSwiping && mSwipeAxis != 0) postDockSwipeFields(8);
            start();
            return axis != 0;
        case GesturePhase::Change:
            if (!mSwiping || mSwipeAxis == 0) {
                if (axis) start();
                return axis != 0;
            }
            // The axis is fixed once the swipe has one, and steps on the other are ignored. During
            // a vertical swipe this drops a step with a nonzero dx altogether.
            if (axis != mSwipeAxis || r == 0) return false;
            mSwipeProgress += r;
            mSwipeLastDelta = r;
            postDockSwipeFields(2);
            return true;
        case GesturePhase::End:
            endSwipe(false);
            return false;
        case GesturePhase::Cancel:
            endSwipe(true);
            return false;
    }
    return false;
}

void MacInput::endSwipe(bool cancel) {
    if (!mSwiping) return;
    if (mSwipeAxis != 0) {
        // A swipe completes only if its last step went the same way as its total. With progress
        // 0.4 and a last step of -0.05 the fingers were moving back, so it ends with 8, the same
        // phase as a cancel.
        const bool ended = !cancel && sign(mSwipeProgress) == sign(mSwipeLastDelta);
        postDockSwipeFields(ended ? 4 : 8);
    }
    mSwiping = false;
    mSwipeAxis = 0;
    mSwipeProgress = mSwipeLastDelta = 0;
    mSwipeGeneration = 0;
}

}  // namespace Tavro
