#pragma once
// The tray model behind the QML windows ("backend"). It mirrors what the
// engine reports (server state, address, beacon, clients, presence, the
// tablet's backlight, warmth and orientation), shows the person's engine
// settings straight from Settings (no copy is kept), and turns every action
// that needs the engine into a request signal ("req...") that the start-up
// wiring turns into an engine-host operation or one engine command line. The
// model never talks to the engine host itself. The windows reach the desktop
// glue only through the model's style invokables.
//
// QML binds by name: the properties, their types and notify signals, the
// slots and the invokables below are the windows' whole interface.
//
// Every entry point that the wiring calls appends one line to calls(), so
// the wiring's effect on the model can be read back in order.
//
// Threads: main thread only.

#include "shared/DisplayTypes.h"
#include "tray/mic-install/AudioInstallLog.h"
#include "tray/mic-install/MacAudioSupport.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

struct LaunchContext;
class QQmlApplicationEngine;
class QQmlComponent;
class QProcess;
class QTimer;
class QWindow;

class Tray : public QObject {
    Q_OBJECT

    // Engine state.
    Q_PROPERTY(int state READ state NOTIFY stateChanged)
    Q_PROPERTY(int engineRelaunches READ engineRelaunches NOTIFY engineRelaunchesChanged)
    Q_PROPERTY(int clients READ clients NOTIFY clientsChanged)
    Q_PROPERTY(QString realIP READ realIP NOTIFY realIPChanged)
    Q_PROPERTY(int realPort READ realPort NOTIFY realIPChanged)
    Q_PROPERTY(QString beaconHostname READ beaconHostname NOTIFY beaconChanged)
    Q_PROPERTY(QString beaconKind READ beaconKind NOTIFY beaconChanged)
    Q_PROPERTY(bool beaconSupported READ beaconSupported NOTIFY beaconChanged)

    // The tablet's controls.
    Q_PROPERTY(int backlight READ backlight WRITE setBacklight NOTIFY backlightChanged)
    Q_PROPERTY(int warmth READ warmth WRITE setWarmth NOTIFY warmthChanged)
    Q_PROPERTY(int hasPellara READ hasPellara NOTIFY hasPellaraChanged)
    Q_PROPERTY(int hasWarmth READ hasWarmth NOTIFY hasWarmthChanged)
    Q_PROPERTY(int portrait READ portrait NOTIFY portraitChanged)

    // Menu and Debug window.
    Q_PROPERTY(int menuShow READ menuShow WRITE setMenuShow NOTIFY menuShowChanged)
    Q_PROPERTY(bool debugShow READ debugShow WRITE setDebugShow NOTIFY debugShowChanged)

    // Engine settings, read from Settings at every read.
    Q_PROPERTY(int port READ port NOTIFY settingsChanged)
    Q_PROPERTY(int hyperJPG READ hyperJPG NOTIFY settingsChanged)
    Q_PROPERTY(bool videoCodec READ videoCodec NOTIFY settingsChanged)
    Q_PROPERTY(bool forceRichCursor READ forceRichCursor NOTIFY settingsChanged)
    Q_PROPERTY(bool compatibilityMode READ compatibilityMode NOTIFY settingsChanged)
    Q_PROPERTY(bool altBigText READ altBigText NOTIFY settingsChanged)
    Q_PROPERTY(bool serverSideCursor READ serverSideCursor NOTIFY settingsChanged)
    Q_PROPERTY(bool crosshair READ crosshair NOTIFY settingsChanged)
    Q_PROPERTY(bool appleScale READ appleScale NOTIFY settingsChanged)
    Q_PROPERTY(bool grayscale READ grayscale NOTIFY settingsChanged)
    Q_PROPERTY(bool grayscaleRed READ grayscaleRed NOTIFY settingsChanged)
    Q_PROPERTY(bool swapModifiers READ swapModifiers NOTIFY settingsChanged)
    Q_PROPERTY(bool clipboard READ clipboard NOTIFY settingsChanged)
    Q_PROPERTY(bool stickyKeys READ stickyKeys NOTIFY settingsChanged)
    Q_PROPERTY(bool fineScrolling READ fineScrolling NOTIFY settingsChanged)
    Q_PROPERTY(bool scrollInvertY READ scrollInvertY NOTIFY settingsChanged)
    Q_PROPERTY(bool scrollInvertX READ scrollInvertX NOTIFY settingsChanged)

