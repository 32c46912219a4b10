// The injector's pointer side against the recorded events: moves, drags,
// buttons and wheel steps, scroll residuals, the momentum fling, magnify,
// dock swipes with their re-posts, the single gesture event and gesture
// timestamps. The main queue is drained by the test.
#include "tests/mac/MacInputFixture.h"

#include <cmath>
#include <cstring>

namespace Tavro {
namespace {

namespace in = platform::input;
using testing::describeAll;
using Lines = std::vector<std::string>;
using Kind = GestureKind;
using Phase = GesturePhase;

// Each test gets its own step queue and injector. Nothing scheduled runs until the test advances
// the queue with runFor, so flings and re-posts happen at exact, simulated times, while gesture
// timestamps come from machAbsoluteTime.
class MacInputPointer : public testing::InjectorTest {
protected:
    // Destroying the injector posts events of its own, such as gesture ends and modifier releases,
    // so it happens while the base fixture is still set up. After a test that has already reset
    // the pointer, this reset does nothing.
    void TearDown() override {
        input.reset();
        testing::InjectorTest::TearDown();
    }
    // Copies the events out before clearing the record, so a call returns just what was posted
    // since the last take. Tests also call it and drop the result, to forget setup events.
    std::vector<in::Event> take() {
        std::vector<in::Event> events = in::recorded();
        in::clearRecorded();
        return events;
    }
    // Scroll events as "phase/momentum:vertical,horizontal".
    Lines scrolls() {
        Lines lines;
        for (const in::Event& e : take()) {
            // Other event types keep a place in the list instead of being dropped, so a test can
            // check their order against the scroll events, as in "0/3:0,0" before "other 5".
            if (e.type != in::KScrollWheel) {
                lines.push_back("other " + std::to_string(e.type));
                continue;
            }
            lines.push_back(std::to_string(e.integerField(in::KFieldScrollPhase)) + "/" +
                            std::to_string(e.integerField(in::KFieldMomentumPhase)) + ":" +
                            std::to_string(e.wheels[0]) + "," + std::to_string(e.wheels[1]));
        }
        return lines;
    }
    // Declared before input because input's initializer uses its scheduler. Members are destroyed
    // in reverse order, so the queue also outlives the injector.
    testing::StepQueue queue;
    std::unique_ptr<MacInput> input = std::make_unique<MacInput>(nullptr, queue.scheduler());
};

// Scale factor 2 halves the incoming coordinates: 100,60 is posted at 50,30. A move while a button
// is held becomes that button's drag type (6, 7 or 27) instead of the plain move, 5. Incoming
// buttons 1 and 2 trade places: 2 is posted as Mac button 1, and 1 as Mac button 2.
TEST_F(MacInputPointer, MovesDragsAndButtonsInGlobalCoordinates) {
    input->setScaleFactor(2.0);
    input->injectMouse(100, 60);
    input->injectMouseButton(0, true, 100, 60, 2);
    input->injectMouse(110, 60);
    input->injectMouseButton(0, false, 110, 60, 2);
    input->injectMouseButton(2, true, 110, 60, 1);
    input->injectMouse(120, 60);
    input->injectMouseButton(2, false, 120, 60, 0);
    input->injectMouseButton(1, true, 120, 60, 1);
    input->injectMouse(130, 60);
    input->injectMouseButton(1, false, 130, 60, 1);
    EXPECT_EQ(describeAll(), (Lines{"mouse 5 at 50,30 button 0 0x0", "mouse 1 at 50,30 button 0 0x0",
                                    "mouse 6 at 55,30 button 0 0x0", "mouse 2 at 55,30 button 0 0x0",
                                    "mouse 3 at 55,30 button 1 0x0", "mouse 7 at 60,30 button 1 0x0",
                                    "mouse 4 at 60,30 button 1 0x0", "mouse 25 at 60,30 button 2 0x0",
                                    "mouse 27 at 65,30 button 2 0x0", "mouse 26 at 65,30 button 2 0x0"}));
}

// A count of 0 must leave the field out altogether, not write a zero. That is why the second check
// uses hasField: reading the value alone might not tell the two apart.
TEST_F(MacInputPointer, ClickStateIsSetOnlyForAPositiveCount) {
    input->injectMouseButton(0, true, 0, 0, 3);
    input->injectMouseButton(0, false, 0, 0, 0);
    const auto events = take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].integerField(in::KFieldClickState), 3);
    EXPECT_FALSE(events[1].hasField(in::KFieldClickState));
}

