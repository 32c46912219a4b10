/*
 * Talks to the X server about Qt's windows: their shapes, types and states, the input focus, the
 * manager's hold on them, and what stands above them. Requests go through Xlib or xcb on Qt's own
 * connection; without the X platform the functions do nothing or return a fallback. Later news
 * from the server is heard by native event filters, which let the event pass on to Qt and act from
 * a zero timer afterwards. Functions that go through xWindow() create a missing native window,
 * while those that test handle() leave it missing, so callers need to know which kind they use.
 */
#include "tray/shell/XWindows.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <QtGui/qpa/qplatformwindow_p.h>
#include <qpa/qplatformnativeinterface.h>
#include <qpa/qplatformscreen.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/shape.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

namespace XWindows {

namespace {

// Null unless Qt runs on X with both the Xlib display and the xcb connection at hand, so a caller
// that gets a pointer may use either.
QNativeInterface::QX11Application* x11() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return native && native->display() && native->connection() ? native : nullptr;
}

Display* display() {
    QNativeInterface::QX11Application* native = x11();
    return native ? native->display() : nullptr;
}

// The window's X window, created when it has none yet; 0 without X.
Window xWindow(QWindow* window) {
    if (!window || !display()) return 0;
    return Window(window->winId());
}

// The protocol's rectangles hold a signed 16-bit position and an unsigned 16-bit size. Clamping
// keeps a large value at the limit, where a plain cast would wrap 40000 to -25536.
short clampShort(long v) {
    return short(std::max(-32768L, std::min(32767L, v)));
}

// A negative size becomes 0 and a large one 65535, the range of the protocol's unsigned field.
unsigned short clampExtent(long v) {
    return static_cast<unsigned short>(std::max(0L, std::min(65535L, v)));
}

// Set by trapError: a request made under it failed.
bool gTrapped = false;

// Returning matters here: Xlib's default handler would end the process. Xlib ignores the value
// returned.
int trapError(Display*, XErrorEvent*) {
    gTrapped = true;
    return 0;
}

}  // namespace

bool available() {
    return display() != nullptr;
}

// A product of a coordinate and a ratio that should be whole (10.4 x 1.25)
// may come out a hair beside it; within this it counts as whole.
constexpr double KWhole = 1e-6;

QList<QRect> inputSpans(const QList<QRectF>& rects, double ratio) {
    QList<QRect> out;
    for (const QRectF& r : rects) {
        // The span runs from the first whole device coordinate at or after the near edge to the
        // last at or before the far edge, both included, hence the + 1 below. At a ratio of 1.25,
        // x 10.4 and width 20 give 13 and 38, so 26 pixels. KWhole keeps a product a hair above 13
        // from being rounded up to 14.
        const long x0 = long(std::ceil(r.x() * ratio - KWhole));
        const long y0 = long(std::ceil(r.y() * ratio - KWhole));
        const long x1 = long(std::floor((r.x() + r.width()) * ratio + KWhole));
        const long y1 = long(std::floor((r.y() + r.height()) * ratio + KWhole));
        // No whole coordinate lies inside: at a ratio of 1, a rectangle from 10.2 to 10.8 gives 11
        // and 10 and is left out.
        if (x1 < x0 || y1 < y0) continue;
        out.append(QRect(int(x0), int(y0), int(x1 - x0 + 1), int(y1 - y0 + 1)));
    }
    return out;
}

// Replaces the window's input shape, so that clicks outside the rectangles go to what lies below.
// An empty list sets an empty shape, and the window then takes no pointer input. The rectangles
// are logical and relative to the window; they may come in any order and overlap, which Unsorted
// allows.
void setInputRects(QWindow* window, const QList<QRectF>& rects) {
    const Window w = xWindow(window);
    if (!w) return;
    std::vector<XRectangle> out;
    for (const QRect& r : inputSpans(rects, window->devicePixelRatio()))
        out.push_back(
            {clampShort(r.x()), clampShort(r.y()), clampExtent(r.width()), clampExtent(r.height())});
    XShapeCombineRectangles(display(), w, ShapeInput, 0, 0, out.data(), int(out.size()), ShapeSet, Unsorted);
    XFlush(display());
}

