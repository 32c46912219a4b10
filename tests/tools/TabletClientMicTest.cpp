// The tablet-client command as the tablet's microphone, run as a person
// runs it (`tablet-client --mic voice.wav HOST:PORT`) against the whole
// chain of MicChain: the engine in the tablet's mode decodes its Opus stream
// into the broker's ring and `arecord -D orvane` records the device. What
// arecord records is the voice the file holds, to its very end: lined up
// with it, the recording correlates with the file above 0.9, and the tone
// the voice ends on is recorded for as long as the file holds it.
#include "tests/audio-device/support/MicChain.h"
#include "tests/audio/AudioFixtures.h"
#include "tests/support/OwnNetwork.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using testing::ChildProgram;

constexpr double KVoiceSeconds = 3.0;
constexpr int KRecordSeconds = 8;  // covers the command's start and the whole voice
// The voice's last word: a 1 kHz tone, its last 200 ms.
constexpr double KToneHz = 1000.0;
constexpr size_t KToneSamples = AudioTest::KRate / 5;

// The lag (in samples, 0 or more) at which recording best matches voice,
// from their cross-correlation.
size_t bestLag(const std::vector<float>& recording, const std::vector<float>& voice) {
    size_t n = 1;
    while (n < recording.size() + voice.size())
        n <<= 1;
    std::vector<std::complex<double>> a(n), b(n);
    for (size_t i = 0; i < recording.size(); ++i)
        a[i] = recording[i];
    for (size_t i = 0; i < voice.size(); ++i)
        b[i] = voice[i];
    AudioTest::fft(a);
    AudioTest::fft(b);
    // The inverse transform of a x conj(b) through the forward one.
    for (size_t i = 0; i < n; ++i)
        a[i] = std::conj(a[i] * std::conj(b[i]));
    AudioTest::fft(a);
    size_t lag = 0;
    for (size_t i = 1; i < recording.size(); ++i)
        if (a[i].real() > a[lag].real()) lag = i;
    return lag;
}

// Pearson's correlation of x and y, over the shorter.
double pearson(const float* x, const float* y, size_t n) {
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) {
        sx += x[i], sy += y[i], sxx += double(x[i]) * x[i], syy += double(y[i]) * y[i],
            sxy += double(x[i]) * y[i];
    }
    const double cov = sxy - sx * sy / double(n);
    const double vx = sxx - sx * sx / double(n), vy = syy - sy * sy / double(n);
    return vx > 0 && vy > 0 ? cov / std::sqrt(vx * vy) : 0;
}

// The recording as it lines up with the voice, which starts lag samples into
// it. The chain plays in real time behind a jitter buffer: a packet late on a
// busy machine opens a gap in what is played (later sounds come later) and
// the time scaler then shortens the queue again by a few milliseconds at a
// time. So each 100 ms of the voice is matched with the recorded stretch that
// fits it best from 40 ms before to 400 ms after where the last sound was
// found, and the recording's correlation with the voice is then what a
// listener would judge: silences weigh nothing, every sound counts by its
// energy, a pause in the middle changes nothing.
std::vector<float> alignedRecording(const std::vector<float>& recording, const std::vector<float>& voice,
                                    size_t lag) {
    constexpr long KBlock = AudioTest::KRate / 10;
    constexpr long KBefore = AudioTest::KRate / 25, KAfter = AudioTest::KRate * 2 / 5;
    constexpr double KSoundPower = 1e-4;  // -40 dBFS: below, a block is a pause
    std::vector<float> out(voice.size(), 0.0f);
    long offset = long(lag);  // where the recording holds the voice's start
    for (long at = 0; at < long(voice.size()); at += KBlock) {
        const long length = std::min<long>(KBlock, long(voice.size()) - at);
        // How well the recording from offset o holds this block.
        const auto score = [&](long o) {
            if (o + at < 0 || o + at + length > long(recording.size())) return -1.0;
            double dot = 0, energy = 0;
            for (long i = 0; i < length; ++i) {
                const double r = recording[size_t(o + at + i)];
                dot += voice[size_t(at + i)] * r;
                energy += r * r;
            }
            return energy > 0 ? dot / std::sqrt(energy) : 0.0;
        };
        // Every fourth offset, then every one around the best of those.
        long bestOffset = -1;
        double best = -1;
        for (long o = offset - KBefore; o <= offset + KAfter; o += 4)
            if (const double v = score(o); v > best) best = v, bestOffset = o;
        for (long o = bestOffset - 3; bestOffset >= 0 && o <= bestOffset + 3; ++o)
            if (const double v = score(o); v > best) best = v, bestOffset = o;
        if (bestOffset < 0) continue;
        std::copy_n(recording.begin() + (bestOffset + at), length, out.begin() + at);
        if (AudioTest::powerOf(voice.data() + at, size_t(length)) > KSoundPower) offset = bestOffset;
    }
    return out;
}

