/*
 * Moves bytes to one socket over two paths. submit() copies them into a queue that the thread in
 * run() empties chunk by chunk, while sendDirect() sends from the caller's memory when nothing is
 * queued or in flight. mDirect and mInFlight, changed under mMutex, keep the thread from taking a
 * chunk during a direct send. waitBelow() sleeps until the sum of queued and in-flight bytes falls
 * below a limit, and a stop or a failure ends the sending and the waiting alike.
 */
#include "engine/link/LinkWriter.h"

#include "engine/link/SocketOptions.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace Tavro {

// run() may already execute before this constructor returns. That works because mThread is
// declared last, so the fields run() reads are built by then.
LinkWriter::LinkWriter(int fd, Ownership ownership)
    : mFd(fd), mOwnership(ownership), mThread([this] { run(); }) {}

LinkWriter::~LinkWriter() {
    bool wasStopped;
    {
        // Setting the flag under the lock keeps a thread from testing its wait condition, missing
        // the flag and then sleeping through the notification.
        std::lock_guard<std::mutex> lock(mMutex);
        wasStopped = mStop.exchange(true);
    }
    if (!wasStopped) {
        mDataReady.notify_all();
        mProgress.notify_all();
        // run() returns on mStop without emptying the queue, so bytes still queued now are
        // dropped. The close below has to follow the join, or the thread could send on a closed
        // descriptor.
        if (mThread.joinable()) mThread.join();
    }
    if (mOwnership == Ownership::Owned && mFd >= 0) ::close(mFd);
}

void LinkWriter::submit(const unsigned char* data, unsigned long count) {
    if (data == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStop.load() || mFailed.load() || count == 0) return;
        mQueue.append(data, count);
    }
    mDataReady.notify_one();
}

void LinkWriter::submit(std::span<const Part> parts) {
    bool appended = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStop.load() || mFailed.load()) return;
        for (const Part& part : parts) {
            if (part.data == nullptr || part.count == 0) continue;
            mQueue.append(part.data, part.count);
            appended = true;
        }
    }
    if (appended) mDataReady.notify_one();
}

size_t LinkWriter::sendDirect(const unsigned char* head, size_t headCount, const unsigned char* data,
                              size_t count, int waitMs) {
    const size_t total = headCount + count;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Bytes already queued or in flight were submitted earlier and must leave first, so a busy
        // writer answers 0.
        if (total == 0 || mStop.load() || mFailed.load() || !mQueue.empty() || mInFlight != 0 || mDirect)
            return 0;
        mDirect = true;
        // The whole total counts as pending until the call ends; waitBelow() sees no gradual
        // progress from a direct send.
        mInFlight = total;
    }
    size_t sent = 0;
    bool failedHere = false;
    while (sent < total && !mStop.load() && !mFailed.load()) {
        // Both buffers are rebuilt from sent after a partial send. With headCount 8 and count 100,
        // sent 5 leaves 3 head bytes and all 100 data bytes; sent 20 skips the head and makes
        // intoData 12, leaving 88.
        iovec parts[2];
        int used = 0;
        if (sent < headCount)
            parts[used++] = iovec{const_cast<unsigned char*>(head) + sent, headCount - sent};
        const size_t intoData = sent > headCount ? sent - headCount : 0;
        if (count > intoData)
            parts[used++] = iovec{const_cast<unsigned char*>(data) + intoData, count - intoData};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(used);
        const long result = static_cast<long>(::sendmsg(mFd, &message, MSG_NOSIGNAL | MSG_DONTWAIT));
        if (result > 0) {
            sent += static_cast<size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{mFd, POLLOUT, 0};
            const auto start = std::chrono::steady_clock::now();
            const int ready = ::poll(&pfd, 1, waitMs);
            const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start);
            mStallUs.fetch_add(static_cast<uint64_t>(waited.count()), std::memory_order_relaxed);
            if (ready <= 0) break;  // no room within the wait: the rest goes through the queue
            continue;
        }
        failedHere = true;
        break;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDirect = false;
        mInFlight = 0;
        // A submit() during the direct send did notify the thread, but its predicate was false
        // while mDirect was set. Without a second notification those bytes could lie there until
        // the next submit().
        wake = !mQueue.empty();
    }
    if (failedHere) {
        fail();
        return total;
    }
    mProgress.notify_all();
    if (wake) mDataReady.notify_one();
    return sent;
}

