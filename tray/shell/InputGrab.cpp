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

// With the pointer grabbed and owner events on, the server reports a press
// over one of the tray's windows to that window as ever, and any other press
// to the grabbing window, at its place relative to that window: outside it.
class Hold : public QAbstractNativeEventFilter {
public:
    QPointer<QWindow> window;
    xcb_window_t xWindow = 0;
    std::function<void()> outside;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (!xWindow || type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_BUTTON_PRESS) return false;
        const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event);
        if (press->event != xWindow || !window) return false;
        const QSize pixels = (QSizeF(window->size()) * window->devicePixelRatio()).toSize();
        if (press->event_x >= 0 && press->event_y >= 0 && press->event_x < pixels.width() &&
            press->event_y < pixels.height())
            return false;
        // Told once the event is dropped: the menu then closes.
        if (outside) QTimer::singleShot(0, qApp, outside);
        return true;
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

bool succeeded(uint8_t status) {
    return status == XCB_GRAB_STATUS_SUCCESS;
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
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_flush(c);
}

bool holds(const QWindow* window) {
    if (!x11()) return false;
    const Hold& h = hold();
    return window && h.xWindow && h.window == window;
}

}  // namespace InputGrab