// With the second argument true the amount keeps its sign and goes in the first bracket slot; with
// false it is negated and goes in the second. The third argument selects units 0 instead of 1.
// While Shift is held, a units 0 step of 30 moves from the first slot to the second, but a units 1
// step of 3 stays in the first.
TEST_F(MacInputPointer, WheelStepsFollowUnitsAxesAndShift) {
    input->injectMouseWheel(3, false, false);
    input->injectMouseWheel(-3, true, false);
    input->injectKey(0xFFE1, true, false);
    // Drops the two unshifted steps and the key press; describeAll empties the record as it reads
    // it.
    describeAll();
    input->injectMouseWheel(30, true, true);
    input->injectMouseWheel(3, true, false);
    input->injectMouseWheel(30, false, true);
    input->injectKey(0xFFE1, false, false);
    EXPECT_EQ(describeAll(), (Lines{"scroll units 0 [0,30] 0x20000", "scroll units 1 [3,0] 0x20000",
                                    "scroll units 0 [0,-30] 0x20000", "key 56 flags-changed up 0x0"}));
}

TEST_F(MacInputPointer, WheelStepsBeforeTheShiftCarryNoFlag) {
    input->injectMouseWheel(3, false, false);
    input->injectMouseWheel(-3, true, false);
    EXPECT_EQ(describeAll(), (Lines{"scroll units 1 [0,-3] 0x0", "scroll units 1 [-3,0] 0x0"}));
}

// Incoming distances are divided by the scale factor and just whole pixels are posted, with the
// rest kept for the next change. At scale 10, steps of 3 add up to 0.3, 0.6, 0.9 and 1.2: the
// first three post nothing, the fourth posts 1.
TEST_F(MacInputPointer, ScrollResidualsCarryFractionsOfAPixel) {
    input->setScaleFactor(10.0);
    input->injectGesture(Kind::Scroll, Phase::Begin, 0, 0, 0, 0);
    for (int i = 0; i < 4; ++i)
        input->injectGesture(Kind::Scroll, Phase::Change, 0, 3, 0, 0);
    EXPECT_EQ(scrolls(), (Lines{"1/0:0,0", "2/0:1,0"})) << "0.3 a step: one pixel on the fourth";
    input->injectGesture(Kind::Scroll, Phase::Cancel, 0, 0, 0, 0);
    input->setScaleFactor(2.0);
    // No Begin came after the cancel, so this change first posts a begin of its own, "1/0:0,0". At
    // scale 2 it is 1.5 pixels: 1 is posted and 0.5 kept. The next change adds 0.5, which makes
    // the second whole pixel.
    input->injectGesture(Kind::Scroll, Phase::Change, 3, 0, 0, 0);
    input->injectGesture(Kind::Scroll, Phase::Change, 1, 0, 0, 0);
    EXPECT_EQ(scrolls(), (Lines{"8/0:0,0", "1/0:0,0", "2/0:0,1", "2/0:0,1"}));
}

