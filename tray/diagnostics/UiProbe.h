#pragma once
// The UI probe: --probe[=SECONDS] opens, closes and reopens the menu and
// opens and closes the Advanced window through the start-up's hooks, waits
// after each step until the window is really on the screen, pictures the
// named steps, logs the trace summary and quits; --probe-shots=DIR names
// where the pictures go. The settle waits and the picture taking are shared
// with the tray staging tool.
//
// Threads: main thread.

#include <QImage>
#include <QList>
#include <QPair>
#include <QRect>
#include <QRgb>
#include <QString>
#include <QStringList>

#include <functional>

class QWindow;

namespace UiProbe {

struct Plan {
    int seconds = 0;   // per-step time-out; 0: no probe run
    QString shotsDir;  // empty: pictures are analysed and logged, not written
};

// The tray operations the probe drives, filled by the start-up. An empty
// function is never called.
struct Hooks {
    std::function<void()> openMenu;
    std::function<void()> closeMenu;
    std::function<QWindow*()> menuWindow;
    std::function<bool()> menuIsOpen;
    std::function<void(std::function<void(bool)>)> onMenuStateChanged;
    bool menuComposedByShell = false;
    std::function<void(bool)> setAdvancedShown;
    std::function<void()> quit;
};

// What a settle wait watches.
struct Target {
    std::function<QWindow*()> window;
    bool shellComposed = false;  // the window lives inside the native menu
};

Plan planFrom(const QStringList& arguments);
QString usage();

// Replaces the placement function (an empty one clears it).
void setPlacement(std::function<QRect(QWindow*)> placement);
// The first top-level window with this object name, or null.
QWindow* windowNamed(const QString& name);

// Runs `then` exactly once: when the window is settled or the time-out
// passes. May end inside the call.
void whenSettled(std::function<bool()> ready, Target target, int timeoutMs, std::function<void()> then);
// Re-checks every live wait now.
void noteChanged();
// Pictures of the window and of every other visible Qt Quick top-level
// window: analysed, logged, saved under the plan's folder and audited.
void captureAll(const Plan& plan, const QString& name, QWindow* window);

// Nothing when seconds < 1; else builds and starts the six-step script.
void run(const Plan& plan, const Hooks& hooks);

}  // namespace UiProbe
