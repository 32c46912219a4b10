/*
 * Runs microphone frames through an echo processor against the reference audio of the same steady
 * time. observeFrame() turns packet arrivals into an anchor that maps media time to steady time;
 * cancel() uses it to choose the ring window, feeds the far end first and the near end second, and
 * leaves the result in the buffer that processed() returns. Slow and failing frames set flags that
 * decideBypass() turns into a bypass state and that last until resetStream(). buildProcessor() has
 * to succeed before cancel() can process anything.
 */
#include "engine/audio/EchoCanceller.h"

#include "engine/audio/WebRtcEchoProcessor.h"
#include "engine/base/EngineLog.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <string>

namespace Tavro {
namespace {

constexpr int64_t KNsPerSecond = 1000000000;
constexpr int64_t KClockSpanNs = 10000000000;  // the frame clock's window of stream time
constexpr int64_t KAnchorJumpNs = 2000000;     // a delay that shrinks by more re-anchors at once
// With 10 ms between observed frames the anchor moves at most 10000000 / 2000 = 5000 ns, so a 1 ms
// correction takes 200 frames.
constexpr int64_t KSlewDivisor = 2000;         // the anchor moves at most 0.05 % of stream time

bool finite(const float* frame, int n) {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(frame[i])) return false;
    }
    return true;
}

}  // namespace

// The buffers live and die with the processor: buildProcessor() allocates them together, which
// lets cancel() work without allocating.
struct EchoCanceller::Apm {
    std::unique_ptr<IEchoProcessor> processor;
    int32_t statsCountdown = 0;
    std::array<float, KFrameSamples> render{};
    std::array<float, KFrameSamples> renderOut{};
    std::array<float, KFrameSamples> capture{};
};

EchoCanceller::EchoCanceller(EchoProcessorFactory factory, SteadyClock clock)
    : mFactory(std::move(factory)), mClock(std::move(clock)), mClockRing(KClockEntries) {
    if (!mFactory) mFactory = createWebRtcEchoProcessor;
    if (!mClock) mClock = [] { return int64_t(VyFlight::monotonicNs()); };
}

EchoCanceller::~EchoCanceller() = default;

EchoBypass EchoCanceller::idleBypass() const {
    if (!enabled()) return EchoBypass::Disabled;
    return mRing ? EchoBypass::NotRunning : EchoBypass::NoRing;
}

void EchoCanceller::clearStatistics() {
    mReferenceLagNs.store(0, std::memory_order_relaxed);
    mErleCentiDb.store(0, std::memory_order_relaxed);
    mEchoDelayMs.store(-1, std::memory_order_relaxed);
}

void EchoCanceller::resetClock() {
    mClockHead = 0;
    mClockCount = 0;
    mBased = false;
    mBaseIndex = 0;
    mLastStreamTimeNs = 0;
    mAnchorNs = 0;
    mAnchorValid = false;
    mLateReads = 0;
}

void EchoCanceller::resetStream() {
    resetClock();
    mTooSlow = false;
    mFailed = false;
    mConsecutiveFailures = 0;
    mSlowNext = 0;
    mSlowCount = 0;
    mRecreate = true;
    clearStatistics();
    mBypass.store(idleBypass(), std::memory_order_relaxed);
}

void EchoCanceller::resetContinuity() {
    resetClock();
    mRecreate = true;
}

void EchoCanceller::streamIdle() {
    if (mApm) mRecreate = true;
    mLateReads = 0;
    mBypass.store(idleBypass(), std::memory_order_relaxed);
    clearStatistics();
}

// The unsigned difference is read as signed, so a time stamp before the base gives a negative time
// rather than a huge one.
int64_t EchoCanceller::streamTimeNs(uint64_t mediaTimestamp) const {
    return echoSamplesToNs(int64_t(mediaTimestamp - mBaseIndex));
}

