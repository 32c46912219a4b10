// The status item and its menu window (see NativeHelper.h).
#include "tray/shell/NativeHelper.h"

#include "platform/power/Power.h"
#include "platform/shell/Desktop.h"
#include "platform/shell/Process.h"
#include "platform/sys/System.h"
#include "platform/world/World.h"
#include "tray/shell/Compositor.h"
#include "tray/shell/DevicePixels.h"
#include "tray/shell/Diag.h"
#include "tray/shell/DrawnParts.h"
#include "tray/shell/InputGrab.h"
#include "tray/shell/ItemTint.h"
#include "tray/shell/MaterialBackdrop.h"
#include "tray/shell/SelectionWatch.h"
#include "tray/shell/SizeHints.h"
#include "tray/shell/StatusNotifier.h"
#include "tray/shell/WorkArea.h"
#include "tray/shell/XWindows.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHoverEvent>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <qpa/qplatformscreen.h>
#include <qpa/qwindowsysteminterface.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace NativeHelper {

namespace {

constexpr int KIconPoints = 18;
constexpr int KFixedItemSide = 24;
// The fixed item's own fill, the background its template image stands on.
constexpr QRgb KFixedItemFill = 0xff202124;
// How far beside the tray icon, in device pixels, the panel's colour is
// read; and how often it is read again: quickly until the host has embedded
// the icon and shown the panel, then seldom (a panel rarely changes colour).
constexpr int KPanelMargin = 6;
constexpr int KTintSearchMs = 250;
constexpr int KTintFollowMs = 2000;
constexpr qreal KDisabledOpacity = 0.35;
constexpr int KMenuMinWidth = 200;
// The system menu's corner radius, in points.
constexpr double KMenuCornerRadius = 6;
// How long an opening waits at most for the window manager to let the
// closed menu's window go (the managers tried take a few milliseconds).
constexpr int KLetGoLimitMs = 500;
// How often, and for how long, an open menu asks again for the pointer
// and the keyboard the server would not give it yet (its window not
// viewable yet, another client's grab not over).
constexpr int KGrabRetryMs = 20;
constexpr int KGrabTries = 50;

// The status item where no tray host runs: a small frameless window at the
// top right of the first screen; a click on it works as a click on the icon.
class FixedItem : public QWidget {
public:
    FixedItem()
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus) {
        setObjectName(QStringLiteral("statusItem"));
        setFixedSize(KFixedItemSide, KFixedItemSide);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect g = WorkArea::screenLogical(screen);
            move(g.x() + g.width() - KFixedItemSide, g.y());
        }
    }
    QPixmap pixmap;
    std::function<void()> clicked;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor::fromRgba(KFixedItemFill));
        if (pixmap.isNull()) return;
        // A disabled item is drawn dimmed, as a disabled status item is.
        if (!isEnabled()) p.setOpacity(KDisabledOpacity);
        const QSizeF points = pixmap.deviceIndependentSize();
        p.drawPixmap(QPointF((width() - points.width()) / 2, (height() - points.height()) / 2), pixmap);
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && clicked) clicked();
    }
};

// Command-comma (Control standing for Command) on key release opens
// Advanced, unless the wizard runs.
class ShortcutHook : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

struct State {
    QPointer<QObject> tray;
    bool exists = false;
    bool enabled = false;
    bool visible = false;
    QString imageName;
    bool templateImage = false;
    QSizeF imageSize;  // points
    QPixmap image;     // as loaded, before a template image is tinted
    // A template image's colour for the background it stands on (invalid
    // until known: the artwork's own white), and what decided it.
    QColor tint;
    QString tintFrom;
    QTimer* tintTimer = nullptr;
    bool menuAttached = false;
    QSystemTrayIcon* trayIcon = nullptr;
    FixedItem* fixedItem = nullptr;
    // The item on a StatusNotifier host, and the watch on the hosts (both
    // null without a session bus). Such a host passes the place of a click
    // on the item, which the menu opens at: clickedAt, in Qt's global
    // coordinates, valid once the person clicked.
    StatusNotifier::Item* notifierItem = nullptr;
    StatusNotifier::HostWatch* notifierHosts = nullptr;
    QPoint clickedAt;
    bool clickedAtKnown = false;
    // The tray hosts of the screen as they come and go (X only), and the
    // one the tray icon was made for (0: none, or off X).
    SelectionWatch* hosts = nullptr;
    unsigned long host = 0;
    // Counts the tray host's changes: an item made late for one change is
    // not made once a later one came.
    int hostChanges = 0;
    // Items removeIcon left in place, disabled, for the rest of the process.
    std::vector<QObject*> leftItems;
    QPointer<QWindow> menuWindow;
    bool menuHooked = false;
    bool open = false;
    // While the window manager has yet to let the closed menu's window go:
    // the watch that opens the menu then.
    QPointer<QObject> openWait;
    // Whether the server has given the open menu the keyboard focus since
    // it showed (always, off X).
    bool focusedThisOpening = false;
    // Asks again for the pointer and the keyboard while the open menu has
    // not got them (InputGrab).
    QTimer* grabTimer = nullptr;
    int grabTries = 0;
    QPointF lastPoint;
    QSize contentSize;
    int menuMinWidth = KMenuMinWidth;
    std::vector<std::function<void(bool)>> listeners;
    bool reopenPending = false;
    QTimer* reopenTimer = nullptr;
    bool screensWatched = false;
    bool shortcutInstalled = false;
    QRect lastPanelRect;
    std::array<uint32_t, 4> assertions{};
    // The menu window's first frame, drawn once out of sight before the
    // first opening (see primeMenu).
    bool primed = false;
    bool priming = false;
    bool openWhenPrimed = false;
    Qt::WindowFlags primeFlags;
};

