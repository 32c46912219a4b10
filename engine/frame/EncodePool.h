#pragma once
// Runs a batch of independent compression jobs (one per tile) on a few
// long-lived worker threads and on the calling thread at the same time, each
// thread with its own JpegCompressor, and returns the results in job order.
//
// Threads: map and mapSerial are called by one session thread at a time (the
// pool belongs to one encoder of one session); a second caller waits until
// the running batch is gone. Jobs run on the workers and on the caller; the
// idle callback runs on the caller only, with the pool's mutex released.

#include "engine/frame/JpegCompressor.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Tavro {

class EncodePool {
public:
    // One piece of work: compresses with the compressor it is given (or a coder
    // of its own) and leaves its result in the byte vector; false = failed.
    // A job touches only its own output vector; jobs of a batch run at once.
    using Job = std::function<bool(JpegCompressor&, std::vector<uint8_t>&)>;

    // Starts workerCountFor(hardware_concurrency) workers. A thread that cannot
    // start raises std::system_error from here.
    EncodePool();
    // Sets stop, wakes the workers, lets them finish any job still held or
    // unclaimed, and joins them before freeing anything.
    ~EncodePool();
    EncodePool(const EncodePool&) = delete;
    EncodePool& operator=(const EncodePool&) = delete;

    // Runs every job, job i with outputs[i] (the list is resized to the job
    // count). The caller works too; while it waits it calls idle (when set) at
    // most every 2 ms. True when every job returned true; a failing job does
    // not stop the others. jobs and outputs must stay alive and unchanged
    // until the call returns.
    bool map(const std::vector<Job>& jobs, std::vector<std::vector<uint8_t>>& outputs,
             const std::function<void()>& idle);

    // Runs the jobs in order on the calling thread with the pool's own
    // compressor; the first failure ends the call with false (later outputs
    // stay empty). Takes no lock.
    bool mapSerial(const std::vector<Job>& jobs, std::vector<std::vector<uint8_t>>& outputs);

    // Workers started by this pool.
    int workerCount() const { return static_cast<int>(mWorkers.size()); }

    // Workers for a machine reporting the given logical processor count
    // (0 = unknown): 1 below 2, else min(count - 1, 4).
    static int workerCountFor(unsigned processors);

private:
    struct Worker {
        std::thread thread;
        std::unique_ptr<JpegCompressor> compressor;  // used by this worker's thread only
    };

    void workerLoop(JpegCompressor* compressor);
    // Runs job index (mutex held on entry and on return; released while the
    // job runs) and books its result. True when it finished the batch.
    bool runClaimed(std::unique_lock<std::mutex>& lock, size_t index, JpegCompressor& compressor);

    std::vector<Worker> mWorkers;
    std::mutex mMutex;              // guards the batch fields and mStop
    std::condition_variable mWork;  // workers wait for a batch or stop
    std::condition_variable mDone;  // callers wait for the batch to finish or leave
    bool mStop = false;
    const std::vector<Job>* mJobs = nullptr;                // current batch; null when idle
    std::vector<std::vector<uint8_t>>* mOutputs = nullptr;  // current batch's outputs
    size_t mNext = 0;                                       // next job to claim
    size_t mUnfinished = 0;                                 // jobs not yet finished
    bool mFailed = false;                                   // a job of the batch returned false
    std::unique_ptr<JpegCompressor> mOwnCompressor;         // the calling thread's compressor
};

}  // namespace Tavro
