// The engine's client of the default-input helper, and the controller over
// it, against helper programs of
// the test's own: small shell scripts named VyAudioDefaultHelper in a private
// folder that answer as a helper would (or fail to), log their arguments,
// count their starts and record the commands they read. The in-process
// repair is replaced by a recorder of the process ids it is asked about.
#include "engine/audio/MacDefaultInput.h"
#include "engine/audio/MacDefaultInputController.h"
#include "tests/support/ProcessHome.h"

#include <QCoreApplication>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& done, milliseconds limit = milliseconds(5000)) {
    const auto deadline = steady_clock::now() + limit;
    while (!done()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the in-process repair was asked, and on which thread.
struct RecoverLog {
    std::mutex mutex;
    std::vector<int64_t> pids;
    std::vector<std::thread::id> threads;
    int result = 0;

    MacDefaultInput::Recover function() {
        return [this](int64_t pid) {
            std::lock_guard<std::mutex> guard(mutex);
            pids.push_back(pid);
            threads.push_back(std::this_thread::get_id());
            return result;
        };
    }
    std::vector<int64_t> calls() {
        std::lock_guard<std::mutex> guard(mutex);
        return pids;
    }
};

// READY, then commands one a line into "commands" until "release" or the
// end of input, after which it prints final (when not empty) and ends.
std::string serving(const std::string& ready, const std::string& final) {
    const std::string finish = final.empty() ? "exit 0" : "echo " + final + "; exit 0";
    return "echo '" + ready +
           "'\n"
           "while IFS= read -r line; do\n"
           "  if [ \"$line\" = release ]; then " +
           finish +
           "; fi\n"
           "  echo \"$line\" >> \"$d/commands\"\n"
           "done\n" +
           finish;
}

// A folder holding one fake helper script; removed with the fixture.
class FakeHelper : public ::testing::Test {
protected:
    // The client's thread runs an event loop, which needs the application
    // object; it lives until the process ends.
    static void SetUpTestSuite() {
        testing::processHome("default-input-client");
        static int argc = 1;
        static char name[] = "default-input-test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fake-helper-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        mDir = pattern;
    }
    void TearDown() override {
        mClient.reset();  // ends a helper that still runs
        std::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    // The script: logs its arguments, counts its starts, then runs body.
    void writeHelper(const std::string& body) {
        const fs::path path = mDir / "VyAudioDefaultHelper";
        std::ofstream out(path);
        out << "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "echo \"$*\" >> \"$d/args\"\n"
               "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$d/count\"\n"
            << body << "\n";
        out.close();
        fs::permissions(path, fs::perms::owner_all);
    }

    MacDefaultInput& client() {
        if (!mClient)
            mClient = std::make_unique<MacDefaultInput>(
                QString::fromStdString((mDir / "VyAudioDefaultHelper").string()), mRecover.function());
        return *mClient;
    }

    std::string args() { return readFile(mDir / "args"); }
    std::string commands() { return readFile(mDir / "commands"); }

    fs::path mDir;
    RecoverLog mRecover;
    std::unique_ptr<MacDefaultInput> mClient;
};

// The helper's first reply decides the claim.
struct ReplyCase {
    const char* name;
    std::string script;
    bool claimed;
    std::string message;  // for a failed claim: the message, or its start
    std::string status;
    bool repaired;  // the in-process repair ran
};

const std::string KSelected = "Orvane Microphone is selected for apps and Dictation";
const std::string KNoDictation = "Orvane Microphone is the default; Dictation routing is unavailable";
const std::string KStopped = "The default-microphone helper stopped unexpectedly";

class HelperReply : public FakeHelper, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(HelperReply, DecidesTheClaimAndTheSentence) {
    const ReplyCase& c = GetParam();
    if (!c.script.empty()) writeHelper(c.script);
    std::string message;
    EXPECT_EQ(client().claim(&message), c.claimed);
    EXPECT_EQ(message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(client().claimed(), c.claimed);
    EXPECT_EQ(client().state(), c.claimed ? MacDefaultInput::KClaimed : MacDefaultInput::KHelperFailed);
    EXPECT_EQ(client().status(), c.status);
    EXPECT_EQ(mRecover.calls().size(), c.repaired ? 1u : 0u);
    if (!c.claimed) {
        EXPECT_EQ(client().programPid(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HelperReply,
    ::testing::Values(
        ReplyCase{"ReadyWithDictation", serving("READY DICTATION=1", "RELEASED"), true, "", KSelected, false},
        ReplyCase{"BareReady", serving("READY", "RELEASED"), true, "", KSelected, false},
        ReplyCase{"ReadyWithoutDictation", serving("READY DICTATION=0", "RELEASED"), true, "", KNoDictation,
                  false},
        ReplyCase{"Error", "echo 'ERROR Orvane Microphone audio device is not installed'; exit 2", false,
                  "Orvane Microphone audio device is not installed", KStopped, true},
        ReplyCase{"Invalid", "echo 'HELLO'; exec sleep 30", false,
                  "invalid response from default-input helper", KStopped, true},
        ReplyCase{"ReadyPrefixOnly", "echo 'READYX'; exit 0", false,
                  "invalid response from default-input helper", KStopped, true},
        ReplyCase{"Silent", "exec sleep 30", false, "default-input helper did not respond", KStopped, true},
        ReplyCase{"Missing", "", false, "could not start default-input helper: ", KStopped, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The helper's final line at release sets the state; without one the
// in-process repair decides it.
struct FinalCase {
    const char* name;
    std::string final;
    int repairResult;
    int32_t state;
    std::string status;
};

class HelperFinalLine : public FakeHelper, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(HelperFinalLine, SetsTheStateAtRelease) {
    const FinalCase& c = GetParam();
    writeHelper(serving("READY DICTATION=1", c.final));
    mRecover.result = c.repairResult;
    ASSERT_TRUE(client().claim(nullptr));
    const int64_t pid = client().programPid();
    ASSERT_GT(pid, 0);
    client().release();
    EXPECT_EQ(client().state(), c.state);
    EXPECT_EQ(client().status(), c.status);
    EXPECT_FALSE(client().claimed());
    EXPECT_EQ(client().programPid(), 0);
    if (c.final.empty())
        EXPECT_EQ(mRecover.calls(), std::vector<int64_t>{pid});
    else
        EXPECT_TRUE(mRecover.calls().empty());
    EXPECT_EQ(commands(), "") << "release is read as a command, nothing else";
}

INSTANTIATE_TEST_SUITE_P(
    Finals, HelperFinalLine,
    ::testing::Values(FinalCase{"Released", "RELEASED", 0, MacDefaultInput::KIdle, ""},
                      FinalCase{"RestoredPrevious", "RESTORED_PREVIOUS", 0,
                                MacDefaultInput::KRestoredPrevious, "The previous microphone was restored"},
                      FinalCase{"RestoredFallback", "RESTORED_FALLBACK", 0,
                                MacDefaultInput::KRestoredFallback,
                                "The previous microphone disappeared; macOS input fell back safely"},
                      FinalCase{"RestoreUnavailable", "RESTORE_UNAVAILABLE", 0,
                                MacDefaultInput::KRestoreUnavailable,
                                "No replacement microphone was available to restore"},
                      FinalCase{"NoFinalLineRepairedToFallback", "", 2, MacDefaultInput::KRestoredFallback,
                                "The previous microphone disappeared; macOS input fell back safely"},
                      FinalCase{"NoFinalLineNothingToRepair", "", 0, MacDefaultInput::KIdle, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeHelper, IdleClientHasAnEmptyStatus) {
    writeHelper(serving("READY", "RELEASED"));
    EXPECT_EQ(client().state(), MacDefaultInput::KIdle);
    EXPECT_EQ(client().status(), "");
    client().release();
    EXPECT_EQ(client().status(), "");
    EXPECT_TRUE(mRecover.calls().empty()) << "no helper, nothing to repair";
}

TEST_F(FakeHelper, SecondClaimKeepsTheRunningHelper) {
    writeHelper(serving("READY DICTATION=1", "RELEASED"));
    ASSERT_TRUE(client().claim(nullptr));
    const int64_t pid = client().programPid();
    EXPECT_TRUE(client().claim(nullptr));
    EXPECT_EQ(client().starts(), 1u);
    EXPECT_EQ(client().programPid(), pid);
}

// A helper that restores by itself and ends: its state stays, release
// repairs nothing and no new helper starts.
TEST_F(FakeHelper, HelperThatRestoresByItselfIsNotRestarted) {
    writeHelper("echo 'READY DICTATION=1'; echo RESTORED_PREVIOUS; exit 0");
    ASSERT_TRUE(client().claim(nullptr));
    ASSERT_TRUE(waitFor([&] { return !client().claimed(); }));
    EXPECT_EQ(client().state(), MacDefaultInput::KRestoredPrevious);
    client().release();
    EXPECT_EQ(client().state(), MacDefaultInput::KRestoredPrevious);
    EXPECT_TRUE(mRecover.calls().empty());
    EXPECT_EQ(client().starts(), 1u);
}

// Dictation reports after READY change the sentence while claimed.
TEST_F(FakeHelper, DictationLinesChangeTheSentence) {
    writeHelper("echo 'READY DICTATION=1'; echo DICTATION_OVERRIDE\n" + serving("", "RELEASED"));
    ASSERT_TRUE(client().claim(nullptr));
    ASSERT_TRUE(waitFor([&] { return client().status() == KNoDictation; })) << client().status();
}

// Claimed from a short-lived thread; the helper is then killed. The client's
// own thread notices, repairs what the dead helper left (its pid) and starts
// a new helper that claims again.
TEST_F(FakeHelper, KilledHelperIsRepairedAndRestartedOnTheClientsThread) {
    writeHelper(serving("READY DICTATION=1", "RELEASED"));
    bool claimed = false;
    std::thread([&] { claimed = client().claim(nullptr); }).join();
    ASSERT_TRUE(claimed);
    const int64_t first = client().programPid();
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
    ASSERT_TRUE(
        waitFor([&] { return client().starts() == 2 && client().state() == MacDefaultInput::KClaimed; }));
    EXPECT_TRUE(client().claimed());
    EXPECT_NE(client().programPid(), first);
    EXPECT_EQ(mRecover.calls(), std::vector<int64_t>{first});
    std::lock_guard<std::mutex> guard(mRecover.mutex);
    EXPECT_NE(mRecover.threads.at(0), std::this_thread::get_id()) << "repairs run on the client's thread";
}

// Helpers that die right after READY: the first restart is immediate, the
// next ones wait 1 s, then 2 s, while the state shows the failure. A
// helper that then stays claims again.
TEST_F(FakeHelper, HelpersDyingAfterReadyRestartWithGrowingDelays) {
    writeHelper("echo 'READY DICTATION=1'\nif [ $n -le 3 ]; then exit 1; fi\n" + serving("", "RELEASED"));
    std::vector<steady_clock::time_point> startedAt;
    const auto watchStart = [&](uint64_t count) {
        const bool seen = waitFor([&] { return client().starts() >= count; }, milliseconds(6000));
        startedAt.push_back(steady_clock::now());
        return seen;
    };
    ASSERT_TRUE(client().claim(nullptr));
    startedAt.push_back(steady_clock::now());
    ASSERT_TRUE(watchStart(2));
    ASSERT_TRUE(waitFor([&] { return client().state() == MacDefaultInput::KHelperFailed; }));
    EXPECT_EQ(client().status(), KStopped);
    EXPECT_EQ(client().starts(), 2u) << "the second restart waits";
    ASSERT_TRUE(watchStart(3));
    ASSERT_TRUE(watchStart(4));
    ASSERT_TRUE(waitFor([&] { return client().state() == MacDefaultInput::KClaimed; }));
    EXPECT_LT(startedAt[1] - startedAt[0], milliseconds(900));
    EXPECT_GE(startedAt[2] - startedAt[1], milliseconds(900));
    EXPECT_GE(startedAt[3] - startedAt[2], milliseconds(1900));
    EXPECT_EQ(client().starts(), 4u);
}

// A helper that crashes right after READY forever: the starts in a window
// stay bounded (at most 1 + 1 + one per doubling delay).
TEST_F(FakeHelper, CrashingHelperStartsAreBoundedAndReleaseStopsThem) {
    writeHelper("echo 'READY DICTATION=1'; exit 1");
    ASSERT_TRUE(client().claim(nullptr));
    const auto begin = steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return client().starts() >= 3; }));
    EXPECT_GE(steady_clock::now() - begin, milliseconds(900));
    EXPECT_LE(client().starts(), 3u);
    client().release();
    EXPECT_FALSE(client().claimed());
}

TEST_F(FakeHelper, PolicyGoesToTheRunningHelper) {
    writeHelper(serving("READY DICTATION=1", "RELEASED"));
    ASSERT_TRUE(client().claim(nullptr));
    client().setPolicy(MacDefaultInput::KeepSelected);
    ASSERT_TRUE(waitFor([&] { return commands() == "policy 1\n"; })) << commands();
    client().setPolicy(MacDefaultInput::FollowUser);
    ASSERT_TRUE(waitFor([&] { return commands() == "policy 1\npolicy 0\n"; })) << commands();
    EXPECT_EQ(client().starts(), 1u);
    EXPECT_EQ(args(), "\n");
}

// The person picked another input and the helper gave way: the state says
// so; switching to keep-selected then starts a helper with --keep-selected,
// whether or not the end was noticed before.
TEST_F(FakeHelper, KeepSelectedAfterAnOverrideStartsAKeepingHelper) {
    writeHelper("if [ \"$1\" = --keep-selected ]; then\n" + serving("READY DICTATION=1", "RELEASED") +
                "\nfi\necho 'READY DICTATION=1'; echo USER_OVERRIDE; echo RELEASED; exit 0");
    ASSERT_TRUE(client().claim(nullptr));
    // The helper's end is seen before the policy changes.
    ASSERT_TRUE(waitFor([&] { return !client().claimed(); }));
    EXPECT_EQ(client().state(), MacDefaultInput::KUserOverride);
    EXPECT_EQ(client().status(), "You selected another microphone; Tavro respected that choice");
    EXPECT_EQ(client().starts(), 1u) << "a helper that wrote a final line is not restarted";
    client().setPolicy(MacDefaultInput::KeepSelected);
    EXPECT_EQ(client().state(), MacDefaultInput::KClaimed);
    EXPECT_EQ(args(), "\n--keep-selected\n");
}

TEST_F(FakeHelper, KeepSelectedStartsWithTheOption) {
    writeHelper(serving("READY DICTATION=1", "RELEASED"));
    client().setPolicy(MacDefaultInput::KeepSelected);
    EXPECT_EQ(client().starts(), 0u) << "no claim in force, nothing starts";
    ASSERT_TRUE(client().claim(nullptr));
    EXPECT_EQ(args(), "--keep-selected\n");
}

TEST_F(FakeHelper, RecoverRepairsAnyDeadOwner) {
    writeHelper(serving("READY", "RELEASED"));
    mRecover.result = 1;
    client().recover();
    EXPECT_EQ(mRecover.calls(), std::vector<int64_t>{0});
    EXPECT_EQ(client().state(), MacDefaultInput::KRestoredPrevious);
    mRecover.result = 0;
    client().recover();
    EXPECT_EQ(client().state(), MacDefaultInput::KRestoredPrevious) << "nothing done leaves the state";
}

// The controller over the client: epoch checks and the status it reports.
const std::string KIdentityText = "macOS default input identity does not match Orvane Microphone";

VirtualMicEndpointIdentity endpoint(uint8_t kind, const std::string& uid) {
    VirtualMicEndpointIdentity e;
    e.kind = kind;
    e.uid = uid;
    return e;
}

struct IdentityCase {
    const char* name;
    VirtualMicEndpointIdentity endpoint;
    uint64_t epoch;
};

class ControllerIdentity : public FakeHelper, public ::testing::WithParamInterface<IdentityCase> {};

// A refused identity never reaches the helper; with the client idle (empty
// sentence) the failure text is the detail.
TEST_P(ControllerIdentity, RefusesWithoutStartingTheHelper) {
    writeHelper(serving("READY DICTATION=1", "RELEASED"));
    MacDefaultInputController controller(client());
    std::string error;
    EXPECT_FALSE(controller.claim(GetParam().endpoint, GetParam().epoch, &error));
    EXPECT_EQ(error, KIdentityText);
    EXPECT_EQ(client().starts(), 0u);
    const DefaultInputStatus s = controller.status();
    EXPECT_EQ(s.state, uint8_t(DefaultInputState::NotSelected));
    EXPECT_EQ(s.control, IDefaultInputController::KClaimable);
    EXPECT_EQ(s.roleMask, 0u);
    EXPECT_EQ(s.knownRoleMask, 7u);
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.detail, KIdentityText);
    EXPECT_FALSE(controller.poll(GetParam().epoch));
}

INSTANTIATE_TEST_SUITE_P(
    Identities, ControllerIdentity,
    ::testing::Values(IdentityCase{"EpochZero", endpoint(1, "com.halvenworks.tavro.remote-mic"), 0},
                      IdentityCase{"OtherUid", endpoint(1, "com.halvenworks.tavro.remote-mic2"), 5},
                      IdentityCase{"OtherKind", endpoint(3, "com.halvenworks.tavro.remote-mic"), 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Claimed for epoch 5; a stale release is ignored; the claim moves to epoch
// 6, after which only 6 polls and releases it.
TEST_F(FakeHelper, ControllerFollowsTheWriterEpoch) {
    writeHelper(serving("READY DICTATION=1", "RESTORED_PREVIOUS"));
    MacDefaultInputController controller(client());
    const VirtualMicEndpointIdentity mic = endpoint(1, "com.halvenworks.tavro.remote-mic");
    ASSERT_TRUE(controller.claim(mic, 5, nullptr));
    DefaultInputStatus s = controller.status();
    EXPECT_EQ(s.state, uint8_t(DefaultInputState::Claimed));
    EXPECT_EQ(s.roleMask, 7u);
    EXPECT_EQ(s.detail, KSelected);
    EXPECT_TRUE(controller.poll(5));

    controller.release(4);
    controller.release(0);
    EXPECT_TRUE(client().claimed()) << "a stale release leaves the claim";

    EXPECT_FALSE(controller.updateWriterEpoch(4, 6));
    EXPECT_FALSE(controller.updateWriterEpoch(5, 0));
    ASSERT_TRUE(controller.updateWriterEpoch(5, 6));
    EXPECT_FALSE(controller.poll(5));
    EXPECT_TRUE(controller.poll(6));
    controller.release(5);
    EXPECT_TRUE(client().claimed());

    controller.release(6);
    EXPECT_FALSE(client().claimed());
    s = controller.status();
    EXPECT_EQ(s.state, uint8_t(DefaultInputState::Restored));
    EXPECT_EQ(s.roleMask, 0u);
    EXPECT_EQ(s.detail, "The previous microphone was restored");
    EXPECT_EQ(s.failures, 0u);
}

// A failed claim counts; the helper's failure sentence is the detail, and a
// later successful claim clears the remembered error but not the count.
TEST_F(FakeHelper, ControllerCountsFailedClaims) {
    writeHelper("if [ $n -eq 1 ]; then echo 'ERROR macOS refused to select Orvane Microphone'; exit 2; fi\n" +
                serving("READY DICTATION=0", "RELEASED"));
    MacDefaultInputController controller(client());
    const VirtualMicEndpointIdentity mic = endpoint(1, "com.halvenworks.tavro.remote-mic");
    std::string error;
    EXPECT_FALSE(controller.claim(mic, 7, &error));
    EXPECT_EQ(error, "macOS refused to select Orvane Microphone");
    DefaultInputStatus s = controller.status();
    EXPECT_EQ(s.state, uint8_t(DefaultInputState::Faulted));
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.detail, KStopped);
    controller.release(7);
    EXPECT_EQ(client().starts(), 1u);

    ASSERT_TRUE(controller.claim(mic, 8, &error));
    s = controller.status();
    EXPECT_EQ(s.state, uint8_t(DefaultInputState::Claimed));
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.detail, KNoDictation);
    controller.release(8);
    s = controller.status();
    EXPECT_EQ(s.state, uint8_t(DefaultInputState::NotSelected));
    EXPECT_EQ(s.detail, "") << "released: no sentence and no error left";
}

}  // namespace
}  // namespace Tavro
