#pragma once
// Plays the remote microphone slightly faster or slower than real time
// without changing its pitch: windowed overlap-add of 480-sample segments at
// a 240-sample hop, each segment taken where the signal naturally continues
// until the requested rate has moved the nominal read position more than 480
// samples away, then re-aligned at the best-matching segment near the nominal
// position (waveform similarity overlap-add).
//
// Positions are indices into the worker's sample queue, front = 0; a sample
// outside the queue reads as 0.
//
// Thread: the playout worker. Buffers are allocated at construction;
// produce() and trim() allocate nothing.

#include "engine/audio/SampleQueue.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tavro {

class WsolaTimeScaler {
public:
    static constexpr size_t KFrameSamples = 480;      // segment length
    static constexpr size_t KHopSamples = 240;        // output hop
    static constexpr size_t KToleranceSamples = 480;  // natural vs nominal distance before a search
    static constexpr size_t KBlockSamples = 480;      // output per produce()

    WsolaTimeScaler();

    // Forgets every segment: the next block fades in from silence.
    void reset();

    // Samples the queue must hold before produce() at rate:
    // 1200 + ceil(analysisPosition + 240 x rate).
    size_t requiredSamples(double rate) const;

    // Writes KBlockSamples samples (two hops) read from queue at rate
    // (1 + ppm x 1e-6).
    void produce(const Audio::SampleQueue& queue, double rate, int16_t* out);

    // Drops consumed history from the queue's front, keeping 480 samples
    // before the nominal position for the search to reach back into.
    // Returns the number of samples removed.
    size_t trim(Audio::SampleQueue& queue);

    double analysisPosition() const { return mAnalysisPosition; }
    int32_t previousPosition() const { return mPreviousPosition; }
    // Hops whose segment came from a search (re-alignments).
    uint64_t searches() const { return mSearches; }

private:
    void hop(const Audio::SampleQueue& queue, double rate, int16_t* out);
    int64_t search(const Audio::SampleQueue& queue, int64_t nominal);
    // x(position .. position + count) into dst, zeros outside the queue.
    static void read(const Audio::SampleQueue& queue, int64_t position, size_t count, float* dst);

    std::vector<float> mWindow;
    std::vector<float> mAccumulator;
    std::vector<float> mTail;
    bool mHavePrevious = false;
    int32_t mPreviousPosition = 0;
    double mAnalysisPosition = 0;
    std::vector<float> mSegment;  // the hop's segment, x(p .. p + 480)
    std::vector<float> mSpan;     // the search's candidate samples
    uint64_t mSearches = 0;
};

}  // namespace Tavro
