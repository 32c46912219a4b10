// Replies mutated from every valid shape reach the client library from a
// scripted broker: whatever arrives, a call answers 0, 1 or 2, and keeps no
// descriptor and no mapping it did not hand out.
#include "audio-device/ring-client/VyAudioClient.h"
#include "tests/audio-device/support/FakeBroker.h"
#include "tests/platform/OwnWorld.h"
#include "tests/support/FuzzSeed.h"

#include <gtest/gtest.h>

namespace Tavro::testing {
namespace {

TEST(ReplyFuzz, AnyReplyIsAnsweredWithoutLeaks) {
    tavro_test::OwnWorld world("ring-client-fuzz");
    FuzzRun run("broker replies", 2.0);
    FuzzRandom r(run.seed());
    // Both baselines are taken once and compared after every reply, so a leak stops the run at the
    // reply that caused it.
    const int fdsBefore = openDescriptors();
    const int mapsBefore = mappingCount();
    while (run.next()) {
        FuzzRandom::Bytes bytes;
        switch (r.below(3)) {
            case 0:
                bytes = bytesOf(mapReply(uint32_t(vyAudioRoundedObjectBytes())));
                break;
            case 1:
                bytes = bytesOf(statusReply(uint32_t(r.pick({0u, 4u, 8u}))));
                break;
            default:
                bytes = r.bytes(r.below(130));
                break;
        }
        // The count is drawn once, in the initialiser; some replies therefore go out unmutated and
        // still exercise the success path.
        for (uint32_t i = 0, n = r.below(4); i < n; ++i)
            r.mutate(bytes);
        if (bytes.empty()) bytes.push_back(0);
        const bool withObject = r.chance(60);
        // The object's real size is drawn apart from the reply's bytes, so a well-formed reply can
        // come with an object that does not match it.
        const size_t objectBytes = r.chance(80) ? vyAudioRoundedObjectBytes() : size_t(r.range(1, 600000));
        const uint32_t version = r.chance(80) ? KVyAudioVersion : uint32_t(r.below(8));
        const bool ping = r.chance(30);
        FakeBroker broker([&](const AudioBrokerRequest&) {
            return ScriptedReply{bytes, withObject ? makeRingObject(objectBytes, version) : -1};
        });
        ASSERT_TRUE(broker.ok()) << run.where();
        char error[128];
        // Starts outside 0 to 2, so a call that forgets to store its result fails the range check
        // below.
        int result = -1;
        if (ping) {
            vyAudioBrokerAvailableResult(&result, error, sizeof(error));
        } else {
            size_t mapped = 0;
            VyAudioSharedMemory* ring =
                vyAudioMapSharedMemoryLength(0, &mapped, &result, error, sizeof(error));
            // A mapping and result 0 must come together: a failure that returned a ring, or a
            // success without one, would leave the caller unsure what to unmap.
            ASSERT_EQ(ring != nullptr, result == 0) << run.where();
            if (ring) {
                // The object may have been made with another version, so this shows that such a
                // ring is refused and not handed out.
                EXPECT_EQ(ring->version, KVyAudioVersion) << run.where();
                vyAudioUnmapSharedMemory(ring, mapped);
            }
        }
        // The broker object is still in scope when the counts are compared, so its own descriptors
        // must be gone by then.
        broker.finish();
        ASSERT_TRUE(result >= 0 && result <= 2) << run.where();
        // The message buffer starts uninitialised, so success must store an empty string and each
        // failure some text.
        ASSERT_EQ(result == 0, error[0] == '\0') << run.where() << " " << error;
        ASSERT_EQ(openDescriptors(), fdsBefore) << run.where();
        ASSERT_EQ(mappingCount(), mapsBefore) << run.where();
    }
}

}  // namespace
}  // namespace Tavro::testing
