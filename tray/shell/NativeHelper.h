#pragma once
// The tray's desktop glue: the one status item with its menu window, the
// styling and placement of the tray's other windows, the status banners'
// windows and the power assertions held while the tablet mirrors.
//
// The status item is an item of a StatusNotifier host where one runs on the
// session bus (StatusNotifier.h), else a system tray icon when a tray host
// runs, else a small fixed frameless window at the top right of the first
// screen. The menu is the "Tray" QML window itself, shown as a frameless
// popup at the icon (at the click, for a StatusNotifier host's item): no
// foreign-view embedding exists here, so its own showing and hiding drive
// the open state, the listeners and the tray model's noteMenuVisible.
// While open it holds the pointer and the keyboard, as a popup menu does
// (InputGrab.h): Escape and a click anywhere outside close it.
//
// Free functions over process-wide state; main thread only. Every function
// does nothing while the object it works on does not exist. Calls into the
// tray model are queued invocations by name (noteUserInteraction,
// noteMenuVisible, focusAdv); measure() on the menu window is direct.

#include <QList>
#include <QRect>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <functional>

class QObject;
class QScreen;
class QWindow;

namespace XWindows {
enum class WindowType;
}

namespace platform::shell {
struct Alert;
}

namespace NativeHelper {

// Status item and menu.
void createIcon(QObject* tray, bool reset);
void updateIcon(int state, bool attention);
void showIcon();
void hideIcon();
void disableIcon();
void removeIcon();
void styleMenu(QWindow* window);
void sizeMenu(int width, int height);
void showMenu(QWindow* window);
void hideMenu();
void openTrayMenu();
QWindow* menuWindow();
bool menuIsOpen();
void onMenuStateChanged(std::function<void(bool)> listener);
bool menuComposedByShell();
QRect menuPanelOnScreen();
void activate();
void deactivate();
void preventSleep();
void allowSleep();

// The icon table: image name and whether it is a template image.
struct IconImage {
    const char* name;
    bool templateImage;
};
IconImage iconFor(int state, bool attention);

// What the status item shows, for tests and the diagnostic tools.
struct ItemModel {
    bool exists = false;
    bool enabled = false;
    bool visible = false;
    QString imageName;
    bool templateImage = false;
    QString tint;  // "#rrggbb" a template image is drawn in; empty: its own colours
    int width = 0;
    int height = 0;
    bool menuAttached = false;
    bool open = false;
    bool systemTray = false;  // a tray icon rather than the fixed window
    // With a StatusNotifier host (which draws the item but tells nobody
    // where), and whether its watcher has taken the item in.
    bool statusNotifier = false;
    bool registered = false;
};
ItemModel itemModel();
// Whether the window is the fixed status item's own (its focus is not the
// application being activated by the person).
bool isStatusItemWindow(QWindow* window);
// The item's place on the screen: the tray icon's geometry, else the fixed
// window's; invalid where the desktop does not tell (a StatusNotifier
// host's item), where the menu opens at the click the host passed.
QRect iconGeometry();
// The window on the desktop that holds the status item, in Qt's global
// coordinates: the tray host's window (its panel) for a tray icon, the
// fixed window itself otherwise; the item's own rectangle where the X
// server cannot tell; invalid without an item.
QRect itemHolder();

// The placement check after an item made with its position reset (on
// systems from version 17, except 26): when the icon landed left of another
// application's item in the window server's list, it records a preferred
// position beside the system's items and lets the item be placed anew.
// Retried every 2 s (scaled by the world's time factor) while the menu is
// open: attempts 0 to 5, the last one giving up without a line.
constexpr int KPlacementDelayMs = 1500;
constexpr int KPlacementRetryMs = 2000;
void runPlacementCheck(int attempt);
// The status item's window number in the window server's list.
int64_t statusItemWindowNumber();

// Icon position checks and repair. A StatusNotifier host's item has no
// place the tray can know (iconXInGuide -1) but is not suspect once the
// host has taken it in: an unknown place is not a hidden item.
int iconXInGuide();
bool isIconPositionSuspect();
void moveIconToVisibleArea();
void showIconHiddenAlert();

// Screen changes: closes an open menu and reopens it 250 ms after the last
// change of a burst. Connected to the application's screen signals.
void screensChanged();
constexpr int KReopenDelayMs = 250;

// Window styling, placement and overlays.
//
// A tray window that is no task of the desktop's (the menu, the banners,
// the overlays, the status item's own window; the Advanced window and the
// dialogs are): the window manager is told what it is and, before each
// time it is mapped, to leave it out of its task list and its pager. Once
// per window; nothing off X.
void keepOffTaskList(QWindow* window, XWindows::WindowType type);
void styleAdv(QWindow* window);
void showAdv(QWindow* window);
void hideAdv(QWindow* window);
// The Guide's overlay: a band across the first screen at the status item's
// edge, placed every 0.25 s (guideBand). The window's QML property
// "pointsDown", when it has one, follows the band: true while the band
// stands above the item and the arrow points down to it.
void styleGuide(QWindow* window);
void cleanupGuide();

// Where the Guide stands on a screen (its geometry and work area) for the
// status item (its rectangle) in the window that holds it (a tray host's
// panel, the item's own window; invalid when unknown): a band as wide as
// the screen and as tall as the Guide's light reaches (KGuideBandHeight, or
// what the screen leaves), right beside the item and never over the window
// holding it. The anchor is that window when it is a strip along an edge
// that holds the item, else the item itself. An anchor in the screen's
// upper half (or none: a menu bar's place, the work area's top) has the
// band below it, pointing up; one in the lower half has the band above
// it, pointing down.
struct GuideBand {
    QRect rect;
    bool pointsDown = false;
};
constexpr int KGuideBandHeight = 560;
GuideBand guideBand(const QRect& screen, const QRect& workArea, const QRect& item, const QRect& holder);
// The Debug overlay takes the keyboard focus as it is shown and when a
// click lands on it, so that Escape reaches it.
void styleDebug(QWindow* window);
void setDebugClickableRects(const QList<QVariant>& rects);
void styleSetup(QWindow* window);
void setSetupClickableRects(const QList<QVariant>& rects);
void reshowSetup();
void center(QWindow* window);
// An alert, modal until the person answers it, in the middle of the work
// area (also of a screen Qt reports as 0x0, where a message box would size
// itself to nothing and never show); 0.
int presentAlert(const platform::shell::Alert& alert);
QString frameNote(QWindow* window);
// A push button's measure for the QML buttons: "major" (the system's major
// version), the alignment insets ("insetLeft", "insetRight", "insetTop",
// "insetBottom"; none here) and "bezelHeight".
QVariantMap pushButtonGeometry();
void dragWindow(QObject* window);

// One overlay's hit test: whether the window-relative point (y from the
// top) falls in one of the rectangles, both edges inclusive.
struct HitRect {
    double x, y, w, h;
    bool operator==(const HitRect& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};
QList<HitRect> parseRects(const QList<QVariant>& rects);
bool hitRects(const QList<HitRect>& rects, double px, double py);
// Runs the setup overlay's hit test against the pointer now (the 0.25 s
// timer does the same).
void setupHitTest();
bool setupPassthrough();

// Status banners: the banner window is its own panel, with the backdrop
// and scrim under its content (see NativeBanners.cpp).
void styleStatusBanner(QWindow* window);
void placeStatusBanner(QWindow* window, const QRect& rect);
void showStatusBanner(QWindow* window);
void revealStatusBanner(QWindow* window);
void hideStatusBanner(QWindow* window);
void releaseStatusBanner(QWindow* window);
void maintainStatusBannerDesktop(QWindow* window);
void statusBannerCompositorFence();
bool statusScreenEligible(QScreen* screen);
QString statusScreenIdentity(QScreen* screen);
// The banner scrim's two alphas, in the gradient's unit square whose
// origin is the bottom-left corner: max(a - 0.12, 0) at the start point
// (0.5, 1.0), the top edge, and min(a + 0.1, 1) at the end point (0.5, 0.0),
// the bottom edge; a is the alpha of the active skin's colour "bannerScrim"
// when it is a visible colour, else 0.44.
struct ScrimAlphas {
    double start;
    double end;
};
ScrimAlphas bannerScrimAlphas();

}  // namespace NativeHelper
