#pragma once
// Child processes and process figures for the end-to-end tests and the peer
// benchmark: start a server or a client program with its output in a log
// file, wait for it to listen or to exit (event-driven through a pidfd),
// stop it, and read its CPU time and peak memory from /proc.
//
// Threads: a ChildProcess belongs to the thread that made it; the free
// functions may run on any thread.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Tavro::E2e {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Stops a child that still runs (terminate()).
    ~ChildProcess();

    // Starts argv[0] (a path) with argv; standard input is /dev/null, standard
    // output and error go to logPath (truncated). False with *error when the
    // program cannot be started; a program that starts and then fails shows
    // it through waitExit().
    bool start(const std::vector<std::string>& argv, const std::string& logPath, std::string* error);

    pid_t pid() const { return mPid; }
    // True while the child has not been reaped.
    bool running();

    // Waits up to timeoutMs for the child to end. True when it ended;
    // *status is its exit code, or 128 + the signal that killed it.
    bool waitExit(int timeoutMs, int* status);

    // SIGTERM, up to 3 s for the child to end, then SIGKILL. Returns the
    // status as waitExit gives it (-1 when there was no child).
    int terminate();

    // The whole log so far.
    std::string log() const;
    const std::string& logPath() const { return mLogPath; }

private:
    void reap(int rawStatus);

    pid_t mPid = -1;
    int mPidFd = -1;   // readable once the child has ended
    int mStatus = -1;  // exit code or 128 + signal, once reaped
    std::string mLogPath;
};

// A loopback TCP port that nothing listens on at the moment of the call.
// -1 with *error when none can be had.
int freeLoopbackPort(std::string* error);

// Waits until something listens on the TCP port (IPv4 or IPv6, from
// /proc/net/tcp*), checking every 10 ms. False with *error when the child
// ends first or timeoutMs passes.
bool waitForListen(ChildProcess& child, int port, int timeoutMs, std::string* error);

struct ProcFigures {
    double cpuSeconds = 0;   // user + system time so far
    int64_t peakRssKiB = 0;  // VmHWM
    int64_t rssKiB = 0;      // VmRSS
    int64_t anonKiB = 0;     // RssAnon: resident anonymous pages, shared libraries left out
};

// Reads /proc/PID/stat and /proc/PID/status. False with *error when the
// process is gone.
bool readProcFigures(pid_t pid, ProcFigures* out, std::string* error);

// Resets the process's peak resident size to its current size (writes 5 to
// /proc/PID/clear_refs). False when the kernel refuses.
bool resetPeakRss(pid_t pid);

// Monotonic clock, nanoseconds.
int64_t monotonicNs();

}  // namespace Tavro::E2e
