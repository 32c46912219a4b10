/*
 * Paints the panel that a window's content stands on: one rounded shape filled with the material,
 * then the scrim, then the hairline. install() makes the item a child of the window's content item
 * and of() searches for it there, so no separate record of backdrops is kept. The setters ask for
 * a repaint only when a value really changes, and paint() works from those values and the item's
 * size, which follow() keeps equal to the parent's.
 */
#include "tray/shell/MaterialBackdrop.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

namespace {

// The dark menu material without its blur: a neutral dark grey, mostly
// opaque where the desktop shows through so the strip's words stay
// readable over any desktop, and fully opaque where it cannot.
const QColor KMaterial(0x2a, 0x2a, 0x2c);
constexpr double KTranslucentAlpha = 0.86;
// The panel's hairline in the dark appearance.
const QColor KHairline(255, 255, 255, 31);

}  // namespace

// The parent must not be null: it is connected to here and read by follow(), which gives the item
// its first size.
MaterialBackdrop::MaterialBackdrop(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setObjectName(QStringLiteral("statusMaterialBackdrop"));
    setZ(-1);
    setAntialiasing(true);
    // The corners outside the rounded path are never painted, so the item must not claim to cover
    // its whole rectangle.
    setOpaquePainting(false);
    connect(parent, &QQuickItem::widthChanged, this, &MaterialBackdrop::follow);
    connect(parent, &QQuickItem::heightChanged, this, &MaterialBackdrop::follow);
    follow();
}

MaterialBackdrop* MaterialBackdrop::of(QQuickWindow* window) {
    if (!window) return nullptr;
    // Only direct children count, so a backdrop nested deeper in the content is not taken for the
    // window's own.
    return window->contentItem()->findChild<MaterialBackdrop*>(QString(), Qt::FindDirectChildrenOnly);
}

MaterialBackdrop* MaterialBackdrop::install(QQuickWindow* window) {
    if (!window) return nullptr;
    if (MaterialBackdrop* existing = of(window)) return existing;
    return new MaterialBackdrop(window->contentItem());
}

void MaterialBackdrop::follow() {
    setSize(parentItem()->size());
}

void MaterialBackdrop::setCornerRadius(double radius) {
    if (radius == mRadius) return;
    mRadius = radius;
    update();
}

void MaterialBackdrop::setScrim(double top, double bottom) {
    if (top == mScrimTop && bottom == mScrimBottom) return;
    mScrimTop = top;
    mScrimBottom = bottom;
    update();
}

void MaterialBackdrop::setTranslucent(bool translucent) {
    if (translucent == mTranslucent) return;
    mTranslucent = translucent;
    update();
}

QColor MaterialBackdrop::material() const {
    QColor c = KMaterial;
    c.setAlphaF(mTranslucent ? KTranslucentAlpha : 1.0);
    return c;
}

void MaterialBackdrop::paint(QPainter* painter) {
    const QRectF box(0, 0, width(), height());
    if (box.isEmpty()) return;
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath panel;
    panel.addRoundedRect(box, mRadius, mRadius);
    painter->fillPath(panel, material());
    if (mScrimTop > 0 || mScrimBottom > 0) {
        QLinearGradient scrim(0, 0, 0, box.height());
        // Alphas from 0 to 1 become 0 to 255: a scrim from 0.32 to 0.54 is drawn from 82 to 138.
        scrim.setColorAt(0, QColor(0, 0, 0, qRound(mScrimTop * 255)));
        scrim.setColorAt(1, QColor(0, 0, 0, qRound(mScrimBottom * 255)));
        painter->fillPath(panel, scrim);
    }
    painter->setPen(QPen(KHairline, 1));
    painter->setBrush(Qt::NoBrush);
    // A pen 1 wide is centred on its path, so the outline is inset by 0.5 to stay whole inside the
    // item. The radius shrinks by the same half to keep the arcs concentric (10 gives 9.5), and
    // never falls below 0.
    const double inner = qMax(0.0, mRadius - 0.5);
    painter->drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), inner, inner);
}
