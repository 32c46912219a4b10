// Session presence end to end on a test clock: tablet clients over loopback
// hold, heartbeat, stream again, end and reclaim their sessions against an
// in-process server whose deadlines run on the test's clock; the display
// demand, the keep-awake activity, stream arms, resume requests and the
// deadline timer follow.
#include "engine/base/Global.h"
#include "engine/core/DisplayIntents.h"
#include "engine/core/Server.h"
#include "engine/core/TrayChannel.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/MacProcessActivity.h"
#include "engine/protocol/RfbProtocol.h"
#include "platform/power/PowerSim.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/LoopbackServerFixture.h"
#include "tests/support/LoopbackConnection.h"
#include "tests/support/TabletClient.h"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Tavro {
namespace {

using namespace Presence;
using testing::ClientThread;
using testing::spinUntil;
using testing::TabletClient;
using testing::TabletEnvelope;

// A tablet client with its presence identity.
struct Tablet {
    TabletClient client{5000};
    uint64_t id = 0, tokenHigh = 0, tokenLow = 0;

    // Handshake, the tablet's encodings (raw pixels), the first request and
    // the presence offer; from source (empty: 127.0.0.1).
    bool connect(uint16_t port, uint8_t initFlags = TabletClient::KInitLandscape,
                 const std::string& source = {}) {
        if (!open(port, source) || !client.handshake(initFlags) ||
            !client.setEncodings(TabletClient::tabletEncodings({0})) || !client.requestScreen(false)) {
            return false;
        }
        return readOffer();
    }
    bool open(uint16_t port, const std::string& source) {
        if (source.empty()) return client.connectTo(port);
        std::unique_ptr<testing::LoopbackConnection> link =
            testing::LoopbackConnection::open(port, source.c_str());
        if (!link) return false;
        client.setTransport(std::move(link));
        return true;
    }
    // Holds the session in the background and has a heartbeat answered.
    bool holdWithHeartbeat(uint64_t generation = 2) {
        return client.sendProposal(id, generation, RequestHold) && state(StateHeld) &&
               client.sendHeartbeat(id, 1) && client.waitForEnvelope(TabletClient::KHeartbeatAck, nullptr);
    }
    // Streams after the full presence exchange: a stream proposal, its arm
    // (completed at once without a tray channel), its first pixels and the
    // stream presented.
    bool presentStream(uint64_t generation = 2) {
        TabletEnvelope arming;
        TabletClient::Update update;
        return client.sendProposal(id, generation, RequestStream) && state(StateArming, &arming) &&
               state(StateArming) && client.waitForUpdate(&update) &&
               client.sendStreamPresented(id, generation, arming.u64(24)) && state(StateStreaming);
    }
    bool readOffer() {
        TabletEnvelope offer;
        if (!client.waitForEnvelope(TabletClient::KPresenceOffer, &offer)) return false;
        id = offer.u64(0);
        tokenHigh = offer.u64(8);
        tokenLow = offer.u64(16);
        return id != 0 && offer.u32(24) == KLeaseMs && offer.u32(32) == KHeartbeatTimeoutMs &&
               offer.u32(40) == KArmTimeoutMs && offer.u32(44) == KRecoveryWindowMs;
    }
    bool state(uint8_t want, TabletEnvelope* out = nullptr) { return client.waitForPresenceState(want, out); }
};

// Each client from an address of its own (another 127.0.0.x stands for
// another machine): one host holds at most 4 sessions.
std::string hostAddress(int i) {
    return "127.0.0." + std::to_string(10 + i);
}

class PresenceServer : public testing::LoopbackServerFixture {
protected:
    static void SetUpTestSuite() {
        testing::ensureApplication();
        // Display trace lines go to a log under HOME: keep them in a folder of our own.
        static QTemporaryDir home;
        setenv("HOME", QDir::toNativeSeparators(home.path()).toLocal8Bit().constData(), 1);
    }

    void SetUp() override {
        useTestPattern(64, 48, true);
        platform::power::sim::reset();
        GWatching = 0;
        createServer();
        useTestClock();
        server->display().callRecorder = [this](const std::string& call) { displayCalls.push_back(call); };
        QObject::connect(server.get(), &Server::streamArmRequested,
                         [this](quint64 id, quint64 epoch) { armRequests.emplace_back(id, epoch); });
        QObject::connect(server.get(), &Server::connected, [this] { ++connectedCount; });
        QObject::connect(server.get(), &Server::presenceChanged,
                         [this](bool streaming, bool background, quint64 target, bool reachable) {
                             lastPresence = {streaming, background, target, reachable};
                         });
        ASSERT_TRUE(listenAndStart());
    }

    void TearDown() override {
        server.reset();
        GVyMode = false;
        installCaptureFactory();
    }

    // Runs client work on its own thread while the test serves the server.
    bool run(const std::function<bool()>& work, int timeoutMs = 8000) { return runClient(work, timeoutMs); }
    // Time passes on the test clock and the deadline timer fires.
    void advance(int64_t ms) {
        mNow += ms;
        server->reconcilePresence("deadline");
    }
    // The server's session that maps to id.
    Session* sessionOf(uint64_t id) {
        for (Session* s : server->sessions().all) {
            if (server->presence().sessionIdOf(s) == id) return s;
        }
        return nullptr;
    }
    const SessionPresenceRegistry::Record* record(uint64_t id) { return server->presence().find(id); }
    bool recordIn(uint64_t id, int32_t state) {
        return spinUntil([&] { return record(id) && record(id)->state == state; });
    }
    // A connected client whose session is ready and streams, from source
    // (empty: 127.0.0.1).
    bool connectReady(Tablet& tablet, const std::string& source = {}) {
        const size_t before = server->sessions().ready.size();
        return run([&] {
                   return tablet.connect(port, TabletClient::KInitLandscape, source) &&
                          tablet.state(StateStreaming);
               }) &&
               spinUntil([&] { return server->sessions().ready.size() == before + 1; });
    }
    // Every place beside first's taken by clients that stream, from hosts 1
    // on, then first's link dropped (its record stays, detached) and its
    // place taken by one more: every place is taken while first is away.
    bool dropWithEveryPlaceTaken(Tablet& first, std::vector<std::unique_ptr<Tablet>>* others) {
        for (int i = 1; i < Server::KMaxSessions; ++i) {
            others->push_back(std::make_unique<Tablet>());
            if (!connectReady(*others->back(), hostAddress(i))) return false;
        }
        run([&] {
            first.client.abort();
            return true;
        });
        if (!spinUntil([&] { return record(first.id) && record(first.id)->detached; })) return false;
        others->push_back(std::make_unique<Tablet>());
        return connectReady(*others->back(), hostAddress(Server::KMaxSessions));
    }
    // As dropWithEveryPlaceTaken, and then every one of those clients has
    // shown no work since it came, a minute ago, but the last, which comes
    // from hostAddress(KMaxSessions) and has just worked: a newcomer from
    // that host finds no session that gives way to it (its host's own works
    // and every other host holds one session, no more than its own), while
    // the tablet's reclaim may take the place of one that has been silent.
    bool dropWithTheOthersSilent(Tablet& first, std::vector<std::unique_ptr<Tablet>>* others) {
        if (!dropWithEveryPlaceTaken(first, others)) return false;
        for (size_t i = 0; i + 1 < others->size(); ++i)
            sessionOf((*others)[i]->id)->protocol->lastWorkNs.store(RfbProtocol::steadyClockNs() - KMinuteNs);
        worksNow(*others->back());
        return true;
    }
    // The session of tablet has just shown work.
    void worksNow(const Tablet& tablet) { sessionOf(tablet.id)->protocol->noteUnseenWork(); }
    static constexpr int64_t KMinuteNs = 60'000'000'000;
    // Sessions not asked to stop.
    size_t openSessions() const {
        size_t n = 0;
        for (const Session* s : server->sessions().all)
            n += s->protocol && !s->protocol->stopRequested.load() ? 1 : 0;
        return n;
    }
    std::vector<std::string> activityReasons() {
        std::vector<std::string> reasons;
        for (const auto& activity : platform::power::sim::activities()) {
            EXPECT_EQ(activity.options, KActivityStreaming);
            reasons.push_back(activity.reason);
        }
        return reasons;
    }
    bool calledDisplay(const std::string& call) const {
        return std::find(displayCalls.begin(), displayCalls.end(), call) != displayCalls.end();
    }

