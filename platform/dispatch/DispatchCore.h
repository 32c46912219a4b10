#pragma once
// Internals shared by the dispatch files: the queue cores, the block ring
// and the event loops that serve sources.

#include "platform/dispatch/Dispatch.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <utility>
#include <vector>

namespace platform::dispatch {

using Clock = std::chrono::steady_clock;

// A FIFO over one growing vector: once it has grown to the queue's working
// depth, pushing and popping allocate nothing.
template <class T>
class Ring {
public:
    bool empty() const { return mCount == 0; }
    size_t size() const { return mCount; }
    void push(T&& value) {
        if (mCount == mSlots.size()) grow();
        mSlots[(mHead + mCount) % mSlots.size()] = std::move(value);
        ++mCount;
    }
    T pop() {
        T value = std::move(mSlots[mHead]);
        mHead = (mHead + 1) % mSlots.size();
        --mCount;
        return value;
    }

private:
    void grow() {
        std::vector<T> bigger(mSlots.empty() ? 16 : mSlots.size() * 2);
        for (size_t i = 0; i < mCount; ++i)
            bigger[i] = std::move(mSlots[(mHead + i) % mSlots.size()]);
        mSlots = std::move(bigger);
        mHead = 0;
    }
    std::vector<T> mSlots;
    size_t mHead = 0;
    size_t mCount = 0;
};

enum class QueueKind { Serial, Global, Main };

struct Queue::Core {
    Core(QueueKind k, std::string l, Qos q) : kind(k), label(std::move(l)), qos(q) {}
    const QueueKind kind;
    const std::string label;
    const Qos qos;
    // Serial queues only:
    std::mutex mutex;  // guards the three fields below
    std::condition_variable wake;
    Ring<Block> blocks;
    bool released = false;       // no handle is left: the thread ends once the ring is empty
    bool threadRunning = false;  // the queue's thread exists
};

// One per Queue handle set; the last one going away releases a serial queue.
struct Queue::Handle {
    explicit Handle(std::shared_ptr<Core> c) : core(std::move(c)) {}
    ~Handle();
    std::shared_ptr<Core> core;
};

// The queue whose block the calling thread is running, or null.
const Queue::Core* currentQueue();
void setCurrentQueue(const Queue::Core* core);

class Loop;

struct Source::Core {
    enum class Kind { Timer, Read, Write };
    Core(Kind k, int f, Queue t, Loop* l) : kind(k), fd(f), target(std::move(t)), loop(l) {}
    const Kind kind;
    const int fd;
    const Queue target;
    Loop* const loop;
    // Guarded by loop->mutex:
    std::function<void()> handler;
    std::function<void()> cancelHandler;
    int suspendCount = 1;
    bool registered = false;  // in the loop's list (after the first resume, until cancel)
    bool cancelled = false;
    bool inFlight = false;  // a handler run is queued or running
    bool badFd = false;     // the descriptor is not open: never polled again
    bool armed = false;     // timer: a firing is scheduled at deadline
    Clock::time_point deadline;
    Nanoseconds interval{0};
    Nanoseconds leeway{0};
};

// Serves sources: waits for their descriptors and timers, then runs their
// handlers on the loop's thread (the main loop) or queues them on their
// target queues (the loop of every other queue).
class Loop {
public:
    explicit Loop(bool runsHandlers);
    ~Loop() = delete;  // process-wide loops live until exit

    // One round: waits until a source is due, the loop is woken, or maxWait
    // (negative: no limit) has passed, then fires what is due.
    void round(Nanoseconds maxWait);
    void wake();

    void resume(const std::shared_ptr<Source::Core>& source);
    void suspend(const std::shared_ptr<Source::Core>& source);
    void cancel(const std::shared_ptr<Source::Core>& source);
    void setTimer(const std::shared_ptr<Source::Core>& source, Nanoseconds startDelay, Nanoseconds interval,
                  Nanoseconds leeway);

    std::mutex mutex;  // guards every source's loop fields and mSources

private:
    void fire(const std::shared_ptr<Source::Core>& source);
    void finishRun(const std::shared_ptr<Source::Core>& source);
    void queueCancelHandler(const std::shared_ptr<Source::Core>& source);

    const bool mRunsHandlers;
    const int mWakeFd;  // eventfd
    std::vector<std::shared_ptr<Source::Core>> mSources;
    std::vector<std::shared_ptr<Source::Core>> mDue;     // reused by round()
    std::vector<std::shared_ptr<Source::Core>> mPolled;  // reused by round()
    std::vector<pollfd> mFds;                            // reused by round()
};

// True once stop() was called and run() has not yet returned for it; the
// main loop fires no further handler then.
bool mainStopRequested();

// The loop of the main queue, served by run().
Loop& mainLoop();
// The loop of every other queue, served by its own thread.
Loop& backgroundLoop();

}  // namespace platform::dispatch
