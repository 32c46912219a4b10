// The menu's hold on the pointer and the keyboard (see InputGrab.h).
#include "tray/shell/InputGrab.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <cstdlib>
#include <xcb/xcb.h>

namespace InputGrab {

namespace {

QNativeInterface::QX11Application* x11() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return native && native->display() && native->connection() ? native : nullptr;
}

bool succeeded(uint8_t status) {
    return status == XCB_GRAB_STATUS_SUCCESS;
}

// The longest the release of a press that closed the menu is waited for
// before the pointer is let go all the same.
constexpr int KReleaseWaitMs = 10000;

void letPointerGo(xcb_connection_t* c) {
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_flush(c);
}

// With the pointer grabbed and owner events on, the server reports a press
// over one of the tray's windows to that window as ever, and any other press
// to the grabbing window, at its place relative to that window: outside it.
//
// The release of a press outside goes no further either: the menu closes at
// the press and its window goes, which would end a grab held on it, so the
// pointer is grabbed on the root window instead until that release comes.
// Let go at once, the release would reach the window under the pointer (a
// StatusNotifier host's item activates on it, and would open the menu again).
class Hold : public QAbstractNativeEventFilter {
public:
    QPointer<QWindow> window;
    xcb_window_t xWindow = 0;
    std::function<void()> outside;
    // The button whose release is still to be dropped; 0 none.
    uint8_t swallowing = 0;
    QTimer* giveUp = nullptr;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const uint8_t kind = event->response_type & 0x7f;
        if (kind == XCB_BUTTON_RELEASE && swallowing != 0) {
            const auto* release = reinterpret_cast<const xcb_button_release_event_t*>(event);
            if (release->detail != swallowing) return false;
            endSwallowing();
            return true;
        }
        if (!xWindow || kind != XCB_BUTTON_PRESS) return false;
        const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event);
        if (press->event != xWindow || !window) return false;
        const QSize pixels = (QSizeF(window->size()) * window->devicePixelRatio()).toSize();
        if (press->event_x >= 0 && press->event_y >= 0 && press->event_x < pixels.width() &&
            press->event_y < pixels.height())
            return false;
        holdUntilRelease(press->detail, press->root);
        // Told once the event is dropped: the menu then closes.
        if (outside) QTimer::singleShot(0, qApp, outside);
        return true;
    }

    // Moves the pointer's grab to the root window for the button's release.
    // A release already made went to the grab held then, and comes after
    // the press all the same.
    void holdUntilRelease(uint8_t button, xcb_window_t root) {
        QNativeInterface::QX11Application* native = x11();
        if (!native) return;
        xcb_connection_t* c = native->connection();
        xcb_grab_pointer_reply_t* pointer = xcb_grab_pointer_reply(
            c,
            xcb_grab_pointer(c, 0, root, XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_ASYNC,
                             XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        const bool held = pointer && succeeded(pointer->status);
        std::free(pointer);
        if (!held) return;
        swallowing = button;
        if (!giveUp) {
            giveUp = new QTimer(qApp);
            giveUp->setSingleShot(true);
            QObject::connect(giveUp, &QTimer::timeout, qApp, [this] { endSwallowing(); });
        }
        giveUp->start(KReleaseWaitMs);
    }

    void endSwallowing() {
        if (giveUp) giveUp->stop();
        if (swallowing == 0) return;
        swallowing = 0;
        // A new hold took the pointer meanwhile: it stays.
        if (xWindow) return;
        if (QNativeInterface::QX11Application* native = x11()) letPointerGo(native->connection());
    }
};

Hold& hold() {
    static Hold* h = [] {
        auto* made = new Hold;
        QCoreApplication::instance()->installNativeEventFilter(made);
        return made;
    }();
    return *h;
}

}  // namespace

bool take(QWindow* window, std::function<void()> outside) {
    QNativeInterface::QX11Application* native = x11();
    if (!native || !window || !window->handle()) return false;
    release();
    xcb_connection_t* c = native->connection();
    const auto w = xcb_window_t(window->winId());
    // Qt's requests through Xlib go first.
    XFlush(native->display());
    xcb_grab_pointer_reply_t* pointer = xcb_grab_pointer_reply(
        c,
        xcb_grab_pointer(c, 1, w, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    const bool pointerHeld = pointer && succeeded(pointer->status);
    std::free(pointer);
    if (!pointerHeld) return false;
    xcb_grab_keyboard_reply_t* keyboard = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 1, w, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    const bool keyboardHeld = keyboard && succeeded(keyboard->status);
    std::free(keyboard);
    if (!keyboardHeld) {
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        xcb_flush(c);
        return false;
    }
    Hold& h = hold();
    h.window = window;
    h.xWindow = w;
    h.outside = std::move(outside);
    // The new hold's grab replaced the one that waited for a release.
    h.swallowing = 0;
    if (h.giveUp) h.giveUp->stop();
    return true;
}

void release() {
    QNativeInterface::QX11Application* native = x11();
    if (!native) return;
    Hold& h = hold();
    if (!h.xWindow) return;
    h.xWindow = 0;
    h.window = nullptr;
    h.outside = nullptr;
    xcb_connection_t* c = native->connection();
    XFlush(native->display());
    // The pointer stays held while the release of the press that closed
    // the menu is still to come.
    if (h.swallowing == 0) xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_flush(c);
}

bool holds(const QWindow* window) {
    if (!x11()) return false;
    const Hold& h = hold();
    return window && h.xWindow && h.window == window;
}

}  // namespace InputGrab