TEST_F(MacInputPointer, AFlickFlingsWithDecayingStepsUntilSlow) {
    input->injectGesture(Kind::Scroll, Phase::Begin, 0, 0, 0, 0);
    // The events arrive almost at once, yet the speed is worked out as if 16 ms had passed: 48 /
    // 0.016 = 3000 per second. The first momentum step is then 3000 * 0.016 = 48 pixels.
    input->injectGesture(Kind::Scroll, Phase::Change, 1, 48, 0, 0);  // (62.5, 3000) per second
    input->injectGesture(Kind::Scroll, Phase::End, 0, 0, 0, 0);
    // A minute of simulated time, far more than the fling needs to run down, so the list ends with
    // the momentum end.
    queue.runFor(60000000000);
    const Lines lines = scrolls();
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 6),
              (Lines{"1/0:0,0", "2/0:48,1", "4/0:0,0", "0/1:48,0", "0/2:46,0", "0/2:45,0"}));
    EXPECT_EQ(lines.back(), "0/3:0,0");
    // Carried fractions let a step exceed the one before by at most a pixel;
    // the fling stops once a tick moves less than 20 pixels a second.
    int previous = 48;
    // Starts at index 4, the step after the first momentum one, and leaves out the closing "0/3"
    // line. substr(4) skips the "0/2:" prefix, and stoi stops at the comma, so the vertical amount
    // is what gets compared.
    for (size_t i = 4; i + 1 < lines.size(); ++i) {
        const int step = std::stoi(lines[i].substr(4));
        EXPECT_LE(step, previous + 1) << lines[i];
        previous = step;
    }
    // At 20 pixels a second a 16 ms tick moves 0.32 pixels, so the final step can be at most a
    // single carried pixel.
    EXPECT_LE(previous, 1);
    // The ended fling must not leave another tick scheduled.
    EXPECT_EQ(queue.pending(), 0u);
}

// A gesture runs on for the hub while a scroll or its fling does, and only
// for the injector that owns the gestures.
TEST_F(MacInputPointer, AGestureRunsWhileAScrollOrItsFlingDoes) {
    EXPECT_FALSE(input->gestureRunning());
    input->injectGesture(Kind::Scroll, Phase::Begin, 0, 0, 0, 0);
    EXPECT_TRUE(input->gestureRunning());
    input->injectGesture(Kind::Scroll, Phase::Change, 0, 48, 0, 0);
    input->injectGesture(Kind::Scroll, Phase::End, 0, 0, 0, 0);
    EXPECT_TRUE(input->gestureRunning()) << "the fling";
    // Shares the queue but owns no gesture, so the fling running for the first injector must not
    // show up here.
    MacInput other(nullptr, queue.scheduler());
    EXPECT_FALSE(other.gestureRunning());
    queue.runFor(60000000000);
    EXPECT_FALSE(input->gestureRunning()) << "the fling ran down";
    input->injectGesture(Kind::Magnify, Phase::Begin, 0, 0, 0, 0);
    EXPECT_TRUE(input->gestureRunning());
    // Ends the magnify without an End from the client, and gestureRunning must follow at once.
    input->releaseTouch();
    EXPECT_FALSE(input->gestureRunning());
}

TEST_F(MacInputPointer, AFastFlickIsCappedAndASlowEndDoesNotFling) {
    input->injectGesture(Kind::Scroll, Phase::Begin, 0, 0, 0, 0);
    // 320 pixels over the assumed 16 ms would be 20,000 per second, twice the cap.
    input->injectGesture(Kind::Scroll, Phase::Change, 0, 320, 0, 0);  // 20,000 per second
    input->injectGesture(Kind::Scroll, Phase::End, 0, 0, 0, 0);
    Lines lines = scrolls();
    // Begin, change, end and the first momentum step: that step is posted by the End call itself,
    // before the queue has run.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "0/1:160,0") << "10,000 per second for 16 ms";
    // The tick already scheduled stays in the queue; the last check of this test shows that it
    // posts nothing when it comes due.
    input->injectMouse(0, 0);  // stops the fling
    take();
    // A scroll that ends 100 ms after its last change posts no momentum.
    input->injectGesture(Kind::Scroll, Phase::Begin, 0, 0, 0, 100);
    // The last argument is the event's age in milliseconds. This change is 100 ms old and the End
    // is 0 ms old, so the finger counts as having rested for 100 ms before lifting.
    input->injectGesture(Kind::Scroll, Phase::Change, 0, 48, 0, 100);
    input->injectGesture(Kind::Scroll, Phase::End, 0, 0, 0, 0);
    EXPECT_EQ(scrolls(), (Lines{"1/0:0,0", "2/0:48,0", "4/0:0,0"}));
    queue.runFor(1000000000);
    EXPECT_EQ(scrolls(), Lines{}) << "the stopped fling's tick posts nothing";
}

