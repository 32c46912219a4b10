// The plug-in's clients and IO against a real broker's ring on the test
// clock: slot bookkeeping, the device clock, fades exact to the sample,
// writer changes, broker restarts, concurrency and allocation.
#include "tests/audio-device/support/DriverWorld.h"
#include "tests/audio-device/support/FakeBroker.h"
#include "tests/audio-device/support/MallocCounter.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using namespace platform::audio::plugin;
using testing::DriverWorld;
using testing::KDevice;
using testing::KStream;

constexpr const char* KModule = TAVRO_REMOTE_MIC_PATH;
constexpr int16_t KHalf = 16384;  // the sample that reads back as 0.5f

int16_t rampValue(uint64_t frame) {
    return int16_t(int64_t(frame % 20000) - 10000);
}
float rampFloat(uint64_t frame) {
    return float(rampValue(frame)) * 3.0517578125e-05f;
}

class DriverIO : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(mHost.load(KModule, &error)) << error;
        ASSERT_NE(mWorld.mapWriter(), nullptr);
    }
    // The plug-in's slots and device clock are the process's: every client
    // a case may have left a slot to (one StartIO named first, one a failed
    // assertion left running) is removed, so that the next case of the
    // program starts with all 64 slots free and the device idle.
    void TearDown() override {
        std::vector<uint32_t> ids{1, 5, 6, 7, 10, 11, 12, 50, 999};
        for (uint32_t id = 100; id < 164; ++id)
            ids.push_back(id);
        for (uint32_t id = 1000; id < 1400; ++id)
            ids.push_back(id);
        for (const uint32_t id : ids)
            mHost.removeClient(KDevice, id);
        EXPECT_EQ(property(KDevice, "goin"), 0u) << "a client this case did not know of still runs";
        mWorld.end();
    }

    OSStatus cycle(uint32_t client, uint32_t frames = 512) {
        if (mBuffer.size() < frames) mBuffer.resize(frames);
        DriverWorld::advanceFrames(frames);
        return mHost.cycle(KDevice, KStream, client, mBuffer.data(), frames, mCounter++);
    }
    // Blocks of a constant, each 480 frames of clock apart.
    void write(int blocks, int16_t value) {
        for (int i = 0; i < blocks; ++i) {
            DriverWorld::advanceFrames(480);
            ASSERT_TRUE(mWorld.block(value));
        }
    }
    // Ramp blocks continuing from the write position.
    void writeRamp(int blocks) {
        int16_t samples[480];
        for (int b = 0; b < blocks; ++b) {
            const uint64_t w = mWorld.ring()->writePosition;
            for (int i = 0; i < 480; ++i)
                samples[i] = rampValue(w + uint64_t(i));
            DriverWorld::advanceFrames(480);
            ASSERT_TRUE(mWorld.block(samples));
        }
    }
    uint32_t property(AudioObjectID object, const char (&selector)[5]) {
        uint32_t value = 0xFFFF, size = 0;
        EXPECT_EQ(mHost.property(object, vyFourCC(selector), KScopeGlobal, &value, 4, &size), KNoError);
        return value;
    }
    void setActive(uint32_t active) {
        const AudioObjectPropertyAddress address{vyFourCC("sact"), KScopeGlobal, 0};
        ASSERT_EQ(mHost.calls().SetPropertyData(mHost.driver(), KStream, 0, &address, 0, nullptr, 4, &active),
                  0);
    }
    int32_t readers() { return vyLoad(mWorld.ring()->runningReaders); }

    DriverWorld mWorld{"remote-mic-io"};
    PlugInHost mHost;
    std::vector<float> mBuffer = std::vector<float>(512);
    uint64_t mCounter = 0;
};

