/*
 * Finds the Mac's LAN IPv4 address, its display name and its model family, mostly by running
 * system tools through a SystemProbe and parsing their text. detectLanIP() tries four sources in
 * turn and returns the first address found. The parsers answer unusable output with an empty
 * string, and that empty string is what moves a search on to its next source. The Beacon functions
 * at the end apply the same logic to the shared system probe, and only the model family is cached.
 */
#include "engine/link/LanAddress.h"

#include "engine/link/Beacon.h"
#include "engine/link/SystemProbe.h"

#include <QList>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tavro {

namespace {

const QString KLoopbackText = QStringLiteral("127.0.0.1");
const QString KAnyText = QStringLiteral("0.0.0.0");
constexpr const char* KPublicProbeAddress = "8.8.8.8";
constexpr uint16_t KProbePort = 80;

// Rejects texts that no other host could connect to: nothing, the loopback address, and the
// wildcard that a socket without a chosen local address reports.
bool isUsableAddressText(const QString& text) {
    return !text.isEmpty() && text != KLoopbackText && text != KAnyText;
}

// The table below depends on its order: a longer prefix must stand before any shorter one it
// begins with. "MacBookPro18,3" stops at the first row, while "Mac14,2" fails every longer prefix
// and reaches the last one.
struct KindRow {
    const char* prefix;
    const char* kind;
};

// Model identifier prefixes, tested in this order; the first match wins.
const KindRow KKindRows[] = {
    {"MacBookPro", "MacBook Pro"},
    {"MacBookAir", "MacBook Air"},
    {"MacBook", "MacBook"},
    {"Macmini", "Mac mini"},
    {"MacPro", "Mac Pro"},
    {"iMacPro", "iMac Pro"},
    {"iMac", "iMac"},
    {"Xserve", "Xserve"},
    {"Mac", "Mac"},
};

}  // namespace

QString lanIPFromNetworkInfo(const QByteArray& output) {
    const QList<QByteArray> lines = output.split('\n');
    bool inIPv4Part = false;
    bool hasDns = false;
    for (const QByteArray& raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.contains(QLatin1String("IPv4 network interface"))) {
            inIPv4Part = true;
            continue;
        }
        // The IPv6 heading ends the search even if no IPv4 section came before it, so an IPv6
        // address is never taken for the result.
        if (line.contains(QLatin1String("IPv6 network interface"))) return QString();
        if (!inIPv4Part) continue;
        if (line.startsWith(QLatin1String("REACH"))) return QString();
        if (line.contains(QLatin1String(": flags"))) {
            // Assigned anew for each interface, not accumulated; otherwise the address of a later
            // interface without DNS would be accepted.
            hasDns = line.contains(QLatin1String("DNS"));
            continue;
        }
        if (hasDns && line.startsWith(QLatin1String("address"))) {
            const int colon = line.indexOf(QLatin1Char(':'));
            if (colon < 0) continue;
            const QString value = line.mid(colon + 1).trimmed();
            if (isUsableAddressText(value)) return value;
        }
    }
    return QString();
}

QString gatewayFromRoute(const QByteArray& output) {
    const QList<QByteArray> lines = output.split('\n');
    for (const QByteArray& raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (!line.startsWith(QLatin1String("gateway:"))) continue;
        const QString rest = line.mid(int(std::strlen("gateway:"))).trimmed();
        // Skips scoped and IPv6 gateways such as fe80::1%en0 and keeps looking. The remaining text
        // is not checked for being a dotted address; probeRoutedIP() does that when it parses its
        // argument.
        if (rest.isEmpty() || rest.contains(QLatin1Char('%')) || rest.contains(QLatin1Char(':'))) continue;
        return rest;
    }
    return QString();
}

// The dot in the pattern does not match a line break, so the capture ends with the line.
QString modelNameFromHardware(const QByteArray& output) {
    static const QRegularExpression KModelName(QStringLiteral("Model Name:\\s*(.+)"));
    const QRegularExpressionMatch match = KModelName.match(QString::fromUtf8(output));
    if (!match.hasMatch()) return QString();
    return match.captured(1).trimmed();
}

// An identifier that matches no row is returned unchanged, so the result is never empty.
QString kindFromModelIdentifier(const QString& identifier) {
    if (identifier.isEmpty()) return QStringLiteral("Mac");
    for (const KindRow& row : KKindRows) {
        if (identifier.startsWith(QLatin1String(row.prefix))) return QString::fromLatin1(row.kind);
    }
    return identifier;
}

int fallbackScore(const NetInterface& iface, const NetAddressEntry& entry) {
    int score = 0;
    if (iface.pointToPoint) score -= 40;
    if (iface.name.startsWith(QLatin1String("bridge"))) score -= 30;
    // A host number of 1 in a /24 or smaller network suggests that this machine is itself the
    // gateway of a shared or virtual network.
    if ((entry.ip.toIPv4Address() & 0xFFu) == 1u && entry.prefixLength >= 24) score -= 50;
    if (iface.name == QLatin1String("en0"))
        score += 20;
    else if (iface.name.startsWith(QLatin1String("en")))
        score += 10;
    return score;
}

