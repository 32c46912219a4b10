// The audio server stand-in as recording programs reach it: coreaudiod from
// the tool folder (admitted by the broker through the build's signature of
// the simulated system, no manifest entry) hosts the built plug-in installed
// in the world's root; this test writes a 1 kHz sine into the ring as the
// engine. A client gets the sine, cycle by cycle, and its IO stops when it
// hangs up; a second client joining the running device gets its cycles at
// once; a device the server does not host is refused with a reason; 64
// clients that never read hold at most 16 of the plug-in's clients and are
// hung up on after 2 s, and a client then records; a refused client that
// sends its request late still reads why; and `arecord -D orvane`
// through the server's ALSA form ends with an error when the server goes
// away or stops (SIGSTOP) mid-recording, and its open fails while the server
// is stopped, rather than waiting for ever.
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "audio-device/ring-client/VyAudioWriter.h"
#include "platform/audio/plugin/AudioServerLink.h"
#include "platform/audio/plugin/HostClock.h"
#include "platform/audio/plugin/PlugInHost.h"
#include "platform/ipc/Ipc.h"
#include "platform/sys/SystemRoot.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/platform/tools/ToolRun.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace Tavro::testing {
namespace {

namespace fs = std::filesystem;
namespace plugin = platform::audio::plugin;

constexpr double KAmplitude = 0.5;

template <typename Check>
bool waitUntil(Check check, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class AudioServer : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path driver = fs::path(platform::sys::systemRoot()) /
                                "Library/Audio/Plug-Ins/HAL/TavroRemoteMic.driver/Contents";
        fs::create_directories(driver / "MacOS");
        fs::copy_file(TAVRO_REMOTE_MIC_PATH, driver / "MacOS/TavroRemoteMic");
        std::ofstream(driver / "Info.plist")
            << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
               "<key>CFBundleExecutable</key><string>TavroRemoteMic</string>\n"
               "</dict></plist>\n";
        mWorld.writeManifest({{VY_AUDIO_BROKER_PATH, "VyAudioBroker", std::string(KTeam), false}});
        mBroker.emplace(std::vector<std::string>{VY_AUDIO_BROKER_PATH});
        ASSERT_TRUE(waitForService(KVyAudioServiceName, std::chrono::seconds(5)));
        mServer.emplace(std::vector<std::string>{toolBin("coreaudiod")});
        ASSERT_TRUE(waitForService(plugin::KAudioServerService, std::chrono::seconds(5)));
        ASSERT_EQ(platform::ipc::servicePath(plugin::KAudioServerService, &mSocket), 0);

        const int fd = ::shm_open(mWorld.shmName().c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        void* mapped =
            ::mmap(nullptr, vyAudioRoundedObjectBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(mapped, MAP_FAILED);
        mRing = static_cast<VyAudioSharedMemory*>(mapped);
        ASSERT_TRUE(vyAudioClaimWriter(mRing, uint32_t(::getpid()), platform::audio::hostTime(), &mEpoch));
        // The writer keeps 120 ms ahead of the clock (the plug-in reads 60 ms
        // behind it and takes up to 260 ms), so that a loaded machine that
        // holds this thread back now and then does not starve the reader.
        mWriter = std::thread([this] {
            int16_t block[480];
            uint64_t phase = 0;
            auto next = std::chrono::steady_clock::now() - std::chrono::milliseconds(120);
            while (!mStop) {
                for (int16_t& s : block)
                    s = int16_t(std::lround(32767 * KAmplitude *
                                            std::sin(2 * M_PI * 1000.0 * double(phase++) / 48000.0)));
                vyAudioWriteBlock(mRing, uint32_t(::getpid()), mEpoch, block, platform::audio::hostTime());
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
    }

    void TearDown() override {
        mStop = true;
        if (mWriter.joinable()) mWriter.join();
        if (mRing) {
            vyAudioEndWriter(mRing, uint32_t(::getpid()), mEpoch);
            ::munmap(mRing, vyAudioRoundedObjectBytes());
        }
        mServer.reset();
        mBroker.reset();
    }

    BrokerWorld mWorld{"audio-server"};
    std::optional<ChildProgram> mBroker, mServer;
    std::string mSocket;
    VyAudioSharedMemory* mRing = nullptr;
    uint64_t mEpoch = 0;
    std::atomic<bool> mStop{false};
    std::thread mWriter;
};

TEST_F(AudioServer, ClientRecordsTheHostedDeviceUntilItHangsUp) {
    std::string error;
    const int connection = plugin::startRecording(mSocket, plugin::KHostedDeviceUid, 2000, &error);
    ASSERT_GE(connection, 0) << error;
    EXPECT_TRUE(waitUntil([&] { return vyLoad(mRing->runningReaders) == 1; }));
    // About 0.6 s of cycles; the last 0.3 s hold the sine at its level.
    std::vector<float> samples;
    float cycle[plugin::KCycleFrames];
    while (samples.size() < 56 * plugin::KCycleFrames) {
        const ssize_t n = ::recv(connection, cycle, sizeof(cycle), 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(size_t(n), sizeof(cycle));
        samples.insert(samples.end(), cycle, cycle + size_t(n) / sizeof(float));
    }
    double energy = 0;
    size_t crossings = 0;
    const size_t from = samples.size() - 14400;
    for (size_t i = from; i < samples.size(); ++i) {
        energy += double(samples[i]) * samples[i];
        if (i > from && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    EXPECT_NEAR(std::sqrt(energy / 14400), KAmplitude / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(double(crossings), 600.0, 4.0) << "a 1 kHz sine over 0.3 s";

    ::close(connection);
    EXPECT_TRUE(waitUntil([&] { return vyLoad(mRing->runningReaders) == 0; })) << "the client's IO stopped";
}

// A client that joins while another has run for a while gets its cycles
// from the device's current period on, not that long again later.
TEST_F(AudioServer, SecondClientJoiningARunningDeviceGetsCyclesAtOnce) {
    std::string error;
    const int first = plugin::startRecording(mSocket, plugin::KHostedDeviceUid, 2000, &error);
    ASSERT_GE(first, 0) << error;
    float cycle[plugin::KCycleFrames];
    // Two seconds of the first client's cycles.
    for (int i = 0; i < 190; ++i)
        ASSERT_GT(::recv(first, cycle, sizeof(cycle), 0), 0);
    const int second = plugin::startRecording(mSocket, plugin::KHostedDeviceUid, 2000, &error);
    ASSERT_GE(second, 0) << error;
    pollfd p{second, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 1) << "no cycle within a second (the device has run for two)";
    ::close(second);
    ::close(first);
}

TEST_F(AudioServer, DeviceItDoesNotHostIsRefused) {
    std::string error;
    EXPECT_LT(plugin::startRecording(mSocket, "com.example.other", 2000, &error), 0);
    EXPECT_NE(error.find("refused: no device com.example.other"), std::string::npos) << error;
    EXPECT_TRUE(plugin::audioServerAnswers(mSocket, 2000, &error)) << error;
}

// Programs that connect, ask to record and never read: the server holds 16
// of them at once (the others are refused with a reason), hangs each up 2 s
// after its IO started, and keeps no more threads than that; then a client
// records.
TEST_F(AudioServer, ClientsThatNeverReadAreCappedAndHungUpOn) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> silent;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, mSocket.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        plugin::RecordRequest request;
        std::strcpy(request.uid, plugin::KHostedDeviceUid);
        ASSERT_EQ(::send(fd, &request, sizeof(request), MSG_NOSIGNAL), ssize_t(sizeof(request)));
        silent.push_back(fd);
    }
    // Every one is hung up on: refused at once, or 2 s after its IO started.
    int32_t mostReaders = 0;
    size_t mostThreads = 0;
    const std::string tasks = "/proc/" + std::to_string(mServer->pid()) + "/task";
    const auto hungUp = [&] {
        mostReaders = std::max(mostReaders, vyLoad(mRing->runningReaders));
        size_t threads = 0;
        for (const auto& entry [[maybe_unused]] : fs::directory_iterator(tasks))
            ++threads;
        mostThreads = std::max(mostThreads, threads);
        for (const int fd : silent) {
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) != 1) return false;
        }
        return true;
    };
    ASSERT_TRUE(waitUntil(hungUp, std::chrono::seconds(10)));
    std::printf(
        "64 silent clients: every one hung up on after %.2f s; at most %d recording and %zu threads "
        "at once\n",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), mostReaders,
        mostThreads);
    EXPECT_LE(mostReaders, 16);
    EXPECT_LE(mostThreads, 16u + 4u) << "one for each held client, and the server's own few";
    // What each was answered, still waiting in its socket.
    int started = 0, refused = 0;
    for (const int fd : silent) {
        plugin::RecordReply reply;
        ASSERT_EQ(::recv(fd, &reply, sizeof(reply), MSG_DONTWAIT), ssize_t(sizeof(reply)));
        if (reply.status == 0) ++started;
        if (reply.status == EBUSY && std::string(reply.text) == "too many recordings of one user") ++refused;
        ::close(fd);
    }
    // 16 started and 48 refused when all 64 came within the first ones' 2 s,
    // as they do unless the machine holds the server back that long; 15 when
    // the fixture's look-up of the service (a connection that sends nothing)
    // still held a place as they came.
    EXPECT_GE(started, 15);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(started + refused, 64);
    EXPECT_TRUE(waitUntil([&] { return vyLoad(mRing->runningReaders) == 0; }));
    std::string error;
    const int connection = plugin::startRecording(mSocket, plugin::KHostedDeviceUid, 2000, &error);
    ASSERT_GE(connection, 0) << error;
    float cycle[plugin::KCycleFrames];
    for (int i = 0; i < 10; ++i)
        ASSERT_GT(::recv(connection, cycle, sizeof(cycle), 0), 0);
    ::close(connection);
}

// A client refused for its user's 16 recordings that sends its request only
// after the refusal came still sends it and reads why; the server then
// hangs up on it.
TEST_F(AudioServer, RefusedClientSendingLateReadsWhy) {
    std::vector<int> recording;
    std::string error;
    for (size_t i = 0; i < 16; ++i) {
        const int fd = plugin::startRecording(mSocket, plugin::KHostedDeviceUid, 2000, &error);
        ASSERT_GE(fd, 0) << error;
        recording.push_back(fd);
    }
    const int late = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, mSocket.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(late, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The refusal is there before the request is sent.
    pollfd p{late, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    plugin::RecordRequest request;
    std::strcpy(request.uid, plugin::KHostedDeviceUid);
    EXPECT_EQ(::send(late, &request, sizeof(request), MSG_NOSIGNAL), ssize_t(sizeof(request)))
        << std::strerror(errno);
    plugin::RecordReply reply;
    ASSERT_EQ(::recv(late, &reply, sizeof(reply), 0), ssize_t(sizeof(reply)));
    EXPECT_EQ(reply.status, EBUSY);
    EXPECT_EQ(std::string(reply.text), "too many recordings of one user");
    pollfd hangUp{late, POLLRDHUP, 0};
    EXPECT_EQ(::poll(&hangUp, 1, 5000), 1);
    ::close(late);
    for (const int fd : recording)
        ::close(fd);
}

class ArecordThroughTheServer : public AudioServer {
protected:
    void SetUp() override {
        AudioServer::SetUp();
        if (std::system("test -x /usr/bin/arecord") != 0) GTEST_SKIP() << "no arecord";
        const std::string home = mWorld.folder() + "/home";
        fs::create_directories(home);
        std::ofstream(home + "/.asoundrc") << "pcm_type.orvane { lib \"" << TAVRO_ALSA_MODULE_PATH << "\" }\n"
                                           << "pcm.orvane { type orvane server \"" << mSocket << "\" }\n";
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        if (mServer) ::kill(mServer->pid(), SIGCONT);
        AudioServer::TearDown();
    }
    std::unique_ptr<ChildProgram> record(int seconds) {
        return std::make_unique<ChildProgram>(std::vector<std::string>{
            "/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r", "48000", "-c", "1",
            "--period-time=100000", "-d", std::to_string(seconds), mWorld.folder() + "/out.wav"});
    }
    static double since(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

TEST_F(ArecordThroughTheServer, EndsWhenTheServerGoesAway) {
    const auto arecord = record(30);
    ASSERT_TRUE(waitUntil([&] { return vyLoad(mRing->runningReaders) == 1; }));
    mServer.reset();
    EXPECT_GT(arecord->waitExit(std::chrono::seconds(5)), 0);
    EXPECT_NE(arecord->standardError().find("orvane: the audio server at " + mSocket + " hung up"),
              std::string::npos)
        << arecord->standardError();
}

// Stopped mid-recording: the read fails within 1 s past a 100 ms period.
TEST_F(ArecordThroughTheServer, EndsWhenTheServerStops) {
    const auto arecord = record(30);
    ASSERT_TRUE(waitUntil([&] { return vyLoad(mRing->runningReaders) == 1; }));
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(mServer->pid(), SIGSTOP), 0);
    EXPECT_GT(arecord->waitExit(std::chrono::seconds(5)), 0);
    const double seconds = since(stopped);
    std::printf("arecord ended %.2f s after the audio server stopped\n", seconds);
    EXPECT_LT(seconds, 1.0 + 0.1 + 0.4) << "a second past a period, and time to exit";
    EXPECT_NE(arecord->standardError().find("orvane: the audio server at " + mSocket + " sent nothing for"),
              std::string::npos)
        << arecord->standardError();
}

TEST_F(ArecordThroughTheServer, OpenFailsWhileTheServerIsStopped) {
    ASSERT_EQ(::kill(mServer->pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    const auto arecord = record(1);
    EXPECT_GT(arecord->waitExit(std::chrono::seconds(5)), 0);
    const double seconds = since(start);
    std::printf("arecord's open failed after %.2f s\n", seconds);
    EXPECT_LT(seconds, 3.0);
    EXPECT_NE(arecord->standardError().find("orvane: the audio server at " + mSocket + " did not answer"),
              std::string::npos)
        << arecord->standardError();
}

}  // namespace
}  // namespace Tavro::testing
