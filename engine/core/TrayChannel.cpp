/*
 * Carries the engine's text protocol with the tray over one local socket, one command or state per
 * line. Once connected, startStatus sends the opening state, hooks the server, beacon and USB
 * signals to outgoing lines, and lets incoming bytes run through readCommands into handleLine,
 * which acts on the server or answers. Output that the tray does not take is bounded: lines are
 * dropped, counted, and made good by sending the whole state again. The sources are borrowed
 * pointers that may be null, so each use tests them. A lost tray asks the engine to stop, once.
 */
#include "engine/core/TrayChannel.h"

#include "engine/audio/MacDefaultInput.h"
#include "engine/base/ChildPrograms.h"
#include "engine/base/EngineLog.h"
#include "engine/base/Global.h"
#include "engine/core/CaptureTargetText.h"
#include "engine/core/Server.h"
#include "engine/core/StatusLines.h"
#include "engine/link/Beacon.h"
#include "engine/link/UsbLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "platform/ipc/Ipc.h"
#include "shared/DisplayCodec.h"
#include "shared/MacPermissions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <limits>
#include <memory>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace Tavro {
namespace {

constexpr const char* KTag = "[host] ";
// send() also matches this prefix to keep beam lines, and the notice of dropping them, out of the
// log.
const QString KDebugBeamPrefix = QStringLiteral("CLIENT_DEBUG_BEAM ");

void logHost(const QString& text) {
    logOut(KTag + text.toStdString());
}

// A panel level from the tray: outside the 32-bit range or below 1 gives 0,
// above 100 gives 100.
uint8_t clampLevel(const QString& text) {
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < 1 || value > std::numeric_limits<int32_t>::max()) return 0;
    // The cap comes before the narrowing: 300 gives 100, while a bare cast to eight bits would
    // give 44.
    return uint8_t(value > 100 ? 100 : value);
}

// Text that is no number, or does not fit 32 bits, reads as 0, so callers cannot tell it from a
// real 0. The switches take it as off, and captureResize refuses it because it wants positive
// sizes.
int32_t readInt32(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? value : 0;
}

// Unreadable text gives 0 here too, and that 0 is then used as the id or epoch.
uint64_t readUint64(const QString& text) {
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    return ok ? value : 0;
}

QString ready(Server* server) {
    return QString::number(server ? qulonglong(server->sessions().ready.size()) : 0);
}

}  // namespace

// Fills in each system call that the caller left empty, so the rest of the class can invoke them
// without testing. A call that was supplied is kept as it is.
TrayChannel::TrayChannel(TrayEngineState state, TraySystemCalls calls, QObject* parent)
    : QObject(parent), mState(state), mCalls(std::move(calls)) {
    // The default stop is a SIGTERM to this very process, so it takes the same way as a stop
    // signal from outside.
    if (!mCalls.requestStop) mCalls.requestStop = [] { ::kill(::getpid(), SIGTERM); };
    if (!mCalls.capturePreflight) {
        mCalls.capturePreflight = [] {
            const CapturePermissionCalls& calls = loadedPermissionCalls();
            // Where no preflight function was loaded there is nothing to ask, and the permission
            // counts as granted.
            return calls.preflight ? calls.preflight() : true;
        };
    }
    if (!mCalls.requestCaptureAccess) mCalls.requestCaptureAccess = [] { MacPermissions::requestCapture(); };
    if (!mCalls.openCaptureSettings) mCalls.openCaptureSettings = &MacPermissions::openCaptureSettings;
    // With this default the tray is never told INPUT_WAITING; the caller must supply a real check
    // to have it reported.
    if (!mCalls.accessibilityTrusted) mCalls.accessibilityTrusted = [] { return true; };
    // The default-input client is not part of this build: the policy has
    // nothing to reach yet.
    if (!mCalls.setDefaultInputPolicy) {
        mCalls.setDefaultInputPolicy = [](int policy) {
            MacDefaultInput::instance().setPolicy(policy != 0 ? MacDefaultInput::KeepSelected
                                                              : MacDefaultInput::FollowUser);
        };
    }
    if (!mCalls.probeDirectCapture) mCalls.probeDirectCapture = [this] { defaultProbeDirectCapture(); };
    if (!mCalls.printBanner) mCalls.printBanner = [] {};
}