    // Launch at login.
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool launchAtLoginNeedsApproval READ launchAtLoginNeedsApproval NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool launchAtLoginSupported READ launchAtLoginSupported CONSTANT)

    // Constants.
    Q_PROPERTY(bool echoCancelSupported READ echoCancelSupported CONSTANT)
    Q_PROPERTY(QVariantMap nativePushButton READ nativePushButton CONSTANT)
    Q_PROPERTY(bool debugBypassClient READ debugBypassClient CONSTANT)
    Q_PROPERTY(bool debugGuideOnly READ debugGuideOnly CONSTANT)

    // Desired display and display outcome.
    Q_PROPERTY(int resEnable READ resEnable WRITE setResEnable NOTIFY resEnableChanged)
    Q_PROPERTY(int preset READ preset WRITE setPreset NOTIFY presetChanged)
    Q_PROPERTY(bool mirrorMode READ mirrorMode NOTIFY mirrorModeChanged)
    Q_PROPERTY(int displaySupport READ displaySupport NOTIFY displaySupportChanged)
    Q_PROPERTY(bool displayRepairing READ displayRepairing NOTIFY displayRepairingChanged)
    Q_PROPERTY(bool displayStale READ displayStale NOTIFY displayStaleChanged)
    Q_PROPERTY(bool displayInstalling READ displayInstalling NOTIFY displayInstallingChanged)
    Q_PROPERTY(bool displayBusy READ displayBusy NOTIFY displayBusyChanged)
    Q_PROPERTY(int displayOutcome READ displayOutcome NOTIFY displayOutcomeChanged)
    Q_PROPERTY(QString displayStatusText READ displayStatusText NOTIFY displayOutcomeChanged)
    // Why the separate display is simulated here (no room for it on the X
    // desktop); empty when it is not.
    Q_PROPERTY(QString separateSimulated READ separateSimulated NOTIFY separateSimulatedChanged)
    Q_PROPERTY(QVariantList zoomScales READ zoomScales CONSTANT)
    Q_PROPERTY(bool displayPackaged READ displayPackaged CONSTANT)

    // Setup wizard.
    Q_PROPERTY(int setupPhase READ setupPhase NOTIFY setupPhaseChanged)
    Q_PROPERTY(bool setupActive READ setupActive NOTIFY setupPhaseChanged)
    Q_PROPERTY(QString setupPhaseName READ setupPhaseName NOTIFY setupPhaseChanged)
    Q_PROPERTY(bool setupNeedsInput READ setupNeedsInput NOTIFY setupRequirementsChanged)
    Q_PROPERTY(bool setupNeedsNetwork READ setupNeedsNetwork NOTIFY setupRequirementsChanged)
    Q_PROPERTY(bool setupNeedsDirect READ setupNeedsDirect NOTIFY setupRequirementsChanged)
    Q_PROPERTY(bool setupNeedsAudio READ setupNeedsAudio NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(bool setupPreview READ setupPreview CONSTANT)
    Q_PROPERTY(QString appName READ appName CONSTANT)

    // Port conflict.
    Q_PROPERTY(bool hasPortConflict READ hasPortConflict NOTIFY portConflictChanged)
    Q_PROPERTY(QString conflictProcessName READ conflictProcessName NOTIFY portConflictChanged)
    Q_PROPERTY(QString conflictProcessUser READ conflictProcessUser NOTIFY portConflictChanged)
    Q_PROPERTY(bool conflictIsSameUser READ conflictIsSameUser NOTIFY portConflictChanged)
    Q_PROPERTY(bool conflictIsTavro READ conflictIsTavro NOTIFY portConflictChanged)
    Q_PROPERTY(int conflictPort READ conflictPort NOTIFY portConflictChanged)
    Q_PROPERTY(int conflictPid READ conflictPid NOTIFY portConflictChanged)
    Q_PROPERTY(bool conflictKillFailed READ conflictKillFailed NOTIFY portConflictChanged)
    Q_PROPERTY(bool conflictKillSuccess READ conflictKillSuccess NOTIFY portConflictChanged)
    Q_PROPERTY(QString conflictKillCommand READ conflictKillCommand NOTIFY portConflictChanged)
    Q_PROPERTY(int conflictOtherPort READ conflictOtherPort NOTIFY portConflictChanged)
    Q_PROPERTY(bool portConflictLoading READ portConflictLoading NOTIFY portConflictChanged)
    Q_PROPERTY(bool portConflictShow READ portConflictShow NOTIFY portConflictShowChanged)

    // Windows, status-item position and Guide.
    Q_PROPERTY(int advShow READ advShow WRITE setAdvShow NOTIFY advShowChanged)
    Q_PROPERTY(bool rememberIconPos READ rememberIconPos NOTIFY rememberIconPosChanged)
    Q_PROPERTY(bool guideShow READ guideShow NOTIFY guideShowChanged)

    // USB.
    Q_PROPERTY(int usbStage READ usbStage NOTIFY usbStateChanged)
    Q_PROPERTY(int usbFault READ usbFault NOTIFY usbStateChanged)
    Q_PROPERTY(bool usbRemediable READ usbRemediable NOTIFY usbStateChanged)
    Q_PROPERTY(QString usbMessage READ usbMessage NOTIFY usbStateChanged)
    Q_PROPERTY(QString usbBlocker READ usbBlocker NOTIFY usbStateChanged)
    Q_PROPERTY(QString usbBlockerName READ usbBlockerName NOTIFY usbStateChanged)
    Q_PROPERTY(bool usbBlockerSettingsFound READ usbBlockerSettingsFound NOTIFY usbStateChanged)
    Q_PROPERTY(bool usbSwitchShow READ usbSwitchShow NOTIFY usbSwitchChanged)
    Q_PROPERTY(bool usbInstalling READ usbInstalling NOTIFY usbInstallingChanged)
    Q_PROPERTY(bool usbNoticeShow READ usbNoticeShow NOTIFY usbNoticeChanged)
    Q_PROPERTY(bool usbNoticeFailed READ usbNoticeFailed NOTIFY usbNoticeChanged)
    Q_PROPERTY(QString usbNoticeCommand READ usbNoticeCommand NOTIFY usbNoticeChanged)

    // Microphone policy, Windows audio package and runtime state.
    Q_PROPERTY(bool remoteMicKeepSelected READ remoteMicKeepSelected WRITE setRemoteMicKeepSelected NOTIFY
                   remoteMicPolicyChanged)
    Q_PROPERTY(bool remoteMicEchoCancel READ remoteMicEchoCancel WRITE setRemoteMicEchoCancel NOTIFY
                   remoteMicPolicyChanged)
    Q_PROPERTY(int winAudioPackageState READ winAudioPackageState NOTIFY winAudioPackageChanged)
    Q_PROPERTY(QString winAudioPackageDetail READ winAudioPackageDetail NOTIFY winAudioPackageChanged)
    Q_PROPERTY(QString winAudioPackageVersion READ winAudioPackageVersion NOTIFY winAudioPackageChanged)
    Q_PROPERTY(QString winAudioInstalledVersion READ winAudioInstalledVersion NOTIFY winAudioPackageChanged)
    Q_PROPERTY(bool winAudioPackageAvailable READ winAudioPackageAvailable NOTIFY winAudioPackageChanged)
    Q_PROPERTY(bool winAudioPackageBusy READ winAudioPackageBusy NOTIFY winAudioPackageChanged)
    Q_PROPERTY(bool winAudioRestartRequired READ winAudioRestartRequired NOTIFY winAudioPackageChanged)
    Q_PROPERTY(bool remoteMicAvailable READ remoteMicAvailable NOTIFY remoteMicStateChanged)
    Q_PROPERTY(QString remoteMicRuntimeReason READ remoteMicRuntimeReason NOTIFY remoteMicStateChanged)
    Q_PROPERTY(int remoteMicRuntimeState READ remoteMicRuntimeState NOTIFY remoteMicStateChanged)
    Q_PROPERTY(QString remoteMicRuntimeStateName READ remoteMicRuntimeStateName NOTIFY remoteMicStateChanged)
    Q_PROPERTY(int remoteMicDefaultInputState READ remoteMicDefaultInputState NOTIFY remoteMicStateChanged)
    Q_PROPERTY(QString remoteMicDefaultInputStateName READ remoteMicDefaultInputStateName NOTIFY
                   remoteMicStateChanged)
    Q_PROPERTY(QString remoteMicDefaultInputDescription READ remoteMicDefaultInputDescription NOTIFY
                   remoteMicStateChanged)
    Q_PROPERTY(int remoteMicDefaultRoleMask READ remoteMicDefaultRoleMask NOTIFY remoteMicStateChanged)
    Q_PROPERTY(
        bool remoteMicDefaultInputSelected READ remoteMicDefaultInputSelected NOTIFY remoteMicStateChanged)
    Q_PROPERTY(bool remoteMicActive READ remoteMicActive NOTIFY remoteMicStateChanged)
    Q_PROPERTY(int remoteMicQueuedMs READ remoteMicQueuedMs NOTIFY remoteMicStateChanged)
    Q_PROPERTY(qulonglong remoteMicReceived READ remoteMicReceived NOTIFY remoteMicStateChanged)
    Q_PROPERTY(qulonglong remoteMicDropped READ remoteMicDropped NOTIFY remoteMicStateChanged)
    Q_PROPERTY(qulonglong remoteMicUnderruns READ remoteMicUnderruns NOTIFY remoteMicStateChanged)
    Q_PROPERTY(qulonglong remoteMicDeviceUnderrunFrames READ remoteMicDeviceUnderrunFrames NOTIFY
                   remoteMicStateChanged)
    Q_PROPERTY(int remoteMicActiveReaders READ remoteMicActiveReaders NOTIFY remoteMicStateChanged)

    // Microphone support and installation.
    Q_PROPERTY(int remoteMicSupport READ remoteMicSupport NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(QString remoteMicSupportMessage READ remoteMicSupportMessage NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(bool remoteMicPackaged READ remoteMicPackaged NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(bool remoteMicInstalling READ remoteMicInstalling NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(int remoteMicInstallStage READ remoteMicInstallStage NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(QString remoteMicInstallStatus READ remoteMicInstallStatus NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(double remoteMicInstallProgress READ remoteMicInstallProgress NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(bool remoteMicInstallFailed READ remoteMicInstallFailed NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(bool remoteMicInstallCanRetry READ remoteMicInstallCanRetry NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(bool remoteMicInstallerWaiting READ remoteMicInstallerWaiting NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(int remoteMicUiState READ remoteMicUiState NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(QString remoteMicUiStateName READ remoteMicUiStateName NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(QString remoteMicSupportTitle READ remoteMicSupportTitle NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(
        QString remoteMicSupportDescription READ remoteMicSupportDescription NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(
        QString remoteMicSupportActionLabel READ remoteMicSupportActionLabel NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(
        QString remoteMicSetupDescription READ remoteMicSetupDescription NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(
        QString remoteMicSetupActionLabel READ remoteMicSetupActionLabel NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(bool remoteMicSupportActionable READ remoteMicSupportActionable NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(bool remoteMicSupportNeedsAttention READ remoteMicSupportNeedsAttention NOTIFY
                   remoteMicSupportChanged)
    Q_PROPERTY(bool remoteMicSupportVisible READ remoteMicSupportVisible NOTIFY remoteMicSupportChanged)
    Q_PROPERTY(bool remoteMicSystemActionsAvailable READ remoteMicSystemActionsAvailable CONSTANT)

public:
    enum ServerState { Stopped = 0, Starting = 1, WaitingPermission = 2, Running = 3 };
    Q_ENUM(ServerState)
    enum SetupPhase {
        PhaseNone = 0,
        PhaseConnecting = 1,
        PhaseCap = 2,
        PhaseCapBusy = 3,
        PhaseCapDone = 4,
        PhaseInput = 5,
        PhaseInputBusy = 6,
        PhaseInputDone = 7,
        PhaseNetwork = 8,
        PhaseNetworkBusy = 9,
        PhaseNetworkDone = 10,
        PhaseDirect = 11,
        PhaseDirectBusy = 12,
        PhaseDirectDone = 13,
        PhasePort = 14,
        PhasePortBusy = 15,
        PhasePortDone = 16,
        PhaseAudio = 17,
        PhaseAudioBusy = 18,
        PhaseAudioDone = 19,
        PhaseComplete = 20
    };
    Q_ENUM(SetupPhase)
    enum RemoteMicInstallStage {
        RemoteMicInstallIdle = 0,
        RemoteMicInstallAuthorizing = 1,
        RemoteMicInstallInstalling = 2,
        RemoteMicInstallConfiguring = 3,
        RemoteMicInstallStoppingService = 4,
        RemoteMicInstallClearingSession = 5,
        RemoteMicInstallRegisteringService = 6,
        RemoteMicInstallStartingService = 7,
        RemoteMicInstallReloadingAudio = 8,
        RemoteMicInstallWaitingForDevice = 9,
        RemoteMicInstallVerifying = 10,
        RemoteMicInstallComplete = 11,
        RemoteMicInstallFailed = 12
    };
    Q_ENUM(RemoteMicInstallStage)
    enum RemoteMicUiState {
        RemoteMicReady = 0,
        RemoteMicMissing = 1,
        RemoteMicDisabled = 2,
        RemoteMicStale = 3,
        RemoteMicRestartRequired = 4,
        RemoteMicPackageMissing = 5,
        RemoteMicUnsupported = 6,
        RemoteMicFault = 7
    };
    Q_ENUM(RemoteMicUiState)

    // The monitor's poll interval while a microphone installation runs.
    static constexpr int KInstallPollMs = 150;
    // How long setMenuShow(true) waits before opening the native menu.
    static constexpr int KMenuOpenDelayMs = 250;

    explicit Tray(QObject* parent = nullptr);
    ~Tray() override;

    // Handed over by the start-up code before the setup entry decision.
    LaunchContext* launch = nullptr;
    // The tray's own arguments after the first "--engine"; they end every
    // engine command line.
    QStringList extraEngineArgs;

    // --- Engine state, tablet, menu and Debug window ---
    int state() const { return mState; }
    int engineRelaunches() const { return mEngineRelaunches; }
    // The engine host's relaunch attempt; signals only a change.
    void setEngineRelaunches(int attempt);
    int clients() const { return mClients; }
    QString realIP() const { return mIP; }
    int realPort() const { return mPort; }
    QString beaconHostname() const { return mBeaconHost; }
    QString beaconKind() const { return mBeaconKind; }
    bool beaconSupported() const { return mBeaconSupported; }
    bool streaming() const { return mStreaming; }
    bool background() const { return mBackground; }
    bool forceOrientation() const { return mForceOrientation; }
    int backlight() const { return mBacklight; }
    int warmth() const { return mWarmth; }
    int hasPellara() const { return mHasPellara; }
    int hasWarmth() const { return mHasWarmth; }
    int portrait() const { return mPortrait; }
    int menuShow() const { return mMenuShow; }
    bool debugShow() const { return mDebugShow; }
    void createIcon();
    // Shows the port-conflict window, or with hold waits until the menu opens.
    void raisePortConflict(bool hold);

    // --- Settings mirror and launch at login ---
    int port() const;
    int hyperJPG() const;
    bool videoCodec() const;
    bool forceRichCursor() const;
    bool compatibilityMode() const;
    bool altBigText() const;
    bool serverSideCursor() const;
    bool crosshair() const;
    bool appleScale() const;
    bool grayscale() const;
    bool grayscaleRed() const;
    bool swapModifiers() const;
    bool clipboard() const;
    bool stickyKeys() const;
    bool fineScrolling() const;
    bool scrollInvertY() const;
    bool scrollInvertX() const;
    bool launchAtLogin() const;
    bool launchAtLoginNeedsApproval() const;
    bool launchAtLoginSupported() const;
    Q_INVOKABLE void setLaunchAtLogin(bool v);
    Q_INVOKABLE void refreshLaunchAtLogin();
    Q_INVOKABLE void openLoginItemSettings();

    // --- Constants ---
    bool echoCancelSupported() const { return true; }
    QVariantMap nativePushButton() const;
    bool debugBypassClient() const { return false; }
    bool debugGuideOnly() const { return false; }

    // --- Display choices, display outcome and the engine's command line ---
    int resEnable() const;
    int preset() const;
    bool mirrorMode() const;
    int displaySupport() const;
    bool displayRepairing() const;
    bool displayStale() const;
    bool displayInstalling() const;
    bool displayBusy() const;
    int displayOutcome() const;
    QString displayStatusText() const;
    QString separateSimulated() const { return mSeparateSimulated; }
    QVariantList zoomScales() const;
    bool displayPackaged() const;
    Q_INVOKABLE void userSetMirrorMode(bool v);
    Q_INVOKABLE void openDisplaySettings();
    Q_INVOKABLE void repairDisplayDriver();
    Q_INVOKABLE void installDisplayDriver();
    // The engine's command line for the channel's socket name.
    QStringList getArgs(const QString& ipcName) const;
    Tavro::DisplayIntent displayIntent(bool portrait) const;
    void pushDisplayIntent(const char* origin, bool force);
    void selectPreset(int v, bool force);
    void setResChange(bool busy);

    // --- Setup wizard ---
    int setupPhase() const { return mPhase; }
    bool setupActive() const { return mPhase != PhaseNone; }
    QString setupPhaseName() const;
    bool setupNeedsInput() const;
    bool setupNeedsNetwork() const;
    bool setupNeedsDirect() const;
    // The microphone step is shown: the package needs an install, repair or
    // update that the bundle can do, or the Mac must restart.
    bool setupNeedsAudio() const;
    bool setupPreview() const { return mPreview; }
    QString appName() const;
    int pendingCapabilities() const { return mPending; }
    bool autoAdvance() const { return mAutoAdvance; }
    bool setupDeferred() const { return mDeferred; }
    // The engine last reported screen recording / accessibility granted.
    bool captureSeen = false;
    bool inputSeen = false;
    void setEngine(QQmlApplicationEngine* engine);
    void setPreview(bool preview);
    // Moves the wizard to phase; a phase of the auto-advance set then queues
    // setupAction() while autoAdvance is on.
    void setPhase(int phase);
    void setAutoAdvance(bool on);
    void setSetupPendingCapabilities(int bits);
    void setSetupDeferred(bool deferred, int phase, bool autoAdvance);
    bool resumeSetupAt(int phase, int deferredPhase);
    void settleFirstRun();
    Q_INVOKABLE void setupAction();
    Q_INVOKABLE void setupRetry();
    Q_INVOKABLE void skipRemoteMicSetup();
    Q_INVOKABLE void completeSetup();
    Q_INVOKABLE void previewStep(int delta);
    Q_INVOKABLE void previewVariant();
    // Ends the microphone step, first asking for microphone access when it
    // has not been decided.
    void finishRemoteMicStep();
    // The preview's fixtures for the phase shown and the variant.
    void applyPreviewPhase();
    // "<app version>|<receipt version>@<receipt install time>": a skipped
    // repair is not offered again until this changes.
    QString remoteMicRepairKey() const;
    int setupDeferredPhase() const { return mDeferredPhase; }
    bool setupDeferredAutoAdvance() const { return mDeferredAutoAdvance; }
    int previewVariantIndex() const { return mPreviewVariant; }
    bool micRequestPending() const { return mMicRequestPending; }
    bool guideFollowUp() const { return mGuideFollowUp; }
    QString lastAnnouncedRepairKey() const { return mLastAnnouncedRepairKey; }
    // The engine's replies that move the wizard, called by the start-up
    // wiring. Engine actions go out as requests: reqSetupNetwork and
    // reqSetupDirect, and reqRestart for a restart.
    void onCapNeeded();
    void onCapWaiting();
    void onCapGranted();
    void onInputNeeded();
    void onInputWaiting();
    void onInputGranted();
    // The accessibility watch's report.
    void onInputTrustReport(bool trusted);
    void onNetworkDone();
    // After the wiring has taken the start line's address and state.
    void onEngineStarted();
    // required: the capabilities a wizard re-entered for the port asks for.
    void onPortConflict(int port, int required);
    void onRemoteMicRepairNeeded(bool quitting);
    // The Guide follows a completed wizard after KGuideFollowUpMs; the
    // application hides KSetupDeactivateMs after completion when no window
    // is up. Tests shorten both.
    static constexpr int KGuideFollowUpMs = 900;
    static constexpr int KSetupDeactivateMs = 2200;
    void setSetupTimerLengths(int guideFollowUpMs, int deactivateMs);
    // Stages a package that needs repair (due) or a ready microphone.
    void setRemoteMicRepairDue(bool due);
    // A repair is due that the person has not declined: the effective state
    // is neither Ready nor NotPackaged, the package is present and the
    // repair key differs from remoteMic/declinedRepair.
    bool remoteMicRepairDue() const;

    // --- Port conflict ---
    bool hasPortConflict() const { return mHasPortConflict; }
    QString conflictProcessName() const { return mConflictProcessName; }
    QString conflictProcessUser() const { return mConflictProcessUser; }
    bool conflictIsSameUser() const { return mConflictIsSameUser; }
    bool conflictIsTavro() const { return mConflictIsTavro; }
    int conflictPort() const { return mConflictPort; }
    int conflictPid() const { return mConflictPid; }
    bool conflictKillFailed() const { return mConflictKillFailed; }
    bool conflictKillSuccess() const { return mConflictKillSuccess; }
    QString conflictKillCommand() const { return mConflictKillCommand; }
    // A port the engine could take instead (it and the tile-lane port above
    // it free), offered after a failed force quit; 0 when none is offered.
    int conflictOtherPort() const { return mConflictOtherPort; }
    bool portConflictLoading() const { return mPortConflictLoading; }
    bool portConflictShow() const { return mPortConflictShow; }
    Q_INVOKABLE void dismissPortConflict();
    Q_INVOKABLE void killConflictingProcess();
    Q_INVOKABLE void clearPortConflict();
    Q_INVOKABLE void retryFromPortConflict();
    Q_INVOKABLE void confirmKillSuccess();
    // The way out when the port cannot be freed: stores conflictOtherPort
    // (another free one when it has been taken meanwhile) as the engine's
    // port, the setting Advanced's Port writes, and restarts the engine on
    // it from the port step's busy phase.
    Q_INVOKABLE void useOtherPort();
    // Starts the owner lookup of port (lsof, asynchronous; a running one is
    // ended first).
    void checkPortConflict(int port);
    // Forgets the recorded owner and the kill's outcome; keeps conflictPort.
    void resetPortConflictState(bool loading);
    // The force quit of conflictPid, waiting on its children on the main
    // thread: kill for the same user, else the administrator script.
    void terminateConflictingProcess();
    // How long the force quit waits for kill and for the administrator
    // script; tests shorten both.
    static constexpr int KConflictKillWaitMs = 3000;
    static constexpr int KConflictAdminWaitMs = 30000;
    // How long another Orvane Mirror of this user gets to quit: it stops
    // its engine (and kills it after 5 s) before it exits.
    static constexpr int KOtherTrayQuitMs = 10000;
    void setPortConflictWaitLengths(int killMs, int adminMs);

    // --- Windows, status-item position and Guide ---
    int advShow() const { return mAdvShow; }
    bool rememberIconPos() const;
    bool guideShow() const { return mGuideShow; }
    // Builds the Advanced window from its file, unless it exists or no QML
    // engine was given; a failure is logged and leaves no window.
    void loadAdv();
    // Hides the application when no tray window is up (menu, Advanced,
    // Debug, Guide, setup wizard), so the focus returns to the previous one.
    void deactivateIfNoWindow();
    Q_INVOKABLE void styleMenu(QObject* window);
    Q_INVOKABLE void styleAdv(QObject* window);
    Q_INVOKABLE void dragWindow(QObject* window);
    Q_INVOKABLE void sizeMenu(int w, int h);
    Q_INVOKABLE void focusAdv();
    Q_INVOKABLE void showMenu(QObject* window);
    Q_INVOKABLE void hideMenu();
    Q_INVOKABLE void showAdv(QObject* window);
    Q_INVOKABLE void centerAdv(QObject* window);
    Q_INVOKABLE void hideAdv(QObject* window);
    Q_INVOKABLE QRect roomFor(QObject* window, int edge);
    Q_INVOKABLE void placeWindow(QObject* window, int x, int y, int w, int h);
    Q_INVOKABLE void styleDebug(QObject* window);
    Q_INVOKABLE void setDebugClickableRects(const QVariantList& rects);
    Q_INVOKABLE void styleSetup(QObject* window);
    Q_INVOKABLE void setSetupClickableRects(const QVariantList& rects);
    Q_INVOKABLE void setRememberIconPos(bool v);
    Q_INVOKABLE void styleGuide(QObject* window);
    Q_INVOKABLE int getIconX();
    Q_INVOKABLE bool isIconSuspect();
    Q_INVOKABLE void fixIconPosition();
    Q_INVOKABLE void showIconHiddenAlert();
    Q_INVOKABLE void hideGuide();
    void setGuideShow(bool v);
    // Builds the Guide window from its file, loaded asynchronously, unless
    // it exists or no QML engine was given; failures are logged and leave
    // no window.
    void loadGuide();
    // Scales the Guide's animation lengths and its 500 ms recheck of the
    // status item (1: the normal pace); tests shorten them.
    void setGuideTimeScale(double scale) { mGuideTimeScale = scale; }
    QObject* guideWindow() const { return mGuideWindow; }

    // --- USB ---
    int usbStage() const { return mUsbStage; }
    int usbFault() const { return mUsbFault; }
    bool usbRemediable() const { return mUsbRemediable; }
    QString usbMessage() const { return mUsbMessage; }
    QString usbBlocker() const { return mUsbBlocker; }
    QString usbBlockerName() const { return mUsbBlockerName; }
    bool usbBlockerSettingsFound() const { return !mUsbBlockerSettings.isEmpty(); }
    bool usbSwitchShow() const { return mUsbSwitchShow; }
    bool usbInstalling() const { return mUsbInstalling; }
    bool usbNoticeShow() const { return mUsbNoticeShow; }
    bool usbNoticeFailed() const { return mUsbNoticeFailed; }
    QString usbNoticeCommand() const { return mUsbNoticeCommand; }
    Q_INVOKABLE void showUsbSwitch();
    Q_INVOKABLE void dismissUsbSwitch();
    Q_INVOKABLE void openUsbBlockerSettings();
    Q_INVOKABLE void installUsbDriver();
    Q_INVOKABLE void dismissUsbNotice();
    void applyUsbState(int stage, int fault, bool remediable, const QString& message, const QString& blocker,
                       const QString& blockerName);
    // Shows the driver notice (closing the switch dialog); nothing on this
    // platform calls it but the staging below.
    void raiseUsbNotice(bool failed, const QString& command);
    // The staging tool's ways into the two dialogs: settingsFound gives the
    // switch dialog a settings path ("staged"), failed the notice the manual
    // install command.
    void stageUsbSwitch(bool settingsFound);
    void stageUsbNotice(bool failed);

    // --- Microphone policy, runtime state, support and installation ---
    bool remoteMicKeepSelected() const;
    bool remoteMicEchoCancel() const;
    void setRemoteMicKeepSelected(bool v);
    void setRemoteMicEchoCancel(bool v);
    int winAudioPackageState() const { return 5; }
    QString winAudioPackageDetail() const { return {}; }
    QString winAudioPackageVersion() const { return {}; }
    QString winAudioInstalledVersion() const { return {}; }
    bool winAudioPackageAvailable() const { return false; }
    bool winAudioPackageBusy() const { return false; }
    bool winAudioRestartRequired() const { return false; }
    bool remoteMicAvailable() const { return mMicAvailable; }
    QString remoteMicRuntimeReason() const { return mMicReason; }
    int remoteMicRuntimeState() const { return mMicRuntimeState; }
    QString remoteMicRuntimeStateName() const;
    int remoteMicDefaultInputState() const { return mMicDefaultInputState; }
    QString remoteMicDefaultInputStateName() const;
    QString remoteMicDefaultInputDescription() const;
    int remoteMicDefaultRoleMask() const { return mMicDefaultRoleMask; }
    bool remoteMicDefaultInputSelected() const { return (mMicDefaultRoleMask & 7) == 7; }
    bool remoteMicActive() const { return mMicActive; }
    int remoteMicQueuedMs() const { return mMicQueuedMs; }
    qulonglong remoteMicReceived() const { return mMicReceived; }
    qulonglong remoteMicDropped() const { return mMicDropped; }
    qulonglong remoteMicUnderruns() const { return mMicUnderruns; }
    qulonglong remoteMicDeviceUnderrunFrames() const { return mMicDeviceUnderrunFrames; }
    int remoteMicActiveReaders() const { return mMicActiveReaders; }
    int remoteMicSupport() const { return mMicSupport; }
    QString remoteMicSupportMessage() const { return mMicSupportMessage; }
    bool remoteMicPackaged() const { return mMicPackaged; }
    bool remoteMicInstalling() const { return mMicInstalling; }
    int remoteMicInstallStage() const { return mMicInstallStage; }
    QString remoteMicInstallStatus() const;
    double remoteMicInstallProgress() const;
    bool remoteMicInstallFailed() const { return mMicInstallStage == RemoteMicInstallFailed; }
    bool remoteMicInstallCanRetry() const { return mMicInstallCanRetry; }
    // An installer the watchdog abandoned still runs: a new attempt waits
    // until it exits, so "Try again" shows that it waits.
    bool remoteMicInstallerWaiting() const;
    int remoteMicUiState() const;
    QString remoteMicUiStateName() const;
    QString remoteMicSupportTitle() const;
    QString remoteMicSupportDescription() const { return mMicSupportMessage; }
    QString remoteMicSupportActionLabel() const;
    QString remoteMicSetupDescription() const;
    QString remoteMicSetupActionLabel() const;
    bool remoteMicSupportActionable() const;
    bool remoteMicSupportNeedsAttention() const { return mMicSupport != 0; }
    bool remoteMicSupportVisible() const { return mMicPackaged || mMicSupport != 0; }
    bool remoteMicSystemActionsAvailable() const { return false; }
    Q_INVOKABLE void repairWindowsAudioPackage();
    Q_INVOKABLE void uninstallWindowsAudioPackage();
    Q_INVOKABLE void refreshWindowsAudioPackage();
    Q_INVOKABLE void restartForRemoteMic();
    Q_INVOKABLE void openRemoteMicInputSettings();
    Q_INVOKABLE void openRemoteMicPrivacySettings();
    void startWindowsAudioMutation(const QString& action);
    void updateWindowsAudioMutation();
    Q_INVOKABLE void copyRemoteMicDiagnostics();
    Q_INVOKABLE void installRemoteMic();
    Q_INVOKABLE void performRemoteMicSupportAction();
    Q_INVOKABLE void refreshRemoteMicSupport();
    // The engine's audio report, its first twenty values in order (the
    // engine host's audioState signal). availabilityFault only drives the
    // broker refusal; -1 leaves it as it is.
    void applyRemoteMicState(bool available, bool active, int queuedMs, qulonglong received,
                             qulonglong decoded, qulonglong dropped, qulonglong underruns,
                             qulonglong deviceUnderrunFrames, int correctionPpm, int activeReaders,
                             const QString& reason, int runtimeState, uint runtimeFlags, uint runtimeError,
                             int defaultInputState, uint defaultRoleMask, uint defaultKnownRoleMask,
                             qulonglong defaultInputFailures, const QString& defaultInputDetail,
                             int availabilityFault);
    // An inspected package state (MacAudioSupport::State as int) and whether
    // the bundle carries the package: sets the effective support state,
    // corrected by a confirmed broker refusal, and signals a change.
    void applyRemoteMicSupport(int state, bool packaged);
    // Whether the engine's latest report says the audio broker refused it;
    // a refusal counts once it still stands after the confirmation time.
    void setRemoteMicBrokerRefused(bool refused);
    bool remoteMicBrokerRefused() const { return mBrokerRefused; }
    // Emits remoteMicRepairNeeded() on the next event-loop turn, once per
    // repair situation (an Update or a confirmed broker refusal).
    void announceRemoteMicRepair();
    // How long a broker refusal must stand before it counts; tests shorten it.
    static constexpr int KBrokerRefusalConfirmMs = 3000;
    void setBrokerRefusalConfirmMs(int ms) { mBrokerRefusalConfirmMs = ms; }
    // The inspected state before the broker correction, and the receipt of
    // the last inspection (the repair key is made from it).
    int rawRemoteMicSupport() const { return mMicRawSupport; }
    QString remoteMicReceiptVersion() const { return mSupportReceiptVersion; }
    qint64 remoteMicReceiptTime() const { return mSupportReceiptTime; }
    // The sixteen lines copyRemoteMicDiagnostics() puts on the clipboard.
    QString remoteMicSummary() const;
    // --- Microphone installation monitor ---
    // One poll of a running microphone installation.
    void updateRemoteMicInstallation();
    QTimer* installPollTimer() const { return mInstallPollTimer; }
    void setRemoteMicInstallStage(RemoteMicInstallStage stage);
    // One probe's answer: the inspection, the status file's events for the
    // attempt's token and how long the probe took.
    void applyRemoteMicInstallSnapshot(const Tavro::MacAudioSupport::Snapshot& snapshot,
                                       const QStringList& events, qint64 elapsedMs);
    void failRemoteMicInstallation(const QString& reason, bool canRetry);
    void cancelRemoteMicInstallation();
    // Adds a diagnostic report to the open install log as a section titled
    // title, built on a worker thread; a non-empty outcome then ends the log.
    void reportRemoteMicInstall(const QString& title, bool full, const QString& outcome);
    // How long an attempt may wait for a usable microphone after the
    // installer exited, how long a running installer may go without a new
    // event, the pause before a completed attempt stops installing, and when
    // a probe that has not answered is logged; tests shorten the two limits.
    static constexpr int KInstallSettleLimitMs = 60000;
    static constexpr int KInstallWatchdogMs = 120000;
    static constexpr int KInstallCompletionPauseMs = 450;
    static constexpr int KInstallSlowProbeMs = 5000;
    void setInstallLimits(int settleLimitMs, int watchdogMs);
    const QString& installToken() const { return mInstallToken; }
    // The current or last attempt's install log; empty when none opened.
    const QString& installLogPath() const { return mInstallLog.path(); }
    // Probe and report threads of any model still running (they end on
    // their own; a test waits for none before it ends).
    static int installWorkersRunning();

    // The wiring's entry points in order (see the file comment).
    const QStringList& calls() const { return mCalls; }
    void clearCalls() { mCalls.clear(); }

public slots:
    // Engine state.
    void setState(int state);
    void setRealIP(const QString& ip, int port);
    void setBeaconInfo(const QString& hostname, const QString& kind, bool supported);
    void setClients(int count);
    void setPresence(bool streaming, bool background);
    // Engine control: requests only.
    void startServer();
    void stopServer();
    void restartServer();
    void quit();
    void disconnectClients();
    // Tablet controls.
    void setBacklight(int v);
    void setWarmth(int v);
    void sendBacklight(int v);
    void sendWarmth(int v);
    void setHasPellara(bool v);
    void setHasWarmth(bool v);
    void setPortrait(bool v);
    // Menu, Debug window, toast.
    void noteMenuVisible(bool v);
    void setMenuShow(bool v);
    void setDebugShow(bool v);
    void showToast(const QString& tx, int ms);
    // Settings mirror.
    void applySettings(int port, bool hyperJPG, bool videoCodec, bool forceRichCursor, bool crosshair,
                       bool compatibilityMode, bool serverSideCursor, bool grayscale, bool grayscaleRed,
                       bool swapModifiers, bool clipboard, bool stickyKeys, bool fineScrolling,
                       bool scrollInvertY, bool scrollInvertX, bool altBigText, bool appleScale);
    // Desired display and display outcome.
    void setResEnable(bool v);
    void setPreset(int v);
    void userSetPreset(int v);
    void applyDisplayState(bool enabled, int w, int h, bool hidpi, bool mirror, int support, int scale,
                           bool standin = false, bool mirrorHeld = false, qulonglong requestID = 0,
                           bool settled = true, int outcome = 0, const QString& outcomeReason = QString());
    void setSeparateSimulated(const QString& why);
    void saveClientDebug(const QString& content);
    // Setup wizard.
    void noteUserInteraction();
    // Port conflict.
    void setPortConflict(int port);
    // Takes plain names; they are held escaped, as the lookup's are.
    void stagePortConflict(const QString& processName, const QString& user, bool isTavro, bool sameUser,
                           bool killFailed, int port, bool killSuccess = false);
    // Windows.
    void setAdvShow(bool v);

signals:
    // Engine state.
    void stateChanged();
    void engineRelaunchesChanged();
    void realIPChanged();
    void beaconChanged();
    void clientsChanged();
    // Engine control.
    void reqStart();
    void reqStop();
    void reqRestart();
    void reqQuit();
    void reqDisconnect();
    // Tablet controls.
    void backlightChanged();
    void warmthChanged();
    void hasPellaraChanged();
    void hasWarmthChanged();
    void portraitChanged();
    void reqBacklight(int v);
    void reqWarmth(int v);
    // Menu and Debug window.
    void menuShowChanged();
    void debugShowChanged();
    // Settings mirror and login item.
    void settingsChanged();
    void launchAtLoginChanged();
    // Desired display and display outcome.
    void resEnableChanged();
    void presetChanged();
    void mirrorModeChanged();
    void displaySupportChanged();
    void displayRepairingChanged();
    void displayStaleChanged();
    void displayInstallingChanged();
    void displayBusyChanged();
    void displayOutcomeChanged();
    void separateSimulatedChanged();
    void reqRescale(int w, int h);
    void reqDisplay(bool enabled, int w, int h, bool hidpi, bool mirror, int scale, qulonglong requestID,
                    const QString& origin);
    void displayTrace(const QString& line);
    // Setup wizard.
    void setupPhaseChanged();
    void setupRequirementsChanged();
    void reqSetupCap();
    void reqSetupRetryCap();
    void reqSetupInput();
    void reqSetupRetryInput();
    void reqSetupNetwork();
    void reqSetupDirect();
    // Port conflict.
    void portConflictChanged();
    void portConflictShowChanged();
    void reqRetryAfterPortConflict();
    // Windows and Guide.
    void advShowChanged();
    void rememberIconPosChanged();
    void guideShowChanged();
    // USB.
    void usbStateChanged();
    void usbInstallingChanged();
    void usbNoticeChanged();
    void usbSwitchChanged();
    void reqUsbQuery();
    // Microphone.
    void remoteMicPolicyChanged();
    void remoteMicStateChanged();
    void winAudioPackageChanged();
    void remoteMicRepairNeeded();
    void reqRemoteMicPolicy(bool keepSelected);
    void reqRemoteMicEchoCancel(bool enabled);
    void reqAudioQuery();
    void remoteMicSupportChanged();

private:
    void record(const QString& call) { mCalls.append(call); }
    // Whether a tray window is up (menu, Advanced, Debug, Guide or a setup
    // phase): closing a USB dialog lets the application step back only
    // when none is.
    bool usbWindowShown() const;
    // Closes the menu when it is open, before a USB dialog comes forward.
    void closeMenuForDialog();
    // The status item's icon rule: disabled during a setup phase, else
    // shown with the image for the state and the deferred flag.
    void applyIconRule();
    // Opens the native menu after KMenuOpenDelayMs if it is still wanted.
    void openMenuSoon();
    bool noOtherWindowUp() const;
    // Sets the phase with its icon, window and preview effects and signals
    // it, without the auto-advance.
    void enterPhase(int phase);
    // The wizard's step once accessibility is settled: network, direct, or
    // straight to the engine's start.
    void stepAfterInput();
    // The microphone step has nothing to install: ready, no package in the
    // bundle, or no package on disk without a pending restart.
    bool remoteMicStepFinishes() const;
    void runRemoteMicStep();
    void remoteMicAccessAnswered(bool granted);

    // Desired display, engine command line and display outcome
public:
    // How long a display change may stay unanswered and how long after it
    // ends the menu opens again; tests shorten both.
    static constexpr int KDisplayAnswerTimeoutMs = 25000;
    static constexpr int KMenuReopenDelayMs = 250;
    void setDisplayTimerLengths(int answerTimeoutMs, int reopenDelayMs);

private:
    // The six values of a desired display as last pushed.
    struct SentDisplay {
        bool sent = false;
        bool enabled = false;
        bool mirror = false;
        int width = 0;
        int height = 0;
        int hidpi = 0;
        int scale = 0;
        bool sameDisplay(const SentDisplay& o) const {
            return enabled == o.enabled && mirror == o.mirror && width == o.width && height == o.height &&
                   hidpi == o.hidpi && scale == o.scale;
        }
    };
    // The display the engine last reported as shown; the sizes are -1 while
    // nothing is shown.
    struct AppliedDisplay {
        bool valid = false;
        bool mirror = true;
        int width = -1;
        int height = -1;
        int hidpi = -1;
        int scale = -1;
    };
    static int initialDisplaySupport();
    static bool initialDisplayStale();
    static bool initialDisplayPackaged();
    static QString displayStatusTextFor(int outcome, const QString& reason);
    // setState(Running) calls it: sends the push that waited for the engine,
    // with the newest origin and the OR of the waiting pushes' forces.
    void pushPendingDisplayIntent();
    void displayChangeTimedOut();
    // After a change ends: opens the menu again if the change closed it.
    void reopenMenuAfterDisplayChange();

    SentDisplay mSentIntent;
    AppliedDisplay mAppliedDisplay;
    quint64 mLastRequestId = 0;
    quint64 mNextRequestId = 2;  // only grows, across engine restarts too
    bool mPendingIntent = false;
    bool mPendingForce = false;
    QString mPendingOrigin;
    bool mDisplayBusy = false;
    bool mReopenMenu = false;
    QTimer* mResChangeTimer = nullptr;  // child; made on first use
    int mDisplayOutcome = 0;
    QString mDisplayOutcomeReason;
    QString mDisplayStatusText;
    QString mSeparateSimulated;
    int mDisplaySupport = initialDisplaySupport();
    // Once the engine has reported how far the display can be changed, its
    // word stands over this machine's own driver facts.
    bool mEngineSupport = false;
    bool mDisplayStale = initialDisplayStale();
    bool mDisplayPackaged = initialDisplayPackaged();
    bool mDisplayRepairing = false;
    bool mDisplayInstalling = false;
    int mDisplayAnswerTimeoutMs = KDisplayAnswerTimeoutMs;
    int mMenuReopenDelayMs = KMenuReopenDelayMs;
    // (end of that group)

    QQmlApplicationEngine* mEngine = nullptr;
    QPointer<QWindow> mAdvWindow;
    QPointer<QQmlComponent> mAdvComponent;  // what mAdvWindow was built from
    QPointer<QObject> mGuideWindow;
    QPointer<QQmlComponent> mGuideComponent;  // loading, or what mGuideWindow came from
    double mGuideTimeScale = 1.0;
    int mState = WaitingPermission;
    int mEngineRelaunches = 0;
    int mClients = 0;
    QString mIP;
    int mPort = 0;
    QString mBeaconHost;
    QString mBeaconKind;
    bool mBeaconSupported = true;
    bool mStreaming = false;
    bool mBackground = false;
    bool mForceOrientation = false;
    int mBacklight = 50;
    int mWarmth = 0;
    bool mHasPellara = false;
    bool mHasWarmth = false;
    bool mPortrait = false;
    bool mMenuShow = false;
    bool mDebugShow = false;
    mutable QVariantMap mPushButton;
    mutable bool mPushButtonRead = false;
    bool mPreviewLoginItem = true;

    int mPhase = PhaseNone;
    int mPending = 15;
    bool mAutoAdvance = false;
    bool mDeferred = false;
    int mDeferredPhase = PhaseConnecting;
    bool mDeferredAutoAdvance = true;
    bool mPreview = false;
    int mPreviewVariant = 0;
    bool mMicRequestPending = false;
    bool mGuideFollowUp = false;
    QString mLastAnnouncedRepairKey;
    int mGuideFollowUpMs = KGuideFollowUpMs;
    int mSetupDeactivateMs = KSetupDeactivateMs;

    bool mHasPortConflict = false;
    QString mConflictProcessName;
    QString mConflictProcessUser;
    bool mConflictIsSameUser = false;
    bool mConflictIsTavro = false;
    int mConflictPort = 0;
    int mConflictPid = 0;
    bool mConflictKillFailed = false;
    bool mConflictKillSuccess = false;
    QString mConflictKillCommand;
    int mConflictOtherPort = 0;
    bool mPortConflictLoading = false;
    bool mPortConflictShow = false;
    bool mPortConflictHeld = false;
    QProcess* mConflictLookup = nullptr;  // child; the running owner lookup
    int mConflictKillWaitMs = KConflictKillWaitMs;
    int mConflictAdminWaitMs = KConflictAdminWaitMs;
    void stopConflictLookup();
    void finishConflictLookup(QProcess* lookup, bool failed);
    // Records the first listener's fields, or the unknown owner for too few.
    void recordConflictOwner(const QStringList& fields);
    void endConflictKill(bool killed);
    // Records a force quit that freed nothing: the manual command and the
    // port offered instead.
    void failConflictKill(const QString& command);
    // When pid is the engine of another Orvane Mirror of this user, proven
    // by its program, its user and its parent, asks that tray to quit (its
    // instance socket, else SIGTERM), so that it does not start its engine
    // again, and records the outcome; false when pid is not such an engine.
    bool quitOtherTray(int pid);
    // True when conflictPid still listens on the port under the recorded
    // name; otherwise records what now holds the port and ends the kill.
    bool conflictOwnerUnchanged();

    bool mAdvShow = false;
    bool mGuideShow = false;

    int mUsbStage = 0;
    int mUsbFault = 0;
    bool mUsbRemediable = false;
    QString mUsbMessage;
    QString mUsbBlocker;
    QString mUsbBlockerName;
    QString mUsbBlockerSettings;
    bool mUsbSwitchShow = false;
    bool mUsbInstalling = false;
    bool mUsbNoticeShow = false;
    bool mUsbNoticeFailed = false;
    QString mUsbNoticeCommand;

    bool mMicAvailable = false;
    bool mMicActive = false;
    int mMicQueuedMs = 0;
    qulonglong mMicReceived = 0;
    qulonglong mMicDropped = 0;
    qulonglong mMicUnderruns = 0;
    qulonglong mMicDeviceUnderrunFrames = 0;
    int mMicActiveReaders = 0;
    QString mMicReason;
    int mMicRuntimeState = 0;
    int mMicDefaultInputState = 0;
    int mMicDefaultRoleMask = 0;
    QString mMicDefaultInputDetail;
    qulonglong mMicDecoded = 0;
    int mMicCorrectionPpm = 0;
    uint mMicRuntimeFlags = 0;
    uint mMicRuntimeError = 0;
    uint mMicDefaultKnownRoleMask = 0;
    qulonglong mMicDefaultInputFailures = 0;
    int mMicRawSupport = 0;
    bool mBrokerRefused = false;
    QTimer* mBrokerRefusedTimer = nullptr;  // child; made on first use
    int mBrokerRefusalConfirmMs = KBrokerRefusalConfirmMs;
    QString mSupportReceiptVersion;
    qint64 mSupportReceiptTime = 0;
    // The last inspection found the installation whole but for its ALSA
    // definition: a repair then names that in its sentence.
    bool mSupportAlsaMissing = false;
    // Another account holds the name of the person's audio ring (its uid),
    // so the broker cannot start; -1 when none does (Linux).
    qint64 mSupportRingHolder = -1;
    int mMicSupport = 0;
    QString mMicSupportMessage;
    bool mMicPackaged = false;
    bool mMicInstalling = false;
    int mMicInstallStage = RemoteMicInstallIdle;
    bool mMicInstallCanRetry = false;
    QString mInstallFailure;  // the sentence a failed attempt shows
    QTimer* mInstallPollTimer = nullptr;
    // The installation monitor's attempt (TrayInstall.cpp).
    void installerFinished(QProcess* process, int exitCode, bool crashed);
    void installerFailed(QProcess* process, const QString& reason);
    QString mInstallToken;
    QProcess* mInstallerProcess = nullptr;           // child; null once it ended or was abandoned
    QList<QPointer<QProcess>> mAbandonedInstallers;  // still running; they block a new attempt
    bool mInstallerExited = false;
    qint64 mInstallerExitMs = 0;
    int mNextEventIndex = 0;
    qint64 mLastProgressMs = 0;
    QElapsedTimer mInstallTimer;
    Tavro::AudioInstallLog mInstallLog;
    bool mProbeInFlight = false;
    qint64 mProbeStartMs = 0;
    bool mProbeWaitLogged = false;
    Tavro::MacAudioSupport::Snapshot mLastProbe;
    int mInstallSettleLimitMs = KInstallSettleLimitMs;
    int mInstallWatchdogMs = KInstallWatchdogMs;

    QStringList mCalls;
};
