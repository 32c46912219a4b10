// A session's lanes over an in-memory main link: the lane offer, the lanes
// control message with TCP lanes and the datagram lane, tiles handed to the
// lanes with their byte count, retiring the lanes, and microphone frames
// that arrive on the datagram lane.
#include "engine/protocol/LaneConfig.h"
#include "engine/protocol/LaneServer.h"
#include "shared/ByteOrder.h"
#include "tests/protocol/LaneTestSupport.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/LaneClient.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace Tavro::testing {
namespace {

using namespace Tavro::LaneWire;

// Sets VY_DATAGRAM for one test and restores it.
class DatagramChoice {
public:
    // A null value removes the variable, so a test can tell "unset" apart from any set string, the
    // empty one included.
    explicit DatagramChoice(const char* value) {
        const char* old = std::getenv("VY_DATAGRAM");
        mHad = old != nullptr;
        // Copied into a string before the environment changes, because a later setenv or unsetenv
        // may invalidate the pointer getenv returned.
        if (mHad) mOld = old;
        if (value)
            ::setenv("VY_DATAGRAM", value, 1);
        else
            ::unsetenv("VY_DATAGRAM");
    }
    ~DatagramChoice() {
        if (mHad)
            ::setenv("VY_DATAGRAM", mOld.c_str(), 1);
        else
            ::unsetenv("VY_DATAGRAM");
    }

private:
    bool mHad = false;
    std::string mOld;
};

// A session clock that moves 50 ms on every reading, so that waits bounded
// by it end after a few real milliseconds.
int64_t racingClock() {
    // fetch_add returns the value before the step, so the first two readings are 1.00 s and 1.05
    // s. At 50 ms a reading, a 3,000 ms limit is used up after about 60 readings. The static
    // carries on from test to test, so the time never jumps back.
    static std::atomic<int64_t> now{1'000'000'000};
    return now.fetch_add(50'000'000);
}

class LaneOfferTest : public ::testing::Test {
protected:
    // Runs after the fixture's members are built, so the rig already exists when the mode is
    // switched on; a test that needs the mode off clears it in its own body.
    void SetUp() override { GVyMode = true; }
    // The lane offer the session sent, parsed; false when none.
    bool offerSent(TabletClient::LaneOffer* offer) {
        // Matches only when the offer is everything on the link: one further byte changes the size
        // and gives false. The fields are the type at byte 0, the count at 1, the port at 2 and
        // the token from 4, both numbers little-endian.
        const std::vector<uint8_t>& sent = rig.link->sent();
        if (sent.size() != KOfferBytes || sent[0] != KOfferType) return false;
        offer->count = sent[1];
        offer->port = loadLe16(&sent[2]);
        offer->token = loadLe64(&sent[4]);
        return true;
    }
    // Offers lanes through SetEncodings and returns the offer.
    TabletClient::LaneOffer offer() {
        rig.feed(ClientBytes(true).setEncodings({21, -350, 29}));
        rig.pump();
        TabletClient::LaneOffer o;
        EXPECT_TRUE(offerSent(&o));
        // Empties the record of sent bytes, so that a later check of the link sees only what
        // followed the offer.
        rig.link->clearSent();
        return o;
    }
    // The request byte selects the action: the tests send a plain number for that many TCP lanes,
    // 0x81 for the datagram lane and 0 to retire the lanes.
    void lanesControl(uint8_t request) {
        rig.feed(ClientBytes(true).u8(250).u8(request));
        rig.pump();
    }
    // One update of three tiles (one empty) handed to the lanes.
    bool sendTiles(uint32_t id, uint64_t* counter) {
        // Rect takes left, top, right, bottom, so these tiles measure 16x32, 32x64 and 16x8.
        // Rectangles and payloads stay in the fixture because expectTilesMatch compares the
        // received update with them.
        rects = {Rect{0, 0, 16, 32}, Rect{16, 0, 48, 64}, Rect{48, 32, 64, 40}};
        payloads.assign(3, Encoder::TilePayload{});
        payloads[0] = {21, std::vector<uint8_t>(3000, 0x5A)};
        payloads[1] = {25, {1, 2, 3}};
        payloads[2] = {21, std::vector<uint8_t>(700)};
        // A counting pattern, wrapping at 256, shows bytes that arrive shifted or out of order,
        // which the uniform 0x5A payload could not.
        for (size_t i = 0; i < payloads[2].bytes.size(); ++i)
            payloads[2].bytes[i] = uint8_t(i);
        return rig.session->sendTilesOnLanes(rects, payloads, id, *counter);
    }
    // Compares with the last sendTiles call, tile by tile in the order sent. The size is asserted
    // first because the loop indexes update.tiles by rects; that assertion leaves only this
    // helper, not the calling test.
    void expectTilesMatch(const LaneClient::Update& update, uint32_t id) {
        ASSERT_EQ(update.tiles.size(), rects.size());
        EXPECT_TRUE(update.checksumsMatch);
        for (size_t i = 0; i < rects.size(); ++i) {
            const LaneClient::Tile& t = update.tiles[i];
            EXPECT_EQ(t.updateId, id);
            EXPECT_EQ(t.x, rects[i].left);
            EXPECT_EQ(t.y, rects[i].top);
            EXPECT_EQ(t.width, rects[i].right - rects[i].left);
            EXPECT_EQ(t.height, rects[i].bottom - rects[i].top);
            EXPECT_EQ(t.encoding, payloads[i].encoding);
            EXPECT_EQ(t.payload, payloads[i].bytes);
        }
    }

    // Declared before the rig, so it is built first and destroyed last, after the session is gone.
    GlobalsGuard guard;
    SessionRig rig{true};
    std::vector<Rect> rects;
    std::vector<Encoder::TilePayload> payloads;
};

TEST_F(LaneOfferTest, TheDatagramLaneIsOfferedOnceByDefault) {
    DatagramChoice choice(nullptr);
    const TabletClient::LaneOffer o = offer();
    // For datagrams the count byte holds this marker instead of a number of lanes.
    EXPECT_EQ(o.count, KOfferDatagram);
    EXPECT_NE(o.port, 0);
    EXPECT_EQ(o.token, rig.session->laneToken);
    EXPECT_NE(o.token, 0u);
    EXPECT_TRUE(rig.hasLine("    offered recoverable datagrams on port " + std::to_string(o.port)));
    // offer() already sent one SetEncodings and cleared the link, so a repeated offer would be the
    // only thing in the buffer.
    rig.feed(ClientBytes(true).setEncodings({21, 29}));
    rig.pump();
    EXPECT_TRUE(rig.link->sent().empty()) << "one offer per token";
}

TEST_F(LaneOfferTest, NoLanesOutsideTheTabletMode) {
    GVyMode = false;
    rig.feed(ClientBytes(false).setEncodings({21, 29}));
    rig.pump();
    EXPECT_TRUE(rig.link->sent().empty());
    // Zero means that no token is outstanding; the same value is expected after lanes are
    // confirmed or retired.
    EXPECT_EQ(rig.session->laneToken, 0u);
}

TEST_F(LaneOfferTest, TcpLanesAreOfferedWhenDatagramsAreSwitchedOff) {
    DatagramChoice choice("0");
    rig.feed(ClientBytes(true).setEncodings({21, 29}));
    rig.pump();
    const std::vector<uint8_t> sent = rig.link->sent();
    ASSERT_EQ(sent.size(), KOfferBytes);
    // The literal pins the byte on the wire, which a comparison with KOfferType would let change
    // unnoticed.
    EXPECT_EQ(sent[0], 0xFB);
    // Read from the configuration rather than written as a number, so the test also holds when
    // VY_LANES is set in the environment.
    EXPECT_EQ(sent[1], configuredLaneCount());
    const uint16_t port = LaneServer::instance().port();
    EXPECT_EQ(loadLe16(&sent[2]), port);
    EXPECT_EQ(loadLe64(&sent[4]), rig.session->laneToken);
    EXPECT_TRUE(rig.hasLine("    offered " + std::to_string(configuredLaneCount()) +
                            " TCP tile lanes on port " + std::to_string(port)));
}

TEST_F(LaneOfferTest, ASecondSessionIsOfferedTheSameLanePort) {
    DatagramChoice choice("0");
    const TabletClient::LaneOffer first = offer();
    SessionRig second{true};
    second.feed(ClientBytes(true).setEncodings({21, 29}));
    second.pump();
    const std::vector<uint8_t>& sent = second.link->sent();
    ASSERT_EQ(sent.size(), KOfferBytes);
    EXPECT_EQ(loadLe16(&sent[2]), first.port);
    // Both sessions share one listener, so the token is what tells their lanes apart.
    EXPECT_NE(loadLe64(&sent[4]), first.token);
}

TEST_F(LaneOfferTest, TcpLanesCarryTilesAsRecordsAndCountTheirBytes) {
    DatagramChoice choice("0");
    const TabletClient::LaneOffer o = offer();
    LaneClient lanes(5000);
    ASSERT_TRUE(lanes.openTcpLanes(o.port, o.token, 2)) << lanes.error();
    // Sent after the client has opened its lanes; the 2 is the number of lanes it announces.
    lanesControl(2);
    EXPECT_TRUE(rig.hasLine("    2 tile lanes carrying"));
    EXPECT_EQ(rig.session->activeTcpLanes(), 2);
    EXPECT_EQ(rig.session->laneToken, 0u) << "withdrawn once the lanes are confirmed";
    EXPECT_TRUE(rig.session->lanesReady());

    uint64_t counter = 0;
    ASSERT_TRUE(sendTiles(41, &counter));
    // Each tile record adds 20 bytes to its payload: 60 + 3,703 = 3,763. The counter starts at 0,
    // so it holds just this update.
    EXPECT_EQ(counter, 3 * 20 + 3000 + 3 + 700u);
    LaneClient::Update update;
    ASSERT_TRUE(lanes.waitUpdate(41, 3, &update)) << lanes.error();
    expectTilesMatch(update, 41);
}

TEST_F(LaneOfferTest, FewerTcpLanesThanAnnouncedAreReportedAndUsed) {
    DatagramChoice choice("0");
    // The session waits for lanes that will not come; with this clock the wait runs out quickly
    // instead of in real time.
    rig.session->clockNs = &racingClock;
    const TabletClient::LaneOffer o = offer();
    LaneClient lanes(5000);
    ASSERT_TRUE(lanes.openTcpLanes(o.port, o.token, 1)) << lanes.error();
    // Makes sure the one real lane has arrived before the control message. Otherwise the racing
    // clock could end the session's wait first, and the error would name 0 lanes.
    ASSERT_EQ(rig.session->laneSet.waitForLanes(1, 3000), 1);
    lanesControl(3);
    EXPECT_TRUE(rig.hasError("client opened 3 lanes but 1 arrived; using the ones that did"));
    EXPECT_TRUE(rig.hasLine("    1 tile lanes carrying"));
}

TEST_F(LaneOfferTest, TheDatagramLaneCarriesTilesWithTheirTable) {
    DatagramChoice choice("1");
    const TabletClient::LaneOffer o = offer();
    LaneClient lanes(5000);
    ASSERT_TRUE(lanes.openDatagram(o.port, o.token)) << lanes.error();
    lanesControl(0x81);
    EXPECT_TRUE(rig.hasLine("    recoverable datagram tiles carrying"));
    ASSERT_TRUE(rig.session->datagramLaneConnected());

    uint64_t counter = 0;
    ASSERT_TRUE(sendTiles(7, &counter));
    // Records of 3,020, 23 and 720 bytes: five data packets, one parity,
    // one table chunk twice, two end-of-update datagrams.
    EXPECT_EQ(counter, (5 * 36 + 3020 + 23 + 720) + 1200 + 2 * (36 + 30) + 2 * 36u);
    LaneClient::Update update;
    ASSERT_TRUE(lanes.waitUpdate(7, 3, &update)) << lanes.error();
    expectTilesMatch(update, 7);
}

TEST_F(LaneOfferTest, ADatagramHelloThatNeverComesIsReported) {
    DatagramChoice choice("1");
    rig.session->clockNs = &racingClock;
    // The offer is made but no LaneClient answers it, so the announcement below has no hello
    // behind it.
    offer();
    lanesControl(0x81);
    EXPECT_TRUE(rig.hasError("client announced datagrams but its authenticated hello did not arrive"));
    EXPECT_FALSE(rig.session->lanesReady());
}

TEST_F(LaneOfferTest, RetiringTheLanePathClearsTheDatagramLane) {
    DatagramChoice choice("1");
    const TabletClient::LaneOffer o = offer();
    LaneClient lanes(5000);
    ASSERT_TRUE(lanes.openDatagram(o.port, o.token)) << lanes.error();
    lanesControl(0x81);
    ASSERT_TRUE(rig.session->datagramLaneConnected());
    // Request 0 on a connected lane must clear both the connection and the token, and later tiles
    // must be turned away with false.
    lanesControl(0);
    EXPECT_TRUE(
        rig.hasError("client retired its datagram path; resynchronizing inside the live control session"));
    EXPECT_FALSE(rig.session->datagramLaneConnected());
    EXPECT_EQ(rig.session->laneToken, 0u);
    uint64_t counter = 0;
    EXPECT_FALSE(sendTiles(8, &counter)) << "no lane takes tiles any more";
}

// ---- Microphone frames on the datagram lane ----------------------------------------

std::vector<uint8_t> micFrame(uint32_t generation, size_t payload, size_t extra = 0) {
    // A 24-byte header followed by the payload: generation at 0, the sequence 9 at 4, payload
    // length at 16. extra lengthens the buffer but not the length field, so micFrame(g, 10, 1) has
    // 11 bytes after the header and claims 10.
    std::vector<uint8_t> f(24 + payload + extra, 0);
    storeLe32(f.data(), generation);
    storeLe32(f.data() + 4, 9);
    storeLe16(f.data() + 16, uint16_t(payload));
    return f;
}

TEST_F(LaneOfferTest, MicrophoneFramesOnTheDatagramLaneReachTheEngineOnlyWhenValid) {
    DatagramChoice choice("1");
    RemoteMicEngine& mic = rig.hooks.mic;
    const void* owner = rig.session.get();
    // The engine hands out the generation with its offer; start and the valid frame below both
    // have to quote it.
    const uint32_t generation = mic.offer(owner, 0).generation;
    ASSERT_EQ(mic.start(owner, generation).state, Audio::KStateStarted);

    const TabletClient::LaneOffer o = offer();
    LaneClient lanes(5000);
    ASSERT_TRUE(lanes.openDatagram(o.port, o.token)) << lanes.error();
    // No control message is sent in this test, so it waits on the lane itself before any frame
    // goes out.
    ASSERT_EQ(rig.session->datagramLane.waitConnectedFor(2000), 1);
    // Ignored or dropped: another channel, a 23-byte record, a length that
    // does not match, another generation.
    ASSERT_TRUE(lanes.sendClientMessages(2, {{3, micFrame(generation, 10)}}));
    // One byte short of the 24-byte header.
    ASSERT_TRUE(lanes.sendClientMessages(1, {{3, std::vector<uint8_t>(23, 1)}}));
    ASSERT_TRUE(lanes.sendClientMessages(1, {{3, micFrame(generation, 10, 1)}}));
    ASSERT_TRUE(lanes.sendClientMessages(1, {{3, micFrame(generation + 1, 10)}}));
    // Taken, with the record's tag as the frame flags.
    ASSERT_TRUE(lanes.sendClientMessages(1, {{6, micFrame(generation, 12)}}));
    // Frames arrive asynchronously, so this polls for up to 2,000 sleeps of 1 ms. The valid frame
    // is sent last, which gives the bad ones their chance to be counted before it.
    for (int i = 0; i < 2000 && mic.datagrams.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(mic.datagrams.load(), 1u);
    const RemoteMicEngine::FrameRecord last = mic.lastFrame();
    EXPECT_EQ(last.count, 1u) << "only the valid frame reached the engine";
    EXPECT_EQ(last.generation, generation);
    EXPECT_EQ(last.sequence, 9u);
    EXPECT_EQ(last.flags, 6);
    EXPECT_EQ(last.bytes, 12u);
}

}  // namespace
}  // namespace Tavro::testing