bool LinkWriter::waitBelow(long long limitBytes, int msecs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msecs);
    std::unique_lock<std::mutex> lock(mMutex);
    if (pendingLocked() < limitBytes || mStop.load() || mFailed.load()) return pendingLocked() < limitBytes;
    ++mWaiters;
    // With waiters at limits 65536 and 200000 this holds 200000. When pending drops to 150000 both
    // are woken; the second leaves and the first goes back to sleep. The value is reset when the
    // last waiter leaves, so until then it may be higher than needed, which costs a spare wake-up
    // but misses none.
    mWakeBelow = std::max(mWakeBelow, limitBytes);
    while (pendingLocked() >= limitBytes && !mStop.load() && !mFailed.load()) {
        if (mProgress.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    if (--mWaiters == 0) mWakeBelow = 0;
    return pendingLocked() < limitBytes;
}

long long LinkWriter::pendingBytes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return pendingLocked();
}

void LinkWriter::abandon() {
    fail();
    // The thread may wait for bytes or for socket room; it sees the flag and ends.
    mDataReady.notify_all();
}

void LinkWriter::fail() {
    // The flag goes up before the lock is taken: a concurrent submit() either sees it and drops
    // its bytes, or has appended them before the clear below removes them.
    mFailed.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.clear();
        mInFlight = 0;
    }
    mProgress.notify_all();
}

void LinkWriter::run() {
    // Linux has no quality-of-service classes; the thread keeps the raised
    // priority that the engine process sets for itself and its threads.
    std::vector<uint8_t> chunk(KChunkBytes);
    for (;;) {
        size_t size = 0;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mDataReady.wait(
                lock, [this] { return mStop.load() || mFailed.load() || (!mQueue.empty() && !mDirect); });
            if (mStop.load() || mFailed.load()) return;
            // 150000 queued bytes leave as chunks of 65536, 65536 and 18928. The copy lets the
            // lock go during the send, so submit() is not held up by a slow socket.
            size = std::min(mQueue.unread(), KChunkBytes);
            std::memcpy(chunk.data(), mQueue.front(), size);
            mQueue.consume(size);
            mInFlight = size;
        }

        size_t sent = 0;
        while (sent < size) {
            const long result = sendNoSignal(mFd, chunk.data() + sent, size - sent);
            if (result > 0) {
                sent += static_cast<size_t>(result);
                std::lock_guard<std::mutex> lock(mMutex);
                if (mFailed.load()) return;  // abandoned meanwhile: the rest of the chunk is dropped
                mInFlight = size - sent;
                continue;
            }
            if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd pfd{mFd, POLLOUT, 0};
                const auto start = std::chrono::steady_clock::now();
                (void)::poll(&pfd, 1, KPollMs);
                const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start);
                mStallUs.fetch_add(static_cast<uint64_t>(waited.count()), std::memory_order_relaxed);
                if (mStop.load() || mFailed.load()) return;
                continue;
            }
            // 0 (nothing accepted for a non-empty send) or a hard error: the
            // connection is gone.
            fail();
            return;
        }

        bool wake;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // fail() has already zeroed the count and woken the waiters.
            if (mFailed.load()) return;
            mInFlight = 0;
            // Waking a waiter that would only find itself still above its
            // limit costs a thread switch per chunk; wake only when one of
            // them can be satisfied.
            wake = mWaiters > 0 && pendingLocked() < mWakeBelow;
        }
        if (wake) mProgress.notify_all();
    }
}

}  // namespace Tavro
