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
// A real-time thread must block every period: the callers bound their work
// per period and give real-time up (lowerAudioThread) when they find
// themselves running far beyond it, so that a fault cannot starve the
// machine.
//
// Threads: each call acts on the calling thread only.

#include <cstdint>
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

}  // namespace platform::sys
