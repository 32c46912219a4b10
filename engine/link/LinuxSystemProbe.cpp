/*
 * Answers a few macOS command-line queries on Linux by reading files under /proc, /sys and /etc
 * and printing the facts in the layout of the macOS tools. runTool() matches the tool and its
 * arguments, gathers facts through machineFacts(), networkEntries() or the route table, and hands
 * them to a format function; other commands go to the base class. The parsers and formatters are
 * free functions on bytes and structs, so they need no real system. The object's own code keeps no
 * cache: files are read again on each query, below the root given to the constructor.
 */
#include "engine/link/LinuxSystemProbe.h"

#include <QFile>
#include <QList>
#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace Tavro {

namespace {

constexpr unsigned KRouteUp = 0x1;       // RTF_UP
constexpr unsigned KRouteGateway = 0x2;  // RTF_GATEWAY
// Used by runTool() when the interface's mtu file is missing, unreadable or not a positive number.
constexpr int KDefaultMtu = 1500;
constexpr qint64 KMaxFactFile = 1 << 20;  // facts files are small; never read more

// The key must match exactly and in case, so "model" does not answer for "model name". The split
// is at the first colon, so later colons stay in the value. An absent key and an empty value both
// give an empty string.
QString field(const QByteArray& line, const char* key) {
    // "key<tabs/spaces>: value" as in /proc/cpuinfo.
    const int colon = line.indexOf(':');
    if (colon < 0 || line.left(colon).trimmed() != key) return QString();
    return QString::fromUtf8(line.mid(colon + 1)).trimmed();
}

// Keeps the model name free of the character that separates label and value in
// formatHardwareOverview().
QString withoutColons(QString text) {
    return text.replace(QLatin1Char(':'), QLatin1Char(' ')).trimmed();
}

}  // namespace

