// Window styling, overlays, placement and the status banners' windows (see
// NativeHelper.h).
#include "platform/display/Display.h"
#include "platform/sys/System.h"
#include "tray/shell/Diag.h"
#include "tray/shell/NativeHelper.h"
#include "tray/skins/Skin.h"

#include <QColor>
#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <string>
#include <vector>

namespace NativeHelper {

namespace {

constexpr int KOverlayTickMs = 250;
constexpr double KDefaultScrimAlpha = 0.44;
constexpr int KSuspectMargin = 5;

struct Overlay {
    QPointer<QWindow> window;
    QList<HitRect> rects;
    QTimer* timer = nullptr;
    bool passthrough = true;
};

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
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->geometry().contains(p)) return screen;
    return QGuiApplication::primaryScreen();
}

bool onX11() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return QGuiApplication::platformName() == QLatin1String("xcb") && x11 && x11->display();
}

// Click-through. On X11 the window's input shape is set directly (empty, or
// the whole window) and Qt's transparent-for-input flag is never used: Qt
// keeps its own idea of that shape and changing window flags on a mapped
// X11 window maps it anew. Elsewhere the flag does it.
void setPassthrough(QWindow* window, bool passthrough) {
    if (!onX11()) {
        window->setFlag(Qt::WindowTransparentForInput, passthrough);
        return;
    }
    Display* display = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->display();
    if (passthrough)
        XShapeCombineRectangles(display, Window(window->winId()), ShapeInput, 0, 0, nullptr, 0, ShapeSet,
                                Unsorted);
    else
        XShapeCombineMask(display, Window(window->winId()), ShapeInput, 0, 0, 0, ShapeSet);
    XFlush(display);
}

void restartTimer(Overlay& overlay, std::function<void()> tick) {
    delete overlay.timer;
    overlay.timer = new QTimer(qApp);
    overlay.timer->setInterval(KOverlayTickMs);
    QObject::connect(overlay.timer, &QTimer::timeout, qApp, std::move(tick));
    overlay.timer->start();
}

// The overlay's pass-through from the pointer now; true when it changed.
bool runHitTest(Overlay& overlay, QPoint* pointer, QPointF* local) {
    if (!overlay.window) return false;
    const QPoint p = QCursor::pos();
    const QRect frame = overlay.window->geometry();
    bool hit = false;
    QPointF at(-1, -1);
    if (frame.contains(p)) {
        at = QPointF(p - frame.topLeft());
        hit = hitRects(overlay.rects, at.x(), at.y());
    }
    if (pointer) *pointer = p;
    if (local) *local = at;
    const bool passthrough = !hit;
    if (passthrough == overlay.passthrough) return false;
    overlay.passthrough = passthrough;
    setPassthrough(overlay.window, passthrough);
    return true;
}

void setupPlacementOn(QScreen* screen) {
    Overlay& o = setupOverlay();
    if (o.window && screen) {
        const QRect f = screen->geometry();
        const QRect a = screen->availableGeometry();
        const int height = f.y() + f.height() - a.y();
        if (o.window->height() != height) o.window->resize(o.window->width(), height);
        o.window->setPosition(f.x() + f.width() - o.window->width(), f.y() + f.height() - height);
    }
    setupHitTest();
}

void guidePlacement() {
    Overlay& o = guideOverlay();
    QScreen* screen = firstScreen();
    if (!o.window || !screen) return;
    const QRect f = screen->geometry();
    const QRect a = screen->availableGeometry();
    const int height = f.y() + f.height() - a.y();
    if (o.window->width() != f.width()) o.window->resize(f.width(), o.window->height());
    if (o.window->height() != height) o.window->resize(o.window->width(), height);
    o.window->setPosition(f.x(), a.y());
}

void debugPlacement() {
    Overlay& o = debugOverlay();
    QScreen* screen = firstScreen();
    if (!o.window || !screen) return;
    const QRect f = screen->geometry();
    o.window->setPosition(f.x(), f.y() - 1);
}

// An overlay bypasses the window manager: a manager's frame around it would
// take the clicks that the overlay itself lets through.
void overlayFlags(QWindow* window) {
    window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                     Qt::BypassWindowManagerHint);
    window->create();
    setPassthrough(window, true);
}

QString rectsText(const QList<HitRect>& rects) {
    QString text;
    for (const HitRect& r : rects)
        text += QStringLiteral(" [%1,%2 %3x%4]").arg(r.x).arg(r.y).arg(r.w).arg(r.h);
    return text;
}

}  // namespace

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

void center(QWindow* window) {
    if (!window) return;
    QScreen* screen = screenUnderPointer();
    if (!screen) return;
    const QRect a = screen->availableGeometry();
    window->setX(int(a.x() + (a.width() - window->width()) * 0.5));
    window->setY(int(a.y() + (a.height() - window->height()) * 0.5));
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
    overlayFlags(window);
    debugPlacement();
    restartTimer(o, [] {
        debugPlacement();
        runHitTest(debugOverlay(), nullptr, nullptr);
    });
}

void setDebugClickableRects(const QList<QVariant>& rects) {
    debugOverlay().rects = parseRects(rects);
}

void styleSetup(QWindow* window) {
    if (!window) return;
    Overlay& o = setupOverlay();
    o.window = window;
    o.passthrough = true;
    overlayFlags(window);
    setupPlacementOn(firstScreen());
    restartTimer(o, [] { setupPlacementOn(firstScreen()); });
    Diag::info("setup-hit")
        << QStringLiteral("overlay ready rects=0 passthrough=%1").arg(o.passthrough ? 1 : 0);
}

