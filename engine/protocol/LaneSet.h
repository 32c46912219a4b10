#pragma once
// The TCP tile lanes of one session: up to eight connected sockets, each with
// its own sender thread, and the choice of lane for each update's tiles.
#include "engine/link/ILink.h"
#include "engine/link/LinkWriter.h"
#include "engine/link/SocketProbe.h"
#include "engine/protocol/LaneWire.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Tavro {

// Thread: arrive() runs on the lane server's accept thread (under the lane
// server's mutex); everything else on the session thread. Lock order: the
// lane server's mutex, then this set's mutex, then a writer's lock.
class LaneSet {
public:
    using Tile = LaneTile;

    static constexpr int64_t KNoRttUs = 20'000;           // assumed RTT of a lane without one
    static constexpr int64_t KNoWindowBytes = 32'768;     // assumed congestion window
    static constexpr int64_t KLargeUpdateBytes = 16'384;  // above this an update is large
    static constexpr int64_t KRttSlackUs = 20'000;        // lanes this far above the best RTT stay out
    static constexpr int64_t KMinRttAgeUs = 10'000'000;   // a lane's minimum RTT is re-learned after this

    struct Lane {
        int fd = -1;
        uint8_t index = 0;  // the lane number of the client's hello
        std::unique_ptr<LinkWriter> writer;
        SocketProbe probe;
        int64_t minRttUs = 0, minRttAtUs = 0;
        ILink::Congestion lastSample;
        int64_t lastQueueDelayUs = -1;
        uint64_t lastUse = 0;  // useCounter when it last took an update
    };
    // Adds a socket's figures to a lane's sample; tests replace it.
    using Probe = std::function<void(Lane&, ILink::Congestion&)>;

    LaneSet();
    ~LaneSet();
    LaneSet(const LaneSet&) = delete;
    LaneSet& operator=(const LaneSet&) = delete;

    // A connected lane socket arrived with the client's lane index: the set
    // owns fd from now on (closed when refused: index above 7, or 8 lanes
    // already present).
    void arrive(int fd, uint8_t index);
    // Closes every lane and resets the set.
    void clear();
    // active and at least one lane.
    bool ready() const;
    // Lanes present, active or not.
    int count() const;
    // Active lanes (0 when not active).
    int activeCount() const;
    // Waits up to ms of real time until at least wanted lanes are present;
    // returns how many are.
    int waitForLanes(int wanted, int ms);
    // The client confirmed its lanes: they carry tiles from now on.
    void activate();

    // Places one update's tiles on one lane as a run of tile records. False
    // when no live lane can take them.
    bool send(const std::vector<Tile>& tiles);

    // The send budget's view: adds every lane's queue and socket figures to
    // the control link's sample; nowUs is the monotonic time.
    void addCongestion(ILink::Congestion& sample, int64_t nowUs);
    // Waits (at most ms) on the writer with the largest queue until it drops
    // below an even share of budget. Does nothing without a live writer.
    void waitForRoom(int64_t budget, int ms);

    void setProbe(Probe probe);
    // Which lane (arrival order) took the last update; -1 none. For tests.
    int lastChosen() const;
    uint64_t useCounter() const;

private:
    static bool live(const Lane& lane) { return lane.writer && !lane.writer->failed(); }

    mutable std::mutex mMutex;  // guards every field below
    std::condition_variable mArrived;
    std::vector<std::unique_ptr<Lane>> mLanes;  // arrival order, at most 8
    bool mActive = false;
    uint64_t mUseCounter = 0;
    int mLastChosen = -1;
    Probe mProbe;
    std::vector<uint8_t> mHeaders;            // scratch: one 20-byte header per tile
    std::vector<LinkWriter::Part> mParts;     // scratch: header and payload parts
    std::vector<ILink::Congestion> mSamples;  // scratch: one per lane
    std::vector<long double> mEstimates;      // scratch: µs, negative = not estimated
};

}  // namespace Tavro
