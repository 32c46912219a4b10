// The lane server: listening port choice, lane hellos read concurrently with
// a time-out each, tokens and client addresses, and the lane configuration
// (VY_LANES, VY_DATAGRAM, the lane port, the tokens).
#include "engine/protocol/LaneConfig.h"
#include "engine/protocol/LaneServer.h"
#include "engine/protocol/LaneSet.h"
#include "shared/ByteOrder.h"
#include "tests/protocol/LaneTestSupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>

namespace Tavro::testing {
namespace {

using namespace Tavro::LaneWire;

// Compared with the server's log text, so a change of wording there has to be made here as well.
const std::string KNeverSaid = "[LaneServer] a connection never said who it was";
const std::string KNobody = "[LaneServer] a lane quoted a token nobody is waiting for";

// A TCP connection to port on 127.0.0.1 from the given local address.
int connectFrom(uint16_t port, const char* local = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, local, &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds once the connection is in the listen queue, possibly before the server has accepted
    // it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> hello(uint64_t token, uint8_t index) {
    // The token fills bytes 0 to 7, little-endian, and the lane index is byte 8.
    std::vector<uint8_t> h(KHelloBytes);
    storeLe64(h.data(), token);
    h[8] = index;
    return h;
}

bool sendBytes(int fd, const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send counts as failure.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// True when the server closed the connection within timeoutMs.
bool closedByServer(int fd, int timeoutMs = 3000) {
    pollfd entry{fd, POLLIN, 0};
    // A time-out or a poll error counts as "not closed".
    if (::poll(&entry, 1, timeoutMs) <= 0) return false;
    char byte = 0;
    // Zero is an orderly close and a negative result a reset; both count as closed. A byte of data
    // means that the server is still talking, so the answer is false.
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// Lanes that reached a session's handler, with a wait.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, uint8_t>> lanes;
    // The handler keeps each descriptor it is given, and the destructor closes them. These are the
    // server's ends; the client's ends are closed separately through track().
    LaneServer::ArrivalHandler handler() {
        return [this](int fd, uint8_t index) {
            std::lock_guard<std::mutex> lock(mutex);
            lanes.emplace_back(fd, index);
            changed.notify_all();
        };
    }
    bool waitFor(size_t count, int timeoutMs = 3000) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before sleeping and after each wake-up, so lanes that arrived
        // before the call count and a spurious wake-up does no harm.
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return lanes.size() >= count; });
    }
    ~Arrivals() {
        for (auto& lane : lanes)
            ::close(lane.first);
    }
};

class LaneServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.logTap = [this](const std::string& line) { log.add(line); };
    }
    void TearDown() override {
        for (int fd : fds)
            ::close(fd);
    }
    // Returns the descriptor so that it can wrap a call. TearDown closes whatever was tracked, so
    // a test that closes a descriptor itself must not track it.
    int track(int fd) {
        fds.push_back(fd);
        return fd;
    }
    // Declared before the server, so it outlives it: the log tap refers to this object until the
    // server is destroyed.
    LineLog log;
    LaneServer server;
    std::vector<int> fds;
};

// ---- Configuration --------------------------------------------------------------

TEST(LaneConfig, LaneCountFromVyLanes) {
    // Unset and empty give the default of 4. Other values are held between 1 and 8, so "-5"
    // becomes 1 and "12" becomes 8; text without a number also gives 1.
    const struct {
        const char* value;
        int expected;
    } cases[] = {{nullptr, 4}, {"", 4},  {"0", 1}, {"1", 1}, {"-5", 1},
                 {"abc", 1},   {"3", 3}, {"8", 8}, {"12", 8}};
    for (const auto& c : cases)
        EXPECT_EQ(laneCountFor(c.value), c.expected) << (c.value ? c.value : "unset");
}

TEST(LaneConfig, DatagramLaneUnlessVyDatagramStartsWithZero) {
    // Only the first character decides, which is why "0x" switches the lane off as well.
    EXPECT_FALSE(datagramLaneWantedFor("0"));
    EXPECT_FALSE(datagramLaneWantedFor("0x"));
    EXPECT_TRUE(datagramLaneWantedFor("1"));
    EXPECT_TRUE(datagramLaneWantedFor(""));
    EXPECT_TRUE(datagramLaneWantedFor(nullptr));
}

