#pragma once
// The colour of the status item's template images.
//
// A template image is a shape, not a picture: on macOS the menu bar draws
// it dark on a light bar and light on a dark one. Here the tray host's panel
// stands for the menu bar: the tint is the host's own icon colour where it
// publishes one (the freedesktop tray's _NET_SYSTEM_TRAY_COLORS on the
// owner of _NET_SYSTEM_TRAY_S<screen>), else dark or light by the panel's
// colour beside the item, read from the panel's own window (while nothing
// stands over it, unless a compositing manager keeps the window's own
// picture); the fixed window that stands in without a tray host has its
// own dark fill.
//
// The colour rules are plain functions; hostForeground and panelAround
// read the X server on Qt's own connection and answer "unknown" elsewhere.
//
// Threads: main thread.

#include <QColor>
#include <QList>
#include <QPixmap>
#include <QRgb>
#include <QSize>

class QWindow;

namespace ItemTint {

// The two template colours: near-black and white.
constexpr QRgb KDark = 0xff1d1d1f;
constexpr QRgb KLight = 0xffffffff;

// Relative luminance of an sRGB colour (0 black .. 1 white).
double luminance(const QColor& colour);
// The contrast ratio of two colours, 1 .. 21.
double contrast(const QColor& a, const QColor& b);
// Of the two template colours, the one that stands out more from the
// background (either gives at least 4.5:1).
QColor forBackground(const QColor& background);
// The colour the samples agree on: the one of median luminance, so a few
// pixels of a neighbouring icon or an edge do not move it; invalid
// without samples.
QColor backgroundOf(QList<QRgb> samples);
// The image in one colour, each pixel keeping its alpha.
QPixmap tinted(const QPixmap& image, const QColor& colour);

// The tray host's foreground colour for icons; invalid when no host runs
// or it publishes none.
QColor hostForeground();
// The panel's pixels beside an embedded window, read from the window that
// holds it (the tray host's) as its own contents: within margin device
// pixels of the item's window, and not inside the box of imagePixels
// centred in it, where the item's picture lies (a host that gives the icon
// just its own room leaves only the window's edge beyond the picture).
// Empty when unknown, and, unless the server keeps the holder's own
// picture (XWindows::holderKeepsOwnPicture), while any window stacked
// above the holder shows over those pixels (XWindows::coveredAbove): what
// covers the panel is never taken for it.
QList<QRgb> panelAround(QWindow* item, int margin, const QSize& imagePixels);

}  // namespace ItemTint
