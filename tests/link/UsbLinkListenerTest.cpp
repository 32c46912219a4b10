// The USB link listener: pipe generations, pending links and their ends,
// driven through in-memory pipes; and the whole accessory path over a
// simulated tablet, from plugging it in to unplugging it.

#include "engine/link/UsbDiag.h"
#include "engine/link/UsbLink.h"
#include "engine/link/UsbLinkListener.h"
#include "tests/link/LanTestSupport.h"
#include "tests/support/FakeUsbPipe.h"
#include "tests/support/SimulatedTablet.h"
#include "tests/support/TabletPeer.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using LanTest::ensureApp;
using LanTest::waitUntil;

constexpr uint8_t KHello = 0x01, KHelloAck = 0x81, KGoodbye = 0x04;

std::vector<uint8_t> helloFrame() {
    return tabletFrame(KHello, tabletHelloBody(1, std::nullopt));
}

class UsbLinkListenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureApp(); }
    void SetUp() override { UsbLog::GLevel = 0; }
    void TearDown() override { UsbLog::GLevel = 1; }

    // Hands the listener a started-able in-memory pipe as generation gen.
    std::shared_ptr<FakeUsbPipe> pipeReady(uint64_t gen) {
        auto pipe = std::make_shared<FakeUsbPipe>();
        listener.onPipeReady(gen, pipe);
        pipe->takeWritten();  // the host Hello
        return pipe;
    }
    // Runs the queued calls the manager posted.
    static void drain() { QCoreApplication::processEvents(); }

    std::shared_ptr<SimulatedTablet> sim = std::make_shared<SimulatedTablet>();
    UsbLinkListener listener{sim};
};

TEST_F(UsbLinkListenerTest, StaleGenerationsAreIgnored) {
    UsbLog::GLevel = 2;
    auto five = pipeReady(5);
    ::testing::internal::CaptureStdout();
    auto four = std::make_shared<FakeUsbPipe>();
    listener.onPipeReady(4, four);
    listener.onPipeReady(0, four);
    listener.teardownSessionManager(3);
    EXPECT_EQ(
        "[usb] debug: ignoring stale pipe ready generation 4\n"
        "[usb] debug: ignoring stale pipe ready generation 0\n"
        "[usb] debug: ignoring stale pipe loss generation 3\n",
        ::testing::internal::GetCapturedStdout());
    EXPECT_FALSE(four->started());
    EXPECT_EQ(5u, listener.managerGeneration());

    // Generation 5 still serves sessions.
    int announced = 0;
    QObject::connect(&listener, &ILinkListener::newConnection, [&announced] { ++announced; });
    five->inject(helloFrame());
    drain();
    EXPECT_EQ(1, announced);
    std::unique_ptr<ILink> link(listener.nextPendingConnection());
    ASSERT_NE(nullptr, link);
    EXPECT_TRUE(link->isConnected());

    // A newer generation replaces the manager: the old session ends with a
    // Goodbye (reason 1) and its link, owned by its taker, sees the end.
    auto six = pipeReady(6);
    EXPECT_EQ(6u, listener.managerGeneration());
    EXPECT_FALSE(link->isConnected());
    const std::vector<TabletFrame> frames = parseHostFrames(five->takeWritten());
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(KHelloAck, frames[0].type);
    EXPECT_EQ(KGoodbye, frames[1].type);
    EXPECT_EQ(std::vector<uint8_t>{1}, frames[1].payload);
}

// A session that opens and closes before the server takes it: announced
// once, then gone from the queue and deleted.
TEST_F(UsbLinkListenerTest, SessionClosedWhilePendingIsDropped) {
    auto pipe = pipeReady(1);
    int announced = 0;
    QObject::connect(&listener, &ILinkListener::newConnection, [&announced] { ++announced; });
    pipe->inject(helloFrame());
    pipe->inject(tabletFrame(KGoodbye, {0}));
    drain();
    EXPECT_EQ(1, announced);
    EXPECT_EQ(0, listener.pendingCount());
    EXPECT_EQ(nullptr, listener.nextPendingConnection());
}