TrayChannel::~TrayChannel() {
    // The closing socket could still report its disconnection; without this cut, onChannelLost
    // would run on a half-destroyed object and ask for a stop.
    if (mSocket) mSocket->disconnect(this);
}

// Blocks the calling thread through all attempts and their pauses. mSocket is set only on success,
// so a failed call can be repeated, while a call after a success merely reports whether that
// connection still stands and never opens a new one.
bool TrayChannel::connectToTray(const QString& name) {
    if (mSocket) return isConnected();
    // A path too long for a socket's address is never answered: said at
    // once rather than after every attempt has waited. Qt looks a name that
    // is no path up in the temporary folder.
    const QString path =
        name.startsWith(QLatin1Char('/')) ? name : QDir::tempPath() + QLatin1Char('/') + name;
    if (const std::string tooLong = platform::ipc::socketPathTooLong(QFile::encodeName(path).toStdString());
        !tooLong.empty()) {
        logErr(std::string(KTag) + "failed connecting to tray: " + tooLong);
        return false;
    }
    auto* socket = new QLocalSocket(this);
    for (int attempt = 0; attempt < KConnectAttempts; ++attempt) {
        socket->connectToServer(name, QIODevice::ReadWrite);
        if (socket->waitForConnected(KConnectWaitMs)) {
            mSocket = socket;
            logHost(QStringLiteral("connected to tray IPC"));
            return true;
        }
        // Brings the socket back to the unconnected state, which the next connectToServer needs.
        socket->abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(KConnectPauseMs));
    }
    logErr(std::string(KTag) + "failed connecting to tray");
    delete socket;
    return false;
}

bool TrayChannel::isConnected() const {
    return mSocket && mSocket->state() == QLocalSocket::ConnectedState;
}

// Queues one line and adds its newline, so the text itself must not contain one. True means the
// line was handed to the socket, not that the tray has read it; false means it is gone, as nothing
// is kept for a later try.
bool TrayChannel::send(const QString& line) {
    const bool quiet = line.startsWith(KDebugBeamPrefix);
    if (!isConnected()) {
        if (!quiet) logHost(QStringLiteral("IPC not connected, dropping: ") + line);
        return false;
    }
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    const qint64 waiting = mSocket->bytesToWrite();
    // Counts what still waits plus this line with its newline. A line is refused whole, never cut,
    // so the tray cannot see half of one.
    if (waiting + bytes.size() > KMaxOutputBytes) {
        // Only the first drop of a series is logged; onBytesWritten reports the total and sets the
        // count back to 0.
        if (mDroppedLines++ == 0) {
            logErr(std::string(KTag) + "the tray is not reading (" + std::to_string(waiting) +
                   " bytes wait): lines are dropped until it takes them");
        }
        return false;
    }
    if (!quiet) logHost(QStringLiteral("IPC send: ") + line);
    mSocket->write(bytes);
    // Tries to write at once instead of waiting for the event loop, and does not block for what
    // the system will not take.
    mSocket->flush();
    return true;
}

// Passes on a client's debug text within three limits, the cheapest test first. Refusals go
// through mBeamLog rather than straight to the error log; onAudioStateTick later asks it for what
// it has to report at the end.
void TrayChannel::relayDebugBeam(const QString& content) {
    const auto dropped = [this](const std::string& why) {
        mBeamLog.write(std::string(KTag) + "debug beam dropped: " + why,
                       [](const std::string& line) { logErr(line); });
    };
    // UTF-8 takes at least one byte per UTF-16 unit: a text with more units
    // than the bound is too long without converting it.
    if (content.size() > KMaxBeamBytes) {
        dropped(std::to_string(content.size()) + " characters, more than the " +
                std::to_string(KMaxBeamBytes) + " bytes a beam may hold");
        return;
    }
    const QByteArray utf8 = content.toUtf8();
    // Needed after the first test because one UTF-16 unit can take up to three bytes: 1000 letters
    // "é" pass as 1000 units but make 2000 bytes.
    if (utf8.size() > KMaxBeamBytes) {
        dropped(std::to_string(utf8.size()) + " bytes, more than the " + std::to_string(KMaxBeamBytes) +
                " a beam may hold");
        return;
    }
    // Beams have a mark of their own for waiting output, apart from the bound in send(). Without a
    // connection this test is skipped and send() drops the beam silently.
    if (isConnected() && mSocket->bytesToWrite() > KBeamRoomBytes) {
        dropped("the tray has not taken the earlier output (" + std::to_string(mSocket->bytesToWrite()) +
                " bytes wait)");
        return;
    }
    // Base64 keeps the beam on one line: a newline inside the client's text would otherwise end it
    // early and the remainder would read as another line.
    send(KDebugBeamPrefix + QString::fromLatin1(utf8.toBase64()));
}

