#include "engine/audio/WsolaTimeScaler.h"
#include "tests/audio/AudioFixtures.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

namespace Tavro {
namespace {

using namespace Tavro::AudioTest;
using Audio::SampleQueue;

constexpr size_t KBlock = WsolaTimeScaler::KBlockSamples;

std::vector<int16_t> toPcm(const std::vector<float>& x) {
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        out[i] = int16_t(std::clamp(std::lround(x[i] * 32768.0f), -32767L, 32767L));
    return out;
}

// Plays input through the scaler as the worker does: fill the queue to what
// the next block needs, produce, trim. Stops when the input cannot fill the
// queue any more.
struct Playout {
    std::vector<int16_t> output;
    size_t consumed = 0;  // samples trimmed from the queue plus the natural read position
};

Playout play(const std::vector<int16_t>& input, double rate, WsolaTimeScaler& scaler) {
    SampleQueue queue(1 << 14);
    Playout result;
    size_t fed = 0;
    size_t trimmed = 0;
    int16_t block[KBlock];
    for (;;) {
        const size_t need = scaler.requiredSamples(rate);
        if (queue.size() < need) {
            const size_t n = std::min(need - queue.size(), input.size() - fed);
            fed += queue.push(input.data() + fed, n);
            if (queue.size() < need) break;
        }
        scaler.produce(queue, rate, block);
        result.output.insert(result.output.end(), block, block + KBlock);
        trimmed += scaler.trim(queue);
    }
    result.consumed = trimmed + size_t(std::max(0, scaler.previousPosition()));
    return result;
}

TEST(WsolaTimeScaler, AtRateOneTheOutputIsTheInputAfterAFadeIn) {
    const auto x = toPcm(whiteNoise(48000, 0.5, 7));
    WsolaTimeScaler scaler;
    const Playout p = play(x, 1.0, scaler);
    ASSERT_GE(p.output.size(), 40000u);
    EXPECT_EQ(scaler.searches(), 0u);
    // The first 240 samples: the input times the rising half of the window.
    for (size_t i = 0; i < 240; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / 480);
        ASSERT_NEAR(p.output[i], x[i] * w, 1.0) << i;
    }
    for (size_t i = 240; i < p.output.size(); ++i)
        ASSERT_NEAR(p.output[i], x[i], 1) << i;
}

TEST(WsolaTimeScaler, SilenceRealignsExactlyAtTheNominalPosition) {
    std::vector<int16_t> silence(48000 * 2, 0);
    WsolaTimeScaler scaler;
    SampleQueue queue(1 << 14);
    int16_t block[KBlock];
    size_t fed = 0;
    const double rate = 1.02;
    while (scaler.searches() == 0) {
        fed += queue.push(silence.data() + fed, scaler.requiredSamples(rate) -
                                                    std::min(queue.size(), scaler.requiredSamples(rate)));
        const double before = scaler.analysisPosition();
        const uint64_t searches = scaler.searches();
        scaler.produce(queue, rate, block);
        if (scaler.searches() != searches) {
            // Searched in the first hop (then the second continued) or in the
            // second: either way the segment sits at the nominal position.
            const int64_t first = std::llround(before) + 480;
            const int64_t second = std::llround(before + 240 * rate) + 240;
            EXPECT_TRUE(scaler.previousPosition() == first || scaler.previousPosition() == second)
                << scaler.previousPosition() << " vs " << first << " / " << second;
        }
        scaler.trim(queue);
        ASSERT_LT(fed, silence.size());
    }
}

TEST(WsolaTimeScaler, ReadsBeyondTheQueueAreSilence) {
    SampleQueue queue(4096);
    std::vector<int16_t> x(300, 16384);
    queue.push(x.data(), x.size());
    WsolaTimeScaler scaler;
    int16_t block[KBlock];
    scaler.produce(queue, 1.0, block);
    // Both hops overlap-add: sample i < 300 is 0.5 (after the fade-in of the
    // first 240), sample i >= 300 reads past the end.
    for (size_t i = 240; i < 300; ++i)
        EXPECT_EQ(block[i], 16384) << i;
    for (size_t i = 300; i < KBlock; ++i)
        EXPECT_EQ(block[i], 0) << i;
}

TEST(WsolaTimeScaler, SearchNearTheFrontNeverReadsBeforeIt) {
    // A rate so low that the nominal position stays at the front while the
    // natural position runs ahead: the search must skip negative candidates.
    const auto x = toPcm(tone(440, 1.0, 0.5));
    SampleQueue queue(1 << 14);
    queue.push(x.data(), x.size());
    WsolaTimeScaler scaler;
    int16_t block[KBlock];
    for (int i = 0; i < 4; ++i) {
        scaler.produce(queue, 0.001, block);
        EXPECT_GE(scaler.previousPosition(), 240);
    }
    EXPECT_GT(scaler.searches(), 0u);
}

TEST(WsolaTimeScaler, ResetFadesInAgain) {
    const auto x = toPcm(tone(440, 0.5, 0.5));
    WsolaTimeScaler scaler;
    play(x, 1.0, scaler);
    scaler.reset();
    EXPECT_EQ(scaler.analysisPosition(), 0);
    EXPECT_EQ(scaler.previousPosition(), 0);
    const Playout again = play(x, 1.0, scaler);
    for (size_t i = 0; i < 240; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / 480);
        ASSERT_NEAR(again.output[i], x[i] * w, 1.0) << i;
    }
}

