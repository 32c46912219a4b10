// The remote microphone in the tray model: the package's support state as
// the person sees it (the inspection, corrected by a confirmed refusal of the
// engine by the audio broker), the announcement of a repair, the engine's
// audio report, the two policy settings and the clipboard summary.
//
// Threads: main thread only. refreshRemoteMicSupport() inspects the package
// on the calling thread; the installation monitor's probes inspect on their
// own threads and hand their results to applyRemoteMicSupport() here.
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/Tray.h"
#include "tray/shell/Diag.h"
#include "tray/shell/Settings.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

namespace {

namespace Mic = Tavro::MacAudioSupport;

// Diag takes this as the tag of the broker log lines written further down.
constexpr const char* KTag = "audio";

// The support states, as the tray stores them (int).
constexpr int KReady = int(Mic::State::Ready);
// Besides being compared by name, these numbers index the name table in remoteMicUiStateName() and
// are cast back to Mic::State in applyRemoteMicSupport(). Renumbering the enum therefore also
// means reordering that table.
constexpr int KInstall = int(Mic::State::Install);
constexpr int KRepair = int(Mic::State::Repair);
constexpr int KRestartRequired = int(Mic::State::RestartRequired);
constexpr int KUpdate = int(Mic::State::Update);
constexpr int KNotPackaged = int(Mic::State::NotPackaged);
// This state has no entry in the name table of remoteMicUiStateName(), which reports it as
// "Fault". remoteMicUiState() sends it to RemoteMicFault through its default branch.
constexpr int KDidNotLoad = int(Mic::State::DidNotLoad);

// The engine's availability fault for "the audio broker refused the engine".
constexpr int KFaultBrokerRefused = 2;

// The highest runtime and default-input state numbers with a name; anything
// above is stored as 0 ("Unknown").
constexpr int KLastRuntimeState = 7;
// Both limits equal the last index of the name tables below (8 and 12 entries). A new state needs
// a table entry and a higher limit together: a limit raised alone would let the lookup read past
// the table, and an entry added alone would still be stored as 0.
constexpr int KLastDefaultInputState = 11;
// The default-input roles: system, media and calls.
constexpr uint KRoleBits = 7;

constexpr int KToastMs = 2500;

QString yesNo(bool v) {
    return v ? QStringLiteral("yes") : QStringLiteral("no");
}

// Keeps an empty value visible in the summary as "-", so a line does not end in nothing after its
// colon.
QString orDash(const QString& text) {
    return text.isEmpty() ? QStringLiteral("-") : text;
}

// Returns bare digits without a prefix; the callers write the "0x" in their own format text. For
// example 18 gives "12", shown as 0x12.
QString hex(qulonglong v) {
    return QString::number(v, 16);
}

}  // namespace

// ---------------------------------------------------------------------------
// Policy settings

bool Tray::remoteMicKeepSelected() const {
    // Read straight from Settings on each call, so the model holds no second copy that could drift
    // from the stored value.
    return Settings::instance().remoteMicKeepSelected;
}

bool Tray::remoteMicEchoCancel() const {
    return Settings::instance().remoteMicEchoCancel;
}

// Setting the value already held does nothing, so a view that writes back what it just read causes
// neither a store nor a signal. For a real change the store comes first, then the argument-less
// signal for readers of the property, then the request that carries the new value.
void Tray::setRemoteMicKeepSelected(bool v) {
    Settings& settings = Settings::instance();
    if (v == settings.remoteMicKeepSelected) return;
    settings.store("remoteMic/keepSelected", settings.remoteMicKeepSelected, v);
    emit remoteMicPolicyChanged();
    emit reqRemoteMicPolicy(v);
}

// Same order as setRemoteMicKeepSelected(): compare, store, change signal, request. The change
// signal is shared by both settings, so its listeners have to read both again.
void Tray::setRemoteMicEchoCancel(bool v) {
    Settings& settings = Settings::instance();
    if (v == settings.remoteMicEchoCancel) return;
    settings.store("remoteMic/echoCancel", settings.remoteMicEchoCancel, v);
    emit remoteMicPolicyChanged();
    emit reqRemoteMicEchoCancel(v);
}

// ---------------------------------------------------------------------------
// The engine's audio report

