/*
 * Answers tests' questions to the X server (shapes, properties, selection owners, window ancestry,
 * the root picture) and puts things on the display for them: backgrounds, a window watched by xev,
 * a running xcompmgr. The query functions open a connection per call and share no state. The
 * objects instead hold their connection or process from constructor to destructor, since the
 * server by default drops a client's windows and pixmaps once its connection closes. Waits are
 * bounded by a deadline and poll, except the one for the window manager, which sleeps on the
 * socket.
 */
#include "tests/tray/XPeek.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace XPeek {

namespace {

// A connection for one question, to the display DISPLAY names now: tests
// start X servers of their own one after another, and a later one may take
// the display number of one that is gone.
class Link {
public:
    Link() : mDisplay(XOpenDisplay(nullptr)) {}
    ~Link() {
        if (mDisplay) XCloseDisplay(mDisplay);
    }
    // A copy would close the same connection a second time.
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // Lets a Link go straight into Xlib calls and be tested for null, which is how the functions
    // below notice that no display opened.
    operator ::Display*() const { return mDisplay; }

private:
    ::Display* mDisplay;
};

// Checks before it looks at the deadline, so a condition that already holds succeeds even with a
// limit of 0. It runs no event loop, so done() must not depend on Qt events of this process.
bool waitUntil(bool (*done)(), int limitMs) {
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(20);
    }
    return true;
}

bool compositorOwned() {
    return owned("_NET_WM_CM_S0");
}

bool compositorGone() {
    return !owned("_NET_WM_CM_S0");
}

}  // namespace

// The rectangles are relative to the window's own origin. An unshaped window also yields a
// rectangle, its default region, so only *shaped tells the two apart; it speaks of the bounding
// shape even when kind is Input. Without a display the list is empty and *shaped is left as it
// was.
QList<QRect> shape(unsigned long window, ShapeKind kind, bool* shaped) {
    QList<QRect> out;
    Link d;
    if (!d) return out;
    if (shaped) {
        Bool bounding = False, clip = False;
        int bx = 0, by = 0, cx = 0, cy = 0;
        unsigned bw = 0, bh = 0, cw = 0, ch = 0;
        *shaped = XShapeQueryExtents(d, window, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) &&
                  bounding;
    }
    int count = 0, ordering = 0;
    XRectangle* rects =
        XShapeGetRectangles(d, window, kind == Input ? ShapeInput : ShapeBounding, &count, &ordering);
    for (int i = 0; i < count; ++i)
        out.append(QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height));
    if (rects) XFree(rects);
    return out;
}

// Gives Xlib's IsUnmapped (0), IsUnviewable (1, mapped under an unmapped ancestor) or IsViewable
// (2); -1 stands for no answer.
int mapState(unsigned long window) {
    XWindowAttributes a;
    Link d;
    if (!d || !XGetWindowAttributes(d, window, &a)) return -1;
    return a.map_state;
}

// Reads a property that holds one 32-bit item, whatever its type; -1 when it is missing, empty or
// of another format. A stored value of -1 can't be told from that.
long cardinal(unsigned long window, const char* name) {
    Link d;
    if (!d) return -1;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        format == 32 && count == 1 && data)
        value = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return value;
}

bool owned(const char* selection) {
    Link d;
    return d && XGetSelectionOwner(d, XInternAtom(d, selection, False)) != None;
}

// 0 means either that nobody owns the selection or that no display opened.
unsigned long selectionOwner(const char* selection) {
    Link d;
    return d ? XGetSelectionOwner(d, XInternAtom(d, selection, False)) : 0;
}

// Climbs from parent to parent until it meets ancestor or runs out at the root. A window does not
// count as within itself, as the first comparison is already with its parent.
bool within(unsigned long window, unsigned long ancestor) {
    Link d;
    for (Window current = window; d;) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, current, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        // Tested before the root check below, so asking whether a window lies within the root
        // gives true.
        if (parent == ancestor) return true;
        if (!parent || parent == root) return false;
        current = parent;
    }
    return false;
}

