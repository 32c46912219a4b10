// Window styling, the click-through overlays and placement (see
// NativeHelper.h).
#include "platform/shell/Desktop.h"
#include "platform/sys/System.h"
#include "tray/shell/DevicePixels.h"
#include "tray/shell/Diag.h"
#include "tray/shell/DrawnParts.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/SizeHints.h"
#include "tray/shell/WorkArea.h"
#include "tray/shell/XWindows.h"
#include "tray/skins/Skin.h"

#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMargins>
#include <QMetaObject>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWindow>
#include <qpa/qplatformscreen.h>
#include <qpa/qplatformwindow.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace NativeHelper {

namespace {

constexpr int KOverlayTickMs = 250;
constexpr int KSuspectMargin = 5;

struct Overlay {
    QPointer<QWindow> window;
    QList<HitRect> rects;
    QTimer* timer = nullptr;
    // Runs the overlay's hit test with the pointer at a global position.
    void (*hitTest)(const QPoint& pointer) = nullptr;
    // What the hit test last said: the pointer is over none of the
    // rectangles, so a click there goes to what lies below.
    bool passthrough = true;
    // The overlay takes the keyboard focus as it is shown and when a click
    // lands on it (see giveFocus).
    bool takesFocus = false;
    // Shown and not yet exposed: the focus follows the first exposure.
    bool focusOnExpose = false;
    // The focus may be taken back once from nobody after each of those.
    bool mayRetake = false;
};

void setupHitTestAt(const QPoint& pointer);

Overlay& debugOverlay() {
    static Overlay o;
    return o;
}
Overlay& setupOverlay() {
    static Overlay o;
    return o;
}
Overlay& guideOverlay() {
    static Overlay o;
    return o;
}

QScreen* firstScreen() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    return screens.isEmpty() ? nullptr : screens.first();
}

QScreen* screenUnderPointer() {
    const QPoint p = QCursor::pos();
    if (QScreen* screen = WorkArea::screenAt(p)) return screen;
    return QGuiApplication::primaryScreen();
}

QList<QRectF> asRects(const QList<HitRect>& rects) {
    QList<QRectF> out;
    out.reserve(rects.size());
    for (const HitRect& r : rects)
        out.append(QRectF(r.x, r.y, r.w, r.h));
    return out;
}

// Where an overlay takes the mouse. On X the window's input shape is the
// union of its clickable rectangles, so the server itself sends a click to
// the overlay or to what lies below, exactly and with no pointer polling;
// Qt's transparent-for-input flag is never used there (Qt keeps its own idea
// of the input shape, and changing window flags on a mapped X window maps it
// anew). Elsewhere the hit test's answer sets that flag.
void applyInput(Overlay& overlay) {
    if (!overlay.window) return;
    if (XWindows::available())
        XWindows::setInputRects(overlay.window, asRects(overlay.rects));
    else
        overlay.window->setFlag(Qt::WindowTransparentForInput, overlay.passthrough);
}

// The overlay takes the keyboard focus. On X at the server's current time,
// once its window is viewable: a manager that parked the focus on a window
// of its own meanwhile (as it does when the menu the Debug window was opened
// from goes) does not outrank it. The focus may be taken back once, should
// the manager park it after all.
void giveFocus(Overlay& overlay) {
    if (!overlay.window) return;
    overlay.mayRetake = true;
    if (!XWindows::available())
        overlay.window->requestActivate();
    else if (overlay.window->isExposed())
        XWindows::takeFocus(overlay.window);
    else
        overlay.focusOnExpose = true;
}

// Another window of the tray's is up that the window manager hands the
// focus to (the menu, the Advanced window, a dialog).
bool otherFocusWindowUp(const QWindow* overlay) {
    for (const QWindow* w : QGuiApplication::topLevelWindows())
        if (w != overlay && w->isVisible() &&
            !(w->flags() & (Qt::BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus)) &&
            w->type() != Qt::ToolTip && w->type() != Qt::Popup)
            return true;
    return false;
}

// The focus has left the overlay: taken back when it went to nobody while
// the overlay shows, once after each time it was given, unless another
// window of the tray's is up (the focus passing through nobody on its way
// there stays on its way).
void focusLost(Overlay& overlay) {
    if (!overlay.window || !overlay.window->isVisible() || !overlay.mayRetake) return;
    if (otherFocusWindowUp(overlay.window) || !XWindows::focusIsNobodys()) return;
    overlay.mayRetake = false;
    XWindows::takeFocus(overlay.window);
}

