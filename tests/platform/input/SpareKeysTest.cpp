// The choice of spare keycodes for characters without a key: in turn, a
// bound character keeping its keycode, the least recently used one taken
// next and only once its last event has settled, held keys left alone until
// every spare keycode is held, and keycodes kept for readied characters left
// to their preparers.
#include "platform/input/SpareKeys.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace platform::input::xreplay {
namespace {

using Clock = SpareKeys::Clock;
using std::chrono::milliseconds;

const Clock::time_point KStart = Clock::time_point{} + std::chrono::hours(1);

// A replay's use of the keys: press and release (tap) or press only, each
// taking the keycode chosen and binding it when asked to.
class SpareKeyChoice : public ::testing::Test {
protected:
    void SetUp() override {
        const uint8_t codes[] = {250, 240, 230};
        keys.setCodes(codes, 3);
    }
    // Presses keysym at the time given (ms after KStart), as the replay
    // does once it has waited as asked; the choice made.
    SpareKeys::Choice press(uint32_t keysym, int atMs) {
        const Clock::time_point now = KStart + milliseconds(atMs);
        const SpareKeys::Choice choice = keys.choose(keysym, now);
        if (!choice.code) return choice;
        const Clock::time_point at = std::max(now, choice.notBefore);
        if (choice.releaseFirst) keys.released(choice.code, now, changes);
        if (choice.rebind) {
            keys.bound(choice.code, keysym);
            ++changes;
        }
        keys.pressed(choice.code, at, changes);
        return choice;
    }
    SpareKeys::Choice tap(uint32_t keysym, int atMs) {
        const SpareKeys::Choice choice = press(keysym, atMs);
        const Clock::time_point now = KStart + milliseconds(atMs);
        if (choice.code) keys.released(choice.code, std::max(now, choice.notBefore), changes);
        return choice;
    }
    static int msOf(Clock::time_point t) {
        return int(std::chrono::duration_cast<milliseconds>(t - KStart).count());
    }

