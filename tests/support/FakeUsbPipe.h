#pragma once
// An in-memory accessory pipe for tests and benchmarks, with the tablet's side
// of the session framing written independently of the engine's framing code:
// frame builders, a parser of what the host wrote, and an in-memory session
// endpoint.

#include "engine/link/IUsbPipe.h"
#include "engine/link/UsbSessionManager.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace Tavro {

// Threads: inject() plays the USB event thread (the ready-read callback runs
// on the caller's thread); write() runs on whichever thread writes; all state
// is under one mutex, callbacks are called outside it.
class FakeUsbPipe : public IUsbPipe {
public:
    enum class WriteMode { Whole, Short, Fail };
    using Sink = std::function<void(const uint8_t*, size_t)>;

    // What start() answers.
    void setStartResult(bool ok);
    // How later writes behave: taken whole, one byte short, or -1.
    void setWriteMode(WriteMode mode);
    // With a sink every accepted write goes to it (on the writing thread,
    // outside the pipe's lock) instead of being stored.
    void setWriteSink(Sink sink);

    // Queues bytes as received and calls the ready-read callback.
    void inject(const uint8_t* data, size_t size);
    void inject(const std::vector<uint8_t>& bytes) { inject(bytes.data(), bytes.size()); }
    // Bytes written by the host since the last take.
    std::vector<uint8_t> takeWritten();
    // Number of write calls that were accepted.
    size_t writeCalls() const;
    // The device went away: not connected, disconnected callback.
    void closeFromDevice();
    // Connected again (a test's stand-in for a new pipe generation).
    void reconnect();
    // Calls the error callback with the code.
    void raiseError(int code);
    bool started() const;

    bool start() override;
    void stop() override;
    bool isConnected() const override;
    int64_t write(const uint8_t* data, int64_t size) override;
    int64_t bytesAvailable() const override;
    int64_t read(uint8_t* data, int64_t capacity) override;
    int64_t bytesToWrite() const override { return 0; }
    int64_t writeCapacity() const override { return 4194304; }
    bool waitForBytesWritten(int) override { return true; }
    void setReadyReadCb(Callback cb) override;
    void setDisconnectedCb(Callback cb) override;
    void setErrorCb(ErrorCallback cb) override;

private:
    mutable std::mutex mMutex;  // guards everything below
    bool mStartResult = true;
    bool mStarted = false;
    bool mConnected = false;
    WriteMode mWriteMode = WriteMode::Whole;
    Sink mSink;
    std::vector<uint8_t> mRx;
    size_t mRxPos = 0;
    std::vector<uint8_t> mWritten;
    size_t mWriteCalls = 0;
    Callback mReadyRead;
    Callback mDisconnected;
    ErrorCallback mError;
};

// One frame as the tablet sees it.
struct TabletFrame {
    uint8_t type = 0;
    uint8_t reservedByte = 0;
    uint16_t reservedWord = 0;
    std::vector<uint8_t> payload;
};

// A client frame: magic, type, reserved fields, little-endian length, then
// the session id (when given) and the body.
std::vector<uint8_t> tabletFrame(uint8_t type, const std::vector<uint8_t>& body,
                                 std::optional<uint64_t> sessionId = std::nullopt, uint8_t reservedByte = 0,
                                 uint16_t reservedWord = 0);
// A client Hello body: version 1, caps, helloByte 0, then the session id when
// given; trimmed to `length` bytes when that is set.
std::vector<uint8_t> tabletHelloBody(uint32_t caps, std::optional<uint64_t> sessionId,
                                     std::optional<size_t> length = std::nullopt);
// Splits what the host wrote into frames. Fails the running test on any
// malformed frame and on trailing bytes.
std::vector<TabletFrame> parseHostFrames(const std::vector<uint8_t>& bytes);
uint64_t le64(const uint8_t* p);

// An in-memory session link: stores or forwards received bytes and counts
// the session-end reports.
class FakeSessionEndpoint : public UsbSessionEndpoint {
public:
    using Sink = std::function<void(const uint8_t*, size_t)>;

    explicit FakeSessionEndpoint(std::shared_ptr<UsbSessionManager> manager = {},
                                 std::shared_ptr<UsbSessionSlot> slot = {})
        : mManager(std::move(manager)), mSlot(std::move(slot)) {}
    // Detaches from the manager as a link going away does.
    ~FakeSessionEndpoint() override;

    void setSink(Sink sink) { mSink = std::move(sink); }
    void deliverSessionBytes(const uint8_t* data, size_t size) override;
    void reportSessionEnd() override;

    std::vector<uint8_t> received() const;
    int endReports() const { return mEndReports.load(); }
    bool ended() const { return mEnded.load(); }

private:
    std::shared_ptr<UsbSessionManager> mManager;
    std::shared_ptr<UsbSessionSlot> mSlot;
    Sink mSink;
    mutable std::mutex mMutex;  // guards mReceived
    std::vector<uint8_t> mReceived;
    std::atomic<int> mEndReports{0};
    std::atomic<bool> mEnded{false};
};

}  // namespace Tavro