void TrayChannel::onBytesWritten() {
    // Resumes only when the waiting output has fallen to half the bound. Resuming right below the
    // bound would let the state lines fill it again at once and start the next series of drops.
    if (mDroppedLines == 0 || !mSocket || mSocket->bytesToWrite() > KMaxOutputBytes / 2) return;
    logHost(QStringLiteral("the tray reads again; %1 lines were dropped, the current state follows")
                .arg(mDroppedLines));
    // Cleared before the state is sent, so that a drop during resendState opens a new series with
    // its own log entry and its own recovery.
    mDroppedLines = 0;
    resendState();
}

// Sends the present state instead of replaying the lost lines, whose content may be outdated by
// now. Each source that is absent is left out, except audio, which has a line for an engine
// without a server.
void TrayChannel::resendState() {
    Server* server = mState.server;
    if (server) {
        const size_t clients = server->sessions().ready.size();
        send((clients != 0 ? QStringLiteral("CLIENT_CONNECTED ") : QStringLiteral("CLIENT_DISCONNECTED ")) +
             QString::number(qulonglong(clients)));
        send(displayStateLine(*server));
        send(presenceStateLine(*server));
    }
    sendAudioState();
    if (mState.usb) send(usbStateLine(mState.usb->usbStatus()));
}

void TrayChannel::sendStarted() {
    const Beacon* beacon = mState.beacon;
    // Without a beacon, or before it knows an address, the loopback address stands in so that the
    // field is never empty.
    const QString address = (beacon && !beacon->ip().isEmpty()) ? beacon->ip() : QStringLiteral("127.0.0.1");
    const QStringList fields{QStringLiteral("STARTED"),
                             address,
                             QString::number(mState.port),
                             Beacon::localName(),
                             (beacon && beacon->supported()) ? QStringLiteral("1") : QStringLiteral("0"),
                             beacon ? beacon->kind() : Beacon::localKind()};
    // The fields are parted by tabs, not by spaces as in the other lines, so a machine name with
    // spaces stays one field.
    send(fields.join('\t'));
}

// Has an effect only after startStatus has made the timers; an earlier call is ignored, and
// startStatus then uses its own constants.
void TrayChannel::setAudioTimerIntervals(int stateMs, int healthMs) {
    if (mAudioStateTimer) mAudioStateTimer->setInterval(stateMs);
    if (mAudioHealthTimer) mAudioHealthTimer->setInterval(healthMs);
}

// To be called once, after the attempt to connect: a second call would add a second set of timers
// and connections, and every relayed line would go out twice. In setup mode STARTED is held back
// until setupDirect has the server running.
void TrayChannel::startStatus(bool setupMode) {
    mAudioHealthTimer = new QTimer(this);
    connect(mAudioHealthTimer, &QTimer::timeout, this, &TrayChannel::onAudioHealthTick);
    mAudioHealthTimer->start(KAudioHealthMs);
    mAudioStateTimer = new QTimer(this);
    connect(mAudioStateTimer, &QTimer::timeout, this, &TrayChannel::onAudioStateTick);
    mAudioStateTimer->start(KAudioStateMs);

    sendAudioState();
    if (!setupMode) sendStarted();
    connectRelays();
    if (mState.server) send(presenceStateLine(*mState.server));
    if (UsbLinkListener* usb = mState.usb) {
        connect(usb, &UsbLinkListener::usbStatusChanged, this,
                [this](const UsbStatus& status) { send(usbStateLine(status)); });
        send(usbStateLine(usb->usbStatus()));
    }
    // Without a socket the timers and relays above still run; connectRelays then completes stream
    // arms itself, and the other lines end in send().
    if (!mSocket) return;
    connect(mSocket, &QLocalSocket::bytesWritten, this, &TrayChannel::onBytesWritten);
    connect(mSocket, &QLocalSocket::readyRead, this, &TrayChannel::readCommands);
    connect(mSocket, &QLocalSocket::disconnected, this, &TrayChannel::onChannelLost);
    // Commands that arrived during start-up, or a tray that already left,
    // are seen on the first pass of the event loop.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Bytes that are already buffered raise no new readyRead, so an early STOP would
            // otherwise lie unread until the tray sent something more.
            if (!mSocket) return;
            if (mSocket->state() != QLocalSocket::ConnectedState) {
                onChannelLost();
            } else {
                readCommands();
            }
        },
        Qt::QueuedConnection);
}

