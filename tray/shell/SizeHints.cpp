#include "tray/shell/SizeHints.h"

#include "tray/shell/WorkArea.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <qpa/qplatformscreen.h>
#include <qpa/qplatformwindow.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

namespace SizeHints {

namespace {

constexpr const char* KOwnSizeProperty = "vyOwnSize";
// How often a window asks for its own size back after it was given one
// other size: a window a manager holds once (it is laid out in the size it
// was given meanwhile), one out of every manager's hands twice.
constexpr int KManagedAsks = 1;
constexpr int KUnmanagedAsks = 2;

xcb_connection_t* connection() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return native ? native->connection() : nullptr;
}

// The window Qt made for an X window, found among those that have one.
QWindow* windowOf(xcb_window_t id) {
    for (QWindow* window : QGuiApplication::allWindows())
        if (window->handle() && xcb_window_t(window->handle()->winId()) == id) return window;
    return nullptr;
}

// The virtual desktop in device pixels.
QSize desktopPixels() {
    QRect all;
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->handle()) all |= WorkArea::screenPixels(screen);
    return all.size();
}

// The guard of the windows that keep their own size: reads the X events of
// their windows before Qt does.
class Guard : public QAbstractNativeEventFilter {
public:
    static Guard& instance() {
        static Guard* guard = [] {
            auto* g = new Guard;
            QCoreApplication::instance()->installNativeEventFilter(g);
            return g;
        }();
        return *guard;
    }

    void add(QWindow* window) {
        for (const Kept& k : mKept)
            if (k.window == window) return;
        mKept.push_back(Kept{window});
        QObject::connect(window, &QObject::destroyed, qApp, [this] { prune(); });
    }

    // Qt asks for that size, and that place when it names one (device
    // pixels, the place on the root window): it writes the hints right
    // before every resize or move it asks for, and as it maps the window.
    void asked(const QWindow* window, const QSize& size, const std::optional<QPoint>& place) {
        for (Kept& k : mKept)
            if (k.window == window) {
                k.own = size;
                k.ownPlace = place;
            }
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (mKept.empty() || type != "xcb_generic_event_t") return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
            case XCB_CONFIGURE_NOTIFY:
                return configured(reinterpret_cast<xcb_configure_notify_event_t*>(event));
            case XCB_MAP_NOTIFY: {
                auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                Kept* k = find(map->window);
                if (!k || !k->held) return false;
                // Qt learns of the mapping once the window is its size again.
                k->mapPending = true;
                return true;
            }
            case XCB_UNMAP_NOTIFY: {
                // The server's own (not one sent by a client, as hold()
                // sends) ends a mapping still to be told.
                auto* unmap = reinterpret_cast<xcb_unmap_notify_event_t*>(event);
                if (Kept* k = find(unmap->window); k && !(event->response_type & 0x80)) k->mapPending = false;
                return false;
            }
            case XCB_EXPOSE: {
                Kept* k = find(reinterpret_cast<xcb_expose_event_t*>(event)->window);
                return k && k->held;
            }
            default:
                return false;
        }
    }

private:
    struct Kept {
        QPointer<QWindow> window;
        // The size Qt last asked for; invalid until it wrote hints with one.
        QSize own;
        // The place Qt last asked for, when it named one.
        std::optional<QPoint> ownPlace;
        // The last other size and place it was given, and how often it
        // asked for its own back.
        Insistence insisted;
        Insisting<QPoint> insistedPlace;
        // Qt is kept from drawing: the X window reaches beyond its own
        // size and the desktop.
        bool held = false;
        // The window was mapped while held; Qt hears of it when let go.
        bool mapPending = false;
    };

    Kept* find(xcb_window_t id) {
        for (Kept& k : mKept)
            if (k.window && k.window->handle() && xcb_window_t(k.window->handle()->winId()) == id) return &k;
        return nullptr;
    }

    void prune() {
        mKept.erase(std::remove_if(mKept.begin(), mKept.end(), [](const Kept& k) { return !k.window; }),
                    mKept.end());
    }

    // Sends the event to the window's own client only (no event mask), so
    // that Qt reads it as it reads the server's, and no manager sees it.
    template <typename Event>
    static void sendToSelf(xcb_connection_t* c, xcb_window_t id, const Event& event) {
        static_assert(sizeof(Event) <= 32, "an X event is 32 bytes");
        char padded[32] = {};
        std::memcpy(padded, &event, sizeof(Event));
        xcb_send_event(c, 0, id, 0, padded);
        xcb_flush(c);
    }

    bool configured(xcb_configure_notify_event_t* event) {
        Kept* k = find(event->window);
        xcb_connection_t* c = connection();
        if (!k || !c) return false;
        const QSize own = k->own.isValid() ? k->own : k->window->handle()->geometry().size();
        const QSize got(event->width, event->height);
        if (own.isEmpty()) return false;
        const QSize desktop = desktopPixels();
        const bool over = got.width() > std::max(own.width(), desktop.width()) ||
                          got.height() > std::max(own.height(), desktop.height());
        if (over && !k->held) hold(c, *k, event->window);
        if (!over && k->held) release(c, *k, event->window);
        const Answer a = answer(&k->insisted, own, got, !event->override_redirect, over);
        if (a.keepOwn) {
            event->width = uint16_t(own.width());
            event->height = uint16_t(own.height());
        }
        if (a.askAgain) {
            const uint32_t size[] = {uint32_t(own.width()), uint32_t(own.height())};
            xcb_configure_window(c, event->window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            xcb_flush(c);
        }
        // The manager's own word on the place (its synthetic event gives the
        // window's place on the root window; the server's a place in the
        // manager's frame).
        if (!event->override_redirect && (event->response_type & 0x80) && k->ownPlace &&
            askPlaceAgain(&k->insistedPlace, *k->ownPlace, QPoint(event->x, event->y))) {
            const int32_t place[] = {k->ownPlace->x(), k->ownPlace->y()};
            xcb_configure_window(c, event->window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
            xcb_flush(c);
        }
        return false;
    }

    // Qt stops drawing the window: it hears the window went unmapped.
    void hold(xcb_connection_t* c, Kept& k, xcb_window_t id) {
        k.held = true;
        if (!k.window->isExposed()) return;
        xcb_unmap_notify_event_t unmap = {};
        unmap.response_type = XCB_UNMAP_NOTIFY;
        unmap.event = id;
        unmap.window = id;
        sendToSelf(c, id, unmap);
        k.mapPending = true;
    }

    // Qt draws the window again: it hears of the mapping it missed.
    void release(xcb_connection_t* c, Kept& k, xcb_window_t id) {
        k.held = false;
        if (!k.mapPending) return;
        k.mapPending = false;
        xcb_map_notify_event_t map = {};
        map.response_type = XCB_MAP_NOTIFY;
        map.event = id;
        map.window = id;
        sendToSelf(c, id, map);
    }

    std::vector<Kept> mKept;
};

}  // namespace

