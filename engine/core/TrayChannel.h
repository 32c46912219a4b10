#pragma once
// The engine's end of the tray line protocol: connects to the tray's local
// socket (--ipc), sends event and state lines (ipcSend), reads and obeys the
// tray's commands, relays the server's signals as lines, runs the two audio
// status timers, and starts the engine's stop when the tray goes away.
//
// Lines are UTF-8, one message per line, ended by "\n". Incoming lines are
// trimmed (so "\r\n" is accepted) and matched case-sensitively; a line that
// matches no command is ignored. At most KMaxLineBytes are buffered for one
// incoming line: a longer line is dropped whole with a log line.
//
// The output is bounded too, since the tray may stop reading for a while (a
// modal dialog, a hang): at most KMaxOutputBytes wait unsent, later lines are
// dropped (one log line), and once the tray has taken most of what waited
// the current state lines go out again. A client's debug beam is at most
// KMaxBeamBytes of text and goes out only while the tray has taken nearly
// everything before it, so at most one beam waits for the tray.
//
// Threads: a QObject of the engine's main thread; every member runs there.
// The one relay whose signal comes from session threads
// (clientDebugBeamReceived) is connected queued.

#include "shared/LogLimiter.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>

class QLocalSocket;

namespace Tavro {

class Beacon;
class Server;
class UsbLinkListener;
struct UsbStatus;

// The engine's start-up state that the commands reach. Everything pointed to
// is owned by the engine's entry function and outlives the channel; any
// pointer may be null where the engine has no such thing.
struct TrayEngineState {
    Server* server = nullptr;
    UsbLinkListener* usb = nullptr;     // null without --usb
    Beacon* beacon = nullptr;           // constructed, maybe not started
    Beacon** runningBeacon = nullptr;   // set while the beacon announces
    bool* capturePermission = nullptr;  // screen recording known granted
    bool* serverStarted = nullptr;      // the server's listeners are up
    QTimer* permissionPoll = nullptr;   // 250 ms while waiting for permission
    int port = 0;
    const std::atomic<bool>* shuttingDown = nullptr;  // the orderly stop has begun
};

// The system services behind some commands. Null entries take the defaults
// noted; tests replace them to observe the calls.
struct TraySystemCalls {
    std::function<void()> requestStop;               // default: SIGTERM to this process
    std::function<bool()> capturePreflight;          // default: the system's preflight answer
    std::function<void()> requestCaptureAccess;      // default: the system's screen-recording request
    std::function<void()> openCaptureSettings;       // default: opens the Screen Recording pane
    std::function<bool()> accessibilityTrusted;      // default: true (input needs no grant here)
    std::function<void(int)> setDefaultInputPolicy;  // 1 keep the virtual mic selected, 0 follow the user;
                                                     // default: the default-input helper client
    std::function<void()> probeDirectCapture;        // default: the capture service's self-test
    std::function<void()> printBanner;               // the serving banner; default prints nothing
};

class TrayChannel : public QObject {
    Q_OBJECT
public:
    static constexpr int KConnectAttempts = 10;
    static constexpr int KConnectWaitMs = 500;   // per attempt
    static constexpr int KConnectPauseMs = 200;  // after each failed attempt
    static constexpr int KAudioStateMs = 500;
    static constexpr int KAudioHealthMs = 5000;
    static constexpr int KPermissionPollMs = 250;
    // The longest incoming line kept; commands are a few dozen bytes.
    static constexpr qsizetype KMaxLineBytes = 64 * 1024;
    // Unsent output past which lines are dropped, as a client link bounds
    // its own; dropping ends once no more than half of it waits.
    static constexpr qint64 KMaxOutputBytes = 8ll << 20;
    // A debug beam goes out only while at most this much waits unsent.
    static constexpr qint64 KBeamRoomBytes = 64 * 1024;
    // The longest debug beam text relayed (UTF-8 bytes); a performance
    // report is a few hundred KiB at most.
    static constexpr qsizetype KMaxBeamBytes = 2 << 20;

    TrayChannel(TrayEngineState state, TraySystemCalls calls, QObject* parent = nullptr);
    ~TrayChannel() override;
    // The channel connects before the server exists; start-up hands the
    // rest of its state over once it is built.
    void setEngineState(const TrayEngineState& state) { mState = state; }
    // The serving banner that "SETUP_DIRECT" prints before starting.
    void setBanner(std::function<void()> print) { mCalls.printBanner = std::move(print); }

    // Connects to the tray's socket: up to KConnectAttempts attempts. Logs
    // "[host] connected to tray IPC" or "[host] failed connecting to tray".
    // Once only; there is no reconnection.
    bool connectToTray(const QString& name);
    bool isConnected() const;
    // The channel's socket (null before a successful connect).
    QLocalSocket* socket() const { return mSocket; }

    // ipcSend: writes the line and "\n" and flushes, logging
    // "[host] IPC send: <line>"; without a connected channel the line is
    // dropped with "[host] IPC not connected, dropping: <line>".
    // "CLIENT_DEBUG_BEAM" lines are never logged. False when the line was
    // dropped (no channel, or KMaxOutputBytes waiting).
    bool send(const QString& line);
    // The client's debug beam as "CLIENT_DEBUG_BEAM <base64>", unless it is
    // longer than KMaxBeamBytes or the tray has not taken the channel's
    // earlier output (more than KBeamRoomBytes unsent): then it is dropped
    // with a log line.
    void relayDebugBeam(const QString& content);
    // "STARTED\t<address>\t<port>\t<host>\t<supported>\t<kind>".
    void sendStarted();

    // Start-up with a connected channel: the audio timers, the first
    // "AUDIO_STATE", "STARTED" (unless setupMode), the relays, a
    // "PRESENCE_SNAPSHOT", the USB relay and its "USB_STATE", then the
    // command reader and the channel-loss handler.
    void startStatus(bool setupMode);
    // Without a channel only stream arms are relayed: each completes at once.
    static void connectArmWithoutChannel(Server* server);

    // Obeys one received line (already framed; trimmed here).
    void handleLine(const QString& line);

    // "AUDIO_STATE" as last sent (empty before the first).
    const QString& lastAudioState() const { return mLastAudioState; }
    // Test seam: the audio timers' periods (defaults above).
    void setAudioTimerIntervals(int stateMs, int healthMs);

private slots:
    void readCommands();
    void onChannelLost();
    void onAudioStateTick();
    void onAudioHealthTick();
    void onBytesWritten();

private:
    // Sends what the tray holds as state (client count, display, presence,
    // audio, USB) after lines were dropped.
    void resendState();
    void connectRelays();
    void sendAudioState();
    void displayRequest(const QString& line);
    void resumeRequest(const QString& line);
    void captureDisplay(const QString& rest);
    void captureResize(const QString& line);
    void setupCap();
    void setupRetryCap();
    void setupNetwork();
    void setupDirect();
    void startPermissionPoll();
    void defaultProbeDirectCapture();

    TrayEngineState mState;
    TraySystemCalls mCalls;
    QLocalSocket* mSocket = nullptr;
    QByteArray mPending;       // bytes of the incoming line not yet ended
    bool mDiscarding = false;  // inside an over-long line: drop up to its end
    QString mLastAudioState;
    QTimer* mAudioStateTimer = nullptr;
    QTimer* mAudioHealthTimer = nullptr;
    bool mMicWasActive = false;
    bool mLost = false;
    quint64 mDroppedLines = 0;  // lines dropped since the tray last caught up
    LogLimiter mBeamLog;        // dropped-beam lines: a client may send many
};

}  // namespace Tavro
