#pragma once
// The server-side voice leveller of the remote microphone: an automatic gain
// control that brings speech peaks towards -3 dBFS, then a look-ahead peak
// limiter whose output never exceeds -3 dBFS, producing 16-bit samples.
//
// Thread: the playout worker only, one 480-sample frame (10 ms at 48 kHz) at
// a time. Everything is allocated at creation; process() allocates nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Tavro::Audio {

// Delays the signal by 64 samples (1.33 ms) and applies the smallest gain
// that the newest sample and the 64 before it need to stay under the
// ceiling, so the reduction starts before a peak reaches the output; the gain
// recovers with an 80 ms time constant. All storage is sized at construction.
class LookaheadLimiter {
public:
    static constexpr uint64_t KLookahead = 64;
    static constexpr uint64_t KQueue = KLookahead + 2;

    LookaheadLimiter();
    // Clears the delay line and the queue; the gain goes back to 1.
    void reset();
    // One sample in, the sample 64 before it out, limited to +-ceiling.
    float process(float v);

    std::vector<float> delay;          // delay line
    std::vector<float> minValues;      // sliding-minimum ring: required gains
    std::vector<uint64_t> minIndices;  // sliding-minimum ring: sample numbers
    uint64_t window = KLookahead + 1;  // samples the minimum covers
    uint64_t head = 0;
    uint64_t tail = 0;
    uint64_t sampleCount = 0;
    float ceiling = 0.70794576f;  // -3 dBFS
    uint64_t lookahead = KLookahead;
    float release = 0.00026035309f;  // 1 - e^(-1/3840): 80 ms at 48 kHz
    uint64_t writeIndex = 0;
    float gain = 1.0f;
};

class VoiceProcessor {
public:
    static constexpr size_t KFrameSamples = 480;

    struct Options {
        bool highPass = false;  // the 70 Hz high-pass before measuring
        bool levelling = true;  // the gain control and limiter; off: a soft clipper only
    };

    VoiceProcessor();
    explicit VoiceProcessor(Options options);
    ~VoiceProcessor();
    VoiceProcessor(const VoiceProcessor&) = delete;
    VoiceProcessor& operator=(const VoiceProcessor&) = delete;

    // False when the processor could not be built; the caller then plays
    // without levelling.
    bool ready() const { return mReady; }

    // Clears the filter and limiter state (a discontinuity): the next frame's
    // first 64 output samples are silence. The gain, the tracked peak and
    // the noise floor carry over.
    void reset();

    // Levels exactly KFrameSamples float samples (full scale 1.0) into as
    // many 16-bit samples.
    void process(const float* in, int16_t* out);

    // How many samples late a sample comes out: the limiter's look-ahead
    // when levelling, else none.
    size_t delaySamples() const;

    // The gain control's state, for diagnostics and tests.
    float gainDb() const;
    float peakDbfs() const;
    float noiseFloorDbfs() const;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
    bool mReady = false;
};

}  // namespace Tavro::Audio
