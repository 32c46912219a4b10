#pragma once
// What the X tests read of a tray window a window manager shows: the work
// area the manager publishes, the size hints as xprop reads them, a
// rectangle once it holds still, an item's place on the screen, the pointer
// moved there, and the names of the Advanced window's parts in each skin.
#include "XDesk.h"

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>

#include <algorithm>
#include <functional>

namespace WindowChecks {

// A place counts as settled once it has held this long.
constexpr int KStillMs = 400;

// The work area the manager publishes (the screen less the panels), in
// device pixels; invalid when it publishes none.
inline QRect workArea() {
    QString out;
    XDesk::tool({"xprop", "-root", "-notype", "_NET_WORKAREA"}, &out);
    static const QRegularExpression numbers(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)"));
    const QRegularExpressionMatch m = numbers.match(out);
    if (!m.hasMatch()) return QRect();
    return QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
}

// i3's bar, a dock along an edge; invalid under another manager.
inline QRect i3Bar() {
    return XDesk::windowWith(QStringLiteral("\"i3bar for output"));
}

// The work area of a screen of that size, in device pixels: the one the
// manager publishes, else (i3 publishes none) the screen less its bar
// along the bottom or the top, or the whole screen.
inline QRect workAreaOf(const QSize& size) {
    const QRect published = workArea();
    if (published.isValid()) return published;
    const QRect screen(QPoint(), size);
    const QRect bar = i3Bar();
    if (!bar.isValid()) return screen;
    return bar.top() > screen.center().y()
               ? QRect(0, 0, screen.width(), bar.top())
               : QRect(0, bar.bottom() + 1, screen.width(), screen.bottom() - bar.bottom());
}

// What xprop reads of a window's WM_NORMAL_HINTS: each field the hints set.
struct ReadHints {
    QString text;
    QSize size, minimum, maximum, increment, base;
};

inline ReadHints readHints(WId window) {
    ReadHints h;
    XDesk::tool({"xprop", "-id", QString::number(window), "WM_NORMAL_HINTS"}, &h.text);
    const auto field = [&](const char* name) {
        const QRegularExpression re(QLatin1String(name) + QStringLiteral(": (-?\\d+) by (-?\\d+)"));
        const QRegularExpressionMatch m = re.match(h.text);
        return m.hasMatch() ? QSize(m.captured(1).toInt(), m.captured(2).toInt()) : QSize();
    };
    h.size = field("specified size");
    h.minimum = field("minimum size");
    h.maximum = field("maximum size");
    h.increment = field("resize increment");
    h.base = field("base size");
    return h;
}

// The innermost item of that name: a settings card may carry its control's
// name as well as the control.
inline QQuickItem* named(QQuickWindow* window, const QString& name) {
    const QList<QQuickItem*> found = window->findChildren<QQuickItem*>(name);
    for (QQuickItem* candidate : found)
        if (std::none_of(found.begin(), found.end(), [&](QQuickItem* other) {
                return other != candidate && candidate->isAncestorOf(other);
            }))
            return candidate;
    return nullptr;
}

// An item's rectangle on the X screen, in device pixels.
inline QRect onScreen(QQuickItem* item) {
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QPointF global = item->window()->mapToGlobal(scene.topLeft());
    const qreal ratio = item->window()->devicePixelRatio();
    return QRectF(global * ratio, scene.size() * ratio).toAlignedRect();
}

// What read() answers once it has held still; invalid when it kept
// changing or never became valid.
template <typename Value>
Value settled(const std::function<Value()>& read, const std::function<bool(const Value&)>& valid) {
    Value last{};
    bool seen = false;
    QElapsedTimer still;
    still.start();
    const bool held = XDesk::spinUntil([&] {
        const Value now = read();
        if (!seen || now != last || !valid(now)) {
            last = now;
            seen = true;
            still.restart();
            return false;
        }
        return still.elapsed() >= KStillMs;
    });
    return held ? last : Value{};
}

inline QRect settled(const std::function<QRect()>& read) {
    return settled<QRect>(read, [](const QRect& r) { return r.isValid(); });
}

// Moves the pointer there (xdotool's --sync would wait for good for a
// pointer that is there already).
inline bool pointerTo(const QPoint& at) {
    const QString x = QString::number(at.x()), y = QString::number(at.y());
    QString where;
    XDesk::tool({"xdotool", "getmouselocation"}, &where);
    if (where.startsWith(QStringLiteral("x:%1 y:%2 ").arg(x, y))) return true;
    return XDesk::tool({"xdotool", "mousemove", "--sync", x, y}) == 0;
}

// Clicks the item the moment the pointer arrives, from a pointer at rest
// at a point of the screen.
inline bool click(QQuickItem* item, const QPoint& from) {
    return item && item->isVisible() && pointerTo(from) && XDesk::clickOnArrival(onScreen(item).center());
}

// Scrolls a scroller (a Flickable) until the item lies whole in its view.
inline bool reveal(QQuickItem* scroller, QQuickItem* item) {
    const QRectF view = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
    const QRectF place = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const qreal y = scroller->property("contentY").toReal();
    if (place.bottom() > view.bottom()) scroller->setProperty("contentY", y + place.bottom() - view.bottom());
    if (place.top() < view.top()) scroller->setProperty("contentY", y - (view.top() - place.top()));
    return XDesk::spinUntil([&] {
        const QRectF now = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        return view.contains(now);
    });
}

inline QString text(const QRect& r) {
    return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

// The names of the Advanced window's parts under a skin.
struct AdvancedNames {
    const char* skin;
    const char* scroller;
    const char* setting;  // a check box or switch on the copy's crosshair
    const char* cancel;
    const char* apply;
    const char* port;  // the port field, when it is outside the scrolled part
};

inline const AdvancedNames KAdvanced[] = {
    {"mac", "advanced.scroller", "advanced.crosshair", "advanced.cancel", "advanced.apply", "advanced.port"},
    {"winui", "adv.scroller", "adv.crosshair", "adv.cancel", "adv.apply", nullptr},
};

}  // namespace WindowChecks