    SpareKeys keys;
    uint64_t changes = 0;  // keymap changes made
    const int settle = int(SpareKeys::KSettle.count());
};

TEST_F(SpareKeyChoice, CharactersTakeTheKeycodesInTurnAndKeepTheirs) {
    struct Step {
        uint32_t keysym;
        int atMs;
        uint8_t code;
        bool rebind;
        int notBeforeMs;  // when rebinding
        int lastChange;   // of a used keycode rebound; -1 for a keycode not used yet
    };
    const int s = settle;
    // Three characters take the three keycodes at once; a bound one is
    // typed again on its keycode; the next new ones take the least recently
    // used keycode each (240 first, as 250 was used again), no earlier than
    // its last use and the settling time, named with the keymap change
    // after which it was last used.
    const Step steps[] = {
        {0x100043F, 0, 250, true, 0, -1},        {0x1000440, 1, 240, true, 1, -1},
        {0x10065E5, 2, 230, true, 2, -1},        {0x100043F, 3, 250, false, 0, -1},
        {0x100672C, 4, 240, true, 1 + s, 2},     {0x1000440, 5 + s, 230, true, 2 + s, 3},
        {0x10065E5, 6 + s, 250, true, 3 + s, 3}, {0x100043F, 7 + s, 240, true, 1 + 2 * s, 4},
    };
    for (const Step& step : steps) {
        const SpareKeys::Choice choice = tap(step.keysym, step.atMs);
        const std::string at = "keysym " + std::to_string(step.keysym) + " at " + std::to_string(step.atMs);
        EXPECT_EQ(choice.code, step.code) << at;
        EXPECT_EQ(choice.rebind, step.rebind) << at;
        EXPECT_FALSE(choice.releaseFirst) << at;
        if (step.rebind) {
            EXPECT_EQ(msOf(choice.notBefore), step.notBeforeMs) << at;
            EXPECT_EQ(choice.used, step.lastChange >= 0) << at;
            EXPECT_EQ(choice.used ? int(choice.lastChange) : -1, step.lastChange) << at;
        }
        EXPECT_EQ(keys.codeOf(step.keysym), step.code) << at;
        EXPECT_EQ(keys.keysymOf(step.code), step.keysym) << at;
    }
    // Each keycode carries one character: the rebound ones lost theirs.
    EXPECT_EQ(keys.codeOf(0x100672C), 0);
}

TEST_F(SpareKeyChoice, AHeldKeycodeIsPassedOverUntilEveryOneIsHeld) {
    press(0x100043F, 0);  // held on 250, the least recently used from here on
    tap(0x1000440, 1);    // 240
    tap(0x10065E5, 2);    // 230
    // Repeated presses of the held character stay on its keycode.
    EXPECT_EQ(keys.choose(0x100043F, KStart + milliseconds(3)).code, 250);
    EXPECT_FALSE(keys.choose(0x100043F, KStart + milliseconds(3)).rebind);

    SpareKeys::Choice choice = press(0x100672C, 3 * settle);
    EXPECT_EQ(choice.code, 240);
    EXPECT_FALSE(choice.releaseFirst);
    choice = press(0x1000444, 3 * settle);
    EXPECT_EQ(choice.code, 230);
    EXPECT_FALSE(choice.releaseFirst);

    // All three held: the one held longest is released, then rebound once
    // that release has settled.
    choice = press(0x1000445, 4 * settle);
    EXPECT_EQ(choice.code, 250);
    EXPECT_TRUE(choice.rebind);
    EXPECT_TRUE(choice.releaseFirst);
    EXPECT_EQ(msOf(choice.notBefore), 5 * settle);
    EXPECT_EQ(keys.codeOf(0x100043F), 0) << "the released character no longer has a keycode";
    EXPECT_TRUE(keys.held(250));
}

// Keycodes kept for readied characters: another preparer passes them by
// (a held one gives way to it first) and finds none when every one is kept;
// a preparer's own kept keycode comes first for it and another's keep does
// not take it over; a press posted without readying takes a kept one only
// when nothing else is left; a press or the end of the keep frees it.
TEST_F(SpareKeyChoice, KeptKeycodesAreLeftToTheirPreparers) {
    tap(0x100043F, 0);    // 250, used longest ago
    tap(0x1000440, 1);    // 240
    press(0x10065E5, 2);  // 230, held
    const Clock::time_point now = KStart + milliseconds(3 * settle), until = now + milliseconds(1000);
    ASSERT_EQ(keys.choose(0x100672C, now, 1).code, 250);
    keys.keep(250, 1, now, until);
    EXPECT_EQ(keys.choose(0x100672C, now, 2).code, 240) << "the first preparer's keycode is passed by";
    keys.keep(240, 2, now, until);
    keys.keep(250, 3, now, until);
    EXPECT_EQ(keys.choose(0x1000444, now, 1).code, 250) << "still the first's, for any character of its";
    const SpareKeys::Choice held = keys.choose(0x1000445, now, 3);
    EXPECT_EQ(held.code, 230);
    EXPECT_TRUE(held.releaseFirst);
    keys.keep(230, 3, now, until);
    const SpareKeys::Choice busy = keys.choose(0x1000446, now, 4);
    EXPECT_TRUE(busy.busy) << "every keycode kept";
    EXPECT_EQ(busy.code, 0);
    EXPECT_EQ(keys.choose(0x1000446, now).code, 250) << "a posted press: the kept keycode used longest ago";

    keys.bound(250, 0x100672C);
    keys.pressed(250, now, changes);
    const SpareKeys::Choice afterPress = keys.choose(0x1000446, now, 4);
    EXPECT_EQ(afterPress.code, 250) << "pressed: no longer kept, held";
    EXPECT_TRUE(afterPress.releaseFirst);
    EXPECT_EQ(keys.choose(0x1000446, until, 4).code, 240) << "the keeps are over";
    keys.unkeep(2);
    EXPECT_EQ(keys.choose(0x1000446, now, 4).code, 240) << "the second preparer let go";
}

TEST_F(SpareKeyChoice, KeycodesAreTakenOnceAndNoneMeansNoChoice) {
    const uint8_t codes[] = {0, 9, 9, 200, 9};
    keys.setCodes(codes, sizeof codes);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.codeAt(0), 9);
    EXPECT_EQ(keys.codeAt(1), 200);
    EXPECT_EQ(keys.codeAt(2), 0);
    EXPECT_EQ(tap(0x100043F, 0).code, 9);
    EXPECT_EQ(tap(0x1000440, 0).code, 200);
    EXPECT_EQ(keys.keysymOf(100), 0u);

    keys.setCodes(codes, 0);
    const SpareKeys::Choice none = keys.choose(0x100043F, KStart);
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(keys.codeOf(0x100043F), 0);
}

}  // namespace
}  // namespace platform::input::xreplay
