#pragma once
// Deadlines for threads that wait, above all real-time ones: a wait whose
// deadline overflows the clock it is measured on would return at once and
// its loop would spin. So every deadline is made here, saturating at what
// the steady clock can hold, and a deadline of "never" (KNever) waits on its
// condition alone, never on the clock.
//
// The steady clock is CLOCK_MONOTONIC, the clock of host times too, so a
// host time in nanoseconds converts to a steady time as it stands.
//
// Threads: any; each call acts on its own arguments.

#include <chrono>
#include <cstdint>

namespace platform::sys {

using SteadyTime = std::chrono::steady_clock::time_point;

// The deadline that never comes.
inline constexpr SteadyTime KNever = SteadyTime::max();

// delay after from: from itself for a delay of 0 or less (or not a number),
// KNever when it lies beyond what the clock holds.
SteadyTime steadyAfter(SteadyTime from, std::chrono::nanoseconds delay);
SteadyTime steadyAfter(SteadyTime from, double delayNs);

// The steady time of a CLOCK_MONOTONIC reading in nanoseconds (a host time);
// KNever beyond what the clock holds.
SteadyTime steadyAtNs(uint64_t monotonicNs);

// Waits on condition, lock held, until ready() or due, and answers ready().
// At KNever it waits for ready() alone.
template <typename Condition, typename Lock, typename Ready>
bool waitUntil(Condition& condition, Lock& lock, SteadyTime due, Ready ready) {
    if (due == KNever) {
        condition.wait(lock, ready);
        return true;
    }
    return condition.wait_until(lock, due, ready);
}

// Sleeps until the CLOCK_MONOTONIC time monotonicNs (through signals);
// returns at once for a time that has passed.
void sleepUntilNs(int64_t monotonicNs);

}  // namespace platform::sys
