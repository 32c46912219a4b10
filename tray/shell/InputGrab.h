#pragma once
// The menu's hold on the pointer and the keyboard while it is open, as a
// popup menu holds them on X. Every press and key over the tray's own
// windows goes to them as ever (the status item's own click closes the menu
// as before), keys typed while no window of the tray's has the focus come to
// the menu, and a press anywhere else (another program's window, a panel,
// the root window where no desktop window covers it) is told to the menu and
// goes no further, whether or not the window manager moves the focus for
// it, nor does its release. A click on a StatusNotifier host's item while
// the menu is open thus closes the menu and never reaches the host, which
// would open it again.
//
// Requests go out on Qt's own X connection, in order with Qt's. One hold at
// a time, for one window. Nothing happens off Qt's X platform.
//
// Threads: main thread.

#include <functional>

class QWindow;

namespace InputGrab {

// Takes the pointer and the keyboard for the window; outside() is called
// for each press beyond the tray's windows, after the event is dropped.
// False when the server refused either (the window is not viewable yet,
// another client holds a grab): nothing is held then.
bool take(QWindow* window, std::function<void()> outside);
// Lets both go; nothing when nothing is held. The pointer goes once the
// release of a press beyond the tray's windows has come.
void release();
// Whether the window holds them.
bool holds(const QWindow* window);

}  // namespace InputGrab
