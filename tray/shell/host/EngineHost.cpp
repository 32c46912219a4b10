/*
 * Runs the engine as a child process, exchanges text lines with it over a local socket and brings
 * it back when it ends unasked. start() opens the socket before launching the program,
 * handleNewConnection admits the engine's connection, and drainIpc cuts the incoming bytes into
 * lines for handleLine. What the engine prints goes separately to the log or the debug store. A
 * launched engine's end arrives in handleFinished, which picks between restart, delayed relaunch,
 * waiting and quitting from the flags that start(), stop(), restart() and quit() leave behind.
 * Failed starts join the same delayed relaunch through scheduleRelaunch.
 */
#include "tray/shell/host/EngineHost.h"

#include "platform/shell/Process.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/shell/Diag.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cmath>
#include <unistd.h>

namespace {

constexpr const char* KTag = "engine";

void logInfo(const QString& text) {
    Diag::write(Diag::Info, KTag, text);
}
void logWarn(const QString& text) {
    Diag::write(Diag::Warn, KTag, text);
}

}  // namespace

EngineHost::EngineHost(QObject* parent) : QObject(parent) {}

// Can block while an engine is still running: for the stop wait and, if that is not enough, up to
// two further terminate waits.
EngineHost::~EngineHost() {
    shutdownBlocking();
}

// The engine is expected in the same folder as the tray's own executable. An empty result, for an
// unknown or overlong path, makes start() report a missing binary and try again later.
QString EngineHost::enginePath() {
    const std::string self = platform::shell::executablePath();
    if (self.empty() || self.size() >= 1024) return QString();
    return QFileInfo(QString::fromStdString(self)).absolutePath() + QStringLiteral("/TavroServer");
}

// The tray's process id keeps the sockets of two trays apart: id 412 gives "Tavro412.sock". An
// empty result means there is no folder to use. The reason in why can be set even when a name is
// returned, and start() logs that case as a fallback.
QString EngineHost::channelName(qint64 trayPid, QString* why) {
    // The engine is handed the socket's name, so a folder of our own serves
    // as well as the shared one.
    std::string problem;
    const std::string folder = platform::shell::privateRuntimeFolder(&problem);
    if (why) *why = QString::fromStdString(problem);
    if (folder.empty()) return QString();
    return QString::fromStdString(folder) + QStringLiteral("/Tavro%1.sock").arg(trayPid);
}

// Stretches or shrinks the waits by one factor: 2000 ms at a scale of 0.01 becomes 20 ms.
int EngineHost::scaled(qint64 ms) const {
    return int(std::llround(double(ms) * mTimeScale));
}

// A process that is still starting counts as running, so a second start() does not launch another
// one.
bool EngineHost::running() const {
    return process && process->state() != QProcess::NotRunning;
}

