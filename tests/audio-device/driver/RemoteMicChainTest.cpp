// The tablet's voice through the whole chain, each part a real program in
// the test's own network namespace (MicChain): TavroServer (tablet mode)
// decodes a tablet client's Opus stream of a sox 1 kHz sine and writes it
// into the broker's ring, and `arecord -D orvane` records it. Without a
// microphone of the Mac's own the device falls silent when the tablet stops;
// with a simulated one (a 440 Hz sine) that microphone fills the pause and
// hands back to the tablet's resumed stream with a cross-fade.
#include "engine/audio/WsolaTimeScaler.h"
#include "engine/protocol/ExtensionAudio.h"
#include "tests/audio-device/support/MicChain.h"
#include "tests/audio/OpusFixtures.h"
#include "tests/support/OwnNetwork.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using testing::ChildProgram;
using testing::TabletClient;
using testing::TabletEnvelope;
namespace P = testing::TabletPayload;

constexpr double KAmplitude = 0.5;  // the sox sine's level
constexpr double KStreamSeconds = 2.0;
// The recording holds the silence until the stream plays (the device's
// opening, seconds at most on a busy machine), the sine and half a second.
constexpr int KRecordSeconds = 6;
// While its queue stands above the jitter target the worker plays up to 2 %
// fast (on a busy machine for a whole short stream).
constexpr double KFastestRate = 1.02;
// The longest fade to zeros at a stop: the device's 96 frames, or the
// worker's 120 samples after the last one it received, which the time
// scaler may stretch by a hop when it re-aligns during the fade.
constexpr int KFadeFrames = 120 + int(WsolaTimeScaler::KHopSamples);

struct SoxStat {
    double rms = -1, frequency = -1;
};

SoxStat soxStat(const std::string& wav, double start, double seconds) {
    SoxStat stat;
    const std::string command =
        "sox '" + wav + "' -n trim " + std::to_string(start) + " " + std::to_string(seconds) + " stat 2>&1";
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), p)) {
            double value;
            if (std::sscanf(line, "RMS     amplitude: %lf", &value) == 1) stat.rms = value;
            if (std::sscanf(line, "Rough   frequency: %lf", &value) == 1) stat.frequency = value;
        }
        ::pclose(p);
    }
    return stat;
}

// The longest run of exact zeros in samples [from, to).
size_t longestZeroRun(const std::vector<float>& samples, size_t from, size_t to) {
    size_t longest = 0, run = 0;
    for (size_t i = from; i < std::min(to, samples.size()); ++i) {
        run = samples[i] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The stretches where the tablet's sine plays: samples at or above level,
// split where they pause for more than 100 ms.
struct Stretch {
    size_t first = 0, last = 0;
};
std::vector<Stretch> loudStretches(const std::vector<float>& samples, double level) {
    std::vector<Stretch> out;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) < level) continue;
        if (out.empty() || i - out.back().last > 4800) out.push_back({i, i});
        out.back().last = i;
    }
    return out;
}

