/*
 * Keeps the tray's observable state and passes changes on in three directions: property signals to
 * QML, `req*` signals that ask for engine work, and NativeHelper calls for the icon, menu and
 * windows. Engine control is a request only: `mState` changes in `setState()`, not when a start or
 * stop is asked for. The visibility flags are shared by the menu, Advanced, Debug and USB code,
 * which clears its own flag before asking whether the application may be deactivated. Preferences
 * live in Settings, so `applySettings()` writes there first and then signals readers. The Advanced
 * window is built on demand and destroyed on closing.
 */
#include "tray/model/Tray.h"

#include "tray/model/TrayPlacement.h"
#include "tray/model/TrayPopup.h"
#include "tray/shell/Capabilities.h"
#include "tray/shell/DevicePixels.h"
#include "tray/shell/Diag.h"
#include "tray/shell/LaunchContext.h"
#include "tray/shell/LoginItem.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/Settings.h"
#include "tray/shell/UiTrace.h"
#include "tray/shell/WorkArea.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <qpa/qplatformwindow.h>

#include <algorithm>
#include <iostream>

namespace {

// QML hands windows over as plain QObject pointers. A null pointer or an object that is not a
// window becomes null here, so callers that use the result themselves, such as `placeWindow()`,
// test it first.
QWindow* asWindow(QObject* object) {
    return qobject_cast<QWindow*>(object);
}

// Writes booleans in the `record()` traces as 1 or 0, so `setPresence(true, false)` is recorded as
// `setPresence(1,0)`.
QString flag(bool value) {
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// The highest port number; 0 and anything above can never be listened on.
constexpr int KMaxPort = 65535;

// The toast's size and its distance from the screen's corner.
constexpr int KToastWidth = 340;
// `showToast()` fixes the widget to this size, so long text does not make the toast grow.
constexpr int KToastHeight = 72;
constexpr int KToastInset = 16;

// The capture size for the tablet's panel in each orientation.
constexpr int KPanelLong = 1584;
// `setPortrait()` asks for 1184 x 1584 in portrait and 1584 x 1184 in landscape: the same two
// numbers, swapped.
constexpr int KPanelShort = 1184;

}  // namespace

// The poll timer is only prepared here, not started. It is a child of the tray, so it is destroyed
// with it and cannot fire into a dead object.
Tray::Tray(QObject* parent) : QObject(parent) {
    mInstallPollTimer = new QTimer(this);
    mInstallPollTimer->setInterval(KInstallPollMs);
    connect(mInstallPollTimer, &QTimer::timeout, this, &Tray::updateRemoteMicInstallation);
    refreshRemoteMicSupport();
}

Tray::~Tray() {
    // Released even while a client still streams: the Mac may sleep again.
    NativeHelper::allowSleep();
    NativeHelper::removeIcon();
}

// ---------------------------------------------------------------------------
// Engine state and the status-item icon

void Tray::applyIconRule() {
    // In any phase other than `PhaseNone` the icon stays hidden, whatever the engine state. The
    // values skipped by this return are not lost: the next call outside a phase passes the current
    // `mState` and `mDeferred` again.
    if (mPhase != PhaseNone) {
        NativeHelper::hideIcon();
        return;
    }
    NativeHelper::showIcon();
    NativeHelper::updateIcon(mState, mDeferred);
}

void Tray::createIcon() {
    // The second argument is the inverted preference: true when the icon's position is not to be
    // remembered.
    NativeHelper::createIcon(this, !Settings::instance().iconRememberPos);
    applyIconRule();
}

// There is no check for an unchanged value: reporting Running twice refreshes the icon, signals
// and pushes the pending display intent twice.
void Tray::setState(int state) {
    record(QStringLiteral("setState(%1)").arg(state));
    mState = state;
    applyIconRule();
    emit stateChanged();
    // Comes after the assignment and the signal, so whatever the push reads or triggers already
    // finds the tray in Running.
    if (state == Running) pushPendingDisplayIntent();
}

void Tray::setEngineRelaunches(int attempt) {
    // Only a different attempt number is signalled, so QML is not woken by repeated reports of the
    // same one.
    if (attempt == mEngineRelaunches) return;
    mEngineRelaunches = attempt;
    emit engineRelaunchesChanged();
}

// Address and port are stored together before the one signal, so a reader never pairs a new
// address with an old port.
void Tray::setRealIP(const QString& ip, int port) {
    record(QStringLiteral("setRealIP(%1,%2)").arg(ip).arg(port));
    mIP = ip;
    mPort = port;
    emit realIPChanged();
}

void Tray::setBeaconInfo(const QString& hostname, const QString& kind, bool supported) {
    record(QStringLiteral("setBeaconInfo(%1,%2,%3)").arg(hostname, kind, flag(supported)));
    mBeaconHost = hostname;
    mBeaconKind = kind;
    mBeaconSupported = supported;
    emit beaconChanged();
}

void Tray::setClients(int count) {
    record(QStringLiteral("setClients(%1)").arg(count));
    // The old count is needed below to tell a real departure from a repeated zero. Going from 1 to
    // 0 outside the background resets the orientation; going from 0 to 0, or from 2 to 1, does
    // not.
    const int old = mClients;
    mClients = count;
    std::cout << "[Tray] setClients: " << old << " -> " << count << std::endl;
    emit clientsChanged();
    // The last client left for good (not into the background): the next
    // client starts from the landscape display.
    if (count != 0 || old <= 0 || mBackground) return;
    // Drops a re-send armed by `setPresence()` that no orientation report has used up, so it
    // cannot carry over to the next client. This happens even if the display is already landscape.
    mForceOrientation = false;
    if (!mPortrait) return;
    mPortrait = false;
    emit portraitChanged();
    // The effective preset follows the orientation, so its readers have to be told as well, as in
    // `setPortrait()`.
    emit presetChanged();
    pushDisplayIntent("disconnect-reset", false);
}

// Sleep is prevented while streaming, not while a client is merely present. Moving to the
// background with streaming off therefore lets the Mac sleep, and a change of `background` alone
// touches neither the sleep lock nor the orientation.
void Tray::setPresence(bool streaming, bool background) {
    record(QStringLiteral("setPresence(%1,%2)").arg(flag(streaming), flag(background)));
    if (streaming == mStreaming && background == mBackground) return;
    const bool wasStreaming = mStreaming;
    mStreaming = streaming;
    mBackground = background;
    if (streaming && !wasStreaming) {
        // Called on the rising edge only and matched by `allowSleep()` on the falling edge, so
        // repeated snapshots of one stream do not stack up requests.
        NativeHelper::preventSleep();
        // A new stream re-sends the orientation's display once.
        mForceOrientation = true;
    } else if (!streaming && wasStreaming) {
        NativeHelper::allowSleep();
    }
}

// ---------------------------------------------------------------------------
// Engine control: requests only; the state follows the engine host.

void Tray::startServer() {
    // With the port taken the engine that waits in setup mode is already
    // running: starting means trying the port again, as the port step's
    // Retry does.
    if (mConflictPort > 0) {
        // `reqStart` is left out on purpose: the waiting engine is already running, and a second
        // start is not what frees the port.
        emit reqRetryAfterPortConflict();
        return;
    }
    emit reqStart();
}

void Tray::stopServer() {
    emit reqStop();
}

void Tray::restartServer() {
    emit reqRestart();
}

void Tray::quit() {
    emit reqQuit();
}

void Tray::disconnectClients() {
    emit reqDisconnect();
}

// ---------------------------------------------------------------------------
// The tablet's backlight, warmth and orientation

void Tray::setBacklight(int v) {
    // The trace is written before clamping and before the duplicate check, so it shows what the
    // caller passed: 130 is recorded as 130 but stored as 100.
    record(QStringLiteral("setBacklight(%1)").arg(v));
    v = std::clamp(v, 0, 100);
    if (v == mBacklight) return;
    mBacklight = v;
    emit backlightChanged();
}

void Tray::setWarmth(int v) {
    record(QStringLiteral("setWarmth(%1)").arg(v));
    v = std::clamp(v, 0, 100);
    if (v == mWarmth) return;
    mWarmth = v;
    emit warmthChanged();
}

// `setBacklight()` only updates the tray's own value; this variant also asks the engine to apply
// it. Outside Running the value is kept and signalled but nothing is sent.
void Tray::sendBacklight(int v) {
    setBacklight(v);
    if (mState == Running) emit reqBacklight(v);
}

// Needs one condition more than the backlight: without `mHasWarmth` the value still changes
// locally, but no request goes out, even while Running.
void Tray::sendWarmth(int v) {
    setWarmth(v);
    if (mHasWarmth && mState == Running) emit reqWarmth(v);
}

void Tray::setHasPellara(bool v) {
    record(QStringLiteral("setHasPellara(%1)").arg(flag(v)));
    if (v == mHasPellara) return;
    mHasPellara = v;
    emit hasPellaraChanged();
}

void Tray::setHasWarmth(bool v) {
    record(QStringLiteral("setHasWarmth(%1)").arg(flag(v)));
    if (v == mHasWarmth) return;
    // `sendWarmth()` reads this flag at each call, so a change takes effect from the next one; a
    // value set while it was false is not sent from here.
    mHasWarmth = v;
    emit hasWarmthChanged();
}

// Normally acts only on a change. After a new stream has begun, the first call goes through even
// with the same orientation, because that stream has not yet been given its display.
void Tray::setPortrait(bool v) {
    record(QStringLiteral("setPortrait(%1)").arg(flag(v)));
    const bool force = mForceOrientation;
    // Cleared before anything else, so the forced pass happens once. With landscape reported twice
    // after a stream starts, the first report pushes the display and the second returns early.
    mForceOrientation = false;
    const bool changed = v != mPortrait;
    mPortrait = v;
    if (changed) {
        emit portraitChanged();
        // The effective preset depends on the orientation.
        emit presetChanged();
    } else if (!force) {
        return;
    }
    // Runs after `mPortrait` is updated, and passes on whether this was a forced repeat rather
    // than relying on a change alone.
    pushDisplayIntent("orientation", force);
    emit reqRescale(v ? KPanelShort : KPanelLong, v ? KPanelLong : KPanelShort);
}

// ---------------------------------------------------------------------------
// Menu, Debug window, toast

void Tray::noteMenuVisible(bool v) {
    record(QStringLiteral("noteMenuVisible(%1)").arg(flag(v)));
    if (v == mMenuShow) return;
    mMenuShow = v;
    Diag::info("tray") << QStringLiteral("menu ") + (v ? "up" : "down");
    // Sent before the Guide and the port-conflict window are dealt with, so listeners see the menu
    // as up even when it is about to be closed again.
    emit menuShowChanged();
    // The person found the item: the Guide pointing at it ends at once,
    // never standing over the menu.
    if (v && mGuideShow) setGuideShow(false);
    if (!v || !mPortConflictHeld || !mHasPortConflict) return;
    // The port-conflict window waited for the person to open the menu.
    mPortConflictHeld = false;
    if (mPortConflictShow) return;
    // Re-enters this method with false. That inner call goes no further than the test above, as
    // `v` is false, and the hold is already cleared, so the conflict window cannot be raised
    // twice.
    setMenuShow(false);
    NativeHelper::hideMenu();
    // Set before `activate()` and the signal, so a further `raisePortConflict()` finds the window
    // already up and returns.
    mPortConflictShow = true;
    NativeHelper::activate();
    emit portConflictShowChanged();
}

// Opening is delayed, and the flag is read again when the timer fires: a menu closed within the
// delay must not pop up afterwards. With the tray as context object, a pending shot is dropped if
// the tray is destroyed.
void Tray::openMenuSoon() {
    QTimer::singleShot(KMenuOpenDelayMs, this, [this] {
        if (mMenuShow) NativeHelper::openTrayMenu();
    });
}

void Tray::setMenuShow(bool v) {
    record(QStringLiteral("setMenuShow(%1)").arg(flag(v)));
    if (v == mMenuShow) return;
    // Must come before the native call, since `openMenuSoon()` opens nothing unless `mMenuShow` is
    // true. If this call raises a held port conflict, the flag is false again by the time the
    // timer fires, and the menu stays shut.
    noteMenuVisible(v);
    if (v)
        openMenuSoon();
    else
        NativeHelper::hideMenu();
}

// With `hold` nothing becomes visible and nothing is signalled; `noteMenuVisible(true)` raises the
// window later, provided `mHasPortConflict` is still set. Without it the menu is closed first, so
// the two never stand over each other.
void Tray::raisePortConflict(bool hold) {
    if (hold) {
        mPortConflictHeld = true;
        std::cout << "[tray] port conflict, holding the window until the menu is opened" << std::endl;
        return;
    }
    if (mPortConflictShow) return;
    if (mMenuShow) {
        noteMenuVisible(false);
        NativeHelper::hideMenu();
    }
    mPortConflictShow = true;
    NativeHelper::activate();
    emit portConflictShowChanged();
}

// Callers must clear their own flag before asking, or their closing window counts as still up. The
// port-conflict and USB dialogs are not among the flags read here.
bool Tray::noOtherWindowUp() const {
    return !mMenuShow && !mAdvShow && !mDebugShow && mPhase == PhaseNone && !mGuideShow;
}

void Tray::deactivateIfNoWindow() {
    if (noOtherWindowUp()) NativeHelper::deactivate();
}

void Tray::setDebugShow(bool v) {
    if (v == mDebugShow) return;
    // Assigned before the checks below because `noOtherWindowUp()` reads it: when the Debug window
    // closes, it must no longer count as open.
    mDebugShow = v;
    if (v)
        NativeHelper::activate();
    else if (noOtherWindowUp())
        NativeHelper::deactivate();
    emit debugShowChanged();
}

// The toast has no parent and no member pointing to it. It lives until it is closed, after `ms`
// milliseconds at the latest if the event loop runs, and several can be up at once in the same
// place.
void Tray::showToast(const QString& tx, int ms) {
    record(QStringLiteral("showToast(%1,%2)").arg(tx).arg(ms));
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        // Widgets need the widget application; a plain GUI run shows none.
        Diag::warn("tray") << QStringLiteral("no toast without a widget application: ") + tx;
        return;
    }
    auto* toast = new QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // With no parent to delete it, closing is what frees the widget, together with its layout and
    // label.
    toast->setAttribute(Qt::WA_DeleteOnClose);
    // Keeps the keyboard focus in the application the person is working in.
    toast->setAttribute(Qt::WA_ShowWithoutActivating);
    toast->setFixedSize(KToastWidth, KToastHeight);
    toast->setAutoFillBackground(true);
    QPalette palette = toast->palette();
    palette.setColor(QPalette::Window, Qt::black);
    toast->setPalette(palette);
    auto* layout = new QVBoxLayout(toast);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(tx, toast);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("QLabel{  color:#ffffff;  font-size:19px;}"));
    layout->addWidget(label);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = WorkArea::logical(screen);
        // Top right corner of the work area. `QRect::right()` is the last column inside, so for an
        // area at 0,25 that is 1440 wide the toast goes to x = 1439 - 340 - 16 = 1083 and y = 25 +
        // 16 = 41.
        toast->move(area.right() - toast->width() - KToastInset, area.top() + KToastInset);
    }
    toast->winId();
    toast->show();
    // The toast is also the timer's context object: if it is closed and deleted earlier, the
    // pending call is dropped instead of reaching a dead widget.
    QTimer::singleShot(ms, toast, &QWidget::close);
}

