#pragma once
// Which desktop the tray can open, asked before the application object
// exists: Qt's platform aborts the process when the display it was given
// does not answer, so the tray names the platform itself.
//
// X: the server DISPLAY names completes a connection. Wayland: the
// compositor WAYLAND_DISPLAY names (a socket in XDG_RUNTIME_DIR, or a path)
// answers a round trip, and Qt has a Wayland platform plug-in to reach it
// with. Neither answering, no Qt platform may be opened.
//
// Threads: main thread, before the application object exists.

#include <QString>

namespace DisplayProbe {

enum class Desktop { Neither, X11, Wayland };

// How long a Wayland compositor may take to answer, in milliseconds.
constexpr int KWaylandAnswerMs = 2000;

// The desktop to open: Wayland when it answers, else X when it answers,
// else neither.
Desktop probe();

// The X server DISPLAY names accepts a connection.
bool xAnswers();
// The compositor at the socket answers a sync request within timeoutMs.
bool waylandAnswers(const QString& socketPath, int timeoutMs);
// The socket WAYLAND_DISPLAY names; empty when it names none.
QString waylandSocket();
// A Wayland platform plug-in lies on Qt's plug-in paths.
bool waylandPluginInstalled();

}  // namespace DisplayProbe
