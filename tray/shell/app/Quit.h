#pragma once
// Every way of quitting ends in one orderly sequence: the menu closes, the
// status item goes, the engine is asked to stop, and the event loop ends
// only when the engine host reports quitReady. SIGINT and SIGTERM are
// recorded by the handler and acted on by a 100 ms timer; a quit event is
// held by the quit filter until the engine is gone. A quit sent by System
// Settings relaunches the application after it exits.
//
// Threads: main thread, apart from the signal handler, which only stores
// two ints.

#include "tray/shell/LaunchContext.h"

#include <QObject>

#include <functional>

class QTimer;
struct TrayContext;

namespace Quit {

constexpr int KSignalPollMs = 100;

// Installs the SIGINT and SIGTERM handler (sender information asked for).
void installSignalHandler();

// Accepts System Settings by its bundle identifier, by the privacy
// extensions' folder, or by its path "<applications>/System Settings.app/"
// directly in the system's applications folder.
bool senderIsSystemSettings(const QuitReopen::Sender& sender);

// The quit request of the menu, the instance guard and the UI probe:
// optional "[tray] quit requested" line, then the quit sequence.
void request(TrayContext& context, bool logLine);

// Filters quit events through the context's quit handling.
class EventFilter : public QObject {
public:
    explicit EventFilter(std::function<bool()> handler, QObject* parent = nullptr);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<bool()> mHandler;
};

// The quit event filter's handler: false lets the quit through.
bool handleQuitEvent(TrayContext& context);
// Installs the filter on the application object and starts the signal
// timer (a child of the application object, which owns the filter); the
// caller deletes the timer before the context goes.
QTimer* install(TrayContext& context);
// One tick of the signal timer (exposed for tests).
void pollSignal(TrayContext& context);
// Records a signal as the handler would (for tests).
void recordSignal(int signal, int senderPid);

}  // namespace Quit