// Replaces the bounding shape, which limits what is drawn as well as what can be clicked. The
// region is already in device pixels, so no ratio is applied, and an empty one leaves nothing of
// the window showing. unshape() undoes it.
void setShownRegion(QWindow* window, const QRegion& devicePixels) {
    const Window w = xWindow(window);
    if (!w) return;
    std::vector<XRectangle> out;
    for (const QRect& r : devicePixels)
        out.push_back(
            {clampShort(r.x()), clampShort(r.y()), clampExtent(r.width()), clampExtent(r.height())});
    XShapeCombineRectangles(display(), w, ShapeBounding, 0, 0, out.data(), int(out.size()), ShapeSet,
                            Unsorted);
    XFlush(display());
}

void unshape(QWindow* window) {
    const Window w = xWindow(window);
    if (!w) return;
    // None as the mask removes the bounding shape and gives the window its full rectangle back; an
    // input shape set by setInputRects is not touched.
    XShapeCombineMask(display(), w, ShapeBounding, 0, 0, None, ShapeSet);
    XFlush(display());
}

void setWindowType(QWindow* window, WindowType type) {
    if (!window || !display()) return;
    using Native = QNativeInterface::Private::QXcbWindow;
    Native::WindowType wanted = Native::Utility;
    switch (type) {
        case WindowType::PopupMenu:
            wanted = Native::PopupMenu;
            break;
        case WindowType::Notification:
            wanted = Native::Notification;
            break;
        case WindowType::Utility:
            break;
    }
    // Qt writes the type anew whenever the window's flags change or its
    // native window is made, from this property of the window when it has
    // it (as it does for a widget's window-type attributes); the native
    // interface writes it at once.
    window->setProperty("_q_xcb_wm_window_type", int(wanted));
    // The property is set before this call so that a native window made here has its type from the
    // start; create() leaves an existing one alone.
    window->create();
    if (auto* native = window->nativeInterface<Native>()) native->setWindowType(wanted);
}

namespace {

// The atoms of a window's ATOM-list property, by name.
QList<QByteArray> atomNames(QWindow* window, const char* property) {
    // Needs an existing native window: the handle is tested because winId() would otherwise create
    // one. A property that is absent or of another type gives an empty list.
    QList<QByteArray> out;
    if (!window || !window->handle() || !display()) return out;
    Display* d = display();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, Window(window->winId()), XInternAtom(d, property, False), 0, 1024, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        type == XA_ATOM && format == 32 && data) {
        // Xlib hands format 32 data over as longs, which is also the size of an Atom, so the cast
        // holds although the wire carries 32 bits.
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(d, atoms[i]);
            if (name) out.append(QByteArray(name));
            if (name) XFree(name);
        }
    }
    if (data) XFree(data);
    return out;
}

}  // namespace

QList<QByteArray> windowTypes(QWindow* window) {
    return atomNames(window, "_NET_WM_WINDOW_TYPE");
}

QList<QByteArray> states(QWindow* window) {
    return atomNames(window, "_NET_WM_STATE");
}

// Works in two ways. The states of a mapped window are asked of the manager, which may refuse;
// those of an unmapped one are written into the property, for the manager to read when the window
// is mapped. The outcome is not reported. The native window is created if it is missing.
void addStates(QWindow* window, std::initializer_list<const char*> names) {
    const Window w = xWindow(window);
    if (!w) return;
    Display* d = display();
    const Atom property = XInternAtom(d, "_NET_WM_STATE", False);
    std::vector<Atom> wanted;
    for (const char* name : names)
        wanted.push_back(XInternAtom(d, name, False));
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, w, &attributes)) return;
    if (attributes.map_state != IsUnmapped) {
        // A mapped window's states are the manager's: it is asked, two
        // states a message, the request coming from an application (1).
        for (size_t i = 0; i < wanted.size(); i += 2) {
            // Three names make two messages, the second with 0 in the place of a second state. The
            // event goes to the root window under the substructure masks, as that is where a
            // manager listens.
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = w;
            event.xclient.message_type = property;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 1;  // add
            event.xclient.data.l[1] = long(wanted[i]);
            event.xclient.data.l[2] = i + 1 < wanted.size() ? long(wanted[i + 1]) : 0;
            event.xclient.data.l[3] = 1;
            XSendEvent(d, attributes.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        }
        XFlush(d);
        return;
    }
    std::vector<Atom> atoms;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 1024, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        type == XA_ATOM && format == 32 && data)
        atoms.assign(reinterpret_cast<const Atom*>(data), reinterpret_cast<const Atom*>(data) + count);
    if (data) XFree(data);
    bool changed = false;
    // The property is replaced as a whole, so the states already in it were read first and the
    // missing ones are appended. A name given twice is added once, since the search also covers
    // what this loop has appended.
    for (const Atom a : wanted)
        if (std::find(atoms.begin(), atoms.end(), a) == atoms.end()) {
            atoms.push_back(a);
            changed = true;
        }
    if (!changed) return;
    // Format 32 property data is handed to Xlib as longs.
    std::vector<long> values(atoms.begin(), atoms.end());
    XChangeProperty(d, w, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), int(values.size()));
    XFlush(d);
}

