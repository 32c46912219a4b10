/*
 * Cuts a non-blocking byte stream into whole 8-byte messages and, in the other direction, queues
 * messages and sends them in order. Both classes hold their bytes between two offsets, mStart (the
 * next byte to take out) and mEnd (the end of the held bytes), and set both back to 0 once
 * everything is taken. The sender's methods take mLock before they touch that state, and
 * flushLocked relies on its caller holding it.
 */
#include "shared/CaptureMsg.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace Tavro {

CaptureMsgReader::Result CaptureMsgReader::next(int fd, CaptureMsg* out) {
    while (mEnd - mStart < sizeof(CaptureMsg)) {
        // At most 7 bytes are left here, so moving them to the front leaves at least 505 free.
        // Without the move, mEnd could reach the end of the buffer, and a receive of zero bytes
        // would return 0 and pass for Closed.
        if (mStart > 0) {
            std::memmove(mBuffer, mBuffer + mStart, mEnd - mStart);
            mEnd -= mStart;
            mStart = 0;
        }
        const ssize_t n = recv(fd, mBuffer + mEnd, KBufferBytes - mEnd, MSG_DONTWAIT);
        if (n > 0) {
            mEnd += size_t(n);
            continue;
        }
        if (n == 0) return Result::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::WouldBlock;
        return Result::Failed;
    }
    std::memcpy(out, mBuffer + mStart, sizeof(CaptureMsg));
    mStart += sizeof(CaptureMsg);
    if (mStart == mEnd) mStart = mEnd = 0;
    return Result::Message;
}

bool CaptureMsgSender::send(int fd, const CaptureMsg& msg) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mEnd + sizeof(CaptureMsg) > sizeof(mQueue)) {
        if (!flushLocked(fd)) return false;
        if (mStart > 0) {
            std::memmove(mQueue, mQueue + mStart, mEnd - mStart);
            mEnd -= mStart;
            mStart = 0;
        }
    }
    if (mEnd + sizeof(CaptureMsg) > sizeof(mQueue)) {
        // The reader has stalled for a whole queue: the new message is
        // dropped whole rather than anything already queued being cut.
        ++mDropped;
        return false;
    }
    std::memcpy(mQueue + mEnd, &msg, sizeof(CaptureMsg));
    mEnd += sizeof(CaptureMsg);
    return flushLocked(fd);
}

bool CaptureMsgSender::flush(int fd) {
    std::lock_guard<std::mutex> lock(mLock);
    return flushLocked(fd);
}

bool CaptureMsgSender::flushLocked(int fd) {
    while (mStart < mEnd) {
        const ssize_t n = ::send(fd, mQueue + mStart, mEnd - mStart, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            mStart += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket is no failure: the tail stays, perhaps starting in the middle of a
        // message, until the next send or flush.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        mStart = mEnd = 0;
        return false;
    }
    mStart = mEnd = 0;
    return true;
}

size_t CaptureMsgSender::pending() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mEnd - mStart;
}

uint64_t CaptureMsgSender::dropped() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mDropped;
}

void CaptureMsgSender::reset() {
    std::lock_guard<std::mutex> lock(mLock);
    mStart = mEnd = 0;
}

}  // namespace Tavro
