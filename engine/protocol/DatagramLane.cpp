// The datagram lane's socket, receiver and pacer threads, acknowledgement,
// credit, retransmission and rate control. Cutting an update into datagrams
// is in DatagramLaneSend.cpp.
#include "engine/protocol/DatagramLane.h"

#include "engine/base/EngineLog.h"
#include "shared/ByteOrder.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace Tavro {
namespace {

const char* const KTag = "[datagram] ";
constexpr int KReceiveTimeoutMs = 10;
constexpr int KWouldBlockWaitMs = 5;
constexpr int64_t KNsPerSecond = 1'000'000'000;
constexpr int64_t KNsPerUs = 1000;
constexpr int64_t KNsPerMs = 1'000'000;
constexpr int64_t KRateSampleNs = 100 * KNsPerMs;
constexpr size_t KPointerPayload = 9;

// Errors of a receive or send that the network may cure by itself.
bool transientNetworkError(int error) {
    return error == ENOBUFS || error == EHOSTDOWN || error == EHOSTUNREACH || error == ENETDOWN ||
           error == ENETUNREACH || error == ECONNREFUSED;
}

uint64_t subtractFloor(uint64_t value, uint64_t amount) {
    return value > amount ? value - amount : 0;
}

int64_t capInt64(uint64_t value) {
    return value > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                 : int64_t(value);
}

}  // namespace

void DatagramLane::PacketQueue::pop() {
    ++mHead;
    if (mHead == mItems.size()) clear();
}

int64_t DatagramLane::monotonicNowNs() {
    return int64_t(VyFlight::monotonicNs());
}

// Gives the time the next batch may leave. After an idle spell the schedule restarts at now, so
// idle time earns no burst. With work waiting, a late pacer keeps its old schedule and sends
// closer together until it has caught up, but at most KCatchUpNs of lateness is carried over.
int64_t DatagramLane::Pacing::due(int64_t now) {
    if (now <= nextSendAt) return nextSendAt;
    if (!busy) {
        nextSendAt = now;
    } else if (now - nextSendAt > KCatchUpNs) {
        nextSendAt = now - KCatchUpNs;
    }
    return now;
}

void DatagramLane::Pacing::sent(uint64_t bytes, uint64_t rate, bool final, bool moreWork) {
    const uint64_t perSecond = std::max<uint64_t>(rate, 1);
    // The time these bytes take at the given rate: 2400 bytes at 12,000,000 a second move the
    // schedule on by 200,000 ns. The product is formed in 128 bits so that it cannot overflow
    // before the division.
    const int64_t spacing = capInt64(uint64_t((unsigned __int128)bytes * KNsPerSecond / perSecond));
    // Added to the schedule and not to the current time, so that lateness is made up.
    nextSendAt += std::max<int64_t>(spacing, final ? KFinalGapNs : 1);
    busy = moreWork;
}

DatagramLane::DatagramLane(Clock clock) : mClock(clock) {
    mWindow.reserve(KWindowFrames + 1);
}

DatagramLane::~DatagramLane() {
    clear();
}

void DatagramLane::setClientMessageHandler(ClientMessageHandler handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandler = std::move(handler);
}

void DatagramLane::setPacerPaused(bool paused) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPacerPaused = paused;
    }
    mWake.notify_all();
}

// Opens the socket and starts both threads; returns 0 when no socket could be opened. Call it only
// on a new or cleared lane, since assigning to a thread that is still joinable ends the process.
// The shared state is set first because both threads read it from the start.
uint16_t DatagramLane::start(uint64_t token, const LanePeer& client) {
    uint16_t port = 0;
    const int fd = openDatagramSocket(&port);
    if (fd < 0) return 0;
    setReceiveTimeout(fd, KReceiveTimeoutMs);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSocket = fd;
        mToken = token;
        mStopping = false;
        mConnected = false;
        mReceiverEnded = false;
    }
    mReceiver = std::thread([this, client] { receiverLoop(client); });
    mPacer = std::thread([this] { pacerLoop(); });
    return port;
}