namespace {

// The atoms of the root window's _NET_SUPPORTED: what the manager handles.
std::vector<Atom> managerSupported(Display* d) {
    // Stays empty where no manager publishes the list, and StateKeeper then treats each kept state
    // as one the manager does not handle.
    std::vector<Atom> out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTED", False), 0, 4096, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        type == XA_ATOM && format == 32 && data)
        out.assign(reinterpret_cast<const Atom*>(data), reinterpret_cast<const Atom*>(data) + count);
    if (data) XFree(data);
    return out;
}

// How often check() may write states back between two unmappings, so that it and a manager that
// keeps removing them do not rewrite the property without end.
constexpr int KStateRewrites = 3;

// Follows the _NET_WM_STATE of the windows whose states are kept, as Qt
// reads their events.
class StateKeeper : public QAbstractNativeEventFilter {
public:
    static StateKeeper& instance() {
        // Made at first use and installed on the application, which has to exist by then. It is
        // not deleted, so the pointer to it that the timers capture stays valid.
        static StateKeeper* keeper = [] {
            auto* k = new StateKeeper;
            QCoreApplication::instance()->installNativeEventFilter(k);
            return k;
        }();
        return *keeper;
    }

    void keep(QWindow* window, std::initializer_list<const char*> names) {
        Display* d = display();
        std::vector<Atom> atoms;
        for (const char* name : names)
            atoms.push_back(XInternAtom(d, name, False));
        // A second call for the same window replaces its list of states but keeps its count of
        // rewrites.
        for (Kept& k : mKept)
            if (k.window == window) {
                k.atoms = atoms;
                return;
            }
        mKept.push_back({window, atoms, 0});
    }

    // A mapping or a change of the states leads to a check of that window, and an unmapping gives
    // it its rewrites anew. The filter returns false throughout, so Qt handles the events as
    // usual.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (mKept.empty() || type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        xcb_window_t window = 0;
        // The top bit marks an event sent by a client; masking it off lets those through together
        // with the server's own.
        switch (event->response_type & 0x7f) {
            case XCB_PROPERTY_NOTIFY: {
                const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                // True looks up an existing atom without making one; the None returned when there
                // is none matches no property's atom.
                if (p->atom != xcb_atom_t(XInternAtom(display(), "_NET_WM_STATE", True))) return false;
                window = p->window;
                break;
            }
            case XCB_MAP_NOTIFY:
                window = reinterpret_cast<const xcb_map_notify_event_t*>(event)->window;
                break;
            case XCB_UNMAP_NOTIFY:
                for (Kept& k : mKept)
                    if (k.window && k.window->handle() &&
                        xcb_window_t(k.window->winId()) ==
                            reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window)
                        k.rewrites = 0;
                return false;
            default:
                return false;
        }
        // handle() is tested before winId(), which would otherwise create a native window in the
        // middle of event handling.
        for (const Kept& k : mKept)
            if (k.window && k.window->handle() && xcb_window_t(k.window->winId()) == window) {
                QPointer<QWindow> target = k.window;
                // After Qt has handled the event.
                QTimer::singleShot(0, qApp, [this, target] { check(target); });
                break;
            }
        return false;
    }

private:
    struct Kept {
        QPointer<QWindow> window;
        std::vector<Atom> atoms;
        int rewrites;
    };
    std::vector<Kept> mKept;

