#pragma once
// The parts a translucent window really draws, for a desktop that cannot
// show through its transparent pixels.
//
// A window whose transparent pixels show the desktop (it has an alpha
// channel and the desktop composes windows) shows whole. Otherwise every
// transparent pixel would come out black, so only the parts the window
// draws show, as its bounding shape, and the desktop stays visible around
// them. The parts are rectangles in window coordinates with corners rounded
// by a radius: a QML window declares them as the properties "drawnRects"
// (a list of maps with the keys "x", "y", "w" and "h", as clickable
// rectangles are given) and "drawnRadius" (a number), and follow() keeps
// the shape in step with them; set() gives them from C++. An empty list
// shows nothing. The shape follows the desktop whenever a compositor starts
// or stops, and is put back when the native window is made anew or moves to
// a screen of another device pixel ratio.
//
// Only X windows are shaped; on macOS every window is composed.
//
// Threads: main thread.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QRegion>

class QWindow;

class DrawnParts : public QObject {
    Q_OBJECT
public:
    // The window shows the desktop through its transparent pixels now.
    static bool showsDesktopThrough(QWindow* window);
    // Follows the window's "drawnRects" and "drawnRadius" properties, when
    // it has them. Once per window; later calls change nothing.
    static void follow(QWindow* window);
    // The parts of a window without those properties.
    static void set(QWindow* window, const QList<QRectF>& rects, double radius);
    // The parts last applied to the window; false when it has none.
    static bool partsOf(QWindow* window, QList<QRectF>* rects, double* radius);
    // The device pixels the parts cover at a device pixel ratio (the parts
    // and their corner radius in logical pixels, as QML gives them): each
    // part scaled by the ratio, grown outwards to whole pixels when square,
    // its corners rounded by the scaled radius otherwise.
    static QRegion deviceRegion(const QList<QRectF>& rects, double radius, double ratio);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void reread();
    void apply();

private:
    explicit DrawnParts(QWindow* window);
    static DrawnParts* of(QWindow* window);

    QPointer<QWindow> mWindow;
    QList<QRectF> mRects;
    double mRadius = 0;
    // The parts have been given to the X server once.
    bool mApplied = false;
};
