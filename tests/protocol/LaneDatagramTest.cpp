// The datagram lane: hello and its checks, the client-message records, how
// an update is cut and queued, acknowledgement, credit, retransmission, the
// rate changes on loss and delay (under a test clock), pacing and the
// pointer datagram.
#include "engine/protocol/DatagramLane.h"
#include "shared/ByteOrder.h"
#include "tests/protocol/LaneTestSupport.h"
#include "tests/support/LaneClient.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <zlib.h>

namespace Tavro::testing {
namespace {

using namespace Tavro::LaneWire;

// The token SetUp() hands to lane.start() and a valid hello must repeat. Its eight bytes all
// differ, so a token read back shortened or in the wrong byte order cannot compare equal.
constexpr uint64_t KToken = 0x1122334455667788ULL;

// The defaults yield a header-only datagram with the right token and zero fields, so a test spells
// out just what it varies, and a drop can be pinned on that one field.
std::vector<uint8_t> makeDatagram(uint8_t type, uint64_t token = KToken, uint32_t updateId = 0,
                                  uint16_t tile = 0, uint16_t index = 0,
                                  const std::vector<uint8_t>& payload = {}) {
    return LaneClient::datagram(type, token, updateId, tile, index, payload);
}

// Waits (1 ms steps, 2 s at most) until check() holds under the lane's mutex.
template <typename F>
bool waitLocked(DatagramLane& lane, F check) {
    // These are real milliseconds, not the test clock's, because the lane makes its progress on
    // another thread. The check must not lock the mutex itself: a std::mutex is not recursive, so
    // it would deadlock.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> lock(lane.mutex());
            if (check()) return true;
        }
        // The sleep lies outside the lock's scope. Sleeping with the mutex held would keep the
        // lane from reaching the state being waited for.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Gives each test a started lane and a UDP socket aimed at its port. A test calls connect() first,
// usually pauses the pacer next so that queued packets stay where they can be inspected, then
// queues updates. Tests take the lane's mutex after queueUpdate() and freshQueue(), not before:
// freshQueue() locks it itself.
class DatagramLaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The port is known once the lane has started, so the client socket comes after it. Port 0
        // means the start failed, and a fatal failure in SetUp() keeps GoogleTest from running the
        // test body.
        port = lane.start(KToken);
        ASSERT_NE(port, 0);
        client = std::make_unique<UdpPeer>(port);
    }
    void connect() {
        // The reply is kept for the test that examines it. Receiving it here also empties the
        // client socket, so a later pending() or receive() sees nothing left from the hello.
        // waitConnectedFor() gives 1 once connected.
        ASSERT_TRUE(client->send(makeDatagram(KHello)));
        reply = client->receive();
        ASSERT_EQ(lane.waitConnectedFor(2000), 1);
    }
    // One update of tiles with the given payload sizes, pacer paused.
    bool queueUpdate(uint32_t id, const std::vector<size_t>& sizes, uint64_t* counter = nullptr) {
        // Pausing is the caller's step: tests that inspect the queues call setPacerPaused(true)
        // beforehand, and those that want packets on the wire leave the pacer running. The
        // payloads live in the fixture because the tiles hold bare pointers into them and a test
        // compares them with the cut packets later.
        payloads.resize(sizes.size());
        std::vector<LaneTile> tiles;
        for (size_t i = 0; i < sizes.size(); ++i) {
            payloads[i].assign(sizes[i], uint8_t(0x40 + i));
            // The pattern depends on both byte position and tile number, so swapped tiles or
            // shifted fragments show up. Byte 3 of tile 1, for instance, is 3 * 7 + 1 = 22.
            for (size_t k = 0; k < sizes[i]; ++k)
                payloads[i][k] = uint8_t(k * 7 + i);
            // Tiles sit side by side, 64 pixels apart. A size of 0 gives a null payload pointer,
            // which is how the refusal of an empty tile is tested.
            tiles.push_back(LaneTile{id, uint16_t(i * 64), 0, 64, 64, 21, uint32_t(sizes[i]),
                                     payloads[i].empty() ? nullptr : payloads[i].data()});
        }
        uint64_t bytes = 0;
        const bool ok = lane.send(tiles, bytes);
        // Written on failure too, so a caller can check that a refused update counted no bytes.
        if (counter) *counter = bytes;
        return ok;
    }
    // The fresh queue as (type, tile field, length) triples.
    struct Queued {
        // Type, tile and index are read from the packet's own header bytes, while length and final
        // come from the queue entry. The length includes the 36-byte header; for a parity packet
        // the index is the first data packet of its group.
        uint8_t type;
        uint16_t tile;
        uint16_t index;
        uint16_t length;
        bool final;
    };
    // Copies the entries out under the lock, so the test can compare them after the mutex is free
    // again.
    std::vector<Queued> freshQueue() {
        std::lock_guard<std::mutex> lock(lane.mutex());
        std::vector<Queued> out;
        const auto& q = lane.freshQueueLocked();
        for (size_t i = 0; i < q.size(); ++i) {
            const uint8_t* d = DatagramLane::bytesOf(q.at(i));
            out.push_back(
                Queued{d[5], loadLe16(d + 20), loadLe16(d + 24), q.at(i).length, q.at(i).final != 0});
        }
        return out;
    }