// Stops both threads and empties the lane so that start() can run again. It must not be called
// from either thread, and so not from the client message handler, because a thread cannot join
// itself.
void DatagramLane::clear() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        mConnected = false;
        // Shutting the socket down wakes a thread blocked in it, but the descriptor stays open
        // until both threads are joined: closed earlier, its number could be given to another file
        // while they still use it.
        if (mSocket >= 0) ::shutdown(mSocket, SHUT_RDWR);
    }
    mWake.notify_all();
    if (mReceiver.joinable()) mReceiver.join();
    if (mPacer.joinable()) mPacer.join();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSocket >= 0) ::close(mSocket);
    mSocket = -1;
    mWindow.clear();
    mRetransmit.clear();
    mDuplicate.clear();
    mFresh.clear();
    for (auto& store : mStores)
        store->refs = 0;
    mPendingKeys.clear();
    mResentAt.clear();
    mStats = Stats{};
    mRateSampleAt = 0;
    mRateSampleBytes = 0;
    mDeliveryRate = 0;
    mLostPackets = 0;
    mPacerPaused = false;
}

// ---- Sending ----------------------------------------------------------------

bool DatagramLane::sendPacket(const uint8_t* data, size_t length) {
    // True means handed to the network or counted as lost, so it is no sign of delivery. False,
    // for a missing socket, a short send or an error outside those handled below, makes the
    // receiver or pacer that called it stop.
    const int fd = mSocket;
    if (length == 0 || data == nullptr || fd < 0) return false;
    auto countLost = [this](int error, bool report) {
        // Only the first loss since clear() can write the line, so a network that stays down does
        // not fill the log.
        if (mLostPackets.fetch_add(1) == 0 && report) {
            logErr(KTag + std::string("the network refused a tile packet (") + std::strerror(error) +
                   "); counting it lost and carrying on");
        }
        return true;
    };
    auto waitWritable = [fd] {
        pollfd entry{fd, POLLOUT, 0};
        (void)::poll(&entry, 1, KWouldBlockWaitMs);
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t n = ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return size_t(n) == length;
        const int error = errno;
        if (transientNetworkError(error)) return countLost(error, true);
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) return false;
        waitWritable();
    }
    // Would-block twice: the datagram counts as lost, without a message.
    mLostPackets.fetch_add(1);
    return true;
}

// Sends at once, past the queues and the pacing, so a pointer move does not wait behind queued
// tiles. Holding the mutex keeps clear() from closing the socket during the send.
bool DatagramLane::sendPointer(uint32_t sequence, uint16_t x, uint16_t y, bool clientOriginated) {
    uint8_t datagram[LaneWire::KHeaderBytes + KPointerPayload];
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected || mStopping || mSocket < 0) return false;
    LaneWire::Header header;
    header.type = LaneWire::KPointer;
    header.token = mToken;
    header.payloadLength = uint16_t(KPointerPayload);
    LaneWire::writeHeader(datagram, header);
    uint8_t* payload = datagram + LaneWire::KHeaderBytes;
    storeLe32(payload, sequence);
    storeLe16(payload + 4, x);
    storeLe16(payload + 6, y);
    payload[8] = clientOriginated ? 1 : 0;
    return sendPacket(datagram, sizeof(datagram));
}

// ---- Receiver ---------------------------------------------------------------

void DatagramLane::receiverLoop(LanePeer client) {
    // Until a hello from the client has been answered, every other datagram is dropped. Receive
    // timeouts and passing network errors only lead back to the test of mStopping; other errors
    // end the thread.
    uint8_t buffer[LaneWire::KMaxDatagram];
    bool answered = false;
    const int fd = mSocket;
    while (!mStopping) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof(from);
        // MSG_TRUNC gives the datagram's real length, so an oversized one is
        // recognised rather than read as its first 1200 bytes.
        const ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || transientNetworkError(error))
                continue;
            break;
        }
        if (size_t(n) > sizeof(buffer)) continue;
        LaneWire::Header header;
        if (!LaneWire::readHeader(buffer, size_t(n), mToken, &header)) continue;
        const uint8_t* payload = buffer + LaneWire::KHeaderBytes;
        if (!answered) {
            if (header.type != LaneWire::KHello) continue;
            // Only the session's own client may open its lane.
            if (!client.admits(LanePeer::fromSockaddr(reinterpret_cast<const sockaddr*>(&from)))) continue;
            // Fixes the peer: from here the kernel delivers only datagrams from this address, and
            // send() needs no destination. It has to come before the reply, which sendPacket()
            // sends without an address.
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&from), fromLength) != 0) break;
            uint8_t reply[LaneWire::KHeaderBytes];
            LaneWire::Header replyHeader;
            replyHeader.type = LaneWire::KHelloReply;
            replyHeader.token = mToken;
            LaneWire::writeHeader(reply, replyHeader);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (!sendPacket(reply, sizeof(reply))) break;
                mConnected = true;
            }
            mWake.notify_all();
            answered = true;
            continue;
        }
        switch (header.type) {
            case LaneWire::KClientMessages:
                handleClientMessages(payload, header.payloadLength);
                break;
            case LaneWire::KAcknowledge:
            case LaneWire::KRetransmit:
            case LaneWire::KCredit:
                handleControl(header, payload);
                break;
            default:
                break;  // later hellos, type 10 and outbound types
        }
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mConnected = false;
        mReceiverEnded = true;
    }
    mWake.notify_all();
}

