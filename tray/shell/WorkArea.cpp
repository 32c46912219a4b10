/*
 * Works out which part of a screen windows may use, in device pixels and, built on that, in Qt's
 * logical coordinates. On X it asks the root window afresh: a work area published by the manager
 * comes first, else the strips that shown docks reserve are collected by dockStruts() and cut off
 * by lessStruts(). A screen Qt made for no monitor is measured by the root window. Nothing is
 * cached, so a moved panel counts at the next call, at the price of blocking round trips to the
 * server. Without X, Qt's own available geometry is the answer.
 */
#include "tray/shell/WorkArea.h"

#include "tray/shell/DevicePixels.h"

#include <QGuiApplication>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>
#include <qpa/qplatformscreen.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

namespace WorkArea {

namespace {

// Null unless Qt runs on the xcb platform; callers take that as the sign to fall back on what Qt
// reports.
xcb_connection_t* connection() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return native ? native->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

// The root window of Qt's X connection and its size now (the connection's
// setup holds its size at the connection's start, which RandR changes).
struct Root {
    xcb_connection_t* c = nullptr;
    xcb_window_t window = 0;
    QSize size;
};

std::optional<Root> root() {
    xcb_connection_t* c = connection();
    if (!c) return std::nullopt;
    Root r;
    r.c = c;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    r.window = screen->root;
    r.size = QSize(screen->width_in_pixels, screen->height_in_pixels);
    // Should the server not answer, the size from the connection's setup stands.
    if (xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, r.window), nullptr)) {
        r.size = QSize(g->width, g->height);
        std::free(g);
    }
    return r;
}

// The CARDINAL values of a property of the root window (at most count).
std::vector<uint32_t> cardinals(const Root& r, const char* name, uint32_t count) {
    std::vector<uint32_t> out;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        r.c, xcb_get_property(r.c, 0, r.window, atom(r.c, name), XCB_ATOM_CARDINAL, 0, count), nullptr);
    // A missing property comes back with format 0 and gives an empty list. The length is in bytes,
    // four to a value: xcb packs format 32 data as 32-bit words, unlike Xlib's longs.
    if (reply && reply->format == 32) {
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        out.assign(v, v + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return out;
}

// Whether the manager publishes a work area.
bool publishes(const Root& r) {
    return cardinals(r, "_NET_WORKAREA", 4).size() >= 4;
}

// The work area the manager publishes for the current desktop (the first
// one's where it names no current desktop); null where it publishes none.
QRect published(const Root& r) {
    const std::vector<uint32_t> current = cardinals(r, "_NET_CURRENT_DESKTOP", 1);
    const uint32_t desktop = current.empty() ? 0 : current[0];
    const std::vector<uint32_t> all = cardinals(r, "_NET_WORKAREA", 4 * (desktop + 1));
    // Each desktop has four values. For desktop 2 twelve are asked for, and its own start at index
    // 8; where the manager publishes only four, the area at index 0 is used.
    const size_t at = all.size() >= 4 * size_t(desktop + 1) ? 4 * size_t(desktop) : 0;
    if (all.size() < at + 4) return QRect();
    return QRect(int(all[at]), int(all[at + 1]), int(all[at + 2]), int(all[at + 3]));
}

// The struts of the shown windows at the top of the tree and one level
// below (a reparenting manager holds its clients, docks among them, in
// frames of its own).
QList<Strut> dockStruts(const Root& r) {
    xcb_connection_t* c = r.c;
    const xcb_atom_t partial = atom(c, "_NET_WM_STRUT_PARTIAL");
    const xcb_atom_t whole = atom(c, "_NET_WM_STRUT");
    QList<Strut> out;

    // The windows, asked level by level: each level's questions go out at
    // once and come back in one round trip.
    std::vector<xcb_window_t> windows;
    std::vector<xcb_window_t> level{r.window};
    for (int depth = 0; depth < 2; ++depth) {
        std::vector<xcb_query_tree_cookie_t> asked;
        for (const xcb_window_t w : level)
            asked.push_back(xcb_query_tree(c, w));
        std::vector<xcb_window_t> next;
        for (const xcb_query_tree_cookie_t& cookie : asked) {
            xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, cookie, nullptr);
            if (!tree) continue;
            const xcb_window_t* children = xcb_query_tree_children(tree);
            next.insert(next.end(), children, children + xcb_query_tree_children_length(tree));
            std::free(tree);
        }
        windows.insert(windows.end(), next.begin(), next.end());
        level = std::move(next);
    }
    struct Asked {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t partial, whole;
    };
    std::vector<Asked> asked;
    asked.reserve(windows.size());
    for (const xcb_window_t w : windows)
        asked.push_back({xcb_get_window_attributes(c, w),
                         xcb_get_property(c, 0, w, partial, XCB_ATOM_CARDINAL, 0, 12),
                         xcb_get_property(c, 0, w, whole, XCB_ATOM_CARDINAL, 0, 4)});
    for (const Asked& a : asked) {
        // Replies are fetched for hidden windows too, since an unread reply would stay queued in
        // the connection.
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c, a.attributes, nullptr);
        xcb_get_property_reply_t* p = xcb_get_property_reply(c, a.partial, nullptr);
        xcb_get_property_reply_t* s = xcb_get_property_reply(c, a.whole, nullptr);
        const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        if (shown && p && p->format == 32 && p->value_len >= 12) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(p));
            // The twelve values stand in the order of Strut's fields and are copied straight
            // across: four thicknesses, then a start and an end for each edge.
            out.append({int(v[0]), int(v[1]), int(v[2]), int(v[3]), int(v[4]), int(v[5]), int(v[6]),
                        int(v[7]), int(v[8]), int(v[9]), int(v[10]), int(v[11])});
        } else if (shown && s && s->format == 32 && s->value_len >= 4) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(s));
            // A plain strut names no ranges and gets the full edge: rows 0 to height - 1 for left
            // and right, columns 0 to width - 1 for top and bottom.
            const int w = r.size.width() - 1, h = r.size.height() - 1;
            out.append({int(v[0]), int(v[1]), int(v[2]), int(v[3]), 0, h, 0, h, 0, w, 0, w});
        }
        std::free(attributes);
        std::free(p);
        std::free(s);
    }
    return out;
}

