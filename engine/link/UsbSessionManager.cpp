/*
 * Turns the bytes of one USB pipe into sessions, and session output back into frames.
 * onReadyRead() queues what arrives, parseLocked() cuts it into frames, and handleFrame() delivers
 * Data to the link, queues a Pong or records a pending action. onReadyRead() carries that action
 * out after releasing mMutex, because opening and ending a session lock it again. openSession()
 * takes mSessionState from 0 through 1 to 2 around the HelloAck; finishSession() and
 * abandonSession() take it back to 0. No timer runs here, so probes and the silence limit depend
 * on the owner calling keepAliveTick().
 */
#include "engine/link/UsbSessionManager.h"

#include "engine/link/IUsbPipe.h"
#include "engine/link/UsbDiag.h"
#include "shared/ByteOrder.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace Tavro {

using namespace UsbSession;

namespace {

// 12 + 8 + 8 = 28 bytes; without a prefix the same frame takes 20, so buffers are sized for the
// larger form.
constexpr size_t KSmallFrameMax = KHeaderBytes + KPrefixBytes + 8;  // Ping and Pong with prefix

}  // namespace

UsbSessionManager::UsbSessionManager(std::shared_ptr<IUsbPipe> pipe, Clock clock)
    : mPipe(std::move(pipe)), mClock(std::move(clock)) {
    mRxQueue.data.reserve(KRxReserve);
}

UsbSessionManager::~UsbSessionManager() {
    // The weak pointers in the pipe callbacks can no longer be locked at this point, so a callback
    // arriving before stop() removes it does nothing.
    stop();
}

int64_t UsbSessionManager::nowNs() const {
    // Both branches yield nanoseconds. The timers compare differences between readings, so the
    // epoch of the clock does not matter.
    if (!mClock) return int64_t(VyFlight::monotonicNs());
    return std::chrono::duration_cast<std::chrono::nanoseconds>(mClock().time_since_epoch()).count();
}

size_t UsbSessionManager::receiveBufferCapacity() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRxQueue.data.capacity();
}

// A short write counts as failure, as does a missing pipe. The mutex keeps frames of different
// threads from mixing on the wire.
bool UsbSessionManager::writeFrame(const uint8_t* bytes, size_t size) {
    std::lock_guard<std::mutex> lock(mWriteMutex);
    return mPipe && mPipe->write(bytes, int64_t(size)) == int64_t(size);
}

bool UsbSessionManager::sendHostHello() {
    if (!mPipe) return false;
    uint8_t hello[KHelloFrameBytes];
    writeHello(hello, Type::Hello, 0);
    // openSession() stores state 1 before it takes this mutex for the HelloAck. A Hello that still
    // sees 0 here therefore goes out ahead of that ack, and one that comes later is skipped.
    std::lock_guard<std::mutex> lock(mWriteMutex);
    // A client opened a session meanwhile: the Hello is no longer wanted.
    if (mSessionState.load(std::memory_order_acquire) != 0) return true;
    return mPipe->write(hello, int64_t(sizeof hello)) == int64_t(sizeof hello);
}

bool UsbSessionManager::start() {
    if (!mPipe) {
        UsbLog::error("could not start the USB pipe");
        return false;
    }
    // The manager owns the pipe and the pipe keeps these callbacks; a shared pointer in them would
    // form a cycle that keeps both alive.
    const std::weak_ptr<UsbSessionManager> weak = weak_from_this();
    mPipe->setReadyReadCb([weak] {
        if (auto self = weak.lock()) self->onReadyRead();
    });
    mPipe->setDisconnectedCb([weak] {
        if (auto self = weak.lock()) self->onPipeClosed();
    });
    mPipe->setErrorCb([weak](int code) {
        if (weak.lock()) UsbLog::warning("USB pipe error " + std::to_string(code));
    });
    // The callbacks are in place before the pipe starts, so the first bytes already find their
    // reader.
    if (!mPipe->start()) {
        UsbLog::error("could not start the USB pipe");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Starts the probe interval now; from the initial 0 the first tick could find a Hello
        // overdue right after this one.
        mLastRxNs = mLastProbeNs = nowNs();
    }
    if (!sendHostHello()) {
        UsbLog::error("could not announce the new USB host generation");
        return false;
    }
    UsbLog::info("waiting for a client session");
    return true;
}

