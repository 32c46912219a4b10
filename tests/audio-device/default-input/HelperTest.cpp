// The built VyAudioDefaultHelper on real pipes against the simulated Mac:
// its first line, the person's choices under both policies, every way of
// ending it, its command lines, recovery, and bounded input.
#include "tests/audio-device/default-input/DefaultInputWorld.h"
#include "tests/audio-device/default-input/HelperProcess.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>

namespace Tavro::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Sanitizer builds hold freed memory back for a while, so peak memory says
// nothing about the helper there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool KPeakMemoryMeans = false;
#else
constexpr bool KPeakMemoryMeans = true;
#endif

// The peer's limit for the first line.
constexpr auto KFirstLine = 2000ms;
constexpr auto KLater = 3000ms;

// Spins until done() holds or the deadline passes; answers done().
bool within(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        ::usleep(1000);
    }
    return true;
}

class HelperTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world.ok()); }

    // Starts the helper and expects its READY line in time.
    std::unique_ptr<HelperProcess> startClaimed(const Strings& args = {}) {
        auto helper = std::make_unique<HelperProcess>(TAVRO_DEFAULT_HELPER_PATH, args);
        const auto line = helper->readLine(KFirstLine);
        EXPECT_EQ(line.value_or("(nothing)"), "READY DICTATION=1");
        EXPECT_LT(std::chrono::steady_clock::now() - helper->started(), KFirstLine);
        return helper;
    }
    void expectRestored() {
        EXPECT_EQ(world.defaultInput(), KUsbMic);
        EXPECT_EQ(world.dictation(), usbDictation());
        EXPECT_FALSE(world.journalExists());
    }

    DefaultInputWorld world;
};

struct Ending {
    const char* name;
    std::function<void(HelperProcess&)> end;
};

std::ostream& operator<<(std::ostream& os, const Ending& c) {
    return os << c.name;
}

const Ending KEndings[] = {
    {"ReleaseLine",
     [](HelperProcess& h) {
         h.send("release\n");
         h.closeInput();
     }},
    {"InputClosed", [](HelperProcess& h) { h.closeInput(); }},
    {"Sigterm", [](HelperProcess& h) { h.signal(SIGTERM); }},
    {"Sigint", [](HelperProcess& h) { h.signal(SIGINT); }},
};

class HelperEnds : public HelperTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(HelperEnds, WithOneFinalLineAndTheChoicesRestored) {
    auto helper = startClaimed();
    EXPECT_EQ(world.defaultInput(), KVirtualMic);
    EXPECT_EQ(world.dictation(), MacDictationInput::orvane());
    EXPECT_EQ(journalObject()["pid"].toInt(), helper->pid());

    GetParam().end(*helper);
    EXPECT_EQ(helper->restOfOutput(KLater), Strings{"RESTORED_PREVIOUS"});
    EXPECT_EQ(helper->waitExit(KLater), 0);
    expectRestored();
}

