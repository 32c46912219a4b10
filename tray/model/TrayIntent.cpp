// The engine's command line and the desired display: what the tray asks the
// engine to show on the tablet, the request id each ask carries, the busy
// state until the engine's answer settles (or its time-out ends it), the
// menu closed for a change and opened again afterwards, and the outcome
// text the menu shows for the engine's verdict.
#include "shared/DisplayOutcome.h"
#include "tray/model/Tray.h"
#include "tray/shell/Diag.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/Settings.h"
#include "tray/shell/TrayDisplay.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <iostream>

namespace {

// The four text sizes of the tablet's display, landscape, in pixels; a
// HiDPI preset runs at 200 %, the other at 100 %.
struct Preset {
    int width;
    int height;
    bool hidpi;
};
constexpr Preset KPresets[] = {{1584, 1184, false}, {1267, 947, true}, {1056, 789, true}, {905, 676, true}};
constexpr int KLastPreset = 3;

int scaleFor(bool hidpi) {
    return hidpi ? 200 : 100;
}

QString bit(bool value) {
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// The preset shown for a stored one: upright, the tablet has only the
// largest text (0) and one HiDPI size (1).
int effectivePreset(int stored, bool portrait) {
    if (portrait) return stored > 0 ? 1 : 0;
    return std::clamp(stored, 0, KLastPreset);
}

}  // namespace

QStringList Tray::getArgs(const QString& ipcName) const {
    const Settings& s = Settings::instance();
    QStringList args;
    // The tablet's own mode: length-prefixed JPEG, the capture scaled to its
    // panel, and the USB accessory link beside TCP.
    if (!s.serverCompatibilityMode) args << QStringList{"-z", "-R", "1584", "1184", "!", "--usb"};
    if (!s.serverHyperJPG) args << "-y";
    if (s.serverVideoCodec) args << "--video-codec";
    if (s.cursorCrosshair) args << QStringList{"-c", "25", "1"};
    if (s.cursorForceRich) args << QStringList{"-b", "!"};
    if (s.cursorServerSide) args << "-i";
    if (s.colorGrayscale || s.colorGrayscaleRed) {
        args << "-g";
        if (s.colorGrayscaleRed) args << "r";
    }
    if (s.captureAppleScale) args << "--apple-scale";
    if (s.remoteMicKeepSelected) args << "--remote-mic-keep-selected";
    args << "--remote-mic-echo-cancel" << bit(s.remoteMicEchoCancel);
    if (s.inputSwapModifiers) args << "-k";
    if (!s.inputClipboard) args << "-x";
    if (s.inputStickyKeys) args << "-t";
    if (s.inputFineScrolling) args << "-f";
    if (s.inputScrollInvertX || s.inputScrollInvertY) {
        args << "-r";
        // Vertical alone is "-r" by itself; its value is a separate argument.
        if (s.inputScrollInvertX) args << (s.inputScrollInvertY ? "vh" : "h");
    }
    args << "-d";
    // The engine's first display is the landscape one whatever the client's
    // orientation: no client is connected when an engine starts.
    const Tavro::DisplayIntent first = displayIntent(false);
    args << "--initial-display"
         << QStringLiteral("%1,%2,%3,%4,%5,%6")
                .arg(bit(first.enabled))
                .arg(first.width)
                .arg(first.height)
                .arg(bit(first.hidpi), bit(first.mirror))
                .arg(first.scale);
    args << "-p" << QString::number(s.serverPort);
    args << "--ipc" << ipcName;
    if (setupPhase() != PhaseNone) args << "--setup-mode";
    args << extraEngineArgs;
    return args;
}

Tavro::DisplayIntent Tray::displayIntent(bool portrait) const {
    const Settings& s = Settings::instance();
    const Preset& p = KPresets[effectivePreset(s.displayPreset, portrait)];
    Tavro::DisplayIntent intent;
    intent.sequence = 0;
    intent.origin.clear();
    // Without mirroring the tablet is an extra screen, which must exist.
    intent.enabled = s.displayResEnable || !s.displayMirrorMode;
    intent.width = portrait ? p.height : p.width;
    intent.height = portrait ? p.width : p.height;
    intent.hidpi = p.hidpi;
    intent.mirror = s.displayMirrorMode;
    intent.scale = scaleFor(p.hidpi);
    return intent;
}

int Tray::preset() const {
    return effectivePreset(Settings::instance().displayPreset, portrait());
}

int Tray::resEnable() const {
    return Settings::instance().displayResEnable;
}

bool Tray::mirrorMode() const {
    return Settings::instance().displayMirrorMode;
}

void Tray::pushDisplayIntent(const char* origin, bool force) {
    const int s = state();
    if (s == Starting || s == WaitingPermission) {
        // Sent once the engine runs, with the newest origin.
        mPendingIntent = true;
        mPendingForce = mPendingForce || force;
        mPendingOrigin = QString::fromLatin1(origin);
        return;
    }
    if (s != Running) return;
    mPendingIntent = false;
    mPendingForce = false;
    mPendingOrigin.clear();

    const Tavro::DisplayIntent want = displayIntent(portrait());
    const SentDisplay next{true,        want.enabled,       want.mirror, want.width,
                           want.height, want.hidpi ? 1 : 0, want.scale};
    if (mSentIntent.sent && next.sameDisplay(mSentIntent) && !force) return;
    const bool scaleOnly = mAppliedDisplay.valid && want.enabled && want.mirror == mAppliedDisplay.mirror &&
                           want.width == mAppliedDisplay.width && want.height == mAppliedDisplay.height &&
                           next.hidpi == mAppliedDisplay.hidpi && want.scale != mAppliedDisplay.scale;
    mSentIntent = next;
    mLastRequestId = mNextRequestId++;

    // An enabling push with nobody watching changes nothing anyone sees.
    if (clients() > 0 || !want.enabled) setResChange(true);
    if (scaleOnly) {
        // A new scale on the shown display moves no screen: the menu stays.
        mReopenMenu = false;
    } else {
        // A menu that the system composes closes as the screens change and
        // opens again once the change is over. The tray's own menu window
        // (no system menu hosts it) closes at the choice, as a menu closes
        // once an item is chosen, and waits for the person's next click on
        // the item: opened again by itself, that click would close it.
        mReopenMenu = menuShow() && NativeHelper::menuComposedByShell();
        if (menuShow()) {
            noteMenuVisible(false);
            NativeHelper::hideMenu();
        }
    }

    const QString originText = QString::fromLatin1(origin);
    emit displayTrace(QStringLiteral("DISPLAY_TRACE:%1|%2|tray|desired|origin=%3,enabled=%4,mode=%5x%6,"
                                     "hidpi=%7,mirror=%8,scale=%9")
                          .arg(QDateTime::currentMSecsSinceEpoch())
                          .arg(mLastRequestId)
                          .arg(originText, bit(want.enabled))
                          .arg(want.width)
                          .arg(want.height)
                          .arg(bit(want.hidpi), bit(want.mirror))
                          .arg(want.scale));
    emit reqDisplay(want.enabled, want.width, want.height, want.hidpi, want.mirror, want.scale,
                    mLastRequestId, originText);
}

void Tray::selectPreset(int v, bool force) {
    Settings& s = Settings::instance();
    // Upright only the largest text and the HiDPI sizes exist; the largest
    // HiDPI preset is stored so that landscape comes back at a HiDPI size.
    const int value = portrait() ? (v > 0 ? KLastPreset : 0) : std::clamp(v, 0, KLastPreset);
    if (value != s.displayPreset) {
        s.store("display/preset", s.displayPreset, value);
        emit presetChanged();
        pushDisplayIntent("text-size", force);
    } else if (force) {
        pushDisplayIntent("text-size", true);
    }
}

void Tray::setPreset(int v) {
    selectPreset(v, false);
}

void Tray::userSetPreset(int v) {
    // A click on a zoom tile is a new request even for the stored preset.
    selectPreset(v, true);
}

void Tray::setResEnable(bool v) {
    Settings& s = Settings::instance();
    if (v == s.displayResEnable) return;
    s.store("display/resEnable", s.displayResEnable, v);
    emit resEnableChanged();
    pushDisplayIntent("best-for-kx3", false);
}

void Tray::userSetMirrorMode(bool v) {
    Settings& s = Settings::instance();
    if (v == s.displayMirrorMode) return;
    s.store("display/mirrorMode", s.displayMirrorMode, v);
    emit mirrorModeChanged();
    pushDisplayIntent("mirror-mode", false);
}

void Tray::setResChange(bool busy) {
    if (busy != mDisplayBusy) {
        mDisplayBusy = busy;
        emit displayBusyChanged();
        if (!mResChangeTimer) {
            mResChangeTimer = new QTimer(this);
            mResChangeTimer->setSingleShot(true);
            mResChangeTimer->setInterval(mDisplayAnswerTimeoutMs);
            connect(mResChangeTimer, &QTimer::timeout, this, [this] { displayChangeTimedOut(); });
        }
        if (busy)
            mResChangeTimer->start();
        else
            mResChangeTimer->stop();
    } else if (busy && mResChangeTimer) {
        // A new request while one is outstanding gives the engine its full
        // time again.
        mResChangeTimer->start();
    }
}

void Tray::displayChangeTimedOut() {
    if (!mDisplayBusy) return;
    std::cout << "[Tray] the display change was never answered; letting the controls go" << std::endl;
    setResChange(false);
    reopenMenuAfterDisplayChange();
}

void Tray::reopenMenuAfterDisplayChange() {
    if (!mReopenMenu) return;
    mReopenMenu = false;
    if (menuShow()) return;
    noteMenuVisible(true);
    QTimer::singleShot(mMenuReopenDelayMs, this, [this] {
        if (menuShow()) NativeHelper::openTrayMenu();
    });
}

void Tray::applyDisplayState(bool enabled, int w, int h, bool hidpi, bool mirror, int support, int scale,
                             bool standin, bool mirrorHeld, qulonglong requestID, bool settled, int outcome,
                             const QString& outcomeReason) {
    if (outcome != mDisplayOutcome || outcomeReason != mDisplayOutcomeReason) {
        mDisplayOutcome = outcome;
        mDisplayOutcomeReason = outcomeReason;
        mDisplayStatusText = displayStatusTextFor(outcome, outcomeReason);
        emit displayOutcomeChanged();
    }

    // A stand-in display is not the one asked for.
    const bool shown = enabled && !standin;
    bool match = shown == mSentIntent.enabled;
    if (match && shown)
        match = (mirror || mirrorHeld) == mSentIntent.mirror && w == mSentIntent.width &&
                h == mSentIntent.height && (hidpi ? 1 : 0) == mSentIntent.hidpi && scale == mSentIntent.scale;
    // The id decides whenever the engine gives one: an answer to an older
    // request never ends the newest one.
    if (requestID != 0) match = requestID == mLastRequestId;
    const bool done = settled && mDisplayBusy && match;
    if (done) setResChange(false);

    if (support >= 0) mEngineSupport = true;
    if (support >= 0 && support != mDisplaySupport) {
        mDisplaySupport = support;
        emit displaySupportChanged();
    }

    mAppliedDisplay.valid = shown;
    if (shown) {
        mAppliedDisplay.mirror = mirror;
        mAppliedDisplay.width = w;
        mAppliedDisplay.height = h;
        mAppliedDisplay.hidpi = hidpi ? 1 : 0;
        mAppliedDisplay.scale = scale;
    } else {
        mAppliedDisplay.width = mAppliedDisplay.height = mAppliedDisplay.hidpi = mAppliedDisplay.scale = -1;
    }

    if (done) reopenMenuAfterDisplayChange();
}

QString Tray::displayStatusTextFor(int outcome, const QString& reason) {
    // The blocked reasons the engine names, each in words; exact and
    // case-sensitive.
    static constexpr struct {
        const char* reason;
        const char* text;
    } KBlocked[] = {
        {"lid-closed", "Mirror waiting for the Mac lid to open."},
        {"lid-unknown", "Mirror waiting for reliable lid state."},
        {"standin-headless", "Using a stand-in while this computer has no screen."},
        {"scale-unavailable", "Using the closest text scale Windows allows."},
        {"density-unavailable", "Using the closest display density macOS allows."},
        {"physical-mirror-group", "Mirror waiting for the existing display group."},
    };
    switch (outcome) {
        case int(Tavro::DisplayOutcome::Failed):
            return reason.isEmpty() ? QStringLiteral("The display change failed.")
                                    : QStringLiteral("The display change failed: %1.").arg(reason);
        case int(Tavro::DisplayOutcome::Blocked):
            for (const auto& blocked : KBlocked)
                if (reason == QLatin1String(blocked.reason)) return QString::fromUtf8(blocked.text);
            return QStringLiteral("Requested display arrangement is temporarily blocked.");
        case int(Tavro::DisplayOutcome::Applying):
            return QStringLiteral("Applying display change…");
        default:
            return QString();
    }
}

void Tray::pushPendingDisplayIntent() {
    if (!mPendingIntent) return;
    const QByteArray origin = mPendingOrigin.toLatin1();
    const bool force = mPendingForce;
    mPendingIntent = false;
    mPendingForce = false;
    mPendingOrigin.clear();
    pushDisplayIntent(origin.constData(), force);
}

int Tray::displaySupport() const {
    return mDisplaySupport;
}

bool Tray::displayRepairing() const {
    return mDisplayRepairing;
}

bool Tray::displayStale() const {
    return mDisplayStale;
}

bool Tray::displayInstalling() const {
    return mDisplayInstalling;
}

bool Tray::displayBusy() const {
    return mDisplayBusy;
}

int Tray::displayOutcome() const {
    return mDisplayOutcome;
}

QString Tray::displayStatusText() const {
    return mDisplayStatusText;
}

void Tray::setSeparateSimulated(const QString& why) {
    if (why == mSeparateSimulated) return;
    mSeparateSimulated = why;
    Diag::info("display") << (why.isEmpty() ? QStringLiteral("the separate display is part of the desktop")
                                            : QStringLiteral("the separate display is simulated: ") + why);
    emit separateSimulatedChanged();
}

bool Tray::displayPackaged() const {
    return mDisplayPackaged;
}

QVariantList Tray::zoomScales() const {
    // Empty: the menu shows its own four-tile ramp.
    return {};
}

void Tray::openDisplaySettings() {
    QDesktopServices::openUrl(
        QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.displays")));
}

void Tray::repairDisplayDriver() {}

void Tray::installDisplayDriver() {}

void Tray::saveClientDebug(const QString& content) {
    const QString name = QStringLiteral("OrvaneVelmo_%1.txt")
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")));
    Tavro::saveTextWithDialog(content, name, QStringLiteral("Share Performance Logs"));
}

void Tray::setDisplayTimerLengths(int answerTimeoutMs, int reopenDelayMs) {
    mDisplayAnswerTimeoutMs = answerTimeoutMs;
    mMenuReopenDelayMs = reopenDelayMs;
    if (mResChangeTimer) mResChangeTimer->setInterval(answerTimeoutMs);
}

int Tray::initialDisplaySupport() {
    return Tavro::displaySupport();
}

bool Tray::initialDisplayStale() {
    return Tavro::displayDriverIsStale();
}

bool Tray::initialDisplayPackaged() {
    return Tavro::displayDriverIsPackaged();
}
