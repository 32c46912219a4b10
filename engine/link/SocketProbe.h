#pragma once
// Reads one TCP socket's send-buffer size and connection figures into an
// ILink::Congestion, with a delivery-rate estimate of its own.

#include "engine/link/ILink.h"

#include <cstdint>

namespace Tavro {

// One probe belongs to one socket for its whole life (the TCP link and every
// tile lane hold their own). The rate is sampled at most every
// KRateIntervalUs and reported unchanged in between; the first sample only
// sets the baseline.
//
// Thread: not locked; only the thread that owns the link or lane calls it.
class SocketProbe {
public:
    static constexpr int64_t KRateIntervalUs = 500000;  // minimum spacing of rate samples

    // Adds the socket's figures to the record: sendBufferBytes,
    // congestionWindow, outstandingBytes and deliveryRate are added, rttUs is
    // assigned when known. A negative descriptor changes nothing; a failed
    // read leaves its fields unchanged.
    void read(int fd, ILink::Congestion& congestion);

    // One rate sample: nowUs on the monotonic clock, delivered the bytes the peer
    // has received so far. Called by read(); public so the arithmetic can be
    // driven with chosen values.
    void sample(int64_t nowUs, uint64_t delivered);

    int64_t rate() const { return mRate; }

private:
    int64_t mLastSampleUs = 0;   // 0 = no sample yet
    int64_t mLastDelivered = 0;  // delivered bytes at the last sample
    int64_t mRate = 0;           // bytes per second
};

}  // namespace Tavro
