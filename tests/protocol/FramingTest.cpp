// Client message framing: lengths from type bytes and heads, partial
// messages, stalls, oversized and unknown messages.
#include "engine/protocol/ClientMessageFraming.h"
#include "tests/protocol/ProtocolTestSupport.h"

#include <chrono>
#include <gtest/gtest.h>
#include <ostream>
#include <thread>

namespace Tavro {
namespace {

using testing::ClientBytes;
using testing::GlobalsGuard;
using testing::SessionRig;

// One call of requiredBytes and its answer. A positive expected is the length of the whole message
// with its type byte; -2 means the head is too short to hold the count or length the answer
// depends on, and -1 that the type is unknown.
struct LengthCase {
    const char* name;
    uint8_t type;
    std::vector<uint8_t> head;  // the readable bytes, type byte first
    // True reads the count in the machine's own order instead of network order. The rows assume a
    // little-endian machine: bytes 3, 0 are then 3 entries, 4 + 4 * 3 = 16 bytes, while network
    // order makes them 768.
    bool hostOrder;
    int64_t expected;
};

// GoogleTest prints a failing parameter through this operator; without it the struct would be
// shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const LengthCase& c) {
    return os << c.name;
}

// Sizes are a fixed part plus what the head counts: two colour map entries give 6 + 2 * 6 = 18,
// three touch points 2 + 3 * 6 = 20. The largest cut text is 8 + 8388600 = 8388608, and one byte
// more gives 8388609. An envelope has a 9-byte head and carries up to 65536 bytes; at 65537 the
// answer is not the sum, 65546, but 8388609, one past the general limit, so that the caller
// refuses it as oversized.
const LengthCase KLengthCases[] = {
    {"SetPixelFormat", 0, {0}, false, 20},
    {"ColourMapNeedsSixBytes", 1, {1, 0, 0, 0, 0}, false, -2},
    {"ColourMapTwoEntries", 1, {1, 0, 0, 0, 0, 2}, false, 18},
    {"SetEncodingsOnlyType", 2, {2}, false, -2},
    {"SetEncodingsThree", 2, {2, 0, 0, 3}, false, 16},
    {"SetEncodingsCountNetworkOrder", 2, {2, 0, 3, 0}, false, 4 + 4 * 768},
    {"SetEncodingsCountHostOrder", 2, {2, 0, 3, 0}, true, 16},
    {"UpdateRequest", 3, {3}, false, 10},
    {"KeyEvent", 4, {4}, false, 8},
    {"PointerEvent", 5, {5}, false, 6},
    {"CutTextNeedsEightBytes", 6, {6, 0, 0, 0, 0, 0, 0}, false, -2},
    {"CutTextLargestAccepted", 6, {6, 0, 0, 0, 0x00, 0x7F, 0xFF, 0xF8}, false, 8388608},
    {"CutTextOneTooMany", 6, {6, 0, 0, 0, 0x00, 0x7F, 0xFF, 0xF9}, false, 8388609},
    {"CutTextHostOrder", 6, {6, 0, 0, 0, 5, 0, 0, 0}, true, 13},
    {"ContinuousUpdates", 150, {150}, false, 10},
    {"EnvelopeNeedsNineBytes", 246, {246, 1, 0, 0, 0, 0, 0, 0}, false, -2},
    {"EnvelopeLargestPayload", 246, {246, 1, 0, 0, 0, 0x00, 0x00, 0x01, 0x00}, false, 65545},
    {"EnvelopeTooLarge", 246, {246, 1, 0, 0, 0, 0x01, 0x00, 0x01, 0x00}, false, 8388609},
    {"EnvelopeLengthAlwaysLittleEndian", 246, {246, 1, 0, 0, 0, 0x10, 0, 0, 0}, false, 25},
    {"TouchAvailability", 247, {247}, false, 2},
    {"Gesture", 248, {248}, false, 13},
    {"TouchPointsNone", 249, {249, 0}, false, 2},
    {"TouchPointsThree", 249, {249, 3}, false, 20},
    {"TouchPointsNeedCount", 249, {249}, false, -2},
    {"LanesControl", 250, {250}, false, 2},
    {"PanelRate", 251, {251}, false, 2},
    {"Orientation", 252, {252}, false, 2},
    {"Backlight", 253, {253}, false, 2},
    {"Warmth", 254, {254}, false, 2},
    {"UnknownSeven", 7, {7}, false, -1},
    {"UnknownTwoFiftyFive", 255, {255}, false, -1},
};

class RequiredBytes : public ::testing::TestWithParam<LengthCase> {};

TEST_P(RequiredBytes, GivesTheWholeLengthOrSaysWhatIsMissing) {
    const LengthCase& c = GetParam();
    uint8_t head[ClientMessageFraming::KHeadBytes] = {};
    // The copy is cut to the buffer, so a longer row cannot overrun it.
    std::copy(c.head.begin(), c.head.begin() + std::min<size_t>(c.head.size(), sizeof(head)), head);
    // The row's own byte count is passed, not the buffer's size, so the zeros that fill the rest
    // of head do not count as received.
    EXPECT_EQ(ClientMessageFraming::requiredBytes(c.type, head, int64_t(c.head.size()), c.hostOrder),
              c.expected);
}

// The row's name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, RequiredBytes, ::testing::ValuesIn(KLengthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A partial message is not consumed and says how much it needs.
TEST(Framing, PartialMessageWaitsForItsWholeLength) {
    // Declared before the global is written and before the rig, so it is destroyed after the rig.
    GlobalsGuard guard;
    GVyMode = false;
    SessionRig rig;
    ClientBytes whole;
    whole.setEncodings({0, 5, 16});
    const auto& bytes = whole.bytes();
    rig.link->feed(bytes.data(), 1);
    EXPECT_FALSE(rig.session->processSyncMessage());
    // With the type byte alone the count cannot be read yet, so the session asks for one byte more
    // than it has.
    EXPECT_EQ(rig.session->bytesNeeded, 2);
    rig.link->feed(bytes.data() + 1, 14);
    EXPECT_FALSE(rig.session->processSyncMessage());
    // Now 15 bytes are there and the count is known: 4 + 3 * 4 = 16, one byte short.
    EXPECT_EQ(rig.session->bytesNeeded, 16);
    EXPECT_TRUE(rig.session->clientEncodings.empty());
    rig.link->feed(bytes.data() + 15, 1);
    EXPECT_TRUE(rig.session->processSyncMessage());
    EXPECT_EQ(rig.session->clientEncodings, (std::vector<int32_t>{0, 5, 16}));
    EXPECT_EQ(rig.link->bytesAvailable(), 0);
}

// The counts inside messages follow the link's byte order in the tablet's
// own mode.
TEST(Framing, TabletModeReadsCountsLittleEndian) {
    GlobalsGuard guard;
    GVyMode = true;
    SessionRig rig(/*littleEndian=*/true);
    // The client's bytes are built in the same order as the rig's link; a mismatch would turn the
    // count 3 into 768.
    rig.feed(ClientBytes(true).setEncodings({16, -239, 21}).updateRequest(true, 1, 2, 3, 4));
    EXPECT_EQ(rig.pump(), 2);
    EXPECT_EQ(rig.session->clientEncodings, (std::vector<int32_t>{16, -239, 21}));
    // Rect holds top, left, bottom, right, while the request sends x, y, width, height: 1, 2, 3, 4
    // becomes top 2, left 1, bottom 2 + 4 and right 1 + 3.
    EXPECT_EQ(rig.session->requestedArea, (Rect{2, 1, 6, 4}));
    EXPECT_EQ(rig.session->updateIncremental, 1);
}

struct EndCase {
    const char* name;
    // Sets both GVyMode and the byte order of the rig's link.
    bool vyMode;
    std::vector<uint8_t> bytes;
    const char* error;
};

std::ostream& operator<<(std::ostream& os, const EndCase& c) {
    return os << c.name;
}

// The huge cut text declares 4294967295 bytes, and with its 8-byte head the error line must say
// 4294967303. A sum in 32 bits would wrap to 7 and pass for a short message.
const EndCase KEndCases[] = {
    // Skipping one byte of an unknown message would read its body as new
    // messages (here a PointerEvent-looking byte): the session ends instead.
    {"UnknownTypeStandardClient",
     false,
     {7, 5, 1, 0, 10, 0, 20},
     "unknown client message type 7; disconnecting ordered stream"},
    {"UnknownTypeTabletMode",
     true,
     {200, 0},
     "unknown Vy client message type 200; disconnecting ordered stream"},
    {"EnvelopeLengthOverLimit",
     false,
     {246, 1, 0, 0, 0, 0x01, 0x00, 0x01, 0x00},
     "oversized message (8388609 bytes), disconnecting"},
    {"HugeCutText",
     false,
     {6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
     "oversized message (4294967303 bytes), disconnecting"},
    {"CutTextOneByteTooMany",
     false,
     {6, 0, 0, 0, 0x00, 0x7F, 0xFF, 0xF9},
     "oversized message (8388609 bytes), disconnecting"},
};

class FramingEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(FramingEnds, AbortsTheLinkWithItsLine) {
    const EndCase& c = GetParam();
    GlobalsGuard guard;
    GVyMode = c.vyMode;
    SessionRig rig(c.vyMode);
    rig.link->feed(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(rig.session->processSyncMessage());
    EXPECT_EQ(rig.session->link, nullptr);
    // The session has let go of its pointer by now, so the closed state is read through the rig's
    // own.
    EXPECT_FALSE(rig.link->isConnected());
    EXPECT_TRUE(rig.hasError(c.error)) << (rig.errors.empty() ? "" : rig.errors.back());
    // In the type 7 row the six bytes after the first form a complete pointer event, button mask 1
    // at 10, 20. Reading on would show up here as a further input call.
    EXPECT_TRUE(rig.inputCalls().size() <= 1) << "no input may reach the computer";  // only "init"
}

INSTANTIATE_TEST_SUITE_P(Hostile, FramingEnds, ::testing::ValuesIn(KEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A cut text at the limit is waited for, not refused; its buffer is
// allocated only once all of it has arrived.
TEST(Framing, CutTextAtTheLimitIsWaitedFor) {
    SessionRig rig;
    rig.feed(ClientBytes().u8(6).raw({0, 0, 0}).u32(8388600));
    EXPECT_FALSE(rig.session->processSyncMessage());
    // 8 + 8388600 is exactly the largest accepted length; the table above refuses one byte more.
    EXPECT_EQ(rig.session->bytesNeeded, 8388608);
    EXPECT_NE(rig.session->link, nullptr);
    EXPECT_EQ(rig.session->clipBuffer.capacity(), 0u);
}

// Only a partial message that stops growing ends the session; any new byte
// restarts its clock.
TEST(Framing, StalledPartialMessageEndsTheSessionGrowingOneDoesNot) {
    SessionRig rig;
    // The timeout is in nanoseconds.
    rig.session->stallTimeout = 60'000'000;  // 60 ms
    ClientBytes whole;
    whole.setEncodings({1, 2, 3, 4});
    const auto& bytes = whole.bytes();
    // The head alone: the count 4 makes the whole message 4 + 4 * 4 = 20 bytes.
    rig.link->feed(bytes.data(), 4);
    EXPECT_FALSE(rig.session->processSyncMessage());
    // Four pauses of 30 ms add up to twice the timeout, though each is only half of it. A clock
    // that ran from the first byte would end the session within this loop.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        rig.link->feed(bytes.data() + 4 + i, 1);
        EXPECT_FALSE(rig.session->processSyncMessage());
        ASSERT_NE(rig.session->link, nullptr) << "a growing message must not stall";
    }
    const auto started = std::chrono::steady_clock::now();
    // Nothing more is fed, so the stall must end the session; the two seconds only keep a failing
    // run from looping forever.
    while (rig.session->link && std::chrono::steady_clock::now() - started < std::chrono::seconds(2)) {
        rig.session->waitForBytesWithCheck(rig.session->bytesNeeded, 5);
    }
    EXPECT_EQ(rig.session->link, nullptr);
    // 8 available are the 4 bytes of the head and the 4 fed one at a time.
    EXPECT_TRUE(rig.hasError("client message stalled: type=2 available=8 needed=20 for 60ms; disconnecting"));
}

// waitForBytesWithCheck serves the inbox while it waits.
TEST(Framing, WaitForBytesRunsPostedWorkAndStopsOnRequest) {
    SessionRig rig;
    bool ran = false;
    // The posted work captures ran by reference, so it has to run before this test returns; the
    // wait below is what runs it.
    rig.session->post([&] {
        ran = true;
        rig.session->stopRequested = true;
    });
    // No byte is ever fed, so the wait cannot succeed and must return false.
    EXPECT_FALSE(rig.session->waitForBytesWithCheck(1, 1));
    EXPECT_TRUE(ran);
}

// After the lanes were retired and the resync went out, the next incremental
// request offers lanes again, once.
TEST(Framing, IncrementalRequestAfterResyncReoffersLanesOnce) {
    SessionRig rig;
    // Both flags are set by hand to put the session where a delivered resync leaves it, with no
    // real lanes involved.
    rig.session->resyncDelivered = true;
    rig.session->laneReofferWanted = true;
    // The request has to be incremental, as that is the kind that triggers the new offer.
    rig.feed(ClientBytes().updateRequest(true, 0, 0, 10, 10));
    EXPECT_EQ(rig.pump(), 1);
    EXPECT_FALSE(rig.session->resyncDelivered);
    EXPECT_FALSE(rig.session->laneReofferWanted);
    // The wish is cleared and this flag set in the same step, which records that the offer has
    // been used.
    EXPECT_TRUE(rig.session->laneReofferDone);
    EXPECT_FALSE(rig.session->replacementPending) << "no lane server here, so no token and no wait";
}

}  // namespace
}  // namespace Tavro