    // Runs from a timer, when the window may have gone or been unmapped, so both are tested again.
    // A write here raises another property event and another check; if the states are still in
    // place, that one finds nothing missing and ends without counting a rewrite.
    void check(QWindow* window) {
        Display* d = display();
        if (!window || !window->handle() || !d) return;
        Kept* k = nullptr;
        for (Kept& candidate : mKept)
            if (candidate.window == window) k = &candidate;
        const Window w = Window(window->winId());
        XWindowAttributes attributes;
        if (!k || k->rewrites >= KStateRewrites || !XGetWindowAttributes(d, w, &attributes) ||
            attributes.map_state == IsUnmapped)
            return;
        const Atom property = XInternAtom(d, "_NET_WM_STATE", False);
        std::vector<Atom> atoms;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, property, 0, 1024, False, XA_ATOM, &type, &format, &count, &after,
                               &data) == Success &&
            type == XA_ATOM && format == 32 && data)
            atoms.assign(reinterpret_cast<const Atom*>(data), reinterpret_cast<const Atom*>(data) + count);
        if (data) XFree(data);
        const std::vector<Atom> supported = managerSupported(d);
        bool changed = false;
        // Suppose _NET_WM_STATE_ABOVE is kept but missing from the property. Where _NET_SUPPORTED
        // does not name it, it is put back; where it does, its absence is taken as the manager's
        // decision and left alone.
        for (const Atom a : k->atoms)
            if (std::find(atoms.begin(), atoms.end(), a) == atoms.end() &&
                std::find(supported.begin(), supported.end(), a) == supported.end()) {
                atoms.push_back(a);
                changed = true;
            }
        if (!changed) return;
        ++k->rewrites;
        std::vector<long> values(atoms.begin(), atoms.end());
        XChangeProperty(d, w, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()), int(values.size()));
        XFlush(d);
    }
};

}  // namespace

// Sets the states now and puts them back when they get lost. addStates() comes first and creates
// the native window, whose events the keeper then matches by its id.
void keepStates(QWindow* window, std::initializer_list<const char*> names) {
    if (!window || !display()) return;
    addStates(window, names);
    StateKeeper::instance().keep(window, names);
}

// Asks the server for the focus directly, without the manager. The window has to be viewable,
// since the server answers the request for any other with an error. True means that the request
// was sent, not that the focus has arrived.
bool takeFocus(QWindow* window) {
    const Window w = xWindow(window);
    if (!w) return false;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display(), w, &attributes) || attributes.map_state != IsViewable) return false;
    XSetInputFocus(display(), w, RevertToParent, CurrentTime);
    XFlush(display());
    return true;
}

// Whether the focus rests with no window the person could be using. Besides None, PointerRoot and
// the root window, this counts a focus window that has gone, is input-only, measures at most 1 x
// 1, or lies wholly off the display: one of 10 x 10 at -100, -100 ends before 0 and so counts.
// Without X the answer is false.
bool focusIsNobodys() {
    Display* d = display();
    if (!d) return false;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(d)) return true;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, focus, &attributes)) return true;
    if (attributes.c_class == InputOnly || (attributes.width <= 1 && attributes.height <= 1)) return true;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, focus, attributes.root, 0, 0, &x, &y, &child)) return true;
    const QRect onRoot(x, y, attributes.width, attributes.height);
    return !onRoot.intersects(
        QRect(0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))));
}

namespace {

// Hears the server's FocusOut (or FocusIn) events for one window, as Qt
// reads them.
class FocusWatch : public QObject, public QAbstractNativeEventFilter {
public:
    // Listens from its construction on. As a child of the window it is deleted with it, and the
    // destructor takes the filter out again.
    FocusWatch(QWindow* window, uint8_t kind, std::function<void()> heard)
        : QObject(window), mWindow(window), mKind(kind), mHeard(std::move(heard)) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~FocusWatch() override {
        // A window may outlive the application object at shutdown, and there is then no filter
        // list to leave.
        if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || !mWindow || !mWindow->handle()) return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & ~0x80) != mKind) return false;
        // FocusIn and FocusOut share their layout.
        const auto* focus = reinterpret_cast<const xcb_focus_out_event_t*>(event);
        // Focus moving inside the window, or a keyboard grab, is no change;
        // nor is the pointer standing in the window while nobody has the focus.
        if (focus->event != xcb_window_t(mWindow->winId()) || focus->detail == XCB_NOTIFY_DETAIL_INFERIOR ||
            (mKind == XCB_FOCUS_IN && focus->detail == XCB_NOTIFY_DETAIL_POINTER) ||
            focus->mode == XCB_NOTIFY_MODE_GRAB || focus->mode == XCB_NOTIFY_MODE_UNGRAB)
            return false;
        // After Qt has seen the event: the callback may talk to the server.
        QPointer<FocusWatch> self(this);
        // The window may be deleted before the timer fires, and this watch with it; the timer is
        // then dropped and the callback does not run.
        QTimer::singleShot(0, this, [self] {
            if (self && self->mHeard) self->mHeard();
        });
        return false;
    }