TEST_F(MacInputPointer, AMoveDuringAFlingEndsTheMomentumFirst) {
    input->injectGesture(Kind::Scroll, Phase::Begin, 0, 0, 0, 0);
    input->injectGesture(Kind::Scroll, Phase::Change, 0, 48, 0, 0);
    input->injectGesture(Kind::Scroll, Phase::End, 0, 0, 0, 0);
    // Runs one 16 ms tick, so the move arrives in the middle of the fling.
    queue.runFor(16000000);
    take();
    input->injectMouse(5, 5);
    EXPECT_EQ(scrolls(), (Lines{"0/3:0,0", "other 5"}));
    queue.runFor(1000000000);
    EXPECT_EQ(scrolls(), Lines{}) << "outdated ticks post nothing";
}

// A change without a begin posts the begin first, with value 0. Values are 16.16 fixed point:
// 32768 / 65536 gives a magnification of 0.5. Rotation changes sign as well, so 65536 becomes -1.
// Cancel ends a magnify with phase 4, unlike a scroll, whose cancel is phase 8.
TEST_F(MacInputPointer, MagnifyChangeWithoutBeginAndCancelEndingIt) {
    input->injectGesture(Kind::Magnify, Phase::Change, 32768, 0, 0, 0);
    input->injectGesture(Kind::Magnify, Phase::Cancel, 0, 0, 0, 0);
    input->injectGesture(Kind::Rotate, Phase::Begin, 0, 0, 0, 0);
    input->injectGesture(Kind::Rotate, Phase::Change, 65536, 0, 0, 0);
    input->injectMouseWheel(1, true, false);  // ends the rotation
    Lines lines;
    for (const in::Event& e : take()) {
        // Passes over the wheel step itself, which is recorded along with the rotation's end.
        if (e.type != in::KGesture) continue;
        // The amount sits in a different field for each kind: 113 when field 110 is 8 (magnify),
        // 114 for rotation.
        const uint16_t field = e.integerField(110) == 8 ? 113 : 114;
        lines.push_back(std::to_string(e.integerField(110)) + " " + std::to_string(e.integerField(132)) +
                        " " + std::to_string(e.doubleField(field)));
    }
    EXPECT_EQ(lines, (Lines{"8 1 0.000000", "8 2 0.500000", "8 4 0.000000", "5 1 0.000000", "5 2 -1.000000",
                            "5 4 0.000000"}));
}

// This kind has no course to follow: the Begin posts the one event, already complete, and the End
// must add nothing.
TEST_F(MacInputPointer, SingleGestureEventOnBeginOnly) {
    input->injectGesture(Kind::SingleEvent, Phase::Begin, 0, 0, 0, 0);
    input->injectGesture(Kind::SingleEvent, Phase::End, 0, 0, 0, 0);
    const auto events = take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, in::KGesture);
    EXPECT_EQ(events[0].integerField(110), 18);
    EXPECT_EQ(events[0].integerField(132), 1);
    EXPECT_EQ(events[0].flags, in::KFlagNonCoalesced);
}

// Dock events as "phase progress delta129 delta130" (B) checked with A.
struct SwipePair {
    // x100 and y100 hold the last change times 100 with its sign reversed, so a change of -32768,
    // or -0.5, reads as 50. The axis is 1 for a swipe along x.
    double phase, progress, x100, y100, axis;
};