void EngineHost::start() {
    // Set before the early return on purpose of effect: a start() that comes while a stopped
    // engine is still closing makes handleFinished see a wanted engine and relaunch it.
    wantRunning = true;
    if (relaunchTimer) relaunchTimer->stop();
    if (running()) return;

    // Timed from the attempt, so a start that fails below counts as a very short run when the next
    // delay is chosen. The conflict flag belongs to a single run and must not carry over into
    // handleFinished of the next.
    uptime.restart();
    portConflictSeen = false;

    QString folderProblem;
    serverName = channelName(QCoreApplication::applicationPid(), &folderProblem);
    if (!folderProblem.isEmpty() && !serverName.isEmpty())
        logWarn(QStringLiteral("[tray] %1: the engine's channel lies in the private folder %2 instead")
                    .arg(folderProblem, QFileInfo(serverName).path()));
    if (server) {
        server->close();
        server->deleteLater();
        server = nullptr;
    }
    // A socket file left behind under the same name, for instance by a process that crashed, would
    // make listen() fail.
    if (!serverName.isEmpty()) QLocalServer::removeServer(serverName);
    server = new QLocalServer(this);
    // Has to come before listen(), which applies the option when it creates the socket. It limits
    // the socket to the current user.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (serverName.isEmpty() || !server->listen(serverName)) {
        logWarn(QStringLiteral("[tray] failed to create IPC socket: ") +
                (serverName.isEmpty() ? QStringLiteral("no private runtime folder (%1)").arg(folderProblem)
                                      : server->errorString()));
        server->deleteLater();
        server = nullptr;
        scheduleRelaunch(QStringLiteral("no IPC socket"));
        return;
    }
    connect(server, &QLocalServer::newConnection, this, &EngineHost::handleNewConnection);

    process = new QProcess(this);
    emit starting();
    connect(process, &QProcess::finished, this, &EngineHost::handleFinished);
    connect(process, &QProcess::readyReadStandardOutput, this, &EngineHost::readEngineStdout);
    connect(process, &QProcess::readyReadStandardError, this, &EngineHost::readEngineStderr);

    const QString path = mEngineProgram.isEmpty() ? enginePath() : mEngineProgram;
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        logWarn(QStringLiteral("[tray] server binary not found at: ") + path);
        process->deleteLater();
        process = nullptr;
        scheduleRelaunch(QStringLiteral("no engine binary"));
        return;
    }

    const QStringList arguments = argsProvider ? argsProvider(serverName) : QStringList();
    // Outside setup mode the remembered setup commands have no further use. In setup mode they are
    // queued again just when this start follows an unplanned end: an engine that had been sent
    // SETUP_NETWORK and then crashed is sent it once more after connecting.
    if (!arguments.contains(QStringLiteral("--setup-mode"))) setupCommands.clear();
    resendQueue = arguments.contains(QStringLiteral("--setup-mode")) && resendPending ? setupCommands
                                                                                      : QList<QByteArray>();
    resendPending = false;

    // Half a line left from the previous engine would otherwise be joined to the first line of the
    // new one.
    stdoutBuffer.clear();
    stderrBuffer.clear();
    process->start(path, arguments, QIODevice::ReadWrite);
    // Blocks the calling thread until the process is up or the wait runs out.
    if (process->waitForStarted(KStartWaitMs)) {
        logInfo(QStringLiteral("[tray] started server"));
        return;
    }
    logWarn(QStringLiteral("[tray] failed to start server: ") + process->errorString());
    // Cut off before deletion, so that no late signal from this process reaches handleFinished and
    // schedules a second relaunch on top of the one below.
    process->disconnect(this);
    process->deleteLater();
    process = nullptr;
    scheduleRelaunch(QStringLiteral("did not start"));
}

// While a relaunch is pending there is no process whose exit would report the stop, so stopped is
// emitted here. With a running engine the call just asks, and handleFinished emits the signal once
// the process has ended.
void EngineHost::stop() {
    wantRunning = false;
    if (relaunchTimer && relaunchTimer->isActive()) {
        relaunchTimer->stop();
        mRestart.reset();
        if (!running()) {
            emit stopped();
            return;
        }
    }
    if (running()) send(QStringLiteral("STOP"));
}

void EngineHost::restart() {
    if (!running()) {
        start();
        return;
    }
    // Remembered until the exit, where it outranks the other outcomes: handleFinished then starts
    // the engine again at once, without a relaunch delay, even if it crashed on the way out.
    restartPending = true;
    send(QStringLiteral("STOP"));
}

// The answer is quitReady, at once without an engine and otherwise from handleFinished. Force asks
// through the system's terminate request and not through the channel, which needs a connected
// engine.
void EngineHost::quit(bool force) {
    quitting = true;
    if (!running()) {
        emit quitReady();
        return;
    }
    if (force) {
        process->terminate();
    } else {
        send(QStringLiteral("STOP"));
    }
    // The timer may fire after this process has ended, so it checks that the same process is still
    // there and running before it kills. The kill leads to handleFinished, which emits quitReady.
    QPointer<QProcess> watched = process;
    QTimer* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::CoarseTimer);
    connect(timer, &QTimer::timeout, this, [this, watched, timer] {
        timer->deleteLater();
        if (!quitting || !watched || watched != process || !running()) return;
        logInfo(
            QStringLiteral("[host] engine did not stop within %1ms of quit; killing it").arg(KQuitKillMs));
        process->kill();
    });
    timer->start(scaled(KQuitKillMs));
}

// Asks the engine to drop its clients and looks again after a while. If the last known count is
// still above 0, the engine is replaced.
void EngineHost::disconnectClients() {
    if (!running()) return;
    send(QStringLiteral("DISCONNECT"));
    // Makes the latest call the one that counts. After two calls in quick succession the first
    // timer holds 1 while the counter is at 2, so it does nothing and the second gets its full
    // wait.
    const quint64 generation = ++disconnectGeneration;
    QPointer<QProcess> watched = process;
    QTimer::singleShot(scaled(KDisconnectCheckMs), Qt::CoarseTimer, this, [this, generation, watched] {
        if (generation != disconnectGeneration || !watched || watched != process || !running() ||
            clientCount == 0)
            return;
        logInfo(QStringLiteral("[host] engine still has %1 client(s) after DISCONNECT; relaunching it")
                    .arg(clientCount));
        // Set before the kill, so that the exit is treated as a restart. Otherwise it would look
        // like a crash and go through the counted, delayed relaunch.
        restartPending = true;
        process->kill();
    });
}

