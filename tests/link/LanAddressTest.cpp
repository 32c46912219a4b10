// LAN address selection and computer identity from each tool's output, the
// address fallback, the Linux stand-in of the tools, and the routed-address
// probe inside a network namespace of the test's own.

#include "engine/link/LanAddress.h"
#include "engine/link/LinuxSystemProbe.h"
#include "engine/link/SystemProbe.h"
#include "tests/link/LanTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <thread>

namespace Tavro {
namespace {

using LanTest::FakeProbe;
using LanTest::fixture;

// These four strings are the keys under which the fake probe stores answers and records calls, so
// they must match the program and its arguments joined by single spaces.
const QString KNwi = QStringLiteral("scutil --nwi");
const QString KRoute = QStringLiteral("route -n get default");
const QString KProfiler = QStringLiteral("system_profiler SPHardwareDataType");
const QString KSysctl = QStringLiteral("sysctl -n hw.model");

// Builds an interface that the fallback can use; tests then switch off single flags. The broadcast
// address stays null because address selection is judged here by address, prefix and flags.
NetInterface makeInterface(const char* name, const char* ip, int prefix, bool pointToPoint = false) {
    NetInterface ni;
    ni.name = QString::fromLatin1(name);
    ni.up = ni.running = ni.canBroadcast = true;
    ni.pointToPoint = pointToPoint;
    ni.entries.push_back(NetAddressEntry{QHostAddress(QString::fromLatin1(ip)), QHostAddress(), prefix});
    return ni;
}

// ---- scutil --nwi ------------------------------------------------------------

struct TextCase {
    // The beacon tests define another TextCase with different fields. The unnamed namespaces keep
    // the two types apart when both are linked into one program.
    const char* name;
    const char* fixtureFile;  // or null to use text
    const char* text;
    const char* expected;
};

std::ostream& operator<<(std::ostream& os, const TextCase& c) {
    return os << c.name;
}

// The inline text is read as a C string, so it ends at the first zero byte, and it must not be
// null when no fixture is named.
QByteArray caseInput(const TextCase& c) {
    return c.fixtureFile ? fixture(c.fixtureFile) : QByteArray(c.text);
}

const TextCase KNwiCases[] = {
    {"En0WithDns", "scutil-nwi-en0.txt", nullptr, "192.168.1.23"},
    {"DnsOnSecondInterface", "scutil-nwi-dns-second.txt", nullptr, "10.0.1.7"},
    {"ZeroAddressSkipped", "scutil-nwi-zero-address.txt", nullptr, "192.168.50.4"},
    {"NoIPv4States", "scutil-nwi-none.txt", nullptr, ""},
    {"LoopbackSkipped", nullptr,
     "IPv4 network interface information\n lo0 : flags : 0x5 (IPv4,DNS)\n address : 127.0.0.1\n"
     " en0 : flags : 0x5 (IPv4,DNS)\n address : 10.2.3.4\n REACH : flags 0x2\n",
     "10.2.3.4"},
    {"OnlyIPv6Part", nullptr,
     "IPv6 network interface information\n en0 : flags : 0x6 (IPv6,DNS)\n address : 10.9.9.9\n", ""},
    {"IPv6PartEndsScan", nullptr,
     "IPv4 network interface information\n en0 : flags : 0x1 (IPv4)\n address : 10.0.0.3\n"
     "IPv6 network interface information\n en0 : flags : 0x6 (IPv6,DNS)\n address : 10.9.9.9\n",
     ""},
    {"ReachEndsScan", nullptr,
     "IPv4 network interface information\n en0 : flags : 0x1 (IPv4)\n address : 10.0.0.3\n"
     "   REACH : flags 0x00000002 (Reachable)\n en1 : flags : 0x5 (IPv4,DNS)\n address : 10.0.0.4\n",
     ""},
    {"LowerCaseReachIsNotTheEnd", nullptr,
     "IPv4 network interface information\n en0 : flags : 0x5 (IPv4,DNS)\n reach : 0x2\n address : 10.0.0.5\n",
     "10.0.0.5"},
    {"AddressBeforeIPv4Part", nullptr, "en0 : flags : 0x5 (IPv4,DNS)\n address : 10.0.0.6\n", ""},
    {"FlagsCaseSensitive", nullptr,
     "IPv4 network interface information\n en0 : flags : 0x5 (IPv4,dns)\n address : 10.0.0.7\n", ""},
    {"EmptyAddressThenNext", nullptr,
     "IPv4 network interface information\n en0 : flags : 0x5 (IPv4,DNS)\n address :   \n"
     " en1 : flags : 0x5 (IPv4,DNS)\n address : 10.0.0.8\n",
     "10.0.0.8"},
    {"CarriageReturns", nullptr,
     "IPv4 network interface information\r\n en0 : flags : 0x5 (IPv4,DNS)\r\n address : 10.0.0.9\r\n",
     "10.0.0.9"},
    {"Garbage", nullptr, "\x01\xff\xfe garbage : flags DNS\naddress\n::::\n", ""},
    {"Empty", nullptr, "", ""},
};

class NetworkInfo : public ::testing::TestWithParam<TextCase> {};

// Finding nothing is reported as an empty string, whether the input is empty, garbage or well
// formed without a match.
TEST_P(NetworkInfo, TakesFirstDnsInterfaceAddressOfIPv4Part) {
    EXPECT_EQ(lanIPFromNetworkInfo(caseInput(GetParam())).toStdString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Outputs, NetworkInfo, ::testing::ValuesIn(KNwiCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- route -n get default -----------------------------------------------------

const TextCase KRouteCases[] = {
    {"Gateway", "route-get-default.txt", nullptr, "192.168.1.1"},
    {"InterfaceRouteHasNoGateway", "route-get-default-vpn.txt", nullptr, ""},
    {"ScopedIPv6Gateway", "route-get-default-inet6.txt", nullptr, ""},
    {"ScopedThenIPv4", nullptr, "    gateway: fe80::1%en0\n    gateway: 10.0.0.1\n", "10.0.0.1"},
    {"EmptyThenIPv4", nullptr, "gateway:\n gateway:   \ngateway: 10.0.0.2\n", "10.0.0.2"},
    {"PlainIPv6Skipped", nullptr, "gateway: 2001:db8::1\n", ""},
    {"Garbage", nullptr, "route: writing to routing socket: not in table\n\xff\xfe\n", ""},
    {"Empty", nullptr, "", ""},
};

class RouteGateway : public ::testing::TestWithParam<TextCase> {};

TEST_P(RouteGateway, TakesFirstUnscopedIPv4Gateway) {
    EXPECT_EQ(gatewayFromRoute(caseInput(GetParam())).toStdString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Outputs, RouteGateway, ::testing::ValuesIn(KRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- detectLanIP: the order of the four methods -------------------------------

TEST(DetectLanIP, NetworkInfoAnswerSkipsTheRouteTool) {
    // Each method is given a different address, so the result alone tells which of them answered.
    FakeProbe probe;
    probe.setTool(KNwi, fixture("scutil-nwi-en0.txt"));
    probe.setTool(KRoute, fixture("route-get-default.txt"));
    probe.setRoute("8.8.8.8", QStringLiteral("10.0.0.99"));
    EXPECT_EQ(detectLanIP(probe).toStdString(), "192.168.1.23");
    EXPECT_EQ(probe.calls(), std::vector<QString>{KNwi});
    EXPECT_TRUE(probe.routeQueries().empty());
}

TEST(DetectLanIP, MissingNetworkInfoUsesGatewayRoute) {
    FakeProbe probe;  // scutil cannot be started
    probe.setTool(KRoute, fixture("route-get-default.txt"));
    probe.setRoute("192.168.1.1", QStringLiteral("192.168.1.40"));
    probe.setRoute("8.8.8.8", QStringLiteral("10.0.0.99"));
    EXPECT_EQ(detectLanIP(probe).toStdString(), "192.168.1.40");
    EXPECT_EQ(probe.calls(), (std::vector<QString>{KNwi, KRoute}));
    // Once the route to the gateway gives an address, the public one is not asked for.
    EXPECT_EQ(probe.routeQueries(), std::vector<QByteArray>{"192.168.1.1"});
}

TEST(DetectLanIP, TimedOutToolsAndScopedGatewayFallToPublicRoute) {
    FakeProbe probe;
    probe.setToolTimesOut(KNwi);
    probe.setTool(KNwi, fixture("scutil-nwi-en0.txt"));  // would answer, but never ends in time
    // Its only gateway is a scoped IPv6 address and is rejected, so the route queries below
    // contain no gateway, just 8.8.8.8.
    probe.setTool(KRoute, fixture("route-get-default-inet6.txt"));
    probe.setRoute("8.8.8.8", QStringLiteral("10.0.0.99"));
    EXPECT_EQ(detectLanIP(probe).toStdString(), "10.0.0.99");
    EXPECT_EQ(probe.routeQueries(), std::vector<QByteArray>{"8.8.8.8"});
}

TEST(DetectLanIP, UnroutableGatewayFallsToPublicRoute) {
    FakeProbe probe;
    probe.setTool(KNwi, fixture("scutil-nwi-none.txt"));
    probe.setTool(KRoute, fixture("route-get-default.txt"));
    probe.setRoute("8.8.8.8", QStringLiteral("10.0.0.99"));
    EXPECT_EQ(detectLanIP(probe).toStdString(), "10.0.0.99");
    EXPECT_EQ(probe.routeQueries(), (std::vector<QByteArray>{"192.168.1.1", "8.8.8.8"}));
}

TEST(DetectLanIP, GarbageEverywhereFallsToScoredInterfaces) {
    FakeProbe probe;
    // The length is given because the text contains a zero byte, which would otherwise cut it to
    // two bytes: 3 bytes, a space and 7 letters make 11.
    probe.setTool(KNwi, QByteArray("\xff\xfe\x00 garbage", 11));
    probe.setTool(KRoute, "gateway: link#14\n");
    // The point-to-point interface comes first on purpose: taking the first address instead of the
    // best scored one would return 10.8.0.2.
    probe.setInterfaces(
        {makeInterface("utun3", "10.8.0.2", 24, true), makeInterface("en0", "192.168.1.23", 24)});
    EXPECT_EQ(detectLanIP(probe).toStdString(), "192.168.1.23");
}

// Both tools are missing, no route is registered and the only interface is the loopback, so all
// four methods fail.
TEST(DetectLanIP, NothingUsableGivesEmpty) {
    FakeProbe probe;
    NetInterface lo = makeInterface("lo0", "127.0.0.1", 8);
    lo.loopback = true;
    probe.setInterfaces({lo});
    EXPECT_TRUE(detectLanIP(probe).isEmpty());
}

// ---- scored fallback ---------------------------------------------------------

struct ScoreCase {
    const char* name;
    NetInterface iface;
    int score;
};

std::ostream& operator<<(std::ostream& os, const ScoreCase& c) {
    return os << c.name;
}

const ScoreCase KScoreCases[] = {
    {"En0", makeInterface("en0", "192.168.1.23", 24), 20},
    {"PointToPoint", makeInterface("utun3", "10.8.0.2", 24, true), -40},
    {"BridgeRouterAddress", makeInterface("bridge100", "192.168.2.1", 24), -80},
    {"OtherEnWideNetworkDotOne", makeInterface("en5", "10.0.0.1", 8), 10},
    {"DotOneNarrowPrefix", makeInterface("en0", "172.16.0.1", 30), -30},
    {"UnknownPrefix", makeInterface("awdl0", "10.1.1.1", -1), 0},
};

class FallbackScore : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(FallbackScore, ScoresInterfaceAddress) {
    const ScoreCase& c = GetParam();
    EXPECT_EQ(fallbackScore(c.iface, c.iface.entries.front()), c.score);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, FallbackScore, ::testing::ValuesIn(KScoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The unusable entries are named en0 and stand before the good en0 in the list. Ties go to the
// first found, so a filter that fails would let one of them win over 192.168.1.23.
TEST(ScoredFallback, HighestScoreWinsAndUnusableEntriesAreSkipped) {
    NetInterface down = makeInterface("en0", "10.0.0.50", 24);
    down.up = false;
    NetInterface notRunning = makeInterface("en0", "10.0.0.51", 24);
    notRunning.running = false;
    NetInterface loopback = makeInterface("en0", "10.0.0.52", 24);
    loopback.loopback = true;
    NetInterface linkLocal = makeInterface("en0", "169.254.3.4", 16);
    NetInterface v6 = makeInterface("en0", "2001:db8::5", 64);
    const std::vector<NetInterface> list = {makeInterface("utun3", "10.8.0.2", 24, true),
                                            makeInterface("bridge100", "192.168.2.1", 24),
                                            down,
                                            notRunning,
                                            loopback,
                                            linkLocal,
                                            v6,
                                            makeInterface("en5", "10.0.0.1", 8),
                                            makeInterface("en0", "192.168.1.23", 24)};
    EXPECT_EQ(scoredFallbackIP(list).toStdString(), "192.168.1.23");
    // With nothing usable the result is empty; an unusable entry is not taken as a last resort.
    EXPECT_TRUE(scoredFallbackIP({down, notRunning, loopback, linkLocal, v6}).isEmpty());
    // Equal best scores: the first found wins; a worse first one does not.
    EXPECT_EQ(
        scoredFallbackIP({makeInterface("awdl0", "10.1.1.7", 24), makeInterface("llw0", "10.1.1.8", 24)})
            .toStdString(),
        "10.1.1.7");
    // The point-to-point interface is found first, but its lower score loses to the plain one
    // after it.
    EXPECT_EQ(scoredFallbackIP(
                  {makeInterface("utun1", "10.1.1.7", 24, true), makeInterface("llw0", "10.1.1.8", 24)})
                  .toStdString(),
              "10.1.1.8");
}

// ---- names -------------------------------------------------------------------

struct NameCase {
    const char* name;
    const char* computer;
    const char* host;
    const char* expected;
};

std::ostream& operator<<(std::ostream& os, const NameCase& c) {
    return os << c.name;
}

// Colons must go because they separate the fields of the beacon's announcement. A host name is
// used only if the computer name is blank; it is cut at its first dot and its dashes become
// spaces, so host-a.example.com gives "host a". A dot in first place does not cut, as nothing
// would be left.
const NameCase KNameCases[] = {
    {"ComputerName", "Studio", "ignored.local", "Studio"},
    {"ComputerNameTrimmed", "  Studio Mac \n", "ignored", "Studio Mac"},
    {"HostNameWithDomain", "", "my-mac.local", "my mac"},
    {"ColonInComputerName", "Bob:s Mac", "ignored", "Bob s Mac"},
    {"BlankComputerName", "   ", "host-a.example.com", "host a"},
    {"LeadingDotNotCut", "", ".hidden-box", ".hidden box"},
    {"ColonAndDashInHost", "", "a:b-c", "a b c"},
    {"PercentKept", "Mac %1 of %2", "x", "Mac %1 of %2"},
};

class LocalName : public ::testing::TestWithParam<NameCase> {};

TEST_P(LocalName, IsShortAndColonFree) {
    const NameCase& c = GetParam();
    FakeProbe probe;
    probe.setNames(QString::fromUtf8(c.computer), QString::fromUtf8(c.host));
    EXPECT_EQ(localNameFrom(probe).toStdString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Names, LocalName, ::testing::ValuesIn(KNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- computer kind -----------------------------------------------------------

struct ModelCase {
    const char* identifier;
    const char* kind;
};

// The order matters because identifiers share beginnings: MacBookPro18,3 also starts with MacBook
// and with Mac, and iMacPro1,1 with iMac, so longer names have to be tried first. Matching is
// case-sensitive, an unknown identifier is returned unchanged, and an empty one becomes Mac.
TEST(ComputerKind, ModelIdentifierTableInOrder) {
    const ModelCase cases[] = {
        {"MacBookPro18,3", "MacBook Pro"},
        {"MacBookAir10,1", "MacBook Air"},
        {"MacBook10,1", "MacBook"},
        {"Macmini9,1", "Mac mini"},
        {"MacPro7,1", "Mac Pro"},
        {"iMacPro1,1", "iMac Pro"},
        {"iMac21,1", "iMac"},
        {"Xserve3,1", "Xserve"},
        {"Mac14,3", "Mac"},
        {"VirtualMac2,1", "VirtualMac2,1"},
        {"macbookpro1,1", "macbookpro1,1"},
        {"", "Mac"},
    };
    for (const ModelCase& c : cases)
        EXPECT_EQ(kindFromModelIdentifier(QString::fromLatin1(c.identifier)).toStdString(), c.kind)
            << c.identifier;
}

TEST(ComputerKind, ModelNameFromProfilerWithoutSysctl) {
    FakeProbe probe;
    probe.setTool(KProfiler, fixture("system-profiler-macmini.txt"));
    // A different model than the profiler reports, so asking sysctl by mistake would show in the
    // result as well as in the call list.
    probe.setTool(KSysctl, "MacBookPro18,3\n");
    EXPECT_EQ(computerKindFrom(probe).toStdString(), "Mac mini");
    EXPECT_EQ(probe.calls(), std::vector<QString>{KProfiler});
    EXPECT_EQ(modelNameFromHardware(fixture("system-profiler-macbookpro.txt")).toStdString(), "MacBook Pro");
}

TEST(ComputerKind, FallsToSysctlWhenProfilerFailsOrHasNoModelName) {
    struct Case {
        const char* name;
        // A timeout outweighs any text given: in the second case the profiler would say iMac, but
        // the answer must come from sysctl.
        bool profilerTimesOut;
        const char* profiler;  // null: cannot be started
        const char* sysctl;    // null: cannot be started
        const char* kind;
    };
    // The sysctl text is trimmed before the lookup, so "  Macmini8,1 \n" becomes Mac mini, and a
    // lone line feed counts as an empty identifier, which gives Mac.
    const Case cases[] = {
        {"ProfilerMissing", false, nullptr, "MacBookPro18,3\n", "MacBook Pro"},
        {"ProfilerTimesOut", true, "Model Name: iMac\n", "Mac14,3\n", "Mac"},
        {"NoModelNameLine", false, "Hardware:\n  Model Identifier: Macmini8,1\n", "  Macmini8,1 \n",
         "Mac mini"},
        {"GarbageProfiler", false, "\xff\xfe\x01Model Nam", "VirtualMac2,1\n", "VirtualMac2,1"},
        {"BothMissing", false, nullptr, nullptr, "Mac"},
        {"EmptySysctl", false, "", "\n", "Mac"},
    };
    for (const Case& c : cases) {
        // A fresh probe for each case keeps one case's tools and timeouts from leaking into the
        // next.
        FakeProbe probe;
        if (c.profiler) probe.setTool(KProfiler, c.profiler);
        if (c.profilerTimesOut) probe.setToolTimesOut(KProfiler);
        if (c.sysctl) probe.setTool(KSysctl, c.sysctl);
        EXPECT_EQ(computerKindFrom(probe).toStdString(), c.kind) << c.name;
    }
}

// ---- the real tool runner ----------------------------------------------------

class ProcessProbe : public SystemProbe {
public:
    // The name is all this class overrides, so the runTool under test is SystemProbe's own,
    // running real processes.
    QString computerName() override { return QString(); }
};

TEST(ToolRunner, ReportsOutputMissingToolsAndTimeOuts) {
    LanTest::ensureApp();
    ProcessProbe probe;
    // Filled beforehand to show that a failed run empties the output instead of leaving the
    // previous tool's text in it.
    QByteArray out = "stale";
    EXPECT_FALSE(probe.runTool(QStringLiteral("/nonexistent/tavro-tool"), {}, 1000, &out));
    EXPECT_TRUE(out.isEmpty());

    // An exit status other than 0 still counts as having ended.
    ASSERT_TRUE(probe.runTool(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), QStringLiteral("printf 'a b'; echo err >&2; exit 3")},
                              3000, &out));
    // Only standard output is collected; the "err" written to standard error does not appear.
    EXPECT_EQ(out, QByteArray("a b"));

    QElapsedTimer clock;
    clock.start();
    // With exec, sleep replaces the shell, so there is a single process to end and no child left
    // holding the output pipe open for 20 seconds.
    out = "stale";
    EXPECT_FALSE(probe.runTool(QStringLiteral("/bin/sh"),
                               {QStringLiteral("-c"), QStringLiteral("printf early; exec sleep 20")}, 200,
                               &out));
    // The text printed before the timeout is discarded, so callers never parse half an answer.
    EXPECT_TRUE(out.isEmpty());
    // Far above the 200 ms limit to allow for a slow machine, yet well below the 20 seconds the
    // command would take.
    EXPECT_LT(clock.elapsed(), 3000);

    // The beacon runs tools on a plain thread of its own, without an event loop.
    bool ran = false;
    std::thread worker([&] {
        ran = probe.runTool(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf ok")},
                            3000, &out);
    });
    // The worker writes ran and out without a lock; joining first is what makes reading them here
    // correct.
    worker.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(out, QByteArray("ok"));
}

// ---- the Linux stand-in -------------------------------------------------------

TEST(LinuxStandIn, DefaultRoutesFromProcRouteByMetric) {
    const std::vector<DefaultRoute> routes = defaultRoutesFromProcRoute(fixture("proc-net-route.txt"));
    // Two default routes come back with the preferred one first, so eth0's gateway is the one a
    // caller gets by taking the front.
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].iface.toStdString(), "eth0");
    EXPECT_EQ(QHostAddress(routes[0].gateway).toString().toStdString(), "192.168.1.1");
    EXPECT_EQ(routes[1].iface.toStdString(), "wlan0");
    EXPECT_EQ(QHostAddress(routes[1].gateway).toString().toStdString(), "192.168.50.1");
    EXPECT_TRUE(defaultRoutesFromProcRoute("Iface\tDestination\n\xff garbage line\n").empty());
}

// A stand-in over a temporary root folder, with its interface list chosen by the test.
class FakeRootProbe : public LinuxSystemProbe {
public:
    FakeRootProbe(const QString& root, std::vector<NetInterface> list)
        : LinuxSystemProbe(root), mList(std::move(list)) {}
    std::vector<NetInterface> interfaces() override { return mList; }
    // Answers for the fixture's gateway alone and records each query, so a test can tell whether
    // an address came from a tool's text or from a route lookup.
    QString routedAddress(const QByteArray& dotted) override {
        mQueries.push_back(dotted);
        return dotted == "192.168.1.1" ? QStringLiteral("192.168.1.23") : QString();
    }
    std::vector<QByteArray> mQueries;

private:
    std::vector<NetInterface> mList;
};

class LinuxStandInRoot : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mDir.isValid()); }
    // The file closes when this function returns, so its contents are on disk before the probe
    // looks. A failed assertion in here ends only this function, not the calling test.
    void put(const QString& relative, const QByteArray& text) {
        const QString path = mDir.path() + QLatin1Char('/') + relative;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // GoogleTest builds a new fixture object for every test, so each starts with an empty folder
    // that is removed afterwards.
    QTemporaryDir mDir;
};

TEST_F(LinuxStandInRoot, AnswersMacToolsInTheirOwnFormats) {
    put(QStringLiteral("proc/net/route"), fixture("proc-net-route.txt"));
    // The name server is what earns an interface its DNS flag; without it the network information
    // names no usable address, as the next test shows.
    put(QStringLiteral("etc/resolv.conf"), "# generated\nsearch lan\nnameserver 192.168.1.1\n");
    put(QStringLiteral("etc/machine-info"), "PRETTY_HOSTNAME=\"Studio: Desk\"\nCHASSIS=desktop\n");
    put(QStringLiteral("sys/class/dmi/id/product_name"), "MacBookPro16,1\n");
    put(QStringLiteral("sys/class/net/eth0/mtu"), "9000\n");
    put(QStringLiteral("proc/cpuinfo"),
        "processor\t: 0\nmodel name\t: AMD EPYC\n\nprocessor\t: 1\nmodel name\t: AMD EPYC\n");
    put(QStringLiteral("proc/meminfo"), "MemTotal:       16318480 kB\nMemFree: 1 kB\n");
    NetInterface eth0 = makeInterface("eth0", "192.168.1.23", 24);
    eth0.entries.insert(eth0.entries.begin(),
                        NetAddressEntry{QHostAddress(QStringLiteral("fe80::1")), QHostAddress(), 64});
    // wlan0 is listed first, but the output must name eth0 first, following the routes' order and
    // not this list's.
    FakeRootProbe probe(mDir.path(), {makeInterface("wlan0", "192.168.50.7", 24), eth0});

    QByteArray out;
    ASSERT_TRUE(probe.runTool(KNwi.section(' ', 0, 0), {QStringLiteral("--nwi")}, 3000, &out));
    EXPECT_EQ(lanIPFromNetworkInfo(out).toStdString(), "192.168.1.23");
    EXPECT_TRUE(out.contains("Network interfaces: eth0 wlan0")) << out.toStdString();
    ASSERT_TRUE(probe.runTool(QStringLiteral("route"),
                              {QStringLiteral("-n"), QStringLiteral("get"), QStringLiteral("default")}, 3000,
                              &out));
    EXPECT_EQ(gatewayFromRoute(out).toStdString(), "192.168.1.1");
    EXPECT_TRUE(out.contains("  interface: eth0\n")) << out.toStdString();
    EXPECT_TRUE(out.contains(" 9000 ")) << out.toStdString();
    ASSERT_TRUE(
        probe.runTool(QStringLiteral("system_profiler"), {QStringLiteral("SPHardwareDataType")}, 2000, &out));
    EXPECT_TRUE(out.contains("      Model Identifier: MacBookPro16,1\n")) << out.toStdString();
    // Counted from the two processor entries in cpuinfo.
    EXPECT_TRUE(out.contains("      Total Number of Cores: 2\n")) << out.toStdString();
    // 16318480 kB divided by 1024 twice is about 15.56, shown rounded to 16.
    EXPECT_TRUE(out.contains("      Memory: 16 GB\n")) << out.toStdString();

    EXPECT_EQ(detectLanIP(probe).toStdString(), "192.168.1.23");
    // The network information was enough, so no route lookup took place.
    EXPECT_TRUE(probe.mQueries.empty());
    EXPECT_EQ(computerKindFrom(probe).toStdString(), "MacBook Pro");
    // The colon of "Studio: Desk" becomes a space next to the one already there, hence two spaces.
    EXPECT_EQ(localNameFrom(probe).toStdString(), "Studio  Desk");
}

TEST_F(LinuxStandInRoot, WithoutNameServerOrMachineFactsFallsBack) {
    put(QStringLiteral("proc/net/route"), fixture("proc-net-route.txt"));
    FakeRootProbe probe(mDir.path(), {makeInterface("eth0", "192.168.1.23", 24)});
    // No DNS flag: network information gives nothing, the gateway route answers.
    EXPECT_EQ(detectLanIP(probe).toStdString(), "192.168.1.23");
    EXPECT_EQ(probe.mQueries, std::vector<QByteArray>{"192.168.1.1"});
    EXPECT_EQ(computerKindFrom(probe).toStdString(), "Mac");
    EXPECT_TRUE(probe.computerName().isEmpty());

    // Written after the same probe has already answered, so the file must be read anew for each
    // request. The value itself holds a colon, which turns into a space just as in names, leaving
    // two spaces before Rev.
    put(QStringLiteral("proc/cpuinfo"), "processor\t: 0\nModel\t\t: Raspberry Pi 4 Model B: Rev 1.4\n");
    EXPECT_EQ(computerKindFrom(probe).toStdString(), "Raspberry Pi 4 Model B  Rev 1.4");
}

TEST_F(LinuxStandInRoot, NoDefaultRouteGivesEmptyRouteOutput) {
    // Just the header line, so the table exists but holds no routes.
    put(QStringLiteral("proc/net/route"), "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n");
    FakeRootProbe probe(mDir.path(), {});
    QByteArray out = "stale";
    // Having no route is not a failure of the tool: it counts as having run, and its empty output
    // replaces the stale text.
    ASSERT_TRUE(probe.runTool(QStringLiteral("route"),
                              {QStringLiteral("-n"), QStringLiteral("get"), QStringLiteral("default")}, 3000,
                              &out));
    EXPECT_TRUE(out.isEmpty());
    ASSERT_TRUE(probe.runTool(QStringLiteral("scutil"), {QStringLiteral("--nwi")}, 3000, &out));
    EXPECT_EQ(out, fixture("scutil-nwi-none.txt"));
    EXPECT_TRUE(detectLanIP(probe).isEmpty());
}

// ---- inside a network namespace of the test's own -------------------------------

bool runIp(const char* args) {
    // The arguments are pasted into a shell command unquoted, so pass only fixed text. Output is
    // dropped, and success means exit status 0.
    const std::string command = std::string("ip ") + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TEST(RoutedAddress, ProbesRoutesWithoutSending) {
    // The test adds interfaces and a default route, which must not touch the machine's own network
    // setup.
    TAVRO_IN_OWN_NETNS();
    if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ip tool is not installed";
    EXPECT_TRUE(probeRoutedIP("8.8.8.8").isEmpty()) << "no route yet";
    // Loopback, the zero address, malformed text and null all give an empty result, so callers
    // need no check of their own before asking.
    EXPECT_TRUE(probeRoutedIP("127.0.0.1").isEmpty());
    EXPECT_TRUE(probeRoutedIP("0.0.0.0").isEmpty());
    EXPECT_TRUE(probeRoutedIP("300.1.2.3").isEmpty());
    EXPECT_TRUE(probeRoutedIP("not an address").isEmpty());
    EXPECT_TRUE(probeRoutedIP(nullptr).isEmpty());

    ASSERT_TRUE(runIp("link add tv0 type veth peer name tv1"));
    ASSERT_TRUE(runIp("addr add 10.9.8.7/24 dev tv0"));
    ASSERT_TRUE(runIp("link set tv0 up"));
    // A veth end has a carrier only while its peer is up too.
    ASSERT_TRUE(runIp("link set tv1 up"));
    EXPECT_EQ(probeRoutedIP("10.9.8.1").toStdString(), "10.9.8.7");
    EXPECT_TRUE(probeRoutedIP("8.8.8.8").isEmpty());
    ASSERT_TRUE(runIp("route add default via 10.9.8.1 dev tv0"));
    EXPECT_EQ(probeRoutedIP("8.8.8.8").toStdString(), "10.9.8.7");

    // The stand-in on the real (namespaced) system finds the same address.
    LinuxSystemProbe probe;
    EXPECT_EQ(detectLanIP(probe).toStdString(), "10.9.8.7");
}

}  // namespace
}  // namespace Tavro
