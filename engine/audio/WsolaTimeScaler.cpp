/*
 * Changes playing speed by overlapping windowed segments of the queue. In a hop, a segment start
 * is chosen, the windowed segment is added to the accumulator, the finished first half goes out
 * and the second half waits for the next hop. The nominal position advances by the rate, while the
 * previous position marks where the sound would simply carry on. Both are queue indices, so trim
 * shifts them together when it drops the front. A caller checks requiredSamples, then calls
 * produce, then trim.
 */
#include "engine/audio/WsolaTimeScaler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Tavro {
namespace {

constexpr int64_t KSearchRadius = WsolaTimeScaler::KToleranceSamples / 2;
constexpr size_t KOverlap = WsolaTimeScaler::KFrameSamples - WsolaTimeScaler::KHopSamples;
constexpr double KTieMargin = 1e-9;
// At or below this energy a normalised correlation would mean nothing or divide by zero.
constexpr double KSilentEnergy = 1e-10;

// The range is symmetric: 1.0 scales to 32768 and is held at 32767, and -1.0 becomes -32767.
int16_t toPcm16(float v) {
    const long s = lroundf(v * 32768.0f);
    return static_cast<int16_t>(std::clamp(s, -32767L, 32767L));
}

}  // namespace

// The search span is 2 x 240 + 240 = 720 samples, so the last candidate, at offset +240, still has
// its full 240-sample overlap.
WsolaTimeScaler::WsolaTimeScaler()
    : mWindow(KFrameSamples),
      mAccumulator(KFrameSamples, 0.0f),
      mTail(KOverlap, 0.0f),
      mSegment(KFrameSamples, 0.0f),
      mSpan(2 * KSearchRadius + KOverlap, 0.0f) {
    // Periodic Hann: two windows 240 apart sum to exactly one.
    for (size_t i = 0; i < KFrameSamples; ++i) {
        mWindow[i] = static_cast<float>(
            0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * float(i) / float(KFrameSamples)));
    }
}

// The search count is not cleared, so it runs on across resets.
void WsolaTimeScaler::reset() {
    std::fill(mAccumulator.begin(), mAccumulator.end(), 0.0f);
    std::fill(mTail.begin(), mTail.end(), 0.0f);
    mHavePrevious = false;
    mPreviousPosition = 0;
    mAnalysisPosition = 0;
}

// Sized for the block's second hop. With the position at 480 and rate 1.001, ahead is ceil(480 +
// 240.24) = 721, giving 1921. That hop may start up to 480 past nominal and reads 480 more, which
// the fixed 1200 covers.
size_t WsolaTimeScaler::requiredSamples(double rate) const {
    const double ahead =
        std::ceil(mAnalysisPosition + double(KBlockSamples / KHopSamples - 1) * KHopSamples * rate);
    return KHopSamples + KToleranceSamples + KFrameSamples + static_cast<size_t>(std::max(0.0, ahead));
}

void WsolaTimeScaler::read(const Audio::SampleQueue& queue, int64_t position, size_t count, float* dst) {
    const auto size = static_cast<int64_t>(queue.size());
    for (size_t i = 0; i < count; ++i) {
        const int64_t j = position + int64_t(i);
        dst[i] = (j >= 0 && j < size) ? float(queue[size_t(j)]) / 32768.0f : 0.0f;
    }
}

void WsolaTimeScaler::produce(const Audio::SampleQueue& queue, double rate, int16_t* out) {
    for (size_t h = 0; h < KBlockSamples / KHopSamples; ++h)
        hop(queue, rate, out + h * KHopSamples);
}

// The candidate within 240 samples of nominal whose start best continues the
// previous segment's tail (normalised cross-correlation); ties go to the one
// nearest the nominal position.
int64_t WsolaTimeScaler::search(const Audio::SampleQueue& queue, int64_t nominal) {
    ++mSearches;
    const int64_t first = nominal - KSearchRadius;
    read(queue, first, mSpan.size(), mSpan.data());
    double tailEnergy = 0;
    for (float t : mTail)
        tailEnergy += double(t) * t;

    bool haveBest = false;
    double bestSimilarity = 0;
    int64_t bestOffset = 0;
    for (int64_t k = -KSearchRadius; k <= KSearchRadius; ++k) {
        // A segment may not start before the queue. With nominal at 100, offsets below -100 are
        // skipped, though their places in the span were filled with zeros.
        if (nominal + k < 0) continue;
        const float* x = mSpan.data() + (k + KSearchRadius);
        double cross = 0;
        double energy = 0;
        for (size_t i = 0; i < KOverlap; ++i) {
            cross += double(mTail[i]) * x[i];
            energy += double(x[i]) * x[i];
        }
        // Silence scores -1. If the tail or the whole span is silent, the candidates tie and the
        // nominal position wins.
        const double similarity = (energy > KSilentEnergy && tailEnergy > KSilentEnergy)
                                      ? cross / std::sqrt(energy * tailEnergy)
                                      : -1.0;
        // Of two tied offsets equally far away, the earlier one stays, since the distance must be
        // strictly smaller.
        if (!haveBest || similarity > bestSimilarity + KTieMargin ||
            (std::fabs(similarity - bestSimilarity) <= KTieMargin && std::abs(k) < std::abs(bestOffset))) {
            haveBest = true;
            bestSimilarity = similarity;
            bestOffset = k;
        }
    }
    return haveBest ? nominal + bestOffset : nominal;
}

void WsolaTimeScaler::hop(const Audio::SampleQueue& queue, double rate, int16_t* out) {
    const int64_t nominal = std::llround(mAnalysisPosition);
    int64_t p;
    if (!mHavePrevious) {
        p = nominal;
    } else if (std::llabs(nominal - mPreviousPosition) <= int64_t(KToleranceSamples)) {
        p = mPreviousPosition;
    } else {
        p = search(queue, nominal);
    }
    p = std::max<int64_t>(p, 0);

    read(queue, p, KFrameSamples, mSegment.data());
    for (size_t i = 0; i < KFrameSamples; ++i)
        mAccumulator[i] += mWindow[i] * mSegment[i];
    // Only the first 240 samples are complete; the next segment still adds its rising half to the
    // rest.
    for (size_t i = 0; i < KHopSamples; ++i)
        out[i] = toPcm16(mAccumulator[i]);
    std::copy(mAccumulator.begin() + KHopSamples, mAccumulator.end(), mAccumulator.begin());
    std::fill(mAccumulator.begin() + KOverlap, mAccumulator.end(), 0.0f);
    // The tail is kept without the window, because the search compares it with raw queue samples.
    std::copy(mSegment.begin() + KHopSamples, mSegment.begin() + KHopSamples + KOverlap, mTail.begin());

    mPreviousPosition = static_cast<int32_t>(p + KHopSamples);
    mHavePrevious = true;
    // The fraction is kept; rounding here would lose small rate changes such as 0.24 samples a
    // hop.
    mAnalysisPosition += KHopSamples * rate;
}

size_t WsolaTimeScaler::trim(Audio::SampleQueue& queue) {
    // With the position at 1000.4, 520 samples go and the position becomes 480.4.
    const int64_t drop = std::llround(mAnalysisPosition) - int64_t(KToleranceSamples);
    if (drop <= 0) return 0;
    const size_t removed = queue.drop(size_t(drop));
    // Uses the count really removed, so the indices stay right if the queue drops fewer than
    // asked.
    mAnalysisPosition -= double(removed);
    mPreviousPosition -= static_cast<int32_t>(removed);
    return removed;
}

}  // namespace Tavro