void EngineHost::send(const QString& line) {
    const QByteArray bytes = line.toUtf8();
    // The two setup commands are noted before the connection is checked, each at most once, so one
    // sent while nobody is connected is still remembered for a relaunch. Other lines are lost
    // without a connection.
    if ((bytes == "SETUP_NETWORK" || bytes == "SETUP_DIRECT") && !setupCommands.contains(bytes))
        setupCommands.append(bytes);
    if (!connection || connection->state() != QLocalSocket::ConnectedState) return;
    connection->write(bytes + '\n');
    connection->flush();
}

// Feeds a line in as if the engine had sent it, past the socket, the peer check and the length
// bound.
void EngineHost::inject(const QString& line) {
    handleLine(line);
}

// Only the engine this host started may speak for it: the peer's process
// id must be the engine's.
bool EngineHost::acceptable(QLocalSocket* socket) const {
    if (!running()) return false;
    pid_t pid = 0;
    if (!platform::shell::peerCredentials(int(socket->socketDescriptor()), &pid, nullptr)) return false;
    return qint64(pid) == process->processId();
}

// Holds one connection at a time. A further one is closed quietly, while a stranger arriving when
// the place is free is also logged with its process id.
void EngineHost::handleNewConnection() {
    while (server && server->hasPendingConnections()) {
        QLocalSocket* socket = server->nextPendingConnection();
        if (!socket) return;
        if (connection || !acceptable(socket)) {
            if (!connection) {
                pid_t pid = 0;
                platform::shell::peerCredentials(int(socket->socketDescriptor()), &pid, nullptr);
                logWarn(QStringLiteral("[tray] refused a channel connection from pid %1, not the engine")
                            .arg(qint64(pid)));
            }
            socket->disconnectFromServer();
            socket->deleteLater();
            continue;
        }
        connection = socket;
        connect(socket, &QLocalSocket::readyRead, this, &EngineHost::drainIpc);
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            logInfo(QStringLiteral("[tray] disconnected server"));
            // Compares first, so that a late signal from an older socket does not clear a newer
            // connection.
            if (connection == socket) connection = nullptr;
        });
        // Bytes may have come in before readyRead was connected, and no new signal is promised for
        // those.
        drainIpc();
        // The queue is emptied before sending, so these commands go out on the first accepted
        // connection and not again on a later one.
        const QList<QByteArray> queue = std::exchange(resendQueue, {});
        for (const QByteArray& command : queue) {
            logInfo(QStringLiteral("[tray] telling the relaunched engine again: ") +
                    QString::fromUtf8(command));
            send(QString::fromUtf8(command));
        }
    }
}

// Handles whole lines and leaves an unfinished one in the socket for the next readyRead. The
// connection is tested on each round because handling a line may end it.
void EngineHost::drainIpc() {
    const auto tooLong = [] {
        logWarn(QStringLiteral("[host] engine line longer than %1 bytes dropped").arg(KMaxLineBytes));
    };
    while (connection) {
        // Swallows the rest of an overlong line piece by piece. The piece that ends in a newline
        // closes it, and normal reading resumes with the line after.
        if (mDiscardingLine) {
            const QByteArray piece = connection->readLine(KMaxLineBytes);
            if (piece.isEmpty()) return;
            if (piece.endsWith('\n')) mDiscardingLine = false;
            continue;
        }
        if (!connection->canReadLine()) {
            // A line still arriving past the bound is dropped as it comes.
            if (connection->bytesAvailable() <= KMaxLineBytes) return;
            tooLong();
            mDiscardingLine = true;
            continue;
        }
        const QByteArray line = connection->readLine();
        // The extra byte is the newline. With a bound of 10, ten characters and their newline make
        // 11 bytes and pass; eleven characters make 12 and are dropped.
        if (line.size() > KMaxLineBytes + 1) {
            tooLong();
            continue;
        }
        handleLine(QString::fromUtf8(line.trimmed()));
    }
}

