// The default input across the whole chain, each part a real program in the
// test's own network namespace: VyAudioBroker hands out the ring, TavroServer
// (tablet mode, under a test tray) plays a tablet client's Opus stream into
// it and, through VyAudioDefaultHelper, makes "Orvane Microphone" the default
// input and Dictation microphone of the simulated Mac while the stream
// plays. The Mac has a built-in and a USB microphone; the USB one is the
// person's default input and Dictation microphone.
#include "audio-device/default-input/DefaultInputDevices.h"
#include "audio-device/default-input/MacDictationInput.h"
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "platform/audio/AudioSim.h"
#include "tests/audio-device/default-input/DefaultInputWorld.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/audio/OpusFixtures.h"
#include "tests/core/EngineProcess.h"
#include "tests/core/TestTray.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/TabletClient.h"
#include "tests/support/TabletPayload.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using platform::world::Json;
using std::chrono::milliseconds;
using testing::ChildProgram;
using testing::TabletClient;
using testing::TabletEnvelope;
namespace P = testing::TabletPayload;

using testing::DefaultInputWorld;
using testing::KBuiltInMic;
using testing::KUsbMic;
using testing::KUsbMicUid;
using testing::KVirtualMic;

// AUDIO_STATE fields (after the line's name at 0).
constexpr int KDefaultStateField = 15;
constexpr int KDefaultRolesField = 16;
constexpr int KDefaultDetailField = 19;
constexpr int KClaimed = 8;
constexpr int KNotSelected = 4;
constexpr int KRestored = 10;