// Tells when the window manager has worked through the requests queued before this one. Resizing a
// top-level window is redirected to the manager, and the ConfigureNotify comes only once the
// manager has carried the resize out. With no manager the server resizes at once, so true does not
// prove that one runs.
bool managerRoundTrip(int limitMs) {
    Link d;
    if (!d) return false;
    // DefaultRootWindow is a macro that casts its argument to an Xlib struct pointer, so it needs
    // a real Display pointer, not a Link.
    const Window probe =
        XCreateSimpleWindow(d, DefaultRootWindow(static_cast<::Display*>(d)), 0, 0, 1, 1, 0, 0, 0);
    // Selected before the resize, or the notification could be missed. The size must really change
    // (1 x 1 to 2 x 2), because a resize to the same size brings no event.
    XSelectInput(d, probe, StructureNotifyMask);
    XResizeWindow(d, probe, 2, 2);
    XFlush(d);
    // The answer arrives as an event on this connection: waited for on its
    // socket, no polling of the server.
    QDeadlineTimer deadline(limitMs);
    bool answered = false;
    while (!answered && !deadline.hasExpired()) {
        // Xlib may already have read events off the socket into its own queue, where poll would
        // not see them, so the queue is emptied before each sleep.
        while (!answered && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            answered = event.type == ConfigureNotify && event.xconfigure.window == probe;
        }
        if (answered) break;
        pollfd socket{ConnectionNumber(static_cast<::Display*>(d)), POLLIN, 0};
        ::poll(&socket, 1, int(std::max<qint64>(1, deadline.remainingTime())));
    }
    XDestroyWindow(d, probe);
    XSync(d, False);
    return answered;
}

QImage rootImage() {
    Link link;
    ::Display* d = link;
    if (!d) return QImage();
    const ::Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, root, &a)) return QImage();
    XImage* image = XGetImage(d, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!image) return QImage();
    QImage out(a.width, a.height, QImage::Format_RGB32);
    for (int y = 0; y < a.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        // The common layout is copied a row at a time, stepping by bytes_per_line since rows may
        // be padded; XGetPixel handles the others. Either way the unused top byte is replaced by
        // ff, as Format_RGB32 expects: 0x00336699 becomes 0xff336699.
        if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
            const auto* row =
                reinterpret_cast<const uint32_t*>(image->data + size_t(y) * size_t(image->bytes_per_line));
            for (int x = 0; x < a.width; ++x)
                line[x] = 0xff000000u | (row[x] & 0xffffffu);
        } else {
            for (int x = 0; x < a.width; ++x)
                line[x] = 0xff000000u | (uint32_t(XGetPixel(image, x, y)) & 0xffffffu);
        }
    }
    XDestroyImage(image);
    return out;
}

// Returns once the root has looked the same for stillMs, or at limitMs with the latest picture,
// and the caller isn't told which. Each change restarts the count: with stillMs 300, a change seen
// at 200 ms puts the end at about 500 ms at the earliest. Events are processed in between so that
// this process's own windows can paint.
QImage settledRoot(int stillMs, int limitMs) {
    QDeadlineTimer deadline(limitMs);
    QImage last = rootImage();
    QElapsedTimer still;
    still.start();
    while (!deadline.hasExpired() && still.elapsed() < stillMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
        const QImage now = rootImage();
        if (now != last) {
            last = now;
            still.restart();
        }
    }
    return last;
}

StripedDesk::StripedDesk(const QSize& size) {
    ::Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    mDisplay = d;
    const int screen = DefaultScreen(d);
    const ::Window root = RootWindow(d, screen);
    // The server repeats the tile over the window, giving vertical stripes 8 pixels wide: x 0 to 7
    // light, 8 to 15 dark, 16 light again.
    const Pixmap tile = XCreatePixmap(d, root, 16, 1, unsigned(DefaultDepth(d, screen)));
    GC gc = XCreateGC(d, tile, 0, nullptr);
    XSetForeground(d, gc, KLight & 0xffffff);
    XFillRectangle(d, tile, gc, 0, 0, 8, 1);
    XSetForeground(d, gc, KDark & 0xffffff);
    XFillRectangle(d, tile, gc, 8, 0, 8, 1);
    XFreeGC(d, gc);
    XSetWindowAttributes attributes;
    // Keeps the window manager from framing, placing or resizing the window.
    attributes.override_redirect = True;
    attributes.background_pixmap = tile;
    mWindow = XCreateWindow(d, root, 0, 0, unsigned(size.width()), unsigned(size.height()), 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attributes);
    // The server keeps its own hold on a background pixmap, so the id can go already.
    XFreePixmap(d, tile);
    XMapWindow(d, mWindow);
    XSync(d, False);
}

StripedDesk::~StripedDesk() {
    auto* d = static_cast<::Display*>(mDisplay);
    if (!d) return;
    if (mWindow) XDestroyWindow(d, mWindow);
    XCloseDisplay(d);
}