// Puts an overlay's input shape back when its native window is made anew or
// moves to a screen of another device pixel ratio (the shape is in device
// pixels), and runs its hit test on every mouse event the overlay receives.
class SurfaceWatch : public QObject {
public:
    explicit SurfaceWatch(Overlay& overlay, QWindow* window) : QObject(window), mOverlay(overlay) {
        connect(window, &QWindow::screenChanged, this, [this] { applyInput(mOverlay); });
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != mOverlay.window) return false;
        switch (event->type()) {
            case QEvent::PlatformSurface:
                if (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                    QPlatformSurfaceEvent::SurfaceCreated)
                    QTimer::singleShot(0, this, [this] { applyInput(mOverlay); });
                break;
            case QEvent::Show:
                if (mOverlay.takesFocus) giveFocus(mOverlay);
                break;
            case QEvent::Expose:
                if (mOverlay.focusOnExpose && mOverlay.window->isExposed()) {
                    mOverlay.focusOnExpose = false;
                    XWindows::takeFocus(mOverlay.window);
                }
                break;
            case QEvent::Hide:
                mOverlay.focusOnExpose = false;
                mOverlay.mayRetake = false;
                break;
            case QEvent::MouseButtonPress:
                // A click reaches the overlay only inside its rectangles.
                if (mOverlay.takesFocus && !mOverlay.window->isActive()) giveFocus(mOverlay);
                if (mOverlay.hitTest)
                    mOverlay.hitTest(static_cast<QSinglePointEvent*>(event)->globalPosition().toPoint());
                break;
            case QEvent::Enter:
            case QEvent::MouseMove:
            case QEvent::MouseButtonRelease:
                if (mOverlay.hitTest)
                    mOverlay.hitTest(static_cast<QSinglePointEvent*>(event)->globalPosition().toPoint());
                break;
            case QEvent::Leave:
                if (mOverlay.hitTest) mOverlay.hitTest(QCursor::pos());
                break;
            default:
                break;
        }
        return false;
    }

private:
    Overlay& mOverlay;
};

void restartTimer(Overlay& overlay, std::function<void()> tick) {
    delete overlay.timer;
    overlay.timer = new QTimer(qApp);
    overlay.timer->setInterval(KOverlayTickMs);
    QObject::connect(overlay.timer, &QTimer::timeout, qApp, std::move(tick));
    overlay.timer->start();
}

// The hit test against the pointer now; true when its answer changed. On X
// the answer only feeds the log and setupPassthrough(): the input shape
// already routes every click.
bool runHitTest(Overlay& overlay, const QPoint& p, QPointF* local) {
    if (!overlay.window) return false;
    const QRect frame = overlay.window->geometry();
    bool hit = false;
    QPointF at(-1, -1);
    if (frame.contains(p)) {
        at = QPointF(p - frame.topLeft());
        hit = hitRects(overlay.rects, at.x(), at.y());
    }
    if (local) *local = at;
    const bool passthrough = !hit;
    if (passthrough == overlay.passthrough) return false;
    overlay.passthrough = passthrough;
    if (!XWindows::available()) applyInput(overlay);
    return true;
}

// The screen's work area (clear of the panels) in whole logical pixels that
// stay inside its device pixels; the whole screen where it has none.
QRect workAreaOf(QScreen* screen) {
    QRect area = screen->availableGeometry();
    const QRect pixels = WorkArea::pixels(screen);
    if (screen->handle() && !pixels.isEmpty()) area = DevicePixels::logicalInside(screen, pixels);
    return area.isEmpty() ? WorkArea::screenLogical(screen) : area;
}

// The size a window of the tray's is made for: its designWidth and
// designHeight where its QML gives them, else its size when it was styled.
QSize madeSize(QWindow* window) {
    QSize made = window->property("vyMadeSize").toSize();
    const int wantWidth = window->property("designWidth").toInt();
    const int wantHeight = window->property("designHeight").toInt();
    if (wantWidth > 0) made.setWidth(wantWidth);
    if (wantHeight > 0) made.setHeight(wantHeight);
    return made;
}