TEST(LaneConfig, LanePortIsTheServerPortPlusOne) {
    EXPECT_EQ(lanePortFor(5901), 5902);
    EXPECT_EQ(lanePortFor(65534), 65535);
    // 65535 + 1 does not fit a port number, so the result is 0, as it is for a server port of 0 or
    // below.
    EXPECT_EQ(lanePortFor(65535), 0);
    EXPECT_EQ(lanePortFor(0), 0);
    EXPECT_EQ(lanePortFor(-1), 0);
}

TEST(LaneConfig, OfferOfFourTcpLanesOnPort5902) {
    uint8_t offer[KOfferBytes];
    // 5902 is 0x170E, so its bytes go out as 0E 17, and the token likewise starts with its lowest
    // byte, 08.
    writeOffer(offer, 4, 5902, 0x0102030405060708ULL);
    const std::vector<uint8_t> expected = {0xFB, 0x04, 0x0E, 0x17, 0x08, 0x07,
                                           0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(offer, offer + KOfferBytes), expected);
}

TEST(LaneConfig, TokensAreNonZeroAndDoNotRepeat) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const uint64_t token = drawLaneToken();
        ASSERT_NE(token, 0u);
        seen.insert(token);
    }
    // The set drops duplicates, so a single repeated token would make it smaller than 2,000.
    EXPECT_EQ(seen.size(), 2000u);
}

// ---- Listening -------------------------------------------------------------------

TEST_F(LaneServerTest, TakenPortFallsBackToAnyFreePortWithAWarning) {
    uint16_t taken = 0;
    // Port 0 lets the system choose a free port, which this listener then occupies; no fixed port
    // number is needed to cause the clash.
    const int blocker = track(openLaneListener(0));
    ASSERT_GE(blocker, 0);
    taken = boundPort(blocker);
    const uint16_t port = server.ensureListening(taken);
    ASSERT_NE(port, 0);
    EXPECT_NE(port, taken);
    EXPECT_EQ(
        log.count("[LaneServer] port " + std::to_string(taken) +
                  " is taken; asking for any free port. A firewall that allows only the known lane port "
                  "will block the tiles."),
        1u);
    // Once listening, the requested port is ignored: 1234 returns the port already in use.
    EXPECT_EQ(server.ensureListening(1234), port) << "one listener serves every session";
    EXPECT_EQ(server.port(), port);
}

TEST_F(LaneServerTest, AnyPortIsAskedForDirectlyWithoutWarning) {
    ASSERT_NE(server.ensureListening(0), 0);
    EXPECT_EQ(log.size(), 0u);
}

// ---- Hellos ------------------------------------------------------------------------

TEST_F(LaneServerTest, ALaneReachesTheHandlerOfItsToken) {
    const uint16_t port = server.ensureListening(0);
    Arrivals arrivals;
    server.expect(77, LanePeer{}, arrivals.handler());
    const int fd = track(connectFrom(port));
    ASSERT_TRUE(sendBytes(fd, hello(77, 3)));
    ASSERT_TRUE(arrivals.waitFor(1));
    EXPECT_EQ(arrivals.lanes[0].second, 3);
}

TEST_F(LaneServerTest, AShortHelloThenCloseIsReported) {
    const uint16_t port = server.ensureListening(0);
    // Not tracked, because the test closes it itself to end the hello one byte early.
    const int fd = connectFrom(port);
    auto partial = hello(5, 0);
    partial.pop_back();
    ASSERT_TRUE(sendBytes(fd, partial));
    ::close(fd);
    EXPECT_TRUE(log.waitFor(KNeverSaid));
}

TEST_F(LaneServerTest, ASilentConnectionIsDroppedAfterTheTimeOut) {
    // Set before listening starts, so it applies to the connection below, and far shorter than the
    // 3,000 ms closedByServer waits.
    server.helloTimeoutMs = 150;
    const uint16_t port = server.ensureListening(0);
    const int fd = track(connectFrom(port));
    EXPECT_TRUE(closedByServer(fd));
    EXPECT_TRUE(log.waitFor(KNeverSaid));
}

