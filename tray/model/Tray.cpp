#include "tray/model/Tray.h"

#include "tray/shell/Capabilities.h"
#include "tray/shell/Diag.h"
#include "tray/shell/LaunchContext.h"
#include "tray/shell/LoginItem.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/Settings.h"
#include "tray/shell/TrayDisplay.h"
#include "tray/shell/UiTrace.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QWindow>

#include <iostream>

namespace {

QWindow* asWindow(QObject* object) {
    return qobject_cast<QWindow*>(object);
}

QString flag(bool value) {
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

}  // namespace

Tray::Tray(QObject* parent) : QObject(parent) {}

Tray::~Tray() {
    NativeHelper::allowSleep();
}

QStringList Tray::getArgs(const QString& socketName) const {
    QStringList args{QStringLiteral("-p"), QString::number(Settings::instance().serverPort),
                     QStringLiteral("--ipc"), socketName};
    if (mPhase != PhaseNone) args << QStringLiteral("--setup-mode");
    args << extraEngineArgs;
    return args;
}

void Tray::showIconForState() {
    if (mPhase != PhaseNone) {
        NativeHelper::hideIcon();
        return;
    }
    NativeHelper::showIcon();
    NativeHelper::updateIcon(mState, mDeferred);
}

void Tray::createIcon() {
    NativeHelper::createIcon(this, !Settings::instance().iconRememberPos);
    showIconForState();
}

void Tray::setEngine(QQmlApplicationEngine* engine) {
    mEngine = engine;
}

void Tray::setPreview(bool preview) {
    record(QStringLiteral("setPreview(%1)").arg(flag(preview)));
    mPreview = preview;
}

int Tray::entryPhaseFor(int phase) const {
    if (phase == PhaseCap && captureAllowed) return PhaseCapDone;
    if (phase == PhaseInput && inputAllowed) return PhaseInputDone;
    return phase;
}

void Tray::setPhase(int phase) {
    record(QStringLiteral("setPhase(%1)").arg(phase));
    phase = entryPhaseFor(phase);
    if (phase == mPhase) return;
    const bool wasNone = mPhase == PhaseNone;
    mPhase = phase;
    if (wasNone != (phase == PhaseNone)) showIconForState();
    emit setupPhaseChanged();
}

void Tray::setAutoAdvance(bool on) {
    record(QStringLiteral("setAutoAdvance(%1)").arg(flag(on)));
    mAutoAdvance = on;
}

void Tray::setSetupPendingCapabilities(int bits) {
    record(QStringLiteral("setSetupPendingCapabilities(%1)").arg(bits));
    if (bits == mPending) return;
    mPending = bits;
    emit setupRequirementsChanged();
}

void Tray::setSetupDeferred(bool deferred, int phase, bool autoAdvance) {
    record(
        QStringLiteral("setSetupDeferred(%1,%2,%3)").arg(flag(deferred)).arg(phase).arg(flag(autoAdvance)));
    if (deferred) {
        mDeferredPhase = phase;
        mDeferredAutoAdvance = autoAdvance;
    }
    if (deferred == mDeferred) return;
    mDeferred = deferred;
    showIconForState();
}

bool Tray::resumeSetupAt(int phase, int deferredPhase) {
    record(QStringLiteral("resumeSetupAt(%1,%2)").arg(phase).arg(deferredPhase));
    if (mPreview) return false;
    Settings& settings = Settings::instance();
    if (settings.setupComplete) settings.setSetupComplete(false);
    if (!launch || launch->mode != 1 || launch->userInteracted) {
        setRememberIconPos(false);
        setAutoAdvance(true);
        setPhase(phase);
        return true;
    }
    std::cout << "[tray] setup needed but this is a login start, deferring" << std::endl;
    setSetupDeferred(true, deferredPhase, true);
    return false;
}

void Tray::completeSetup() {
    if (mPreview) return;
    Settings& settings = Settings::instance();
    settings.setCompletedCapabilities(Capabilities::required());
    settings.setSetupComplete(true);
}

void Tray::settleFirstRun() {
    record(QStringLiteral("settleFirstRun()"));
    Settings& settings = Settings::instance();
    if (mPreview || !settings.setupComplete || settings.launchAtLoginChosen || !LoginItem::supported())
        return;
    settings.setLaunchAtLogin(true);
    LoginItem::setEnabled(true);
}

void Tray::noteUserInteraction() {
    record(QStringLiteral("noteUserInteraction()"));
    if (launch) launch->userInteracted = true;
    if (!mDeferred) return;
    std::cout << "[tray] user opened the menu, running the setup we deferred" << std::endl;
    mDeferred = false;
    setAutoAdvance(mDeferredAutoAdvance);
    setPhase(mDeferredPhase);
    emit reqRestart();
}

void Tray::focusAdv() {
    record(QStringLiteral("focusAdv()"));
    if (mAdvShow) NativeHelper::hideMenu();
    setAdvShow(true);
    NativeHelper::activate();
}

void Tray::noteMenuVisible(bool visible) {
    record(QStringLiteral("noteMenuVisible(%1)").arg(flag(visible)));
    mMenuShow = visible;
    Diag::info("tray") << QStringLiteral("menu ") + (visible ? "up" : "down");
    emit menuShowChanged();
}

void Tray::setMenuShow(bool show) {
    record(QStringLiteral("setMenuShow(%1)").arg(flag(show)));
    if (show)
        NativeHelper::openTrayMenu();
    else
        NativeHelper::hideMenu();
}

void Tray::setAdvShow(bool show) {
    record(QStringLiteral("setAdvShow(%1)").arg(flag(show)));
    if (show) {
        if (!mAdvWindow && mEngine) {
            QQmlComponent component(mEngine, QUrl(QStringLiteral("qrc:/qml/Advanced.qml")));
            QObject* object = component.create(mEngine->rootContext());
            if (!object) {
                Diag::error("tray") << QStringLiteral("failed to build Advanced: ") + component.errorString();
            } else {
                object->setParent(this);
                mAdvWindow = asWindow(object);
                if (mAdvWindow) {
                    mAdvWindow->setObjectName(QStringLiteral("advanced"));
                    UiTrace::watch(mAdvWindow, QStringLiteral("advanced"));
                }
            }
        }
        mAdvShow = true;
        if (mAdvWindow) {
            UiTrace::act(QStringLiteral("advanced"), "open", QString());
            NativeHelper::showAdv(mAdvWindow);
            NativeHelper::center(mAdvWindow);
        }
        NativeHelper::activate();
    } else {
        mAdvShow = false;
        if (mAdvWindow) {
            UiTrace::act(QStringLiteral("advanced"), "close", QString());
            NativeHelper::hideAdv(mAdvWindow);
            mAdvWindow->deleteLater();
            mAdvWindow = nullptr;
        }
        if (!mMenuShow && !mDebugShow && !mGuideShow && mPhase == PhaseNone) NativeHelper::deactivate();
    }
    emit advShowChanged();
}

void Tray::setRememberIconPos(bool remember) {
    record(QStringLiteral("setRememberIconPos(%1)").arg(flag(remember)));
    Settings& settings = Settings::instance();
    settings.store("icon/rememberPos", settings.iconRememberPos, remember);
    emit rememberIconPosChanged();
    if (!remember) {
        NativeHelper::moveIconToVisibleArea();
        showIconForState();
    }
}

void Tray::fixIconPosition() {
    NativeHelper::moveIconToVisibleArea();
}

void Tray::setState(int state) {
    record(QStringLiteral("setState(%1)").arg(state));
    if (state == mState) return;
    mState = state;
    if (mPhase == PhaseNone) NativeHelper::updateIcon(mState, mDeferred);
    emit stateChanged();
}

void Tray::setClients(int count) {
    record(QStringLiteral("setClients(%1)").arg(count));
    if (count == mClients) return;
    mClients = count;
    emit clientsChanged();
}

void Tray::setRealIP(const QString& ip, int port) {
    record(QStringLiteral("setRealIP(%1,%2)").arg(ip).arg(port));
    if (ip == mIP && port == mPort) return;
    mIP = ip;
    mPort = port;
    emit addressChanged();
}

void Tray::setBeaconInfo(const QString& hostname, const QString& kind, bool supported) {
    record(QStringLiteral("setBeaconInfo(%1,%2,%3)").arg(hostname, kind, flag(supported)));
    mBeaconHost = hostname;
    mBeaconKind = kind;
    mBeaconSupported = supported;
}

void Tray::setPresence(bool streaming, bool background) {
    record(QStringLiteral("setPresence(%1,%2)").arg(flag(streaming), flag(background)));
    if (streaming != mStreaming) {
        if (streaming)
            NativeHelper::preventSleep();
        else
            NativeHelper::allowSleep();
    }
    mStreaming = streaming;
    mBackground = background;
}

void Tray::setHasPellara(bool has) {
    record(QStringLiteral("setHasPellara(%1)").arg(flag(has)));
    mHasPellara = has;
}

void Tray::setHasWarmth(bool has) {
    record(QStringLiteral("setHasWarmth(%1)").arg(flag(has)));
    mHasWarmth = has;
}

void Tray::setBacklight(int level) {
    record(QStringLiteral("setBacklight(%1)").arg(level));
    mBacklight = level;
}

void Tray::setWarmth(int warmth) {
    record(QStringLiteral("setWarmth(%1)").arg(warmth));
    mWarmth = warmth;
}

void Tray::pushDisplayRequest(const char* origin) {
    const Settings& settings = Settings::instance();
    const int w = mPortrait ? 1184 : 1584;
    const int h = mPortrait ? 1584 : 1184;
    emit reqDisplay(settings.displayResEnable, w / 2, h / 2, true, settings.displayMirrorMode, 200,
                    mNextRequestID++, QString::fromLatin1(origin));
}

void Tray::setResEnable(bool on) {
    record(QStringLiteral("setResEnable(%1)").arg(flag(on)));
    Settings& settings = Settings::instance();
    if (settings.displayResEnable == on) return;
    settings.store("display/resEnable", settings.displayResEnable, on);
    emit resEnableChanged();
    pushDisplayRequest("best");
}

void Tray::userSetMirrorMode(bool on) {
    record(QStringLiteral("userSetMirrorMode(%1)").arg(flag(on)));
    Settings& settings = Settings::instance();
    if (settings.displayMirrorMode == on) return;
    settings.store("display/mirrorMode", settings.displayMirrorMode, on);
    emit mirrorModeChanged();
    pushDisplayRequest("mirror");
}

void Tray::setPreset(int preset) {
    record(QStringLiteral("setPreset(%1)").arg(preset));
    selectPreset(preset, true);
}

void Tray::selectPreset(int preset, bool) {
    Settings& settings = Settings::instance();
    if (settings.displayPreset == preset) return;
    settings.store("display/preset", settings.displayPreset, preset);
    emit presetChanged();
    pushDisplayRequest("preset");
}

void Tray::setPortrait(bool portrait) {
    record(QStringLiteral("setPortrait(%1)").arg(flag(portrait)));
    if (portrait == mPortrait) return;
    mPortrait = portrait;
    emit portraitChanged();
    emit presetChanged();
    pushDisplayRequest("orientation");
    emit reqRescale(portrait ? 1184 : 1584, portrait ? 1584 : 1184);
}

void Tray::setRemoteMicKeepSelected(bool keep) {
    Settings& settings = Settings::instance();
    settings.store("remoteMic/keepSelected", settings.remoteMicKeepSelected, keep);
    emit reqRemoteMicPolicy(keep);
}

void Tray::setRemoteMicEchoCancel(bool on) {
    Settings& settings = Settings::instance();
    settings.store("remoteMic/echoCancel", settings.remoteMicEchoCancel, on);
}

QString Tray::remoteMicUiStateName() const {
    return mRepairDue ? QStringLiteral("needs-repair") : QStringLiteral("ready");
}

void Tray::saveClientDebug(const QString& content) {
    record(QStringLiteral("saveClientDebug(%1)").arg(content.size()));
    Tavro::saveTextWithDialog(content, QStringLiteral("client-debug.txt"),
                              QStringLiteral("Save Client Debug"));
}

void Tray::applyDisplayState(bool enabled, int w, int h, bool hidpi, bool mirror, int support, int scale,
                             bool standin, bool mirrorHeld, quint64 requestID, bool settled, int outcome,
                             const QString& outcomeReason) {
    record(QStringLiteral("applyDisplayState(%1,%2,%3,%4,%5,%6,%7,%8,%9,%10,%11,%12,%13)")
               .arg(flag(enabled))
               .arg(w)
               .arg(h)
               .arg(flag(hidpi), flag(mirror))
               .arg(support)
               .arg(scale)
               .arg(flag(standin), flag(mirrorHeld))
               .arg(requestID)
               .arg(flag(settled))
               .arg(outcome)
               .arg(outcomeReason));
}

void Tray::applyUsbState(int stage, int fault, bool remediable, const QString& message,
                         const QString& blocker, const QString& blockerName) {
    record(QStringLiteral("applyUsbState(%1,%2,%3,%4,%5,%6)")
               .arg(stage)
               .arg(fault)
               .arg(flag(remediable), message, blocker, blockerName));
}

void Tray::applyRemoteMicState(const QVariantList& values) {
    QStringList texts;
    for (const QVariant& v : values)
        texts << (v.typeId() == QMetaType::Bool ? flag(v.toBool()) : v.toString());
    record(QStringLiteral("applyRemoteMicState(%1)").arg(texts.join(QLatin1Char(','))));
}

void Tray::setPortConflict(int port) {
    record(QStringLiteral("setPortConflict(%1)").arg(port));
}

void Tray::clearPortConflict() {
    record(QStringLiteral("clearPortConflict()"));
}

void Tray::showToast(const QString& text, int durationMs) {
    record(QStringLiteral("showToast(%1,%2)").arg(text).arg(durationMs));
    Diag::info("tray") << QStringLiteral("toast: ") + text;
}

void Tray::styleMenu(QObject* window) {
    NativeHelper::styleMenu(asWindow(window));
}

void Tray::sizeMenu(int width, int height) {
    NativeHelper::sizeMenu(width, height);
}

void Tray::styleSetup(QObject* window) {
    NativeHelper::styleSetup(asWindow(window));
}

void Tray::styleDebug(QObject* window) {
    NativeHelper::styleDebug(asWindow(window));
}

void Tray::styleGuide(QObject* window) {
    NativeHelper::styleGuide(asWindow(window));
}

void Tray::styleAdv(QObject* window) {
    NativeHelper::styleAdv(asWindow(window));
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

void Tray::setSetupClickableRects(const QVariantList& rects) {
    NativeHelper::setSetupClickableRects(rects);
}

void Tray::setDebugClickableRects(const QVariantList& rects) {
    NativeHelper::setDebugClickableRects(rects);
}

int Tray::getIconX() const {
    return NativeHelper::iconXInGuide();
}

bool Tray::isIconSuspect() const {
    return NativeHelper::isIconPositionSuspect();
}

void Tray::showIconHiddenAlert() {
    NativeHelper::showIconHiddenAlert();
}

void Tray::quit() {
    emit reqQuit();
}
