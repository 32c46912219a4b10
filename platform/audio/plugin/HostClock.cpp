/*
 * Reads the host clock, from the monotonic system clock or from a test clock that bindHostClock
 * finds among the process's global symbols.
 */
#include "platform/audio/plugin/HostClock.h"

#include <dlfcn.h>
#include <time.h>

namespace platform::audio {
namespace {
std::atomic<TavroHostTestClock*> gTestClock{nullptr};
}  // namespace

void bindHostClock() {
    gTestClock.store(static_cast<TavroHostTestClock*>(::dlsym(RTLD_DEFAULT, "tavroHostTestClock")),
                     std::memory_order_release);
}

uint64_t hostTime() {
    // enabled is read before now, both with acquire, so a time stored before enabled was set with
    // release is seen here.
    if (TavroHostTestClock* clock = gTestClock.load(std::memory_order_acquire);
        clock && clock->enabled.load(std::memory_order_acquire))
        return clock->now.load(std::memory_order_acquire);
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void hostTimebase(uint32_t* numerator, uint32_t* denominator) {
    if (numerator) *numerator = 1;
    if (denominator) *denominator = 1;
}

}  // namespace platform::audio