// Needs mMutex held. It leaves mSlot alone, which stop() has detached through finishSession()
// beforehand.
void UsbSessionManager::resetLocked() {
    mRxQueue.clear();
    mPendingAction = KNone;
    mControlOut.clear();
    mProposedSessionId = 0;
    mProposedPrefix = false;
    mFramed.store(false);
    mClientCaps.store(0);
    mSessionId.store(0);
    mPrefix.store(false);
    mSessionState.store(0);
    mTxBytes.store(0);
    mTxWrites.store(0);
}

void UsbSessionManager::stop() {
    // Comes before the reset because the Goodbye still needs the session id and the prefix
    // setting.
    finishSession(Reason::Shutdown, true);
    if (mPipe) {
        mPipe->setReadyReadCb({});
        mPipe->setDisconnectedCb({});
        mPipe->setErrorCb({});
    }
    std::lock_guard<std::mutex> lock(mMutex);
    resetLocked();
}

void UsbSessionManager::onReadyRead() {
    if (!mPipe) return;
    const int64_t available = mPipe->bytesAvailable();
    if (available <= 0) return;

    std::unique_lock<std::mutex> lock(mMutex);
    // Reads straight into the queue: room for all announced bytes is added, then the unused end is
    // cut off. With 512 announced and 200 read, 312 are dropped; a failed read drops all 512.
    uint8_t* tail = mRxQueue.appendUninitialised(size_t(available));
    const int64_t got = mPipe->read(tail, available);
    const size_t filled = got > 0 ? std::min(size_t(got), size_t(available)) : 0;
    if (filled > 0 && UsbLog::enabled(3))
        UsbLog::debug("rx " + std::to_string(filled) + ": " + usbHexDump(tail, filled));
    mRxQueue.dropTail(size_t(available) - filled);
    if (filled == 0) return;
    // Any received byte counts as a sign of life, even one that turns out not to be framed.
    mLastRxNs = nowNs();

    // Each round parses up to the next action, carries it out unlocked and parses again, since
    // more frames may be queued behind the one that caused it. A round without an action ends the
    // loop.
    for (;;) {
        // mMutex is held here.
        if (!mFramed.load()) {
            // Too few bytes to judge the magic; they stay queued until more arrive.
            if (mRxQueue.unread() < 4) return;
            if (std::memcmp(mRxQueue.front(), KMagic, 4) != 0) {
                UsbLog::warning("unrecognised data on the USB pipe; ignoring " +
                                std::to_string(mRxQueue.unread()) + " bytes");
                mRxQueue.clear();
                return;
            }
            mFramed.store(true);
            UsbLog::info("client speaks TVR2");
        }

        parseLocked();
        const int32_t action = mPendingAction;
        mPendingAction = KNone;
        // The scratch buffer was emptied after its last write, so the swap leaves mControlOut
        // empty and lets both vectors keep their capacity.
        mControlScratch.swap(mControlOut);
        lock.unlock();

        // All control replies of this pass leave in one write.
        if (!mControlScratch.empty()) {
            writeFrame(mControlScratch.data(), mControlScratch.size());
            mControlScratch.clear();
        }

        switch (action) {
            case KNone:
                return;
            case KEndNormal:
                // The client ended the session itself, so no Goodbye is sent back.
                finishSession(Reason::Normal, false);
                break;
            case KSupersede:
                // The old session has to end first: openSession() refuses while mSlot is set.
                finishSession(Reason::Superseded, false);
                openSession();
                break;
            case KOpen:
                openSession();
                break;
            case KOverrun:
                UsbLog::warning("USB session receive queue overrun; dropping session");
                // The frame that did not fit has been consumed, so the stream is still aligned and
                // parsing can go on without a session.
                finishSession(Reason::ProtocolError, true);
                break;
            case KDesync:
                UsbLog::warning("USB frame stream desynchronised; dropping session");
                finishSession(Reason::ProtocolError, true);
                lock.lock();
                // The start of the next frame is unknown after a bad header. Everything queued is
                // discarded, and the magic must be seen again before parsing resumes.
                mRxQueue.clear();
                mFramed.store(false);
                return;
            default:
                return;
        }
        lock.lock();
    }
}

