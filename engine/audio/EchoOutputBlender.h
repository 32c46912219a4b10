#pragma once
// Chooses, frame by frame, which of three signals a decoded microphone frame
// becomes, and turns every change between them into a 10 ms linear
// cross-fade so that switching echo cancellation on or off is never heard as
// a click or a jump in time:
//   U  the frame as decoded;
//   D  the decoded signal delayed by 430 samples, aligned with the
//      canceller's output (the last 430 samples of the previous frame, then
//      the first 50 of this one);
//   P  the canceller's processed frame.
// It also decides and stores the canceller's bypass state for the frame.
//
// Thread: the playout worker only. Nothing allocates after construction.

#include "engine/audio/EchoCanceller.h"

#include <array>
#include <cstdint>

namespace Tavro {

class EchoOutputBlender {
public:
    static constexpr int KFrameSamples = EchoCanceller::KFrameSamples;
    static constexpr int KDelaySamples = 430;

    explicit EchoOutputBlender(EchoCanceller& canceller) : mCanceller(canceller) {}

    // A new stream: resets the canceller for it, and starts on the undelayed
    // signal, with the delayed one marked in use when there is a ring and
    // cancellation is on (so the first processed frames need no fade in time).
    void resetStream();
    // A gap (pending reset, discontinuity): resets the canceller's
    // continuity; the delay line restarts from silence.
    void resetContinuity();

    // Replaces frame (480 samples, U) by the frame's output. referenceRunning
    // and acousticOutput come from the echo reference, read once per tick.
    void blend(float* frame, uint64_t mediaTimestamp, bool referenceRunning, bool acousticOutput);

    // How many samples late a sample comes out now: the delayed and the
    // processed signals are KDelaySamples late, the decoded one is not.
    int delaySamples() const { return !mRawInUse || mDelayedInUse ? KDelaySamples : 0; }
    bool rawInUse() const { return mRawInUse; }
    bool delayedInUse() const { return mDelayedInUse; }
    int warmUpFrames() const { return mWarmUpFrames; }

private:
    // Moves the output to target (D when toDelayed, else U) from the
    // unprocessed signal in use, fading when they differ.
    void settleRaw(float* frame, bool toDelayed);

    EchoCanceller& mCanceller;
    std::array<float, KDelaySamples> mHistory{};
    std::array<float, KFrameSamples> mDelayed{};    // D
    std::array<float, KFrameSamples> mUndelayed{};  // a copy of U while the output is built
    bool mRawInUse = true;
    bool mDelayedInUse = false;
    int32_t mWarmUpFrames = 0;
};

}  // namespace Tavro