void DatagramLane::handleClientMessages(const uint8_t* payload, size_t length) {
    // The handler is installed only while the receiver is not running, so
    // it is read here without the mutex (and without a copy per datagram).
    const ClientMessageHandler& handler = mHandler;
    // Layout: channel byte, record count (1 or 2), then for each record a little-endian 16-bit
    // tag, a little-endian 16-bit size and the data. Two records of 8 and 6 bytes need 2 + 4 + 8 +
    // 4 + 6 = 24 bytes in all.
    if (!handler || length < 2) return;
    const uint8_t channel = payload[0];
    const int count = payload[1];
    if ((count != 1 && count != 2) || length < 6) return;
    struct Record {
        uint16_t tag = 0;
        const uint8_t* data = nullptr;
        size_t length = 0;
    } records[2];
    size_t at = 2;
    for (int i = 0; i < count; ++i) {
        // The two tests keep at from passing length, so these unsigned differences cannot wrap.
        if (length - at < 4) return;
        const uint16_t size = loadLe16(payload + at + 2);
        if (length - at - 4 < size) return;
        records[i] = Record{loadLe16(payload + at), payload + at + 4, size};
        at += 4 + size_t(size);
    }
    // Nothing is handed over until the whole payload has proved well formed, with no trailing
    // bytes. The last record then goes first. Each data pointer leads into the receive buffer and
    // holds only during the call.
    if (at != length) return;
    for (int i = count - 1; i >= 0; --i)
        handler(channel, records[i].tag, records[i].data, records[i].length);
}

void DatagramLane::handleControl(const LaneWire::Header& header, const uint8_t* payload) {
    // Taken here once for credit(), acknowledge(), lossResponse() and retransmit(), which do not
    // lock for themselves.
    std::lock_guard<std::mutex> lock(mMutex);
    if (header.type == LaneWire::KCredit) {
        credit(header.updateId);
    } else if (header.type == LaneWire::KAcknowledge) {
        acknowledge(header.updateId);
    } else {
        lossResponse();
        const size_t length = header.payloadLength;
        // A payload of whole 4-byte pairs lists tile and fragment numbers, so 12 bytes ask for
        // three; with any other length the header's own tile and index are the request.
        if (length == 0 || length % 4 != 0) {
            retransmit(header.updateId, header.tile, header.index);
        } else {
            for (size_t at = 0; at < length; at += 4)
                retransmit(header.updateId, loadLe16(payload + at), loadLe16(payload + at + 2));
        }
    }
}

// ---- Acknowledgement, credit, retransmission, rate ---------------------------

void DatagramLane::decrease(uint64_t numerator, uint64_t denominator, int64_t now) {
    // Several reports of one congestion spell must not each cut the rate, so a cut within
    // KCutSpacingNs of the last is ignored.
    const int64_t lastCut = mStats.lastCutAt;
    if (lastCut != 0 && lastCut <= now && now - lastCut < KCutSpacingNs) return;
    mStats.lastCutAt = now;
    // Growth is counted anew from the cut. At 7/10 a rate of 10,000,000 becomes 7,000,000, with
    // KMinRate as the floor.
    mStats.lastGrowthAt = now;
    mStats.pacingRate = std::max(mStats.pacingRate * numerator / denominator, KMinRate);
}

void DatagramLane::lossResponse() {
    decrease(7, 10, mClock());
}

void DatagramLane::release(Store* store) {
    if (store != nullptr && store->refs > 0) --store->refs;
}