// The wizard stands at the right edge of the screen's work area, as tall as
// it and as wide as it is made but no wider: never over a panel (a tray
// host's, with the status item in it), and nothing of it off the screen;
// what does not fit scrolls. In the work area with the screen's own
// logical edges, so that at a fractional ratio the panel reaches the
// screen's last column of pixels, as it reaches its edge.
void setupPlacementOn(QScreen* screen) {
    Overlay& o = setupOverlay();
    if (o.window && screen) {
        QRect a = WorkArea::logical(screen);
        const QRect whole = WorkArea::screenLogical(screen);
        if (a.isEmpty() || !whole.contains(a)) a = whole;
        const int made = madeSize(o.window).width();
        const QSize want(made > 0 ? std::min(made, a.width()) : o.window->width(), a.height());
        if (o.window->size() != want) o.window->resize(want);
        const QPoint at(a.x() + a.width() - o.window->width(), a.y());
        if (o.window->position() != at) o.window->setPosition(at);
    }
    setupHitTest();
}

// The Guide stands in its band beside the status item on the first
// screen (guideBand), placed in one step: the window never stands anywhere
// between, over the item it is about to point at.
void guidePlacement() {
    Overlay& o = guideOverlay();
    QScreen* screen = firstScreen();
    if (!o.window || !screen) return;
    const GuideBand band =
        guideBand(WorkArea::screenLogical(screen), WorkArea::logical(screen), iconGeometry(), itemHolder());
    if (o.window->geometry() != band.rect) o.window->setGeometry(band.rect);
    if (o.window->metaObject()->indexOfProperty("pointsDown") >= 0 &&
        o.window->property("pointsDown").toBool() != band.pointsDown)
        o.window->setProperty("pointsDown", band.pointsDown);
}

// The Debug overlay stands at the top-left corner of the first screen's
// work area, as large as it is made (madeSize) and no larger than the work
// area, so that no panel covers its header and nothing of it lies off the
// screen.
void debugPlacement() {
    Overlay& o = debugOverlay();
    QScreen* screen = firstScreen();
    if (!o.window || !screen) return;
    const QRect area = workAreaOf(screen);
    const QSize made = madeSize(o.window);
    if (made.isEmpty()) return;
    const QRect want(area.x(), area.y(), std::min(made.width(), area.width()),
                     std::min(made.height(), area.height()));
    if (o.window->geometry() != want) o.window->setGeometry(want);
}

// An overlay bypasses the window manager: a manager's frame around it would
// take the clicks that the overlay itself lets through. It starts taking no
// click at all.
void overlayFlags(Overlay& overlay, XWindows::WindowType type) {
    QWindow* window = overlay.window;
    window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                     Qt::BypassWindowManagerHint);
    window->create();
    SizeHints::keepOwnSize(window);
    keepOffTaskList(window, type);
    if (!window->property("vyInputWatched").toBool()) {
        window->setProperty("vyInputWatched", true);
        window->installEventFilter(new SurfaceWatch(overlay, window));
        if (overlay.takesFocus) XWindows::watchFocusLoss(window, [&overlay] { focusLost(overlay); });
    }
    applyInput(overlay);
}

QString rectsText(const QList<HitRect>& rects) {
    QString text;
    for (const HitRect& r : rects)
        text += QStringLiteral(" [%1,%2 %3x%4]").arg(r.x).arg(r.y).arg(r.w).arg(r.h);
    return text;
}

// Writes the states that keep a window out of the task list and the pager
// again before every map: a manager drops a window's states once it is
// withdrawn, and reads them only as it maps the window.
class TaskListWatch : public QObject {
public:
    explicit TaskListWatch(QWindow* window) : QObject(window) { window->installEventFilter(this); }
    static void skip(QWindow* window) {
        XWindows::keepStates(window, {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"});
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched == parent()) skip(static_cast<QWindow*>(watched));
        return false;
    }
};

}  // namespace

void keepOffTaskList(QWindow* window, XWindows::WindowType type) {
    if (!window || !XWindows::available()) return;
    XWindows::setWindowType(window, type);
    if (!window->property("vyOffTaskList").toBool()) {
        window->setProperty("vyOffTaskList", true);
        new TaskListWatch(window);
    }
    TaskListWatch::skip(window);
}