// The beam being shown counts towards the limit along with those waiting. Beams beyond it are
// dropped, with one warning until the current dialog closes, not one for each.
void EngineHost::holdBeam(const QString& content) {
    if (mBeams.size() + (mBeamShowing ? 1 : 0) >= KMaxHeldBeams) {
        if (!mBeamDropLogged) {
            logWarn(
                QStringLiteral("[host] debug beam dropped: one is in its save dialog and another waits; "
                               "more are dropped until the dialog closes"));
            mBeamDropLogged = true;
        }
        return;
    }
    mBeams.append(content);
    if (mBeamShowing || mBeamShowQueued) return;
    mBeamShowQueued = true;
    // Queued, so that the dialog opens after the current line has been dealt with and does not
    // hold up drainIpc in the middle of its loop.
    QMetaObject::invokeMethod(this, &EngineHost::showBeams, Qt::QueuedConnection);
}

void EngineHost::showBeams() {
    mBeamShowQueued = false;
    if (mBeamShowing) return;
    // The host can be destroyed while a dialog is open inside the signal. The guarded pointer
    // tells, and after that no member may be touched.
    QPointer<EngineHost> self(this);
    // Beams that arrive during a dialog are merely appended by holdBeam, which relies on this loop
    // to pick them up.
    while (!mBeams.isEmpty()) {
        const QString content = mBeams.takeFirst();
        mBeamShowing = true;
        emit clientDebugBeam(content);
        if (!self) return;
        mBeamShowing = false;
        mBeamDropLogged = false;
    }
}

void EngineHost::engineOutputLine(const QByteArray& bytes, bool diagnostics) {
    const QString line = QString::fromUtf8(bytes).trimmed();
    if (line.isEmpty()) return;
    // Standard output is searched for tagged lines, standard error is not, so a tag there is
    // simply logged. Tagged lines stay out of the log even when there is no store to take them.
    if (diagnostics) {
        if (line.startsWith(QLatin1String("DEBUG_EVENT:"))) {
            if (debugStore) debugStore->recordFromLine(line);
            return;
        }
        if (line.startsWith(QLatin1String("DISPLAY_TRACE:"))) {
            if (debugStore) debugStore->recordDisplayTrace(line);
            return;
        }
        if (line.startsWith(QLatin1String("CAPTURE_INFO:"))) {
            // 13 is the length of "CAPTURE_INFO:", as 16 is that of "CAPTURE_SURFACE:" below, so
            // the store gets the text without its tag. The two tags above are passed on with the
            // whole line.
            if (debugStore) debugStore->updateCaptureInfo(line.mid(13));
            return;
        }
        if (line.startsWith(QLatin1String("CAPTURE_SURFACE:"))) {
            if (debugStore) debugStore->updateCaptureSurface(line.mid(16));
            return;
        }
    }
    logInfo(line);
}

namespace {

// Takes every whole line out of buffer, oldest first.
template <typename Each>
void splitLines(QByteArray& buffer, Each each) {
    // For "ab\ncd\nef" the callback gets "ab" and "cd", start ends at 6, and "ef" stays in the
    // buffer until its newline arrives. The callback must not change the buffer.
    qsizetype start = 0;
    for (qsizetype feed = buffer.indexOf('\n'); feed >= 0; feed = buffer.indexOf('\n', start)) {
        each(buffer.mid(start, feed - start));
        start = feed + 1;
    }
    buffer.remove(0, start);
}

}  // namespace

void EngineHost::readEngineStdout() {
    if (!process) return;
    stdoutBuffer.append(process->readAllStandardOutput());
    splitLines(stdoutBuffer, [this](const QByteArray& line) { engineOutputLine(line, true); });
}

void EngineHost::readEngineStderr() {
    if (!process) return;
    stderrBuffer.append(process->readAllStandardError());
    splitLines(stderrBuffer, [this](const QByteArray& line) { engineOutputLine(line, false); });
}