// Ends an update's delivery: takes its bytes out of flight, drops its packets still queued, gives
// up its store and adapts the rate to the measured round trip. The frame stays in the window,
// marked, until credit() removes it, so a repeated acknowledgement finds it and changes nothing.
// The caller holds mMutex.
void DatagramLane::acknowledge(uint32_t updateId) {
    auto frame = std::find_if(mWindow.begin(), mWindow.end(),
                              [updateId](const Frame& f) { return f.updateId == updateId; });
    if (frame == mWindow.end() || frame->acknowledged) return;
    frame->acknowledged = 1;
    const int64_t now = mClock();
    // sentAt is 0 until the pacer has booked the final packet, and the acknowledgement can come
    // first; the time of queueing then stands in.
    const int64_t since = (frame->sentAt == 0 || frame->sentAt > now) ? frame->queuedAt : frame->sentAt;
    const int64_t rttUs = std::max<int64_t>(0, (now - since) / KNsPerUs);

    mStats.bytesAcked += frame->bytes;
    mStats.bytesInFlight = subtractFloor(mStats.bytesInFlight, frame->bytes);

    auto drop = [this, updateId](const QueuedPacket& p) {
        if (p.updateId != updateId) return false;
        mStats.bytesQueued = subtractFloor(mStats.bytesQueued, p.length);
        if (!p.firstTransmission && p.key != 0) erasePendingKey(p.key);
        release(p.store);
        return true;
    };
    mRetransmit.removeIf(drop);
    mDuplicate.removeIf(drop);
    mFresh.removeIf(drop);
    release(frame->store);
    frame->store = nullptr;
    mResentAt.erase(std::remove_if(mResentAt.begin(), mResentAt.end(),
                                   [updateId](const auto& e) { return uint32_t(e.first >> 32) == updateId; }),
                    mResentAt.end());

    mStats.lastRttUs = rttUs;
    if (mStats.minRttUs == 0 || rttUs < mStats.minRttUs) mStats.minRttUs = rttUs;
    // The smallest round trip seen counts as the bare path and the rest as queueing: 9000 us
    // against a smallest of 4000 us is a delay of 5000 us.
    mStats.queueDelayUs = std::max<int64_t>(0, rttUs - mStats.minRttUs);

    if (mStats.queueDelayUs >= KQueueDelayCutUs) {
        decrease(85, 100, now);
    } else if (mStats.lastGrowthAt == 0 || mStats.lastGrowthAt > now) {
        mStats.lastGrowthAt = now;
    } else {
        if (mStats.lastCutAt == 0 || now - mStats.lastCutAt >= KCutSpacingNs) {
            // Growth follows elapsed time, not the number of acknowledgements: 20 ms adds a
            // fiftieth of KGrowthPerSecond.
            const unsigned __int128 gained =
                (unsigned __int128)(now - mStats.lastGrowthAt) * KGrowthPerSecond / KNsPerSecond;
            mStats.pacingRate = uint64_t(std::min<unsigned __int128>(mStats.pacingRate + gained, KMaxRate));
        }
        // Moved on even when growth was held back, so the time after a cut is not credited later.
        mStats.lastGrowthAt = now;
    }
    ++mStats.acknowledgements;
    mWake.notify_all();
}

// Acknowledges and removes each frame up to updateId: with 5, 6, 7 and 8 in the window, credit for
// 7 leaves 8. It relies on the window being in rising updateId order, as both loops stop at the
// first larger number. acknowledge() erases no frame, so the index stays good.
void DatagramLane::credit(uint32_t updateId) {
    for (size_t i = 0; i < mWindow.size() && mWindow[i].updateId <= updateId; ++i) {
        if (!mWindow[i].acknowledged) acknowledge(mWindow[i].updateId);
    }
    size_t drop = 0;
    while (drop < mWindow.size() && mWindow[drop].updateId <= updateId)
        release(mWindow[drop++].store);
    mWindow.erase(mWindow.begin(), mWindow.begin() + drop);
    mResentAt.erase(std::remove_if(mResentAt.begin(), mResentAt.end(),
                                   [updateId](const auto& e) { return uint32_t(e.first >> 32) <= updateId; }),
                    mResentAt.end());
    mWake.notify_all();
}

bool DatagramLane::pendingKey(uint64_t key) const {
    // mPendingKeys and mResentAt are kept sorted by key; an insertion out of order would break
    // these binary searches.
    return std::binary_search(mPendingKeys.begin(), mPendingKeys.end(), key);
}

void DatagramLane::erasePendingKey(uint64_t key) {
    auto it = std::lower_bound(mPendingKeys.begin(), mPendingKeys.end(), key);
    if (it != mPendingKeys.end() && *it == key) mPendingKeys.erase(it);
}

int64_t DatagramLane::resentAt(uint64_t key) const {
    auto it = std::lower_bound(mResentAt.begin(), mResentAt.end(), key,
                               [](const auto& e, uint64_t k) { return e.first < k; });
    return (it != mResentAt.end() && it->first == key) ? it->second : -1;
}

