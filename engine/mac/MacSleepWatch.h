#pragma once
// The engine's bridge to the system's power notifications (platform/power).
//
// start registers one will-sleep handler with the system power registration:
// before the system sleeps the handler gets an allow function, and the
// system sleeps once it is called (can-sleep queries are always allowed).
// watch registers one handler for the workspace's will-sleep and did-wake
// notifications. The process-wide state lives in this file.
//
// Threads: the engine's main thread. The power callback and the workspace
// notifications are delivered there (queued to the application object); the
// allow function may be called from any thread, but only its first call
// across all copies answers the notification.

#include <functional>

namespace Tavro {

class MacSleepWatch {
public:
    // Answers one will-sleep notification; further calls do nothing.
    using AllowFunction = std::function<void()>;
    using SleepHandler = std::function<void(AllowFunction allow)>;
    using ChangeHandler = std::function<void()>;

    // Removes an earlier registration, then registers handler for will-sleep.
    // When the registration fails: "could not register for sleep
    // notifications" on standard error and no handler (sleep proceeds
    // without the engine).
    static void start(SleepHandler handler);
    // Removes the registration and the handler; nothing when none.
    static void stop();
    // Replaces the workspace handler; the observers are added only once and
    // stay for the life of the process.
    static void watch(ChangeHandler handler);

    // True while a will-sleep handler is registered.
    static bool registered();
};

}  // namespace Tavro
