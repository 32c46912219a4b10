#pragma once
// A few long-lived threads that run batches of independent tasks for every
// session of the process at once: the calling thread works on its own batch
// too, and the batches of several callers share the same threads, so many
// clients never start more compressing threads than the machine has cores.
// Used for the parallel deflate chunks of the Zlib and ZRLE encoders and for
// ZRLE's tile bands.
//
// Threads: run() may be called from any number of threads at once; a task
// runs on the caller or on a worker, never on two threads, and must not call
// run() itself. Batches live on their caller's stack: nothing is allocated
// per batch. Workers start with the first batch and leave after KIdleExit
// without one (taking their threads' scratch with them), so an engine
// without clients keeps no compressing threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>

namespace Tavro {

class TaskPool {
public:
    // One task of a batch: index is 0 .. count - 1.
    using Task = void (*)(void* context, size_t index);

    static constexpr int KMaxThreads = 8;
    // A worker without a batch for this long leaves; the next batch starts it again.
    static constexpr std::chrono::milliseconds KIdleExit{1000};

    // threads: how many threads work on one batch at once, the caller
    // included (clamped to 1 .. KMaxThreads); up to threads - 1 workers run
    // while batches come. A pool of 1 runs every task on the caller, in
    // index order.
    explicit TaskPool(int threads);
    // Waits for the workers to leave; no batch may be running.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    int threads() const { return mThreads; }

    // Runs task(context, i) for every i below count and returns when all have
    // finished. The caller claims tasks of its batch like a worker does. When
    // tasks throw, the first exception is raised here once all have finished.
    void run(Task task, void* context, size_t count);

    // The process's pool, started on first use with threadsFor() of the
    // machine's logical processors; never destroyed, so sessions ending at
    // exit never race its teardown.
    static TaskPool& shared();

    // Threads for a machine reporting the given logical processor count
    // (0 = unknown): the count, within 1 .. KMaxThreads.
    static int threadsFor(unsigned processors);

private:
    struct Batch {
        Task task = nullptr;
        void* context = nullptr;
        size_t count = 0;
        size_t next = 0;           // next index to claim
        size_t unfinished = 0;     // tasks not yet finished
        Batch* after = nullptr;    // next batch with unclaimed tasks
        std::exception_ptr error;  // the first exception a task threw
    };

    void workerLoop();
    // Starts workers until threads - 1 run (mutex held).
    void startWorkers();
    // Claims the next task of batch (mutex held), taking the batch off the
    // open list once its last task is claimed.
    size_t claim(Batch& batch);
    // Runs a claimed task without the lock; true when it finished the batch.
    bool runClaimed(std::unique_lock<std::mutex>& lock, Batch& batch, size_t index);

    const int mThreads;
    std::mutex mMutex;              // guards the open list, the batch counters and mStop
    std::condition_variable mWork;  // workers wait for an open batch or stop
    std::condition_variable mDone;  // callers wait for their batch to finish
    std::condition_variable mLeft;  // the destructor waits for the workers to leave
    Batch* mHead = nullptr;         // open batches, oldest first
    Batch* mTail = nullptr;
    bool mStop = false;
    int mLive = 0;  // workers running
};

}  // namespace Tavro