bool waitFor(const std::function<bool()>& done, milliseconds limit = milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

uint32_t defaultInput() {
    return DefaultInputWorld::defaultInput();
}

std::string dictationIdentifier() {
    return DefaultInputWorld::dictation().identifier;
}

// A process that ends between the open and the read of its stat file makes
// the read fail (ESRCH): getline takes that as the stream's end, where a
// stream buffer iterator would throw.
bool alive(int64_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits for an orphan that came to this process to end and collects it.
void reap(int64_t pid) {
    if (pid > 0) ::waitpid(pid_t(pid), nullptr, 0);
}

class DefaultInputChain : public ::testing::Test {
protected:
    // Helpers orphaned by a killed engine come to this process, which reaps
    // them: a dead helper is then gone for the next engine's liveness probe.
    static void SetUpTestSuite() {
        testing::ensureApplication();
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    void TearDown() override {
        stopStreaming();
        mClient.reset();
        mEngine.reset();
        // A helper orphaned by a killed engine ends by itself once it restored.
        if (!waitFor([this] { return !alive(mHelperPid); })) ::kill(pid_t(mHelperPid), SIGKILL);
        reap(mHelperPid);
        mArecord.reset();
        mBroker.reset();
    }

    // The tools, the tablet's 1 kHz stream and the simulated Mac; false when
    // a tool is missing.
    bool prepare() {
        if (std::system("command -v sox >/dev/null && command -v opusenc >/dev/null") != 0) return false;
        mStream =
            AudioTest::encodeOpus(mDir, AudioTest::soxSine(mDir, 2.0), "sine", "--bitrate 96 --hard-cbr");
        setWorld("", "");
        return !mStream.packets.empty();
    }

    // The default-input tests' Mac (speakers, a built-in and a USB
    // microphone, the virtual microphone; the USB one is the default input
    // and the Dictation microphone), its microphones hearing the given WAVs
    // (none: silence).
    void setWorld(const std::string& builtInWav, const std::string& usbWav) {
        DefaultInputWorld::setDevices(testing::standardDevices(), KUsbMic);
        ASSERT_TRUE(platform::audio::sim::update([&](Json& world) {
            Json devices = Json::array();
            for (Json device : world["devices"].items()) {
                const int64_t id = device["id"].toInt();
                const std::string& wav = id == KBuiltInMic ? builtInWav
                                         : id == KUsbMic   ? usbWav
                                                           : std::string();
                if (!wav.empty()) device.set("inputWav", wav);
                devices.push(device);
            }
            world.set("devices", devices);
        }));
        ASSERT_TRUE(MacDictationInput().apply(testing::usbDictation()));
    }

    // The broker and the engine in tablet mode under the test tray. HOME,
    // where the journal lands, lives in memory.
    void startBroker() {
        mWorld.writeManifest(
            {{VY_AUDIO_BROKER_PATH, "com.halvenworks.tavro.audio-broker", std::string(testing::KTeam), false},
             {TAVRO_SERVER_PATH, "TavroServer", std::string(testing::KTeam), false},
             {"/usr/bin/arecord", "com.apple.audio.coreaudiod", std::nullopt, true}});
        mBroker.emplace(std::vector<std::string>{VY_AUDIO_BROKER_PATH});
        ASSERT_TRUE(testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5)));
        ::setenv("HOME", mHome.path().c_str(), 1);
        ::unsetenv("DISPLAY");
    }

    void startEngine(const QStringList& extra = {}) {
        mPort = testing::freePort();
        mTray.emplace();
        QStringList args{"--port", QString::number(mPort), "--vy", "--test-pattern", "320x240", "-z",
                         "--ipc",  mTray->name()};
        args += extra;
        mEngine.emplace(args);
        ASSERT_TRUE(mTray->accept(10000)) << mEngine->output();
        ASSERT_TRUE(mEngine->waitForOutput("started server")) << mEngine->output();
    }

    void connectClient() {
        mClient.emplace(5000);
        ASSERT_TRUE(mClient->connectTo(mPort) && mClient->handshake() &&
                    mClient->setEncodings(TabletClient::tabletEncodings()) && mClient->requestScreen(false))
            << mClient->error();
    }

    // Hello, offer and start, then packets every 10 ms (the stream looped)
    // on a thread of its own until stopStreaming.
    void startStreaming() {
        TabletEnvelope offer, started;
        ASSERT_TRUE(mClient->sendEnvelope(TabletClient::KAudioHello, P::audioHello()) &&
                    mClient->waitForEnvelope(TabletClient::KAudioOffer, &offer))
            << mClient->error();
        const uint32_t generation = offer.u32(0);
        ASSERT_TRUE(mClient->sendEnvelope(TabletClient::KAudioStart, P::audioStart(generation)) &&
                    mClient->waitForEnvelope(TabletClient::KAudioStatus, &started))
            << mClient->error();
        mStreaming = true;
        mSender = std::thread([this, generation] {
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t i = 0; mStreaming; ++i) {
                std::this_thread::sleep_until(start + milliseconds(10 * i));
                const std::vector<uint8_t>& packet = mStream.packets[i % mStream.packets.size()];
                if (!mClient->sendEnvelope(TabletClient::KAudioFrame,
                                           P::audioFrame(generation, i, uint64_t(i) * 480, packet)))
                    return;
            }
            mClient->sendEnvelope(TabletClient::KAudioStop, P::audioStop(generation, 0));
        });
    }

    void stopStreaming() {
        mStreaming = false;
        if (mSender.joinable()) mSender.join();
    }

    // The engine's AUDIO_STATE fields, asked for now.
    std::vector<std::string> audioState() {
        mTray->send(QStringLiteral("AUDIO_QUERY"));
        const QString line = QString::fromStdString(mTray->nextStarting("AUDIO_STATE "));
        std::vector<std::string> fields;
        for (const QString& f : line.split(QLatin1Char(' ')))
            fields.push_back(f.toStdString());
        return fields;
    }
    // Waits until AUDIO_STATE shows the default-input state.
    bool audioStateShows(int state, std::vector<std::string>* fields) {
        return testing::spinUntil(
            [&] {
                *fields = audioState();
                return int(fields->size()) > KDefaultDetailField &&
                       fields->at(KDefaultStateField) == std::to_string(state);
            },
            8000);
    }
    static std::string detail(const std::vector<std::string>& fields) {
        return QByteArray::fromBase64(QByteArray::fromStdString(fields.at(KDefaultDetailField)))
            .toStdString();
    }

    // Broker, engine (with extra arguments, and a first tray line when one
    // is given) and a client whose stream holds the default input.
    void startClaimedStream(const QStringList& engineArgs = {}, const QString& trayLine = {}) {
        ASSERT_NO_FATAL_FAILURE(startBroker());
        ASSERT_NO_FATAL_FAILURE(startEngine(engineArgs));
        if (!trayLine.isEmpty()) mTray->send(trayLine);
        ASSERT_NO_FATAL_FAILURE(connectClient());
        ASSERT_NO_FATAL_FAILURE(startStreaming());
        ASSERT_NO_FATAL_FAILURE(expectClaimed());
    }

    // The stream holds the default input: the world, Dictation and the
    // journal say so, and the helper's pid is noted.
    void expectClaimed() {
        ASSERT_TRUE(waitFor([] { return defaultInput() == KVirtualMic; })) << mEngine->output();
        EXPECT_TRUE(waitFor([] { return dictationIdentifier() == KVirtualMicUid; }));
        const Json journal = journalObject();
        EXPECT_EQ(journal["previousUID"].toString(), KUsbMicUid);
        mHelperPid = journal["pid"].toInt();
        EXPECT_TRUE(alive(mHelperPid));
    }

    testing::BrokerWorld mWorld{"default-input-chain"};
    AudioTest::TempDir mDir;
    AudioTest::TempDir mHome{AudioTest::memoryBase()};
    AudioTest::OpusStream mStream;
    uint16_t mPort = 0;
    std::optional<ChildProgram> mBroker;
    std::optional<testing::TestTray> mTray;
    std::optional<testing::EngineProcess> mEngine;
    std::optional<TabletClient> mClient;
    std::optional<ChildProgram> mArecord;
    std::atomic<bool> mStreaming{false};
    std::thread mSender;
    int64_t mHelperPid = 0;
};

