// The client library against a scripted broker on the real service socket:
// every reply shape gives its result code and text, and no shape leaves a
// received descriptor or a mapping behind.
#include "audio-device/ring-client/VyAudioClient.h"
#include "tests/audio-device/support/FakeBroker.h"
#include "tests/platform/OwnWorld.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace Tavro {
namespace {

using testing::FakeBroker;
using testing::ScriptedReply;

// One refused map reply and what the client must report for it. The reply is a function, not a
// value, so a ring object and its descriptor come into being only when the request arrives, after
// the test has taken its counts.
struct MapCase {
    const char* name;
    std::function<ScriptedReply()> reply;
    int result;
    std::string text;  // exact, or a prefix ending in ": "
};

// Pairs a map reply with the descriptor that travels beside it; -1 sends the bytes with none.
ScriptedReply mapWith(AudioBrokerMapReply reply, int fd) {
    return {testing::bytesOf(reply), fd};
}

// Result 2 goes with a reply that arrived and was refused, result 1 with a failed exchange, whose
// text carries a variable tail after the colon. Most rows start from a valid reply and ring and
// spoil one thing, so that the refusal can have only that cause.
const MapCase KMapCases[] = {
    {"Denied", [] { return ScriptedReply{testing::bytesOf(testing::statusReply(8))}; }, 2,
     "audio broker denied: (os/kern) no access"},
    {"Malformed", [] { return ScriptedReply{testing::bytesOf(testing::statusReply(4))}; }, 2,
     "audio broker denied: (os/kern) invalid argument"},
    {"DeniedWithADescriptor",
     [] {
         // The denial alone settles the answer, but the descriptor that came with it still has to
         // be closed; the count after the call shows whether it was.
         return ScriptedReply{testing::bytesOf(testing::statusReply(8)), testing::makeRingObject(4096)};
     },
     2, "audio broker denied: (os/kern) no access"},
    {"VersionThreeRing",
     [] {
         // Size and reply agree here and only the version in the ring differs, hence a text of its
         // own instead of the one for an invalid reply.
         const size_t n = vyAudioRoundedObjectBytes();
         return mapWith(testing::mapReply(uint32_t(n)), testing::makeRingObject(n, 3));
     },
     2, "incompatible audio broker"},
    {"ObjectSmallerThanReply",
     [] {
         // The reply promises more than the 65536 bytes the object has. Touching mapped pages past
         // an object's end raises SIGBUS, so the object's real size has to be compared with the
         // promised one.
         return mapWith(testing::mapReply(uint32_t(vyAudioRoundedObjectBytes())),
                        testing::makeRingObject(65536));
     },
     2, "invalid audio broker reply"},
    {"RingSizeUnderMinimum",
     [] { return mapWith(testing::mapReply(KVyAudioObjectBytes - 1), testing::makeRingObject(1 << 20)); }, 2,
     "invalid audio broker reply"},
    {"TwoDescriptorsDeclared",
     [] {
         // The body declares two descriptors while one is sent, so the declared count must be
         // checked as well as what arrived.
         auto r = testing::mapReply(uint32_t(vyAudioRoundedObjectBytes()));
         r.descriptorCount = 2;
         return mapWith(r, testing::makeRingObject(vyAudioRoundedObjectBytes()));
     },
     2, "invalid audio broker reply"},
    {"NotAPortDescriptor",
     [] {
         auto r = testing::mapReply(uint32_t(vyAudioRoundedObjectBytes()));
         r.descriptorWord |= 0x01000000;
         return mapWith(r, testing::makeRingObject(vyAudioRoundedObjectBytes()));
     },
     2, "invalid audio broker reply"},
    {"WrongReplyId",
     [] {
         auto r = testing::mapReply(uint32_t(vyAudioRoundedObjectBytes()));
         r.header.id = KVyAudioRequestId;
         return mapWith(r, testing::makeRingObject(vyAudioRoundedObjectBytes()));
     },
     2, "invalid audio broker reply"},
    {"NonZeroStatusInMapReply",
     [] {
         // The same status 8 that means a denial in a plain status reply makes a reply of the map
         // shape invalid: the shape decides how the status is read.
         auto r = testing::mapReply(uint32_t(vyAudioRoundedObjectBytes()));
         r.status = 8;
         return mapWith(r, testing::makeRingObject(vyAudioRoundedObjectBytes()));
     },
     2, "invalid audio broker reply"},
    // A ring another party could open too is not the broker's own.
    {"RingOpenToTheGroup",
     [] {
         const size_t n = vyAudioRoundedObjectBytes();
         return mapWith(testing::mapReply(uint32_t(n)), testing::makeRingObject(n, KVyAudioVersion, 0640));
     },
     2, "invalid audio broker reply"},
    {"RingOpenToEveryone",
     [] {
         // Mode 0606 gives the group nothing and everyone else read and write, so a check of the
         // group bits alone would let it through.
         const size_t n = vyAudioRoundedObjectBytes();
         return mapWith(testing::mapReply(uint32_t(n)), testing::makeRingObject(n, KVyAudioVersion, 0606));
     },
     2, "invalid audio broker reply"},
    {"MapReplyWithoutDescriptor",
     [] { return mapWith(testing::mapReply(uint32_t(vyAudioRoundedObjectBytes())), -1); }, 2,
     "invalid audio broker reply"},
    {"ShortComplexReply",
     [] {
         // The header is left as it was for the full reply and only the byte count falls to 40, so
         // the length received has to be checked too.
         auto r = testing::mapReply(uint32_t(vyAudioRoundedObjectBytes()));
         auto bytes = testing::bytesOf(r);
         bytes.resize(40);
         return ScriptedReply{bytes, testing::makeRingObject(vyAudioRoundedObjectBytes())};
     },
     2, "invalid audio broker reply"},
    {"ReplyTooLarge",
     [] {
         // Unlike the short reply, an oversized one counts as a failed receive, result 1, and its
         // descriptor must be closed on that path too.
         return ScriptedReply{std::vector<unsigned char>(200, 0), testing::makeRingObject(4096)};
     },
     1, "audio broker reply: "},
    {"ClosedWithoutReply", [] { return ScriptedReply{}; }, 1, "audio broker reply: "},
};

class ClientMap : public ::testing::TestWithParam<MapCase> {
protected:
    tavro_test::OwnWorld mWorld{"ring-client"};
};

TEST_P(ClientMap, RefusesAndKeepsNoDescriptorOrMapping) {
    const MapCase& c = GetParam();
    // Both counts are taken before the broker starts and compared after the inner scope has
    // destroyed it, so what the broker itself opens does not enter the difference.
    const int fdsBefore = testing::openDescriptors();
    const int mapsBefore = testing::mappingCount();
    {
        FakeBroker broker([&](const AudioBrokerRequest&) { return c.reply(); });
        ASSERT_TRUE(broker.ok());
        char error[256];
        int result = -1;
        EXPECT_EQ(vyAudioMapSharedMemoryResult(0, &result, error, sizeof(error)), nullptr);
        EXPECT_EQ(result, c.result);
        // A text ending in a space is compared as a prefix, any other in full. No row may have an
        // empty text, since back() on an empty string is undefined.
        if (c.text.back() == ' ')
            EXPECT_EQ(std::string(error).rfind(c.text, 0), 0u) << error;
        else
            EXPECT_EQ(std::string(error), c.text);
        broker.finish();
        // A first argument of 0 asks for the driver's map; the admitted writer test passes 1 and
        // expects the writer's kind.
        EXPECT_EQ(broker.receivedKind(), KVyAudioKindDriverMap);
    }
    EXPECT_EQ(testing::openDescriptors(), fdsBefore);
    EXPECT_EQ(testing::mappingCount(), mapsBefore);
}

// The row names become part of the test names, so they must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Replies, ClientMap, ::testing::ValuesIn(KMapCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Client : public ::testing::Test {
protected:
    tavro_test::OwnWorld mWorld{"ring-client"};
};

