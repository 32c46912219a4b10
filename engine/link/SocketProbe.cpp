/*
 * Folds one socket's kernel figures into a congestion record and derives a delivery rate from
 * them. read() takes sent minus retransmitted bytes as the delivered count and hands it to
 * sample(), which moves its baseline when it accepts a new rate. The latest rate is added even
 * when this call took no sample.
 */
#include "engine/link/SocketProbe.h"

#include "engine/link/SocketOptions.h"
#include "shared/MonotonicClock.h"

namespace Tavro {

namespace {

constexpr uint64_t KNsPerUs = 1000;

}  // namespace

void SocketProbe::sample(int64_t nowUs, uint64_t delivered) {
    if (mLastSampleUs == 0) {
        mLastSampleUs = nowUs;
        mLastDelivered = static_cast<int64_t>(delivered);
        return;
    }
    const int64_t elapsed = nowUs - mLastSampleUs;
    // A count below the baseline would wrap the unsigned subtraction, so it leaves rate and
    // baseline alone.
    if (elapsed < KRateIntervalUs || delivered < static_cast<uint64_t>(mLastDelivered)) return;
    const uint64_t gained = delivered - static_cast<uint64_t>(mLastDelivered);
    // Multiplying first keeps precision: 1500000 bytes over 750000 µs give 2000000 bytes per
    // second.
    mRate = static_cast<int64_t>(gained * 1000000ULL / static_cast<uint64_t>(elapsed));
    mLastSampleUs = nowUs;
    mLastDelivered = static_cast<int64_t>(delivered);
}

void SocketProbe::read(int fd, ILink::Congestion& congestion) {
    if (fd < 0) return;
    int sendBuffer = 0;
    if (readSendBufferSize(fd, &sendBuffer)) congestion.sendBufferBytes += sendBuffer;
    TcpFigures figures;
    if (readTcpFigures(fd, &figures)) {
        if (figures.rttUs != 0) congestion.rttUs = figures.rttUs;
        congestion.congestionWindow += figures.congestionWindow;
        congestion.outstandingBytes += figures.kernelQueuedBytes;
        if (figures.sentBytes > figures.retransmittedBytes) {
            const int64_t nowUs = int64_t(VyFlight::monotonicNs() / KNsPerUs);
            sample(nowUs, figures.sentBytes - figures.retransmittedBytes);
        }
    }
    congestion.deliveryRate += mRate;
}

}  // namespace Tavro
