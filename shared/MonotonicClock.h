#pragma once

// The monotonic clock shared by the engine and the capture service, which
// stamps the publish time of every frame slot with it. Any thread.

#include <cstdint>

namespace VyFlight {

// CLOCK_MONOTONIC as seconds * 1,000,000,000 + nanoseconds. Never fails.
uint64_t monotonicNs();
// The same clock in whole milliseconds, as a signed count for time arithmetic.
inline int64_t monotonicMs() {
    return int64_t(monotonicNs() / 1000000ull);
}

}  // namespace VyFlight