void DatagramLane::enqueue(PacketQueue& queue, const QueuedPacket& p) {
    // Each queued packet holds a reference of its own, because the frame can give up its reference
    // first.
    ++p.store->refs;
    queue.push(p);
    mStats.bytesQueued += p.length;
}

void DatagramLane::retransmit(uint32_t updateId, uint16_t tile, uint16_t fragment) {
    auto frame = std::find_if(mWindow.begin(), mWindow.end(),
                              [updateId](const Frame& f) { return f.updateId == updateId; });
    if (frame == mWindow.end()) return;
    const int64_t now = mClock();
    if (frame->store != nullptr) {
        for (const Packet& p : frame->store->packets) {
            const bool kind = (tile == LaneWire::KTableMarker && p.type == LaneWire::KTableChunk) ||
                              (p.type == LaneWire::KTileFragment && p.tile == tile);
            if (!kind || (fragment != LaneWire::KAllFragments && fragment != p.fragment)) continue;
            // Update 5, tile 3, fragment 2 give the key 0x0000000500030002; the upper half alone
            // tells which update an entry belongs to.
            const uint64_t key = (uint64_t(updateId) << 32) | (uint64_t(p.tile) << 16) | p.fragment;
            // Two guards against resending too soon: the key is still in a queue or in the pacer's
            // hands, or it was resent less than KResendSpacingNs ago.
            if (pendingKey(key)) continue;
            const int64_t last = resentAt(key);
            if (last >= 0 && last <= now && now - last < KResendSpacingNs) continue;
            mPendingKeys.insert(std::lower_bound(mPendingKeys.begin(), mPendingKeys.end(), key), key);
            QueuedPacket copy{updateId, frame->store, p.offset, p.length, 0, 0, key};
            // At a high enough rate the packet is queued twice. Only the second copy carries the
            // key, so the key stays pending until that one has gone. The pacer empties mRetransmit
            // before mDuplicate, so other resends can come between the two copies.
            if (mStats.pacingRate >= KDuplicateRate) {
                QueuedPacket untracked = copy;
                untracked.key = 0;
                enqueue(mRetransmit, untracked);
                enqueue(mDuplicate, copy);
            } else {
                enqueue(mRetransmit, copy);
            }
        }
    }
    mWake.notify_all();
}

// ---- Pacer ------------------------------------------------------------------

void DatagramLane::pacerLoop() {
    // Takes a batch under the mutex, sleeps and sends without it, then books the result under it
    // again. The packets' store references are released only in that last step, as their bytes are
    // read in between.
    Pacing pacing;
    pacing.nextSendAt = mClock();
    for (;;) {
        QueuedPacket batch[2];
        int count = 0;
        bool moreWork = false;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [this] {
                return mStopping ||
                       (!mPacerPaused && (!mRetransmit.empty() || !mDuplicate.empty() || !mFresh.empty()));
            });
            if (mStopping) return;
            // Resends go first, then second copies, then new packets, since the client is already
            // missing the resent ones.
            PacketQueue& queue = !mRetransmit.empty()  ? mRetransmit
                                 : !mDuplicate.empty() ? mDuplicate
                                                       : mFresh;
            batch[count++] = queue.front();
            queue.pop();
            // Two packets share a batch only when neither is final; a final one goes alone, which
            // lets Pacing::sent() put at least KFinalGapNs after it.
            if (!batch[0].final && !queue.empty() && !queue.front().final) {
                batch[count++] = queue.front();
                queue.pop();
            }
            for (int i = 0; i < count; ++i)
                mStats.bytesQueued = subtractFloor(mStats.bytesQueued, batch[i].length);
            moreWork = !mRetransmit.empty() || !mDuplicate.empty() || !mFresh.empty();
        }

        const int64_t due = pacing.due(mClock());
        const int64_t ahead = due - mClock();
        if (ahead > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ahead));

        bool ok = true;
        uint64_t bytes = 0;
        for (int i = 0; i < count && ok; ++i) {
            ok = sendPacket(bytesOf(batch[i]), batch[i].length);
            bytes += batch[i].length;
        }
        const int64_t sentAt = mClock();
        uint64_t rate = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (int i = 0; i < count; ++i) {
                const QueuedPacket& p = batch[i];
                // The key stays pending until the send is done, so requests that come in while the
                // packet is on its way out add no further copy.
                if (ok && !p.firstTransmission && p.key != 0) {
                    erasePendingKey(p.key);
                    auto it = std::lower_bound(mResentAt.begin(), mResentAt.end(), p.key,
                                               [](const auto& e, uint64_t k) { return e.first < k; });
                    if (it != mResentAt.end() && it->first == p.key)
                        it->second = sentAt;
                    else
                        mResentAt.insert(it, {p.key, sentAt});
                }
                // The first sending of the final packet marks the whole update as sent and starts
                // its round trip; the search runs from the newest frame.
                if (ok && p.final && p.firstTransmission) {
                    for (auto f = mWindow.rbegin(); f != mWindow.rend(); ++f) {
                        if (f->updateId != p.updateId) continue;
                        if (f->sentAt == 0) f->sentAt = sentAt;
                        break;
                    }
                }
                release(p.store);
            }
            if (!ok) mConnected = false;
            rate = mStats.pacingRate;
        }
        // A lane being cleared shuts its socket under the pacer: that send
        // failing is the end of the lane, not a fault.
        if (!ok) {
            if (!mStopping.load()) logErr(KTag + std::string("paced tile packet send failed"));
            mWake.notify_all();
            return;
        }
        pacing.sent(bytes, rate, count == 1 && batch[0].final, moreWork);
    }
}

