/*
 * Spreads screen updates over a client's TCP lanes and reports the lanes' combined load. arrive
 * adds lanes and clear ends them; send puts each update whole on a single lane, picked by
 * estimated delivery time. addCongestion and waitForRoom let the caller measure and limit the
 * backlog. mMutex guards the lane list and the scratch buffers that send reuses; only the wait in
 * waitForRoom goes on without it, which relies on clear running on the same thread.
 */
#include "engine/protocol/LaneSet.h"

#include "engine/protocol/LaneSockets.h"

#include <algorithm>
#include <chrono>
#include <sys/socket.h>
#include <unistd.h>

namespace Tavro {

LaneSet::LaneSet() {
    mLanes.reserve(LaneWire::KMaxTcpLanes);
    mProbe = [](Lane& lane, ILink::Congestion& sample) { lane.probe.read(lane.fd, sample); };
}

LaneSet::~LaneSet() {
    clear();
}

void LaneSet::setProbe(Probe probe) {
    std::lock_guard<std::mutex> lock(mMutex);
    mProbe = std::move(probe);
}

// Owns fd from the call on: it is either closed here or kept in a lane until clear.
void LaneSet::arrive(int fd, uint8_t index) {
    if (fd < 0) return;
    if (index >= LaneWire::KMaxTcpLanes) {
        ::close(fd);
        return;
    }
    setLaneTcpOptions(fd);
    setResponsiveServiceClass(fd);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mLanes.size() >= size_t(LaneWire::KMaxTcpLanes)) {
            ::close(fd);
            return;
        }
        auto lane = std::make_unique<Lane>();
        lane->fd = fd;
        lane->index = index;
        lane->writer = std::make_unique<LinkWriter>(fd);
        mLanes.push_back(std::move(lane));
    }
    // Notified after the mutex is released, so a woken waitForLanes can take it at once.
    mArrived.notify_all();
}

void LaneSet::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Shut every socket first so that no writer waits on a full one.
    for (auto& lane : mLanes)
        ::shutdown(lane->fd, SHUT_RDWR);
    for (auto& lane : mLanes) {
        // The writer goes before the close, so it cannot write to a descriptor number the system
        // has already given to something else.
        lane->writer.reset();
        ::close(lane->fd);
    }
    mLanes.clear();
    mActive = false;
    mLastChosen = -1;
}

bool LaneSet::ready() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mActive && !mLanes.empty();
}

int LaneSet::count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return int(mLanes.size());
}

int LaneSet::activeCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mActive ? int(mLanes.size()) : 0;
}

int LaneSet::waitForLanes(int wanted, int ms) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The wait releases mMutex, which lets arrive add lanes. A time-out is no error: the caller
    // gets the count reached so far and decides.
    mArrived.wait_for(lock, std::chrono::milliseconds(ms), [&] { return int(mLanes.size()) >= wanted; });
    return int(mLanes.size());
}

void LaneSet::activate() {
    std::lock_guard<std::mutex> lock(mMutex);
    mActive = true;
}

int LaneSet::lastChosen() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastChosen;
}

uint64_t LaneSet::useCounter() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUseCounter;
}

bool LaneSet::send(const std::vector<Tile>& tiles) {
    // Nothing to send counts as success; false means that no lane could take the update and the
    // caller still has it.
    if (tiles.empty()) return true;
    std::lock_guard<std::mutex> lock(mMutex);
    const size_t lanes = mLanes.size();
    if (lanes == 0) return false;

    int64_t total = 0;
    for (const Tile& t : tiles)
        total += int64_t(LaneWire::KTileHeaderBytes) + int64_t(t.size);

    // Sample the live lanes.
    mSamples.assign(lanes, ILink::Congestion{});
    mEstimates.assign(lanes, -1.0L);
    int64_t minRtt = 0;
    bool anyLive = false;
    for (size_t i = 0; i < lanes; ++i) {
        Lane& lane = *mLanes[i];
        if (!live(lane)) continue;
        anyLive = true;
        ILink::Congestion& s = mSamples[i];
        s.queuedBytes = lane.writer->pendingBytes();
        // The writer's own queue is the starting value; the probe gets the sample by reference and
        // can replace it.
        s.outstandingBytes = s.queuedBytes;
        mProbe(lane, s);
        // A round trip of 0 means not measured and must not become the minimum.
        if (s.rttUs > 0 && (minRtt == 0 || s.rttUs < minRtt)) minRtt = s.rttUs;
    }
    if (!anyLive) return false;

    // Estimate the time to deliver the update behind each lane's backlog.
    const bool large = total > KLargeUpdateBytes;
    long double best = -1.0L;
    for (size_t i = 0; i < lanes; ++i) {
        if (!live(*mLanes[i])) continue;
        const ILink::Congestion& s = mSamples[i];
        // A large update avoids lanes whose round trip is clearly longer than the shortest one.
        // Lanes without a measurement stay in the running.
        if (large && minRtt > 0 && s.rttUs > 0 && s.rttUs > minRtt + KRttSlackUs) continue;
        const long double rtt = s.rttUs > 0 ? s.rttUs : KNoRttUs;
        const long double window = s.congestionWindow > 0 ? s.congestionWindow : KNoWindowBytes;
        const long double bytes = (long double)(s.outstandingBytes) + (long double)(total);
        // Round trips needed to push the backlog and this update through the window, plus half a
        // trip for the last bytes to arrive. With 50000 bytes outstanding, 50000 to send, a window
        // of 100000 and a round trip of 20000 us, that is 20000 * (1 + 0.5) = 30000 us.
        const long double estimate = bytes > 0 ? rtt * (bytes / window + 0.5L) : 0.0L;
        mEstimates[i] = estimate;
        if (best < 0 || estimate < best) best = estimate;
    }
    // No lane got an estimate, which takes a lane that stopped being live between the two passes.
    if (best < 0) return false;

    size_t chosen = lanes;
    for (size_t i = 0; i < lanes; ++i) {
        const long double e = mEstimates[i];
        if (e < 0) continue;
        // Large updates take the lowest estimate, the earlier lane on a tie.
        if (large) {
            if (chosen == lanes || e < mEstimates[chosen]) chosen = i;
            continue;
        }
        // For small updates, lanes within the slack of the best count as equal, and the least
        // recently used one wins. If three such lanes have lastUse 7, 5 and 6, the second is
        // chosen and becomes 8, so the third is next.
        if (e > best + KRttSlackUs) continue;
        if (chosen == lanes) {
            chosen = i;
            continue;
        }
        const Lane& a = *mLanes[i];
        const Lane& b = *mLanes[chosen];
        if (a.lastUse < b.lastUse || (a.lastUse == b.lastUse && e < mEstimates[chosen])) chosen = i;
    }
    Lane& lane = *mLanes[chosen];
    lane.lastUse = ++mUseCounter;
    mLastChosen = int(chosen);

    // Headers first, so that the part list points into a buffer that no
    // longer grows.
    mHeaders.resize(tiles.size() * LaneWire::KTileHeaderBytes);
    for (size_t i = 0; i < tiles.size(); ++i)
        LaneWire::writeTileHeader(mHeaders.data() + i * LaneWire::KTileHeaderBytes, tiles[i]);
    mParts.clear();
    for (size_t i = 0; i < tiles.size(); ++i) {
        mParts.push_back({mHeaders.data() + i * LaneWire::KTileHeaderBytes, LaneWire::KTileHeaderBytes});
        // A tile without data is sent as its header alone.
        if (tiles[i].size > 0) mParts.push_back({tiles[i].data, tiles[i].size});
    }
    lane.writer->submit(std::span<const LinkWriter::Part>(mParts.data(), mParts.size()));
    return true;
}