    struct PresenceSignal {
        bool streaming = false, background = false;
        quint64 target = 0;
        bool reachable = false;
    };

    std::vector<std::string> displayCalls;
    std::vector<std::pair<uint64_t, uint64_t>> armRequests;
    int connectedCount = 0;
    PresenceSignal lastPresence;
};

TEST_F(PresenceServer, HoldKeepsTheDisplayWhileHeartbeatsArriveThenTheLeaseRunsOutAndTheDisplayGoes) {
    Tablet tablet;
    ASSERT_TRUE(connectReady(tablet)) << tablet.client.error();
    EXPECT_EQ(server->display().demand, DemandClient);
    EXPECT_EQ(activityReasons(), std::vector<std::string>{KActivityStreamingReason});
    EXPECT_TRUE(lastPresence.streaming);

    TabletEnvelope held;
    ASSERT_TRUE(run([&] {
        return tablet.client.sendProposal(tablet.id, 2, RequestHold) && tablet.state(StateHeld, &held);
    }));
    EXPECT_EQ(held.u32(32), uint32_t(KLeaseMs));
    EXPECT_EQ(held.u64(8), 2u);
    EXPECT_EQ(held.u8(37), DisplayReady);    // wanted; no display requested, so converged disabled
    EXPECT_TRUE(activityReasons().empty());  // nothing streams
    EXPECT_TRUE(lastPresence.background);
    EXPECT_EQ(lastPresence.target, tablet.id);
    EXPECT_TRUE(lastPresence.reachable);
    EXPECT_EQ(server->presenceDeadlineTimer().interval(), KHeartbeatTimeoutMs);

    // Heartbeats every 40 s are acknowledged and keep the record held.
    for (uint64_t sequence = 1; sequence <= 7; ++sequence) {
        advance(40000);
        TabletEnvelope ack;
        ASSERT_TRUE(run([&] {
            return tablet.client.sendHeartbeat(tablet.id, sequence) &&
                   tablet.client.waitForEnvelope(TabletClient::KHeartbeatAck, &ack);
        }));
        EXPECT_EQ(ack.u64(0), tablet.id);
        EXPECT_EQ(ack.u64(8), sequence);
        ASSERT_TRUE(spinUntil([&] { return record(tablet.id)->heartbeatSequence == sequence; }));
    }
    EXPECT_EQ(record(tablet.id)->state, StateHeld);
    EXPECT_EQ(server->display().demand, DemandClient);

    // The lease runs out at 300 s: state 3, and the display stays for the grace.
    advance(KLeaseMs - 7 * 40000);
    ASSERT_TRUE(run([&] { return tablet.state(StateLeaseExpired); }));
    EXPECT_EQ(server->display().demand, DemandClient);
    EXPECT_EQ(server->presenceDeadlineTimer().interval(), int(KDisplayReleaseGraceMs));
    EXPECT_TRUE(server->presenceDeadlineTimer().isActive());
    displayCalls.clear();
    advance(KDisplayReleaseGraceMs);
    EXPECT_EQ(server->display().demand, DemandNone);
    EXPECT_TRUE(calledDisplay("release lease-expired"));
    EXPECT_FALSE(server->frameBus().hasCapture);
    TabletEnvelope released;
    ASSERT_TRUE(run([&] { return tablet.state(StateLeaseExpired, &released); }));
    EXPECT_EQ(released.u8(37), DisplayReleased);

    // A heartbeat that is not newer is ignored: no acknowledgement. Without
    // new ones the record ends 45 s after the last, and the client is told
    // to close.
    ASSERT_TRUE(run([&] { return tablet.client.sendHeartbeat(tablet.id, 7); }));
    advance(40000 + 7 * 40000 + KHeartbeatTimeoutMs - KLeaseMs - KDisplayReleaseGraceMs);
    ASSERT_TRUE(run([&] { return tablet.state(StateEnded) && tablet.client.waitForClose(); }))
        << tablet.client.error();
    const auto& seen = tablet.client.envelopes();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const TabletEnvelope& e) {
                                return e.kind == TabletClient::KHeartbeatAck && e.u64(8) == 7;
                            }),
              1);
    ASSERT_TRUE(spinUntil([&] { return server->sessions().all.empty(); }));
    EXPECT_TRUE(server->presence().records.empty());
}

// Every place taken. The tablet, the first whose presence exchange the
// server accepted (held, its heartbeat answered), is never the session that
// gives way; a stranger that completes the same exchange later is no
// tablet, and a newcomer from the tablet's address gains nothing by it.
TEST_F(PresenceServer, OnlyTheFirstAcceptedPresenceIsTheTabletAndItsAddressGivesNothing) {
    server->setSilenceLimitMs(std::numeric_limits<int64_t>::max());
    Tablet tablet, stranger;
    ASSERT_TRUE(connectReady(tablet, hostAddress(0)));
    ASSERT_TRUE(run([&] { return tablet.holdWithHeartbeat(); })) << tablet.client.error();
    ASSERT_TRUE(spinUntil([&] { return server->tabletRecordId() == tablet.id; }));
    ASSERT_TRUE(connectReady(stranger, hostAddress(1)));
    ASSERT_TRUE(run([&] { return stranger.holdWithHeartbeat(); })) << stranger.client.error();
    std::vector<std::unique_ptr<Tablet>> others;
    for (int i = 2; i < Server::KMaxSessions; ++i) {
        others.push_back(std::make_unique<Tablet>());
        ASSERT_TRUE(connectReady(*others.back(), hostAddress(i))) << "client " << i;
    }
    ASSERT_TRUE(spinUntil([&] { return server->sessions().ready.size() == size_t(Server::KMaxSessions); }));
    Session* kept = sessionOf(tablet.id);
    Session* notKept = sessionOf(stranger.id);
    EXPECT_TRUE(server->holdsTabletPresence(kept));
    EXPECT_FALSE(server->holdsTabletPresence(notKept));
    EXPECT_EQ(server->tabletRecordId(), tablet.id);

    // Nobody has been silent long enough: a newcomer from the tablet's
    // address is closed at once, as any other would be.
    EXPECT_TRUE(run([&] {
        std::unique_ptr<testing::LoopbackConnection> link =
            testing::LoopbackConnection::open(port, hostAddress(0).c_str());
        return link && link->waitForClose(5000);
    }));
    EXPECT_EQ(openSessions(), size_t(Server::KMaxSessions));

    // Everyone silent long enough: the stranger, silent longest after the
    // tablet, gives way; the tablet stays.
    server->setSilenceLimitMs(0);
    Tablet newcomer;
    EXPECT_TRUE(run([&] { return newcomer.connect(port, TabletClient::KInitLandscape, hostAddress(40)); }))
        << newcomer.client.error();
    EXPECT_TRUE(spinUntil([&] { return sessionOf(stranger.id) == nullptr; })) << "the stranger gave way";
    EXPECT_EQ(sessionOf(tablet.id), kept) << "the tablet was ended";
}

