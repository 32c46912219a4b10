// The Guide's baked light (see GuideArt.h). Every picture is premultiplied
// light on transparency, drawn with radial gradients so the overlay needs no
// blur to show a soft glow; the lens-flare ghosts are thin warm rings round
// a faint tinted disc, each with its own tint along the flare's chain.
#include "tray/skins/art/GuideArt.h"

#include <QImage>
#include <QPainter>
#include <QRadialGradient>

#include <array>

namespace {

struct Stop {
    double at;
    QColor colour;
};

// A square of side pixels filled with a radial gradient centred in it.
QImage radial(int side, std::initializer_list<Stop> stops, double focusX = 0.5, double focusY = 0.5) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(side / 2.0, side / 2.0);
    QRadialGradient gradient(centre, side / 2.0, QPointF(side * focusX, side * focusY));
    for (const Stop& s : stops)
        gradient.setColorAt(s.at, s.colour);
    painter.fillRect(image.rect(), gradient);
    return image;
}

QColor rgba(int r, int g, int b, double a) {
    return QColor(r, g, b, int(a * 255 + 0.5));
}

// The ember: a white-hot centre going through yellow and orange to nothing.
QImage ember() {
    return radial(240, {{0.0, rgba(255, 255, 240, 1.0)},
                        {0.05, rgba(255, 244, 190, 0.95)},
                        {0.12, rgba(255, 210, 110, 0.75)},
                        {0.25, rgba(255, 150, 40, 0.40)},
                        {0.45, rgba(230, 90, 10, 0.15)},
                        {0.7, rgba(160, 50, 5, 0.05)},
                        {1.0, rgba(120, 30, 0, 0.0)}});
}

// The dew drop's wide warm halo.
QImage dewGlow() {
    return radial(240, {{0.0, rgba(255, 236, 190, 0.80)},
                        {0.18, rgba(255, 200, 120, 0.45)},
                        {0.4, rgba(255, 150, 60, 0.18)},
                        {0.7, rgba(220, 100, 30, 0.05)},
                        {1.0, rgba(200, 80, 20, 0.0)}});
}

// The dew drop's core: a small bright bead, its highlight a little up and
// to the left as if lit from above.
QImage dewCore() {
    QImage image = radial(240,
                          {{0.0, rgba(255, 255, 255, 1.0)},
                           {0.06, rgba(255, 252, 235, 0.95)},
                           {0.14, rgba(255, 225, 160, 0.55)},
                           {0.3, rgba(255, 170, 80, 0.12)},
                           {1.0, rgba(255, 140, 40, 0.0)}},
                          0.47, 0.46);
    return image;
}

// A droplet: a small bead of light with a rim brighter than its middle, a
// specular dot and a faint halo, in the tint given; the bead fills the
// middle third so the sprite reads as a drop, not a bubble.
QImage droplet(const QColor& tint) {
    const int side = 64;
    const auto tinted = [&tint](double a) { return rgba(tint.red(), tint.green(), tint.blue(), a); };
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QRadialGradient halo(QPointF(32, 32), 30);
    halo.setColorAt(0.0, tinted(0.30));
    halo.setColorAt(0.3, tinted(0.16));
    halo.setColorAt(0.6, tinted(0.04));
    halo.setColorAt(1.0, tinted(0.0));
    painter.fillRect(image.rect(), halo);
    QRadialGradient bead(QPointF(32, 32), 10);
    bead.setColorAt(0.0, tinted(0.45));
    bead.setColorAt(0.65, tinted(0.70));
    bead.setColorAt(0.85, rgba(255, 252, 240, 0.90));
    bead.setColorAt(1.0, tinted(0.0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(bead);
    painter.drawEllipse(QPointF(32, 32), 10, 10);
    QRadialGradient spark(QPointF(29, 28.5), 4);
    spark.setColorAt(0.0, rgba(255, 255, 255, 1.0));
    spark.setColorAt(1.0, rgba(255, 255, 255, 0.0));
    painter.setBrush(spark);
    painter.drawEllipse(QPointF(29, 28.5), 4, 4);
    return image;
}

// An iris ghost: a faint disc with a thin rim, tinted along the chain from
// amber to a cool teal so the chain reads as a lens's dispersion.
QImage ghost(int index) {
    static const std::array<QColor, 7> KTints = {
        QColor(255, 170, 70),  QColor(255, 200, 110), QColor(240, 225, 150), QColor(190, 230, 170),
        QColor(140, 210, 200), QColor(120, 170, 230), QColor(200, 140, 220)};
    const QColor t = KTints[size_t(index)];
    const double inner = 0.62 + 0.03 * index;
    return radial(128, {{0.0, rgba(t.red(), t.green(), t.blue(), 0.10)},
                        {inner, rgba(t.red(), t.green(), t.blue(), 0.16)},
                        {inner + 0.12, rgba(t.red(), t.green(), t.blue(), 0.55)},
                        {inner + 0.17, rgba(t.red(), t.green(), t.blue(), 0.20)},
                        {1.0, rgba(t.red(), t.green(), t.blue(), 0.0)}});
}

}  // namespace

bool drawGuideArt(const QString& folder) {
    const QString base = folder + QStringLiteral("/guide-");
    bool ok = ember().save(base + QStringLiteral("ember.png"));
    ok &= dewGlow().save(base + QStringLiteral("dew-glow.png"));
    ok &= dewCore().save(base + QStringLiteral("dew-core.png"));
    ok &= droplet(QColor(170, 215, 255)).save(base + QStringLiteral("droplet-cool.png"));
    ok &= droplet(QColor(255, 240, 215)).save(base + QStringLiteral("droplet-neutral.png"));
    ok &= droplet(QColor(255, 185, 90)).save(base + QStringLiteral("droplet-warm.png"));
    for (int i = 0; i < 7; ++i)
        ok &= ghost(i).save(base + QStringLiteral("flare-ghost-%1.png").arg(i));
    return ok;
}