// Reads the events two at a time, the dock event first and its gesture event second, and checks
// the fields that must agree within a pair. It uses EXPECT because the ASSERT macros need a
// function that returns void.
std::vector<SwipePair> swipePairs(const std::vector<in::Event>& events) {
    std::vector<SwipePair> pairs;
    for (size_t i = 0; i + 1 < events.size(); i += 2) {
        const in::Event& b = events[i];
        const in::Event& a = events[i + 1];
        EXPECT_EQ(b.type, in::KDockControl);
        EXPECT_EQ(b.tap, in::Tap::Session);
        EXPECT_EQ(a.type, in::KGesture);
        EXPECT_EQ(a.doubleField(41), 33231);
        EXPECT_EQ(b.doubleField(110), 23);
        EXPECT_EQ(b.doubleField(132), b.doubleField(134));
        EXPECT_EQ(b.doubleField(123), b.doubleField(165));
        // Field 135 repeats the progress as the raw bits of a 32-bit float, so the double is
        // narrowed first. A progress of 1.0 gives 0x3F800000.
        const float progress = float(b.doubleField(124));
        uint32_t bits = 0;
        std::memcpy(&bits, &progress, sizeof(bits));
        EXPECT_EQ(uint32_t(b.integerField(135)), bits);
        // These are the floats whose bit patterns are the integers 1 and 2: 2^-149 is the smallest
        // positive float and 2^-148 is twice that. The fields thus carry the axis number as float
        // bits.
        const double axisBits = b.doubleField(123) == 1 ? std::ldexp(1.0, -149) : std::ldexp(1.0, -148);
        EXPECT_EQ(b.doubleField(119), axisBits);
        EXPECT_EQ(b.doubleField(139), axisBits);
        pairs.push_back(SwipePair{b.doubleField(132), b.doubleField(124), b.doubleField(129),
                                  b.doubleField(130), b.doubleField(123)});
    }
    return pairs;
}

TEST_F(MacInputPointer, DockSwipeEndsOrCancelsBySignAndIsPostedAgainTwice) {
    // Sets both the axis and the starting progress: -65536 along x becomes +1.0. The two later
    // changes along x add 0.5 each, giving 2.0.
    input->injectGesture(Kind::DockSwipe, Phase::Begin, -65536, 0, 0, 0);
    input->injectGesture(Kind::DockSwipe, Phase::Change, 0, 65536, 0, 0);  // other axis: ignored
    input->injectGesture(Kind::DockSwipe, Phase::Change, -32768, 0, 0, 0);
    input->injectGesture(Kind::DockSwipe, Phase::Change, -32768, 0, 0, 0);
    input->injectGesture(Kind::DockSwipe, Phase::End, 0, 0, 0, 0);
    auto pairs = swipePairs(take());
    // Begin, two changes and the end; the change along y has posted no pair.
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0].phase, 1);
    EXPECT_EQ(pairs[0].progress, 1.0);
    EXPECT_EQ(pairs[0].axis, 1);
    EXPECT_EQ(pairs[2].progress, 2.0);
    // The last change, +0.5 after the sign reversal, points the same way as the progress of 2.0,
    // so the swipe ends with phase 4 instead of being cancelled.
    EXPECT_EQ(pairs[3].phase, 4);
    EXPECT_EQ(pairs[3].x100, 50);
    EXPECT_EQ(pairs[3].y100, 0);
    // Stops 1 ms short of the first re-post, which pins its delay to 200 ms after the end. The
    // second follows 300 ms later.
    queue.runFor(199000000);
    EXPECT_TRUE(take().empty());
    queue.runFor(1000000);
    EXPECT_EQ(swipePairs(take()).size(), 1u) << "at 200 ms";
    queue.runFor(300000000);
    EXPECT_EQ(swipePairs(take()).size(), 1u) << "at 500 ms";

    // Starts at 2.5 and goes back by 0.5, so the progress is still positive at the end while the
    // last change is negative. That mismatch gives phase 8.
    input->injectGesture(Kind::DockSwipe, Phase::Begin, -163840, 0, 0, 0);
    input->injectGesture(Kind::DockSwipe, Phase::Change, 32768, 0, 0, 0);
    input->injectGesture(Kind::DockSwipe, Phase::End, 0, 0, 0, 0);
    pairs = swipePairs(take());
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[2].phase, 8) << "last delta against the progress";
    EXPECT_EQ(pairs[2].x100, -50);
    // A scroll begun at 100 ms cancels both re-posts.
    queue.runFor(100000000);
    input->injectGesture(Kind::Scroll, Phase::Begin, 0, 0, 0, 0);
    take();
    // Runs past both the 200 ms and the 500 ms mark, so a re-post that survived the scroll would
    // be recorded here.
    queue.runFor(1000000000);
    EXPECT_TRUE(take().empty());
}

