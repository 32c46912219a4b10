/*
 * Mirrors the ownership of one X selection into a flag: the constructor reads the owner once, then
 * a lambda updates the flag and emits a signal only when it flips.
 */
#include "tray/shell/Compositor.h"

#include "tray/shell/Diag.h"
#include "tray/shell/SelectionWatch.h"

#include <QGuiApplication>

CompositorWatch& CompositorWatch::instance() {
    static CompositorWatch* watch = new CompositorWatch;
    return *watch;
}

CompositorWatch::CompositorWatch() {
    // Returning here leaves mWatch null and mComposited true, so the other methods test the
    // pointer first.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    mWatch = new SelectionWatch(QStringLiteral("_NET_WM_CM_S"), SelectionWatch::NewOwners::AtOnce, this);
    // A failed watch keeps its non-null pointer, so watching() must ask the object too.
    if (!mWatch->watching()) {
        Diag::warn("gfx") << mWatch->failure() + QStringLiteral("; taking the desktop as composed");
        return;
    }
    mComposited = mWatch->owner() != 0;
    connect(mWatch, &SelectionWatch::ownerChanged, this, [this](unsigned long owner) {
        const bool composited = owner != 0;
        // One non-zero owner replacing another changes nothing here and emits no signal.
        if (composited == mComposited) return;
        mComposited = composited;
        Diag::info("gfx") << describe();
        emit compositedChanged(composited);
    });
}

bool CompositorWatch::watching() const {
    return mWatch && mWatch->watching();
}

QString CompositorWatch::selectionName() const {
    return mWatch ? mWatch->selectionName() : QString();
}

QString CompositorWatch::describe() const {
    if (!watching()) return QStringLiteral("windows are always composed here");
    if (mWatch->owner() == 0) return QStringLiteral("no compositor: nobody owns %1").arg(selectionName());
    return QStringLiteral("compositor window=0x%1 owns %2").arg(mWatch->owner(), 0, 16).arg(selectionName());
}
