// The TCP lane set: tile records on a lane, the choice of lane by estimate
// and recent use, readiness, clearing, and the send budget's lane sample.
#include "engine/protocol/LaneSet.h"
#include "shared/ByteOrder.h"

#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tavro {
namespace {

using namespace Tavro::LaneWire;

// Figures a lane reports, by arrival position.
struct Figures {
    // Zero leaves the probe's incoming RTT as it is, so a lane without an entry in figures reports
    // no RTT of its own.
    int64_t rttUs = 0;
    int64_t window = 0;
    int64_t backlog = 0;
};

class LaneSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Lane figures come from the test instead of a real socket. The lambda looks them up at
        // each call, so a test may change figures after its lanes have arrived. The RTT is
        // assigned while the rest is added, because addCongestion sums the lanes into one sample.
        set.setProbe([this](LaneSet::Lane& lane, ILink::Congestion& c) {
            const Figures f = figures[lane.index];
            if (f.rttUs) c.rttUs = f.rttUs;
            c.congestionWindow += f.window;
            c.outstandingBytes += f.backlog;
            c.sendBufferBytes += 1000;
            c.deliveryRate += 500;
        });
    }
    void TearDown() override {
        // The probe reads figures, which is declared after set and so destroyed before it. The
        // lanes have to go here, while figures still exists.
        set.clear();
        for (int fd : peers)
            ::close(fd);
    }
    // A lane over a socket pair; the test reads the other end.
    int addLane(uint8_t index) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // The set takes over pair[0], and its clear() closes it. The test keeps only pair[1] and
        // closes that in TearDown.
        set.arrive(pair[0], index);
        peers.push_back(pair[1]);
        return pair[1];
    }
    std::vector<uint8_t> readBytes(int fd, size_t count) {
        std::vector<uint8_t> bytes(count);
        size_t got = 0;
        while (got < count) {
            pollfd entry{fd, POLLIN, 0};
            // A wait of more than 3 s, a closed peer or an error ends the loop, and the caller
            // gets only the bytes that came. Callers therefore check the size first.
            if (::poll(&entry, 1, 3000) <= 0) break;
            const ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        bytes.resize(got);
        return bytes;
    }
    std::vector<LaneTile> tiles(uint32_t id, const std::vector<size_t>& sizes) {
        // The tiles hold bare pointers into this member, so it outlives the returned vector. A
        // later call assigns the same size again, which keeps those pointers valid. Sizes must not
        // exceed 100000.
        payload.assign(100000, 0);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(i * 13);
        std::vector<LaneTile> out;
        // Every tile points at the start of the payload. The second field steps by 10 (0, 10, 20),
        // which tells the records apart on the wire.
        for (size_t i = 0; i < sizes.size(); ++i)
            out.push_back(LaneTile{id, uint16_t(10 * i), 7, 64, 32, 25, uint32_t(sizes[i]), payload.data()});
        return out;
    }

    LaneSet set;
    std::map<uint8_t, Figures> figures;
    std::vector<int> peers;
    std::vector<uint8_t> payload;
};

TEST_F(LaneSetTest, AnUpdateIsARunOfTileRecordsOnOneLane) {
    const int peer = addLane(0);
    set.activate();
    ASSERT_TRUE(set.send(tiles(9, {5, 0, 3})));
    // Three 20-byte headers plus 5 + 0 + 3 payload bytes make 68. The records start at 0, at 25
    // (20 + 5) and at 45 (25 + 20).
    const auto bytes = readBytes(peer, 3 * 20 + 8);
    ASSERT_EQ(bytes.size(), 68u);
    // Record 0: header then 5 payload bytes.
    EXPECT_EQ(loadLe32(&bytes[0]), 9u);
    EXPECT_EQ(loadLe16(&bytes[4]), 0);
    EXPECT_EQ(loadLe16(&bytes[6]), 7);
    EXPECT_EQ(loadLe16(&bytes[8]), 64);
    EXPECT_EQ(loadLe16(&bytes[10]), 32);
    EXPECT_EQ(int32_t(loadLe32(&bytes[12])), 25);
    EXPECT_EQ(loadLe32(&bytes[16]), 5u);
    EXPECT_TRUE(std::equal(bytes.begin() + 20, bytes.begin() + 25, payload.begin()));
    // Record 1: an empty payload is a 20-byte record.
    EXPECT_EQ(loadLe16(&bytes[25 + 4]), 10);
    EXPECT_EQ(loadLe32(&bytes[25 + 16]), 0u);
    // Record 2 follows at once.
    EXPECT_EQ(loadLe16(&bytes[45 + 4]), 20);
    EXPECT_EQ(loadLe32(&bytes[45 + 16]), 3u);
}

TEST_F(LaneSetTest, SmallUpdatesAlternateBetweenEqualLanes) {
    addLane(0);
    addLane(1);
    set.activate();
    std::vector<int> chosen;
    for (uint32_t id = 1; id <= 4; ++id) {
        ASSERT_TRUE(set.send(tiles(id, {100})));
        chosen.push_back(set.lastChosen());
    }
    // Neither lane has an entry in figures, so their estimates tie and the least recently used
    // lane wins each time.
    EXPECT_EQ(chosen, std::vector<int>({0, 1, 0, 1}));
    // Each placed update advances the counter by one; last use is judged by this count of updates,
    // not by a clock.
    EXPECT_EQ(set.useCounter(), 4u);
}

