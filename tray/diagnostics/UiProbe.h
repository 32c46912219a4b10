#pragma once
// The UI probe: --probe[=SECONDS] opens the menu through the start-up's
// hooks, traces it, reports and quits; --probe-shots=DIR names where its
// pictures go.
//
// Threads: main thread.

#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>

class QWindow;

namespace UiProbe {

struct Plan {
    int seconds = 0;  // 0: no probe
    QString shotsDir;
};

// The start-up's hooks, in this order.
struct Hooks {
    std::function<void()> openMenu;
    std::function<void()> closeMenu;
    std::function<QWindow*()> menuWindow;
    std::function<bool()> menuIsOpen;
    std::function<void(std::function<void(bool)>)> followMenu;
    bool shellComposesMenu = false;
    std::function<void(bool)> showAdvanced;
    std::function<void()> quit;
};

Plan planFrom(const QStringList& arguments);
QString usage();
void setPlacement(std::function<QRect(QWindow*)> placement);
// Nothing without seconds. Otherwise opens the menu once the event loop
// runs, writes one "probe" line per open and close with the menu's
// placement, and quits after the seconds.
void run(const Plan& plan, const Hooks& hooks);

}  // namespace UiProbe