// With no broker started, both calls must fail at the lookup with result 1, before any reply could
// matter.
TEST_F(Client, NoBrokerGivesLookupFailure) {
    char error[256];
    int result = -1;
    EXPECT_EQ(vyAudioMapSharedMemoryResult(1, &result, error, sizeof(error)), nullptr);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(std::string(error), std::string("audio broker lookup: ") + std::strerror(ENOENT));
    EXPECT_FALSE(vyAudioBrokerAvailableResult(&result, error, sizeof(error)));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(std::string(error).rfind("audio broker lookup: ", 0), 0u);
}

TEST_F(Client, AdmittedWriterMapIsUsableAndReleasedWithItsMappedLength) {
    const int fdsBefore = testing::openDescriptors();
    const int mapsBefore = testing::mappingCount();
    const size_t bytes = vyAudioRoundedObjectBytes();
    FakeBroker broker([&](const AudioBrokerRequest&) {
        return mapWith(testing::mapReply(uint32_t(bytes)), testing::makeRingObject(bytes));
    });
    // The old text shows that success clears the buffer: it must be empty after the call.
    char error[64] = "stale";
    int result = -1;
    size_t mapped = 0;
    VyAudioSharedMemory* ring = vyAudioMapSharedMemoryLength(1, &mapped, &result, error, sizeof(error));
    broker.finish();
    ASSERT_NE(ring, nullptr) << error;
    EXPECT_EQ(broker.receivedKind(), KVyAudioKindWriterMap);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error[0], '\0');
    EXPECT_EQ(mapped, bytes);
    EXPECT_EQ(ring->capacity, KVyAudioCapacity);
    ring->samples[KVyAudioCapacity - 1] = 5;  // writable to the end
    // A party rewriting the shared size field changes nothing about the release.
    ring->size = 136;
    // The broker is still in scope here, so its descriptors must be gone once finish() returns.
    // The ring's descriptor is closed as well, since a mapping stays valid without it, and exactly
    // one new mapping remains.
    EXPECT_EQ(testing::openDescriptors(), fdsBefore);
    EXPECT_EQ(testing::mappingCount(), mapsBefore + 1);
    // The length comes from the map call, not from the ring. Unmapping by the overwritten 136
    // would round up to a single page and leave the rest mapped, and the last count would show it.
    vyAudioUnmapSharedMemory(ring, mapped);
    EXPECT_EQ(testing::mappingCount(), mapsBefore);
}