// Stands in for the tray's answer when there is no channel object: each arm request is completed
// at once with its own session and epoch. The server is both sender and context, so the connection
// ends with it.
void TrayChannel::connectArmWithoutChannel(Server* server) {
    if (!server) return;
    connect(server, &Server::streamArmRequested, server,
            [server](quint64 sessionId, quint64 epoch) { server->completeStreamArm(sessionId, epoch); });
}

void TrayChannel::connectRelays() {
    if (Beacon* beacon = mState.beacon) {
        connect(beacon, &Beacon::ipChanged, this,
                [this](const QString& ip) { send(QStringLiteral("BEACON_IP ") + ip); });
        connect(beacon, &Beacon::supportedChanged, this, [this, beacon](bool) {
            send(QStringLiteral("BEACON_SUPPORTED ") + (beacon->supported() ? '1' : '0'));
        });
    }
    Server* server = mState.server;
    if (!server) return;
    connect(server, &Server::connected, this, [this, server] {
        send(QStringLiteral("CLIENT_CONNECTED ") + ready(server));
        // Repeated at every client connection for as long as the access is missing, not just at
        // the first.
        if (!mCalls.accessibilityTrusted()) send(QStringLiteral("INPUT_WAITING"));
    });
    connect(server, &Server::disconnected, this,
            [this, server] { send(QStringLiteral("CLIENT_DISCONNECTED ") + ready(server)); });
    connect(server, &Server::clientBacklightReceived, this,
            [this](int level) { send(QStringLiteral("CLIENT_BACKLIGHT ") + QString::number(level)); });
    connect(server, &Server::clientWarmthReceived, this,
            [this](int level) { send(QStringLiteral("CLIENT_WARMTH ") + QString::number(level)); });
    connect(server, &Server::clientOrientationReceived, this,
            [this](bool portrait) { send(QStringLiteral("CLIENT_ORIENTATION ") + (portrait ? '1' : '0')); });
    // Emitted on session threads: delivered here on the main thread.
    connect(server, &Server::clientDebugBeamReceived, this, &TrayChannel::relayDebugBeam,
            Qt::QueuedConnection);
    connect(server, &Server::presenceChanged, this, [this, server] { send(presenceStateLine(*server)); });
    // A connected tray must answer with STREAM_READY and the same two numbers, which handleLine
    // hands to completeStreamArm. With no tray nobody would answer, so the arm is completed right
    // here.
    connect(server, &Server::streamArmRequested, this, [this, server](quint64 sessionId, quint64 epoch) {
        if (isConnected()) {
            send(QStringLiteral("STREAM_ARM %1 %2").arg(sessionId).arg(epoch));
        } else {
            server->completeStreamArm(sessionId, epoch);
        }
    });
    // Both lines are needed, since the presence line also carries the display's outcome and epoch.
    connect(server, &Server::displayStateChanged, this, [this, server] {
        send(displayStateLine(*server));
        send(presenceStateLine(*server));
    });
}

// Rebuilds lines from chunks that may end anywhere. mPending keeps the start of an unfinished line
// between calls, and mDiscarding says that the tail of an overlong line is being skipped. "STO"
// followed by "P\nUSB_QUERY\n" gives STOP and then USB_QUERY.
void TrayChannel::readCommands() {
    while (mSocket) {
        const QByteArray chunk = mSocket->readAll();
        if (chunk.isEmpty()) return;
        qsizetype start = 0;
        for (;;) {
            const qsizetype end = chunk.indexOf('\n', start);
            if (end < 0) {
                if (!mDiscarding) {
                    mPending.append(chunk.constData() + start, chunk.size() - start);
                    if (mPending.size() > KMaxLineBytes) {
                        logErr(std::string(KTag) + "IPC line longer than " + std::to_string(KMaxLineBytes) +
                               " bytes dropped");
                        mPending.clear();
                        // Forgetting the text bounds the memory a line without an end can take;
                        // the flag makes the later chunks fall away until a newline comes.
                        mDiscarding = true;
                    }
                }
                break;
            }
            if (mDiscarding) {
                // This newline ends the overlong line; what follows it is a fresh command and is
                // read normally.
                mDiscarding = false;
                start = end + 1;
                continue;
            }
            mPending.append(chunk.constData() + start, end - start);
            start = end + 1;
            QByteArray line;
            // Empties mPending before the line is checked or handled, so neither a dropped line
            // nor a handler that returns here leaves old text in front of the next one.
            line.swap(mPending);
            // The earlier test sees only unfinished lines; one whose newline arrives in the same
            // chunk as its excess is caught here.
            if (line.size() > KMaxLineBytes) {
                logErr(std::string(KTag) + "IPC line longer than " + std::to_string(KMaxLineBytes) +
                       " bytes dropped");
                continue;
            }
            handleLine(QString::fromUtf8(line));
            if (!mSocket) return;
        }
    }
}

