// Echo cancellation through the engine program, in the test's own network
// namespace (MicChain: the broker, TavroServer under a test tray, arecord on
// the orvane PCM). The simulated Mac's system audio plays a sox-made far-end
// voice; the tablet's microphone hears a near-end voice and that far end
// through `sox ... delay 0.06 vol -6dB sinc 150-6000`, and the tablet client
// streams it once the engine's system-audio capture runs (a real tablet's
// microphone hears the Mac's loudspeakers from then on). arecord records the
// virtual microphone twice, with the tray's "Cancel echo from the computer's
// speakers" off and on: on, the far end's echo is at least 12 dB lower in
// every second after the first two, and the near voice stays.
#include "platform/audio/AudioSim.h"
#include "platform/world/Json.h"
#include "tests/audio-device/support/MicChain.h"
#include "tests/audio/OpusFixtures.h"
#include "tests/audio/SignalAlignment.h"
#include "tests/support/OwnNetwork.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using AudioTest::alignment;
using AudioTest::powerOf;
using AudioTest::voiceCorrelation;
using platform::world::Json;
using testing::TabletClient;
namespace P = testing::TabletPayload;

constexpr size_t KRate = 48000;
constexpr double KNearSeconds = 9.0;
constexpr double KVoiceFrom = 4.5, KVoiceTo = 6.5;  // where the near voice speaks
constexpr double KErleFloorDb = 12.0;
constexpr double KCorrelationFloor = 0.8;
constexpr int KRecordSeconds = 16;
// How soon the stream must play for the recording to hold the near end.
constexpr int KPlaysWithinMs = int(KRecordSeconds - KNearSeconds - 1) * 1000;

// AUDIO_STATE fields (after the line's name at 0).
constexpr int KActive = 2;
constexpr int KAec = 21, KAecRunning = 22, KBypass = 23, KErle = 24, KReference = 30;

class EchoChain : public testing::MicChain {
protected:
    EchoChain() : MicChain("echo-chain") {}

    // The far end (the system audio's WAV), the near voice alone, and what
    // the tablet's microphone hears; the Opus streams of the latter and of
    // silence; the world whose system audio plays the far end.
    bool prepare() {
        if (!toolsPresent()) return false;
        const std::string farWav = mDir.file("far.wav");
        const AudioTest::Speech far = AudioTest::makeSpeech(farWav, -8, KNearSeconds + 3, 41);
        std::string output;
        EXPECT_EQ(AudioTest::run("sox '" + farWav + "' -e floating-point -b 32 '" + mDir.file("echo.wav") +
                                     "' delay 0.06 vol -6dB sinc 150-6000",
                                 &output),
                  0)
            << output;
        mEcho = AudioTest::readWav(mDir.file("echo.wav"));
        const std::vector<float> voice =
            AudioTest::makeSpeech(mDir.file("voice.wav"), -6, KVoiceTo - KVoiceFrom, 42).samples;
        const size_t samples = size_t(KNearSeconds * KRate);
        mEcho.resize(samples, 0.0f);
        mVoice.assign(samples, 0.0f);
        std::copy(voice.begin(), voice.end(), mVoice.begin() + long(KVoiceFrom * KRate));
        mNear.resize(samples);
        for (size_t i = 0; i < samples; ++i)
            mNear[i] = mVoice[i] + mEcho[i];
        AudioTest::writeWavFloat(mDir.file("near.wav"), mNear);
        mNearStream = AudioTest::encodeOpus(mDir, mDir.file("near.wav"), "near", "--bitrate 64 --hard-cbr");
        AudioTest::run("sox -n -r 48000 -c 1 -b 16 '" + mDir.file("silence.wav") + "' trim 0 1");
        mSilence =
            AudioTest::encodeOpus(mDir, mDir.file("silence.wav"), "silence", "--bitrate 64 --hard-cbr");
        if (far.samples.empty() || mNearStream.packets.empty() || mSilence.packets.empty()) return false;

        Json speakers = Json::object();
        speakers.set("id", 40);
        speakers.set("uid", "BuiltInSpeakerDevice");
        speakers.set("name", "MacBook Pro Speakers");
        speakers.set("transport", "builtin");
        speakers.set("terminals", Json::array({Json("speaker")}));
        Json systemAudio = Json::object();
        systemAudio.set("wav", farWav);
        Json audio = Json::object();
        audio.set("devices", Json::array({speakers}));
        audio.set("defaultOutput", 40);
        audio.set("systemAudio", systemAudio);
        return platform::audio::sim::write(audio);
    }