// Over 60 s of a tone and of speech, duration follows the rate and pitch
// does not: input consumed over output produced equals the rate within one
// re-alignment, and both sox's rough frequency and our own spectrum peak of
// the output match the input's within 1 %.
TEST(WsolaTimeScaler, RateChangesDurationNotPitch) {
    TempDir dir;
    const auto toneIn = toPcm(tone(440, 60.0, 0.5));
    const std::string tonePath = dir.file("tone.wav");
    writeWav(tonePath, toneIn);
    const Speech speech6 = makeSpeech(dir.file("speech6.wav"), -12, 6.0, 21);
    ASSERT_FALSE(speech6.samples.empty());
    const std::string speechPath = dir.file("speech.wav");
    ASSERT_EQ(run("sox '" + dir.file("speech6.wav") + "' '" + speechPath + "' repeat 9"), 0);
    const auto speechIn = toPcm(readWav(speechPath));
    ASSERT_GE(speechIn.size(), size_t(59 * KRate));

    struct Signal {
        const char* name;
        std::string path;
        const std::vector<int16_t>* samples;
    };
    for (const Signal& s : {Signal{"tone", tonePath, &toneIn}, Signal{"speech", speechPath, &speechIn}}) {
        std::vector<float> inputFloat(s.samples->size());
        for (size_t i = 0; i < inputFloat.size(); ++i)
            inputFloat[i] = (*s.samples)[i] / 32768.0f;
        const double inPeak = spectrumPeakHz(inputFloat);
        const double inRough = soxStat(s.path, "Rough frequency");
        for (double rate : {1.02, 0.995}) {
            SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(rate));
            WsolaTimeScaler scaler;
            const Playout p = play(*s.samples, rate, scaler);
            EXPECT_GT(scaler.searches(), 0u);
            const double expected = double(p.output.size()) * rate;
            EXPECT_NEAR(double(p.consumed), expected, 720.0);

            const std::string out = dir.file(std::string(s.name) + "-out.wav");
            writeWav(out, p.output);
            EXPECT_NEAR(soxStat(out, "Rough frequency"), inRough, inRough * 0.01);
            std::vector<float> outFloat(p.output.size());
            for (size_t i = 0; i < outFloat.size(); ++i)
                outFloat[i] = p.output[i] / 32768.0f;
            EXPECT_NEAR(spectrumPeakHz(outFloat), inPeak, inPeak * 0.01);
        }
    }
}

}  // namespace
}  // namespace Tavro
