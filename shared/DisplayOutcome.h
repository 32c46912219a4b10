#pragma once
// The outcome of an acknowledged display request, shared by the virtual
// display helper (which sends it) and the engine (which reads it and adds
// its own stored and applying states). Qt-free, so the helper can use it.
//
// Threads: any (pure).

#include <cstdint>

namespace Tavro {

enum class DisplayOutcome : int32_t {
    Idle = 0,
    Stored = 1,
    Applying = 2,
    Converged = 3,
    Blocked = 4,
    Failed = 5,
    Superseded = 6,
};

// "stored", "applying", "converged", "blocked", "failed", "superseded";
// every other value "idle".
inline const char* outcomeName(int32_t outcome) {
    switch (outcome) {
        case 1:
            return "stored";
        case 2:
            return "applying";
        case 3:
            return "converged";
        case 4:
            return "blocked";
        case 5:
            return "failed";
        case 6:
            return "superseded";
        default:
            return "idle";
    }
}

}  // namespace Tavro