State& s() {
    static State state;
    return state;
}

const std::array<const char*, 4> KAssertionTypes = {"NetworkClientActive", "PreventUserIdleSystemSleep",
                                                    "PreventSystemSleep", "PreventUserIdleDisplaySleep"};
constexpr const char* KAssertionName = "Orvane Mirror is mirroring to a KX-3";

QString resourcesFolder() {
    const platform::shell::Bundle bundle = platform::shell::mainBundle();
    return QString::fromStdString(bundle.path) + QStringLiteral("/Contents/Resources/");
}

// The side of the item's picture in pixels: 18 points at the ratio of the
// densest screen.
int imageSide() {
    qreal ratio = 1;
    for (const QScreen* screen : QGuiApplication::screens())
        ratio = std::max(ratio, screen->devicePixelRatio());
    return qRound(KIconPoints * ratio);
}

// The image set to 18 x 18 points, whatever its own shape, drawn with the
// pixels of the densest screen (the artwork is 36 pixels: sharp at 2x).
bool loadImage(const QString& name, QPixmap* out) {
    const QString path = resourcesFolder() + name + QStringLiteral(".png");
    QPixmap pixmap;
    if (!QFile::exists(path) || !pixmap.load(path)) return false;
    const int side = imageSide();
    *out = pixmap.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    out->setDevicePixelRatio(qreal(side) / KIconPoints);
    return true;
}

// The window of Qt's own that the tray host embeds for a tray icon.
QWindow* trayIconWindow() {
    if (!s().trayIcon) return nullptr;
    QWindow* window = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->inherits("QSystemTrayIconSys")) window = widget->windowHandle();
    return window;
}

// The current image as the item shows it: a template image in its tint.
QPixmap shownImage() {
    const State& st = s();
    return st.templateImage ? ItemTint::tinted(st.image, st.tint) : st.image;
}

