#pragma once
// What the tray's windows need of the X server where Qt has no word for
// it: the input shape (where a click-through overlay takes the pointer),
// the bounding shape (which part of a window shows at all), a window
// property, the window's map state and a round trip that returns once the
// server has handled every request sent before it.
//
// Every request goes out on Qt's own X connection, in order with Qt's own
// requests (a QWindow::hide() just before a round trip has been handled
// when it returns). Each function does nothing, or answers as documented,
// unless the tray runs on Qt's X platform with a display.
//
// Threads: main thread.

#include <QList>
#include <QRect>
#include <QRectF>
#include <QRegion>

#include <cstdint>

class QWindow;

namespace XWindows {

// The tray runs on Qt's X platform with a display.
bool available();

// The window's input region becomes the union of the rectangles (window
// coordinates in logical pixels, as Qt and QML give them); clicks anywhere
// else go to what lies below. An empty list lets every click through. The
// server's shape is in device pixels: see inputSpans.
void setInputRects(QWindow* window, const QList<QRectF>& rects);
// The device pixels of setInputRects at a device pixel ratio: those whose
// logical position x / ratio lies in a rectangle, both edges included
// (columns ceil(x * ratio) to floor((x + w) * ratio), rows likewise), the
// same pixels the overlays' hit test takes. Rectangles that hold no pixel
// are left out.
QList<QRect> inputSpans(const QList<QRectF>& rects, double ratio);

// Only the region of the window shows, given in the window's device pixels
// (its origin at the window's top-left corner); an empty region shows
// nothing. unshape() shows the whole window again.
void setShownRegion(QWindow* window, const QRegion& devicePixels);
void unshape(QWindow* window);

// Sets a 32-bit CARDINAL property on the window.
void setCardinal(QWindow* window, const char* property, uint32_t value);
// Reads it back; false when the window has none.
bool cardinal(QWindow* window, const char* property, uint32_t* value);

// Waits until the X server has handled every request sent so far on Qt's
// connection. False when there is no X connection.
bool roundTrip();

// The window's map state as the server has it: 2 viewable, 1 mapped under
// an unmapped parent, 0 unmapped, -1 unknown (no X, no native window).
int mapState(QWindow* window);

// The window's rectangle on the root window, as the server has it, in
// device pixels; invalid when unknown.
QRect rootGeometry(QWindow* window);

// The rectangle of the window's outermost ancestor below the root window
// (for a window embedded in another program's window, such as a tray
// icon, that program's top-level window), border included, in device
// pixels; invalid when unknown. For a top-level window, its own.
QRect topLevelHolderPixels(QWindow* window);
// The same in Qt's global logical coordinates.
QRect topLevelHolder(QWindow* window);
// That ancestor's X window; 0 when unknown.
unsigned long topLevelHolderWindow(QWindow* window);

// Whether a window stacked above the window's top-level holder shows any
// pixel in the area, a rectangle of the root window in device pixels:
// every viewable window that draws (not an input-only one) counts, this
// program's own as well as any other's, by its bounding shape, or its
// rectangle with the border where it has none. While it answers false, a
// picture of the area shows the holder's own pixels. True when the server
// cannot tell.
bool coveredAbove(QWindow* window, const QRect& area);
// Whether the server keeps the top-level holder's picture apart from the
// screen (a compositing manager has redirected it): a picture of the
// holder then shows its own pixels, whatever stands over it. False when
// it draws straight to the screen, and when unknown.
bool holderKeepsOwnPicture(QWindow* window);

// A rectangle of the root window in device pixels, in Qt's global logical
// coordinates (by the screen that holds its centre).
QRect toLogical(const QRect& devicePixels);

}  // namespace XWindows
