/*
 * Cuts an X window down to the rectangles it draws while the desktop cannot show through it. Each
 * window handled here gets one DrawnParts as a direct child, which is how the static methods find
 * it again and why it goes with the window. Rectangles and radius come in through set() or, after
 * follow(), through reread() on each property change; both store them and call apply(). apply()
 * also runs on its own when the compositor, the screen or the native surface changes, so it works
 * from the stored values alone.
 */
#include "tray/shell/DrawnParts.h"

#include "tray/shell/Compositor.h"
#include "tray/shell/XWindows.h"

#include <QEvent>
#include <QMetaProperty>
#include <QPainterPath>
#include <QPlatformSurfaceEvent>
#include <QRegion>
#include <QTimer>
#include <QVariantMap>
#include <QWindow>

namespace {

// A missing or non-numeric key reads as 0, so an entry without "w" or "h" becomes an empty
// rectangle, which deviceRegion() skips.
QList<QRectF> parse(const QVariant& value) {
    QList<QRectF> out;
    for (const QVariant& v : value.toList()) {
        const QVariantMap m = v.toMap();
        out.append(QRectF(m.value(QStringLiteral("x")).toDouble(), m.value(QStringLiteral("y")).toDouble(),
                          m.value(QStringLiteral("w")).toDouble(), m.value(QStringLiteral("h")).toDouble()));
    }
    return out;
}

}  // namespace

QRegion DrawnParts::deviceRegion(const QList<QRectF>& rects, double radius, double ratio) {
    QRegion region;
    for (const QRectF& part : rects) {
        if (part.width() <= 0 || part.height() <= 0) continue;
        const QRectF r(part.x() * ratio, part.y() * ratio, part.width() * ratio, part.height() * ratio);
        if (radius <= 0) {
            // At ratio 1.5, a part with x 10.5 and width 20 spans 15.75 to 45.75 and becomes
            // pixels 15 up to 46, a width of 31.
            region += r.toAlignedRect();
            continue;
        }
        QPainterPath path;
        path.addRoundedRect(r, radius * ratio, radius * ratio);
        region += QRegion(path.toFillPolygon().toPolygon(), Qt::WindingFill);
    }
    return region;
}

bool DrawnParts::showsDesktopThrough(QWindow* window) {
    if (!window || !window->requestedFormat().hasAlpha()) return false;
    return CompositorWatch::instance().composited();
}

DrawnParts::DrawnParts(QWindow* window) : QObject(window), mWindow(window) {
    window->installEventFilter(this);
    connect(&CompositorWatch::instance(), &CompositorWatch::compositedChanged, this, &DrawnParts::apply);
    // Another screen may have another device pixel ratio.
    connect(window, &QWindow::screenChanged, this, &DrawnParts::apply);
}

DrawnParts* DrawnParts::of(QWindow* window) {
    if (!window) return nullptr;
    if (auto* parts = window->findChild<DrawnParts*>(QString(), Qt::FindDirectChildrenOnly)) return parts;
    return new DrawnParts(window);
}

void DrawnParts::follow(QWindow* window) {
    // An existing child means the window is already followed or was given its parts by set();
    // connecting again would run reread() several times per change.
    if (!window || window->findChild<DrawnParts*>(QString(), Qt::FindDirectChildrenOnly)) return;
    DrawnParts* parts = of(window);
    const QMetaObject* meta = window->metaObject();
    // The window's properties are known only by name at run time, so the connection is made from
    // meta-methods. reread() must therefore stay a slot without parameters, or this lookup finds
    // nothing.
    const QMetaMethod reread = parts->metaObject()->method(parts->metaObject()->indexOfSlot("reread()"));
    for (const char* name : {"drawnRects", "drawnRadius"}) {
        const int index = meta->indexOfProperty(name);
        // A property without a notify signal is read just once, by the call below.
        if (index >= 0 && meta->property(index).hasNotifySignal())
            connect(window, meta->property(index).notifySignal(), parts, reread);
    }
    parts->reread();
}

void DrawnParts::set(QWindow* window, const QList<QRectF>& rects, double radius) {
    DrawnParts* parts = of(window);
    // Equal parts are skipped only after apply() has got through once; until then a repeated call
    // tries again.
    if (!parts || (parts->mApplied && parts->mRects == rects && parts->mRadius == radius)) return;
    parts->mRects = rects;
    parts->mRadius = radius;
    parts->apply();
}

bool DrawnParts::partsOf(QWindow* window, QList<QRectF>* rects, double* radius) {
    const auto* parts =
        window ? window->findChild<DrawnParts*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    // The caller's rects and radius are left untouched in this case.
    if (!parts) return false;
    *rects = parts->mRects;
    *radius = parts->mRadius;
    return true;
}

void DrawnParts::reread() {
    if (!mWindow || mWindow->metaObject()->indexOfProperty("drawnRects") < 0) return;
    const QList<QRectF> rects = parse(mWindow->property("drawnRects"));
    const double radius = mWindow->property("drawnRadius").toDouble();
    // The first parts are applied whatever they are: a window that draws
    // nothing yet (an empty list) must show nothing, not its whole
    // rectangle, when it is first mapped.
    if (mApplied && rects == mRects && radius == mRadius) return;
    mRects = rects;
    mRadius = radius;
    apply();
}

void DrawnParts::apply() {
    if (!mWindow || !XWindows::available()) return;
    mApplied = true;
    if (showsDesktopThrough(mWindow))
        XWindows::unshape(mWindow);
    else
        XWindows::setShownRegion(mWindow, deviceRegion(mRects, mRadius, mWindow->devicePixelRatio()));
}

// Waits for the native surface to be made, then applies the shape from the event loop, once the
// current event has been dealt with. Returning false lets the window handle the event as well.
bool DrawnParts::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mWindow && event->type() == QEvent::PlatformSurface &&
        static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceCreated)
        QTimer::singleShot(0, this, &DrawnParts::apply);
    return false;
}