// Idle connections wait out their own time-outs while a real client's lanes
// arrive at once.
TEST_F(LaneServerTest, IdleConnectionsDoNotHoldUpARealLane) {
    const uint16_t port = server.ensureListening(0);
    for (int i = 0; i < 12; ++i)
        track(connectFrom(port));  // within the listen backlog of 16
    Arrivals arrivals;
    server.expect(91, LanePeer{}, arrivals.handler());
    for (uint8_t i = 0; i < 4; ++i)
        ASSERT_TRUE(sendBytes(track(connectFrom(port)), hello(91, i)));
    // A server that read hellos one after another would first sit through twelve silent
    // connections. The 1,500 ms limit makes that fail.
    ASSERT_TRUE(arrivals.waitFor(4, 1500));
    EXPECT_EQ(log.count(KNeverSaid), 0u) << "the lanes arrived before any idle connection timed out";
}

TEST_F(LaneServerTest, UnknownAndWithdrawnTokensAreRefused) {
    const uint16_t port = server.ensureListening(0);
    Arrivals arrivals;
    server.expect(10, LanePeer{}, arrivals.handler());
    server.withdraw(10);
    EXPECT_EQ(server.waitingCount(), 0u);
    const int unknown = track(connectFrom(port));
    ASSERT_TRUE(sendBytes(unknown, hello(11, 0)));
    EXPECT_TRUE(closedByServer(unknown));
    const int withdrawn = track(connectFrom(port));
    ASSERT_TRUE(sendBytes(withdrawn, hello(10, 0)));
    EXPECT_TRUE(closedByServer(withdrawn));
    // Two lines are expected, one for the token that was never registered and one for the
    // withdrawn token.
    EXPECT_TRUE(log.waitFor(KNobody, 2));
    EXPECT_TRUE(arrivals.lanes.empty());
}

TEST_F(LaneServerTest, ALaneFromAnotherAddressThanTheClientsIsRefused) {
    const uint16_t port = server.ensureListening(0);
    Arrivals arrivals;
    server.expect(12, LanePeer::fromString("127.0.0.2"), arrivals.handler());
    const int stranger = track(connectFrom(port, "127.0.0.1"));
    ASSERT_TRUE(sendBytes(stranger, hello(12, 0)));
    EXPECT_TRUE(closedByServer(stranger));
    EXPECT_TRUE(log.waitFor(KNobody));
    // The refused stranger must not use up the token: the client at the right address can still
    // join with it. Index 1 shows that this is the lane that arrived.
    const int owner = track(connectFrom(port, "127.0.0.2"));
    ASSERT_TRUE(sendBytes(owner, hello(12, 1)));
    ASSERT_TRUE(arrivals.waitFor(1));
    EXPECT_EQ(arrivals.lanes[0].second, 1);
}

// ---- The lane set as the arrival handler -------------------------------------------

TEST_F(LaneServerTest, LaneIndexAbove7AndANinthLaneAreClosedWithoutMessage) {
    const uint16_t port = server.ensureListening(0);
    LaneSet set;
    server.expect(20, LanePeer{}, [&set](int fd, uint8_t index) { set.arrive(fd, index); });
    // Indexes run from 0 to 7, so 8 is the first one out of range.
    const int eight = track(connectFrom(port));
    ASSERT_TRUE(sendBytes(eight, hello(20, 8)));
    EXPECT_TRUE(closedByServer(eight));
    std::vector<int> lanes;
    for (uint8_t i = 0; i < 8; ++i) {
        lanes.push_back(track(connectFrom(port)));
        ASSERT_TRUE(sendBytes(lanes.back(), hello(20, i)));
    }
    // All eight must be in the set before the ninth connects, or that one could take a free place.
    EXPECT_EQ(set.waitForLanes(8, 3000), 8);
    const int ninth = track(connectFrom(port));
    // Index 0 is valid, so this lane is turned away because the set is full and not because of its
    // index.
    ASSERT_TRUE(sendBytes(ninth, hello(20, 0)));
    EXPECT_TRUE(closedByServer(ninth));
    EXPECT_EQ(set.count(), 8);
    EXPECT_EQ(log.size(), 0u);
    // Withdrawn before the set is cleared, since the handler refers to this local set. Clearing
    // then closes the server's ends, which the client sees on its first lane.
    server.withdraw(20);
    set.clear();
    EXPECT_TRUE(closedByServer(lanes[0]));
}

}  // namespace
}  // namespace Tavro::testing
