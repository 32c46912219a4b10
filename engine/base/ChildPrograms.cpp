/*
 * Keeps helper process ids in a fixed table of atomic slots, where 0 marks a free one. Noting and
 * forgetting swap a single slot; ending empties the table, then asks the helpers to stop, waits,
 * and kills those left.
 */
#include "engine/base/ChildPrograms.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>

namespace Tavro {
namespace {

constexpr int KPollMs = 5;

std::atomic<pid_t> gChildren[KMaxChildPrograms];

// Reaps pid when it has ended; true also when it is no child of ours any
// more (reaped by its owner meanwhile).
bool ended(pid_t pid) {
    for (;;) {
        // With WNOHANG, 0 means still running and gives false; an error other than an interruption
        // means there is nothing left to wait for.
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno == EINTR) continue;
        return done < 0;
    }
}

// Waits up to ms for every pid in running (0: done) to end.
int awaitEnd(pid_t* running, int count, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = 0;
        for (int i = 0; i < count; ++i) {
            // Zeroing a finished pid keeps the later SIGKILL away from a number the system may
            // have reused.
            if (running[i] > 0 && ended(running[i])) running[i] = 0;
            if (running[i] > 0) ++left;
        }
        if (left == 0 || std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(KPollMs));
    }
}

}  // namespace

bool noteChildProgram(pid_t pid) {
    if (pid <= 0) return false;
    for (std::atomic<pid_t>& slot : gChildren) {
        // A failed exchange overwrites this with the slot's content, so it must be set afresh for
        // each slot.
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return true;
    }
    return false;
}

void forgetChildProgram(pid_t pid) {
    if (pid <= 0) return;
    for (std::atomic<pid_t>& slot : gChildren) {
        pid_t noted = pid;
        if (slot.compare_exchange_strong(noted, 0)) return;
    }
}

int endChildPrograms() {
    pid_t running[KMaxChildPrograms];
    int count = 0;
    for (std::atomic<pid_t>& slot : gChildren) {
        // Taking the pid out atomically means two callers cannot both get it from the same slot.
        const pid_t pid = slot.exchange(0);
        if (pid <= 0 || ended(pid)) continue;
        ::kill(pid, SIGTERM);
        running[count++] = pid;
    }
    if (count == 0 || awaitEnd(running, count, KChildTermMs) == 0) return 0;
    for (int i = 0; i < count; ++i)
        if (running[i] > 0) ::kill(running[i], SIGKILL);
    return awaitEnd(running, count, KChildKillMs);
}

}  // namespace Tavro