    // The lane reads time through this function, so tests can step over its 40 ms and 150 ms
    // limits exactly instead of sleeping.
    DatagramLane lane{&TestClock::read};
    uint16_t port = 0;
    std::unique_ptr<UdpPeer> client;
    std::vector<uint8_t> reply;
    std::vector<std::vector<uint8_t>> payloads;
};

TEST_F(DatagramLaneTest, HelloGetsA36ByteReplyWithZeroFields) {
    connect();
    ASSERT_EQ(reply.size(), KHeaderBytes);
    EXPECT_EQ(reply[5], KHelloReply);
    EXPECT_EQ(loadLe64(&reply[8]), KToken);
    // Bytes 16 to 35 are the fields after the token: update id, tile, index, payload length and
    // the reserved bytes. A hello reply uses none of them.
    for (size_t i = 16; i < KHeaderBytes; ++i)
        EXPECT_EQ(reply[i], 0) << "byte " << i;
}

// A case builds its whole datagram, so it can spoil the size as well as a single header byte.
struct BadHello {
    const char* name;
    std::vector<uint8_t> (*make)();
};

// One byte less than the 36-byte header, so the fields cannot all be read.
std::vector<uint8_t> shortDatagram() {
    auto d = makeDatagram(KHello);
    d.resize(35);
    return d;
}
// The header announces 3 payload bytes but 4 follow: 40 bytes arrive where 36 + 3 = 39 are due.
// The length must match exactly; surplus bytes are not ignored.
std::vector<uint8_t> lengthMismatch() {
    auto d = makeDatagram(KHello, KToken, 0, 0, 0, {1, 2, 3});
    d.push_back(4);
    return d;
}
// Byte 4 is the version. Token, type and length stay right, so nothing else can cause the drop.
std::vector<uint8_t> version3() {
    auto d = makeDatagram(KHello);
    d[4] = 3;
    return d;
}
std::vector<uint8_t> wrongToken() {
    return makeDatagram(KHello, KToken + 1);
}
std::vector<uint8_t> type0() {
    auto d = makeDatagram(KHello);
    d[5] = 0;
    return d;
}
std::vector<uint8_t> type13() {
    auto d = makeDatagram(KHello);
    d[5] = 13;
    return d;
}
// A well-formed datagram with the right token, but from a socket that has not said hello. Knowing
// the token does not replace the hello.
std::vector<uint8_t> ackBeforeHello() {
    return makeDatagram(KAcknowledge);
}
// Byte 34 follows the 16-bit payload length at offset 32 and has to be zero.
std::vector<uint8_t> reservedSet() {
    auto d = makeDatagram(KHello);
    d[34] = 1;
    return d;
}

class DatagramLaneBadHello : public DatagramLaneTest, public ::testing::WithParamInterface<BadHello> {};

