/*
 * Filters a frame if asked, measures its RMS and peak, and decides from a tracked noise floor
 * whether it is speech. With levelling off, the frame only passes a soft clipper. With it on,
 * speech frames move the gain, other frames keep it, and each sample goes through the gain ramp
 * and then the limiter. Filter memory, noise floor, peak and gain carry from one frame to the
 * next, so frames must come in order.
 */
#include "engine/audio/VoiceProcessor.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Tavro::Audio {
namespace {

constexpr float KSilenceDb = -96.0f;
constexpr float KSoftKnee = 0.891251f;  // -1 dBFS
// Knee plus range comes to about 1.0, so the tanh curve approaches full scale without passing it.
constexpr float KSoftRange = 0.10874897f;

int16_t toPcm16(float v) {
    const long s = lroundf(v * 32768.0f);
    // The range is symmetric: 1.0 scales to 32768 and becomes 32767, and -1.0 becomes -32767.
    return static_cast<int16_t>(std::clamp(s, -32767L, 32767L));
}

}  // namespace

LookaheadLimiter::LookaheadLimiter()
    : delay(KLookahead, 0.0f), minValues(KQueue, 0.0f), minIndices(KQueue, 0) {}

void LookaheadLimiter::reset() {
    std::fill(delay.begin(), delay.end(), 0.0f);
    // Equal head and tail mean an empty queue, so the old ring contents need no clearing.
    head = tail = sampleCount = 0;
    writeIndex = 0;
    gain = 1.0f;
}

float LookaheadLimiter::process(float v) {
    const float magnitude = std::fabs(v);
    // At the ceiling of about 0.708, a magnitude of 1.0 requires a gain of 0.708 and one of 0.5
    // requires 1.
    const float required = magnitude > ceiling ? ceiling / magnitude : 1.0f;
    const uint64_t n = sampleCount++;
    // Sliding minimum of the required gains: a monotonic queue in a ring.
    while (head != tail && minValues[(tail + KQueue - 1) % KQueue] >= required)
        tail = (tail + KQueue - 1) % KQueue;
    // The entries popped above asked for no less gain than this newer sample, which outlasts them,
    // so they could no longer set the minimum.
    minValues[tail] = required;
    minIndices[tail] = n;
    tail = (tail + 1) % KQueue;
    while (head != tail && minIndices[head] + window <= n)
        head = (head + 1) % KQueue;
    const float m = minValues[head];

    // Read before the slot is overwritten: it holds the sample stored lookahead calls ago.
    // lookahead must not exceed the size of delay.
    const float d = delay[writeIndex];
    delay[writeIndex] = v;
    writeIndex = (writeIndex + 1) % lookahead;

    // A lower gain applies at once, a higher one is approached slowly: from 0.5 towards 1, one
    // sample adds about 0.00013.
    if (gain > m) {
        gain = m;
    } else {
        gain += (m - gain) * release;
    }
    return std::clamp(d * gain, -ceiling, ceiling);
}

struct VoiceProcessor::Impl {
    float targetPeakDbfs = -3.0f;
    float limiterCeilingDbfs = -3.0f;
    float maxGainDb = 36.0f;
    float minGainDb = -12.0f;
    float gainRiseDbPerSecond = 120.0f;
    float speechMarginDb = 10.0f;
    float speechFloorDbfs = -55.0f;
    float highPassHz = 70.0f;
    bool highPassEnabled = false;
    bool levellingEnabled = true;
    // Second-order Butterworth high-pass at 70 Hz for 48 kHz (bilinear
    // transform), transposed direct form II.
    struct {
        float b0 = 0.99354172f, b1 = -1.98708344f, b2 = 0.99354172f;
        float a1 = -1.98704171f, a2 = 0.98712522f;
        float z1 = 0.0f, z2 = 0.0f;
    } highPass;
    LookaheadLimiter limiter;
    float ceilingLinear = 0.70794576f;
    float riseDbPerFrame = 1.2f;
    float gainDb = 0.0f;
    float gainLinear = 1.0f;
    float peakDbfs = KSilenceDb;
    float noiseFloorDbfs = -65.0f;
    bool peakValid = false;
    int32_t holdFrames = 0;
    float filtered[KFrameSamples] = {};

    // At 10 ms a frame, 300 ms without speech runs the hold out, and the next speech frame then
    // restarts the peak tracking.
    static constexpr int32_t KHoldFrames = 30;
};

VoiceProcessor::VoiceProcessor() : VoiceProcessor(Options{}) {}

VoiceProcessor::VoiceProcessor(Options options) : mImpl(std::make_unique<Impl>()) {
    mImpl->highPassEnabled = options.highPass;
    mImpl->levellingEnabled = options.levelling;
    // 120 dB per second over a 10 ms frame gives 1.2 dB.
    mImpl->riseDbPerFrame = mImpl->gainRiseDbPerSecond * 0.01f;
    mReady = true;
}

size_t VoiceProcessor::delaySamples() const {
    return mImpl->levellingEnabled ? size_t(LookaheadLimiter::KLookahead) : 0;
}

