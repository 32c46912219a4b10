/*
 * Collects typed and raw output in one fixed staging area and hands it on, in order, to the
 * writer, or to the socket object while no writer is attached. The integer operators and
 * writeRawData() both fill mStage, which handOn() empties when it is full or flushed; writeBulk()
 * may send a large block past that copy. Before a hand-on the unsent output is held against a
 * limit, and a peer that does not take enough in time is given up, after which further output is
 * dropped. mStaged and mHandedOn together give the reported length.
 */
#include "engine/link/TcpLinkBuffer.h"

#include "engine/link/LinkWriter.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include <algorithm>
#include <cstring>

namespace Tavro {

TcpLinkBuffer::TcpLinkBuffer() : mStage(KStageBytes, 0) {}

TcpLinkBuffer::~TcpLinkBuffer() = default;

void TcpLinkBuffer::putInteger(uint64_t value, int width) {
    // One byte at a time so that a full area is handed on between any two
    // bytes of the value.
    for (int i = 0; i < width; ++i) {
        // For the two-byte value 0x1234 the shifts are 8 then 0 in big-endian order (12 34) and 0
        // then 8 in little-endian order (34 12).
        const int shift = mLittleEndian ? 8 * i : 8 * (width - 1 - i);
        // handOn() leaves mStaged at 0 on every path, so the index below stays inside the area.
        if (mStaged == KStageBytes) handOn();
        mStage[mStaged++] = static_cast<uint8_t>(value >> shift);
    }
}

IBuffer& TcpLinkBuffer::operator<<(unsigned char v) {
    putInteger(v, 1);
    return *this;
}
IBuffer& TcpLinkBuffer::operator<<(signed char v) {
    putInteger(static_cast<uint8_t>(v), 1);
    return *this;
}
IBuffer& TcpLinkBuffer::operator<<(unsigned short v) {
    putInteger(v, 2);
    return *this;
}
IBuffer& TcpLinkBuffer::operator<<(short v) {
    putInteger(static_cast<uint16_t>(v), 2);
    return *this;
}
IBuffer& TcpLinkBuffer::operator<<(unsigned int v) {
    putInteger(v, 4);
    return *this;
}
IBuffer& TcpLinkBuffer::operator<<(int v) {
    putInteger(static_cast<uint32_t>(v), 4);
    return *this;
}
IBuffer& TcpLinkBuffer::operator<<(unsigned long long v) {
    putInteger(v, 8);
    return *this;
}
IBuffer& TcpLinkBuffer::operator<<(long long v) {
    putInteger(static_cast<uint64_t>(v), 8);
    return *this;
}

int TcpLinkBuffer::writeBulk(const char* data, int count) {
    if (count <= 0 || data == nullptr) return 0;
    // Once the peer was given up, the block takes the staged path, where handOn() discards it.
    if (count < KDirectBytes || mWriter == nullptr || mOverrunBytes > 0) return writeRawData(data, count);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // The result counts the staged bytes first, then data: with 100 staged, 70000 offered and
    // 30100 sent, 30000 bytes of data went and 40000 are left to stage.
    size_t sent =
        mWriter->sendDirect(mStage.data(), mStaged, bytes, static_cast<size_t>(count), KBacklogWaitMs);
    mHandedOn += sent;
    if (sent < mStaged) {
        // Part of the staged bytes went: the rest stays staged, ahead of data.
        std::memmove(mStage.data(), mStage.data() + sent, mStaged - sent);
        mStaged -= sent;
        sent = 0;
    } else {
        sent -= mStaged;
        mStaged = 0;
    }
    if (sent < static_cast<size_t>(count)) writeRawData(data + sent, count - static_cast<int>(sent));
    return count;
}

int TcpLinkBuffer::writeRawData(const char* data, int count) {
    if (count <= 0 || data == nullptr) return 0;
    size_t left = static_cast<size_t>(count);
    while (left > 0) {
        if (mStaged == KStageBytes) handOn();
        // With 102000 bytes staged and 1000 to write, 400 are copied, the area is handed on, and
        // 600 follow.
        const size_t n = std::min(left, KStageBytes - mStaged);
        std::memcpy(mStage.data() + mStaged, data, n);
        mStaged += n;
        data += n;
        left -= n;
    }
    return count;
}

bool TcpLinkBuffer::isConnected() const {
    return mSocket != nullptr && mSocket->state() == QAbstractSocket::ConnectedState;
}

void TcpLinkBuffer::setQueueBounds(long long limitBytes, int stallMs) {
    mQueueLimit = limitBytes;
    mQueueStallMs = stallMs;
}

long long TcpLinkBuffer::unsentBytes() const {
    if (mWriter != nullptr) return mWriter->pendingBytes();
    return mSocket != nullptr ? mSocket->bytesToWrite() : 0;
}

bool TcpLinkBuffer::makeRoom() {
    const long long staged = static_cast<long long>(mStaged);
    if (unsentBytes() + staged <= mQueueLimit) return true;
    // Room for the staged bytes: the unsent output must fall to the limit
    // minus them (a limit below one staging area still admits one).
    const long long below = std::max<long long>(1, mQueueLimit - staged + 1);
    // With the default limit of 8388608 and a full stage, below is 8286209, so at most 8286208
    // unsent bytes plus 102400 staged ones just meet the limit.
    if (mWriter != nullptr) return mWriter->waitBelow(below, mQueueStallMs);
    QElapsedTimer clock;
    clock.start();
    while (mSocket != nullptr && mSocket->bytesToWrite() >= below) {
        // A wait can end after only part of the output went, so each further one gets just the
        // time that is left.
        const long long left = mQueueStallMs - clock.elapsed();
        if (left <= 0 || !mSocket->waitForBytesWritten(static_cast<int>(left))) break;
    }
    return mSocket != nullptr && mSocket->bytesToWrite() < below;
}

void TcpLinkBuffer::giveUp(long long queued) {
    // Zero means that the peer was not given up, so at least 1 is recorded.
    mOverrunBytes = std::max<long long>(1, queued);
    mStaged = 0;
    if (mWriter != nullptr) mWriter->abandon();
}

void TcpLinkBuffer::handOn() {
    if (mStaged == 0) return;
    if (mOverrunBytes > 0) {
        // The peer was given up: nothing reaches it any more.
        mStaged = 0;
        return;
    }
    if ((mWriter != nullptr || mSocket != nullptr) && !makeRoom()) {
        // The queue is measured before giveUp() abandons the writer.
        giveUp(unsentBytes() + static_cast<long long>(mStaged));
        return;
    }
    if (mWriter != nullptr) {
        waitForBacklog();
        mWriter->submit(mStage.data(), mStaged);
        mHandedOn += mStaged;
        mStaged = 0;
        return;
    }
    if (mSocket != nullptr) {
        const qint64 written =
            mSocket->write(reinterpret_cast<const char*>(mStage.data()), static_cast<qint64>(mStaged));
        mStaged = 0;
        if (written < 0) {
            // The staged bytes are gone from here, so the connection is ended rather than
            // continued with a gap in the stream.
            mSocket->abort();
            return;
        }
        mHandedOn += static_cast<uint64_t>(written);
        mSocket->flush();
        return;
    }
    mStaged = 0;
}

void TcpLinkBuffer::waitForBacklog() {
    // After too many timeouts the wait is skipped only while the backlog is still high; once it
    // has fallen, waitBelow() runs again and can clear the count.
    if (mBacklogTimeouts >= KBacklogMaxTimeouts && mWriter->pendingBytes() >= KBacklogBytes) return;
    if (mWriter->waitBelow(KBacklogBytes, KBacklogWaitMs))
        mBacklogTimeouts = 0;
    else
        ++mBacklogTimeouts;
}

// mOverrunBytes is kept, so a peer that was given up stays so.
void TcpLinkBuffer::resetCounts() {
    mStaged = 0;
    mHandedOn = 0;
}

}  // namespace Tavro