class TabletClientMic : public testing::MicChain {
protected:
    TabletClientMic() : MicChain("tablet-client-mic") {}
    AudioTest::TempDir mDir;
};

TEST_F(TabletClientMic, ArecordRecordsTheVoiceTheCommandStreams) {
    // With the chain's rights: in a namespace of a user's own, no program
    // gets real time, arecord's included, and beside busy loops the
    // engine's playout and arecord come late and record gaps.
    if (!testing::inOwnNetwork()) return rerunInChainNetwork();
    if (!toolsPresent()) GTEST_SKIP() << "sox, opus-tools or alsa-utils missing";
    const std::string voicePath = mDir.file("voice.wav");
    // Speech, then a tone to the file's last sample: a word cut at the end
    // of the stream is a shorter tone in the recording.
    AudioTest::Speech voice = AudioTest::makeSpeech(voicePath, -9, KVoiceSeconds, 7);
    ASSERT_EQ(voice.samples.size(), size_t(KVoiceSeconds * AudioTest::KRate));
    constexpr double KToneLevel = 0.25;
    const std::vector<float> tone =
        AudioTest::tone(KToneHz, double(KToneSamples) / AudioTest::KRate, KToneLevel);
    std::copy(tone.begin(), tone.end(), voice.samples.end() - long(KToneSamples));
    AudioTest::writeWavFloat(voicePath, voice.samples);
    voice.samples = AudioTest::readWav(voicePath);
    ASSERT_NEAR(double(AudioTest::toneSamples(voice.samples, KToneHz, KToneLevel)), double(KToneSamples),
                48.0);
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startEngine());
    // The engine offers the microphone to a client once its output can open.
    ASSERT_TRUE(mEngine->waitForOutput("remote mic offered to the client", 15000)) << engineOutput();

    startRecording(KRecordSeconds);
    // The command stands for the tablet, which sends from a device of its
    // own: it runs real-time as the chain's other stand-ins do, or at nice 0
    // beside busy loops it sends in bursts after gaps no tablet makes.
    ChildProgram::Limits asTablet;
    asTablet.fifoPriority = KOtherProgramPriority;
    ChildProgram client({TAVRO_TABLET_CLIENT_PATH, "--mic", voicePath, "127.0.0.1:" + std::to_string(mPort)},
                        asTablet);
    ASSERT_EQ(client.waitExit(std::chrono::seconds(KRecordSeconds + 10)), 0) << client.standardError() << "\n"
                                                                             << engineOutput();
    const std::vector<float> recorded = recording();
    ASSERT_EQ(recorded.size(), size_t(KRecordSeconds * AudioTest::KRate));

    // Where the voice starts: its first half second found in the recording.
    const std::vector<float> opening(voice.samples.begin(), voice.samples.begin() + AudioTest::KRate / 2);
    const size_t lag = bestLag(recorded, opening);
    ASSERT_LE(lag + voice.samples.size(), recorded.size()) << "the voice did not end within the recording";
    const std::vector<float> aligned = alignedRecording(recorded, voice.samples, lag);
    EXPECT_GT(pearson(voice.samples.data(), aligned.data(), aligned.size()), 0.9)
        << "the voice starts " << lag << " samples into the recording";
    // The whole last word. The time scaler may have shortened it while it
    // played ahead of the stream's end, by one re-alignment at most (720
    // samples, 15 ms); an end cut short loses more: the 60 ms a reader of
    // the device lags behind, or the jitter buffer's 120.
    const size_t recordedTone = AudioTest::toneSamples(recorded, KToneHz, KToneLevel);
    EXPECT_GE(recordedTone, KToneSamples - 720)
        << "of the voice's last " << KToneSamples * 1000 / AudioTest::KRate << " ms the recording holds "
        << recordedTone * 1000 / AudioTest::KRate << " ms";
}

}  // namespace
}  // namespace Tavro