void EchoCanceller::observeFrame(uint64_t mediaTimestamp, int64_t arrivalNs) {
    if (arrivalNs <= 0) return;
    if (!mBased) {
        mBased = true;
        mBaseIndex = mediaTimestamp;
    }
    int64_t t = streamTimeNs(mediaTimestamp);
    if (mClockCount > 0 && t < mLastStreamTimeNs) {
        // The stream's positions restarted lower: measure from here.
        mClockCount = 0;
        mLastStreamTimeNs = 0;
        mAnchorNs = 0;
        mAnchorValid = false;
        mBaseIndex = mediaTimestamp;
        t = 0;
    }
    const int64_t dt = mAnchorValid ? t - mLastStreamTimeNs : 0;
    mLastStreamTimeNs = t;
    const int64_t offset = arrivalNs - t;

    auto at = [this](int k) -> ClockEntry& { return mClockRing[size_t((mClockHead + k) % KClockEntries)]; };
    // Entries with an offset no smaller than the new one can never be the minimum again, since
    // they also expire sooner. Offsets therefore rise from front to back: 5, 7, 9 followed by 6
    // becomes 5, 6, and the front is the window's minimum.
    while (mClockCount > 0 && at(mClockCount - 1).offsetNs >= offset)
        --mClockCount;
    while (mClockCount > 0 && t - at(0).streamTimeNs > KClockSpanNs) {
        mClockHead = (mClockHead + 1) % KClockEntries;
        --mClockCount;
    }
    if (mClockCount == KClockEntries) {
        mClockHead = (mClockHead + 1) % KClockEntries;
        --mClockCount;
    }
    at(mClockCount) = {t, offset};
    ++mClockCount;

    const int64_t minimum = at(0).offsetNs;
    // A much smaller offset means the old anchor placed frames too late, so it is corrected at
    // once. Smaller drops, and any growth, are slewed so that the reference window does not jump
    // between frames.
    if (!mAnchorValid || minimum < mAnchorNs - KAnchorJumpNs) {
        mAnchorValid = true;
        mAnchorNs = minimum;
    } else {
        const int64_t step = std::max<int64_t>(1, std::max<int64_t>(dt, 0) / KSlewDivisor);
        if (mAnchorNs < minimum) {
            mAnchorNs = std::min(mAnchorNs + step, minimum);
        } else if (mAnchorNs > minimum) {
            mAnchorNs = std::max(mAnchorNs - step, minimum);
        }
    }
}

// The latches are tested before the reference's state, so a stream that was too slow or failed
// keeps reporting that even when the reference stops.
EchoBypass EchoCanceller::decideBypass(bool referenceRunning, bool acousticOutput) const {
    if (!mRing) return enabled() ? EchoBypass::NoRing : EchoBypass::Disabled;
    if (!enabled()) return EchoBypass::Disabled;
    if (mTooSlow) return EchoBypass::TooSlow;
    if (mFailed) return EchoBypass::Failed;
    if (!referenceRunning) return EchoBypass::NotRunning;
    if (mClockCount == 0) return EchoBypass::NotRunning;
    if (!acousticOutput) return EchoBypass::NotAcoustic;
    return EchoBypass::Active;
}

EchoBypass EchoCanceller::storeBypass(EchoBypass state) {
    const EchoBypass old = mBypass.exchange(state, std::memory_order_relaxed);
    if (old == EchoBypass::Active && state != EchoBypass::Active) {
        // The processor stops seeing frames outside Active, so what it has adapted to may no
        // longer fit when processing resumes.
        if (mApm) mRecreate = true;
        clearStatistics();
    }
    return old;
}

bool EchoCanceller::buildProcessor() {
    // The old processor goes before the new one is built, so a failed build leaves none, and
    // pointers from processed() are dead after this call.
    mApm.reset();
    mRecreate = false;
    std::unique_ptr<IEchoProcessor> processor;
    try {
        std::string error;
        processor = mFactory(&error);
    } catch (const std::exception&) {
        processor.reset();
    }
    if (!processor) {
        mFailed = true;
        mAecErrors.fetch_add(1, std::memory_order_relaxed);
        storeBypass(EchoBypass::Failed);
        return false;
    }
    mApm = std::make_unique<Apm>();
    mApm->processor = std::move(processor);
    return true;
}

const float* EchoCanceller::processed() const {
    return mApm ? mApm->capture.data() : nullptr;
}

// mSlowTimes is a ring of finish times. Once it has 20 entries, the oldest and newest are
// compared: finishes from 1.0 s to 10.9 s span 9.9 s and set mTooSlow, while a span of 11 s does
// not. The flag acts on the next decideBypass(), not on the frame being processed.
void EchoCanceller::noteSlow(int64_t finishedNs) {
    mSlowFrames.fetch_add(1, std::memory_order_relaxed);
    mSlowTimes[size_t(mSlowNext)] = finishedNs;
    mSlowNext = (mSlowNext + 1) % KSlowFrames;
    mSlowCount = std::min(mSlowCount + 1, KSlowFrames);
    // mSlowNext now indexes the oldest of the last 20.
    if (mSlowCount == KSlowFrames && finishedNs - mSlowTimes[size_t(mSlowNext)] <= KSlowSpanNs && !mTooSlow) {
        mTooSlow = true;
        logErr("Echo cancellation is too slow on this computer (" + std::to_string(KSlowFrames) +
               " frames over " + std::to_string(KSlowFrameNs / 1000000) + " ms within " +
               std::to_string(KSlowSpanNs / KNsPerSecond) + " s); bypassed for the rest of this stream");
    }
}

bool EchoCanceller::fail(int lastResult) {
    if (++mConsecutiveFailures == KFailuresInARow) {
        mFailed = true;
        logErr("Echo cancellation failed " + std::to_string(KFailuresInARow) +
               " frames in a row (last result " + std::to_string(lastResult) +
               "); bypassed for the rest of this stream");
    }
    return false;
}

