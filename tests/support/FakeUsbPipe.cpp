/*
 * Stands in for both ends of a USB link in memory, so that session code can be driven without a
 * device. Injected bytes queue in a receive buffer that read() drains through a cursor, while
 * write() stores the host's bytes or hands them to a sink. Pipe state sits under one non-recursive
 * mutex, so callbacks are copied under it and called after it is released. The free functions
 * build the tablet's frames and check the host's byte by byte, and the endpoint records what a
 * session delivers.
 */
#include "tests/support/FakeUsbPipe.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

namespace Tavro {

void FakeUsbPipe::setStartResult(bool ok) {
    std::lock_guard<std::mutex> lock(mMutex);
    mStartResult = ok;
}

void FakeUsbPipe::setWriteMode(WriteMode mode) {
    std::lock_guard<std::mutex> lock(mMutex);
    mWriteMode = mode;
}

void FakeUsbPipe::setWriteSink(Sink sink) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSink = std::move(sink);
}

void FakeUsbPipe::inject(const uint8_t* data, size_t size) {
    Callback cb;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The buffer is reset once the cursor has reached its end; unread bytes stay, and new ones
        // queue behind them.
        if (mRxPos == mRx.size()) {
            mRx.clear();
            mRxPos = 0;
        }
        mRx.insert(mRx.end(), data, data + size);
        cb = mReadyRead;
    }
    // Called with the mutex released, since a ready-read handler may call read() or
    // bytesAvailable(), which lock it again.
    if (cb) cb();
}

std::vector<uint8_t> FakeUsbPipe::takeWritten() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<uint8_t> out;
    out.swap(mWritten);
    return out;
}

size_t FakeUsbPipe::writeCalls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWriteCalls;
}

void FakeUsbPipe::closeFromDevice() {
    Callback cb;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Bytes already queued stay readable after the disconnect, and started() keeps its value.
        mConnected = false;
        cb = mDisconnected;
    }
    if (cb) cb();
}

void FakeUsbPipe::reconnect() {
    std::lock_guard<std::mutex> lock(mMutex);
    mConnected = true;
}

void FakeUsbPipe::raiseError(int code) {
    ErrorCallback cb;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        cb = mError;
    }
    if (cb) cb(code);
}

bool FakeUsbPipe::started() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStarted;
}

bool FakeUsbPipe::start() {
    std::lock_guard<std::mutex> lock(mMutex);
    // A refused start leaves both flags as they were.
    if (!mStartResult) return false;
    mStarted = mConnected = true;
    return true;
}

void FakeUsbPipe::stop() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Leaves mStarted set and calls no callback, so started() tells whether a start ever
    // succeeded, not whether the pipe is open.
    mConnected = false;
}

bool FakeUsbPipe::isConnected() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnected;
}

int64_t FakeUsbPipe::write(const uint8_t* data, int64_t size) {
    if (!data || size < 1) return 0;
    Sink sink;
    int64_t taken = size;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A refused write is neither counted nor stored.
        if (!mConnected || mWriteMode == WriteMode::Fail) return -1;
        // A one-byte write in Short mode takes 0 bytes, yet still counts as a call and still
        // reaches the sink.
        if (mWriteMode == WriteMode::Short) taken = size - 1;
        ++mWriteCalls;
        sink = mSink;
        if (!sink) mWritten.insert(mWritten.end(), data, data + taken);
    }
    if (sink) sink(data, size_t(taken));
    return taken;
}

int64_t FakeUsbPipe::bytesAvailable() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return int64_t(mRx.size() - mRxPos);
}

int64_t FakeUsbPipe::read(uint8_t* data, int64_t capacity) {
    if (!data || capacity < 1) return 0;
    std::lock_guard<std::mutex> lock(mMutex);
    // With 10 bytes queued, the cursor at 4 and a capacity of 8, this copies 6 and leaves the
    // cursor at 10, so the next inject() clears the buffer.
    const size_t n = std::min(size_t(capacity), mRx.size() - mRxPos);
    std::memcpy(data, mRx.data() + mRxPos, n);
    mRxPos += n;
    return int64_t(n);
}

