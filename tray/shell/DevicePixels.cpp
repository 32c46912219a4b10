/*
 * Divides a device rectangle's edges by the screen's ratio, rounding near edges up and far edges
 * down; the QScreen overload supplies the ratio and both origins.
 */
#include "tray/shell/DevicePixels.h"

#include <QScreen>
#include <qpa/qplatformscreen.h>

#include <algorithm>
#include <cmath>

namespace DevicePixels {

QRect logicalInside(const QRect& devicePixels, double ratio, const QPoint& nativeOrigin,
                    const QPoint& logicalOrigin) {
    if (devicePixels.isEmpty() || !(ratio > 0)) return QRect();
    // A quotient that should be whole may come out a hair beside it.
    constexpr double KWhole = 1e-6;
    const double spare = ratio == std::floor(ratio) ? 0 : 1;
    const QPoint from = devicePixels.topLeft() - nativeOrigin;
    // At ratio 1.5 with zero origins, x 100 and width 1000 give left ceil(66.67) = 67 and right
    // floor(1099 / 1.5) = 732, so width 665.
    const int left = int(std::ceil(from.x() / ratio - KWhole));
    const int top = int(std::ceil(from.y() / ratio - KWhole));
    const int right = int(std::floor((from.x() + devicePixels.width() - spare) / ratio + KWhole));
    const int bottom = int(std::floor((from.y() + devicePixels.height() - spare) / ratio + KWhole));
    // A sliver can put right before left: x 1 and width 1 at ratio 1.5 give left 1 and right 0,
    // clamped to width 0.
    return QRect(logicalOrigin.x() + left, logicalOrigin.y() + top, std::max(0, right - left),
                 std::max(0, bottom - top));
}

QRect logicalInside(QScreen* screen, const QRect& devicePixels) {
    if (!screen || !screen->handle()) return devicePixels;
    return logicalInside(devicePixels, nativeRatio(screen), screen->handle()->geometry().topLeft(),
                         screen->geometry().topLeft());
}

double nativeRatio(QScreen* screen) {
    if (!screen || !screen->handle() || !(screen->handle()->devicePixelRatio() > 0)) return 1;
    return screen->devicePixelRatio() / screen->handle()->devicePixelRatio();
}

}  // namespace DevicePixels
