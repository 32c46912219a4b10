/*
 * Starts a child program with fork and execv, follows it by pid and pidfd until it is reaped, and
 * reads process figures from /proc. start() records the pid, pidfd and log path; running() polls
 * the child without blocking and passes its wait status to reap(), which stores the decoded result
 * and clears both handles. waitExit() loops over running(), and terminate() and waitForListen()
 * build on waitExit(), so the status survives in mStatus after the pid is gone. Deadlines are
 * counted on the monotonic clock.
 */
#include "tests/e2e/PeerProcess.h"

#include "tests/support/FreePort.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace Tavro::E2e {

namespace {

// Applies to each of the two waits in terminate(), so stopping a stubborn child can take about
// twice this long.
constexpr int KTerminateGraceMs = 3000;
constexpr int KListenPollMs = 10;

std::string errnoText(const char* operation) {
    return std::string(operation) + ": " + std::strerror(errno);
}

int openPidFd(pid_t pid) {
    // Gives -1 where the kernel lacks the call; waitExit() then sleeps in short steps instead of
    // polling the descriptor.
    return int(syscall(SYS_pidfd_open, pid, 0));
}

// Whether /proc/net/<table> lists a socket in LISTEN state on the port.
bool listensIn(const char* table, int port) {
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        // "  sl  local_address rem_address   st ..." with local as HEXADDR:HEXPORT
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A") continue;
        // The table prints ports in hexadecimal: a local address ending in ":170C" is port 5900.
        // State 0A is LISTEN.
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
    return false;
}

}  // namespace

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

ChildProcess::~ChildProcess() {
    terminate();
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& logPath,
                         std::string* error) {
    // A child that has ended but has not been reaped still counts as running here; running() or
    // waitExit() must see its end before another start.
    if (mPid > 0 || argv.empty()) {
        if (error) *error = "start child: already running or no program";
        return false;
    }
    // Close-on-exec drops this descriptor in the new program, while the dup2 copies on 1 and 2
    // lack the flag and stay open.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        if (error) *error = errnoText(("start child: open " + logPath).c_str());
        return false;
    }
    // A pipe closed on exec tells the parent whether exec worked.
    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        ::close(log);
        if (error) *error = errnoText("start child: pipe");
        return false;
    }
    // Built before the fork so that the child need not allocate memory; the pointers borrow the
    // strings of argv.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(log);
        ::close(execPipe[0]);
        ::close(execPipe[1]);
        if (error) *error = errnoText("start child: fork");
        return false;
    }
    // execv returns only on failure. The child then sends errno through the pipe and leaves by
    // _exit, which skips exit handlers and does not flush stdio buffers copied from the parent.
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execv(args[0], args.data());
        const int code = errno;
        (void)!::write(execPipe[1], &code, sizeof code);
        ::_exit(127);
    }
    ::close(log);
    ::close(execPipe[1]);
    int code = 0;
    // Blocks until exec succeeds or fails: success closes the last write end and gives 0 bytes,
    // failure delivers a whole int. The parent's own write end must be closed first, or end of
    // file would never come.
    const ssize_t got = ::read(execPipe[0], &code, sizeof code);
    ::close(execPipe[0]);
    mPid = pid;
    mLogPath = logPath;
    mStatus = -1;
    mPidFd = openPidFd(pid);
    if (got == ssize_t(sizeof code)) {
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        // The members are set before this point so that reap() can close the pidfd and clear the
        // pid, which lets start() be called again.
        reap(raw);
        if (error) *error = "start child: exec " + argv[0] + ": " + std::strerror(code);
        return false;
    }
    return true;
}

void ChildProcess::reap(int rawStatus) {
    // An exit code of 3 stays 3; death by SIGKILL (9) becomes 137.
    mStatus = WIFEXITED(rawStatus) ? WEXITSTATUS(rawStatus) : 128 + WTERMSIG(rawStatus);
    mPid = -1;
    if (mPidFd >= 0) ::close(mPidFd);
    mPidFd = -1;
}

