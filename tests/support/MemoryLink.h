#pragma once
// An in-memory ILink for tests: output bytes collect in a byte vector, input
// bytes are fed by the test, and the queued-bytes figure is set by hand.

#include "engine/link/IBuffer.h"
#include "engine/link/ILink.h"
#include "engine/link/IStream.h"

#include <cstdint>
#include <vector>

namespace Tavro {

class MemoryLink;

// Output of a MemoryLink. Nothing is staged: every byte lands in the link's
// sent() vector at once, so bufferedBytes() is always 0.
class MemoryBuffer final : public IBuffer {
public:
    explicit MemoryBuffer(MemoryLink& link) : mLink(link) {}

    using IBuffer::operator<<;
    IBuffer& operator<<(unsigned char value) override;
    IBuffer& operator<<(signed char value) override;
    IBuffer& operator<<(unsigned short value) override;
    IBuffer& operator<<(short value) override;
    IBuffer& operator<<(unsigned int value) override;
    IBuffer& operator<<(int value) override;
    IBuffer& operator<<(unsigned long long value) override;
    IBuffer& operator<<(long long value) override;
    int writeRawData(const char* data, int count) override;
    void flush() override;
    long long bufferedBytes() const override { return 0; }
    long long length() const override;
    bool isConnected() const override;

private:
    void putInteger(uint64_t value, int width);

    MemoryLink& mLink;
};

// Input of a MemoryLink: reads the bytes fed with MemoryLink::feed(). A value
// that cannot be completed from the fed bytes reads as 0 and consumes nothing.
class MemoryStream final : public IStream {
public:
    explicit MemoryStream(MemoryLink& link) : mLink(link) {}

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

private:
    uint64_t takeInteger(int width);

    MemoryLink& mLink;
};

// Thread: one test thread; nothing is locked.
class MemoryLink final : public ILink {
    Q_OBJECT

public:
    explicit MemoryLink(QObject* parent = nullptr);
    ~MemoryLink() override;

    // --- test controls ---
    // Every byte written through output() or write(), in order.
    const std::vector<uint8_t>& sent() const { return mSent; }
    void clearSent() { mSent.clear(); }
    // Makes bytes available to read() and stream().
    void feed(const void* data, size_t count);
    // The queuedBytes figure of congestion(); each waitForBytesWritten call
    // lowers it by drainPerWait (not below 0).
    void setQueuedBytes(long long bytes) { mQueued = bytes; }
    void setDrainPerWait(long long bytes) { mDrainPerWait = bytes; }
    int waitForBytesWrittenCalls() const { return mWaitCalls; }
    // The takenBytes() figure: -1 (unknown) until set.
    void setTakenBytes(long long bytes) { mTaken = bytes; }
    // The offeredWindow() figure: -1 (unknown) until set.
    void setOfferedWindow(long long bytes) { mWindow = bytes; }
    int flushCalls() const { return mFlushCalls; }
    // Runs the installed callbacks as the transport would.
    void fireReadyRead();
    void fireDisconnected();
    void fireError(int code);
    bool hasReadyReadCb() const { return static_cast<bool>(mReadyReadCb); }
    bool hasDisconnectedCb() const { return static_cast<bool>(mDisconnectedCb); }
    bool hasErrorCb() const { return static_cast<bool>(mErrorCb); }

    // --- ILink ---
    int state() const override { return mState; }
    bool isConnected() const override { return mState == 1; }
    QString peerAddress() const override;
    long long bytesAvailable() const override;
    long long read(char* data, long long count) override;
    long long peek(char* data, long long count) override;
    QByteArray readAll() override;
    long long write(const char* data, long long count) override;
    Congestion congestion() const override;
    long long takenBytes() const override { return mTaken; }
    long long offeredWindow() const override { return mWindow; }
    void flush() override { ++mFlushCalls; }
    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int msecs) override;
    void close() override { mState = 0; }
    void abort() override;
    void configureForVnc() override {}
    IBuffer& output() override { return mOutput; }
    IStream& stream() override { return mStream; }
    void setLittleEndian(bool littleEndian) override { mLittleEndian = littleEndian; }
    bool isLittleEndian() const override { return mLittleEndian; }
    bool supportsEncryption() const override { return false; }
    bool upgradeToEncrypted() override { return false; }
    bool waitForEncrypted(int) override { return false; }
    void setReadyReadCb(Callback cb) override { mReadyReadCb = std::move(cb); }
    void setDisconnectedCb(Callback cb) override { mDisconnectedCb = std::move(cb); }
    void setErrorCb(ErrorCallback cb) override { mErrorCb = std::move(cb); }

private:
    friend class MemoryBuffer;
    friend class MemoryStream;

    void append(const void* data, size_t count);
    size_t unread() const { return mIncoming.size() - mReadPos; }

    MemoryBuffer mOutput;
    MemoryStream mStream;
    std::vector<uint8_t> mSent;
    std::vector<uint8_t> mIncoming;
    size_t mReadPos = 0;
    long long mQueued = 0;
    long long mDrainPerWait = 0;
    long long mTaken = -1;
    long long mWindow = -1;
    int mWaitCalls = 0;
    int mFlushCalls = 0;
    int mState = 1;
    bool mLittleEndian = false;
    Callback mReadyReadCb;
    Callback mDisconnectedCb;
    ErrorCallback mErrorCb;
};

}  // namespace Tavro