TEST_F(LaneSetTest, SmallUpdatesSkipLanesFarAboveTheBestEstimate) {
    figures[0] = {10'000, 32'768, 0};
    // The backlog is about six windows of 32'768 bytes. Plain alternation would give lane 1 the
    // second update, so three picks of lane 0 show that the estimate rules it out first.
    figures[1] = {10'000, 32'768, 200'000};  // a deep backlog: far slower
    addLane(0);
    addLane(1);
    set.activate();
    for (uint32_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE(set.send(tiles(id, {100})));
        EXPECT_EQ(set.lastChosen(), 0);
    }
}

TEST_F(LaneSetTest, ALargeUpdateGoesToTheSmallestEstimateWhateverItsLastUse) {
    figures[0] = {10'000, 65'536, 0};
    figures[1] = {10'000, 131'072, 0};  // twice the window: the smaller estimate
    addLane(0);
    addLane(1);
    set.activate();
    // Small updates: least recently used first, so lane 1 took the last one.
    std::vector<int> chosen;
    for (uint32_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE(set.send(tiles(id, {100})));
        chosen.push_back(set.lastChosen());
    }
    EXPECT_EQ(chosen, std::vector<int>({1, 0, 1}));
    // 100 bytes counts as small and 20'000 as large. Lane 0 is the least recently used now, so
    // picking lane 1 again shows that last use has no say for a large update.
    ASSERT_TRUE(set.send(tiles(4, {20'000})));
    EXPECT_EQ(set.lastChosen(), 1);
}

TEST_F(LaneSetTest, ALargeUpdateAvoidsLanesWhoseRttIsFarAboveTheBest) {
    figures[0] = {10'000, 16'384, 0};
    // 20'000 bytes exceed lane 0's window of 16'384 but barely touch lane 1's, so the estimate
    // alone would favour lane 1. The RTT limit has to be applied before the estimates are
    // compared.
    figures[1] = {40'000, 10'000'000, 0};  // tiny estimate, but 30 ms above the best RTT
    addLane(0);
    addLane(1);
    set.activate();
    ASSERT_TRUE(set.send(tiles(1, {20'000})));
    EXPECT_EQ(set.lastChosen(), 0);
}

TEST_F(LaneSetTest, WithoutALiveLaneNothingIsPlaced) {
    // Having nothing to place counts as success even without a lane; false is kept for tiles that
    // found no lane.
    EXPECT_TRUE(set.send({})) << "no tiles";
    EXPECT_FALSE(set.send(tiles(1, {10}))) << "no lanes";
    const int peer = addLane(0);
    ::close(peer);
    // The descriptor is already closed. Left in the list, TearDown would close the same number
    // again, which might belong to another file by then.
    peers.clear();
    // The writer fails on its first send to the closed peer.
    for (int i = 0; i < 200 && set.send(tiles(2, {10})); ++i)
        ::usleep(5000);
    // send() may still succeed until the failure is noticed, hence up to 200 tries 5 ms apart,
    // about 1 s. After that the dead lane must stay unusable.
    EXPECT_FALSE(set.send(tiles(3, {10})));
}

TEST_F(LaneSetTest, ReadyOnlyOnceActiveAndClearClosesTheLanes) {
    EXPECT_FALSE(set.ready());
    const int peer = addLane(2);
    EXPECT_EQ(set.count(), 1);
    // An arrived lane is counted at once but takes no part until activate() is called.
    EXPECT_FALSE(set.ready());
    EXPECT_EQ(set.activeCount(), 0);
    set.activate();
    EXPECT_TRUE(set.ready());
    EXPECT_EQ(set.activeCount(), 1);
    set.clear();
    EXPECT_FALSE(set.ready());
    EXPECT_EQ(set.count(), 0);
    // A closed socket makes its peer readable with zero bytes, so the read ends without waiting
    // out the poll.
    EXPECT_TRUE(readBytes(peer, 1).empty()) << "the lane's socket was closed";
}

TEST_F(LaneSetTest, TheBudgetSampleAddsEveryLane) {
    figures[0] = {12'000, 1000, 0};
    figures[1] = {30'000, 2000, 0};
    addLane(0);
    addLane(1);
    set.activate();
    ILink::Congestion sample;
    // The sample comes in with figures of its own. queuedBytes must survive untouched, and the RTT
    // gives way only to lanes with bytes in flight.
    sample.queuedBytes = 7;
    sample.rttUs = 5000;
    set.addCongestion(sample, 1'000'000);
    EXPECT_EQ(sample.queuedBytes, 7);
    // The probe adds 1000 for each of the two lanes; the delivery rate below is likewise 2 * 500.
    EXPECT_EQ(sample.sendBufferBytes, 2000);
    EXPECT_EQ(sample.congestionWindow, 3000);
    EXPECT_EQ(sample.deliveryRate, 1000);
    EXPECT_EQ(sample.rttUs, 5000) << "lanes without bytes in flight leave the RTT";
    // With no lane in flight there is no delay to report, which is -1 and not 0.
    EXPECT_EQ(sample.queueDelayUs, -1);

    figures[0].backlog = 100;
    figures[1].backlog = 100;
    set.addCongestion(sample, 2'000'000);
    EXPECT_EQ(sample.rttUs, 30'000) << "the largest RTT of the lanes with bytes in flight";
    EXPECT_EQ(sample.queueDelayUs, 0) << "first sample: the minimum itself";
    figures[1].rttUs = 45'000;
    ILink::Congestion next;
    set.addCongestion(next, 3'000'000);
    // Lane 1 rose from 30'000 to 45'000. The delay is that rise, not the distance from lane 0's
    // 12'000, which would give 33'000.
    EXPECT_EQ(next.queueDelayUs, 15'000);
}

}  // namespace
}  // namespace Tavro