// The image drawn at the opacity of a disabled item.
QPixmap dimmed(const QPixmap& image) {
    if (image.isNull()) return image;
    QPixmap out(image.size());
    out.setDevicePixelRatio(image.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setOpacity(KDisabledOpacity);
    painter.drawPixmap(0, 0, image);
    return out;
}

// Shows the current image, a template image in its tint.
void showImage() {
    State& st = s();
    const QPixmap shown = shownImage();
    if (st.trayIcon) st.trayIcon->setIcon(QIcon(shown));
    if (st.notifierItem) st.notifierItem->setPicture(shown);
    if (st.fixedItem) {
        st.fixedItem->pixmap = shown;
        st.fixedItem->update();
    }
}

// The template tint as the menu bar would choose it: the tray host's own
// icon colour, else dark or light for the panel beside the icon, else for
// the fixed item's fill. Unknown (the host has not shown the icon yet, or a
// window stands over the panel) keeps the tint it had. The panel is read
// from the moment the host shows the item, before it has an image, so the
// tint is known before a window (the setup wizard) may cover it.
void refreshTint() {
    State& st = s();
    QColor tint;
    QString from;
    if (st.fixedItem) {
        tint = ItemTint::forBackground(QColor::fromRgba(KFixedItemFill));
        from = QStringLiteral("the fixed item's fill");
    } else if (st.notifierItem) {
        // No window of ours stands in the host's panel: only a colour the
        // host publishes tells.
        const QColor host = ItemTint::hostForeground();
        if (host.isValid()) {
            tint = host;
            from = QStringLiteral("the tray host's icon colour");
        }
    } else if (st.trayIcon) {
        const QColor host = ItemTint::hostForeground();
        if (host.isValid()) {
            tint = host;
            from = QStringLiteral("the tray host's icon colour");
        } else {
            const QSize picture = st.image.isNull() ? QSize(imageSide(), imageSide()) : st.image.size();
            const QColor panel =
                ItemTint::backgroundOf(ItemTint::panelAround(trayIconWindow(), KPanelMargin, picture));
            if (panel.isValid()) {
                tint = ItemTint::forBackground(panel);
                from = QStringLiteral("the panel's ") + panel.name();
            }
        }
    }
    if (st.tintTimer) st.tintTimer->setInterval(tint.isValid() ? KTintFollowMs : KTintSearchMs);
    if (!tint.isValid() || (tint == st.tint && from == st.tintFrom)) return;
    st.tint = tint;
    st.tintFrom = from;
    Diag::info("tray") << QStringLiteral("status item template tint %1 for %2").arg(tint.name(), from);
    if (st.templateImage) showImage();
}

void setOpen(bool open) {
    State& st = s();
    if (st.open == open) return;
    st.open = open;
    if (st.tray)
        QMetaObject::invokeMethod(st.tray, "noteMenuVisible", Qt::QueuedConnection, Q_ARG(bool, open));
    const auto listeners = st.listeners;
    for (const auto& listener : listeners)
        listener(open);
}

void sendTo(QWindow* window, QEvent& event) {
    if (window) QCoreApplication::sendEvent(window, &event);
}

// Ends every hover and pressed state in the menu's scene before it shows
// again; lastPoint keeps its value.
void pointerReset() {
    State& st = s();
    QWindow* w = st.menuWindow;
    if (!w) return;
    const QPointF zero(0, 0);
    QHoverEvent enter(QEvent::HoverEnter, st.lastPoint, st.lastPoint, zero);
    sendTo(w, enter);
    QHoverEvent move(QEvent::HoverMove, zero, zero, st.lastPoint);
    sendTo(w, move);
    QMouseEvent mouseMove(QEvent::MouseMove, zero, zero, zero, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    sendTo(w, mouseMove);
    QMouseEvent release(QEvent::MouseButtonRelease, zero, zero, zero, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    sendTo(w, release);
    QHoverEvent leave(QEvent::HoverLeave, zero, zero, zero);
    sendTo(w, leave);
    QEvent leaveEvent(QEvent::Leave);
    sendTo(w, leaveEvent);
}

void measure() {
    if (QWindow* w = s().menuWindow) QMetaObject::invokeMethod(w, "measure", Qt::DirectConnection);
}

// What the menu opens at: the item where the desktop tells its place, else
// the place of the click a StatusNotifier host passed; invalid when neither
// is known.
QRect menuAnchor() {
    const State& st = s();
    if (st.notifierItem) return st.clickedAtKnown ? QRect(st.clickedAt, QSize(1, 1)) : QRect();
    return iconGeometry();
}

// The work area of the anchor's screen (clear of the panels), in whole
// logical pixels that stay inside its device pixels.
QRect menuArea() {
    const QRect icon = menuAnchor();
    QScreen* screen = WorkArea::screenAt(icon.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return QRect(0, 0, 1024, 768);
    if (!screen->handle())
        return screen->availableGeometry().isEmpty() ? screen->geometry() : screen->availableGeometry();
    QRect device = WorkArea::pixels(screen);
    if (device.isEmpty()) device = WorkArea::screenPixels(screen);
    return DevicePixels::logicalInside(screen, device);
}

// Where the menu stands: under the anchor, right-aligned to it and kept in
// the work area of its screen; above it when the anchor sits at the bottom.
QPoint menuOrigin(const QSize& size) {
    const QRect icon = menuAnchor();
    const QRect area = menuArea();
    int x = icon.isValid() ? icon.x() + icon.width() - size.width() : area.right() + 1 - size.width();
    int y = icon.isValid() ? icon.bottom() + 1 : area.y();
    if (y + size.height() > area.bottom() + 1 && icon.isValid()) y = icon.y() - size.height();
    x = qBound(area.x(), x, qMax(area.x(), area.right() + 1 - size.width()));
    y = qBound(area.y(), y, qMax(area.y(), area.bottom() + 1 - size.height()));
    return QPoint(x, y);
}

void openShown();

void openNow() {
    State& st = s();
    if (st.priming) {
        st.openWhenPrimed = true;
        return;
    }
    if (!st.exists || !st.enabled || st.open || !st.menuWindow || st.openWait) return;
    // A menu closed a moment ago opens once the window manager has let its
    // window go: mapped while the manager still holds it, it may never show.
    // Any other opens at once.
    st.openWait = XWindows::whenLetGo(st.menuWindow, KLetGoLimitMs, [](bool letGo) {
        s().openWait = nullptr;
        if (!letGo) Diag::info("ui") << "the window manager still holds the closed menu: it opens anyway";
        openShown();
    });
}

// Opens the menu: its window shows at the status item.
void openShown() {
    State& st = s();
    if (!st.exists || !st.enabled || st.open || !st.menuWindow) return;
    if (st.tray) QMetaObject::invokeMethod(st.tray, "noteUserInteraction", Qt::QueuedConnection);
    measure();
    QWindow* w = st.menuWindow;
    w->setPosition(menuOrigin(w->size()));
    w->show();
    w->raise();
    w->requestActivate();
    menuPanelOnScreen();
}

// A click on the icon: opens the menu, or closes it when open.
void clickIcon() {
    if (s().open || s().openWait)
        hideMenu();
    else
        openNow();
}

std::string defaultsId() {
    const platform::shell::Bundle bundle = platform::shell::mainBundle();
    return bundle.identifier.empty() ? std::string("Tavro") : bundle.identifier;
}

// Whether a tray host runs: as the watch last heard (Qt may not have read
// yet what it heard), else as Qt finds it.
bool hostRuns() {
    const State& st = s();
    return st.hosts && st.hosts->watching() ? st.hosts->owner() != 0
                                            : QSystemTrayIcon::isSystemTrayAvailable();
}

// Where the item stands: with a StatusNotifier host where one runs (it
// draws the item and passes the place of a click on it), else a tray icon
// in the tray host that runs, else the fixed window in the corner.
enum class Holder { Notifier, TrayIcon, Fixed };

Holder wantedHolder() {
    const State& st = s();
    if (st.notifierHosts && st.notifierHosts->hostRuns()) return Holder::Notifier;
    return hostRuns() ? Holder::TrayIcon : Holder::Fixed;
}

// A click a StatusNotifier host passed, at a point of the root window in
// device pixels: the menu opens or closes there.
void notifierClicked(const QPoint& at) {
    State& st = s();
    const QPoint logical = XWindows::available() ? XWindows::toLogical(QRect(at, QSize(1, 1))).topLeft() : at;
    st.clickedAtKnown = WorkArea::screenAt(logical) != nullptr;
    if (st.clickedAtKnown) st.clickedAt = logical;
    Diag::info("tray") << QStringLiteral("status item clicked at %1,%2 (as its StatusNotifier host says)")
                              .arg(at.x())
                              .arg(at.y());
    clickIcon();
}

void startTintTimer() {
    State& st = s();
    st.tintTimer = new QTimer;
    st.tintTimer->setTimerType(Qt::CoarseTimer);
    QObject::connect(st.tintTimer, &QTimer::timeout, st.tintTimer, [] { refreshTint(); });
    st.tintTimer->start(KTintSearchMs);
}

// The item's holder, as wantedHolder says. It shows the current image.
// (Qt's tray icon follows a host that replaces another, or goes, by itself
// once it has read the news; a new icon docks in the host Qt knows of by
// then.)
void makeHolder() {
    State& st = s();
    const Holder holder = wantedHolder();
    st.host = 0;
    if (holder == Holder::Notifier) {
        st.notifierItem = new StatusNotifier::Item;
        QObject::connect(st.notifierItem, &StatusNotifier::Item::activated, st.notifierItem, notifierClicked);
        st.notifierItem->setShown(st.visible);
        startTintTimer();
    } else if (holder == Holder::TrayIcon) {
        st.host = st.hosts ? st.hosts->owner() : 0;
        st.trayIcon = new QSystemTrayIcon;
        QObject::connect(st.trayIcon, &QSystemTrayIcon::activated, st.trayIcon,
                         [](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
                                 clickIcon();
                         });
        // Blank until the image is set: never the pixels a new pixmap
        // happens to hold.
        QPixmap blank(KIconPoints, KIconPoints);
        blank.fill(Qt::transparent);
        st.trayIcon->setIcon(QIcon(blank));
        st.trayIcon->setVisible(st.visible);
        startTintTimer();
    } else {
        st.fixedItem = new FixedItem;
        st.fixedItem->clicked = [] { clickIcon(); };
        // It stands in for a status item, which no task list shows.
        st.fixedItem->winId();
        keepOffTaskList(st.fixedItem->windowHandle(), XWindows::WindowType::Utility);
        st.fixedItem->setVisible(st.visible);
        SizeHints::keepOwnSize(st.fixedItem->windowHandle());
    }
    st.tint = QColor();
    st.tintFrom.clear();
    if (!st.image.isNull()) {
        refreshTint();
        showImage();
    }
}

void dropHolder() {
    State& st = s();
    delete st.trayIcon;
    st.trayIcon = nullptr;
    delete st.notifierItem;
    st.notifierItem = nullptr;
    st.clickedAtKnown = false;
    delete st.fixedItem;
    st.fixedItem = nullptr;
    delete st.tintTimer;
    st.tintTimer = nullptr;
    st.host = 0;
}

// A tray host came, went or took the place of another (owner: the tray
// selection's owner now, 0 for none), or a StatusNotifier host came or
// went: the item moves into the holder it wants now (wantedHolder). The
// menu closes as the item it hangs from moves. Qt's tray icon docks in the
// host Qt's X platform knows of; one that still remembers a host that lost
// the selection but lives on is told that host is gone first, and the icon
// is made once Qt has heard it.
void hostChanged(unsigned long owner) {
    State& st = s();
    ++st.hostChanges;
    if (!st.exists) return;
    const Holder want = wantedHolder();
    if ((want == Holder::Notifier && st.notifierItem) ||
        (want == Holder::TrayIcon && st.trayIcon && owner == st.host) ||
        (want == Holder::Fixed && st.fixedItem))
        return;
    if (st.open) hideMenu();
    dropHolder();
    const auto make = [] {
        makeHolder();
        if (s().notifierItem)
            Diag::info("tray") << "a StatusNotifier host runs: the status item registers with its watcher";
        else if (s().trayIcon)
            Diag::info("tray") << QStringLiteral("tray host window=0x%1 came: the status item docks in it")
                                      .arg(s().host, 0, 16);
        else
            Diag::info("tray") << "no tray host now: the status item stands in a window of its own";
    };
    const unsigned long known = want == Holder::TrayIcon && owner != 0 ? XWindows::qtTrayHost() : 0;
    const int change = st.hostChanges;
    if (known == 0 || known == owner || !XWindows::tellQtDestroyed(known, [change, make] {
            // Nothing made meanwhile: no later change came, the item exists.
            if (s().hostChanges == change && s().exists && !s().trayIcon && !s().notifierItem &&
                !s().fixedItem)
                make();
        }))
        make();
}

void watchHosts() {
    State& st = s();
    if (!st.notifierHosts && qApp) {
        st.notifierHosts = new StatusNotifier::HostWatch(qApp);
        QObject::connect(st.notifierHosts, &StatusNotifier::HostWatch::changed, qApp, [](bool) {
            const State& now = s();
            hostChanged(now.hosts && now.hosts->watching() ? now.hosts->owner() : 0);
        });
    }
    if (st.hosts || !XWindows::available()) return;
    st.hosts =
        new SelectionWatch(QStringLiteral("_NET_SYSTEM_TRAY_S"), SelectionWatch::NewOwners::Announced, qApp);
    if (!st.hosts->watching()) {
        Diag::warn("tray") << st.hosts->failure() +
                                  QStringLiteral("; a tray host that comes later is not seen");
        return;
    }
    QObject::connect(st.hosts, &SelectionWatch::ownerChanged, qApp, hostChanged);
}

void makeItem(bool reset) {
    State& st = s();
    const std::string id = defaultsId();
    if (reset) {
        platform::shell::setDefaultsNumber("app", "NSStatusItem Preferred Position " + id, 0);
        platform::shell::setDefaultsNumber("global", "NSStatusItem Preferred Position " + id, 0);
        platform::shell::removeDefaultsKey("app", "NSStatusItem Visible " + id);
        platform::shell::removeDefaultsKey("global", "NSStatusItem Visible " + id);
    }
    watchHosts();
    st.exists = true;
    st.visible = true;
    st.enabled = true;
    makeHolder();
    qInfo().noquote() << QStringLiteral("[icon] createStatusItem seed=%1 item=%2")
                             .arg(reset ? 1 : 0)
                             .arg(st.notifierItem ? QStringLiteral("status-notifier")
                                  : st.trayIcon   ? QStringLiteral("tray-icon")
                                                  : QStringLiteral("fixed-window"));
}

void forgetItem() {
    State& st = s();
    dropHolder();
    st.exists = false;
    st.enabled = false;
    st.visible = false;
    st.imageName.clear();
    st.imageSize = QSizeF();
    st.image = QPixmap();
    st.tint = QColor();
    st.tintFrom.clear();
}

void setItemVisible(bool visible) {
    State& st = s();
    st.visible = visible;
    if (st.trayIcon) st.trayIcon->setVisible(visible);
    if (st.notifierItem) st.notifierItem->setShown(visible);
    if (st.fixedItem) st.fixedItem->setVisible(visible);
}

void watchScreen(QScreen* screen) {
    QObject::connect(screen, &QScreen::geometryChanged, qApp, [] { screensChanged(); });
}

// Escape closes the open menu, as it closes a menu.
class MenuKeys : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || watched != s().menuWindow || !s().open) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Escape || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        hideMenu();
        return true;
    }
};

// A press on another window of the tray's (the stage picker, the Advanced
// window, an overlay) while the menu is open closes the menu, as a press
// outside the tray's windows does, and goes on to that window. The status
// item's own windows are left to their click, which closes the menu itself.
class OwnPresses : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonPress || !s().open) return false;
        auto* window = qobject_cast<QWindow*>(watched);
        if (!window || window == s().menuWindow || isStatusItemWindow(window) || window == trayIconWindow())
            return false;
        hideMenu();
        return false;
    }
};

