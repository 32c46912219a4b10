// Requests mutated from valid ones reach the real broker from an admitted
// caller: every request that fits the broker's buffer gets a well-formed
// status or map reply, nothing else comes back, and the broker keeps serving.
#include "audio-device/ring-client/VyAudioClient.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/support/FuzzSeed.h"

#include <cstring>
#include <gtest/gtest.h>

namespace Tavro::testing {
namespace {

TEST(RequestFuzz, BrokerAnswersEveryRequestItCanRead) {
    BrokerWorld world("broker-fuzz");
    world.writeManifest(
        {{VY_AUDIO_BROKER_PATH, "com.halvenworks.tavro.audio-broker", std::string(KTeam), false},
         {"/proc/self/exe", "TavroServer", std::string(KTeam), false}});
    ChildProgram broker({VY_AUDIO_BROKER_PATH});
    ASSERT_TRUE(waitForService(KVyAudioServiceName, std::chrono::seconds(5)));
    FuzzRun run("broker requests", 2.0);
    FuzzRandom r(run.seed());
    while (run.next()) {
        AudioBrokerRequest valid{};
        valid.header = {KVyAudioRequestBits, 28, 1, 2, 0, KVyAudioRequestId};
        valid.kind = r.below(3);
        FuzzRandom::Bytes bytes(sizeof(valid));
        std::memcpy(bytes.data(), &valid, sizeof(valid));
        for (uint32_t i = 0, n = r.below(4); i < n; ++i)
            r.mutate(bytes);
        if (bytes.empty()) bytes.push_back(0);

        int port = -1;
        ASSERT_EQ(platform::ipc::newReplyPort(&port), 0);
        ASSERT_EQ(platform::ipc::lookUp(port, KVyAudioServiceName, 1000), 0) << run.where();
        ASSERT_EQ(platform::ipc::sendMessage(port, bytes.data(), bytes.size(), -1, 1000), 0) << run.where();
        unsigned char reply[128];
        size_t size = 0;
        int fd = -1;
        const int err = platform::ipc::receiveMessage(port, reply, sizeof(reply), &size, &fd, 2000);
        ::close(port);
        if (fd >= 0) ::close(fd);
        if (bytes.size() > 96) {
            EXPECT_EQ(err, ECONNRESET) << run.where();  // no answer to what it cannot read
            continue;
        }
        ASSERT_EQ(err, 0) << run.where();
        ASSERT_TRUE(size == 32 || size == 48) << run.where();
        uint32_t bits, status;
        std::memcpy(&bits, reply, 4);
        std::memcpy(&status, reply + (size == 32 ? 28 : 44), 4);
        const bool wellFormed = bytes.size() == 28 &&
                                std::memcmp(bytes.data() + 20, &valid.header.id, 4) == 0 && bytes[24] <= 2 &&
                                bytes[25] == 0 && bytes[26] == 0 && bytes[27] == 0;
        if (!wellFormed) {
            EXPECT_EQ(size, 32u) << run.where();
            EXPECT_EQ(status, 4u) << run.where();
        } else {
            const uint32_t kind = bytes[24];
            // TavroServer may ping and map as writer, not as driver.
            EXPECT_EQ(size, kind == 1 ? 48u : 32u) << run.where();
            EXPECT_EQ(status, kind == 0 ? 8u : 0u) << run.where();
            EXPECT_EQ(fd >= 0, kind == 1) << run.where();
        }
    }
    char error[128];
    EXPECT_TRUE(vyAudioBrokerAvailable(error, sizeof(error))) << error;
}

}  // namespace
}  // namespace Tavro::testing
