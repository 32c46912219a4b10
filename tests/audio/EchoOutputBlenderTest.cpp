#include "engine/audio/EchoOutputBlender.h"
#include "tests/audio/AudioFixtures.h"
#include "tests/audio/FakeEchoProcessor.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace Tavro {
namespace {

using namespace Tavro::AudioTest;

constexpr int64_t KMs = 1000000;
constexpr int64_t KT0 = 5000LL * 1000 * KMs;
constexpr int N = 480;
constexpr int KDelay = 430;

enum class Signal { U, D, P };

// A stream of a continuous tone through the blender over a fake processor
// whose output is the input delayed by 430 samples at half level, so that
// U, D and P of every frame are known.
struct Stream {
    int64_t now = KT0;
    std::shared_ptr<FakeEchoState> fake = std::make_shared<FakeEchoState>();
    std::shared_ptr<EchoReferenceRing> ring = std::make_shared<EchoReferenceRing>();
    EchoCanceller canceller{fakeFactory(fake), [this] { return now; }};
    EchoOutputBlender blender{canceller};
    std::vector<float> input = tone(440, 4.0, 0.3);
    std::vector<float> output;
    uint64_t frame = 0;

    explicit Stream(bool withRing = true, bool enabled = true) {
        fake->clock = &now;
        canceller.setEnabled(enabled);
        if (withRing) canceller.setRing(ring);
        blender.resetStream();
        std::vector<float> silence(48000 * 5, 0.0f);
        ring->write(KT0 - 100 * KMs, silence.data(), silence.size(), KT0);
    }

    // Blends the next frame; returns its output.
    std::vector<float> next(bool running = true, bool acoustic = true) {
        std::vector<float> f(input.begin() + long(frame * N), input.begin() + long(frame * N + N));
        canceller.observeFrame(frame * N, KT0 + echoSamplesToNs(int64_t(frame * N + N)) + 30 * KMs);
        blender.blend(f.data(), frame * N, running, acoustic);
        output.insert(output.end(), f.begin(), f.end());
        ++frame;
        return f;
    }

    // Sample i of frame n of a signal.
    float at(Signal s, uint64_t n, int i) const {
        const long j = long(n * N) + i;
        switch (s) {
            case Signal::U:
                return input[size_t(j)];
            case Signal::D:
                return j - KDelay >= 0 ? input[size_t(j - KDelay)] : 0.0f;
            case Signal::P:
                return 0.5f * (j - KDelay >= 0 ? input[size_t(j - KDelay)] : 0.0f);
        }
        return 0;
    }

    // Checks that frame n (already blended) is `to`, or a fade from `from`.
    void expectFrame(const std::vector<float>& out, uint64_t n, Signal from, Signal to) const {
        for (int i = 0; i < N; ++i) {
            const float a = at(from, n, i), b = at(to, n, i);
            const float expected = a + (b - a) * float(i + 1) / float(N);
            ASSERT_NEAR(out[size_t(i)], expected, 1e-6f) << "frame " << n << " sample " << i;
        }
    }

