/*
 * Wraps a POSIX mutex and condition variable, each built in place inside a byte array of its
 * owner. Construction succeeds or the process aborts, so the other operations can assume a live
 * object. A wait joins the two: the condition reaches into the mutex's storage, so both must
 * outlive it.
 */
#include "platform/sys/PriorityMutex.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>
#include <pthread.h>

namespace platform::sys {
namespace {

// The header reserves 48 bytes aligned to 8; a platform with larger types must fail here, because
// placement new would write past the array.
static_assert(sizeof(pthread_mutex_t) <= 48 && alignof(pthread_mutex_t) <= 8);
static_assert(sizeof(pthread_cond_t) <= 48 && alignof(pthread_cond_t) <= 8);

pthread_mutex_t* mutexOf(unsigned char* storage) {
    return reinterpret_cast<pthread_mutex_t*>(storage);
}
pthread_cond_t* conditionOf(unsigned char* storage) {
    return reinterpret_cast<pthread_cond_t*>(storage);
}

}  // namespace

PriorityMutex::PriorityMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    if (pthread_mutex_init(new (mStorage) pthread_mutex_t, &attributes) != 0) std::abort();
    pthread_mutexattr_destroy(&attributes);
}

PriorityMutex::~PriorityMutex() {
    pthread_mutex_destroy(mutexOf(mStorage));
}

void PriorityMutex::lock() {
    // Returning after a failure would let the caller enter its critical section without holding
    // the mutex.
    if (pthread_mutex_lock(mutexOf(mStorage)) != 0) std::abort();
}

void PriorityMutex::unlock() {
    pthread_mutex_unlock(mutexOf(mStorage));
}

bool PriorityMutex::try_lock() {
    // A busy mutex and any other error both give false; unlike lock(), nothing aborts.
    return pthread_mutex_trylock(mutexOf(mStorage)) == 0;
}

PriorityCondition::PriorityCondition() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (pthread_cond_init(new (mStorage) pthread_cond_t, &attributes) != 0) std::abort();
    pthread_condattr_destroy(&attributes);
}

PriorityCondition::~PriorityCondition() {
    pthread_cond_destroy(conditionOf(mStorage));
}

void PriorityCondition::notify_one() {
    pthread_cond_signal(conditionOf(mStorage));
}

void PriorityCondition::notify_all() {
    pthread_cond_broadcast(conditionOf(mStorage));
}

void PriorityCondition::wait(std::unique_lock<PriorityMutex>& lock) {
    // Wakeups may be spurious, so callers recheck their condition, as the predicate overload does.
    pthread_cond_wait(conditionOf(mStorage), mutexOf(lock.mutex()->mStorage));
}

}  // namespace platform::sys