// The open menu takes the pointer and the keyboard (InputGrab), asking
// again while the server refuses: a press outside the tray's windows then
// closes it wherever it lands, and keys reach it whether or not the window
// manager gave it the focus.
void tryHoldInput() {
    State& st = s();
    QWindow* w = st.menuWindow;
    if (!st.open || !w || !w->isVisible()) {
        st.grabTimer->stop();
        return;
    }
    const bool held = InputGrab::take(w, [] {
        if (!s().open) return;
        Diag::info("ui") << "a click outside the menu closes it";
        hideMenu();
    });
    if (held || ++st.grabTries >= KGrabTries) {
        st.grabTimer->stop();
        if (!held)
            Diag::warn("ui")
                << "the menu did not get the pointer and the keyboard: a click outside it closes "
                   "it only where the focus moves";
        return;
    }
    if (!st.grabTimer->isActive()) st.grabTimer->start();
}

void holdInput() {
    State& st = s();
    if (!XWindows::available()) return;
    if (!st.grabTimer) {
        st.grabTimer = new QTimer(qApp);
        st.grabTimer->setInterval(KGrabRetryMs);
        QObject::connect(st.grabTimer, &QTimer::timeout, qApp, tryHoldInput);
    }
    st.grabTries = 0;
    tryHoldInput();
}

