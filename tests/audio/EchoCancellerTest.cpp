#include "engine/audio/EchoCanceller.h"
#include "tests/audio/AudioFixtures.h"
#include "tests/audio/FakeEchoProcessor.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using namespace Tavro::AudioTest;

constexpr int64_t KMs = 1000000;
constexpr int64_t KSecond = 1000 * KMs;
constexpr int64_t KT0 = 5000 * KSecond;

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A canceller over a fake processor and a ring, on the test's own clock.
// The ring holds a ramp whose value names its position (relative to the
// position of KT0, x 1e-6), so the far-end window a frame got tells which
// steady time it was matched to.
struct Rig {
    int64_t now = KT0;
    std::shared_ptr<FakeEchoState> fake = std::make_shared<FakeEchoState>();
    std::shared_ptr<EchoReferenceRing> ring = std::make_shared<EchoReferenceRing>();
    EchoCanceller canceller{fakeFactory(fake), [this] { return now; }};
    int64_t ringUpTo = 0;  // position the ring is written to
    std::vector<float> frame = tone(440, 0.01, 0.3);

    Rig() {
        fake->clock = &now;
        canceller.setRing(ring);
        canceller.resetStream();
        ringUpTo = echoSamplePosition(KT0) - 48000;
    }

    static float rampValue(int64_t position) {
        return float(double(position - echoSamplePosition(KT0)) * 1e-6);
    }
    static int64_t positionOf(float value) {
        return echoSamplePosition(KT0) + std::llround(double(value) * 1e6);
    }

    // Writes the ramp up to position end, in 480-sample blocks stamped with
    // their own time and arriving lagNs later.
    void fillRing(int64_t end, int64_t lagNs = 0) {
        std::vector<float> block(480);
        while (ringUpTo < end) {
            for (int i = 0; i < 480; ++i)
                block[size_t(i)] = rampValue(ringUpTo + i);
            const int64_t t = echoSamplesToNs(ringUpTo);
            ring->write(t, block.data(), 480, t + lagNs);
            ringUpTo += 480;
        }
    }

    // Observes and cancels frame n of a stream that started at media time 0,
    // arriving at KT0 + its end + transportNs.
    bool frameAt(uint64_t n, int64_t transportNs) {
        const uint64_t media = n * 480;
        const int64_t arrival = KT0 + echoSamplesToNs(int64_t(media) + 480) + transportNs;
        canceller.observeFrame(media, arrival);
        fillRing(echoSamplePosition(arrival) + 4800);
        if (canceller.needsProcessor() && !canceller.buildProcessor()) return false;
        canceller.storeBypass(EchoBypass::Active);
        return canceller.cancel(frame.data(), media, true);
    }

    // The far-end window's end position that the last frame got.
    int64_t windowEnd() const { return positionOf(fake->lastRender[479]) + 1; }
};

TEST(EchoCanceller, FrameIsMatchedToTheFarEndAtItsLeastDelayedArrival) {
    Rig rig;
    // Transport delays of 30 to 50 ms; the least (30 ms) sets the anchor.
    const int64_t delays[] = {40, 30, 50, 35, 45, 30, 31};
    for (uint64_t n = 0; n < 7; ++n)
        ASSERT_TRUE(rig.frameAt(n, delays[n] * KMs));
    // Frame 6 ends at media 3360: its window ends at the position of
    // KT0 + 70 ms + 30 ms.
    EXPECT_EQ(rig.windowEnd(), echoSamplePosition(KT0 + 100 * KMs));
    EXPECT_EQ(rig.canceller.lateBlocks(), 0u);
    EXPECT_EQ(rig.canceller.missingBlocks(), 0u);
}

