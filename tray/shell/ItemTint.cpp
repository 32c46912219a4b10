#include "tray/shell/ItemTint.h"

#include "tray/shell/XWindows.h"

#include <QGuiApplication>
#include <QPainter>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cmath>
#include <string>

namespace ItemTint {

namespace {

// sRGB component to linear light.
double linear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

Display* display() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return native ? native->display() : nullptr;
}

// The component of a pixel under a channel mask, scaled to 0..255.
int channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1))
        ++shift;
    const unsigned long max = mask >> shift;
    return int(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

double luminance(const QColor& colour) {
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor forBackground(const QColor& background) {
    const QColor dark = QColor::fromRgba(KDark), light = QColor::fromRgba(KLight);
    return contrast(dark, background) >= contrast(light, background) ? dark : light;
}

QColor backgroundOf(QList<QRgb> samples) {
    if (samples.isEmpty()) return QColor();
    const auto middle = samples.begin() + samples.size() / 2;
    std::nth_element(samples.begin(), middle, samples.end(), [](QRgb a, QRgb b) {
        return luminance(QColor::fromRgb(a)) < luminance(QColor::fromRgb(b));
    });
    return QColor::fromRgb(*middle);
}

QPixmap tinted(const QPixmap& image, const QColor& colour) {
    if (image.isNull() || !colour.isValid()) return image;
    QPixmap out = image;
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(), out.size()), colour);
    return out;
}

QColor hostForeground() {
    Display* d = display();
    if (!d) return QColor();
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
    const Window owner = XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False));
    if (!owner) return QColor();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Twelve values: the foreground's red, green and blue, then the error,
    // warning and success colours; each 0..65535.
    const int read = XGetWindowProperty(d, owner, XInternAtom(d, "_NET_SYSTEM_TRAY_COLORS", False), 0, 12,
                                        False, XA_CARDINAL, &type, &format, &count, &after, &data);
    QColor colour;
    if (read == Success && type == XA_CARDINAL && format == 32 && count >= 3 && data) {
        const long* v = reinterpret_cast<const long*>(data);
        const auto component = [](long c) { return int(std::clamp(c, 0L, 65535L) >> 8); };
        colour = QColor(component(v[0]), component(v[1]), component(v[2]));
    }
    if (data) XFree(data);
    return colour;
}

QList<QRgb> panelAround(QWindow* item, int margin, const QSize& imagePixels) {
    Display* d = display();
    QList<QRgb> samples;
    if (!d || XWindows::mapState(item) != IsViewable) return samples;
    const QRect own = XWindows::rootGeometry(item);
    // The holder: the window the tray host embedded the item in. An item
    // that is its own top-level window stands on no panel.
    const Window holder = XWindows::topLevelHolderWindow(item);
    XWindowAttributes held;
    if (!own.isValid() || !holder || !XGetWindowAttributes(d, holder, &held) || held.map_state != IsViewable)
        return samples;
    const int border = held.border_width;
    const QRect outer(held.x, held.y, held.width + 2 * border, held.height + 2 * border);
    if (outer == own) return samples;
    XWindowAttributes screen;
    if (!XGetWindowAttributes(d, held.root, &screen)) return samples;
    const QRect area = own.adjusted(-margin, -margin, margin, margin)
                           .intersected(outer)
                           .intersected(QRect(0, 0, screen.width, screen.height));
    if (area.isEmpty()) return samples;
    // Only the panel's own pixels count. Where the server keeps the
    // holder's picture (under a compositing manager) it shows them whatever
    // stands over it; otherwise a picture taken while a window stands over
    // the area (the setup wizard's panel over the tray host's, another
    // program's window) would show that window's colour.
    const bool ownPicture = XWindows::holderKeepsOwnPicture(item);
    if (!ownPicture && XWindows::coveredAbove(item, area)) return samples;
    // Qt draws the icon centred in its window.
    const QSize drawn = imagePixels.boundedTo(own.size());
    const QRect picture(
        own.topLeft() + QPoint((own.width() - drawn.width()) / 2, (own.height() - drawn.height()) / 2),
        drawn);
    // The holder's contents, its children drawn in (its own picture where
    // the server keeps one, not the composed screen, which may still show
    // a window that has just gone). The origin of the holder's coordinates
    // lies inside its border.
    XImage* image = XGetImage(d, holder, area.x() - held.x - border, area.y() - held.y - border,
                              unsigned(area.width()), unsigned(area.height()), AllPlanes, ZPixmap);
    if (!image) return samples;
    // A window that came over while the picture was taken spoils it.
    if (ownPicture || !XWindows::coveredAbove(item, area)) {
        samples.reserve(area.width() * area.height());
        for (int row = 0; row < area.height(); ++row)
            for (int col = 0; col < area.width(); ++col) {
                if (picture.contains(area.x() + col, area.y() + row)) continue;
                const unsigned long pixel = XGetPixel(image, col, row);
                samples.append(qRgb(channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                                    channel(pixel, image->blue_mask)));
            }
    }
    XDestroyImage(image);
    return samples;
}

}  // namespace ItemTint