void letInputGo() {
    State& st = s();
    if (st.grabTimer) st.grabTimer->stop();
    InputGrab::release();
}

bool ShortcutHook::eventFilter(QObject*, QEvent* event) {
    if (event->type() != QEvent::KeyRelease) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    if (mods != Qt::ControlModifier || key->key() != Qt::Key_Comma) return false;
    State& st = s();
    if (!st.menuWindow) return false;
    if (st.tray && st.tray->property("setupPhase").toInt() != 0) return false;
    if (st.tray) {
        hideMenu();
        QMetaObject::invokeMethod(st.tray, "focusAdv", Qt::QueuedConnection);
    }
    return true;
}

struct RowItem {
    double x;
    double width;
    bool system;
};

}  // namespace

int64_t statusItemWindowNumber() {
    const State& st = s();
    if (st.fixedItem) return int64_t(st.fixedItem->winId());
    return st.exists ? 1 : 0;
}

void runPlacementCheck(int attempt) {
    State& st = s();
    if (!st.exists) return;
    if (st.open) {
        // The window list here is the simulated world's, so the retries
        // keep the world's time.
        const auto retry = std::chrono::duration_cast<std::chrono::milliseconds>(
            platform::world::scaled(std::chrono::milliseconds(KPlacementRetryMs)));
        if (attempt <= 4) QTimer::singleShot(retry, qApp, [attempt] { runPlacementCheck(attempt + 1); });
        return;
    }
    const int64_t own = statusItemWindowNumber();
    const std::vector<platform::shell::ServerWindow> windows = platform::shell::onScreenWindows();
    if (own == 0 || windows.empty()) return;
    QRectF mine;
    struct Item {
        QRectF bounds;
        bool system;
    };
    std::vector<Item> items;
    std::vector<platform::shell::RunningApplication> apps;
    bool appsRead = false;
    for (const platform::shell::ServerWindow& w : windows) {
        if (w.layer != 25 || !(w.w > 0) || !(w.h > 0)) continue;
        const QRectF bounds(w.x, w.y, w.w, w.h);
        if (w.number == own) {
            mine = bounds;
            continue;
        }
        bool system = false;
        if (w.pid != int(QCoreApplication::applicationPid())) {
            if (!appsRead) apps = platform::shell::runningApplications(), appsRead = true;
            for (const platform::shell::RunningApplication& app : apps)
                if (app.pid == w.pid) system = app.bundleIdentifier.rfind("com.apple.", 0) == 0;
        }
        items.push_back({bounds, system});
    }
    if (mine.isNull()) return;
    QRectF display(-1e9, -1e9, 2e9, 2e9);
    for (QScreen* screen : QGuiApplication::screens())
        if (QRectF(WorkArea::screenLogical(screen)).contains(mine.center())) {
            display = WorkArea::screenLogical(screen);
            break;
        }
    std::vector<RowItem> row;
    for (const Item& item : items) {
        const QPointF c = item.bounds.center();
        if (display.contains(c) && c.y() >= mine.top() && c.y() <= mine.bottom())
            row.push_back({item.bounds.x(), item.bounds.width(), item.system});
    }
    bool landedLeft = false;
    for (const RowItem& r : row)
        landedLeft = landedLeft || (!r.system && r.x > mine.x());
    if (!landedLeft) {
        Diag::info("tray") << QStringLiteral("icon placed beside the system's items at x=%1 (%2 other items)")
                                  .arg(int(mine.x()))
                                  .arg(row.size());
        return;
    }
    const std::string key = "NSStatusItem Preferred Position " + defaultsId();
    const std::optional<double> stored = platform::shell::defaultsNumber("app", key);
    const double recorded = stored.value_or(0);
    double target = mine.x();
    bool anySystem = false;
    double smallestSystem = 0, largestRight = 0;
    for (const RowItem& r : row) {
        if (r.system) {
            smallestSystem = anySystem ? std::min(smallestSystem, r.x) : r.x;
            anySystem = true;
        }
        largestRight = std::max(largestRight, r.x + r.width);
    }
    if (!row.empty()) target = anySystem ? smallestSystem - mine.width() : largestRight;
    double position = stored && recorded > 0 ? recorded + (mine.x() - target)
                                             : display.x() + display.width() - (mine.width() + target);
    position = std::max(1.0, position);
    Diag::info("tray") << QStringLiteral(
                              "icon landed at x=%1 left of another app's item; recorded position %2, "
                              "moving to x=%3 with position %4")
                              .arg(int(mine.x()))
                              .arg(recorded)
                              .arg(int(target))
                              .arg(position);
    platform::shell::setDefaultsNumber("app", key, position);
    setItemVisible(false);
    setItemVisible(true);
}

