#pragma once
// What lies behind a status banner's strip, as the banner's panel draws it:
// the menu material (dark, translucent where the desktop shows through the
// window, opaque elsewhere), the scrim (a vertical black gradient, alpha
// `scrimTop` at the top edge to `scrimBottom` at the bottom edge) and the
// panel's hairline, all inside the panel's rounded corners.
//
// The item sits at the bottom of the banner window's content item (below
// the QML strip), fills it and follows its size. The desktop's material has
// no blur here: what a compositor shows through it is the desktop as it is.
//
// Threads: main thread (the scene graph's render thread only calls paint()
// through Qt, with the item's state fixed for the frame).

#include <QColor>
#include <QQuickPaintedItem>

class QQuickWindow;

class BannerBackdrop : public QQuickPaintedItem {
    Q_OBJECT
public:
    // The panel's corner radius, in points.
    static constexpr double KCornerRadius = 10;

    // Puts a backdrop under the window's content; the existing one when the
    // window has one already.
    static BannerBackdrop* install(QQuickWindow* window);
    // The window's backdrop, or null.
    static BannerBackdrop* of(QQuickWindow* window);

    void setScrim(double top, double bottom);
    // Translucent material (the desktop shows through) or opaque.
    void setTranslucent(bool translucent);
    bool translucent() const { return mTranslucent; }
    double scrimTop() const { return mScrimTop; }
    double scrimBottom() const { return mScrimBottom; }
    // The material's colour as drawn (alpha included).
    QColor material() const;

    void paint(QPainter* painter) override;

private:
    explicit BannerBackdrop(QQuickItem* parent);
    void follow();

    double mScrimTop = 0;
    double mScrimBottom = 0;
    bool mTranslucent = true;
};