void Tray::applyRemoteMicState(bool available, bool active, int queuedMs, qulonglong received,
                               qulonglong decoded, qulonglong dropped, qulonglong underruns,
                               qulonglong deviceUnderrunFrames, int correctionPpm, int activeReaders,
                               const QString& reason, int runtimeState, uint runtimeFlags, uint runtimeError,
                               int defaultInputState, uint defaultRoleMask, uint defaultKnownRoleMask,
                               qulonglong defaultInputFailures, const QString& defaultInputDetail,
                               int availabilityFault) {
    // Booleans are written as 1 or 0, so each argument takes one short field in the recorded call.
    const auto bit = [](bool v) { return v ? QStringLiteral("1") : QStringLiteral("0"); };
    // The arguments are recorded as they arrived, before the code below replaces unknown states
    // and trims the masks. A runtime state of 9 is recorded as 9 although the model will store 0.
    // Recording ahead of the unchanged test also means that repeated reports are recorded.
    record(QStringLiteral("applyRemoteMicState(%1)")
               .arg(QStringList{bit(available),
                                bit(active),
                                QString::number(queuedMs),
                                QString::number(received),
                                QString::number(decoded),
                                QString::number(dropped),
                                QString::number(underruns),
                                QString::number(deviceUnderrunFrames),
                                QString::number(correctionPpm),
                                QString::number(activeReaders),
                                reason,
                                QString::number(runtimeState),
                                QString::number(runtimeFlags),
                                QString::number(runtimeError),
                                QString::number(defaultInputState),
                                QString::number(defaultRoleMask),
                                QString::number(defaultKnownRoleMask),
                                QString::number(defaultInputFailures),
                                defaultInputDetail,
                                QString::number(availabilityFault)}
                        .join(QLatin1Char(','))));

    // A microphone that is available was accepted by the broker; an engine
    // that stopped (fault -1) leaves the refusal as it was.
    if (available)
        setRemoteMicBrokerRefused(false);
    else if (availabilityFault >= 0)
        setRemoteMicBrokerRefused(availabilityFault == KFaultBrokerRefused);

    // Numbers this model has no name for read as 0, "Unknown"; the engine
    // sends both states as unsigned numbers, so a negative one is as unknown.
    if (runtimeState < 0 || runtimeState > KLastRuntimeState) runtimeState = 0;
    // State 11 is the last one kept; 12 or -1 becomes 0. The clamp has to come before the
    // comparison below: with an unclamped 12 against a stored 0, each identical report would look
    // like a change and emit again.
    if (defaultInputState < 0 || defaultInputState > KLastDefaultInputState) defaultInputState = 0;
    // Only the three role bits survive, so a mask of 0x0F is stored as 7. Both masks are trimmed
    // before they are compared, for the same reason as the states.
    defaultRoleMask &= KRoleBits;
    defaultKnownRoleMask &= KRoleBits;
    // A negative reader count is treated as no readers, so the summary shows 0.
    if (activeReaders < 0) activeReaders = 0;

    // An unchanged report ends here without a signal. The fault number is not among the stored
    // fields, which is why the broker handling has to run earlier: a report that differs only in
    // its fault would otherwise be dropped at this point.
    if (available == mMicAvailable && active == mMicActive && queuedMs == mMicQueuedMs &&
        received == mMicReceived && decoded == mMicDecoded && dropped == mMicDropped &&
        underruns == mMicUnderruns && deviceUnderrunFrames == mMicDeviceUnderrunFrames &&
        correctionPpm == mMicCorrectionPpm && activeReaders == mMicActiveReaders && reason == mMicReason &&
        runtimeState == mMicRuntimeState && runtimeFlags == mMicRuntimeFlags &&
        runtimeError == mMicRuntimeError && defaultInputState == mMicDefaultInputState &&
        int(defaultRoleMask) == mMicDefaultRoleMask && defaultKnownRoleMask == mMicDefaultKnownRoleMask &&
        defaultInputFailures == mMicDefaultInputFailures && defaultInputDetail == mMicDefaultInputDetail)
        return;

    // All fields are written before the single signal, so a listener that reads several getters
    // sees values from one report and not a mix of two.
    mMicAvailable = available;
    mMicActive = active;
    mMicQueuedMs = queuedMs;
    mMicReceived = received;
    mMicDecoded = decoded;
    mMicDropped = dropped;
    mMicUnderruns = underruns;
    mMicDeviceUnderrunFrames = deviceUnderrunFrames;
    mMicCorrectionPpm = correctionPpm;
    mMicActiveReaders = activeReaders;
    mMicReason = reason;
    mMicRuntimeState = runtimeState;
    mMicRuntimeFlags = runtimeFlags;
    mMicRuntimeError = runtimeError;
    mMicDefaultInputState = defaultInputState;
    // The role mask is held as an int while its known counterpart stays unsigned. The comparison
    // above and the summary cast accordingly; after trimming the value is at most 7, so neither
    // cast can change it.
    mMicDefaultRoleMask = int(defaultRoleMask);
    mMicDefaultKnownRoleMask = defaultKnownRoleMask;
    mMicDefaultInputFailures = defaultInputFailures;
    mMicDefaultInputDetail = defaultInputDetail;
    emit remoteMicStateChanged();
}

