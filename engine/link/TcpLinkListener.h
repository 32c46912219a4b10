#pragma once
// Accepts TCP connections on the server port and turns each accepted socket
// into a TcpLink.

#include "engine/link/ILinkListener.h"
#include "shared/LogLimiter.h"

class QTcpServer;

namespace Tavro {

// Thread: the engine's main thread. Starts without a parent; the server
// becomes its parent when it adds the listener.
class TcpLinkListener final : public ILinkListener {
    Q_OBJECT

public:
    explicit TcpLinkListener(QObject* parent = nullptr);
    ~TcpLinkListener() override;

    // Listens on every local address, IPv4 and IPv6.
    bool listen(unsigned short port) override;
    void close() override;
    bool isListening() const override;
    // The last failure, naming the port it was for: "TCP port 5901: ...".
    QString errorString() const override;
    // The next accepted socket as a TcpLink whose parent is this listener;
    // null when none is pending.
    ILink* nextPendingConnection() override;

    // The port actually listened on (the chosen one when listen() got 0).
    unsigned short serverPort() const;

    // Wait before accepting again after a failed accept (descriptors or
    // memory ran out), in ms: the failed connection waits in the kernel's
    // queue meanwhile instead of being lost or making the listener spin.
    static constexpr int KAcceptRetryMs = 100;

private:
    void onAcceptError();

    QTcpServer* mServer;  // child of this listener
    LogLimiter mLog;
    unsigned short mPort = 0;  // the port last asked for
};

}  // namespace Tavro
