// The virtual display helper driver against fake helpers (small shell
// programs that answer on descriptor 3 as a test scripts them) and against
// the real TavroRes in a simulated display world.
#include "engine/base/Global.h"
#include "engine/mac/MacDisplay.h"
#include "platform/display/DisplaySim.h"
#include "platform/world/Json.h"
#include "platform/world/World.h"
#include "shared/DisplayTraceLog.h"
#include "tests/platform/OwnWorld.h"
#include "tests/support/LaptopDisplays.h"
#include "tests/support/ProcessHome.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Drives MacDisplay through start, submit, pollStatus and stop, and compares its status, its
// printed lines and its capture target with what the helper was told to answer. The fake fixture
// writes a shell script and an answer file into a private folder; both must be there before the
// driver starts, because starting sends "status" and reads the answer. Commands reach the script
// on its standard input and are logged to a file, and marker files tell a test when an answer has
// been written, so that one poll can be judged exactly. The world's time factor is shared state:
// tests that must sit out a time-out shrink it, and the fixture puts it back.
extern char** environ;

namespace Tavro {
namespace {

namespace fs = std::filesystem;
namespace dsim = platform::display::sim;

// Scales the simulated world's waits to a twentieth, so a wait of 15 s takes 0.75 s. waitFor below
// runs on the real clock and is not shortened by it.
constexpr double KTimeFactor = 0.05;

// The condition is tried before the deadline is looked at, so one that already holds succeeds even
// with a time-out of 0. It runs again about every 2 ms, and callers use that to do work in it,
// such as calling pollStatus.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A file that cannot be opened reads as an empty string, not as an error, so a test can wait on a
// log the helper has not created yet.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Runs args[0] as a path, without a PATH search, and returns -1 when it cannot be started. No file
// actions are given, so the child inherits each descriptor that is not close-on-exec;
// PipesAreNotInheritedByLaterChildren depends on that.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // posix_spawn wants pointers to mutable characters. The copy owns them and has to outlive the
    // call.
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// No such process, or a zombie that no one reaps (an orphan here).
bool gone(pid_t pid) {
    // Signal 0 delivers nothing; it just asks whether the process can be signalled. A zombie still
    // answers it, which is why the state is read next.
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is taken. The state letter is two places on: in "12 (sh) Z 1" the bracket is at index 6 and
    // the Z at 8.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Takes children of this process, since waitpid reaps no others.
void endChild(pid_t pid) {
    // spawn returns -1 on failure, and kill with -1 would signal every process this user may
    // signal; 0 would mean the test's own process group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A full acknowledgement with the 22 values of the current helper.
// mirror -1: mirrored exactly when enabled.
std::string ack22(uint64_t revision, bool enabled, int w, int h, int outcome = 3, int mirror = -1) {
    // For example, ack22(3, true, 1056, 789) gives "applied 3 1 1056 789 1 1 77 2 5 99 2 2
    // 60.000000 59.940000 uuid:AB mirror-target none 1920 1080 1 3 none". When disabled, the flags
    // and the two display ids 77 and 2 become 0, while the rest stays as it is.
    std::ostringstream a;
    a << "applied " << revision << ' ' << int(enabled) << ' ' << w << ' ' << h << ' ' << int(enabled) << ' '
      << (mirror < 0 ? int(enabled) : mirror) << ' ' << (enabled ? 77 : 0) << ' ' << (enabled ? 2 : 0)
      << " 5 99 2 2 60.000000 59.940000 uuid:AB mirror-target none 1920 1080 1 " << outcome << " none";
    return a.str();
}

// Holds one helper folder and at most one driver for a test. The usual order is writeFake,
// setStatusAck, then display().start() or a submit, which starts the helper itself.
class MacDisplayFake : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::processHome("tavro-macdisplay"); }

    void SetUp() override {
        ASSERT_TRUE(mWorld.ok());
        mDir = fs::path(mWorld.path()) / "helper";
        fs::create_directories(mDir);
        // Real waits, so a loaded machine never turns a slow answer into an
        // old helper; tests that wait for a time-out scale them down.
        platform::world::setTimeFactor(1);
    }
    void TearDown() override {
        // The driver goes first, so that its clean-up still runs under the time factor the test
        // chose.
        mDisplay.reset();
        platform::world::setTimeFactor(0);
    }

    // A fake helper: logs its arguments and every line it reads, answers
    // "status" with the first line of the file "status-ack" (when there is
    // one), runs onState for "state" lines (the line split into $1..$8)
    // and exits on "exit" or end of input. prelude runs first.
    void writeFake(const std::string& onState, const std::string& prelude = "") {
        // onState and prelude are pasted into the script as they stand and must be valid shell.
        // For "state 3 tray 1 1056 789 1 1" the split makes $2 the sequence, 3, and $8 the last
        // flag. The line is logged before it is answered, so a test that has seen the answer also
        // finds the line in "received". That log grows across restarts, while "args" is rewritten
        // by each start.
        const fs::path path = mDir / "TavroRes";
        std::ofstream out(path);
        out << "#!/bin/sh\n"
            << "dir=$(dirname \"$0\")\n"
            << "echo \"$@\" > \"$dir/args\"\n"
            << prelude << "\n"
            << "while IFS= read -r line; do\n"
            << "  echo \"$line\" >> \"$dir/received\"\n"
            << "  case \"$line\" in\n"
            << "    status) [ -f \"$dir/status-ack\" ] && cat \"$dir/status-ack\" >&3 ;;\n"
            << "    state*) set -- $line; " << onState << " ;;\n"
            << "    exit) exit 0 ;;\n"
            << "  esac\n"
            << "done\n";
        // Closing writes out the buffered script and gives up the writable handle; Linux refuses
        // to execute a file that is still open for writing.
        out.close();
        ::chmod(path.c_str(), 0755);
    }
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the driver starts. The script copies the whole file out, which lets
    // KAckCases send two lines in one answer. Callers supply the final line end.
    void setStatusAck(const std::string& lines) { std::ofstream(mDir / "status-ack") << lines; }
    // Made on first use, so a test can prepare the script first or put a driver with another path
    // into mDisplay. Later calls return the same driver until the test replaces it.
    MacDisplay& display() {
        if (!mDisplay) mDisplay = std::make_unique<MacDisplay>((mDir / "TavroRes").string(), pidPath());
        return *mDisplay;
    }
    std::string pidPath() const { return (mDir / "TavroRes.pid").string(); }
    std::string received() const { return readFile(mDir / "received"); }

    DisplayIntent request(uint64_t sequence, bool enabled, std::string origin = "tray") {
        DisplayIntent i;
        i.sequence = sequence;
        // The epoch is not part of the "state" line, so a 4 found later in a status must come from
        // the request the driver stored.
        i.epoch = 4;
        i.origin = std::move(origin);
        i.enabled = enabled;
        i.width = 1056;
        i.height = 789;
        return i;
    }

    tavro_test::OwnWorld mWorld{"tavro-macdisplay-world"};
    fs::path mDir;
    std::unique_ptr<MacDisplay> mDisplay;
};

// ---- Acknowledgement lines ---------------------------------------------------

struct AckCase {
    const char* name;
    // May hold two lines: one that must be skipped, then one that must be taken.
    const char* line;
    uint64_t revision;
    bool enabled;
    int32_t width;
    uint64_t generation;
    // Empty when the line is too short to carry it, and also when the helper sends the word
    // "none".
    std::string targetIdentity;
    int32_t targetModeWidth;
    int32_t outcome;
    std::string reason;
};

// Lines with 7, 8, 17, 20, 21 or 22 values after "applied" are taken, and fields a short line
// lacks stay 0 or empty. The form with 7 has no revision, so its first value is already the
// enabled flag. In the skip cases a second line with revision 99 follows, which shows which of the
// two was used. Outcome 7 is outside the known range and becomes 0, but its reason "x" is kept.
const AckCase KAckCases[] = {
    {"SevenValuesHaveNoRevision", "applied 1 1056 789 1 1 77 2", 0, true, 1056, 0, "", 0, 0, ""},
    {"EightValues", "applied 6 1 1056 789 1 1 77 2", 6, true, 1056, 0, "", 0, 0, ""},
    {"SeventeenValues", "applied 6 1 1056 789 1 1 77 2 5 99 2 2 60.0 59.94 uuid:AB mirror none", 6, true,
     1056, 5, "uuid:AB", 0, 0, ""},
    {"TwentyValues", "applied 6 1 1056 789 1 1 77 2 5 99 2 2 60.0 59.94 none mirror none 1920 1080 1", 6,
     true, 1056, 5, "", 1920, 0, ""},
    {"TwentyOneValues", "applied 6 1 1056 789 1 1 77 2 5 99 2 2 60.0 59.94 uuid:AB mirror none 1920 1080 1 4",
     6, true, 1056, 5, "uuid:AB", 1920, 4, ""},
    {"TwentyTwoValues",
     "applied 6 1 1056 789 1 1 77 2 5 99 2 2 60.0 59.94 uuid:AB mirror none 1920 1080 1 5 "
     "arrangement-mismatch",
     6, true, 1056, 5, "uuid:AB", 1920, 5, "arrangement-mismatch"},
    {"OutcomeSevenIsLeftIdle",
     "applied 6 1 1056 789 1 1 77 2 5 99 2 2 60.0 59.94 none none none 1920 1080 1 7 x", 6, true, 1056, 5, "",
     1920, 0, "x"},
    // Lines that are skipped: the next line is taken instead.
    {"NineValuesAreSkipped", "applied 6 1 1056 789 1 1 77 2 5\napplied 99 0 0 0 0 0 0 0", 99, false, 0, 0, "",
     0, 0, ""},
    {"SixteenValuesAreSkipped",
     "applied 6 1 1056 789 1 1 77 2 5 99 2 2 60.0 59.94 none mirror\napplied 99 0 0 0 0 0 0 0", 99, false, 0,
     0, "", 0, 0, ""},
    {"AValueThatDoesNotParseSkipsTheLine", "applied 6 1 1056 x789 1 1 77 2\napplied 99 0 0 0 0 0 0 0", 99,
     false, 0, 0, "", 0, 0, ""},
    {"OtherLinesAreSkipped", "applies 6 1 1056 789 1 1 77 2\napplied 99 0 0 0 0 0 0 0", 99, false, 0, 0, "",
     0, 0, ""},
};

class AckValues : public MacDisplayFake, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AckValues, ParseIntoTheStatus) {
    const AckCase& c = GetParam();
    writeFake("");
    setStatusAck(std::string(c.line) + "\n");
    // start() itself reads the answer to "status", so the parsed values are there without a poll.
    ASSERT_TRUE(display().start());
    ASSERT_TRUE(display().acknowledges());
    const DisplayStatus s = display().status();
    EXPECT_EQ(s.revision, c.revision);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.generation, c.generation);
    EXPECT_EQ(s.targetIdentity, c.targetIdentity);
    EXPECT_EQ(s.targetModeWidth, c.targetModeWidth);
    EXPECT_EQ(s.outcome, c.outcome);
    EXPECT_EQ(s.outcomeReason, c.reason);
    // The enabled rows also carry 1 as their HiDPI flag and the disabled ones 0, so 200 stands for
    // a HiDPI display and 100 for none.
    EXPECT_EQ(s.scale, c.enabled ? 200 : 100);
    // No request has been submitted here, and an enabled answer is then enough to make display 77
    // the capture target.
    EXPECT_EQ(display().virtualTarget().primary, !c.enabled);
    EXPECT_EQ(display().virtualTarget().displayId, c.enabled ? 77u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Lines, AckValues, ::testing::ValuesIn(KAckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Start, commands and acknowledgements --------------------------------------

TEST_F(MacDisplayFake, StartPassesTheStoredRequestAndPresetsThenSendsStatus) {
    writeFake("");
    setStatusAck(ack22(0, false, 0, 0) + "\n");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(display().start());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[TavroRes] helper running (pid " + std::to_string(display().pid()) + ")"),
              std::string::npos);
    // Works out the rate from the same globals, so the test holds whatever their values are: 90 in
    // USB mode, else GVideoHz when it is at least 1, else 60. With USB mode off and GVideoHz at 0
    // this gives 60.
    const std::string hz = std::to_string(GUsbMode ? 90 : (GVideoHz >= 1 ? GVideoHz : 60));
    // No wait is needed: the script writes "args" before it enters its loop, and start() has
    // already had an answer from that loop. The arguments are joined by single spaces, so this
    // checks their order and values, not where one ends and the next begins.
    EXPECT_EQ(readFile(mDir / "args"), "-x 905 -y 676 -h --ack-fd 3 --pidfile " + pidPath() + " --hz " + hz +
                                           " -m 1584x1184 1267x947:h 1056x789:h 905x676:h 1184x1584 "
                                           "947x1267:h\n");
    EXPECT_EQ(received(), "status\n");
    EXPECT_TRUE(display().isRunning());
}

TEST_F(MacDisplayFake, OriginsAreOneWordOnTheLineAndTracedAsGiven) {
    writeFake("");
    setStatusAck(ack22(0, false, 0, 0) + "\n");
    ::testing::internal::CaptureStdout();
    // Nothing was started before, so submit brings the helper up itself; that is why "status"
    // comes first in the log below.
    EXPECT_TRUE(display().submit(request(3, true, "tray menu")));
    EXPECT_TRUE(display().submit(request(4, false, "")));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The script reads its input in its own time. Three line ends mean "status" and both "state"
    // lines have been logged.
    ASSERT_TRUE(waitFor([&] { return count(received(), "\n") == 3; }));
    // The line is split at spaces, so "tray menu" sent as given would push the enabled flag and
    // the values after it one place on, and an empty origin would pull them one back. Hence
    // "tray_menu" and "unknown".
    EXPECT_EQ(received(), "status\nstate 3 tray_menu 1 1056 789 1 1\nstate 4 unknown 0 1056 789 1 1\n");
    EXPECT_NE(out.find("|3|supervisor|send|origin=tray menu,enabled=1,mode=1056x789,hidpi=1,mirror=1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("|4|supervisor|send|origin=unknown,enabled=0,"), std::string::npos) << out;
    EXPECT_NE(out.find("[TavroRes] state 3 tray_menu 1 1056 789 1 1\n"), std::string::npos) << out;
}

TEST_F(MacDisplayFake, SplitAcknowledgementIsTakenOnceItsRestArrives) {
    // The first half, a mark, then the rest once the test says so.
    const std::string full = ack22(3, true, 1056, 789);
    // The cut falls right after "applied 3 1 1056 789", which is 20 characters. What arrives first
    // therefore looks like the start of a sound line and lacks just its remaining values and its
    // line end.
    const std::string first = full.substr(0, 20);
    const std::string rest = full.substr(20);
    writeFake("printf '%s' '" + first +
              "' >&3; touch \"$dir/half\"; while [ ! -f \"$dir/go\" ]; do sleep 0.01; "
              "done; printf '%s\\n' '" +
              rest + "' >&3");
    setStatusAck(ack22(0, false, 0, 0) + "\n");
    ASSERT_TRUE(display().start());
    ASSERT_TRUE(display().submit(request(3, true)));
    ASSERT_TRUE(waitFor([&] { return fs::exists(mDir / "half"); }));
    // The half line must be kept and not reported. Were it dropped, the rest would arrive without
    // its "applied" and the answer would be lost.
    EXPECT_FALSE(display().pollStatus());
    // Creating this file ends the script's waiting loop and lets the rest of the line out.
    std::ofstream(mDir / "go") << "";
    ASSERT_TRUE(waitFor([&] { return display().pollStatus(); }));
    EXPECT_EQ(display().status().revision, 3u);
    EXPECT_EQ(display().status().epoch, 4u);  // the request's
    EXPECT_EQ(display().status().width, 1056);
    EXPECT_EQ(display().status().outcome, 3);
}

TEST_F(MacDisplayFake, TwoAcknowledgementsInOneWriteAreBothConsumedByOnePoll) {
    writeFake("printf '%s\\n%s\\n' '" + ack22(2, true, 905, 676, 2) + "' '" + ack22(3, true, 1056, 789) +
              "' >&3; touch \"$dir/sent\"");
    setStatusAck(ack22(0, false, 0, 0) + "\n");
    ASSERT_TRUE(display().start());
    ASSERT_TRUE(display().submit(request(3, true)));
    // The mark is made after the write, so both lines are in the pipe before the single poll
    // below.
    ASSERT_TRUE(waitFor([&] { return fs::exists(mDir / "sent"); }));
    ::testing::internal::CaptureStdout();
    // Standard output is captured around this poll alone, so the acknowledgement read during start
    // is not among the two counted.
    const bool changed = display().pollStatus();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(changed);
    EXPECT_EQ(display().status().revision, 3u);
    EXPECT_EQ(count(out, "|supervisor|ack|"), 2u) << out;
    EXPECT_NE(
        out.find("|supervisor|ack|enabled=1,mode=1056x789,hidpi=1,mirror=1,virtual=77,target=2,generation=5,"
                 "physical=2,active=2,targetIdentity=uuid:AB,targetMode=1920x1080,geometryCompatible=1,"
                 "held=none,outcome=converged,reason=none\n"),
        std::string::npos)
        << out;
    EXPECT_FALSE(display().pollStatus());  // nothing more
}

// Capture follows the virtual display once it shows what was asked for: not
// while an answer to an earlier request shows it on its way into the mirror
// the request asks for, and never again once the request asks it away.
TEST_F(MacDisplayFake, CaptureFollowsTheDisplayOnlyOnceItIsWhatWasAskedFor) {
    // Sequence 3: an answer to 2, the display standing alone; sequence 4:
    // its own answer, mirrored; sequence 5 (asked away): an answer to 4,
    // then its own.
    writeFake("case \"$2\" in 3) echo '" + ack22(2, true, 905, 676, 2, 0) + "' >&3 ;; 4) echo '" +
              ack22(4, true, 905, 676) + "' >&3 ;; 5) echo '" + ack22(4, true, 905, 676, 2) +
              "' >&3 ;; esac; touch \"$dir/sent-$2\"");
    setStatusAck(ack22(0, false, 0, 0) + "\n");
    ASSERT_TRUE(display().start());
    // The script makes its mark after echoing, so once the mark exists the answer is in the pipe
    // and one poll is enough to read it.
    const auto answered = [&](uint64_t sequence) {
        return waitFor([&] { return fs::exists(mDir / ("sent-" + std::to_string(sequence))); });
    };
    ASSERT_TRUE(display().submit(request(3, true)));
    ASSERT_TRUE(answered(3));
    EXPECT_TRUE(display().pollStatus());
    // The display in this answer is enabled but not mirrored, and its revision 2 is behind the
    // request's 3, so capture stays on the primary display.
    EXPECT_EQ(display().status().revision, 2u);
    EXPECT_TRUE(display().virtualTarget().primary) << "followed a display on its way into the mirror";
    ASSERT_TRUE(display().submit(request(4, true)));
    ASSERT_TRUE(answered(4));
    EXPECT_TRUE(display().pollStatus());
    EXPECT_FALSE(display().virtualTarget().primary);
    EXPECT_EQ(display().virtualTarget().displayId, 77u);
    ASSERT_TRUE(display().submit(request(5, false)));
    // Checked before any poll: submitting the request is enough to move capture away, without
    // waiting for the helper.
    EXPECT_TRUE(display().virtualTarget().primary) << "still followed once asked away";
    ASSERT_TRUE(answered(5));
    // This answer still says enabled, with revision 4 against request 5. It must not bring capture
    // back to display 77.
    display().pollStatus();
    EXPECT_TRUE(display().virtualTarget().primary) << "followed again on its way out";
}

TEST_F(MacDisplayFake, OldHelperThatNeverAnswersIsDrivenButNotTrusted) {
    // Has to come before start(), which waits for an answer to "status" that this script, having
    // no "status-ack" file, does not give.
    platform::world::setTimeFactor(KTimeFactor);
    writeFake("");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(display().start());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(display().acknowledges());
    EXPECT_NE(err.find("[TavroRes] this helper does not answer the acknowledgement protocol - it is an OLD "
                       "TavroRes binary.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(
        err.find("Rebuild/reinstall so " + (mDir / "TavroRes").string() + " comes from this source tree.\n"),
        std::string::npos);
    // false means the helper does not acknowledge, not that nothing was sent: the line still
    // reaches the script, as the next wait shows.
    EXPECT_FALSE(display().submit(request(1, true)));  // sent, but never acknowledged
    ASSERT_TRUE(waitFor([&] { return count(received(), "state 1 ") == 1; }));
    EXPECT_FALSE(display().pollStatus());
    EXPECT_TRUE(display().isRunning());
}

TEST_F(MacDisplayFake, HelperThatExitsAtOnceFailsTheStart) {
    // The prelude runs before the reading loop, so the script is gone before it reads a line and
    // "received" is not created.
    writeFake("", "exit 0");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(display().start());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[TavroRes] helper exited immediately\n"), std::string::npos) << err;
    EXPECT_FALSE(display().isRunning());
    EXPECT_FALSE(fs::exists(mDir / "received"));  // no "status" was sent
}

TEST_F(MacDisplayFake, MissingProgramFailsWithItsPath) {
    mDisplay = std::make_unique<MacDisplay>((mDir / "absent").string(), pidPath());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(display().start());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[TavroRes] not found or not executable: " + (mDir / "absent").string() + "\n");
    // An empty path gives a message of its own. submit tries to start the helper first, so the
    // failed start and the failed request each print a line.
    mDisplay = std::make_unique<MacDisplay>("", pidPath());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(display().submit(request(1, true)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[TavroRes] path not found\n[TavroRes] cannot start helper for intent\n");
}

TEST_F(MacDisplayFake, HelperDeathIsReportedForTheStoredRequest) {
    // The script answers "status" normally and ends with code 3 on the first "state" line, so the
    // death comes after a good start and with a request pending.
    writeFake("exit 3");
    setStatusAck(ack22(0, false, 0, 0) + "\n");
    ASSERT_TRUE(display().start());
    ASSERT_TRUE(display().submit(request(5, true)));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(waitFor([&] { return display().pollStatus(); }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const DisplayStatus s = display().status();
    // No line from the helper carries a 5. The driver takes the revision, like the epoch below,
    // from the request it stored.
    EXPECT_EQ(s.revision, 5u);
    EXPECT_EQ(s.outcome, 5);
    EXPECT_EQ(s.outcomeReason, "helper-exited");
    EXPECT_EQ(s.epoch, 4u);
    EXPECT_TRUE(s.settled);
    EXPECT_FALSE(display().isRunning());
    EXPECT_TRUE(display().virtualTarget().primary);
    // This is the raw wait status: exit code 3 sits in the second byte, and 3 * 256 is 768.
    EXPECT_NE(out.find("|5|supervisor|helper-exited|status=768\n"), std::string::npos) << out;
}

TEST_F(MacDisplayFake, SettledDisabledRequestRetiresTheHelperAndKeepsItsStatus) {
    // $2 is the sequence of the request, so the answer names revision 7. With enabled 0 and
    // outcome 3 it says that the disable has settled, which is what makes the driver retire the
    // helper.
    writeFake("printf '%s\\n' \"applied $2 0 0 0 0 1 0 0 5 99 2 2 0 60 none none none 0 0 0 3 none\" >&3");
    setStatusAck(ack22(0, false, 0, 0) + "\n");
    ASSERT_TRUE(display().start());
    // Taken now because the driver lets go of the helper during the poll below, and the expected
    // output needs its number.
    const pid_t helper = display().pid();
    ASSERT_TRUE(display().submit(request(7, false)));
    ::testing::internal::CaptureStdout();
    // The same poll reads the answer, stops the helper and still returns true, so the caller
    // learns of the last change.
    ASSERT_TRUE(waitFor([&] { return display().pollStatus(); }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("|7|supervisor|retire|disabled transaction settled; retiring helper identity\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[TavroRes] stopping helper (pid " + std::to_string(helper) +
                       ")\n[TavroRes] helper stopped\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(display().isRunning());
    EXPECT_EQ(display().status().revision, 7u);
    EXPECT_EQ(display().status().outcome, 3);
    EXPECT_EQ(display().intent().sequence, 0u);  // the driver itself is reset
    // The helper left on the command itself; a single "exit" was sent.
    EXPECT_EQ(count(received(), "exit\n"), 1u);
}

struct StopCase {
    const char* name;
    // Shell code run before the reading loop. One that loops for ever keeps "exit" from being
    // read, which forces the driver on to signals.
    const char* prelude;
    std::vector<std::string> errors;  // expected lines on standard error, in order
    bool stoppedLine;
};

// The cases climb one step at a time: the command, then SIGTERM, then SIGKILL. An empty trap makes
// the shell ignore SIGTERM, so just SIGKILL is left, and in that case the "helper stopped" line is
// not printed.
const StopCase KStopCases[] = {
    {"ExitsOnExit", "", {}, true},
    {"ExitsOnTerm",
     "trap 'exit 0' TERM; while :; do sleep 0.01; done",
     {"[TavroRes] helper still up, sending SIGTERM"},
     true},
    {"NeedsKill",
     "trap '' TERM; while :; do sleep 0.01; done",
     {"[TavroRes] helper still up, sending SIGTERM", "[TavroRes] helper unresponsive, sending SIGKILL"},
     false},
};

class Stop : public MacDisplayFake, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stop, EscalatesUntilTheHelperIsGone) {
    const StopCase& c = GetParam();
    // Answers "status" from the prelude's loop too: the ack goes first.
    writeFake("", std::string("cat \"$dir/status-ack\" >&3; ") + c.prelude);
    setStatusAck(ack22(0, false, 0, 0) + "\n");
    ASSERT_TRUE(display().start());
    const pid_t helper = display().pid();
    // Set after start(), so that starting keeps its full waits and a loaded machine does not fail
    // there.
    platform::world::setTimeFactor(KTimeFactor);  // 15 s and 5 s become 0.75 s and 0.25 s
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    display().stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string expected;
    for (const std::string& line : c.errors)
        expected += line + "\n";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(out.find("[TavroRes] helper stopped") != std::string::npos, c.stoppedLine) << out;
    EXPECT_FALSE(display().isRunning());
    // A zombie would still accept signal 0, so ESRCH shows that the driver has also waited for its
    // child.
    EXPECT_TRUE(::kill(helper, 0) != 0 && errno == ESRCH);  // reaped
}

INSTANTIATE_TEST_SUITE_P(Helpers, Stop, ::testing::ValuesIn(KStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MacDisplayFake, PipesAreNotInheritedByLaterChildren) {
    writeFake("");
    setStatusAck(ack22(0, false, 0, 0) + "\n");
    ASSERT_TRUE(display().start());
    // The link text has the form "pipe:[number]", and the number belongs to the pipe. The same
    // text in another process therefore means that it holds an end of the same pipe.
    const std::string helperStdin = fs::read_symlink("/proc/" + std::to_string(display().pid()) + "/fd/0");
    const std::string helperAck = fs::read_symlink("/proc/" + std::to_string(display().pid()) + "/fd/3");
    // If standard input were not a pipe, not finding it in the other child would prove little.
    ASSERT_EQ(helperStdin.rfind("pipe:", 0), 0u);
    const pid_t later = spawn({"/bin/sleep", "30"});
    ASSERT_GT(later, 0);
    std::vector<std::string> held;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(later) + "/fd")) {
        // A descriptor may close between the listing and this read. The error is dropped and
        // leaves an empty string, which matches neither pipe.
        std::error_code ignored;
        held.push_back(fs::read_symlink(e.path(), ignored).string());
    }
    endChild(later);
    EXPECT_EQ(std::count(held.begin(), held.end(), helperStdin), 0);
    EXPECT_EQ(std::count(held.begin(), held.end(), helperAck), 0);
}

// ---- The stale helper of an earlier engine -------------------------------------

TEST_F(MacDisplayFake, PidFilesWithoutAProcessOfThisProgramAreRemovedAndNothingIsSignalled) {
    writeFake("");
    setStatusAck(ack22(0, false, 0, 0) + "\n");
    // A live process of another program: its number in the pid file is valid, yet it must not be
    // taken for a helper.
    const pid_t other = spawn({"/bin/sleep", "30"});
    ASSERT_GT(other, 0);
    for (const std::string& content :
         {std::string("abc"), std::string("0"), std::string("-5"), std::string("1"), std::to_string(other)}) {
        std::ofstream(pidPath()) << content << "\n";
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(display().start()) << content;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("found orphaned helper"), std::string::npos) << content;
        EXPECT_FALSE(fs::exists(pidPath())) << content;  // the fake writes none
        // Ends this round's helper, so that the next start really starts one and looks at the new
        // pid file.
        display().stop();
    }
    // With WNOHANG the result is 0 while the child runs; had a signal ended it, its pid would come
    // back instead.
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0);  // still running
    endChild(other);
}

TEST_F(MacDisplayFake, StaleHelperOfThisProgramIsEndedFirst) {
    // The helper program here is a copy of sleep: the stale one sleeps, no
    // child of ours (as a helper of an earlier engine is not); the new one
    // fails on TavroRes's arguments.
    const fs::path program = mDir / "TavroRes";
    // A real binary is needed, not the usual script: for a script /proc/<pid>/exe names the shell,
    // and the wait below would not see this path.
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    const pid_t starter = spawn(
        {"/bin/sh", "-c", "'" + program.string() + "' 30 & echo $! > '" + (mDir / "stale").string() + "'"});
    ASSERT_GT(starter, 0);
    // The shell writes the number of its background child and ends. Once it is reaped, "stale" is
    // complete and the sleeping process has lost its parent.
    ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
    const pid_t stale = pid_t(std::stol(readFile(mDir / "stale")));
    // Until the background shell child has become the program.
    ASSERT_TRUE(waitFor([&] {
        std::error_code ignored;
        return fs::read_symlink("/proc/" + std::to_string(stale) + "/exe", ignored) == program;
    }));
    std::ofstream(pidPath()) << stale << "\n";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    display().start();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    display().stop();
    EXPECT_NE(
        out.find("[TavroRes] found orphaned helper (pid " + std::to_string(stale) + "), releasing it\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(err.find("orphan did not exit"), std::string::npos) << err;  // SIGTERM was enough
    EXPECT_TRUE(waitFor([&] { return gone(stale); }));
    EXPECT_FALSE(fs::exists(pidPath()));
}

TEST_F(MacDisplayFake, PidFileThatIsASymbolicLinkIsNotFollowed) {
    writeFake("");
    setStatusAck(ack22(0, false, 0, 0) + "\n");
    const pid_t other = spawn({"/bin/sleep", "30"});
    ASSERT_GT(other, 0);
    std::ofstream(mDir / "elsewhere") << other << "\n";
    fs::create_symlink(mDir / "elsewhere", pidPath());
    ASSERT_TRUE(display().start());
    // symlink_status looks at the link itself. Plain exists() would follow it and tell about the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(pidPath())));                // the link is gone
    EXPECT_EQ(readFile(mDir / "elsewhere"), std::to_string(other) + "\n");  // its target untouched
    endChild(other);
}

TEST(MacDisplayPaths, PerUserPidFileAndHelperBesideTheEngine) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once, because the pointer from getenv may no longer be good after setenv. If the
    // variable was not set, it simply stays unset at the end.
    const std::string saved = runtime ? runtime : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(MacDisplay::defaultPidFilePath(), "/run/user/4242/TavroRes.pid");
    ::unsetenv("XDG_RUNTIME_DIR");
    // Without a runtime folder the file goes to the shared /tmp, where the user id keeps two
    // users' files apart.
    EXPECT_EQ(MacDisplay::defaultPidFilePath(), "/tmp/TavroRes." + std::to_string(::getuid()) + ".pid");
    if (runtime) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    EXPECT_EQ(MacDisplay::helperPathBeside("/opt/app/TavroServer"), "/opt/app/TavroRes");
    // An empty engine path gives an empty helper path, which the driver reports as "path not
    // found" when it starts.
    EXPECT_EQ(MacDisplay::helperPathBeside(""), "");
}

// ---- The real helper -----------------------------------------------------------

class MacDisplayReal : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::processHome("tavro-macdisplay"); }
    void SetUp() override {
        ASSERT_TRUE(mWorld.ok());
        ::unsetenv("DISPLAY");
        ASSERT_TRUE(test::makeLaptopWithExternal(KTimeFactor));
    }
    tavro_test::OwnWorld mWorld{"tavro-macdisplay-real"};
};

TEST_F(MacDisplayReal, EnableConvergesOnAVirtualDisplayThenDisableRetiresTheHelper) {
    const std::string pidPath = mWorld.path() + "/TavroRes.pid";
    MacDisplay display(TAVRO_RES_PATH, pidPath);
    DisplayIntent want;
    want.sequence = 1;
    want.epoch = 1;
    want.origin = "test";
    want.enabled = true;
    want.width = 1056;
    want.height = 789;
    ASSERT_TRUE(display.submit(want));
    ASSERT_TRUE(display.acknowledges());
    // The helper writes this file itself and may do so after it has answered, so its appearance
    // has to be waited for.
    ASSERT_TRUE(waitFor([&] { return fs::exists(pidPath); }));
    EXPECT_EQ(readFile(pidPath), std::to_string(display.pid()) + "\n");
    ASSERT_TRUE(waitFor(
        [&] {
            // The return value is not used: answers with another outcome may come first, so the
            // loop looks for revision 1 together with outcome 3.
            display.pollStatus();
            return display.status().revision == 1 && display.status().outcome == 3;
        },
        15000));
    const DisplayStatus s = display.status();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.width, 1056);
    EXPECT_EQ(s.height, 789);
    EXPECT_TRUE(s.hidpi);
    EXPECT_TRUE(s.mirror);
    EXPECT_NE(s.virtualId, 0u);
    EXPECT_NE(s.targetId, 0u);
    EXPECT_EQ(display.virtualTarget().displayId, s.virtualId);
    EXPECT_FALSE(display.virtualTarget().primary);

    DisplayIntent off = want;
    // The higher sequence tells the answer to this request from the one to the enable, and
    // revision 2 is checked for below.
    off.sequence = 2;
    off.enabled = false;
    ASSERT_TRUE(display.submit(off));
    ASSERT_TRUE(waitFor(
        [&] {
            // Polling is what retires the helper: it stops once the settled answer has been read,
            // so without these calls isRunning would stay true.
            display.pollStatus();
            return !display.isRunning();
        },
        15000));
    // The status outlives the helper, so the result of the last request can still be read.
    EXPECT_EQ(display.status().revision, 2u);
    EXPECT_EQ(display.status().outcome, 3);
    EXPECT_FALSE(display.status().enabled);
    EXPECT_FALSE(fs::exists(pidPath));  // the helper removed its own
    for (const dsim::SimDisplay& d : dsim::read().displays)
        EXPECT_NE(d.vendor, 505u) << "virtual display left behind";
}

}  // namespace
}  // namespace Tavro
