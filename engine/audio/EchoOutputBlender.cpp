/*
 * Builds each output frame from the decoded, delayed and processed signals. With a ring present,
 * blend() first updates the delay line, then asks the canceller for its bypass state, and reaches
 * the processed signal in steps: undelayed to delayed, then delayed to processed. mRawInUse and
 * mDelayedInUse remember where the last frame ended and pick the signal a fade starts from.
 */
#include "engine/audio/EchoOutputBlender.h"

#include <algorithm>

namespace Tavro {
namespace {

// out_i = from_i + (to_i - from_i) x (i + 1) / 480; out may alias either input.
void crossFade(const float* from, const float* to, float* out) {
    constexpr int n = EchoOutputBlender::KFrameSamples;
    // The last weight is 480 / 480, so the frame ends on the target and the next one can copy it
    // without a step.
    for (int i = 0; i < n; ++i)
        out[i] = from[i] + (to[i] - from[i]) * float(i + 1) / float(n);
}

}  // namespace

void EchoOutputBlender::resetStream() {
    mCanceller.resetStream();
    mRawInUse = true;
    mWarmUpFrames = 0;
    mDelayedInUse = mCanceller.ring() != nullptr && mCanceller.enabled();
    mHistory.fill(0.0f);
}

void EchoOutputBlender::resetContinuity() {
    mCanceller.resetContinuity();
    mRawInUse = true;
    mWarmUpFrames = 0;
    mHistory.fill(0.0f);
}

void EchoOutputBlender::settleRaw(float* frame, bool toDelayed) {
    const float* target = toDelayed ? mDelayed.data() : mUndelayed.data();
    if (toDelayed == mDelayedInUse) {
        std::copy(target, target + KFrameSamples, frame);
    } else {
        const float* inUse = mDelayedInUse ? mDelayed.data() : mUndelayed.data();
        crossFade(inUse, target, frame);
        mDelayedInUse = toDelayed;
    }
    mRawInUse = true;
}

void EchoOutputBlender::blend(float* frame, uint64_t mediaTimestamp, bool referenceRunning,
                              bool acousticOutput) {
    EchoCanceller& c = mCanceller;
    if (!c.ring()) {
        c.storeBypass(c.enabled() ? EchoBypass::NoRing : EchoBypass::Disabled);
        return;
    }

    std::copy(frame, frame + KFrameSamples, mUndelayed.begin());
    // The old history is used before it is replaced. Sample 0 of the delayed frame is sample 50 of
    // the previous frame, and sample 430 is sample 0 of this one.
    std::copy(mHistory.begin(), mHistory.end(), mDelayed.begin());
    std::copy(frame, frame + (KFrameSamples - KDelaySamples), mDelayed.begin() + KDelaySamples);
    std::copy(frame + (KFrameSamples - KDelaySamples), frame + KFrameSamples, mHistory.begin());

    EchoBypass state = c.decideBypass(referenceRunning, acousticOutput);
    if (state == EchoBypass::Active && c.needsProcessor()) {
        if (c.buildProcessor()) {
            mWarmUpFrames = 1;
        } else {
            state = EchoBypass::Failed;
        }
    }

    if (state == EchoBypass::Active) {
        // Stored before cancel(), which may itself store Failed after an exception; storing later
        // would overwrite that.
        c.storeBypass(EchoBypass::Active);
        if (!c.cancel(mUndelayed.data(), mediaTimestamp, true)) {
            settleRaw(frame, c.usable());
            return;
        }
        const float* processed = c.processed();
        if (mWarmUpFrames > 0) {
            // A new processor's first frame is discarded: the output waits
            // on the delayed copy.
            --mWarmUpFrames;
            settleRaw(frame, true);
        } else if (!mDelayedInUse) {
            // The undelayed signal is 430 samples ahead of the processed one, so this frame fades
            // to the delayed copy and a later one to the processed signal.
            settleRaw(frame, true);
        } else if (mRawInUse) {
            crossFade(mDelayed.data(), processed, frame);
            mRawInUse = false;
        } else {
            std::copy(processed, processed + KFrameSamples, frame);
        }
        return;
    }

    // Bypassed. Leaving the processed signal takes one more processed frame
    // to fade from, back to the delayed copy it is aligned with.
    const bool wasActive = c.bypass() == EchoBypass::Active;
    if (!mRawInUse && c.hasProcessor() && !c.failed() && wasActive) {
        const bool useReference = referenceRunning && !c.clockWindowEmpty();
        if (c.cancel(mUndelayed.data(), mediaTimestamp, useReference)) {
            crossFade(c.processed(), mDelayed.data(), frame);
            mRawInUse = true;
            mDelayedInUse = true;
            // Stored after cancel(), because leaving Active clears the statistics that cancel()
            // has just updated.
            c.storeBypass(state);
            return;
        }
    }
    settleRaw(frame, c.usable());
    c.storeBypass(state);
}

}  // namespace Tavro
