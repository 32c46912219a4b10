// Queues, the global thread pool, the main queue's run loop and semaphores.
#include "platform/dispatch/DispatchCore.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace platform::dispatch {
namespace {

// Identity of the queue whose block this thread is running, null outside any block. The pool,
// serial and main loops set it around each block, and sync() swaps it for global queues.
// isCurrent() only compares this pointer, so every handle to a core gives the same answer.
thread_local const Queue::Core* tCurrent = nullptr;

[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "dispatch: %s\n", what);
    std::abort();
}

// ---- Global pool ----------------------------------------------------------

constexpr int KQosCount = 5;
constexpr int KMaxPoolThreads = 64;
// A pool thread with nothing to do for this long ends.
constexpr auto KPoolIdleExit = std::chrono::seconds(10);

// `threads` includes the waiting ones and is raised before a new thread has started, so the limit
// holds while threads are being created. `pending` must equal the summed sizes of the rings: the
// pool threads rely on it to find a block.
struct Pool {
    std::mutex mutex;  // guards everything below
    std::condition_variable work;
    std::array<Ring<Block>, KQosCount> queued;  // by quality class
    size_t pending = 0;                         // blocks in `queued`
    int threads = 0;
    int waiting = 0;  // threads waiting for work
};

Pool& pool() {
    static Pool* instance = new Pool();  // lives until exit, as its threads
    return *instance;
}

Queue::Core& globalCore(Qos qos) {
    static std::array<Queue::Core*, KQosCount> cores = [] {
        std::array<Queue::Core*, KQosCount> made{};
        // Indexed by the numeric value of Qos, so the names must stay in the enum's order,
        // Background first.
        const char* names[KQosCount] = {"global.background", "global.utility", "global.default",
                                        "global.user-initiated", "global.user-interactive"};
        for (int i = 0; i < KQosCount; ++i)
            made[size_t(i)] = new Queue::Core(QueueKind::Global, names[i], Qos(i));
        return made;
    }();
    return *cores[size_t(qos)];
}

void poolThread() {
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        ++p.waiting;
        // False means the time ran out with nothing pending. The lock is held from that check
        // through the decrement of `threads`, so a block queued afterwards sees the lower count
        // and can start a replacement.
        const bool got = p.work.wait_for(lock, KPoolIdleExit, [&] { return p.pending > 0; });
        --p.waiting;
        if (!got) {
            --p.threads;
            return;
        }
        int qos = KQosCount - 1;
        // Stops before going below 0, because `pending` above 0 means some ring has a block. With
        // blocks in classes 1 and 3, class 4 is found empty and 3 is served first.
        while (p.queued[size_t(qos)].empty())
            --qos;
        Block block = p.queued[size_t(qos)].pop();
        --p.pending;
        lock.unlock();
        tCurrent = &globalCore(Qos(qos));
        block();
        // This must also happen before the lock is taken again: a capture's destructor may queue
        // more work, which locks the same mutex.
        block.reset();  // its captures go before the next wait
        tCurrent = nullptr;
        lock.lock();
    }
}

void poolAsync(Qos qos, Block block) {
    Pool& p = pool();
    bool spawn = false;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.queued[size_t(qos)].push(std::move(block));
        ++p.pending;
        // Every waiting thread will take one block; grow when blocks remain.
        if (size_t(p.waiting) < p.pending && p.threads < KMaxPoolThreads) {
            ++p.threads;
            spawn = true;
        }
    }
    p.work.notify_one();
    if (spawn) std::thread(poolThread).detach();
}

// ---- Serial queues -------------------------------------------------------

void serialThread(std::shared_ptr<Queue::Core> core) {
    std::unique_lock<std::mutex> lock(core->mutex);
    for (;;) {
        // A block queued before this thread got here is seen by the predicate without any
        // notification.
        core->wake.wait(lock, [&] { return !core->blocks.empty() || core->released; });
        // An empty ring here means the queue was released, so blocks still pending at release are
        // run first. Clearing threadRunning under the lock lets a later async() on a core still
        // held start a new thread.
        if (core->blocks.empty()) {
            core->threadRunning = false;
            return;
        }
        Block block = core->blocks.pop();
        lock.unlock();
        tCurrent = core.get();
        block();
        block.reset();
        tCurrent = nullptr;
        lock.lock();
    }
}

