// The monotonic clock reads CLOCK_MONOTONIC in nanoseconds and never steps back.

#include "shared/MonotonicClock.h"

#include <gtest/gtest.h>
#include <time.h>

namespace {

uint64_t referenceNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

TEST(MonotonicClock, LiesBetweenTwoDirectReadings) {
    for (int i = 0; i < 1000; ++i) {
        const uint64_t before = referenceNs();
        const uint64_t now = VyFlight::monotonicNs();
        const uint64_t after = referenceNs();
        ASSERT_LE(before, now);
        ASSERT_LE(now, after);
    }
}

TEST(MonotonicClock, NeverGoesBackwards) {
    uint64_t last = VyFlight::monotonicNs();
    for (int i = 0; i < 100000; ++i) {
        const uint64_t now = VyFlight::monotonicNs();
        ASSERT_GE(now, last);
        last = now;
    }
}

// Nanoseconds, not micro- or milliseconds: a 2 ms pause advances it by
// at least 2,000,000 (there is no event to wait for on a clock).
TEST(MonotonicClock, CountsNanoseconds) {
    const uint64_t start = VyFlight::monotonicNs();
    const timespec pause{0, 2000000};
    nanosleep(&pause, nullptr);
    const uint64_t elapsed = VyFlight::monotonicNs() - start;
    EXPECT_GE(elapsed, 2000000u);
    EXPECT_LT(elapsed, 5000000000u);
}

}  // namespace