// A ring of another account, however closed, is not the broker's: that
// account could read and write it past the broker's admission rules.
TEST_F(Client, RingOfAnotherAccountIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the object away";
    const int fdsBefore = testing::openDescriptors();
    const int mapsBefore = testing::mappingCount();
    const size_t bytes = vyAudioRoundedObjectBytes();
    FakeBroker broker([&](const AudioBrokerRequest&) {
        const int fd = testing::makeRingObject(bytes);
        // EXPECT and not ASSERT, because the handler has to return a reply and a failing ASSERT
        // returns nothing.
        EXPECT_EQ(::fchown(fd, 4343, 4343), 0);
        // Apart from its owner the ring is made just as in the admitted case, so ownership is the
        // only ground for refusal.
        return mapWith(testing::mapReply(uint32_t(bytes)), fd);
    });
    char error[64];
    int result = -1;
    EXPECT_EQ(vyAudioMapSharedMemoryResult(1, &result, error, sizeof(error)), nullptr);
    broker.finish();
    EXPECT_EQ(result, 2);
    EXPECT_EQ(std::string(error), "invalid audio broker reply");
    EXPECT_EQ(testing::openDescriptors(), fdsBefore);
    EXPECT_EQ(testing::mappingCount(), mapsBefore);
}

// The reply can be plain bytes made in advance, as no ping case sends a descriptor.
struct PingCase {
    const char* name;
    std::vector<unsigned char> reply;
    bool available;
    int result;
    std::string text;
};