    // One stream recorded by arecord: silence until the engine plays the
    // stream (and, with cancellation, until its system-audio capture runs),
    // then the near end. *state is an AUDIO_STATE taken while the near voice
    // speaks.
    std::vector<float> recordStream(bool cancelling, std::vector<std::string>* state) {
        // The stream is started (the broker may take a moment to admit the
        // engine on a busy machine, and startStream asks again), then
        // recorded from before its first frame (the device is in use, and
        // so there to be claimed as the default input, when the stream
        // begins). It plays once the engine has opened the device, which
        // waits for the default input of the stream before to be given back
        // and this one's to be claimed: seconds on a busy machine, which the
        // recording holds beside the near end.
        const uint32_t generation = startStream();
        EXPECT_NE(generation, 0u) << mClient->error();
        startRecording(KRecordSeconds);
        std::atomic<bool> go{false}, stop{false}, sending{true};
        std::atomic<int> nearSent{0};
        const Reading reading(*mClient);
        std::thread sender([&] {
            sendAsTablet(true);
            const auto start = std::chrono::steady_clock::now();
            size_t nearAt = 0, silent = 0;
            for (uint32_t i = 0; !stop.load(); ++i) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
                const bool near = go.load() && nearAt < mNearStream.packets.size();
                const std::vector<uint8_t>& packet =
                    near ? mNearStream.packets[nearAt++]
                         : mSilence.packets[silent++ % mSilence.packets.size()];
                nearSent = int(nearAt);
                if (!mClient->sendEnvelope(TabletClient::KAudioFrame,
                                           P::audioFrame(generation, i, uint64_t(i) * 480, packet)))
                    break;
            }
            mClient->sendEnvelope(TabletClient::KAudioStop, P::audioStop(generation, 0));
            sending = false;
        });
        // The near end starts once the stream plays and, when cancelling,
        // the system audio is captured.
        const auto ready = [&](const std::vector<std::string>& f) {
            return f.size() > size_t(KReference) && f[KActive] == "1" &&
                   (!cancelling || text(f[KReference]).rfind("running", 0) == 0);
        };
        std::vector<std::string> fields;
        const auto until = [&](const std::function<bool(const std::vector<std::string>&)>& done, int ms) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            for (fields = audioState(); !done(fields); fields = audioState())
                if (std::chrono::steady_clock::now() > limit) return false;
            return true;
        };
        EXPECT_TRUE(until(ready, KPlaysWithinMs))
            << "the stream did not play within " << KPlaysWithinMs
            << " ms; AUDIO_STATE: " << (fields.size() > 30 ? text(fields[30]) : "");
        go = true;
        // The state while the voice speaks (past the echo canceller's start).
        until([&](const std::vector<std::string>&) { return nearSent.load() >= int(KVoiceFrom * 100); },
              8000);
        *state = audioState();
        std::vector<float> samples = recording();
        stop = true;
        sender.join();
        return samples;
    }

    AudioTest::TempDir mDir;
    std::vector<float> mEcho, mVoice, mNear;
    AudioTest::OpusStream mNearStream, mSilence;
};

TEST_F(EchoChain, SystemAudioEchoIsCancelledAndTheNearVoiceStays) {
    if (!testing::inOwnNetwork()) return rerunInChainNetwork();
    if (!prepare()) GTEST_SKIP() << "sox, opus-tools or alsa-utils missing";
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startEngine({}, true));

    // The tray's setting off: bypassed as disabled, the echo as it was.
    mTray->send(QStringLiteral("REMOTE_MIC_ECHO_CANCEL 0"));
    std::vector<std::string> off;
    const std::vector<float> recOff = recordStream(false, &off);
    ASSERT_GT(off.size(), size_t(KReference));
    EXPECT_EQ(off[KAec], "0");
    EXPECT_EQ(off[KAecRunning], "0");
    EXPECT_EQ(off[KBypass], "1") << "disabled by the tray";

    mTray->send(QStringLiteral("REMOTE_MIC_ECHO_CANCEL 1"));
    std::vector<std::string> on;
    const std::vector<float> recOn = recordStream(true, &on);
    ASSERT_GT(on.size(), size_t(KReference));
    EXPECT_EQ(on[KAec], "1");
    EXPECT_EQ(on[KAecRunning], "1");
    EXPECT_EQ(on[KBypass], "0");
    EXPECT_EQ(text(on[KReference]).rfind("running", 0), 0u) << text(on[KReference]);

    const size_t voiceFrom = size_t(KVoiceFrom * KRate), voiceTo = size_t(KVoiceTo * KRate);
    const int64_t lagOff = alignment(recOff, mNear, 0, mNear.size());
    const int64_t lagOn = alignment(recOn, mVoice, voiceFrom, voiceTo);
    const std::string context = "lags " + std::to_string(lagOff) + " and " + std::to_string(lagOn) +
                                "; engine ERLE " + on[KErle] + " cdB\n" + engineOutput();

    // Every second of echo alone after the first two: the cancelled
    // recording holds at least 12 dB less; the other holds the echo.
    std::string figures = "ERLE per second:";
    for (double second : {2.0, 3.0, 7.0, 8.0}) {
        const size_t at = size_t(second * KRate);
        ASSERT_LE(lagOff + int64_t(at + KRate), int64_t(recOff.size())) << context;
        ASSERT_LE(lagOn + int64_t(at + KRate), int64_t(recOn.size())) << context;
        const double echo = powerOf(mEcho.data() + at, KRate);
        const double kept = powerOf(recOff.data() + lagOff + int64_t(at), KRate);
        const double left = powerOf(recOn.data() + lagOn + int64_t(at), KRate);
        EXPECT_NEAR(10 * std::log10(kept / echo), 0.0, 3.0) << "second " << second << " keeps its echo";
        figures += " " + std::to_string(10 * std::log10(kept / std::max(left, 1e-20)));
        EXPECT_GE(10 * std::log10(kept / std::max(left, 1e-20)), KErleFloorDb)
            << "second " << second << "; " << context;
    }

    // The near voice: per 50 ms at its best lag within 15 ms of where it
    // last sat, from its alignment on (the playout's time scaling moves it
    // by up to that now and then).
    int64_t moved = 0;
    const double voice = voiceCorrelation(recOn, mVoice, lagOn, voiceFrom, voiceTo, &moved);
    EXPECT_GE(voice, KCorrelationFloor) << "the voice moved up to " << moved << " samples; " << context;
    std::printf("%s dB; near voice correlation %.3f (moved up to %lld samples); engine ERLE %s cdB\n",
                figures.c_str(), voice, static_cast<long long>(moved), on[KErle].c_str());
}

}  // namespace
}  // namespace Tavro
