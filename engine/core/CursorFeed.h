#pragma once
// The pointer feed: samples the pointer every 4 ms and hands each new
// position to the sessions that take their pointer by datagram, sending it
// at once and repeating it twice, each repeat at least 40 ms after the
// previous send. A further change cancels the remaining repeats.
//
// Threads: the server's pointer-feed thread owns one PointerFeed and calls
// start() once and tick() at each deadline. Tests drive tick() with their
// own clock.

#include "engine/frame/Rect.h"

#include <cstdint>
#include <functional>

namespace Tavro {

class PointerFeed {
public:
    static constexpr int64_t KPeriodNs = 4'000'000;      // sampling period
    static constexpr int64_t KRepeatGapNs = 40'000'000;  // least gap between sends of one position
    static constexpr int KRepeats = 2;                   // sends of a position after the first

    // Reads the pointer in captured-frame pixels (FrameBus::readPointer).
    using ReadPointer = std::function<bool(int32_t& x, int32_t& y, Size& frameSize, bool& outside)>;
    // Sends one position: its sequence number, X and Y as sent (0xFFFF
    // outside the capture) and the raw frame position.
    using Send = std::function<void(uint32_t sequence, uint16_t x, uint16_t y, int32_t rawX, int32_t rawY)>;

    PointerFeed(ReadPointer read, Send send);

    // The first deadline and the repeat clock start at nowNs.
    void start(int64_t nowNs);
    // One sampling step at nowNs (steady nanoseconds): advances the
    // deadline, samples and sends when due. Returns the deadline to sleep
    // until.
    int64_t tick(int64_t nowNs);

    uint32_t sequence() const { return mSequence; }

private:
    ReadPointer mRead;
    Send mSend;
    int32_t mLastX = -2, mLastY = -2;  // last position sent; -2 none
    int mRepeats = 0;                  // sends still due for the last position
    uint32_t mSequence = 0;
    int64_t mDeadlineNs = 0;
    int64_t mNextRepeatNs = 0;
};

}  // namespace Tavro
