// Seeded random traffic on the tile lanes over loopback: lane hellos to the
// lane listener, and datagrams to a session's datagram lane before and after
// its hello.
//
// A lane reaches a session exactly when its first nine bytes are a token the
// session waits for and an index, sent from the session's client; every
// other connection is closed, and the listener keeps serving. A datagram
// lane answers only its own client's hello, and once open keeps taking
// client messages and control datagrams whatever arrives in between, with
// its window, queues and rate within their bounds.
#include "engine/base/Global.h"
#include "engine/protocol/LaneServer.h"
#include "engine/protocol/LaneSet.h"
#include "shared/ByteOrder.h"
#include "tests/protocol/LaneTestSupport.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/FuzzSeed.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::testing {
namespace {

using namespace Tavro::LaneWire;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int KHelloTimeoutMs = 200;
constexpr auto KOutcomeWait = std::chrono::milliseconds(3000 + KHelloTimeoutMs);
constexpr const char* KClientAddress = "127.0.0.1";
constexpr const char* KStrangerAddress = "127.0.0.2";

// ---- lane hellos -------------------------------------------------------------------

// A TCP connection to port on 127.0.0.1 from the given local address; -1 on failure.
int connectFrom(uint16_t port, const char* local) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, local, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closed the connection (end of stream or reset); bytes
// it sent meanwhile are dropped.
bool closedByPeer(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    char scratch[64];
    const ssize_t n = ::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Lanes handed to the waiting sessions, by token, with a wait.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::multiset<std::pair<uint64_t, uint8_t>> lanes;  // token, index

    void note(uint64_t token, uint8_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        lanes.emplace(token, index);
        changed.notify_all();
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return lanes.size();
    }
    std::multiset<std::pair<uint64_t, uint8_t>> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(lanes, {});
    }
};

// One connection of a case: what it sends, from where, and whether it
// closes or stays open after sending.
struct Connection {
    Bytes bytes;
    const char* from = KClientAddress;
    bool closeAfter = false;
    std::vector<size_t> splits;  // sends end at these offsets
    int fd = -1;
    bool arrives = false;  // the lane reaches its session
};

