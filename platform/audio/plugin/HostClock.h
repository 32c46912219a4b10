#pragma once
// The host clock as audio code reads it (mach absolute time): CLOCK_MONOTONIC
// in nanoseconds with a timebase of 1/1, or, when the hosting executable
// exports a test clock under the name "tavroHostTestClock" and has enabled
// it, that clock's value. A plug-in loaded into the process and the process
// itself then read the same time.
//
// Threads: any; hostTime() takes no lock and allocates nothing.

#include <atomic>
#include <cstdint>

extern "C" struct TavroHostTestClock {
    std::atomic<uint64_t> now;
    std::atomic<uint32_t> enabled;
};

namespace platform::audio {

// Looks the test clock up (once per call; callers do it at start-up, not on
// real-time paths). Without it the real clock is used.
void bindHostClock();
uint64_t hostTime();
void hostTimebase(uint32_t* numerator, uint32_t* denominator);

}  // namespace platform::audio
