/*
 * Replaces the global operator new and delete with malloc and free, and while a thread is between
 * start and stop, adds its requests to thread-local counters.
 */
#include "tests/frame/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool gCounting = false;
thread_local long gAllocations = 0;
thread_local std::size_t gLargest = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (gCounting) {
        ++gAllocations;
        if (size > gLargest) gLargest = size;
    }
    // malloc(0) may return null, which would be thrown as bad_alloc, so an empty request asks for
    // one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace Tavro {

void startCountingAllocations() {
    gAllocations = 0;
    gLargest = 0;
    gCounting = true;
}

long stopCountingAllocations(std::size_t* largest) {
    gCounting = false;
    if (largest) *largest = gLargest;
    return gAllocations;
}

}  // namespace Tavro