void serialAsync(const std::shared_ptr<Queue::Core>& core, Block block) {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        core->blocks.push(std::move(block));
        if (!core->threadRunning) {
            // Set under the same lock as the push, so two callers cannot both start a thread,
            // which would break the one-at-a-time order.
            core->threadRunning = true;
            start = true;
        }
    }
    if (start) {
        std::thread(serialThread, core).detach();
    } else {
        core->wake.notify_one();
    }
}

// ---- Main queue ------------------------------------------------------------

struct MainQueue {
    // Supplies the kind, label, class and identity only; the main queue's blocks go in `blocks`
    // below, under this struct's mutex, not in the core's own ring.
    Queue::Core core{QueueKind::Main, "main", Qos::UserInteractive};
    std::mutex mutex;  // guards everything below
    Ring<Block> blocks;
    bool running = false;
    bool stopRequested = false;
};

MainQueue& mainQueue() {
    static MainQueue* instance = new MainQueue();  // lives until exit
    return *instance;
}

}  // namespace

const Queue::Core* currentQueue() {
    return tCurrent;
}
void setCurrentQueue(const Queue::Core* core) {
    tCurrent = core;
}

Queue::Handle::~Handle() {
    // Only a serial queue has a thread of its own to end. Its thread holds the core by shared_ptr,
    // so the core outlives this handle while blocks remain.
    if (core->kind != QueueKind::Serial) return;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        core->released = true;
    }
    core->wake.notify_one();
}

Queue Queue::serial(std::string label, Qos qos) {
    return Queue(std::make_shared<Handle>(std::make_shared<Core>(QueueKind::Serial, std::move(label), qos)));
}

Queue Queue::global(Qos qos) {
    // Global queues never go away: their handles do not own them, and one
    // handle per class serves every caller.
    static const std::array<Queue, KQosCount> handles = [] {
        std::array<Queue, KQosCount> made;
        for (int i = 0; i < KQosCount; ++i) {
            // The aliasing constructor with an empty owner gives a pointer that owns nothing, so
            // destroying the handle never deletes the core.
            made[size_t(i)] = Queue(std::make_shared<Handle>(
                std::shared_ptr<Core>(std::shared_ptr<Core>(), &globalCore(Qos(i)))));
        }
        return made;
    }();
    return handles[size_t(qos)];
}

Queue Queue::main() {
    static const Queue instance(
        std::make_shared<Handle>(std::shared_ptr<Core>(std::shared_ptr<Core>(), &mainQueue().core)));
    return instance;
}

Queue::Core& Queue::core() const {
    return *mHandle->core;
}
std::shared_ptr<Queue::Core> Queue::sharedCore() const {
    return mHandle->core;
}
const std::string& Queue::label() const {
    return core().label;
}
Qos Queue::qos() const {
    return core().qos;
}
bool Queue::isCurrent() const {
    // A default-made Queue has no handle and is never current; core(), label() and qos() need a
    // handle.
    return mHandle && tCurrent == mHandle->core.get();
}

void async(const Queue& queue, Block block) {
    Queue::Core& core = queue.core();
    switch (core.kind) {
        case QueueKind::Serial:
            serialAsync(queue.sharedCore(), std::move(block));
            break;
        case QueueKind::Global:
            poolAsync(core.qos, std::move(block));
            break;
        case QueueKind::Main: {
            MainQueue& m = mainQueue();
            {
                std::lock_guard<std::mutex> lock(m.mutex);
                m.blocks.push(std::move(block));
            }
            // Needed because run() may be blocked in a round with no time limit.
            mainLoop().wake();
            break;
        }
    }
}

