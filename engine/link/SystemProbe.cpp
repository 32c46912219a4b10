/*
 * Answers the system questions that need no platform code, through Qt processes, interface lists
 * and host lookup, and holds the probe shared by the process. systemProbe() builds that probe on
 * first demand, and setSystemProbe() swaps it under the same mutex. Callers get shared ownership,
 * so a probe already handed out outlives its replacement.
 */
#include "engine/link/SystemProbe.h"

#include "engine/link/LanAddress.h"

#include <QDeadlineTimer>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QProcess>

#include <mutex>

namespace Tavro {

namespace {

std::mutex gProbeMutex;               // guards gProbe
std::shared_ptr<SystemProbe> gProbe;  // null until first use or a replacement

constexpr int KKillWaitMs = 1000;  // time given to a killed tool to be reaped

}  // namespace

bool SystemProbe::runTool(const QString& tool, const QStringList& args, int timeoutMs, QByteArray* output) {
    output->clear();
    // One deadline covers both waits: with 2000 ms allowed and 300 ms spent starting, 1700 ms
    // remain for finishing.
    const QDeadlineTimer deadline(timeoutMs);
    QProcess process;
    process.setProgram(tool);
    process.setArguments(args);
    // A tool that reads its input meets end of file at once instead of waiting until the deadline.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(int(deadline.remainingTime()))) return false;
    if (!process.waitForFinished(int(deadline.remainingTime()))) {
        process.kill();
        process.waitForFinished(KKillWaitMs);
        return false;
    }
    *output = process.readAllStandardOutput();
    return true;
}

std::vector<NetInterface> SystemProbe::interfaces() {
    std::vector<NetInterface> result;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    result.reserve(size_t(all.size()));
    for (const QNetworkInterface& qi : all) {
        const QNetworkInterface::InterfaceFlags flags = qi.flags();
        NetInterface ni;
        ni.name = qi.name();
        ni.up = flags.testFlag(QNetworkInterface::IsUp);
        ni.running = flags.testFlag(QNetworkInterface::IsRunning);
        ni.loopback = flags.testFlag(QNetworkInterface::IsLoopBack);
        ni.pointToPoint = flags.testFlag(QNetworkInterface::IsPointToPoint);
        ni.canBroadcast = flags.testFlag(QNetworkInterface::CanBroadcast);
        for (const QNetworkAddressEntry& entry : qi.addressEntries())
            ni.entries.push_back(NetAddressEntry{entry.ip(), entry.broadcast(), entry.prefixLength()});
        result.push_back(std::move(ni));
    }
    return result;
}

QString SystemProbe::routedAddress(const QByteArray& dotted) {
    return probeRoutedIP(dotted.constData());
}

QString SystemProbe::localHostName() {
    return QHostInfo::localHostName();
}

std::shared_ptr<SystemProbe> systemProbe() {
    std::lock_guard<std::mutex> lock(gProbeMutex);
    // Creation happens under the lock, so simultaneous first callers share one probe. The factory
    // must not call systemProbe() itself, since this mutex is not recursive.
    if (!gProbe) gProbe = makePlatformSystemProbe();
    return gProbe;
}

std::shared_ptr<SystemProbe> setSystemProbe(std::shared_ptr<SystemProbe> probe) {
    std::lock_guard<std::mutex> lock(gProbeMutex);
    // Moving out leaves gProbe empty until the next line. The result is null if no probe had been
    // made yet, and passing that back later makes the next systemProbe() call build a new one.
    std::shared_ptr<SystemProbe> previous = std::move(gProbe);
    gProbe = std::move(probe);
    return previous;
}

}  // namespace Tavro
