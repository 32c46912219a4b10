// What counts as a client's work (the mark the server's admission weighs
// when every place is taken): input that changed something, and whole
// updates the client took in; never what anyone can send for free, a key
// the computer has no key for, a pointer back where it just was, or bytes a
// system holds unread.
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

ClientBytes gesture(uint8_t kind, uint8_t phase, int32_t first, int32_t second) {
    return ClientBytes().u8(248).u8(kind).u8(phase).u8(0).u8(0).s32(first).s32(second);
}

// Input that reaches the computer but shows the person nothing is no work
// either, nor input the person sees (what takes the tablet's role): a
// modifier or a lock key pressed alone, the pointer pushed further beyond
// the screen's edge, where the computer holds it, and gesture steps that
// move nothing. A key pressed with the modifiers, the pointer along the
// edge and a step that scrolls do count.
TEST(ClientWork, InputThatShowsNothingIsNoWork) {
    GlobalsGuard guard;
    SessionRig rig;
    rig.session->frameSize = Size{320, 240};
    constexpr uint8_t KScroll = 0, KSingle = 4, KBegin = 0, KChange = 1, KEnd = 2;
    const std::vector<Step> steps = {
        {"ShiftPressedAlone", key(false, true, 0xFFE1), false},
        {"ControlRPressedToo", key(false, true, 0xFFE4), false},
        {"ShiftPressedAgainRepeatsNothing", key(false, true, 0xFFE1), false},
        {"ALetterWithThem", key(false, true, 0x61), true},
        {"TheLetterReleased", key(false, false, 0x61), true},
        {"ShiftReleased", key(false, false, 0xFFE1), false},
        {"ControlRReleased", key(false, false, 0xFFE4), false},
        {"CapsLockTapped", key(false, true, 0xFFE5), false},
        {"CapsLockReleased", key(false, false, 0xFFE5), false},
        {"PointerInside", pointer(false, 0, 100, 100), true},
        {"PointerOffTheRightEdge", pointer(false, 0, 5000, 100), true},
        {"FurtherOffTheEdge", pointer(false, 0, 6000, 100), false},
        {"AlongTheEdgeOffTheScreen", pointer(false, 0, 6000, 200), true},
        {"ScrollBeginOfZeros", gesture(KScroll, KBegin, 0, 0), false},
        {"ChangeOfZeros", gesture(KScroll, KChange, 0, 0), false},
        {"ChangeThatScrolls", gesture(KScroll, KChange, 0, 5), true},
        {"TheScrollsEnd", gesture(KScroll, KEnd, 0, 0), false},
        {"TheSingleGestureEvent", gesture(KSingle, KBegin, 0, 0), true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        rig.session->lastWorkNs.store(0);
        rig.session->lastInputNs.store(0);
        rig.feed(step.message);
        ASSERT_EQ(rig.pump(), 1);
        EXPECT_EQ(rig.session->lastWorkNs.load() != 0, step.work);
        EXPECT_EQ(rig.session->lastInputNs.load() != 0, step.work);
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

// What two clients' systems reported to the session's side on Linux over
// loopback (an update of 300 KiB every 2 s, or every 1 s to the reader), and
// a reader whose system grows its window as it reads, which the bound must
// not hold back. Each sample: the updates sent so far (KUpdate bytes each),
// the bytes acknowledged, the window offered, and how many updates then
// count as taken in.
struct Sample {
    int updates;
    long long acknowledged, window;
    int taken;
};

struct ReadingCase {
    const char* name;
    std::vector<Sample> samples;
};

void PrintTo(const ReadingCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr long long KUpdate = 307200;

const ReadingCase KReadingCases[] = {
    // An 8 MiB receive buffer never read: its window grows while the first
    // updates come, then shrinks by each update it holds until it is full.
    {"EightMebibyteBufferNeverRead",
     {{0, 0, 4191744, 0},
      {1, 307200, 4783744, 0},
      {4, 1228800, 6748160, 0},
      {13, 3993600, 4297984, 0},
      {25, 7438283, 885504, 0},
      {28, 8325504, 0, 0}}},
    // The system's own buffer, never read.
    {"DefaultBufferNeverRead", {{0, 0, 65536, 0}, {1, 128000, 0, 0}, {3, 128000, 0, 0}}},
    // A reader: each update counts once it is in.
    {"Reader",
     {{0, 0, 65536, 0},
      {2, 372683, 346112, 1},
      {3, 921600, 614400, 2},
      {4, 1228800, 1200128, 1},
      {5, 1490732, 1397760, 0},
      {6, 1843200, 1224704, 2},
      // Behind for a moment: its buffer still holds most of the last update.
      {7, 2150400, 40960, 0},
      {7, 2150400, 1224704, 1}}},
    // A reader whose window grows with its reading to 32 MiB, far more than
    // it ever takes in at once: every update it takes in counts.
    {"ReaderWhoseWindowGrows",
     {{0, 0, 65536, 0},
      {2, 2 * KUpdate, 6 << 20, 2},
      {3, 3 * KUpdate, 13 << 20, 1},
      {5, 5 * KUpdate, 32 << 20, 2},
      {6, 5 * KUpdate + 1024, 32 << 20, 0},
      {6, 6 * KUpdate, 32 << 20, 1}}},
};

class ReadingCredits : public ::testing::TestWithParam<ReadingCase> {};

INSTANTIATE_TEST_SUITE_P(Clients, ReadingCredits, ::testing::ValuesIn(KReadingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ReadingCredits, CountWholeUpdatesThatTheClientTookIn) {
    ReadingCredit credit;
    int noted = 0;
    for (const Sample& sample : GetParam().samples) {
        SCOPED_TRACE(sample.acknowledged);
        for (; noted < sample.updates; ++noted)
            credit.noteUpdate((noted + 1) * KUpdate, KUpdate);
        EXPECT_EQ(credit.sample(sample.acknowledged, sample.window), sample.taken * KUpdate);
    }
}

// Without a window the acknowledged bytes count as they are; a link that
// cannot tell shows nothing; an update counts only whole.
TEST(ReadingCredit, WithoutAWindowWholeAcknowledgedUpdatesCount) {
    ReadingCredit credit;
    credit.noteUpdate(1000, 1000);
    credit.noteUpdate(3000, 2000);
    EXPECT_EQ(credit.sample(-1, -1), 0);
    EXPECT_EQ(credit.sample(2999, -1), 1000);
    EXPECT_EQ(credit.sample(2999, -1), 0);
    EXPECT_EQ(credit.sample(3000, -1), 2000);
    EXPECT_EQ(credit.waiting(), 0);
}

// More updates waiting than it keeps: the oldest are kept together and
// count once the later one's end is in, so none is lost and none counts early.
TEST(ReadingCredit, UpdatesBeyondWhatItKeepsCountTogether) {
    ReadingCredit credit;
    const int updates = ReadingCredit::KSpans + 3;
    for (int i = 1; i <= updates; ++i)
        credit.noteUpdate(100LL * i, 100);
    EXPECT_EQ(credit.waiting(), ReadingCredit::KSpans);
    EXPECT_EQ(credit.sample(399, -1), 0);
    EXPECT_EQ(credit.sample(400, -1), 400);
    EXPECT_EQ(credit.sample(100LL * updates, -1), 100LL * (updates - 4));
}

// The session turns whole updates taken in into work, once per 256 KiB, and
// asks the link at most every 250 ms.
TEST(ClientWork, EachQuarterMebibyteOfUpdatesTakenInCountsOnce) {
    SessionRig rig;
    RfbProtocol& s = *rig.session;
    constexpr long long KStep = RfbProtocol::KWorkTakenBytes;
    for (int i = 1; i <= 8; ++i)
        s.readingCredit.noteUpdate(i * KStep / 2, KStep / 2);
    const auto takenShowsWork = [&](long long taken) {
        rig.link->setTakenBytes(taken);
        s.lastWorkNs.store(0);
        s.lastTakenCheckNs = 0;
        s.noteBytesTaken();
        return s.lastWorkNs.load() != 0;
    };
    EXPECT_FALSE(takenShowsWork(-1));
    EXPECT_FALSE(takenShowsWork(KStep - 1));
    EXPECT_TRUE(takenShowsWork(KStep));
    EXPECT_FALSE(takenShowsWork(KStep + KStep / 2));
    EXPECT_TRUE(takenShowsWork(2 * KStep));

    // Within 250 ms of a check the link is not asked again.
    rig.link->setTakenBytes(4 * KStep);
    s.lastWorkNs.store(0);
    s.lastTakenCheckNs = RfbProtocol::steadyClockNs();
    s.noteBytesTaken();
    EXPECT_EQ(s.lastWorkNs.load(), 0);
}

}  // namespace
}  // namespace Tavro