// Asks the system once and then answers from memory. A separate flag marks the value as read, so
// an empty map also counts as an answer and is not fetched again. Later changes to the system's
// buttons are not picked up.
QVariantMap Tray::nativePushButton() const {
    if (!mPushButtonRead) {
        mPushButton = NativeHelper::pushButtonGeometry();
        mPushButtonRead = true;
    }
    return mPushButton;
}

// ---------------------------------------------------------------------------
// Settings mirror: every read goes to Settings, nothing is cached here.

int Tray::port() const {
    return Settings::instance().serverPort;
}
int Tray::hyperJPG() const {
    // Exposed as a number, 1 or 0, although the stored preference is a boolean.
    return Settings::instance().serverHyperJPG ? 1 : 0;
}
bool Tray::videoCodec() const {
    return Settings::instance().serverVideoCodec;
}
bool Tray::forceRichCursor() const {
    return Settings::instance().cursorForceRich;
}
bool Tray::compatibilityMode() const {
    return Settings::instance().serverCompatibilityMode;
}
bool Tray::altBigText() const {
    return Settings::instance().serverAltBigText;
}
bool Tray::serverSideCursor() const {
    return Settings::instance().cursorServerSide;
}
bool Tray::crosshair() const {
    return Settings::instance().cursorCrosshair;
}
bool Tray::appleScale() const {
    return Settings::instance().captureAppleScale;
}
bool Tray::grayscale() const {
    return Settings::instance().colorGrayscale;
}
bool Tray::grayscaleRed() const {
    return Settings::instance().colorGrayscaleRed;
}
bool Tray::swapModifiers() const {
    return Settings::instance().inputSwapModifiers;
}
bool Tray::clipboard() const {
    return Settings::instance().inputClipboard;
}
bool Tray::stickyKeys() const {
    return Settings::instance().inputStickyKeys;
}
bool Tray::fineScrolling() const {
    return Settings::instance().inputFineScrolling;
}
bool Tray::scrollInvertY() const {
    return Settings::instance().inputScrollInvertY;
}
bool Tray::scrollInvertX() const {
    return Settings::instance().inputScrollInvertX;
}

