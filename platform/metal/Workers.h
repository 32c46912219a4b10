#pragma once
// The compute device's worker threads: one parallel-for at a time, split into
// chunks that the workers and the calling thread take in turn.
//
// Threads: run() is called by the device's thread only (one dispatch at a
// time); the chunk function runs on the workers and on that thread.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::metal {

class Workers {
public:
    // hardware threads - 1 helpers (at most 15), started on first use.
    static Workers& instance();

    // Threads that take part in run(), the caller included.
    int threads() const { return int(mHelpers.size()) + 1; }

    // Calls fn(chunk) for every chunk in 0..chunks-1 and returns when all
    // have returned. fn must be safe to call concurrently for distinct chunks.
    template <class F>
    void run(int chunks, F& fn) {
        runChunks(
            chunks, [](void* f, int chunk) { (*static_cast<F*>(f))(chunk); }, &fn);
    }

private:
    explicit Workers(int helpers);
    void runChunks(int chunks, void (*call)(void*, int), void* context);
    void helper();
    bool takeAndRun();  // false when no chunk was left

    std::mutex mMutex;  // guards the job fields below
    std::condition_variable mStart;
    std::condition_variable mDone;
    void (*mCall)(void*, int) = nullptr;
    void* mContext = nullptr;
    int mChunks = 0;
    int mNext = 0;      // next chunk to hand out
    int mFinished = 0;  // chunks that returned
    unsigned mGeneration = 0;
    std::vector<std::thread> mHelpers;
};

}  // namespace platform::metal