TEST(EchoCanceller, AnchorJumpsWhenTheDelayShrinksAndSlewsWhenItGrows) {
    Rig rig;
    uint64_t n = 0;
    for (; n < 100; ++n)
        rig.frameAt(n, 30 * KMs);
    // 5 ms less: re-anchored at once.
    rig.frameAt(n++, 25 * KMs);
    EXPECT_EQ(rig.windowEnd(), echoSamplePosition(KT0 + echoSamplesToNs(int64_t(n) * 480) + 25 * KMs));
    // 1 ms less: within 2 ms, so followed by at most 5 us per 10 ms frame.
    rig.frameAt(n++, 24 * KMs);
    const int64_t slewed =
        rig.windowEnd() - echoSamplePosition(KT0 + echoSamplesToNs(int64_t(n) * 480) + 25 * KMs);
    EXPECT_EQ(slewed, 0);
    for (int i = 0; i < 200; ++i)
        rig.frameAt(n++, 24 * KMs);
    // 200 frames x 5 us = 1 ms: the anchor has reached 24 ms.
    EXPECT_EQ(rig.windowEnd(), echoSamplePosition(KT0 + echoSamplesToNs(int64_t(n) * 480) + 24 * KMs));
}

TEST(EchoCanceller, StreamThatRestartsLowerIsRebased) {
    Rig rig;
    for (uint64_t n = 100; n < 110; ++n)
        rig.frameAt(n, 30 * KMs);
    // Positions restart at 0 while the steady time runs on: the frame
    // clock starts over from this frame's arrival.
    const int64_t arrival = KT0 + echoSamplesToNs(110 * 480 + 480) + 30 * KMs + 7 * KMs;
    rig.canceller.observeFrame(480, arrival);
    rig.fillRing(echoSamplePosition(arrival) + 4800);
    ASSERT_TRUE(rig.canceller.cancel(rig.frame.data(), 480, true));
    EXPECT_EQ(rig.windowEnd(), echoSamplePosition(arrival));
}

TEST(EchoCanceller, LateAndMissingWindowsAreCountedAndZeroFilled) {
    Rig rig;
    // The ring holds audio up to 100 samples before the frame's time.
    const int64_t arrival = KT0 + echoSamplesToNs(480) + 30 * KMs;
    const int64_t end = echoSamplePosition(arrival);
    std::vector<float> block(4700, 0.25f);
    rig.ring->write(echoSamplesToNs(end - 4800), block.data(), block.size(), arrival);
    rig.canceller.observeFrame(0, arrival);
    ASSERT_TRUE(rig.canceller.buildProcessor());
    ASSERT_TRUE(rig.canceller.cancel(rig.frame.data(), 0, true));
    EXPECT_EQ(rig.canceller.lateBlocks(), 1u);
    EXPECT_EQ(rig.canceller.missingBlocks(), 0u);
    for (int i = 0; i < 380; ++i)
        ASSERT_EQ(rig.fake->lastRender[size_t(i)], 0.25f) << i;
    for (int i = 380; i < 480; ++i)
        ASSERT_EQ(rig.fake->lastRender[size_t(i)], 0.0f) << i;
    // A frame far before the ring's oldest sample.
    rig.canceller.resetContinuity();
    rig.canceller.observeFrame(960, KT0 - 20 * KSecond);
    ASSERT_TRUE(rig.canceller.cancel(rig.frame.data(), 960, true));
    EXPECT_EQ(rig.canceller.missingBlocks(), 1u);
    EXPECT_EQ(rig.canceller.lateBlocks(), 1u);
    for (float v : rig.fake->lastRender)
        ASSERT_EQ(v, 0.0f);
}

TEST(EchoCanceller, NonFiniteInputIsRejectedWithoutTouchingTheFailureRun) {
    Rig rig;
    testing::internal::CaptureStderr();
    rig.fake->result = -11;
    for (uint64_t n = 0; n < 49; ++n)
        EXPECT_FALSE(rig.frameAt(n, 30 * KMs));
    EXPECT_FALSE(rig.canceller.failed());
    const uint64_t errors = rig.canceller.aecErrors();
    rig.frame[17] = NAN;
    EXPECT_FALSE(rig.frameAt(49, 30 * KMs));
    EXPECT_EQ(rig.canceller.aecErrors(), errors + 1);
    EXPECT_FALSE(rig.canceller.failed());
    rig.frame[17] = 0.1f;
    EXPECT_FALSE(rig.frameAt(50, 30 * KMs));  // the 50th failure in a row
    EXPECT_TRUE(rig.canceller.failed());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        countOf(
            err,
            "Echo cancellation failed 50 frames in a row (last result -11); bypassed for the rest of this "
            "stream\n"),
        1);
    EXPECT_EQ(rig.canceller.aecErrors(), 51u);
    EXPECT_EQ(rig.canceller.decideBypass(true, true), EchoBypass::Failed);
}