// Takes the whole settings form at once. The order matters: correct the port, compare with the
// stored values, store, signal, and only then ask for the display push and the restart, so both
// work from the new values.
void Tray::applySettings(int port, bool hyperJPG, bool videoCodec, bool forceRichCursor, bool crosshair,
                         bool compatibilityMode, bool serverSideCursor, bool grayscale, bool grayscaleRed,
                         bool swapModifiers, bool clipboard, bool stickyKeys, bool fineScrolling,
                         bool scrollInvertY, bool scrollInvertX, bool altBigText, bool appleScale) {
    Settings& s = Settings::instance();
    // A port the engine can never listen on would make every later start
    // fail: keep the stored one.
    if (port < 1 || port > KMaxPort) {
        std::cerr << "[tray] port " << port << " is outside 1.." << KMaxPort << ", keeping " << s.serverPort
                  << std::endl;
        // Falling back to the stored port also makes the comparison below see no port change.
        // Entering 70000 while 5900 is stored keeps 5900 and causes no restart by itself; the
        // other settings are still applied.
        port = s.serverPort;
    }

    // Compared before it is stored, and left out of `restart`: the text style reaches the display
    // through the display intent further down, so changing it alone leaves the engine running.
    const bool bigTextChanged = altBigText != s.serverAltBigText;
    if (bigTextChanged) s.store("server/altBigText", s.serverAltBigText, altBigText);

    // Everything that ends up on the engine's command line, compared before
    // any of it is written.
    const bool restart = port != s.serverPort || hyperJPG != s.serverHyperJPG ||
                         videoCodec != s.serverVideoCodec || forceRichCursor != s.cursorForceRich ||
                         compatibilityMode != s.serverCompatibilityMode ||
                         serverSideCursor != s.cursorServerSide || crosshair != s.cursorCrosshair ||
                         grayscale != s.colorGrayscale || grayscaleRed != s.colorGrayscaleRed ||
                         swapModifiers != s.inputSwapModifiers || clipboard != s.inputClipboard ||
                         stickyKeys != s.inputStickyKeys || fineScrolling != s.inputFineScrolling ||
                         scrollInvertY != s.inputScrollInvertY || scrollInvertX != s.inputScrollInvertX ||
                         appleScale != s.captureAppleScale;

    // From here on the stored values equal the new ones, so a comparison moved below these lines
    // would find no difference and the restart would be lost. A new setting needs a store here
    // and, if the engine takes it at start, a term in `restart` above.
    s.store("server/port", s.serverPort, port);
    s.store("server/hyperJPG", s.serverHyperJPG, hyperJPG);
    s.store("server/videoCodec", s.serverVideoCodec, videoCodec);
    s.store("cursor/forceRich", s.cursorForceRich, forceRichCursor);
    s.store("server/compatibilityMode", s.serverCompatibilityMode, compatibilityMode);
    s.store("cursor/serverSide", s.cursorServerSide, serverSideCursor);
    s.store("cursor/crosshair", s.cursorCrosshair, crosshair);
    s.store("color/grayscale", s.colorGrayscale, grayscale);
    s.store("color/grayscaleRed", s.colorGrayscaleRed, grayscaleRed);
    s.store("input/swapModifiers", s.inputSwapModifiers, swapModifiers);
    s.store("input/clipboard", s.inputClipboard, clipboard);
    s.store("input/stickyKeys", s.inputStickyKeys, stickyKeys);
    s.store("input/fineScrolling", s.inputFineScrolling, fineScrolling);
    s.store("input/scrollInvertY", s.inputScrollInvertY, scrollInvertY);
    s.store("input/scrollInvertX", s.inputScrollInvertX, scrollInvertX);
    s.store("capture/appleScale", s.captureAppleScale, appleScale);

    // One signal for all the settings, sent after the last store because the getters read Settings
    // directly: an earlier signal would let QML read a mix of old and new values.
    emit settingsChanged();
    if (bigTextChanged) pushDisplayIntent("big-text-style", false);
    // A stopped engine takes the new values at its next start.
    if (restart && mState != Stopped) emit reqRestart();
}