private:
    QPointer<QWindow> mWindow;
    uint8_t mKind;
    std::function<void()> mHeard;
};

}  // namespace

void watchFocusLoss(QWindow* window, std::function<void()> lost) {
    if (!window || !display() || !lost) return;
    // The window owns the watch, so the pointer is not kept here. Watches add up: two calls for
    // one window report each loss twice.
    new FocusWatch(window, XCB_FOCUS_OUT, std::move(lost));
}

void watchFocusGain(QWindow* window, std::function<void()> gained) {
    if (!window || !display() || !gained) return;
    new FocusWatch(window, XCB_FOCUS_IN, std::move(gained));
}

void setCardinal(QWindow* window, const char* property, uint32_t value) {
    const Window w = xWindow(window);
    if (!w) return;
    // Xlib reads format 32 data as longs, eight bytes each on 64-bit Linux, so passing the address
    // of the uint32_t itself would make it read too far.
    const long data = long(value);
    XChangeProperty(display(), w, XInternAtom(display(), property, False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&data), 1);
    XFlush(display());
}

// Reads one value, accepted only as a single CARDINAL of format 32; otherwise the result is false
// and *value keeps what it held. Like setCardinal, it creates a missing native window.
bool cardinal(QWindow* window, const char* property, uint32_t* value) {
    const Window w = xWindow(window);
    if (!w) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool read = XGetWindowProperty(display(), w, XInternAtom(display(), property, False), 0, 1, False,
                                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success;
    const bool found = read && type == XA_CARDINAL && format == 32 && count == 1 && data;
    if (found) *value = uint32_t(*reinterpret_cast<const long*>(data));
    if (data) XFree(data);
    return found;
}

// GetInputFocus is the cheapest request with a reply; the server answers
// it after every request sent before it on the connection.
bool roundTrip() {
    QNativeInterface::QX11Application* native = x11();
    if (!native) return false;
    xcb_connection_t* connection = native->connection();
    // Sends what Xlib still buffers, so that those requests stand before the one below and its
    // reply covers them too. A null reply means that the connection has failed.
    XFlush(native->display());
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const bool answered = reply != nullptr;
    std::free(reply);
    return answered;
}

// The platform plugin hands the window's id over in the guise of a pointer; the casts turn it back
// into a number, and null becomes 0.
unsigned long qtTrayHost() {
    if (!x11() || !QGuiApplication::primaryScreen()) return 0;
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    if (!native) return 0;
    return (unsigned long)(quintptr)native->nativeResourceForScreen(QByteArrayLiteral("traywindow"),
                                                                    QGuiApplication::primaryScreen());
}

namespace {

// Hears the destructions told to Qt, as Qt is about to handle them.
class ToldDestroyed : public QAbstractNativeEventFilter {
public:
    static ToldDestroyed& instance() {
        static ToldDestroyed* told = [] {
            auto* t = new ToldDestroyed;
            QCoreApplication::instance()->installNativeEventFilter(t);
            return t;
        }();
        return *told;
    }
    // The unseen window that the events are sent to, made by the first tellQtDestroyed call and
    // used again by later ones; 0 until then.
    xcb_window_t mailbox = 0;
    // Destructions announced but not yet heard, with what to run after each. A window may stand
    // here twice; the first event then takes the earlier entry.
    std::vector<std::pair<xcb_window_t, std::function<void()>>> waiting;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (waiting.empty() || type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // Compared with the sent-event bit set, so a DestroyNotify from the server itself does not
        // use up an entry.
        if (event->response_type != (XCB_DESTROY_NOTIFY | 0x80)) return false;
        const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->first != destroyed->window) continue;
            // Qt handles the event the moment this returns; done runs after.
            QTimer::singleShot(0, qApp, std::move(it->second));
            waiting.erase(it);
            break;
        }
        return false;
    }
};

}  // namespace