// ---- Session side -----------------------------------------------------------

int DatagramLane::waitConnectedFor(int ms) {
    // Gives 1 when connected, 0 when the time ran out, and -1 when the lane has stopped or can no
    // longer connect.
    std::unique_lock<std::mutex> lock(mMutex);
    auto settled = [this] { return mConnected || mStopping || mSocket < 0 || mReceiverEnded; };
    mWake.wait_for(lock, std::chrono::milliseconds(ms), settled);
    if (mConnected) return 1;
    return (mStopping || mSocket < 0 || mReceiverEnded) ? -1 : 0;
}

ILink::Congestion DatagramLane::sampleCongestion() {
    std::lock_guard<std::mutex> lock(mMutex);
    const int64_t now = mClock();
    if (mRateSampleAt == 0) {
        mRateSampleAt = now;
        mRateSampleBytes = mStats.bytesAcked;
    } else if (now - mRateSampleAt >= KRateSampleNs) {
        const uint64_t gained = subtractFloor(mStats.bytesAcked, mRateSampleBytes);
        // Bytes acknowledged over the time since the last sample: 250,000 in 100 ms is 2,500,000 a
        // second. Between samples the last value is repeated.
        mDeliveryRate =
            capInt64(uint64_t((unsigned __int128)gained * KNsPerSecond / uint64_t(now - mRateSampleAt)));
        mRateSampleAt = now;
        mRateSampleBytes = mStats.bytesAcked;
    }
    ILink::Congestion c;
    c.queuedBytes = capInt64(mStats.bytesQueued);
    c.sendBufferBytes = 0;
    c.rttUs = mStats.lastRttUs;
    const uint64_t rate = std::max<uint64_t>(mStats.pacingRate, 1);
    // Microseconds the queue needs at the pacing rate: 50,000 bytes at 10,000,000 a second take
    // 5000. Reporting the larger of this and the measured delay lets a growing queue show before
    // acknowledgements slow down.
    const int64_t drain = capInt64(uint64_t((unsigned __int128)mStats.bytesQueued * 1'000'000 / rate));
    c.queueDelayUs = std::max(mStats.queueDelayUs, drain);
    c.sampleId = capInt64(mStats.acknowledgements);
    c.deliveryRate = mDeliveryRate;
    c.congestionWindow = 0;
    size_t unacknowledged = 0;
    for (const Frame& f : mWindow)
        unacknowledged += f.acknowledged ? 0 : 1;
    c.queuedUnits = uint32_t(std::min<size_t>(unacknowledged, std::numeric_limits<uint32_t>::max()));
    c.outstandingBytes = capInt64(mStats.bytesInFlight);
    return c;
}

void DatagramLane::waitForRoom(int64_t budget, int ms) {
    std::unique_lock<std::mutex> lock(mMutex);
    mWake.wait_for(lock, std::chrono::milliseconds(ms), [this, budget] {
        // A budget below 2 waits for nothing in flight, as no count could be less than a budget of
        // 0. With 100,000, a count of 99,999 is room and 100,000 is not. The caller is not told
        // whether room, the end of the lane or the time limit ended the wait.
        const bool room = budget < 2 ? mStats.bytesInFlight == 0 : int64_t(mStats.bytesInFlight) < budget;
        return room || mStopping || !mConnected;
    });
}

}  // namespace Tavro