TEST_F(DriverIO, ZeroTimeStampsFollowTheAnchorInWholePeriods) {
    Float64 sample = -1;
    uint64_t host = 7, seed = 0;
    const auto& calls = mHost.calls();
    // Before the plug-in's first StartIO: the anchor and seed are the
    // process's, so this is asked in a process of its own (a death test's,
    // started afresh), where no case started IO before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const OSStatus status = calls.GetZeroTimeStamp(mHost.driver(), KDevice, 1, &sample, &host, &seed);
            std::_Exit(status == KNoError && sample == 0.0 && host == 0 && seed == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(calls.GetZeroTimeStamp(mHost.driver(), KDevice, 1, &sample, nullptr, &seed), KBadObject);
    ASSERT_EQ(calls.GetZeroTimeStamp(mHost.driver(), KDevice, 1, &sample, &host, &seed), KNoError);
    const uint64_t seedBefore = seed;

    ASSERT_EQ(mHost.startIO(KDevice, 1), KNoError);
    const uint64_t anchor = DriverWorld::now();
    DriverWorld::advanceFrames(1000);
    ASSERT_EQ(calls.GetZeroTimeStamp(mHost.driver(), KDevice, 1, &sample, &host, &seed), KNoError);
    EXPECT_EQ(sample, 512.0);
    EXPECT_EQ(host, anchor + uint64_t(1e9 / 48000.0 * 512.0));
    EXPECT_EQ(seed, seedBefore + 1);
    // The anchor stays when the last client stops; the next start re-anchors.
    ASSERT_EQ(mHost.stopIO(KDevice, 1), KNoError);
    ASSERT_EQ(calls.GetZeroTimeStamp(mHost.driver(), KDevice, 1, &sample, &host, &seed), KNoError);
    EXPECT_EQ(sample, 512.0);
    EXPECT_EQ(seed, seedBefore + 1);
    ASSERT_EQ(mHost.startIO(KDevice, 1), KNoError);
    ASSERT_EQ(calls.GetZeroTimeStamp(mHost.driver(), KDevice, 1, &sample, &host, &seed), KNoError);
    EXPECT_EQ(sample, 0.0);
    EXPECT_EQ(seed, seedBefore + 2);
    mHost.stopIO(KDevice, 1);
}

TEST_F(DriverIO, ClientsAreCountedOnceAndStoppedOnce) {
    ASSERT_EQ(mHost.addClient(KDevice, 10), KNoError);
    EXPECT_EQ(property(KDevice, "goin"), 0u);
    ASSERT_EQ(mHost.startIO(KDevice, 10), KNoError);
    ASSERT_EQ(mHost.startIO(KDevice, 10), KNoError);
    EXPECT_EQ(readers(), 1);
    EXPECT_EQ(property(KDevice, "goin"), 1u);
    // A client StartIO names first gets a slot of its own.
    ASSERT_EQ(mHost.startIO(KDevice, 11), KNoError);
    EXPECT_EQ(readers(), 2);
    EXPECT_EQ(mHost.stopIO(KDevice, 10), KNoError);
    EXPECT_EQ(mHost.stopIO(KDevice, 10), KIllegalOperation);
    EXPECT_EQ(mHost.stopIO(KDevice, 12), KIllegalOperation);
    EXPECT_EQ(readers(), 1);
    // Removing a running client stops it.
    EXPECT_EQ(mHost.removeClient(KDevice, 11), KNoError);
    EXPECT_EQ(readers(), 0);
    EXPECT_EQ(property(KDevice, "goin"), 0u);
    EXPECT_EQ(mHost.removeClient(KDevice, 10), KNoError);
    EXPECT_EQ(mHost.removeClient(KDevice, 10), KNoError);
    EXPECT_EQ(mHost.addClient(KDevice, 0), KUnspecified);
    EXPECT_EQ(mHost.addClient(3, 10), KBadObject);
    EXPECT_EQ(mHost.calls().AddDeviceClient(mHost.driver(), KDevice, nullptr), KBadObject);
}

TEST_F(DriverIO, SixtyFifthClientIsRefused) {
    for (uint32_t id = 100; id < 164; ++id)
        ASSERT_EQ(mHost.addClient(KDevice, id), KNoError) << id;
    EXPECT_EQ(mHost.addClient(KDevice, 999), KUnspecified);
    EXPECT_EQ(mHost.startIO(KDevice, 999), KUnspecified);
    ASSERT_EQ(mHost.removeClient(KDevice, 130), KNoError);
    EXPECT_EQ(mHost.addClient(KDevice, 999), KNoError);
    for (uint32_t id = 100; id < 164; ++id)
        mHost.removeClient(KDevice, id);
    mHost.removeClient(KDevice, 999);
}

TEST_F(DriverIO, FirstReadStartsSixtyMillisecondsBehindWithoutFade) {
    ASSERT_TRUE(mWorld.claim());
    writeRamp(20);  // 9600 frames
    ASSERT_EQ(mHost.startIO(KDevice, 1), KNoError);
    ASSERT_EQ(cycle(1), KNoError);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(mBuffer[size_t(i)], rampFloat(9600 - 2880 + uint64_t(i))) << i;
    ASSERT_EQ(cycle(1), KNoError);
    EXPECT_EQ(mBuffer[0], rampFloat(9600 - 2880 + 512));
    mHost.stopIO(KDevice, 1);
}

struct Silencing {
    const char* name;
    int how;  // 0 writer ends, 1 writer goes stale, 2 stream made inactive
};

class DriverSilence : public DriverIO, public ::testing::WithParamInterface<Silencing> {};

TEST_P(DriverSilence, FirstSilentCycleRampsDownThenExactZeros) {
    ASSERT_TRUE(mWorld.claim());
    write(10, KHalf);
    ASSERT_EQ(mHost.startIO(KDevice, 1), KNoError);
    ASSERT_EQ(cycle(1), KNoError);
    ASSERT_EQ(mBuffer[511], 0.5f);
    switch (GetParam().how) {
        case 0:
            ASSERT_TRUE(mWorld.end());
            break;
        case 1:
            DriverWorld::advanceFrames(0.75 * 48000 + 10);
            break;
        case 2:
            setActive(0);
            write(2, KHalf);
            break;
    }
    ASSERT_EQ(cycle(1), KNoError);
    for (uint32_t i = 0; i < 96; ++i)
        ASSERT_EQ(mBuffer[i], (1.0f - float(i + 1) / 96.0f) * 0.5f) << i;
    for (uint32_t i = 96; i < 512; ++i)
        ASSERT_EQ(mBuffer[i], 0.0f) << i;
    if (GetParam().how == 2) write(2, KHalf);
    ASSERT_EQ(cycle(1), KNoError);
    for (uint32_t i = 0; i < 512; ++i)
        ASSERT_EQ(mBuffer[i], 0.0f) << i;
    setActive(1);
    mHost.stopIO(KDevice, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, DriverSilence,
                         ::testing::Values(Silencing{"WriterEnds", 0}, Silencing{"WriterStale", 1},
                                           Silencing{"StreamInactive", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverIO, ShortSilentCycleRampsOverItsOwnLength) {
    ASSERT_TRUE(mWorld.claim());
    write(10, KHalf);
    ASSERT_EQ(mHost.startIO(KDevice, 1), KNoError);
    ASSERT_EQ(cycle(1), KNoError);
    ASSERT_TRUE(mWorld.end());
    ASSERT_EQ(cycle(1, 40), KNoError);
    for (uint32_t i = 0; i < 40; ++i)
        ASSERT_EQ(mBuffer[i], (1.0f - float(i + 1) / 40.0f) * 0.5f) << i;
    mHost.stopIO(KDevice, 1);
}

TEST_F(DriverIO, ShortReadFadesOutAndWaitsForThePrebuffer) {
    ASSERT_TRUE(mWorld.claim());
    write(6, KHalf);  // 2880 frames: the client starts at 0
    ASSERT_EQ(mHost.startIO(KDevice, 1), KNoError);
    ASSERT_EQ(cycle(1, 2780), KNoError);  // leaves 100 buffered
    ASSERT_EQ(cycle(1), KNoError);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(mBuffer[i], 0.5f) << i;
    for (uint32_t i = 0; i < 96; ++i)
        ASSERT_EQ(mBuffer[100 + i], (1.0f - float(i + 1) / 96.0f) * 0.5f) << i;
    for (uint32_t i = 196; i < 512; ++i)
        ASSERT_EQ(mBuffer[i], 0.0f) << i;
    // 2879 frames buffered: still waiting, silent.
    write(5, KHalf);
    ASSERT_EQ(mWorld.ring()->writePosition, 2880u + 2400u);
    ASSERT_EQ(cycle(1), KNoError);
    for (uint32_t i = 0; i < 512; ++i)
        ASSERT_EQ(mBuffer[i], 0.0f) << i;
    write(1, KHalf);  // 2880 buffered
    ASSERT_EQ(cycle(1), KNoError);
    for (uint32_t i = 0; i < 96; ++i)
        ASSERT_EQ(mBuffer[i], 0.5f * (float(i + 1) / 96.0f)) << i;
    for (uint32_t i = 96; i < 512; ++i)
        ASSERT_EQ(mBuffer[i], 0.5f) << i;
    mHost.stopIO(KDevice, 1);
}

TEST_F(DriverIO, NewWriterAfterAGapFadesInFromItsStart) {
    ASSERT_TRUE(mWorld.claim());
    write(10, KHalf);
    ASSERT_EQ(mHost.startIO(KDevice, 1), KNoError);
    ASSERT_EQ(cycle(1), KNoError);
    ASSERT_TRUE(mWorld.end());
    ASSERT_EQ(cycle(1), KNoError);  // fade-out
    ASSERT_EQ(cycle(1), KNoError);  // silence
    ASSERT_TRUE(mWorld.claim());    // a new epoch, position 0
    write(1, KHalf);                // 480 frames: less than a cycle
    ASSERT_EQ(cycle(1), KNoError);
    for (uint32_t i = 0; i < 96; ++i)
        ASSERT_EQ(mBuffer[i], 0.5f * (float(i + 1) / 96.0f)) << i;
    for (uint32_t i = 96; i < 480; ++i)
        ASSERT_EQ(mBuffer[i], 0.5f) << i;
    for (uint32_t i = 0; i < 32; ++i)
        ASSERT_EQ(mBuffer[480 + i], (1.0f - float(i + 1) / 32.0f) * 0.5f) << i;
    // Silent until 2880 frames are buffered past the read position, then a fade-in.
    write(5, KHalf);
    ASSERT_EQ(cycle(1), KNoError);
    for (uint32_t i = 0; i < 512; ++i)
        ASSERT_EQ(mBuffer[i], 0.0f) << i;
    write(1, KHalf);
    ASSERT_EQ(cycle(1), KNoError);
    EXPECT_EQ(mBuffer[0], 0.5f / 96.0f);
    EXPECT_EQ(mBuffer[95], 0.5f);
    EXPECT_EQ(mBuffer[511], 0.5f);
    mHost.stopIO(KDevice, 1);
}

// A click the writer captured at frame c reaches the host with the cycle
// that ends 2880 frames plus at most one 512-frame cycle after it, that is
// between 60 and 70.7 ms later, when the client started right after a block
// (the writer publishes a block every 480 frames of the clock, cycles end
// every 512).
TEST_F(DriverIO, ClickComesOutSixtyToSeventyMillisecondsLater) {
    ASSERT_TRUE(mWorld.claim());
    const uint64_t start = DriverWorld::now();
    double nextBlock = 480, nextCycle = 0;  // frames after start
    const uint64_t clickFrame = 96000 + 123;
    double clickCaptured = -1, clickOut = -1;
    int16_t samples[480];
    float out[512];
    uint64_t counter = 0;
    while (clickOut < 0 && nextBlock < 4 * 48000) {
        const bool writer = nextCycle == 0 || nextBlock <= nextCycle;
        const double at = writer ? nextBlock : nextCycle;
        tavroHostTestClock.now.store(start + uint64_t(std::llround(at * testing::KTicksPerFrame)));
        if (writer) {
            const uint64_t w = mWorld.ring()->writePosition;
            for (int i = 0; i < 480; ++i)
                samples[i] = w + uint64_t(i) == clickFrame ? 32767 : 0;
            ASSERT_TRUE(mWorld.block(samples));
            // The writer's frames are captured in step with the clock.
            if (clickFrame >= w && clickFrame < w + 480) clickCaptured = double(clickFrame);
            nextBlock += 480;
            if (nextCycle == 0 && at >= 48000) {
                ASSERT_EQ(mHost.startIO(KDevice, 1), KNoError);
                nextCycle = at + 512;
            }
        } else {
            ASSERT_EQ(mHost.cycle(KDevice, KStream, 1, out, 512, counter++), KNoError);
            for (int i = 0; i < 512; ++i)
                if (out[i] > 0.5f) clickOut = at;
            nextCycle += 512;
        }
    }
    ASSERT_GE(clickCaptured, 0);
    ASSERT_GE(clickOut, 0);
    const double latency = clickOut - clickCaptured;
    EXPECT_GT(latency, 2880.0);
    EXPECT_LE(latency, 2880.0 + 512.0);
    std::printf("click latency %.0f frames (%.2f ms)\n", latency, latency / 48.0);
    mHost.stopIO(KDevice, 1);
}

// The broker restarts over a fresh object: the running client keeps its old
// mapping (silence once the writer has moved on), and the first client added
// after all IO stopped maps the new ring; the old mapping is released with
// its own length though its header's size was rewritten.
TEST_F(DriverIO, BrokerRestartIsTakenUpAfterIOStops) {
    const std::string name = mWorld.world().shmName().substr(1);
    auto mappings = [&] { return testing::mappingCount(name.c_str()); };
    ASSERT_TRUE(mWorld.claim());
    write(10, KHalf);
    ASSERT_EQ(mHost.addClient(KDevice, 5), KNoError);
    ASSERT_EQ(mHost.startIO(KDevice, 5), KNoError);
    ASSERT_EQ(cycle(5), KNoError);
    ASSERT_EQ(mBuffer[0], 0.5f);
    EXPECT_EQ(mappings(), 2);  // the plug-in's and the writer's

    mWorld.ring()->size = 0xFFFFFFFF;
    mWorld.broker().stop();
    testing::ChildProgram unlink({VY_AUDIO_BROKER_PATH, "--unlink-shared-memory"});
    ASSERT_EQ(unlink.waitExit(std::chrono::seconds(5)), 0);
    mWorld.startBroker();
    ASSERT_NE(mWorld.mapWriter(), nullptr);
    ASSERT_TRUE(mWorld.claim());
    write(10, 8192);  // ten blocks at a quarter of full scale, into the new ring

    // Still the old ring: its writer went quiet, so silence after a fade.
    DriverWorld::advanceFrames(48000);
    ASSERT_EQ(cycle(5), KNoError);
    EXPECT_EQ(mBuffer[0], (1.0f - 1.0f / 96.0f) * 0.5f);
    ASSERT_EQ(cycle(5), KNoError);
    EXPECT_EQ(mBuffer[0], 0.0f);
    write(10, 8192);
    // A client added while IO runs does not replace the mapping.
    ASSERT_EQ(mHost.addClient(KDevice, 6), KNoError);
    ASSERT_EQ(cycle(5), KNoError);
    EXPECT_EQ(mBuffer[0], 0.0f);

    ASSERT_EQ(mHost.stopIO(KDevice, 5), KNoError);
    ASSERT_EQ(mHost.addClient(KDevice, 7), KNoError);
    ASSERT_EQ(mHost.startIO(KDevice, 7), KNoError);
    ASSERT_EQ(cycle(7), KNoError);
    EXPECT_EQ(mBuffer[0], 0.25f);
    EXPECT_EQ(mappings(), 2);
    EXPECT_EQ(testing::mappingCount(name.c_str(), "(deleted)"), 0);
    mHost.stopIO(KDevice, 7);
}

TEST_F(DriverIO, IOAllocatesNothing) {
    if (!testing::allocationCountingAvailable()) GTEST_SKIP() << "sanitizer build owns the allocator";
    ASSERT_TRUE(mWorld.claim());
    write(10, KHalf);
    ASSERT_EQ(mHost.startIO(KDevice, 1), KNoError);
    float out[512];
    const auto& calls = mHost.calls();
    testing::startCountingMallocs();
    for (int i = 0; i < 2000; ++i) {
        if (i % 3 == 0) ASSERT_TRUE(mWorld.block(int16_t(i)));
        if (i % 500 == 250) setActive(0);
        if (i % 500 == 260) setActive(1);
        DriverWorld::advanceFrames(512);
        calls.DoIOOperation(mHost.driver(), KDevice, KStream, 1, KOperationReadInput, 512, nullptr, out,
                            nullptr);
    }
    const long allocations = testing::stopCountingMallocs();
    EXPECT_EQ(allocations, 0);
    mHost.stopIO(KDevice, 1);
}

// Client calls from several threads while the IO thread runs one client:
// every call answers as it should and the counts come back to exactly zero.
TEST_F(DriverIO, SlotsHoldUpUnderConcurrentClients) {
    ASSERT_TRUE(mWorld.claim());
    write(10, KHalf);
    ASSERT_EQ(mHost.startIO(KDevice, 1), KNoError);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread io([&] {
        float out[512];
        uint64_t n = 0;
        while (!stop.load()) {
            if (mHost.cycle(KDevice, KStream, 1, out, 512, n++) != KNoError) ++failures;
        }
    });
    std::vector<std::thread> clients;
    for (uint32_t t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                for (uint32_t k = 0; k < 10; ++k) {
                    const uint32_t id = 1000 + t * 100 + k;
                    if (mHost.addClient(KDevice, id) != KNoError) ++failures;
                    if (mHost.startIO(KDevice, id) != KNoError) ++failures;
                }
                for (uint32_t k = 0; k < 10; ++k) {
                    const uint32_t id = 1000 + t * 100 + k;
                    if (k % 2 == 0 && mHost.stopIO(KDevice, id) != KNoError) ++failures;
                    if (mHost.removeClient(KDevice, id) != KNoError) ++failures;
                }
            }
        });
    }
    for (auto& c : clients)
        c.join();
    // Two threads race to start and stop the same client: one stop wins.
    std::atomic<int> stopsWon{0};
    for (int round = 0; round < 200; ++round) {
        std::thread a([&] {
            mHost.startIO(KDevice, 50);
            if (mHost.stopIO(KDevice, 50) == KNoError) ++stopsWon;
        });
        std::thread b([&] {
            mHost.startIO(KDevice, 50);
            if (mHost.stopIO(KDevice, 50) == KNoError) ++stopsWon;
        });
        a.join();
        b.join();
        EXPECT_EQ(readers(), 1) << round;
    }
    stop.store(true);
    io.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(stopsWon.load(), 200);
    EXPECT_LE(stopsWon.load(), 400);
    EXPECT_EQ(readers(), 1);
    EXPECT_EQ(property(KDevice, "goin"), 1u);
    ASSERT_EQ(mHost.stopIO(KDevice, 1), KNoError);
    mHost.removeClient(KDevice, 50);
    EXPECT_EQ(readers(), 0);
    EXPECT_EQ(property(KDevice, "goin"), 0u);
}

}  // namespace
}  // namespace Tavro