QString Tray::remoteMicRuntimeStateName() const {
    static const char* const KNames[] = {"Unknown",   "Stopped",    "Starting", "Priming",
                                         "Streaming", "Recovering", "Stopping", "Faulted"};
    // applyRemoteMicState() stores only 0 to 7 here. The range test repeats that bound at the
    // lookup, so the table access does not depend on the writer.
    const int s = mMicRuntimeState;
    return QString::fromLatin1(s >= 0 && s <= KLastRuntimeState ? KNames[s] : KNames[0]);
}

QString Tray::remoteMicDefaultInputStateName() const {
    // The position in the table is the engine's number, so entries must not be sorted or inserted
    // in the middle. Number 5, for instance, has to stay "PartiallySelected", which is also what
    // case 5 of the description below talks about.
    static const char* const KNames[] = {
        "Unknown",  "Unavailable", "EndpointMissing", "EndpointDisabled", "NotSelected", "PartiallySelected",
        "Selected", "Claiming",    "Claimed",         "Restoring",        "Restored",    "Faulted"};
    const int s = mMicDefaultInputState;
    return QString::fromLatin1(s >= 0 && s <= KLastDefaultInputState ? KNames[s] : KNames[0]);
}

// The default-input texts are the ones the Windows build shows too.
QString Tray::remoteMicDefaultInputDescription() const {
    // The cases follow the numbering of the name table above. Selected (6) and Claimed (8) share
    // one text, and Faulted (11) prefers the engine's own detail, falling back to a general
    // sentence when that is empty. Numbers above 11 were already stored as 0, so the default
    // branch is only a fallback.
    switch (mMicDefaultInputState) {
        case 0:
            return QStringLiteral("Orvane Mirror selects Orvane Microphone when Remote Mic starts.");
        case 1:
            return QStringLiteral("Windows default-microphone control is unavailable.");
        case 2:
            return QStringLiteral("Orvane Microphone is not published yet.");
        case 3:
            return QStringLiteral("Orvane Microphone is disabled in Windows Sound settings.");
        case 4:
            return QStringLiteral("Orvane Mirror will select Orvane Microphone when streaming starts.");
        case 5:
            return QStringLiteral("Windows accepted only some default microphone roles; Link is retrying.");
        case 6:
        case 8:
            return QStringLiteral("Orvane Microphone is the Windows default for system, media, and calls.");
        case 7:
            return QStringLiteral("Setting Orvane Microphone as the Windows default…");
        case 9:
            return QStringLiteral("Restoring the microphones selected before Remote Mic started…");
        case 10:
            return QStringLiteral("The microphones selected before Remote Mic started were restored.");
        case 11:
            return mMicDefaultInputDetail.isEmpty()
                       ? QStringLiteral("Windows did not accept the default-microphone change.")
                       : mMicDefaultInputDetail;
        default:
            return QStringLiteral("Windows default-microphone state is unknown.");
    }
}

// ---------------------------------------------------------------------------
// Support state

void Tray::refreshRemoteMicSupport() {
    // The supporting facts of the snapshot are stored before applyRemoteMicSupport() runs, because
    // that method builds the repair message from mSupportAlsaMissing and mSupportRingHolder.
    // Called first, it would word the message from the previous inspection.
    const Mic::Snapshot snapshot = Mic::inspect();
    mSupportReceiptVersion = snapshot.receiptVersion;
    mSupportReceiptTime = snapshot.receiptInstallTime;
    // A missing definition counts only when the broker could be reached. With brokerReachable
    // false and alsaDefined false the result is false, since an unanswered question does not show
    // that the definition is absent.
    mSupportAlsaMissing = snapshot.brokerReachable && !snapshot.alsaDefined;
    // A value of 0 or more selects the ring-held message; a negative one means there is no holder
    // to report.
    mSupportRingHolder = snapshot.ringHolder;
    applyRemoteMicSupport(int(snapshot.state), snapshot.packaged);
}

