#pragma once
// A busy machine for tests that must hold on one: busy loops at normal
// priority, one process each, started by the constructor and ended by pid
// (and reaped) by the destructor. Each loop also ends with the test process
// if that dies first.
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
    explicit BusyLoops(int count) {
        const pid_t parent = ::getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(0);
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0) mPids.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (const pid_t pid : mPids)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : mPids)
            ::waitpid(pid, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

    static int wanted() {
        const char* value = std::getenv("TAVRO_TEST_BUSY_LOOPS");
        if (!value) return 0;
        if (std::string(value) == "2xCPU") return 2 * int(::sysconf(_SC_NPROCESSORS_ONLN));
        return std::max(0, std::atoi(value));
    }
    size_t count() const { return mPids.size(); }

private:
    std::vector<pid_t> mPids;
};

}  // namespace Tavro::testing