TEST_F(UsbLinkListenerTest, CloseDeletesPendingLinksAndEndsTakenOnes) {
    auto pipe = pipeReady(1);
    pipe->inject(helloFrame());
    drain();
    std::unique_ptr<ILink> taken(listener.nextPendingConnection());
    ASSERT_NE(nullptr, taken);
    pipe->inject(helloFrame());  // supersedes: the taken link ends, a new one waits
    drain();
    EXPECT_FALSE(taken->isConnected());
    EXPECT_EQ(1, listener.pendingCount());

    pipe->takeWritten();
    listener.close();
    EXPECT_EQ(0, listener.pendingCount());
    EXPECT_EQ(0u, listener.managerGeneration());
    const std::vector<TabletFrame> frames = parseHostFrames(pipe->takeWritten());
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(KGoodbye, frames[0].type);
    // The taken link still answers, as a link whose session ended.
    EXPECT_EQ(-1, taken->write("x", 1));
    EXPECT_FALSE(taken->waitForReadyRead(1000));
}

// A manager that cannot start retires its pipe; nothing serves the pipe
// until the next generation.
TEST_F(UsbLinkListenerTest, ManagerThatCannotStart) {
    auto pipe = std::make_shared<FakeUsbPipe>();
    pipe->setStartResult(false);
    ::testing::internal::CaptureStderr();
    listener.onPipeReady(1, pipe);
    EXPECT_EQ(
        "[usb] error: could not start the USB pipe\n[usb] error: could not start the USB session manager\n",
        ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(0u, listener.managerGeneration());
    pipe->setStartResult(true);
    pipe->start();
    pipe->inject(helloFrame());  // nobody listens on it any more
    drain();
    EXPECT_TRUE(pipe->takeWritten().empty());
    EXPECT_EQ(0, listener.pendingCount());
    pipeReady(2);
    EXPECT_EQ(2u, listener.managerGeneration());
}

TEST_F(UsbLinkListenerTest, ListenStartsTheHostOnceAndReportsItsFault) {
    std::vector<UsbStatus> statuses;
    QObject::connect(&listener, &UsbLinkListener::usbStatusChanged,
                     [&statuses](const UsbStatus& s) { statuses.push_back(s); });
    EXPECT_TRUE(listener.listen(5901));
    EXPECT_TRUE(listener.isListening());
    EXPECT_TRUE(listener.listen(5901));
    EXPECT_EQ(1, sim->initCalls());
    EXPECT_TRUE(waitUntil([&] { return listener.usbStatus().stage == UsbSearching; }));
    EXPECT_TRUE(waitUntil([&] { return !statuses.empty() && statuses.back().stage == UsbSearching; }));
    listener.close();
    EXPECT_FALSE(listener.isListening());
    EXPECT_EQ(UsbDisabled, listener.usbStatus().stage);

    auto broken = std::make_shared<SimulatedTablet>();
    broken->setInitError(KUsbErrorNoMem);
    UsbLinkListener other(broken);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(other.listen(5901));
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(other.isListening());
    EXPECT_EQ(QString::fromStdString(usbFaultMessage(UsbLibusbInit)), other.errorString());
}

// The whole path: plug the tablet in, the host switches and opens it, the
// tablet says Hello, the link carries 100 MB of random bytes each way
// intact, and unplugging ends the link and returns the host to searching.
TEST_F(UsbLinkListenerTest, SimulatedTabletCarriesOneHundredMegabytesEachWay) {
    constexpr size_t KTotal = 100u * 1000 * 1000;
    constexpr size_t KChunk = 256u * 1024;

    int announced = 0;
    QObject::connect(&listener, &ILinkListener::newConnection, [&announced] { ++announced; });
    ASSERT_TRUE(listener.listen(0));
    const SimulatedTablet::DeviceId tablet = sim->plugTablet();
    TabletPeer peer(*sim);
    std::mt19937_64 upRng(3);
    std::atomic<size_t> upChecked{0};
    std::atomic<bool> upOk{true};
    peer.setDataSink([&](const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i)
            if (data[i] != uint8_t(upRng() >> 9)) upOk = false;
        upChecked += size;
    });
    ASSERT_TRUE(waitUntil([&] { return listener.usbStatus().stage == UsbReady; }, 10000));
    EXPECT_EQ(6u, sim->identity(tablet).size());
    peer.sendHello();
    ASSERT_TRUE(waitUntil([&] { return announced == 1; }, 10000));
    std::unique_ptr<ILink> link(listener.nextPendingConnection());
    ASSERT_NE(nullptr, link);
    EXPECT_EQ("USB", link->peerAddress().toStdString());

    std::atomic<bool> downOk{true};
    std::atomic<size_t> downRead{0};
    std::thread session([&] {
        std::mt19937_64 writeRng(3), readRng(4);
        std::vector<uint8_t> out(KChunk), in(KChunk);
        size_t written = 0;
        while (written < KTotal || downRead < KTotal) {
            if (written < KTotal) {
                const size_t n = std::min(KChunk, KTotal - written);
                for (size_t i = 0; i < n; ++i)
                    out[i] = uint8_t(writeRng() >> 9);
                if (link->write(reinterpret_cast<const char*>(out.data()), (long long)n) != (long long)n)
                    break;
                written += n;
            }
            if (link->waitForReadyRead(written < KTotal ? 0 : 20000)) {
                const long long got = link->read(reinterpret_cast<char*>(in.data()), (long long)in.size());
                for (long long i = 0; i < got; ++i)
                    if (in[size_t(i)] != uint8_t(readRng() >> 9)) downOk = false;
                downRead += size_t(got);
            } else if (written == KTotal && !link->isConnected()) {
                break;
            }
        }
    });

    std::mt19937_64 sendRng(4);
    std::vector<uint8_t> body(KChunk);
    for (size_t sent = 0; sent < KTotal;) {
        const size_t n = std::min(KChunk, KTotal - sent);
        for (size_t i = 0; i < n; ++i)
            body[i] = uint8_t(sendRng() >> 9);
        // Keeps the cable and the link's queue well below their limits.
        ASSERT_TRUE(sim->waitAppBacklogBelow(2u << 20, 20000));
        ASSERT_TRUE(SimulatedTablet::waitFor([&] { return sent - downRead < (8u << 20); }, 20000));
        peer.sendData(body.data(), n);
        sent += n;
    }
    session.join();
    EXPECT_EQ(KTotal, downRead.load());
    EXPECT_TRUE(downOk.load());
    EXPECT_TRUE(SimulatedTablet::waitFor([&] { return upChecked.load() >= KTotal; }, 20000));
    EXPECT_EQ(KTotal, upChecked.load());
    EXPECT_TRUE(upOk.load());
    EXPECT_EQ(0, peer.badFrames());

    // Unplugging: the link ends, the host retires the pipe and searches again.
    std::atomic<int> disconnects{0};  // counted on the USB event thread
    link->setDisconnectedCb([&disconnects] { ++disconnects; });
    sim->unplug(tablet);
    EXPECT_TRUE(SimulatedTablet::waitFor([&] { return !link->isConnected(); }, 10000));
    EXPECT_FALSE(link->waitForReadyRead(10000));
    EXPECT_EQ(1, disconnects.load());
    EXPECT_TRUE(waitUntil([&] { return listener.usbStatus().stage == UsbSearching; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return listener.managerGeneration() == 0; }, 10000));
    link->clearLinkCbs();
}

}  // namespace
}  // namespace Tavro