// Status 0 would mean success, but the header bits are those of a map reply, so the ping must be
// refused for its shape.
std::vector<unsigned char> complexPing() {
    auto r = testing::statusReply(0);
    r.header.bits = KVyAudioMapBits;
    return testing::bytesOf(r);
}

const PingCase KPingCases[] = {
    {"Answered", testing::bytesOf(testing::statusReply(0)), true, 0, ""},
    {"Denied", testing::bytesOf(testing::statusReply(8)), false, 2,
     "audio broker denied: (os/kern) no access"},
    {"Complex", complexPing(), false, 2, "invalid audio broker ping"},
    {"Short", std::vector<unsigned char>(16, 0), false, 2, "invalid audio broker ping"},
};

class ClientPing : public ::testing::TestWithParam<PingCase> {
protected:
    tavro_test::OwnWorld mWorld{"ring-client"};
};

TEST_P(ClientPing, AnswersByReply) {
    const PingCase& c = GetParam();
    FakeBroker broker([&](const AudioBrokerRequest&) { return ScriptedReply{c.reply}; });
    char error[128];
    int result = -1;
    EXPECT_EQ(vyAudioBrokerAvailableResult(&result, error, sizeof(error)), c.available);
    broker.finish();
    EXPECT_EQ(broker.receivedKind(), KVyAudioKindPing);
    EXPECT_EQ(result, c.result);
    // The buffer starts uninitialised, so the answered case, which expects an empty text, also
    // proves that success writes the terminator.
    EXPECT_EQ(std::string(error), c.text);
}

INSTANTIATE_TEST_SUITE_P(Replies, ClientPing, ::testing::ValuesIn(KPingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Client, SilentBrokerTimesOutThePingWithinItsBudget) {
    FakeBroker broker([](const AudioBrokerRequest&) {
        ScriptedReply r;
        r.silent = true;
        return r;
    });
    char error[128];
    int result = -1;
    // The clock starts once the broker exists, so its start-up is not counted as waiting.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(vyAudioBrokerAvailableResult(&result, error, sizeof(error)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, 1);
    EXPECT_EQ(std::string(error), std::string("audio broker reply: ") + std::strerror(ETIMEDOUT));
    // The reply is waited for 150 ms, and no longer.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

// No broker runs here, so each call fails and has a message it could write; the x bytes reveal any
// write despite a size of 0.
TEST_F(Client, NullOrEmptyErrorBufferIsLeftUntouched) {
    char error[16];
    std::memset(error, 'x', sizeof(error));
    int result = -1;
    EXPECT_EQ(vyAudioMapSharedMemoryResult(0, &result, error, 0), nullptr);
    EXPECT_EQ(result, 1);
    for (char c : error)
        EXPECT_EQ(c, 'x');
    // A null buffer with a non-zero size must be left alone too: the size by itself does not
    // permit writing.
    EXPECT_EQ(vyAudioMapSharedMemoryResult(0, &result, nullptr, 16), nullptr);
    EXPECT_FALSE(vyAudioBrokerAvailable(error, 0));
    for (char c : error)
        EXPECT_EQ(c, 'x');
    // Without a result pointer the call still answers.
    EXPECT_EQ(vyAudioMapSharedMemory(1, nullptr, 0), nullptr);
}

TEST_F(Client, LongMessageIsTruncatedToTheBuffer) {
    FakeBroker broker(
        [](const AudioBrokerRequest&) { return ScriptedReply{testing::bytesOf(testing::statusReply(8))}; });
    char error[12];
    std::memset(error, 'x', sizeof(error));
    // The call is told 8 of the 12 bytes: seven characters of "audio broker denied: ..." and the
    // terminator fill them, giving "audio b". error[8] is the first byte beyond and must keep its
    // x.
    EXPECT_EQ(vyAudioMapSharedMemory(0, error, 8), nullptr);
    EXPECT_EQ(std::string(error), "audio b");
    EXPECT_EQ(error[8], 'x');
}

}  // namespace
}  // namespace Tavro
