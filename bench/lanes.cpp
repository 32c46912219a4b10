// Goodput of the tile lanes on loopback: one TCP main link alone, the TCP
// lanes, and the datagram lane with 0 %, 1 % and 5 % of its datagrams
// dropped by the receiving test client. Each iteration is one update of 64
// tiles of 1,000 bytes; up to four updates are in flight. Reported: payload
// bytes per second and the process's CPU time (engine side and test client
// together) per megabyte of payload.
#include "engine/link/LinkWriter.h"
#include "engine/protocol/DatagramLane.h"
#include "engine/protocol/LaneServer.h"
#include "engine/protocol/LaneSet.h"
#include "tests/support/LaneClient.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

using testing::LaneClient;

constexpr int KTiles = 64;
constexpr uint32_t KTileBytes = 1000;
// Each loop sends first and then waits for update sent - KInFlight, so the fifth send blocks until
// update 1 has arrived.
constexpr uint32_t KInFlight = 4;
// Both ends of a lane benchmark are given this one value; the plain main link does without it.
constexpr uint64_t KToken = 0x5EC0DE5EC0DE5EC0ULL;

// User plus system time of the whole process, so work done on other threads is included. Only the
// difference between two calls is meaningful.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The tiles of one update, pointing into one shared payload buffer.
class Updates {
public:
    // The fixed seed gives every run the same bytes. The top byte of the generator state is used
    // because the low bits of such a generator repeat after short periods.
    Updates() : mBytes(size_t(KTiles) * KTileBytes) {
        uint32_t x = 12345;
        for (uint8_t& b : mBytes) {
            x = x * 1103515245u + 12345u;
            b = uint8_t(x >> 24);
        }
        mTiles.resize(KTiles);
    }
    // Lays the tiles out in an 8 by 8 grid of 64-pixel steps: tile 10 lands at x 128, y 64. Only
    // the id differs between updates. The returned vector is overwritten by the next call, while
    // the payload pointers stay good as long as this object lives.
    const std::vector<LaneTile>& tiles(uint32_t id) {
        for (int i = 0; i < KTiles; ++i)
            mTiles[i] = LaneTile{id,
                                 uint16_t((i % 8) * 64),
                                 uint16_t((i / 8) * 64),
                                 64,
                                 64,
                                 21,
                                 KTileBytes,
                                 mBytes.data() + size_t(i) * KTileBytes};
        return mTiles;
    }
    static uint64_t payloadBytes() { return uint64_t(KTiles) * KTileBytes; }

private:
    std::vector<uint8_t> mBytes;
    std::vector<LaneTile> mTiles;
};

// Counts tile payload only, not headers: 1,000 updates are 64 MB, so 0.32 CPU seconds give 5 ms
// per MB. With no updates the counter is 0 rather than a division by zero.
void report(benchmark::State& state, uint64_t updates, double cpu) {
    const double megabytes = double(updates * Updates::payloadBytes()) / 1e6;
    state.SetBytesProcessed(int64_t(updates * Updates::payloadBytes()));
    state.counters["cpu_ms_per_MB"] = megabytes > 0 ? cpu * 1000.0 / megabytes : 0;
}

// A connected loopback TCP pair: {server side, client side}.
std::pair<int, int> tcpPair() {
    const int listener = openLaneListener(0);
    const uint16_t port = boundPort(listener);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // One thread can connect and then accept because the kernel completes the handshake in the
    // listener's backlog. Closing the listener afterwards leaves the accepted socket open.
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {server, client};
}

// The main link alone: the same records through one link writer.
void BM_MainLinkAlone(benchmark::State& state) {
    Updates updates;
    auto [serverFd, clientFd] = tcpPair();
    std::atomic<uint64_t> received{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::thread reader([&, fd = clientFd] {
        std::vector<uint8_t> buffer(1 << 16);
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            // The total grows before the lock is taken and the notify happens under it, so a
            // waiter either sees the new total in its check or is already asleep and gets woken.
            received += uint64_t(n);
            std::lock_guard<std::mutex> lock(mutex);
            changed.notify_all();
        }
    });
    // The reader counts raw stream bytes, so the target for one update has to include the tile
    // headers.
    const uint64_t perUpdate = Updates::payloadBytes() + uint64_t(KTiles) * LaneWire::KTileHeaderBytes;
    std::vector<uint8_t> headers(size_t(KTiles) * LaneWire::KTileHeaderBytes);
    std::vector<LinkWriter::Part> parts;
    // Waits for a running total since the start, not for a further amount, and has no timeout.
    auto waitFor = [&](uint64_t bytes) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return received.load() >= bytes; });
    };
    uint64_t sent = 0;
    {
        LinkWriter writer(serverFd);
        const double cpu0 = cpuSeconds();
        for (auto _ : state) {
            const auto& tiles = updates.tiles(uint32_t(++sent));
            parts.clear();
            for (int i = 0; i < KTiles; ++i) {
                LaneWire::writeTileHeader(headers.data() + size_t(i) * LaneWire::KTileHeaderBytes, tiles[i]);
                // Header and payload alternate, giving 128 parts per update.
                parts.push_back(
                    {headers.data() + size_t(i) * LaneWire::KTileHeaderBytes, LaneWire::KTileHeaderBytes});
                parts.push_back({tiles[i].data, tiles[i].size});
            }
            writer.submit(std::span<const LinkWriter::Part>(parts.data(), parts.size()));
            // The test also keeps the unsigned subtraction from wrapping during the first updates.
            if (sent > KInFlight) waitFor((sent - KInFlight) * perUpdate);
        }
        // Drains the last updates so that the CPU time covers receiving everything that is
        // reported as sent.
        waitFor(sent * perUpdate);
        report(state, sent, cpuSeconds() - cpu0);
    }
    ::shutdown(serverFd, SHUT_RDWR);
    // The shutdown ends the reader's recv loop. Joining before the closes keeps the descriptor
    // valid while the reader still uses it.
    reader.join();
    ::close(serverFd);
    ::close(clientFd);
}
BENCHMARK(BM_MainLinkAlone)->UseRealTime()->MinTime(1.0);