bool EchoCanceller::cancel(const float* frame, uint64_t mediaTimestamp, bool useReference) {
    if (!mApm) return false;
    // A non-finite input is rejected before it can enter the processor's state; it counts as an
    // error but not towards the run of failures.
    if (!finite(frame, KFrameSamples)) {
        mAecErrors.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    float peak = 0;
    for (int i = 0; i < KFrameSamples; ++i)
        peak = std::max(peak, std::fabs(frame[i]));

    Apm& apm = *mApm;
    if (useReference && mRing) {
        const uint64_t late0 = mRing->lateCount();
        const uint64_t missing0 = mRing->missingCount();
        // The anchor plus stream time estimates the frame's steady time: with an anchor of 5 s, a
        // frame 2 s into the stream is matched with audio ending at 7 s.
        const int64_t t = mClockCount > 0 ? mAnchorNs + streamTimeNs(mediaTimestamp) : 0;
        mRing->readWindow(echoSamplePosition(t), apm.render.data());
        const uint64_t late = mRing->lateCount() - late0;
        mLateReads = (mLateReads << 1) | (late > 0 ? 1u : 0u);
        mLateBlocks.fetch_add(late, std::memory_order_relaxed);
        mMissingBlocks.fetch_add(mRing->missingCount() - missing0, std::memory_order_relaxed);
        mReferenceLagNs.store(mRing->recentLagNs() + KLagMarginNs, std::memory_order_relaxed);
    } else {
        apm.render.fill(0.0f);
    }

    // A frame beyond full scale is brought within +-1 for the processor and
    // scaled back afterwards.
    const float scale = std::max(peak, 1.0f);
    for (int i = 0; i < KFrameSamples; ++i)
        apm.capture[size_t(i)] = frame[i] / scale;

    int result;
    try {
        const int64_t t0 = mClock();
        result = apm.processor->processReverse(apm.render.data(), apm.renderOut.data());
        if (result == 0) result = apm.processor->process(apm.capture.data());
        const int64_t t1 = mClock();
        if (t1 - t0 > KSlowFrameNs) noteSlow(t1);
    } catch (const std::exception&) {
        // An exception ends cancellation for the stream at once, unlike an error code, which takes
        // 50 in a row.
        mFailed = true;
        mAecErrors.fetch_add(1, std::memory_order_relaxed);
        storeBypass(EchoBypass::Failed);
        return false;
    }

    if (result != 0) {
        mAecErrors.fetch_add(1, std::memory_order_relaxed);
        return fail(result);
    }
    if (!finite(apm.capture.data(), KFrameSamples)) {
        mAecErrors.fetch_add(1, std::memory_order_relaxed);
        // Bad output may mean that the processor's state is corrupt, so the next active frame
        // builds a new one.
        mRecreate = true;
        return fail(0);
    }

    mConsecutiveFailures = 0;
    if (scale != 1.0f) {
        for (float& v : apm.capture)
            v *= scale;
    }
    // The countdown starts at 0, so statistics are taken on a new processor's first good frame and
    // then on each tenth: 9 down to 1 skip, 0 reads.
    if (apm.statsCountdown-- == 0) {
        apm.statsCountdown = 9;
        IEchoProcessor::Statistics stats;
        try {
            stats = apm.processor->statistics();
        } catch (const std::exception&) {
        }
        if (stats.echoReturnLossEnhancement && std::isfinite(*stats.echoReturnLossEnhancement)) {
            const double erle = *stats.echoReturnLossEnhancement;
            // Hundredths of a dB, limited to 100 dB either way so that the rounded value fits:
            // 12.34 dB gives 1234.
            const int32_t centi = erle > 100    ? 10000
                                  : erle < -100 ? -10000
                                                : int32_t(std::lround(erle * 100));
            mErleCentiDb.store(centi, std::memory_order_relaxed);
        }
        mEchoDelayMs.store(stats.delayMs ? *stats.delayMs : -1, std::memory_order_relaxed);
    }
    return true;
}

// The clock resets and streamIdle() zero the history, so at least 48 reads must follow before this
// can be true.
bool EchoCanceller::referenceKeptLate() const {
    return (mLateReads & 1u) != 0 && std::popcount(mLateReads) >= KLateReadsKeptLate;
}

int EchoCanceller::echoPlayoutDelayMs() const {
    const int64_t lag = referenceLagNs();
    if (lag <= 0) return 0;
    // A lag of 83.2 ms rounds up to 84 and then to 90.
    int64_t ms = std::min<int64_t>((lag + 999999) / 1000000, 300);
    ms = std::min<int64_t>((ms + 9) / 10 * 10, 300);
    return int(ms);
}

}  // namespace Tavro