TEST(EchoCanceller, SuccessRestartsTheFailureCountAndBadOutputRebuilds) {
    Rig rig;
    testing::internal::CaptureStderr();
    rig.fake->result = -5;
    for (uint64_t n = 0; n < 49; ++n)
        rig.frameAt(n, 30 * KMs);
    rig.fake->result = 0;
    EXPECT_TRUE(rig.frameAt(49, 30 * KMs));
    rig.fake->result = -5;
    for (uint64_t n = 50; n < 99; ++n)
        rig.frameAt(n, 30 * KMs);
    EXPECT_FALSE(rig.canceller.failed());
    // A non-finite output counts as a failure (last result 0) and has the
    // processor rebuilt before its next use.
    rig.fake->result = 0;
    rig.fake->nanOutput = true;
    const int builds = rig.fake->builds;
    EXPECT_FALSE(rig.frameAt(99, 30 * KMs));
    EXPECT_TRUE(rig.canceller.needsProcessor());
    EXPECT_TRUE(rig.canceller.failed());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(last result 0)"), std::string::npos);
    rig.canceller.resetStream();
    rig.fake->nanOutput = false;
    EXPECT_TRUE(rig.frameAt(100, 30 * KMs));
    EXPECT_EQ(rig.fake->builds, builds + 1);
    EXPECT_FALSE(rig.canceller.failed());
}

TEST(EchoCanceller, FrameBeyondFullScaleIsProcessedAtReducedScale) {
    Rig rig;
    rig.fake->gain = 1.0f;
    rig.fake->delaySamples = 0;
    for (float& v : rig.frame)
        v *= 2.0f / 0.3f;  // peak 2.0
    ASSERT_TRUE(rig.frameAt(0, 30 * KMs));
    EXPECT_FLOAT_EQ(rig.fake->lastCapturePeak, 1.0f);
    for (int i = 0; i < 480; ++i)
        ASSERT_NEAR(rig.canceller.processed()[i], rig.frame[size_t(i)], 1e-6f) << i;
}

TEST(EchoCanceller, TwentySlowFramesWithinTenSecondsBypassForTheStream) {
    struct Case {
        int64_t spacingNs;  // between slow frames
        bool bypassed;
    };
    // 19 gaps of 520 ms plus processing: within 10 s; of 530 ms: not.
    for (const Case c : {Case{520 * KMs, true}, Case{530 * KMs, false}}) {
        Rig rig;
        rig.fake->processNs = 9 * KMs;
        testing::internal::CaptureStderr();
        for (uint64_t n = 0; n < 20; ++n) {
            rig.frameAt(n, 30 * KMs);
            rig.now += c.spacingNs - 9 * KMs;
        }
        EXPECT_EQ(rig.canceller.slowFrames(), 20u);
        EXPECT_EQ(rig.canceller.tooSlow(), c.bypassed);
        for (uint64_t n = 20; n < 60; ++n)
            rig.frameAt(n, 30 * KMs);  // back to back: slow throughout
        EXPECT_TRUE(rig.canceller.tooSlow());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(countOf(err,
                          "Echo cancellation is too slow on this computer (20 frames over 8 ms within 10 s); "
                          "bypassed for the rest of this stream\n"),
                  1);
        EXPECT_EQ(rig.canceller.decideBypass(true, true), EchoBypass::TooSlow);
        rig.canceller.resetStream();
        EXPECT_FALSE(rig.canceller.tooSlow());
    }
    // Exactly 8 ms is not slow.
    Rig rig;
    rig.fake->processNs = 8 * KMs;
    for (uint64_t n = 0; n < 30; ++n)
        rig.frameAt(n, 30 * KMs);
    EXPECT_EQ(rig.canceller.slowFrames(), 0u);
}

