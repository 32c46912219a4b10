#include "tray/shell/Compositor.h"

#include "tray/shell/Diag.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace {

// Qt's own X connection, when the tray runs on Qt's X platform.
Display* qtDisplay() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

}  // namespace

CompositorWatch& CompositorWatch::instance() {
    static CompositorWatch* watch = new CompositorWatch;
    return *watch;
}

CompositorWatch::CompositorWatch() {
    Display* qt = qtDisplay();
    if (!qt) return;
    // A connection of our own: its events are ours to read, apart from the
    // ones Qt's event thread reads on its connection.
    Display* display = XOpenDisplay(DisplayString(qt));
    if (!display) {
        Diag::warn("gfx") << "cannot open a second X connection; taking the desktop as composed";
        return;
    }
    int errorBase = 0;
    if (!XFixesQueryExtension(display, &mFixesEventBase, &errorBase)) {
        Diag::warn("gfx") << "the X server has no XFIXES; taking the desktop as composed";
        XCloseDisplay(display);
        return;
    }
    int major = 0, minor = 0;
    XFixesQueryVersion(display, &major, &minor);
    mDisplay = display;
    const int screen = DefaultScreen(qt);
    mSelectionName = QStringLiteral("_NET_WM_CM_S%1").arg(screen);
    mSelection = XInternAtom(display, mSelectionName.toLatin1().constData(), False);
    // Watched before it is read, so a change in between is not lost.
    XFixesSelectSelectionInput(display, RootWindow(display, screen), mSelection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    mOwner = XGetSelectionOwner(display, mSelection);
    mComposited = mOwner != None;
    mNotifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(mNotifier, &QSocketNotifier::activated, this, &CompositorWatch::readEvents);
    XFlush(display);
}

CompositorWatch::~CompositorWatch() {
    delete mNotifier;
    if (mDisplay) XCloseDisplay(mDisplay);
}

QString CompositorWatch::describe() const {
    if (!mDisplay) return QStringLiteral("windows are always composed here");
    if (mOwner == None) return QStringLiteral("no compositor: nobody owns %1").arg(mSelectionName);
    return QStringLiteral("compositor window=0x%1 owns %2").arg(mOwner, 0, 16).arg(mSelectionName);
}

// Events that arrive while update() waits for its answer are read into
// Xlib's queue, where the socket notifier never sees them: the queue is
// read again until it stays empty.
void CompositorWatch::readEvents() {
    for (;;) {
        bool seen = false;
        while (XPending(mDisplay) > 0) {
            XEvent event;
            XNextEvent(mDisplay, &event);
            if (event.type == mFixesEventBase + XFixesSelectionNotify) seen = true;
        }
        if (!seen) return;
        update();
    }
}

// The owner as the server has it now: the event says what happened, the
// question says what holds after every event read so far.
void CompositorWatch::update() {
    mOwner = XGetSelectionOwner(mDisplay, mSelection);
    const bool composited = mOwner != None;
    if (composited == mComposited) return;
    mComposited = composited;
    Diag::info("gfx") << describe();
    emit compositedChanged(composited);
}