// Makes Qt act as if the window had been destroyed. A DestroyNotify naming it is sent to a window
// of this same client, so it comes back over the connection into Qt's event loop; ToldDestroyed
// hears it on the way and runs done once Qt has handled it. The function returns before that
// happens. False means that nothing was sent and done will not run.
bool tellQtDestroyed(unsigned long window, std::function<void()> done) {
    QNativeInterface::QX11Application* native = x11();
    if (!native || !window) return false;
    xcb_connection_t* c = native->connection();
    ToldDestroyed& told = ToldDestroyed::instance();
    if (!told.mailbox) {
        // A window of Qt's connection that nobody sees: a send_event with no
        // event mask reaches only the client that made it.
        told.mailbox = xcb_generate_id(c);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, told.mailbox, screen->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    // Entered before the event is sent, so that the filter finds the entry when the event arrives.
    told.waiting.emplace_back(xcb_window_t(window), std::move(done));
    xcb_destroy_notify_event_t event = {};
    event.response_type = XCB_DESTROY_NOTIFY;
    event.event = xcb_window_t(window);
    event.window = xcb_window_t(window);
    // An event takes 32 bytes on the wire and this struct is shorter; the zeroed buffer keeps xcb
    // from reading past the struct's end.
    char padded[32] = {};
    std::memcpy(padded, &event, sizeof(event));
    xcb_send_event(c, 0, told.mailbox, XCB_EVENT_MASK_NO_EVENT, padded);
    xcb_flush(c);
    return true;
}

// The server's view of the window: IsUnmapped (0), IsUnviewable (1) or IsViewable (2). -1 stands
// for no X, no native window or no answer, so test for it before treating the result as a map
// state.
int mapState(QWindow* window) {
    if (!window || !window->handle() || !display()) return -1;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display(), Window(window->winId()), &attributes)) return -1;
    return attributes.map_state;
}

namespace {

Atom wmStateAtom() {
    return XInternAtom(display(), "WM_STATE", False);
}

// Hears the changes of one window's WM_STATE, as Qt reads them (Qt selects
// property changes on its own top-level windows), until the manager has
// let the window go or the time is up.
class LetGoWatch : public QObject, public QAbstractNativeEventFilter {
public:
    // The X window's id is taken once here, so the filter can match events without asking the
    // window. The time limit also starts here, and whichever comes first, the release or the
    // limit, ends the watch.
    LetGoWatch(QWindow* window, int limitMs, std::function<void(bool)> then)
        : QObject(window), mWindow(window), mXWindow(xcb_window_t(window->winId())), mThen(std::move(then)) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        QTimer::singleShot(limitMs, this, [this] { finish(false); });
    }
    ~LetGoWatch() override {
        if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || !mThen) return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (p->window != mXWindow || p->atom != xcb_atom_t(wmStateAtom())) return false;
        // After Qt has handled the event.
        QTimer::singleShot(0, this, [this] {
            // Not every change of WM_STATE is a release: going from normal to iconic leaves the
            // window held, and the wait goes on. A window that is visible again no longer counts
            // as held, so it ends the wait with true.
            if (!mWindow || !heldByManager(mWindow)) finish(true);
        });
        return false;
    }

private:
    QPointer<QWindow> mWindow;
    xcb_window_t mXWindow;
    std::function<void(bool)> mThen;

    // Ends the watch once. The callback is moved out first, so that a later timer or queued check
    // finds mThen empty and returns. The deletion is deferred because this runs inside the
    // object's own timer, and it is arranged before the callback, which may itself delete the
    // window.
    void finish(bool letGo) {
        if (!mThen) return;
        const std::function<void(bool)> then = std::exchange(mThen, nullptr);
        deleteLater();
        then(letGo);
    }
};

}  // namespace