bool ChildProcess::running() {
    if (mPid <= 0) return false;
    int raw = 0;
    if (::waitpid(mPid, &raw, WNOHANG) == mPid) {
        reap(raw);
        return false;
    }
    return true;
}

bool ChildProcess::waitExit(int timeoutMs, int* status) {
    const int64_t deadline = monotonicNs() + int64_t(timeoutMs) * 1'000'000;
    // The child is checked before the clock, so one that has already ended is reported even with a
    // timeout of 0. With no child at all this also returns true, with the stored status.
    while (running()) {
        const int64_t left = (deadline - monotonicNs()) / 1'000'000;
        if (left <= 0) return false;
        // The pidfd turns readable when the child ends, which wakes the poll early; the next
        // running() call does the reaping.
        if (mPidFd >= 0) {
            pollfd p{mPidFd, POLLIN, 0};
            ::poll(&p, 1, int(left));
        } else {
            ::poll(nullptr, 0, left < KListenPollMs ? int(left) : KListenPollMs);
        }
    }
    if (status) *status = mStatus;
    return true;
}

int ChildProcess::terminate() {
    if (mPid <= 0) return mStatus;
    ::kill(mPid, SIGTERM);
    // Stays -1 if the child outlasts both waits, since waitExit() writes it only on success.
    int status = -1;
    if (!waitExit(KTerminateGraceMs, &status)) {
        ::kill(mPid, SIGKILL);
        waitExit(KTerminateGraceMs, &status);
    }
    return status;
}

std::string ChildProcess::log() const {
    std::ifstream in(mLogPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int freeLoopbackPort(std::string* error) {
    const uint16_t port = testing::freeServerPort();
    if (port == 0) {
        if (error) *error = "free port: none free below the ephemeral range";
        return -1;
    }
    return port;
}

bool waitForListen(ChildProcess& child, int port, int timeoutMs, std::string* error) {
    const int64_t deadline = monotonicNs() + int64_t(timeoutMs) * 1'000'000;
    for (;;) {
        if (listensIn("tcp", port) || listensIn("tcp6", port)) return true;
        int status = -1;
        // Serves as the pause between two looks at the tables and notices at once when the server
        // dies.
        if (child.waitExit(KListenPollMs, &status)) {
            if (error) *error = "wait for listen: the server ended with status " + std::to_string(status);
            return false;
        }
        if (monotonicNs() > deadline) {
            if (error)
                *error = "wait for listen: nothing listens on port " + std::to_string(port) + " after " +
                         std::to_string(timeoutMs) + " ms";
            return false;
        }
    }
}

bool readProcFigures(pid_t pid, ProcFigures* out, std::string* error) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        if (error) *error = "read process figures: no " + base + "/stat";
        return false;
    }
    // Fields after the command name (which may hold spaces) start at state;
    // utime and stime are fields 14 and 15 of the whole line.
    const size_t close = text.rfind(')');
    // Skips the parenthesis and the space after it, so the first word read is field 3: in "42 (a
    // b) S 1" that is "S".
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    uint64_t utime = 0;
    uint64_t stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Both times are in clock ticks: 250 ticks at 100 per second give 2.5 s.
    out->cpuSeconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));

    std::ifstream status(base + "/status");
    while (std::getline(status, text)) {
        long long kib = 0;
        // The space in the format matches any run of blanks or tabs. A figure whose line is absent
        // keeps the value the caller had in *out.
        if (std::sscanf(text.c_str(), "VmHWM: %lld kB", &kib) == 1) out->peakRssKiB = kib;
        if (std::sscanf(text.c_str(), "VmRSS: %lld kB", &kib) == 1) out->rssKiB = kib;
        if (std::sscanf(text.c_str(), "RssAnon: %lld kB", &kib) == 1) out->anonKiB = kib;
    }
    return true;
}

bool resetPeakRss(pid_t pid) {
    std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
    refs << "5";
    // Pushes the write to the kernel now, so that a refusal shows in the stream state returned
    // below.
    refs.flush();
    return bool(refs);
}

}  // namespace Tavro::E2e
