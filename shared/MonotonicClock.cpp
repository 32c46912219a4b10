#include "shared/MonotonicClock.h"

#include <time.h>

namespace VyFlight {

uint64_t monotonicNs() {
    timespec ts{};
    // CLOCK_MONOTONIC cannot fail with a valid timespec pointer.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

}  // namespace VyFlight
