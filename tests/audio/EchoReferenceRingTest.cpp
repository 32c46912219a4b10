#include "engine/audio/EchoReferenceRing.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace Tavro {
namespace {

constexpr int64_t KNs = 1000000000;
constexpr int64_t KT0 = 1000 * KNs;  // a steady time well past 0

// Samples whose value names their own position (p x 1e-6, for positions
// within a few seconds of the origin used here).
std::vector<float> ramp(int64_t firstPosition, size_t n) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = float(double(firstPosition + int64_t(i) - echoSamplePosition(KT0)) * 1e-6);
    return out;
}

int64_t nsOf(int64_t position) {
    return echoSamplesToNs(position);
}

TEST(EchoSamplePosition, RoundsToTheNearestSampleWithFloorDivision) {
    struct Case {
        int64_t ns;
        int64_t position;
    };
    const Case cases[] = {
        {0, 0},
        {20833, 1},                             // 0.99998 samples
        {10416, 0},                             // 0.49997
        {10417, 1},                             // 0.50002
        {KNs, 48000},                           //
        {-1, 0},                                // -0.000048
        {-20834, -1},                           //
        {-KNs - 20833, -48001},                 //
        {int64_t(9e18), int64_t(9e9) * 48000},  // no overflow
    };
    for (const Case& c : cases)
        EXPECT_EQ(echoSamplePosition(c.ns), c.position) << c.ns;
}

TEST(EchoReferenceRing, FirstWriteAnchorsAndEarlierWindowsAreMissingZeros) {
    EchoReferenceRing ring;
    const int64_t p0 = echoSamplePosition(KT0);
    const auto block = ramp(p0, 480);
    ring.write(KT0, block.data(), block.size(), KT0 + 10000000);
    const auto snap = ring.snapshot();
    EXPECT_TRUE(snap.anchored);
    EXPECT_EQ(snap.validFrom, p0);
    EXPECT_EQ(snap.writePosition, p0 + 480);

    std::vector<float> window(480, 9.0f);
    ring.readWindow(p0, window.data());  // entirely before the anchor
    for (float v : window)
        ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(ring.missingCount(), 1u);
    EXPECT_EQ(ring.lateCount(), 0u);

    ring.readWindow(p0 + 240, window.data());  // half before, half written
    for (int i = 0; i < 240; ++i)
        ASSERT_EQ(window[size_t(i)], 0.0f);
    for (int i = 240; i < 480; ++i)
        ASSERT_FLOAT_EQ(window[size_t(i)], block[size_t(i - 240)]);
    EXPECT_EQ(ring.missingCount(), 2u);
}

TEST(EchoReferenceRing, NeverWrittenReadsZerosAndCountsLate) {
    EchoReferenceRing ring;
    std::vector<float> window(480, 1.0f);
    ring.readWindow(12345, window.data());
    for (float v : window)
        ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(ring.lateCount(), 1u);
    EXPECT_EQ(ring.missingCount(), 0u);
}

TEST(EchoReferenceRing, WindowPastTheWriterIsLateAndZeroPadded) {
    EchoReferenceRing ring;
    const int64_t p0 = echoSamplePosition(KT0);
    const auto block = ramp(p0, 960);
    ring.write(KT0, block.data(), block.size(), KT0);
    std::vector<float> window(480);
    ring.readWindow(p0 + 960 + 100, window.data());
    EXPECT_EQ(ring.lateCount(), 1u);
    for (int i = 0; i < 380; ++i)
        ASSERT_FLOAT_EQ(window[size_t(i)], block[size_t(580 + i)]);
    for (int i = 380; i < 480; ++i)
        ASSERT_EQ(window[size_t(i)], 0.0f);
}

TEST(EchoReferenceRing, ExactSteppingLeavesDriftAtZero) {
    EchoReferenceRing ring;
    const int64_t p0 = echoSamplePosition(KT0);
    for (int b = 0; b < 200; ++b) {
        const auto block = ramp(p0 + 441 * b, 441);
        ring.write(nsOf(p0 + 441 * b), block.data(), block.size(), nsOf(p0 + 441 * b));
    }
    const auto snap = ring.snapshot();
    EXPECT_EQ(snap.drift, 0.0);
    EXPECT_EQ(snap.writePosition, p0 + 441 * 200);
    std::vector<float> window(480);
    ring.readWindow(p0 + 441 * 200, window.data());
    for (int i = 0; i < 480; ++i)
        ASSERT_FLOAT_EQ(window[size_t(i)], ramp(p0 + 441 * 200 - 480 + i, 1)[0]);
}

