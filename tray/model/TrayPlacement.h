#pragma once
// Screen geometry shared by the tray's dialog-shaped windows and its flyout:
// which edge of a screen the shell (menu bar, dock, taskbar) sits on, and
// the screen's work area, with a substitute when the system reports one
// that is not on its own screen.
//
// Edges are Qt::Edge values: 1 top, 2 left, 4 right, 8 bottom.
//
// Threads: main thread (QScreen is read).

#include <QRect>

class QScreen;

namespace TrayPlacement {

// Air between a flyout and the work area's edges, in pixels.
constexpr int margin() {
    return 15;
}
// The edge assumed when nothing says otherwise: the bottom.
constexpr int shellEdge() {
    return 8;
}

// The shell's edge for a screen's geometry and its available geometry:
// the side with the largest gap, ties going bottom, top, left, right; 8 for
// an empty available geometry, one not inside the screen, or no gap.
int edgeOf(const QRect& geometry, const QRect& available);
// The work area: the available geometry when it is not empty and lies on
// the screen; otherwise a rectangle of the available size (each dimension
// the screen's when not positive or larger) placed on the screen opposite
// the shell's edge: top right for a left shell, bottom left for a top
// shell, else top left.
QRect roomOf(const QRect& geometry, const QRect& available, int edge);

// The same for a screen; 8 and the null rectangle for none.
int edgeOn(QScreen* screen);
QRect roomOn(QScreen* screen, int edge = shellEdge());

// The room of roomOn in the screen's device pixels: the platform's own work
// area when the room is the work area, else the room scaled.
QRect deviceRoomOn(QScreen* screen, int edge = shellEdge());

}  // namespace TrayPlacement