// Stops at an incomplete frame, a bad header or an action that must be carried out first.
// Successive Hellos are taken together, and the last well-formed one decides the proposed id and
// prefix.
void UsbSessionManager::parseLocked() {
    for (;;) {
        if (mPendingAction != KNone && mPendingAction != KOpen && mPendingAction != KSupersede) return;
        if (mRxQueue.unread() < KHeaderBytes) return;
        const uint8_t* frame = mRxQueue.front();
        uint8_t type = 0;
        uint32_t length = 0;
        const HeaderCheck check = checkHeader(frame, &type, &length);
        // While a session is about to open, only further Hellos are taken;
        // everything else waits until the session exists.
        if (mPendingAction != KNone && (check != HeaderCheck::Ok || type != uint8_t(Type::Hello))) return;
        if (check != HeaderCheck::Ok) {
            mPendingAction = KDesync;
            return;
        }
        // The first check guarantees at least 12 unread bytes, so the subtraction cannot wrap.
        // With 60 unread and a length of 100, 48 is less than 100 and the frame waits.
        if (mRxQueue.unread() - KHeaderBytes < length) return;
        handleFrame(Type(type), frame + KHeaderBytes, length);
        // Consumed after handling, because the payload pointer refers to memory inside the queue.
        mRxQueue.consume(KHeaderBytes + length);
    }
}

// Moves payload and length past the id in place: a length of 20 becomes 12. A frame too short for
// the id, or carrying that of another session, is refused with both left unchanged.
bool UsbSessionManager::stripPrefix(const uint8_t*& payload, uint32_t& length) const {
    if (!mPrefix.load()) return true;
    if (length < KPrefixBytes || loadLe64(payload) != mSessionId.load()) return false;
    payload += KPrefixBytes;
    length -= uint32_t(KPrefixBytes);
    return true;
}

void UsbSessionManager::handleFrame(Type type, const uint8_t* payload, uint32_t length) {
    switch (type) {
        case Type::Hello: {
            if (length < KHelloMinPayload) {
                UsbLog::warning("malformed Hello");
                return;
            }
            // The version is at offset 0, caps at 2, the hello byte at 6 and the session id at 7,
            // which makes 15 bytes.
            const uint16_t version = loadLe16(payload);
            const uint32_t caps = loadLe32(payload + 2);
            if (length >= KHelloPayload) {
                mProposedSessionId = loadLe64(payload + 7);
                mProposedPrefix = (caps & KCapPrefix) != 0;
            } else {
                // A Hello of 6 to 14 bytes has no complete id, so the prefix stays off even if its
                // caps ask for it.
                mProposedSessionId = 0;
                mProposedPrefix = false;
            }
            mClientCaps.store(caps);
            UsbLog::info("client Hello: version " + std::to_string(version) + ", caps " +
                         std::to_string(caps));
            // A Hello during an open session replaces that session instead of being refused.
            mPendingAction = mSlot ? KSupersede : KOpen;
            return;
        }
        case Type::HelloAck:
            UsbLog::debug("ignoring HelloAck from the client");
            return;
        case Type::Data:
            if (!stripPrefix(payload, length)) return;
            if (mSlot && mSlot->link && length > 0) {
                // A peer far ahead of the session's reader is not let grow
                // the link's queue without bound.
                if (!mSlot->link->acceptsSessionBytes(length)) {
                    // Acted on by onReadyRead() once mMutex is free; parseLocked() takes no
                    // further frame before that.
                    mPendingAction = KOverrun;
                    return;
                }
                mSlot->link->deliverSessionBytes(payload, length);
            }
            return;
        case Type::Ping: {
            if (!stripPrefix(payload, length) || length < 8) return;
            // Answered with or without a session.
            const size_t at = mControlOut.size();
            // Grows by the largest frame, writes in place and trims to the size used. Several
            // Pings in one pass thus line up their Pongs back to back.
            mControlOut.resize(at + KSmallFrameMax);
            // Echoes the first 8 bytes; a longer Ping body is cut.
            const size_t n = writeSmallFrame(mControlOut.data() + at, Type::Pong, mPrefix.load(),
                                             mSessionId.load(), payload, 8);
            mControlOut.resize(at + n);
            return;
        }
        case Type::Pong:
            return;  // counts as traffic only
        case Type::Goodbye: {
            if (!stripPrefix(payload, length)) return;
            // A Goodbye without a body is read as reason 0, normal.
            const uint8_t reason = length > 0 ? payload[0] : 0;
            UsbLog::info(std::string("client said goodbye: ") + reasonName(reason));
            mPendingAction = KEndNormal;
            return;
        }
        case Type::Error:
            if (!stripPrefix(payload, length)) return;
            UsbLog::warning("client reported a session error");
            mPendingAction = KEndNormal;
            return;
        default:
            return;  // unknown types are ignored
    }
}

