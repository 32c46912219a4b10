#pragma once
// Counts the heap allocations (malloc, calloc, realloc, aligned forms and
// operator new, which goes through malloc) the calling thread makes while
// counting is on. Linked only into the tests that use it: it replaces the
// C allocator of the whole executable, and code in a loaded plug-in calls it
// too. Not available in sanitizer builds, which own the allocator.
// Threads: counting is per thread.

namespace Tavro::testing {

// Whether this build counts (false under the sanitizers).
bool allocationCountingAvailable();
void startCountingMallocs();
long stopCountingMallocs();

}  // namespace Tavro::testing