// Maps one line to one action, on the thread that reads the socket. Exact words and prefixes with
// their trailing space are compared after trimming, so a prefix command without an argument
// matches nothing. Lines that match nothing are ignored without an answer.
void TrayChannel::handleLine(const QString& raw) {
    const QString line = raw.trimmed();
    Server* server = mState.server;
    const auto rest = [&line](const char* prefix) { return line.mid(qsizetype(qstrlen(prefix))); };

    if (line == QLatin1String("STOP")) {
        mCalls.requestStop();
    } else if (line.startsWith(QLatin1String("DISPLAY "))) {
        displayRequest(line);
    } else if (line == QLatin1String("DISPLAY_QUERY")) {
        if (server) send(displayStateLine(*server));
    } else if (line == QLatin1String("DISCONNECT")) {
        if (server) server->disconnectClients();
    } else if (line.startsWith(QLatin1String("RESUME_VELMO "))) {
        resumeRequest(line);
    } else if (line.startsWith(QLatin1String("STREAM_READY "))) {
        const QStringList parts = rest("STREAM_READY ").split(QLatin1Char(' '));
        // Exactly two parts are required; a double space yields an empty third part and the line
        // is ignored.
        if (parts.size() == 2 && server)
            server->completeStreamArm(readUint64(parts[0]), readUint64(parts[1]));
    } else if (line == QLatin1String("AUDIO_QUERY")) {
        sendAudioState();
    } else if (line == QLatin1String("USB_QUERY")) {
        // The query is answered even without a USB listener, from a default status.
        send(usbStateLine(mState.usb ? mState.usb->usbStatus() : UsbStatus{}));
    } else if (line.startsWith(QLatin1String("REMOTE_MIC_POLICY "))) {
        mCalls.setDefaultInputPolicy(readInt32(rest("REMOTE_MIC_POLICY ").trimmed()) != 0 ? 1 : 0);
    } else if (line.startsWith(QLatin1String("REMOTE_MIC_ECHO_CANCEL "))) {
        if (server && server->remoteMic()) {
            server->remoteMic()->setEchoCancellation(readInt32(rest("REMOTE_MIC_ECHO_CANCEL ").trimmed()) !=
                                                     0);
        }
    } else if (line.startsWith(QLatin1String("BACKLIGHT "))) {
        if (server) server->sendBacklight(clampLevel(rest("BACKLIGHT ")));
    } else if (line.startsWith(QLatin1String("WARMTH "))) {
        if (server) server->sendWarmth(clampLevel(rest("WARMTH ")));
    } else if (line.startsWith(QLatin1String("CAPTURE_DISPLAY "))) {
        captureDisplay(rest("CAPTURE_DISPLAY ").trimmed());
    } else if (line.startsWith(QLatin1String("CAPTURE_RESIZE "))) {
        captureResize(line);
    } else if (line == QLatin1String("SETUP_CAP")) {
        setupCap();
    } else if (line == QLatin1String("SETUP_RETRY_CAP")) {
        setupRetryCap();
    } else if (line == QLatin1String("SETUP_INPUT")) {
        send(mCalls.accessibilityTrusted() ? QStringLiteral("INPUT_GRANTED")
                                           : QStringLiteral("INPUT_WAITING"));
    } else if (line == QLatin1String("SETUP_NETWORK")) {
        setupNetwork();
    } else if (line == QLatin1String("SETUP_DIRECT")) {
        setupDirect();
    }
}

