/*
 * Replaces the C allocation functions with ones that add to a thread-local count while counting is
 * on, then forward to glibc's `__libc_` entry points. Starting zeroes the count and stopping
 * returns it. Sanitizer builds get stubs instead, whose 0 says nothing about allocations.
 */
#include "tests/audio-device/support/MallocCounter.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

namespace Tavro::testing {
bool allocationCountingAvailable() {
    return false;
}
void startCountingMallocs() {}
long stopCountingMallocs() {
    return 0;
}
}  // namespace Tavro::testing

#else

extern "C" {
// Forwarding to these names keeps the replacements below from calling themselves.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
thread_local bool gCounting = false;
thread_local long gCount = 0;
inline void note() {
    if (gCounting) ++gCount;
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
    note();
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    note();
    return __libc_calloc(n, size);
}
// Counts one per call, even when the block shrinks or stays in place.
void* realloc(void* p, size_t size) {
    note();
    return __libc_realloc(p, size);
}
// Not counted, so a malloc and its free add 1.
void free(void* p) {
    __libc_free(p);
}
void* memalign(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    note();
    void* p = __libc_memalign(alignment, size);
    // The error is the return value; `*out` stays untouched.
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}

namespace Tavro::testing {
bool allocationCountingAvailable() {
    return true;
}
void startCountingMallocs() {
    gCount = 0;
    gCounting = true;
}
long stopCountingMallocs() {
    gCounting = false;
    return gCount;
}
}  // namespace Tavro::testing

#endif
