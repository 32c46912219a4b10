/*
 * Each announcement takes two steps: sendBeacon() marks one as pending and asks the worker for the
 * current address, and onAddressDetected() sends it once the result is in. The periodic timer,
 * start() and scan requests all go through sendBeacon(), so the pending flag and the time of the
 * last request are shared by all three. Scans read from the socket are answered at once, deferred
 * through a single-shot timer, or absorbed by an answer already on its way.
 */
#include "engine/link/Beacon.h"

#include "engine/base/EngineLog.h"
#include "engine/link/LanAddress.h"
#include "engine/link/LanAddressWorker.h"
#include "engine/link/SystemProbe.h"

#include <QNetworkProxy>
#include <QTimer>
#include <QUdpSocket>

#include <string>

namespace Tavro {

namespace {

constexpr const char* KTag = "[beacon] ";
const QString KScanRequest = QStringLiteral("TAVRO_SCAN");

}  // namespace

Beacon::Beacon(int serverPort, QObject* parent)
    : QObject(parent),
      mSocket(new QUdpSocket(this)),
      mTimer(new QTimer(this)),
      mServerPort(serverPort),
      mProbe(systemProbe()),
      mScanTimer(new QTimer(this)) {
    mHostname = localName();
    mKind = localKind();
    mIp = detectLanIP(*mProbe);
    mTimer->setObjectName(QStringLiteral("announceTimer"));
    mScanTimer->setObjectName(QStringLiteral("scanTimer"));
    mScanTimer->setSingleShot(true);
    // Broadcasts stay on the LAN: never through a proxy, and binding does not
    // consult the system's proxy settings.
    mSocket->setProxy(QNetworkProxy::NoProxy);
    mWorker =
        std::make_unique<LanAddressWorker>(mProbe, [this](const QString& ip) { onAddressDetected(ip); });
    connect(mTimer, &QTimer::timeout, this, &Beacon::onBeacon);
    connect(mScanTimer, &QTimer::timeout, this, &Beacon::sendBeacon);
    connect(mSocket, &QUdpSocket::readyRead, this, &Beacon::onReadyRead);
}

Beacon::~Beacon() {
    stop();
    // The worker's callback captures this, so the worker is destroyed here, while the members that
    // callback touches still exist.
    mWorker.reset();
}

void Beacon::start() {
    if (mRunning) return;
    if (!mSocket->bind(QHostAddress::Any, KPort, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        logErr(KTag + std::string("failed to bind UDP port ") + std::to_string(int(KPort)) + ": " +
               mSocket->errorString().toLocal8Bit().constData());
        mSupported = false;
        emit supportedChanged(false);
        return;
    }
    mRunning = true;
    // True is emitted only after an earlier failed bind, because mSupported starts out true.
    if (!mSupported) {
        mSupported = true;
        emit supportedChanged(true);
    }
    mTimer->start(KIntervalMs);
    sendBeacon();
    logOut(KTag + std::string("started on port ") + std::to_string(int(KPort)));
}

void Beacon::stop() {
    if (!mRunning) return;
    mRunning = false;
    mTimer->stop();
    mScanTimer->stop();
    // A detection that ends after this still updates mIp, but sends nothing.
    mAnnouncePending = false;
    mSocket->close();
    logOut(KTag + std::string("stopped"));
}

void Beacon::sendBeacon() {
    mAnnouncePending = true;
    // Every request restarts this clock, timed ones included, so the scan gap counts from the
    // latest request of either sort.
    mSinceRequest.start();
    mWorker->request();
}

void Beacon::onBeacon() {
    sendBeacon();
}

void Beacon::onAddressDetected(const QString& ip) {
    if (ip != mIp) {
        mIp = ip;
        emit ipChanged(mIp);
    }
    // The flag is not a count: requests made before a result arrives share one announcement, and a
    // further result only refreshes the address.
    if (!mAnnouncePending) return;
    mAnnouncePending = false;
    if (mRunning && !mIp.isEmpty()) announce();
}

void Beacon::onReadyRead() {
    while (mSocket->hasPendingDatagrams()) {
        const qint64 size = mSocket->pendingDatagramSize();
        if (size < 0) break;
        mDatagram.resize(size);
        const qint64 got = mSocket->readDatagram(mDatagram.data(), size);
        if (got < 0) break;
        // Surrounding whitespace is tolerated, so a request ending in a newline matches. Other
        // datagrams, such as announcements sent to this same port, are read and dropped.
        if (QString::fromUtf8(mDatagram.constData(), got).trimmed() == KScanRequest) answerScan();
    }
}

void Beacon::answerScan() {
    // One answer covers every scan that arrives while it is pending.
    if (mAnnouncePending || mScanTimer->isActive()) return;
    // Before the first request the clock is invalid, which counts as a full gap. Otherwise a scan
    // 200 ms after the last request starts the timer with 500 - 200 = 300 ms.
    const qint64 since = mSinceRequest.isValid() ? mSinceRequest.elapsed() : qint64(KScanGapMs);
    if (since >= KScanGapMs)
        sendBeacon();
    else
        mScanTimer->start(int(KScanGapMs - since));
}

void Beacon::announce() {
    const QByteArray payload = announcement(mHostname, mIp, mServerPort, mKind);
    for (const QHostAddress& target : broadcastTargets(mProbe->interfaces()))
        mSocket->writeDatagram(payload, target, KPort);
    // The limited broadcast address is used as well, so a datagram is attempted even when no
    // interface yields a target.
    mSocket->writeDatagram(payload, QHostAddress(QHostAddress::Broadcast), KPort);
}

QByteArray Beacon::announcement(const QString& hostname, const QString& ip, int serverPort,
                                const QString& kind) {
    // The multi-argument arg() fills all fields in one pass, so a "%1" inside
    // a value is carried unchanged.
    return QStringLiteral("TAVRO:2:%1:%2:%3:%4:%5")
        .arg(hostname, ip, QString::number(serverPort), kind, QStringLiteral("mac"))
        .toUtf8();
}

std::vector<QHostAddress> Beacon::broadcastTargets(const std::vector<NetInterface>& interfaces) {
    std::vector<QHostAddress> targets;
    for (const NetInterface& iface : interfaces) {
        if (!iface.up || !iface.canBroadcast || iface.loopback) continue;
        for (const NetAddressEntry& entry : iface.entries) {
            if (!entry.broadcast.isNull() && entry.broadcast.protocol() == QAbstractSocket::IPv4Protocol)
                targets.push_back(entry.broadcast);
        }
    }
    return targets;
}

}  // namespace Tavro