void LaneSet::addCongestion(ILink::Congestion& sample, int64_t nowUs) {
    std::lock_guard<std::mutex> lock(mMutex);
    int64_t largestRtt = 0;
    // Stays -1 when no lane has a usable measurement; the caller's queueDelayUs is then left as it
    // was.
    int64_t largestDelay = -1;
    for (auto& lanePtr : mLanes) {
        Lane& lane = *lanePtr;
        ILink::Congestion s;
        s.queuedBytes = lane.writer ? lane.writer->pendingBytes() : 0;
        s.outstandingBytes = s.queuedBytes;
        s.queueDelayUs = -1;
        mProbe(lane, s);
        if (lane.writer) s.writerStallUs = int64_t(lane.writer->stallUs());
        int64_t delay = -1;
        if (s.outstandingBytes > 0 && s.rttUs > 0) {
            // The lowest round trip seen serves as the lane's unloaded time. Once it is older than
            // KMinRttAgeUs the current value replaces it, so a lasting change of route does not
            // look like queueing for ever.
            if (lane.minRttUs == 0 || s.rttUs <= lane.minRttUs || nowUs - lane.minRttAtUs > KMinRttAgeUs) {
                lane.minRttUs = s.rttUs;
                lane.minRttAtUs = nowUs;
            }
            // With a minimum of 20000 us and a current round trip of 35000 us, the queue delay is
            // 15000 us.
            delay = std::max<int64_t>(0, s.rttUs - lane.minRttUs);
            largestRtt = std::max(largestRtt, s.rttUs);
        }
        s.queueDelayUs = delay;
        lane.lastSample = s;
        lane.lastQueueDelayUs = delay;
        largestDelay = std::max(largestDelay, delay);
        // Bytes, rates and stalls add up over the lanes, while round trip and delay are taken from
        // the worst lane.
        sample.queuedBytes += s.queuedBytes;
        sample.sendBufferBytes += s.sendBufferBytes;
        sample.deliveryRate += s.deliveryRate;
        sample.writerStallUs += s.writerStallUs;
        sample.congestionWindow += s.congestionWindow;
        sample.outstandingBytes += s.outstandingBytes;
    }
    if (largestRtt > sample.rttUs) sample.rttUs = largestRtt;
    if (largestDelay >= 0 && largestDelay > sample.queueDelayUs) sample.queueDelayUs = largestDelay;
}

void LaneSet::waitForRoom(int64_t budget, int ms) {
    LinkWriter* fullest = nullptr;
    long long share = 1;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Starts below zero so that a live lane with nothing pending still sets fullest, which is
        // used after the lock.
        long long largest = -1;
        int liveCount = 0;
        for (auto& lane : mLanes) {
            if (!live(*lane)) continue;
            ++liveCount;
            const long long pending = lane->writer->pendingBytes();
            if (pending > largest) {
                largest = pending;
                fullest = lane->writer.get();
            }
        }
        if (liveCount == 0) return;
        // Each live lane gets an equal part of the budget: 300000 bytes over 3 lanes make 100000.
        // The lower bound of 1 lets an empty queue pass even with a budget of 0.
        share = std::max<long long>(1, budget / liveCount);
    }
    // Writers are destroyed only by clear(), which runs on this same thread,
    // so the pointer stays valid without the set's mutex.
    fullest->waitBelow(share, ms);
}

}  // namespace Tavro