// "DISPLAY enabled width height hidpi mirror [scale [sequence [origin]]]":
// applied only with a positive size; the resulting state arrives as
// "DISPLAY_STATE" when the display state changes.
void TrayChannel::displayRequest(const QString& line) {
    DisplayIntent intent;
    if (!decodeDisplayIntent(line, intent)) return;
    if (mState.server) mState.server->applyDisplayIntent(intent);
}

// Always answered: "RESUME_RESULT <id as read> <1 accepted | 0>".
void TrayChannel::resumeRequest(const QString& line) {
    // An id that cannot be read is asked for, and answered, as 0; without a server the answer is
    // always a refusal.
    const uint64_t sessionId = readUint64(line.mid(qsizetype(qstrlen("RESUME_VELMO "))).trimmed());
    const bool accepted = mState.server && mState.server->requestResumeVelmo(sessionId);
    send(QStringLiteral("RESUME_RESULT %1 %2").arg(qulonglong(sessionId)).arg(accepted ? 1 : 0));
}

// Chooses between an id and a name by whether the text reads as a 32-bit number. "5" selects
// display id 5, "0" keeps the default target, and "Studio" is taken as a name. "4294967296" is one
// above the range and so becomes a name as well, rather than being cut to id 0.
void TrayChannel::captureDisplay(const QString& rest) {
    bool ok = false;
    qulonglong value = rest.toULongLong(&ok);
    if (ok && value > std::numeric_limits<uint32_t>::max()) {
        ok = false;
        value = 0;
    }
    if (!ok) value = 0;
    CaptureTarget target;
    if (!rest.isEmpty() && !(ok && value == 0)) {
        target.primary = false;
        if (ok) {
            target.displayId = uint32_t(value);
        } else {
            target.name = rest.toStdWString();
        }
    }
    logOut(std::string(KTag) + "manual capture switch to " + describe(target));
    // Stored before the restart is requested, so the new choice is in place when capture starts
    // again. Without a server the choice is still kept.
    GCaptureTarget.store(target);
    if (mState.server) mState.server->restartCapture();
}

// The command word itself is part 0 and parts after the height are ignored. "CAPTURE_RESIZE 1280
// 800" gives 1280 by 800; with a second space before 1280 the width reads as 0 and nothing
// changes.
void TrayChannel::captureResize(const QString& line) {
    const QStringList parts = line.split(QLatin1Char(' '));
    if (parts.size() < 3) return;
    const int32_t width = readInt32(parts[1]);
    const int32_t height = readInt32(parts[2]);
    if (width > 0 && height > 0 && mState.server) mState.server->setCaptureResize(width, height);
}

void TrayChannel::startPermissionPoll() {
    // A running timer is left alone: starting it again would push its next tick back, and frequent
    // commands could keep it from ever firing.
    if (mState.permissionPoll && !mState.permissionPoll->isActive())
        mState.permissionPoll->start(KPermissionPollMs);
}

// Answers from the shared permission flag without asking the system again; setupRetryCap is the
// one that checks afresh. A missing flag counts as not granted.
void TrayChannel::setupCap() {
    if (mState.capturePermission && *mState.capturePermission) {
        send(QStringLiteral("CAP_GRANTED"));
        return;
    }
    mCalls.requestCaptureAccess();
    startPermissionPoll();
    send(QStringLiteral("CAP_WAITING"));
}

// On a grant it also sets the shared flag, so a later setupCap answers at once, and stops the
// poll, which has nothing left to wait for.
void TrayChannel::setupRetryCap() {
    if (mCalls.capturePreflight()) {
        if (mState.capturePermission) *mState.capturePermission = true;
        if (mState.permissionPoll) mState.permissionPoll->stop();
        send(QStringLiteral("CAP_GRANTED"));
        return;
    }
    mCalls.openCaptureSettings();
    startPermissionPoll();
    send(QStringLiteral("CAP_WAITING"));
}

void TrayChannel::setupNetwork() {
    // The shared running pointer doubles as the mark that a beacon runs, so a repeated command
    // does not start it twice. NETWORK_DONE follows in every case, also when nothing was started.
    if (GVyMode && mState.beacon && mState.runningBeacon && !*mState.runningBeacon) {
        mState.beacon->start();
        *mState.runningBeacon = mState.beacon;
    }
    send(QStringLiteral("NETWORK_DONE"));
}