// Turns an inspected state into the one shown and publishes it. The raw state is kept beside the
// effective one so that setRemoteMicBrokerRefused() can apply the correction, or take it away,
// without a new inspection. Callers may pass any result again: an unchanged one ends early,
// without signals or an announcement.
void Tray::applyRemoteMicSupport(int state, bool packaged) {
    // A confirmed refusal overrides only states that need no package work by themselves or whose
    // cause it explains better. Ready with a package becomes Update, and Ready without one becomes
    // NotPackaged; Install, Repair and Update pass through unchanged.
    int effective = state;
    if (mBrokerRefused && (state == KReady || state == KRestartRequired || state == KDidNotLoad))
        effective = packaged ? KUpdate : KNotPackaged;
    // A repair for a reason the inspection knows says that reason.
    const bool repair = effective == KRepair && state == KRepair;
    // The ring holder is tested first, so it wins when both reasons are present. For states other
    // than Repair both facts are ignored and the general message of the effective state is used.
    const QString message = repair && mSupportRingHolder >= 0 ? Mic::ringHeldMessage(mSupportRingHolder)
                            : repair && mSupportAlsaMissing   ? Mic::alsaRepairMessage()
                                                              : Mic::message(Mic::State(effective));
    // The message is part of the comparison because it can change while the state stays the same:
    // Repair with a ring holder and Repair without one are the same number but read differently.
    if (state == mMicRawSupport && effective == mMicSupport && message == mMicSupportMessage &&
        packaged == mMicPackaged)
        return;
    // The fields are complete before the signal, and also before announceRemoteMicRepair(), which
    // reads the effective state and the packaged flag through remoteMicRepairDue().
    mMicRawSupport = state;
    mMicSupport = effective;
    mMicSupportMessage = message;
    mMicPackaged = packaged;
    emit remoteMicSupportChanged();

    // An inspection outside an installation found the microphone ready while
    // the wizard waits on its microphone step: that step is done.
    if (state == KReady && !mMicInstalling && mPhase == PhaseAudioBusy) {
        // The stage is set and signalled before the step is finished, so listeners can show
        // completion before finishRemoteMicStep() moves the wizard on.
        mMicInstallStage = RemoteMicInstallComplete;
        emit remoteMicSupportChanged();
        finishRemoteMicStep();
    }
    // Comes last because the announcement depends on mPhase, which finishing the wizard's step may
    // just have changed.
    announceRemoteMicRepair();
}

void Tray::setRemoteMicRepairDue(bool due) {
    // Feeds a state in without inspecting anything. Due gives Repair with a package, not due gives
    // Ready without one; both then take the ordinary path with its broker correction, signals and
    // announcement.
    applyRemoteMicSupport(due ? KRepair : KReady, due);
}

// Acceptance takes effect at once, while a refusal has to last for the confirmation delay. Each
// report with a fault of 0 or more ends up here, so both directions must tolerate repeated calls
// with the same value.
void Tray::setRemoteMicBrokerRefused(bool refused) {
    if (!refused) {
        // A pending confirmation is cancelled even when no refusal was confirmed yet. Otherwise a
        // refusal followed by an acceptance within the delay would still be confirmed when the
        // timer fires.
        if (mBrokerRefusedTimer) mBrokerRefusedTimer->stop();
        if (!mBrokerRefused) return;
        mBrokerRefused = false;
        Diag::info(KTag) << QStringLiteral("engine accepted by the audio broker");
        // The raw state is applied again now that the flag is cleared, so an Update that came only
        // from the refusal goes back to, say, Ready.
        applyRemoteMicSupport(mMicRawSupport, mMicPackaged);
        return;
    }
    if (mBrokerRefused) return;
    // The timer is created on the first refusal and reused afterwards; as a child of this object
    // it is deleted with it.
    if (!mBrokerRefusedTimer) {
        mBrokerRefusedTimer = new QTimer(this);
        mBrokerRefusedTimer->setSingleShot(true);
        connect(mBrokerRefusedTimer, &QTimer::timeout, this, [this] {
            // An engine that stopped meanwhile says nothing about the broker.
            if (mState == Stopped || mBrokerRefused) return;
            // The flag is set before the state is applied again, because applyRemoteMicSupport()
            // reads it to work out the effective state.
            mBrokerRefused = true;
            Diag::info(KTag) << QStringLiteral("engine refused by the audio broker");
            applyRemoteMicSupport(mMicRawSupport, mMicPackaged);
        });
    }
    // Further refusals do not restart a running timer. If they did, reports arriving more often
    // than the delay would postpone the confirmation without end.
    if (mBrokerRefusedTimer->isActive()) return;
    Diag::info(KTag) << QStringLiteral(
        "the audio broker refused the engine; confirming before asking for a repair");
    mBrokerRefusedTimer->start(mBrokerRefusalConfirmMs);
}

