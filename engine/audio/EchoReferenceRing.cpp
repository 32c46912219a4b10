/*
 * Keeps recent reference audio in a ring addressed by absolute 48 kHz sample position on the
 * steady clock. write() places a block by its time stamp, following small clock differences and
 * resynchronising after large ones; readWindow() returns a fixed window by its end position and
 * puts zeros where nothing is held. mValidFrom and mWritePosition bound the readable range, and a
 * mutex guards them, the samples and the counters.
 */
#include "engine/audio/EchoReferenceRing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Tavro {
namespace {

constexpr int64_t KNsPerSecond = 1000000000;
constexpr int64_t KRate = 48000;
constexpr int64_t KResyncSamples = 240;  // 5 ms: a bigger jump resynchronises
constexpr double KDriftSmoothing = 0.125;
constexpr double KDriftLimit = 48;        // samples (1 ms) before a one-sample correction
constexpr int64_t KAdjustInterval = 480;  // samples written between corrections

// Rounds towards minus infinity, where C++ division rounds towards zero: floorDiv(-1, 48000) is
// -1, which keeps the remainders taken from it non-negative.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Whether the float's exponent bits are all ones (infinite or NaN).
bool nonFinite(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u;
}

}  // namespace

// Whole seconds are converted apart from the rest because ns * 48000 would overflow 64 bits after
// about 53 hours. The rest is rounded to the nearest sample: 10416 ns gives 0 and 10417 ns gives
// 1.
int64_t echoSamplePosition(int64_t ns) {
    const int64_t seconds = floorDiv(ns, KNsPerSecond);
    const int64_t rest = ns - seconds * KNsPerSecond;
    return seconds * KRate + (rest * KRate + KNsPerSecond / 2) / KNsPerSecond;
}

int64_t echoSamplesToNs(int64_t samples) {
    const int64_t seconds = floorDiv(samples, KRate);
    const int64_t rest = samples - seconds * KRate;
    return seconds * KNsPerSecond + rest * KNsPerSecond / KRate;
}

EchoReferenceRing::EchoReferenceRing() : mSamples(size_t(KCapacity)) {}

int64_t EchoReferenceRing::indexOf(int64_t position) {
    const int64_t r = position % KCapacity;
    return r < 0 ? r + KCapacity : r;
}

void EchoReferenceRing::store(int64_t from, const float* samples, int64_t n) {
    int64_t at = indexOf(from);
    for (int64_t i = 0; i < n; ++i) {
        const float v = samples[i];
        // One NaN or infinity in the reference would otherwise reach the echo processor, so it is
        // stored as silence.
        mSamples[size_t(at)] = nonFinite(v) ? 0.0f : v;
        if (++at == KCapacity) at = 0;
    }
}

void EchoReferenceRing::zero(int64_t from, int64_t n) {
    int64_t at = indexOf(from);
    while (n > 0) {
        const int64_t run = std::min(n, KCapacity - at);
        std::fill_n(mSamples.data() + at, run, 0.0f);
        n -= run;
        at = 0;
    }
}

