#pragma once
// A session's UDP tile lane ("recoverable datagrams"): answers the client's
// hello, paces the update datagrams to the client, keeps the last eight
// updates for retransmission, adapts its rate to acknowledgements and
// retransmission requests, and hands client messages that arrive on it to
// the session.
#include "engine/link/ILink.h"
#include "engine/protocol/LaneSockets.h"
#include "engine/protocol/LaneWire.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Tavro {

// Thread: start(), clear(), send() and the statistics on the session thread;
// the receiver thread runs acknowledge(), credit() and retransmit() under
// mutex(); the pacer thread sends; the server's pointer feed thread calls
// sendPointer(). Lock order: the server's pointer-sink mutex, then this
// lane's mutex.
class DatagramLane {
public:
    using Tile = LaneTile;
    // (channel, tag, data, length) of one client-message record; run on the
    // receiver thread without the lane's mutex.
    using ClientMessageHandler = std::function<void(uint8_t, uint16_t, const uint8_t*, size_t)>;
    using Clock = int64_t (*)();

    static constexpr uint64_t KMaxRate = 12'582'912;  // bytes per second
    static constexpr uint64_t KMinRate = 1'048'576;
    static constexpr uint64_t KDuplicateRate = 6'291'456;  // from here a retransmission goes twice
    static constexpr uint64_t KGrowthPerSecond = 4'194'304;
    static constexpr int64_t KCutSpacingNs = 150'000'000;
    static constexpr int64_t KQueueDelayCutUs = 150'001;
    static constexpr int64_t KResendSpacingNs = 40'000'000;
    static constexpr size_t KWindowFrames = 8;
    static constexpr size_t KMaxTiles = 65'533;

    // A packet of an update kept for retransmission; its bytes lie in the
    // update's store at offset, length bytes.
    struct Packet {
        uint16_t tile = 0;      // tile index, or the parity or tile-table marker
        uint16_t fragment = 0;  // fragment, parity group start or chunk index
        uint8_t type = 0;
        uint32_t sequence = 0;  // data-packet number; parity: group start; others 0
        uint32_t offset = 0;
        uint16_t length = 0;
    };
    // The datagrams of one update, reused from update to update. refs counts
    // the window frame and every queued or in-flight packet that uses it.
    struct Store {
        std::vector<uint8_t> bytes;
        std::vector<Packet> packets;  // data, then parity, then tile-table chunks
        uint32_t endOffset = 0;       // the end-of-update datagram
        int refs = 0;
    };
    struct Frame {
        uint32_t updateId = 0;
        int64_t queuedAt = 0;
        int64_t sentAt = 0;      // first end-of-update datagram left the pacer; 0 not yet
        uint64_t bytes = 0;      // every datagram byte of the first transmission
        Store* store = nullptr;  // null once acknowledged
        uint8_t acknowledged = 0;
    };
    struct QueuedPacket {
        uint32_t updateId = 0;
        Store* store = nullptr;
        uint32_t offset = 0;
        uint16_t length = 0;
        uint8_t firstTransmission = 0;
        uint8_t final = 0;  // an end-of-update datagram
        uint64_t key = 0;   // 0 = untracked
    };
    // A FIFO of queued packets that keeps its storage.
    class PacketQueue {
    public:
        bool empty() const { return mHead == mItems.size(); }
        size_t size() const { return mItems.size() - mHead; }
        const QueuedPacket& front() const { return mItems[mHead]; }
        const QueuedPacket& at(size_t i) const { return mItems[mHead + i]; }
        void push(const QueuedPacket& p) { mItems.push_back(p); }
        void pop();
        void clear() { mItems.clear(), mHead = 0; }
        // Removes every packet for which remove(packet) is true, in order.
        template <typename F>
        void removeIf(F remove);

    private:
        std::vector<QueuedPacket> mItems;
        size_t mHead = 0;
    };

    explicit DatagramLane(Clock clock = &monotonicNowNs);
    ~DatagramLane();
    DatagramLane(const DatagramLane&) = delete;
    DatagramLane& operator=(const DatagramLane&) = delete;

    // Opens the UDP socket for token and starts the receiver and pacer.
    // Only a hello from client's address connects the lane. Returns the bound
    // port, 0 when the socket cannot be set up (the lane stays stopped).
    uint16_t start(uint64_t token, const LanePeer& client = LanePeer{});
    // Stops both threads and resets the lane; the handler stays installed.
    void clear();
    // Installs the client-message handler; call while the lane is stopped
    // (before start()), as the receiver reads it without the mutex.
    void setClientMessageHandler(ClientMessageHandler handler);

    // Queues one update's tiles (all of one update id). byteCounter grows by
    // the datagram bytes of the first transmission. False, with nothing
    // queued, when the lane is not connected or the update cannot be cut.
    bool send(const std::vector<Tile>& tiles, uint64_t& byteCounter);
    // One send on the socket; see the .cpp for how errors count. Any thread.
    bool sendPacket(const uint8_t* data, size_t length);
    // The pointer feed's datagram (type 12): sent under the lane's mutex when
    // the lane is connected, not stopping and has a socket. False otherwise.
    bool sendPointer(uint32_t sequence, uint16_t x, uint16_t y, bool clientOriginated);

