#include "engine/frame/EncodePool.h"

#include <algorithm>
#include <chrono>

namespace Tavro {

namespace {
// Longest wait of the calling thread between idle callbacks.
constexpr auto KIdleSlice = std::chrono::milliseconds(2);
constexpr int KMaxWorkers = 4;

// One empty vector per job. The vectors already in the list keep their
// capacity, so a caller that reuses its list allocates nothing per batch.
void resetOutputs(std::vector<std::vector<uint8_t>>& outputs, size_t count) {
    outputs.resize(count);
    for (std::vector<uint8_t>& output : outputs)
        output.clear();
}
}  // namespace

int EncodePool::workerCountFor(unsigned processors) {
    if (processors < 2) return 1;
    return std::min(int(processors) - 1, KMaxWorkers);
}

EncodePool::EncodePool() : mOwnCompressor(std::make_unique<JpegCompressor>()) {
    int count = workerCountFor(std::thread::hardware_concurrency());
    mWorkers.reserve(size_t(count));
    try {
        for (int i = 0; i < count; ++i) {
            Worker worker;
            worker.compressor = std::make_unique<JpegCompressor>();
            JpegCompressor* compressor = worker.compressor.get();
            worker.thread = std::thread([this, compressor] { workerLoop(compressor); });
            mWorkers.push_back(std::move(worker));
        }
    } catch (...) {
        // Let the workers already running leave before the error goes up.
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mWork.notify_all();
        for (Worker& worker : mWorkers)
            worker.thread.join();
        throw;
    }
}

EncodePool::~EncodePool() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mWork.notify_all();
    for (Worker& worker : mWorkers) {
        if (worker.thread.joinable()) worker.thread.join();
    }
}

bool EncodePool::runClaimed(std::unique_lock<std::mutex>& lock, size_t index, JpegCompressor& compressor) {
    // Copy the job so it runs without the lock; the list stays alive until map returns.
    Job job = (*mJobs)[index];
    std::vector<uint8_t>& output = (*mOutputs)[index];
    lock.unlock();
    bool ok = false;
    try {
        ok = job(compressor, output);
    } catch (...) {
        // An empty job or a throwing one counts as failed; the batch still ends.
        ok = false;
    }
    lock.lock();
    if (!ok) mFailed = true;
    return --mUnfinished == 0;
}

void EncodePool::workerLoop(JpegCompressor* compressor) {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        if (mJobs && mNext < mJobs->size()) {
            size_t index = mNext++;
            if (runClaimed(lock, index, *compressor)) mDone.notify_all();
            continue;
        }
        if (mStop) return;
        mWork.wait(lock);
    }
}

bool EncodePool::map(const std::vector<Job>& jobs, std::vector<std::vector<uint8_t>>& outputs,
                     const std::function<void()>& idle) {
    if (jobs.empty()) {
        outputs.clear();
        return true;
    }
    if (jobs.size() == 1) return mapSerial(jobs, outputs);

    std::unique_lock<std::mutex> lock(mMutex);
    while (mJobs) {
        if (mDone.wait_for(lock, KIdleSlice) == std::cv_status::timeout && mJobs && idle) {
            lock.unlock();
            idle();
            lock.lock();
        }
    }

    resetOutputs(outputs, jobs.size());
    mJobs = &jobs;
    mOutputs = &outputs;
    mNext = 0;
    mUnfinished = jobs.size();
    mFailed = false;
    mWork.notify_all();

    while (mNext < jobs.size()) {
        size_t index = mNext++;
        if (runClaimed(lock, index, *mOwnCompressor)) mDone.notify_all();
    }
    while (mUnfinished > 0) {
        if (mDone.wait_for(lock, KIdleSlice) == std::cv_status::timeout && mUnfinished > 0 && idle) {
            lock.unlock();
            idle();
            lock.lock();
        }
    }

    bool ok = !mFailed;
    mJobs = nullptr;
    mOutputs = nullptr;
    mDone.notify_all();
    return ok;
}

bool EncodePool::mapSerial(const std::vector<Job>& jobs, std::vector<std::vector<uint8_t>>& outputs) {
    resetOutputs(outputs, jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (!jobs[i](*mOwnCompressor, outputs[i])) return false;
    }
    return true;
}

}  // namespace Tavro
