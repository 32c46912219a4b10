#pragma once
// The seam between the LAN address and identity code and the system it asks:
// system tools with their standard output, the network interface list, the
// routed local address and the machine's names. The macOS build answers from
// the real tools and the system configuration store; the Linux build answers
// the same questions from Linux facts in the tools' own output formats; tests
// put in a fake with fixed answers.
//
// Threads: a probe is called from any thread (the beacon's address worker and
// the main thread at once), so implementations keep no unguarded mutable state.

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace Tavro {

// One address entry of a network interface.
struct NetAddressEntry {
    QHostAddress ip;
    QHostAddress broadcast;  // null when the entry has none
    int prefixLength = -1;   // -1 when unknown
};

// One network interface with the flags the address code looks at.
struct NetInterface {
    QString name;
    bool up = false;
    bool running = false;
    bool loopback = false;
    bool pointToPoint = false;
    bool canBroadcast = false;
    std::vector<NetAddressEntry> entries;
};

class SystemProbe {
public:
    virtual ~SystemProbe() = default;

    // Runs the system tool `tool` with `args` and waits up to timeoutMs for it
    // to end. True with its standard output (standard error is discarded) when
    // it ended in time, whatever its exit status; false when it could not be
    // started or was still running, in which case it is killed and *output is
    // left empty. The default runs the real program.
    virtual bool runTool(const QString& tool, const QStringList& args, int timeoutMs, QByteArray* output);

    // Every network interface in the order the system lists them. The default
    // asks Qt's interface list.
    virtual std::vector<NetInterface> interfaces();

    // The local IPv4 address the system would use to reach `dotted`; empty on
    // any failure and for 127.0.0.1 and 0.0.0.0. The default connects a UDP
    // socket (no packet leaves) and reads its local address.
    virtual QString routedAddress(const QByteArray& dotted);

    // The user-visible computer name; empty when there is none.
    virtual QString computerName() = 0;

    // The local host name, possibly with a domain (my-mac.local). The default
    // asks Qt.
    virtual QString localHostName();
};

// The probe the process uses: the platform's own unless a test replaced it.
std::shared_ptr<SystemProbe> systemProbe();

// Replaces the process probe and returns the previous one; null puts the
// platform's own probe back. Meant for tests and start-up, before any beacon.
std::shared_ptr<SystemProbe> setSystemProbe(std::shared_ptr<SystemProbe> probe);

// The platform's own probe, made once per call (defined by the platform file).
std::shared_ptr<SystemProbe> makePlatformSystemProbe();

}  // namespace Tavro
