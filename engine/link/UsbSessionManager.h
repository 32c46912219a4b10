#pragma once
// Runs the USB session protocol on one accessory pipe: parses the framed
// stream, answers Hello with HelloAck, opens one session at a time with its
// own link, wraps the link's output into Data frames, keeps the session alive
// and ends it on silence, on a broken stream or on request.

#include "engine/link/ByteQueue.h"
#include "engine/link/UsbSession.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Tavro {

class IUsbPipe;

// What the manager needs of the link of one session. The USB link implements
// it; tests implement it in memory.
class UsbSessionEndpoint {
public:
    virtual ~UsbSessionEndpoint() = default;
    // Received session bytes. USB event thread, while the manager's mutex is
    // held: append, wake waiters, call the ready-read callback; never call
    // back into the manager.
    virtual void deliverSessionBytes(const uint8_t* data, size_t size) = 0;
    // Whether size more received bytes fit under the link's receive limit.
    // Asked under the manager's mutex before each delivery; false ends the
    // session as a protocol error and the bytes are dropped.
    virtual bool acceptsSessionBytes(size_t size) const {
        (void)size;
        return true;
    }
    // The session ended. Called under the slot's mutex from whichever thread
    // ends it; the first call marks the link disconnected, wakes its waiters
    // and calls its disconnected callback, later calls do nothing.
    virtual void reportSessionEnd() = 0;
};

// Shared state of one session, held by the manager (current session) and by
// the session's link. A new slot is made for every session.
struct UsbSessionSlot {
    std::mutex mutex;                    // guards link
    UsbSessionEndpoint* link = nullptr;  // not owning; cleared when the link goes away
};

// Always owned through a shared pointer: links hold shared pointers to it,
// pipe callbacks weak ones.
//
// Threads: the reader (pipe ready-read) runs on the USB event thread;
// writeSessionData() on the session thread writing to the link;
// keepAliveTick(), start(), stop() on the owner's (listener's) thread;
// finishSession() on any of them; abandonSession() on the thread that destroys
// or aborts a link. Lock order: mMutex, then a link's lock or a slot's mutex;
// mWriteMutex is never held together with mMutex.
class UsbSessionManager : public std::enable_shared_from_this<UsbSessionManager> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using LinkCallback = std::function<void(UsbSessionEndpoint*)>;
    using LinkFactory = std::function<UsbSessionEndpoint*(std::shared_ptr<UsbSessionManager>,
                                                          std::shared_ptr<UsbSessionSlot>)>;

    static constexpr size_t KRxReserve = 131072;           // receive queue capacity kept from the start
    static constexpr int64_t KProbeAfterNs = 5000999999;   // Hello or Ping due when more has passed
    static constexpr int64_t KSilenceNs = 30001000000;     // session ends when this much has passed
    static constexpr int64_t KStatsWindowNs = 1000000000;  // throughput log window (level 2)

    // An empty clock means the shared monotonic clock. No session until start().
    explicit UsbSessionManager(std::shared_ptr<IUsbPipe> pipe, Clock clock = {});
    // Runs stop().
    ~UsbSessionManager();

    UsbSessionManager(const UsbSessionManager&) = delete;
    UsbSessionManager& operator=(const UsbSessionManager&) = delete;

    // Set before start(); not locked. The factory makes the link of each new
    // session (the manager does not own it); without one sessions open with
    // no link and their Data is dropped. onSessionOpened and onSessionClosed
    // run without any manager lock, on the thread that opened or ended the
    // session; onPipeClosed on the USB event thread.
    void setLinkFactory(LinkFactory factory) { mMakeLink = std::move(factory); }
    void setOnSessionOpened(LinkCallback cb) { mOnSessionOpened = std::move(cb); }
    void setOnSessionClosed(LinkCallback cb) { mOnSessionClosed = std::move(cb); }
    void setOnPipeClosed(std::function<void()> cb) { mOnPipeClosed = std::move(cb); }

    // Installs the pipe callbacks, starts the pipe and sends the host Hello.
    // False when the pipe does not start or the Hello is not written whole.
    bool start();
    // Ends the session with a Goodbye (reason shutdown), removes the pipe
    // callbacks and resets all protocol state. Leaves the pipe running.
    void stop();
    // Ends the current session, if any; sends a Goodbye with the reason when
    // asked and the pipe is connected.
    void finishSession(UsbSession::Reason reason, bool sendGoodbye);
    // A link going away detaches from its session without any frame.
    void abandonSession(UsbSessionEndpoint* link, const std::shared_ptr<UsbSessionSlot>& slot);
    // Sends the bytes as Data of the open session (split into frames of at
    // most the payload limit); nothing without a pipe, an open session or a
    // positive size.
    void writeSessionData(const uint8_t* data, int64_t size);
    // Once a second: Hello while waiting, Ping to an open session whose
    // client pings, end of a silent session.
    void keepAliveTick();

    const std::shared_ptr<IUsbPipe>& pipe() const { return mPipe; }
    // 0 none, 1 opening (HelloAck being sent), 2 open.
    int32_t sessionState() const { return mSessionState.load(std::memory_order_acquire); }
    uint64_t sessionId() const { return mSessionId.load(std::memory_order_acquire); }
    uint32_t clientCaps() const { return mClientCaps.load(std::memory_order_acquire); }
    // Capacity of the receive queue, bytes (diagnostics and tests).
    size_t receiveBufferCapacity() const;

private:
    enum Action : int32_t { KNone = 0, KOpen = 1, KEndNormal = 2, KSupersede = 3, KDesync = 4, KOverrun = 5 };

    int64_t nowNs() const;
    void onReadyRead();
    void onPipeClosed();
    // Parses every complete frame it may under mMutex; returns with mMutex held.
    void parseLocked();
    void handleFrame(UsbSession::Type type, const uint8_t* payload, uint32_t length);
    // Applies the prefix rule; false when the frame must be dropped.
    bool stripPrefix(const uint8_t*& payload, uint32_t& length) const;
    void openSession();
    bool sendHostHello();
    // Writes one whole frame under mWriteMutex; true when the pipe took it all.
    bool writeFrame(const uint8_t* bytes, size_t size);
    void resetLocked();

    const std::shared_ptr<IUsbPipe> mPipe;
    const Clock mClock;

    mutable std::mutex mMutex;  // guards every field down to mLastProbeNs
    std::shared_ptr<UsbSessionSlot> mSlot;
    ByteQueue mRxQueue;
    int32_t mPendingAction = KNone;
    std::vector<uint8_t> mControlOut;      // Pong frames waiting to be written
    std::vector<uint8_t> mControlScratch;  // reader-thread copy of mControlOut, reused
    uint64_t mProposedSessionId = 0;
    bool mProposedPrefix = false;
    int64_t mLastRxNs = 0;
    int64_t mLastProbeNs = 0;

    std::mutex mWriteMutex;         // serialises frame writes; guards mTxFrame
    std::vector<uint8_t> mTxFrame;  // Data frame built here, reused

    std::atomic<int32_t> mSessionState{0};
    std::atomic<bool> mFramed{false};
    std::atomic<uint32_t> mClientCaps{0};
    std::atomic<uint64_t> mSessionId{0};
    std::atomic<bool> mPrefix{false};
    std::atomic<int64_t> mStatsStartNs{0};
    std::atomic<uint64_t> mTxBytes{0};
    std::atomic<uint64_t> mTxWrites{0};

    LinkFactory mMakeLink;
    LinkCallback mOnSessionOpened;
    LinkCallback mOnSessionClosed;
    std::function<void()> mOnPipeClosed;
};

}  // namespace Tavro