void StripedDesk::lower() {
    auto* d = static_cast<::Display*>(mDisplay);
    if (!d || !mWindow) return;
    XLowerWindow(d, mWindow);
    XSync(d, False);
}

SolidRoot::SolidRoot(QRgb colour) {
    ::Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    mDisplay = d;
    const int screen = DefaultScreen(d);
    const ::Window root = RootWindow(d, screen);
    const Pixmap tile = XCreatePixmap(d, root, 1, 1, unsigned(DefaultDepth(d, screen)));
    GC gc = XCreateGC(d, tile, 0, nullptr);
    XSetForeground(d, gc, colour & 0xffffff);
    XFillRectangle(d, tile, gc, 0, 0, 1, 1);
    XFreeGC(d, gc);
    XSetWindowBackgroundPixmap(d, root, tile);
    XClearWindow(d, root);
    // Format 32 data must be passed as longs, whatever the width of the id. The property names the
    // pixmap to programs that draw the wallpaper themselves, so the tile stays allocated until the
    // destructor.
    const unsigned long id = tile;
    XChangeProperty(d, root, XInternAtom(d, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&id), 1);
    XSync(d, False);
    mTile = tile;
}

SolidRoot::~SolidRoot() {
    auto* d = static_cast<::Display*>(mDisplay);
    if (!d) return;
    const ::Window root = DefaultRootWindow(d);
    // The property goes before the pixmap it names. The root is then left black, not with the
    // background it had before.
    XDeleteProperty(d, root, XInternAtom(d, "_XROOTPMAP_ID", False));
    XSetWindowBackground(d, root, BlackPixel(d, DefaultScreen(d)));
    XClearWindow(d, root);
    if (mTile) XFreePixmap(d, mTile);
    XCloseDisplay(d);
}

XevWindow::XevWindow(const QRect& area) : mArea(area) {
    ::Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    mDisplay = d;
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    attributes.background_pixel = KColour & 0xffffff;
    mWindow = XCreateWindow(d, RootWindow(d, screen), area.x(), area.y(), unsigned(area.width()),
                            unsigned(area.height()), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(d, mWindow);
    XSync(d, False);
    mXev = std::make_unique<QProcess>();
    // With -oL xev writes line by line; into a pipe it would otherwise hold its output back until
    // a block filled.
    mXev->start(QStringLiteral("stdbuf"), {QStringLiteral("-oL"), QStringLiteral("xev"),
                                           QStringLiteral("-id"), QString::number(mWindow)});
    // xev selects the window's events once it runs; only one client may
    // take button presses, so the server's answer says it has them.
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        XWindowAttributes now;
        // all_event_masks joins the selections of all clients. This connection selects nothing on
        // the window, so a button press mask there comes from another client.
        if (XGetWindowAttributes(d, mWindow, &now) && (now.all_event_masks & ButtonPressMask)) {
            mWatched = true;
            break;
        }
        QThread::msleep(20);
    }
}

XevWindow::~XevWindow() {
    if (mXev && mXev->state() != QProcess::NotRunning) {
        ::kill(pid_t(mXev->processId()), SIGTERM);
        mXev->waitForFinished(5000);
    }
    auto* d = static_cast<::Display*>(mDisplay);
    if (!d) return;
    if (mWindow) XDestroyWindow(d, mWindow);
    XCloseDisplay(d);
}

// Takes the output out of the buffer, so each call returns only what came since the last one.
QByteArray XevWindow::output() {
    return mXev ? mXev->readAllStandardOutput() : QByteArray();
}

Compositor::Compositor() {
    char program[] = "xcompmgr";
    char* argv[] = {program, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) == 0) mPid = pid;
    posix_spawn_file_actions_destroy(&actions);
    // A started process is not enough: the compositor counts as up once the selection for screen 0
    // has an owner.
    mUp = mPid > 0 && waitUntil(compositorOwned, 20000);
}

Compositor::~Compositor() {
    stop();
}

// May be called again, or after a failed start, and then returns true at once. After the process
// is reaped the server may still need a moment to drop its selection, hence the wait.
bool Compositor::stop() {
    if (mPid <= 0) return true;
    ::kill(mPid, SIGTERM);
    ::waitpid(mPid, nullptr, 0);
    mPid = -1;
    mUp = false;
    return waitUntil(compositorGone, 20000);
}

}  // namespace XPeek
