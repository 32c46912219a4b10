#pragma once
// Dispatch queues (the system's libdispatch, as the capture service uses it):
// serial queues, the global concurrent queues by quality class, the main
// queue served by a run loop, delayed work, semaphores, and sources (timers
// with an interval and a leeway, readable and writable descriptors).
//
// - A serial queue runs its blocks one at a time in the order queued, on a
//   thread of its own. It lives while a Queue handle, a pending block or a
//   source targets it.
// - A global queue runs blocks concurrently on a shared pool of threads that
//   grows while every thread is busy (so blocks may wait on semaphores) and
//   shrinks when idle. Higher quality classes are taken first.
// - The main queue runs its blocks, and the handlers of sources that target
//   it, on the thread inside run(), until stop().
// - Quality classes order work on the global pool; they do not change the
//   threads' system priority.
//
// The core convention: objects keep their state in a core held by
// std::shared_ptr, and every block they queue holds the core weakly
// (guarded()), doing nothing once the core is gone.
//
// Threads: every function may be called from any thread, except that sync()
// on the queue the caller is running on, and run() on two threads at once,
// are programmer errors (they abort).

#include "platform/dispatch/Block.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform::dispatch {

using Nanoseconds = std::chrono::nanoseconds;

enum class Qos { Background, Utility, Default, UserInitiated, UserInteractive };

class Queue {
public:
    Queue() = default;  // no queue

    static Queue serial(std::string label, Qos qos = Qos::Default);
    static Queue global(Qos qos);
    static Queue main();

    const std::string& label() const;
    Qos qos() const;
    // True while the calling thread runs a block (or source handler) of this
    // queue; for the main queue, on the thread inside run().
    bool isCurrent() const;
    explicit operator bool() const { return mHandle != nullptr; }

    struct Core;
    struct Handle;
    Core& core() const;
    // The core, shared: serial queues live while it is held.
    std::shared_ptr<Core> sharedCore() const;

private:
    explicit Queue(std::shared_ptr<Handle> handle) : mHandle(std::move(handle)) {}
    std::shared_ptr<Handle> mHandle;
};

// Queues block to run on queue.
void async(const Queue& queue, Block block);
// Runs block on queue and returns when it has run.
void sync(const Queue& queue, Block block);
// Queues block on queue once delay has passed.
void after(const Queue& queue, Nanoseconds delay, Block block);

// A block that calls f(core) while core lives, and nothing once it is gone.
template <class Core, class F>
Block guarded(const std::shared_ptr<Core>& core, F f) {
    return [weak = std::weak_ptr<Core>(core), f = std::move(f)]() mutable {
        if (const std::shared_ptr<Core> strong = weak.lock()) f(*strong);
    };
}

// Serves the main queue and its sources on the calling thread until stop().
void run();
// Makes run() return once the block or handler it is running has finished;
// when no run() is active, the next run() returns at once.
void stop();

class Semaphore {
public:
    explicit Semaphore(long value = 0) : mValue(value) {}
    void signal();
    // Waits for a signal.
    void wait();
    // Waits up to timeout; true when a signal was taken, false on time-out.
    bool wait(Nanoseconds timeout);

private:
    std::mutex mMutex;  // guards mValue
    std::condition_variable mSignalled;
    long mValue;
};

// An event source: its handler runs on the target queue each time the event
// happens, never twice at once; events that happen while a run is pending
// are folded into it. Sources are made suspended: resume() starts them.
// Once resumed, a source keeps running (even without a Source handle)
// until cancel().
class Source {
public:
    Source() = default;

    // A timer; give it a schedule with setTimer().
    static Source timer(const Queue& target);
    // Fires while fd has data to read, or end of file, or an error.
    static Source read(int fd, const Queue& target);
    // Fires while fd can take more data.
    static Source write(int fd, const Queue& target);

    // First firing after startDelay, then every interval (0: once). A firing
    // may come up to leeway late, so that timers can be served together.
    void setTimer(Nanoseconds startDelay, Nanoseconds interval, Nanoseconds leeway);
    // Set both handlers before the first resume().
    void setEventHandler(std::function<void()> handler);
    // Runs once on the target queue after cancel(), when no handler run is
    // pending; only then may the caller close a descriptor source's fd.
    void setCancelHandler(std::function<void()> handler);

    void resume();
    void suspend();
    // No handler starts after cancel() returns (one already running
    // finishes).
    void cancel();
    bool isCancelled() const;
    explicit operator bool() const { return mCore != nullptr; }

    struct Core;

private:
    friend void after(const Queue& queue, Nanoseconds delay, Block block);
    explicit Source(std::shared_ptr<Core> core) : mCore(std::move(core)) {}
    std::shared_ptr<Core> mCore;
};

}  // namespace platform::dispatch
