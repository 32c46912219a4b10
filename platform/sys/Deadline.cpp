/*
 * Turns delays and clock readings into steady-clock deadlines that saturate at KNever, and sleeps
 * until an absolute time.
 */
#include "platform/sys/Deadline.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <time.h>

namespace platform::sys {

SteadyTime steadyAfter(SteadyTime from, std::chrono::nanoseconds delay) {
    if (delay.count() <= 0) return from;
    const int64_t at = from.time_since_epoch().count();
    // Compares with the room left, because the sum itself could overflow; with 5 ns left, a delay
    // of 5 gives KNever.
    if (delay.count() >= KNever.time_since_epoch().count() - at) return KNever;
    return from + delay;
}

SteadyTime steadyAfter(SteadyTime from, double delayNs) {
    // Negated so that NaN, which fails every comparison, returns from as well.
    if (!(delayNs > 0)) return from;
    // 2^63 and more do not fit a signed 64-bit count.
    if (delayNs >= 9.2233720368547758e18) return KNever;
    return steadyAfter(from, std::chrono::nanoseconds(int64_t(delayNs)));
}

SteadyTime steadyAtNs(uint64_t monotonicNs) {
    if (monotonicNs >= uint64_t(std::numeric_limits<int64_t>::max())) return KNever;
    return SteadyTime(std::chrono::nanoseconds(int64_t(monotonicNs)));
}

void sleepUntilNs(int64_t monotonicNs) {
    if (monotonicNs <= 0) return;
    const timespec at{time_t(monotonicNs / 1000000000), long(monotonicNs % 1000000000)};
    // The time is absolute, so restarting after a signal does not lengthen the sleep.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

}  // namespace platform::sys