void BM_TcpLanes(benchmark::State& state) {
    const int laneCount = int(state.range(0));
    Updates updates;
    LaneServer server;
    LaneSet set;
    const uint16_t port = server.ensureListening(0);
    // Registered before the client connects, so that arriving lanes are handed to the set.
    server.expect(KToken, LanePeer{}, [&set](int fd, uint8_t index) { set.arrive(fd, index); });
    LaneClient client(10000);
    if (!client.openTcpLanes(port, KToken, laneCount) || set.waitForLanes(laneCount, 5000) != laneCount) {
        state.SkipWithError("lanes did not open");
        return;
    }
    server.withdraw(KToken);
    set.activate();
    uint32_t sent = 0, taken = 0;
    LaneClient::Update update;
    const double cpu0 = cpuSeconds();
    for (auto _ : state) {
        set.send(updates.tiles(++sent));
        // Taken advances only when more than KInFlight updates are outstanding, since the left
        // operand is tested first.
        if (sent - taken > KInFlight && !client.waitUpdate(++taken, KTiles, &update)) {
            state.SkipWithError("an update did not arrive");
            break;
        }
    }
    // Collects the remaining updates in order and gives up at the first one that fails to arrive.
    while (taken < sent && client.waitUpdate(++taken, KTiles, &update)) {
    }
    report(state, sent, cpuSeconds() - cpu0);
    set.clear();
    client.close();
}
BENCHMARK(BM_TcpLanes)->Arg(1)->Arg(4)->UseRealTime()->MinTime(1.0);

// Datagram lane; the argument is the dropped share in tenths of a percent.
void BM_DatagramLane(benchmark::State& state) {
    Updates updates;
    DatagramLane lane;
    const uint16_t port = lane.start(KToken);
    LaneClient client(10000);
    testing::LaneFaults faults;
    // An argument of 10 becomes 0.01, a loss of 1 %.
    faults.loss = double(state.range(0)) / 1000.0;
    faults.seed = 3;
    // The checks run in order and stop at the first failure; port 0 means the lane did not start.
    if (port == 0 || !client.openDatagram(port, KToken, faults) || lane.waitConnectedFor(2000) != 1) {
        state.SkipWithError("datagram lane did not open");
        return;
    }
    uint32_t sent = 0, taken = 0;
    uint64_t counter = 0;
    LaneClient::Update update;
    const double cpu0 = cpuSeconds();
    for (auto _ : state) {
        // The send budget lets at most three updates go unacknowledged.
        while (lane.sampleCongestion().queuedUnits > 2)
            lane.waitForRoom(0, 5);
        lane.send(updates.tiles(++sent), counter);
        if (sent - taken > KInFlight && !client.waitUpdate(++taken, KTiles, &update)) {
            state.SkipWithError("an update did not arrive");
            break;
        }
    }
    while (taken < sent && client.waitUpdate(++taken, KTiles, &update)) {
    }
    report(state, sent, cpuSeconds() - cpu0);
    // Read after the drain, so drops and repeat requests for the last updates are counted too.
    const LaneClient::Counters c = client.counters();
    state.counters["dropped"] = double(c.dropped);
    state.counters["requests"] = double(c.retransmitRequests);
    // Held while the statistics are read. Being declared after the lane, the lock is released
    // before the lane and its mutex are destroyed.
    std::lock_guard<std::mutex> lock(lane.mutex());
    state.counters["final_rate_MBps"] = double(lane.statsLocked().pacingRate) / 1e6;
}
BENCHMARK(BM_DatagramLane)->Arg(0)->Arg(10)->Arg(50)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace Tavro

BENCHMARK_MAIN();
