// Sessions over loopback TCP against an in-process server with the test
// pattern as capture: readiness, ids, clocks, presence records at the end of
// a session, several clients at once and a client that vanishes mid-update.
#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/MacClip.h"
#include "engine/protocol/RfbProtocol.h"
#include "platform/input/Events.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/LoopbackServerFixture.h"
#include "tests/core/RfbTestClient.h"
#include "tests/support/LoopbackConnection.h"
#include "tests/support/OwnNetwork.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QMetaObject>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

using testing::ClientThread;
using testing::RfbTestClient;
using testing::spinUntil;

class ServerSessions : public testing::LoopbackServerFixture {
protected:
    void SetUp() override {
        useTestPattern(64, 48, false);
        createServer();
        QObject::connect(server.get(), &Server::connected, [this] { ++connectedCount; });
        QObject::connect(server.get(), &Server::disconnected, [this] { ++disconnectedCount; });
        ASSERT_TRUE(listenAndStart());
    }

    void TearDown() override {
        server.reset();
        GDisplayHelper = false;
        GClip = false;
        installCaptureFactory();
    }

    // client connects (from source, or 127.0.0.1) and reads its first
    // update while the server's events run.
    bool reachFirstUpdate(RfbTestClient& client, const std::string& source = {}) {
        RfbTestClient::ServerInit init;
        RfbTestClient::Update update;
        return runClient([&] {
            return client.runToFirstUpdate(port, &init, &update, source.empty() ? nullptr : source.c_str());
        });
    }
    // Sessions not asked to stop.
    size_t openCount() const {
        size_t n = 0;
        for (const Session* s : server->sessions().all)
            n += s->protocol && !s->protocol->stopRequested.load() ? 1 : 0;
        return n;
    }

    size_t readyCount() const { return server->sessions().ready.size(); }
    size_t sessionCount() const { return server->sessions().all.size(); }

    int connectedCount = 0;
    int disconnectedCount = 0;
};

TEST_F(ServerSessions, SeveralClientsGetIdsClocksAndUpdatesAndOneVanishingMidUpdateLeavesTheOthers) {
    EXPECT_EQ(server->updateTimer()->interval(), Server::KIdleUpdateIntervalMs);
    EXPECT_FALSE(server->cursorTimer()->isActive());
    EXPECT_FALSE(server->pointerFeedRunning());

    RfbTestClient a, b;
    RfbTestClient::ServerInit initA, initB;
    RfbTestClient::Update update;
    ClientThread firstUp([&] { return a.runToFirstUpdate(port, &initA, &update) && update.pixelBytes > 0; });
    ASSERT_TRUE(finish(firstUp));
    EXPECT_EQ(initA.width, 64);
    EXPECT_EQ(initA.height, 48);
    ASSERT_TRUE(spinUntil([&] { return readyCount() == 1; }));
    EXPECT_EQ(connectedCount, 1);
    EXPECT_EQ(server->updateTimer()->interval(), Server::KUpdateIntervalMs);
    EXPECT_TRUE(server->cursorTimer()->isActive());
    EXPECT_TRUE(server->pointerFeedRunning());
    Session* first = server->sessions().ready[0];
    const uint64_t firstId = server->presence().sessionIdOf(first);
    EXPECT_EQ(firstId, 1u);

    ClientThread secondUp([&] { return b.runToFirstUpdate(port, &initB, &update) && update.pixelBytes > 0; });
    ASSERT_TRUE(finish(secondUp));
    ASSERT_TRUE(spinUntil([&] { return readyCount() == 2; }));
    EXPECT_EQ(server->presence().sessionIdOf(server->sessions().ready[1]), 2u);
    EXPECT_EQ(server->updateTimer()->interval(), Server::KUpdateIntervalMs);

    // A asks for a whole frame, takes a few bytes of it and vanishes; B keeps
    // getting whole updates meanwhile and afterwards.
    ClientThread vanish([&] {
        const bool partial = a.requestUpdate(false, 64, 48) && a.readSome(16);
        a.abort();
        return partial;
    });
    ClientThread keepGoing([&] {
        for (int i = 0; i < 5; ++i) {
            RfbTestClient::Update next;
            if (!b.requestUpdate(false, 64, 48) || !b.readUpdate(&next) || next.pixelBytes != 64 * 48 * 4)
                return false;
        }
        return true;
    });
    ASSERT_TRUE(finish(vanish));
    ASSERT_TRUE(spinUntil([&] { return sessionCount() == 1; }));
    ASSERT_TRUE(finish(keepGoing));
    EXPECT_EQ(disconnectedCount, 1);
    EXPECT_EQ(readyCount(), 1u);

    // The ready client that dropped keeps a record with a recovery window.
    const SessionPresenceRegistry::Record* kept = server->presence().find(firstId);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->detached);
    EXPECT_FALSE(kept->leased);
    EXPECT_GT(kept->recoveryDeadline, 0);
    EXPECT_NE(kept->recoveryTokenHigh, 0u);
    EXPECT_NE(kept->recoveryTokenLow, 0u);

    ClientThread stillThere([&] {
        RfbTestClient::Update next;
        return b.requestUpdate(false, 64, 48) && b.readUpdate(&next);
    });
    ASSERT_TRUE(finish(stillThere));

    b.close();
    ASSERT_TRUE(spinUntil([&] { return sessionCount() == 0; }));
    EXPECT_EQ(disconnectedCount, 2);
    EXPECT_EQ(server->updateTimer()->interval(), Server::KIdleUpdateIntervalMs);
    EXPECT_TRUE(server->updateTimer()->isActive());
    EXPECT_FALSE(server->cursorTimer()->isActive());
    EXPECT_FALSE(server->pointerFeedRunning());
}