IconImage iconFor(int state, bool attention) {
    if (attention || state > 3 || state < 0) return {"ic_tray_attn", false};
    if (state <= 1) return {"ic_tray_stop", true};
    return {"ic_tray", true};
}

void createIcon(QObject* tray, bool reset) {
    State& st = s();
    if (st.exists) return;
    if (!st.shortcutInstalled && qApp) {
        st.shortcutInstalled = true;
        qApp->installEventFilter(new ShortcutHook(qApp));
    }
    st.tray = tray;
    makeItem(reset);
    st.menuAttached = true;
    const int major = platform::sys::productMajorVersion();
    if (reset && major >= 17 && major != 26)
        QTimer::singleShot(KPlacementDelayMs, qApp, [] { runPlacementCheck(0); });
    if (!st.screensWatched && qApp) {
        st.screensWatched = true;
        Diag::info("tray") << "watching for screen changes";
        auto* app = qobject_cast<QGuiApplication*>(qApp);
        if (app) {
            QObject::connect(app, &QGuiApplication::screenAdded, app, [](QScreen* screen) {
                watchScreen(screen);
                screensChanged();
            });
            QObject::connect(app, &QGuiApplication::screenRemoved, app, [](QScreen*) { screensChanged(); });
            for (QScreen* screen : QGuiApplication::screens())
                watchScreen(screen);
        }
    }
}

void updateIcon(int state, bool attention) {
    State& st = s();
    if (!st.exists) return;
    const IconImage image = iconFor(state, attention);
    const QString name = QString::fromLatin1(image.name);
    QPixmap pixmap;
    if (!loadImage(name, &pixmap)) {
        qWarning().noquote() << "[native] failed load icon" << name;
        return;
    }
    st.imageName = name;
    st.templateImage = image.templateImage;
    st.imageSize = pixmap.deviceIndependentSize();
    st.image = pixmap;
    if (!st.tint.isValid()) refreshTint();
    showImage();
}

void showIcon() {
    State& st = s();
    if (!st.exists) return;
    st.enabled = true;
    setItemVisible(true);
}

void hideIcon() {
    State& st = s();
    if (!st.exists) return;
    st.enabled = false;
}

void disableIcon() {
    State& st = s();
    if (!st.exists || !st.menuAttached) return;
    st.enabled = false;
    st.menuAttached = false;
}

void removeIcon() {
    State& st = s();
    if (st.exists) st.enabled = false;
    st.menuAttached = false;
    // The item stays in the tray host (or in its corner) until the process
    // ends, disabled and dimmed, as a removed status item stays allocated in
    // the menu bar; only the module forgets it.
    if (st.trayIcon) {
        QObject::disconnect(st.trayIcon, nullptr, nullptr, nullptr);
        const QIcon icon = st.trayIcon->icon();
        const QSize size = icon.actualSize(QSize(64, 64));
        if (!size.isEmpty()) st.trayIcon->setIcon(QIcon(icon.pixmap(size, QIcon::Disabled)));
        st.leftItems.push_back(std::exchange(st.trayIcon, nullptr));
    }
    if (st.notifierItem) {
        QObject::disconnect(st.notifierItem, nullptr, nullptr, nullptr);
        st.notifierItem->setPicture(dimmed(shownImage()));
        st.leftItems.push_back(std::exchange(st.notifierItem, nullptr));
    }
    if (st.fixedItem) {
        st.fixedItem->clicked = nullptr;
        st.fixedItem->setEnabled(false);
        st.fixedItem->setObjectName(QStringLiteral("statusItem.removed"));
        st.leftItems.push_back(std::exchange(st.fixedItem, nullptr));
    }
    forgetItem();
    st.menuWindow = nullptr;
    st.tray = nullptr;
}

