#pragma once
// The X server as the tray's X tests read it, on a connection of the test's
// own apart from Qt's: whatever Qt still has queued, the answers are the
// server's. Also the desktop the picture checks look for (a striped window
// the server paints itself) and a compositing manager (xcompmgr) for the
// life of an object. Xlib stays inside XPeek.cpp: its macros (None, Bool,
// KeyPress, ...) would clash with Qt's names in the tests.
//
// Threads: the test's thread; DISPLAY names the server.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QRgb>
#include <QSize>
#include <QString>

#include <memory>

namespace XPeek {

enum ShapeKind { Bounding = 0, Input = 2 };

// The rectangles of a window's input or bounding shape (window
// coordinates); *shaped false when the window has no bounding shape of its
// own (it shows whole).
QList<QRect> shape(unsigned long window, ShapeKind kind, bool* shaped = nullptr);
// 2 viewable, 1 mapped under an unmapped parent, 0 unmapped, -1 no window.
int mapState(unsigned long window);
// A 32-bit CARDINAL window property; -1 when the window has none.
long cardinal(unsigned long window, const char* name);
// Whether anybody owns the selection.
bool owned(const char* selection);
// The window that owns the selection; 0 when nobody does.
unsigned long selectionOwner(const char* selection);
// Whether the window lies inside the other: that one is its parent, or its
// parent's parent, and so on up to the root window.
bool within(unsigned long window, unsigned long ancestor);
// Returns once the window manager has handled every event the X server
// sent it before the call (what it does as a window goes: its focus
// handed elsewhere, its lists updated): a resize of an unmapped window of
// the test's own goes to the manager as a request (it redirects the root
// window's children), which it grants after all of them. Without a manager
// the server grants it at once. False when no answer comes within limitMs.
bool managerRoundTrip(int limitMs = 20000);
// The screen as the X server holds it: the root window's pixels read with
// GetImage, as the capture service reads them. (`xwd -root` composes a
// screen that holds windows of several visuals window by window, by their
// rectangles, and so shows a shaped window of a 32-bit visual whole.)
QImage rootImage();
// rootImage() once the screen has held still for stillMs (running this
// thread's event loop meanwhile); the last picture after limitMs.
QImage settledRoot(int stillMs = 400, int limitMs = 30000);

// The desktop's windows for the picture checks: one window over the whole
// screen, out of the window manager's hands and below everything mapped
// after it, painted by the server in vertical stripes 8 pixels wide, so a
// pixel that still shows it can be told from one an overlay drew, and a
// translucent overlay lets the stripes show through.
class StripedDesk {
public:
    static constexpr QRgb KLight = 0xff4fc3f7;
    static constexpr QRgb KDark = 0xff1b5e20;

    explicit StripedDesk(const QSize& size);
    ~StripedDesk();
    StripedDesk(const StripedDesk&) = delete;
    StripedDesk& operator=(const StripedDesk&) = delete;
    bool ok() const { return mWindow != 0; }
    // Lowers it below every other window.
    void lower();
    // The stripe colour at column x.
    static QRgb at(int x) { return (x / 8) % 2 == 0 ? KLight : KDark; }

private:
    void* mDisplay = nullptr;
    unsigned long mWindow = 0;
};

// The root window painted in one colour for the life of the object, as a
// person's desktop background: its background tile, and the same tile
// named in "_XROOTPMAP_ID", where a compositing manager reads the
// background it paints. ok() once it is set.
class SolidRoot {
public:
    explicit SolidRoot(QRgb colour);
    ~SolidRoot();
    SolidRoot(const SolidRoot&) = delete;
    SolidRoot& operator=(const SolidRoot&) = delete;
    bool ok() const { return mTile != 0; }

private:
    void* mDisplay = nullptr;
    unsigned long mTile = 0;
};

// A window beneath the tray's windows that a person's click may reach,
// watched by xev (`xev -id`): the test's own window, out of the window
// manager's hands (a manager under load has left windows it was asked to
// map unmapped for good), painted by the server in one colour and mapped
// when the constructor returns; ok() once xev has taken the window's
// button presses. Its output is read as it comes (line-buffered).
class XevWindow {
public:
    static constexpr QRgb KColour = 0xfff0e68c;

    explicit XevWindow(const QRect& area);
    ~XevWindow();
    XevWindow(const XevWindow&) = delete;
    XevWindow& operator=(const XevWindow&) = delete;
    bool ok() const { return mWatched; }
    QRect area() const { return mArea; }
    // What xev has printed since the last call.
    QByteArray output();

private:
    void* mDisplay = nullptr;
    unsigned long mWindow = 0;
    QRect mArea;
    std::unique_ptr<QProcess> mXev;
    bool mWatched = false;
};

// xcompmgr composing the screen for the life of the object; up() once it
// owns the compositor's selection "_NET_WM_CM_S0".
class Compositor {
public:
    Compositor();
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;
    bool up() const { return mUp; }
    // Ends it now; false when it did not give up the selection.
    bool stop();

private:
    int mPid = -1;
    bool mUp = false;
};

}  // namespace XPeek