// Runs in three steps so that the ack is written without mMutex: claim the opening, send the
// HelloAck, then publish the session. Data cannot overtake the ack, because writeSessionData()
// requires state 2.
void UsbSessionManager::openSession() {
    uint64_t id = 0;
    bool prefix = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mSlot || mSessionState.load() != 0) {
            UsbLog::warning("a session is already open");
            return;
        }
        id = mProposedSessionId;
        prefix = mProposedPrefix;
        // State 1 claims the opening and holds back further host Hellos.
        mSessionState.store(1);
    }

    uint8_t ack[KHelloFrameBytes];
    writeHello(ack, Type::HelloAck, id);
    if (!writeFrame(ack, sizeof ack)) {
        UsbLog::warning("could not acknowledge USB session");
        // Back to waiting, so keepAliveTick() resumes its Hellos.
        mSessionState.store(0);
        return;
    }

    UsbSessionEndpoint* link = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Checked again because mMutex was free during the write and the pipe may have gone away.
        if (mSlot || !mPipe || !mPipe->isConnected()) {
            mSessionState.store(0);
            return;
        }
        auto slot = std::make_shared<UsbSessionSlot>();
        mSlot = slot;
        // The factory runs under mMutex, so it must not call a manager method that locks it.
        if (mMakeLink) link = mMakeLink(weak_from_this().lock(), slot);
        slot->link = link;
        mSessionId.store(id);
        mPrefix.store(prefix);
        // Stored after the id and the prefix: a writer that sees 2 also sees the values belonging
        // to this session.
        mSessionState.store(2);
        const int64_t now = nowNs();
        mLastRxNs = mLastProbeNs = now;
        mStatsStartNs.store(now);
        mTxBytes.store(0);
        mTxWrites.store(0);
    }
    UsbLog::info("session started");
    if (mOnSessionOpened) mOnSessionOpened(link);
}

// Safe to call from competing threads: the one that moves mSlot out under mMutex ends the session,
// and later callers find it empty and return.
void UsbSessionManager::finishSession(Reason reason, bool sendGoodbye) {
    std::shared_ptr<UsbSessionSlot> slot;
    uint8_t goodbye[KHeaderBytes + KPrefixBytes + 1];
    size_t goodbyeBytes = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mSlot) return;
        if (sendGoodbye && mPipe && mPipe->isConnected()) {
            const uint8_t body = uint8_t(reason);
            // Built before the id and prefix are cleared, but written after mMutex is released.
            goodbyeBytes =
                writeSmallFrame(goodbye, Type::Goodbye, mPrefix.load(), mSessionId.load(), &body, 1);
        }
        slot = std::move(mSlot);
        mSlot.reset();
        mSessionState.store(0);
        mSessionId.store(0);
        mPrefix.store(false);
    }
    if (goodbyeBytes) writeFrame(goodbye, goodbyeBytes);

    UsbSessionEndpoint* link = nullptr;
    {
        // abandonSession() clears the pointer under this same mutex, so the link cannot detach in
        // the middle of reportSessionEnd().
        std::lock_guard<std::mutex> lock(slot->mutex);
        link = slot->link;
        if (link) link->reportSessionEnd();
    }
    // A link that already detached itself is gone; nobody is told about it.
    if (link && mOnSessionClosed) mOnSessionClosed(link);
}

void UsbSessionManager::abandonSession(UsbSessionEndpoint* link,
                                       const std::shared_ptr<UsbSessionSlot>& slot) {
    std::lock_guard<std::mutex> lock(mMutex);
    // A link of an earlier session may detach late; comparing slots keeps it from closing the
    // current session.
    if (slot && slot == mSlot) {
        mSlot.reset();
        mSessionState.store(0);
        mSessionId.store(0);
        mPrefix.store(false);
    }
    if (slot) {
        std::lock_guard<std::mutex> slotLock(slot->mutex);
        if (slot->link == link) slot->link = nullptr;
    }
}

void UsbSessionManager::onPipeClosed() {
    UsbLog::info("USB pipe closed");
    finishSession(Reason::Normal, false);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A partial frame from the closed connection must not be joined to bytes of the next one.
        mRxQueue.clear();
        mFramed.store(false);
    }
    if (mOnPipeClosed) mOnPipeClosed();
}

