#pragma once
// The Mac's system audio (48 kHz mono float) laid out on the steady clock, so
// the echo canceller can take the 10 ms that the tablet's microphone could
// have heard at the moment it captured a frame.
//
// Positions are signed sample counts on a 48,000 Hz timeline of the steady
// clock (CLOCK_MONOTONIC): position p is steady time p / 48000 s. The ring
// holds the last 5.5 s; position p lives at index p mod 264,000.
//
// Threads: the echo reference's sample queue writes, the playout worker
// reads, both real-time; one priority-inheriting mutex guards every field.
// Allocated once; nothing allocates afterwards. The samples (about 1 MiB)
// become resident only as the system audio is captured into them.

#include "platform/sys/PriorityMutex.h"
#include "shared/ZeroPages.h"

#include <array>
#include <cstdint>
#include <mutex>

namespace Tavro {

// The sample position of steady time ns: to the nearest sample, halves up,
// with floor division so that negative times and large ones neither
// truncate towards zero nor overflow.
int64_t echoSamplePosition(int64_t ns);
// Nanoseconds of samples (whole seconds plus remainder, so large counts do
// not overflow), rounded towards negative infinity.
int64_t echoSamplesToNs(int64_t samples);

class EchoReferenceRing {
public:
    static constexpr int64_t KCapacity = 264000;  // samples: 5.5 s at 48 kHz
    static constexpr int64_t KWindowSamples = 480;

    EchoReferenceRing();
    EchoReferenceRing(const EchoReferenceRing&) = delete;
    EchoReferenceRing& operator=(const EchoReferenceRing&) = delete;

    // Adds count mono samples whose first sample was captured at steady time
    // firstSampleNs; arrivalNs is when the block reached the program. Small
    // time-stamp drift is followed one sample at a time; jumps of more than
    // 5 ms resynchronise (zero-filling a gap). Non-finite samples are stored
    // as 0. A null pointer or a count of 0 does nothing.
    void write(int64_t firstSampleNs, const float* samples, uint64_t count, int64_t arrivalNs);

    // Fills out[0..480) with the window [endPosition - 480, endPosition):
    // ring samples where written, zeros elsewhere. Counts a late read (the
    // window ends past what was written, or nothing was ever written) and a
    // missing one (it begins before the oldest sample still held).
    void readWindow(int64_t endPosition, float* out);

    // The largest arrival delay of the last five arrival seconds, at least 0.
    int64_t recentLagNs() const;

    uint64_t lateCount() const;
    uint64_t missingCount() const;

    struct Snapshot {
        bool anchored = false;
        int64_t validFrom = 0;
        int64_t writePosition = 0;
        double drift = 0;
        int64_t sinceAdjust = 0;
    };
    Snapshot snapshot() const;

private:
    // Copies n samples to positions from..from+n, wrapping. Caller holds mMutex.
    void store(int64_t from, const float* samples, int64_t n);
    void zero(int64_t from, int64_t n);
    static int64_t indexOf(int64_t position);

    static constexpr int KLagSeconds = 6;
    struct LagEntry {
        int64_t second = -1;
        int64_t maxLagNs = 0;
    };

    mutable platform::sys::PriorityMutex mMutex;  // guards every field below
    ZeroArray<float> mSamples;
    bool mAnchored = false;
    int64_t mValidFrom = 0;
    int64_t mWritePosition = 0;
    double mDrift = 0;
    int64_t mSinceAdjust = 0;
    std::array<LagEntry, KLagSeconds> mLagTable;
    int64_t mNewestSecond = -1;
    uint64_t mLateCount = 0;
    uint64_t mMissingCount = 0;
};

}  // namespace Tavro
