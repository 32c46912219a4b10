// WebRTC's AEC3 through the canceller and the output blending, on a real echo
// path: a speech-like far end goes into the echo reference ring with the time
// stamps the system-audio reference would give it, and the microphone hears
// it through sox's delay, gain and band filter, framed with media time stamps
// and network arrival times.

#include "engine/audio/EchoOutputBlender.h"
#include "tests/audio/AudioFixtures.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace Tavro {
namespace {

using namespace Tavro::AudioTest;

constexpr int N = 480;
constexpr int64_t KMs = 1000000;
constexpr int64_t KT0 = 7000LL * 1000 * KMs;  // steady time of the first far-end sample
constexpr double KErleFloorDb = 12.0;

struct EchoPath {
    TempDir dir;
    std::vector<float> far;
    std::vector<float> echo;
    std::vector<float> near;

    EchoPath(double seconds, bool doubleTalk) {
        const Speech farSpeech = makeSpeech(dir.file("far.wav"), -8, seconds, 41);
        far = farSpeech.samples;
        echo = roomEcho(dir, dir.file("far.wav"));
        echo.resize(far.size(), 0.0f);
        near.assign(far.size(), 0.0f);
        if (doubleTalk) near = makeSpeech(dir.file("near.wav"), -14, seconds, 42).samples;
        near.resize(far.size(), 0.0f);
    }
};

// The steady clock of a stream played in real time: the time at which the
// frame being processed arrived. The test runs many times faster than real
// time, so the canceller's slow-frame watch must see the stream's time,
// not the machine's.
struct StreamClock {
    int64_t now = KT0;
    EchoCanceller::SteadyClock clock() {
        return [this] { return now; };
    }
};

// Runs the microphone (echo + near) through the blender, writing the far end
// into the ring as it would arrive. Returns the output.
std::vector<float> cancelEcho(const EchoPath& path, EchoCanceller& canceller, StreamClock& clock) {
    auto ring = std::make_shared<EchoReferenceRing>();
    canceller.setRing(ring);
    EchoOutputBlender blender(canceller);
    blender.resetStream();
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> jitterMs(0, 15);

    const size_t frames = path.far.size() / N;
    std::vector<float> out(frames * N);
    size_t farWritten = 0;  // far-end blocks in the ring
    std::vector<float> frame(N);
    for (size_t n = 0; n < frames; ++n) {
        // The tablet captured samples n*480.. at KT0 + their time; the packet
        // arrives 20 to 35 ms after the frame's end.
        const int64_t arrival = KT0 + echoSamplesToNs(int64_t((n + 1) * N)) + (20 + jitterMs(rng)) * KMs;
        clock.now = arrival;
        // System audio reaches the ring in 10 ms blocks, 15 ms after they
        // were played.
        while ((farWritten + 1) * N <= path.far.size()) {
            const int64_t stamp = KT0 + echoSamplesToNs(int64_t(farWritten * N));
            const int64_t farArrival = stamp + 15 * KMs;
            if (farArrival > arrival) break;
            ring->write(stamp, path.far.data() + farWritten * N, N, farArrival);
            ++farWritten;
        }
        for (int i = 0; i < N; ++i)
            frame[size_t(i)] = path.echo[n * N + size_t(i)] + path.near[n * N + size_t(i)];
        canceller.observeFrame(n * N, arrival);
        blender.blend(frame.data(), n * N, true, true);
        std::copy(frame.begin(), frame.end(), out.begin() + long(n * N));
    }
    return out;
}

TEST(Aec3EchoPath, EchoIsRemovedAfterTwoSeconds) {
    const EchoPath path(10.0, false);
    ASSERT_FALSE(path.far.empty());
    ASSERT_FALSE(path.echo.empty());
    StreamClock clock;
    EchoCanceller canceller({}, clock.clock());
    const std::vector<float> out = cancelEcho(path, canceller, clock);
    EXPECT_EQ(canceller.bypass(), EchoBypass::Active);
    EXPECT_EQ(canceller.aecErrors(), 0u);

    // ERLE per second after the first two, on the echo alone.
    for (size_t second = 2; second + 1 <= out.size() / KRate; ++second) {
        const size_t begin = second * KRate;
        const double in = powerOf(path.echo.data() + begin, KRate);
        const double residual = powerOf(out.data() + begin, KRate);
        const double erle = 10 * std::log10(in / std::max(residual, 1e-20));
        EXPECT_GT(erle, KErleFloorDb) << "second " << second;
    }
    EXPECT_GT(canceller.erleCentiDb(), 0);
    EXPECT_NE(canceller.echoDelayMs(), -1);
}

// With both talking, the near end survives: the output correlates with the
// near end alone and keeps its level within 3 dB where the near end speaks.
TEST(Aec3EchoPath, NearEndSurvivesDoubleTalk) {
    const EchoPath path(10.0, true);
    ASSERT_FALSE(path.near.empty());
    StreamClock clock;
    EchoCanceller canceller({}, clock.clock());
    const std::vector<float> out = cancelEcho(path, canceller, clock);
    EXPECT_EQ(canceller.aecErrors(), 0u);

    const size_t begin = 2 * KRate, end = out.size();
    // The output's alignment with the near end: the lag (0..1000 samples)
    // of the largest correlation.
    auto correlation = [&](size_t lag) {
        double on = 0, oo = 0, nn = 0;
        for (size_t i = begin; i < end; ++i) {
            const double o = out[i], v = path.near[i - lag];
            on += o * v, oo += o * o, nn += v * v;
        }
        return on / std::sqrt(oo * nn);
    };
    size_t bestLag = 0;
    double best = -1;
    for (size_t lag = 0; lag <= 1000; lag += 2) {
        const double c = correlation(lag);
        if (c > best) best = c, bestLag = lag;
    }
    for (size_t lag = bestLag > 0 ? bestLag - 1 : 0; lag <= bestLag + 1; ++lag) {
        const double c = correlation(lag);
        if (c > best) best = c, bestLag = lag;
    }
    EXPECT_GT(best, 0.7) << "lag " << bestLag;

    double outPower = 0, nearPower = 0;
    for (size_t i = begin; i < end; ++i) {
        if (std::fabs(path.near[i - bestLag]) == 0.0f) continue;
        outPower += double(out[i]) * out[i];
        nearPower += double(path.near[i - bestLag]) * path.near[i - bestLag];
    }
    EXPECT_NEAR(10 * std::log10(outPower / nearPower), 0.0, 3.0);
}

}  // namespace
}  // namespace Tavro
