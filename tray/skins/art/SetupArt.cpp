// The setup wizard's baked pictures (see SetupArt.h). The panel is dark
// lacquer: a deep warm black with a slow vertical sheen and a faint amber
// bloom low on its inner edge, opaque over the right half of the 760-wide
// window and clear over the left half. The exit light is an upward streak
// of amber light drawn window-wide on a 380 x 450 canvas (the wizard
// stretches it to 760 x 900); its back glows are the same light spread
// wider and brighter for each quarter of the swell. Everything is drawn
// with gradients, so the output is deterministic.
#include "tray/skins/art/SetupArt.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>

namespace {

constexpr int KWindowWidth = 760;
constexpr int KPanelWidth = 380;
constexpr int KBackgroundHeights[] = {700, 875, 1055, 1415};
constexpr int KSwooshWidth = 380;
constexpr int KSwooshHeight = 450;
constexpr int KSwellSamples[] = {25, 50, 75, 100};

QColor rgba(int r, int g, int b, double a) {
    return QColor(r, g, b, int(a * 255 + 0.5));
}

// The panel for a window of the given height: the left half clear, the
// right half lacquer with a soft edge where it meets the desktop.
QImage background(int height) {
    QImage image(KWindowWidth, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF panel(KWindowWidth - KPanelWidth, 0, KPanelWidth, height);

    // Lacquer: a vertical sheen from warm umber at the top to near black.
    QLinearGradient base(panel.topLeft(), panel.bottomLeft());
    base.setColorAt(0.0, rgba(30, 21, 16, 1.0));
    base.setColorAt(0.35, rgba(20, 14, 11, 1.0));
    base.setColorAt(1.0, rgba(11, 8, 7, 1.0));
    painter.fillRect(panel, base);

    // A slanted highlight across the upper third, as if lit from above.
    QLinearGradient sheen(panel.topLeft(), QPointF(panel.right(), panel.top() + height * 0.45));
    sheen.setColorAt(0.0, rgba(255, 220, 170, 0.0));
    sheen.setColorAt(0.45, rgba(255, 220, 170, 0.045));
    sheen.setColorAt(1.0, rgba(255, 220, 170, 0.0));
    painter.fillRect(panel, sheen);

    // An amber bloom low on the inner edge.
    const QPointF bloomCentre(panel.left() + 40, height * 0.82);
    QRadialGradient bloom(bloomCentre, KPanelWidth * 0.9);
    bloom.setColorAt(0.0, rgba(212, 130, 10, 0.16));
    bloom.setColorAt(0.5, rgba(212, 130, 10, 0.05));
    bloom.setColorAt(1.0, rgba(212, 130, 10, 0.0));
    painter.fillRect(panel, bloom);

    // The panel's edge: a short shadow falling onto the desktop side.
    QLinearGradient edge(QPointF(panel.left() - 24, 0), panel.topLeft());
    edge.setColorAt(0.0, rgba(0, 0, 0, 0.0));
    edge.setColorAt(1.0, rgba(0, 0, 0, 0.35));
    painter.fillRect(QRectF(panel.left() - 24, 0, 24, height), edge);
    return image;
}

// The exit light at one strength: an ellipse of light, tall and narrow,
// with a hot core; spread widens it and strength brightens it.
QImage swoosh(double spread, double strength, bool core) {
    QImage image(KSwooshWidth, KSwooshHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(KSwooshWidth / 2.0, KSwooshHeight / 2.0);
    // A radial gradient squeezed vertically into a wide band.
    painter.translate(centre);
    painter.scale(1.0, 0.42 + 0.2 * spread);
    const double radius = KSwooshWidth * (0.42 + 0.3 * spread);
    QRadialGradient glow(QPointF(0, 0), radius);
    glow.setColorAt(0.0, rgba(255, 214, 140, 0.85 * strength));
    glow.setColorAt(0.25, rgba(240, 160, 40, 0.55 * strength));
    glow.setColorAt(0.6, rgba(212, 110, 10, 0.18 * strength));
    glow.setColorAt(1.0, rgba(180, 70, 0, 0.0));
    painter.fillRect(QRectF(-radius, -radius, 2 * radius, 2 * radius), glow);
    painter.resetTransform();
    if (core) {
        // The streak: a thin bright arc across the middle.
        QPainterPath arc;
        arc.moveTo(0, centre.y() + 40);
        arc.quadTo(centre.x(), centre.y() - 50, KSwooshWidth, centre.y() + 40);
        for (int pass = 0; pass < 4; ++pass) {
            const double width = 18.0 - pass * 4.5;
            const double alpha = 0.12 + pass * 0.2;
            painter.setPen(QPen(rgba(255, 226 + pass * 7, 170 + pass * 20, alpha), width, Qt::SolidLine,
                                Qt::RoundCap, Qt::RoundJoin));
            painter.drawPath(arc);
        }
    }
    return image;
}

// The flourish above the cards: a hairline that swells into a small
// diamond in the middle, amber fading out to both ends.
QImage flourish(int scale) {
    const int w = 120 * scale;
    const int h = 11 * scale;
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fade(0, 0, w, 0);
    fade.setColorAt(0.0, rgba(212, 130, 10, 0.0));
    fade.setColorAt(0.5, rgba(232, 160, 32, 0.9));
    fade.setColorAt(1.0, rgba(212, 130, 10, 0.0));
    const double mid = h / 2.0;
    painter.fillRect(QRectF(0, mid - 0.5 * scale, w, 1.0 * scale), fade);
    QPainterPath diamond;
    const double r = 4.0 * scale;
    diamond.moveTo(w / 2.0, mid - r);
    diamond.lineTo(w / 2.0 + r, mid);
    diamond.lineTo(w / 2.0, mid + r);
    diamond.lineTo(w / 2.0 - r, mid);
    diamond.closeSubpath();
    painter.fillPath(diamond, rgba(232, 160, 32, 0.95));
    return image;
}

}  // namespace

bool drawSetupArt(const QString& folder) {
    const QString base = folder + QLatin1Char('/');
    bool ok = true;
    for (int height : KBackgroundHeights)
        ok &= background(height).save(base + QStringLiteral("setup-bg-%1.png").arg(height));
    ok &= swoosh(0.0, 1.0, true).save(base + QStringLiteral("setup-swoosh-main.png"));
    for (int swell : KSwellSamples) {
        const double s = swell / 100.0;
        ok &= swoosh(s, 0.35 + 0.65 * s, false)
                  .save(base + QStringLiteral("setup-swoosh-back-%1.png").arg(swell));
    }
    ok &= flourish(1).save(base + QStringLiteral("ic_flourish.png"));
    ok &= flourish(2).save(base + QStringLiteral("ic_flourish@2x.png"));
    return ok;
}