// Whether the manager still has hold of a window that Qt has hidden; a visible one gives false
// without a question to the server. A missing WM_STATE counts as let go, as does state 0, while
// iconic (3) counts as held. The type is left open in the request because WM_STATE has a type of
// its own, not CARDINAL.
bool heldByManager(QWindow* window) {
    Display* d = display();
    if (!d || !window || !window->handle() || window->isVisible()) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool held = false;
    // WM_STATE: the state (0 withdrawn, 1 normal, 3 iconic), then the icon.
    if (XGetWindowProperty(d, Window(window->winId()), wmStateAtom(), 0, 2, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        type != None && format == 32 && count >= 1 && data)
        held = reinterpret_cast<const long*>(data)[0] != 0;
    if (data) XFree(data);
    return held;
}

// Runs the callback with true once the manager lets the window go, or with false after limitMs.
// When the window is not held to begin with, the callback runs before this returns, and the result
// is null. Otherwise the result is the watch, owned by the window: deleting either cancels the
// wait without a call. The watch deletes itself once it has finished, so a caller that keeps the
// pointer needs a guarded one.
QObject* whenLetGo(QWindow* window, int limitMs, std::function<void(bool letGo)> then) {
    if (!heldByManager(window)) {
        if (then) then(true);
        return nullptr;
    }
    return new LetGoWatch(window, limitMs, std::move(then));
}

// The window's inside, without its border or the manager's frame, in device pixels on the root
// window. The position in the attributes is relative to the parent, which may be such a frame, so
// the origin is translated to the root. A null rectangle stands for failure.
QRect rootGeometry(QWindow* window) {
    if (!window || !window->handle() || !display()) return QRect();
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display(), Window(window->winId()), &attributes)) return QRect();
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display(), Window(window->winId()), attributes.root, 0, 0, &x, &y, &child))
        return QRect();
    return QRect(x, y, attributes.width, attributes.height);
}

// The child of the root window that holds this one: the manager's frame where the manager
// reparents, else the window itself. 0 when a step of the climb fails, for instance because a
// window on the way has gone.
unsigned long topLevelHolderWindow(QWindow* window) {
    if (!window || !window->handle() || !display()) return 0;
    Window current = Window(window->winId());
    // Up the tree until the parent is the root window.
    for (;;) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display(), current, &root, &parent, &children, &count)) return 0;
        if (children) XFree(children);
        if (!parent || parent == root) return current;
        current = parent;
    }
}

QRect topLevelHolderPixels(QWindow* window) {
    const Window holder = topLevelHolderWindow(window);
    XWindowAttributes attributes;
    if (!holder || !XGetWindowAttributes(display(), holder, &attributes)) return QRect();
    // A window's position is that of its border's outer corner.
    const int border = attributes.border_width;
    // The size in the attributes leaves the border out, so it is added on both sides: 800 x 600 at
    // 100, 50 with a border of 2 gives 804 x 604 at the same position.
    return QRect(attributes.x, attributes.y, attributes.width + 2 * border, attributes.height + 2 * border);
}

QRect topLevelHolder(QWindow* window) {
    const QRect pixels = topLevelHolderPixels(window);
    return pixels.isValid() ? toLogical(pixels) : QRect();
}

QRect toLogical(const QRect& devicePixels) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // The screen under the rectangle's centre supplies the ratio and the origin; a centre outside
    // the screens falls to the primary one.
    for (QScreen* candidate : QGuiApplication::screens())
        if (candidate->handle() && candidate->handle()->geometry().contains(devicePixels.center())) {
            screen = candidate;
            break;
        }
    if (!screen || !screen->handle()) return devicePixels;
    const double ratio = screen->devicePixelRatio();
    const QPoint native = screen->handle()->geometry().topLeft();
    // The offset within the screen is scaled, not the position on the root. On a screen that
    // starts at 1920, 0 in both systems, with a ratio of 1.25, the rectangle 101 x 50 at 1945, 25
    // starts at 1920 + 25 / 1.25 = 1940 and 20. Its size of 80.8 x 40 is then rounded outwards to
    // 81 x 40, so that no pixel is lost.
    const QPointF origin =
        QPointF(screen->geometry().topLeft()) + QPointF(devicePixels.topLeft() - native) / ratio;
    return QRectF(origin, QSizeF(devicePixels.size()) / ratio).toAlignedRect();
}