TEST_F(MacInputPointer, GestureTimestampsCarryTheAgeAndNeverRepeat) {
    // Read before and after the calls to bracket the real clock, since the exact time of posting
    // can't be known.
    const uint64_t before = in::machAbsoluteTime();
    input->injectGesture(Kind::Magnify, Phase::Begin, 0, 0, 0, 0);
    input->injectGesture(Kind::Magnify, Phase::Change, 1, 0, 0, 30);
    const uint64_t after = in::machAbsoluteTime();
    const auto events = take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_GE(events[0].timestamp, before);
    EXPECT_LE(events[0].timestamp, after);
    // 30 ms in the past lies before the first step: 1 ms after it instead.
    EXPECT_EQ(events[1].timestamp, events[0].timestamp + 1000000);
    input->injectGesture(Kind::Magnify, Phase::End, 0, 0, 0, 0);
    take();
    const uint64_t start = in::machAbsoluteTime();
    in::clearRecorded();
    // With the magnify ended, the age applies in full: the stamp may lie 30 ms back, earlier than
    // the magnify's own events, and isn't moved up to follow them.
    input->injectGesture(Kind::SingleEvent, Phase::Begin, 0, 0, 0, 30);
    const uint64_t end = in::machAbsoluteTime();
    const auto aged = take();
    ASSERT_EQ(aged.size(), 1u);
    EXPECT_GE(aged[0].timestamp, start - 30000000);
    EXPECT_LE(aged[0].timestamp, end - 30000000);
}

// Ownership of gestures is shared between injectors and is taken by a Begin, not by an End. The
// second injector's Begin first ends the first one's magnify, "8/4", and just then posts its own
// "5/1".
TEST_F(MacInputPointer, ANewOwnerEndsTheOtherInjectorsGestures) {
    MacInput other(nullptr, queue.scheduler());
    input->injectGesture(Kind::Magnify, Phase::Begin, 0, 0, 0, 0);
    other.injectGesture(Kind::Rotate, Phase::End, 0, 0, 0, 0);  // not the owner: ignored
    other.injectGesture(Kind::Rotate, Phase::Begin, 0, 0, 0, 0);
    Lines lines;
    for (const in::Event& e : take())
        lines.push_back(std::to_string(e.integerField(110)) + "/" + std::to_string(e.integerField(132)));
    EXPECT_EQ(lines, (Lines{"8/1", "8/4", "5/1"}));
}

// An injector going away (its session's hub ends) leaves nothing down on
// the Mac: the gestures in progress are ended first, then every modifier it
// holds is released.
TEST_F(MacInputPointer, DestructionEndsGesturesThenReleasesHeldModifiers) {
    input->injectKey(0xFFE1, true, false);  // Shift
    input->injectKey(0xFFE3, true, false);  // Control
    input->injectGesture(Kind::Scroll, Phase::Begin, 0, 0, 0, 0);
    input->injectGesture(Kind::Scroll, Phase::Change, 0, 4, 0, 0);
    input->injectGesture(Kind::Magnify, Phase::Begin, 0, 0, 0, 0);
    input->injectGesture(Kind::Magnify, Phase::Change, 16384, 0, 0, 0);
    // Drops the key presses and gesture begins, so what is recorded from here on comes from the
    // destructor.
    take();
    // The scroll is still open at this point. It has to be cancelled with phase 8 and not ended,
    // and no momentum may follow it.
    input.reset();
    Lines lines;
    for (const in::Event& e : take()) {
        if (e.type == in::KScrollWheel)
            lines.push_back("scroll " + std::to_string(e.integerField(in::KFieldScrollPhase)));
        else if (e.type == in::KGesture)
            lines.push_back("gesture " + std::to_string(e.integerField(110)) + "/" +
                            std::to_string(e.integerField(132)));
        else
            lines.push_back(testing::describe(e));
    }
    // The scroll is cancelled and the magnify ended; each release carries
    // the modifiers not yet released.
    EXPECT_EQ(lines, (Lines{"scroll 8", "gesture 8/4", "key 56 flags-changed up 0x40000",
                            "key 59 flags-changed up 0x20000"}));
    // Nothing is left for the main queue to post later.
    queue.runFor(10000000000);
    EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace Tavro
