#pragma once
// Runs one of the system tool stand-ins and collects what it printed and how
// it ended, within a deadline; a program still running at the deadline is
// killed by its pid (and reported as timed out).

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Tavro::testing {

struct ToolResult {
    int exitCode = -1;  // -1: killed by a signal or timed out
    bool timedOut = false;
    std::string out;
    std::string err;
};

inline std::string toolBin(const std::string& name) {
    return std::string(TOOL_BIN) + "/" + name;
}

// Starts argv[0]; *pid is its pid. Returns the read ends of its output and
// error pipes through out and err.
inline pid_t startTool(const std::vector<std::string>& argv, int* out, int* err) {
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(o[1], 1);
        ::dup2(e[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    *out = o[0];
    *err = e[0];
    return pid;
}

inline ToolResult finishTool(pid_t pid, int out, int err, std::chrono::milliseconds timeout) {
    ToolResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        if (::poll(fds, 2, int(left.count())) <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !fds[k].revents) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[k]->append(buffer, size_t(n));
            } else {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    if (result.timedOut) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return result;
    }
    // Both pipes closed: the tool is ending; wait for it within the deadline.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return result;
        }
        ::usleep(1000);
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A process of the test's own that sleeps for 30 s (and dies with the test);
// the caller reaps it.
inline pid_t startSleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

inline ToolResult runTool(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    int out = -1, err = -1;
    const pid_t pid = startTool(argv, &out, &err);
    if (pid < 0) return {};
    return finishTool(pid, out, err, timeout);
}

}  // namespace Tavro::testing
