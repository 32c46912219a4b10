/*
 * Samples the pointer and sends its position to the sessions that take it by datagram.
 * Server::pointerFeedLoop sleeps while there is no such session; otherwise it calls
 * PointerFeed::tick, which decides whether to send and returns the next deadline. The feed's
 * callbacks lead back into the server: one reads the frame bus, the other fans the position out
 * through sendPointerDatagrams.
 */
#include "engine/core/CursorFeed.h"

#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/frame/Cursor.h"
#include "engine/protocol/RfbProtocol.h"
#include "shared/MonotonicClock.h"

#include <chrono>
#include <utility>

namespace Tavro {
namespace {

constexpr uint64_t KReportValid = uint64_t(1) << 63;

}  // namespace

PointerFeed::PointerFeed(ReadPointer read, Send send) : mRead(std::move(read)), mSend(std::move(send)) {}

void PointerFeed::start(int64_t nowNs) {
    mDeadlineNs = nowNs;
    mNextRepeatNs = nowNs;
}

int64_t PointerFeed::tick(int64_t nowNs) {
    // The next deadline; behind schedule, it starts again from now.
    mDeadlineNs += KPeriodNs;
    // With a deadline of 100 ms, a tick at 103 returns 104, keeping the grid; a tick at 109
    // returns 113, so missed periods are not made up in a burst.
    if (mDeadlineNs <= nowNs) mDeadlineNs = nowNs + KPeriodNs;

    // Sample, and send when the position changed or a repeat is due.
    int32_t x = 0, y = 0;
    Size size;
    bool outside = false;
    // A failed read still returns the advanced deadline, and repeats that are due stay due for a
    // later tick.
    if (!GCursorPosBroadcast || !mRead || !mRead(x, y, size, outside)) return mDeadlineNs;
    const int32_t rawX = x, rawY = y;
    // Outside the capture both stay 0xFFFF, so movement out there is no change even though the raw
    // position differs.
    int sx = 0xFFFF, sy = 0xFFFF;
    if (!outside) {
        sx = x;
        sy = y;
        if (size.width >= 1 && size.height >= 1) applyResizeCursorMapping(sx, sy, size.width, size.height);
    }
    const bool changed = sx != mLastX || sy != mLastY;
    if (!changed && !(mRepeats > 0 && nowNs >= mNextRepeatNs)) return mDeadlineNs;
    mRepeats = changed ? KRepeats : mRepeats - 1;
    mLastX = sx;
    mLastY = sy;
    ++mSequence;
    if (mSend) mSend(mSequence, uint16_t(sx), uint16_t(sy), rawX, rawY);
    mNextRepeatNs = nowNs + KRepeatGapNs;
    return mDeadlineNs;
}

void Server::pointerFeedLoop() {
    PointerFeed feed([this](int32_t& x, int32_t& y, Size& size,
                            bool& outside) { return mBus.readPointer(x, y, size, outside); },
                     [this](uint32_t sequence, uint16_t x, uint16_t y, int32_t rawX, int32_t rawY) {
                         sendPointerDatagrams(sequence, x, y, rawX, rawY);
                     });
    const auto stopping = [this] { return !mPointerFeedRunning.load(); };
    bool sampling = false;
    // anyDatagramSink takes the sink mutex while this one is held; taking the two in the opposite
    // order elsewhere could deadlock.
    std::unique_lock<std::mutex> lock(mPointerFeedMutex);
    while (mPointerFeedRunning.load()) {
        // Positions go only to sessions that take them by datagram: while
        // none does, the pointer is not read at all (each read is a round
        // trip to the window server) and the thread sleeps until one does.
        if (!anyDatagramSink()) {
            sampling = false;
            mPointerFeedWake.wait(lock, [&] { return stopping() || anyDatagramSink(); });
            continue;
        }
        if (!sampling) {
            feed.start(int64_t(VyFlight::monotonicNs()));
            sampling = true;
        }
        lock.unlock();
        const int64_t deadline = feed.tick(int64_t(VyFlight::monotonicNs()));
        lock.lock();
        const std::chrono::nanoseconds wait(deadline - int64_t(VyFlight::monotonicNs()));
        // After a slow tick the wait is negative and ends at once; otherwise only stopping cuts it
        // short.
        mPointerFeedWake.wait_for(lock, wait, stopping);
    }
}

bool Server::anyDatagramSink() {
    std::lock_guard<std::mutex> lock(mPointerSinkMutex);
    for (void* sink : mPointerSinks) {
        // The cast from void* checks nothing, so the list must hold pointers stored as
        // RfbProtocol*.
        if (static_cast<RfbProtocol*>(sink)->pointerByDatagram.load()) return true;
    }
    return false;
}

void Server::sendPointerDatagrams(uint32_t sequence, uint16_t x, uint16_t y, int32_t rawX, int32_t rawY) {
    std::lock_guard<std::mutex> lock(mPointerSinkMutex);
    for (void* sink : mPointerSinks) {
        auto* protocol = static_cast<RfbProtocol*>(sink);
        if (!protocol->pointerByDatagram.load()) continue;
        // The exchange consumes the report, so it can mark one send at most; a later repeat needs
        // a new report or an active touch.
        const uint64_t report = protocol->clientPointerReport.exchange(0);
        // Bit 63 means valid, bits 32 to 62 hold X and the low 32 bits Y: a report of (300, 200)
        // matches only that raw position, and a negative rawX never matches.
        const bool reported = (report & KReportValid) != 0 && int32_t((report >> 32) & 0x7FFFFFFFu) == rawX &&
                              int32_t(uint32_t(report)) == rawY;
        const bool clientOriginated = reported || protocol->touchActiveSnapshot.load() != 0;
        const bool mark = clientOriginated && protocol->pointerMarkAccepted.load() != 0;
        protocol->sendPointerDatagram(sequence, x, y, mark);
    }
}

}  // namespace Tavro
