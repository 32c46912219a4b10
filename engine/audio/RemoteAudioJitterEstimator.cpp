#include "engine/audio/RemoteAudioJitterEstimator.h"

#include <algorithm>
#include <cmath>

namespace Tavro {

void RemoteAudioJitterEstimator::reset() {
    mDelay = 0;
    mPeakHold = 0;
    mPeakHoldAge = 0;
    mLongHold = 0;
    mLongHoldAge = 0;
    mObservations = 0;
    mInSpike = false;
    mSpikeStart = 0;
    mSpikeLast = 0;
    mSpikePeak = 0;
    mSpikeAllowance = 0;
    mAllowanceUntil = 0;
    mHavePreviousSpike = false;
    mPreviousSpikeStart = 0;
    mPreviousSpikePeak = 0;
    mWindow.fill(0);
    mWindowHead = 0;
    mWindowCount = 0;
    mDecreaseCountdown = KDecreaseInterval;
    mTargetMs = KInitialTargetMs;
}

// The value at 0-based rank ceil(n x 0.95) - 1 of the window in ascending
// order, selected on a copy so the window keeps its arrival order.
double RemoteAudioJitterEstimator::percentile() {
    const uint32_t n = mWindowCount;
    for (uint32_t i = 0; i < n; ++i)
        mSorted[i] = mWindow[(mWindowHead + i) % KWindow];
    const auto rank = static_cast<uint32_t>(std::ceil(n * KPercentile)) - 1;
    std::nth_element(mSorted.begin(), mSorted.begin() + rank, mSorted.begin() + n);
    return mSorted[rank];
}

uint16_t RemoteAudioJitterEstimator::observe(double arrivalDeltaMs, double mediaDeltaMs) {
    if (!(arrivalDeltaMs >= 0) || !(mediaDeltaMs > 0)) return mTargetMs;

    mDelay = std::max(0.0, mDelay + arrivalDeltaMs - mediaDeltaMs);

    if (mWindowCount < KWindow) {
        mWindow[(mWindowHead + mWindowCount) % KWindow] = mDelay;
        ++mWindowCount;
    } else {
        mWindow[mWindowHead] = mDelay;
        mWindowHead = (mWindowHead + 1) % KWindow;
    }
    const double p95 = percentile();

    if (mDelay >= mPeakHold) {
        mPeakHold = mDelay;
        mPeakHoldAge = 0;
    } else if (++mPeakHoldAge > KPeakHold) {
        mPeakHold = mDelay;
        mPeakHoldAge = 0;
    }

    const uint64_t i = ++mObservations;

    // The long hold remembers ordinary delays only; spikes have their own
    // allowance below.
    if (mDelay > KSpikeThresholdMs) {
        ++mLongHoldAge;
    } else if (mDelay >= mLongHold) {
        mLongHold = mDelay;
        mLongHoldAge = 0;
    } else if (++mLongHoldAge > KLongHold) {
        mLongHold = mDelay;
        mLongHoldAge = 0;
    }

    if (mDelay > KSpikeThresholdMs) {
        double s = mDelay;
        if (!mInSpike) {
            mInSpike = true;
            mSpikeStart = i;
        } else if (i - mSpikeLast > KSpikeSeparation) {
            mHavePreviousSpike = true;
            mPreviousSpikeStart = mSpikeStart;
            mPreviousSpikePeak = mSpikePeak;
            mSpikeStart = i;
        } else {
            s = std::max(s, mSpikePeak);
        }
        mSpikePeak = s;
        mSpikeLast = i;
        // Two spikes close enough together predict a third at the same
        // spacing; keep room for it for two such spacings.
        if (mHavePreviousSpike) {
            const uint64_t d = mSpikeStart - mPreviousSpikeStart;
            if (d <= KRecurrenceSpan) {
                mSpikeAllowance = std::max({s, mPreviousSpikePeak, mSpikeAllowance});
                mAllowanceUntil = i + 2 * d;
            }
        }
    }

    double allowance = 0;
    if (i > mAllowanceUntil) {
        mSpikeAllowance = 0;
    } else {
        allowance = mSpikeAllowance + KRecurrenceMarginMs;
    }

    double candidate = std::max({p95, mPeakHold, mLongHold, allowance}) + KSafetyMarginMs;
    candidate = std::min(candidate, double(KMaxTargetMs));
    candidate = std::max(candidate, double(KMinTargetMs));
    // Up to the next multiple of 10 ms. Dividing by 10 keeps whole multiples
    // exact (60 x 0.1 is a little above 6 in binary and would round to 70).
    const auto rounded = static_cast<uint16_t>(std::ceil(candidate / 10) * 10);

    if (rounded > mTargetMs) {
        mTargetMs = rounded;
        mDecreaseCountdown = KDecreaseInterval;
    } else if (rounded < mTargetMs) {
        if (--mDecreaseCountdown == 0) {
            mTargetMs = std::max<uint16_t>(rounded, mTargetMs - KDecreaseStepMs);
            mDecreaseCountdown = KDecreaseInterval;
        }
    }
    return mTargetMs;
}

}  // namespace Tavro
