#pragma once
// ILink over a Qt TCP socket: reading stays with the socket object, output is
// staged in a TcpLinkBuffer and, once configureForVnc() has run, leaves through
// a LinkWriter thread that sends straight on the socket's descriptor.

#include "engine/link/ILink.h"
#include "engine/link/SocketOptions.h"
#include "engine/link/SocketProbe.h"
#include "engine/link/TcpLinkBuffer.h"
#include "engine/link/TcpLinkStream.h"

#include <QAbstractSocket>

#include <memory>

class QTcpSocket;

namespace Tavro {

class LinkWriter;

// Thread: built on the listener's thread, then, after adoptThread(), used only
// by the session thread. The writer thread touches nothing of the link but the
// writer's own state. Callbacks run on the link's thread, from inside the
// socket's signals (during waits and reads on that thread).
//
// Ownership: the link owns the socket (also after adoptThread() ends their
// QObject parenthood) and the writer; the writer is always destroyed before
// the socket that owns its descriptor is closed, aborted or deleted.
class TcpLink final : public ILink {
    Q_OBJECT

public:
    // Type of service set on the socket (expedited forwarding).
    static constexpr int KTypeOfService = KLinkTypeOfService;
    // How long an orderly close() lets queued output leave before it stops
    // the writer, in ms.
    static constexpr int KCloseDrainMs = 1000;
    // Received bytes the link holds unread, unless a larger message was
    // announced (reserveReadAhead): beyond it the kernel's buffer fills and
    // TCP flow control holds the sender back, instead of the process taking
    // in whatever the peer sends.
    static constexpr long long KReadAheadBytes = 256 * 1024;

    // Takes the connected socket: it becomes the link's child, the input
    // stream reads it, the staging area is allocated, and no writer exists yet.
    TcpLink(QTcpSocket* socket, QObject* parent = nullptr);
    ~TcpLink() override;

    int state() const override;
    bool isConnected() const override;
    QString peerAddress() const override;
    long long bytesAvailable() const override;
    long long read(char* data, long long count) override;
    long long peek(char* data, long long count) override;
    QByteArray readAll() override;
    long long write(const char* data, long long count) override;
    Congestion congestion() const override;
    void flush() override;
    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int msecs) override;
    bool waitForRoom(long long limitBytes, int msecs) override;
    void close() override;
    void abort() override;
    void configureForVnc() override;
    IBuffer& output() override { return mOutput; }
    IStream& stream() override { return mStream; }
    void setLittleEndian(bool littleEndian) override;
    bool isLittleEndian() const override { return mOutput.isLittleEndian(); }
    bool supportsEncryption() const override { return false; }
    bool upgradeToEncrypted() override { return false; }
    bool waitForEncrypted(int) override { return false; }
    bool isTcpLink() const override { return true; }
    long long takenBytes() const override;
    long long offeredWindow() const override;
    bool peerClosed() const override;
    int readableDescriptor() const override;
    void adoptThread(QThread* thread) override;
    void setReadyReadCb(Callback cb) override { mReadyReadCb = std::move(cb); }
    void setDisconnectedCb(Callback cb) override { mDisconnectedCb = std::move(cb); }
    void setErrorCb(ErrorCallback cb) override { mErrorCb = std::move(cb); }
    void reserveReadAhead(long long bytes) override;
    std::string endReason() const override;

    // The writer, or null before configureForVnc() and after abort().
    const LinkWriter* writer() const { return mWriter.get(); }

private slots:
    void onReadyRead();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);

private:
    void stopWriter();
    void dropSocket();
    // The read buffer holds as much as the link lets wait unread.
    bool readAheadFull() const;

    mutable SocketProbe mProbe;           // rate state changes on each congestion()
    std::unique_ptr<LinkWriter> mWriter;  // from configureForVnc() on
    QTcpSocket* mSocket = nullptr;        // owned; null after abort()
    TcpLinkStream mStream;
    TcpLinkBuffer mOutput;
    Callback mReadyReadCb;
    Callback mDisconnectedCb;
    ErrorCallback mErrorCb;
    long long mReadAhead = KReadAheadBytes;  // the socket's read buffer size
};

}  // namespace Tavro
