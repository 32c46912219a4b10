#pragma once
// The LAN beacon: announces the Mac's name, LAN address, server port and
// computer kind on UDP port 5899 to every IPv4 broadcast address every two
// seconds, and answers a scan request with a fresh announcement.
//
// Threads: a QObject of the engine's main thread; the public operations, the
// timers and the socket's notifications all run there. Address detection
// (which may wait seconds for system tools) runs on the beacon's own
// LanAddressWorker thread; each announcement is sent when its detection ends.
// Scan answers are rate-limited, so a flood of scans from the LAN cannot make
// the beacon flood the network or keep the tools running back to back.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QTimer;
class QUdpSocket;

namespace Tavro {

class LanAddressWorker;
class SystemProbe;
struct NetInterface;

class Beacon : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString ip READ ip NOTIFY ipChanged)
    Q_PROPERTY(QString hostname READ hostname CONSTANT)
    Q_PROPERTY(QString kind READ kind CONSTANT)
    Q_PROPERTY(bool supported READ supported NOTIFY supportedChanged)

public:
    static constexpr quint16 KPort = 5899;    // UDP port of announcements and scans
    static constexpr int KIntervalMs = 2000;  // announcement period
    static constexpr int KScanGapMs = 500;    // least time from one announcement request to a scan's

    // Takes the server port. Fills hostname, kind and the first address on
    // the calling thread (through the process SystemProbe); neither binds
    // nor sends.
    explicit Beacon(int serverPort, QObject* parent = nullptr);
    // Stops a running beacon and waits for a detection in progress.
    ~Beacon() override;

    // Binds port 5899 in shared mode, starts the timer and announces at once.
    // Does nothing while running. A failed bind reports on standard error and
    // emits supportedChanged(false); a later start() tries again.
    void start();
    // Stops the timer, drops pending announcements and releases the port.
    // Does nothing unless running.
    void stop();
    // Asks for one announcement: detects the address off this thread, then
    // sends to every broadcast address while running and an address is known.
    void sendBeacon();

    QString ip() const { return mIp; }
    QString hostname() const { return mHostname; }
    QString kind() const { return mKind; }
    bool supported() const { return mSupported; }

    // Identity of this Mac (defined with the address code, callable from any
    // thread): a short colon-free name, and the cached model family.
    static QString localName();
    static QString localKind();
    static QString detectComputerKind();

    // "TAVRO:2:<host>:<ip>:<port>:<kind>:mac" in UTF-8, each value verbatim.
    static QByteArray announcement(const QString& hostname, const QString& ip, int serverPort,
                                   const QString& kind);
    // IPv4 broadcast addresses of every interface that is up, can broadcast
    // and is not a loopback, in interface and entry order.
    static std::vector<QHostAddress> broadcastTargets(const std::vector<NetInterface>& interfaces);

signals:
    void ipChanged(const QString& ip);
    void supportedChanged(bool supported);

private slots:
    void onBeacon();
    void onReadyRead();

private:
    void onAddressDetected(const QString& ip);
    void answerScan();
    void announce();

    QUdpSocket* mSocket;
    QTimer* mTimer;
    int mServerPort;
    QString mHostname;
    QString mKind;
    QString mIp;
    bool mRunning = false;
    bool mSupported = true;

    std::shared_ptr<SystemProbe> mProbe;
    std::unique_ptr<LanAddressWorker> mWorker;
    QTimer* mScanTimer;             // a deferred scan answer
    QElapsedTimer mSinceRequest;    // since the last announcement request; invalid before the first
    bool mAnnouncePending = false;  // send when the detection in progress ends
    QByteArray mDatagram;           // reused receive buffer
};

}  // namespace Tavro
