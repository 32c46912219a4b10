/*
 * Works out on which side of a screen the shell leaves its largest gap, and which rectangle is
 * left for windows. The pure functions work on two rectangles; the screen versions fetch these
 * from WorkArea and pass them on. Both share one test of whether the reported area can be used.
 */
#include "tray/model/TrayPlacement.h"

#include "tray/shell/DevicePixels.h"
#include "tray/shell/WorkArea.h"

#include <QScreen>
#include <qpa/qplatformscreen.h>

#include <algorithm>

namespace TrayPlacement {

namespace {

// A work area the system reported sensibly: not inverted, on its screen.
bool usable(const QRect& geometry, const QRect& available) {
    return !available.isEmpty() && geometry.contains(available);
}

}  // namespace

int edgeOf(const QRect& geometry, const QRect& available) {
    // On a 1920x1080 screen with 25 pixels taken at the top and 70 at the bottom, the gaps are 25
    // and 70, so the result is 8; without the lower one it is 1.
    if (!usable(geometry, available)) return 8;
    const int top = available.top() - geometry.top();
    const int bottom = geometry.bottom() - available.bottom();
    const int left = available.left() - geometry.left();
    const int right = geometry.right() - available.right();
    const int m = std::max({top, bottom, left, right});
    if (m <= 0 || m == bottom) return 8;
    if (m == top) return 1;
    if (m == left) return 2;
    return 4;
}

QRect roomOf(const QRect& geometry, const QRect& available, int edge) {
    if (usable(geometry, available)) return available;
    const int w =
        available.width() > 0 && available.width() <= geometry.width() ? available.width() : geometry.width();
    const int h = available.height() > 0 && available.height() <= geometry.height() ? available.height()
                                                                                    : geometry.height();
    // QRect::right() and bottom() are the last pixel inside, hence the + 1. A height of 875 on a
    // 900-pixel screen starts at 899 - 875 + 1 = 25.
    if (edge == 2) return QRect(geometry.right() - w + 1, geometry.top(), w, h);
    if (edge == 1) return QRect(geometry.left(), geometry.bottom() - h + 1, w, h);
    return QRect(geometry.left(), geometry.top(), w, h);
}

int edgeOn(QScreen* screen) {
    return screen ? edgeOf(WorkArea::screenLogical(screen), WorkArea::logical(screen)) : 8;
}

QRect roomOn(QScreen* screen, int edge) {
    return screen ? roomOf(WorkArea::screenLogical(screen), WorkArea::logical(screen), edge) : QRect();
}

QRect deviceRoomOn(QScreen* screen, int edge) {
    const QRect room = roomOn(screen, edge);
    if (!screen || !screen->handle()) return room;
    if (room == WorkArea::logical(screen)) return WorkArea::pixels(screen);
    const double ratio = DevicePixels::nativeRatio(screen);
    // Only the offset within the screen is scaled; the screen's origin comes from its own pixel
    // position.
    const QPointF from = QPointF(room.topLeft() - WorkArea::screenLogical(screen).topLeft()) * ratio;
    return QRectF(QPointF(WorkArea::screenPixels(screen).topLeft()) + from, QSizeF(room.size()) * ratio)
        .toAlignedRect();
}

}  // namespace TrayPlacement