    // The largest step between neighbouring output samples.
    static float largestStep(const std::vector<float>& x) {
        float step = 0;
        for (size_t i = 1; i < x.size(); ++i)
            step = std::max(step, std::fabs(x[i] - x[i - 1]));
        return step;
    }
};

TEST(EchoOutputBlender, WithoutARingTheOutputIsTheFrameAsDecoded) {
    for (bool enabled : {true, false}) {
        Stream s(false, enabled);
        for (int n = 0; n < 5; ++n)
            s.expectFrame(s.next(), uint64_t(n), Signal::U, Signal::U);
        EXPECT_EQ(s.canceller.bypass(), enabled ? EchoBypass::NoRing : EchoBypass::Disabled);
        EXPECT_EQ(s.fake->builds, 0);
        EXPECT_EQ(s.canceller.frames(), 0u) << "the playout worker counts frames, not the blend";
    }
}

TEST(EchoOutputBlender, SwitchingOnAndOffFadesThroughTheDelayedCopy) {
    Stream s(true, false);
    EXPECT_FALSE(s.blender.delayedInUse());
    for (uint64_t n = 0; n < 3; ++n)
        s.expectFrame(s.next(), n, Signal::U, Signal::U);
    EXPECT_EQ(s.canceller.bypass(), EchoBypass::Disabled);

    // On: U to D while the new processor's first frame is discarded, then D
    // to P, then P.
    s.canceller.setEnabled(true);
    s.expectFrame(s.next(), 3, Signal::U, Signal::D);
    EXPECT_EQ(s.canceller.bypass(), EchoBypass::Active);
    EXPECT_EQ(s.fake->builds, 1);
    s.expectFrame(s.next(), 4, Signal::D, Signal::P);
    for (uint64_t n = 5; n < 8; ++n)
        s.expectFrame(s.next(), n, Signal::P, Signal::P);

    // Off: one more processed frame fades P to D, then D to U.
    s.canceller.setEnabled(false);
    const int processed = s.fake->frames;
    s.expectFrame(s.next(), 8, Signal::P, Signal::D);
    EXPECT_EQ(s.fake->frames, processed + 1);
    EXPECT_EQ(s.canceller.bypass(), EchoBypass::Disabled);
    EXPECT_EQ(s.canceller.erleCentiDb(), 0);
    s.expectFrame(s.next(), 9, Signal::D, Signal::U);
    for (uint64_t n = 10; n < 13; ++n)
        s.expectFrame(s.next(), n, Signal::U, Signal::U);
    EXPECT_EQ(s.fake->frames, processed + 1);
}

// Speech switched on and off every 130 ms to 1.1 s: no switch ever steps
// further than the speech does by itself.
TEST(EchoOutputBlender, SwitchesNeverStepBeyondTheSignalsOwnLargestStep) {
    TempDir dir;
    const Speech speech = makeSpeech(dir.file("speech.wav"), -12, 4.0, 31);
    ASSERT_GE(speech.samples.size(), size_t(4 * KRate - N));
    Stream s(true, false);
    s.input = speech.samples;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> hold(13, 110);
    bool on = false;
    while ((s.frame + 1) * N <= s.input.size()) {
        for (int k = hold(rng); k > 0 && (s.frame + 1) * N <= s.input.size(); --k)
            s.next();
        on = !on;
        s.canceller.setEnabled(on);
    }
    EXPECT_GE(s.fake->builds, 3);
    EXPECT_LE(Stream::largestStep(s.output), Stream::largestStep(s.input));
}

TEST(EchoOutputBlender, StreamStartingWithCancellationWaitsOnTheDelayedCopy) {
    Stream s;
    EXPECT_TRUE(s.blender.delayedInUse());
    // The first frame is processed by a new processor and discarded; the
    // output is the delayed copy, which starts with 430 samples of silence.
    const auto first = s.next();
    s.expectFrame(first, 0, Signal::D, Signal::D);
    for (int i = 0; i < KDelay; ++i)
        ASSERT_EQ(first[size_t(i)], 0.0f);
    s.expectFrame(s.next(), 1, Signal::D, Signal::P);
    s.expectFrame(s.next(), 2, Signal::P, Signal::P);
}

TEST(EchoOutputBlender, StoppedReferenceHoldsTheDelayedCopyUntilItResumes) {
    Stream s;
    for (int n = 0; n < 4; ++n)
        s.next();
    s.expectFrame(s.next(false), 4, Signal::P, Signal::D);
    EXPECT_EQ(s.canceller.bypass(), EchoBypass::NotRunning);
    for (uint64_t n = 5; n < 8; ++n)
        s.expectFrame(s.next(false), n, Signal::D, Signal::D);
    // The processor is rebuilt on resuming; its first frame is discarded.
    const int builds = s.fake->builds;
    s.expectFrame(s.next(true), 8, Signal::D, Signal::D);
    EXPECT_EQ(s.fake->builds, builds + 1);
    s.expectFrame(s.next(true), 9, Signal::D, Signal::P);
    // Headphones: not acoustic, same path.
    s.next(true, true);
    s.expectFrame(s.next(true, false), 11, Signal::P, Signal::D);
    EXPECT_EQ(s.canceller.bypass(), EchoBypass::NotAcoustic);
}

TEST(EchoOutputBlender, ContinuityResetRestartsTheDelayLineFromSilence) {
    Stream s;
    for (int n = 0; n < 4; ++n)
        s.next();
    s.blender.resetContinuity();
    EXPECT_TRUE(s.blender.rawInUse());
    // A frame marked as a discontinuity rebuilds the processor (its frame
    // is discarded) and the delayed copy begins with silence.
    const auto out = s.next();
    for (int i = 0; i < KDelay; ++i)
        ASSERT_EQ(out[size_t(i)], 0.0f) << i;
    for (int i = KDelay; i < N; ++i)
        ASSERT_FLOAT_EQ(out[size_t(i)], s.at(Signal::U, 4, i - KDelay)) << i;
}

TEST(EchoOutputBlender, FailuresFallBackToTheUndelayedSignal) {
    {
        // A processor that cannot be built: U at once, bypass Failed.
        Stream s(true, false);
        s.fake->failBuild = true;
        s.next();
        s.canceller.setEnabled(true);
        s.expectFrame(s.next(), 1, Signal::U, Signal::U);
        EXPECT_EQ(s.canceller.bypass(), EchoBypass::Failed);
        s.expectFrame(s.next(), 2, Signal::U, Signal::U);
    }
    {
        // Failing frames keep the delayed copy while the canceller is
        // usable; after the 50th it is not, and the output returns to U.
        Stream s;
        testing::internal::CaptureStderr();
        s.next();
        s.next();
        s.fake->result = -9;
        s.expectFrame(s.next(), 2, Signal::D, Signal::D);
        for (uint64_t n = 3; n < 51; ++n)
            s.expectFrame(s.next(), n, Signal::D, Signal::D);
        EXPECT_FALSE(s.canceller.failed());
        // The 50th failure in a row leaves the canceller unusable within
        // its own frame.
        s.expectFrame(s.next(), 51, Signal::D, Signal::U);
        EXPECT_TRUE(s.canceller.failed());
        s.expectFrame(s.next(), 52, Signal::U, Signal::U);
        EXPECT_EQ(s.canceller.bypass(), EchoBypass::Failed);
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
}  // namespace Tavro