void styleMenu(QWindow* window) {
    if (!window) return;
    State& st = s();
    window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    SizeHints::keepOwnSize(window);
    // A menu popped up from the status item: never a task of its own.
    keepOffTaskList(window, XWindows::WindowType::PopupMenu);
    st.menuWindow = window;
    if (st.menuHooked) return;
    st.menuHooked = true;
    // On an X desktop, which has no system menu around the window: the
    // menu's material behind the content where the desktop shows through
    // the window; elsewhere the skin fills the window itself.
    if (auto* quick = XWindows::available() ? qobject_cast<QQuickWindow*>(window) : nullptr) {
        MaterialBackdrop* backdrop = MaterialBackdrop::install(quick);
        backdrop->setCornerRadius(KMenuCornerRadius);
        const auto follow = [quick, backdrop] {
            const bool through = DrawnParts::showsDesktopThrough(quick);
            backdrop->setTranslucent(through);
            backdrop->setVisible(through);
        };
        follow();
        QObject::connect(&CompositorWatch::instance(), &CompositorWatch::compositedChanged, backdrop, follow);
    }
    // No foreign-view embedding here: the window is the menu, and its own
    // showing and hiding are the menu's opening and closing.
    QObject::connect(window, &QWindow::visibleChanged, window, [window](bool visible) {
        if (s().menuWindow != window || s().priming) return;
        if (!visible) {
            letInputGo();
            pointerReset();
        }
        if (visible) s().focusedThisOpening = !XWindows::available();
        setOpen(visible);
        if (visible) holdInput();
    });
    window->installEventFilter(new MenuKeys(window));
    qApp->installEventFilter(new OwnPresses(window));
    XWindows::watchFocusGain(window, [window] {
        if (s().menuWindow == window && s().open) s().focusedThisOpening = true;
    });
    // A click elsewhere takes the focus from the menu, which closes it as a
    // menu closes; windows that never take the focus (banners) do not count.
    // On X only a focus the server gave the menu in this opening counts: Qt
    // keeps a window it hides and shows again quickly active, and reports
    // the loss of the focus it held before late, perhaps once it has opened
    // again. The menu then asks for the focus anew.
    QObject::connect(window, &QWindow::activeChanged, window, [window] {
        if (s().menuWindow != window || !s().open || window->isActive()) return;
        if (!s().focusedThisOpening) {
            window->requestActivate();
            return;
        }
        QWindow* focus = QGuiApplication::focusWindow();
        if (!focus || !(focus->flags() & Qt::WindowDoesNotAcceptFocus)) hideMenu();
    });
}

namespace {

constexpr int KPrimeLimitMs = 3000;

// Ends the out-of-sight drawing: the window goes back to its own flags,
// hidden, and an opening asked for meanwhile happens now.
void endPrime() {
    State& st = s();
    if (!st.priming) return;
    QWindow* w = st.menuWindow;
    if (w) {
        w->hide();
        w->setFlags(st.primeFlags);
    }
    st.priming = false;
    st.primed = true;
    Diag::info("ui") << "menu primed";
    if (st.openWhenPrimed) {
        st.openWhenPrimed = false;
        openNow();
    }
}

// On the hardware path the menu's first frame creates its graphics
// context, compiles its shaders and uploads its pictures, which on a
// software rasteriser takes longer than a menu may take to open. So the
// window draws that frame once, out of sight, as soon as it has a size:
// mapped outside every screen, bypassing the window manager, told it is
// exposed (the server sends no exposure for a window nobody can see), and
// hidden again after its first swapped frame. Later openings reuse all of it.
void primeMenu() {
    State& st = s();
    QWindow* w = st.menuWindow;
    if (st.primed || st.priming || st.open || !w || w->isVisible()) return;
    auto* quick = qobject_cast<QQuickWindow*>(w);
    if (!quick || QGuiApplication::platformName() != QLatin1String("xcb") ||
        QQuickWindow::graphicsApi() == QSGRendererInterface::Software) {
        st.primed = true;
        return;
    }
    st.priming = true;
    st.primeFlags = w->flags();
    const QRect all = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->virtualGeometry()
                                                       : QRect(0, 0, 1, 1);
    w->setFlags(st.primeFlags | Qt::BypassWindowManagerHint);
    w->setPosition(all.x() - w->width() - 1000, all.y() - w->height() - 1000);
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(
        quick, &QQuickWindow::frameSwapped, quick,
        [connection] {
            QObject::disconnect(*connection);
            QTimer::singleShot(0, qApp, endPrime);
        },
        Qt::QueuedConnection);
    QTimer::singleShot(KPrimeLimitMs, qApp, endPrime);
    w->show();
    QWindowSystemInterface::handleExposeEvent<QWindowSystemInterface::SynchronousDelivery>(
        w, QRegion(QRect(QPoint(), w->size())));
}

}  // namespace

void sizeMenu(int width, int height) {
    State& st = s();
    if (width < 1 || height < 1 || !st.menuWindow) return;
    const QSize size(width, height);
    const bool changed = st.contentSize != size || st.menuWindow->size() != size;
    if (changed)
        Diag::info("ui") << QStringLiteral("menu size %1x%2 (was %3x%4) %5")
                                .arg(width)
                                .arg(height)
                                .arg(st.contentSize.width())
                                .arg(st.contentSize.height())
                                .arg(st.open ? QStringLiteral("open") : QStringLiteral("closed"));
    st.contentSize = size;
    // An open menu keeps its place explicitly: a bare resize would also
    // send the window's place as Qt reads it, 0,0 for a moment after a
    // reparenting window manager took the window into its frame.
    if (st.open)
        st.menuWindow->setGeometry(QRect(menuOrigin(size), size));
    else
        st.menuWindow->resize(size);
    st.menuMinWidth = width;
    if (!st.primed && !st.priming) QTimer::singleShot(0, qApp, primeMenu);
}