TEST(EchoCanceller, StatisticsAreFetchedEveryTenthSuccessAndClamped) {
    struct Case {
        std::optional<double> erle;
        std::optional<int32_t> delay;
        int32_t centiDb;
        int32_t delayMs;
    };
    const Case cases[] = {
        {123.4, 60, 10000, 60},            //
        {-150.0, 12, -10000, 12},          //
        {12.345, std::nullopt, 1235, -1},  //
        {std::nullopt, 7, 4321, 7},        // none reported: the previous value stays
        {NAN, 7, 4321, 7},                 //
        {99.996, 7, 10000, 7},             // within range: lround(9999.6)
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.fake->erle = 43.21;
        ASSERT_TRUE(rig.frameAt(0, 30 * KMs));
        rig.fake->erle = c.erle;
        rig.fake->delayMs = c.delay;
        for (uint64_t n = 1; n <= 10; ++n)
            ASSERT_TRUE(rig.frameAt(n, 30 * KMs));
        EXPECT_EQ(rig.fake->statisticsCalls, 2);
        EXPECT_EQ(rig.canceller.erleCentiDb(), c.centiDb);
        EXPECT_EQ(rig.canceller.echoDelayMs(), c.delayMs);
    }
}

TEST(EchoCanceller, BypassFollowsTheStateInItsOrder) {
    Rig rig;
    EXPECT_EQ(rig.canceller.bypass(), EchoBypass::NotRunning);
    EXPECT_EQ(rig.canceller.decideBypass(true, true), EchoBypass::NotRunning);  // no frame clock yet
    rig.canceller.observeFrame(0, KT0);
    EXPECT_EQ(rig.canceller.decideBypass(false, true), EchoBypass::NotRunning);
    EXPECT_EQ(rig.canceller.decideBypass(true, false), EchoBypass::NotAcoustic);
    EXPECT_EQ(rig.canceller.decideBypass(true, true), EchoBypass::Active);
    rig.canceller.setEnabled(false);
    EXPECT_EQ(rig.canceller.decideBypass(true, true), EchoBypass::Disabled);
    rig.canceller.resetStream();
    EXPECT_EQ(rig.canceller.bypass(), EchoBypass::Disabled);

    EchoCanceller noRing(fakeFactory(rig.fake));
    noRing.resetStream();
    EXPECT_EQ(noRing.bypass(), EchoBypass::NoRing);
    EXPECT_EQ(noRing.decideBypass(true, true), EchoBypass::NoRing);
    noRing.setEnabled(false);
    EXPECT_EQ(noRing.decideBypass(true, true), EchoBypass::Disabled);
}

TEST(EchoCanceller, LeavingActiveClearsTheFiguresAndRebuildsLater) {
    Rig rig;
    rig.fake->erle = 20.0;
    rig.fake->delayMs = 80;
    ASSERT_TRUE(rig.frameAt(0, 30 * KMs));
    EXPECT_EQ(rig.canceller.erleCentiDb(), 2000);
    EXPECT_GT(rig.canceller.referenceLagNs(), 0);
    EXPECT_FALSE(rig.canceller.needsProcessor());
    EXPECT_EQ(rig.canceller.storeBypass(EchoBypass::NotAcoustic), EchoBypass::Active);
    EXPECT_EQ(rig.canceller.erleCentiDb(), 0);
    EXPECT_EQ(rig.canceller.echoDelayMs(), -1);
    EXPECT_EQ(rig.canceller.referenceLagNs(), 0);
    EXPECT_TRUE(rig.canceller.needsProcessor());

    // The stream ends while active: idle bypass, figures cleared, the slow
    // and failure history kept for the stream's reset.
    ASSERT_TRUE(rig.frameAt(1, 30 * KMs));
    ASSERT_TRUE(rig.frameAt(2, 30 * KMs));
    EXPECT_EQ(rig.canceller.erleCentiDb(), 2000);
    rig.canceller.streamIdle();
    EXPECT_EQ(rig.canceller.bypass(), EchoBypass::NotRunning);
    EXPECT_EQ(rig.canceller.erleCentiDb(), 0);
    EXPECT_EQ(rig.canceller.echoDelayMs(), -1);
    EXPECT_EQ(rig.canceller.referenceLagNs(), 0);
    EXPECT_TRUE(rig.canceller.needsProcessor());
}

