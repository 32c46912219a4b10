#include "engine/link/TcpLink.h"

#include "engine/link/LinkWriter.h"
#include "engine/link/SocketOptions.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <climits>
#include <fcntl.h>

namespace Tavro {

namespace {

// How long configureForVnc() lets bytes that the socket object still holds
// leave before the writer takes over the descriptor, in ms.
constexpr int KSocketDrainMs = 1000;

}  // namespace

TcpLink::TcpLink(QTcpSocket* socket, QObject* parent) : ILink(parent), mSocket(socket) {
    if (mSocket == nullptr) return;
    mSocket->setParent(this);
    mSocket->setReadBufferSize(mReadAhead);
    mStream.setDevice(mSocket);
    mOutput.setSocket(mSocket);
    connect(mSocket, &QTcpSocket::readyRead, this, &TcpLink::onReadyRead);
    connect(mSocket, &QTcpSocket::disconnected, this, &TcpLink::onDisconnected);
    connect(mSocket, &QTcpSocket::errorOccurred, this, &TcpLink::onError);
}

TcpLink::~TcpLink() {
    // The writer goes first, while the descriptor is still open.
    stopWriter();
    if (mSocket != nullptr) {
        QTcpSocket* socket = mSocket;
        mSocket = nullptr;
        mStream.setDevice(nullptr);
        mOutput.setSocket(nullptr);
        socket->blockSignals(true);
        socket->disconnect();
        socket->setParent(nullptr);
        socket->abort();
        delete socket;
    }
}

void TcpLink::stopWriter() {
    mOutput.setWriter(nullptr);
    mWriter.reset();
}

void TcpLink::dropSocket() {
    QTcpSocket* socket = mSocket;
    mSocket = nullptr;
    mStream.setDevice(nullptr);
    mOutput.setSocket(nullptr);
    mOutput.resetCounts();
    socket->blockSignals(true);
    socket->disconnect();
    socket->setParent(nullptr);
    socket->abort();
    delete socket;
}

int TcpLink::state() const {
    if (mSocket == nullptr) return 0;
    if (mWriter != nullptr && mWriter->failed()) return 0;
    if (mOutput.overrunBytes() > 0) return 0;
    switch (mSocket->state()) {
        case QAbstractSocket::ConnectedState:
            return 1;
        case QAbstractSocket::ClosingState:
            return 2;
        default:
            return 0;
    }
}

bool TcpLink::isConnected() const {
    return state() == 1;
}

QString TcpLink::peerAddress() const {
    return mSocket == nullptr ? QString() : mSocket->peerAddress().toString();
}

long long TcpLink::bytesAvailable() const {
    if (mSocket == nullptr) return 0;
    // Take in what the system holds for the socket without waiting (up to
    // the read-ahead bound), once at most half the bound is left unread: a
    // take after every message would read only the few bytes that message
    // freed, at three system calls a message. A reader that needs more than
    // is left waits with waitForReadyRead, which takes in at once.
    if (mSocket->bytesAvailable() <= mReadAhead / 2) mSocket->waitForReadyRead(0);
    return mSocket == nullptr ? 0 : mSocket->bytesAvailable();
}

long long TcpLink::read(char* data, long long count) {
    if (mSocket == nullptr || data == nullptr || count <= 0) return 0;
    return std::max<qint64>(0, mSocket->read(data, count));
}

long long TcpLink::peek(char* data, long long count) {
    if (mSocket == nullptr || data == nullptr || count <= 0) return 0;
    return std::max<qint64>(0, mSocket->peek(data, count));
}

QByteArray TcpLink::readAll() {
    return mSocket == nullptr ? QByteArray() : mSocket->readAll();
}

long long TcpLink::write(const char* data, long long count) {
    if (count <= 0 || data == nullptr || mSocket == nullptr) return 0;
    long long left = count;
    while (left > 0) {
        const int n = static_cast<int>(std::min<long long>(left, INT_MAX));
        mOutput.writeRawData(data, n);
        data += n;
        left -= n;
    }
    mOutput.handOn();
    return count;
}

ILink::Congestion TcpLink::congestion() const {
    Congestion c;
    if (mSocket == nullptr) return c;
    c.queuedBytes = mSocket->bytesToWrite() + mOutput.bufferedBytes();
    if (mWriter != nullptr) {
        c.queuedBytes += mWriter->pendingBytes();
        c.writerStallUs = static_cast<int64_t>(mWriter->stallUs());
    }
    c.outstandingBytes = c.queuedBytes;
    const qintptr fd = mSocket->socketDescriptor();
    if (fd >= 0) mProbe.read(static_cast<int>(fd), c);
    return c;
}

long long TcpLink::takenBytes() const {
    if (mSocket == nullptr) return -1;
    return readAckedBytes(static_cast<int>(mSocket->socketDescriptor()));
}

long long TcpLink::offeredWindow() const {
    if (mSocket == nullptr) return -1;
    return readOfferedWindow(static_cast<int>(mSocket->socketDescriptor()));
}

bool TcpLink::peerClosed() const {
    return mSocket != nullptr && peerHungUp(static_cast<int>(mSocket->socketDescriptor()));
}

int TcpLink::readableDescriptor() const {
    // With its read buffer full the socket takes nothing in: a readable
    // descriptor would then wake the session for input it cannot read yet.
    if (mSocket == nullptr || readAheadFull()) return -1;
    return static_cast<int>(mSocket->socketDescriptor());
}

void TcpLink::flush() {
    mOutput.handOn();
    if (mWriter == nullptr && mSocket != nullptr) mSocket->flush();
}

bool TcpLink::readAheadFull() const {
    return mSocket != nullptr && mSocket->bytesAvailable() >= mReadAhead;
}

bool TcpLink::waitForReadyRead(int msecs) {
    // With its read buffer full the socket object takes nothing more in, and
    // its wait would turn every readable moment into a turn of a busy loop.
    if (readAheadFull()) return true;
    return mSocket != nullptr && mSocket->waitForReadyRead(msecs);
}

void TcpLink::reserveReadAhead(long long bytes) {
    const long long wanted = std::max(bytes, KReadAheadBytes);
    if (wanted == mReadAhead || mSocket == nullptr) return;
    mReadAhead = wanted;
    mSocket->setReadBufferSize(wanted);
}

std::string TcpLink::endReason() const {
    const long long queued = mOutput.overrunBytes();
    if (queued <= 0) return {};
    return "client stopped reading: " + std::to_string(queued) + " bytes queued for " +
           std::to_string(mOutput.queueStallMs()) + " ms";
}

bool TcpLink::waitForBytesWritten(int msecs) {
    if (mWriter != nullptr) return mWriter->waitBelow(1, msecs);
    return mSocket != nullptr && mSocket->waitForBytesWritten(msecs);
}

bool TcpLink::waitForRoom(long long limitBytes, int msecs) {
    if (mWriter != nullptr) return mWriter->waitBelow(limitBytes, msecs);
    return ILink::waitForRoom(limitBytes, msecs);
}

void TcpLink::close() {
    if (mSocket == nullptr) return;
    // Closing the socket object closes its descriptor at once, so the writer
    // must be gone first: let queued output leave for a bounded time, then stop
    // the thread. Afterwards the socket object owns the output again.
    if (mWriter != nullptr) {
        mOutput.handOn();
        mWriter->waitBelow(1, KCloseDrainMs);
        stopWriter();
    }
    mSocket->close();
}

void TcpLink::abort() {
    stopWriter();
    if (mSocket != nullptr) dropSocket();
}

void TcpLink::configureForVnc() {
    if (mSocket == nullptr) return;
    mSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    mSocket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    mSocket->setSocketOption(QAbstractSocket::TypeOfServiceOption, KTypeOfService);

    const qintptr fd = mSocket->socketDescriptor();
    if (fd < 0) return;
    if (mWriter == nullptr) {
        // Bytes the socket object still holds must leave before the writer
        // sends on the same descriptor, or the two would interleave. If they
        // cannot leave in time, output stays with the socket object, in order.
        while (mSocket->bytesToWrite() > 0 && mSocket->waitForBytesWritten(KSocketDrainMs)) {
        }
        if (mSocket->bytesToWrite() > 0) return;
        // The writer sends on a duplicate: Qt closes the socket's own
        // descriptor by itself when the peer goes away, possibly while the
        // writer is in send().
        const int writerFd = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
        if (writerFd < 0) return;
        mWriter = std::make_unique<LinkWriter>(writerFd, LinkWriter::Ownership::Owned);
        mOutput.setWriter(mWriter.get());
    }
    applyLinkSocketOptions(static_cast<int>(fd));
}

void TcpLink::setLittleEndian(bool littleEndian) {
    mOutput.setLittleEndian(littleEndian);
    mStream.setLittleEndian(littleEndian);
}

void TcpLink::adoptThread(QThread* thread) {
    if (thread == nullptr) return;
    setParent(nullptr);
    if (mSocket != nullptr) {
        mSocket->setParent(nullptr);
        mSocket->moveToThread(thread);
    }
    moveToThread(thread);
}

void TcpLink::onReadyRead() {
    if (mReadyReadCb) mReadyReadCb();
}

void TcpLink::onDisconnected() {
    if (mDisconnectedCb) mDisconnectedCb();
}

void TcpLink::onError(QAbstractSocket::SocketError error) {
    // Only the errors that mean the connection is unusable are passed on.
    switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
        case QAbstractSocket::RemoteHostClosedError:
        case QAbstractSocket::SocketAccessError:
        case QAbstractSocket::SocketResourceError:
        case QAbstractSocket::NetworkError:
            if (mErrorCb) mErrorCb(static_cast<int>(error));
            break;
        default:
            break;
    }
}

}  // namespace Tavro