VoiceProcessor::~VoiceProcessor() = default;

void VoiceProcessor::reset() {
    Impl& s = *mImpl;
    s.highPass.z1 = s.highPass.z2 = 0.0f;
    s.limiter.reset();
    s.gainLinear = std::pow(10.0f, s.gainDb / 20.0f);
}

float VoiceProcessor::gainDb() const {
    return mImpl->gainDb;
}
float VoiceProcessor::peakDbfs() const {
    return mImpl->peakDbfs;
}
float VoiceProcessor::noiseFloorDbfs() const {
    return mImpl->noiseFloorDbfs;
}

void VoiceProcessor::process(const float* in, int16_t* out) {
    Impl& s = *mImpl;
    float* y = s.filtered;
    if (s.highPassEnabled) {
        auto& f = s.highPass;
        for (size_t i = 0; i < KFrameSamples; ++i) {
            const float x = in[i];
            const float o = f.b0 * x + f.z1;
            // z1 takes the old z2, so it must be updated first.
            f.z1 = f.b1 * x - f.a1 * o + f.z2;
            f.z2 = f.b2 * x - f.a2 * o;
            y[i] = o;
        }
    } else {
        std::copy(in, in + KFrameSamples, y);
    }

    double sum = 0;
    float peak = 0;
    for (size_t i = 0; i < KFrameSamples; ++i) {
        sum += double(y[i]) * y[i];
        peak = std::max(peak, std::fabs(y[i]));
    }
    const float rms = static_cast<float>(std::sqrt(sum / KFrameSamples));
    // The logarithm of zero is avoided; a silent frame reads as -96 dB.
    const float rmsDb = rms > 0 ? 20.0f * std::log10(rms) : KSilenceDb;
    const float peakDb = peak > 0 ? 20.0f * std::log10(peak) : KSilenceDb;

    // The noise floor follows quieter frames at once (a tenth of the way per
    // frame) and creeps up slowly, so speech pauses pull it down and steady
    // noise pushes it up.
    const float candidate =
        rmsDb < s.noiseFloorDbfs ? s.noiseFloorDbfs + 0.1f * (rmsDb - s.noiseFloorDbfs) : s.noiseFloorDbfs;
    // With the floor at -50 dB, speech must exceed -40; with a floor below -65, the fixed -55
    // limit decides.
    const bool speech = rmsDb > candidate + s.speechMarginDb && rmsDb > s.speechFloorDbfs;
    if (speech) {
        s.noiseFloorDbfs = std::max(candidate, -90.0f);
    } else {
        // Creeps up 0.02 dB a frame, 2 dB per second. A frame at -75 with the floor at -65 gives a
        // candidate of -66 and stores -65.98.
        s.noiseFloorDbfs = std::max(std::min(candidate + 0.02f, -20.0f), -90.0f);
    }

    if (!s.levellingEnabled) {
        for (size_t i = 0; i < KFrameSamples; ++i) {
            float v = y[i];
            const float magnitude = std::fabs(v);
            // Quieter samples pass unchanged; a magnitude of 1.0 comes out at about 0.974.
            if (magnitude > KSoftKnee) {
                v = std::copysign(KSoftKnee + KSoftRange * std::tanh((magnitude - KSoftKnee) / KSoftRange),
                                  v);
            }
            out[i] = toPcm16(v);
        }
        return;
    }

    if (speech) {
        bool restart = false;
        if (s.holdFrames > 0 && s.peakValid) {
            // A louder peak is taken at once; otherwise the tracked peak falls 0.06 dB per speech
            // frame.
            s.peakDbfs = std::max(s.peakDbfs - 0.06f, peakDb);
        } else {
            s.peakDbfs = peakDb;
            s.peakValid = true;
            restart = true;
        }
        // A peak of -20 dB asks for 17 dB of gain; one of -50 asks for 47 and gets 36.
        float desired = std::clamp(s.targetPeakDbfs - s.peakDbfs, s.minGainDb, s.maxGainDb);
        if (restart) {
            // Moves the ramp's start to the new gain, so the first speech frame after a long pause
            // has it from its first sample.
            s.gainLinear = std::pow(10.0f, desired / 20.0f);
        } else if (desired > s.gainDb) {
            // Only increases are limited, so a sudden loud peak lowers the gain within one frame.
            desired = std::min(desired, s.gainDb + s.riseDbPerFrame);
        }
        s.gainDb = desired;
        s.holdFrames = Impl::KHoldFrames;
    } else if (s.holdFrames > 0) {
        --s.holdFrames;
    }
    const float target = std::pow(10.0f, s.gainDb / 20.0f);

    // The gain ramps linearly across the frame from where the previous frame
    // ended, so gain changes never step.
    const float from = s.gainLinear;
    for (size_t i = 0; i < KFrameSamples; ++i) {
        // Using i + 1 makes the last sample reach the target, where the next frame's ramp starts.
        const float g = from + (target - from) * float(i + 1) / float(KFrameSamples);
        out[i] = toPcm16(s.limiter.process(g * y[i]));
    }
    s.gainLinear = target;
}

}  // namespace Tavro::Audio
