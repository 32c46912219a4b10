#pragma once
// The part of a screen that the panels and docks leave to windows: its work
// area. Where the window manager publishes one (_NET_WORKAREA on the X root
// window; every other platform), it is the available geometry Qt reports.
// i3 publishes none, and Qt then reports the whole screen although i3's bar
// reserves a strip along an edge: there the work area is the screen less the
// strips that the shown dock windows reserve (their _NET_WM_STRUT_PARTIAL,
// else _NET_WM_STRUT), read afresh at each call.
//
// An X screen whose outputs have no CRTC (Xvfb shrunk below its start size
// with `xrandr --fb`: RandR lists no monitor) is one Qt makes for no
// monitor and reports as 0x0, with no work area. Its windows still stand on
// the root window: there the screen is the root window's rectangle at its
// size now, and its work area the one the manager publishes for the current
// desktop (else the root less the docks' strips), each read afresh.
//
// Threads: main thread (QScreen and Qt's X connection are used).

#include <QList>
#include <QRect>
#include <QSize>

class QScreen;

namespace WorkArea {

// What one window reserves, as _NET_WM_STRUT_PARTIAL gives it: a strip
// along each edge of the root window (its thickness in pixels), each over a
// range of the edge (first and last pixel); a _NET_WM_STRUT spans the edge.
struct Strut {
    int left = 0, right = 0, top = 0, bottom = 0;
    int leftStart = 0, leftEnd = 0, rightStart = 0, rightEnd = 0;
    int topStart = 0, topEnd = 0, bottomStart = 0, bottomEnd = 0;
};

// The screen (device pixels of a root window of rootSize) less the strips
// reserved over its part of each edge; the screen itself when a strip
// would leave nothing.
QRect lessStruts(const QRect& screen, const QSize& rootSize, const QList<Strut>& struts);

// The screen's rectangle in device pixels: its platform screen's, or the
// root window's for a screen Qt reports as empty on X; the null rectangle
// without a screen.
QRect screenPixels(QScreen* screen);
// The same in Qt's logical coordinates: the screen's geometry, or for such
// a screen the root window's rectangle at the screen's device pixel ratio.
QRect screenLogical(QScreen* screen);
// The screen whose logical rectangle (screenLogical) holds the point, else
// null.
QScreen* screenAt(const QPoint& point);

// The work area in the screen's device pixels; the null rectangle without
// a screen.
QRect pixels(QScreen* screen);
// The work area in Qt's logical coordinates: each edge that the screen
// keeps stands at the screen's own logical edge, and each other one is
// rounded inwards to a whole logical pixel, so that a window filling it
// never reaches a device pixel of a panel (at a fractional ratio Qt's own
// available geometry, rounded, can reach one past the work area).
QRect logical(QScreen* screen);

}  // namespace WorkArea
