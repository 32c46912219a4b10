#pragma once
// The microphone plug-in hosted in the test process against a real broker:
// the test executable is named in the manifest as the anchored audio server
// (it makes the driver map), the broker's ring is also mapped directly as
// the test's writer, and time is the test clock, which the test moves.

#include "audio-device/ring-client/VyAudioWriter.h"
#include "platform/audio/plugin/HostClock.h"
#include "platform/audio/plugin/PlugInHost.h"
#include "tests/audio-device/support/BrokerWorld.h"

#include <array>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" TavroHostTestClock tavroHostTestClock;

namespace Tavro::testing {

inline constexpr AudioObjectID KDevice = 2;
inline constexpr AudioObjectID KStream = 3;
inline constexpr double KTicksPerFrame = 1e9 / 48000.0;

class DriverWorld {
public:
    explicit DriverWorld(const char* tag, bool testClock = true) : mWorld(tag) {
        mWorld.writeManifest({{mBrokerPath, "com.halvenworks.tavro.audio-broker", std::string(KTeam), false},
                              {"/proc/self/exe", "com.apple.audio.coreaudiod", std::nullopt, true}});
        startBroker();
        platform::audio::bindHostClock();
        if (testClock) {
            tavroHostTestClock.now.store(1'000'000'000'000ull);
            tavroHostTestClock.enabled.store(1);
        }
    }
    ~DriverWorld() {
        tavroHostTestClock.enabled.store(0);
        unmapWriter();
    }

    BrokerWorld& world() { return mWorld; }
    ChildProgram& broker() { return *mBroker; }
    void startBroker() {
        mBroker = std::make_unique<ChildProgram>(std::vector<std::string>{mBrokerPath});
        waitForService("com.halvenworks.tavro.audio", std::chrono::seconds(5));
        waitForRing(std::chrono::seconds(5));
    }
    // The broker checks its service in before it makes and sets up the ring,
    // and clients that map through the service are only answered after that.
    // The writer here maps the ring by name, so it waits until the ring's
    // header names this broker (stored last); claiming earlier would race
    // the broker's header set-up, which clears the writer fields.
    bool waitForRing(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ringNamesBroker()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // The writer's own mapping of the current object.
    VyAudioSharedMemory* mapWriter() {
        unmapWriter();
        const int fd = ::shm_open(mWorld.shmName().c_str(), O_RDWR, 0);
        if (fd < 0) return nullptr;
        struct stat st {};
        ::fstat(fd, &st);
        mBytes = size_t(st.st_size);
        void* p = ::mmap(nullptr, mBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        mRing = p == MAP_FAILED ? nullptr : static_cast<VyAudioSharedMemory*>(p);
        return mRing;
    }
    void unmapWriter() {
        if (mRing) ::munmap(mRing, mBytes);
        mRing = nullptr;
    }
    VyAudioSharedMemory* ring() const { return mRing; }

    // Claims the ring as this process's writer at the current time.
    bool claim() { return vyAudioClaimWriter(mRing, uint32_t(::getpid()), now(), &mEpoch); }
    bool end() { return vyAudioEndWriter(mRing, uint32_t(::getpid()), mEpoch); }
    // One block of a constant value.
    bool block(int16_t value) {
        std::array<int16_t, KVyAudioBlockFrames> samples;
        samples.fill(value);
        return vyAudioWriteBlock(mRing, uint32_t(::getpid()), mEpoch, samples.data(), now());
    }
    bool block(const int16_t* samples) {
        return vyAudioWriteBlock(mRing, uint32_t(::getpid()), mEpoch, samples, now());
    }

    static uint64_t now() { return platform::audio::hostTime(); }
    static void advanceFrames(double frames) {
        tavroHostTestClock.now.fetch_add(uint64_t(std::llround(frames * KTicksPerFrame)));
    }

private:
    bool ringNamesBroker() const {
        const int fd = ::shm_open(mWorld.shmName().c_str(), O_RDWR, 0);
        if (fd < 0) return false;
        struct stat st {};
        const bool sized = ::fstat(fd, &st) == 0 && size_t(st.st_size) >= sizeof(VyAudioSharedMemory);
        void* p =
            sized ? ::mmap(nullptr, sizeof(VyAudioSharedMemory), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
        ::close(fd);
        if (p == MAP_FAILED) return false;
        auto* ring = static_cast<VyAudioSharedMemory*>(p);
        const bool named = vyLoad(ring->brokerPid, std::memory_order_acquire) == int32_t(mBroker->pid());
        ::munmap(p, sizeof(VyAudioSharedMemory));
        return named;
    }

    const char* mBrokerPath = VY_AUDIO_BROKER_PATH;
    BrokerWorld mWorld;
    std::unique_ptr<ChildProgram> mBroker;
    VyAudioSharedMemory* mRing = nullptr;
    size_t mBytes = 0;
    uint64_t mEpoch = 0;
};

}  // namespace Tavro::testing