// ---------------------------------------------------------------------------
// Launch at login

bool Tray::launchAtLoginSupported() const {
    return LoginItem::supported();
}

// A login item still waiting for the person's approval counts as on, so the switch does not jump
// back after being turned on; `launchAtLoginNeedsApproval()` tells the two cases apart. In preview
// mode the system is not asked.
bool Tray::launchAtLogin() const {
    if (mPreview) return mPreviewLoginItem;
    const int status = LoginItem::status();
    return status == LoginItem::Enabled || status == LoginItem::RequiresApproval;
}

bool Tray::launchAtLoginNeedsApproval() const {
    return LoginItem::status() == LoginItem::RequiresApproval;
}

void Tray::setLaunchAtLogin(bool v) {
    if (mPreview) {
        // A preview changes only this member: neither the stored preference nor the Mac's login
        // items are touched.
        mPreviewLoginItem = v;
        emit launchAtLoginChanged();
        return;
    }
    // The wish is stored before the system is asked and stays stored if the system refuses. The
    // switch can then still show off, since `launchAtLogin()` reads the system's status, not this
    // preference.
    Settings::instance().setLaunchAtLogin(v);
    if (!LoginItem::setEnabled(v))
        std::cerr << "[tray] the system refused to change the login item" << std::endl;
    // Always: QML reads the system's real status again.
    emit launchAtLoginChanged();
}

