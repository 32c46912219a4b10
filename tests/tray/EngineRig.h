#pragma once
// The tray with the real engine, as start-up builds it: the model, the debug
// store and the engine host starting TavroServer with the model's command
// line (a test pattern added as the tray's extra engine arguments, the port
// through the settings), joined by the start-up wiring. Every line the tray
// sends the engine is also kept in `sent`, after `beforeSend` has seen it.
// The members are declared in the order the wiring's handlers need: what a
// handler refers to outlives the objects that call it.
#include "TrayTestEnv.h"
#include "tests/support/FreePort.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/model/Tray.h"
#include "tray/shell/Settings.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"

#include <QStringList>

#include <cstdint>
#include <functional>

namespace TrayTest {

struct EngineRig {
    TrayContext context;
    QStringList sent;
    std::function<void(const QString&)> beforeSend;
    uint16_t port = 0;
    Tray tray;
    DebugStore store;
    EngineHost host;

    // A free port stored in the settings (0 when none was found), and the
    // host set up to start the engine on the model's command line.
    EngineRig() {
        port = Tavro::testing::freeServerPort();
        Settings& settings = Settings::instance();
        if (port != 0) settings.store("server/port", settings.serverPort, int(port));
        tray.extraEngineArgs = {QStringLiteral("--test-pattern"), QStringLiteral("64x48")};
        host.setEngineProgram(QStringLiteral(TAVRO_SERVER_PATH));
        host.debugStore = &store;
        host.argsProvider = [this](const QString& name) { return tray.getArgs(name); };
        context.tray = &tray;
        context.engine = &host;
        context.debugStore = &store;
    }

    // Joins everything through the start-up wiring; objects the test adds to
    // the context (a banner host) go in before.
    void wire() {
        context.link = EngineLink::of(&host);
        const auto send = context.link.send;
        context.link.send = [this, send](const QString& line) {
            if (beforeSend) beforeSend(line);
            sent << line;
            send(line);
        };
        Wiring::connectAll(context);
    }
};

}  // namespace TrayTest
