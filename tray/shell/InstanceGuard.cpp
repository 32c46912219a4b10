/*
 * Runs both ends of the tray's single-instance socket. At start-up acquire() first tries, as a
 * client, to reach a tray that already listens, and only when none answers does it clear the path
 * and listen itself. Accepted connections then pass from handleConnection() through the same-user
 * check to readLines() and handleLine(), which turns complete lines into signals. The static
 * request functions connect, write one line and block for the reply, so they need no event loop. A
 * non-null server means that this process owns the socket path and must remove it at the end.
 */
#include "tray/shell/InstanceGuard.h"

#include "platform/shell/Process.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include <iostream>
#include <memory>
#include <unistd.h>

namespace {

constexpr int KConnectMs = 1000;
constexpr int KWriteMs = 1000;
constexpr int KQuitReplyMs = 2000;
constexpr int KClosePollMs = 200;

// Whether the other end runs as this user and, when pid is above 0, is
// that process.
bool samePeer(QLocalSocket& socket, pid_t pid = 0) {
    pid_t peer = 0;
    // 0 is also root's uid, so the order of the tests below matters: uid is compared only once
    // peerCredentials() has succeeded in filling it.
    uid_t uid = 0;
    return platform::shell::peerCredentials(int(socket.socketDescriptor()), &peer, &uid) &&
           uid == ::getuid() && (pid <= 0 || peer == pid);
}

// A connection to the tray listening on name, or null. A listener of
// another user, or (with pid above 0) of another process, counts as no
// tray.
std::unique_ptr<QLocalSocket> connectToTray(const QString& name, pid_t pid) {
    if (name.isEmpty()) return nullptr;
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(name);
    if (!socket->waitForConnected(KConnectMs)) return nullptr;
    // The peer is checked before any line is written, so a listener that fails the check learns
    // nothing of the request.
    if (!samePeer(*socket, pid)) {
        socket->abort();
        return nullptr;
    }
    return socket;
}

void writeLine(QLocalSocket& socket, const QByteArray& line) {
    socket.write(line + '\n');
    socket.flush();
    socket.waitForBytesWritten(KWriteMs);
}

// One trimmed reply line, or a null string when none came in time.
QString readReply(QLocalSocket& socket, int limitMs) {
    if (!socket.canReadLine()) {
        QElapsedTimer clock;
        clock.start();
        // limitMs covers the whole reply, not each wait. With a limit of 2000, if half a line
        // arrives after 500 ms, the next wait gets at most the remaining 1500.
        while (!socket.canReadLine()) {
            const qint64 left = limitMs - clock.elapsed();
            if (left <= 0 || !socket.waitForReadyRead(int(left))) break;
        }
        // Bytes that came without a line feed before the time ran out or the peer closed are still
        // returned as a reply; null means that nothing came at all.
        if (!socket.canReadLine() && socket.bytesAvailable() == 0) return QString();
    }
    return QString::fromUtf8(socket.readLine().trimmed());
}

}  // namespace

InstanceGuard::InstanceGuard(QObject* parent) : QObject(parent) {}

InstanceGuard::~InstanceGuard() {
    // Without this test a process that handed over, or that failed to listen, would remove the
    // socket path that belongs to the running tray.
    if (!server) return;
    server->close();
    QLocalServer::removeServer(socketName());
}

QString InstanceGuard::socketName() {
    const std::string folder = platform::shell::runtimeFolder();
    if (folder.empty()) return QString();
    return QString::fromStdString(folder) + QStringLiteral("/OrvaneLinkTray%1").arg(qulonglong(::getuid()));
}

bool InstanceGuard::acquire() {
    if (std::unique_ptr<QLocalSocket> running = connectToTray(socketName(), 0)) {
        writeLine(*running, "SHOW");
        running->disconnectFromServer();
        std::cout << "[tray] another instance is already running, handing over" << std::endl;
        return false;
    }
    const QString name = socketName();
    // A tray that crashed leaves its socket file behind, and listen() would fail on it. Removing
    // it must come after the failed connection attempt above, since it would also cut a live tray
    // off from new clients.
    if (!name.isEmpty()) QLocalServer::removeServer(name);
    server = new QLocalServer(this);
    // The access option takes effect when the socket is created, so it has to be set before
    // listen().
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!name.isEmpty() && server->listen(name)) {
        connect(server, &QLocalServer::newConnection, this, &InstanceGuard::handleConnection);
        return true;
    }
    std::string why;
    // Asked a second time only to get the reason for the message below.
    if (name.isEmpty()) platform::shell::runtimeFolder(&why);
    std::cerr << "[tray] could not claim the single-instance lock: "
              << (name.isEmpty() ? "no private runtime folder (" + why + ")"
                                 : server->errorString().toStdString())
              << std::endl;
    server->deleteLater();
    // The tray goes on without the guard. Null makes serving() answer false and keeps the
    // destructor away from the path.
    server = nullptr;
    return true;
}