// Clients that each stream after the full presence exchange, from hosts of
// their own, taking every place beside the first two.
std::vector<std::unique_ptr<Tablet>> fillWithOthers(const std::function<bool(Tablet&, int)>& connect,
                                                    int first) {
    std::vector<std::unique_ptr<Tablet>> others;
    for (int i = first; i < Server::KMaxSessions; ++i) {
        others.push_back(std::make_unique<Tablet>());
        if (!connect(*others.back(), i)) return {};
    }
    return others;
}

// A stranger whose presence exchange was accepted first holds the tablet's
// role, and a later tablet none, until the person uses the tablet: its
// input takes the role, and then, with every place taken and every client
// silent, the stranger gives way and the tablet stays.
TEST_F(PresenceServer, TheTabletsInputTakesTheRoleFromAStrangerAcceptedFirst) {
    TrayChannel::connectArmWithoutChannel(server.get());
    server->setSilenceLimitMs(std::numeric_limits<int64_t>::max());
    Tablet stranger, tablet;
    ASSERT_TRUE(connectReady(stranger, hostAddress(0)));
    ASSERT_TRUE(run([&] { return stranger.presentStream(); })) << stranger.client.error();
    ASSERT_TRUE(spinUntil([&] { return server->tabletRecordId() == stranger.id; }));
    ASSERT_TRUE(connectReady(tablet, hostAddress(1)));
    ASSERT_TRUE(run([&] { return tablet.presentStream(); })) << tablet.client.error();
    std::vector<std::unique_ptr<Tablet>> others =
        fillWithOthers([&](Tablet& t, int i) { return connectReady(t, hostAddress(i)); }, 2);
    ASSERT_EQ(others.size(), size_t(Server::KMaxSessions) - 2);
    EXPECT_EQ(server->tabletRecordId(), stranger.id) << "the first accepted holds the role";

    ASSERT_TRUE(run([&] { return tablet.client.pointerEvent(0, 20, 20); }));
    ASSERT_TRUE(spinUntil([&] { return server->tabletRecordId() == tablet.id; })) << "the person's input";
    EXPECT_TRUE(server->holdsTabletPresence(sessionOf(tablet.id)));
    EXPECT_FALSE(server->holdsTabletPresence(sessionOf(stranger.id)));

    server->setSilenceLimitMs(0);
    Tablet newcomer;
    EXPECT_TRUE(run([&] { return newcomer.connect(port, TabletClient::KInitLandscape, hostAddress(40)); }))
        << newcomer.client.error();
    EXPECT_TRUE(spinUntil([&] { return sessionOf(stranger.id) == nullptr; })) << "the stranger gave way";
    EXPECT_NE(sessionOf(tablet.id), nullptr) << "the tablet was ended";
}

// Counts the server's update ticks, on which the tablet's role follows the
// clients, from its making on.
struct Ticks {
    explicit Ticks(const Server& server)
        : connection(QObject::connect(server.updateTimer(), &QTimer::timeout, [this] { ++count; })) {}
    ~Ticks() { QObject::disconnect(connection); }
    Ticks(const Ticks&) = delete;
    Ticks& operator=(const Ticks&) = delete;
    QMetaObject::Connection connection;
    int count = 0;
};

// The tray's Disconnect ends every client, the stranger that held the role
// among them. For 5 minutes the role then goes only to a client whose input
// reaches the computer, from whichever address it comes: the stranger, back
// at once from another address with its presence accepted, holds none, nor
// does the tablet until the person touches it; accepted again after the
// tablet has left, the stranger still holds none. Once the 5 minutes are
// over, a vacant role goes to it as to any client with its presence accepted.
TEST_F(PresenceServer, AfterDisconnectOnlyAClientWhoseInputReachesTheComputerTakesTheRole) {
    TrayChannel::connectArmWithoutChannel(server.get());
    Tablet stranger;
    ASSERT_TRUE(connectReady(stranger, hostAddress(0)));
    ASSERT_TRUE(run([&] { return stranger.presentStream(); })) << stranger.client.error();
    ASSERT_TRUE(spinUntil([&] { return server->tabletRecordId() == stranger.id; }));

    server->disconnectClients();
    Tablet back, tablet;
    ASSERT_TRUE(connectReady(back, hostAddress(1)));
    ASSERT_TRUE(run([&] { return back.presentStream(); })) << back.client.error();
    ASSERT_TRUE(connectReady(tablet, hostAddress(2)));
    ASSERT_TRUE(run([&] { return tablet.presentStream(); })) << tablet.client.error();
    const Ticks ticks(*server);
    ASSERT_TRUE(spinUntil([&] { return ticks.count >= 2; }));
    EXPECT_EQ(server->tabletRecordId(), 0u) << "a client that only completed its presence exchange";

    ASSERT_TRUE(run([&] { return tablet.client.pointerEvent(0, 20, 20); }));
    ASSERT_TRUE(spinUntil([&] { return server->tabletRecordId() == tablet.id; })) << "the person's input";

    // The tablet leaves; the stranger completes its exchange again.
    ASSERT_TRUE(run([&] {
        return tablet.client.sendProposal(tablet.id, 3, RequestEnd) && tablet.client.waitForClose();
    }));
    ASSERT_TRUE(spinUntil([&] { return record(tablet.id) == nullptr; }));
    ASSERT_TRUE(run([&] {
        TabletEnvelope arming;
        return back.client.sendProposal(back.id, 3, RequestHold) && back.state(StateHeld) &&
               back.client.sendProposal(back.id, 4, RequestStream) && back.state(StateArming, &arming) &&
               back.client.sendStreamPresented(back.id, 4, arming.u64(24)) && back.state(StateStreaming);
    })) << back.client.error();
    const int seen = ticks.count;
    ASSERT_TRUE(spinUntil([&] { return ticks.count >= seen + 2; }));
    EXPECT_NE(server->tabletRecordId(), back.id) << "the stranger's own return lifted the bar";

    advance(Server::KTabletBarMs);
    EXPECT_TRUE(spinUntil([&] { return server->tabletRecordId() == back.id; }));
}

