#pragma once
// The system's material behind a window's content, as the panel or menu
// that hosts the window on macOS draws it: the dark menu material
// (translucent where the desktop shows through the window, opaque
// elsewhere), an optional scrim (a vertical black gradient, alpha
// `scrimTop` at the top edge to `scrimBottom` at the bottom edge) and the
// hairline, all inside rounded corners.
//
// The item sits at the bottom of the window's content item (below the QML
// content), fills it and follows its size. The material has no blur here:
// what a compositor shows through it is the desktop as it is.
//
// Threads: main thread (the scene graph calls paint() through Qt, with the
// item's state fixed for the frame).

#include <QColor>
#include <QQuickPaintedItem>

class QQuickWindow;

class MaterialBackdrop : public QQuickPaintedItem {
    Q_OBJECT
public:
    // Puts a backdrop under the window's content; the existing one when the
    // window has one already.
    static MaterialBackdrop* install(QQuickWindow* window);
    // The window's backdrop, or null.
    static MaterialBackdrop* of(QQuickWindow* window);

    void setCornerRadius(double radius);
    double cornerRadius() const { return mRadius; }
    // No scrim while both are 0.
    void setScrim(double top, double bottom);
    double scrimTop() const { return mScrimTop; }
    double scrimBottom() const { return mScrimBottom; }
    // Translucent material (the desktop shows through) or opaque.
    void setTranslucent(bool translucent);
    bool translucent() const { return mTranslucent; }
    // The material's colour as drawn (alpha included).
    QColor material() const;

    void paint(QPainter* painter) override;

private:
    explicit MaterialBackdrop(QQuickItem* parent);
    void follow();

    double mRadius = 0;
    double mScrimTop = 0;
    double mScrimBottom = 0;
    bool mTranslucent = true;
};
