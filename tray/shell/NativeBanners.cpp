// The status banners' windows: their styling with the backdrop and scrim
// behind the strip, placement, showing and hiding, the fence before a
// stream and the screens a banner may appear on (see NativeHelper.h).
#include "platform/display/Display.h"
#include "tray/shell/Compositor.h"
#include "tray/shell/Diag.h"
#include "tray/shell/DrawnParts.h"
#include "tray/shell/MaterialBackdrop.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/SizeHints.h"
#include "tray/shell/WorkArea.h"
#include "tray/shell/XWindows.h"
#include "tray/skins/Skin.h"

#include <QColor>
#include <QCoreApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <string>
#include <vector>

namespace NativeHelper {

namespace {

constexpr double KDefaultScrimAlpha = 0.44;
// The banner panel's corner radius, in points.
constexpr double KBannerCornerRadius = 10;
// The diagnostic line of TAVRO_BANNER_DIAG comes this long after styling.
constexpr int KDiagDelayMs = 1500;
// The banner's sharing type as the window carries it: 0 none, 1 read-only.
constexpr const char* KSharingProperty = "_TAVRO_SHARING_TYPE";

// The backdrop and the window's shape follow the desktop: translucent and
// unshaped where the desktop shows through, opaque and cut to the panel's
// rounded corners where it cannot.
void followDesktop(QQuickWindow* window) {
    if (MaterialBackdrop* backdrop = MaterialBackdrop::of(window))
        backdrop->setTranslucent(DrawnParts::showsDesktopThrough(window));
    DrawnParts::set(window, {QRectF(0, 0, qMax(1, window->width()), qMax(1, window->height()))},
                    KBannerCornerRadius);
}

void writeDiagnosis(QQuickWindow* window) {
    const MaterialBackdrop* backdrop = MaterialBackdrop::of(window);
    const int opaque = window->handle() ? (window->format().hasAlpha() ? 0 : 1) : -1;
    const int state = XWindows::mapState(window);
    const bool visible = state >= 0 ? state == 2 : window->isVisible();
    const bool fxOnScreen = backdrop && backdrop->isVisible() && backdrop->width() > 0 &&
                            backdrop->height() > 0 && window->isExposed();
    QRect frame = XWindows::rootGeometry(window);
    if (!frame.isValid()) frame = window->geometry();
    Diag::info("banner-diag") << QStringLiteral(
                                     "qtLayerOpaque=%1 embedded=%2 panelVisible=%3 fxClass=%4 fxOnScreen=%5 "
                                     "panelFrame=%6,%7 %8x%9")
                                     .arg(opaque)
                                     .arg(backdrop ? 1 : 0)
                                     .arg(visible ? 1 : 0)
                                     .arg(backdrop ? QString::fromLatin1(backdrop->metaObject()->className())
                                                   : QStringLiteral("nil"))
                                     .arg(fxOnScreen ? 1 : 0)
                                     .arg(frame.x())
                                     .arg(frame.y())
                                     .arg(frame.width())
                                     .arg(frame.height());
}

}  // namespace

// The scrim's alphas; 0.44 stands for a missing or transparent "bannerScrim".
ScrimAlphas bannerScrimAlphas() {
    double a = KDefaultScrimAlpha;
    if (Skin* skin = Skin::active()) {
        const QColor c = skin->color().value(QStringLiteral("bannerScrim")).value<QColor>();
        if (c.isValid() && c.alpha() > 0) a = c.alphaF();
    }
    return {qMax(a - 0.12, 0.0), qMin(a + 0.1, 1.0)};
}

// The panel here is the banner window itself, kept out of the window
// manager's hands (no frame whose unmapping would lag behind the banner's,
// no focus taken), with the backdrop under its content, fully transparent
// until revealed. It carries its sharing type as a window property, by
// which the X capture leaves it out of every picture (none) or takes it in
// (read-only); the fence still takes every banner off the screen before a
// stream starts.
void styleStatusBanner(QWindow* window) {
    if (!window || window->property("vyBannerStyled").toBool()) return;
    window->setProperty("vyBannerStyled", true);
    window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                     Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint);
    window->setOpacity(0.0);
    window->create();
    SizeHints::keepOwnSize(window);
    keepOffTaskList(window, XWindows::WindowType::Notification);
    XWindows::setCardinal(window, KSharingProperty,
                          qEnvironmentVariableIsSet("TAVRO_BANNER_CAPTURABLE") ? 1 : 0);
    // The backdrop stands in for the system's panel on an X desktop only;
    // elsewhere (the offscreen platform) the window stays as it is.
    auto* quick = XWindows::available() ? qobject_cast<QQuickWindow*>(window) : nullptr;
    if (!quick) return;
    MaterialBackdrop* backdrop = MaterialBackdrop::install(quick);
    backdrop->setCornerRadius(KBannerCornerRadius);
    const ScrimAlphas scrim = bannerScrimAlphas();
    backdrop->setScrim(scrim.start, scrim.end);
    followDesktop(quick);
    const auto follow = [quick] { followDesktop(quick); };
    QObject::connect(quick, &QWindow::widthChanged, backdrop, follow);
    QObject::connect(quick, &QWindow::heightChanged, backdrop, follow);
    QObject::connect(&CompositorWatch::instance(), &CompositorWatch::compositedChanged, backdrop, follow);
    if (qEnvironmentVariableIsSet("TAVRO_BANNER_DIAG"))
        QTimer::singleShot(KDiagDelayMs, quick, [quick] { writeDiagnosis(quick); });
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

// The hiding is on the X server, not only queued: the round trip returns
// once the server has unmapped every banner hidden before it.
void statusBannerCompositorFence() {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    XWindows::roundTrip();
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
    const QRect g = WorkArea::screenLogical(screen);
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