// A stranger whose presence exchange was accepted first holds the tablet's
// role, but has shown nothing of the tablet's hand (no input, no
// heartbeat), so the role does not protect it: with every place taken and
// every client silent, it gives way first, as the one silent longest, and
// the tablet, streaming since, stays.
TEST_F(PresenceServer, TheRoleOfAClientThatShowedNothingProtectsNothing) {
    TrayChannel::connectArmWithoutChannel(server.get());
    server->setSilenceLimitMs(std::numeric_limits<int64_t>::max());
    Tablet stranger, tablet;
    ASSERT_TRUE(connectReady(stranger, hostAddress(0)));
    ASSERT_TRUE(run([&] { return stranger.presentStream(); })) << stranger.client.error();
    ASSERT_TRUE(spinUntil([&] { return server->tabletRecordId() == stranger.id; }));
    ASSERT_TRUE(connectReady(tablet, hostAddress(1)));
    ASSERT_TRUE(run([&] { return tablet.presentStream(); })) << tablet.client.error();
    std::vector<std::unique_ptr<Tablet>> others =
        fillWithOthers([&](Tablet& t, int i) { return connectReady(t, hostAddress(i)); }, 2);
    ASSERT_EQ(others.size(), size_t(Server::KMaxSessions) - 2);
    EXPECT_TRUE(server->holdsTabletPresence(sessionOf(stranger.id)));
    EXPECT_FALSE(server->tabletProtected(sessionOf(stranger.id)));

    server->setSilenceLimitMs(0);
    Tablet newcomer;
    EXPECT_TRUE(run([&] { return newcomer.connect(port, TabletClient::KInitLandscape, hostAddress(40)); }))
        << newcomer.client.error();
    EXPECT_TRUE(spinUntil([&] { return sessionOf(stranger.id) == nullptr; })) << "the stranger gave way";
    EXPECT_NE(sessionOf(tablet.id), nullptr) << "the tablet was ended";
}

// The tablet's input gives it the role and its protection while its
// system takes in what the engine pushes; once it takes in nothing of what
// waits for it, the role protects it no longer.
TEST_F(PresenceServer, ATabletThatTakesInNothingIsProtectedNoLonger) {
    TrayChannel::connectArmWithoutChannel(server.get());
    server->setTakingNothingLimitMs(200);
    Tablet tablet;
    ASSERT_TRUE(connectReady(tablet, hostAddress(0)));
    ASSERT_TRUE(run([&] { return tablet.presentStream() && tablet.client.pointerEvent(0, 20, 20); }))
        << tablet.client.error();
    ASSERT_TRUE(spinUntil([&] { return server->tabletRecordId() == tablet.id; }));

    // Read while the engine pushes the moving pattern: once it has caught up
    // with what waited for it (nobody read it meanwhile), protected throughout.
    std::atomic<bool> reading{true};
    ClientThread reader([&] {
        TabletClient::ServerMessage message;
        while (reading.load())
            if (!tablet.client.readMessage(&message)) return false;
        return true;
    });
    EXPECT_TRUE(spinUntil([&] { return server->tabletProtected(sessionOf(tablet.id)); }));
    const auto start = std::chrono::steady_clock::now();
    bool lapsed = false;
    spinUntil([&] {
        lapsed = lapsed || !server->tabletProtected(sessionOf(tablet.id));
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1000);
    });
    reading = false;
    EXPECT_TRUE(finish(reader)) << tablet.client.error();
    EXPECT_FALSE(lapsed) << "a tablet that reads everything lost its protection";

    // Read no more: its buffers fill, and the protection goes.
    EXPECT_TRUE(spinUntil([&] { return !server->tabletProtected(sessionOf(tablet.id)); }));
    EXPECT_TRUE(server->holdsTabletPresence(sessionOf(tablet.id)));
}

// The tablet, which the person touched before holding it in the
// background, lost its connection, and strangers took every place: none of
// them gives way to a newcomer from the host of the last of them, which
// works. While the tablet's session waits for it, newcomers are let in on
// trial: one that claims nothing is closed at its ClientInit, one that
// announces a claim but makes none when its trial is over; the tablet, back
// with its tokens, keeps a place for which a stranger that has shown no
// work for the silence limit gives way, and is the tablet again.
TEST_F(PresenceServer, TheTabletBackWithItsTokensGetsAPlaceWhenEveryPlaceIsTaken) {
    Tablet first;
    ASSERT_TRUE(connectReady(first, hostAddress(0)));
    ASSERT_TRUE(run([&] { return first.client.pointerEvent(0, 20, 20) && first.holdWithHeartbeat(); }))
        << first.client.error();
    std::vector<std::unique_ptr<Tablet>> others;
    ASSERT_TRUE(dropWithTheOthersSilent(first, &others));
    ASSERT_EQ(openSessions(), size_t(Server::KMaxSessions));
    const std::string from = hostAddress(Server::KMaxSessions);

    Tablet viewer;
    EXPECT_TRUE(run([&] {
        return viewer.open(port, from) && !viewer.client.handshake(TabletClient::KInitLandscape);
    })) << "a newcomer that claims no session is closed";

    worksNow(*others.back());
    Tablet silent;
    ASSERT_TRUE(run([&] {
        return silent.connect(port, TabletClient::KInitLandscape | TabletClient::KInitRecovery, from);
    })) << silent.client.error();
    EXPECT_EQ(openSessions(), size_t(Server::KMaxSessions) + 1);
    // On trial from when its handshake is done, which the server learns on its own turn.
    ASSERT_TRUE(spinUntil([&] {
        const Session* s = sessionOf(silent.id);
        return s && s->trial;
    }));
    worksNow(*others.back());
    advance(Server::KTrialMs);
    EXPECT_TRUE(run([&] { return silent.client.waitForClose(); })) << "its trial ended with no claim";

    worksNow(*others.back());
    Tablet second;
    TabletEnvelope result;
    ASSERT_TRUE(run([&] {
        return second.connect(port, TabletClient::KInitLandscape | TabletClient::KInitRecovery, from) &&
               second.client.sendRecoveryClaim(first.id, first.tokenHigh, first.tokenLow, 3, RequestHold) &&
               second.client.waitForEnvelope(TabletClient::KRecoveryResult, &result) &&
               second.state(StateHeld);
    })) << second.client.error();
    EXPECT_EQ(result.u8(8), 1);
    Session* back = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        back = sessionOf(first.id);
        return back && !back->trial && openSessions() == size_t(Server::KMaxSessions);
    })) << openSessions()
        << " sessions open";
    EXPECT_NE(sessionOf(others.back()->id), nullptr) << "the one that works gave way";
    EXPECT_TRUE(server->tabletProtected(back)) << "its touch before the drop showed the tablet's hand";
    EXPECT_EQ(server->tabletRecordId(), first.id);
}

// Who took the place the tablet left after its link was lost.
enum class Filler {
    Silent,           // a newcomer that has shown nothing since it came
    MovedThePointer,  // a newcomer whose pointer move reached the computer, working a moment ago
    // one of the sessions the person had touched, which lost its link
    // before the tablet did, its place taken by a newcomer that works, and
    // reclaimed its session with its tokens into the place the tablet left
    ReclaimOfATouchedOne,
};

struct ReclaimCase {
    const char* name;
    Filler filler;
    // One of the sessions there before the loss, which the person had not
    // touched, moves the pointer only after it and has shown no work for
    // the silence limit since.
    bool lateHand;
    enum Gives { TheFiller, TheLateHand, Nobody } gives;
};

void PrintTo(const ReclaimCase& c, std::ostream* os) {
    *os << c.name;
}

class TabletsReclaim : public PresenceServer, public ::testing::WithParamInterface<ReclaimCase> {
protected:
    // The session of tablet last showed work ns ago (if it ever has).
    void workedAgo(const Tablet& tablet, int64_t ns) {
        RfbProtocol* protocol = sessionOf(tablet.id)->protocol;
        const int64_t then = RfbProtocol::steadyClockNs() - ns;
        protocol->lastWorkNs.store(then);
        if (protocol->workedNs.load() != 0) protocol->workedNs.store(then);
    }
    // Its client moves the pointer, which reaches the computer.
    bool movePointer(Tablet& tablet, uint16_t x) {
        return run([&] { return tablet.client.pointerEvent(0, x, 30); }) &&
               spinUntil([&] { return sessionOf(tablet.id)->protocol->lastInputNs.load() != 0; });
    }
};

