#pragma once
// The client side of the tile lanes, for the engine's tests and benchmarks:
// opens the TCP lanes (one hello each) or the datagram lane (hello, reply),
// reads tile records from the TCP lanes, and reassembles datagram updates
// from their fragments with the tile table, recovering losses by parity and
// by retransmission requests, checking every record against the table's
// CRC-32, then acknowledging and crediting the update. Loss, duplication and
// reordering of arriving datagrams are injected here, on loopback.
//
// Thread: the test's thread calls the public methods; one reader thread per
// TCP lane and one for the datagram lane run inside.
#include "tests/support/TabletClient.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Tavro::testing {

// Faults applied to datagrams as they arrive (after the hello reply).
struct LaneFaults {
    double loss = 0;       // probability a datagram is dropped
    double duplicate = 0;  // probability it is handled twice
    double reorder = 0;    // probability it is held back behind the next one
    uint32_t seed = 1;
};

class LaneClient {
public:
    struct Tile {
        uint32_t updateId = 0;
        uint16_t x = 0, y = 0, width = 0, height = 0;
        int32_t encoding = 0;
        std::vector<uint8_t> payload;
    };
    struct Update {
        uint32_t id = 0;
        std::vector<Tile> tiles;     // in tile order
        bool checksumsMatch = true;  // datagram lane: every record matched its table CRC-32
    };
    using Faults = LaneFaults;
    struct Counters {
        uint64_t datagrams = 0;  // arrived, before fault injection
        uint64_t dropped = 0;    // dropped by injection
        uint64_t duplicated = 0;
        uint64_t reordered = 0;
        uint64_t parityRecovered = 0;  // data packets rebuilt from parity
        uint64_t retransmitRequests = 0;
        uint64_t checksumFailures = 0;
        uint64_t bytes = 0;  // datagram or record bytes received
    };
    struct PointerDatagram {
        uint32_t sequence = 0;
        uint16_t x = 0, y = 0;
        uint8_t clientOriginated = 0;
    };

    explicit LaneClient(int timeoutMs = 5000);
    ~LaneClient();
    LaneClient(const LaneClient&) = delete;
    LaneClient& operator=(const LaneClient&) = delete;

    // Opens what the offer names: its TCP lanes (count of them, or fewer
    // when tcpLanes is 1..8) or the datagram lane.
    bool open(const TabletClient::LaneOffer& offer, const Faults& faults = {}, int tcpLanes = 0);
    // count TCP lanes to 127.0.0.1:port, each saying hello with its index.
    bool openTcpLanes(uint16_t port, uint64_t token, int count);
    // One more TCP connection that sends the given bytes as its hello (any
    // length) and stays open; returns its descriptor, -1 on failure.
    int connectRawLane(uint16_t port, const std::vector<uint8_t>& hello);
    // The datagram lane: hello from 127.0.0.1 until the reply arrives.
    bool openDatagram(uint16_t port, uint64_t token, const Faults& faults = {});
    void close();

    // Waits until update id is complete: on the datagram lane all its tiles
    // per its tile table; on TCP lanes tileCount tiles of it (the count the
    // update mark announced). The update is removed from the client.
    bool waitUpdate(uint32_t id, size_t tileCount, Update* out);
    // Updates completed so far and not yet taken.
    size_t completedCount() const;

    // Datagram builders and raw sends on the datagram lane's socket.
    static std::vector<uint8_t> datagram(uint8_t type, uint64_t token, uint32_t updateId = 0,
                                         uint16_t tile = 0, uint16_t index = 0,
                                         const std::vector<uint8_t>& payload = {});
    bool sendDatagram(const std::vector<uint8_t>& bytes);
    // A type-11 datagram with the given records (tag, data) on channel.
    bool sendClientMessages(uint8_t channel,
                            const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& records);
    // Acknowledgements and credits are sent on completion unless switched off.
    void setAutoAcknowledge(bool on) { mAutoAck = on; }

    Counters counters() const;
    std::vector<PointerDatagram> pointers() const;
    // Waits until at least count pointer datagrams arrived.
    bool waitPointers(size_t count);
    uint64_t token() const { return mToken; }
    const std::string& error() const { return mError; }

private:
    struct Record {
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> have;  // per fragment
        uint32_t length = 0;
        uint16_t fragments = 0;
        uint16_t missing = 0;
        bool known = false;
    };
    struct Assembly {
        uint16_t tileCount = 0;
        bool counted = false;
        std::vector<Record> records;
        std::vector<uint8_t> table;
        std::vector<uint8_t> chunkHave;
        uint32_t tableLength = 0;
        bool tableDone = false;
        std::map<uint16_t, std::vector<uint8_t>> parity;  // by group start
        uint16_t dataPackets = 0;
        bool endSeen = false;
        int64_t lastActivityMs = 0;
        int64_t lastRequestMs = 0;
    };

    bool fail(const std::string& text);
    void tcpReader(int fd);
    void datagramReader();
    void handleDatagram(const uint8_t* data, size_t size);
    void handleLocked(const uint8_t* data, size_t size);
    void completeIfReady(uint32_t id, Assembly& a);
    bool recoverByParity(Assembly& a);
    void requestMissing(int64_t nowMs);
    void sendControl(uint8_t type, uint32_t updateId, uint16_t tile, uint16_t index,
                     const std::vector<uint8_t>& payload = {});

    int mTimeoutMs;
    std::string mError;
    uint64_t mToken = 0;
    mutable std::mutex mMutex;  // guards the state below
    std::condition_variable mChanged;
    std::map<uint32_t, Assembly> mAssemblies;
    std::map<uint32_t, Update> mCompleted;
    std::set<uint32_t> mDone;  // ids completed (taken or not)
    uint32_t mCredited = 0;
    bool mCreditStarted = false;
    std::map<uint32_t, std::vector<Tile>> mTcpTiles;
    std::vector<PointerDatagram> mPointers;
    Counters mCounters;
    Faults mFaults;
    std::mt19937 mRandom;
    std::vector<uint8_t> mHeld;  // a datagram held back for reordering
    std::atomic<bool> mAutoAck{true};
    std::atomic<bool> mStop{false};
    int mUdp = -1;
    std::vector<int> mTcp;
    std::vector<std::thread> mThreads;
};

}  // namespace Tavro::testing