GuideBand guideBand(const QRect& screen, const QRect& workArea, const QRect& item, const QRect& holder) {
    GuideBand out;
    if (!screen.isValid()) return out;
    // A tray host's panel along an edge is the strip the band keeps clear
    // of; of a taller window (a panel down a side) only the item itself.
    QRect anchor = item;
    if (holder.isValid() && holder.contains(item) && holder.height() < screen.height() / 2) anchor = holder;
    const bool known = anchor.isValid() && screen.intersects(anchor);
    // The work area leaves out a strip reserved at an edge (a menu bar, a
    // panel that reserves its place): an item inside it has the band
    // beyond the whole strip.
    const QRect room = workArea.isValid() && screen.contains(workArea) ? workArea : screen;
    out.pointsDown = known && anchor.center().y() > screen.center().y();
    if (out.pointsDown) {
        int bottom = anchor.top();
        if (anchor.bottom() > room.bottom()) bottom = std::min(bottom, room.bottom() + 1);
        bottom = std::clamp(bottom, screen.top() + 1, screen.bottom() + 1);
        const int top = std::max(screen.top(), bottom - KGuideBandHeight);
        out.rect = QRect(screen.x(), top, screen.width(), bottom - top);
    } else {
        int top = room.top();
        if (known)
            top = anchor.top() < room.top() ? std::max(anchor.bottom() + 1, room.top()) : anchor.bottom() + 1;
        top = std::clamp(top, screen.top(), screen.bottom());
        const int bottom = std::min(screen.bottom() + 1, top + KGuideBandHeight);
        out.rect = QRect(screen.x(), top, screen.width(), bottom - top);
    }
    return out;
}

QList<HitRect> parseRects(const QList<QVariant>& rects) {
    QList<HitRect> out;
    for (const QVariant& v : rects) {
        const QVariantMap m = v.toMap();
        out.append({m.value(QStringLiteral("x")).toDouble(), m.value(QStringLiteral("y")).toDouble(),
                    m.value(QStringLiteral("w")).toDouble(), m.value(QStringLiteral("h")).toDouble()});
    }
    return out;
}

bool hitRects(const QList<HitRect>& rects, double px, double py) {
    for (const HitRect& r : rects)
        if (r.x <= px && px <= r.x + r.w && r.y <= py && py <= r.y + r.h) return true;
    return false;
}

void styleAdv(QWindow* window) {
    if (!window) return;
    // A skin that draws its own title bar gets a window without a system
    // frame; otherwise a plain titled window with only a close button.
    const Skin* skin = Skin::active();
    const bool ownCaption = skin && skin->metric().value(QStringLiteral("captionHeight")).toInt() > 0;
    if (ownCaption)
        window->setFlags(Qt::Window | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint);
    else
        window->setFlags(Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    window->setTitle(QString());
    SizeHints::keepOwnSize(window);
}

void showAdv(QWindow* window) {
    if (!window) return;
    if (menuWindow()) hideMenu();
    window->show();
    activate();
    window->raise();
    window->requestActivate();
}

void hideAdv(QWindow* window) {
    if (window) window->hide();
}

namespace {

// Keeps a centred window centred once the window manager has framed it: the
// frame's size is known only after the window is mapped, and a frame that
// was not counted can push the title bar off the screen. When the margins
// differ from those the window was centred with, the window measures its
// room again (its QML function fit(), when it has one) and is centred anew.
class FrameWatch : public QObject {
public:
    explicit FrameWatch(QWindow* window) : QObject(window), mWindow(window) {
        window->installEventFilter(this);
        window->setProperty(KProperty, QVariant::fromValue<QObject*>(this));
    }
    static FrameWatch* of(QWindow* window) {
        if (auto* watch = static_cast<FrameWatch*>(window->property(KProperty).value<QObject*>()))
            return watch;
        return new FrameWatch(window);
    }
    // The frame's margins in device pixels, as the window was centred.
    QMargins used;
    static QMargins margins(QWindow* window) {
        return window->handle() ? window->handle()->frameMargins() : QMargins();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != mWindow || !mWindow->isVisible()) return false;
        const QEvent::Type type = event->type();
        if (type != QEvent::Expose && type != QEvent::Move && type != QEvent::WindowActivate) return false;
        if (margins(mWindow) == used) return false;
        QWindow* window = mWindow;
        QTimer::singleShot(0, window, [window] {
            if (window->metaObject()->indexOfMethod("fit()") >= 0)
                QMetaObject::invokeMethod(window, "fit", Qt::DirectConnection);
            center(window);
        });
        return false;
    }

private:
    static constexpr const char* KProperty = "vyFrameWatch";
    QWindow* mWindow;
};

}  // namespace