INSTANTIATE_TEST_SUITE_P(
    Cases, TabletsReclaim,
    ::testing::Values(ReclaimCase{"AFillerThatMovedThePointerSinceTheLossGivesWay", Filler::MovedThePointer,
                                  false, ReclaimCase::TheFiller},
                      ReclaimCase{"ASilentFillerGivesWay", Filler::Silent, false, ReclaimCase::TheFiller},
                      ReclaimCase{"InputSentOnlySinceTheLossIsNoHandOfThePersons", Filler::MovedThePointer,
                                  true, ReclaimCase::TheLateHand},
                      ReclaimCase{"APlaceTakenBackByOneThePersonTouchedBeforeTheLossStays",
                                  Filler::ReclaimOfATouchedOne, false, ReclaimCase::Nobody}),
    [](const auto& info) { return std::string(info.param.name); });

// The person's touched tablet, held with a heartbeat, beside 31 sessions
// from as many hosts: half of them the person touched (their pointer moved
// before the tablet's link was lost) and silent a minute since, the others
// working now. Its link is lost, its place taken, and it comes back with its
// tokens on trial from the host of the one that took its place. Whatever
// input a session sent since the loss, it is no proof of the person's hand
// against the tablet: the one that came since gives way, or one from before
// without work for the silence limit, and the tablet is served again; no
// session the person touched before the loss, nor one from before that
// works, is ever ended. Only when every place is held so is the tablet, on
// trial, weighed as any newcomer, which nobody gives way to, and closed,
// its session with it.
TEST_P(TabletsReclaim,
       EndsWhatCameSinceTheLossWhateverItsInputNeverTheOnesThereBeforeThatWorkOrThePersonTouched) {
    const ReclaimCase& c = GetParam();
    TrayChannel::connectArmWithoutChannel(server.get());
    Tablet first;
    ASSERT_TRUE(connectReady(first, hostAddress(0)));
    ASSERT_TRUE(run([&] { return first.client.pointerEvent(0, 20, 20) && first.holdWithHeartbeat(); }))
        << first.client.error();
    std::vector<std::unique_ptr<Tablet>> before;
    for (int i = 1; i < Server::KMaxSessions; ++i) {
        before.push_back(std::make_unique<Tablet>());
        ASSERT_TRUE(connectReady(*before.back(), hostAddress(i))) << "client " << i;
        if (i % 2 == 1) {
            ASSERT_TRUE(movePointer(*before.back(), uint16_t(10 + i)));
        }
    }
    const std::string from = hostAddress(Server::KMaxSessions);
    // The one the person touched that takes the tablet's place back with
    // its own tokens, and the newcomer that took its own place before.
    Tablet& touchedOne = *before[0];
    Tablet taker;
    if (c.filler == Filler::ReclaimOfATouchedOne) {
        run([&] {
            touchedOne.client.abort();
            return true;
        });
        ASSERT_TRUE(spinUntil([&] { return record(touchedOne.id) && record(touchedOne.id)->detached; }));
        ASSERT_TRUE(connectReady(taker, from));
    }
    run([&] {
        first.client.abort();
        return true;
    });
    ASSERT_TRUE(spinUntil([&] { return record(first.id) && record(first.id)->detached; }));

    Tablet filler;
    if (c.filler == Filler::ReclaimOfATouchedOne) {
        ASSERT_TRUE(run([&] {
            return filler.connect(port, TabletClient::KInitLandscape, hostAddress(1)) &&
                   filler.client.sendRecoveryClaim(touchedOne.id, touchedOne.tokenHigh, touchedOne.tokenLow,
                                                   3,
                                                   RequestHold) &&
                   filler.state(StateLeaseExpired);  // it streamed: held with no lease left
        })) << filler.client.error();
        filler.id = touchedOne.id;
        ASSERT_TRUE(spinUntil([&] { return sessionOf(filler.id) && !record(filler.id)->detached; }));
        worksNow(taker);
    } else {
        ASSERT_TRUE(connectReady(filler, from));
        if (c.filler == Filler::MovedThePointer) {
            ASSERT_TRUE(movePointer(filler, 70));
            worksNow(filler);
        }
    }
    ASSERT_TRUE(spinUntil([&] { return openSessions() == size_t(Server::KMaxSessions); }));
    for (size_t i = 0; i < before.size(); ++i) {
        if (&*before[i] == &touchedOne && c.filler == Filler::ReclaimOfATouchedOne) continue;
        if (i % 2 == 0)
            workedAgo(*before[i], KMinuteNs);
        else
            worksNow(*before[i]);
    }
    Tablet* lateHand = c.lateHand ? &*before[1] : nullptr;
    if (lateHand) {
        ASSERT_TRUE(movePointer(*lateHand, 90));
        workedAgo(*lateHand, 11'000'000'000);
    }

    Tablet back;
    const bool served = c.gives != ReclaimCase::Nobody;
    ASSERT_TRUE(run([&] {
        return back.connect(port, TabletClient::KInitLandscape | TabletClient::KInitRecovery, from) &&
               back.client.sendRecoveryClaim(first.id, first.tokenHigh, first.tokenLow, 3, RequestHold) &&
               (served ? back.state(StateHeld) : back.client.waitForClose());
    })) << back.client.error();
    Tablet* gone = c.gives == ReclaimCase::TheFiller ? &filler : lateHand;
    if (served) {
        Session* session = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            session = sessionOf(first.id);
            return session && !session->trial && sessionOf(gone->id) == nullptr &&
                   openSessions() == size_t(Server::KMaxSessions);
        })) << openSessions()
            << " sessions open";
        EXPECT_TRUE(server->tabletProtected(session));
        EXPECT_EQ(server->tabletRecordId(), first.id);
    } else {
        ASSERT_TRUE(spinUntil([&] { return record(first.id) == nullptr; })) << "its session ended with it";
        EXPECT_EQ(openSessions(), size_t(Server::KMaxSessions));
    }
    for (const std::unique_ptr<Tablet>& other : before) {
        if (&*other == gone || (&*other == &touchedOne && c.filler == Filler::ReclaimOfATouchedOne)) continue;
        EXPECT_NE(sessionOf(other->id), nullptr) << "a session from before the loss gave way to the reclaim";
    }
    if (c.gives != ReclaimCase::TheFiller) {
        EXPECT_NE(sessionOf(filler.id), nullptr) << "the filler gave way";
    }
    if (c.filler == Filler::ReclaimOfATouchedOne) {
        EXPECT_NE(sessionOf(taker.id), nullptr) << "the taker, there before the loss and working, gave way";
    }
}

// When its claim comes: after the presence offer and the first update
// request, or between its encodings and that request, where the setup holds
// it until the trial reads it; alone, or behind a pointer event, which
// waits for the place.
struct TrialClaimCase {
    const char* name;
    bool inSetup;
    bool behindPointer;
};

void PrintTo(const TrialClaimCase& c, std::ostream* os) {
    *os << c.name;
}

