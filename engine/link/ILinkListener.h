#pragma once
// A source of new links (TCP listener, USB link listener).

#include <QObject>
#include <QString>

namespace Tavro {

class ILink;

// Thread: the engine's main thread. The server becomes the listener's parent,
// calls listen() at start and, on each newConnection(), takes one link with
// nextPendingConnection().
class ILinkListener : public QObject {
    Q_OBJECT

public:
    explicit ILinkListener(QObject* parent = nullptr) : QObject(parent) {}
    ~ILinkListener() override = default;

    // Starts accepting on the port; false on failure, with the reason in
    // errorString().
    virtual bool listen(unsigned short port) = 0;
    // Stops accepting.
    virtual void close() = 0;
    virtual bool isListening() const = 0;
    // Whether listen() takes the server port (else the server passes 0).
    virtual bool supportsPort() const { return true; }
    virtual QString errorString() const = 0;
    // The next new link or null; the caller owns the link from then on.
    virtual ILink* nextPendingConnection() = 0;

signals:
    // Emitted once per link that became available.
    void newConnection();
};

}  // namespace Tavro
