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
#include <vector>
#include <xcb/xcb.h>

namespace WorkArea {

namespace {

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

// The struts of the shown windows at the top of the tree and one level
// below (a reparenting manager holds its clients, docks among them, in
// frames of its own), with the root window's size. False where the manager
// publishes a work area of its own, or off X.
bool dockStruts(QList<Strut>* out, QSize* rootSize) {
    xcb_connection_t* c = connection();
    if (!c) return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t root = screen->root;
    *rootSize = QSize(screen->width_in_pixels, screen->height_in_pixels);
    const xcb_atom_t workArea = atom(c, "_NET_WORKAREA");
    const xcb_atom_t partial = atom(c, "_NET_WM_STRUT_PARTIAL");
    const xcb_atom_t whole = atom(c, "_NET_WM_STRUT");
    xcb_get_property_reply_t* published =
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, workArea, XCB_ATOM_CARDINAL, 0, 4), nullptr);
    const bool hasWorkArea = published && published->format == 32 && published->value_len >= 4;
    std::free(published);
    if (hasWorkArea) return false;

    // The windows, asked level by level: each level's questions go out at
    // once and come back in one round trip.
    std::vector<xcb_window_t> windows;
    std::vector<xcb_window_t> level{root};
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
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c, a.attributes, nullptr);
        xcb_get_property_reply_t* p = xcb_get_property_reply(c, a.partial, nullptr);
        xcb_get_property_reply_t* s = xcb_get_property_reply(c, a.whole, nullptr);
        const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        if (shown && p && p->format == 32 && p->value_len >= 12) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(p));
            out->append({int(v[0]), int(v[1]), int(v[2]), int(v[3]), int(v[4]), int(v[5]), int(v[6]),
                         int(v[7]), int(v[8]), int(v[9]), int(v[10]), int(v[11])});
        } else if (shown && s && s->format == 32 && s->value_len >= 4) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(s));
            const int w = rootSize->width() - 1, h = rootSize->height() - 1;
            out->append({int(v[0]), int(v[1]), int(v[2]), int(v[3]), 0, h, 0, h, 0, w, 0, w});
        }
        std::free(attributes);
        std::free(p);
        std::free(s);
    }
    return true;
}

bool meets(int start, int end, int from, int to) {
    return start <= to && end >= from;
}

}  // namespace

QRect lessStruts(const QRect& screen, const QSize& rootSize, const QList<Strut>& struts) {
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
    if (right < left || bottom < top) return screen;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

QRect pixels(QScreen* screen) {
    if (!screen) return QRect();
    if (!screen->handle()) return screen->availableGeometry();
    QList<Strut> struts;
    QSize root;
    if (!dockStruts(&struts, &root)) return screen->handle()->availableGeometry();
    return lessStruts(screen->handle()->geometry(), root, struts);
}

QRect logical(QScreen* screen) {
    if (!screen) return QRect();
    if (!screen->handle()) return screen->availableGeometry();
    const QRect area = pixels(screen);
    const QRect native = screen->handle()->geometry();
    const QRect inside = DevicePixels::logicalInside(screen, area);
    const QRect whole = screen->geometry();
    const int left = area.left() == native.left() ? whole.left() : inside.left();
    const int top = area.top() == native.top() ? whole.top() : inside.top();
    const int right = area.right() == native.right() ? whole.right() : inside.right();
    const int bottom = area.bottom() == native.bottom() ? whole.bottom() : inside.bottom();
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace WorkArea
