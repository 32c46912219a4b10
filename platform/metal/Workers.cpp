/*
 * Splits one job into numbered chunks that the calling thread and the helpers draw from a shared
 * counter. runChunks publishes the job under mMutex and raises mGeneration to wake the helpers,
 * then takes chunks itself through takeAndRun. It returns only once mFinished equals mChunks, so
 * the caller's context outlives each use of it.
 */
#include "platform/metal/Workers.h"

#include <algorithm>

namespace platform::metal {

Workers& Workers::instance() {
    static Workers* workers = [] {
        // hardware_concurrency may report 0, which counts as 1 and gives no helpers; 8 gives 7,
        // and 32 is capped at 15.
        const int hardware = int(std::max(1u, std::thread::hardware_concurrency()));
        return new Workers(std::min(hardware - 1, 15));  // lives until exit, as its threads
    }();
    return *workers;
}

Workers::Workers(int helpers) {
    for (int i = 0; i < helpers; ++i) {
        mHelpers.emplace_back([this] { helper(); });
        mHelpers.back().detach();
    }
}

bool Workers::takeAndRun() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mNext >= mChunks) return false;
    const int chunk = mNext++;
    void (*call)(void*, int) = mCall;
    void* context = mContext;
    lock.unlock();
    call(context, chunk);
    lock.lock();
    if (++mFinished == mChunks) mDone.notify_all();
    return true;
}

void Workers::helper() {
    unsigned seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            // Comparing generations means a job published while this helper was busy is still
            // noticed, even though its notification went unheard.
            mStart.wait(lock, [&] { return mGeneration != seen; });
            seen = mGeneration;
        }
        while (takeAndRun()) {
        }
    }
}

void Workers::runChunks(int chunks, void (*call)(void*, int), void* context) {
    if (chunks <= 0) return;
    if (chunks == 1 || mHelpers.empty()) {
        for (int i = 0; i < chunks; ++i)
            call(context, i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCall = call;
        mContext = context;
        mChunks = chunks;
        mNext = 0;
        mFinished = 0;
        ++mGeneration;
    }
    mStart.notify_all();
    while (takeAndRun()) {
    }
    std::unique_lock<std::mutex> lock(mMutex);
    mDone.wait(lock, [&] { return mFinished == mChunks; });
    mChunks = 0;
}

}  // namespace platform::metal