class TrialClaim : public PresenceServer, public ::testing::WithParamInterface<TrialClaimCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, TrialClaim,
                         ::testing::Values(TrialClaimCase{"AfterTheFirstUpdateRequest", false, false},
                                           TrialClaimCase{"BeforeTheFirstUpdateRequest", true, false},
                                           TrialClaimCase{"BehindAPointerEventAfterTheRequest", false, true},
                                           TrialClaimCase{"BehindAPointerEventInTheSetup", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every place is taken while the tablet's session waits for its connection:
// the tablet, back with the recovery flag, is held on trial, where it is
// sent no picture; its claim with the tokens places it and it streams.
TEST_P(TrialClaim, ATrialSeesNoPictureUntilItsClaimIsAccepted) {
    const bool inSetup = GetParam().inSetup;
    const auto pointerFirst = [&](Tablet& t) {
        return !GetParam().behindPointer || t.client.pointerEvent(0, 9, 9);
    };
    TrayChannel::connectArmWithoutChannel(server.get());
    Tablet first;
    ASSERT_TRUE(connectReady(first, hostAddress(0)));
    ASSERT_TRUE(run([&] { return first.client.pointerEvent(0, 20, 20) && first.holdWithHeartbeat(); }))
        << first.client.error();
    std::vector<std::unique_ptr<Tablet>> others;
    ASSERT_TRUE(dropWithTheOthersSilent(first, &others));
    const std::string from = hostAddress(Server::KMaxSessions);

    Tablet back;
    TabletEnvelope result;
    TabletClient::Update update;
    if (inSetup) {
        // The offer answers the encodings; the claim goes before the request.
        ASSERT_TRUE(run([&] {
            return back.open(port, from) &&
                   back.client.handshake(TabletClient::KInitLandscape | TabletClient::KInitRecovery) &&
                   back.client.setEncodings(TabletClient::tabletEncodings({0})) && back.readOffer() &&
                   pointerFirst(back) &&
                   back.client.sendRecoveryClaim(first.id, first.tokenHigh, first.tokenLow, 3,
                                                 RequestStream) &&
                   back.client.requestScreen(false);
        })) << back.client.error();
    } else {
        ASSERT_TRUE(run([&] {
            return back.connect(port, TabletClient::KInitLandscape | TabletClient::KInitRecovery, from);
        })) << back.client.error();
        ASSERT_TRUE(spinUntil([&] {
            const Session* s = sessionOf(back.id);
            return s && s->trial;
        }));
        back.client.setTimeoutMs(300);
        EXPECT_FALSE(run([&] { return back.client.waitForUpdate(&update); })) << "a picture on trial";
        back.client.setTimeoutMs(5000);
        ASSERT_TRUE(run([&] {
            return pointerFirst(back) &&
                   back.client.sendRecoveryClaim(first.id, first.tokenHigh, first.tokenLow, 3, RequestStream);
        })) << back.client.error();
    }
    ASSERT_TRUE(run([&] {
        return back.client.waitForEnvelope(TabletClient::KRecoveryResult, &result) && result.u8(8) == 1 &&
               back.state(StateArming) && back.client.waitForUpdate(&update);
    })) << back.client.error();
    EXPECT_EQ(openSessions(), size_t(Server::KMaxSessions));
    EXPECT_EQ(server->tabletRecordId(), first.id);
}

// How the record holding the role was kept before its connection dropped,
// the person never touching its tablet.
struct UntouchedCase {
    const char* name;
    bool heldWithHeartbeats;  // else streaming
};

void PrintTo(const UntouchedCase& c, std::ostream* os) {
    *os << c.name;
}

class UntouchedRecord : public PresenceServer, public ::testing::WithParamInterface<UntouchedCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, UntouchedRecord,
                         ::testing::Values(UntouchedCase{"Streaming", false},
                                           UntouchedCase{"HeldWithHeartbeats", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client whose presence was accepted first holds the role, streaming or
// held with heartbeats (which show the tablet's hand), but the person never
// touched it. When its connection drops and every place is taken, nobody is
// let in on trial for its recovery: its tokens earn it no more than any
// newcomer gets.
TEST_P(UntouchedRecord, EarnsNoTrialWhenItsConnectionDrops) {
    TrayChannel::connectArmWithoutChannel(server.get());
    server->setSilenceLimitMs(std::numeric_limits<int64_t>::max());
    Tablet first;
    ASSERT_TRUE(connectReady(first, hostAddress(0)));
    ASSERT_TRUE(run([&] {
        return GetParam().heldWithHeartbeats ? first.holdWithHeartbeat() : first.presentStream();
    })) << first.client.error();
    ASSERT_TRUE(spinUntil([&] { return server->tabletRecordId() == first.id; }));
    std::vector<std::unique_ptr<Tablet>> others;
    ASSERT_TRUE(dropWithEveryPlaceTaken(first, &others));

    Tablet back;
    EXPECT_TRUE(run([&] {
        return back.open(port, hostAddress(41)) &&
               !back.client.handshake(TabletClient::KInitLandscape | TabletClient::KInitRecovery);
    })) << "it was let in";
    EXPECT_EQ(openSessions(), size_t(Server::KMaxSessions));
    EXPECT_NE(record(first.id), nullptr) << "its record waits for its window's end all the same";
}

TEST_F(PresenceServer, StreamProposalArmsOnceAndStreamsAfterTheArmAndTheFirstPixels) {
    Tablet tablet;
    ASSERT_TRUE(connectReady(tablet));
    ASSERT_TRUE(run(
        [&] { return tablet.client.sendProposal(tablet.id, 2, RequestHold) && tablet.state(StateHeld); }));

    // The client learns the new epoch at once; the arm is asked for once,
    // also when the same proposal comes twice.
    TabletEnvelope arming;
    ASSERT_TRUE(run([&] {
        return tablet.client.sendProposal(tablet.id, 3, RequestStream) &&
               tablet.state(StateArming, &arming) &&
               tablet.client.sendProposal(tablet.id, 3, RequestStream) && tablet.state(StateArming);
    }));
    const uint64_t epoch = arming.u64(24);
    EXPECT_EQ(epoch, 2u);
    ASSERT_TRUE(spinUntil([&] { return armRequests.size() == 1; }));
    EXPECT_EQ(armRequests[0], std::make_pair(tablet.id, epoch));
    EXPECT_EQ(server->streamArms().at(tablet.id), epoch);
    EXPECT_EQ(server->display().demand, DemandClient);  // an arming record owns the display
    EXPECT_EQ(activityReasons().size(), 1u);

    // A completion for another epoch does nothing.
    server->completeStreamArm(tablet.id, epoch + 1);
    EXPECT_EQ(server->streamArms().count(tablet.id), 1u);

    // The arm completes: the session starts its epoch (pixels flow again),
    // the first pixels make the record stream.
    server->completeStreamArm(tablet.id, epoch);
    EXPECT_TRUE(server->streamArms().empty());
    TabletEnvelope streaming;
    ASSERT_TRUE(run([&] {
        testing::TabletClient::Update update;
        return tablet.state(StateArming) && tablet.client.waitForUpdate(&update) &&
               tablet.client.sendStreamPresented(tablet.id, 3, epoch) &&
               tablet.state(StateStreaming, &streaming);
    }));
    EXPECT_EQ(streaming.u16(38) & KFlagStreaming, KFlagStreaming);
    EXPECT_EQ(record(tablet.id)->heldEpoch, 0u);
    EXPECT_EQ(armRequests.size(), 1u);
}

TEST_F(PresenceServer, AnArmThatIsNeverCompletedFallsBackAndIsForgotten) {
    Tablet tablet;
    ASSERT_TRUE(connectReady(tablet));
    ASSERT_TRUE(run([&] {
        return tablet.client.sendProposal(tablet.id, 2, RequestHold) && tablet.state(StateHeld) &&
               tablet.client.sendProposal(tablet.id, 3, RequestStream) && tablet.state(StateArming);
    }));
    ASSERT_TRUE(spinUntil([&] { return !server->streamArms().empty(); }));
    EXPECT_EQ(server->presenceDeadlineTimer().interval(), int(KArmTimeoutMs));
    advance(KArmTimeoutMs);
    ASSERT_TRUE(run([&] { return tablet.state(StateHeld); }));  // the lease still runs
    EXPECT_TRUE(server->streamArms().empty());
}

TEST_F(PresenceServer, WithoutATrayChannelEveryArmCompletesInTheTurnOfItsRequest) {
    TrayChannel::connectArmWithoutChannel(server.get());
    Tablet tablet;
    ASSERT_TRUE(connectReady(tablet));
    ASSERT_TRUE(run([&] {
        testing::TabletClient::Update update;
        return tablet.client.sendProposal(tablet.id, 2, RequestHold) && tablet.state(StateHeld) &&
               tablet.client.sendProposal(tablet.id, 3, RequestStream) && tablet.state(StateArming) &&
               tablet.state(StateArming) && tablet.client.waitForUpdate(&update);
    }));
    EXPECT_TRUE(server->streamArms().empty());
    EXPECT_EQ(record(tablet.id)->state, StateArming);
}

TEST_F(PresenceServer, AFailedDisplaySendsAnArmingRecordBack) {
    Tablet tablet;
    ASSERT_TRUE(connectReady(tablet));
    ASSERT_TRUE(run([&] {
        return tablet.client.sendProposal(tablet.id, 2, RequestHold) && tablet.state(StateHeld) &&
               tablet.client.sendProposal(tablet.id, 3, RequestStream) && tablet.state(StateArming);
    }));
    ASSERT_TRUE(recordIn(tablet.id, StateArming));
    server->display().status.outcome = 5;  // failed
    server->maybeRequestStreamArms();
    EXPECT_EQ(record(tablet.id)->state, StateHeld);
    TabletEnvelope back;
    ASSERT_TRUE(run([&] { return tablet.state(StateHeld, &back); }));
    EXPECT_EQ(back.u8(37), DisplayFailed);
}

TEST_F(PresenceServer, EndProposalReleasesTheDisplayWithoutGraceAndClosesTheConnection) {
    Tablet tablet;
    ASSERT_TRUE(connectReady(tablet));
    displayCalls.clear();
    ASSERT_TRUE(run([&] {
        return tablet.client.sendProposal(tablet.id, 2, RequestEnd) && tablet.state(StateEnded) &&
               tablet.client.waitForClose();
    }));
    EXPECT_EQ(server->display().demand, DemandNone);
    EXPECT_TRUE(calledDisplay("release no-client"));
    EXPECT_TRUE(activityReasons().empty());
    ASSERT_TRUE(spinUntil([&] { return server->sessions().all.empty(); }));
    EXPECT_TRUE(server->presence().records.empty());  // ended: no recovery window
}

TEST_F(PresenceServer, StaleProposalIsAnsweredWithTheCurrentState) {
    Tablet tablet;
    ASSERT_TRUE(connectReady(tablet));
    ASSERT_TRUE(run(
        [&] { return tablet.client.sendProposal(tablet.id, 4, RequestHold) && tablet.state(StateHeld); }));
    const SessionPresenceRegistry::Record before = *record(tablet.id);
    TabletEnvelope again;
    ASSERT_TRUE(run([&] {
        return tablet.client.sendProposal(tablet.id, 3, RequestStream) && tablet.state(StateHeld, &again);
    }));
    EXPECT_EQ(again.u64(8), 4u);
    EXPECT_EQ(*record(tablet.id), before);
    EXPECT_TRUE(armRequests.empty());
}

TEST_F(PresenceServer, ADroppedClientReclaimsItsSessionOnANewConnectionWithNewTokens) {
    Tablet first;
    ASSERT_TRUE(connectReady(first));
    ASSERT_TRUE(
        run([&] { return first.client.sendProposal(first.id, 2, RequestHold) && first.state(StateHeld); }));
    const uint64_t id = first.id;
    run([&] {
        first.client.abort();
        return true;
    });
    ASSERT_TRUE(spinUntil([&] { return record(id) && record(id)->detached; }));
    EXPECT_EQ(record(id)->recoveryDeadline, mBase + mNow + KRecoveryWindowMs);
    EXPECT_FALSE(lastPresence.reachable);

    // A wrong token: refused, answered, and that connection is closed.
    Tablet intruder;
    ASSERT_TRUE(run([&] {
        TabletEnvelope result;
        return intruder.connect(port, TabletClient::KInitLandscape | TabletClient::KInitRecovery) &&
               intruder.client.sendRecoveryClaim(id, first.tokenHigh, first.tokenLow ^ 1, 3, RequestHold) &&
               intruder.client.waitForEnvelope(TabletClient::KRecoveryResult, &result) &&
               result.u64(0) == id && result.u8(8) == 0 && intruder.client.waitForClose();
    })) << intruder.client.error();
    ASSERT_NE(record(id), nullptr);
    EXPECT_TRUE(record(id)->detached);

    // The right tokens within the window: the hold is applied at once, and
    // the connection now carries the claimed id with new tokens.
    advance(KRecoveryWindowMs - 1);
    const int connectedBefore = connectedCount;
    Tablet second;
    TabletEnvelope result, offer, state;
    ASSERT_TRUE(run([&] {
        if (!second.connect(port, TabletClient::KInitLandscape | TabletClient::KInitRecovery)) return false;
        const uint64_t ownId = second.id;
        return ownId != id &&
               second.client.sendRecoveryClaim(id, first.tokenHigh, first.tokenLow, 3, RequestHold) &&
               second.client.waitForEnvelope(TabletClient::KRecoveryResult, &result) &&
               second.client.waitForEnvelope(TabletClient::KPresenceOffer, &offer) &&
               second.state(StateHeld, &state);
    })) << second.client.error();
    EXPECT_EQ(result.u64(0), id);
    EXPECT_EQ(result.u8(8), 1);
    EXPECT_EQ(offer.u64(0), id);
    EXPECT_NE(offer.u64(8), first.tokenHigh);
    EXPECT_NE(offer.u64(16), first.tokenLow);
    EXPECT_EQ(state.u64(0), id);
    EXPECT_EQ(state.u64(8), 3u);
    ASSERT_TRUE(spinUntil([&] { return sessionOf(id) != nullptr; }));
    EXPECT_EQ(record(second.id), nullptr);  // the claiming connection's own record is gone
    EXPECT_EQ(record(id)->recoveryTokenHigh, offer.u64(8));
    EXPECT_EQ(record(id)->recoveryTokenLow, offer.u64(16));
    EXPECT_FALSE(record(id)->detached);
    EXPECT_TRUE(record(id)->leased);
    EXPECT_GE(connectedCount, connectedBefore + 1);
}

TEST_F(PresenceServer, AStreamRecoveryWaitsForItsArmBeforeTheStateIsApplied) {
    Tablet first;
    ASSERT_TRUE(connectReady(first));
    const uint64_t id = first.id;
    run([&] {
        first.client.abort();
        return true;
    });
    ASSERT_TRUE(spinUntil([&] { return record(id) && record(id)->detached; }));

    Tablet second;
    TabletEnvelope result;
    ASSERT_TRUE(run([&] {
        return second.connect(port, TabletClient::KInitLandscape | TabletClient::KInitRecovery) &&
               second.client.sendRecoveryClaim(id, first.tokenHigh, first.tokenLow, 2, RequestStream) &&
               second.client.waitForEnvelope(TabletClient::KRecoveryResult, &result) && second.readOffer();
    })) << second.client.error();
    EXPECT_EQ(result.u8(8), 1);
    EXPECT_EQ(second.id, id);
    ASSERT_TRUE(spinUntil([&] { return armRequests.size() == 1; }));
    EXPECT_EQ(armRequests[0], std::make_pair(id, uint64_t(2)));
    EXPECT_EQ(record(id)->state, StateArming);
    EXPECT_EQ(record(id)->fallbackState, StateLeaseExpired);  // it was streaming, not held

    // Nothing is applied until the arm completes; then the new epoch streams.
    server->completeStreamArm(id, 2);
    TabletEnvelope arming;
    ASSERT_TRUE(run([&] {
        testing::TabletClient::Update update;
        return second.state(StateArming, &arming) && second.client.waitForUpdate(&update);
    }));
    EXPECT_EQ(arming.u64(0), id);
    EXPECT_EQ(arming.u64(24), 2u);
    // The only state of the claimed session it got is the one applied.
    const auto& seen = second.client.envelopes();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [id](const TabletEnvelope& e) {
                                return e.kind == TabletClient::KPresenceState && e.u64(0) == id;
                            }),
              1);
}

TEST_F(PresenceServer, HeartbeatsWhileStreamingAreIgnoredAndScreenReportsAreStored) {
    Tablet tablet;
    ASSERT_TRUE(connectReady(tablet));
    ASSERT_TRUE(run([&] {
        return tablet.client.sendHeartbeat(tablet.id, 1) &&
               tablet.client.sendScreenReport(tablet.id, 1, 2, 1) &&
               tablet.client.sendScreenReport(tablet.id, 2, 2, 1);  // the same values again
    }));
    ASSERT_TRUE(spinUntil([&] { return record(tablet.id)->screen == 2; }));
    EXPECT_EQ(record(tablet.id)->screenFlags, 1);
    EXPECT_EQ(record(tablet.id)->heartbeatSequence, 0u);

    // Once held, the same heartbeat sequence is new to the record.
    TabletEnvelope ack;
    ASSERT_TRUE(run([&] {
        return tablet.client.sendProposal(tablet.id, 2, RequestHold) && tablet.state(StateHeld) &&
               tablet.client.sendHeartbeat(tablet.id, 1) &&
               tablet.client.waitForEnvelope(TabletClient::KHeartbeatAck, &ack);
    }));
    EXPECT_EQ(ack.u64(8), 1u);
    const auto& seen = tablet.client.envelopes();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const TabletEnvelope& e) { return e.kind == TabletClient::KHeartbeatAck; }),
              1);
    // Every state the client gets carries the screen-report bit.
    for (const TabletEnvelope& e : seen) {
        if (e.kind == TabletClient::KPresenceState) {
            EXPECT_EQ(e.u16(38) & KFlagScreenReports, KFlagScreenReports);
        }
    }
    ASSERT_TRUE(spinUntil([&] { return lastPresence.background; }));
    const SessionPresenceRegistry::Aggregate aggregate = server->presence().aggregate(mBase + mNow);
    EXPECT_TRUE(aggregate.resumeAsleep);
    EXPECT_TRUE(aggregate.resumeCanWake);
    EXPECT_FALSE(aggregate.resumeLocked);
}

