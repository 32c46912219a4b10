#pragma once
// A busy machine for tests that must hold on one: busy loops at normal
// priority, one process each, started by the constructor and ended (and
// reaped) by the destructor. Each loop also ends with the test process if
// that dies first.
//
// TAVRO_TEST_BUSY_LOOPS says how many a test run wants: a number, or "2xCPU"
// for two per online processor; unset or unreadable, none.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Tavro::testing {

class BusyLoops {
public:
    // The loops run in a session of their own, as another program's work
    // does (a build started in a terminal): the scheduler weighs them as
    // that session's, beside the test's programs, not among them.
    explicit BusyLoops(int count) {
        if (count <= 0) return;
        const pid_t parent = ::getpid();
        mLeader = ::fork();
        if (mLeader == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            ::setsid();
            const pid_t leader = ::getpid();
            for (int i = 0; i < count; ++i) {
                if (::fork() == 0) {
                    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                    if (::getppid() != leader) ::_exit(0);
                    spin();
                }
            }
            for (;;)
                ::pause();
        }
        if (mLeader > 0) mCount = size_t(count);
    }
    // The leader and its loops are one process group: ended together.
    ~BusyLoops() {
        if (mLeader <= 0) return;
        ::kill(-mLeader, SIGKILL);
        ::kill(mLeader, SIGKILL);
        ::waitpid(mLeader, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

    static int wanted() {
        const char* value = std::getenv("TAVRO_TEST_BUSY_LOOPS");
        if (!value) return 0;
        if (std::string(value) == "2xCPU") return 2 * int(::sysconf(_SC_NPROCESSORS_ONLN));
        return std::max(0, std::atoi(value));
    }
    size_t count() const { return mCount; }

private:
    [[noreturn]] static void spin() {
        volatile unsigned long spin = 0;
        for (;;)
            spin = spin + 1;
    }

    pid_t mLeader = -1;
    size_t mCount = 0;
};

}  // namespace Tavro::testing
