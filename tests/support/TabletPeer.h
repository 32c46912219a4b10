#pragma once
// The application on a simulated tablet: speaks the session framing with the
// host over the simulated bulk endpoints, written independently of the
// engine's framing code.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace Tavro {

class SimulatedTablet;

// The tablet application: speaks the session framing with the host over a
// SimulatedTablet (installs itself as its host data sink). Answers Ping with
// Pong; hands Data payloads (session id removed) to its data sink.
//
// Threads: frames from the host are parsed on the event thread; the send
// calls may run on any thread.
class TabletPeer {
public:
    static constexpr uint32_t KCaps = 3;  // ping and session-id prefix
    using Sink = std::function<void(const uint8_t* data, size_t size)>;

    explicit TabletPeer(SimulatedTablet& sim, uint64_t sessionId = 0x0102030405060708ull);
    ~TabletPeer();

    // Hello with version 1, the caps and the session id; prefix in force
    // when caps carry bit 1.
    void sendHello(uint32_t caps = KCaps);
    // One Data frame (payload at most 8 MiB).
    void sendData(const uint8_t* data, size_t size);
    void sendGoodbye(uint8_t reason);
    void sendPing(uint64_t value);
    // Data from the host, on the event thread.
    void setDataSink(Sink sink);

    // Counts of frames received from the host by type.
    int framesOfType(uint8_t type) const;
    bool waitForFrames(uint8_t type, int count, int timeoutMs) const;
    // Host frames that did not parse (bad magic, reserved word, length).
    int badFrames() const { return mBad.load(); }
    uint64_t dataBytes() const { return mDataBytes.load(); }
    uint8_t lastGoodbyeReason() const { return mGoodbyeReason.load(); }

private:
    void onHostBytes(const uint8_t* data, size_t size);
    void handleFrame(uint8_t type, const uint8_t* payload, size_t length);
    void sendFrame(uint8_t type, const uint8_t* body, size_t size, bool prefixed);

    SimulatedTablet& mSim;
    const uint64_t mSessionId;
    std::atomic<bool> mPrefixed{false};
    std::mutex mSendMutex;  // keeps frames whole on the way out
    std::vector<uint8_t> mOut;
    std::vector<uint8_t> mIn;  // event thread only: unparsed host bytes
    size_t mInPos = 0;
    Sink mDataSink;
    mutable std::mutex mCountMutex;  // guards mCounts
    mutable std::condition_variable mCountCondition;
    int mCounts[256] = {};
    std::atomic<int> mBad{0};
    std::atomic<uint64_t> mDataBytes{0};
    std::atomic<uint8_t> mGoodbyeReason{0xFF};
};

}  // namespace Tavro