TEST_F(DefaultInputChain, StreamClaimsTheDefaultInputAndTheStopRestoresIt) {
    if (!testing::inOwnNetwork()) return testing::rerunInOwnNetwork();
    if (!prepare()) GTEST_SKIP() << "sox or opus-tools missing";
    ASSERT_NO_FATAL_FAILURE(startClaimedStream());

    std::vector<std::string> fields;
    ASSERT_TRUE(audioStateShows(KClaimed, &fields)) << mEngine->output();
    EXPECT_EQ(fields.at(KDefaultRolesField), "7");
    EXPECT_EQ(detail(fields), "Orvane Microphone is selected for apps and Dictation");

    stopStreaming();
    ASSERT_TRUE(waitFor([] { return defaultInput() == KUsbMic; })) << mEngine->output();
    EXPECT_TRUE(waitFor([] { return dictationIdentifier() == KUsbMicUid; }));
    ASSERT_TRUE(audioStateShows(KRestored, &fields)) << mEngine->output();
    EXPECT_EQ(detail(fields), "The previous microphone was restored");
    EXPECT_TRUE(waitFor([this] { return !alive(mHelperPid); }));
    EXPECT_EQ(journalObject().size(), 0u) << "the journal is gone";
}

// A person picks the built-in microphone mid-stream: followed with policy 0,
// undone with policy 1 (from the option or the tray).
struct ChoiceCase {
    const char* name;
    QStringList engineArgs;
    QString trayLine;
    bool undone;
};

