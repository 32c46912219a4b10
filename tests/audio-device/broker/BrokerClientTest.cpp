// The client library and the writer's rules against the real broker: the
// admitted writer maps, claims and writes; a refused caller gets the broker's
// denial; a restarted broker keeps a running reader's mapping valid; and the
// ring is released with the length mapped, whatever its header says.
#include "audio-device/ring-client/VyAudioClient.h"
#include "audio-device/ring-client/VyAudioWriter.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/audio-device/support/FakeBroker.h"

#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace Tavro {
namespace {

using testing::BrokerWorld;
using testing::ChildProgram;

constexpr const char* KBroker = VY_AUDIO_BROKER_PATH;

class BrokerClient : public ::testing::Test {
protected:
    void start(const char* identifier) {
        mWorld.writeManifest(
            {{KBroker, "com.halvenworks.tavro.audio-broker", std::string(testing::KTeam), false},
             {"/proc/self/exe", identifier, std::string(testing::KTeam), false}});
        mBroker = std::make_unique<ChildProgram>(std::vector<std::string>{KBroker});
        ASSERT_TRUE(testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5)));
    }
    int ringMappings() { return testing::mappingCount(mWorld.shmName().c_str() + 1); }

    BrokerWorld mWorld{"broker-client"};
    std::unique_ptr<ChildProgram> mBroker;
};

TEST_F(BrokerClient, EngineMapsClaimsAndWrites) {
    start("TavroServer");
    char error[128];
    int result = -1;
    EXPECT_TRUE(vyAudioBrokerAvailableResult(&result, error, sizeof(error))) << error;
    EXPECT_EQ(result, 0);
    size_t mapped = 0;
    VyAudioSharedMemory* ring = vyAudioMapSharedMemoryLength(1, &mapped, &result, error, sizeof(error));
    ASSERT_NE(ring, nullptr) << error;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ring->brokerPid, mBroker->pid());
    uint64_t epoch = 0;
    ASSERT_TRUE(vyAudioClaimWriter(ring, uint32_t(::getpid()), 1, &epoch));
    std::array<int16_t, KVyAudioBlockFrames> block{};
    block[0] = 321;
    EXPECT_TRUE(vyAudioWriteBlock(ring, uint32_t(::getpid()), epoch, block.data(), 2));
    EXPECT_TRUE(vyAudioEndWriter(ring, uint32_t(::getpid()), epoch));
    vyAudioUnmapSharedMemory(ring, mapped);

    // The engine is no audio server: its driver map is refused.
    EXPECT_EQ(vyAudioMapSharedMemoryResult(0, &result, error, sizeof(error)), nullptr);
    EXPECT_EQ(result, 2);
    EXPECT_STREQ(error, "audio broker denied: (os/kern) no access");
}

TEST_F(BrokerClient, TrayIsDeniedTheWriterMap) {
    start("com.halvenworks.Tavro");
    char error[128];
    int result = -1;
    EXPECT_TRUE(vyAudioBrokerAvailableResult(&result, error, sizeof(error))) << error;
    EXPECT_EQ(vyAudioMapSharedMemoryResult(1, &result, error, sizeof(error)), nullptr);
    EXPECT_EQ(result, 2);
    EXPECT_STREQ(error, "audio broker denied: (os/kern) no access");
}

// The shared size field is rewritten by a hostile or broken party before the
// release: the release still removes exactly the mapping that was made.
TEST_F(BrokerClient, ReleaseIgnoresARewrittenSizeField) {
    start("TavroServer");
    const int before = ringMappings();
    for (uint32_t bogus : {136u, 0xFFFFFFFFu}) {
        size_t mapped = 0;
        VyAudioSharedMemory* ring = vyAudioMapSharedMemoryLength(1, &mapped, nullptr, nullptr, 0);
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(ringMappings(), before + 1);
        ring->size = bogus;
        vyAudioUnmapSharedMemory(ring, mapped);
        EXPECT_EQ(ringMappings(), before);
    }
}

TEST_F(BrokerClient, RestartOverAValidRingKeepsAReadersMappingAndPosition) {
    start("TavroServer");
    size_t mapped = 0;
    VyAudioSharedMemory* ring = vyAudioMapSharedMemoryLength(1, &mapped, nullptr, nullptr, 0);
    ASSERT_NE(ring, nullptr);
    uint64_t epoch = 0;
    ASSERT_TRUE(vyAudioClaimWriter(ring, uint32_t(::getpid()), 1, &epoch));
    std::array<int16_t, KVyAudioBlockFrames> block{};
    for (int b = 0; b < 10; ++b) {
        block.fill(int16_t(b));
        ASSERT_TRUE(vyAudioWriteBlock(ring, uint32_t(::getpid()), epoch, block.data(), 2));
    }
    uint64_t readPos = 0, readEpoch = epoch;
    std::vector<float> out(512);
    ASSERT_EQ(
        vyAudioReadPacedFloatFrames(ring, &readPos, &readEpoch, out.data(), 512, 0, 2880, 12480, nullptr),
        512u);
    const uint64_t positionBefore = readPos;

    const pid_t old = mBroker->pid();
    mBroker->stop();
    // The writer notices the broker is gone.
    EXPECT_FALSE(vyAudioWriteBlock(ring, uint32_t(::getpid()), epoch, block.data(), 3));
    mBroker = std::make_unique<ChildProgram>(std::vector<std::string>{KBroker});
    ASSERT_TRUE(testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5)));
    // Same object: the old mapping sees the new broker, the reader goes on.
    for (int i = 0; i < 500 && vyLoad(ring->brokerPid) == old; ++i)
        ::usleep(2000);
    EXPECT_EQ(vyLoad(ring->brokerPid), mBroker->pid());
    EXPECT_TRUE(vyAudioWriteBlock(ring, uint32_t(::getpid()), epoch, block.data(), 4));
    ASSERT_EQ(
        vyAudioReadPacedFloatFrames(ring, &readPos, &readEpoch, out.data(), 512, 0, 2880, 12480, nullptr),
        512u);
    EXPECT_EQ(readPos, positionBefore + 512);
    EXPECT_TRUE(vyAudioEndWriter(ring, uint32_t(::getpid()), epoch));
    vyAudioUnmapSharedMemory(ring, mapped);
}

}  // namespace
}  // namespace Tavro
