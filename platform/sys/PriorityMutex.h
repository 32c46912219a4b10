#pragma once
// A mutex that a real-time audio thread can share with ordinary threads: its
// holder inherits the priority of the highest-priority thread waiting for it
// (POSIX priority inheritance), so an audio thread never waits behind a
// holder that a busy machine has left without a processor. With it, the
// condition variable an audio thread waits on.
//
// Both are plain POSIX objects held in place (no allocation after
// construction); PriorityMutex meets the standard Lockable requirements, so
// std::lock_guard and std::unique_lock work with it.
//
// Threads: any.

#include <mutex>

namespace platform::sys {

class PriorityMutex {
public:
    PriorityMutex();
    ~PriorityMutex();
    PriorityMutex(const PriorityMutex&) = delete;
    PriorityMutex& operator=(const PriorityMutex&) = delete;

    void lock();
    void unlock();
    bool try_lock();

private:
    friend class PriorityCondition;
    alignas(8) unsigned char mStorage[48];  // a pthread_mutex_t
};

// The condition variable to wait on with a PriorityMutex.
class PriorityCondition {
public:
    PriorityCondition();
    ~PriorityCondition();
    PriorityCondition(const PriorityCondition&) = delete;
    PriorityCondition& operator=(const PriorityCondition&) = delete;

    void notify_one();
    void notify_all();
    // lock holds its mutex; released while waiting and held again on return.
    void wait(std::unique_lock<PriorityMutex>& lock);
    template <typename Predicate>
    void wait(std::unique_lock<PriorityMutex>& lock, Predicate ready) {
        while (!ready())
            wait(lock);
    }

private:
    alignas(8) unsigned char mStorage[48];  // a pthread_cond_t
};

}  // namespace platform::sys