// Whether a window stacked above this one's holder shows within the area, given in device pixels
// on the root window. Doubt counts as covered: a failed query for the holder or the tree, a holder
// not found, or a missing Shape extension gives true. Rectangles are compared first, and shapes
// are asked only of the windows that meet the area.
bool coveredAbove(QWindow* window, const QRect& area) {
    QNativeInterface::QX11Application* native = x11();
    const Window holder = topLevelHolderWindow(window);
    if (!native || !holder) return true;
    Display* d = native->display();
    xcb_connection_t* connection = native->connection();
    XWindowAttributes holderAttributes;
    if (!XGetWindowAttributes(d, holder, &holderAttributes)) return true;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, holderAttributes.root, &root, &parent, &children, &count)) return true;
    // The root's children come bottom to top: those after the holder stand
    // above it.
    std::vector<Window> above;
    bool found = false;
    for (unsigned int i = 0; i < count; ++i) {
        // Tested before found is brought up to date, so that the holder itself stays out of the
        // list.
        if (found) above.push_back(children[i]);
        found = found || children[i] == holder;
    }
    if (children) XFree(children);
    if (!found) return true;
    // Every window's attributes and geometry asked at once: one round trip.
    struct Asked {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
    };
    std::vector<Asked> asked;
    asked.reserve(above.size());
    XFlush(d);
    for (const Window w : above)
        asked.push_back({xcb_get_window_attributes(connection, xcb_window_t(w)),
                         xcb_get_geometry(connection, xcb_window_t(w))});
    // The windows whose rectangle meets the area, with their origin (inside
    // the border) on the root window.
    std::vector<std::pair<Window, QPoint>> meeting;
    for (size_t i = 0; i < above.size(); ++i) {
        // A window gone meanwhile shows nothing; its error is taken here,
        // not left for Qt's event queue to report.
        xcb_generic_error_t* gone = nullptr;
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(connection, asked[i].attributes, &gone);
        std::free(gone);
        gone = nullptr;
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(connection, asked[i].geometry, &gone);
        std::free(gone);
        // Unmapped windows, and input-only ones, which cannot draw, cover nothing.
        if (a && g && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
            const int border = g->border_width;
            // The rectangle includes the border, while the origin kept for the shape test lies
            // inside it: at x 100 with a border of 2, the rectangle starts at 100 and the origin
            // is 102.
            if (QRect(g->x, g->y, g->width + 2 * border, g->height + 2 * border).intersects(area))
                meeting.push_back({above[i], QPoint(g->x + border, g->y + border)});
        }
        std::free(a);
        std::free(g);
    }
    if (meeting.empty()) return false;
    int event = 0, error = 0;
    if (!XShapeQueryExtension(d, &event, &error)) return true;
    // An unshaped window fills its rectangle, so it covers the area at once. A shaped one may
    // leave the area open: a window of 400 x 400 whose shape is a 50 x 50 corner covers only that
    // corner, so the rectangles of its shape are tested one by one. A failed query counts as
    // covered.
    for (const auto& [w, origin] : meeting) {
        int shaped = 0, clipShaped = 0, x = 0, y = 0, cx = 0, cy = 0;
        unsigned int width = 0, height = 0, cw = 0, ch = 0;
        if (!XShapeQueryExtents(d, w, &shaped, &x, &y, &width, &height, &clipShaped, &cx, &cy, &cw, &ch) ||
            !shaped)
            return true;
        // The bounding shape's rectangles are relative to the origin.
        int rectangles = 0, ordering = 0;
        XRectangle* shape = XShapeGetRectangles(d, w, ShapeBounding, &rectangles, &ordering);
        bool meets = false;
        for (int i = 0; i < rectangles && !meets; ++i)
            meets = QRect(origin.x() + shape[i].x, origin.y() + shape[i].y, shape[i].width, shape[i].height)
                        .intersects(area);
        if (shape) XFree(shape);
        if (meets) return true;
    }
    return false;
}

// Whether the server keeps the holder's contents in a pixmap of its own, as it does for windows
// redirected by a compositing manager. Naming that pixmap needs version 0.2 of the Composite
// extension, so an older one gives false.
bool holderKeepsOwnPicture(QWindow* window) {
    Display* d = display();
    const Window holder = topLevelHolderWindow(window);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!d || !holder || !XCompositeQueryExtension(d, &event, &error) ||
        !XCompositeQueryVersion(d, &major, &minor) || (major == 0 && minor < 2))
        return false;
    // Naming a window's own picture fails (BadMatch) unless the window is
    // redirected; the error is caught here rather than left to Qt's
    // handler, which would let it pass unseen.
    XSync(d, False);
    // The sync before this leaves the errors of earlier requests to the former handler, and the
    // sync after the request brings in its own error while trapError is still in place. The
    // handler holds for the whole process, so unrelated X calls do not belong in between.
    gTrapped = false;
    const XErrorHandler previous = XSetErrorHandler(trapError);
    const Pixmap picture = XCompositeNameWindowPixmap(d, holder);
    XSync(d, False);
    XSetErrorHandler(previous);
    const bool kept = !gTrapped;
    // Only the success of the request matters. Freeing the name gives up this client's reference
    // and leaves the window's own contents alone.
    if (kept) XFreePixmap(d, picture);
    return kept;
}

}  // namespace XWindows