INSTANTIATE_TEST_SUITE_P(Helper, HelperEnds, ::testing::ValuesIn(KEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperTest, KeepSelectedUndoesThePersonsChangeAtTheNextPoll) {
    auto helper = startClaimed({"--keep-selected"});
    platform::audio::sim::setDefaultInput(KBuiltInMic);
    EXPECT_TRUE(within(KLater, [] { return DefaultInputWorld::defaultInput() == KVirtualMic; }));
    helper->send("release\n");
    EXPECT_EQ(helper->restOfOutput(KLater), Strings{"RESTORED_PREVIOUS"}) << "no USER_OVERRIDE";
    EXPECT_EQ(helper->waitExit(KLater), 0);
    expectRestored();
}

TEST_F(HelperTest, YieldingReportsTheOverrideAndLeavesThePersonsDevice) {
    auto helper = startClaimed();
    platform::audio::sim::setDefaultInput(KBuiltInMic);
    EXPECT_EQ(helper->restOfOutput(KLater), (Strings{"USER_OVERRIDE", "RELEASED"}));
    EXPECT_EQ(helper->waitExit(KLater), 0);
    EXPECT_EQ(world.defaultInput(), KBuiltInMic);
    EXPECT_EQ(world.dictation(), usbDictation());
    EXPECT_FALSE(world.journalExists());
}

TEST_F(HelperTest, ReportsThePersonsDictationChoice) {
    auto helper = startClaimed();
    MacDictationInput().apply(MacDictationInput::automatic());
    EXPECT_EQ(helper->readLine(KLater).value_or("(nothing)"), "DICTATION_OVERRIDE");
    helper->send("release\n");
    EXPECT_EQ(helper->restOfOutput(KLater), Strings{"RESTORED_PREVIOUS"});
    EXPECT_EQ(world.dictation(), MacDictationInput::automatic());
}

struct PolicyLines {
    const char* name;
    Strings args;
    const char* input;  // written in one piece
    int journalPolicy;
};

std::ostream& operator<<(std::ostream& os, const PolicyLines& c) {
    return os << c.name;
}

// The selection at release is refused, so the journal stays and shows the
// policy the helper held when it released.
const PolicyLines KPolicyLines[] = {
    {"PolicyBeforeReleaseIsTaken", {}, "policy 1\nrelease\n", 1},
    {"PolicyAfterReleaseIsIgnored", {"--keep-selected"}, "release\npolicy 0\n", 1},
    {"CarriageReturnMatchesNothing", {}, "policy 1\r\nrelease\n", 0},
};

class HelperPolicy : public HelperTest, public ::testing::WithParamInterface<PolicyLines> {};

TEST_P(HelperPolicy, LinesOfOneWriteRunInOrderUpToRelease) {
    auto helper = startClaimed(GetParam().args);
    world.failDefaultInput("set", int32_t(platform::audio::KIllegalOperation));
    helper->send(GetParam().input);
    EXPECT_EQ(helper->restOfOutput(KLater), Strings{"RESTORE_UNAVAILABLE"});
    EXPECT_EQ(helper->waitExit(KLater), 0);
    ASSERT_TRUE(world.journalExists());
    EXPECT_EQ(journalObject()["policy"].toInt(), GetParam().journalPolicy);
}

INSTANTIATE_TEST_SUITE_P(Helper, HelperPolicy, ::testing::ValuesIn(KPolicyLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperTest, MissingVirtualMicGivesTheErrorLineAndExitTwo) {
    world.setDevices(standardDevices(false), KUsbMic);
    HelperProcess helper(TAVRO_DEFAULT_HELPER_PATH, {"--keep-selected"});
    EXPECT_EQ(helper.restOfOutput(KFirstLine),
              Strings{"ERROR Orvane Microphone audio device is not installed"});
    EXPECT_EQ(helper.waitExit(KLater), 2);
    EXPECT_FALSE(world.journalExists());
    EXPECT_EQ(world.defaultInput(), KUsbMic);
}

struct RecoverRun {
    const char* name;
    std::function<pid_t()> owner;
    bool restored;
};

std::ostream& operator<<(std::ostream& os, const RecoverRun& c) {
    return os << c.name;
}

const RecoverRun KRecoverRuns[] = {
    {"LiveOwnerChangesNothing", [] { return ::getpid(); }, false},
    {"DeadOwnerIsUndone", [] { return DefaultInputWorld::deadPid(); }, true},
};

class HelperRecover : public HelperTest, public ::testing::WithParamInterface<RecoverRun> {};

TEST_P(HelperRecover, PrintsNothingAndExitsZero) {
    world.setDevices(standardDevices(), KVirtualMic);
    MacDictationInput().selectOrvane();
    world.writeJournal(DefaultInputWorld::claimJournal(GetParam().owner(), KUsbMicUid));
    const std::string journal = world.journalText();

    HelperProcess helper(TAVRO_DEFAULT_HELPER_PATH, {"--keep-selected", "--recover"});
    EXPECT_EQ(helper.restOfOutput(KLater), Strings{});
    EXPECT_EQ(helper.waitExit(KLater), 0);
    if (GetParam().restored) {
        expectRestored();
    } else {
        EXPECT_EQ(world.defaultInput(), KVirtualMic);
        EXPECT_EQ(world.dictation(), MacDictationInput::orvane());
        EXPECT_EQ(world.journalText(), journal);
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, HelperRecover, ::testing::ValuesIn(KRecoverRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that sends a mebibyte without a newline: the helper keeps at most
// 64 KiB of it, drops the whole line up to its newline, and still obeys
// what follows.
TEST_F(HelperTest, OverLongLineIsDroppedWithBoundedMemory) {
    auto helper = startClaimed();
    const long before = helper->statusKiB("VmHWM");
    ASSERT_GT(before, 0);

    // The tail of the long line is not a line of its own, also when the
    // junk before it is a whole number of (64 KiB + 1)-byte runs, where a
    // reader that only started its buffer afresh would see "release" alone.
    ASSERT_TRUE(helper->send(std::string(16 * (64 * 1024 + 1), 'x') + "release"));
    ASSERT_TRUE(helper->send("\npolicy 1\n"));
    EXPECT_TRUE(within(5s, [] { return journalObject()["policy"].toInt() == 1; }));
    const long after = helper->statusKiB("VmHWM");
    if (KPeakMemoryMeans)
        EXPECT_LT(after - before, 512) << "peak memory grew from " << before << " KiB to " << after << " KiB";

    helper->send("release\n");
    EXPECT_EQ(helper->restOfOutput(KLater), Strings{"RESTORED_PREVIOUS"});
    EXPECT_EQ(helper->waitExit(KLater), 0);
    expectRestored();
}

}  // namespace
}  // namespace Tavro::testing
