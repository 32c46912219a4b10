#pragma once
// One connection to one client: the byte-stream seam under the screen protocol,
// implemented over TCP and over the USB accessory link.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>

class QThread;

namespace Tavro {

class IBuffer;
class IStream;

// Thread: made on the listener's thread (TCP) or the USB event thread (USB),
// taken by the server, then handed to one session thread with adoptThread();
// from then on every operation is called on that thread only. Callbacks run on
// the thread that receives the transport's events.
class ILink : public QObject {
    Q_OBJECT

public:
    // Snapshot of a link's queues and path figures, returned by value.
    // Most TCP figures are added rather than assigned so that one record can
    // total several sockets; rttUs is assigned.
    struct Congestion {
        int64_t queuedBytes = 0;       // accepted by the link, not yet handed to the OS
        int64_t sendBufferBytes = 0;   // transport send-buffer size, bytes
        int64_t rttUs = 0;             // round-trip time, µs; 0 when unknown
        int64_t queueDelayUs = -1;     // delay above the baseline RTT, µs; -1 when unknown
        int64_t sampleId = 0;          // latest delay sample (datagram lane only)
        int64_t deliveryRate = 0;      // bytes per second delivered to the peer
        int64_t writerStallUs = 0;     // cumulative µs the writer waited for socket room
        int64_t congestionWindow = 0;  // TCP congestion window, bytes
        uint32_t queuedUnits = 0;      // queued datagram units (datagram lane only)
        int64_t outstandingBytes = 0;  // queuedBytes + bytes still in the kernel send buffer
    };

    using Callback = std::function<void()>;
    using ErrorCallback = std::function<void(int)>;

    explicit ILink(QObject* parent = nullptr);
    ~ILink() override;

    // 0 not connected (no transport, transport closed, or its writer failed),
    // 1 connected, 2 closing.
    virtual int state() const = 0;
    virtual bool isConnected() const = 0;
    // Printable peer address; empty without transport.
    virtual QString peerAddress() const = 0;
    // Received bytes not yet read; 0 without transport.
    virtual long long bytesAvailable() const = 0;
    // Moves up to count received bytes without waiting; returns how many.
    virtual long long read(char* data, long long count) = 0;
    // As read(), but the bytes stay unread.
    virtual long long peek(char* data, long long count) = 0;
    virtual QByteArray readAll() = 0;
    // Appends the bytes behind whatever output() holds and hands all of it to
    // the transport. Returns the count; 0 for a count of 0 or less; below 1
    // without a connected transport.
    virtual long long write(const char* data, long long count) = 0;
    virtual Congestion congestion() const = 0;
    // Hands everything staged in output() to the transport.
    virtual void flush() = 0;
    // Waits up to msecs for received bytes; true when there are some.
    virtual bool waitForReadyRead(int msecs) = 0;
    // Waits up to msecs for queued output to leave the process.
    virtual bool waitForBytesWritten(int msecs) = 0;
    // Back-pressure: true as soon as congestion().queuedBytes is below
    // limitBytes, false when msecs pass first. A link already below the limit
    // answers true even with a time-out of 0. The default polls
    // waitForBytesWritten(1) between checks.
    virtual bool waitForRoom(long long limitBytes, int msecs);
    // Orderly close; the transport object stays with the link.
    virtual void close() = 0;
    // Immediate close: pending output is dropped, the transport released; the
    // link answers as unconnected from then on.
    virtual void abort() = 0;
    // Tunes the transport for the screen protocol.
    virtual void configureForVnc() = 0;
    // The link's typed output and input, owned by the link.
    virtual IBuffer& output() = 0;
    virtual IStream& stream() = 0;
    // Byte order of both output() and stream(); big-endian at first.
    virtual void setLittleEndian(bool littleEndian) = 0;
    virtual bool isLittleEndian() const = 0;
    // No link of this system encrypts: all three answer false.
    virtual bool supportsEncryption() const = 0;
    virtual bool upgradeToEncrypted() = 0;
    virtual bool waitForEncrypted(int msecs) = 0;
    // True only for the TCP link. Default: false.
    virtual bool isTcpLink() const;
    // The bytes the peer has taken in so far: those its system acknowledged
    // receiving, a count that stops growing once a peer that reads nothing
    // has filled its receive buffer. -1 when the link cannot tell.
    // Default: -1.
    virtual long long takenBytes() const;
    // The receive window the peer offers now: how many more bytes its system
    // would take in. A system that does not read offers a window that
    // shrinks by what it takes. -1 when the link cannot tell. Default: -1.
    virtual long long offeredWindow() const;
    // The peer has closed or reset its end of the connection, seen without
    // reading what it sent before: for a session that waits on the server
    // and reads nothing meanwhile. False when the link cannot tell.
    // Default: false.
    virtual bool peerClosed() const;
    // A descriptor that turns readable (poll) when input arrives, for a
    // session that waits on other things too; -1 when the link has none or
    // holds all the input it takes in. Default: -1.
    virtual int readableDescriptor() const;
    // Moves the link and its transport objects to the session thread and ends
    // their QObject parenthood. Default: nothing.
    virtual void adoptThread(QThread* thread);
    // Callbacks; an empty callback is never called.
    virtual void setReadyReadCb(Callback cb) = 0;
    virtual void setDisconnectedCb(Callback cb) = 0;
    virtual void setErrorCb(ErrorCallback cb) = 0;
    // Installs an empty callback with each setter above, in that order.
    virtual void clearLinkCbs();
    // A link that bounds how many received bytes it holds unread lets at
    // least bytes of them wait (one message that large is arriving); 0 goes
    // back to the link's own bound. Default: nothing (no bound).
    virtual void reserveReadAhead(long long bytes);
    // Why the link ended by itself when the reason is its own (the peer
    // stopped reading its output); empty otherwise. Default: empty.
    virtual std::string endReason() const;
};

}  // namespace Tavro