bool Tray::remoteMicRepairDue() const {
    // Ready needs nothing, and without a package there is nothing to install from, so these cases
    // end before a key is built.
    if (mMicSupport == KReady || mMicSupport == KNotPackaged || !mMicPackaged) return false;
    const QString key = remoteMicRepairKey();
    // A declined repair is remembered by its key and not as a plain yes or no, so a repair with a
    // different key is due again. An empty key counts as not due.
    return !key.isEmpty() && key != Settings::instance().remoteMicDeclinedRepair;
}

// Asks for the wizard at most once in a row for the same repair key. It is called after each real
// support change, so the conditions below are tested often and mostly end early.
void Tray::announceRemoteMicRepair() {
    // Nothing is announced while an installation runs or the wizard is already in a phase, so the
    // request cannot interrupt a setup in progress. These returns come before the key is
    // remembered, so a later call can still announce the same repair.
    if (!launch || mPreview || mMicInstalling || mDeferred || mPhase != PhaseNone) return;
    // Only an outdated package and a refusing broker reopen the wizard by
    // themselves; the other states show in the menu row and the wizard.
    if (mMicSupport != KUpdate && !mBrokerRefused) return;
    if (!remoteMicRepairDue()) return;
    const QString key = remoteMicRepairKey();
    if (key == mLastAnnouncedRepairKey) return;
    // Remembered before the signal is queued, so a second call in the same event-loop turn does
    // not queue another.
    mLastAnnouncedRepairKey = key;
    // The zero delay sends the signal from the event loop, after the current caller has finished
    // updating the model. With this object as context, the call is dropped if the tray is
    // destroyed first.
    QTimer::singleShot(0, this, [this] { emit remoteMicRepairNeeded(); });
}

// Install, Repair, Update or DidNotLoad with the package at hand, or a
// restart: the same states the wizard's microphone step acts on.
void Tray::performRemoteMicSupportAction() {
    if (setupNeedsAudio()) installRemoteMic();
}

// Translates the support state into the interface's own enum, whose names differ: Install reads as
// Missing, Repair as Disabled and Update as Stale. DidNotLoad and unknown numbers become a fault.
int Tray::remoteMicUiState() const {
    switch (mMicSupport) {
        case KReady:
            return RemoteMicReady;
        case KInstall:
            return RemoteMicMissing;
        case KRepair:
            return RemoteMicDisabled;
        case KRestartRequired:
            return RemoteMicRestartRequired;
        case KUpdate:
            return RemoteMicStale;
        case KNotPackaged:
            return RemoteMicPackageMissing;
        default:
            return RemoteMicFault;
    }
}

QString Tray::remoteMicUiStateName() const {
    static const char* const KNames[] = {"Ready",           "Missing", "Disabled",
                                         "RestartRequired", "Stale",   "PackageMissing"};
    // The support number itself is the index, so the entries must stand in the order of the states
    // from Ready to NotPackaged and agree with the mapping in remoteMicUiState(). DidNotLoad falls
    // outside the tested range and reads "Fault".
    const int s = mMicSupport;
    return QString::fromLatin1(s >= KReady && s <= KNotPackaged ? KNames[s] : "Fault");
}

QString Tray::remoteMicSupportTitle() const {
    // An installation is over for the person once it says so: until its
    // last stage the card reads its progress ("Checking the microphone…"),
    // even when an inspection already finds the microphone ready.
    if (mMicInstalling && mMicInstallStage != RemoteMicInstallComplete)
        return QStringLiteral("Setting up Orvane Microphone");
    // The default covers Repair and DidNotLoad, which share a title here just as they share the
    // "Repair" action label.
    switch (mMicSupport) {
        case KReady:
            return QStringLiteral("Orvane Microphone ready");
        case KInstall:
            return QStringLiteral("Set up Orvane Microphone");
        case KRestartRequired:
            return QStringLiteral("Restarting your Mac enables Orvane Microphone");
        case KUpdate:
            return QStringLiteral("Update Orvane Microphone");
        case KNotPackaged:
            return QStringLiteral("Orvane Microphone package missing");
        default:
            return QStringLiteral("Repair Orvane Microphone");
    }
}

