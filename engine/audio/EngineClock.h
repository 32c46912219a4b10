#pragma once
// The remote-microphone engine's steady clock: frame arrival times, the
// playout worker's deadlines and its sleeps all come from one clock, so that
// tests can replace it and step the worker tick by tick.
//
// Threads: any; implementations are thread-safe.
#include <cstdint>
#include <memory>

namespace Tavro {

class EngineClock {
public:
    virtual ~EngineClock() = default;
    // Steady time in nanoseconds.
    virtual int64_t nowNs() const = 0;
    // Returns once nowNs() >= deadlineNs, or early after interrupt().
    virtual void sleepUntil(int64_t deadlineNs) = 0;
    // The worker is about to wait on (true) or has left (false) the engine's
    // condition; a stepping clock uses this to know the worker is parked.
    virtual void parked(bool) {}
    // Ends the current and every later sleep at once (engine shutdown).
    virtual void interrupt() {}

    // CLOCK_MONOTONIC with real sleeps.
    static std::shared_ptr<EngineClock> system();
};

}  // namespace Tavro
