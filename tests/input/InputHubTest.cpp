// The input hub and the per-session input over a recording injector: presses
// counted across sessions, host-repeat hand-over, the deferred modifier
// reset, stray releases, wheel steps, click counts, coordinate mapping, touch
// and gesture ownership (a silent owner's stream ends, the tablet's session
// is never shut out) and geometry changes.
#include "engine/base/Global.h"
#include "engine/input/Input.h"
#include "engine/input/InputHub.h"
#include "tests/support/RecordingInput.h"

#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using testing::InputLog;
using testing::RecordingSysInput;
using Lines = std::vector<std::string>;

// Puts the input options back after each test.
struct OptionGuard {
    int32_t resizeW = GCaptureResizeW, resizeH = GCaptureResizeH;
    bool vy = GVyMode, hd = GScrollHD, invertY = GScrollInvertY, invertX = GScrollInvertX,
         mmb = GKeyDisableMMB;
    ~OptionGuard() {
        GCaptureResizeW = resizeW;
        GCaptureResizeH = resizeH;
        GVyMode = vy;
        GScrollHD = hd;
        GScrollInvertY = invertY;
        GScrollInvertX = invertX;
        GKeyDisableMMB = mmb;
    }
};

// Two sessions over one hub with a recording injector.
struct Rig {
    OptionGuard options;
    std::shared_ptr<InputLog> log = std::make_shared<InputLog>();
    RecordingSysInput* injector = nullptr;
    std::shared_ptr<InputHub> hub;
    std::unique_ptr<Input> a, b;

    int64_t nowNs = 1'000'000'000;  // the hub's clock, stepped by the tests

    Rig() {
        auto recording = std::make_unique<RecordingSysInput>(log, 1, 500u | (33u << 16), true);
        injector = recording.get();
        hub = std::make_shared<InputHub>(std::move(recording));
        hub->clock = [this] { return nowNs; };
        a = std::make_unique<Input>(hub);
        b = std::make_unique<Input>(hub);
    }
    void passMs(int64_t ms) { nowNs += ms * 1'000'000; }
    // A key press or release as the protocol session makes it.
    void key(Input& session, uint32_t keysym, bool down, bool hostRepeat = false) {
        const uint32_t claim = claimKeyOf(keysym);
        if (down) {
            Input::KeyState state;
            state.claim = claim;
            state.hostRepeat = hostRepeat;
            session.heldKeys.emplace(keysym, state);
        } else {
            session.heldKeys.erase(keysym);
        }
        hub->key(claim, keysym, down, hostRepeat);
    }
    Lines take() {
        Lines lines = log->lines();
        log->clear();
        return lines;
    }
};

struct KeyCase {
    const char* name;
    std::function<void(Rig&)> steps;
    Lines expected;
};

const KeyCase KKeyCases[] = {
    {"ShiftLeftAndRightAcrossSessions",
     [](Rig& r) {
         r.key(*r.a, 0xFFE1, true);
         r.key(*r.b, 0xFFE2, true);
         r.key(*r.a, 0xFFE1, false);
         r.log->add("-- A released");
         r.key(*r.b, 0xFFE2, false);
     },
     {"injectKey FFE1 down", "-- A released", "injectKey FFE1 up"}},
    {"HostRepeatHandOver",
     [](Rig& r) {
         r.key(*r.a, 'k', true);
         r.key(*r.b, 'k', true, true);
         r.key(*r.b, 'k', false, true);
         r.key(*r.a, 'k', false);
     },
     {"injectKey 6B down", "setKeyHostRepeat 6B on", "setKeyHostRepeat 6B off", "injectKey 6B up"}},
    {"SecondHostRepeatPressDoesNotSwitchAgain",
     [](Rig& r) {
         r.key(*r.a, 'k', true, true);
         r.key(*r.b, 'k', true, true);
         r.key(*r.a, 'k', false, true);
         r.key(*r.b, 'k', false, true);
     },
     {"injectKey 6B down hostRepeat", "injectKey 6B up"}},
    {"DeferredModifierReset",
     [](Rig& r) {
         r.key(*r.a, 'x', true);
         r.key(*r.b, 0xFFE3, true);
         r.a->releaseAll();
         r.log->add("-- A ended");
         r.key(*r.b, 0xFFE3, false);
     },
     {"injectKey 78 down", "injectKey FFE3 down", "injectKey 78 up", "-- A ended", "injectKey FFE3 up",
      "resetModifiers"}},
    {"DeferredResetWaitsForAHeldButton",
     [](Rig& r) {
         r.b->handlePointerEvent(5, 5, 1);
         r.key(*r.a, 'x', true);
         r.a->releaseAll();
         r.log->add("-- A ended");
         r.b->handlePointerEvent(5, 5, 0);
     },
     {"injectMouseButton 0 down 5,5 count=1", "injectMouse 5,5", "injectKey 78 down", "injectKey 78 up",
      "-- A ended", "injectMouseButton 0 up 5,5 count=1", "resetModifiers"}},
    {"LastSessionEndingResetsAtOnce",
     [](Rig& r) {
         r.key(*r.a, 0xFFE9, true);
         r.a->releaseAll();
     },
     {"injectKey FFE9 down", "injectKey FFE9 up", "resetModifiers"}},
    {"StrayReleasesDoNothing",
     [](Rig& r) {
         r.hub->key('q', 'q', false, false);
         r.hub->key('q', 'q', false, true);
         r.hub->button(2, false, 0, 0, 0);
         r.hub->keyRepeat('q');
     },
     {}},
    {"ClientRepeatOnlyWithoutHostRepeat",
     [](Rig& r) {
         r.key(*r.a, 'r', true);
         r.hub->keyRepeat('r');
         r.key(*r.b, 'r', true, true);
         r.hub->keyRepeat('r');
     },
     {"injectKey 72 down", "injectKeyRepeat 72", "setKeyHostRepeat 72 on"}},
    {"ReleaseAllReleasesKeysInOrderThenButtons",
     [](Rig& r) {
         r.key(*r.a, 'z', true);
         r.key(*r.a, 'c', true);
         r.a->handlePointerEvent(3, 4, 5);
         r.log->clear();
         r.a->releaseAll();
     },
     {"injectKey 63 up", "injectKey 7A up", "injectMouseButton 0 up 3,4 count=0",
      "injectMouseButton 2 up 3,4 count=0", "resetModifiers"}},
};

class HubKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(HubKeys, InjectAsTheCountsSay) {
    Rig rig;
    GetParam().steps(rig);
    EXPECT_EQ(rig.take(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HubKeys, ::testing::ValuesIn(KKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A session that presses keys and never releases them: past KMaxHeldKeys the
// key it pressed first goes up before each new one goes down, whatever the
// keysyms' order, and the hub's claims stay as many as the keys held. A key
// another session holds as well stays down on the computer.
TEST(HubKeyBound, TheKeyHeldLongestGoesUpForEachNewOne) {
    Rig r;
    const size_t n = Input::KMaxHeldKeys;
    // Falling keysyms: the key held longest has the largest.
    const auto sym = [](size_t i) { return uint32_t(0x1000400 - i); };
    const auto press = [&](Input& session, size_t i) {
        Input::KeyState state;
        state.claim = sym(i);
        return session.pressKey(sym(i), state);
    };
    const auto line = [&](size_t i, const char* what) {
        return "injectKey " + RecordingSysInput::hex(sym(i)) + " " + what;
    };
    for (size_t i = 0; i < n; ++i)
        ASSERT_FALSE(press(*r.a, i));
    r.take();

    EXPECT_TRUE(press(*r.a, n));
    EXPECT_EQ(r.take(), (Lines{line(0, "up"), line(n, "down")}));
    EXPECT_EQ(r.a->heldKeys.size(), n);
    EXPECT_EQ(r.a->heldKeys.count(sym(0)), 0u);
    EXPECT_EQ(r.hub->keyClaims.size(), n);

    // The second key pressed is next; session b holds it too.
    EXPECT_FALSE(press(*r.b, 1));
    EXPECT_TRUE(press(*r.a, n + 1));
    EXPECT_EQ(r.take(), (Lines{line(n + 1, "down")}));
    EXPECT_EQ(r.a->keysGivenWay, 2u);
    EXPECT_EQ(r.hub->keyClaims.size(), n + 1);

    // A key pressed again after it gave way is held afresh and is now the
    // most recent.
    EXPECT_TRUE(press(*r.a, 0));
    EXPECT_EQ(r.take(), (Lines{line(2, "up"), line(0, "down")}));
    r.a->releaseAll();
    r.b->releaseAll();
    EXPECT_TRUE(r.hub->keyClaims.empty());
}

struct WheelCase {
    const char* name;
    uint8_t mask;
    bool fine, invertY, invertX;
    Lines expected;
};

const WheelCase KWheelCases[] = {
    {"Up", 0x08, false, false, false, {"injectMouseWheel 3 vertical"}},
    {"Down", 0x10, false, false, false, {"injectMouseWheel -3 vertical"}},
    {"UpInverted", 0x08, false, true, false, {"injectMouseWheel -3 vertical"}},
    {"LeftRight",
     0x60,
     false,
     false,
     false,
     {"injectMouseWheel -3 horizontal", "injectMouseWheel 3 horizontal"}},
    {"LeftInverted", 0x20, false, false, true, {"injectMouseWheel 3 horizontal"}},
    {"FineUp", 0x08, true, false, false, {"injectMouseWheel 30 vertical fine"}},
    {"AllFourInOrder",
     0x78,
     false,
     false,
     false,
     {"injectMouseWheel 3 vertical", "injectMouseWheel -3 vertical", "injectMouseWheel -3 horizontal",
      "injectMouseWheel 3 horizontal"}},
};

class HubWheel : public ::testing::TestWithParam<WheelCase> {};

TEST_P(HubWheel, EveryEventWithAWheelBitSteps) {
    Rig rig;
    const WheelCase& c = GetParam();
    GScrollHD = c.fine;
    GScrollInvertY = c.invertY;
    GScrollInvertX = c.invertX;
    rig.a->handlePointerEvent(0, 0, 0);
    rig.take();
    // Two consecutive events with the same bits step twice.
    for (int i = 0; i < 2; ++i) {
        rig.a->handlePointerEvent(0, 0, c.mask);
        EXPECT_EQ(rig.take(), c.expected) << "event " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HubWheel, ::testing::ValuesIn(KWheelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HubClicks, CountsRiseNearbyAndSoonAndRestartOtherwise) {
    Rig rig;
    Input& in = *rig.a;
    auto press = [&](uint16_t x, uint8_t mask) {
        in.handlePointerEvent(x, 10, mask);
        const int32_t count = in.clickCount;
        in.handlePointerEvent(x, 10, 0);
        return count;
    };
    EXPECT_EQ(press(100, 1), 1);
    EXPECT_EQ(press(103, 1), 2);
    EXPECT_EQ(press(106, 1), 3);
    EXPECT_EQ(press(111, 1), 1) << "5 pixels away";
    in.lastClickNs -= 500000000;
    EXPECT_EQ(press(111, 1), 1) << "500 ms later";
    EXPECT_EQ(press(111, 4), 1) << "right button";
    EXPECT_EQ(press(111, 1), 1) << "left after right";
    // The release carries the press's count.
    rig.take();
    in.handlePointerEvent(111, 10, 1);
    in.handlePointerEvent(111, 10, 0);
    EXPECT_EQ(rig.take(),
              (Lines{"injectMouseButton 0 down 111,10 count=2", "injectMouseButton 0 up 111,10 count=2"}));
}

// The pointer may be anywhere when a session starts: its first position is
// posted even at the origin, and a repeat of it is not.
TEST(HubPointer, TheFirstPositionIsPostedEvenAtTheOrigin) {
    Rig rig;
    rig.a->handlePointerEvent(0, 0, 0);
    rig.a->handlePointerEvent(0, 0, 0);
    EXPECT_EQ(rig.take(), (Lines{"injectMouse 0,0"}));
    rig.b->handlePointerEvent(0, 0, 1);
    EXPECT_EQ(rig.take(), (Lines{"injectMouseButton 0 down 0,0 count=1", "injectMouse 0,0"}));
}

TEST(HubClicks, ButtonsGoDownBeforeTheMoveAndMiddleCanBeIgnored) {
    Rig rig;
    rig.a->handlePointerEvent(7, 8, 0x07);
    EXPECT_EQ(rig.take(),
              (Lines{"injectMouseButton 0 down 7,8 count=1", "injectMouseButton 2 down 7,8 count=1",
                     "injectMouseButton 1 down 7,8 count=1", "injectMouse 7,8"}));
    rig.a->handlePointerEvent(7, 8, 0);
    rig.take();
    GKeyDisableMMB = true;
    rig.a->handlePointerEvent(7, 8, 0x02);
    EXPECT_EQ(rig.take(), Lines{});
    // Buttons held by two sessions go up with the last release.
    GKeyDisableMMB = false;
    rig.a->handlePointerEvent(7, 8, 1);
    rig.b->handlePointerEvent(7, 8, 1);
    rig.a->handlePointerEvent(7, 8, 0);
    EXPECT_EQ(rig.take(), (Lines{"injectMouseButton 0 down 7,8 count=1", "injectMouse 7,8"}));
    rig.b->handlePointerEvent(7, 8, 0);
    EXPECT_EQ(rig.take(), (Lines{"injectMouseButton 0 up 7,8 count=1"}));
}

struct MapCase {
    const char* name;
    int32_t resizeW, resizeH, nativeW, nativeH;
    uint16_t x, y;
    int32_t mappedX, mappedY;
    int32_t framesW = 0, framesH = 0;  // the frames the capture reports; 0: not known
};

const MapCase KMapCases[] = {
    {"SmallCrop", 1584, 1184, 1600, 1200, 0, 0, 8, 8},
    {"TwiceNative", 1584, 1184, 792, 592, 100, 100, 50, 50},
    {"LetterBoxTop", 1584, 1184, 2000, 1000, 0, 196, 0, 0},
    {"LetterBoxMiddle", 1584, 1184, 2000, 1000, 792, 592, 1000, 500},
    {"LetterBoxClamped", 1584, 1184, 2000, 1000, 1583, 1183, 1999, 999},
    {"SameSize", 1584, 1184, 1584, 1184, 1583, 20, 1583, 20},
    {"CropClamped", 1584, 1184, 1600, 1200, 1600, 1200, 1599, 1199},
    {"NoResizePassesThrough", 0, 0, 800, 600, 5000, 4000, 5000, 4000},
    {"NativeUnknownPassesThrough", 1584, 1184, 0, 0, 300, 200, 300, 200},
    // No -R, but the capture fits the screen into the frames it delivers
    // (the size it is asked for by default): the centre is the centre.
    {"FramesWithoutResizeAreFitted", 0, 0, 1280, 800, 792, 592, 640, 400, 1584, 1184},
    {"FramesWithoutResizeLetterBoxTop", 0, 0, 1280, 800, 10, 97, 8, 0, 1584, 1184},
};

class HubMapping : public ::testing::TestWithParam<MapCase> {};

TEST_P(HubMapping, ClientPixelsBecomeNativePixels) {
    Rig rig;
    const MapCase& c = GetParam();
    GCaptureResizeW = c.resizeW;
    GCaptureResizeH = c.resizeH;
    rig.a->setNativeResolution(c.nativeW, c.nativeH);
    rig.a->setFrameResolution(c.framesW, c.framesH);
    const auto mapped = rig.a->handlePointerEvent(c.x, c.y, 0);
    EXPECT_EQ(mapped, std::make_pair(c.mappedX, c.mappedY));
    EXPECT_EQ(rig.take(),
              Lines{"injectMouse " + std::to_string(c.mappedX) + "," + std::to_string(c.mappedY)});
}

INSTANTIATE_TEST_SUITE_P(Cases, HubMapping, ::testing::ValuesIn(KMapCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HubMapping, WithoutHubTheClientPositionComesBackUntouched) {
    OptionGuard options;
    GCaptureResizeW = 1584;
    GCaptureResizeH = 1184;
    Input lone(nullptr);
    lone.setNativeResolution(792, 592);
    EXPECT_EQ(lone.handlePointerEvent(100, 100, 1), std::make_pair(100, 100));
    lone.releaseAll();  // nothing to release, no hub to call
}

TouchPoint contact(uint8_t id, uint8_t phase, uint16_t x = 10, uint16_t y = 20) {
    return TouchPoint{id, phase, x, y, 512, 4, 4, 90, 2};
}

// The first contact down, or moving (its down may have been dropped), takes
// the contacts; another session's down is dropped while they move, and the
// last contact up lets them go.
TEST(HubTouch, OwnershipFollowsTheFirstContactAndEndsWithTheLast) {
    Rig rig;
    rig.injector->acceptTouches(true);
    const TouchPoint up = contact(1, 2);
    rig.a->handleTouchEvent(&up, 1);
    EXPECT_EQ(rig.take(), Lines{}) << "no owner and no contact down or moving: dropped";
    const TouchPoint moved = contact(1, 1);
    rig.a->handleTouchEvent(&moved, 1);
    EXPECT_EQ(rig.hub->touchOwner, rig.a.get());
    const TouchPoint other = contact(2, 0);
    rig.b->handleTouchEvent(&other, 1);
    rig.a->handleTouchEvent(&up, 1);
    EXPECT_EQ(rig.hub->touchOwner, nullptr);
    const TouchPoint down = contact(3, 0);
    rig.b->handleTouchEvent(&down, 1);
    EXPECT_EQ(rig.hub->touchOwner, rig.b.get());
    EXPECT_EQ(rig.take(), (Lines{"injectTouch n=1 [1 p1 10,20 4x4]", "injectTouch n=1 [1 p2 10,20 4x4]",
                                 "injectTouch n=1 [3 p0 10,20 4x4]"}));
}

TEST(HubTouch, AtMostTenContactsAreMappedWithTheirSizes) {
    Rig rig;
    GCaptureResizeW = 1584;
    GCaptureResizeH = 1184;
    rig.a->setNativeResolution(792, 592);
    std::vector<TouchPoint> frame;
    for (uint8_t id = 0; id < 12; ++id)
        frame.push_back(TouchPoint{id, 0, 100, 60, 512, 8, 0, 90, 2});
    rig.a->handleTouchEvent(frame.data(), frame.size());
    const Lines lines = rig.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("injectTouch n=10 [0 p0 50,30 4x1]", 0), 0u) << lines[0];
}

TEST(HubTouch, AnEndedContactFromTheGestureOwnerEndsTheGesture) {
    Rig rig;
    {
        std::lock_guard<std::mutex> lock(rig.hub->mutex);
        rig.hub->touchOwner = rig.a.get();  // a's gesture runs
        rig.hub->touchSeenNs = rig.nowNs;
    }
    rig.a->touch = true;
    const TouchPoint foreign = contact(3, 2);
    rig.b->handleTouchEvent(&foreign, 1);
    const TouchPoint moving = contact(3, 1);
    rig.a->handleTouchEvent(&moving, 1);
    EXPECT_EQ(rig.hub->touchOwner, rig.a.get());
    const TouchPoint ended = contact(3, 3);
    rig.a->handleTouchEvent(&ended, 1);
    EXPECT_EQ(rig.hub->touchOwner, nullptr);
    EXPECT_EQ(rig.take(), (Lines{"injectTouch n=1 [3 p1 10,20 4x4]", "injectTouch n=1 [3 p3 10,20 4x4]",
                                 "releaseTouch"}));
}

TEST(HubTouch, GeometryChangesEndTheOwnersStreamAndPassOnOnlyChanges) {
    Rig rig;
    auto own = [&] {
        std::lock_guard<std::mutex> lock(rig.hub->mutex);
        rig.hub->touchOwner = rig.a.get();
    };
    own();
    rig.a->setScaleFactor(2.0);
    rig.b->setScaleFactor(2.0);
    own();
    rig.b->setCaptureMonitorRect(1, 2, 3, 4);
    rig.a->setCaptureMonitorRect(1, 2, 3, 4);
    own();
    rig.a->setNativeResolution(640, 480);
    rig.b->setNativeResolution(640, 480);
    EXPECT_EQ(rig.hub->touchOwner, nullptr);
    EXPECT_EQ(rig.take(), (Lines{"releaseTouch", "setScaleFactor 2.000000", "releaseTouch",
                                 "setCaptureMonitorRect 1,2 3x4", "releaseTouch"}));
}

TEST(HubTouch, AvailabilityIsPassedOnWhenTheFirstAnnouncesAndTheLastWithdraws) {
    Rig rig;
    rig.hub->setTouchAvailable(nullptr, true);
    rig.hub->setTouchAvailable(rig.a.get(), true);
    rig.hub->setTouchAvailable(rig.b.get(), true);
    {
        std::lock_guard<std::mutex> lock(rig.hub->mutex);
        rig.hub->touchOwner = rig.a.get();
    }
    rig.hub->setTouchAvailable(rig.a.get(), false);
    rig.hub->setTouchAvailable(rig.b.get(), false);
    EXPECT_EQ(rig.take(), (Lines{"setTouchAvailable 1", "releaseTouch", "setTouchAvailable 0"}));
}

// A press waiting to be readied (a character waiting for a key of its own)
// holds up its own session only: another session's key goes through
// meanwhile, the waiting press follows once readied, and one whose session
// abandons the wait is dropped, neither injected nor held.
TEST(HubKeys, APressWaitingToBeReadiedHoldsUpItsOwnSessionOnly) {
    Rig rig;
    constexpr uint32_t KCharacter = 0x1004E2D, KOther = 0x1004E2E;
    std::mutex mutex;  // guards the three flags
    std::condition_variable changed;
    bool waiting = false, readied = false, abandoned = false;
    rig.injector->onPrepare([&](uint32_t keysym, const std::function<bool()>& abandon) {
        if (keysym != KCharacter && keysym != KOther) return true;
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [&] { return readied || (abandon && abandon()); });
        waiting = false;
        return readied;
    });
    const auto pressIn = [](Input& session, uint32_t keysym) {
        Input::KeyState state;
        state.claim = keysym;
        session.pressKey(keysym, state);
    };
    const auto untilWaiting = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return waiting; });
    };
    std::thread first([&] { pressIn(*rig.a, KCharacter); });
    untilWaiting();
    pressIn(*rig.b, 'x');
    EXPECT_EQ(rig.take(), Lines{"injectKey 78 down"}) << "the other session's key, while the first waits";
    {
        std::lock_guard<std::mutex> lock(mutex);
        readied = true;
    }
    changed.notify_all();
    first.join();
    EXPECT_EQ(rig.take(), Lines{"injectKey 1004E2D down"});

    readied = false;
    rig.a->abandonWaits = [&] { return abandoned; };  // asked with the mutex held
    std::thread second([&] { pressIn(*rig.a, KOther); });
    untilWaiting();
    {
        std::lock_guard<std::mutex> lock(mutex);
        abandoned = true;
    }
    changed.notify_all();
    second.join();
    EXPECT_EQ(rig.take(), Lines{});
    EXPECT_EQ(rig.a->heldKeys.count(KOther), 0u);
}

// Gesture steps as the protocol session hands them over: kind 0 (scroll).
// True when the step went to the injector.
bool scroll(Input& session, GesturePhase phase, int32_t dy = 0) {
    return session.handleGesture(GestureKind::Scroll, phase, 0, dy, 0, 0) != InputHub::Step::Dropped;
}
std::string scrollLine(GesturePhase phase, int32_t dy = 0) {
    return "gesture kind=0 phase=" + std::to_string(int(phase)) + " first=0 second=" + std::to_string(dy) +
           " detail=0 age=0";
}
constexpr int64_t KSilenceMs = InputHub::KTouchSilenceNs / 1'000'000;

// A stream whose owner stopped sending holds nothing once the silence is
// over: a stranger's lone begin shuts another session's begin out only until
// then, and is ended (releaseTouch) before the other's step takes the
// stream, a change that moves something as well as a begin (the other's
// begin may have been dropped meanwhile). An owner that keeps moving keeps
// its stream.
TEST(HubGesture, AStreamItsOwnerLeftGivesWayOnceSilent) {
    Rig rig;
    EXPECT_TRUE(scroll(*rig.a, GesturePhase::Begin));
    rig.passMs(KSilenceMs - 1);
    EXPECT_FALSE(scroll(*rig.b, GesturePhase::Begin)) << "the owner is silent, not yet gone";
    EXPECT_TRUE(scroll(*rig.a, GesturePhase::Change, 4)) << "the owner's late change keeps its stream";
    rig.passMs(KSilenceMs - 1);
    EXPECT_FALSE(scroll(*rig.b, GesturePhase::Begin));
    EXPECT_FALSE(scroll(*rig.b, GesturePhase::Change, 5)) << "the owner moved a moment ago";
    rig.passMs(1);
    EXPECT_TRUE(scroll(*rig.b, GesturePhase::Change, 5)) << "a change opens a stream nobody holds";
    EXPECT_EQ(rig.hub->touchOwner, rig.b.get());
    EXPECT_FALSE(scroll(*rig.a, GesturePhase::Change, 6)) << "its stream was ended";
    EXPECT_EQ(rig.take(),
              (Lines{scrollLine(GesturePhase::Begin), scrollLine(GesturePhase::Change, 4), "releaseTouch",
                     scrollLine(GesturePhase::Begin), scrollLine(GesturePhase::Change, 5)}));
}

// Steps of zeros move nothing and hold nothing: a stranger that begins and
// sends changes of zeros every 290 ms (never silent) holds off a begin of
// another session, whose first change that moves takes the stream; the
// stranger's zeros are then dropped while the other moves, and once the
// other has moved nothing for the silence they give way to the stranger's
// begin. Only steps that moved something come back as shown.
TEST(HubGesture, StepsOfZerosHoldNothingAgainstAStepThatMoves) {
    Rig rig;
    const auto step = [](Input& session, GesturePhase phase, int32_t dy = 0) {
        return session.handleGesture(GestureKind::Scroll, phase, 0, dy, 0, 0);
    };
    using Step = InputHub::Step;
    EXPECT_EQ(step(*rig.a, GesturePhase::Begin), Step::Passed);
    for (int i = 0; i < 3; ++i) {
        rig.passMs(290);
        EXPECT_EQ(step(*rig.a, GesturePhase::Change), Step::Passed) << "zeros " << i;
    }
    EXPECT_EQ(step(*rig.b, GesturePhase::Begin), Step::Dropped) << "a begin moves nothing either";
    EXPECT_EQ(step(*rig.b, GesturePhase::Change, 7), Step::Shown) << "the first change that moves";
    EXPECT_EQ(rig.hub->touchOwner, rig.b.get());
    for (int i = 0; i < 3; ++i) {
        rig.passMs(100);
        EXPECT_EQ(step(*rig.a, GesturePhase::Begin), Step::Dropped) << "the stranger's begin " << i;
        EXPECT_EQ(step(*rig.a, GesturePhase::Change), Step::Dropped) << "the stranger's zeros " << i;
        EXPECT_EQ(step(*rig.b, GesturePhase::Change, 7), Step::Shown);
    }
    EXPECT_EQ(step(*rig.b, GesturePhase::Change), Step::Passed) << "the owner's own zeros pass";
    rig.passMs(KSilenceMs);
    EXPECT_EQ(step(*rig.b, GesturePhase::Change), Step::Passed);
    EXPECT_EQ(step(*rig.a, GesturePhase::Begin), Step::Dropped) << "the owner still sends";
    EXPECT_EQ(step(*rig.a, GesturePhase::Change, 3), Step::Shown) << "but has moved nothing for the silence";
    const std::string zeros = scrollLine(GesturePhase::Change), seven = scrollLine(GesturePhase::Change, 7);
    EXPECT_EQ(rig.take(),
              (Lines{scrollLine(GesturePhase::Begin), zeros, zeros, zeros, "releaseTouch",
                     scrollLine(GesturePhase::Begin), seven, seven, seven, seven, zeros, zeros,
                     "releaseTouch", scrollLine(GesturePhase::Begin), scrollLine(GesturePhase::Change, 3)}));
}

// The session holding the tablet's role is held off by no stream of zeros,
// and a stranger's stream of zeros holds nothing against its begin; but the
// role does not let a session's zeros take a stream that moves: while
// another session moves, the role holder's begins and zeros are dropped,
// and only its own step that moves takes the stream.
TEST(HubGesture, TheRoleTakesNothingWithZeros) {
    Rig rig;
    using Step = InputHub::Step;
    const auto step = [](Input& session, GesturePhase phase, int32_t dy = 0) {
        return session.handleGesture(GestureKind::Scroll, phase, 0, dy, 0, 0);
    };
    rig.hub->setTabletSession(rig.b.get());
    ASSERT_EQ(step(*rig.a, GesturePhase::Begin), Step::Passed);
    EXPECT_EQ(step(*rig.b, GesturePhase::Begin), Step::Passed) << "the stranger's begin moved nothing";
    EXPECT_EQ(rig.hub->touchOwner, rig.b.get());
    rig.hub->setTabletSession(rig.a.get());  // the role moves to the other session
    EXPECT_EQ(step(*rig.b, GesturePhase::Change, 9), Step::Shown);
    for (int i = 0; i < 3; ++i) {
        rig.passMs(200);
        EXPECT_EQ(step(*rig.a, GesturePhase::Begin), Step::Dropped) << "the holder's begin " << i;
        EXPECT_EQ(step(*rig.a, GesturePhase::Change), Step::Dropped) << "the holder's zeros " << i;
        EXPECT_EQ(step(*rig.b, GesturePhase::Change, 9), Step::Shown);
    }
    EXPECT_EQ(step(*rig.a, GesturePhase::Change, 2), Step::Shown) << "the holder's step that moves";
    EXPECT_EQ(rig.hub->touchOwner, rig.a.get());
    const std::string nine = scrollLine(GesturePhase::Change, 9);
    EXPECT_EQ(rig.take(), (Lines{scrollLine(GesturePhase::Begin), "releaseTouch",
                                 scrollLine(GesturePhase::Begin), nine, nine, nine, nine, "releaseTouch",
                                 scrollLine(GesturePhase::Begin), scrollLine(GesturePhase::Change, 2)}));
}

// The owner's own session ends its silent stream between messages, as a
// cancel would (the injector ends every gesture it posted), and stops
// looking once it owns none.
TEST(HubGesture, TheOwnersSessionEndsItsSilentStream) {
    Rig rig;
    ASSERT_TRUE(scroll(*rig.a, GesturePhase::Begin));
    rig.passMs(KSilenceMs - 1);
    rig.a->endSilentTouch();
    EXPECT_EQ(rig.hub->touchOwner, rig.a.get());
    EXPECT_TRUE(rig.a->touch);
    rig.passMs(1);
    rig.a->endSilentTouch();
    EXPECT_EQ(rig.hub->touchOwner, nullptr);
    EXPECT_FALSE(rig.a->touch);
    rig.a->endSilentTouch();
    EXPECT_EQ(rig.take(), (Lines{scrollLine(GesturePhase::Begin), "releaseTouch"}));
}

// The session holding the tablet's role takes the stream from another
// owner with its begin or change (its begin may have been dropped before it
// held the role), however often the other begins, and nobody takes it from
// the tablet's session while it streams. Its stray end opens nothing. The
// role goes with the session's adapter.
TEST(HubGesture, TheTabletsSessionIsNeverShutOut) {
    Rig rig;
    rig.hub->setTabletSession(rig.b.get());
    ASSERT_TRUE(scroll(*rig.a, GesturePhase::Begin));
    EXPECT_FALSE(scroll(*rig.b, GesturePhase::End)) << "an end takes nothing";
    EXPECT_TRUE(scroll(*rig.b, GesturePhase::Change, 30));
    for (int i = 0; i < 3; ++i) {
        rig.passMs(200);
        EXPECT_FALSE(scroll(*rig.a, GesturePhase::Begin)) << "begin " << i << " while the tablet scrolls";
        EXPECT_TRUE(scroll(*rig.b, GesturePhase::Change, 30));
    }
    EXPECT_TRUE(scroll(*rig.b, GesturePhase::End));
    EXPECT_TRUE(scroll(*rig.a, GesturePhase::Begin)) << "nobody owns the stream after the tablet's end";
    EXPECT_TRUE(scroll(*rig.b, GesturePhase::Begin));
    const std::string change = scrollLine(GesturePhase::Change, 30);
    EXPECT_EQ(rig.take(),
              (Lines{scrollLine(GesturePhase::Begin), "releaseTouch", scrollLine(GesturePhase::Begin), change,
                     change, change, change, scrollLine(GesturePhase::End), scrollLine(GesturePhase::Begin),
                     "releaseTouch", scrollLine(GesturePhase::Begin)}));
    rig.b.reset();
    EXPECT_EQ(rig.hub->tabletSession.load(), nullptr);
    EXPECT_EQ(rig.hub->touchOwner, nullptr) << "the ended session's stream ends with it";
}

// A stream that runs on after its end (a scroll's momentum) stays its
// owner's while it runs, silent or not, and moves all that time: another
// session's begin does not cut the tablet's momentum short, nor does the
// tablet's begin cut a stranger's, but the tablet's first change that moves
// does; once it has run down the stream has no owner.
TEST(HubGesture, MomentumAfterTheEndStaysTheOwners) {
    Rig rig;
    rig.hub->setTabletSession(rig.b.get());
    ASSERT_TRUE(scroll(*rig.b, GesturePhase::Begin));
    rig.injector->setGestureRunning(true);
    ASSERT_TRUE(scroll(*rig.b, GesturePhase::End));
    EXPECT_EQ(rig.hub->touchOwner, rig.b.get()) << "its momentum runs";
    rig.passMs(2 * KSilenceMs);
    EXPECT_FALSE(scroll(*rig.a, GesturePhase::Begin)) << "a stranger's begin during the tablet's momentum";
    rig.b->endSilentTouch();
    EXPECT_EQ(rig.hub->touchOwner, rig.b.get()) << "momentum is not silence";
    rig.injector->setGestureRunning(false);
    EXPECT_TRUE(scroll(*rig.a, GesturePhase::Begin)) << "the momentum ran down";
    rig.injector->setGestureRunning(true);
    ASSERT_TRUE(scroll(*rig.a, GesturePhase::End));
    rig.passMs(2 * KSilenceMs);
    EXPECT_FALSE(scroll(*rig.b, GesturePhase::Begin)) << "the tablet's begin during the stranger's momentum";
    EXPECT_TRUE(scroll(*rig.b, GesturePhase::Change, 5))
        << "the tablet's change cuts the stranger's momentum";
    EXPECT_EQ(rig.take(),
              (Lines{scrollLine(GesturePhase::Begin), scrollLine(GesturePhase::End),
                     scrollLine(GesturePhase::Begin), scrollLine(GesturePhase::End), "releaseTouch",
                     scrollLine(GesturePhase::Begin), scrollLine(GesturePhase::Change, 5)}));
}

// Every stream the injector sees is a begin, changes and an end: a change
// that opens a stream, one of another kind inside it, and one after its
// kind's end (while the owner's momentum keeps the stream) each come after
// a begin of their kind with zero amounts and the change's age; the single
// gesture event has no stream, and its change is passed alone.
TEST(HubGesture, EveryStreamTheInjectorSeesOpensWithABegin) {
    Rig rig;
    const auto step = [&](GestureKind kind, GesturePhase phase, int32_t dx, uint8_t age) {
        return rig.a->handleGesture(kind, phase, dx, 0, 0, age);
    };
    const auto line = [](int kind, int phase, int32_t dx, int age) {
        return "gesture kind=" + std::to_string(kind) + " phase=" + std::to_string(phase) +
               " first=" + std::to_string(dx) + " second=0 detail=0 age=" + std::to_string(age);
    };
    using Step = InputHub::Step;
    EXPECT_EQ(step(GestureKind::Scroll, GesturePhase::Change, 4, 7), Step::Shown);
    EXPECT_EQ(step(GestureKind::Scroll, GesturePhase::Change, 5, 3), Step::Shown);
    EXPECT_EQ(step(GestureKind::Magnify, GesturePhase::Change, 6, 2), Step::Shown);
    rig.injector->setGestureRunning(true);
    EXPECT_EQ(step(GestureKind::Scroll, GesturePhase::End, 0, 1), Step::Passed);
    EXPECT_EQ(rig.hub->touchOwner, rig.a.get()) << "its momentum runs";
    EXPECT_EQ(step(GestureKind::Scroll, GesturePhase::Change, 8, 0), Step::Shown);
    EXPECT_EQ(step(GestureKind::SingleEvent, GesturePhase::Change, 9, 0), Step::Shown);
    EXPECT_EQ(rig.take(),
              (Lines{line(0, 0, 0, 7), line(0, 1, 4, 7), line(0, 1, 5, 3), line(1, 0, 0, 2), line(1, 1, 6, 2),
                     line(0, 2, 0, 1), line(0, 0, 0, 0), line(0, 1, 8, 0), line(4, 1, 9, 0)}));
}

// Touch frames follow the same rule: a stranger's contact that never lifts
// shuts another session out only until its silence is over, and never the
// tablet's session, whose moving contacts take the contacts at once.
TEST(HubGesture, TouchFramesFollowTheSameRule) {
    Rig rig;
    rig.injector->acceptTouches(true);
    Input c(rig.hub);
    rig.hub->setTabletSession(rig.b.get());
    const TouchPoint down = contact(1, 0), moving = contact(1, 1);
    EXPECT_TRUE(rig.a->handleTouchEvent(&down, 1));
    EXPECT_FALSE(c.handleTouchEvent(&down, 1)) << "another session, while the owner's contact is down";
    EXPECT_TRUE(rig.b->handleTouchEvent(&moving, 1)) << "the tablet's session";
    EXPECT_EQ(rig.hub->touchOwner, rig.b.get());
    rig.passMs(KSilenceMs);
    EXPECT_TRUE(c.handleTouchEvent(&down, 1)) << "the tablet's contact went silent";
    EXPECT_EQ(rig.take(),
              (Lines{"injectTouch n=1 [1 p0 10,20 4x4]", "releaseTouch", "injectTouch n=1 [1 p1 10,20 4x4]",
                     "releaseTouch", "injectTouch n=1 [1 p0 10,20 4x4]"}));
}

}  // namespace
}  // namespace Tavro
