// The LAN beacon: announcement text and targets, and its socket behaviour run
// only inside a network namespace of the test's own, with the interface list
// chosen by the test (the loopback's 127.255.255.255), so no datagram can
// reach a real interface.

#include "engine/link/Beacon.h"
#include "engine/link/LinuxSystemProbe.h"
#include "engine/link/SystemProbe.h"
#include "tests/link/LanTestSupport.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

namespace Tavro {
namespace {

using LanTest::ensureApp;
using LanTest::FakeProbe;
using LanTest::waitUntil;

// Keys both the canned answer and the call counts in the fake probe. The tests read the number of
// calls under this command line as the number of address detections the beacon has run.
const QString KNwi = QStringLiteral("scutil --nwi");
// Where the test's own datagrams go. It equals the one broadcast target World gives the beacon, so
// the listener, bound to every IPv4 address, hears both sides.
const QHostAddress KTestBroadcast(QStringLiteral("127.255.255.255"));

// ---- announcement text and targets --------------------------------------------

struct TextCase {
    // Becomes the test's name suffix, so it must be unique within the table and made of characters
    // GoogleTest accepts in a name.
    const char* name;
    const char* host;
    const char* ip;
    int port;
    const char* kind;
    // The exact bytes wanted. Host, ip and kind are decoded from UTF-8 first, so a non-ASCII name
    // makes the whole trip through QString and back.
    const char* expected;
};

// Lets GoogleTest print a failing parameter as its name instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const TextCase& c) {
    return os << c.name;
}

// The percent case guards against filling the text with chained QString::arg calls: a %1 or %2
// brought in by the host would then be taken for a placeholder by the next call.
const TextCase KTextCases[] = {
    {"Studio", "Studio", "192.168.1.20", 5901, "Mac mini", "TAVRO:2:Studio:192.168.1.20:5901:Mac mini:mac"},
    {"PercentDigitsKept", "Host%1of%2", "10.0.0.1", 5901, "Mac %3",
     "TAVRO:2:Host%1of%2:10.0.0.1:5901:Mac %3:mac"},
    {"Utf8Name", "Caf\xc3\xa9", "10.0.0.2", 6000, "iMac", "TAVRO:2:Caf\xc3\xa9:10.0.0.2:6000:iMac:mac"},
};

class AnnouncementText : public ::testing::TestWithParam<TextCase> {};

TEST_P(AnnouncementText, FillsSevenColonSeparatedFields) {
    const TextCase& c = GetParam();
    const QByteArray text = Beacon::announcement(QString::fromUtf8(c.host), QString::fromUtf8(c.ip), c.port,
                                                 QString::fromUtf8(c.kind));
    EXPECT_EQ(text.toStdString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Values, AnnouncementText, ::testing::ValuesIn(KTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The fields take 5 + 1 + 6 + 12 + 4 + 8 + 3 = 39 bytes, and the six colons between them make 45.
TEST(AnnouncementText, StudioExampleIs45Bytes) {
    EXPECT_EQ(Beacon::announcement(QStringLiteral("Studio"), QStringLiteral("192.168.1.20"), 5901,
                                   QStringLiteral("Mac mini"))
                  .size(),
              45);
}

// Builds an interface that passes every target rule, so a test can spoil one flag at a time. The
// entry's own address stays null; only its broadcast address is set.
NetInterface broadcastInterface(const char* name, const char* broadcast) {
    NetInterface ni;
    ni.name = QString::fromLatin1(name);
    ni.up = ni.running = ni.canBroadcast = true;
    ni.entries.push_back(NetAddressEntry{QHostAddress(), QHostAddress(QString::fromLatin1(broadcast)), 24});
    return ni;
}

// Each rejected interface differs from a good one in a single flag, so a rule that stops working
// shows up as one extra address in the result.
TEST(BroadcastTargets, OnlyIPv4BroadcastsOfUpBroadcastingNonLoopbackInterfaces) {
    NetInterface down = broadcastInterface("en1", "10.1.0.255");
    down.up = false;
    NetInterface noBroadcast = broadcastInterface("utun0", "10.2.0.255");
    noBroadcast.canBroadcast = false;
    NetInterface loopback = broadcastInterface("lo0", "127.255.255.255");
    loopback.loopback = true;
    NetInterface notRunning = broadcastInterface("en2", "10.3.0.255");  // running is not asked
    notRunning.running = false;
    NetInterface mixed = broadcastInterface("en0", "192.168.1.255");
    mixed.entries.push_back(NetAddressEntry{QHostAddress(QStringLiteral("fe80::1")), QHostAddress(), 64});
    mixed.entries.push_back(NetAddressEntry{QHostAddress(QStringLiteral("192.168.7.3")), QHostAddress(), 32});
    mixed.entries.push_back(NetAddressEntry{QHostAddress(), QHostAddress(QStringLiteral("ff02::1")), 64});
    mixed.entries.push_back(
        NetAddressEntry{QHostAddress(), QHostAddress(QStringLiteral("192.168.9.255")), 24});

    const std::vector<QHostAddress> targets =
        Beacon::broadcastTargets({down, noBroadcast, loopback, notRunning, mixed});
    // The vectors are compared in order: targets follow the interface list, then the entries
    // within each interface, so en2's address comes before both of en0's.
    const std::vector<QHostAddress> expected = {QHostAddress(QStringLiteral("10.3.0.255")),
                                                QHostAddress(QStringLiteral("192.168.1.255")),
                                                QHostAddress(QStringLiteral("192.168.9.255"))};
    EXPECT_EQ(targets, expected);
}

// ---- the beacon on the wire (inside the test's own namespace) --------------------

// The test's world inside its namespace: a fake probe answering the address
// and identity, and a listener on port 5899 that keeps every datagram.
struct World {
    // A World must exist before the test's Beacon, because the beacon already looks up its name,
    // kind and address through the system probe while it is being constructed.
    World() {
        ensureApp();
        // Without this a proxy configured for the application could apply to the sockets, and the
        // datagrams would not go straight to the loopback.
        listener.setProxy(QNetworkProxy::NoProxy);
        sender.setProxy(QNetworkProxy::NoProxy);
        probe->setNames(QStringLiteral("Studio"), QStringLiteral("ignored.local"));
        probe->setTool(QStringLiteral("system_profiler SPHardwareDataType"), "      Model Name: Mac mini\n");
        // The only broadcast target is the loopback's; its entry has no
        // address, so the address fallback never picks it.
        probe->setInterfaces({broadcastInterface("tvb0", "127.255.255.255")});
        setAddress(QStringLiteral("192.168.1.20"));
        setSystemProbe(probe);
        bindListener();
        // One readyRead can stand for several datagrams, and Qt does not repeat the signal while
        // one is left unread, so the handler reads until the queue is empty.
        QObject::connect(&listener, &QUdpSocket::readyRead, [this] {
            while (listener.hasPendingDatagrams()) {
                // pendingDatagramSize gives -1 when nothing is waiting; the clamp keeps that from
                // becoming a negative array size.
                QByteArray data(int(std::max<qint64>(0, listener.pendingDatagramSize())), '\0');
                listener.readDatagram(data.data(), data.size());
                received.push_back(data);
            }
        });
    }
    // Each test declares its Beacon after its World, so the beacon is destroyed first and the fake
    // probe is still installed during its destructor.
    ~World() { setSystemProbe(nullptr); }

    // Port 5899 must be shared, since the beacon binds it too. On Linux a broadcast datagram is
    // delivered to every socket sharing the port, so both get their own copy.
    void bindListener() {
        EXPECT_TRUE(listener.bind(QHostAddress::AnyIPv4, Beacon::KPort,
                                  QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
            << listener.errorString().toStdString();
    }
    // Takes effect at the next detection, or at one still held at the gate. An empty ip yields
    // network information without any interface, which makes detection fail.
    void setAddress(const QString& ip) {
        probe->setTool(KNwi, ip.isEmpty() ? formatNetworkInfo({})
                                          : formatNetworkInfo({NwiEntry{QStringLiteral("en0"), ip, true}}));
    }
    // The text is broadcast, so the listener records the same scans the beacon receives. Tests use
    // that record to know when a burst has arrived.
    void send(const QByteArray& text, int times = 1) {
        for (int i = 0; i < times; ++i)
            sender.writeDatagram(text, KTestBroadcast, Beacon::KPort);
    }
    // Picks out the beacon's datagrams by their prefix, because the listener also records the
    // test's own scans and markers.
    std::vector<QByteArray> announcements() const {
        std::vector<QByteArray> result;
        for (const QByteArray& d : received) {
            if (d.startsWith("TAVRO:2:")) result.push_back(d);
        }
        return result;
    }
    size_t count(const QByteArray& text) const {
        return size_t(std::count(received.begin(), received.end(), text));
    }
    // n is the total since the World was built, not the number still to come. A caller that wants
    // three more has to add three to the present count.
    bool waitForAnnouncements(size_t n, int timeoutMs = 5000) {
        return waitUntil([&] { return announcements().size() >= n; }, timeoutMs);
    }
    // Sends a marker from this thread and waits for it: whatever the beacon
    // sent before has arrived by then.
    bool flush() {
        // The running number makes every marker's text new, so a marker from an earlier flush
        // cannot satisfy the count below.
        const QByteArray marker = "marker-" + QByteArray::number(++markers);
        send(marker);
        return waitUntil([&] { return count(marker) == 1; });
    }

    // Shared with the system probe setting, so the test can change answers and read call counts
    // while the beacon is using it.
    std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
    QUdpSocket listener;
    QUdpSocket sender;
    // Holds everything in arrival order and is never cleared. It is filled from the event loop of
    // the test's thread, so it needs no lock, but it grows only while the test is waiting.
    std::vector<QByteArray> received;
    int markers = 0;
};

// Relies on the socket being a QObject child of the beacon; gives null if there is none.
QUdpSocket* socketOf(Beacon& beacon) {
    return beacon.findChild<QUdpSocket*>();
}
// Finds a timer by its object name, so renaming announceTimer or scanTimer in the beacon breaks
// these tests.
QTimer* timerOf(Beacon& beacon, const char* name) {
    return beacon.findChild<QTimer*>(QString::fromLatin1(name));
}

// True once the beacon has read every datagram its socket holds.
bool drained(Beacon& beacon) {
    // Needs a beacon that has a socket. An empty queue alone proves little, as the datagrams may
    // not have arrived yet, so callers also wait until the listener has counted them.
    return !socketOf(beacon)->hasPendingDatagrams();
}

// The announcement that follows from World's default answers and a beacon built with port 5901.
const QByteArray KStudio = "TAVRO:2:Studio:192.168.1.20:5901:Mac mini:mac";

TEST(BeaconWire, AnnouncesAtStartEveryTickAndAfterAnAddressChange) {
    TAVRO_IN_OWN_NETNS();
    World w;
    Beacon beacon(5901);
    EXPECT_EQ(beacon.hostname().toStdString(), "Studio");
    EXPECT_EQ(beacon.kind().toStdString(), "Mac mini");
    EXPECT_EQ(beacon.ip().toStdString(), "192.168.1.20");
    std::vector<QString> ips;
    std::vector<bool> supported;
    // Connected after construction, so the address found by the constructor is not in the list,
    // only later changes.
    QObject::connect(&beacon, &Beacon::ipChanged, [&](const QString& ip) { ips.push_back(ip); });
    QObject::connect(&beacon, &Beacon::supportedChanged, [&](bool s) { supported.push_back(s); });

    testing::internal::CaptureStdout();
    beacon.start();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[beacon] started on port 5899\n");
    ASSERT_TRUE(w.waitForAnnouncements(1));
    EXPECT_EQ(w.announcements().front(), KStudio);

    QTimer* timer = timerOf(beacon, "announceTimer");
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_FALSE(timer->isSingleShot());
    EXPECT_EQ(timer->interval(), Beacon::KIntervalMs);
    // Changing the interval of a running timer restarts it with the new value, so ticks come every
    // 20 ms and the test need not wait for the real interval.
    timer->setInterval(20);
    // One announcement from the start and at least three from ticks.
    ASSERT_TRUE(w.waitForAnnouncements(4));
    for (const QByteArray& a : w.announcements())
        EXPECT_EQ(a, KStudio);

    w.setAddress(QStringLiteral("192.168.1.21"));
    ASSERT_TRUE(waitUntil([&] { return !ips.empty(); }));
    // Counted after the signal, so the three further announcements waited for next arrive when the
    // beacon already knows the new address.
    const size_t seen = w.announcements().size();
    ASSERT_TRUE(w.waitForAnnouncements(seen + 3));
    // Several detections have returned the new address by now, yet the signal came once: it
    // reports a change, not each detection.
    EXPECT_EQ(ips, std::vector<QString>{QStringLiteral("192.168.1.21")});
    EXPECT_EQ(beacon.ip().toStdString(), "192.168.1.21");
    // Old announcements, then only new ones: the first after the change carries it.
    const std::vector<QByteArray> all = w.announcements();
    const auto firstNew =
        std::find(all.begin(), all.end(), QByteArray("TAVRO:2:Studio:192.168.1.21:5901:Mac mini:mac"));
    ASSERT_NE(firstNew, all.end());
    EXPECT_TRUE(std::all_of(all.begin(), firstNew, [](const QByteArray& a) { return a == KStudio; }));
    EXPECT_TRUE(std::all_of(firstNew, all.end(), [&](const QByteArray& a) { return a == *firstNew; }));
    EXPECT_TRUE(supported.empty()) << "a first successful start emits no supportedChanged";
    beacon.stop();
}

struct ScanCase {
    const char* name;
    const char* text;
    bool answered;
};

std::ostream& operator<<(std::ostream& os, const ScanCase& c) {
    return os << c.name;
}

// Whitespace around the word is ignored, but the rest must match exactly: case, length and inner
// spaces all count.
const ScanCase KScanCases[] = {
    {"Exact", "TAVRO_SCAN", true},
    {"LeadingSpaceTrailingLineFeed", " TAVRO_SCAN\n", true},
    {"TabsAndCrLf", "\t\tTAVRO_SCAN \r\n", true},
    {"LowerCase", "tavro_scan", false},
    {"FollowedByWord", "TAVRO_SCAN now", false},
    {"Longer", "TAVRO_SCANX", false},
    {"WhiteSpaceOnly", "  \n", false},
    {"InnerSpace", "TAVRO _SCAN", false},
};

class BeaconScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(BeaconScan, AnswersOnlyTheTrimmedScanWord) {
    TAVRO_IN_OWN_NETNS();
    const ScanCase& c = GetParam();
    World w;
    Beacon beacon(5901);
    beacon.start();
    ASSERT_TRUE(w.waitForAnnouncements(1));
    // Read after the first announcement, when the detection made by start has finished, so any
    // later increase belongs to the scan.
    const int detections = w.probe->callCount(KNwi);

    w.send(c.text);
    if (c.answered) {
        ASSERT_TRUE(w.waitForAnnouncements(2));
        EXPECT_EQ(w.announcements().back(), KStudio);
        EXPECT_EQ(w.probe->callCount(KNwi), detections + 1);
    } else {
        // Silence proves something only once the beacon has read the request. The listener's copy
        // shows that it arrived, the empty queue that it was read, and the idle scan timer that no
        // answer is merely delayed.
        ASSERT_TRUE(waitUntil([&] { return w.count(c.text) >= 1 && drained(beacon); }));
        EXPECT_FALSE(timerOf(beacon, "scanTimer")->isActive());
        EXPECT_EQ(w.probe->callCount(KNwi), detections);
    }
    ASSERT_TRUE(w.flush());
    // The flush lets a surplus answer arrive before counting: one announcement from the start,
    // plus one if the request was valid.
    EXPECT_EQ(w.announcements().size(), c.answered ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Requests, BeaconScan, ::testing::ValuesIn(KScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BeaconWire, ScanFloodGetsOneAnswerPerGap) {
    TAVRO_IN_OWN_NETNS();
    World w;
    Beacon beacon(5901);
    beacon.start();
    ASSERT_TRUE(w.waitForAnnouncements(1));

    QElapsedTimer clock;
    w.send("TAVRO_SCAN", 200);
    ASSERT_TRUE(w.waitForAnnouncements(2));
    // Starts when the second announcement is seen, slightly after it was sent, so the measured gap
    // can come out short. The 100 ms allowance covers that.
    clock.start();
    // These scans fall inside the gap after the first answer. They are not dropped: together they
    // get one answer when the gap ends.
    w.send("TAVRO_SCAN", 200);
    ASSERT_TRUE(w.waitForAnnouncements(3));
    EXPECT_GE(clock.elapsed(), Beacon::KScanGapMs - 100);

    ASSERT_TRUE(waitUntil([&] { return w.count("TAVRO_SCAN") == 400 && drained(beacon); }));
    EXPECT_FALSE(timerOf(beacon, "scanTimer")->isActive());
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(w.announcements().size(), 3u);
    EXPECT_EQ(w.probe->callCount(KNwi), 4) << "construction, start and one detection per answer";

    // A steady stream of scans, one every 10 ms for about 600 ms, gets at most
    // one answer per gap, not one per scan.
    QTimer stream;
    int sent = 0;
    QObject::connect(&stream, &QTimer::timeout, [&] {
        w.send("TAVRO_SCAN");
        // Stopping at exactly 60 gives a fixed total to wait for: 400 earlier scans plus 60 make
        // 460.
        if (++sent == 60) stream.stop();
    });
    stream.start(10);
    ASSERT_TRUE(waitUntil([&] { return w.count("TAVRO_SCAN") == 460 && drained(beacon); }));
    // An active scan timer means an answer is still due, so the count below has to wait until it
    // has run out.
    ASSERT_TRUE(waitUntil([&] { return !timerOf(beacon, "scanTimer")->isActive(); }));
    ASSERT_TRUE(w.waitForAnnouncements(4));
    ASSERT_TRUE(w.flush());
    EXPECT_LE(w.announcements().size(), 3u + 3u);
}

TEST(BeaconWire, HungDetectionLeavesTheMainThreadFreeAndMergesScans) {
    TAVRO_IN_OWN_NETNS();
    World w;
    Beacon beacon(5901);
    std::vector<QString> ips;
    QObject::connect(&beacon, &Beacon::ipChanged, [&](const QString& ip) { ips.push_back(ip); });

    // Closed only after construction, because the constructor itself runs a detection and would
    // hang here too.
    w.probe->closeGate();  // every tool call now hangs until the gate opens
    QElapsedTimer clock;
    clock.start();
    beacon.start();
    EXPECT_LT(clock.elapsed(), 1000);
    ASSERT_TRUE(w.probe->waitUntilHeld());

    w.send("TAVRO_SCAN", 100);
    bool ticked = false;
    // Fires only if the event loop turns, which shows that the hung tool call is not blocking this
    // thread.
    QTimer::singleShot(0, [&] { ticked = true; });
    ASSERT_TRUE(waitUntil([&] { return ticked && w.count("TAVRO_SCAN") == 100 && drained(beacon); }));
    // One call from construction and the one now held; the 100 scans have added none.
    EXPECT_EQ(w.probe->callCount(KNwi), 2) << "one detection at a time";
    EXPECT_TRUE(w.announcements().empty());

    w.setAddress(QStringLiteral("10.1.2.3"));
    w.probe->openGate();
    ASSERT_TRUE(w.waitForAnnouncements(1));
    EXPECT_EQ(w.announcements().front().toStdString(), "TAVRO:2:Studio:10.1.2.3:5901:Mac mini:mac");
    EXPECT_EQ(ips, std::vector<QString>{QStringLiteral("10.1.2.3")});
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(w.announcements().size(), 1u) << "the scans were merged into the pending announcement";
}

TEST(BeaconWire, StopDuringDetectionSendsNothingAndReleasesThePort) {
    TAVRO_IN_OWN_NETNS();
    World w;
    Beacon beacon(5901);
    std::vector<QString> ips;
    QObject::connect(&beacon, &Beacon::ipChanged, [&](const QString& ip) { ips.push_back(ip); });

    w.probe->closeGate();
    testing::internal::CaptureStdout();
    beacon.start();
    ASSERT_TRUE(w.probe->waitUntilHeld());
    beacon.stop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[beacon] started on port 5899\n[beacon] stopped\n");
    EXPECT_FALSE(timerOf(beacon, "announceTimer")->isActive());

    // A detection that outlives stop still updates the address and emits ipChanged, but it must
    // not lead to an announcement.
    w.setAddress(QStringLiteral("10.1.2.4"));
    w.probe->openGate();
    ASSERT_TRUE(waitUntil([&] { return !ips.empty(); }));
    EXPECT_EQ(beacon.ip().toStdString(), "10.1.2.4");
    ASSERT_TRUE(w.flush());
    EXPECT_TRUE(w.announcements().empty());

    // The listener shares the port as well, so it has to go first; after that only a socket kept
    // by the beacon could make the exclusive bind fail.
    w.listener.close();
    QUdpSocket exclusive;
    exclusive.setProxy(QNetworkProxy::NoProxy);
    EXPECT_TRUE(exclusive.bind(QHostAddress::Any, Beacon::KPort, QUdpSocket::DontShareAddress))
        << exclusive.errorString().toStdString();
}

TEST(BeaconWire, SecondStartChangesNothingAndStartAfterStopBindsAgain) {
    TAVRO_IN_OWN_NETNS();
    World w;
    Beacon beacon(5901);
    testing::internal::CaptureStdout();
    beacon.start();
    beacon.start();
    ASSERT_TRUE(w.waitForAnnouncements(1));
    beacon.stop();
    beacon.stop();
    beacon.start();
    ASSERT_TRUE(w.waitForAnnouncements(2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[beacon] started on port 5899\n[beacon] stopped\n[beacon] started on port 5899\n");
    // The repeated start and the repeated stop ran no detection and, as the captured text shows,
    // printed nothing.
    EXPECT_EQ(w.probe->callCount(KNwi), 3) << "construction and two real starts";
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(w.announcements().size(), 2u);
}

TEST(BeaconWire, BindFailureReportsUnsupportedEveryTimeUntilThePortIsFree) {
    TAVRO_IN_OWN_NETNS();
    World w;
    // The blocker asks for the port without sharing and could not get it while the listener is
    // bound.
    w.listener.close();
    QUdpSocket blocker;
    blocker.setProxy(QNetworkProxy::NoProxy);
    ASSERT_TRUE(blocker.bind(QHostAddress::Any, Beacon::KPort, QUdpSocket::DontShareAddress));
    Beacon beacon(5901);
    std::vector<bool> supported;
    QObject::connect(&beacon, &Beacon::supportedChanged, [&](bool s) { supported.push_back(s); });

    testing::internal::CaptureStderr();
    beacon.start();
    beacon.start();
    const std::string errors = testing::internal::GetCapturedStderr();
    // Every failed start reports false, even when the state was false already.
    EXPECT_EQ(supported, (std::vector<bool>{false, false}));
    EXPECT_FALSE(beacon.supported());
    EXPECT_FALSE(timerOf(beacon, "announceTimer")->isActive());
    const std::string prefix = "[beacon] failed to bind UDP port 5899: ";
    const size_t first = errors.find(prefix);
    ASSERT_EQ(first, 0u) << errors;
    const size_t second = errors.find(prefix, first + 1);
    ASSERT_NE(second, std::string::npos) << errors;
    // The prefix is 39 characters long. With nothing but a line feed after it the second message
    // would begin 40 further on, so a larger distance proves that error text was printed.
    EXPECT_GT(second - first, prefix.size() + 1) << "the socket's error text follows";
    EXPECT_EQ(errors.back(), '\n');
    EXPECT_EQ(w.probe->callCount(KNwi), 1) << "no detection without a bound socket";

    blocker.close();
    w.bindListener();
    beacon.start();
    // Here success is a change from false to true and is reported, unlike a first start that
    // succeeds.
    EXPECT_EQ(supported, (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(beacon.supported());
    ASSERT_TRUE(w.waitForAnnouncements(1));
    EXPECT_EQ(w.announcements().front(), KStudio);
}

TEST(BeaconWire, NoAddressSendsNothingUntilOneAppears) {
    TAVRO_IN_OWN_NETNS();
    World w;
    // Set before the beacon is built, so that its constructor finds no address either.
    w.setAddress(QString());
    Beacon beacon(5901);
    EXPECT_TRUE(beacon.ip().isEmpty());
    std::vector<QString> ips;
    QObject::connect(&beacon, &Beacon::ipChanged, [&](const QString& ip) { ips.push_back(ip); });

    testing::internal::CaptureStdout();
    beacon.start();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[beacon] started on port 5899\n");
    QTimer* timer = timerOf(beacon, "announceTimer");
    EXPECT_TRUE(timer->isActive());
    timer->setInterval(20);
    w.send(" TAVRO_SCAN\n");
    // Six detections cover construction, the start and several ticks or the scan, so the beacon
    // has kept looking without an address rather than given up.
    ASSERT_TRUE(waitUntil([&] { return w.probe->callCount(KNwi) >= 6; }));
    EXPECT_TRUE(ips.empty());

    w.setAddress(QStringLiteral("192.168.1.30"));
    ASSERT_TRUE(w.waitForAnnouncements(2));
    EXPECT_EQ(ips, std::vector<QString>{QStringLiteral("192.168.1.30")});
    for (const QByteArray& a : w.announcements())
        EXPECT_EQ(a.toStdString(), "TAVRO:2:Studio:192.168.1.30:5901:Mac mini:mac");
}

}  // namespace
}  // namespace Tavro