void showMenu(QWindow* window) {
    if (!window || !s().menuWindow) return;
    s().contentSize = window->size();
    window->requestUpdate();
    activate();
}

void hideMenu() {
    State& st = s();
    // An opening that waits for the window manager is called off.
    delete st.openWait;
    st.openWait = nullptr;
    if (!st.menuWindow) return;
    letInputGo();
    pointerReset();
    st.menuWindow->hide();
}

void openTrayMenu() {
    if (!s().exists) return;
    QTimer::singleShot(0, qApp, [] {
        if (!s().open) openNow();
    });
}

QWindow* menuWindow() {
    return s().menuWindow;
}

bool menuIsOpen() {
    return s().open;
}

void onMenuStateChanged(std::function<void(bool)> listener) {
    if (listener) s().listeners.push_back(std::move(listener));
}

bool menuComposedByShell() {
    // The menu window shows by itself here; no native menu hosts it.
    return false;
}

QRect menuPanelOnScreen() {
    State& st = s();
    if (!st.menuWindow || !st.menuWindow->isVisible() || QGuiApplication::screens().isEmpty()) return QRect();
    const QRect panel = st.menuWindow->geometry();
    if (panel != st.lastPanelRect) {
        st.lastPanelRect = panel;
        Diag::info("tray") << QStringLiteral("menu panel %1x%2+%3+%4 around %5pt of content")
                                  .arg(panel.width())
                                  .arg(panel.height())
                                  .arg(panel.x())
                                  .arg(panel.y())
                                  .arg(st.contentSize.height());
    }
    return panel;
}

void activate() {
    platform::shell::activateIgnoringOtherApps();
}

void deactivate() {
    platform::shell::hideApplication();
}

void preventSleep() {
    State& st = s();
    for (size_t i = 0; i < KAssertionTypes.size(); ++i)
        if (st.assertions[i] == 0)
            st.assertions[i] = platform::power::createAssertion(KAssertionTypes[i], 255, KAssertionName);
}

void allowSleep() {
    State& st = s();
    for (uint32_t& id : st.assertions) {
        if (id == 0) continue;
        platform::power::releaseAssertion(id);
        id = 0;
    }
}

ItemModel itemModel() {
    const State& st = s();
    ItemModel m;
    m.exists = st.exists;
    m.enabled = st.enabled;
    m.visible = st.visible;
    m.imageName = st.imageName;
    m.templateImage = st.templateImage;
    m.tint = st.tint.isValid() ? st.tint.name() : QString();
    m.width = st.exists ? qRound(st.imageSize.width()) : 0;
    m.height = st.exists ? qRound(st.imageSize.height()) : 0;
    m.menuAttached = st.menuAttached;
    m.open = st.open;
    m.systemTray = st.trayIcon != nullptr || st.notifierItem != nullptr;
    m.statusNotifier = st.notifierItem != nullptr;
    m.registered = st.notifierItem && st.notifierItem->registered();
    return m;
}

bool isStatusItemWindow(QWindow* window) {
    const State& st = s();
    return window && st.fixedItem && st.fixedItem->windowHandle() == window;
}

QRect iconGeometry() {
    const State& st = s();
    if (st.trayIcon) return st.trayIcon->geometry();
    if (st.fixedItem) return st.fixedItem->frameGeometry();
    return QRect();
}

QRect itemHolder() {
    const State& st = s();
    const QRect icon = iconGeometry();
    if (!icon.isValid()) return QRect();
    // A tray icon is a window of Qt's own that the tray host embeds.
    QWindow* window = st.fixedItem ? st.fixedItem->windowHandle() : trayIconWindow();
    const QRect holder = XWindows::topLevelHolder(window);
    return holder.isValid() ? holder.united(icon) : icon;
}

void screensChanged() {
    State& st = s();
    Diag::info("tray") << QStringLiteral("screens changed, menu ") + (st.open ? "up" : "down");
    if (st.open) {
        st.reopenPending = true;
        hideMenu();
    }
    if (!st.reopenPending) return;
    if (!st.reopenTimer) {
        st.reopenTimer = new QTimer(qApp);
        st.reopenTimer->setSingleShot(true);
        // Never before its quarter second, as a coarse timer may fire.
        st.reopenTimer->setTimerType(Qt::PreciseTimer);
        QObject::connect(st.reopenTimer, &QTimer::timeout, qApp, [] {
            State& state = s();
            if (!state.reopenPending) return;
            state.reopenPending = false;
            if (!state.open && state.exists) openNow();
        });
    }
    st.reopenTimer->start(KReopenDelayMs);
}

void moveIconToVisibleArea() {
    State& st = s();
    if (!st.exists) {
        qWarning().noquote() << "[icon] ABORT: sStatusItem is nil";
        return;
    }
    st.menuAttached = false;
    forgetItem();
    makeItem(true);
    st.menuAttached = true;
}

void showIconHiddenAlert() {
    platform::shell::Alert alert;
    alert.style = 1;
    alert.message = "\u201cOrvane Mirror\u201d Might Be Hidden";
    alert.informative =
        "The menu bar icon needed to access Orvane Mirror settings appears hidden.\n\n"
        "There may be too many items in your Mac menu bar, or a menu bar management app may be "
        "interfering.\n\n"
        "Please adjust your Mac\u2019s settings to reveal Orvane Mirror\u2019s menu bar icon.\n\n"
        "Alternatively, you can open Orvane Mirror from Spotlight to show its menu.";
    alert.buttons = {"OK"};
    activate();
    platform::shell::runAlert(alert);
}

}  // namespace NativeHelper