// A writer whose blocks carry 481 samples for every 480 its time stamps
// advance: the ring drops the first sample of a block once the smoothed
// drift is below -48, at most once per 480 samples written, and so keeps
// the samples near their time stamps.
TEST(EchoReferenceRing, SlowClockedWriterHasSamplesDroppedOneAtATime) {
    EchoReferenceRing ring;
    const int64_t p0 = echoSamplePosition(KT0);
    std::vector<float> block(481, 0.25f);
    int64_t previousWrite = 0;
    int drops = 0;
    for (int b = 0; b < 400; ++b) {
        ring.write(nsOf(p0 + 480 * b), block.data(), block.size(), nsOf(p0 + 480 * b));
        const auto snap = ring.snapshot();
        const int64_t written = snap.writePosition - previousWrite;
        if (b > 0 && written == 480) ++drops;
        if (b > 0) ASSERT_TRUE(written == 480 || written == 481) << b;
        previousWrite = snap.writePosition;
        ASSERT_GE(snap.drift, -49.5) << b;
    }
    // Once about 1 ms ahead, the ring drops the extra sample of nearly every
    // block, so the writer stays about 1 ms (48 samples) ahead of its stamps.
    EXPECT_GT(drops, 300);
    const int64_t ahead = ring.snapshot().writePosition - (p0 + 480 * 399 + 481);
    EXPECT_GE(ahead, 48);
    EXPECT_LE(ahead, 60);
}

TEST(EchoReferenceRing, JumpsResynchronise) {
    const int64_t p0 = echoSamplePosition(KT0);
    {
        // 241 samples ahead: the gap is silence.
        EchoReferenceRing ring;
        std::vector<float> ones(480, 1.0f);
        ring.write(nsOf(p0), ones.data(), 480, nsOf(p0));
        ring.write(nsOf(p0 + 480 + 241), ones.data(), 480, nsOf(p0 + 480 + 241));
        std::vector<float> window(480);
        ring.readWindow(p0 + 480 + 241 + 100, window.data());
        for (int i = 0; i < 480; ++i) {
            const bool inGap = i >= 480 - 100 - 241 && i < 480 - 100;
            ASSERT_EQ(window[size_t(i)], inGap ? 0.0f : 1.0f) << i;
        }
        EXPECT_EQ(ring.snapshot().validFrom, p0);
        EXPECT_EQ(ring.snapshot().drift, 0.0);
    }
    {
        // A whole ring or more ahead: older audio is no longer valid.
        EchoReferenceRing ring;
        std::vector<float> ones(480, 1.0f);
        ring.write(nsOf(p0), ones.data(), 480, nsOf(p0));
        const int64_t far = p0 + 480 + EchoReferenceRing::KCapacity;
        ring.write(nsOf(far), ones.data(), 480, nsOf(far));
        EXPECT_EQ(ring.snapshot().validFrom, far);
        std::vector<float> window(480);
        ring.readWindow(far, window.data());
        EXPECT_EQ(ring.missingCount(), 1u);
    }
    {
        // Backwards: the earlier position becomes valid again.
        EchoReferenceRing ring;
        std::vector<float> ones(4800, 1.0f);
        ring.write(nsOf(p0 + 4800), ones.data(), 480, nsOf(p0 + 4800));
        ring.write(nsOf(p0), ones.data(), 4800, nsOf(p0));
        EXPECT_EQ(ring.snapshot().validFrom, p0);
        EXPECT_EQ(ring.snapshot().writePosition, p0 + 4800);
    }
}

TEST(EchoReferenceRing, NonFiniteSamplesAreStoredAsSilenceAndEmptyWritesDoNothing) {
    EchoReferenceRing ring;
    const int64_t p0 = echoSamplePosition(KT0);
    ring.write(nsOf(p0), nullptr, 480, nsOf(p0));
    std::vector<float> none;
    ring.write(nsOf(p0), none.data(), 0, nsOf(p0));
    EXPECT_FALSE(ring.snapshot().anchored);
    std::vector<float> block(480, 0.5f);
    block[3] = NAN;
    block[7] = INFINITY;
    block[9] = -INFINITY;
    ring.write(nsOf(p0), block.data(), block.size(), nsOf(p0));
    std::vector<float> window(480);
    ring.readWindow(p0 + 480, window.data());
    for (int i = 0; i < 480; ++i)
        ASSERT_EQ(window[size_t(i)], (i == 3 || i == 7 || i == 9) ? 0.0f : 0.5f) << i;
}

TEST(EchoReferenceRing, LagIsTheLargestArrivalDelayOfTheLastFiveSeconds) {
    EchoReferenceRing ring;
    std::vector<float> block(480, 0.1f);
    // Second 1000: 30 ms, second 1001: 12 ms, then 5 ms through 1006.
    ring.write(KT0, block.data(), 480, KT0 + 30000000);
    ring.write(KT0 + KNs, block.data(), 480, KT0 + KNs + 12000000);
    EXPECT_EQ(ring.recentLagNs(), 30000000);
    for (int s = 2; s <= 5; ++s)
        ring.write(KT0 + s * KNs, block.data(), 480, KT0 + s * KNs + 5000000);
    EXPECT_EQ(ring.recentLagNs(), 12000000);  // second 1000 is more than five seconds back
    ring.write(KT0 + 6 * KNs, block.data(), 480, KT0 + 6 * KNs + 5000000);
    EXPECT_EQ(ring.recentLagNs(), 5000000);
    // Time stamps after their arrival count as no lag.
    ring.write(KT0 + 7 * KNs + 9000000, block.data(), 480, KT0 + 7 * KNs);
    EXPECT_EQ(ring.recentLagNs(), 5000000);
}

}  // namespace
}  // namespace Tavro