void Tray::refreshLaunchAtLogin() {
    // Nothing is compared, as no earlier status is kept here. The signal alone makes QML bindings
    // call the getters again, which picks up a change made in System Settings.
    emit launchAtLoginChanged();
}

void Tray::openLoginItemSettings() {
    LoginItem::openSystemSettings();
}

// ---------------------------------------------------------------------------
// QML engine

void Tray::setEngine(QQmlApplicationEngine* engine) {
    // Needed before the Advanced window can be built: until an engine is set, `loadAdv()` returns
    // without creating anything, though `advShow` can already be true.
    mEngine = engine;
    // The flyout is known to the meta-type system; the status item's own
    // menu is what this shell shows.
    qRegisterMetaType<TrayPopup*>();
}

// ---------------------------------------------------------------------------
// Windows, status-item position and Guide

bool Tray::rememberIconPos() const {
    return Settings::instance().iconRememberPos;
}

void Tray::focusAdv() {
    record(QStringLiteral("focusAdv()"));
    if (mAdvShow) NativeHelper::hideMenu();
    mAdvShow = true;
    // Comes after `mAdvShow` is set, because the window's visibility is bound to it and is
    // evaluated while the window is being created. An existing window is kept and not rebuilt.
    loadAdv();
    NativeHelper::activate();
    emit advShowChanged();
}

// Builds the window at most once per showing. On failure both members stay null and the error is
// logged, so the next call tries again from the start.
void Tray::loadAdv() {
    if (mAdvWindow || !mEngine) return;
    auto* component = new QQmlComponent(mEngine, QUrl(QStringLiteral("qrc:/qml/Advanced.qml")),
                                        QQmlComponent::PreferSynchronous, this);
    // Styled before its creation completes: the window shows the moment it
    // is complete (its visibility is bound to advShow), and a window manager
    // reads what it is (its fixed size, whether it floats or is tiled) as
    // it maps it. The window styles itself again on completion.
    QObject* object = component->isReady() ? component->beginCreate(mEngine->rootContext()) : nullptr;
    if (QWindow* early = asWindow(object)) NativeHelper::styleAdv(early);
    // Runs for any object `beginCreate()` returned, even one that is not a window: a started
    // creation has to be completed before the object is used or deleted.
    if (object) component->completeCreate();
    QWindow* window = asWindow(object);
    if (!window) {
        Diag::error("tray") << QStringLiteral("could not build the Advanced window: ") +
                                   (object ? QStringLiteral("not a window")
                                           : component->errorString().trimmed());
        // The object is null if the component failed to load, and deleting null does nothing. If
        // it exists but is not a window, this is the only place that frees it.
        delete object;
        component->deleteLater();
        return;
    }
    // An object made by `beginCreate()` belongs to the caller. Parenting it to the tray ensures it
    // is deleted with the tray if it is never closed through `setAdvShow(false)`.
    object->setParent(this);
    mAdvComponent = component;
    mAdvWindow = window;
    window->setObjectName(QStringLiteral("advanced"));
    UiTrace::watch(window, QStringLiteral("advanced"));
}

