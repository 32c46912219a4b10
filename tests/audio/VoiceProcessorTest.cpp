#include "engine/audio/VoiceProcessor.h"
#include "tests/audio/AudioFixtures.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace Tavro::Audio {
namespace {

using namespace Tavro::AudioTest;

constexpr size_t N = VoiceProcessor::KFrameSamples;
constexpr double KCeiling = 0.70794576;
constexpr int KCeilingPcm = 23199;  // lroundf(ceiling x 32768)

// Runs x through p frame by frame (the tail short of a frame is dropped).
std::vector<int16_t> level(VoiceProcessor& p, const std::vector<float>& x) {
    std::vector<int16_t> out(x.size() / N * N);
    for (size_t at = 0; at + N <= x.size(); at += N)
        p.process(x.data() + at, out.data() + at);
    return out;
}

int peakPcm(const std::vector<int16_t>& y, size_t begin, size_t end) {
    int p = 0;
    for (size_t i = begin; i < end && i < y.size(); ++i)
        p = std::max(p, std::abs(int(y[i])));
    return p;
}

double pcmDb(int v) {
    return dbfs(v / 32768.0);
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(VoiceProcessor, ToneAfterSilenceGetsItsGainAtOnceAndPeaksAtTheCeiling) {
    VoiceProcessor p;
    const double amplitude = std::pow(10.0, -23.0 / 20);
    const auto x = concat({std::vector<float>(N * 30, 0.0f), tone(440, 1.0, amplitude)});
    std::vector<int16_t> y(x.size());
    for (size_t at = 0; at < x.size(); at += N) {
        p.process(x.data() + at, y.data() + at);
        if (at == N * 30) EXPECT_NEAR(p.gainDb(), 20.0f, 0.01f) << "the first tone frame restarts the gain";
    }
    EXPECT_LE(peakPcm(y, 0, y.size()), KCeilingPcm);
    EXPECT_GE(peakPcm(y, N * 31, y.size()), KCeilingPcm - 40);  // within 0.015 dB
}

TEST(VoiceProcessor, QuieterTalkerRisesSlowlyLouderOneFallsAtOnce) {
    VoiceProcessor p;
    const auto loud = tone(300, 0.5, std::pow(10.0, -23.0 / 20));
    level(p, loud);
    ASSERT_NEAR(p.gainDb(), 20.0f, 0.01f);
    // 6 dB quieter: the tracked peak decays 0.06 dB per speech frame.
    level(p, tone(300, 0.1, std::pow(10.0, -29.0 / 20)));
    EXPECT_NEAR(p.gainDb(), 20.6f, 0.01f);
    // 10 dB louder: the gain falls to 10 dB within the frame, the limiter
    // catching the overshoot.
    const auto y = level(p, tone(300, 0.2, std::pow(10.0, -13.0 / 20)));
    EXPECT_NEAR(p.gainDb(), 10.0f, 0.01f);
    EXPECT_LE(peakPcm(y, 0, y.size()), KCeilingPcm);
}

TEST(VoiceProcessor, GainStaysWithinItsBounds) {
    struct Case {
        double peakDbfs;
        float gainDb;
    };
    // -45 needs +42: held at +36. +12 needs -15: held at -12.
    const Case cases[] = {{-45, 36}, {-30, 27}, {12, -12}};
    for (const Case& c : cases) {
        VoiceProcessor p;
        const auto y = level(p, tone(250, 0.5, std::pow(10.0, c.peakDbfs / 20)));
        EXPECT_NEAR(p.gainDb(), c.gainDb, 0.01f) << c.peakDbfs;
        EXPECT_LE(peakPcm(y, 0, y.size()), KCeilingPcm) << c.peakDbfs;
    }
}

TEST(VoiceProcessor, SignalAtMinus56DbfsIsNeverLifted) {
    const double rmsAmplitude = std::pow(10.0, -56.0 / 20) * std::sqrt(2.0);
    for (double floorSetUp : {0.0, 1.0}) {
        VoiceProcessor p;
        // With and without a second of digital silence first, which pulls
        // the noise floor to its lowest.
        level(p, std::vector<float>(size_t(floorSetUp * KRate), 0.0f));
        const auto x = tone(500, 2.0, rmsAmplitude);
        const auto y = level(p, x);
        EXPECT_EQ(p.gainDb(), 0.0f);
        EXPECT_LE(peakPcm(y, 0, y.size()), std::lround(rmsAmplitude * 32768) + 1);
    }
}

TEST(VoiceProcessor, ResetSilencesTheFirst64SamplesAndKeepsTheGain) {
    VoiceProcessor p;
    level(p, tone(440, 0.3, 0.05));
    const float gain = p.gainDb();
    p.reset();
    EXPECT_EQ(p.gainDb(), gain);
    std::vector<int16_t> y(N);
    const auto x = tone(440, 0.01, 0.05, 1.0);
    p.process(x.data(), y.data());
    for (size_t i = 0; i < 64; ++i)
        ASSERT_EQ(y[i], 0) << i;
    EXPECT_NE(peakPcm(y, 64, N), 0);
}

TEST(VoiceProcessor, SoftClipperWhenLevellingIsOff) {
    VoiceProcessor p(VoiceProcessor::Options{.highPass = false, .levelling = false});
    std::vector<float> x(N);
    for (size_t i = 0; i < N; ++i)
        x[i] = -2.0f + 4.0f * float(i) / float(N - 1);  // a ramp -2..2
    std::vector<int16_t> y(N);
    p.process(x.data(), y.data());
    for (size_t i = 0; i < N; ++i) {
        if (std::fabs(x[i]) <= 0.891251f) {
            ASSERT_EQ(y[i], std::lroundf(x[i] * 32768.0f)) << i;  // untouched below -1 dBFS
        } else {
            ASSERT_LE(std::abs(y[i]), 32767);
            ASSERT_GT(std::abs(y[i]), 29204) << i;
            if (i > 0) ASSERT_GE(y[i], y[i - 1]) << "monotonic at " << i;
        }
    }
    EXPECT_EQ(p.gainDb(), 0.0f);
}

TEST(VoiceProcessor, HighPassRemovesALowHum) {
    VoiceProcessor p(VoiceProcessor::Options{.highPass = true, .levelling = false});
    const auto hum = tone(20, 1.0, 0.5);
    const auto y = level(p, hum);
    // 20 Hz is far below the 70 Hz corner: about -22 dB once settled.
    EXPECT_LT(peakPcm(y, y.size() / 2, y.size()), 0.5 * 32768 * 0.1);
}

TEST(LookaheadLimiter, ClickIsCaughtBeforeItArrives) {
    LookaheadLimiter limiter;
    std::vector<float> x(1000, 0.0f);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.1f * float(std::sin(0.05 * double(i)));
    const size_t click = 500;
    x[click] = 1.0f;
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        y[i] = limiter.process(x[i]);
    for (size_t i = 0; i < y.size(); ++i)
        ASSERT_LE(std::fabs(y[i]), float(KCeiling)) << i;
    // Output i is input i - 64. Before the click enters, untouched; from
    // then on (64 samples before the click comes out) reduced to the
    // click's gain.
    for (size_t i = 64; i < click; ++i)
        ASSERT_FLOAT_EQ(y[i], x[i - 64]) << i;
    const float clickGain = float(KCeiling);
    for (size_t i = click; i < click + 64; ++i)
        ASSERT_NEAR(y[i], x[i - 64] * clickGain, 1e-6f) << i;
    EXPECT_NEAR(y[click + 64], KCeiling, 1e-6);
    // Then the gain recovers slowly (80 ms).
    EXPECT_LT(std::fabs(y[click + 65]), std::fabs(x[click + 1]));
}

// Speech-like files at three levels, written back as WAV and measured by sox.
TEST(VoiceProcessor, SpeechIsLevelledTowardsTheCeilingWithoutExceedingIt) {
    TempDir dir;
    struct Case {
        double level;
        uint32_t seed;
    };
    for (const Case c : {Case{-23, 11}, Case{-33, 12}, Case{-45, 13}}) {
        SCOPED_TRACE(c.level);
        const Speech speech = makeSpeech(dir.file("in.wav"), c.level, 8.0, c.seed);
        ASSERT_FALSE(speech.samples.empty());
        VoiceProcessor p;
        const auto y = level(p, speech.samples);
        const std::string out = dir.file("out.wav");
        writeWav(out, y);
        EXPECT_LE(soxStat(out, "Maximum amplitude"), KCeiling + 1.0 / 32768);

        // Each syllable after the first (with the limiter's 64-sample lag).
        for (size_t s = 1; s + 1 < speech.syllables.size(); ++s) {
            const auto [begin, end] = speech.syllables[s];
            const double peak = pcmDb(peakPcm(y, begin, end + 64));
            if (c.level > -40) {
                EXPECT_NEAR(peak, -3.0, 1.0) << "syllable " << s;
            } else {
                // +36 dB at most: -45 becomes -9.
                EXPECT_NEAR(peak, c.level + 36, 0.2) << "syllable " << s;
            }
        }
        if (c.level < -40) EXPECT_EQ(p.gainDb(), 36.0f);
    }
}

}  // namespace
}  // namespace Tavro::Audio