// The window's frame (the window with the manager's decoration around it)
// stands in the middle of the work area of the screen under the pointer,
// never above or left of it, so that its title bar stays reachable. Worked
// out in device pixels, where the area and the frame are whole.
void center(QWindow* window) {
    if (!window) return;
    QScreen* screen = screenUnderPointer();
    if (!screen || !screen->handle()) return;
    const QRect a = WorkArea::pixels(screen);
    const QMargins m = FrameWatch::margins(window);
    const QSize size = window->handle()
                           ? window->handle()->geometry().size()
                           : (QSizeF(window->size()) * DevicePixels::nativeRatio(screen)).toSize();
    const int frameWidth = size.width() + m.left() + m.right();
    const int frameHeight = size.height() + m.top() + m.bottom();
    const int x = std::max(a.x(), a.x() + (a.width() - frameWidth) / 2);
    const int y = std::max(a.y(), a.y() + (a.height() - frameHeight) / 2);
    FrameWatch::of(window)->used = m;
    // The first whole logical pixel at or past the client's place.
    const QPoint at = DevicePixels::logicalInside(screen, QRect(x + m.left(), y + m.top(), 1, 1)).topLeft();
    window->setPosition(at);
}

// The alert is a dialog of the tray's own: a message box works out its
// width from its screen's, and on a screen Qt reports as 0x0 (an X screen
// whose outputs have no CRTC) that comes to nothing, and an X window of no
// size is never mapped, so the alert's event loop would wait for an answer
// nobody can give. This one takes half the work area's width, at most 500
// and never less than its words need, is as tall as its content at that
// width, and stands in the middle of the work area: the style's icon, the
// message in bold, the informative text and the buttons, the first the
// default.
int presentAlert(const platform::shell::Alert& alert) {
    QDialog dialog;
    auto* grid = new QGridLayout(&dialog);
    auto* icon = new QLabel;
    QStyle* style = dialog.style();
    const int side = style->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &dialog);
    icon->setPixmap(style
                        ->standardIcon(alert.style == 2   ? QStyle::SP_MessageBoxCritical
                                       : alert.style == 1 ? QStyle::SP_MessageBoxInformation
                                                          : QStyle::SP_MessageBoxWarning,
                                       nullptr, &dialog)
                        .pixmap(side, side));
    grid->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    auto* message = new QLabel(QString::fromStdString(alert.message));
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    auto* informative = new QLabel(QString::fromStdString(alert.informative));
    for (QLabel* label : {message, informative}) {
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    grid->addWidget(message, 0, 1);
    grid->addWidget(informative, 1, 1);
    auto* buttons = new QDialogButtonBox;
    for (const std::string& text : alert.buttons)
        buttons->addButton(QString::fromStdString(text), QDialogButtonBox::AcceptRole);
    if (!buttons->buttons().isEmpty())
        if (auto* first = qobject_cast<QPushButton*>(buttons->buttons().constFirst()))
            first->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    grid->addWidget(buttons, 2, 0, 1, 2);

    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? WorkArea::logical(screen) : QRect();
    const QSize hint = grid->totalSizeHint();
    const int width = std::max(hint.width(), std::min(area.width() / 2, 500));
    const int height = grid->hasHeightForWidth() ? grid->totalHeightForWidth(width) : hint.height();
    dialog.resize(width, std::max(height, grid->totalMinimumSize().height()));
    dialog.winId();
    center(dialog.windowHandle());
    dialog.exec();
    return 0;
}

QVariantMap pushButtonGeometry() {
    QPushButton button(QStringLiteral("Cancel"));
    const QSize fit = button.sizeHint();
    return {{QStringLiteral("major"), platform::sys::productMajorVersion()},
            {QStringLiteral("insetLeft"), 0.0},
            {QStringLiteral("insetRight"), 0.0},
            {QStringLiteral("insetTop"), 0.0},
            {QStringLiteral("insetBottom"), 0.0},
            {QStringLiteral("bezelHeight"), double(fit.height())}};
}

QString frameNote(QWindow*) {
    return QString();
}

void dragWindow(QObject*) {}