// Deliberately has no early return for an unchanged value: repeating true retries a window that
// could not be built and brings the application forward again.
void Tray::setAdvShow(bool v) {
    record(QStringLiteral("setAdvShow(%1)").arg(flag(v)));
    mAdvShow = v;
    if (v) {
        loadAdv();
        if (mAdvWindow) UiTrace::act(QStringLiteral("advanced"), "open", QString());
        NativeHelper::activate();
        emit advShowChanged();
        return;
    }
    // `mAdvShow` is already false here, so the closing window no longer counts and the application
    // is deactivated if nothing else is up.
    deactivateIfNoWindow();
    // Sent while the window still exists, so bindings on `advShow` can hide it before it is
    // scheduled for deletion.
    emit advShowChanged();
    // Rebuilt from its file at the next showing: nothing of this one stays.
    if (mAdvWindow) {
        UiTrace::act(QStringLiteral("advanced"), "close", QString());
        // Deletion waits for the event loop, because the call may come from a handler inside this
        // very window. The pointer is cleared at once, so reopening straight away builds a new
        // window instead of reusing the dying one.
        mAdvWindow->deleteLater();
        mAdvWindow = nullptr;
    }
    if (mAdvComponent) {
        mAdvComponent->deleteLater();
        mAdvComponent = nullptr;
    }
}

void Tray::setRememberIconPos(bool v) {
    record(QStringLiteral("setRememberIconPos(%1)").arg(flag(v)));
    Settings& settings = Settings::instance();
    if (v == settings.iconRememberPos) return;
    settings.store("icon/rememberPos", settings.iconRememberPos, v);
    emit rememberIconPosChanged();
    if (!v) {
        // With remembering turned off, the icon is brought back into view at once rather than at
        // the next start. The icon rule runs afterwards, so a phase that hides the icon still
        // does.
        NativeHelper::moveIconToVisibleArea();
        applyIconRule();
    }
}

void Tray::styleMenu(QObject* window) {
    NativeHelper::styleMenu(asWindow(window));
}

void Tray::styleAdv(QObject* window) {
    NativeHelper::styleAdv(asWindow(window));
}

void Tray::dragWindow(QObject* window) {
    NativeHelper::dragWindow(asWindow(window));
}

void Tray::sizeMenu(int w, int h) {
    NativeHelper::sizeMenu(w, h);
}

void Tray::showMenu(QObject* window) {
    // The display driver may have changed since the menu was last up; a
    // support the engine reported is newer than this machine's facts and
    // stays (otherwise every opening would hide the route it asked for).
    const int support = mEngineSupport ? mDisplaySupport : initialDisplaySupport();
    // Signals only on a real difference, so opening the menu on an unchanged machine does not
    // disturb its bindings. The refreshes are done before the menu is shown, so it comes up with
    // current facts.
    if (support != mDisplaySupport) {
        mDisplaySupport = support;
        emit displaySupportChanged();
    }
    const bool stale = initialDisplayStale();
    if (stale != mDisplayStale) {
        mDisplayStale = stale;
        emit displayStaleChanged();
    }
    refreshRemoteMicSupport();
    NativeHelper::showMenu(asWindow(window));
}

void Tray::hideMenu() {
    NativeHelper::hideMenu();
}

void Tray::showAdv(QObject* window) {
    NativeHelper::showAdv(asWindow(window));
}

void Tray::centerAdv(QObject* window) {
    NativeHelper::center(asWindow(window));
}

void Tray::hideAdv(QObject* window) {
    NativeHelper::hideAdv(asWindow(window));
}

// Returns the rectangle, in logical pixels, that a window's content may fill so that its frame and
// a margin of `edge` stay in the work area. The screen under the pointer wins over the window's
// own, then the primary one; without any screen the result is empty.
QRect Tray::roomFor(QObject* window, int edge) {
    QWindow* target = asWindow(window);
    QScreen* screen = WorkArea::screenAt(QCursor::pos());
    if (!screen && target) screen = target->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return QRect();
    // Worked out in the screen's device pixels, where the work area and the
    // frame are whole, and only then brought to whole logical pixels that
    // lie inside: at a fractional ratio the logical work area and frame are
    // rounded, and a window sized to them could reach a pixel past the area.
    const QRect room = TrayPlacement::deviceRoomOn(screen);
    QMargins frame;
    if (target) {
        // Has a side effect on a window not yet shown: its native window is created now. Without a
        // target the frame stays zero and only the margin is taken off.
        target->create();  // the frame margins exist only with a native window
        if (target->handle()) frame = target->handle()->frameMargins();
    }
    // The margin is given in logical pixels but subtracted in device pixels: 10 at a ratio of 2
    // becomes 20.
    const int e = qRound(edge * DevicePixels::nativeRatio(screen));
    // The frame and the margin come off each side. A 2880 x 1800 room at 0,0 with a 56 pixel title
    // bar and e = 20 leaves 2840 x 1704 at 20,76.
    const QRect inset =
        room.adjusted(frame.left() + e, frame.top() + e, -(frame.right() + e), -(frame.bottom() + e));
    // If the margin and frame together exceed the room, the margin is given up and only the frame
    // is respected, so the result does not turn inside out because of `edge`.
    if (inset.width() < 0 || inset.height() < 0)
        return DevicePixels::logicalInside(screen, room.marginsRemoved(frame));
    return DevicePixels::logicalInside(screen, inset);
}

