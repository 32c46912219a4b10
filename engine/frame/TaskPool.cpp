/*
 * Shares a few detached worker threads among callers that each bring a batch on their own stack.
 * run() links the batch into an open list, then claims tasks from it alongside the workers, which
 * take from the oldest open batch. One mutex guards the list and all counters and is released only
 * while a task runs or a thread waits. A batch leaves the list when its last task is claimed, but
 * its caller stays until the last task has finished.
 */
#include "engine/frame/TaskPool.h"

#include <algorithm>
#include <thread>

namespace Tavro {

int TaskPool::threadsFor(unsigned processors) {
    return std::clamp(int(processors), 1, KMaxThreads);
}

TaskPool::TaskPool(int threads) : mThreads(std::clamp(threads, 1, KMaxThreads)) {}

TaskPool::~TaskPool() {
    std::unique_lock<std::mutex> lock(mMutex);
    mStop = true;
    mWork.notify_all();
    mLeft.wait(lock, [this] { return mLive == 0; });
}

void TaskPool::startWorkers() {
    while (mLive < mThreads - 1) {
        // Detached: a worker's last touch of the pool is under the mutex,
        // which the destructor waits on.
        std::thread(&TaskPool::workerLoop, this).detach();
        ++mLive;
    }
}

TaskPool& TaskPool::shared() {
    static TaskPool* pool = new TaskPool(threadsFor(std::thread::hardware_concurrency()));
    return *pool;
}

// The batch must still have an unclaimed task. With count 3, the claim returning 2 also unlinks
// it; a caller may be draining a batch behind the head, hence the search.
size_t TaskPool::claim(Batch& batch) {
    const size_t index = batch.next++;
    if (batch.next == batch.count) {
        // Fully claimed: off the open list. Only open batches are linked.
        Batch* before = nullptr;
        for (Batch* b = mHead; b; before = b, b = b->after) {
            if (b != &batch) continue;
            (before ? before->after : mHead) = b->after;
            if (mTail == b) mTail = before;
            break;
        }
        batch.after = nullptr;
    }
    return index;
}

bool TaskPool::runClaimed(std::unique_lock<std::mutex>& lock, Batch& batch, size_t index) {
    lock.unlock();
    std::exception_ptr error;
    try {
        batch.task(batch.context, index);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (error && !batch.error) batch.error = error;
    return --batch.unfinished == 0;
}

void TaskPool::workerLoop() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        if (mHead) {
            Batch& batch = *mHead;
            const size_t index = claim(batch);
            // The caller may return as soon as the count reaches 0: the
            // batch is not touched after the last decrement.
            if (runClaimed(lock, batch, index)) mDone.notify_all();
            continue;
        }
        // Tested only when no batch is open, so queued work is claimed before a stopping worker
        // leaves.
        if (mStop) break;
        const auto idleUntil = std::chrono::steady_clock::now() + KIdleExit;
        if (!mWork.wait_until(lock, idleUntil, [this] { return mHead || mStop; })) break;
    }
    --mLive;
    mLeft.notify_all();
}

void TaskPool::run(Task task, void* context, size_t count) {
    if (count == 0) return;
    if (count == 1 || mThreads == 1) {
        for (size_t i = 0; i < count; ++i)
            task(context, i);
        return;
    }
    Batch batch;
    batch.task = task;
    batch.context = context;
    batch.count = count;
    batch.unfinished = count;
    std::unique_lock<std::mutex> lock(mMutex);
    // Comes before the batch is linked: if starting a thread throws, the list holds no pointer
    // into this stack frame.
    startWorkers();
    (mTail ? mTail->after : mHead) = &batch;
    mTail = &batch;
    // The caller takes one task itself, so 3 tasks with 7 workers need only 2 wake-ups.
    if (count - 1 >= size_t(mLive)) {
        mWork.notify_all();
    } else {
        for (size_t i = 1; i < count; ++i)
            mWork.notify_one();
    }
    bool finished = false;
    while (batch.next < batch.count && !finished)
        finished = runClaimed(lock, batch, claim(batch));
    // Workers may still be running claimed tasks that use this stack batch, so returning or
    // rethrowing earlier would leave them a dangling reference.
    mDone.wait(lock, [&] { return batch.unfinished == 0; });
    if (batch.error) std::rethrow_exception(batch.error);
}

}  // namespace Tavro