// An empty label means there is no action to offer. That holds for Ready, RestartRequired and
// NotPackaged, and remoteMicSupportActionable() relies on it.
QString Tray::remoteMicSupportActionLabel() const {
    switch (mMicSupport) {
        case KInstall:
            return QStringLiteral("Install");
        case KRepair:
        case KDidNotLoad:
            return QStringLiteral("Repair");
        case KUpdate:
            return QStringLiteral("Update");
        default:
            return QString();
    }
}

QString Tray::remoteMicSetupDescription() const {
    return QStringLiteral("Orvane Microphone lets apps on your Mac use KX-3's microphone.");
}

QString Tray::remoteMicSetupActionLabel() const {
    // The wizard offers "Reinstall" while a restart is due, although the plain support label is
    // empty in that state. In the other states both labels are the same.
    return mMicSupport == KRestartRequired ? QStringLiteral("Reinstall") : remoteMicSupportActionLabel();
}

bool Tray::remoteMicSupportActionable() const {
    // Needs both a label and a package: Install without a package has a label but is not
    // actionable.
    return !remoteMicSupportActionLabel().isEmpty() && mMicPackaged;
}

// ---------------------------------------------------------------------------
// The clipboard summary

QString Tray::remoteMicSummary() const {
    // Lines with several values pass them in one arg() call as strings, which fills all the
    // markers in a single pass. Chained calls would replace a "%2" that happened to stand inside a
    // detail text. Runtime flags and role masks are printed in hexadecimal, while the runtime
    // error is decimal.
    const QStringList lines{
        QStringLiteral("Orvane Mirror %1").arg(QCoreApplication::applicationVersion()),
        QStringLiteral("Remote Mic state: %1").arg(remoteMicUiStateName()),
        QStringLiteral("Support detail: %1").arg(remoteMicSupportDescription()),
        QStringLiteral("Package available: %1").arg(yesNo(mMicPackaged)),
        QStringLiteral("Package version: %1").arg(orDash(winAudioPackageVersion())),
        QStringLiteral("Installed version: %1").arg(orDash(winAudioInstalledVersion())),
        QStringLiteral("Restart required: %1").arg(yesNo(winAudioRestartRequired())),
        QStringLiteral("Output available/active: %1/%2").arg(yesNo(mMicAvailable), yesNo(mMicActive)),
        QStringLiteral("Runtime state/flags/error: %1/0x%2/%3")
            .arg(remoteMicRuntimeStateName(), hex(mMicRuntimeFlags), QString::number(mMicRuntimeError)),
        QStringLiteral("Default input state: %1").arg(remoteMicDefaultInputStateName()),
        QStringLiteral("Default input selected/known roles: 0x%1/0x%2")
            .arg(hex(uint(mMicDefaultRoleMask)), hex(mMicDefaultKnownRoleMask)),
        QStringLiteral("Default input failures/detail: %1 / %2")
            .arg(QString::number(mMicDefaultInputFailures), orDash(mMicDefaultInputDetail)),
        QStringLiteral("Queue/correction: %1 ms / %2 ppm")
            .arg(QString::number(mMicQueuedMs), QString::number(mMicCorrectionPpm)),
        QStringLiteral("Received/decoded/dropped/underruns/device-underrun-frames: %1/%2/%3/%4/%5")
            .arg(QString::number(mMicReceived), QString::number(mMicDecoded), QString::number(mMicDropped),
                 QString::number(mMicUnderruns), QString::number(mMicDeviceUnderrunFrames)),
        QStringLiteral("Active capture readers: %1").arg(mMicActiveReaders),
        QStringLiteral("Runtime detail: %1").arg(orDash(mMicReason))};
    return lines.join(QLatin1Char('\n'));
}

void Tray::copyRemoteMicDiagnostics() {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(remoteMicSummary());
    showToast(QStringLiteral("Remote Mic diagnostics copied."), KToastMs);
}

// ---------------------------------------------------------------------------
// Members of the Windows build's audio package and system actions: nothing
// to do on this platform.

void Tray::repairWindowsAudioPackage() {}
void Tray::uninstallWindowsAudioPackage() {}
void Tray::refreshWindowsAudioPackage() {}
void Tray::restartForRemoteMic() {}
void Tray::openRemoteMicInputSettings() {}
void Tray::openRemoteMicPrivacySettings() {}
void Tray::startWindowsAudioMutation(const QString&) {}
void Tray::updateWindowsAudioMutation() {}
