#pragma once
// An X desktop (Xvfb with a window manager, openbox unless told) whose
// device pixel ratio is not 1, for the tray's HiDPI tests. HIDPI_TEST_SCALE
// chooses how, as a person's desktop would: "xft192" puts "Xft.dpi: 192" in
// the X resources (Qt reads a ratio of 2 from it), "1.5" and "2" set
// QT_SCALE_FACTOR; anything else, or nothing, is a ratio of 1. The screen
// measures `logical` in Qt's logical pixels, so the X server's screen is
// that times the ratio.
#include "XDesk.h"

#include <QPointF>
#include <QRegion>
#include <QSize>
#include <QString>
#include <QWindow>

namespace ScaledDesk {

struct Scale {
    QString name;      // "1", "xft192", "1.5" or "2"
    double ratio = 1;  // device pixels per logical pixel
    bool xft = false;  // through the X resources rather than QT_SCALE_FACTOR
};

inline Scale fromEnvironment() {
    const QString name = qEnvironmentVariable("HIDPI_TEST_SCALE");
    if (name == QLatin1String("xft192")) return {name, 2, true};
    if (name == QLatin1String("1.5") || name == QLatin1String("2")) return {name, name.toDouble(), false};
    return {QStringLiteral("1"), 1, false};
}

// Starts the desktop before the application object exists and sets what
// makes Qt take the ratio; false with the reason in *error.
inline bool start(XDesk::Desktop& desktop, const QSize& logical, const Scale& scale,
                  std::initializer_list<const char*> tools, QString* error,
                  XDesk::Manager manager = XDesk::Manager::Openbox) {
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    if (!desktop.start(qRound(logical.width() * scale.ratio), qRound(logical.height() * scale.ratio), tools,
                       manager)) {
        *error = desktop.error;
        return false;
    }
    if (scale.xft) {
        const QString resources = TrayTest::root().path() + QStringLiteral("/Xresources");
        TrayTest::writeFile(resources, "Xft.dpi: 192\n");
        if (XDesk::tool({"xrdb", "-merge", resources}) != 0) {
            *error = QStringLiteral("xrdb did not take Xft.dpi");
            return false;
        }
    } else if (scale.ratio != 1) {
        qputenv("QT_SCALE_FACTOR", scale.name.toLatin1());
    }
    return true;
}

// Where a point of a window (logical, window coordinates) lies on the X
// screen, in device pixels: the screen starts at the origin in both.
inline QPoint onScreen(QWindow* window, const QPointF& local) {
    const QPointF global = window->mapToGlobal(local);
    return (global * window->devicePixelRatio()).toPoint();
}

// A rectangle of Qt's global logical coordinates on the X screen: every
// device pixel it covers.
inline QRect onScreen(const QRectF& global, double ratio) {
    return QRectF(global.topLeft() * ratio, global.size() * ratio).toAlignedRect();
}

// Whether the region holds every pixel of the rectangle (QRegion::contains
// answers whether they overlap).
inline bool covers(const QRegion& region, const QRect& rect) {
    return (QRegion(rect) - region).isEmpty();
}

}  // namespace ScaledDesk