// Can be repeated: once the server runs it only sends STARTED again, with no new probe. After a
// failure the flag stays unset, so the next command makes a full new attempt.
void TrayChannel::setupDirect() {
    if (mState.serverStarted && *mState.serverStarted) {
        sendStarted();
        return;
    }
    mCalls.probeDirectCapture();
    mCalls.printBanner();
    if (mState.server && mState.server->start()) {
        if (mState.serverStarted) *mState.serverStarted = true;
        sendStarted();
        return;
    }
    logErr(std::string(KTag) + "failed to start server");
    // Every failed start is reported this way, a missing server included, with the configured
    // port.
    send(QStringLiteral("PORT_CONFLICT ") + QString::number(mState.port));
}

// The capture service's self-test, started without waiting; only its exit
// code is logged.
void TrayChannel::defaultProbeDirectCapture() {
    // Direct capture streams exist from macOS 14 on; a system whose version
    // cannot be read counts as new enough.
    std::string version;
    if (readProductVersion(&version) && resolveCaptureBackend(CaptureAuto, &version) == CaptureCgds) return;
    if (!mCalls.capturePreflight()) {
        logHost(QStringLiteral("direct probe skipped: no Screen Recording yet"));
        return;
    }
    // Owned by the application and not by this channel, and its handlers do not capture the
    // channel, so the probe may finish after the channel is gone.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProcessChannelMode(QProcess::MergedChannels);
    // The probe shares the engine's world and may outlive a stopping engine:
    // it is counted among the helpers that the engine's end stops and reaps.
    auto pid = std::make_shared<pid_t>(0);
    // The pid is held in shared storage because it is known only after start(), and the process
    // object no longer gives it once the process has ended.
    QObject::connect(process, &QProcess::finished, process, [process, pid](int code, QProcess::ExitStatus) {
        forgetChildProgram(*pid);
        logHost(QStringLiteral("direct probe exited ") + QString::number(code));
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        // A process that never started emits no finished signal, so it must be cleaned up here. A
        // crash is followed by finished, whose handler does the cleanup.
        if (error != QProcess::FailedToStart) return;
        logErr(std::string(KTag) + "direct probe failed to start: " + process->errorString().toStdString());
        process->deleteLater();
    });
    process->start(QCoreApplication::applicationDirPath() + QStringLiteral("/TavroCaptureService"),
                   {QStringLiteral("--probe-direct")});
    *pid = pid_t(process->processId());
    noteChildProgram(*pid);
}

// Sends without comparing, for queries and resends, and remembers the line so that the next tick
// does not repeat it.
void TrayChannel::sendAudioState() {
    const bool stopping = mState.shuttingDown && mState.shuttingDown->load();
    mLastAudioState =
        mState.server ? audioStateLine(*mState.server, stopping) : audioStateLine(nullptr, stopping);
    send(mLastAudioState);
}

// Polls for changes: the line is built on each tick, but goes out only when its text differs from
// the last one.
void TrayChannel::onAudioStateTick() {
    mBeamLog.reportEnded([](const std::string& line) { logErr(line); });
    const bool stopping = mState.shuttingDown && mState.shuttingDown->load();
    const QString line =
        mState.server ? audioStateLine(*mState.server, stopping) : audioStateLine(nullptr, stopping);
    if (line == mLastAudioState) return;
    mLastAudioState = line;
    send(line);
}

// Every 5 s while the tablet's microphone is in use, plus one line after it
// stops.
void TrayChannel::onAudioHealthTick() {
    RemoteMicEngine* mic = mState.server ? mState.server->remoteMic() : nullptr;
    if (!mic) return;
    const RemoteMicEngine::Diagnostics diagnostics = mic->diagnostics();
    // The remembered flag lets one tick through after the end: active, active, idle, idle gives
    // three lines, the third showing the microphone stopped.
    if (!diagnostics.active && !mMicWasActive) return;
    mMicWasActive = diagnostics.active;
    logOut(audioHealthLine(diagnostics, *mic, QTime::currentTime()).toStdString());
}

void TrayChannel::onChannelLost() {
    // Reachable from both the disconnected signal and the queued first check in startStatus; the
    // flag keeps the stop request to one.
    if (mLost) return;
    mLost = true;
    logHost(QStringLiteral("tray disconnected, shutting down..."));
    mCalls.requestStop();
}

}  // namespace Tavro
