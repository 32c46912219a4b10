#pragma once
// The tray model behind the QML windows ("backend"): the engine's state as
// properties (server state, clients, address), the setup wizard's phase and
// pending capabilities, which windows show, and the person's choices as
// request signals ("req...") that the start-up wiring turns into engine
// commands. The windows reach the desktop glue only through the model's
// style invokables.
//
// Every entry point that the wiring calls appends one line to calls(), so
// the wiring's effect on the model can be read back in order.
//
// Threads: main thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

struct LaunchContext;
class QQmlApplicationEngine;
class QWindow;

class Tray : public QObject {
    Q_OBJECT
    Q_PROPERTY(int serverState READ serverState NOTIFY stateChanged)
    Q_PROPERTY(int clients READ clients NOTIFY clientsChanged)
    Q_PROPERTY(QString realIP READ realIP NOTIFY addressChanged)
    Q_PROPERTY(int realPort READ realPort NOTIFY addressChanged)
    Q_PROPERTY(int setupPhase READ setupPhase NOTIFY setupPhaseChanged)
    Q_PROPERTY(bool menuShow READ menuShow NOTIFY menuShowChanged)
    Q_PROPERTY(bool advShow READ advShow NOTIFY advShowChanged)
    Q_PROPERTY(int engineRelaunches READ relaunches NOTIFY engineRelaunchesChanged)
public:
    enum ServerState { Stopped = 0, Starting = 1, WaitingPermission = 2, Running = 3 };
    Q_ENUM(ServerState)
    enum SetupPhase {
        PhaseNone = 0,
        PhaseConnecting,
        PhaseCap,
        PhaseCapBusy,
        PhaseCapDone,
        PhaseInput,
        PhaseInputBusy,
        PhaseInputDone,
        PhaseNetwork,
        PhaseNetworkBusy,
        PhaseNetworkDone,
        PhaseDirect,
        PhaseDirectBusy,
        PhaseDirectDone,
        PhasePort,
        PhasePortBusy,
        PhasePortDone,
        PhaseAudio,
        PhaseAudioBusy,
        PhaseAudioDone,
        PhaseComplete
    };
    Q_ENUM(SetupPhase)

    explicit Tray(QObject* parent = nullptr);
    ~Tray() override;

    // Fields the wiring writes directly.
    int engineRelaunches = 0;
    bool captureAllowed = false;
    bool inputAllowed = false;
    LaunchContext* launch = nullptr;
    QStringList extraEngineArgs;

    int serverState() const { return mState; }
    int clients() const { return mClients; }
    QString realIP() const { return mIP; }
    int realPort() const { return mPort; }
    int setupPhase() const { return mPhase; }
    int pendingCapabilities() const { return mPending; }
    bool menuShow() const { return mMenuShow; }
    bool advShow() const { return mAdvShow; }
    bool debugShow() const { return mDebugShow; }
    bool guideShow() const { return mGuideShow; }
    int relaunches() const { return engineRelaunches; }
    bool autoAdvance() const { return mAutoAdvance; }
    bool setupDeferred() const { return mDeferred; }
    bool preview() const { return mPreview; }
    QString beaconHostname() const { return mBeaconHost; }
    QString beaconKind() const { return mBeaconKind; }
    bool streaming() const { return mStreaming; }
    bool portrait() const { return mPortrait; }
    const QStringList& calls() const { return mCalls; }
    void clearCalls() { mCalls.clear(); }
    // What the wizard shows for the microphone step; set by the microphone
    // support (no package inspection on this system yet).
    void setSetupNeedsAudio(bool needed) { mSetupNeedsAudio = needed; }
    void setRemoteMicRepairDue(bool due) { mRepairDue = due; }

    // The engine's command line for the channel's socket name.
    QStringList getArgs(const QString& socketName) const;
    void createIcon();
    void setEngine(QQmlApplicationEngine* engine);
    void setPreview(bool preview);
    void setPhase(int phase);
    int entryPhaseFor(int phase) const;
    void setAutoAdvance(bool on);
    void setSetupPendingCapabilities(int bits);
    void setSetupDeferred(bool deferred, int phase, bool autoAdvance);
    bool resumeSetupAt(int phase, int deferredPhase);
    void completeSetup();
    void settleFirstRun();
    Q_INVOKABLE void noteUserInteraction();
    Q_INVOKABLE void focusAdv();
    Q_INVOKABLE void noteMenuVisible(bool visible);
    void setMenuShow(bool show);
    Q_INVOKABLE void setAdvShow(bool show);
    void setRememberIconPos(bool remember);
    Q_INVOKABLE void fixIconPosition();

