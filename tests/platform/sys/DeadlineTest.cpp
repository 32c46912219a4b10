// Deadlines of waiting threads: every deadline, however far, is one the
// steady clock holds, and a wait until "never" or until the farthest time
// the clock holds blocks until it is notified, using no processor time,
// where a deadline that overflowed the clock would return at once and spin
// its loop. Deadlines that have passed return at once.
#include "platform/sys/Deadline.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <ostream>
#include <pthread.h>
#include <thread>
#include <time.h>

namespace platform::sys {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exercises steadyAfter, steadyAtNs, waitUntil and sleepUntilNs at the edges of the steady clock.
// A table of far deadlines drives one parameterised test, which blocks a thread in waitUntil,
// measures its processor time while nothing notifies it, then notifies it and reads its answer.
// The plain tests take the other end: delays of zero, below zero or NaN, deadlines that have
// passed, and near ones that must not return early.
struct FarCase {
    const char* name;
    // Called in the test body, so that cases built on Clock::now() count from the moment the test
    // runs, not from static initialisation.
    std::function<SteadyTime()> deadline;
    bool never;  // the deadline is KNever itself
};

std::ostream& operator<<(std::ostream& os, const FarCase& c) {
    return os << c.name;
}

const FarCase KFarCases[] = {
    {"Never", [] { return KNever; }, true},
    {"TheLastTimeTheClockHolds", [] { return KNever - 1ns; }, false},
    {"TheLongestDelay", [] { return steadyAfter(Clock::now(), std::chrono::nanoseconds::max()); }, true},
    {"ADelayJustBeyondTheClock",
     [] {
         // One reading serves both places, so the sum passes KNever by exactly 1 ns; with two
         // readings the excess would depend on the time between them.
         const SteadyTime now = Clock::now();
         return steadyAfter(now, (KNever - now) + 1ns);
     },
     true},
    {"AnInfiniteScaledDelay", [] { return steadyAfter(Clock::now(), INFINITY); }, true},
    {"AScaledDelayOf1e300Ns", [] { return steadyAfter(Clock::now(), 1e300); }, true},
    {"TheLargestHostTime", [] { return steadyAtNs(UINT64_MAX); }, true},
    {"AHostTimeOfTheSignedMaximum", [] { return steadyAtNs(uint64_t(INT64_MAX)); }, true},
};

// The processor time a thread of this process has used.
int64_t cpuNs(std::thread& thread) {
    // This clock advances only while that thread runs, so time spent blocked adds nothing.
    clockid_t clock;
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return -1;
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class FarDeadline : public ::testing::TestWithParam<FarCase> {};

TEST_P(FarDeadline, BlocksWithoutProcessorTimeUntilNotified) {
    const FarCase& c = GetParam();
    const SteadyTime due = c.deadline();
    EXPECT_EQ(due == KNever, c.never);
    // The century is 876000 h, about 3.15e18 ns; a signed 64-bit count reaches about 9.22e18, so
    // the sum has room.
    EXPECT_GT(due, Clock::now() + 24h * 365 * 100) << "beyond a century from now";

    std::mutex mutex;
    std::condition_variable condition;
    bool notified = false;
    // Atomic because this thread reads it while the waiter may be writing it; notified is plain
    // and relies on the mutex.
    std::atomic<bool> returned{false};
    std::atomic<bool> answer{false};
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        answer = waitUntil(condition, lock, due, [&] { return notified; });
        returned = true;
    });
    const int64_t before = cpuNs(waiter);
    std::this_thread::sleep_for(300ms);
    const int64_t used = cpuNs(waiter) - before;
    EXPECT_FALSE(returned.load()) << "the wait returned before it was notified";
    // A loop that spun would use close to the whole 300 ms; 20 ms leaves room for starting the
    // thread and blocking.
    EXPECT_LT(used, 20000000) << "the waiting thread used " << used / 1000000 << " ms of 300";
    {
        // Setting the flag under the mutex keeps the notification from falling between the
        // waiter's check and its block, where it would be lost and the join would hang.
        std::lock_guard<std::mutex> lock(mutex);
        notified = true;
    }
    condition.notify_all();
    waiter.join();
    EXPECT_TRUE(answer.load()) << "the wait answers its condition";
}

INSTANTIATE_TEST_SUITE_P(Cases, FarDeadline, ::testing::ValuesIn(KFarCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Deadline, DelaysOfNothingOrLessAreNowAndOthersAreExact) {
    const SteadyTime from = Clock::now();
    EXPECT_EQ(steadyAfter(from, 0ns), from);
    EXPECT_EQ(steadyAfter(from, -5s), from);
    EXPECT_EQ(steadyAfter(from, std::chrono::nanoseconds::min()), from);
    EXPECT_EQ(steadyAfter(from, -1e300), from);
    EXPECT_EQ(steadyAfter(from, double(NAN)), from);
    EXPECT_EQ(steadyAfter(from, 250ms), from + 250ms);
    // The floating-point delay counts nanoseconds: 2.5e8 is 250 ms.
    EXPECT_EQ(steadyAfter(from, 2.5e8), from + 250ms);
    EXPECT_EQ(steadyAtNs(1234567890), SteadyTime(1234567890ns));
}

TEST(Deadline, APassedDeadlineReturnsAtOnceAndANearOneOnTime) {
    std::mutex mutex;
    std::condition_variable condition;
    std::unique_lock<std::mutex> lock(mutex);
    const auto never = [] { return false; };
    auto start = Clock::now();
    EXPECT_FALSE(waitUntil(condition, lock, start - 1s, never));
    EXPECT_LT(Clock::now() - start, 100ms);
    start = Clock::now();
    EXPECT_FALSE(waitUntil(condition, lock, start + 30ms, never));
    // Only the lower bound is checked, as a loaded machine may wake the thread later.
    EXPECT_GE(Clock::now() - start, 30ms);

    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t now = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    start = Clock::now();
    sleepUntilNs(now - 1000000000);
    sleepUntilNs(0);
    EXPECT_LT(Clock::now() - start, 100ms);
    sleepUntilNs(now + 30000000);
    // Compares a CLOCK_MONOTONIC reading with Clock::now(), which relies on both counting from the
    // same origin.
    EXPECT_GE(Clock::now(), SteadyTime(std::chrono::nanoseconds(now + 30000000)));
}

}  // namespace
}  // namespace platform::sys