TEST(EchoCanceller, EchoPlayoutDelayFollowsTheReferenceLag) {
    struct Case {
        int64_t arrivalLagNs;  // the ring's; the canceller adds 40 ms
        int delayMs;
    };
    const Case cases[] = {{1 * KMs, 50}, {360 * KMs, 300}, {0, 40}, {10 * KMs + 1, 60}};
    for (const Case& c : cases) {
        Rig rig;
        EXPECT_EQ(rig.canceller.echoPlayoutDelayMs(), 0);
        rig.canceller.observeFrame(0, KT0);
        rig.fillRing(echoSamplePosition(KT0) + 4800, c.arrivalLagNs);
        ASSERT_TRUE(rig.canceller.buildProcessor());
        ASSERT_TRUE(rig.canceller.cancel(rig.frame.data(), 0, true));
        EXPECT_EQ(rig.canceller.referenceLagNs(), c.arrivalLagNs + 40 * KMs);
        EXPECT_EQ(rig.canceller.echoPlayoutDelayMs(), c.delayMs) << c.arrivalLagNs;
    }
}

TEST(EchoCanceller, ProcessorThatCannotBeBuiltOrThrowsFailsTheStream) {
    Rig rig;
    rig.fake->failBuild = true;
    EXPECT_FALSE(rig.canceller.buildProcessor());
    EXPECT_TRUE(rig.canceller.failed());
    EXPECT_EQ(rig.canceller.bypass(), EchoBypass::Failed);
    EXPECT_EQ(rig.canceller.aecErrors(), 1u);

    Rig other;
    other.fake->throwInProcess = true;
    EXPECT_FALSE(other.frameAt(0, 30 * KMs));
    EXPECT_TRUE(other.canceller.failed());
    EXPECT_EQ(other.canceller.bypass(), EchoBypass::Failed);
    EXPECT_EQ(other.canceller.aecErrors(), 1u);
}

// The diagnostics read the canceller's figures from another thread while
// frames run and the main thread switches it on and off.
TEST(EchoCanceller, FiguresAreReadSafelyFromOtherThreads) {
    Rig rig;
    rig.fake->erle = 30.0;
    rig.fake->delayMs = 60;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            volatile int64_t sink = int64_t(rig.canceller.bypass()) + rig.canceller.erleCentiDb() +
                                    rig.canceller.echoDelayMs() + rig.canceller.referenceLagNs() +
                                    int64_t(rig.canceller.enabled()) + int64_t(rig.canceller.frames()) +
                                    int64_t(rig.canceller.aecErrors() + rig.canceller.slowFrames());
            (void)sink;
            reads.fetch_add(1);
        }
    });
    std::thread switcher([&] {
        for (int i = 0; i < 200 && !done.load(); ++i)
            rig.canceller.setEnabled(i % 2 == 0);
    });
    for (uint64_t n = 0; n < 300; ++n) {
        rig.canceller.countFrame();
        rig.canceller.observeFrame(n * 480, KT0 + echoSamplesToNs(int64_t(n) * 480));
        const EchoBypass state = rig.canceller.decideBypass(true, true);
        rig.canceller.storeBypass(state);
        if (state == EchoBypass::Active) {
            if (rig.canceller.needsProcessor()) rig.canceller.buildProcessor();
            rig.canceller.cancel(rig.frame.data(), n * 480, true);
        }
    }
    switcher.join();
    while (reads.load() == 0)
        std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(rig.canceller.frames(), 300u);
}

}  // namespace
}  // namespace Tavro