QString scoredFallbackIP(const std::vector<NetInterface>& interfaces) {
    // The local record of one usable address and its score.
    struct Candidate {
        QString ip;
        int score = 0;
    };
    // Needed besides the score: the best record starts at 0, so a lone candidate with a negative
    // score would otherwise lose to no candidate at all.
    bool found = false;
    Candidate best;
    for (const NetInterface& iface : interfaces) {
        if (!iface.up || !iface.running || iface.loopback) continue;
        for (const NetAddressEntry& entry : iface.entries) {
            if (entry.ip.protocol() != QAbstractSocket::IPv4Protocol || entry.ip.isLinkLocal()) continue;
            const Candidate candidate{entry.ip.toString(), fallbackScore(iface, entry)};
            if (!found || candidate.score > best.score) {
                best = candidate;
                found = true;
            }
        }
    }
    return found ? best.ip : QString();
}

// Connecting a UDP socket transmits nothing, but it makes the kernel choose a route and a local
// address, which getsockname() then reads back.
QString probeRoutedIP(const char* dotted) {
    if (dotted == nullptr) return QString();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return QString();
    sockaddr_in target;
    std::memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons(KProbePort);
    // inet_pton() returns 1 only for valid dotted text, and connect() is tried only after that, so
    // names and IPv6 text end here.
    if (::inet_pton(AF_INET, dotted, &target.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return QString();
    }
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    socklen_t length = sizeof local;
    const int named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    ::close(fd);
    if (named != 0 || local.sin_family != AF_INET) return QString();
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return QString();
    const QString result = QString::fromLatin1(text);
    return isUsableAddressText(result) ? result : QString();
}

QString detectLanIP(SystemProbe& probe) {
    QByteArray output;
    if (probe.runTool(QStringLiteral("scutil"), {QStringLiteral("--nwi")}, KNetworkInfoTimeoutMs, &output)) {
        const QString ip = lanIPFromNetworkInfo(output);
        if (!ip.isEmpty()) return ip;
    }
    if (probe.runTool(QStringLiteral("route"),
                      {QStringLiteral("-n"), QStringLiteral("get"), QStringLiteral("default")},
                      KRouteTimeoutMs, &output)) {
        // The gateway is not the answer itself; the wanted address is the local one used to reach
        // it.
        const QString gateway = gatewayFromRoute(output);
        if (!gateway.isEmpty()) {
            const QString ip = probe.routedAddress(gateway.toLatin1());
            if (!ip.isEmpty()) return ip;
        }
    }
    const QString viaPublic = probe.routedAddress(QByteArray(KPublicProbeAddress));
    if (!viaPublic.isEmpty()) return viaPublic;
    return scoredFallbackIP(probe.interfaces());
}

QString detectLanIP() {
    return detectLanIP(*systemProbe());
}

// Prefers the computer name. Without one, a host name such as "Studio-Mac.local" is cut at the
// first dot and becomes "Studio Mac".
QString localNameFrom(SystemProbe& probe) {
    QString name = probe.computerName().trimmed();
    if (name.isEmpty()) {
        name = probe.localHostName();
        const int dot = name.indexOf(QLatin1Char('.'));
        // A dot at position 0 is left alone, as cutting there would leave an empty name.
        if (dot > 0) name.truncate(dot);
        name.replace(QLatin1Char('-'), QLatin1Char(' '));
    }
    name.replace(QLatin1Char(':'), QLatin1Char(' '));
    return name;
}

QString computerKindFrom(SystemProbe& probe) {
    QByteArray output;
    if (probe.runTool(QStringLiteral("system_profiler"), {QStringLiteral("SPHardwareDataType")},
                      KProfilerTimeoutMs, &output)) {
        const QString modelName = modelNameFromHardware(output);
        if (!modelName.isEmpty()) return modelName;
    }
    // Stays empty when sysctl fails too, which makes the final answer "Mac".
    QString identifier;
    if (probe.runTool(QStringLiteral("sysctl"), {QStringLiteral("-n"), QStringLiteral("hw.model")},
                      KSysctlTimeoutMs, &output))
        identifier = QString::fromUtf8(output).trimmed();
    return kindFromModelIdentifier(identifier);
}

QString Beacon::localName() {
    return localNameFrom(*systemProbe());
}

QString Beacon::detectComputerKind() {
    return computerKindFrom(*systemProbe());
}

QString Beacon::localKind() {
    // Computed once per process; the magic static makes the first call
    // thread-safe and every later call a plain read.
    static const QString kind = detectComputerKind();
    return kind;
}

}  // namespace Tavro