class PersonsChoice : public DefaultInputChain, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(PersonsChoice, MidStream) {
    if (!testing::inOwnNetwork()) return testing::rerunInOwnNetwork();
    if (!prepare()) GTEST_SKIP() << "sox or opus-tools missing";
    const ChoiceCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startClaimedStream(c.engineArgs, c.trayLine));
    EXPECT_EQ(journalObject()["policy"].toInt(), c.undone ? 1 : 0);

    ASSERT_TRUE(platform::audio::sim::setDefaultInput(KBuiltInMic));
    std::vector<std::string> fields;
    if (c.undone) {
        ASSERT_TRUE(waitFor([] { return defaultInput() == KVirtualMic; })) << mEngine->output();
        ASSERT_TRUE(audioStateShows(KClaimed, &fields));
        EXPECT_TRUE(alive(mHelperPid));
    } else {
        ASSERT_TRUE(audioStateShows(KNotSelected, &fields)) << mEngine->output();
        EXPECT_EQ(detail(fields), "You selected another microphone; Tavro respected that choice");
        EXPECT_EQ(defaultInput(), KBuiltInMic);
        EXPECT_TRUE(waitFor([this] { return !alive(mHelperPid); }));
    }
    stopStreaming();
    ASSERT_TRUE(waitFor([&] { return defaultInput() == (c.undone ? KUsbMic : KBuiltInMic); }));
    EXPECT_TRUE(waitFor([] { return journalObject().size() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Policies, PersonsChoice,
    ::testing::Values(ChoiceCase{"FollowUser", {}, {}, false},
                      ChoiceCase{"KeepSelectedOption", {"--remote-mic-keep-selected"}, {}, true},
                      ChoiceCase{"KeepSelectedFromTray", {}, "REMOTE_MIC_POLICY 1", true}),
    [](const auto& info) { return std::string(info.param.name); });

// kill -9 of the engine: its helper sees standard input close and restores.
TEST_F(DefaultInputChain, KilledEngineLeavesTheRestoreToTheHelper) {
    if (!testing::inOwnNetwork()) return testing::rerunInOwnNetwork();
    if (!prepare()) GTEST_SKIP() << "sox or opus-tools missing";
    ASSERT_NO_FATAL_FAILURE(startClaimedStream());

    mEngine->signal(SIGKILL);
    ASSERT_TRUE(waitFor([] { return defaultInput() == KUsbMic; }));
    EXPECT_TRUE(waitFor([] { return dictationIdentifier() == KUsbMicUid; }));
    EXPECT_TRUE(waitFor([this] { return !alive(mHelperPid); }));
    EXPECT_EQ(journalObject().size(), 0u);
}

// kill -9 of the helper: the engine repairs from the journal and a new
// helper claims with the same previous device, which the stop restores.
TEST_F(DefaultInputChain, KilledHelperIsReplacedWithTheSamePreviousDevice) {
    if (!testing::inOwnNetwork()) return testing::rerunInOwnNetwork();
    if (!prepare()) GTEST_SKIP() << "sox or opus-tools missing";
    ASSERT_NO_FATAL_FAILURE(startClaimedStream());

    const int64_t first = mHelperPid;
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
    ASSERT_TRUE(waitFor([first] {
        const int64_t pid = journalObject()["pid"].toInt();
        return pid != 0 && pid != first && defaultInput() == KVirtualMic;
    })) << mEngine->output();
    EXPECT_EQ(journalObject()["previousUID"].toString(), KUsbMicUid);
    mHelperPid = journalObject()["pid"].toInt();
    std::vector<std::string> fields;
    ASSERT_TRUE(audioStateShows(KClaimed, &fields));

    stopStreaming();
    ASSERT_TRUE(waitFor([] { return defaultInput() == KUsbMic; })) << mEngine->output();
    EXPECT_TRUE(waitFor([] { return dictationIdentifier() == KUsbMicUid; }));
}

// Engine and helper both killed (the engine held still first, so it cannot
// start a new helper): the next engine's start-up gives the input back.
TEST_F(DefaultInputChain, NextEngineRecoversWhenBothWereKilled) {
    if (!testing::inOwnNetwork()) return testing::rerunInOwnNetwork();
    if (!prepare()) GTEST_SKIP() << "sox or opus-tools missing";
    ASSERT_NO_FATAL_FAILURE(startClaimedStream());

    stopStreaming();
    mEngine->signal(SIGSTOP);
    ASSERT_EQ(::kill(pid_t(mHelperPid), SIGKILL), 0);
    mEngine->signal(SIGKILL);
    mClient.reset();
    mEngine.reset();
    reap(mHelperPid);
    ASSERT_EQ(defaultInput(), KVirtualMic) << "nobody restored yet";

    ASSERT_NO_FATAL_FAILURE(startEngine());
    EXPECT_EQ(defaultInput(), KUsbMic);
    EXPECT_EQ(dictationIdentifier(), KUsbMicUid);
    EXPECT_EQ(journalObject().size(), 0u);
}

// The tablet stops while arecord still reads the device: the Mac's own
// microphone fills in, and it is the journal's previous device (the USB one
// at 440 Hz), not the substitute a missing journal would give (the built-in
// one at 660 Hz). When arecord ends the previous device comes back.
TEST_F(DefaultInputChain, LocalMicrophoneRecordsThePreviousDevice) {
    if (!testing::inOwnNetwork()) return testing::rerunInOwnNetwork();
    if (!prepare() || std::system("test -x /usr/bin/arecord") != 0)
        GTEST_SKIP() << "sox, opus-tools or alsa-utils missing";
    const std::string usbWav = mDir.file("usb440.wav"), builtInWav = mDir.file("builtin660.wav");
    ASSERT_EQ(AudioTest::run("sox -n -r 48000 -c 1 -b 16 '" + usbWav + "' synth 1 sine 440 vol 0.25"), 0);
    ASSERT_EQ(AudioTest::run("sox -n -r 48000 -c 1 -b 16 '" + builtInWav + "' synth 1 sine 660 vol 0.25"), 0);
    ASSERT_NO_FATAL_FAILURE(setWorld(builtInWav, usbWav));
    ASSERT_NO_FATAL_FAILURE(startBroker());
    {
        std::ofstream rc(mHome.path() + "/.asoundrc");
        rc << "pcm_type.orvane { lib \"" << TAVRO_ALSA_MODULE_PATH << "\" }\n"
           << "pcm.orvane { type orvane module \"" << TAVRO_REMOTE_MIC_PATH << "\" }\n";
    }
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(connectClient());

    const std::string recording = mWorld.folder() + "/out.wav";
    mArecord.emplace(std::vector<std::string>{"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE",
                                              "-r", "48000", "-c", "1", "-d", "3", recording});
    ASSERT_NO_FATAL_FAILURE(startStreaming());
    ASSERT_NO_FATAL_FAILURE(expectClaimed());
    // The stream plays a while, then stops with arecord still reading.
    std::this_thread::sleep_for(milliseconds(1000));
    stopStreaming();
    EXPECT_EQ(mArecord->waitExit(std::chrono::seconds(8)), 0) << mArecord->standardError();

    // The last second of the recording: the local microphone.
    std::string stat;
    ASSERT_EQ(AudioTest::run("sox '" + recording + "' -n trim 2 1 stat", &stat), 0) << stat;
    double frequency = 0;
    const size_t at = stat.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat;
    std::sscanf(stat.c_str() + at, "Rough   frequency: %lf", &frequency);
    EXPECT_NEAR(frequency, 440, 15) << stat << mEngine->output();

    ASSERT_TRUE(waitFor([] { return defaultInput() == KUsbMic; }, milliseconds(8000))) << mEngine->output();
}

}  // namespace
}  // namespace Tavro