void EngineHost::handleFinished(int exitCode, QProcess::ExitStatus exitStatus) {
    const bool crashed = exitStatus == QProcess::CrashExit;
    // Whatever the engine printed last is still worth its log lines, and
    // what it wrote on the channel just before exiting (a port conflict)
    // decides what happens next: the exit can be seen before those lines.
    readEngineStdout();
    readEngineStderr();
    // Pulls in what already lies in the socket without waiting for more. The limit of 16 rounds
    // keeps the loop finite, and the connection is tested each time because it may close on the
    // way.
    for (int i = 0; i < 16 && connection && connection->waitForReadyRead(0); ++i) {
    }
    drainIpc();
    logInfo(QStringLiteral("[host] stopped[%1]%2").arg(exitCode).arg(crashed ? " crashed" : " exited"));
    teardownIpc();
    if (process) {
        process->disconnect(this);
        process->deleteLater();
    }
    // Cleared before any signal goes out, so a handler that calls start() finds no running engine
    // and can launch one.
    process = nullptr;
    clientCount = 0;
    if (quitting) {
        emit quitReady();
        return;
    }

    // A requested restart comes first. If the engine is still wanted, a crash or an exit without a
    // port conflict means relaunch, even with code 0; a normal exit after a conflict means
    // waiting, since a new engine would meet the same port. After stop() the engine is no longer
    // wanted and the result is Stopped.
    enum class Case { Restart, Relaunch, PortConflict, Stopped } next = Case::Stopped;
    if (restartPending) {
        next = Case::Restart;
    } else if (wantRunning) {
        next = crashed || !portConflictSeen ? Case::Relaunch : Case::PortConflict;
    }

    if (next == Case::Relaunch) {
        // Lets the next start() queue the setup commands again. The stopped signal is left out on
        // this path, because the tray is to show a start in progress.
        resendPending = true;
        emit presenceSnapshot(false, false, false, 0, false, 0, 0, 0, false, false, false);
        scheduleRelaunch(QStringLiteral("code %1%2").arg(exitCode).arg(crashed ? ", crashed" : ""));
        return;
    }
    resendPending = false;
    setupCommands.clear();
    emit presenceSnapshot(false, false, false, 0, false, 0, 0, 0, false, false, false);
    // Sent before a restart begins, so listeners see stopped first and then the starting of the
    // new engine.
    emit stopped();
    if (next == Case::PortConflict) {
        logInfo(QStringLiteral("[host] exited over a port conflict; waiting for the person"));
    } else if (next == Case::Restart) {
        restartPending = false;
        start();
    }
}

// Common path for failed starts and unplanned exits. The restart policy picks the delay from how
// long the engine ran, or from -1 if no start was ever timed.
void EngineHost::scheduleRelaunch(const QString& reason) {
    const qint64 ran = uptime.isValid() ? uptime.elapsed() : -1;
    const int delay =
        mRestart.next(ran, mSteadyRunMs >= 0 ? mSteadyRunMs : scaled(EngineRestartPolicy::KSteadyRunMs));
    logWarn(QStringLiteral("[host] engine ended without being stopped (%1); relaunch %2 in %3 ms")
                .arg(reason)
                .arg(mRestart.count())
                .arg(delay));
    emit starting();
    emit relaunching(mRestart.count(), delay);
    if (!relaunchTimer) {
        relaunchTimer = new QTimer(this);
        relaunchTimer->setSingleShot(true);
        relaunchTimer->setTimerType(Qt::CoarseTimer);
        connect(relaunchTimer, &QTimer::timeout, this, [this] {
            // Tested again when the time is up, because a start, stop or quit may have come in
            // during the wait.
            if (!process && !quitting && wantRunning) start();
        });
    }
    relaunchTimer->start(scaled(delay));
}

// The socket is not deleted here: it is a child of the server that handed it out and goes with it.
// Its signals are cut first, so closing it does not call back into the host.
void EngineHost::teardownIpc() {
    if (connection) {
        connection->disconnect(this);
        connection->disconnectFromServer();
        connection = nullptr;
    }
    if (server) {
        server->close();
        server->deleteLater();
        server = nullptr;
    }
    if (!serverName.isEmpty()) QLocalServer::removeServer(serverName);
}

// For the end of the host, where no event loop can be relied on: it waits in place and goes from
// STOP to terminate to kill as each wait runs out.
void EngineHost::shutdownBlocking() {
    if (process) {
        // Without this the exit would run handleFinished in the middle of destruction, which could
        // schedule a relaunch.
        process->disconnect();
        if (process->state() != QProcess::NotRunning) {
            send(QStringLiteral("STOP"));
            if (!process->waitForFinished(KShutdownStopWaitMs)) {
                process->terminate();
                if (!process->waitForFinished(KShutdownTermWaitMs)) {
                    process->kill();
                    process->waitForFinished(KShutdownTermWaitMs);
                }
            }
        }
        delete process;
        process = nullptr;
    }
    if (server) {
        server->close();
        delete server;
        server = nullptr;
    }
    if (!serverName.isEmpty()) {
        QLocalServer::removeServer(serverName);
        // An empty name makes a second call, such as the destructor's after an explicit shutdown,
        // pass over this step.
        serverName.clear();
    }
}