// The counter lives in dynamic properties on the window, so each window has its own and it
// vanishes with the window. A call with an empty size is ignored and does not reset it.
void Tray::placeWindow(QObject* window, int x, int y, int w, int h) {
    QWindow* target = asWindow(window);
    if (!target || w <= 0 || h <= 0) return;
    const QRect rect(x, y, w, h);
    const double scale = target->devicePixelRatio();
    // The same rectangle at the same scale goes on at most twice in a row: a
    // window whose size the system keeps rewriting would otherwise loop.
    int tries = 0;
    // On the first call the properties are missing and read as a null rectangle, which cannot
    // equal `rect` because its width and height are positive. The count therefore starts at 0.
    if (target->property("vyPutRect").toRect() == rect &&
        qFuzzyCompare(target->property("vyPutScale").toDouble(), scale)) {
        tries = target->property("vyPutTries").toInt();
        if (tries > 1) return;
    }
    target->setProperty("vyPutRect", rect);
    target->setProperty("vyPutScale", scale);
    // For one rectangle the first call stores 1, the second stores 2, and a third finds 2 and
    // returns above. Another rectangle or scale starts the count again.
    target->setProperty("vyPutTries", tries + 1);
    // Comes after the properties are stored: a resize handler that calls back into `placeWindow()`
    // during this line must already find the attempt counted, or the limit would not stop the
    // loop.
    target->setGeometry(rect);
}

void Tray::styleDebug(QObject* window) {
    NativeHelper::styleDebug(asWindow(window));
}

void Tray::setDebugClickableRects(const QVariantList& rects) {
    NativeHelper::setDebugClickableRects(rects);
}

void Tray::styleSetup(QObject* window) {
    NativeHelper::styleSetup(asWindow(window));
}

void Tray::setSetupClickableRects(const QVariantList& rects) {
    NativeHelper::setSetupClickableRects(rects);
}

// ---------------------------------------------------------------------------
// USB

void Tray::applyUsbState(int stage, int fault, bool remediable, const QString& message,
                         const QString& blocker, const QString& blockerName) {
    record(QStringLiteral("applyUsbState(%1,%2,%3,%4,%5,%6)")
               .arg(stage)
               .arg(fault)
               .arg(flag(remediable), message, blocker, blockerName));
    if (stage == mUsbStage && fault == mUsbFault && remediable == mUsbRemediable && message == mUsbMessage &&
        blocker == mUsbBlocker && blockerName == mUsbBlockerName)
        return;
    // Has to be worked out before the members are overwritten, since the switch dialog below
    // depends on whether the app holding the cable changed.
    const bool blockerChanged = blocker != mUsbBlocker;
    mUsbStage = stage;
    mUsbFault = fault;
    mUsbRemediable = remediable;
    mUsbMessage = message;
    mUsbBlocker = blocker;
    mUsbBlockerName = blockerName;
    // The switch steps name one app: once the cable works or something else
    // holds it, they no longer apply.
    if (mUsbSwitchShow && (fault == 0 || blockerChanged)) {
        mUsbSwitchShow = false;
        emit usbSwitchChanged();
        // The dialog's flag is cleared first, then the application is deactivated only if none of
        // the main windows needs it in front.
        if (!usbWindowShown()) NativeHelper::deactivate();
    }
    // Only a cleared fault ends the installing state; a new message or another fault leaves it
    // running.
    if (fault == 0 && mUsbInstalling) {
        mUsbInstalling = false;
        emit usbInstallingChanged();
    }
    emit usbStateChanged();
}

// Tells whether another window still needs the application active when a USB dialog goes away. The
// two USB dialogs are not counted themselves.
bool Tray::usbWindowShown() const {
    return mDebugShow || !noOtherWindowUp();
}

void Tray::closeMenuForDialog() {
    if (!mMenuShow) return;
    // The flag is lowered before the native menu is hidden, so a dialog that opens next already
    // finds the menu reported as closed.
    noteMenuVisible(false);
    NativeHelper::hideMenu();
}

void Tray::showUsbSwitch() {
    record(QStringLiteral("showUsbSwitch()"));
    if (mUsbSwitchShow) return;
    // The switch steps and the notice exclude each other: opening either one takes the other down
    // first, as `raiseUsbNotice()` does in the opposite direction.
    if (mUsbNoticeShow) {
        mUsbNoticeShow = false;
        emit usbNoticeChanged();
    }
    mUsbSwitchShow = true;
    closeMenuForDialog();
    NativeHelper::activate();
    emit usbSwitchChanged();
}

