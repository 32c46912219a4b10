// The tablet's voice through the whole chain, each part a real program in
// the test's own network namespace: VyAudioBroker hands out the ring,
// TavroServer (tablet mode) decodes a tablet client's Opus stream of a sox
// 1 kHz sine and writes it into the ring, and `arecord -D orvane` records
// "Orvane Microphone" through the ALSA PCM. The manifest names the built
// broker and engine and /usr/bin/arecord as the audio server.
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/audio/OpusFixtures.h"
#include "tests/core/EngineProcess.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/TabletClient.h"
#include "tests/support/TabletPayload.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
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
constexpr int KRecordSeconds = 4;
constexpr int KFadeFrames = 96;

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

// The samples of arecord's FLOAT_LE mono WAV (its data chunk).
std::vector<float> wavSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            const size_t available = std::min<size_t>(size, bytes.size() - at - 8);
            std::vector<float> out(available / sizeof(float));
            std::memcpy(out.data(), bytes.data() + at + 8, out.size() * sizeof(float));
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

class RemoteMicChain : public ::testing::Test {
protected:
    testing::BrokerWorld mWorld{"remote-mic-chain"};
};

TEST_F(RemoteMicChain, TabletSineReachesArecordAndFadesToZeros) {
    if (!testing::inOwnNetwork()) return testing::rerunInOwnNetwork();
    if (std::system(
            "command -v sox >/dev/null && command -v opusenc >/dev/null && test -x /usr/bin/arecord") != 0)
        GTEST_SKIP() << "sox, opus-tools or alsa-utils missing";

    AudioTest::TempDir dir;
    const AudioTest::OpusStream stream = AudioTest::encodeOpus(dir, AudioTest::soxSine(dir, KStreamSeconds),
                                                               "sine", "--bitrate 96 --hard-cbr");
    ASSERT_GE(stream.packets.size(), 190u);

    mWorld.writeManifest(
        {{VY_AUDIO_BROKER_PATH, "com.halvenworks.tavro.audio-broker", std::string(testing::KTeam), false},
         {TAVRO_SERVER_PATH, "TavroServer", std::string(testing::KTeam), false},
         {"/usr/bin/arecord", "com.apple.audio.coreaudiod", std::nullopt, true}});
    ChildProgram broker({VY_AUDIO_BROKER_PATH});
    ASSERT_TRUE(testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5)));

    // arecord finds the orvane PCM through the .asoundrc in its HOME.
    const std::string home = mWorld.folder();
    {
        std::ofstream rc(home + "/.asoundrc");
        rc << "pcm_type.orvane { lib \"" << TAVRO_ALSA_MODULE_PATH << "\" }\n"
           << "pcm.orvane { type orvane module \"" << TAVRO_REMOTE_MIC_PATH << "\" }\n";
    }
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("DISPLAY");

    const uint16_t port = testing::freePort();
    testing::EngineProcess engine(
        {"--port", QString::number(port), "--vy", "--test-pattern", "320x240", "-z"});
    ASSERT_TRUE(engine.waitForOutput("started server")) << engine.output();

    TabletClient client(5000);
    ASSERT_TRUE(client.connectTo(port) && client.handshake() &&
                client.setEncodings(TabletClient::tabletEncodings()))
        << client.error();
    TabletEnvelope offer, started;
    ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioHello, P::audioHello()) &&
                client.waitForEnvelope(TabletClient::KAudioOffer, &offer))
        << client.error();
    const uint32_t generation = offer.u32(0);

    const std::string wav = home + "/out.wav";
    ChildProgram arecord({"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r", "48000", "-c",
                          "1", "-d", std::to_string(KRecordSeconds), wav});
    ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioStart, P::audioStart(generation)) &&
                client.waitForEnvelope(TabletClient::KAudioStatus, &started))
        << client.error();
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < stream.packets.size(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
        ASSERT_TRUE(
            client.sendEnvelope(TabletClient::KAudioFrame,
                                P::audioFrame(generation, uint32_t(i), uint64_t(i) * 480, stream.packets[i])))
            << client.error();
    }
    ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioStop, P::audioStop(generation, 0))) << client.error();

    ASSERT_EQ(arecord.waitExit(std::chrono::seconds(KRecordSeconds + 5)), 0) << arecord.standardError();
    const std::vector<float> samples = wavSamples(wav);
    ASSERT_EQ(samples.size(), size_t(KRecordSeconds * 48000));

    // The sine's stretch: from the first sample above half its level to the
    // last; its steady middle is what sox measures.
    const double threshold = KAmplitude * 0.5;
    size_t first = samples.size(), last = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) >= threshold) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_LT(first, last) << "no sine recorded";
    const double seconds = double(last - first) / 48000.0;
    EXPECT_GT(seconds, KStreamSeconds - 0.3) << "the stream played through";
    const SoxStat stat = soxStat(wav, double(first) / 48000.0 + 0.2, seconds - 0.4);
    EXPECT_NEAR(stat.frequency, 1000, 30);
    EXPECT_LT(std::fabs(20 * std::log10(stat.rms / (KAmplitude / std::sqrt(2.0)))), 1.0) << stat.rms;

    // After the stream stops the recording goes to exact zeros within the
    // fade (and the last half-period of the sine) and stays there.
    size_t lastNonZero = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != 0.0f) lastNonZero = i;
    EXPECT_LE(lastNonZero, last + 24 + KFadeFrames) << "fade from " << last << " ends at " << lastNonZero;
    EXPECT_GT(samples.size() - lastNonZero, size_t(48000 / 2)) << "zeros until the recording ends";
}

}  // namespace
}  // namespace Tavro
