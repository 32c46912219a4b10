#pragma once
// Where a known signal sits in a recording of it: the lag of the best
// normalised correlation, found on 10 ms envelopes first and then to the
// sample. For tests that compare what the remote microphone played with
// what went in.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tavro::AudioTest {

// Envelope of x: mean magnitude per 10 ms.
inline std::vector<double> envelope(const std::vector<float>& x) {
    std::vector<double> e(x.size() / 480);
    for (size_t f = 0; f < e.size(); ++f) {
        double sum = 0;
        for (size_t i = 0; i < 480; ++i)
            sum += std::fabs(x[f * 480 + i]);
        e[f] = sum / 480;
    }
    return e;
}

// Normalized correlation of rec[lag + i] with ref[i] over i in [from, to).
inline double correlation(const std::vector<float>& rec, const std::vector<float>& ref, int64_t lag,
                          size_t from, size_t to) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i < to; ++i) {
        const int64_t j = lag + int64_t(i);
        if (j < 0 || j >= int64_t(rec.size())) continue;
        xy += double(rec[size_t(j)]) * ref[i];
        xx += double(rec[size_t(j)]) * rec[size_t(j)];
        yy += double(ref[i]) * ref[i];
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

// The lag at which ref[from, to) sits in the recording: coarse on 10 ms
// envelopes, then to the sample over the first second of the stretch.
inline int64_t alignment(const std::vector<float>& rec, const std::vector<float>& ref, size_t from,
                         size_t to) {
    const std::vector<double> er = envelope(rec), ef = envelope(ref);
    int64_t bestFrames = 0;
    double best = -1;
    for (size_t lag = 0; lag + ef.size() <= er.size(); ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t f = from / 480; f < std::min(ef.size(), to / 480); ++f)
            xy += er[lag + f] * ef[f], xx += er[lag + f] * er[lag + f], yy += ef[f] * ef[f];
        const double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
        if (c > best) best = c, bestFrames = int64_t(lag);
    }
    int64_t bestLag = bestFrames * 480;
    best = -2;
    for (int64_t lag = bestFrames * 480 - 960; lag <= bestFrames * 480 + 960; ++lag) {
        const double c = correlation(rec, ref, lag, from, std::min(to, from + 48000));
        if (c > best) best = c, bestLag = lag;
    }
    return bestLag;
}

// The normalised correlation of a voice ref[from, to) with its recording,
// at lag (its alignment) in 50 ms windows, each at its best lag within
// 15 ms of where the voice last sat. The playout's time scaling moves the
// voice now and then by up to 15 ms at once (one re-alignment) and its
// clock correction lets it drift slowly, which the windows follow; a
// window matched at 0.8 or better moves where the voice sits, so a weak
// window (a syllable's onset the echo canceller held back) moves nothing.
// A dropout or a repeat longer than 15 ms leaves the windows after it out
// of reach. *moved, when given, is the largest distance the voice moved
// from lag, in samples.
inline double voiceCorrelation(const std::vector<float>& rec, const std::vector<float>& ref, int64_t lag,
                               size_t from, size_t to, int64_t* moved = nullptr) {
    constexpr size_t KWindow = 2400;  // 50 ms
    constexpr int64_t KReach = 720;   // 15 ms
    constexpr double KFollow = 0.8;
    double xy = 0, xx = 0, yy = 0;
    int64_t at = lag, farthest = 0;
    for (size_t begin = from; begin + KWindow <= to; begin += KWindow) {
        int64_t best = at;
        double bestC = -2;
        for (int64_t l = at - KReach; l <= at + KReach; ++l) {
            const double c = correlation(rec, ref, l, begin, begin + KWindow);
            if (c > bestC) bestC = c, best = l;
        }
        for (size_t i = begin; i < begin + KWindow; ++i) {
            const int64_t j = best + int64_t(i);
            const double r = j >= 0 && j < int64_t(rec.size()) ? rec[size_t(j)] : 0.0;
            xy += r * ref[i], xx += r * r, yy += double(ref[i]) * ref[i];
        }
        if (bestC >= KFollow) at = best;
        farthest = std::max(farthest, std::abs(at - lag));
    }
    if (moved) *moved = farthest;
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

}  // namespace Tavro::AudioTest