void EchoReferenceRing::write(int64_t firstSampleNs, const float* samples, uint64_t count,
                              int64_t arrivalNs) {
    if (samples == nullptr || count == 0) return;
    std::lock_guard lock(mMutex);

    const int64_t second = floorDiv(arrivalNs, KNsPerSecond);
    mNewestSecond = std::max(mNewestSecond, second);
    LagEntry& entry = mLagTable[size_t(second % KLagSeconds + (second % KLagSeconds < 0 ? KLagSeconds : 0))];
    if (entry.second != second) entry = {second, 0};
    entry.maxLagNs = std::max({entry.maxLagNs, arrivalNs - firstSampleNs, int64_t(0)});

    const int64_t pos = echoSamplePosition(firstSampleNs);
    if (!mAnchored) {
        mAnchored = true;
        mValidFrom = mWritePosition = pos;
        mDrift = 0;
        mSinceAdjust = 0;
    } else {
        // Up to 240 samples either way counts as jitter: the block is appended at mWritePosition,
        // not at pos, so the audio stays continuous.
        const int64_t gap = pos - mWritePosition;
        if (gap < -KResyncSamples || gap > KResyncSamples) {
            mDrift = 0;
            mSinceAdjust = 0;
            if (gap > 0) {
                if (gap >= KCapacity) {
                    mValidFrom = pos;
                } else {
                    // Without this, the skipped positions could still hold samples from an earlier
                    // turn of the ring.
                    zero(mWritePosition, gap);
                }
            } else {
                mValidFrom = std::min(mValidFrom, pos);
            }
            mWritePosition = pos;
        } else {
            // Follow the writer's clock against the sample count: insert or
            // drop one sample at a time, at most once per 480 written.
            mDrift += (double(gap) - mDrift) * KDriftSmoothing;
            // Starting from zero, a steady gap of 60 brings mDrift past 48 on the 13th block, as
            // each block closes an eighth of the difference.
            if (mSinceAdjust >= KAdjustInterval) {
                if (mDrift > KDriftLimit) {
                    mDrift -= 1;
                    mSinceAdjust = 0;
                    // Storing the first sample twice moves the write position one further, which
                    // closes the gap by one.
                    store(mWritePosition, samples, 1);
                    ++mWritePosition;
                } else if (count >= 2 && mDrift < -KDriftLimit) {
                    mDrift += 1;
                    mSinceAdjust = 0;
                    ++samples;
                    --count;
                }
            }
        }
    }

    int64_t n = int64_t(count);
    // No more than the newest KCapacity samples fit; the write position skips the rest so that the
    // kept ones stay at their own times.
    if (n > KCapacity) {
        const int64_t excess = n - KCapacity;
        samples += excess;
        mWritePosition += excess;
        n = KCapacity;
    }
    store(mWritePosition, samples, n);
    mWritePosition += n;
    mSinceAdjust += int64_t(count);
    mValidFrom = std::max(mValidFrom, mWritePosition - KCapacity);
}

void EchoReferenceRing::readWindow(int64_t endPosition, float* out) {
    std::lock_guard lock(mMutex);
    const int64_t start = endPosition - KWindowSamples;
    if (!mAnchored) {
        std::fill_n(out, KWindowSamples, 0.0f);
        ++mLateCount;
        return;
    }
    if (endPosition > mWritePosition) ++mLateCount;
    int64_t from = start;
    if (start < mValidFrom) {
        ++mMissingCount;
        from = mValidFrom;
    }
    const int64_t to = std::min(endPosition, mWritePosition);
    // This also catches a window lying wholly before mValidFrom, where filling from - start
    // samples would run past the output.
    if (to <= from) {
        std::fill_n(out, KWindowSamples, 0.0f);
        return;
    }
    std::fill_n(out, from - start, 0.0f);
    int64_t at = indexOf(from);
    for (int64_t p = from; p < to; ++p) {
        out[p - start] = mSamples[size_t(at)];
        if (++at == KCapacity) at = 0;
    }
    std::fill(out + (to - start), out + KWindowSamples, 0.0f);
}

int64_t EchoReferenceRing::recentLagNs() const {
    std::lock_guard lock(mMutex);
    int64_t lag = 0;
    for (const LagEntry& e : mLagTable) {
        // Covers the newest second written and the four before it, so a single late block stops
        // counting after about five seconds.
        if (e.second >= 0 && e.second > mNewestSecond - 5) lag = std::max(lag, e.maxLagNs);
    }
    return lag;
}

uint64_t EchoReferenceRing::lateCount() const {
    std::lock_guard lock(mMutex);
    return mLateCount;
}

uint64_t EchoReferenceRing::missingCount() const {
    std::lock_guard lock(mMutex);
    return mMissingCount;
}

EchoReferenceRing::Snapshot EchoReferenceRing::snapshot() const {
    std::lock_guard lock(mMutex);
    return {mAnchored, mValidFrom, mWritePosition, mDrift, mSinceAdjust};
}

}  // namespace Tavro
