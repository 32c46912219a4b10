/*
 * Runs one tool window as a flyout beside the shell's edge, near the tray icon when that can be
 * located. attach() has to supply the window before open() does anything; toggle() then chooses
 * between open() and close(). Content sizes arrive as wanted values and become applied ones either
 * at once or through a short settle timer that ends in place(). The screen and edge picked by
 * place() are shared by the geometry helpers and kept while the window stays visible.
 */
#include "tray/model/TrayPopup.h"

#include "tray/model/TrayPlacement.h"
#include "tray/shell/Diag.h"
#include "tray/shell/UiTrace.h"
#include "tray/skins/GfxProbe.h"

#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace {

constexpr const char* KTag = "popup";

// "W x H at X,Y" as the log lines write a rectangle.
QString sizeAt(const QRect& r) {
    return QStringLiteral("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

// Takes the edge numbers of TrayPlacement; anything other than 1, 2 or 4 reads as bottom, the same
// fallback edgeOf() uses.
const char* edgeName(int edge) {
    switch (edge) {
        case 1:
            return "top";
        case 2:
            return "left";
        case 4:
            return "right";
        default:
            return "bottom";
    }
}

}  // namespace

TrayPopup::TrayPopup(QObject* parent) : QObject(parent), mForegroundTimer(this), mSettleTimer(this) {
    mForegroundTimer.setInterval(KForegroundMs);
    connect(&mForegroundTimer, &QTimer::timeout, this, &TrayPopup::checkForeground);
    // Being single-shot and restarted by each start(), this timer folds a burst of size or display
    // changes into one placement after the last of them.
    mSettleTimer.setSingleShot(true);
    mSettleTimer.setInterval(KSettleMs);
    connect(&mSettleTimer, &QTimer::timeout, this, &TrayPopup::settle);
}

// The pointer is already null when the window was destroyed first, because the handler in attach()
// clears it.
TrayPopup::~TrayPopup() {
    if (mWindow) mWindow->removeEventFilter(this);
}

const char* TrayPopup::reasonName(Reason reason) {
    switch (reason) {
        case IconClick:
            return "icon-click";
        case SecondInstance:
            return "second-instance";
        case AppRequest:
            return "app-request";
        case LostForeground:
            return "lost-foreground";
        case OtherWindow:
            return "other-window";
        default:
            return "shutdown";
    }
}

// Uses the supplied clock when there is one, otherwise wall time in milliseconds. Opening, closing
// and the reopen guard must all read time here so that their differences make sense.
qint64 TrayPopup::now() const {
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

// Only stops its own polling once the window is gone or hidden, for example when something other
// than close() hid it. It does not close the popup.
void TrayPopup::checkForeground() {
    if (!mWindow || !mWindow->isVisible()) mForegroundTimer.stop();
}

// Turns the wanted size into the applied one and clears the pending mark before place(), which
// sizes the window from the applied values. Without a window or a wanted size nothing changes.
void TrayPopup::settle() {
    if (!mWindow || mWantedW <= 0 || mWantedH <= 0) return;
    mAppliedW = mWantedW;
    mAppliedH = mWantedH;
    mResizePending = false;
    place();
}

void TrayPopup::attach(QWindow* window) {
    // One window for the life of the controller.
    if (!window || mWindow) return;
    mWindow = window;
    Qt::WindowFlags flags = Qt::Tool | Qt::WindowStaysOnTopHint;
    // The frameless hint is added only when the system does not draw the frame itself.
    if (!SystemFrame::systemDraws()) flags |= Qt::FramelessWindowHint;
    window->setFlags(flags);
    window->hide();
    window->installEventFilter(this);
    // Drops whatever refers to the dead window: the pointer, the watched screen with its
    // connections, and the polling. As mWindow is null again, attach() would accept another window
    // afterwards.
    connect(window, &QObject::destroyed, this, [this] {
        mWindow = nullptr;
        mWatchedScreen = nullptr;
        for (const QMetaObject::Connection& c : std::as_const(mScreenConnections))
            disconnect(c);
        mScreenConnections.clear();
        mForegroundTimer.stop();
    });
    connect(window, &QWindow::screenChanged, this, [this] {
        // The connections move to the new screen before the change is reported, so later changes
        // of that screen are already being heard.
        watchScreen();
        onDisplayChanged("moved to another display");
    });
    watchScreen();
    Diag::info(KTag) << QStringLiteral("attached");
}

void TrayPopup::watchScreen() {
    QScreen* screen = mWindow ? mWindow->screen() : nullptr;
    // Returning for the same screen avoids connecting its signals twice. For a new one the old
    // connections are removed first, or a change on a display the window has left would still
    // schedule a placement.
    if (screen == mWatchedScreen) return;
    for (const QMetaObject::Connection& c : std::as_const(mScreenConnections))
        disconnect(c);
    mScreenConnections.clear();
    mWatchedScreen = screen;
    if (!screen) return;
    mScreenConnections << connect(screen, &QScreen::logicalDotsPerInchChanged, this, [this] {
        onDisplayChanged("the display's scaling changed");
    }) << connect(screen, &QScreen::physicalDotsPerInchChanged, this, [this] {
        onDisplayChanged("the display's physical DPI changed");
    }) << connect(screen, &QScreen::geometryChanged, this, [this] {
        onDisplayChanged("the display's geometry changed");
    }) << connect(screen, &QScreen::availableGeometryChanged, this, [this] {
        onDisplayChanged("the work area changed");
    });
}

void TrayPopup::onDisplayChanged(const char* why) {
    if (!mWindow) return;
    Diag::info(KTag) << QStringLiteral("display changed (%1): dpr %2, window %3x%4, content wants %5x%6")
                            .arg(QLatin1String(why))
                            .arg(mWindow->devicePixelRatio())
                            .arg(mWindow->width())
                            .arg(mWindow->height())
                            .arg(mWantedW)
                            .arg(mWantedH);
    UiTrace::act(QStringLiteral("popup"), "display-changed", QString::fromLatin1(why));
    // Before the content has given a size there is nothing to apply again. Otherwise the pending
    // mark makes sizeIsRight() false until settle() runs, even if the numbers are equal, because
    // the placement may be outdated although the size is not.
    if (mWantedW > 0 && mWantedH > 0) {
        mResizePending = true;
        mSettleTimer.start();
    }
}

void TrayPopup::setContentSize(int w, int h) {
    if (w < 1 || h < 1) return;
    mWantedW = w;
    mWantedH = h;
    // The first size of a hidden window is applied immediately, so that open() can place it
    // correctly. If 300x400 came first, a later 300x500 only becomes the wanted size and waits for
    // the settle timer. A size that is already right starts nothing.
    if ((mWindow && mWindow->isVisible()) || mAppliedW > 0 || mAppliedH > 0) {
        if (!sizeIsRight()) mSettleTimer.start();
        return;
    }
    mAppliedW = w;
    mAppliedH = h;
    if (mWindow) mWindow->resize(w, h);
}

bool TrayPopup::sizeIsRight() const {
    return mWindow && !mResizePending && mAppliedW == mWantedW && mAppliedH == mWantedH &&
           mWindow->size() == QSize(mWantedW, mWantedH);
}

// The icon decides the screen when it reports a valid rectangle whose centre lies on one. Failing
// that, the window's own screen is used, then the primary one; the edge is always that of the
// chosen screen.
std::pair<QScreen*, int> TrayPopup::findCorner() const {
    if (iconRect) {
        const QRect icon = iconRect();
        if (icon.isValid()) {
            if (QScreen* screen = QGuiApplication::screenAt(icon.center()))
                return {screen, TrayPlacement::edgeOn(screen)};
        }
    }
    QScreen* screen = mWindow ? mWindow->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    return {screen, TrayPlacement::edgeOn(screen)};
}

QRect TrayPopup::room() const {
    return mScreen ? TrayPlacement::roomOn(mScreen, mEdge) : QRect();
}

// The part of the screen between the room and the shell's edge, over the full length of that edge.
// For a 1920x1080 screen whose room starts at y 25 with edge 1, it covers rows 0 to 24. Without a
// gap the corners cross and the rectangle is empty, which anchor() checks.
QRect TrayPopup::shellStrip() const {
    if (!mScreen) return QRect();
    const QRect g = mScreen->geometry();
    const QRect r = room();
    switch (mEdge) {
        case 4:
            return QRect(QPoint(r.right() + 1, g.top()), QPoint(g.right(), g.bottom()));
        case 2:
            return QRect(QPoint(g.left(), g.top()), QPoint(r.left() - 1, g.bottom()));
        case 1:
            return QRect(QPoint(g.left(), g.top()), QPoint(g.right(), r.top() - 1));
        default:
            return QRect(QPoint(g.left(), r.bottom() + 1), QPoint(g.right(), g.bottom()));
    }
}

QRect TrayPopup::anchor() const {
    if (!mScreen || !iconRect) return QRect();
    const QRect icon = iconRect();
    if (!icon.isValid()) return QRect();
    const QRect strip = shellStrip();
    // An icon outside the strip does not guide the placement, and an empty rectangle says so. When
    // there is no strip to compare with, the icon is accepted as it is.
    return strip.isEmpty() || icon.intersects(strip) ? icon : QRect();
}

void TrayPopup::place() {
    if (!mWindow) return;
    // A visible popup keeps its screen and edge, so a resize does not make it jump elsewhere. A
    // hidden one, or one whose screen was removed, chooses again.
    const bool keep = mWindow->isVisible() && mScreen && QGuiApplication::screens().contains(mScreen.data());
    if (!keep) {
        const auto [screen, edge] = findCorner();
        mScreen = screen;
        mEdge = edge;
    }
    if (!mScreen) return;
    const int w = mAppliedW > 0 ? mAppliedW : mWindow->width();
    const int h = mAppliedH > 0 ? mAppliedH : mWindow->height();
    const QRect r = room();
    const int m = TrayPlacement::margin();
    const QRect icon = anchor();
    int x = 0;
    int y = 0;
    // A left shell puts the window at the bottom left, a top shell at the top right, the others at
    // the bottom right. With a room of 1920x1055 at 0,25, a 300x400 window, margin 15 and edge 1,
    // x is 1919 - 300 - 15 + 1 = 1605 and y is 40.
    if (mEdge == 2) {
        x = r.left() + m;
        y = r.bottom() - m - h + 1;
    } else {
        x = r.right() - w - m + 1;
        y = mEdge == 1 ? r.top() + m : r.bottom() - m - h + 1;
    }
    // Never past the icon's far side.
    if (icon.isValid()) {
        // In the same example an icon ending at x 1523 pulls the window left to 1523 - 300 + 1 =
        // 1224, so both end on the same column. For shells at the sides the bottoms are aligned
        // instead.
        if (mEdge == 8 || mEdge == 1)
            x = std::min(x, icon.right() - w + 1);
        else
            y = std::min(y, icon.bottom() - h + 1);
    }
    // std::clamp requires its lower bound not to exceed the upper one, which fails when the window
    // is larger than the room. Such a window starts at the room's left or top and runs over on the
    // far side.
    x = w > r.width() ? r.left() : std::clamp(x, r.left(), r.right() - w + 1);
    y = h > r.height() ? r.top() : std::clamp(y, r.top(), r.bottom() - h + 1);
    const QRect target(x, y, w, h);
    if (mWindow->geometry() != target) mWindow->setGeometry(target);
}

void TrayPopup::open(Reason reason) {
    const QString why = QString::fromLatin1(reasonName(reason));
    if (!mWindow) {
        Diag::warn(KTag) << QStringLiteral("open refused (%1): no window yet").arg(why);
        return;
    }
    if (mInTransition) {
        Diag::warn(KTag) << QStringLiteral("open refused (%1): re-entrant").arg(why);
        return;
    }
    if (mWindow->isVisible()) {
        Diag::trace(KTag) << QStringLiteral("open ignored (%1): already open").arg(why);
        return;
    }
    UiTrace::act(QStringLiteral("popup"), "open", why);
    // While this is set, open() refuses calls that arrive from inside placing or showing the
    // window. It is cleared before openChanged, so a listener may open or close again.
    mInTransition = true;
    mOpenedAt = now();
    // Cleared before show(), so an exposure from an earlier opening does not count for this one
    // and the new one is not lost.
    mExposed = false;
    place();
    // Read after place(), because anchor() and room() depend on the screen and edge it has just
    // chosen.
    const QRect icon = anchor();
    const QRect r = room();
    const QRect at = mWindow->geometry();
    const QRect screen = mScreen ? mScreen->geometry() : QRect();
    const QRect available = mScreen ? mScreen->availableGeometry() : QRect();
    Diag::info(KTag) << QStringLiteral(
                            "open (%1): %2 taskbar, icon %3, at %4,%5 %6x%7; screen %8x%9 at %10,%11, "
                            "room %12, dpr %13")
                            .arg(why, QLatin1String(edgeName(mEdge)),
                                 icon.isValid() ? QStringLiteral("anchored") : QStringLiteral("not on it"))
                            .arg(at.x())
                            .arg(at.y())
                            .arg(at.width())
                            .arg(at.height())
                            .arg(screen.width())
                            .arg(screen.height())
                            .arg(screen.x())
                            .arg(screen.y())
                            .arg(sizeAt(r))
                            .arg(mWindow->devicePixelRatio());
    if (!icon.isValid() && iconRect)
        Diag::info(KTag) << QStringLiteral("  the icon was not used: it reports %1 and the taskbar is %2")
                                .arg(sizeAt(iconRect()), sizeAt(shellStrip()));
    if (mScreen && r != available)
        Diag::warn(KTag)
            << QStringLiteral(
                   "the work area Qt reported was not on its own screen: %1 on a screen of %2x%3 "
                   "- using %4 instead")
                   .arg(sizeAt(available))
                   .arg(screen.width())
                   .arg(screen.height())
                   .arg(sizeAt(r));
    mWindow->show();
    mWindow->raise();
    mWindow->requestActivate();
    mInTransition = false;
    emit openChanged(true);
    mForegroundTimer.start();
}

void TrayPopup::close(Reason reason) {
    // Stopped ahead of the visibility test, so the polling also ends when the window was already
    // hidden.
    mForegroundTimer.stop();
    const QString why = QString::fromLatin1(reasonName(reason));
    if (!mWindow || !mWindow->isVisible()) {
        Diag::trace(KTag) << QStringLiteral("close ignored (%1): not open").arg(why);
        return;
    }
    UiTrace::act(QStringLiteral("popup"), "close", why);
    mInTransition = true;
    // The time is noted only when the window was really open; ignored calls do not extend the
    // reopen guard.
    mClosedAt = now();
    mWindow->hide();
    mInTransition = false;
    emit openChanged(false);
}

void TrayPopup::toggle(Reason reason) {
    if (isOpen()) {
        close(reason);
        return;
    }
    // If a click on the icon first closes the popup through the loss of focus and then arrives
    // here, the window is already hidden, and without the guard it would open again at once. A
    // close time of 0 means it has not been closed yet, so opening is allowed.
    const qint64 elapsed = now() - mClosedAt;
    if (mClosedAt == 0 || elapsed >= KReopenGuardMs) {
        open(reason);
        return;
    }
    Diag::info(KTag) << QStringLiteral("toggle refused (%1): closed %2ms ago, inside the %3ms reopen guard")
                            .arg(QLatin1String(reasonName(reason)))
                            .arg(elapsed)
                            .arg(KReopenGuardMs);
}

bool TrayPopup::isOpen() const {
    return mWindow && mWindow->isVisible();
}

// Needs both an exposure since the last open() and the minimum time, so a window that is shown but
// not yet drawn does not count as settled.
bool TrayPopup::settled() const {
    return mExposed && now() - mOpenedAt >= KSettledAfterMs;
}

bool TrayPopup::eventFilter(QObject* watched, QEvent* event) {
    // Expose events also arrive when a window stops being visible, so the window's current state
    // is checked as well. The event is only observed; it goes on to the base class.
    if (watched == mWindow && event->type() == QEvent::Expose && mWindow->isExposed()) mExposed = true;
    return QObject::eventFilter(watched, event);
}