void styleDebug(QWindow* window) {
    if (!window) return;
    Overlay& o = debugOverlay();
    o.window = window;
    o.passthrough = true;
    o.hitTest = [](const QPoint& pointer) { runHitTest(debugOverlay(), pointer, nullptr); };
    o.takesFocus = true;
    if (!window->property("vyMadeSize").isValid()) window->setProperty("vyMadeSize", window->size());
    overlayFlags(o, XWindows::WindowType::Utility);
    if (window->isVisible()) giveFocus(o);
    DrawnParts::follow(window);
    debugPlacement();
    restartTimer(o, [] {
        debugPlacement();
        runHitTest(debugOverlay(), QCursor::pos(), nullptr);
    });
}

void setDebugClickableRects(const QList<QVariant>& rects) {
    Overlay& o = debugOverlay();
    const QList<HitRect> parsed = parseRects(rects);
    if (parsed == o.rects) return;
    o.rects = parsed;
    if (XWindows::available()) applyInput(o);
}

void styleSetup(QWindow* window) {
    if (!window) return;
    Overlay& o = setupOverlay();
    o.window = window;
    o.passthrough = true;
    o.hitTest = setupHitTestAt;
    if (!window->property("vyMadeSize").isValid()) window->setProperty("vyMadeSize", window->size());
    overlayFlags(o, XWindows::WindowType::Utility);
    DrawnParts::follow(window);
    setupPlacementOn(firstScreen());
    restartTimer(o, [] { setupPlacementOn(firstScreen()); });
    Diag::info("setup-hit")
        << QStringLiteral("overlay ready rects=0 passthrough=%1").arg(o.passthrough ? 1 : 0);
}

namespace {

void setupHitTestAt(const QPoint& pointer) {
    Overlay& o = setupOverlay();
    QPointF local;
    if (!runHitTest(o, pointer, &local)) return;
    Diag::info("setup-hit") << QStringLiteral(
                                   "transition passthrough=%1 mouse_screen=%2,%3 mouse_qt=%4,%5 rects=%6")
                                   .arg(o.passthrough ? 1 : 0)
                                   .arg(pointer.x())
                                   .arg(pointer.y())
                                   .arg(local.x())
                                   .arg(local.y())
                                   .arg(o.rects.size());
}

}  // namespace

void setupHitTest() {
    setupHitTestAt(QCursor::pos());
}

bool setupPassthrough() {
    return setupOverlay().passthrough;
}

void setSetupClickableRects(const QList<QVariant>& rects) {
    Overlay& o = setupOverlay();
    const QList<HitRect> parsed = parseRects(rects);
    if (parsed == o.rects) return;
    o.rects = parsed;
    if (XWindows::available()) applyInput(o);
    setupHitTest();
    Diag::info("setup-hit") << QStringLiteral("rects=%1 passthrough=%2%3")
                                   .arg(parsed.size())
                                   .arg(o.passthrough ? 1 : 0)
                                   .arg(rectsText(parsed));
}

void reshowSetup() {
    Overlay& o = setupOverlay();
    if (!o.window) return;
    QScreen* screen = screenUnderPointer();
    if (!screen) return;
    setupPlacementOn(screen);
    o.window->show();
    o.window->raise();
    setupHitTest();
}

void styleGuide(QWindow* window) {
    if (!window) return;
    Overlay& o = guideOverlay();
    o.window = window;
    o.rects.clear();
    overlayFlags(o, XWindows::WindowType::Notification);
    DrawnParts::follow(window);
    guidePlacement();
    restartTimer(o, [] { guidePlacement(); });
}

void cleanupGuide() {
    Overlay& o = guideOverlay();
    delete o.timer;
    o.timer = nullptr;
    o.window = nullptr;
}

int iconXInGuide() {
    QWindow* guide = guideOverlay().window;
    const QRect icon = iconGeometry();
    if (!guide || !itemModel().exists || !icon.isValid()) return -1;
    return int(icon.x() + icon.width() * 0.5 - guide->x());
}

bool isIconPositionSuspect() {
    const ItemModel item = itemModel();
    const QRect icon = iconGeometry();
    QScreen* screen = firstScreen();
    // A StatusNotifier host draws the item where it chooses and tells
    // nobody where: its place is unknown, not hidden, once the host has it.
    if (item.exists && item.visible && item.statusNotifier) return !item.registered;
    if (!item.exists || !item.visible || !icon.isValid() || !screen) return true;
    const QRect f = WorkArea::screenLogical(screen);
    return icon.x() < f.x() - KSuspectMargin || icon.x() + icon.width() > f.x() + f.width() + KSuspectMargin;
}

}  // namespace NativeHelper
