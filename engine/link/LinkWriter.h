#pragma once
// Background sender of one socket: everything submitted leaves in order,
// straight on the descriptor, with a wait that gives the caller back-pressure.

#include "engine/link/ByteQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

namespace Tavro {

// Thread: one writer thread per object, started by the constructor and joined
// by the destructor. submit() and waitBelow() may be called from any thread
// (in practice the session thread of the link or lane). The writer thread
// never calls back into its owner.
//
// With Ownership::Borrowed the owner destroys the writer first and closes the
// descriptor afterwards. With Ownership::Owned the writer closes it after its
// thread has ended; a TCP link hands it a duplicate of the socket's descriptor,
// so the socket object may close its own descriptor at any moment (Qt does so
// when the peer goes away) without the writer ever sending on a number that
// was closed and reused. Sends never block, whatever the descriptor's mode, so
// the destructor returns within about one poll time-out (100 ms).
class LinkWriter {
public:
    static constexpr size_t KChunkBytes = 65536;  // bytes taken for one send cycle
    static constexpr int KPollMs = 100;           // wait for socket room per round

    // One buffer of a gathered submission.
    struct Part {
        const unsigned char* data = nullptr;
        unsigned long count = 0;
    };

    enum class Ownership { Borrowed, Owned };

    explicit LinkWriter(int fd, Ownership ownership = Ownership::Borrowed);
    ~LinkWriter();

    LinkWriter(const LinkWriter&) = delete;
    LinkWriter& operator=(const LinkWriter&) = delete;

    // Copies the bytes into the queue; the caller's memory is free on return.
    // A null pointer does nothing. Bytes submitted after the writer was
    // stopped or failed are dropped: nothing would ever send them.
    void submit(const unsigned char* data, unsigned long count);
    // Appends every part with data and a count above 0, in order, under one
    // lock; wakes the thread once if anything was appended.
    void submit(std::span<const Part> parts);

    // Sends head[0..headCount) and then data[0..count) straight from the
    // caller's memory, without copying them into the queue, provided nothing
    // is queued or in flight; the writer thread stays off the socket
    // meanwhile. Waits for socket room up to waitMs at a time and stops when
    // a wait passes without room. Returns how many leading bytes of the two
    // went out (0 when the writer was busy, stopped or failed): the caller
    // submits the rest. A failed send fails the writer as the thread's would,
    // and the whole count is reported as taken (nothing sends it any more).
    size_t sendDirect(const unsigned char* head, size_t headCount, const unsigned char* data, size_t count,
                      int waitMs);

    // Waits until the pending bytes (queued + in flight) are below limitBytes,
    // the writer stops or fails, or msecs pass. Returns whether the pending
    // bytes are below the limit at the end. A limit of 0 or less therefore
    // waits out its time-out and answers false.
    bool waitBelow(long long limitBytes, int msecs);

    // Gives the peer up: drops everything queued and stops sending, as a
    // failed send does (failed() answers true from then on). Any thread.
    void abandon();

    // Queued bytes plus the chunk in flight, read under the lock.
    long long pendingBytes() const;
    // A send failed; the thread has ended and the queue is empty for good.
    bool failed() const { return mFailed.load(std::memory_order_acquire); }
    // Cumulative microseconds spent waiting for socket room.
    uint64_t stallUs() const { return mStallUs.load(std::memory_order_relaxed); }
    int descriptor() const { return mFd; }

private:
    void run();
    void fail();
    long long pendingLocked() const { return static_cast<long long>(mQueue.unread() + mInFlight); }

    const int mFd;
    const Ownership mOwnership;
    mutable std::mutex mMutex;           // guards mQueue and mInFlight
    std::condition_variable mDataReady;  // the thread waits here for bytes
    std::condition_variable mProgress;   // waitBelow() waits here for progress
    ByteQueue mQueue;
    size_t mInFlight = 0;            // bytes of the current chunk not yet accepted
    bool mDirect = false;            // a caller sends in sendDirect(); the thread keeps off the socket
    int mWaiters = 0;                // threads inside waitBelow()
    long long mWakeBelow = 0;        // largest limit among them: progress wakes them below it
    std::atomic<bool> mStop{false};  // set only by the destructor
    std::atomic<bool> mFailed{false};
    std::atomic<uint64_t> mStallUs{0};
    std::thread mThread;  // last: starts after every field is ready
};

}  // namespace Tavro