void setupHitTest() {
    Overlay& o = setupOverlay();
    QPoint pointer;
    QPointF local;
    if (!runHitTest(o, &pointer, &local)) return;
    Diag::info("setup-hit") << QStringLiteral(
                                   "transition passthrough=%1 mouse_screen=%2,%3 mouse_qt=%4,%5 rects=%6")
                                   .arg(o.passthrough ? 1 : 0)
                                   .arg(pointer.x())
                                   .arg(pointer.y())
                                   .arg(local.x())
                                   .arg(local.y())
                                   .arg(o.rects.size());
}

bool setupPassthrough() {
    return setupOverlay().passthrough;
}

void setSetupClickableRects(const QList<QVariant>& rects) {
    Overlay& o = setupOverlay();
    const QList<HitRect> parsed = parseRects(rects);
    if (parsed == o.rects) return;
    o.rects = parsed;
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
    overlayFlags(window);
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
    if (!item.exists || !item.visible || !icon.isValid() || !screen) return true;
    const QRect f = screen->geometry();
    return icon.x() < f.x() - KSuspectMargin || icon.x() + icon.width() > f.x() + f.width() + KSuspectMargin;
}

ScrimAlphas bannerScrimAlphas() {
    double a = KDefaultScrimAlpha;
    if (Skin* skin = Skin::active()) {
        const QColor c = skin->color().value(QStringLiteral("bannerScrim")).value<QColor>();
        if (c.isValid() && c.alpha() > 0) a = c.alphaF();
    }
    return {qMax(a - 0.12, 0.0), qMin(a + 0.1, 1.0)};
}

// A banner here is the plain window itself: frameless, kept on top, never
// taking the focus, and fully transparent until revealed.
void styleStatusBanner(QWindow* window) {
    if (!window) return;
    window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                     Qt::WindowDoesNotAcceptFocus);
    window->setOpacity(0.0);
}

void placeStatusBanner(QWindow* window, const QRect& rect) {
    if (window) window->setGeometry(rect);
}

void showStatusBanner(QWindow* window) {
    if (!window) return;
    window->setOpacity(0.0);
    window->show();
}

void revealStatusBanner(QWindow* window) {
    if (window) window->setOpacity(1.0);
}

void hideStatusBanner(QWindow* window) {
    if (!window) return;
    window->setOpacity(0.0);
    window->hide();
}

void releaseStatusBanner(QWindow*) {}

void maintainStatusBannerDesktop(QWindow*) {}

void statusBannerCompositorFence() {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

namespace {

namespace pd = platform::display;

// The vendor number our virtual displays carry.
constexpr uint32_t KVirtualVendor = 505;

std::vector<pd::DisplayId> onlineDisplays() {
    uint32_t count = 0;
    if (pd::getOnlineDisplayList(0, nullptr, &count) != pd::KSuccess || count == 0) return {};
    std::vector<pd::DisplayId> ids(count);
    if (pd::getOnlineDisplayList(count, ids.data(), &count) != pd::KSuccess) return {};
    ids.resize(count);
    return ids;
}

// The online display the window system lists under the screen's name; 0
// when none has it.
pd::DisplayId displayNamed(const std::vector<pd::DisplayId>& online, QScreen* screen) {
    const std::string name = screen->name().toStdString();
    if (name.empty()) return 0;
    for (pd::DisplayId id : online)
        if (pd::displayName(id) == name) return id;
    return 0;
}

// The first online physical display (not one of our virtual displays) that
// mirrors `master`; 0 when none does.
pd::DisplayId physicalMirrorOf(const std::vector<pd::DisplayId>& online, pd::DisplayId master) {
    for (pd::DisplayId id : online)
        if (id != master && pd::displayMirrorsDisplay(id) == master &&
            pd::displayVendorNumber(id) != KVirtualVendor)
            return id;
    return 0;
}

QString screenFacts(QScreen* screen, QChar separator) {
    return screen->name() + separator + screen->manufacturer() + separator + screen->model() + separator +
           screen->serialNumber();
}

}  // namespace

bool statusScreenEligible(QScreen* screen) {
    if (!screen) return false;
    const QRect g = screen->geometry();
    if (g.isEmpty()) return false;
    const std::vector<pd::DisplayId> online = onlineDisplays();
    const pd::DisplayId id = displayNamed(online, screen);
    if (id == 0) return true;
    const QString facts = screenFacts(screen, QLatin1Char(' '));
    const bool ours = facts.contains(QLatin1String("orvane"), Qt::CaseInsensitive) ||
                      facts.contains(QLatin1String("tavro"), Qt::CaseInsensitive) ||
                      facts.contains(QLatin1String("kx-3"), Qt::CaseInsensitive);
    return !ours || physicalMirrorOf(online, id) != 0;
}

// One identity per mirror set: the set's master (the display mirrored, or
// this one), named by the UUID of a physical display mirroring it when the
// master is one of our virtual displays, else by its own UUID.
QString statusScreenIdentity(QScreen* screen) {
    if (!screen) return QString();
    const std::vector<pd::DisplayId> online = onlineDisplays();
    if (const pd::DisplayId id = displayNamed(online, screen)) {
        pd::DisplayId master = pd::displayMirrorsDisplay(id);
        if (master == 0) master = id;
        pd::DisplayId named = master;
        if (pd::displayVendorNumber(master) == KVirtualVendor)
            if (const pd::DisplayId physical = physicalMirrorOf(online, master)) named = physical;
        const std::string uuid = pd::displayUuid(named);
        if (!uuid.empty()) return QString::fromStdString(uuid);
    }
    return screenFacts(screen, QLatin1Char('|'));
}

}  // namespace NativeHelper