// The bad datagram goes first from one socket, a good hello second from
// another: only the second is answered, and the lane connects to it.
TEST_P(DatagramLaneBadHello, IsDroppedWithoutReply) {
    ASSERT_TRUE(client->send(GetParam().make()));
    UdpPeer good(port);
    ASSERT_TRUE(good.send(makeDatagram(KHello)));
    EXPECT_EQ(good.receive().size(), KHeaderBytes);
    // The good reply serves as a fence. The bad datagram reached the same port first, so once the
    // second one is answered the first has been dealt with, and silence on its socket means it was
    // dropped, with no timed wait.
    EXPECT_FALSE(client->pending());
    EXPECT_EQ(lane.waitConnectedFor(2000), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, DatagramLaneBadHello,
                         ::testing::Values(BadHello{"Short35", shortDatagram},
                                           BadHello{"LengthMismatch", lengthMismatch},
                                           BadHello{"Version3", version3}, BadHello{"WrongToken", wrongToken},
                                           BadHello{"Type0", type0}, BadHello{"Type13", type13},
                                           BadHello{"AckBeforeHello", ackBeforeHello},
                                           BadHello{"ReservedNotZero", reservedSet}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both sockets send the same hello with the right token, so the source address alone decides. The
// stranger sends first; without the address check it would take the connection.
TEST(DatagramLaneAddress, OnlyTheSessionClientsAddressConnects) {
    DatagramLane lane{&TestClock::read};
    const uint16_t port = lane.start(KToken, LanePeer::fromString("127.0.0.2"));
    ASSERT_NE(port, 0);
    UdpPeer stranger(port, "127.0.0.1");
    UdpPeer owner(port, "127.0.0.2");
    ASSERT_TRUE(stranger.send(makeDatagram(KHello)));
    ASSERT_TRUE(owner.send(makeDatagram(KHello)));
    EXPECT_EQ(owner.receive().size(), KHeaderBytes);
    EXPECT_FALSE(stranger.pending());
    EXPECT_EQ(lane.waitConnectedFor(2000), 1);
}

TEST(LanePeerTest, ComparesIpv4WithItsMappedForm) {
    EXPECT_TRUE(LanePeer::fromString("127.0.0.1").admits(LanePeer::fromString("::ffff:127.0.0.1")));
    EXPECT_FALSE(LanePeer::fromString("127.0.0.1").admits(LanePeer::fromString("127.0.0.2")));
    EXPECT_FALSE(LanePeer::fromString("::1").admits(LanePeer::fromString("127.0.0.1")));
    EXPECT_TRUE(LanePeer::fromString("memory").admits(LanePeer::fromString("10.1.2.3")));
    EXPECT_FALSE(LanePeer::fromString("10.1.2.3").admits(LanePeer{}));
}

// ---- Client messages ---------------------------------------------------------

struct Received {
    // Guards records and channel, which the handler writes from the lane's side while the test
    // thread waits on the condition variable.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> records;
    uint8_t channel = 0;
};

// Lays out channel and count, then for each record a 16-bit tag, a 16-bit length and the data, all
// little-endian. The count is passed separately from the records so that a test can announce a
// wrong one, and extra adds stray zero bytes at the end. Two records of 2 and 1 bytes give 2 + 6 +
// 5 = 13 bytes.
std::vector<uint8_t> recordsPayload(uint8_t channel, uint8_t count,
                                    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& records,
                                    size_t extra = 0) {
    std::vector<uint8_t> p{channel, count};
    for (const auto& [tag, data] : records) {
        const size_t at = p.size();
        p.resize(at + 4);
        storeLe16(&p[at], tag);
        storeLe16(&p[at + 2], uint16_t(data.size()));
        p.insert(p.end(), data.begin(), data.end());
    }
    p.resize(p.size() + extra, 0);
    return p;
}

// A payload is accepted whole or not at all. The bad ones begin with an intact record 7, which
// still must not reach the handler, so the lane has to check the full payload before handing on
// its first record.
TEST_F(DatagramLaneTest, ClientMessagesReachTheHandlerLastRecordFirstAndBadOnesAreDropped) {
    Received got;
    lane.setClientMessageHandler([&got](uint8_t channel, uint16_t tag, const uint8_t* data, size_t length) {
        std::lock_guard<std::mutex> lock(got.mutex);
        got.channel = channel;
        // The bytes are copied because the test compares them after the handler has returned.
        got.records.emplace_back(tag, std::vector<uint8_t>(data, data + length));
        got.changed.notify_all();
    });
    connect();
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> two = {{7, {1, 2}}, {8, {3}}};
    // Dropped: count 3, one byte left over, a record past the end, too short.
    ASSERT_TRUE(client->send(makeDatagram(KClientMessages, KToken, 0, 0, 0, recordsPayload(1, 3, two))));
    ASSERT_TRUE(client->send(makeDatagram(KClientMessages, KToken, 0, 0, 0, recordsPayload(1, 2, two, 1))));
    auto past = recordsPayload(1, 2, two);
    // The last record still claims one byte of data, but that byte is gone, so it would reach past
    // the end of the payload.
    past.pop_back();
    ASSERT_TRUE(client->send(makeDatagram(KClientMessages, KToken, 0, 0, 0, past)));
    ASSERT_TRUE(client->send(makeDatagram(KClientMessages, KToken, 0, 0, 0, {1, 1, 0})));
    // Then a good one, which must be the only thing the handler saw.
    ASSERT_TRUE(client->send(makeDatagram(KClientMessages, KToken, 0, 0, 0, recordsPayload(2, 2, two))));
    std::unique_lock<std::mutex> lock(got.mutex);
    ASSERT_TRUE(got.changed.wait_for(lock, std::chrono::seconds(2), [&] { return got.records.size() >= 2; }));
    // The wait accepts two or more records, so the exact count is checked here: a record leaked
    // from a bad datagram would have come earlier and raised it. Channel 2 also tells the good
    // datagram from the bad ones, which use channel 1.
    ASSERT_EQ(got.records.size(), 2u);
    EXPECT_EQ(got.channel, 2);
    EXPECT_EQ(got.records[0].first, 8);
    EXPECT_EQ(got.records[0].second, std::vector<uint8_t>({3}));
    EXPECT_EQ(got.records[1].first, 7);
    EXPECT_EQ(got.records[1].second, std::vector<uint8_t>({1, 2}));
}

TEST_F(DatagramLaneTest, SecondHelloIsNotAnswered) {
    Received got;
    lane.setClientMessageHandler([&got](uint8_t, uint16_t tag, const uint8_t*, size_t) {
        std::lock_guard<std::mutex> lock(got.mutex);
        got.records.emplace_back(tag, std::vector<uint8_t>{});
        got.changed.notify_all();
    });
    connect();
    ASSERT_TRUE(client->send(makeDatagram(KHello)));
    ASSERT_TRUE(
        client->send(makeDatagram(KClientMessages, KToken, 0, 0, 0, recordsPayload(1, 1, {{5, {9}}}))));
    std::unique_lock<std::mutex> lock(got.mutex);
    ASSERT_TRUE(got.changed.wait_for(lock, std::chrono::seconds(2), [&] { return !got.records.empty(); }));
    // The client message was sent after the repeated hello on the same socket, so its arrival at
    // the handler shows that the hello has been processed and any reply would have been sent.
    EXPECT_FALSE(client->pending());
}

// ---- Cutting and queuing an update -------------------------------------------

TEST_F(DatagramLaneTest, OneSmallTileIsQueuedInTheWireOrder) {
    connect();
    lane.setPacerPaused(true);
    uint64_t counter = 0;
    ASSERT_TRUE(queueUpdate(5, {100}, &counter));
    const auto q = freshQueue();
    ASSERT_EQ(q.size(), 6u);
    // The table goes out twice, ahead of the tile data and again behind the first data and parity,
    // and the end of update twice as well, so losing one copy of either does not lose the
    // information.
    const uint8_t types[] = {KTableChunk, KTileFragment, KParity, KTableChunk, KEndOfUpdate, KEndOfUpdate};
    // Worked out with the 36-byte header: the table holds one 10-byte entry, 46; the record is 20
    // + 100 bytes, 156; parity is padded to the full 1,164-byte payload, 1,200; an end of update
    // has no payload, 36. Together 46 + 156 + 1200 + 46 + 36 + 36 = 1520.
    const uint16_t lengths[] = {46, 156, 1200, 46, 36, 36};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(q[i].type, types[i]) << i;
        EXPECT_EQ(q[i].length, lengths[i]) << i;
        EXPECT_EQ(q[i].final, i >= 4) << i;
    }
    EXPECT_EQ(counter, 1520u);
    // Taken this late because freshQueue() above locks the same mutex.
    std::lock_guard<std::mutex> lock(lane.mutex());
    // Bytes count as in flight from the moment they are queued, so with the pacer paused both
    // counters are equal.
    EXPECT_EQ(lane.statsLocked().bytesInFlight, 1520u);
    EXPECT_EQ(lane.statsLocked().bytesQueued, 1520u);
    ASSERT_EQ(lane.windowLocked().size(), 1u);
    EXPECT_EQ(lane.windowLocked()[0].bytes, 1520u);

    // The record is the 20-byte tile header and the payload; the table entry
    // holds its fragment count, length and CRC-32.
    const auto& fresh = lane.freshQueueLocked();
    const uint8_t* data = DatagramLane::bytesOf(fresh.at(1)) + KHeaderBytes;
    EXPECT_EQ(loadLe32(data), 5u);
    EXPECT_EQ(loadLe16(data + 8), 64);
    EXPECT_EQ(int32_t(loadLe32(data + 12)), 21);
    EXPECT_EQ(loadLe32(data + 16), 100u);
    EXPECT_TRUE(std::equal(payloads[0].begin(), payloads[0].end(), data + 20));
    const uint8_t* entry = DatagramLane::bytesOf(fresh.at(0)) + KHeaderBytes;
    EXPECT_EQ(loadLe16(entry), 1);
    EXPECT_EQ(loadLe32(entry + 2), 120u);
    // The checksum covers the whole record, tile header included: 120 bytes, not the 100 of the
    // payload.
    EXPECT_EQ(loadLe32(entry + 6), uint32_t(::crc32(0L, data, 120)));
}

TEST_F(DatagramLaneTest, RecordsSplitAt1164Bytes) {
    connect();
    lane.setPacerPaused(true);
    // The 20-byte tile header counts towards the limit: 1144 + 20 = 1164 just fits one packet,
    // while 1145 + 20 = 1165 leaves a second packet with a single byte.
    ASSERT_TRUE(queueUpdate(1, {1144, 1145}));
    std::lock_guard<std::mutex> lock(lane.mutex());
    const auto& packets = lane.windowLocked()[0].store->packets;
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[0].tile, 0);
    EXPECT_EQ(packets[0].length, KHeaderBytes + 1164);
    EXPECT_EQ(packets[1].tile, 1);
    EXPECT_EQ(packets[1].length, KHeaderBytes + 1164);
    EXPECT_EQ(packets[2].tile, 1);
    EXPECT_EQ(packets[2].fragment, 1);
    EXPECT_EQ(packets[2].length, KHeaderBytes + 1);
    // The sequence runs on across the tiles of an update, whereas the fragment number starts again
    // at 0 for each tile.
    EXPECT_EQ(packets[2].sequence, 2u);
}

TEST_F(DatagramLaneTest, NineDataPacketsMakeTwoParityGroupsSpreadOverThePasses) {
    connect();
    lane.setPacerPaused(true);
    // Each record is 20 + 50 = 70 bytes and fits one packet, so tile number and packet number
    // agree. Groups hold eight packets: 0 to 7, and packet 8 alone.
    ASSERT_TRUE(queueUpdate(1, std::vector<size_t>(9, 50)));
    std::vector<std::pair<uint8_t, uint16_t>> order;  // (type, tile or group start)
    for (const Queued& q : freshQueue()) {
        // Table chunks and ends of update are left out; the order of data and parity is what
        // matters here. The first pass takes one packet from each group, then come the parities,
        // then the rest.
        if (q.type == KTileFragment) order.emplace_back(q.type, q.tile);
        if (q.type == KParity) order.emplace_back(q.type, q.index);
    }
    const std::vector<std::pair<uint8_t, uint16_t>> expected = {
        {KTileFragment, 0}, {KTileFragment, 8}, {KParity, 0},       {KParity, 8},
        {KTileFragment, 1}, {KTileFragment, 2}, {KTileFragment, 3}, {KTileFragment, 4},
        {KTileFragment, 5}, {KTileFragment, 6}, {KTileFragment, 7}};
    EXPECT_EQ(order, expected);

    // Each parity payload is the XOR of its group's payloads, zero-padded.
    std::lock_guard<std::mutex> lock(lane.mutex());
    const DatagramLane::Store& store = *lane.windowLocked()[0].store;
    for (uint16_t group : {0, 8}) {
        std::vector<uint8_t> expect(KMaxPayload, 0);
        // The last group may be short: for group 8 the end is min(16, 9) = 9, so its parity is
        // packet 8's payload followed by zeros.
        for (size_t k = group; k < std::min<size_t>(group + 8, 9); ++k) {
            const auto& p = store.packets[k];
            for (size_t i = 0; i < size_t(p.length) - KHeaderBytes; ++i)
                expect[i] ^= store.bytes[p.offset + KHeaderBytes + i];
        }
        // In the store the parity packets follow the nine data packets, so group 0 is at index 9
        // and group 8 at 9 + 1 = 10. This differs from the sending order checked above.
        const auto& parity = store.packets[9 + group / 8];
        ASSERT_EQ(parity.type, KParity);
        EXPECT_TRUE(
            std::equal(expect.begin(), expect.end(), store.bytes.begin() + parity.offset + KHeaderBytes));
        // Offset 26 carries the update's number of data packets, the same in each parity. It shows
        // how far the last group reaches: 9 - 8 = 1 packet.
        EXPECT_EQ(loadLe16(&store.bytes[parity.offset + 26]), 9);
    }
}

TEST_F(DatagramLaneTest, UpdatesTheLaneCannotCarryQueueNothing) {
    std::vector<uint8_t> one{1};
    std::vector<LaneTile> tiles{LaneTile{1, 0, 0, 1, 1, 21, 1, one.data()}};
    uint64_t counter = 0;
    EXPECT_FALSE(lane.send(tiles, counter)) << "not connected";
    connect();
    lane.setPacerPaused(true);
    // An empty update succeeds without queuing a packet, not even an end of update; the queue and
    // window checks below cover this call too.
    EXPECT_TRUE(lane.send({}, counter)) << "no tiles";
    EXPECT_FALSE(queueUpdate(2, {10, 0})) << "a tile without payload";
    tiles.assign(65534, LaneTile{3, 0, 0, 1, 1, 21, 1, one.data()});
    EXPECT_FALSE(lane.send(tiles, counter)) << "65,534 tiles";
    // Cutting the list to two tiles removes the size objection, so the differing update ids are
    // what gets refused.
    tiles[1].updateId = 4;
    tiles.resize(2);
    EXPECT_FALSE(lane.send(tiles, counter)) << "two update ids";
    EXPECT_EQ(counter, 0u);
    std::lock_guard<std::mutex> lock(lane.mutex());
    EXPECT_TRUE(lane.freshQueueLocked().empty());
    EXPECT_TRUE(lane.windowLocked().empty());
}

// ---- Acknowledgement, credit, window -------------------------------------------

TEST_F(DatagramLaneTest, CreditAcknowledgesEverythingUpToItAndEmptiesTheWindowFront) {
    connect();
    lane.setPacerPaused(true);
    for (uint32_t id = 5; id <= 9; ++id)
        ASSERT_TRUE(queueUpdate(id, {100}));
    std::lock_guard<std::mutex> lock(lane.mutex());
    // Update 6 is acknowledged out of order first. The credit for 7 then covers 5 and 7 without
    // counting 6 again, which makes three acknowledgements and leaves 8 and 9 in the window.
    lane.acknowledge(6);
    lane.credit(7);
    EXPECT_EQ(lane.statsLocked().acknowledgements, 3u);
    ASSERT_EQ(lane.windowLocked().size(), 2u);
    EXPECT_EQ(lane.windowLocked()[0].updateId, 8u);
    EXPECT_EQ(lane.statsLocked().bytesInFlight, 2 * 1520u);
    EXPECT_EQ(lane.statsLocked().bytesAcked, 3 * 1520u);
    // The acknowledged updates' packets left the queue.
    EXPECT_EQ(lane.statsLocked().bytesQueued, 2 * 1520u);
    // Two updates remain, with six packets each.
    EXPECT_EQ(lane.freshQueueLocked().size(), 12u);
}

TEST_F(DatagramLaneTest, WindowKeepsEightUpdatesAndIgnoresAcknowledgementsOfOlderOnes) {
    connect();
    lane.setPacerPaused(true);
    for (uint32_t id = 1; id <= 10; ++id)
        ASSERT_TRUE(queueUpdate(id, {100}));
    std::lock_guard<std::mutex> lock(lane.mutex());
    // Ten updates were queued, so 1 and 2 have fallen out at the front and their bytes no longer
    // count as in flight. An acknowledgement for 1 finds no entry, and the second one for 3
    // changes nothing.
    ASSERT_EQ(lane.windowLocked().size(), 8u);
    EXPECT_EQ(lane.windowLocked()[0].updateId, 3u);
    EXPECT_EQ(lane.statsLocked().bytesInFlight, 8 * 1520u);
    lane.acknowledge(1);
    EXPECT_EQ(lane.statsLocked().acknowledgements, 0u);
    lane.acknowledge(3);
    lane.acknowledge(3);
    EXPECT_EQ(lane.statsLocked().acknowledgements, 1u);
}

// ---- Rate control under the test clock -------------------------------------------

TEST_F(DatagramLaneTest, LossCutsTheRateAtMostOncePer150Ms) {
    connect();
    // lossResponse(), acknowledge(), credit() and retransmit() are called with the mutex held
    // throughout these tests. As it is not recursive, they cannot lock it themselves.
    std::lock_guard<std::mutex> lock(lane.mutex());
    for (int i = 0; i < 10; ++i) {
        lane.lossResponse();
        TestClock::advanceMs(10);
    }
    // The ten requests came at 0, 10, ... 90 ms, and the first alone cut the rate, to 70 percent.
    // The clock now stands 100 ms after that cut.
    EXPECT_EQ(lane.statsLocked().pacingRate, DatagramLane::KMaxRate * 7 / 10);
    TestClock::advanceMs(50);  // 150 ms after the first request
    lane.lossResponse();
    // Written as two separate steps because the integer division rounds down after each cut.
    EXPECT_EQ(lane.statsLocked().pacingRate, DatagramLane::KMaxRate * 7 / 10 * 7 / 10);
    for (int i = 0; i < 20; ++i) {
        TestClock::advanceMs(150);
        lane.lossResponse();
    }
    // Twenty-two cuts to 70 percent would leave about 0.04 percent of the maximum, so the rate has
    // come to rest on its lower bound.
    EXPECT_EQ(lane.statsLocked().pacingRate, DatagramLane::KMinRate);
}

struct GrowthCase {
    const char* name;
    uint64_t rate;
    int64_t queueDelayUs;  // RTT of the acknowledged update above the minimum
    // The pacing rate in bytes per second after the acknowledgement. One second of growth adds 4
    // MiB: 1,048,576 + 4,194,304 = 5,242,880. Above the delay threshold the rate falls to 85
    // percent instead: 10,000,000 becomes 8,500,000.
    uint64_t expected;
};

class DatagramLaneGrowth : public DatagramLaneTest, public ::testing::WithParamInterface<GrowthCase> {};

// The update is acknowledged 1 s after it was queued and after the last
// growth step; the minimum RTT is set so that the queue delay is the case's.
TEST_P(DatagramLaneGrowth, FollowsTheQueueDelay) {
    const GrowthCase& c = GetParam();
    connect();
    lane.setPacerPaused(true);
    ASSERT_TRUE(queueUpdate(1, {100}));
    std::lock_guard<std::mutex> lock(lane.mutex());
    DatagramLane::Stats& stats = lane.statsLocked();
    stats.pacingRate = c.rate;
    stats.lastGrowthAt = TestClock::read();
    // The round trip will measure 1,000,000 µs, so a minimum of 990,000 µs, for example, yields a
    // queue delay of 10,000 µs. A delay of exactly 150,000 µs still allows growth; one microsecond
    // more cuts the rate.
    stats.minRttUs = 1'000'000 - c.queueDelayUs;
    TestClock::advanceMs(1000);
    lane.acknowledge(1);
    EXPECT_EQ(stats.lastRttUs, 1'000'000);
    EXPECT_EQ(stats.queueDelayUs, c.queueDelayUs);
    EXPECT_EQ(stats.pacingRate, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DatagramLaneGrowth,
    ::testing::Values(GrowthCase{"GrowsFourMiBPerSecond", 1'048'576, 10'000, 5'242'880},
                      GrowthCase{"CappedAt12MiB", 10'000'000, 10'000, DatagramLane::KMaxRate},
                      GrowthCase{"ExactlyThresholdGrows", 1'048'576, 150'000, 5'242'880},
                      GrowthCase{"AboveThresholdCuts15Percent", 10'000'000, 150'001, 8'500'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DatagramLaneTest, NoGrowthWithin150MsOfACut) {
    connect();
    lane.setPacerPaused(true);
    ASSERT_TRUE(queueUpdate(1, {100}));
    std::lock_guard<std::mutex> lock(lane.mutex());
    DatagramLane::Stats& stats = lane.statsLocked();
    lane.lossResponse();  // cut; growth restarts from here
    const uint64_t cut = stats.pacingRate;
    TestClock::advanceMs(100);
    lane.acknowledge(1);
    EXPECT_EQ(stats.pacingRate, cut);
    // The growth time moves forward although the rate did not grow, so the 100 ms spent in the
    // hold cannot be added to a later growth step.
    EXPECT_EQ(stats.lastGrowthAt, TestClock::read());
}

// ---- Retransmission --------------------------------------------------------------

TEST_F(DatagramLaneTest, TableRequestRequeuesEveryChunkOncePer40Ms) {
    connect();
    lane.setPacerPaused(true);
    // 120 tiles: a 1,200-byte tile table in two chunks.
    ASSERT_TRUE(queueUpdate(1, std::vector<size_t>(120, 10)));
    {
        std::lock_guard<std::mutex> lock(lane.mutex());
        lane.retransmit(1, KTableMarker, KAllFragments);
        // At the full rate each chunk goes twice: untracked first, then tracked.
        ASSERT_EQ(lane.retransmitQueueLocked().size(), 2u);
        ASSERT_EQ(lane.duplicateQueueLocked().size(), 2u);
        // Key 0 marks the untracked copy. The tracked copy's key packs the update id from bit 32,
        // the tile field from bit 16 and the fragment below, so its entry for the second chunk
        // ends in 1.
        EXPECT_EQ(lane.retransmitQueueLocked().at(0).key, 0u);
        EXPECT_EQ(lane.duplicateQueueLocked().at(1).key,
                  (uint64_t(1) << 32) | (uint64_t(KTableMarker) << 16) | 1);
        lane.retransmit(1, KTableMarker, KAllFragments);
        EXPECT_EQ(lane.retransmitQueueLocked().size(), 2u) << "already waiting";
    }
    // The 40 ms limit counts from when a copy left, so the queues have to drain for real before
    // the clock is moved. Pausing again afterwards keeps the next request's packets visible.
    lane.setPacerPaused(false);
    ASSERT_TRUE(waitLocked(lane, [&] { return lane.statsLocked().bytesQueued == 0; }));
    lane.setPacerPaused(true);
    std::lock_guard<std::mutex> lock(lane.mutex());
    TestClock::advanceMs(39);
    lane.retransmit(1, KTableMarker, KAllFragments);
    EXPECT_TRUE(lane.retransmitQueueLocked().empty()) << "39 ms after the last copy left";
    TestClock::advanceMs(1);
    lane.retransmit(1, KTableMarker, KAllFragments);
    EXPECT_EQ(lane.retransmitQueueLocked().size(), 2u);
}

TEST_F(DatagramLaneTest, BelowHalfRateARetransmissionGoesOnceAndAcknowledgementDropsIt) {
    connect();
    lane.setPacerPaused(true);
    // The first record is 3000 + 20 = 3020 bytes and is cut into three fragments of 1164, 1164 and
    // 692 bytes.
    ASSERT_TRUE(queueUpdate(1, {3000, 10}));
    std::lock_guard<std::mutex> lock(lane.mutex());
    // One below the rate from which a resent packet is sent twice. The duplicate queue therefore
    // stays empty, and the single copy carries the tracking key.
    lane.statsLocked().pacingRate = DatagramLane::KDuplicateRate - 1;
    lane.retransmit(1, 0, 1);
    lane.retransmit(1, 0, 1);
    lane.retransmit(1, KParityMarker, KAllFragments);  // parity is never resent
    ASSERT_EQ(lane.retransmitQueueLocked().size(), 1u);
    EXPECT_TRUE(lane.duplicateQueueLocked().empty());
    EXPECT_EQ(lane.retransmitQueueLocked().at(0).key, (uint64_t(1) << 32) | 1);
    lane.retransmit(1, 0, KAllFragments);
    // Fragment 1 is already waiting, so asking for the whole tile adds fragments 0 and 2 and
    // brings the queue to three.
    EXPECT_EQ(lane.retransmitQueueLocked().size(), 3u) << "the other two fragments of tile 0";
    lane.acknowledge(1);
    EXPECT_TRUE(lane.retransmitQueueLocked().empty());
    EXPECT_EQ(lane.statsLocked().bytesQueued, 0u);
    lane.retransmit(1, 0, 1);
    EXPECT_TRUE(lane.retransmitQueueLocked().empty()) << "acknowledged updates keep no packets";
}

TEST_F(DatagramLaneTest, RequestsFromTheClientCutTheRateAndResendThePackets) {
    connect();
    ASSERT_TRUE(queueUpdate(1, {2000}));
    // Entries (tile 0, fragment 1) and (tile 0, fragment 0).
    ASSERT_TRUE(client->send(makeDatagram(KRetransmit, KToken, 1, 0, 0, {0, 0, 1, 0, 0, 0, 0, 0})));
    // The record of 2020 bytes makes two fragments, so four means both were sent a second time.
    // Table, parity and end packets arrive in between, hence the type filter and the limit of 40
    // receives.
    int fragments = 0;
    for (int i = 0; i < 40 && fragments < 4; ++i) {
        const auto d = client->receive();
        if (d.size() > KHeaderBytes && d[5] == KTileFragment) ++fragments;
    }
    EXPECT_EQ(fragments, 4) << "the first transmissions and the resent copies";
    std::lock_guard<std::mutex> lock(lane.mutex());
    // One request datagram with two entries counts as a single loss, so the rate is cut once.
    EXPECT_EQ(lane.statsLocked().pacingRate, DatagramLane::KMaxRate * 7 / 10);
}

TEST_F(DatagramLaneTest, AcknowledgementAndCreditDatagramsReachTheLane) {
    connect();
    ASSERT_TRUE(queueUpdate(1, {100}));
    ASSERT_TRUE(queueUpdate(2, {100}));
    ASSERT_TRUE(client->send(makeDatagram(KAcknowledge, KToken, 1)));
    // Waiting for the acknowledgement before sending the credit keeps their effects apart: the
    // count reaches 1 through the first and 2 through the second.
    ASSERT_TRUE(waitLocked(lane, [&] { return lane.statsLocked().acknowledgements == 1; }));
    ASSERT_TRUE(client->send(makeDatagram(KCredit, KToken, 2)));
    ASSERT_TRUE(waitLocked(lane, [&] { return lane.windowLocked().empty(); }));
    std::lock_guard<std::mutex> lock(lane.mutex());
    EXPECT_EQ(lane.statsLocked().acknowledgements, 2u);
    EXPECT_EQ(lane.statsLocked().bytesInFlight, 0u);
}

// ---- Pacing ---------------------------------------------------------------------

TEST(DatagramPacing, SpacesBatchesByRateAndLimitsCatchUp) {
    // Works on the schedule alone, with times in nanoseconds passed in, so no lane, thread or
    // clock is involved. due() says when the next batch may go, and sent() moves the slot on by
    // the batch's cost.
    DatagramLane::Pacing pacing;
    pacing.nextSendAt = 1'000'000;
    EXPECT_EQ(pacing.due(1'000'000), 1'000'000);
    pacing.sent(2400, 12'000'000, false, true);  // 200 µs at 12 MB/s
    EXPECT_EQ(pacing.nextSendAt, 1'200'000);
    EXPECT_EQ(pacing.due(1'100'000), 1'200'000) << "early: wait for the slot";
    // Late while busy: at most 2 ms of backlog is made up.
    EXPECT_EQ(pacing.due(10'000'000), 10'000'000);
    // The slot was 8.8 ms behind and is pulled up to 2 ms before now. Keeping the whole backlog
    // would let a long delay end in a burst.
    EXPECT_EQ(pacing.nextSendAt, 8'000'000);
    pacing.sent(36, 12'000'000, true, false);  // an end of update: at least 1 ms
    // At this rate 36 bytes cost just 3 µs, so the 1 ms minimum after an end of update decides:
    // 8,000,000 + 1,000,000.
    EXPECT_EQ(pacing.nextSendAt, 9'000'000);
    // Late after idle: the schedule restarts at now.
    EXPECT_EQ(pacing.due(20'000'000), 20'000'000);
    EXPECT_EQ(pacing.nextSendAt, 20'000'000);
    pacing.sent(1, 10'000'000'000, false, false);
    // One byte at this rate costs 0.1 ns, which integer division would turn into 0, and the
    // schedule would then stand still.
    EXPECT_EQ(pacing.nextSendAt, 20'000'001) << "at least 1 ns";
}

TEST_F(DatagramLaneTest, PointerDatagramCarriesSequencePositionAndMark) {
    EXPECT_FALSE(lane.sendPointer(1, 2, 3, true)) << "not connected";
    connect();
    ASSERT_TRUE(lane.sendPointer(0x01020304, 0xFFFF, 17, true));
    const auto d = client->receive();
    // The 36-byte header and 9 bytes of payload: sequence in 4, two coordinates in 2 each, and the
    // mark in 1.
    ASSERT_EQ(d.size(), 45u);
    EXPECT_EQ(d[5], KPointer);
    EXPECT_EQ(loadLe64(&d[8]), KToken);
    for (size_t i = 16; i < 32; ++i)
        EXPECT_EQ(d[i], 0);
    EXPECT_EQ(loadLe16(&d[32]), 9);
    EXPECT_EQ(loadLe32(&d[36]), 0x01020304u);
    EXPECT_EQ(loadLe16(&d[40]), 0xFFFF);
    EXPECT_EQ(loadLe16(&d[42]), 17);
    EXPECT_EQ(d[44], 1);
}

TEST_F(DatagramLaneTest, ClearStopsTheLaneAndResetsIt) {
    connect();
    lane.setPacerPaused(true);
    ASSERT_TRUE(queueUpdate(1, {100}));
    {
        std::lock_guard<std::mutex> lock(lane.mutex());
        // Moves the rate off its maximum, since the check after clear() could not tell a reset
        // rate from an untouched one otherwise.
        lane.lossResponse();
    }
    lane.clear();
    EXPECT_FALSE(lane.connected());
    // -1 reports a stopped lane, as opposed to the 1 of a connected one.
    EXPECT_EQ(lane.waitConnectedFor(0), -1);
    std::lock_guard<std::mutex> lock(lane.mutex());
    EXPECT_EQ(lane.statsLocked().pacingRate, DatagramLane::KMaxRate);
    EXPECT_EQ(lane.statsLocked().bytesInFlight, 0u);
    EXPECT_TRUE(lane.windowLocked().empty());
    EXPECT_TRUE(lane.freshQueueLocked().empty());
}

}  // namespace
}  // namespace Tavro::testing