// A screen Qt made for no monitor: an empty platform screen on X.
bool forNoMonitor(QScreen* screen) {
    return screen && screen->handle() && screen->handle()->geometry().isEmpty() && connection();
}

// Both ranges include their ends: 0 to 1079 does not meet 1080 to 2159, but 0 to 1080 does.
bool meets(int start, int end, int from, int to) {
    return start <= to && end >= from;
}

}  // namespace

QRect lessStruts(const QRect& screen, const QSize& rootSize, const QList<Strut>& struts) {
    // Thicknesses count from the root window's edges, not the screen's, and QRect's right and
    // bottom are the last pixels inside. On a root of 3840 x 1080, a right strip of 50 ends the
    // free part at 3840 - 50 - 1 = 3789: a screen from 1920 to 3839 shrinks to it, while one from
    // 0 to 1919 keeps its edge. Of several strips on one edge the deepest counts.
    int left = screen.left(), top = screen.top(), right = screen.right(), bottom = screen.bottom();
    for (const Strut& s : struts) {
        if (s.left > 0 && meets(s.leftStart, s.leftEnd, screen.top(), screen.bottom()))
            left = std::max(left, s.left);
        if (s.right > 0 && meets(s.rightStart, s.rightEnd, screen.top(), screen.bottom()))
            right = std::min(right, rootSize.width() - s.right - 1);
        if (s.top > 0 && meets(s.topStart, s.topEnd, screen.left(), screen.right()))
            top = std::max(top, s.top);
        if (s.bottom > 0 && meets(s.bottomStart, s.bottomEnd, screen.left(), screen.right()))
            bottom = std::min(bottom, rootSize.height() - s.bottom - 1);
    }
    // A left strip of 1970, reserved by a dock on the right-hand screen, would put the left edge
    // of a screen from 0 to 1919 beyond its right one; that screen is returned whole.
    if (right < left || bottom < top) return screen;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

QRect screenPixels(QScreen* screen) {
    if (!screen) return QRect();
    if (!screen->handle()) return screen->geometry();
    if (forNoMonitor(screen))
        if (const std::optional<Root> r = root(); r && !r->size.isEmpty())
            return QRect(QPoint(0, 0), r->size);
    return screen->handle()->geometry();
}

QRect screenLogical(QScreen* screen) {
    if (!screen) return QRect();
    const QRect whole = screen->geometry();
    if (!forNoMonitor(screen)) return whole;
    const QRect pixels = screenPixels(screen);
    if (pixels.isEmpty()) return whole;
    // At a ratio of 1.5, a root window of 1920 x 1080 device pixels becomes 1280 x 720.
    return QRect(whole.topLeft(), (QSizeF(pixels.size()) / DevicePixels::nativeRatio(screen)).toSize());
}

QScreen* screenAt(const QPoint& point) {
    // Qt finds no point in a screen it holds to be 0x0, so a second pass tries the rectangles of
    // screenLogical.
    if (QScreen* screen = QGuiApplication::screenAt(point)) return screen;
    for (QScreen* screen : QGuiApplication::screens())
        if (screenLogical(screen).contains(point)) return screen;
    return nullptr;
}

QRect pixels(QScreen* screen) {
    if (!screen) return QRect();
    if (!screen->handle()) return screen->availableGeometry();
    const std::optional<Root> r = root();
    if (!r) return screen->handle()->availableGeometry();
    if (forNoMonitor(screen)) {
        const QRect whole = screenPixels(screen);
        // The published area is cut to the screen; when there is none, or the two do not overlap,
        // the result is empty and the docks' strips decide.
        const QRect area = published(*r) & whole;
        return area.isEmpty() ? lessStruts(whole, r->size, dockStruts(*r)) : area;
    }
    if (publishes(*r)) return screen->handle()->availableGeometry();
    return lessStruts(screen->handle()->geometry(), r->size, dockStruts(*r));
}

QRect logical(QScreen* screen) {
    if (!screen) return QRect();
    if (!screen->handle()) return screen->availableGeometry();
    const QRect area = pixels(screen);
    const QRect native = screenPixels(screen);
    const QRect inside = DevicePixels::logicalInside(screen, area);
    const QRect whole = screenLogical(screen);
    // Edges are compared in device pixels, before any rounding. An edge shared with the screen
    // takes the screen's own logical edge, because rounding inwards there could leave a gap beside
    // a window meant to fill the screen.
    const int left = area.left() == native.left() ? whole.left() : inside.left();
    const int top = area.top() == native.top() ? whole.top() : inside.top();
    const int right = area.right() == native.right() ? whole.right() : inside.right();
    const int bottom = area.bottom() == native.bottom() ? whole.bottom() : inside.bottom();
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace WorkArea