void InstanceGuard::handleConnection() {
    while (server && server->hasPendingConnections()) {
        QLocalSocket* socket = server->nextPendingConnection();
        if (!socket) return;
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!samePeer(*socket)) {
            // Another user's process has no say over this tray.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Qt buffers no more than one line may hold; a peer whose line does
        // not end within it is cut off.
        socket->setReadBufferSize(KMaxLineBytes);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readLines(socket); });
        // Bytes that arrived before readyRead was connected raise no further signal of their own,
        // so they are read here.
        if (socket->bytesAvailable() > 0) readLines(socket);
    }
}

void InstanceGuard::readLines(QLocalSocket* socket) {
    while (socket->canReadLine())
        handleLine(socket, QString::fromUtf8(socket->readLine().trimmed()));
    // What is left has no line feed. A line of 4095 bytes and its line feed fills the buffer
    // exactly and was served above; 4096 bytes without one fill it too, and no more could be read
    // to complete the line.
    if (socket->bytesAvailable() < KMaxLineBytes) return;
    std::cout << "[tray] instance control line longer than " << KMaxLineBytes
              << " bytes; closing that connection" << std::endl;
    socket->abort();
    socket->deleteLater();
}

void InstanceGuard::handleLine(QLocalSocket* socket, const QString& line) {
    if (line == QLatin1String("SHOW")) {
        std::cout << "[tray] second instance asked us to show" << std::endl;
        emit showRequested();
    } else if (line == QLatin1String("QUIT")) {
        std::cout << "[tray] asked to quit over the single-instance socket" << std::endl;
        // The reply is written and flushed before the signal, because the receivers may begin to
        // shut down and the requester waits only KQuitReplyMs for it.
        socket->write("QUITTING\n");
        socket->flush();
        emit quitRequested();
    } else if (line.startsWith(QLatin1String("DISPLAY "))) {
        // Drops the 8 characters of "DISPLAY ". "OK" follows once directly connected receivers
        // have returned, and says that the action was passed on, not how it went.
        emit displayActionRequested(line.mid(8));
        socket->write("OK\n");
        socket->flush();
    }
}

InstanceGuard::Quit InstanceGuard::requestQuit(int limitMs) {
    return requestQuitAt(socketName(), 0, limitMs);
}

InstanceGuard::Quit InstanceGuard::requestQuitAt(const QString& name, pid_t pid, int limitMs) {
    std::unique_ptr<QLocalSocket> socket = connectToTray(name, pid);
    if (!socket) return NoTray;
    writeLine(*socket, "QUIT");
    if (readReply(*socket, KQuitReplyMs) != QLatin1String("QUITTING")) return NoAnswer;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // The tray's end of the connection closing is taken as the sign that it has stopped. The
        // limit counts from the reply, not from the connection attempt, and can be overrun by
        // about one poll of KClosePollMs.
        if (socket->state() == QLocalSocket::UnconnectedState) return Stopped;
        if (clock.elapsed() > limitMs) return Refused;
        socket->waitForDisconnected(KClosePollMs);
    }
}

bool InstanceGuard::requestDisplayAction(const QString& action, int limitMs) {
    std::unique_ptr<QLocalSocket> socket = connectToTray(socketName(), 0);
    if (!socket) return false;
    writeLine(*socket, QStringLiteral("DISPLAY %1").arg(action).toUtf8());
    return readReply(*socket, limitMs) == QLatin1String("OK");
}

const char* InstanceGuard::quitResultName(int result) {
    switch (result) {
        case Stopped:
            return "stopped";
        case NoTray:
            return "no-tray";
        case NoAnswer:
            return "no-answer";
        case Refused:
            return "refused";
        default:
            return "unknown";
    }
}
