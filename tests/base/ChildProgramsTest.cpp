// The engine ends with exitNow, which skips destructors: the helpers it
// noted must be ended and reaped before it goes, whether they end on
// SIGTERM or must be killed, and a helper forgotten by its owner is left
// alone. The test process is a child subreaper, so a helper the engine left
// running (or dead but not reaped) is handed to it and found.
#include "engine/base/ChildPrograms.h"
#include "engine/base/EngineLog.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Tavro {
namespace {

struct HelperCase {
    const char* name;
    bool ignoresSigterm;
    bool forgotten;
};

class ExitNowEndsHelpers : public ::testing::TestWithParam<HelperCase> {};

// A helper that says it is ready on ready, then waits to be ended.
pid_t startHelper(bool ignoresSigterm, int ready) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (ignoresSigterm) ::signal(SIGTERM, SIG_IGN);
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) ::_exit(3);
    for (;;)
        ::pause();
}

TEST_P(ExitNowEndsHelpers, BeforeTheEngineEnds) {
    const HelperCase& c = GetParam();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int ready[2];
    int report[2];  // the helper's pid, for the test to end a forgotten one
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    const auto began = std::chrono::steady_clock::now();
    const pid_t engine = ::fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) {
        const pid_t helper = startHelper(c.ignoresSigterm, ready[1]);
        char byte = 0;
        if (helper < 0 || ::read(ready[0], &byte, 1) != 1) ::_exit(2);
        // Another helper that ended on its own and was reaped by its owner.
        const pid_t gone = ::fork();
        if (gone == 0) ::_exit(0);
        ::waitpid(gone, nullptr, 0);
        noteChildProgram(gone);
        forgetChildProgram(gone);
        noteChildProgram(helper);
        if (c.forgotten) forgetChildProgram(helper);
        if (::write(report[1], &helper, sizeof helper) != sizeof helper) ::_exit(2);
        exitNow(0);
    }
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(report[1]);
    pid_t helper = 0;
    const bool reported = ::read(report[0], &helper, sizeof helper) == sizeof helper;
    ::close(report[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(engine, &status, 0), engine);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // What the engine left behind is now the test's child.
    const pid_t orphan = ::waitpid(-1, &status, WNOHANG);
    ASSERT_TRUE(reported);
    if (c.forgotten) {
        EXPECT_EQ(orphan, 0) << "a forgotten helper was ended";
        // The running helper is the test's child now: it ends it.
        ::kill(helper, SIGKILL);
        EXPECT_EQ(::waitpid(helper, &status, 0), helper);
    } else {
        EXPECT_EQ(orphan, -1) << "the engine left its helper behind";
        EXPECT_EQ(errno, ECHILD);
        if (orphan == 0) {  // still running: the test's child now, which it ends
            ::kill(helper, SIGKILL);
            ::waitpid(helper, &status, 0);
        }
        EXPECT_LT(took, std::chrono::milliseconds(KChildTermMs + KChildKillMs + 2000));
        if (!c.ignoresSigterm) {
            EXPECT_LT(took, std::chrono::milliseconds(KChildTermMs));
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

INSTANTIATE_TEST_SUITE_P(Helpers, ExitNowEndsHelpers,
                         ::testing::Values(HelperCase{"EndsOnSigterm", false, false},
                                           HelperCase{"IgnoresSigterm", true, false},
                                           HelperCase{"Forgotten", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
