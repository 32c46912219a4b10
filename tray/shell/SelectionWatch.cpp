#include "tray/shell/SelectionWatch.h"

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

SelectionWatch::SelectionWatch(const QString& prefix, NewOwners newOwners, QObject* parent)
    : QObject(parent), mNewOwners(newOwners) {
    Display* qt = qtDisplay();
    if (!qt) {
        mFailure = QStringLiteral("no X display");
        return;
    }
    Display* display = XOpenDisplay(DisplayString(qt));
    if (!display) {
        mFailure = QStringLiteral("cannot open a second X connection");
        return;
    }
    int errorBase = 0;
    if (!XFixesQueryExtension(display, &mFixesEventBase, &errorBase)) {
        mFailure = QStringLiteral("the X server has no XFIXES");
        XCloseDisplay(display);
        return;
    }
    int major = 0, minor = 0;
    XFixesQueryVersion(display, &major, &minor);
    mDisplay = display;
    const int screen = DefaultScreen(qt);
    const Window root = RootWindow(display, screen);
    mSelectionName = prefix + QString::number(screen);
    mSelection = XInternAtom(display, mSelectionName.toLatin1().constData(), False);
    mManager = XInternAtom(display, "MANAGER", False);
    // Watched before it is read, so a change in between is not lost. A
    // manager's announcement goes to the root window's structure listeners.
    XFixesSelectSelectionInput(display, root, mSelection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    if (mNewOwners == NewOwners::Announced) XSelectInput(display, root, StructureNotifyMask);
    mOwner = XGetSelectionOwner(display, mSelection);
    mNotifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(mNotifier, &QSocketNotifier::activated, this, &SelectionWatch::readEvents);
    XFlush(display);
}

SelectionWatch::~SelectionWatch() {
    delete mNotifier;
    if (mDisplay) XCloseDisplay(mDisplay);
}

// Events that arrive while the owner is asked for are read into Xlib's
// queue, where the socket notifier never sees them: the queue is read again
// until it stays empty. The events say that something happened; the
// question says who owns the selection after every event read so far.
void SelectionWatch::readEvents() {
    unsigned long announced = 0;
    for (;;) {
        bool seen = false;
        while (XPending(mDisplay) > 0) {
            XEvent event;
            XNextEvent(mDisplay, &event);
            if (event.type == mFixesEventBase + XFixesSelectionNotify) {
                seen = true;
            } else if (event.type == ClientMessage && event.xclient.message_type == mManager &&
                       event.xclient.format == 32 && (unsigned long)event.xclient.data.l[1] == mSelection) {
                announced = (unsigned long)event.xclient.data.l[2];
                seen = true;
            }
        }
        if (!seen) return;
        const unsigned long owner = XGetSelectionOwner(mDisplay, mSelection);
        if (owner == None || mNewOwners == NewOwners::AtOnce || owner == announced) report(owner);
    }
}

void SelectionWatch::report(unsigned long owner) {
    if (owner == mOwner) return;
    mOwner = owner;
    emit ownerChanged(owner);
}