Hints sound(const Hints& written, const Wish& wish) {
    Hints out = written;
    if (!wish.increment) {
        out.flags &= ~uint32_t(KResizeInc | KBaseSize);
        out.widthInc = out.heightInc = 0;
        out.baseWidth = out.baseHeight = 0;
    } else {
        out.baseWidth = std::max(0, out.baseWidth);
        out.baseHeight = std::max(0, out.baseHeight);
    }
    if (wish.ownSize && (written.flags & (KUserSize | KProgramSize)) && written.width > 0 &&
        written.height > 0) {
        out.flags |= KMinSize | KMaxSize;
        out.flags &= ~uint32_t(KResizeInc | KBaseSize);
        out.minWidth = out.maxWidth = written.width;
        out.minHeight = out.maxHeight = written.height;
        out.widthInc = out.heightInc = 0;
        out.baseWidth = out.baseHeight = 0;
    }
    return out;
}

namespace {

// Whether to ask for the own value once more: never while it is the one
// got, and at most limit times for the same pair of values.
template <typename Value>
bool insist(Insisting<Value>* state, const Value& own, const Value& got, int limit) {
    if (got == own) {
        state->asks = 0;
        return false;
    }
    if (own != state->own || got != state->got) {
        state->own = own;
        state->got = got;
        state->asks = 0;
    }
    if (state->asks >= limit) return false;
    ++state->asks;
    return true;
}

}  // namespace

Answer answer(Insistence* state, const QSize& own, const QSize& got, bool managed, bool beyond) {
    Answer a;
    a.keepOwn = got != own && (beyond || !managed);
    a.askAgain = insist(state, own, got, a.keepOwn ? KUnmanagedAsks : KManagedAsks);
    return a;
}

bool askPlaceAgain(Insisting<QPoint>* state, const QPoint& own, const QPoint& got) {
    return insist(state, own, got, KManagedAsks);
}

void keepOwnSize(QWindow* window) {
    if (!window || window->property(KOwnSizeProperty).toBool()) return;
    window->setProperty(KOwnSizeProperty, true);
    if (!connection()) return;
    Guard::instance().add(window);
    if (window->handle()) window->handle()->propagateSizeHints();
}

bool keepsOwnSize(const QWindow* window) {
    return window && window->property(KOwnSizeProperty).toBool();
}

bool readHints(QWindow* window, Hints* out) {
    xcb_connection_t* c = connection();
    if (!window || !window->handle() || !c) return false;
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(c, 0, xcb_window_t(window->handle()->winId()), XCB_ATOM_WM_NORMAL_HINTS,
                         XCB_ATOM_WM_SIZE_HINTS, 0, sizeof(Hints) / 4);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
    const bool found =
        reply && reply->format == 32 && xcb_get_property_value_length(reply) >= int(sizeof(Hints));
    if (found) std::memcpy(out, xcb_get_property_value(reply), sizeof(Hints));
    std::free(reply);
    return found;
}

}  // namespace SizeHints

// Qt's X platform writes every window's WM_NORMAL_HINTS through this one
// function of the ICCCM helper library; the tray's programs export their
// own, which the dynamic linker binds in place of the library's, so that
// the hints reach the server already sound (see SizeHints.h). It does what
// the library's does: replace the property with the 18 fields.
extern "C" xcb_void_cookie_t xcb_icccm_set_wm_normal_hints(xcb_connection_t* c, xcb_window_t window,
                                                           const SizeHints::Hints* hints) {
    SizeHints::Hints out = *hints;
    if (qGuiApp) {
        const QWindow* target = SizeHints::windowOf(window);
        SizeHints::Wish wish;
        wish.ownSize = SizeHints::keepsOwnSize(target);
        wish.increment = target && !target->sizeIncrement().isEmpty();
        out = SizeHints::sound(*hints, wish);
        if (wish.ownSize && (out.flags & SizeHints::KMaxSize)) {
            std::optional<QPoint> place;
            if (out.flags & (SizeHints::KUserPosition | SizeHints::KProgramPosition))
                place = QPoint(out.x, out.y);
            SizeHints::Guard::instance().asked(target, QSize(out.maxWidth, out.maxHeight), place);
        }
    }
    return xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                               XCB_ATOM_WM_SIZE_HINTS, 32, sizeof(out) / 4, &out);
}