// The peak of every 100 ms, for failure messages.
std::string peaks(const std::vector<float>& samples) {
    std::string out;
    for (size_t at = 0; at < samples.size(); at += 4800) {
        float peak = 0;
        for (size_t i = at; i < std::min(at + 4800, samples.size()); ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        out += std::to_string(int(std::lround(peak * 100))) + " ";
    }
    return out;
}

double seconds(size_t frames) {
    return double(frames) / 48000.0;
}

// The chain (MicChain) around a tablet client that sends a sox 1 kHz sine.
class RemoteMicChain : public testing::MicChain {
protected:
    RemoteMicChain() : MicChain("remote-mic-chain") {}

    // The tools the chain needs, the 1 kHz stream the tablet sends, and a
    // second of silence.
    bool prepare() {
        if (!toolsPresent()) return false;
        mStream = AudioTest::encodeOpus(mDir, AudioTest::soxSine(mDir, KStreamSeconds), "sine",
                                        "--bitrate 96 --hard-cbr");
        AudioTest::run("sox -n -r 48000 -c 1 -b 16 '" + mDir.file("silence.wav") + "' trim 0 1");
        mSilence =
            AudioTest::encodeOpus(mDir, mDir.file("silence.wav"), "silence", "--bitrate 96 --hard-cbr");
        return !mStream.packets.empty() && !mSilence.packets.empty();
    }

    void startChain() {
        ASSERT_NO_FATAL_FAILURE(startBroker());
        ASSERT_NO_FATAL_FAILURE(startEngine());
    }

    // A world whose built-in microphone hears wav and is the default input.
    static void addMicrophone(const std::string& wav) {
        using platform::world::Json;
        Json speakers = Json::object();
        speakers.set("id", 40);
        speakers.set("uid", "BuiltInSpeakerDevice");
        speakers.set("transport", "builtin");
        speakers.set("terminals", Json::array({Json("speaker")}));
        Json mic = Json::object();
        mic.set("id", 41);
        mic.set("uid", "BuiltInMicrophoneDevice");
        mic.set("transport", "builtin");
        mic.set("inputChannels", 1);
        mic.set("inputWav", wav);
        Json audio = Json::object();
        audio.set("devices", Json::array({speakers, mic}));
        audio.set("defaultOutput", 40);
        audio.set("defaultInput", 41);
        ASSERT_TRUE(platform::world::write("audio.json", audio));
    }

    // Silence, one packet per 10 ms, until the engine says the stream plays
    // (it opens the device first, which on a busy machine takes a while, and
    // what came meanwhile is late, trimmed when over 400 ms above the
    // target); playThenStop goes on from there.
    void leadIn(uint32_t generation) {
        ASSERT_NE(generation, 0u) << mClient->error();
        sendAsTablet(true);
        struct Normal {
            ~Normal() { sendAsTablet(false); }
        } normal;
        std::atomic<bool> playing{false}, answered{false};
        std::thread statuses([&] {
            TabletEnvelope status;
            while (!playing.load() && mClient->waitForEnvelope(TabletClient::KAudioStatus, &status))
                playing = status.u8(4) == Audio::KStatePlaying;
            answered = true;
        });
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; !answered.load(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
            if (!send(generation, mSilence.packets[i % mSilence.packets.size()])) break;
        }
        statuses.join();
        ASSERT_TRUE(playing.load()) << "the engine plays the stream; " << mClient->error();
    }

    // The stream's first count packets, one per 10 ms, then the stop.
    void playThenStop(uint32_t generation, size_t count) {
        ASSERT_NE(generation, 0u) << mClient->error();
        ASSERT_LE(count, mStream.packets.size());
        sendAsTablet(true);
        struct Normal {
            ~Normal() { sendAsTablet(false); }
        } normal;
        const Reading reading(*mClient);
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < count; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
            ASSERT_TRUE(send(generation, mStream.packets[i])) << mClient->error();
        }
        ASSERT_TRUE(mClient->sendEnvelope(TabletClient::KAudioStop, P::audioStop(generation, 0)))
            << mClient->error();
    }

    // sox's rough frequency and RMS of [from, to) shrunk by margin seconds
    // at each end, against a sine of that frequency and peak.
    void expectSine(const char* what, size_t from, size_t to, double frequency, double peak,
                    double margin = 0.15) {
        ASSERT_GT(seconds(to - from), 2 * margin + 0.3) << what << " lasts";
        const SoxStat stat = soxStat(mRecording, seconds(from) + margin, seconds(to - from) - 2 * margin);
        EXPECT_NEAR(stat.frequency, frequency, frequency * 0.03) << what;
        EXPECT_LT(std::fabs(20 * std::log10(stat.rms / (peak / std::sqrt(2.0)))), 1.0)
            << what << ": " << stat.rms;
    }

    // The queue depth in the engine's answer to the stop (state 5), in ms;
    // -1 when none came.
    int stopStatusQueuedMs() {
        const auto stopped = [](const TabletEnvelope& e) {
            return e.kind == TabletClient::KAudioStatus && e.u8(4) == Audio::KStateStopped;
        };
        for (const TabletEnvelope& e : mClient->envelopes())
            if (stopped(e)) return e.u16(10);
        TabletEnvelope status;
        while (mClient->waitForEnvelope(TabletClient::KAudioStatus, &status))
            if (stopped(status)) return status.u16(10);
        return -1;
    }

    // One audio frame of the stream, numbered on from the stream's last.
    bool send(uint32_t generation, const std::vector<uint8_t>& packet) {
        if (generation != mGeneration) mGeneration = generation, mSequence = 0;
        const uint32_t sequence = mSequence++;
        return mClient->sendEnvelope(TabletClient::KAudioFrame,
                                     P::audioFrame(generation, sequence, uint64_t(sequence) * 480, packet));
    }

    AudioTest::TempDir mDir;
    AudioTest::OpusStream mStream, mSilence;
    uint32_t mGeneration = 0, mSequence = 0;
};