TEST_F(ServerSessions, ClientLeavingBeforeReadyEmitsNothingAndLeavesNoRecord) {
    RfbTestClient client;
    ClientThread early([&] {
        char version[12];
        const bool got = client.connectTo(port) && client.readSome(sizeof(version));
        client.close();
        return got;
    });
    ASSERT_TRUE(finish(early));
    ASSERT_TRUE(spinUntil([&] { return sessionCount() == 0 && server->presence().sessionIds.empty(); }));
    EXPECT_EQ(connectedCount, 0);
    EXPECT_EQ(disconnectedCount, 0);
    EXPECT_TRUE(server->presence().records.empty());
    EXPECT_FALSE(server->pointerFeedRunning());
}

TEST_F(ServerSessions, SessionIdCounterWrapsToOneNeverZero) {
    server->presence().lastSessionId = std::numeric_limits<uint64_t>::max();
    RfbTestClient client;
    ASSERT_TRUE(reachFirstUpdate(client));
    ASSERT_TRUE(spinUntil([&] { return readyCount() == 1; }));
    EXPECT_EQ(server->presence().sessionIdOf(server->sessions().ready[0]), 1u);
}

TEST_F(ServerSessions, RepeatedPanelRateWithRunningCursorClockChangesNothing) {
    RfbTestClient client;
    ASSERT_TRUE(reachFirstUpdate(client));
    ASSERT_TRUE(spinUntil([&] { return readyCount() == 1; }));

    ::testing::internal::CaptureStdout();
    QMetaObject::invokeMethod(server.get(), "whenPanelRate", Q_ARG(int, 120));
    QMetaObject::invokeMethod(server.get(), "whenPanelRate", Q_ARG(int, 120));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(server->cursorTimer()->interval(), 8);
    EXPECT_TRUE(server->cursorTimer()->isActive());
    size_t lines = 0;
    for (size_t at = out.find("pointer clock: 120Hz (8ms)"); at != std::string::npos;
         at = out.find("pointer clock: 120Hz (8ms)", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << out;
}

TEST_F(ServerSessions, DisconnectClientsEndsPresenceAtOnceAndStopsTheSessionAfterTheGrace) {
    RfbTestClient client;
    ASSERT_TRUE(reachFirstUpdate(client));
    ASSERT_TRUE(spinUntil([&] { return readyCount() == 1; }));
    EXPECT_TRUE(server->hasUnendedSession());

    const auto started = std::chrono::steady_clock::now();
    server->disconnectClients();
    EXPECT_FALSE(server->hasUnendedSession());
    const SessionPresenceRegistry::Record* record = server->presence().find(1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, 5);
    EXPECT_TRUE(record->hostEnded);
    EXPECT_EQ(sessionCount(), 1u);

    ASSERT_TRUE(spinUntil([&] { return sessionCount() == 0; }, 6000));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(Server::KHostEndGraceMs - 100));
    EXPECT_EQ(disconnectedCount, 1);
}

TEST_F(ServerSessions, FirstReadySessionStartsOrientationFallbackUntilTheClientReports) {
    GDisplayHelper = true;
    RfbTestClient client;
    ASSERT_TRUE(reachFirstUpdate(client));
    ASSERT_TRUE(spinUntil([&] { return readyCount() == 1; }));
    EXPECT_TRUE(server->orientationFallbackTimer().isActive());
    EXPECT_FALSE(server->orientationKnown());

    RfbProtocol* protocol = server->sessions().ready[0]->protocol;
    emit protocol->clientOrientationReceived(true);
    EXPECT_FALSE(server->orientationFallbackTimer().isActive());
    EXPECT_TRUE(server->orientationKnown());
    EXPECT_TRUE(server->clientPortrait());
}

TEST_F(ServerSessions, OrientationFallbackFiresAsLandscapeWhenTheClientStaysSilent) {
    GDisplayHelper = true;
    RfbTestClient client;
    ASSERT_TRUE(reachFirstUpdate(client));
    ASSERT_TRUE(spinUntil([&] { return server->orientationKnown(); }, 3000));
    EXPECT_FALSE(server->clientPortrait());
    EXPECT_EQ(server->display().intent.sequence, 0u);
}

TEST_F(ServerSessions, WithClipboardSyncACopyReachesTheHostOnceAfterSessionsAndRestarts) {
    server.reset();
    GClip = true;
    createServer();
    ASSERT_TRUE(listenAndStart());
    for (int round = 0; round < 2; ++round) {
        port = listener->serverPort();
        RfbTestClient client;
        ASSERT_TRUE(reachFirstUpdate(client));
        client.close();
        ASSERT_TRUE(spinUntil([&] { return sessionCount() == 0; }));
        server->stop();
        ASSERT_TRUE(server->start());
    }
    auto* clip = dynamic_cast<MacClip*>(server->clipboard());
    ASSERT_NE(clip, nullptr);
    emit server->clientCopied(QStringLiteral("copied \u00e9"));
    EXPECT_EQ(clip->text(), "copied \xc3\xa9");
    EXPECT_EQ(clip->setCount(), 1);
}

// Anyone on the network may connect. Another 127.0.0.x address stands for
// another machine: a host holds at most 4 places, sessions and handshakes
// together.
std::string hostAddress(int i) {
    return "127.0.0." + std::to_string(10 + i);
}

// A connection that sends nothing, from source (empty: 127.0.0.1).
int idleConnection(uint16_t port, const std::string& source = {}) {
    return testing::LoopbackConnection::openSocket(port, source.empty() ? nullptr : source.c_str());
}

// The server closed fd: its greeting (if any) was sent and then the end.
bool closedByServer(int fd) {
    char scratch[64];
    for (;;) {
        const ssize_t n = ::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// Connections that send nothing. A host's fifth takes the place of its own
// oldest; with every handshake place taken by hosts holding four, a client
// from another host gets one, in place of a handshake of the busiest, and
// its first update.
TEST_F(ServerSessions, IdleHandshakesGiveWayWithinTheirHostAndToHostsHoldingFewer) {
    std::vector<int> idle;
    const auto open = [&](const std::string& source) {
        idle.push_back(idleConnection(port, source));
        return idle.back() >= 0;
    };
    for (int i = 0; i < Server::KMaxPerHost; ++i) {
        ASSERT_TRUE(open(hostAddress(0)));
        ASSERT_TRUE(spinUntil([&] { return openCount() == size_t(i) + 1; }));
    }
    ASSERT_TRUE(open(hostAddress(0)));
    EXPECT_TRUE(spinUntil([&] { return closedByServer(idle[0]); })) << "the host's oldest gave way";
    ASSERT_TRUE(spinUntil([&] { return openCount() == size_t(Server::KMaxPerHost); }));
    for (size_t i = 1; i < idle.size(); ++i)
        EXPECT_FALSE(closedByServer(idle[i])) << "connection " << i;

    const int hosts = Server::KMaxHandshakes / Server::KMaxPerHost;
    for (int host = 1; host < hosts; ++host) {
        for (int i = 0; i < Server::KMaxPerHost; ++i)
            ASSERT_TRUE(open(hostAddress(host)));
        ASSERT_TRUE(spinUntil([&] { return openCount() == size_t(host + 1) * Server::KMaxPerHost; }));
    }
    RfbTestClient client;
    EXPECT_TRUE(reachFirstUpdate(client, hostAddress(hosts)));
    EXPECT_EQ(openCount(), size_t(Server::KMaxHandshakes));
    for (const int fd : idle)
        ::close(fd);
}

// However the accepts of a burst interleave, the server never holds more
// open connections than its handshake places: each past them takes the
// place of another, which is closed.
TEST_F(ServerSessions, BurstOfConnectionsNeverHoldsMoreThanItsBounds) {
    // Within the listener's backlog: the connects do not wait for the server.
    std::vector<int> idle;
    for (int i = 0; i < Server::KMaxHandshakes + 16; ++i) {
        idle.push_back(idleConnection(port, hostAddress(i / 2)));
        ASSERT_GE(idle.back(), 0);
    }
    size_t most = 0;
    ASSERT_TRUE(spinUntil([&] {
        most = std::max(most, openCount());
        size_t closed = 0;
        for (const int fd : idle)
            closed += closedByServer(fd) ? 1 : 0;
        return openCount() == size_t(Server::KMaxHandshakes) && closed == idle.size() - openCount();
    })) << openCount()
        << " open";
    EXPECT_LE(most, size_t(Server::KMaxHandshakes));
    for (const int fd : idle)
        ::close(fd);
    EXPECT_TRUE(spinUntil([&] { return sessionCount() == 0; }));
}

// Every session place held by clients that work: a newcomer is closed at
// once.
TEST_F(ServerSessions, ClientBeyondTheSessionBoundIsClosedAtOnce) {
    server->setSilenceLimitMs(std::numeric_limits<int64_t>::max());
    std::vector<std::unique_ptr<RfbTestClient>> clients;
    for (int i = 0; i < Server::KMaxSessions; ++i) {
        clients.push_back(std::make_unique<RfbTestClient>());
        ASSERT_TRUE(reachFirstUpdate(*clients.back(), hostAddress(i))) << "client " << i;
    }
    ASSERT_TRUE(spinUntil([&] { return readyCount() == size_t(Server::KMaxSessions); }));
    const int fd = idleConnection(port, hostAddress(Server::KMaxSessions));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(spinUntil([&] { return closedByServer(fd); }));
    EXPECT_EQ(sessionCount(), size_t(Server::KMaxSessions));
    ::close(fd);
}

// While there is room, no session is ended for a newcomer, however silent
// it is and whichever host it comes from: a host's fifth is refused and its
// four stay; other hosts get in.
TEST_F(ServerSessions, WithRoomNoSessionIsEndedAndAHostsFifthIsRefused) {
    server->setSilenceLimitMs(0);
    std::vector<std::unique_ptr<RfbTestClient>> clients;
    for (int i = 0; i < Server::KMaxPerHost; ++i) {
        clients.push_back(std::make_unique<RfbTestClient>());
        ASSERT_TRUE(reachFirstUpdate(*clients.back(), hostAddress(0))) << "client " << i;
    }
    const std::vector<Session*> four = server->sessions().all;
    RfbTestClient fifth, other;
    EXPECT_FALSE(reachFirstUpdate(fifth, hostAddress(0)));
    EXPECT_TRUE(reachFirstUpdate(other, hostAddress(1)));
    EXPECT_EQ(openCount(), size_t(Server::KMaxPerHost) + 1);
    for (Session* session : four)
        EXPECT_TRUE(server->sessions().contains(session));
}

// Every place held by 8 hosts with 4 sessions each, all of them working:
// a newcomer from a ninth host takes a place of the busiest once its
// handshake is done; then a newcomer from the host that gave one up (3
// left) takes nothing from the others, which hold only one more.
TEST_F(ServerSessions, AHostWithFewerSessionsTakesAPlaceFromTheBusiest) {
    server->setSilenceLimitMs(std::numeric_limits<int64_t>::max());
    std::vector<std::unique_ptr<RfbTestClient>> clients;
    for (int i = 0; i < Server::KMaxSessions; ++i) {
        clients.push_back(std::make_unique<RfbTestClient>());
        ASSERT_TRUE(reachFirstUpdate(*clients.back(), hostAddress(i / Server::KMaxPerHost)))
            << "client " << i;
    }
    const std::vector<Session*> before = server->sessions().all;
    RfbTestClient newcomer;
    EXPECT_TRUE(reachFirstUpdate(newcomer, hostAddress(20)));
    std::string gaveWay;
    ASSERT_TRUE(spinUntil([&] {
        for (const Session* s : before)
            if (!server->sessions().contains(s)) gaveWay = s->host;
        return !gaveWay.empty();
    }));
    EXPECT_EQ(openCount(), size_t(Server::KMaxSessions));

    RfbTestClient fromThatHost;
    EXPECT_FALSE(reachFirstUpdate(fromThatHost, gaveWay));
    EXPECT_EQ(openCount(), size_t(Server::KMaxSessions));
}

// Every session place held by silent clients: connections that never
// finish their handshake end none of them; a client whose handshake is done
// takes the place of one.
TEST_F(ServerSessions, OnlyAFinishedHandshakeTakesTheSessionPlaceOfASilentClient) {
    std::vector<std::unique_ptr<RfbTestClient>> clients;
    for (int i = 0; i < Server::KMaxSessions; ++i) {
        clients.push_back(std::make_unique<RfbTestClient>());
        ASSERT_TRUE(reachFirstUpdate(*clients.back(), hostAddress(i))) << "client " << i;
    }
    server->setSilenceLimitMs(0);
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(idleConnection(port, hostAddress(40 + i)));
        ASSERT_GE(idle.back(), 0);
    }
    const size_t withIdle = size_t(Server::KMaxSessions) + idle.size();
    ASSERT_TRUE(spinUntil([&] { return openCount() == withIdle; }));
    EXPECT_EQ(readyCount(), size_t(Server::KMaxSessions));
    RfbTestClient newcomer;
    EXPECT_TRUE(reachFirstUpdate(newcomer, hostAddress(60)));
    EXPECT_TRUE(
        spinUntil([&] { return readyCount() == size_t(Server::KMaxSessions) && openCount() == withIdle; }));
    for (const int fd : idle)
        EXPECT_FALSE(closedByServer(fd));
    for (const int fd : idle)
        ::close(fd);
}

// Every session place held by silent clients lets a newcomer into its
// handshake; then every one of them works, so none may give way when its
// handshake is done, and its place is refused. Its last setup message came
// with a key press in one write: it gets no picture and the key never
// reaches the computer, however soon the server weighs its place.
TEST_F(ServerSessions, AClientRefusedAfterItsHandshakeIsNeverServed) {
    constexpr int64_t KIdleMs = 2000;
    server->setSilenceLimitMs(KIdleMs);
    std::vector<std::unique_ptr<RfbTestClient>> clients;
    for (int i = 0; i < Server::KMaxSessions; ++i) {
        clients.push_back(std::make_unique<RfbTestClient>());
        ASSERT_TRUE(reachFirstUpdate(*clients.back(), hostAddress(i))) << "client " << i;
    }
    ASSERT_TRUE(spinUntil([&] { return readyCount() == size_t(Server::KMaxSessions); }));
    const std::vector<Session*> sessions = server->sessions().all;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(spinUntil([&] { return clock.elapsed() > KIdleMs; }, 2 * KIdleMs));

    RfbTestClient newcomer;
    RfbTestClient::ServerInit init;
    const std::string source = hostAddress(40);
    ASSERT_TRUE(
        runClient([&] { return newcomer.connectTo(port, source.c_str()) && newcomer.handshake(&init); }));
    for (size_t i = 0; i < sessions.size(); ++i) {
        RfbProtocol* session = sessions[i]->protocol;
        const int64_t before = session->lastWorkNs.load();
        const uint8_t pointer[6] = {5, 0, 0, uint8_t(10 + i), 0, 10};
        ASSERT_TRUE(clients[i]->sendBytes(pointer, sizeof pointer));
        ASSERT_TRUE(spinUntil([&] { return session->lastWorkNs.load() != before; })) << "client " << i;
    }

    platform::input::clearRecorded();
    // SetEncodings (raw), a request for the whole screen and a press of 'a'.
    const uint8_t w1 = uint8_t(init.width >> 8), w0 = uint8_t(init.width);
    const uint8_t h1 = uint8_t(init.height >> 8), h0 = uint8_t(init.height);
    const uint8_t setup[] = {2, 0,  0,  1,  0,  0, 0, 0, 3, 0, 0, 0, 0,
                             0, w1, w0, h1, h0, 4, 1, 0, 0, 0, 0, 0, 'a'};
    ASSERT_TRUE(newcomer.sendBytes(setup, sizeof setup));
    uint8_t type = 0;
    size_t served = 1;
    ASSERT_TRUE(runClient([&] {
        served = newcomer.peekSome(&type, 1);
        return newcomer.waitForClose();
    }));
    EXPECT_EQ(served, 0u) << "the refused client was sent a message of type " << int(type);
    ASSERT_TRUE(spinUntil([&] { return sessionCount() == size_t(Server::KMaxSessions); }));
    for (const platform::input::Event& event : platform::input::recorded())
        EXPECT_NE(event.type, platform::input::KKeyDown) << "the refused client's key reached the computer";
    for (Session* session : sessions)
        EXPECT_TRUE(server->sessions().contains(session)) << "a working client was ended";
}

// An IPv6 connection from source (an address of the test's namespace) to
// the server on ::1; -1 when it cannot be made.
int idleConnection6(uint16_t port, const char* source) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{}, server{};
    local.sin6_family = server.sin6_family = AF_INET6;
    server.sin6_port = htons(port);
    server.sin6_addr = in6addr_loopback;
    if (fd < 0 || ::inet_pton(AF_INET6, source, &local.sin6_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// IPv6 peers on the Mac's link count by their link-layer address: one
// machine taking five addresses of the LAN's /64 holds four places (its
// oldest handshake gives way to its fifth), and another machine of the same
// /64 is not held back by it. Without a link address the /64 is the host.
TEST_F(ServerSessions, OneMachineOfTheLinkHoldsFourPlacesWhateverAddressesItTakes) {
    if (!testing::inOwnNetwork()) return testing::rerunInOwnNetwork(60000);
    for (int i = 10; i <= 17; ++i)
        ASSERT_EQ(
            std::system(("ip -6 addr add 2001:db8:7::" + std::to_string(i) + "/64 dev lo nodad").c_str()), 0);
    const auto source = [](int i) { return "2001:db8:7::" + std::to_string(i); };
    server->setLinkAddressLookup([&](const QString& peer) -> std::string {
        for (int i = 10; i <= 14; ++i)
            if (QHostAddress(peer) == QHostAddress(QString::fromStdString(source(i))))
                return "02:00:00:00:00:0a";
        for (int i = 15; i <= 16; ++i)
            if (QHostAddress(peer) == QHostAddress(QString::fromStdString(source(i))))
                return "02:00:00:00:00:0b";
        return {};
    });
    std::vector<int> fds;
    const auto open = [&](int i) {
        fds.push_back(idleConnection6(port, source(i).c_str()));
        return fds.back() >= 0;
    };
    for (int i = 10; i <= 13; ++i) {
        ASSERT_TRUE(open(i)) << source(i);
        ASSERT_TRUE(spinUntil([&] { return openCount() == fds.size(); }));
    }
    ASSERT_TRUE(open(14));
    EXPECT_TRUE(spinUntil([&] { return closedByServer(fds[0]); }))
        << "the machine's oldest gave way to its fifth";
    ASSERT_TRUE(open(15) && open(16));
    EXPECT_TRUE(spinUntil([&] { return openCount() == 6; }));
    for (size_t i = 1; i < fds.size(); ++i)
        EXPECT_FALSE(closedByServer(fds[i])) << source(int(i) + 10);
    for (const int fd : fds)
        ::close(fd);
    ASSERT_TRUE(spinUntil([&] { return sessionCount() == 0; }));

    server->setLinkAddressLookup([](const QString&) { return std::string(); });
    fds.clear();
    for (int i = 10; i <= 13; ++i) {
        ASSERT_TRUE(open(i));
        ASSERT_TRUE(spinUntil([&] { return openCount() == fds.size(); }));
    }
    ASSERT_TRUE(open(16));
    EXPECT_TRUE(spinUntil([&] { return closedByServer(fds[0]); })) << "one /64, one host";
    for (const int fd : fds)
        ::close(fd);
}

// A client has its handshake time from its connection, however often it
// takes a step: one that sends setup messages one by one and never its
// first update request is closed when the time is up, and a client that
// goes straight through still gets its first update.
TEST_F(ServerSessions, AHandshakeEndsWhenItsTimeFromTheConnectionIsUp) {
    constexpr int64_t KShortMs = 600;
    server->setHandshakeMs(KShortMs);
    RfbTestClient slow;
    RfbTestClient::ServerInit init;
    QElapsedTimer clock;
    clock.start();
    bool closed = false;
    ASSERT_TRUE(runClient(
        [&] {
            if (!slow.connectTo(port, hostAddress(0).c_str()) || !slow.handshake(&init)) return false;
            for (int i = 0; i < 20 && !closed; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(KShortMs / 6));
                closed = !slow.setEncodings({0});
            }
            closed = closed || slow.waitForClose();
            return true;
        },
        10000));
    EXPECT_TRUE(closed) << "still open after " << clock.elapsed() << " ms";
    EXPECT_LT(clock.elapsed(), 4 * KShortMs);
    RfbTestClient fast;
    EXPECT_TRUE(reachFirstUpdate(fast, hostAddress(1)));
}

// Every place taken by clients that finished their setup and then showed
// no work: newcomers get in, each in place of the client silent longest.
// Messages that anyone can send without using the screen do not count as
// work (a SetEncodings that lists the tablet's extensions, 31, included);
// input does. The first client is silent longest although it just spoke;
// the second moved the pointer and stays; the third gives way next.
TEST_F(ServerSessions, SessionsWithoutWorkGiveWayWhateverTheyList) {
    constexpr int64_t KIdleMs = 1000;
    server->setSilenceLimitMs(KIdleMs);
    std::vector<std::unique_ptr<RfbTestClient>> clients;
    for (int i = 0; i < Server::KMaxSessions; ++i) {
        clients.push_back(std::make_unique<RfbTestClient>());
        RfbTestClient& client = *clients.back();
        RfbTestClient::ServerInit init;
        RfbTestClient::Update update;
        const std::string source = hostAddress(i);
        ASSERT_TRUE(runClient([&] {
            return client.connectTo(port, source.c_str()) && client.handshake(&init) &&
                   client.setEncodings({0, 31}) && client.requestUpdate(false, init.width, init.height) &&
                   client.readUpdate(&update);
        })) << "client "
            << i;
    }
    ASSERT_TRUE(spinUntil([&] { return readyCount() == size_t(Server::KMaxSessions); }));
    const std::vector<Session*> sessions = server->sessions().all;
    const auto open = [&](Session* session) { return server->sessions().contains(session); };

    // All silent past the limit; then the first chatters and the second
    // moves the pointer.
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(spinUntil([&] { return clock.elapsed() > 2 * KIdleMs; }));
    ASSERT_TRUE(clients[0]->setEncodings({0, 31}));
    RfbProtocol* worker = sessions[1]->protocol;
    const int64_t before = worker->lastWorkNs.load();
    const uint8_t pointer[6] = {5, 0, 0, 10, 0, 10};
    ASSERT_TRUE(clients[1]->sendBytes(pointer, sizeof pointer));
    ASSERT_TRUE(spinUntil([&] { return worker->lastWorkNs.load() != before; }));

    RfbTestClient first, second;
    EXPECT_TRUE(reachFirstUpdate(first, hostAddress(40)));
    EXPECT_TRUE(spinUntil([&] { return !open(sessions[0]); })) << "the chattering client gave way";
    EXPECT_TRUE(reachFirstUpdate(second, hostAddress(41)));
    EXPECT_TRUE(spinUntil([&] { return !open(sessions[2]); })) << "the next silent client gave way";
    EXPECT_TRUE(open(sessions[1])) << "the client that moved the pointer stays";
    EXPECT_EQ(sessionCount(), size_t(Server::KMaxSessions));
}

TEST_F(ServerSessions, TooFewFreeDescriptorsRefuseTheConnectionNotTheProcess) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const long long open = [] {
        long long n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            n += entry.path().empty() ? 0 : 1;
        return n;
    }();
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(open + Server::KDescriptorReserve / 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int fd = idleConnection(port);
    const bool refused = fd >= 0 && spinUntil([&] { return closedByServer(fd); });
    const size_t sessions = sessionCount();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(refused);
    EXPECT_EQ(sessions, 0u);

    RfbTestClient client;
    EXPECT_TRUE(reachFirstUpdate(client)) << "with descriptors back the server serves again";
}

}  // namespace
}  // namespace Tavro
