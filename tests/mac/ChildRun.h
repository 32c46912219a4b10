#pragma once
// Runs the current test again in a child process of this test program, with
// its own environment and, when asked, under a wrapper command (unshare for
// a network of its own, for example). The child sees KChildRunVariable set;
// the outer test passes or fails with the child and shows its output when it
// fails. For what a process reads once (an environment switch), or what only
// a fresh process may do.
//
// Use at the top of a test body:
//     if (!inChildRun()) return rerunInChild({{"VY_SWITCH", "1"}});
//
// Threads: the test's main thread.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Tavro::test {

inline constexpr const char* KChildRunVariable = "TAVRO_TEST_CHILD_RUN";

inline bool inChildRun() {
    return std::getenv(KChildRunVariable) != nullptr;
}

using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

// Runs `wrapper... <this program> --gtest_filter=<this test>` with
// environment added to this process's, waits up to timeout and expects it to
// pass. A child that skipped shows as skipped.
inline void rerunInChild(const ChildEnvironment& environment, const std::vector<std::string>& wrapper = {},
                         std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = wrapper;
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    args.push_back(std::string(self, size_t(length)));
    args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child's environment is made here: after fork, a threaded parent's
    // child may only make async-signal-safe calls.
    ChildEnvironment added = environment;
    added.emplace_back(KChildRunVariable, "1");
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : added)
            replaced = replaced || entry.rfind(name + "=", 0) == 0;
        if (!replaced) entries.push_back(entry);
    }
    for (const auto& [name, value] : added)
        entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, size_t(n));
    }
    ::close(out[0]);
    if (timedOut) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_FALSE(timedOut) << "the child run did not end within " << timeout.count() << " s\n" << output;
    if (output.find("[  SKIPPED ]") != std::string::npos && output.find("[  FAILED  ]") == std::string::npos)
        GTEST_SKIP() << "skipped in the child run:\n" << output;
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        output.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(passed) << output;
}

}  // namespace Tavro::test