void FakeUsbPipe::setReadyReadCb(Callback cb) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReadyRead = std::move(cb);
}

void FakeUsbPipe::setDisconnectedCb(Callback cb) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDisconnected = std::move(cb);
}

void FakeUsbPipe::setErrorCb(ErrorCallback cb) {
    std::lock_guard<std::mutex> lock(mMutex);
    mError = std::move(cb);
}

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::vector<uint8_t> tabletFrame(uint8_t type, const std::vector<uint8_t>& body,
                                 std::optional<uint64_t> sessionId, uint8_t reservedByte,
                                 uint16_t reservedWord) {
    // The length covers the session id as well as the body: 5 body bytes with an id give 13, sent
    // as 0D 00 00 00.
    const uint32_t length = uint32_t(body.size() + (sessionId ? 8 : 0));
    std::vector<uint8_t> f = {
        'T', 'V', 'R', '2', type, reservedByte, uint8_t(reservedWord), uint8_t(reservedWord >> 8)};
    for (int i = 0; i < 4; ++i)
        f.push_back(uint8_t(length >> (8 * i)));
    if (sessionId)
        for (int i = 0; i < 8; ++i)
            f.push_back(uint8_t(*sessionId >> (8 * i)));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::vector<uint8_t> tabletHelloBody(uint32_t caps, std::optional<uint64_t> sessionId,
                                     std::optional<size_t> length) {
    std::vector<uint8_t> b = {1, 0};
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(caps >> (8 * i)));
    b.push_back(0);
    if (sessionId)
        for (int i = 0; i < 8; ++i)
            b.push_back(uint8_t(*sessionId >> (8 * i)));
    // The full body is 7 bytes, or 15 with an id. A length of 10 cuts the id after 3 bytes; one of
    // 20 appends five zeros.
    if (length) b.resize(*length);
    return b;
}

std::vector<TabletFrame> parseHostFrames(const std::vector<uint8_t>& bytes) {
    static const uint8_t knownTypes[] = {0x01, 0x81, 0x02, 0x03, 0x83, 0x04};
    std::vector<TabletFrame> frames;
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 12) {
            ADD_FAILURE() << "host wrote a partial header at " << pos;
            break;
        }
        const uint8_t* h = bytes.data() + pos;
        // EXPECT failures don't stop the loop, so a frame with bad fields is still returned; only
        // a truncated one ends parsing.
        EXPECT_EQ(0, std::memcmp(h, "TVR2", 4)) << "at " << pos;
        TabletFrame f;
        f.type = h[4];
        f.reservedByte = h[5];
        f.reservedWord = uint16_t(h[6] | (h[7] << 8));
        const uint32_t length =
            uint32_t(h[8]) | (uint32_t(h[9]) << 8) | (uint32_t(h[10]) << 16) | (uint32_t(h[11]) << 24);
        EXPECT_EQ(0, f.reservedByte);
        EXPECT_EQ(0, f.reservedWord);
        EXPECT_LE(length, 8388608u);
        EXPECT_NE(std::end(knownTypes), std::find(std::begin(knownTypes), std::end(knownTypes), f.type))
            << "type " << int(f.type);
        // The header check above keeps this subtraction from wrapping below zero.
        if (bytes.size() - pos - 12 < length) {
            ADD_FAILURE() << "host wrote a partial frame at " << pos;
            break;
        }
        f.payload.assign(h + 12, h + 12 + length);
        frames.push_back(std::move(f));
        pos += 12 + length;
    }
    return frames;
}

FakeSessionEndpoint::~FakeSessionEndpoint() {
    if (mManager) mManager->abandonSession(this, mSlot);
}

void FakeSessionEndpoint::deliverSessionBytes(const uint8_t* data, size_t size) {
    // mSink is read without the mutex, so set it before deliveries begin.
    if (mSink) {
        mSink(data, size);
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mReceived.insert(mReceived.end(), data, data + size);
}

void FakeSessionEndpoint::reportSessionEnd() {
    // Counted before the flag is set, so whoever sees ended() true also sees at least one report.
    mEndReports.fetch_add(1);
    mEnded.store(true);
}

std::vector<uint8_t> FakeSessionEndpoint::received() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

}  // namespace Tavro
