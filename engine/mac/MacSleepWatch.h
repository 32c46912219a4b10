#pragma once
// The system's sleep and wake notifications. This build has no power
// notifications to watch: the watch records its handlers and never calls
// them, so the engine runs as on a computer that never sleeps.
//
// Threads: the engine's main thread.

#include <functional>

namespace Tavro {

class MacSleepWatch {
public:
    // willSleep: true before sleep, false after wake.
    using Handler = std::function<void(bool willSleep)>;
    // The engine's sleep handler (disconnects clients before sleep).
    static void start(Handler handler);
    // Removes the handlers given to start and watch.
    static void stop();
    // A further handler for will-sleep and did-wake (the server's wake handler).
    static void watch(Handler handler);
};

}  // namespace Tavro
