// The direct capture probe over the simulated capture world: the display it
// runs on, each failure's line and status, and the program's
// "--probe-direct", which lets go of a fallback world it holds however it
// ends.
#include "capture-service/DirectProbe.h"
#include "tests/capture-service/ServiceTestSupport.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>

namespace Tavro::test {
namespace {

namespace csim = platform::capture::sim;
namespace dsim = platform::display::sim;
using Stream = CaptureHarness::Stream;

// Runs the probe inside the test process, with its printed lines captured, whereas the
// ProbeProgram and ProbeLetsGo tests start the real program.
class Probe : public ::testing::Test {
protected:
    OwnWorld world;
    Lines lines;
};

TEST(ProbeProgram, ReportsTheDisplayAndExitsWithZero) {
    OwnWorld world;
    CaptureHarness h;
    CaptureServiceOptions o = serviceOptions();
    o.useRawArgs = true;
    o.rawArgs = {"--probe-direct"};
    o.expectConnection = false;
    std::string error;
    ASSERT_TRUE(h.start(o, &error)) << error;
    int status = -1;
    // The limit is longer than the 10 s the probe itself may wait for content.
    ASSERT_TRUE(h.waitExit(20s, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(h.lines(Stream::Out),
              std::vector<std::string>{"direct probe: stream ran on display 1, frame delivered"});
    EXPECT_TRUE(h.lines(Stream::Err).empty());
}

TEST_F(Probe, MainDisplayNotShareableRunsOnTheFirstShareableOne) {
    ASSERT_TRUE(dsim::update([](dsim::World& w) {
        // The second display starts as a copy of the first and then gets its own id. Display 2 is
        // main but offline, so the probe has to pass over it and settle on display 5.
        w.displays.resize(2, w.displays.front());
        w.displays[0].id = 5;
        w.displays[1].id = 2;
        w.displays[1].online = false;
        w.main = 2;
    }));
    EXPECT_EQ(Service::runDirectProbe(), Service::KProbeStarted);
    EXPECT_EQ(lines.out(),
              std::vector<std::string>{"direct probe: stream ran on display 5, frame delivered"});
}

// One way for the probe to fail: either a stream call is made to fail with error and description,
// or the world has no displays. The line is the full text expected on the error output.
struct FailureCase {
    const char* name;
    const char* call;  // the stream call that fails
    long error;
    const char* description;
    bool noDisplays;
    const char* line;
};

class ProbeFailure : public Probe, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProbeFailure, PrintsOneLineAndExitsWithTwo) {
    const FailureCase& c = GetParam();
    // An empty call name injects nothing, which leaves the failure to noDisplays.
    if (*c.call) {
        csim::Failure failure;
        failure.error = c.error;
        failure.description = c.description;
        ASSERT_TRUE(csim::setFailure(c.call, failure));
    }
    if (c.noDisplays) {
        ASSERT_TRUE(dsim::update([](dsim::World& w) { w.displays.clear(); }));
    }
    EXPECT_EQ(Service::runDirectProbe(), Service::KProbeFailed);
    EXPECT_TRUE(lines.out().empty());
    EXPECT_EQ(lines.err(), std::vector<std::string>{c.line});
}

// A description is expected after " - " where the content or the start is refused. Failing to
// create the stream and failing to add its output share one line, so that line does not tell them
// apart.
INSTANTIATE_TEST_SUITE_P(
    Calls, ProbeFailure,
    ::testing::Values(FailureCase{"RecordingDenied", "shareableContent", -3801, "The user declined capture",
                                  false, "direct probe: no shareable display - The user declined capture"},
                      FailureCase{"NoDisplays", "", 0, "", true, "direct probe: no shareable display"},
                      FailureCase{"StreamNotMade", "createStream", -3802, "", false,
                                  "direct probe: could not make a stream"},
                      FailureCase{"OutputNotAdded", "addStreamOutput", -3802, "", false,
                                  "direct probe: could not make a stream"},
                      FailureCase{"StartRefused", "startCapture", -3801, "The user declined capture", false,
                                  "direct probe: stream did not start - The user declined capture"}),
    [](const auto& info) { return std::string(info.param.name); });

// The shareable content never answers: the probe gives up after its 10 s.
TEST_F(Probe, ContentThatNeverComesEndsAfterTenSeconds) {
    csim::Failure failure;
    failure.never = true;
    ASSERT_TRUE(csim::setFailure("shareableContent", failure));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(Service::runDirectProbe(), Service::KProbeFailed);
    // The bound sits 100 ms under the 10 s wait to allow for timer slack. The steady clock keeps
    // changes to the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 9900ms);
    EXPECT_EQ(lines.err(), std::vector<std::string>{"direct probe: no shareable content"});
}

// The probe in a fallback world of its own (named as the programs that
// start it name theirs), which it is the last to hold: the folder goes with
// it whether a signal ends it while it waits or the reader of its output
// went away before its last line.
struct LetGoCase {
    // status is the exit status expected of the program, whichever way it is ended.
    const char* name;
    int signal;  // 0: runs to its end with its output's reader gone
    int status;
};

class ProbeLetsGo : public ::testing::TestWithParam<LetGoCase> {};

// Whether pid blocks SIGTERM yet (its signal thread is in place).
bool blocksSigterm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        // The mask is hexadecimal, with signal n at bit n - 1. SIGTERM is 15, so a mask of 4000
        // shifted right by 14 gives 1. substr(7) drops "SigBlk:", and stoull skips the blank after
        // it.
        return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1u;
    }
    // Also the answer when the status file cannot be opened, so a caller that polls simply tries
    // again.
    return false;
}

TEST_P(ProbeLetsGo, TheFallbackWorldGoesWithIt) {
    const LetGoCase& c = GetParam();
    OwnWorld world;
    // Set before capture.json is copied below, so that the copy is taken from a world already
    // holding the failure.
    if (c.signal != 0) {
        csim::Failure failure;
        failure.never = true;  // the probe waits its 10 s for content
        ASSERT_TRUE(csim::setFailure("shareableContent", failure));
    }
    // mkdtemp writes the unique name over the X's in place, so the string has to be writable and
    // holds the real path afterwards.
    std::string fallback = std::filesystem::temp_directory_path() / "tavro-cs-fallback-XXXXXX";
    ASSERT_NE(::mkdtemp(fallback.data()), nullptr);
    const auto cleanUp = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(fallback, ignored);
    };
    std::error_code copyError;
    if (std::filesystem::exists(world.dir() / "capture.json"))
        std::filesystem::copy_file(world.dir() / "capture.json",
                                   std::filesystem::path(fallback) / "capture.json", copyError);
    // When there is no capture.json nothing is copied and the error stays clear, so this passes.
    ASSERT_FALSE(copyError) << copyError.message();

