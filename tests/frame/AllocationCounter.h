#pragma once
// Counts the heap allocations (operator new) the calling thread makes while
// counting is on, so a test can show that a steady state (an encoder's, a
// session's) allocates nothing. Linked only into the tests that use it,
// because it replaces the global operator new and delete of the whole
// executable.
// Threads: counting is per thread; each thread sees only its own count.

#include <cstddef>

namespace Tavro {

// Starts counting the calling thread's allocations from zero.
void startCountingAllocations();

// Stops counting and returns the allocations made since the start; the size
// of the largest of them goes to *largest when given.
long stopCountingAllocations(std::size_t* largest = nullptr);

}  // namespace Tavro
