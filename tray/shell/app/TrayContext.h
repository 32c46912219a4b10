#pragma once
// What the tray's start-up owns and hands by reference to the wiring and
// the quit handling: the long-lived objects, the quitting flag, the
// required capabilities and whether the event loop has started.
//
// The engine is reached through EngineLink, filled from the engine host by
// start-up; its status signals come from the engine host itself.
//
// Threads: main thread.

#include <QString>

#include <functional>

class DebugStore;
class EngineHost;
class InstanceGuard;
class StatusBannerHost;
class Tray;
struct LaunchContext;

struct EngineLink {
    std::function<void(const QString&)> send;
    std::function<void()> start;
    std::function<void()> stop;
    std::function<void()> restart;
    std::function<void(bool force)> quit;
    std::function<void()> disconnectClients;
    std::function<bool()> running;

    static EngineLink of(EngineHost* host);
};

struct TrayContext {
    Tray* tray = nullptr;
    StatusBannerHost* banner = nullptr;
    EngineHost* engine = nullptr;
    EngineLink link;
    DebugStore* debugStore = nullptr;
    InstanceGuard* guard = nullptr;
    LaunchContext* launch = nullptr;
    bool appQuitting = false;
    bool eventLoopStarted = false;
    int requiredCapabilities = 0;
};
