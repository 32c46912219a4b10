// What counts as a client's work (the mark the server's admission weighs
// when every place is taken): input that changed something, and reading
// more than a receive buffer holds; never what anyone can send for free, a
// key the computer has no key for, a pointer back where it just was, or
// bytes a system holds unread.
#include "tests/protocol/ProtocolTestSupport.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using testing::ClientBytes;
using testing::GlobalsGuard;
using testing::SessionRig;

struct Step {
    const char* name;
    ClientBytes message;
    bool work;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
    return os << s.name;
}

ClientBytes key(bool little, bool down, uint32_t keysym) {
    return ClientBytes(little).u8(4).u8(down ? 1 : 0).u16(0).u32(keysym);
}
ClientBytes pointer(bool little, uint8_t mask, uint16_t x, uint16_t y) {
    return ClientBytes(little).u8(5).u8(mask).u16(x).u16(y);
}
ClientBytes touch(uint8_t id, uint8_t phase) {
    return ClientBytes().u8(249).u8(1).u8(id).u8(phase).u16(10).u16(10);
}

// In order, on one session: each step's message and whether it showed work.
std::vector<Step> standardSteps() {
    return {
        {"SetEncodings", ClientBytes().setEncodings({0, 31}), false},
        {"OnePixelRequest", ClientBytes().updateRequest(false, 0, 0, 1, 1), false},
        {"ReleaseOfAKeyNotHeld", key(false, false, 0xFFFFFF), false},
        {"PressOfAKeysymWithNoKey", key(false, true, 0x20FFFFFF), false},
        {"ItsRelease", key(false, false, 0x20FFFFFF), false},
        {"PointerWhereItIs", pointer(false, 0, 0, 0), false},
        {"KeyPress", key(false, true, 0x61), true},
        {"KeyPressedAgainRepeats", key(false, true, 0x61), true},
        {"KeyRelease", key(false, false, 0x61), true},
        {"TheSameReleaseAgain", key(false, false, 0x61), false},
        {"PointerMoves", pointer(false, 0, 40, 30), true},
        {"PointerStays", pointer(false, 0, 40, 30), false},
        {"ButtonPressed", pointer(false, 1, 40, 30), true},
        {"ButtonHeld", pointer(false, 1, 40, 30), false},
        {"ButtonReleased", pointer(false, 0, 40, 30), true},
        {"WheelStep", pointer(false, 0x08, 40, 30), true},
        {"MenuKeyReleasedUnheld", key(false, false, 0xFF67), false},
        {"MenuKeyHoldsTheButton", key(false, true, 0xFF67), true},
        {"TouchBegins", touch(1, 0), true},
        {"EmptyTouchList", ClientBytes().u8(249).u8(0), false},
        {"ClipboardText", ClientBytes().u8(6).raw({0, 0, 0}).u32(2).raw("hi"), false},
    };
}

TEST(ClientWork, OnlyInputThatChangesSomethingCounts) {
    GlobalsGuard guard;
    SessionRig rig;
    for (const Step& step : standardSteps()) {
        SCOPED_TRACE(step.name);
        rig.session->lastWorkNs.store(0);
        rig.feed(step.message);
        ASSERT_EQ(rig.pump(), 1);
        EXPECT_EQ(rig.session->lastWorkNs.load() != 0, step.work);
    }
}