TEST_F(RemoteMicChain, TabletSineReachesArecordAndFadesToZeros) {
    if (!testing::inOwnNetwork()) return rerunInChainNetwork();
    if (!prepare()) GTEST_SKIP() << "sox, opus-tools or alsa-utils missing";
    ASSERT_GE(mStream.packets.size(), 190u);
    ASSERT_NO_FATAL_FAILURE(startChain());

    // The stream is started (on a busy machine the broker may take a moment
    // to admit the engine, and startStream asks again), then recorded from
    // before its first frame; the sine comes once it plays.
    const uint32_t generation = startStream();
    startRecording(KRecordSeconds);
    ASSERT_NO_FATAL_FAILURE(leadIn(generation));
    ASSERT_NO_FATAL_FAILURE(playThenStop(generation, mStream.packets.size()));
    const int queuedAtStop = stopStatusQueuedMs();
    ASSERT_GE(queuedAtStop, 0) << "no answer to the stop";
    const std::vector<float> samples = recording();
    ASSERT_EQ(samples.size(), size_t(KRecordSeconds * 48000));

    // The sine's stretch: from the first sample above half its level to the
    // last; its steady middle is what sox measures. It plays through to its
    // last frame, what the engine still held at the stop included (the
    // queue it reports); what played may have played up to 2 % fast.
    const std::vector<Stretch> sine = loudStretches(samples, KAmplitude * 0.5);
    ASSERT_EQ(sine.size(), 1u) << "one sine recorded; peaks " << peaks(samples) << "\n" << engineOutput();
    const size_t first = sine[0].first, last = sine[0].last;
    EXPECT_GT(seconds(last - first), KStreamSeconds / KFastestRate - 0.05)
        << "the stream played through to its end, the " << queuedAtStop
        << " ms queued at the stop included; peaks " << peaks(samples) << "\n"
        << engineOutput();
    expectSine("the tablet's sine", first, last, 1000, KAmplitude, 0.2);

    // After the stream stops the recording goes to exact zeros within the
    // fade (and the last half-period of the sine) and stays there.
    size_t lastNonZero = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != 0.0f) lastNonZero = i;
    EXPECT_LE(lastNonZero, last + 24 + KFadeFrames) << "fade from " << last << " ends at " << lastNonZero;
    EXPECT_GT(samples.size() - lastNonZero, size_t(48000 / 2)) << "zeros until the recording ends";
}

// With a microphone of the Mac's own (a 440 Hz sine at a quarter of full
// scale) the stopped tablet hands the device to it, arecord still reading,
// and a resumed tablet stream takes it back with a cross-fade.
TEST_F(RemoteMicChain, LocalMicrophoneFillsTheTabletsPauseAndHandsBack) {
    if (!testing::inOwnNetwork()) return rerunInChainNetwork();
    if (!prepare()) GTEST_SKIP() << "sox, opus-tools or alsa-utils missing";
    constexpr double KMicAmplitude = 0.25;
    constexpr size_t KPackets = 120;  // packets of 10 ms in each tablet stretch
    const std::string micWav = mDir.file("mic440.wav");
    ASSERT_EQ(AudioTest::run("sox -n -r 48000 -c 1 -b 16 '" + micWav + "' synth 1 sine 440 vol 0.25"), 0);
    ASSERT_NO_FATAL_FAILURE(addMicrophone(micWav));
    ASSERT_NO_FATAL_FAILURE(startChain());

    // The first stream starts before the recording, as above.
    constexpr int KSeconds = 5;
    const uint32_t generation = startStream();
    startRecording(KSeconds);
    ASSERT_NO_FATAL_FAILURE(playThenStop(generation, KPackets));
    // The tablet's pause (part of the scenario, not a wait for an event):
    // the microphone plays while arecord goes on reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_NO_FATAL_FAILURE(playThenStop(startStream(), KPackets));
    const std::vector<float> samples = recording();
    ASSERT_EQ(samples.size(), size_t(KSeconds * 48000));

    // The tablet's stretches: above three quarters of its level, where the
    // microphone (at half of it) never gets.
    const std::vector<Stretch> sine = loudStretches(samples, KAmplitude * 0.75);
    ASSERT_EQ(sine.size(), 2u) << "two tablet stretches; peaks " << peaks(samples) << "\n" << engineOutput();
    expectSine("the tablet's first stretch", sine[0].first, sine[0].last, 1000, KAmplitude);
    expectSine("the microphone in the pause", sine[0].last, sine[1].first, 440, KMicAmplitude);
    expectSine("the tablet's second stretch", sine[1].first, sine[1].last, 1000, KAmplitude);
    expectSine("the microphone after the tablet", sine[1].last, samples.size(), 440, KMicAmplitude, 0.1);

    // The hand-overs. At the stop the tablet's last sample fades out and the
    // microphone fades in as soon as it has 30 ms queued: a short silence
    // (about 38 ms), well under 100 ms. At the resume the microphone
    // cross-fades into the tablet's stream over 30 ms with no silence: never
    // more than two exact zeros in a row (a sine's own zero crossings give
    // single ones) from 60 ms before the stream is loud to 60 ms after.
    EXPECT_LT(longestZeroRun(samples, sine[0].last, sine[0].last + 4800), 4800u)
        << "the microphone takes over at the stop";
    EXPECT_LE(longestZeroRun(samples, sine[1].first - 2880, sine[1].first + 2880), 2u)
        << "the microphone cross-fades into the resumed stream";
}

}  // namespace
}  // namespace Tavro
