#pragma once
// The Linux stand-in of the macOS system the LAN address and identity code
// asks. It answers the four macOS tools in their own output formats, built
// from Linux facts, so that the same parsers run on both systems:
//   scutil --nwi                       default routes (/proc/net/route), the
//                                      interfaces' addresses, DNS from resolv.conf
//   route -n get default               the lowest-metric default route
//   system_profiler SPHardwareDataType DMI product name, /proc/cpuinfo, /proc/meminfo
//   sysctl -n hw.model                 DMI product name, else the cpuinfo "Model"
// Linux has no marketing model name, so the hardware overview carries no
// "Model Name" line and the kind comes from the model identifier. The
// computer name is the pretty host name of /etc/machine-info. Other tools run
// for real. Every file is read under a root folder, "/" outside tests.
// Callable from any thread; holds no mutable state.

#include "engine/link/SystemProbe.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace Tavro {

// One default route of /proc/net/route.
struct DefaultRoute {
    QString iface;
    uint32_t gateway = 0;  // IPv4 in host order; 0 without a gateway
    bool hasGateway = false;
    int metric = 0;
};

// One line of the IPv4 part of the network information.
struct NwiEntry {
    QString name;
    QString address;
    bool dns = false;
};

// What the hardware overview and hw.model report.
struct MachineFacts {
    QString modelIdentifier;  // never contains a colon
    QString processorName;
    int cores = 0;
    int64_t memoryBytes = 0;
};

// Up default routes, lowest metric first (table order among equals).
std::vector<DefaultRoute> defaultRoutesFromProcRoute(const QByteArray& text);
// The outputs of scutil --nwi, route -n get default (empty without a route)
// and system_profiler SPHardwareDataType.
QByteArray formatNetworkInfo(const std::vector<NwiEntry>& entries);
QByteArray formatRouteGet(const DefaultRoute* route, int mtu);
QByteArray formatHardwareOverview(const MachineFacts& facts);
// PRETTY_HOSTNAME of /etc/machine-info, unquoted; empty when absent.
QString prettyHostName(const QByteArray& machineInfo);
// Whether resolv.conf names at least one name server.
bool hasNameServer(const QByteArray& resolvConf);

class LinuxSystemProbe : public SystemProbe {
public:
    explicit LinuxSystemProbe(QString root = QStringLiteral("/"));

    bool runTool(const QString& tool, const QStringList& args, int timeoutMs, QByteArray* output) override;
    QString computerName() override;

    // The facts read under the root folder.
    MachineFacts machineFacts() const;
    std::vector<NwiEntry> networkEntries();

private:
    QByteArray readFile(const QString& relativePath) const;

    QString mRoot;  // ends with "/"
};

}  // namespace Tavro
