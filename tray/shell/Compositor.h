#pragma once
// Whether the desktop composes windows now, so that a window's transparent
// pixels show what lies behind it.
//
// On macOS the window server always composes. On an X screen a compositing
// manager does it, and only while it runs: it owns the selection
// "_NET_WM_CM_S<screen>". Without one the X server shows a window's pixels
// as they are, and a transparent pixel comes out black. The watch asks the
// server who owns that selection once, then follows the owner through
// XFixes' selection events on a connection of its own, so a compositor that
// starts or stops later is noticed at once. Anywhere else (Qt's offscreen
// platform, no display) it answers composed, as on macOS.
//
// Threads: main thread. The first call of instance() needs the application
// object; the watch lives as long as the process.

#include <QObject>
#include <QString>

class QSocketNotifier;
struct _XDisplay;

class CompositorWatch : public QObject {
    Q_OBJECT
public:
    static CompositorWatch& instance();
    ~CompositorWatch() override;

    // The desktop composes windows now.
    bool composited() const { return mComposited; }
    // Whether a selection is watched (an X screen), and its name.
    bool watching() const { return mDisplay != nullptr; }
    QString selectionName() const { return mSelectionName; }
    // The "gfx" line that says who composes: "compositor window=0x..." or
    // "no compositor: nobody owns _NET_WM_CM_S0".
    QString describe() const;

signals:
    // Emitted on every change of composited().
    void compositedChanged(bool composited);

private:
    CompositorWatch();
    void readEvents();
    void update();

    _XDisplay* mDisplay = nullptr;
    unsigned long mSelection = 0;
    unsigned long mOwner = 0;
    int mFixesEventBase = 0;
    QSocketNotifier* mNotifier = nullptr;
    QString mSelectionName;
    bool mComposited = true;
};
