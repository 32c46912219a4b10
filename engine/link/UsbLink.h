#pragma once
// The link of one USB session: received Data bytes wait in a bounded receive
// queue; everything written leaves as Data frames of the session, staged in a
// 102,400-byte area first.

#include "engine/link/ByteQueue.h"
#include "engine/link/IBuffer.h"
#include "engine/link/ILink.h"
#include "engine/link/IStream.h"
#include "engine/link/UsbSessionManager.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Tavro {

class UsbLink;

// Typed output of a USB link. Thread: the thread that writes to the link (the
// session thread); not locked.
class UsbLinkBuffer final : public IBuffer {
public:
    static constexpr size_t KStageBytes = 102400;  // staging area, one Data frame when full

    explicit UsbLinkBuffer(UsbLink* link);
    ~UsbLinkBuffer() override;

    using IBuffer::operator<<;
    IBuffer& operator<<(unsigned char value) override;
    IBuffer& operator<<(signed char value) override;
    IBuffer& operator<<(unsigned short value) override;
    IBuffer& operator<<(short value) override;
    IBuffer& operator<<(unsigned int value) override;
    IBuffer& operator<<(int value) override;
    IBuffer& operator<<(unsigned long long value) override;
    IBuffer& operator<<(long long value) override;

    // Copies in runs, handing the area on whenever it is full before more is
    // copied. Returns count, 0 for a count below 1.
    int writeRawData(const char* data, int count) override;
    // One Data frame of the staged bytes while the session is open; dropped
    // once it ended. Without a manager (after abort) the bytes stay staged.
    void flush() override;
    long long bufferedBytes() const override { return static_cast<long long>(mStaged); }
    long long length() const override { return static_cast<long long>(mStaged + mSent); }
    // A manager is attached and the link's session is still open.
    bool isConnected() const override;

    void setManager(UsbSessionManager* manager) { mManager = manager; }
    UsbSessionManager* manager() const { return mManager; }
    void setLittleEndian(bool littleEndian) { mLittleEndian = littleEndian; }
    bool isLittleEndian() const { return mLittleEndian; }

private:
    void putInteger(uint64_t value, int width);
    // The area is full: hand it on (or drop it) so that it is empty again.
    void makeRoom();

    UsbLink* const mLink;                   // owner
    UsbSessionManager* mManager = nullptr;  // not owned; cleared by abort and destruction
    std::vector<uint8_t> mStage;            // KStageBytes, allocated and zeroed once
    size_t mStaged = 0;                     // bytes of mStage in use
    uint64_t mSent = 0;                     // bytes handed to the manager (or dropped) so far
    bool mLittleEndian = false;
};

// Typed input of a USB link: reads fixed-width values from the receive queue
// without waiting; bytes that are not there read as zero. Thread: the
// session thread.
class UsbLinkStream final : public IStream {
public:
    explicit UsbLinkStream(UsbLink* link) : mLink(link) {}
    ~UsbLinkStream() override;

    using IStream::operator>>;
    IStream& operator>>(unsigned char& value) override;
    IStream& operator>>(signed char& value) override;
    IStream& operator>>(unsigned short& value) override;
    IStream& operator>>(short& value) override;
    IStream& operator>>(unsigned int& value) override;
    IStream& operator>>(int& value) override;
    IStream& operator>>(unsigned long long& value) override;
    IStream& operator>>(long long& value) override;

    int readRawData(char* data, int count) override;
    int skipRawData(int count) override;

    void setLittleEndian(bool littleEndian) { mLittleEndian = littleEndian; }

private:
    uint64_t readInteger(int width);

    UsbLink* const mLink;  // owner
    bool mLittleEndian = false;
};

// Threads: created by the session manager on the USB event thread; every
// ILink operation then runs on the session thread. deliverSessionBytes and
// acceptsSessionBytes run on the USB event thread under the manager's mutex,
// reportSessionEnd on whichever thread ends the session (under the slot's
// mutex). The ready-read callback runs on the USB event thread, the
// disconnected callback on the thread that ended the session. The link has no
// parent, signals, slots or timers; the default adoptThread leaves it as is.
class UsbLink final : public ILink, public UsbSessionEndpoint {
    Q_OBJECT

public:
    static constexpr size_t KRxReserve = 65536;  // receive queue capacity kept from the start
    // Received bytes the session may leave unread, bytes: two of the largest
    // client messages. A peer that sends more than this ahead of the reader
    // has its session ended as a protocol error.
    static constexpr size_t KRxLimit = 16u * 1024 * 1024;

    // The parent is ignored: the link never has one.
    UsbLink(std::shared_ptr<UsbSessionManager> manager, std::shared_ptr<UsbSessionSlot> slot,
            QObject* parent = nullptr);
    // Disconnects, detaches from the manager without any frame, wakes waiters.
    ~UsbLink() override;

    int state() const override;
    bool isConnected() const override;
    QString peerAddress() const override;
    long long bytesAvailable() const override;
    long long read(char* data, long long count) override;
    long long peek(char* data, long long count) override;
    QByteArray readAll() override;
    // -1 without a manager or when not connected; otherwise stages and flushes.
    long long write(const char* data, long long count) override;
    Congestion congestion() const override;
    void flush() override;
    // True when bytes are queued; false at the deadline or once disconnected
    // with nothing queued. A negative time-out checks once.
    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int msecs) override;
    // Disconnects the link only; the session stays open at the manager.
    void close() override;
    // Disconnects and detaches from the manager at once.
    void abort() override;
    void configureForVnc() override {}
    IBuffer& output() override { return mOutput; }
    IStream& stream() override { return mInput; }
    void setLittleEndian(bool littleEndian) override;
    bool isLittleEndian() const override { return mOutput.isLittleEndian(); }
    bool supportsEncryption() const override { return false; }
    bool upgradeToEncrypted() override { return false; }
    bool waitForEncrypted(int) override { return false; }
    void setReadyReadCb(Callback cb) override;
    void setDisconnectedCb(Callback cb) override;
    // Stored only: every end of a USB session is reported as a disconnection.
    void setErrorCb(ErrorCallback cb) override;

    // UsbSessionEndpoint, called by the manager.
    bool acceptsSessionBytes(size_t size) const override;
    void deliverSessionBytes(const uint8_t* data, size_t size) override;
    void reportSessionEnd() override;

    // The session is open at the manager and was not reported ended.
    bool sessionOpen() const;
    // The manager reported the end of the session.
    bool endReported() const { return mEndReported.load(std::memory_order_acquire); }

private:
    void detach();

    std::shared_ptr<UsbSessionManager> mManager;  // released by abort and destruction
    std::shared_ptr<UsbSessionSlot> mSlot;
    UsbLinkStream mInput;
    UsbLinkBuffer mOutput;

    mutable std::mutex mMutex;                // guards mRxQueue and the three callbacks
    std::condition_variable mReadyCondition;  // bytes arrived, or the link disconnected
    ByteQueue mRxQueue;
    Callback mReadyReadCb;
    Callback mDisconnectedCb;
    ErrorCallback mErrorCb;

    std::atomic<bool> mConnected{true};
    std::atomic<bool> mEndReported{false};
};

}  // namespace Tavro