TEST_F(PresenceServer, ResumeRequestReachesOnlyAReachableHeldClient) {
    Tablet tablet;
    ASSERT_TRUE(connectReady(tablet));
    EXPECT_FALSE(server->requestResumeVelmo(tablet.id));  // streaming
    EXPECT_FALSE(server->requestResumeVelmo(0));          // nothing held
    ASSERT_TRUE(run(
        [&] { return tablet.client.sendProposal(tablet.id, 5, RequestHold) && tablet.state(StateHeld); }));
    ASSERT_TRUE(server->requestResumeVelmo(0));
    TabletEnvelope request;
    ASSERT_TRUE(run([&] { return tablet.client.waitForEnvelope(TabletClient::KResumeRequest, &request); }));
    EXPECT_EQ(request.u64(0), tablet.id);
    EXPECT_EQ(request.u64(8), 5u);
    EXPECT_EQ(request.u64(16), 1u);
    EXPECT_TRUE(server->requestResumeVelmo(tablet.id));
    EXPECT_EQ(record(tablet.id)->resumeSequence, 2u);

    // Held but no longer reachable: refused.
    run([&] {
        tablet.client.abort();
        return true;
    });
    ASSERT_TRUE(spinUntil([&] { return record(tablet.id) && record(tablet.id)->detached; }));
    EXPECT_FALSE(server->requestResumeVelmo(tablet.id));
}