void sync(const Queue& queue, Block block) {
    Queue::Core& core = queue.core();
    // A global queue promises no order, so the block simply runs on the calling thread, posing as
    // that queue meanwhile. Tested before the misuse check, so nested sync() on a global queue is
    // allowed.
    if (core.kind == QueueKind::Global) {
        const Queue::Core* previous = tCurrent;
        tCurrent = &core;
        block();
        tCurrent = previous;
        return;
    }
    if (queue.isCurrent()) misuse("sync() on the queue that is running the caller would never return");
    Semaphore done;
    // Capturing by reference is sound because this frame stays in wait() until the block has run
    // and signalled.
    async(queue, [&block, &done] {
        block();
        done.signal();
    });
    done.wait();
}

void after(const Queue& queue, Nanoseconds delay, Block block) {
    Source timer = Source::timer(queue);
    // std::function needs a copyable callable and Block is move-only, so the block is shared
    // instead.
    auto work = std::make_shared<Block>(std::move(block));
    // The loop holds the timer until it is cancelled, so the handler can
    // cancel it through a weak reference without keeping it alive.
    std::weak_ptr<Source::Core> weak = timer.mCore;
    timer.setEventHandler([work, weak] {
        if (*work) {
            (*work)();
            // Frees the captures at once and turns any further call of the handler into a no-op.
            work->reset();
        }
        if (const std::shared_ptr<Source::Core> core = weak.lock()) core->loop->cancel(core);
    });
    timer.setTimer(delay, Nanoseconds(0), Nanoseconds(0));
    timer.resume();
}

void run() {
    MainQueue& m = mainQueue();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (m.running) misuse("run() while the main queue is already being served");
        m.running = true;
    }
    const Queue::Core* previous = tCurrent;
    tCurrent = &m.core;
    for (;;) {
        // The blocks queued now; blocks they queue wait for the next round, so
        // sources are served in between.
        size_t batch = 0;
        bool more = false;
        {
            std::lock_guard<std::mutex> lock(m.mutex);
            if (m.stopRequested) {
                // Consumes the request, so one stop() ends one run(). A request made before run()
                // is found here on the first pass, before any block runs.
                m.stopRequested = false;
                break;
            }
            // With three blocks queued, the first of which queues a fourth, the batch stays 3 and
            // the fourth waits until after the round below.
            batch = m.blocks.size();
        }
        bool stopped = false;
        for (size_t i = 0; i < batch && !stopped; ++i) {
            Block block;
            {
                std::lock_guard<std::mutex> lock(m.mutex);
                // Cannot find the ring empty: only this thread pops, and `batch` was the size it
                // saw.
                block = m.blocks.pop();
            }
            block();
            block.reset();
            std::lock_guard<std::mutex> lock(m.mutex);
            stopped = m.stopRequested;
        }
        if (stopped) continue;
        {
            std::lock_guard<std::mutex> lock(m.mutex);
            more = !m.blocks.empty();
        }
        // With blocks left, the round only serves what is already due. Otherwise it waits without
        // limit, and a block queued since the check above ends the wait through the wake() in
        // async().
        mainLoop().round(more ? Nanoseconds(0) : Nanoseconds(-1));
    }
    tCurrent = previous;
    std::lock_guard<std::mutex> lock(m.mutex);
    m.running = false;
}

void stop() {
    MainQueue& m = mainQueue();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.stopRequested = true;
    }
    mainLoop().wake();
}

bool mainStopRequested() {
    MainQueue& m = mainQueue();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.stopRequested;
}

// ---- Semaphore ---------------------------------------------------------------

void Semaphore::signal() {
    // Notified under the lock: a waiter that returns may destroy the
    // semaphore at once, so nothing of it is touched after the unlock.
    std::lock_guard<std::mutex> lock(mMutex);
    ++mValue;
    mSignalled.notify_one();
}

void Semaphore::wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate covers both spurious wake-ups and signals given before the wait began.
    mSignalled.wait(lock, [this] { return mValue > 0; });
    --mValue;
}

bool Semaphore::wait(Nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The deadline is fixed once on the steady clock, so spurious wake-ups do not extend it. A
    // zero timeout takes a signal already there or returns false at once.
    if (!mSignalled.wait_until(lock, Clock::now() + timeout, [this] { return mValue > 0; })) return false;
    --mValue;
    return true;
}

}  // namespace platform::dispatch
