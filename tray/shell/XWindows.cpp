#include "tray/shell/XWindows.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <qpa/qplatformscreen.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/shape.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

namespace XWindows {

namespace {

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

short clampShort(long v) {
    return short(std::max(-32768L, std::min(32767L, v)));
}

unsigned short clampExtent(long v) {
    return static_cast<unsigned short>(std::max(0L, std::min(65535L, v)));
}

// Set by trapError: a request made under it failed.
bool gTrapped = false;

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
        const long x0 = long(std::ceil(r.x() * ratio - KWhole));
        const long y0 = long(std::ceil(r.y() * ratio - KWhole));
        const long x1 = long(std::floor((r.x() + r.width()) * ratio + KWhole));
        const long y1 = long(std::floor((r.y() + r.height()) * ratio + KWhole));
        if (x1 < x0 || y1 < y0) continue;
        out.append(QRect(int(x0), int(y0), int(x1 - x0 + 1), int(y1 - y0 + 1)));
    }
    return out;
}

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
    XShapeCombineMask(display(), w, ShapeBounding, 0, 0, None, ShapeSet);
    XFlush(display());
}

void setCardinal(QWindow* window, const char* property, uint32_t value) {
    const Window w = xWindow(window);
    if (!w) return;
    const long data = long(value);
    XChangeProperty(display(), w, XInternAtom(display(), property, False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&data), 1);
    XFlush(display());
}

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
    XFlush(native->display());
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const bool answered = reply != nullptr;
    std::free(reply);
    return answered;
}

int mapState(QWindow* window) {
    if (!window || !window->handle() || !display()) return -1;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display(), Window(window->winId()), &attributes)) return -1;
    return attributes.map_state;
}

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
    return QRect(attributes.x, attributes.y, attributes.width + 2 * border, attributes.height + 2 * border);
}

QRect topLevelHolder(QWindow* window) {
    const QRect pixels = topLevelHolderPixels(window);
    return pixels.isValid() ? toLogical(pixels) : QRect();
}

QRect toLogical(const QRect& devicePixels) {
    QScreen* screen = QGuiApplication::primaryScreen();
    for (QScreen* candidate : QGuiApplication::screens())
        if (candidate->handle() && candidate->handle()->geometry().contains(devicePixels.center())) {
            screen = candidate;
            break;
        }
    if (!screen || !screen->handle()) return devicePixels;
    const double ratio = screen->devicePixelRatio();
    const QPoint native = screen->handle()->geometry().topLeft();
    const QPointF origin =
        QPointF(screen->geometry().topLeft()) + QPointF(devicePixels.topLeft() - native) / ratio;
    return QRectF(origin, QSizeF(devicePixels.size()) / ratio).toAlignedRect();
}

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
        if (a && g && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
            const int border = g->border_width;
            if (QRect(g->x, g->y, g->width + 2 * border, g->height + 2 * border).intersects(area))
                meeting.push_back({above[i], QPoint(g->x + border, g->y + border)});
        }
        std::free(a);
        std::free(g);
    }
    if (meeting.empty()) return false;
    int event = 0, error = 0;
    if (!XShapeQueryExtension(d, &event, &error)) return true;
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
    gTrapped = false;
    const XErrorHandler previous = XSetErrorHandler(trapError);
    const Pixmap picture = XCompositeNameWindowPixmap(d, holder);
    XSync(d, False);
    XSetErrorHandler(previous);
    const bool kept = !gTrapped;
    if (kept) XFreePixmap(d, picture);
    return kept;
}

}  // namespace XWindows
