#pragma once
// The Mac's LAN address and the identity facts that the beacon and
// the USB accessory identity announce. Every function may run system tools
// through a SystemProbe and wait for them on the calling thread, so none of
// them belongs on the engine's main thread on a repeating path (the beacon
// runs them on its own worker). Callable from any thread.

#include <QByteArray>
#include <QString>

#include <vector>

namespace Tavro {

class SystemProbe;
struct NetAddressEntry;
struct NetInterface;

// Time-outs of the system tools, in milliseconds.
constexpr int KNetworkInfoTimeoutMs = 3000;  // scutil --nwi
constexpr int KRouteTimeoutMs = 3000;        // route -n get default
constexpr int KProfilerTimeoutMs = 2000;     // system_profiler SPHardwareDataType
constexpr int KSysctlTimeoutMs = 1000;       // sysctl -n hw.model

// The IPv4 address of the Mac on its primary network as dotted text, or empty:
// network information, then the default gateway's route, then the route to a
// public address, then the best scored interface address.
QString detectLanIP();
QString detectLanIP(SystemProbe& probe);

// The local IPv4 address the system would use to reach the dotted IPv4
// address; empty on any failure and for 127.0.0.1 and 0.0.0.0. Sends nothing.
QString probeRoutedIP(const char* dotted);

// Parsers of the tools' standard output (UTF-8). Empty when nothing usable.
// scutil --nwi: the address of the first IPv4 interface whose flags name DNS.
QString lanIPFromNetworkInfo(const QByteArray& output);
// route -n get default: the first IPv4 gateway that carries no scope or colon.
QString gatewayFromRoute(const QByteArray& output);
// system_profiler SPHardwareDataType: the text after the first "Model Name:".
QString modelNameFromHardware(const QByteArray& output);
// sysctl -n hw.model identifier to the model family; "Mac" for an empty one.
QString kindFromModelIdentifier(const QString& identifier);

// The address fallback: score of one IPv4 entry of an interface, and the
// highest-scoring candidate over the usable interfaces (first one on a tie).
int fallbackScore(const NetInterface& iface, const NetAddressEntry& entry);
QString scoredFallbackIP(const std::vector<NetInterface>& interfaces);

// Beacon::localName() and Beacon::detectComputerKind() over a given probe.
QString localNameFrom(SystemProbe& probe);
QString computerKindFrom(SystemProbe& probe);

}  // namespace Tavro
