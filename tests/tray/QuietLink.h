#pragma once
// An engine link for tests that feed the model the engine's lines
// themselves: starting, stopping, restarting, quitting and disconnecting do
// nothing, the engine always counts as running, and every line the tray
// sends goes to send (dropped when send is empty).
#include "tray/shell/app/TrayContext.h"

#include <QString>

#include <functional>
#include <utility>

namespace TrayTest {

inline EngineLink quietEngineLink(std::function<void(const QString&)> send = {}) {
    EngineLink link;
    link.send = send ? std::move(send) : [](const QString&) {};
    link.start = [] {};
    link.stop = [] {};
    link.restart = [] {};
    link.quit = [](bool) {};
    link.disconnectClients = [] {};
    link.running = [] { return true; };
    return link;
}

}  // namespace TrayTest
