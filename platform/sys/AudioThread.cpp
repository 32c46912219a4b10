/*
 * Moves the calling thread between SCHED_FIFO and normal scheduling and measures its processor
 * time. Raising tries a fixed real-time priority, then the RLIMIT_RTPRIO soft limit when that is
 * lower, then a lower nice value; the returned struct says which one held. RealTimeWatch keeps a
 * wall-clock and a processor-time reading from the start of its window, and each tick compares
 * them with fresh ones. The system calls act on the caller, so raise and tick must run on the same
 * thread.
 */
#include "platform/sys/AudioThread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace platform::sys {
namespace {

constexpr int KNiceLowest = -20;

int threadNice() {
    // A nice value of -1 is also getpriority's error return, so only a cleared errno tells them
    // apart; a failure reads as nice 0.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
    return errno == 0 ? nice : 0;
}

bool setNice(int nice) {
    return ::setpriority(PRIO_PROCESS, id_t(::gettid()), nice) == 0;
}

rlim_t softLimit(int resource) {
    rlimit limit{};
    return ::getrlimit(resource, &limit) == 0 ? limit.rlim_cur : 0;
}

bool setFifo(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

// Normal scheduling; forked children start at nice 0 when this thread's is
// below it.
void setNormal() {
    // The flag is passed here too, because Linux lets a thread without CAP_SYS_NICE set it but not
    // clear it.
    sched_param param{};
    ::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
}

// The lowest nice value this thread may take: -20 with CAP_SYS_NICE, else
// what RLIMIT_NICE allows (20 - its soft limit), never above its own.
AudioScheduling lowestNice(std::string refusal) {
    AudioScheduling got;
    got.refusal = std::move(refusal);
    const int own = threadNice();
    got.priority = own;
    if (own > KNiceLowest && setNice(KNiceLowest)) {
        got.priority = KNiceLowest;
        return got;
    }
    const rlim_t limit = softLimit(RLIMIT_NICE);
    // A soft limit of 25 allows 20 - 25 = -5; a limit of 0 gives 20, which is never below the
    // thread's own value, so nothing changes. Capping at 40 first keeps a huge limit from
    // overflowing the int.
    const int allowed =
        limit == RLIM_INFINITY ? KNiceLowest : std::max(KNiceLowest, 20 - int(std::min<rlim_t>(limit, 40)));
    if (allowed < own && setNice(allowed)) got.priority = allowed;
    return got;
}

}  // namespace

std::string AudioScheduling::describe() const {
    if (realTime) return "SCHED_FIFO priority " + std::to_string(priority);
    return "nice " + std::to_string(priority) + " (no real-time: " + refusal + ")";
}

AudioScheduling raiseAudioThread() {
    AudioScheduling got;
    if (setFifo(KAudioPriority)) {
        got.realTime = true;
        got.priority = KAudioPriority;
        return got;
    }
    // Saved now, since softLimit makes a system call that may overwrite errno.
    int error = errno;
    const rlim_t limit = softLimit(RLIMIT_RTPRIO);
    // A limit of 10 leads to a second try at 10; a limit of 20 or more would only repeat the
    // request just refused.
    if (limit > 0 && limit < rlim_t(KAudioPriority)) {
        if (setFifo(int(limit))) {
            got.realTime = true;
            got.priority = int(limit);
            return got;
        }
        error = errno;
    }
    setNormal();
    return lowestNice(limit == 0 ? std::string("RLIMIT_RTPRIO is 0") : std::string(std::strerror(error)));
}

AudioScheduling lowerAudioThread() {
    setNormal();
    AudioScheduling got = currentAudioScheduling();
    got.refusal = "given up";
    return got;
}

AudioScheduling currentAudioScheduling() {
    AudioScheduling got;
    // The kernel reports the reset-on-fork flag within the policy, so the comparison with
    // SCHED_FIFO needs it masked out.
    const int policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    sched_param param{};
    if (policy == SCHED_FIFO && ::sched_getparam(0, &param) == 0) {
        got.realTime = true;
        got.priority = param.sched_priority;
        return got;
    }
    got.priority = threadNice();
    got.refusal = "normal scheduling";
    return got;
}

int64_t threadCpuTimeNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

int64_t monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

RealTimeWatch::RealTimeWatch(std::string who, Say say) : mWho(std::move(who)), mSay(std::move(say)) {}

AudioScheduling RealTimeWatch::raise() {
    const AudioScheduling got = raiseAudioThread();
    mRaised = true;
    mRealTime.store(got.realTime, std::memory_order_relaxed);
    startWindow(monotonicNs());
    return got;
}

void RealTimeWatch::startWindow(int64_t now) {
    mSinceNs = now;
    mCpuNs = threadCpuTimeNs();
}

bool RealTimeWatch::tick() {
    if (!realTime()) return false;
    const int64_t now = monotonicNs();
    const int64_t wall = now - mSinceNs;
    if (wall < KWindowNs) return false;
    const int64_t used = threadCpuTimeNs() - mCpuNs;
    // Over 1000 ms, 400 ms used gives 800 and starts a new window, while 600 ms gives 1200 and
    // gives real-time up. Exactly half still passes.
    if (used * 2 <= wall) {
        startWindow(now);
        return false;
    }
    // Later ticks return at once after this, so the line is written once per raise.
    mRealTime.store(false, std::memory_order_relaxed);
    const AudioScheduling got = lowerAudioThread();
    const std::string line = mWho + " used " + std::to_string(used / 1000000) + " ms of processor time in " +
                             std::to_string(wall / 1000000) +
                             " ms: it gives real-time scheduling up (now nice " +
                             std::to_string(got.priority) + ")";
    if (mSay) {
        mSay(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
    return true;
}

}  // namespace platform::sys