    // Its environment without the test's world: it holds the fallback.
    std::vector<std::string> environment{"TAVRO_SIM_FALLBACK_DIR=" + fallback, "PATH=/usr/bin:/bin",
                                         "HOME=" + fallback};
    // These pointers lead into the strings of environment, which must stay unchanged until the
    // exec. The list is built before the fork, so the child has nothing to allocate.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = TAVRO_CAPTURE_SERVICE_BIN;
    std::string option = "--probe-direct";
    char* argv[] = {program.data(), option.data(), nullptr};
    int out[2];
    // Close-on-exec drops both original ends in the program, while the dup2 copies on 1 and 2 stay
    // open. Without it the program would inherit the read end itself, and its output would never
    // lose its last reader.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child makes just the system calls needed to become the program. If execve returns, it
    // has failed, and _exit(127) leaves without running the test process's exit handlers.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (c.signal == 0) {
        ::close(out[0]);  // nobody reads its lines
    }
    // Polls so that a stuck program cannot hang the test. True means the child has been reaped and
    // raw is filled, after which pid must not be signalled or waited for again.
    const auto ended = [pid](std::chrono::milliseconds within, int* raw) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            if (::waitpid(pid, raw, WNOHANG) == pid) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    };
    int raw = 0;
    if (c.signal != 0) {
        const auto ready = std::chrono::steady_clock::now() + 10s;
        // A signal sent before the program blocks it would kill it by default action, and the
        // WIFEXITED check below would fail. SIGTERM's bit serves as the sign of readiness for the
        // SIGHUP case too. After 10 s the signal is sent regardless.
        while (!blocksSigterm(pid) && std::chrono::steady_clock::now() < ready)
            std::this_thread::sleep_for(5ms);
        ::kill(pid, c.signal);
        ::close(out[0]);
    }
    const bool done = ended(20s, &raw);
    // SIGKILL cannot be blocked, so the blocking waitpid that follows returns and leaves no zombie
    // behind.
    if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
    }
    // Looked up before cleanUp(), which removes the folder itself, and both come before the
    // assertions, since a failed ASSERT returns at once.
    const bool left = std::filesystem::exists(fallback);
    cleanUp();
    ASSERT_TRUE(done) << "the probe did not end";
    // A normal exit is required, so dying of SIGPIPE on the closed pipe fails here, as does dying
    // of the signal that was sent.
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    EXPECT_FALSE(left) << "the fallback world outlived the probe";
}

// Losing the reader of its output does not turn a successful run into a failed one, while either
// signal ends the probe with the failure status.
INSTANTIATE_TEST_SUITE_P(Ends, ProbeLetsGo,
                         ::testing::Values(LetGoCase{"Sigterm", SIGTERM, Service::KProbeFailed},
                                           LetGoCase{"Sighup", SIGHUP, Service::KProbeFailed},
                                           LetGoCase{"OutputReaderGone", 0, Service::KProbeStarted}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro::test
