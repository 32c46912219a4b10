#include "engine/link/TcpLinkListener.h"

#include "engine/link/TcpLink.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace Tavro {

TcpLinkListener::TcpLinkListener(QObject* parent)
    : ILinkListener(parent), mServer(new QTcpServer(this))
{
    connect(mServer, &QTcpServer::newConnection, this, &ILinkListener::newConnection);
}

TcpLinkListener::~TcpLinkListener()
{
    if (mServer->isListening())
        mServer->close();
}

bool TcpLinkListener::listen(unsigned short port)
{
    return mServer->listen(QHostAddress::Any, port);
}

void TcpLinkListener::close()
{
    if (mServer->isListening())
        mServer->close();
}

bool TcpLinkListener::isListening() const
{
    return mServer->isListening();
}

QString TcpLinkListener::errorString() const
{
    return mServer->errorString();
}

ILink* TcpLinkListener::nextPendingConnection()
{
    QTcpSocket* socket = mServer->nextPendingConnection();
    if (socket == nullptr)
        return nullptr;
    return new TcpLink(socket, this);
}

unsigned short TcpLinkListener::serverPort() const
{
    return mServer->serverPort();
}

}  // namespace Tavro
