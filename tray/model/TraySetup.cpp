// The setup wizard's model: the phases and their names, the person's
// buttons, the engine's replies during setup mode, the auto-advance, the
// microphone step, deferral at a login start, re-entry at run time,
// completion and the preview mode.
//
// Threads: main thread only; the microphone permission's answer is posted
// back to it and reaches the model through a weak reference.
#include "shared/MacPermissions.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/mic-install/PropertyList.h"
#include "tray/model/Tray.h"
#include "tray/shell/Capabilities.h"
#include "tray/shell/Diag.h"
#include "tray/shell/LaunchContext.h"
#include "tray/shell/LoginItem.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/Settings.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <iostream>

namespace {

using namespace Capabilities;

// The effective microphone support states the wizard tells apart.
constexpr int KMicReady = int(Tavro::MacAudioSupport::State::Ready);
constexpr int KMicInstall = int(Tavro::MacAudioSupport::State::Install);
constexpr int KMicRestartRequired = int(Tavro::MacAudioSupport::State::RestartRequired);
constexpr int KMicNotPackaged = int(Tavro::MacAudioSupport::State::NotPackaged);

// One bit per phase that the wizard leaves by itself while auto-advancing:
// capture done, input done, network, network done, direct, direct done and
// microphone done.
constexpr int KAutoAdvancePhases = 0x82D90;

// The preview's installation stage for each of its five variants while the
// microphone step is busy; the last one is the failed attempt.
constexpr int KPreviewInstallStages[] = {Tray::RemoteMicInstallAuthorizing, Tray::RemoteMicInstallConfiguring,
                                         Tray::RemoteMicInstallStartingService,
                                         Tray::RemoteMicInstallWaitingForDevice,
                                         Tray::RemoteMicInstallFailed};
constexpr int KPreviewVariants = 5;
constexpr int KPreviewFailedVariant = 4;
constexpr int KPreviewPort = 5901;
constexpr int KPreviewPid = 4242;

QString flag(bool value) {
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// A login start that nobody has touched yet holds the wizard back.
bool untouchedLoginStart(const LaunchContext* launch) {
    return launch && launch->mode == 1 && !launch->userInteracted;
}

bool isPortPhase(int phase) {
    return phase >= Tray::PhasePort && phase <= Tray::PhasePortDone;
}

bool isAudioPhase(int phase) {
    return phase >= Tray::PhaseAudio && phase <= Tray::PhaseAudioDone;
}

// A grant lost while no wizard runs: forgets it (a stored value below 1
// counts as none), asks for it alone and re-enters the wizard at phase.
// Whether the wizard was entered now.
bool reenterForLostGrant(Tray& tray, int bit, const char* line, int phase) {
    Settings& settings = Settings::instance();
    settings.setCompletedCapabilities(std::max(settings.setupCompletedCapabilities, 0) & ~bit);
    tray.setSetupPendingCapabilities(bit);
    std::cout << line << std::endl;
    return tray.resumeSetupAt(phase, Tray::PhaseConnecting);
}

}  // namespace

// ---------------------------------------------------------------------------
// Names and requirements

QString Tray::setupPhaseName() const {
    static const char* const KNames[] = {"None",         "Connecting",   "Capture",         "Capture busy",
                                         "Capture done", "Input",        "Input busy",      "Input done",
                                         "Network",      "Network busy", "Network done",    "Direct",
                                         "Direct busy",  "Direct done",  "Port conflict",   "Port busy",
                                         "Port done",    "Remote Mic",   "Remote Mic busy", "Remote Mic done",
                                         "Complete"};
    if (mPhase < PhaseNone || mPhase > PhaseComplete) return QStringLiteral("Unknown");
    return QString::fromLatin1(KNames[mPhase]);
}

bool Tray::setupNeedsInput() const {
    return mPending & KAccessibility;
}

bool Tray::setupNeedsNetwork() const {
    return mPending & KNetwork;
}

bool Tray::setupNeedsDirect() const {
    return mPending & KDirect;
}

bool Tray::setupNeedsAudio() const {
    const int support = remoteMicSupport();
    if (support == KMicReady || support == KMicNotPackaged) return false;
    if (support == KMicRestartRequired) return true;
    return remoteMicPackaged();
}

QString Tray::appName() const {
    // The name System Settings lists the application under.
    const QVariantMap info = Tavro::PropertyList::readDictionary(LoginItem::currentAppPath() +
                                                                 QStringLiteral("/Contents/Info.plist"));
    const QString name = Tavro::PropertyList::stringValue(info, QStringLiteral("CFBundleName"));
    return name.isEmpty() ? QCoreApplication::applicationName() : name;
}

QString Tray::remoteMicRepairKey() const {
    return QStringLiteral("%1|%2@%3")
        .arg(QCoreApplication::applicationVersion(), mSupportReceiptVersion)
        .arg(mSupportReceiptTime);
}

// ---------------------------------------------------------------------------
// Phases

void Tray::setSetupTimerLengths(int guideFollowUpMs, int deactivateMs) {
    mGuideFollowUpMs = guideFollowUpMs;
    mSetupDeactivateMs = deactivateMs;
}

void Tray::enterPhase(int phase) {
    if (phase == mPhase) return;
    const int old = mPhase;
    mPhase = phase;
    Diag::info("tray") << QStringLiteral("setup phase %1 (%2)").arg(phase).arg(setupPhaseName());
    // Showing the microphone step counts as announcing its repair.
    if (phase == PhaseAudio) mLastAnnouncedRepairKey = remoteMicRepairKey();
    applyIconRule();
    if (old != PhaseNone && noOtherWindowUp()) NativeHelper::deactivate();
    if (mPreview) applyPreviewPhase();
    emit setupPhaseChanged();
}

void Tray::setPhase(int phase) {
    record(QStringLiteral("setPhase(%1)").arg(phase));
    if (phase == mPhase) return;
    enterPhase(phase);
    if (!mAutoAdvance || phase < PhaseNone || phase > PhaseComplete || !(KAutoAdvancePhases & (1 << phase)))
        return;
    // The queued step acts only on the phase that queued it: a button press
    // or an engine reply handled first has already moved the wizard on, and
    // stepping again would act for the person on the next card.
    QTimer::singleShot(0, Qt::PreciseTimer, this, [this, phase] {
        if (mAutoAdvance && mPhase == phase) setupAction();
    });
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
    applyIconRule();
}

bool Tray::resumeSetupAt(int phase, int deferredPhase) {
    record(QStringLiteral("resumeSetupAt(%1,%2)").arg(phase).arg(deferredPhase));
    if (mPreview) return false;
    Settings& settings = Settings::instance();
    if (settings.setupComplete) settings.setSetupComplete(false);
    if (!untouchedLoginStart(launch)) {
        setRememberIconPos(false);
        setAutoAdvance(true);
        setPhase(phase);
        return true;
    }
    std::cout << "[tray] setup needed but this is a login start, deferring" << std::endl;
    setSetupDeferred(true, deferredPhase, true);
    return false;
}

void Tray::noteUserInteraction() {
    record(QStringLiteral("noteUserInteraction()"));
    if (launch) launch->userInteracted = true;
    if (!mDeferred) return;
    std::cout << "[tray] user opened the menu, running the setup we deferred" << std::endl;
    mDeferred = false;
    applyIconRule();
    setRememberIconPos(false);
    setAutoAdvance(mDeferredAutoAdvance);
    setPhase(mDeferredPhase);
    // The engine comes back in setup mode.
    emit reqRestart();
}

// ---------------------------------------------------------------------------
// The person's buttons

void Tray::stepAfterInput() {
    if (mPending & KNetwork) {
        setPhase(PhaseNetwork);
    } else if (mPending & KDirect) {
        emit reqSetupNetwork();
        setPhase(PhaseDirect);
    } else {
        // Neither step is asked for: the capture card waits quietly while
        // the setup-mode engine comes up.
        setPhase(PhaseDirectBusy);
        emit reqSetupNetwork();
        emit reqSetupDirect();
    }
}

// Nothing to install, repair or restart: the step ends at once.
bool Tray::remoteMicStepFinishes() const {
    return !setupNeedsAudio();
}

void Tray::runRemoteMicStep() {
    if (remoteMicStepFinishes()) {
        finishRemoteMicStep();
        return;
    }
    enterPhase(PhaseAudioBusy);
    performRemoteMicSupportAction();
}

void Tray::setupAction() {
    if (mPreview) {
        setPhase(std::clamp(mPhase, int(PhaseNone), int(PhaseAudioDone)) + 1);
        return;
    }
    switch (mPhase) {
        case PhaseCap:
            enterPhase(PhaseCapBusy);
            emit reqSetupCap();
            break;
        case PhaseCapDone:
            if (mPending & KAccessibility)
                setPhase(inputSeen ? PhaseInputDone : PhaseInput);
            else
                stepAfterInput();
            break;
        case PhaseInput:
            enterPhase(PhaseInputBusy);
            emit reqSetupInput();
            break;
        case PhaseInputDone:
            stepAfterInput();
            break;
        case PhaseNetwork:
            enterPhase(PhaseNetworkBusy);
            emit reqSetupNetwork();
            break;
        case PhaseNetworkDone:
            if (mPending & KDirect) {
                setPhase(PhaseDirect);
            } else {
                enterPhase(PhaseDirectBusy);
                emit reqSetupDirect();
            }
            break;
        case PhaseDirect:
            enterPhase(PhaseDirectBusy);
            emit reqSetupDirect();
            break;
        case PhaseDirectDone:
        case PhasePortDone:
            setPhase(setupNeedsAudio() ? PhaseAudio : PhaseComplete);
            break;
        case PhaseAudio:
            runRemoteMicStep();
            break;
        case PhaseAudioDone:
            enterPhase(PhaseComplete);
            break;
        default:
            break;
    }
}

void Tray::setupRetry() {
    if (mPreview) return;
    switch (mPhase) {
        case PhaseCapBusy:
            emit reqSetupRetryCap();
            break;
        case PhaseInputBusy:
            emit reqSetupRetryInput();
            break;
        case PhaseNetworkBusy:
            emit reqSetupNetwork();
            break;
        case PhaseDirectBusy:
            emit reqSetupDirect();
            break;
        case PhaseAudioBusy:
            if (remoteMicStepFinishes())
                setPhase(PhaseAudioDone);
            else
                performRemoteMicSupportAction();
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------
// The microphone step

void Tray::finishRemoteMicStep() {
    if (mMicRequestPending) return;
    if (!Tavro::MacPermissions::microphoneUndetermined()) {
        setPhase(PhaseAudioDone);
        return;
    }
    mMicRequestPending = true;
    enterPhase(PhaseAudioBusy);
    // The busy line now asks for microphone access.
    emit remoteMicSupportChanged();
    QPointer<Tray> self(this);
    Tavro::MacPermissions::requestMicrophone([self](bool granted) {
        if (self) self->remoteMicAccessAnswered(granted);
    });
}

void Tray::remoteMicAccessAnswered(bool granted) {
    std::cout << "[tray] microphone " << (granted ? "granted" : "declined") << std::endl;
    mMicRequestPending = false;
    emit remoteMicSupportChanged();
    // A declined access ends the step like a granted one.
    if (mPhase == PhaseAudioBusy) setPhase(PhaseAudioDone);
}

void Tray::skipRemoteMicSetup() {
    if (remoteMicInstalling() || (mPhase != PhaseAudio && mPhase != PhaseAudioBusy)) return;
    // The step offered an action: skipping it declines that repair.
    if (!mPreview && setupNeedsAudio()) {
        Settings& settings = Settings::instance();
        settings.storeString("remoteMic/declinedRepair", settings.remoteMicDeclinedRepair,
                             remoteMicRepairKey());
    }
    setPhase(PhaseAudioDone);
}

// ---------------------------------------------------------------------------
// The engine's replies while setup runs

void Tray::onCapNeeded() {
    setState(WaitingPermission);
    if (mPhase == PhaseConnecting) setPhase(PhaseCap);
}

void Tray::onCapWaiting() {
    setState(WaitingPermission);
    captureSeen = false;
    if (mPhase != PhaseNone) return;
    if (reenterForLostGrant(*this, KScreenRecording,
                            "[tray] screen recording lost at runtime, re-entering setup", PhaseConnecting))
        emit reqRestart();
}

void Tray::onCapGranted() {
    captureSeen = true;
    switch (mPhase) {
        case PhaseConnecting:
        case PhaseCapBusy:
            setPhase(PhaseCapDone);
            break;
        case PhasePort:
        case PhasePortBusy:
        case PhaseAudio:
        case PhaseAudioBusy:
        case PhaseAudioDone:
            // The engine that came back after the capture steps still needs
            // its network and direct steps.
            emit reqSetupNetwork();
            emit reqSetupDirect();
            break;
        case PhaseNone:
            showToast(QStringLiteral("Screen capture granted"), 6000);
            break;
        default:
            break;
    }
}

void Tray::onInputNeeded() {
    inputSeen = false;
}

void Tray::onInputWaiting() {
    inputSeen = false;
    if (mPhase != PhaseNone) return;
    reenterForLostGrant(*this, KAccessibility,
                        "[tray] accessibility not trusted, re-entering setup at the input step", PhaseInput);
}

void Tray::onInputGranted() {
    inputSeen = true;
    if (mPhase == PhaseInputBusy) setPhase(PhaseInputDone);
}

void Tray::onInputTrustReport(bool trusted) {
    // macOS grants accessibility to the process running at the time: only
    // a new engine reads the grant.
    if (trusted && (mPhase == PhaseInput || mPhase == PhaseInputBusy)) emit reqRestart();
}

void Tray::onNetworkDone() {
    if (mPhase == PhaseNetworkBusy) setPhase(PhaseNetworkDone);
}

void Tray::onEngineStarted() {
    const int next = setupNeedsAudio() ? PhaseAudio : PhaseComplete;
    if (mPhase == PhaseDirectBusy)
        setPhase(mPending & KDirect ? PhaseDirectDone : next);
    else if (mPhase == PhasePort)
        setPhase(next);
    else if (mPhase == PhasePortBusy)
        setPhase(PhasePortDone);
}

void Tray::onPortConflict(int port, int required) {
    std::cout << "[tray] received PORT_CONFLICT on port " << port << std::endl;
    setState(WaitingPermission);
    setPortConflict(port);
    if (mPhase == PhaseNone) {
        setSetupPendingCapabilities(required);
        std::cout << "[tray] port conflict outside setup, re-entering setup mode" << std::endl;
        if (resumeSetupAt(PhasePort, PhaseConnecting)) {
            setMenuShow(false);
            NativeHelper::hideMenu();
        }
    } else if (mPhase >= PhaseDirectBusy) {
        // The engine tried its port: at the direct step, at the port step,
        // or past them, where the engine that came back after the capture
        // step was told to serve (a wizard entered for the microphone
        // alone). Past the direct step nothing would ask again, so the
        // port step comes now; the phases before it wait for the direct
        // step, whose request meets the conflict again.
        setPhase(PhasePort);
    }
}

void Tray::onRemoteMicRepairNeeded(bool quitting) {
    if (quitting || mPhase != PhaseNone) return;
    std::cout
        << "[tray] Remote Mic support cannot be used by this app, re-entering setup at the Remote Mic step"
        << std::endl;
    if (resumeSetupAt(PhaseAudio, PhaseAudio)) {
        setMenuShow(false);
        NativeHelper::hideMenu();
    }
}

// ---------------------------------------------------------------------------
// Completion

void Tray::completeSetup() {
    if (mPreview) {
        // The preview loops.
        enterPhase(PhaseConnecting);
        return;
    }
    Settings& settings = Settings::instance();
    settings.setCompletedCapabilities(Capabilities::required());
    settings.setSetupComplete(true);
    mPhase = PhaseNone;
    Diag::info("tray") << QStringLiteral("setup phase 0 (None): setup complete");
    mAutoAdvance = false;
    mPortConflictLoading = false;
    applyIconRule();
    emit setupPhaseChanged();
    emit portConflictChanged();
    QTimer::singleShot(mGuideFollowUpMs, Qt::PreciseTimer, this, [this] {
        if (untouchedLoginStart(launch)) {
            // Nobody is there to watch the Guide.
            settleFirstRun();
            return;
        }
        mGuideFollowUp = true;
        setGuideShow(true);
    });
    QTimer::singleShot(mSetupDeactivateMs, Qt::CoarseTimer, this, &Tray::deactivateIfNoWindow);
}

void Tray::settleFirstRun() {
    record(QStringLiteral("settleFirstRun()"));
    const Settings& settings = Settings::instance();
    if (mPreview || !settings.setupComplete || settings.launchAtLoginChosen || !LoginItem::supported())
        return;
    setLaunchAtLogin(true);
}

// ---------------------------------------------------------------------------
// Preview

void Tray::setPreview(bool preview) {
    record(QStringLiteral("setPreview(%1)").arg(flag(preview)));
    mPreview = preview;
    if (!preview) return;
    // The microphone step shows an installable package.
    mMicSupport = KMicInstall;
    mMicPackaged = true;
    mMicSupportMessage = QStringLiteral("Install Orvane Microphone.");
    emit remoteMicSupportChanged();
}

void Tray::previewStep(int delta) {
    if (!mPreview) return;
    setPhase(std::clamp(mPhase + delta, int(PhaseConnecting), int(PhaseComplete)));
}

void Tray::previewVariant() {
    if (!mPreview) return;
    mPreviewVariant = (mPreviewVariant + 1) % KPreviewVariants;
    applyPreviewPhase();
    emit portConflictChanged();
}

void Tray::applyPreviewPhase() {
    const int variant = mPreviewVariant;
    mMicInstalling = false;
    mMicInstallCanRetry = false;
    mInstallFailure.clear();
    mMicInstallStage = RemoteMicInstallIdle;
    if (mPhase == PhaseAudioDone) {
        mMicInstallStage = RemoteMicInstallComplete;
    } else if (mPhase == PhaseAudioBusy) {
        mMicInstallStage = KPreviewInstallStages[variant];
        mMicInstalling = variant != KPreviewFailedVariant;
        if (variant == KPreviewFailedVariant) {
            mMicInstallCanRetry = true;
            mInstallFailure = QStringLiteral("Orvane Microphone could not be installed.");
        }
    }
    if (isAudioPhase(mPhase)) emit remoteMicSupportChanged();

    if (isPortPhase(mPhase)) {
        const bool sameUser = variant != 1 && variant != 3;
        const bool ours = variant == 2 || variant == 3;
        mHasPortConflict = true;
        mPortConflictLoading = mPhase == PhasePortBusy;
        mConflictPort = KPreviewPort;
        mConflictPid = KPreviewPid;
        mConflictKillSuccess = false;
        mConflictKillFailed = variant == KPreviewFailedVariant;
        mConflictIsSameUser = sameUser;
        mConflictIsTavro = ours;
        mConflictProcessName = ours ? QStringLiteral("Orvane Mirror") : QStringLiteral("Screens Connect");
        mConflictProcessUser = sameUser ? QStringLiteral("you") : QStringLiteral("_screensharing");
        mConflictKillCommand = QStringLiteral("sudo kill -9 %1").arg(KPreviewPid);
    } else {
        mHasPortConflict = false;
        mPortConflictLoading = false;
    }
    emit portConflictChanged();
}
