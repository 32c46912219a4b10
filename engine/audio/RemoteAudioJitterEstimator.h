#pragma once
// How much audio the remote microphone keeps queued: the jitter target in
// milliseconds, from the arrival and media spacing of successive frames.
//
// The estimator accumulates the network's queueing delay frame by frame and
// turns a robust high percentile of it, held peaks and an allowance for
// recurring delay spikes into a target that rises at once and falls slowly
// (10 ms per 100 observations, that is per second at 10 ms frames).
//
// Thread: a plain value held by the engine, which calls it with its own state
// lock held; it has no locking of its own. Nothing allocates after
// construction.

#include <array>
#include <cstdint>

namespace Tavro {

class RemoteAudioJitterEstimator {
public:
    static constexpr uint32_t KWindow = 200;            // observations in the percentile window
    static constexpr double KPercentile = 0.95;         //
    static constexpr uint32_t KPeakHold = 3000;         // observations (30 s)
    static constexpr uint32_t KLongHold = 30000;        // observations (5 min)
    static constexpr double KSpikeThresholdMs = 100;    // a delay above this is a spike
    static constexpr uint64_t KSpikeSeparation = 500;   // observations between distinct spikes
    static constexpr uint64_t KRecurrenceSpan = 18000;  // observations (3 min)
    static constexpr double KRecurrenceMarginMs = 40;   //
    static constexpr double KSafetyMarginMs = 20;       //
    static constexpr uint16_t KMinTargetMs = 60;        //
    static constexpr uint16_t KMaxTargetMs = 300;       //
    static constexpr uint16_t KDecreaseStepMs = 10;     //
    static constexpr uint32_t KDecreaseInterval = 100;  // observations between decreases
    static constexpr uint16_t KInitialTargetMs = 120;   //

    RemoteAudioJitterEstimator() { reset(); }

    // Back to the state of a fresh stream: every field at its reset value,
    // the window empty, the target 120 ms.
    void reset();

    // One in-order frame: arrivalDeltaMs is the wall-clock time since the
    // previous frame arrived (not clamped), mediaDeltaMs the difference of
    // their media time stamps. Returns the new target in milliseconds; a
    // negative or NaN arrival delta or a media delta that is not positive
    // changes nothing.
    uint16_t observe(double arrivalDeltaMs, double mediaDeltaMs);

    uint16_t targetMs() const { return mTargetMs; }
    double delayMs() const { return mDelay; }
    double peakHoldMs() const { return mPeakHold; }
    double longHoldMs() const { return mLongHold; }
    double spikeAllowanceMs() const { return mSpikeAllowance; }
    uint64_t observations() const { return mObservations; }

private:
    double percentile();

    double mDelay;
    double mPeakHold;
    uint32_t mPeakHoldAge;
    double mLongHold;
    uint32_t mLongHoldAge;
    uint64_t mObservations;
    bool mInSpike;
    uint64_t mSpikeStart;
    uint64_t mSpikeLast;
    double mSpikePeak;
    double mSpikeAllowance;
    uint64_t mAllowanceUntil;
    bool mHavePreviousSpike;
    uint64_t mPreviousSpikeStart;
    double mPreviousSpikePeak;
    // The last KWindow delays, oldest at mWindowHead, as a ring.
    std::array<double, KWindow> mWindow;
    uint32_t mWindowHead;
    uint32_t mWindowCount;
    std::array<double, KWindow> mSorted;  // scratch for the percentile selection
    uint32_t mDecreaseCountdown;
    uint16_t mTargetMs;
};

}  // namespace Tavro