TEST_F(PresenceServer, TheDeadlineTimerWaitsForTheEarliestDeadlineAndStopsWithoutOne) {
    server->reconcilePresence("test");
    EXPECT_FALSE(server->presenceDeadlineTimer().isActive());

    // An arm and a heartbeat deadline both passed: the arm falls back now,
    // the heartbeat is taken a millisecond later.
    SessionPresenceRegistry::Record r;
    r.sessionId = 99;
    r.live = true;
    r.state = StateArming;
    r.fallbackState = StateHeld;
    r.armDeadline = mBase - 10;
    r.heartbeatDeadline = mBase - 5;
    r.recoveryTokenHigh = r.recoveryTokenLow = 1;
    server->presence().records[99] = r;
    server->reconcilePresence("test");
    EXPECT_EQ(record(99)->state, StateLeaseExpired);
    EXPECT_TRUE(server->presenceDeadlineTimer().isActive());
    EXPECT_EQ(server->presenceDeadlineTimer().interval(), 1);
    // The timer fires: the record ends, and nobody maps to it, so it goes.
    ASSERT_TRUE(spinUntil([&] { return record(99) == nullptr; }));
}

struct DisplayCase {
    const char* name;
    DisplayDemand demand;
    int32_t outcome;
    Display expected;
};

class PresenceDisplay : public PresenceServer, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(PresenceDisplay, FollowsTheDemandAndTheOutcome) {
    server->display().demand = GetParam().demand;
    server->display().status.outcome = GetParam().outcome;
    EXPECT_EQ(server->presenceDisplay(), GetParam().expected);
}

const DisplayCase KDisplayCases[] = {
    {"NotWanted", DemandAwaitingOrientation, 3, DisplayReleased},
    {"Idle", DemandClient, 0, DisplayPending},
    {"Stored", DemandClient, 1, DisplayReady},
    {"Applying", DemandStandalone, 2, DisplayPending},
    {"Converged", DemandClient, 3, DisplayReady},
    {"Blocked", DemandClient, 4, DisplayReady},
    {"Failed", DemandClient, 5, DisplayFailed},
    {"Superseded", DemandClient, 6, DisplayReady},
    {"Unknown", DemandClient, 17, DisplayReady},
};
INSTANTIATE_TEST_SUITE_P(Cases, PresenceDisplay, ::testing::ValuesIn(KDisplayCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
