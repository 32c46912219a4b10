#pragma once
// Whether the desktop composes windows now, so that a window's transparent
// pixels show what lies behind it.
//
// On macOS the window server always composes. On an X screen a compositing
// manager does it, and only while it runs: it owns the selection
// "_NET_WM_CM_S<screen>", which the watch follows (SelectionWatch), so a
// compositor that starts or stops later is noticed at once. Anywhere else
// (Qt's offscreen platform, no display) it answers composed, as on macOS.
//
// Threads: main thread. The first call of instance() needs the application
// object; the watch lives as long as the process.

#include <QObject>
#include <QString>

class SelectionWatch;

class CompositorWatch : public QObject {
    Q_OBJECT
public:
    static CompositorWatch& instance();

    // The desktop composes windows now.
    bool composited() const { return mComposited; }
    // Whether a selection is watched (an X screen), and its name.
    bool watching() const;
    QString selectionName() const;
    // The "gfx" line that says who composes: "compositor window=0x..." or
    // "no compositor: nobody owns _NET_WM_CM_S0".
    QString describe() const;

signals:
    // Emitted on every change of composited().
    void compositedChanged(bool composited);

private:
    CompositorWatch();

    SelectionWatch* mWatch = nullptr;
    bool mComposited = true;
};
