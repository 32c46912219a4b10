#pragma once
// What the tray's windows need of the X server where Qt has no word for
// it: the input shape (where a click-through overlay takes the pointer),
// the bounding shape (which part of a window shows at all), what the window
// manager is told a window is (its type and states), a window property, the
// window's map state and a round trip that returns once the server has
// handled every request sent before it.
//
// Every request goes out on Qt's own X connection, in order with Qt's own
// requests (a QWindow::hide() just before a round trip has been handled
// when it returns). Each function does nothing, or answers as documented,
// unless the tray runs on Qt's X platform with a display.
//
// Threads: main thread.

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QRectF>
#include <QRegion>

#include <cstdint>
#include <functional>
#include <initializer_list>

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

// What a window is to the window manager (_NET_WM_WINDOW_TYPE).
enum class WindowType { PopupMenu, Notification, Utility };
// Gives the window that type through Qt's own X window, so that it holds
// through every later change of the window's flags and through a native
// window made anew. Creates the native window.
void setWindowType(QWindow* window, WindowType type);
// The window's type as the X server has it: the atoms of its
// _NET_WM_WINDOW_TYPE, most wanted first; empty when it has none.
QList<QByteArray> windowTypes(QWindow* window);

// Adds the states (atom names such as "_NET_WM_STATE_SKIP_TASKBAR") to the
// window's _NET_WM_STATE: into the property while the window is unmapped,
// where the manager reads it as it maps the window and Qt keeps it when it
// writes its own states; asked of the manager while it is mapped.
void addStates(QWindow* window, std::initializer_list<const char*> states);
// The window's _NET_WM_STATE as the X server has it (as the manager
// rewrote it once it mapped the window).
QList<QByteArray> states(QWindow* window);
// The states stay in the window's _NET_WM_STATE for its life: added before
// every map (addStates), and, where the window manager has no word for one
// of them (it is not in its _NET_SUPPORTED) and drops it as it rewrites the
// property of a mapped window, written back into the property, which the
// task lists and pagers read; three times at most per mapping, so that a
// manager that keeps dropping them is not fought.
void keepStates(QWindow* window, std::initializer_list<const char*> states);

// Gives the window the keyboard focus now, at the server's current time, so
// that no change the window manager made meanwhile outranks it; false
// unless the window is viewable.
bool takeFocus(QWindow* window);
// Whether the keyboard focus is nobody's: no window, the root, or a window
// that shows nothing (input-only, no larger than 1 x 1, or off the screen),
// where a manager parks the focus when the window that had it goes.
bool focusIsNobodys();
// Calls lost whenever the server takes the keyboard focus from the window,
// as it reports it: at once, not after Qt's wait for the focus to come
// back. For the life of the window.
void watchFocusLoss(QWindow* window, std::function<void()> lost);
// Calls gained whenever the server gives the window the keyboard focus, as
// it reports it. For the life of the window.
void watchFocusGain(QWindow* window, std::function<void()> gained);

// Sets a 32-bit CARDINAL property on the window.
void setCardinal(QWindow* window, const char* property, uint32_t value);
// Reads it back; false when the window has none.
bool cardinal(QWindow* window, const char* property, uint32_t* value);

// Waits until the X server has handled every request sent so far on Qt's
// connection. False when there is no X connection.
bool roundTrip();

// The tray host's window as Qt's X platform knows it, for the first screen:
// Qt looks the selection's owner up once and keeps that window until it is
// destroyed, so a host that took the selection from one that lives on stays
// unknown to it. 0 for none, and off X.
unsigned long qtTrayHost();
// Tells Qt's X platform alone that the window was destroyed (the event
// goes to a window of Qt's own connection, which no other client hears),
// so that it forgets it as its tray host and looks the host up anew; done
// is called once Qt has taken the news in, after every event Qt had yet
// to read. False, and done never called, off X.
bool tellQtDestroyed(unsigned long window, std::function<void()> done);

// The window's map state as the server has it: 2 viewable, 1 mapped under
// an unmapped parent, 0 unmapped, -1 unknown (no X, no native window).
int mapState(QWindow* window);

// Whether the window manager still holds the hidden window as its client:
// the window's WM_STATE still says normal or iconic. A manager reads the
// hiding of a window a moment later and only then lets it go; a window
// mapped again before that may stay unmapped (icewm drops such a mapping).
// False when Qt shows the window, and off X.
bool heldByManager(QWindow* window);
// Calls then(true) once the manager has let the hidden window go (its
// WM_STATE gone or withdrawn), or then(false) after limitMs when it never
// says so, and returns the watch that waits, which ends the wait uncalled
// when deleted. Calls then(true) at once, and returns nullptr, when the
// manager holds nothing.
QObject* whenLetGo(QWindow* window, int limitMs, std::function<void(bool letGo)> then);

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
