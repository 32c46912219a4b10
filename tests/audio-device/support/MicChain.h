#pragma once
// The remote microphone's whole chain for a test, each part a real program
// in the test's own world: VyAudioBroker hands out the ring, TavroServer in
// tablet mode (optionally under a test tray) writes a tablet client's stream
// into it, and `arecord -D orvane` records "Orvane Microphone" through the
// ALSA PCM. The manifest names the built broker and engine and
// /usr/bin/arecord as the audio server; HOME, where the default-input
// helper keeps its journal and arecord finds the PCM, lives in memory.
// Every program is ended by pid when the fixture ends.
//
// Tests that use it define TAVRO_SERVER_PATH, VY_AUDIO_BROKER_PATH,
// TAVRO_REMOTE_MIC_PATH and TAVRO_ALSA_MODULE_PATH.
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "platform/sys/AudioThread.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/audio/AudioFixtures.h"
#include "tests/core/EngineProcess.h"
#include "tests/core/TestTray.h"
#include "tests/support/BusyLoops.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/TabletClient.h"
#include "tests/support/TabletPayload.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace Tavro::testing {

class MicChain : public ::testing::Test {
protected:
    explicit MicChain(const char* tag) : mWorld(tag) {}

    // Runs the test again in a network namespace of its own (a tablet-mode
    // engine announces itself on the LAN) with the caller's rights: a Mac
    // runs every program's audio threads real-time on request, and so does
    // Linux for root. The engine still asks for itself. A run that asks for
    // a person's rights (TAVRO_TEST_RIGHTS=person) gets no real-time at
    // all, as a person on Debian. Beside it, the busy loops the run asks
    // for (BusyLoops), for as long as it takes.
    static void rerunInChainNetwork() {
        const BusyLoops loops(BusyLoops::wanted());
        testing::rerunInOwnNetwork(120000, rightsWanted(NamespaceRights::Caller));
    }

    static bool toolsPresent() {
        return std::system(
                   "command -v sox >/dev/null && command -v opusenc >/dev/null && "
                   "test -x /usr/bin/arecord") == 0;
    }

    // The manifest, the broker, and HOME with the orvane PCM.
    void startBroker() {
        mWorld.writeManifest(
            {{VY_AUDIO_BROKER_PATH, "com.halvenworks.tavro.audio-broker", std::string(KTeam), false},
             {TAVRO_SERVER_PATH, "TavroServer", std::string(KTeam), false},
             {"/usr/bin/arecord", "com.apple.audio.coreaudiod", std::nullopt, true}});
        mBroker.emplace(std::vector<std::string>{VY_AUDIO_BROKER_PATH});
        ASSERT_TRUE(waitForService(KVyAudioServiceName, std::chrono::seconds(5)));
        const std::string home = mHome.path();
        {
            std::ofstream rc(home + "/.asoundrc");
            rc << "pcm_type.orvane { lib \"" << TAVRO_ALSA_MODULE_PATH << "\" }\n"
               << "pcm.orvane { type orvane module \"" << TAVRO_REMOTE_MIC_PATH << "\" }\n";
        }
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("DISPLAY");
    }

    // The engine in tablet mode on a free port with extra arguments, under a
    // test tray when withTray; then a client that has finished its handshake
    // and its setup (the first update request), as a tablet does, so that
    // the engine keeps it for as long as the test runs.
    void startEngine(const QStringList& extra = {}, bool withTray = false) {
        mPort = freePort();
        QStringList args{"--port", QString::number(mPort), "--vy", "--test-pattern", "320x240", "-z"};
        if (withTray) {
            ensureApplication();
            mTray.emplace();
            args << "--ipc" << mTray->name();
        }
        mEngine.emplace(args + extra);
        if (withTray) {
            ASSERT_TRUE(mTray->accept(10000)) << mEngine->output();
        }
        ASSERT_TRUE(mEngine->waitForOutput("started server")) << mEngine->output();
        mClient.emplace(5000);
        ASSERT_TRUE(mClient->connectTo(mPort) && mClient->handshake() &&
                    mClient->setEncodings(TabletClient::tabletEncodings()) && mClient->requestScreen(false))
            << mClient->error();
    }

    // While one lives, the client reads what the engine sends (screen
    // updates, statuses), as a tablet does while it streams its microphone:
    // a client that reads nothing makes the engine's updates back up in the
    // link, which is not what a tablet does. It reads real-time where
    // allowed, as the sender does: the tablet reads on a device of its own,
    // which the test's busy loops do not slow.
    class Reading {
    public:
        explicit Reading(TabletClient& client)
            : mThread([this, &client] {
                  sendAsTablet(true);
                  ServerMessage message;
                  while (!mStop.load() && client.readMessage(&message)) {
                  }
              }) {}
        ~Reading() {
            mStop = true;
            mThread.join();
        }

    private:
        std::atomic<bool> mStop{false};
        std::thread mThread;
    };

