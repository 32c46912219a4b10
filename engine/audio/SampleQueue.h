#pragma once
// The playout worker's queue of 16-bit samples: a fixed-capacity ring with
// random access counted from the front, so the time scaler can read at any
// position and the worker can drop consumed history without allocating.
//
// Thread: one thread at a time (the playout worker).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tavro::Audio {

class SampleQueue {
public:
    explicit SampleQueue(size_t capacity) : mRing(capacity ? capacity : 1) {}

    size_t size() const { return mSize; }
    size_t capacity() const { return mRing.size(); }
    bool empty() const { return mSize == 0; }

    // The sample at position i from the front; i < size().
    int16_t operator[](size_t i) const {
        size_t at = mHead + i;
        if (at >= mRing.size()) at -= mRing.size();
        return mRing[at];
    }

    // Appends up to count samples; returns how many fitted.
    size_t push(const int16_t* samples, size_t count) {
        const size_t n = std::min(count, mRing.size() - mSize);
        for (size_t i = 0; i < n; ++i) {
            size_t at = mHead + mSize + i;
            if (at >= mRing.size()) at -= mRing.size();
            mRing[at] = samples[i];
        }
        mSize += n;
        return n;
    }

    // Removes up to count samples from the front; returns how many.
    size_t drop(size_t count) {
        const size_t n = std::min(count, mSize);
        mHead = (mHead + n) % mRing.size();
        mSize -= n;
        return n;
    }

    // Keeps the first count samples (all when it holds fewer), dropping
    // those after them.
    void truncate(size_t count) { mSize = std::min(mSize, count); }

    void clear() {
        mHead = 0;
        mSize = 0;
    }

private:
    std::vector<int16_t> mRing;
    size_t mHead = 0;
    size_t mSize = 0;
};

}  // namespace Tavro::Audio