void Tray::dismissUsbSwitch() {
    record(QStringLiteral("dismissUsbSwitch()"));
    if (!mUsbSwitchShow) return;
    mUsbSwitchShow = false;
    emit usbSwitchChanged();
    if (!usbWindowShown()) NativeHelper::deactivate();
}

void Tray::openUsbBlockerSettings() {
    record(QStringLiteral("openUsbBlockerSettings()"));
    // An empty path means no settings file is known, and the request is dropped.
    if (mUsbBlockerSettings.isEmpty()) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(mUsbBlockerSettings));
}

// There is no USB driver to install on this platform.
void Tray::installUsbDriver() {
    record(QStringLiteral("installUsbDriver()"));
}

void Tray::dismissUsbNotice() {
    record(QStringLiteral("dismissUsbNotice()"));
    if (!mUsbNoticeShow) return;
    mUsbNoticeShow = false;
    emit usbNoticeChanged();
    if (!usbWindowShown()) NativeHelper::deactivate();
}

void Tray::raiseUsbNotice(bool failed, const QString& command) {
    record(QStringLiteral("raiseUsbNotice(%1,%2)").arg(flag(failed), command));
    mUsbNoticeFailed = failed;
    mUsbNoticeCommand = command;
    if (mUsbSwitchShow) {
        mUsbSwitchShow = false;
        emit usbSwitchChanged();
    }
    // A notice that is already up gets its new text through the signal below, without the
    // application being pulled to the front a second time.
    if (!mUsbNoticeShow) {
        mUsbNoticeShow = true;
        closeMenuForDialog();
        NativeHelper::activate();
    }
    emit usbNoticeChanged();
}

void Tray::stageUsbSwitch(bool settingsFound) {
    record(QStringLiteral("stageUsbSwitch(%1)").arg(flag(settingsFound)));
    mUsbBlockerSettings = settingsFound ? QStringLiteral("staged") : QString();
    // Sent separately because `showUsbSwitch()` returns early when the steps are already up, and
    // the changed settings path would then go unannounced.
    emit usbStateChanged();
    showUsbSwitch();
}

void Tray::stageUsbNotice(bool failed) {
    // The hand-run install of the two driver files, as a Windows build would
    // show it after a failed installation.
    static const QString KDriverDir = QStringLiteral("C:\\Program Files\\Orvane Mirror\\driver\\");
    // A single `arg()` call fills both places, since it replaces every occurrence of `%1`. The
    // second command runs only if the first succeeds. A successful installation passes an empty
    // command.
    const QString command = failed ? QStringLiteral(
                                         "pnputil /add-driver \"%1TavroComposite.inf\" /install && "
                                         "pnputil /add-driver \"%1TavroAoa.inf\" /install")
                                         .arg(KDriverDir)
                                   : QString();
    raiseUsbNotice(failed, command);
}

// ---------------------------------------------------------------------------
// Microphone installation progress

namespace {

// One row of the progress display: the line of text and the bar's position from 0 to 1. The text
// is UTF-8 because of the ellipsis character, so it must be read with `fromUtf8()`.
struct InstallStageText {
    const char* status;
    double progress;
};
// Indexed directly by the installation stage, so rows must stay in the order of the stage values
// and reach up to `RemoteMicInstallFailed`; a stage added without its row would shift the later
// texts. Index 3, for example, gives "Preparing components…" and 0.34.
constexpr InstallStageText KInstallStages[] = {{"", 0.0},
                                               {"Waiting for approval…", 0.06},
                                               {"Installing microphone…", 0.18},
                                               {"Preparing components…", 0.34},
                                               {"Stopping audio service…", 0.44},
                                               {"Resetting audio session…", 0.52},
                                               {"Registering service…", 0.60},
                                               {"Starting audio service…", 0.68},
                                               {"Refreshing audio devices…", 0.78},
                                               {"Connecting with apps…", 0.88},
                                               {"Checking the microphone…", 0.95},
                                               {"Orvane Microphone is ready.", 1.0},
                                               {"", 0.0}};

}  // namespace

// A pending permission request wins over any stage, as nothing proceeds until the person answers.
// A failure shows its own stored reason, so the empty text in the table's last row is not used.
QString Tray::remoteMicInstallStatus() const {
    if (mMicRequestPending)
        return QStringLiteral(
            "Allow microphone access so Orvane Microphone can use your Mac's microphone while "
            "your KX-3 is away.");
    const int s = mMicInstallStage;
    if (s == RemoteMicInstallFailed) return mInstallFailure;
    if (s < RemoteMicInstallIdle || s > RemoteMicInstallFailed) return QString();
    return QString::fromUtf8(KInstallStages[s].status);
}

double Tray::remoteMicInstallProgress() const {
    const int s = mMicInstallStage;
    // The range check guards the table access: a stage outside it gives an empty bar instead of
    // reading past the array. A failed installation also returns 0, from the last row.
    if (s < RemoteMicInstallIdle || s > RemoteMicInstallFailed) return 0.0;
    return KInstallStages[s].progress;
}