    // Receiver handlers; the caller holds mutex().
    void acknowledge(uint32_t updateId);
    void credit(uint32_t updateId);
    void retransmit(uint32_t updateId, uint16_t tile, uint16_t fragment);
    // The rate decrease of a retransmission request; the caller holds mutex().
    void lossResponse();

    bool connected() const { return mConnected.load(); }
    bool stopping() const { return mStopping.load(); }
    // The receiver has ended (fatal error): the lane cannot connect any more.
    bool failed() const { return mReceiverEnded.load(); }
    uint64_t token() const { return mToken; }
    uint64_t lostPackets() const { return mLostPackets.load(); }
    std::mutex& mutex() { return mMutex; }

    // Waits up to ms of real time for the lane to connect: 1 connected,
    // -1 it cannot any more (stopped, no socket, receiver ended), 0 not yet.
    int waitConnectedFor(int ms);
    // The path sample of the send budget, taken under the mutex; also keeps
    // the lane's delivery-rate sample.
    ILink::Congestion sampleCongestion();
    // Waits up to ms until the bytes in flight are below budget (0 when the
    // budget is under 2) or the lane stops.
    void waitForRoom(int64_t budget, int ms);

    // Statistics and state; read under mutex().
    struct Stats {
        uint64_t bytesInFlight = 0, bytesQueued = 0, bytesAcked = 0;
        int64_t lastRttUs = 0, minRttUs = 0, queueDelayUs = 0;
        uint64_t acknowledgements = 0;
        uint64_t pacingRate = KMaxRate;
        int64_t lastCutAt = 0, lastGrowthAt = 0;
    };
    const Stats& statsLocked() const { return mStats; }
    Stats& statsLocked() { return mStats; }
    const std::vector<Frame>& windowLocked() const { return mWindow; }
    const PacketQueue& freshQueueLocked() const { return mFresh; }
    const PacketQueue& retransmitQueueLocked() const { return mRetransmit; }
    const PacketQueue& duplicateQueueLocked() const { return mDuplicate; }
    // The bytes of a queued packet.
    static const uint8_t* bytesOf(const QueuedPacket& p) { return p.store->bytes.data() + p.offset; }
    // Holds the pacer (for tests that inspect the queues): while paused it
    // takes nothing from the queues.
    void setPacerPaused(bool paused);

    // The default clock: the shared monotonic clock, in the signed
    // nanoseconds the lane computes with.
    static int64_t monotonicNowNs();

    // The pacer's schedule: when the next batch may leave. Times in ns.
    struct Pacing {
        static constexpr int64_t KCatchUpNs = 2'000'000;   // backlog made up at most
        static constexpr int64_t KFinalGapNs = 1'000'000;  // spacing after an end of update
        int64_t nextSendAt = 0;
        bool busy = false;  // the previous batch left work queued behind it
        // The time to send a batch that is ready at now (sleep until then
        // when it lies ahead); drops catch-up beyond 2 ms and restarts the
        // schedule after idle time.
        int64_t due(int64_t now);
        // Moves the schedule past a batch of bytes sent at rate (bytes/s).
        void sent(uint64_t bytes, uint64_t rate, bool final, bool moreWork);
    };

private:
    void receiverLoop(LanePeer client);
    void pacerLoop();
    void handleClientMessages(const uint8_t* payload, size_t length);
    void handleControl(const LaneWire::Header& header, const uint8_t* payload);
    void decrease(uint64_t numerator, uint64_t denominator, int64_t now);
    Store* takeStore();
    void release(Store* store);
    void enqueue(PacketQueue& queue, const QueuedPacket& p);
    void queueFirst(Frame& frame, uint32_t offset, uint16_t length, bool final);
    bool cutUpdate(const std::vector<Tile>& tiles, Store& store);
    bool pendingKey(uint64_t key) const;
    void erasePendingKey(uint64_t key);
    int64_t resentAt(uint64_t key) const;  // -1 none

    Clock mClock;
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    std::vector<Frame> mWindow;  // oldest first, at most KWindowFrames
    PacketQueue mRetransmit, mDuplicate, mFresh;
    std::vector<uint64_t> mPendingKeys;                   // sorted
    std::vector<std::pair<uint64_t, int64_t>> mResentAt;  // sorted by key
    std::vector<std::unique_ptr<Store>> mStores;          // pool
    Stats mStats;
    // The send budget's delivery-rate sample, kept here under the mutex.
    int64_t mRateSampleAt = 0;
    uint64_t mRateSampleBytes = 0;
    int64_t mDeliveryRate = 0;
    ClientMessageHandler mHandler;  // set on the session thread before start()
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mReceiverEnded{false};
    std::atomic<uint64_t> mLostPackets{0};
    bool mPacerPaused = false;
    int mSocket = -1;
    uint64_t mToken = 0;
    std::thread mReceiver, mPacer;
};

template <typename F>
void DatagramLane::PacketQueue::removeIf(F remove) {
    size_t out = mHead;
    for (size_t i = mHead; i < mItems.size(); ++i) {
        if (!remove(mItems[i])) mItems[out++] = mItems[i];
    }
    mItems.resize(out);
    if (mHead == mItems.size()) clear();
}

}  // namespace Tavro
