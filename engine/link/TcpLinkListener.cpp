/*
 * Wraps a QTcpServer and gives out its accepted sockets as TcpLink objects. The server's
 * newConnection signal is passed straight on, and nextPendingConnection() then fetches the sockets
 * one by one. A failed accept is logged and accepting resumes from a timer, so the thread never
 * blocks on it.
 */
#include "engine/link/TcpLinkListener.h"

#include "engine/base/EngineLog.h"
#include "engine/link/TcpLink.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <string>

namespace Tavro {

TcpLinkListener::TcpLinkListener(QObject* parent) : ILinkListener(parent), mServer(new QTcpServer(this)) {
    connect(mServer, &QTcpServer::newConnection, this, &ILinkListener::newConnection);
    // The server pauses accepting after an accept error other than a
    // temporary one (running out of descriptors is one); it resumes here.
    connect(mServer, &QTcpServer::acceptError, this, [this] { onAcceptError(); });
}

void TcpLinkListener::onAcceptError() {
    const std::string line = "[listen] cannot accept a connection: " + mServer->errorString().toStdString() +
                             "; trying again in " + std::to_string(KAcceptRetryMs) + " ms";
    mLog.write(line, logErr);
    QTimer::singleShot(KAcceptRetryMs, this, [this] {
        // The listener may have been closed during the wait, and then there is nothing to resume.
        // With this as the timer's context, the call is dropped if the listener is destroyed
        // first.
        if (mServer->isListening()) mServer->resumeAccepting();
        mLog.reportEnded(logErr);
    });
}

TcpLinkListener::~TcpLinkListener() {
    if (mServer->isListening()) mServer->close();
}

bool TcpLinkListener::listen(unsigned short port) {
    // Stored before the attempt so that errorString() can name the port when listening fails.
    mPort = port;
    return mServer->listen(QHostAddress::Any, port);
}

void TcpLinkListener::close() {
    if (mServer->isListening()) mServer->close();
}

bool TcpLinkListener::isListening() const {
    return mServer->isListening();
}

QString TcpLinkListener::errorString() const {
    return QStringLiteral("TCP port %1: %2").arg(mPort).arg(mServer->errorString());
}

ILink* TcpLinkListener::nextPendingConnection() {
    QTcpSocket* socket = mServer->nextPendingConnection();
    if (socket == nullptr) return nullptr;
    return new TcpLink(socket, this);
}

unsigned short TcpLinkListener::serverPort() const {
    return mServer->serverPort();
}

}  // namespace Tavro