// The tablet's mode: a release of no key, which the strangers of a lockout
// send, shows nothing; a press and its release do.
TEST(ClientWork, InTheTabletsModeAReleaseOfNoKeyShowsNothing) {
    GlobalsGuard guard;
    GVyMode = true;
    SessionRig rig(true);
    rig.feed(ClientBytes(true).setEncodings({0, 31}));
    rig.pump();
    const std::vector<Step> steps = {
        {"ReleaseOfNoKey", key(true, false, 0xFFFFFF), false},
        {"KeyPress", key(true, true, 0x62), true},
        {"KeyRelease", key(true, false, 0x62), true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        rig.session->lastWorkNs.store(0);
        rig.feed(step.message);
        ASSERT_EQ(rig.pump(), 1);
        EXPECT_EQ(rig.session->lastWorkNs.load() != 0, step.work);
    }
}

// The pointer jiggled by a pixel and back, or among a few places near each
// other, shows nothing after its first move; a move well away does, and a
// place counts again once eight others have since.
TEST(ClientWork, APointerThatReturnsToWhereItWasShowsNothing) {
    GlobalsGuard guard;
    SessionRig rig;
    const std::vector<Step> steps = {
        {"FirstMove", pointer(false, 0, 100, 100), true},
        {"OnePixelOver", pointer(false, 0, 101, 100), false},
        {"AndBack", pointer(false, 0, 100, 100), false},
        {"OverAgain", pointer(false, 0, 101, 100), false},
        {"TwoPixelsDiagonally", pointer(false, 0, 102, 102), false},
        {"WellAway", pointer(false, 0, 140, 100), true},
        {"BackToTheFirst", pointer(false, 0, 100, 100), false},
        {"ButtonThereStillCounts", pointer(false, 1, 100, 100), true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        rig.session->lastWorkNs.store(0);
        rig.feed(step.message);
        ASSERT_EQ(rig.pump(), 1);
        EXPECT_EQ(rig.session->lastWorkNs.load() != 0, step.work);
    }
    // Seven more places (nine in all since the first): the first is forgotten.
    for (uint16_t i = 1; i <= 7; ++i) {
        rig.feed(pointer(false, 1, uint16_t(100 + 10 * i), 200));
        ASSERT_EQ(rig.pump(), 1);
    }
    rig.session->lastWorkNs.store(0);
    rig.feed(pointer(false, 1, 100, 100));
    ASSERT_EQ(rig.pump(), 1);
    EXPECT_NE(rig.session->lastWorkNs.load(), 0);
}

// A system that takes in what the session sends without its client reading
// it offers a window that shrinks by what it took: however large its buffer
// (the counts of an 8 MiB receive buffer on Linux, which lets 16 MiB in),
// it shows no work. A client that reads keeps its window open and shows
// work once it has taken more than that window, then every 256 KiB.
TEST(ClientWork, BytesHeldUnreadInAReceiveBufferShowNothing) {
    struct Reading {
        long long taken, window;
        bool work;
    };
    constexpr long long KKiB = 1024, KMiB = 1024 * KKiB;
    const std::vector<Reading> holding = {
        {0, 64 * KKiB, false},
        {1200 * KKiB, 10686 * KKiB, false},
        {2400 * KKiB, 13244 * KKiB, false},
        {4800 * KKiB, 11371 * KKiB, false},
        {9600 * KKiB, 6614 * KKiB, false},
        {16 * KMiB, 0, false},
    };
    const std::vector<Reading> reading = {
        {0, 3 * KMiB, false},
        {3 * KMiB, 3 * KMiB, false},
        {3 * KMiB + 200 * KKiB, 3 * KMiB, false},
        {3 * KMiB + 256 * KKiB, 3 * KMiB, true},
        {3 * KMiB + 300 * KKiB, 3 * KMiB, false},
        {3 * KMiB + 512 * KKiB, 3 * KMiB, true},
        // The window closes while the client falls behind: nothing more is consumed.
        {4 * KMiB, 2 * KMiB + 512 * KKiB, false},
    };
    for (const auto& [name, sequence] : {std::pair{"holding", holding}, std::pair{"reading", reading}}) {
        SCOPED_TRACE(name);
        SessionRig rig;
        RfbProtocol& s = *rig.session;
        for (const Reading& r : sequence) {
            SCOPED_TRACE(r.taken);
            rig.link->setTakenBytes(r.taken);
            rig.link->setOfferedWindow(r.window);
            s.lastWorkNs.store(0);
            s.lastTakenCheckNs = 0;
            s.noteBytesTaken();
            EXPECT_EQ(s.lastWorkNs.load() != 0, r.work);
        }
    }
}

// Without a window, reading counts once per 256 KiB that the client's
// system took in; a link that cannot tell shows nothing, and checks come at
// most every 250 ms.
TEST(ClientWork, EachQuarterMebibyteTakenInCountsOnce) {
    SessionRig rig;
    RfbProtocol& s = *rig.session;
    const auto takenShowsWork = [&](long long taken) {
        rig.link->setTakenBytes(taken);
        s.lastWorkNs.store(0);
        s.lastTakenCheckNs = 0;
        s.noteBytesTaken();
        return s.lastWorkNs.load() != 0;
    };
    constexpr long long KStep = RfbProtocol::KWorkTakenBytes;
    EXPECT_FALSE(takenShowsWork(-1));
    EXPECT_FALSE(takenShowsWork(KStep - 1));
    EXPECT_TRUE(takenShowsWork(KStep));
    EXPECT_FALSE(takenShowsWork(KStep + KStep / 2));
    EXPECT_TRUE(takenShowsWork(2 * KStep));

    // Within 250 ms of a check the link is not asked again.
    rig.link->setTakenBytes(10 * KStep);
    s.lastWorkNs.store(0);
    s.lastTakenCheckNs = RfbProtocol::steadyClockNs();
    s.noteBytesTaken();
    EXPECT_EQ(s.lastWorkNs.load(), 0);
}

}  // namespace
}  // namespace Tavro
