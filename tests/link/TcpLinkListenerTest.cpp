// The TCP listener: announcing accepted sockets as links, handing them out,
// failing to listen, and giving a link over to a session thread.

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
