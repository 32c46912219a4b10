#pragma once
// Scheduling for audio threads. macOS runs a program's audio threads (an IO
// cycle, a playout worker, a capture callback) with a real-time policy; on
// Linux a thread asks for one where the system allows it: SCHED_FIFO at
// KAudioPriority, or at the process's RLIMIT_RTPRIO when that is lower;
// where no real-time priority is allowed (RLIMIT_RTPRIO 0 without
// CAP_SYS_NICE, or a control group without real-time time), the lowest nice
// value RLIMIT_NICE allows, never above the thread's own. Processes the
// thread forks start with normal scheduling (SCHED_RESET_ON_FORK).
//
// A real-time thread must block every period: each one raises itself
// through a RealTimeWatch, which gives real-time up (lowerAudioThread) when
// the thread runs far beyond its periods, so that a fault cannot starve the
// machine.
//
// Threads: each call acts on the calling thread only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace platform::sys {

// The real-time priority audio threads ask for (1..99; higher runs first).
inline constexpr int KAudioPriority = 20;

struct AudioScheduling {
    bool realTime = false;  // SCHED_FIFO was granted
    int priority = 0;       // the real-time priority when realTime, else the nice value
    std::string refusal;    // why real-time was not granted; empty when it was
    // One line's worth: "SCHED_FIFO priority 20", or "nice -5 (no real-time:
    // RLIMIT_RTPRIO is 0)".
    std::string describe() const;
};

// Asks for real-time scheduling for the calling thread as above and answers
// what it got.
AudioScheduling raiseAudioThread();

// Returns the calling thread to normal scheduling (SCHED_OTHER) at the
// nice value it had before raiseAudioThread, or the process's; what it got.
AudioScheduling lowerAudioThread();

// The calling thread's scheduling as it is now.
AudioScheduling currentAudioScheduling();

// The processor time the calling thread has used, in nanoseconds.
int64_t threadCpuTimeNs();

// The watch a thread that raises itself to real time carries. The thread
// raises itself through it (raise) and ticks it once per period (tick).
// When the thread has used more than half of the wall time since the window
// began in processor time, judged once a window of a second or more has
// passed, it is not keeping up, and a real-time thread that runs flat out
// would starve the machine: the watch gives real-time up (lowerAudioThread),
// once, and says so in one line:
//   <who> used N ms of processor time in M ms: it gives real-time scheduling
//   up (now nice P)
// A thread that got no real-time priority is not watched.
//
// Threads: raise and tick on the watched thread only; realTime anywhere.
class RealTimeWatch {
public:
    using Say = std::function<void(const std::string& line)>;
    // who starts the line; say writes it (standard error when empty).
    explicit RealTimeWatch(std::string who, Say say = {});
    RealTimeWatch(const RealTimeWatch&) = delete;
    RealTimeWatch& operator=(const RealTimeWatch&) = delete;

    // raiseAudioThread for the calling thread; the window starts now.
    AudioScheduling raise();
    // Once per period. True when it gave real-time up at this tick.
    bool tick();
    // The watched thread still runs real-time.
    bool realTime() const { return mRealTime.load(std::memory_order_relaxed); }
    // raise was called.
    bool raised() const { return mRaised; }

    // The shortest window judged.
    static constexpr int64_t KWindowNs = 1000000000;

private:
    void startWindow(int64_t now);

    const std::string mWho;
    const Say mSay;
    bool mRaised = false;
    std::atomic<bool> mRealTime{false};
    int64_t mSinceNs = 0;  // wall (monotonic) time at the window's start
    int64_t mCpuNs = 0;    // the thread's processor time then
};

}  // namespace platform::sys
