// The TCP listener: announcing accepted sockets as links, handing them out,
// failing to listen, and giving a link over to a session thread.

#include "engine/link/LinkWriter.h"
#include "engine/link/TcpLink.h"
#include "engine/link/TcpLinkListener.h"
#include "tests/link/LoopbackPeer.h"

#include <QEventLoop>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tavro {
namespace {

using testing::connectLoopbackClient;
using testing::ensureQtApp;

// Runs the event loop until the listener announces a link or the time-out.
int waitForAnnouncements(TcpLinkListener& listener, int wanted, int timeoutMs = 5000) {
    int seen = 0;
    QEventLoop loop;
    QObject::connect(&listener, &ILinkListener::newConnection, &loop, [&] {
        if (++seen >= wanted) loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return seen;
}

class ListenerFixture : public ::testing::Test {
protected:
    void SetUp() override { ensureQtApp(); }
    void TearDown() override {
        for (int fd : mClients)
            ::close(fd);
    }
    int connectClient(unsigned short port) {
        const int fd = connectLoopbackClient(port);
        if (fd >= 0) mClients.push_back(fd);
        return fd;
    }
    std::vector<int> mClients;
};

TEST_F(ListenerFixture, NothingPendingGivesNull) {
    TcpLinkListener listener;
    EXPECT_EQ(listener.nextPendingConnection(), nullptr);
    ASSERT_TRUE(listener.listen(0)) << listener.errorString().toStdString();
    EXPECT_EQ(listener.nextPendingConnection(), nullptr);
    EXPECT_TRUE(listener.supportsPort());
}

TEST_F(ListenerFixture, AnnouncesEachConnectionOnceAsAChildLink) {
    TcpLinkListener listener;
    ASSERT_TRUE(listener.listen(0)) << listener.errorString().toStdString();
    EXPECT_TRUE(listener.isListening());
    ASSERT_GE(connectClient(listener.serverPort()), 0);
    ASSERT_GE(connectClient(listener.serverPort()), 0);
    EXPECT_EQ(waitForAnnouncements(listener, 2), 2);

    std::unique_ptr<ILink> first(listener.nextPendingConnection());
    std::unique_ptr<ILink> second(listener.nextPendingConnection());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(listener.nextPendingConnection(), nullptr);
    EXPECT_EQ(first->parent(), &listener);
    EXPECT_TRUE(first->isTcpLink());
    EXPECT_EQ(first->state(), 1);
    EXPECT_TRUE(first->peerAddress().endsWith(QStringLiteral("127.0.0.1")));
    EXPECT_FALSE(first->isLittleEndian());

    listener.close();
    EXPECT_FALSE(listener.isListening());
    EXPECT_EQ(first->state(), 1);  // closing the listener leaves its links alone
}

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof(value);
    if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
    return value;
}

// A client of the IPv6 loopback; -1 when this machine has none.
int connectIpv6LoopbackClient(uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The listener takes every address, so even an IPv4 peer arrives on an IPv6
// socket: the type of service must reach the descriptor in both families,
// the IPv4 field for mapped IPv4 peers and the traffic class for IPv6 ones.
TEST_F(ListenerFixture, SessionSocketsCarryTheTypeOfServiceOverBothFamilies) {
    TcpLinkListener listener;
    ASSERT_TRUE(listener.listen(0)) << listener.errorString().toStdString();
    struct Peer {
        const char* name;
        int fd;
    };
    std::vector<Peer> peers{{"IPv4", connectClient(listener.serverPort())}};
    ASSERT_GE(peers[0].fd, 0);
    const int v6 = connectIpv6LoopbackClient(listener.serverPort());
    if (v6 >= 0) {
        mClients.push_back(v6);
        peers.push_back({"IPv6", v6});
    }
    ASSERT_EQ(waitForAnnouncements(listener, int(peers.size())), int(peers.size()));
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.name);
        std::unique_ptr<ILink> link(listener.nextPendingConnection());
        ASSERT_NE(link, nullptr);
        auto* tcp = static_cast<TcpLink*>(link.get());
        tcp->configureForVnc();
        ASSERT_NE(tcp->writer(), nullptr);
        const int fd = tcp->writer()->descriptor();
        sockaddr_storage local{};
        socklen_t length = sizeof(local);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
        if (local.ss_family == AF_INET6) {
            EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_TCLASS), TcpLink::KTypeOfService);
        }
        EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_TOS), TcpLink::KTypeOfService);
    }
    if (v6 < 0) GTEST_SKIP() << "no IPv6 loopback here: only the IPv4 peer was tried";
}

TEST_F(ListenerFixture, ListenOnABusyPortFailsWithAReason) {
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::Any, 0));
    TcpLinkListener listener;
    EXPECT_FALSE(listener.listen(occupant.serverPort()));
    EXPECT_FALSE(listener.isListening());
    EXPECT_FALSE(listener.errorString().isEmpty());
}

TEST_F(ListenerFixture, AdoptThreadEndsParenthoodAndMovesTheLink) {
    TcpLinkListener listener;
    ASSERT_TRUE(listener.listen(0));
    ASSERT_GE(connectClient(listener.serverPort()), 0);
    ASSERT_EQ(waitForAnnouncements(listener, 1), 1);
    ILink* link = listener.nextPendingConnection();
    ASSERT_NE(link, nullptr);

    link->adoptThread(nullptr);  // nothing for a null thread
    EXPECT_EQ(link->parent(), &listener);

    // The session thread owns the link from here on: it is used and deleted
    // there. The results come back through a promise.
    std::promise<int> state;
    std::unique_ptr<QThread> session(QThread::create([&] {
        link->configureForVnc();
        state.set_value(link->state());
        delete link;
    }));
    link->adoptThread(session.get());
    EXPECT_EQ(link->parent(), nullptr);
    EXPECT_EQ(link->thread(), session.get());
    session->start();
    std::future<int> result = state.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    session->wait();
}

}  // namespace
}  // namespace Tavro
