#pragma once
// The tray's connections, made once at start-up and never undone: the
// engine host's status to the tray model and the banners, and the requests
// of the model, the debug store, the banners, the instance guard and the
// application to the engine and the desktop glue.
//
// Threads: main thread; every handler runs in the emitting call.

#include <QString>

struct TrayContext;

namespace Wiring {

// The engine's status (quitReady to audioState), the instance guard's and
// the banners' requests, and the model's requests, in start-up's order.
void connectAll(TrayContext& context);

// Parts exposed for tests.
void displayAction(TrayContext& context, const QString& action);
void applicationActive(TrayContext& context);

}  // namespace Wiring