    // Hello, offer and start: the stream's generation (0 on failure). The
    // engine's own offer of generation 0 (the microphone is there) that it
    // sends after the setup is not the answer to the hello.
    uint32_t startStream() {
        TabletEnvelope offer, started;
        if (!mClient->sendEnvelope(TabletClient::KAudioHello, TabletPayload::audioHello())) return 0;
        do {
            if (!mClient->waitForEnvelope(TabletClient::KAudioOffer, &offer)) return 0;
        } while (offer.u32(0) == 0);
        const uint32_t generation = offer.u32(0);
        // A start the engine answers with "unavailable" (6/3: the broker did
        // not answer its ping in time, as on a busy machine when the broker
        // first checks the engine's signature) is asked again, as a tablet
        // does, until the answer comes.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            if (!mClient->sendEnvelope(TabletClient::KAudioStart, TabletPayload::audioStart(generation)) ||
                !mClient->waitForEnvelope(TabletClient::KAudioStatus, &started))
                return 0;
        } while (started.u8(4) == 6 && started.u8(5) == 3 && std::chrono::steady_clock::now() < limit);
        return generation;
    }

    // arecord records the device for `seconds` into the world's folder,
    // from the moment this returns: it waits until the ring counts
    // arecord's IO among its running readers. arecord stands for an
    // application recording on a busy Mac and runs real-time (below the
    // engine's audio threads), so that what it records is what the device
    // gave, not its own lateness.
    void startRecording(int seconds) {
        mRecording = mWorld.folder() + "/out-" + std::to_string(++mRecordings) + ".wav";
        mRecordSeconds = seconds;
        ChildProgram::Limits limits;
        limits.fifoPriority = KOtherProgramPriority;
        mArecord.emplace(
            std::vector<std::string>{"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r",
                                     "48000", "-c", "1", "-d", std::to_string(seconds), mRecording},
            limits);
        EXPECT_TRUE(readerRuns()) << "arecord did not start recording";
    }

    // Whether a reader's IO runs on the ring within 10 s.
    bool readerRuns() {
        const int fd = ::shm_open(mWorld.shmName().c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) return false;
        void* mapped = ::mmap(nullptr, sizeof(VyAudioSharedMemory), PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (mapped == MAP_FAILED) return false;
        const auto* ring = static_cast<const VyAudioSharedMemory*>(mapped);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool runs = false;
        while (!(runs = vyLoad(ring->runningReaders, std::memory_order_acquire) > 0) &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::munmap(mapped, sizeof(VyAudioSharedMemory));
        return runs;
    }

    // The real-time priority of the test's stand-ins for other devices and
    // programs (the tablet's sender, arecord): below the engine's.
    static constexpr int KOtherProgramPriority = platform::sys::KAudioPriority / 2;

    // The calling thread sends as the tablet does, on a device of its own:
    // real-time where allowed (on), or back to normal scheduling (off). A
    // person's run allows it within its hard limit only for this thread
    // (the soft limit is put back, and programs started later get none).
    static void sendAsTablet(bool on) {
        rlimit before{};
        const bool raise =
            on && ::getrlimit(RLIMIT_RTPRIO, &before) == 0 && before.rlim_cur < rlim_t(KOtherProgramPriority);
        if (raise) {
            rlimit allowed = before;
            allowed.rlim_cur = std::min(before.rlim_max, rlim_t(KOtherProgramPriority));
            ::setrlimit(RLIMIT_RTPRIO, &allowed);
        }
        sched_param param{};
        param.sched_priority = on ? KOtherProgramPriority : 0;
        ::sched_setscheduler(0, (on ? SCHED_FIFO : SCHED_OTHER) | SCHED_RESET_ON_FORK, &param);
        if (raise) ::setrlimit(RLIMIT_RTPRIO, &before);
    }

    // Waits for arecord to finish; its samples, all of them.
    std::vector<float> recording() {
        EXPECT_EQ(mArecord->waitExit(std::chrono::seconds(mRecordSeconds + 5)), 0)
            << mArecord->standardError();
        std::vector<float> samples = AudioTest::readWav(mRecording);
        EXPECT_EQ(samples.size(), size_t(mRecordSeconds * 48000));
        return samples;
    }

    // The engine's AUDIO_STATE fields (the line's name at 0), asked for now
    // (the lines that came before are dropped).
    std::vector<std::string> audioState() {
        while (!mTray->next(0).empty()) {
        }
        mTray->send(QStringLiteral("AUDIO_QUERY"));
        const QString line = QString::fromStdString(mTray->nextStarting("AUDIO_STATE "));
        std::vector<std::string> fields;
        for (const QString& f : line.split(QLatin1Char(' ')))
            fields.push_back(f.toStdString());
        return fields;
    }
    // A text field of a status line.
    static std::string text(const std::string& field) {
        return QByteArray::fromBase64(QByteArray::fromStdString(field)).toStdString();
    }

    // Everything the engine wrote (it is ended first).
    std::string engineOutput() {
        mEngine->kill();
        return mEngine->output();
    }

    BrokerWorld mWorld;
    AudioTest::TempDir mHome{AudioTest::memoryBase()};
    uint16_t mPort = 0;
    std::string mRecording;
    int mRecordSeconds = 0;
    int mRecordings = 0;
    std::optional<ChildProgram> mBroker;
    std::optional<TestTray> mTray;
    std::optional<EngineProcess> mEngine;
    std::optional<TabletClient> mClient;
    std::optional<ChildProgram> mArecord;
};

}  // namespace Tavro::testing