void UsbSessionManager::writeSessionData(const uint8_t* data, int64_t size) {
    if (!mPipe || !data || size <= 0 || mSessionState.load(std::memory_order_acquire) != 2) return;
    if (UsbLog::enabled(3))
        UsbLog::debug("tx " + std::to_string(size) + ": " + usbHexDump(data, size_t(size)));
    // Read once, so that all frames of this call carry the same id and layout.
    const bool prefixed = mPrefix.load();
    const uint64_t id = mSessionId.load();
    const size_t room = KMaxPayload - (prefixed ? KPrefixBytes : 0);

    // Held across the whole loop, so the pieces of one call stay together and control frames wait
    // until the last is written.
    std::lock_guard<std::mutex> lock(mWriteMutex);
    // A frame never exceeds the payload limit the client enforces; larger
    // writes continue the byte stream in further Data frames.
    while (size > 0) {
        // With a prefix the room is 8388608 - 8 = 8388600 bytes, so a write of 10000000 goes out
        // as 8388600 and 1611400.
        const size_t n = std::min(size_t(size), room);
        const size_t payload = n + (prefixed ? KPrefixBytes : 0);
        mTxFrame.resize(KHeaderBytes + payload);
        uint8_t* p = mTxFrame.data();
        writeHeader(p, Type::Data, uint32_t(payload));
        p += KHeaderBytes;
        if (prefixed) {
            storeLe64(p, id);
            p += KPrefixBytes;
        }
        std::memcpy(p, data, n);
        // Counts stream bytes alone, without header and prefix.
        mTxBytes.fetch_add(n, std::memory_order_relaxed);
        mTxWrites.fetch_add(1, std::memory_order_relaxed);
        mPipe->write(mTxFrame.data(), int64_t(mTxFrame.size()));
        data += n;
        size -= int64_t(n);
    }
}

void UsbSessionManager::keepAliveTick() {
    std::unique_lock<std::mutex> lock(mMutex);
    const int64_t now = nowNs();
    const int32_t state = mSessionState.load();

    if (state == 0) {
        if (now - mLastProbeNs > KProbeAfterNs) {
            // Set before the attempt, so a failed Hello also waits a full interval before the
            // next.
            mLastProbeNs = now;
            lock.unlock();
            if (!sendHostHello()) UsbLog::warning("could not refresh the waiting USB host probe");
        }
        return;
    }
    if (state != 2 || !mSlot) return;

    if (UsbLog::enabled(2) && now - mStatsStartNs.load() >= KStatsWindowNs) {
        // Reading and zeroing in one step moves bytes counted meanwhile into the next window
        // instead of losing them.
        const uint64_t bytes = mTxBytes.exchange(0);
        const uint64_t writes = mTxWrites.exchange(0);
        const int64_t windowMs = (now - mStatsStartNs.load()) / 1000000;
        mStatsStartNs.store(now);
        // Guards the average below against division by zero. The window is at least 1000 ms here,
        // so the rate is defined too; 52428800 bytes in 1000 ms print as 50.0 MB/s.
        if (writes > 0) {
            const double mbPerS = double(bytes) / 1048576.0 / (double(windowMs) / 1000.0);
            const long long queuedKb = mPipe ? (long long)(mPipe->bytesToWrite() / 1024) : 0;
            char line[160];
            std::snprintf(line, sizeof line, "tx %.1f MB/s in %llu writes of %llu KB avg, queued %lld KB",
                          mbPerS, (unsigned long long)writes, (unsigned long long)(bytes / writes / 1024),
                          queuedKb);
            UsbLog::debug(line);
        }
    }

    if (now - mLastRxNs >= KSilenceNs) {
        const int64_t silentS = (now - mLastRxNs) / 1000000000;
        // finishSession() locks mMutex itself, so it has to be released first.
        lock.unlock();
        UsbLog::warning("no USB traffic for " + std::to_string(silentS) + "s; assuming the client is gone");
        finishSession(Reason::Timeout, true);
        return;
    }

    // Received data does not postpone a Ping; the interval runs from the last probe or the
    // session's opening.
    if ((mClientCaps.load() & KCapPing) && now - mLastProbeNs > KProbeAfterNs) {
        mLastProbeNs = now;
        uint8_t value[8];
        storeLe64(value, uint64_t(now));
        uint8_t ping[KSmallFrameMax];
        const size_t n = writeSmallFrame(ping, Type::Ping, mPrefix.load(), mSessionId.load(), value, 8);
        lock.unlock();
        writeFrame(ping, n);
    }
}

}  // namespace Tavro