    void setState(int state);
    void setClients(int count);
    void setRealIP(const QString& ip, int port);
    void setBeaconInfo(const QString& hostname, const QString& kind, bool supported);
    void setPresence(bool streaming, bool background);
    void setHasPellara(bool has);
    void setHasWarmth(bool has);
    void setBacklight(int level);
    void setWarmth(int warmth);
    void setResEnable(bool on);
    void userSetMirrorMode(bool on);
    void setPreset(int preset);
    void selectPreset(int preset, bool userChoice);
    void setPortrait(bool portrait);
    void setRemoteMicKeepSelected(bool keep);
    void setRemoteMicEchoCancel(bool on);
    bool remoteMicRepairDue() const { return mRepairDue; }
    QString remoteMicUiStateName() const;
    bool setupNeedsAudio() const { return mSetupNeedsAudio; }
    void saveClientDebug(const QString& content);
    void applyDisplayState(bool enabled, int w, int h, bool hidpi, bool mirror, int support, int scale,
                           bool standin, bool mirrorHeld, quint64 requestID, bool settled, int outcome,
                           const QString& outcomeReason);
    void applyUsbState(int stage, int fault, bool remediable, const QString& message, const QString& blocker,
                       const QString& blockerName);
    void applyRemoteMicState(const QVariantList& values);
    void setPortConflict(int port);
    void clearPortConflict();
    void showToast(const QString& text, int durationMs);

    // For the QML windows.
    Q_INVOKABLE void styleMenu(QObject* window);
    Q_INVOKABLE void sizeMenu(int width, int height);
    Q_INVOKABLE void styleSetup(QObject* window);
    Q_INVOKABLE void styleDebug(QObject* window);
    Q_INVOKABLE void styleGuide(QObject* window);
    Q_INVOKABLE void styleAdv(QObject* window);
    Q_INVOKABLE void showAdv(QObject* window);
    Q_INVOKABLE void centerAdv(QObject* window);
    Q_INVOKABLE void hideAdv(QObject* window);
    Q_INVOKABLE void setSetupClickableRects(const QVariantList& rects);
    Q_INVOKABLE void setDebugClickableRects(const QVariantList& rects);
    Q_INVOKABLE int getIconX() const;
    Q_INVOKABLE bool isIconSuspect() const;
    Q_INVOKABLE void showIconHiddenAlert();
    Q_INVOKABLE void quit();

signals:
    void stateChanged();
    void clientsChanged();
    void addressChanged();
    void setupPhaseChanged();
    void setupRequirementsChanged();
    void menuShowChanged();
    void advShowChanged();
    void guideShowChanged();
    void engineRelaunchesChanged();
    void rememberIconPosChanged();
    void resEnableChanged();
    void mirrorModeChanged();
    void portraitChanged();
    void presetChanged();
    void remoteMicRepairNeeded();
    void displayTrace(const QString& line);
    void reqAudioQuery();
    void reqUsbQuery();
    void reqStart();
    void reqStop();
    void reqRestart();
    void reqDisplay(bool enabled, int w, int h, bool hidpi, bool mirror, int scale, quint64 requestID,
                    const QString& origin);
    void reqBacklight(int v);
    void reqWarmth(int v);
    void reqRemoteMicPolicy(bool keepSelected);
    void reqRemoteMicEchoCancel(bool v);
    void reqRescale(int w, int h);
    void reqQuit();
    void reqDisconnect();
    void reqSetupCap();
    void reqSetupRetryCap();
    void reqSetupInput();
    void reqSetupRetryInput();
    void reqSetupNetwork();
    void reqSetupDirect();
    void reqRetryAfterPortConflict();

private:
    void record(const QString& call) { mCalls.append(call); }
    void pushDisplayRequest(const char* origin);
    void showIconForState();

    QQmlApplicationEngine* mEngine = nullptr;
    QPointer<QWindow> mAdvWindow;
    int mState = Stopped;
    int mClients = 0;
    QString mIP;
    int mPort = 0;
    QString mBeaconHost;
    QString mBeaconKind;
    bool mBeaconSupported = false;
    int mPhase = PhaseNone;
    int mPending = 0;
    bool mAutoAdvance = true;
    bool mDeferred = false;
    int mDeferredPhase = PhaseNone;
    bool mDeferredAutoAdvance = true;
    bool mPreview = false;
    bool mMenuShow = false;
    bool mAdvShow = false;
    bool mDebugShow = false;
    bool mGuideShow = false;
    bool mStreaming = false;
    bool mBackground = false;
    bool mHasPellara = false;
    bool mHasWarmth = false;
    int mBacklight = 0;
    int mWarmth = 0;
    bool mPortrait = false;
    bool mSetupNeedsAudio = false;
    bool mRepairDue = false;
    quint64 mNextRequestID = 2;
    QStringList mCalls;
};
