/*
 * Builds each output block from what the source holds at that moment. next waits until enough is
 * queued, cuts an overlong queue, then delivers either a full block or a short last one that dies
 * away. primed, fadeIn and last carry the join from one block to the next, so one feed's calls
 * must follow each other in order.
 */
#include "engine/audio/LocalInputFeed.h"

#include <algorithm>
#include <cmath>

namespace Tavro {
namespace {

constexpr uint64_t KPrimeSamples = 1440;    // 30 ms
constexpr uint64_t KBacklogSamples = 9600;  // 200 ms
constexpr int KFade = 120;                  // samples of a fade to silence: 2.5 ms

}  // namespace

// out[i] = last faded towards 0 over 120 samples, then silence.
void LocalInputFeed::fadeOutFrom(int16_t from, int16_t* out, int count) const {
    for (int k = 0; k < count; ++k)
        out[k] = k < KFade ? int16_t(std::lround(from * (1.0 - double(k + 1) / KFade))) : int16_t(0);
}

// Sample i moves (i + 1) / 120 of the way from last to its own value: the first by 1/120, the
// 120th fully. After a backlog cut, last is the sample before the jump.
void LocalInputFeed::fadeInFromLast(int16_t* block, int count) const {
    const double from = last;
    for (int i = 0; i < std::min(count, KFade); ++i)
        block[i] = int16_t(std::lround(from + (block[i] - from) * double(i + 1) / KFade));
}

bool LocalInputFeed::next(ILocalInputSource& source, int16_t* block) {
    uint64_t a = source.available();
    if (!primed) {
        if (a < KPrimeSamples) {
            fadeOutFrom(last, block, KBlock);
            last = 0;
            return false;
        }
        primed = true;
        fadeIn = true;
    }
    if (a > KBacklogSamples) {
        // With 10000 queued, 17 reads of 481 and one of 383 leave 1440. An empty read ends the
        // loop, which would otherwise spin.
        while (a > KPrimeSamples) {
            const uint64_t got =
                source.read(buffer.data(), std::min<uint64_t>(a - KPrimeSamples, KBlock + 1));
            if (got == 0) break;
            a -= std::min(got, a);
        }
        fadeIn = true;
    }
    // With 200 left, the block holds those 200, then 120 fading and 160 zeros; clearing primed
    // makes the next call wait for 1440 again.
    if (a < uint64_t(KBlock)) {
        const uint64_t n = source.read(buffer.data(), a);
        if (n == 0) {
            fadeIn = false;
            fadeOutFrom(last, block, KBlock);
            last = 0;
            primed = false;
            return false;
        }
        const int count = int(std::min<uint64_t>(n, KBlock));
        std::copy(buffer.begin(), buffer.begin() + count, block);
        if (fadeIn) {
            fadeIn = false;
            fadeInFromLast(block, count);
        }
        fadeOutFrom(block[count - 1], block + count, KBlock - count);
        last = 0;
        primed = false;
        return true;
    }
    const uint64_t request = a < 960 ? KBlock - 1 : a >= 2881 ? KBlock + 1 : KBlock;
    const uint64_t n = source.read(buffer.data(), request);
    const int16_t* b = buffer.data();
    // Dropping a sample averages 240 and 241 into one; adding one puts the mean of 239 and 240
    // between them.
    if (n == KBlock + 1) {
        std::copy(b, b + 240, block);
        block[240] = int16_t((int(b[240]) + int(b[241])) / 2);
        std::copy(b + 242, b + 481, block + 241);
    } else if (n == KBlock - 1) {
        std::copy(b, b + 240, block);
        block[240] = int16_t((int(b[239]) + int(b[240])) / 2);
        std::copy(b + 240, b + 479, block + 241);
    } else if (n > 0) {
        const int count = int(std::min<uint64_t>(n, KBlock));
        std::copy(b, b + count, block);
        std::fill(block + count, block + KBlock, block[count - 1]);
    } else {
        std::fill(block, block + KBlock, last);
    }
    if (fadeIn) {
        fadeIn = false;
        fadeInFromLast(block, KBlock);
    }
    last = block[KBlock - 1];
    return true;
}

}  // namespace Tavro
