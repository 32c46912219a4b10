#include "engine/audio/RemoteAudioJitterEstimator.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

namespace Tavro {
namespace {

constexpr double KFrameMs = 10;

// Feeds n frames arriving exactly on their 10 ms media spacing.
void onTime(RemoteAudioJitterEstimator& e, int n) {
    for (int i = 0; i < n; ++i)
        e.observe(KFrameMs, KFrameMs);
}

TEST(JitterEstimator, OnTimeFramesStepTheTargetDownOncePerSecondToTheFloor) {
    RemoteAudioJitterEstimator e;
    for (int i = 1; i <= 600; ++i) {
        const uint16_t target = e.observe(KFrameMs, KFrameMs);
        // 120 until the 100th observation, then 10 ms less every 100.
        const int expected = std::max(60, 120 - 10 * (i / 100));
        ASSERT_EQ(target, expected) << "observation " << i;
    }
    EXPECT_EQ(e.targetMs(), 60);
    onTime(e, 1000);
    EXPECT_EQ(e.targetMs(), 60);
    EXPECT_EQ(e.delayMs(), 0);
}

TEST(JitterEstimator, LateFrameRaisesAtOnceAndThePeakHoldKeepsItThirtySeconds) {
    RemoteAudioJitterEstimator e;
    onTime(e, 10);
    EXPECT_EQ(e.observe(160, KFrameMs), 170);
    EXPECT_EQ(e.delayMs(), 150);
    EXPECT_EQ(e.peakHoldMs(), 150);
    // Early frames bring the delay back to 0.
    for (int i = 0; i < 15; ++i)
        e.observe(0, KFrameMs);
    EXPECT_EQ(e.delayMs(), 0);
    for (int i = 15; i < 3000; ++i)
        ASSERT_EQ(e.observe(KFrameMs, KFrameMs), 170) << "after " << i;
    // The hold expires at the 3001st observation after the peak; the target
    // then falls 10 ms a second.
    for (int i = 0; i < 100; ++i)
        e.observe(KFrameMs, KFrameMs);
    EXPECT_EQ(e.targetMs(), 160);
    EXPECT_EQ(e.peakHoldMs(), 0);
}

TEST(JitterEstimator, InvalidDeltasChangeNothing) {
    struct Case {
        double arrival;
        double media;
    };
    const Case cases[] = {{-1, 10}, {NAN, 10}, {10, 0}, {10, NAN}, {10, -10}, {-INFINITY, 10}};
    for (const Case& c : cases) {
        RemoteAudioJitterEstimator e;
        onTime(e, 5);
        e.observe(60, KFrameMs);
        const uint16_t target = e.targetMs();
        const double delay = e.delayMs();
        const uint64_t observations = e.observations();
        EXPECT_EQ(e.observe(c.arrival, c.media), target) << c.arrival << "/" << c.media;
        EXPECT_EQ(e.delayMs(), delay);
        EXPECT_EQ(e.observations(), observations);
    }
}

TEST(JitterEstimator, RecurringSpikesKeepAnAllowanceForTwoSpacings) {
    RemoteAudioJitterEstimator e;
    onTime(e, 10);
    e.observe(190, KFrameMs);  // first spike, peak 180
    EXPECT_EQ(e.delayMs(), 180);
    for (int i = 0; i < 18; ++i)
        e.observe(0, KFrameMs);
    EXPECT_EQ(e.delayMs(), 0);
    onTime(e, 1000 - 19);
    e.observe(230, KFrameMs);  // 1000 observations later, peak 220
    EXPECT_EQ(e.delayMs(), 220);
    EXPECT_EQ(e.spikeAllowanceMs(), 220);
    // Early frames bring the delay down; the spike's latest observation is
    // the last one above 100 ms.
    int sinceLatest = 0;
    while (e.delayMs() > 0) {
        e.observe(0, KFrameMs);
        sinceLatest = e.delayMs() > 100 ? 0 : sinceLatest + 1;
    }
    // 220 + 40 + 20 until 2000 observations after it.
    while (sinceLatest < 2000) {
        ASSERT_EQ(e.observe(KFrameMs, KFrameMs), 280) << "after " << sinceLatest;
        ++sinceLatest;
    }
    e.observe(KFrameMs, KFrameMs);
    EXPECT_EQ(e.spikeAllowanceMs(), 0);
    // The peak hold (220) still asks for 240; the target walks down to it.
    onTime(e, 100);
    EXPECT_EQ(e.targetMs(), 270);
    onTime(e, 400);
    EXPECT_EQ(e.targetMs(), 240);
}

TEST(JitterEstimator, LongHoldIgnoresSpikesAndRefreshesAfterFiveMinutes) {
    RemoteAudioJitterEstimator e;
    e.observe(160, KFrameMs);  // delay 150 > 100
    onTime(e, 50);
    EXPECT_EQ(e.longHoldMs(), 0);
    e.observe(0, 70);  // delay 80
    EXPECT_EQ(e.delayMs(), 80);
    EXPECT_EQ(e.longHoldMs(), 80);
    e.observe(0, 30);  // delay 50: the hold ages from here
    for (int age = 1; age < 30000; ++age)
        e.observe(KFrameMs, KFrameMs);
    EXPECT_EQ(e.longHoldMs(), 80);
    e.observe(KFrameMs, KFrameMs);
    EXPECT_EQ(e.longHoldMs(), 50);
}

TEST(JitterEstimator, ResetRestoresAFreshStream) {
    RemoteAudioJitterEstimator e;
    e.observe(300, KFrameMs);
    onTime(e, 20);
    EXPECT_GT(e.targetMs(), 120);
    e.reset();
    EXPECT_EQ(e.targetMs(), 120);
    EXPECT_EQ(e.delayMs(), 0);
    EXPECT_EQ(e.observations(), 0u);
    for (int i = 1; i < 100; ++i)
        ASSERT_EQ(e.observe(KFrameMs, KFrameMs), 120);
    EXPECT_EQ(e.observe(KFrameMs, KFrameMs), 110);
}

// Random arrival and media deltas of 60 to 300 ms (multiples of 10): the
// target stays within 60..300, a multiple of 10, never below what the
// current delay needs, and falls only 10 ms at a time, at most once per 100
// observations.
TEST(JitterEstimator, PropertiesHoldOverRandomDeltas) {
    const char* env = std::getenv("TAVRO_TEST_SEED");
    const uint32_t seed = env ? uint32_t(std::strtoul(env, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE("TAVRO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> step(6, 30);
    for (int run = 0; run < 20; ++run) {
        RemoteAudioJitterEstimator e;
        uint16_t previous = e.targetMs();
        int sinceDecrease = 1000;
        for (int i = 0; i < 5000; ++i) {
            const double arrival = 10.0 * step(rng);
            const double media = 10.0 * step(rng);
            const uint16_t target = e.observe(arrival, media);
            ASSERT_GE(target, 60);
            ASSERT_LE(target, 300);
            ASSERT_EQ(target % 10, 0);
            const double need = std::min(300.0, std::max(60.0, std::ceil((e.delayMs() + 20) / 10) * 10));
            ASSERT_GE(target, need) << "delay " << e.delayMs();
            ++sinceDecrease;
            if (target < previous) {
                ASSERT_EQ(previous - target, 10);
                ASSERT_GE(sinceDecrease, 100);
                sinceDecrease = 0;
            } else if (target > previous) {
                sinceDecrease = 0;
            }
            previous = target;
        }
    }
}

}  // namespace
}  // namespace Tavro