TEST(LaneHelloFuzz, OnlyWholeHellosOfAwaitedTokensFromTheClientArriveAndTheListenerKeepsServing) {
    FuzzRun run("lane hellos");
    FuzzRandom r(run.seed());
    LaneServer server;
    server.helloTimeoutMs = KHelloTimeoutMs;
    const uint16_t port = server.ensureListening(0);
    ASSERT_NE(port, 0);
    LaneSet lanes;
    Arrivals arrivals;
    uint64_t delivered = 0;

    while (run.next()) {
        // The sessions waiting in this case: tokens, each for its client's
        // address or (a link without an address) for any.
        std::map<uint64_t, bool> awaited;  // token -> the client's address is known
        for (int i = 0, n = 1 + int(r.below(2)); i < n; ++i) {
            const uint64_t token = r.next() | 1;
            const bool known = r.chance(80);
            awaited[token] = known;
            server.expect(token, known ? LanePeer::fromString(KClientAddress) : LanePeer{},
                          [&arrivals, &lanes, token](int fd, uint8_t index) {
                              arrivals.note(token, index);
                              lanes.arrive(fd, index);
                          });
        }
        auto tokenAt = [&](size_t i) {
            auto it = awaited.begin();
            std::advance(it, long(i % awaited.size()));
            return it->first;
        };

        std::vector<Connection> connections;
        // Now and then a flood: more silent connections than the listener
        // keeps waiting for a hello, so that the oldest give way.
        const bool flood = r.chance(2);
        for (int i = 0,
                 n = flood ? int(LaneServer::KMaxPendingHellos) + 2 + int(r.below(6)) : int(r.below(6));
             i < n; ++i) {
            Connection c;
            Bytes hello(KHelloBytes);
            storeLe64(hello.data(), r.chance(60) ? tokenAt(r.below(4)) : r.next());
            hello[8] = uint8_t(r.chance(85) ? r.below(8) : r.byte());
            c.bytes = hello;
            if (r.chance(25)) r.mutate(c.bytes);
            if (flood) c.bytes.resize(r.below(KHelloBytes));
            c.from = r.chance(80) ? KClientAddress : KStrangerAddress;
            c.closeAfter = c.bytes.size() >= KHelloBytes ? r.chance(30) : r.chance(flood ? 10 : 90);
            connections.push_back(std::move(c));
        }
        // The probe: a whole hello of an awaited token from the client, last.
        Connection probe;
        probe.bytes.resize(KHelloBytes);
        storeLe64(probe.bytes.data(), tokenAt(r.below(2)));
        probe.bytes[8] = uint8_t(r.below(KMaxTcpLanes));
        connections.push_back(probe);

        for (Connection& c : connections) {
            if (c.bytes.size() >= KHelloBytes) {
                const auto it = awaited.find(loadLe64(c.bytes.data()));
                c.arrives = it != awaited.end() && (!it->second || std::string(c.from) == KClientAddress);
            }
            for (int k = 0, n = int(r.below(3)); k < n && !c.bytes.empty(); ++k)
                c.splits.push_back(1 + r.below(uint32_t(c.bytes.size())));
            std::sort(c.splits.begin(), c.splits.end());
            c.splits.push_back(c.bytes.size());
        }
        if (!flood)
            std::shuffle(connections.begin(), connections.end() - 1, std::mt19937(uint32_t(r.next())));

        size_t expectedArrivals = 0;
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            // A flood comes in groups the size of the listen backlog, paced,
            // so that the kernel does not drop connection requests (a
            // dropped one is retried only a second later).
            if (flood && i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            c.fd = connectFrom(port, c.from);
            ASSERT_GE(c.fd, 0) << "the listener refused a connection; " << run.where();
            size_t at = 0;
            for (size_t end : c.splits) {
                if (end > at) ::send(c.fd, c.bytes.data() + at, end - at, MSG_NOSIGNAL);
                at = end;
            }
            if (c.closeAfter) ::shutdown(c.fd, SHUT_WR);
            expectedArrivals += c.arrives ? 1 : 0;
        }

        // Every lane that may arrive does; every other connection is closed
        // by the server (those that arrive with an index beyond the lanes a
        // session takes are closed by the session's lane set).
        const auto deadline = Clock::now() + KOutcomeWait;
        std::vector<bool> closed(connections.size(), false);
        for (;;) {
            bool settled = arrivals.count() >= expectedArrivals;
            for (size_t i = 0; i < connections.size(); ++i) {
                if (!closed[i]) closed[i] = closedByPeer(connections[i].fd);
                if (!connections[i].arrives && !closed[i]) settled = false;
            }
            if (settled || Clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::multiset<std::pair<uint64_t, uint8_t>> expected;
        size_t usable = 0;
        for (size_t i = 0; i < connections.size(); ++i) {
            const Connection& c = connections[i];
            if (c.arrives) {
                expected.emplace(loadLe64(c.bytes.data()), c.bytes[8]);
                usable += c.bytes[8] < KMaxTcpLanes ? 1 : 0;
            } else {
                EXPECT_TRUE(closed[i])
                    << "connection " << i << " of " << connections.size() << " (" << c.bytes.size()
                    << " bytes from " << c.from << ") was left open; " << run.where();
            }
        }
        // A lane whose session has stopped waiting cannot arrive late.
        for (const auto& [token, known] : awaited)
            server.withdraw(token);
        const std::multiset<std::pair<uint64_t, uint8_t>> got = arrivals.take();
        ASSERT_EQ(got, expected) << "lanes that reached a session; " << run.where();
        ASSERT_EQ(lanes.count(), int(std::min<size_t>(usable, KMaxTcpLanes))) << run.where();
        delivered += got.size();

        lanes.clear();
        for (Connection& c : connections)
            ::close(c.fd);
        ASSERT_EQ(server.waitingCount(), 0u) << run.where();
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("[fuzz] %llu cases, %llu lanes delivered\n", (unsigned long long)run.cases(),
                (unsigned long long)delivered);
}

// ---- datagrams -----------------------------------------------------------------

// A datagram with a well-formed header for token.
Bytes datagram(uint8_t type, uint64_t token, uint32_t updateId, uint16_t tile, uint16_t index, uint16_t count,
               uint32_t length, const Bytes& payload) {
    Bytes out(KHeaderBytes + payload.size());
    Header h;
    h.type = type;
    h.token = token;
    h.updateId = updateId;
    h.tile = tile;
    h.tileCount = uint16_t(tile + 1);
    h.index = index;
    h.count = count;
    h.length = length;
    h.payloadLength = uint16_t(payload.size());
    writeHeader(out.data(), h);
    std::copy(payload.begin(), payload.end(), out.begin() + KHeaderBytes);
    return out;
}

// One microphone frame record: the 24-byte audio header, then the packet.
Bytes micFrame(uint32_t generation, uint32_t sequence, size_t packet) {
    Bytes f(24 + packet, 0x5A);
    storeLe32(f.data(), generation);
    storeLe32(f.data() + 4, sequence);
    std::fill(f.begin() + 8, f.begin() + 24, 0);
    storeLe16(f.data() + 16, uint16_t(packet));
    return f;
}

// The client-message payload: channel, record count, then tag, length and
// data per record.
Bytes clientMessages(uint8_t channel, const std::vector<std::pair<uint16_t, Bytes>>& records) {
    Bytes p{channel, uint8_t(records.size())};
    for (const auto& [tag, data] : records) {
        const size_t at = p.size();
        p.resize(at + 4);
        storeLe16(&p[at], tag);
        storeLe16(&p[at + 2], uint16_t(data.size()));
        p.insert(p.end(), data.begin(), data.end());
    }
    return p;
}

class DatagramLaneFuzz : public ::testing::Test {
protected:
    void SetUp() override {
        GVyMode = true;
        mic = &rig.hooks.mic;
        generation = mic->offer(rig.session.get(), 0).generation;
        ASSERT_EQ(mic->start(rig.session.get(), generation).state, Audio::KStateStarted);
        rig.session->datagramLane.setClientMessageHandler(
            [this](uint8_t channel, uint16_t tag, const uint8_t* data, size_t length) {
                rig.session->handleLaneClientMessage(channel, tag, data, length);
            });
    }

    // A new lane life: a fresh token, junk before the hello, then the
    // client's hello, which alone opens the lane.
    ::testing::AssertionResult openLane(FuzzRandom& r) {
        DatagramLane& lane = rig.session->datagramLane;
        lane.clear();
        token = r.next() | 1;
        const uint16_t port = lane.start(token, LanePeer::fromString(KClientAddress));
        if (port == 0) return ::testing::AssertionFailure() << "no datagram socket";
        client = std::make_unique<UdpPeer>(port, KClientAddress);
        stranger = std::make_unique<UdpPeer>(port, KStrangerAddress);
        for (int i = 0, n = int(r.below(8)); i < n; ++i) {
            const Bytes junk = r.bytes(r.below(40));
            if (r.chance(50)) {
                // The stranger may send anything, the right hello too.
                const uint8_t type = r.chance(50) ? uint8_t(KHello) : uint8_t(r.below(14));
                stranger->send(datagram(type, r.chance(70) ? token : r.next(), r.below(4), 0, 0, 0, 0, junk));
            } else {
                // The client only what opens no lane: a hello for another
                // token, or another type.
                const bool hello = r.chance(50);
                client->send(datagram(hello ? uint8_t(KHello) : uint8_t(2 + r.below(11)),
                                      hello ? token ^ (1ull << r.below(64)) : token, r.below(4), 0, 0, 0, 0,
                                      junk));
            }
        }
        // The hello may be lost like any datagram: it is sent again until answered.
        const Bytes hello = datagram(KHello, token, 0, 0, 0, 0, 0, {});
        for (int attempt = 0; attempt < 20; ++attempt) {
            client->send(hello);
            const Bytes reply = client->receive(100);
            if (reply.empty()) continue;
            Header h;
            if (!readHeader(reply.data(), reply.size(), token, &h) || h.type != KHelloReply)
                return ::testing::AssertionFailure()
                       << "the first datagram to the client is not the hello reply";
            if (stranger->pending()) return ::testing::AssertionFailure() << "the stranger got an answer";
            if (lane.waitConnectedFor(2000) != 1)
                return ::testing::AssertionFailure() << "the lane did not open";
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no answer to the client's hello";
    }

    // The probe: a microphone frame with a new sequence reaches the engine.
    ::testing::AssertionResult takesAFrame(uint32_t sequence) {
        const Bytes d = datagram(KClientMessages, token, 0, 0, 0, 0, 0,
                                 clientMessages(1, {{0, micFrame(generation, sequence, 10)}}));
        for (int attempt = 0; attempt < 20; ++attempt) {
            client->send(d);
            for (int i = 0; i < 100; ++i) {
                if (mic->lastFrame().sequence == sequence) return ::testing::AssertionSuccess();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                drainClient();
            }
        }
        return ::testing::AssertionFailure() << "the frame never reached the engine";
    }

    // Drops what the lane sent the client (tile datagrams, retransmissions).
    void drainClient() {
        while (client->pending())
            client->receive(0);
    }

    GlobalsGuard guard;
    SessionRig rig{true};
    RecordingMic* mic = nullptr;
    uint32_t generation = 0;
    uint64_t token = 0;
    std::unique_ptr<UdpPeer> client;
    std::unique_ptr<UdpPeer> stranger;
};

TEST_F(DatagramLaneFuzz, OnlyTheClientOpensTheLaneAndItKeepsServingWhateverArrives) {
    FuzzRun run("datagrams");
    FuzzRandom r(run.seed());
    DatagramLane& lane = rig.session->datagramLane;
    uint32_t updateId = 0;
    uint64_t queuedBytes = 0;
    int lives = 0;
    std::vector<Bytes> payloads;

    while (run.next()) {
        if (run.index() % 60 == 0) {
            ASSERT_TRUE(openLane(r)) << run.where();
            ++lives;
            queuedBytes = 0;
        }
        // The session queues an update now and then, so that acknowledgements,
        // credits and retransmission requests find frames in the window.
        if (r.chance(40)) {
            std::vector<LaneTile> tiles;
            payloads.assign(1 + r.below(6), Bytes{});
            ++updateId;
            for (size_t i = 0; i < payloads.size(); ++i) {
                payloads[i] = r.bytes(r.chance(20) ? r.below(5000) : r.below(400));
                tiles.push_back(LaneTile{updateId, uint16_t(i * 64), 0, 64, 64, 21,
                                         uint32_t(payloads[i].size()),
                                         payloads[i].empty() ? nullptr : payloads[i].data()});
            }
            uint64_t bytes = 0;
            if (lane.send(tiles, bytes)) queuedBytes += bytes;
        }

        for (int i = 0, n = 1 + int(r.below(8)); i < n; ++i) {
            static const uint8_t KTypes[] = {KAcknowledge,
                                             KAcknowledge,
                                             KRetransmit,
                                             KRetransmit,
                                             KCredit,
                                             KClientMessages,
                                             KClientMessages,
                                             KHello,
                                             KUnused,
                                             KHelloReply,
                                             KTileFragment,
                                             KParity,
                                             KEndOfUpdate,
                                             KTableChunk,
                                             KPointer,
                                             0,
                                             13};
            const uint8_t type = r.pick(KTypes);
            const uint32_t id = r.chance(80) ? updateId - r.below(10) : r.u32();
            Bytes payload;
            if (type == KClientMessages) {
                std::vector<std::pair<uint16_t, Bytes>> records;
                for (int k = 0, m = r.chance(90) ? 1 + int(r.below(2)) : int(r.below(4)); k < m; ++k)
                    records.emplace_back(
                        uint16_t(r.word()),
                        r.chance(60) ? micFrame(r.chance(80) ? generation : uint32_t(r.word()),
                                                uint32_t(r.below(1000)), 1 + r.below(r.chance(5) ? 1300 : 60))
                                     : r.bytes(r.below(64)));
                payload = clientMessages(r.chance(85) ? 1 : r.byte(), records);
            } else if (type == KRetransmit && r.chance(70)) {
                for (int k = 0, m = int(r.below(12)); k < m; ++k) {
                    payload.resize(payload.size() + 4);
                    storeLe16(&payload[payload.size() - 4], uint16_t(r.chance(80)   ? r.below(8)
                                                                     : r.chance(50) ? KTableMarker
                                                                                    : r.next()));
                    storeLe16(&payload[payload.size() - 2],
                              uint16_t(r.chance(70) ? r.below(6) : KAllFragments));
                }
            } else {
                payload = r.bytes(r.below(r.chance(10) ? 1164 : 40));
            }
            payload.resize(std::min(payload.size(), KMaxPayload));
            Bytes d = datagram(type, token, id, uint16_t(r.chance(80) ? r.below(8) : r.next()),
                               uint16_t(r.chance(70) ? r.below(6) : KAllFragments), uint16_t(r.word()),
                               uint32_t(r.word()), payload);
            if (r.chance(20)) r.mutate(d);
            if (r.chance(2)) d.resize(KMaxDatagram + 1 + r.below(8000), 0);
            (r.chance(90) ? client : stranger)->send(d);
        }

        ASSERT_TRUE(takesAFrame(0x80000000u + uint32_t(run.index()))) << run.where();
        ASSERT_TRUE(lane.connected()) << run.where();
        ASSERT_FALSE(lane.failed()) << run.where();
        {
            std::lock_guard<std::mutex> lock(lane.mutex());
            const DatagramLane::Stats& stats = lane.statsLocked();
            ASSERT_LE(lane.windowLocked().size(), DatagramLane::KWindowFrames) << run.where();
            ASSERT_GE(stats.pacingRate, DatagramLane::KMinRate) << run.where();
            ASSERT_LE(stats.pacingRate, DatagramLane::KMaxRate) << run.where();
            ASSERT_LE(stats.bytesInFlight, queuedBytes) << run.where();
        }
        drainClient();
        ASSERT_LT(run.caseElapsed(), std::chrono::milliseconds(2500)) << run.where();
    }
    std::printf("[fuzz] %llu cases over %d lane lives\n", (unsigned long long)run.cases(), lives);
}

}  // namespace
}  // namespace Tavro::testing
