#pragma once
// The tray's owner of the engine: starts TavroServer from beside the tray's
// own program with a private local socket for the tray line protocol, turns
// every status line into a signal, logs the engine's output under the tag
// "engine" (diagnostic lines go to the debug store), sends commands, stops
// it on request and relaunches it with a growing back-off when it ends
// unasked.
//
// The channel's socket lies in the per-user runtime folder, user-only, and
// only the connection whose peer is the engine process this host started is
// accepted: any other local process that connects first is refused.
//
// A client's debug beam ("CLIENT_DEBUG_BEAM") opens a modal save dialog.
// The signal clientDebugBeam is emitted from the event loop after the
// channel's lines have been read, never from inside the reading, so that
// status lines keep flowing while the dialog is open. While one beam is
// shown at most one more waits; later ones are dropped with one log line.
// An engine line longer than KMaxLineBytes is dropped with a log line.
//
// Threads: the tray's main thread; every handler runs from its event loop.
// start and shutdownBlocking block it for bounded waits.

#include "tray/shell/host/EngineRestartPolicy.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

class DebugStore;
class QLocalServer;
class QLocalSocket;
class QTimer;

class EngineHost : public QObject {
    Q_OBJECT
public:
    static constexpr int KStartWaitMs = 5000;
    static constexpr int KQuitKillMs = 5000;
    static constexpr int KDisconnectCheckMs = 5000;
    static constexpr int KShutdownStopWaitMs = 3000;
    static constexpr int KShutdownTermWaitMs = 2000;
    // The longest engine line taken: the engine's longest is a debug beam
    // of at most 2 MiB of text, in base64.
    static constexpr qint64 KMaxLineBytes = 4 << 20;
    // Beams held at once: the one shown and one waiting.
    static constexpr int KMaxHeldBeams = 2;

    explicit EngineHost(QObject* parent = nullptr);
    ~EngineHost() override;

    // The TavroServer beside the running program.
    static QString enginePath();
    // The channel's socket for a tray process id, in the runtime folder, or
    // in a private folder of this process when the shared one is not safe
    // (*why then says why); empty when no folder could be had.
    static QString channelName(qint64 trayPid, QString* why = nullptr);

    void start();
    void stop();
    void restart();
    void quit(bool force);
    void disconnectClients();
    void send(const QString& line);
    bool running() const;
    void inject(const QString& line);
    void shutdownBlocking();
    // One status line of the engine into its signal.
    void handleLine(const QString& line);

    // Receives the diagnostic lines; dropped while null.
    DebugStore* debugStore = nullptr;
    // Builds the engine's command line for the channel's socket name.
    std::function<QStringList(const QString&)> argsProvider;

    // Test seams: the engine program to start instead of enginePath(), and
    // a factor on every wait of the back-off, the steady-run threshold and
    // the quit and disconnect checks (log lines and signals keep the
    // nominal milliseconds).
    void setEngineProgram(const QString& path) { mEngineProgram = path; }
    void setTimeScale(double scale) { mTimeScale = scale; }
    // The run after which the back-off starts again (default: the steady
    // run, scaled by the time scale).
    void setSteadyRunMs(qint64 ms) { mSteadyRunMs = ms; }
    // The channel's socket name while one is set ("" before start).
    const QString& channel() const { return serverName; }
    int relaunches() const { return mRestart.count(); }

signals:
    void starting();
    void stopped();
    void relaunching(int attempt, int delayMs);
    void quitReady();

    void started(const QString& ip, int port, const QString& hostname, const QString& kind,
                 bool beaconSupported);
    void beaconIP(const QString& ip);
    void beaconSupportedChanged(bool supported);
    void portConflict(int port);
    void clientCountChanged(int count);
    void clientBacklight(int level);
    void clientWarmth(int warmth);
    void clientOrientation(bool portrait);
    void clientDebugBeam(const QString& content);
    void capNeeded();
    void capWaiting();
    void capGranted();
    void inputNeeded();
    void inputWaiting();
    void inputGranted();
    void networkDone();
    void displayState(bool enabled, int w, int h, bool hidpi, bool mirror, int support, int scale,
                      bool standin, bool mirrorHeld, quint64 requestID, bool settled, int outcome,
                      const QString& outcomeReason);
    // Why the separate display is simulated (the X desktop has no room for
    // it), as a display state says it changed; empty when it is not.
    void separateDisplaySimulated(const QString& why);
    void usbState(int stage, int fault, bool remediable, const QString& message, const QString& blocker,
                  const QString& blockerName);
    void audioState(bool available, bool active, int queuedMs, quint64 received, quint64 decoded,
                    quint64 dropped, quint64 underruns, quint64 deviceUnderrunFrames, int correctionPpm,
                    int activeReaders, const QString& reason, int runtimeState, uint runtimeFlags,
                    uint runtimeError, int defaultInputState, uint defaultRoleMask, uint defaultKnownRoleMask,
                    quint64 defaultInputFailures, const QString& defaultInputDetail, int availabilityFault);
    void presenceSnapshot(bool streaming, bool background, bool topologyOwned, quint64 resumeTarget,
                          bool resumeReachable, int displayOutcome, quint64 ownershipEpoch, int sessions,
                          bool resumeAsleep, bool resumeCanWake, bool resumeLocked);
    void streamArm(quint64 sessionId, quint64 streamEpoch);
    void resumeResult(quint64 sessionId, bool accepted);

private:
    void handleNewConnection();
    void drainIpc();
    // Holds a beam for showBeams (queued), or drops it when KMaxHeldBeams
    // are held.
    void holdBeam(const QString& content);
    // Emits clientDebugBeam for each held beam in turn; the slot may run a
    // modal dialog. Not re-entered while one is shown.
    void showBeams();
    void readEngineStdout();
    void readEngineStderr();
    void handleFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void scheduleRelaunch(const QString& reason);
    void teardownIpc();
    void engineOutputLine(const QByteArray& bytes, bool diagnostics);
    int scaled(qint64 ms) const;
    bool acceptable(QLocalSocket* socket) const;

    QProcess* process = nullptr;
    QLocalServer* server = nullptr;
    QPointer<QLocalSocket> connection;
    QString serverName;
    QElapsedTimer uptime;
    QByteArray stdoutBuffer;
    QByteArray stderrBuffer;
    int clientCount = 0;
    quint64 disconnectGeneration = 0;
    bool restartPending = false;
    bool quitting = false;
    bool wantRunning = false;
    QTimer* relaunchTimer = nullptr;
    QList<QByteArray> setupCommands;
    bool resendPending = false;
    QList<QByteArray> resendQueue;
    bool portConflictSeen = false;
    QString mSeparateSimulated;    // what separateDisplaySimulated last said
    bool mDiscardingLine = false;  // inside an over-long engine line: drop up to its end
    QStringList mBeams;            // beams not shown yet, oldest first
    bool mBeamShowing = false;     // clientDebugBeam is being emitted (a dialog is open)
    bool mBeamShowQueued = false;  // showBeams is queued
    bool mBeamDropLogged = false;  // the drop line of this dialog is written

    EngineRestartPolicy mRestart;
    QString mEngineProgram;
    double mTimeScale = 1.0;
    qint64 mSteadyRunMs = -1;
};
