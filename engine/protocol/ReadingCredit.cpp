/*
 * Queues sent updates in a fixed ring in the order noted; each sample removes the consumed ones
 * from the front and returns their total size, so none is credited twice.
 */
#include "engine/protocol/ReadingCredit.h"

#include <algorithm>

namespace Tavro {

void ReadingCredit::noteUpdate(long long end, long long size) {
    if (size <= 0) return;
    if (mCount == KSpans) {
        // The two oldest become one update: it is taken in once its end is.
        Span& oldest = mSpans[size_t(mFirst)];
        mFirst = (mFirst + 1) % KSpans;
        --mCount;
        Span& next = mSpans[size_t(mFirst)];
        next.size += oldest.size;
    }
    mSpans[size_t((mFirst + mCount) % KSpans)] = Span{end, size};
    ++mCount;
}

long long ReadingCredit::sample(long long taken, long long window) {
    if (taken < 0) return 0;
    long long consumed = taken;
    if (window >= 0) {
        if (mFirstWindow < 0) mFirstWindow = window;
        // With a first window of 100, a window of 60 now and 1000 taken, 140 bytes are held back
        // and consumed is 860.
        consumed = taken - std::max(0LL, 2 * mFirstWindow - window);
    }
    long long credited = 0;
    while (mCount > 0 && mSpans[size_t(mFirst)].end <= consumed) {
        credited += mSpans[size_t(mFirst)].size;
        mFirst = (mFirst + 1) % KSpans;
        --mCount;
    }
    return credited;
}

}  // namespace Tavro