// Turns the text of /proc/net/route into the IPv4 default routes, best first. Lines that are too
// short or have an unreadable number are skipped, which also covers the empty piece after the last
// line break.
std::vector<DefaultRoute> defaultRoutesFromProcRoute(const QByteArray& text) {
    std::vector<DefaultRoute> routes;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 1; i < lines.size(); ++i) {  // line 0 is the column header
        const QList<QByteArray> cols = lines[i].simplified().split(' ');
        if (cols.size() < 8) continue;
        bool okDest = false, okGw = false, okFlags = false, okMetric = false, okMask = false;
        // Destination, gateway, flags and mask are hexadecimal in this table, while the metric is
        // decimal.
        const uint32_t dest = cols[1].toUInt(&okDest, 16);
        const uint32_t gateway = cols[2].toUInt(&okGw, 16);
        const unsigned flags = cols[3].toUInt(&okFlags, 16);
        const int metric = cols[6].toInt(&okMetric);
        const uint32_t mask = cols[7].toUInt(&okMask, 16);
        if (!okDest || !okGw || !okFlags || !okMetric || !okMask) continue;
        // A default route has destination 0 and mask 0. Flags 0003 mean up with a gateway; 0001
        // also passes, as a default route straight onto the link, and ends with hasGateway false.
        if (dest != 0 || mask != 0 || !(flags & KRouteUp)) continue;
        DefaultRoute route;
        route.iface = QString::fromUtf8(cols[0]);
        // The kernel prints the address as the number whose bytes in memory
        // are the address in network order.
        route.hasGateway = (flags & KRouteGateway) != 0 && gateway != 0;
        // On a little-endian machine the text 0100000A parses to 0x0100000A, whose bytes in memory
        // are 0A 00 00 01; the conversion gives 0x0A000001, the host-order number that
        // QHostAddress expects.
        route.gateway = route.hasGateway ? qFromBigEndian(gateway) : 0;
        route.metric = metric;
        routes.push_back(route);
    }
    // The lowest metric is the preferred route. The stable sort keeps table order among equal
    // metrics, so the choice of the first route does not vary between calls.
    std::stable_sort(routes.begin(), routes.end(),
                     [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
    return routes;
}

// Prints entries in the order given. Names are right-aligned to 8 characters, so "eth0" gets four
// leading spaces. The IPv6 section is fixed text, as the entries come from IPv4 addresses alone.
QByteArray formatNetworkInfo(const std::vector<NwiEntry>& entries) {
    QString text = QStringLiteral("Network information\n\nIPv4 network interface information\n");
    QStringList names;
    for (const NwiEntry& e : entries) {
        text += QStringLiteral("%1 : flags      : 0x%2 (%3)\n")
                    .arg(e.name, 8)
                    .arg(e.dns ? 5 : 1)
                    .arg(e.dns ? QStringLiteral("IPv4,DNS") : QStringLiteral("IPv4"));
        text += QStringLiteral("           address    : %1\n").arg(e.address);
        text += QStringLiteral("           reach      : 0x00000002 (Reachable)\n");
        names << e.name;
    }
    if (entries.empty()) text += QStringLiteral("   No IPv4 states found\n");
    text += entries.empty() ? QStringLiteral("\n   REACH : flags 0x00000000 (Not Reachable)\n\n")
                            : QStringLiteral("\n   REACH : flags 0x00000002 (Reachable)\n\n");
    text += QStringLiteral(
        "IPv6 network interface information\n   No IPv6 states found\n\n"
        "   REACH : flags 0x00000000 (Not Reachable)\n\n");
    text += QStringLiteral("Network interfaces: %1\n").arg(names.join(QLatin1Char(' ')));
    return text.toUtf8();
}

// A route without a gateway loses both the gateway line and the GATEWAY flag, so the two stay
// consistent.
QByteArray formatRouteGet(const DefaultRoute* route, int mtu) {
    if (route == nullptr) return QByteArray();  // the real tool reports "not in table" on standard error only
    QString text = QStringLiteral("   route to: default\ndestination: default\n       mask: default\n");
    if (route->hasGateway)
        text += QStringLiteral("    gateway: %1\n").arg(QHostAddress(route->gateway).toString());
    text += QStringLiteral("  interface: %1\n").arg(route->iface);
    text += route->hasGateway ? QStringLiteral("      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n")
                              : QStringLiteral("      flags: <UP,DONE,STATIC,PRCLONING,GLOBAL>\n");
    text +=
        QStringLiteral(" recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n");
    text += QStringLiteral("       0         0         0         0         0         0 %1         0 \n")
                .arg(mtu, 8);
    return text.toUtf8();
}

// A fact that is empty or 0 has its line left out, so a reader sees it as absent and not as a zero
// value.
QByteArray formatHardwareOverview(const MachineFacts& facts) {
    QString text = QStringLiteral("Hardware:\n\n    Hardware Overview:\n\n");
    if (!facts.modelIdentifier.isEmpty())
        text += QStringLiteral("      Model Identifier: %1\n").arg(facts.modelIdentifier);
    if (!facts.processorName.isEmpty())
        text += QStringLiteral("      Processor Name: %1\n").arg(facts.processorName);
    if (facts.cores > 0) text += QStringLiteral("      Total Number of Cores: %1\n").arg(facts.cores);
    if (facts.memoryBytes > 0) {
        // MemTotal is a little below the installed memory, and rounding hides that: 16303412 kB is
        // about 15.55 GiB and prints as 16 GB. The floor of 1 keeps a machine with 400 MiB from
        // printing 0 GB.
        const double gib = double(facts.memoryBytes) / double(int64_t(1) << 30);
        text += QStringLiteral("      Memory: %1 GB\n").arg(std::max<int64_t>(1, std::llround(gib)));
    }
    text += QLatin1Char('\n');
    return text.toUtf8();
}

// The first PRETTY_HOSTNAME line decides, even if its value is empty. One matching pair of quotes
// is removed, so "Studio Box" in quotes yields Studio Box; the size test stops a lone quote from
// counting as its own pair.
QString prettyHostName(const QByteArray& machineInfo) {
    for (const QByteArray& raw : machineInfo.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!line.startsWith("PRETTY_HOSTNAME=")) continue;
        QByteArray value = line.mid(int(sizeof("PRETTY_HOSTNAME=") - 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        return QString::fromUtf8(value).trimmed();
    }
    return QString();
}

bool hasNameServer(const QByteArray& resolvConf) {
    for (const QByteArray& raw : resolvConf.split('\n')) {
        // Comparing the whole first word keeps commented-out entries from counting, whether
        // written "# nameserver" or "#nameserver".
        const QList<QByteArray> words = raw.simplified().split(' ');
        if (words.size() >= 2 && words[0] == "nameserver") return true;
    }
    return false;
}

LinuxSystemProbe::LinuxSystemProbe(QString root) : mRoot(std::move(root)) {
    // File paths are appended without a leading slash, so the root must end in one. An empty root
    // becomes "/".
    if (!mRoot.endsWith(QLatin1Char('/'))) mRoot += QLatin1Char('/');
}

QByteArray LinuxSystemProbe::readFile(const QString& relativePath) const {
    QFile file(mRoot + relativePath);
    // A file that cannot be opened looks the same as an empty one; the parsers then find nothing
    // and the fact stays unset.
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    // /proc and /sys files report size 0, so read until the end.
    return file.read(KMaxFactFile);
}

MachineFacts LinuxSystemProbe::machineFacts() const {
    MachineFacts facts;
    facts.modelIdentifier =
        withoutColons(QString::fromUtf8(readFile(QStringLiteral("sys/class/dmi/id/product_name"))));
    const QByteArray cpuinfo = readFile(QStringLiteral("proc/cpuinfo"));
    for (const QByteArray& line : cpuinfo.split('\n')) {
        // Fallback for machines without a DMI product name, such as many ARM boards, whose cpuinfo
        // has a "Model" line. The lower-case "model" line of x86 does not match.
        if (facts.modelIdentifier.isEmpty()) {
            const QString board = field(line, "Model");
            if (!board.isEmpty()) facts.modelIdentifier = withoutColons(board);
        }
        if (facts.processorName.isEmpty()) facts.processorName = field(line, "model name");
        if (line.startsWith("processor") && line.contains(':')) ++facts.cores;
    }
    for (const QByteArray& line : readFile(QStringLiteral("proc/meminfo")).split('\n')) {
        if (!line.startsWith("MemTotal:")) continue;
        const QList<QByteArray> words = line.simplified().split(' ');
        // The file gives kB, meaning units of 1024 bytes. A number that does not parse becomes 0,
        // which formatHardwareOverview() leaves out.
        if (words.size() >= 2) facts.memoryBytes = words[1].toLongLong() * 1024;
        break;
    }
    return facts;
}

// Walks the default routes by metric, so the first entry belongs to the preferred usable
// interface. Interfaces that are down or have no IPv4 address add nothing, and the next route can
// then supply the first entry and with it the DNS mark.
std::vector<NwiEntry> LinuxSystemProbe::networkEntries() {
    const std::vector<DefaultRoute> routes =
        defaultRoutesFromProcRoute(readFile(QStringLiteral("proc/net/route")));
    const bool dns = hasNameServer(readFile(QStringLiteral("etc/resolv.conf")));
    const std::vector<NetInterface> all = interfaces();
    std::vector<NwiEntry> entries;
    QSet<QString> seen;
    for (const DefaultRoute& route : routes) {
        // One interface may hold several default routes; its best one has been handled already.
        if (seen.contains(route.iface)) continue;
        seen.insert(route.iface);
        for (const NetInterface& iface : all) {
            if (iface.name != route.iface || !iface.up) continue;
            for (const NetAddressEntry& entry : iface.entries) {
                if (entry.ip.protocol() != QAbstractSocket::IPv4Protocol) continue;
                // The primary (first) service carries the DNS configuration.
                entries.push_back(NwiEntry{iface.name, entry.ip.toString(), dns && entries.empty()});
                break;
            }
        }
    }
    return entries;
}

// The argument list must match exactly for a local answer. Those branches write through output
// unchecked, so it must not be null, and they ignore timeoutMs because no process is started. They
// return true even with empty output, for instance when there is no default route: the query ran
// and had nothing to print.
bool LinuxSystemProbe::runTool(const QString& tool, const QStringList& args, int timeoutMs,
                               QByteArray* output) {
    if (tool == QLatin1String("scutil") && args == QStringList{QStringLiteral("--nwi")}) {
        *output = formatNetworkInfo(networkEntries());
        return true;
    }
    if (tool == QLatin1String("route") &&
        args == QStringList{QStringLiteral("-n"), QStringLiteral("get"), QStringLiteral("default")}) {
        const std::vector<DefaultRoute> routes =
            defaultRoutesFromProcRoute(readFile(QStringLiteral("proc/net/route")));
        if (routes.empty()) {
            *output = formatRouteGet(nullptr, 0);
            return true;
        }
        bool ok = false;
        int mtu =
            readFile(QStringLiteral("sys/class/net/%1/mtu").arg(routes.front().iface)).trimmed().toInt(&ok);
        if (!ok || mtu <= 0) mtu = KDefaultMtu;
        *output = formatRouteGet(&routes.front(), mtu);
        return true;
    }
    if (tool == QLatin1String("system_profiler") &&
        args == QStringList{QStringLiteral("SPHardwareDataType")}) {
        *output = formatHardwareOverview(machineFacts());
        return true;
    }
    if (tool == QLatin1String("sysctl") &&
        args == QStringList{QStringLiteral("-n"), QStringLiteral("hw.model")}) {
        const QString model = machineFacts().modelIdentifier;
        *output = model.isEmpty() ? QByteArray() : (model + QLatin1Char('\n')).toUtf8();
        return true;
    }
    return SystemProbe::runTool(tool, args, timeoutMs, output);
}

// Empty when the file is missing or sets no pretty name.
QString LinuxSystemProbe::computerName() {
    return prettyHostName(readFile(QStringLiteral("etc/machine-info")));
}

std::shared_ptr<SystemProbe> makePlatformSystemProbe() {
    return std::make_shared<LinuxSystemProbe>();
}

}  // namespace Tavro
