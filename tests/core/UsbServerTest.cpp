// The server serving a tablet over the USB accessory link: a simulated
// tablet is switched, opened and says Hello; the server takes the USB link
// like a TCP link, the tablet's client handshakes in the tablet's own
// protocol mode and receives a framebuffer update; unplugging ends the
// session.

#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/link/UsbDiag.h"
#include "engine/link/UsbLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/support/LoopbackConnection.h"
#include "tests/support/SimulatedTablet.h"
#include "tests/support/TabletClient.h"
#include "tests/support/TabletPeer.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using testing::ClientThread;
using testing::spinUntil;
using testing::TabletClient;

// The tablet client's byte stream over the tablet application's session:
// sends as Data frames, receives what the host's Data frames carried.
class PeerTransport final : public testing::TabletTransport {
public:
    // The sink adds each payload to mBytes under the lock and wakes a waiting receive. It holds
    // this object's address, so the transport must stay where it was built until the destructor
    // removes the sink.
    explicit PeerTransport(TabletPeer& peer) : mPeer(peer) {
        mPeer.setDataSink([this](const uint8_t* data, size_t size) {
            std::lock_guard<std::mutex> lock(mMutex);
            mBytes.insert(mBytes.end(), data, data + size);
            mArrived.notify_all();
        });
    }
    // Removes the sink before the buffer and its mutex are destroyed. The peer must outlive the
    // transport; the tests get this by declaring the peer before the client that owns the
    // transport.
    ~PeerTransport() override { mPeer.setDataSink({}); }

    // Always reports success. If the bytes are lost, the client notices only when a later receive
    // times out.
    bool send(const uint8_t* data, size_t size) override {
        mPeer.sendData(data, size);
        return true;
    }
    // Delivers exactly size bytes or none. With 10 bytes buffered a request for 12 waits; if 5
    // more arrive in time, 12 are handed over and 3 remain. On a timeout the buffered bytes stay
    // for the next call.
    bool receive(uint8_t* data, size_t size, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return mBytes.size() >= size; }))
            return false;
        std::copy(mBytes.begin(), mBytes.begin() + long(size), data);
        mBytes.erase(mBytes.begin(), mBytes.begin() + long(size));
        return true;
    }
    // Answers at once without waiting, because this transport does not observe the end of a
    // session. The unplug test asks the server and the listener instead.
    bool waitForClose(int) override { return false; }
    // Nothing is sent here; in these tests a session ends through the unplugging or the server's
    // stop.
    void close() override {}

private:
    TabletPeer& mPeer;
    std::mutex mMutex;  // guards mBytes
    std::condition_variable mArrived;
    std::deque<uint8_t> mBytes;
};

class UsbServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensureApplication(); }
    void SetUp() override {
        UsbLog::GLevel = 0;
        GVyMode = true;
        // The picture is a 64 by 48 test pattern, so the tests know the size to request and need
        // no real screen.
        GTestPattern = true;
        GTestPatternW = 64;
        GTestPatternH = 48;
        GClip = false;
        GDisplayHelper = false;
        installCaptureFactory();
    }
    void TearDown() override {
        // Put back because the protocol mode is a global that other suites in the process would
        // otherwise inherit.
        GVyMode = false;
        UsbLog::GLevel = 1;
    }
};

TEST_F(UsbServer, ServesATabletOverTheAccessoryLink) {
    auto sim = std::make_shared<SimulatedTablet>();
    Server server(0);
    // The test keeps this pointer only to read the listener's stage and never deletes it.
    auto* usb = new UsbLinkListener(sim);
    server.addListener(usb);
    ASSERT_TRUE(server.start());

    const SimulatedTablet::DeviceId tablet = sim->plugTablet();
    TabletPeer peer(*sim);
    // The tablet is plugged in outside accessory mode, so the host has to switch and reopen it
    // first. Hello is sent only once the listener reports that it is ready.
    ASSERT_TRUE(spinUntil([&] { return usb->usbStatus().stage == UsbReady; }, 10000));
    peer.sendHello();

    TabletClient client;
    client.setTransport(std::make_unique<PeerTransport>(peer));
    TabletClient::ServerInit init;
    TabletClient::Update update;
    // The client's calls block until the server answers, so they run on a thread of their own
    // while this one waits. The chain stops at the first step that fails, and client.error() then
    // describes it.
    ClientThread session([&] {
        return client.handshake(TabletClient::KInitLandscape, &init) && client.setEncodings({0}) &&
               client.requestUpdate(false, 0, 0, 64, 48) && client.waitForUpdate(&update);
    });
    ASSERT_TRUE(spinUntil([&] { return session.done(); }, 10000)) << client.error();
    session.join();
    ASSERT_TRUE(session.ok()) << client.error();
    EXPECT_EQ(64, init.width);
    EXPECT_EQ(48, init.height);
    EXPECT_GT(update.pixelRects, 0);
    // Shows that the session is open before the unplugging, so its end further down is a real
    // change.
    EXPECT_TRUE(server.hasUnendedSession());
    EXPECT_EQ(0, peer.badFrames());

    sim->unplug(tablet);
    EXPECT_TRUE(spinUntil([&] { return !server.hasUnendedSession(); }, 10000));
    // Ending the session is not enough: the listener must also go back to looking for the next
    // tablet.
    EXPECT_TRUE(spinUntil([&] { return usb->usbStatus().stage == UsbSearching; }, 10000));
    server.stop();
}

// Every network place taken by clients that keep working (none silent long
// enough to give way): the tablet on the cable still gets in, in a place of
// its own.
TEST_F(UsbServer, ATabletOnTheCableGetsInWhileEveryNetworkPlaceIsTaken) {
    auto sim = std::make_shared<SimulatedTablet>();
    Server server(0);
    server.setSilenceLimitMs(std::numeric_limits<int64_t>::max());
    auto* tcp = new TcpLinkListener();
    auto* usb = new UsbLinkListener(sim);
    server.addListener(tcp);
    server.addListener(usb);
    ASSERT_TRUE(server.start());
    // The server was created with port 0, so the actual port is asked for after the start.
    const uint16_t port = tcp->serverPort();

    // Holds every client until the test ends, because destroying one would close its connection
    // and free its place.
    std::vector<std::unique_ptr<TabletClient>> lan;
    for (int i = 0; i < Server::KMaxSessions; ++i) {
        auto client = std::make_unique<TabletClient>();
        // Each client gets its own loopback source address: the last number is 10 for the first
        // client and 11 for the second.
        const std::string source = "127.0.0." + std::to_string(10 + i);
        TabletClient::Update update;
        ClientThread connect([&] {
            std::unique_ptr<testing::LoopbackConnection> link =
                testing::LoopbackConnection::open(port, source.c_str());
            if (!link) return false;
            client->setTransport(std::move(link));
            return client->handshake(TabletClient::KInitLandscape) && client->setEncodings({0}) &&
                   client->requestUpdate(false, 0, 0, 64, 48) && client->waitForUpdate(&update);
        });
        ASSERT_TRUE(spinUntil([&] { return connect.done(); }, 10000)) << "client " << i;
        // The thread uses locals of this loop pass by reference, so it must have ended before the
        // client is moved into the list and the pass is over.
        connect.join();
        ASSERT_TRUE(connect.ok()) << "client " << i << ": " << client->error();
        lan.push_back(std::move(client));
    }
    // All network places must be occupied before the tablet is plugged in, or it could simply take
    // a free one.
    ASSERT_TRUE(spinUntil([&] { return server.sessions().ready.size() == size_t(Server::KMaxSessions); }));

    sim->plugTablet();
    TabletPeer peer(*sim);
    ASSERT_TRUE(spinUntil([&] { return usb->usbStatus().stage == UsbReady; }, 10000));
    peer.sendHello();
    TabletClient client;
    client.setTransport(std::make_unique<PeerTransport>(peer));
    TabletClient::Update update;
    ClientThread session([&] {
        return client.handshake(TabletClient::KInitLandscape) && client.setEncodings({0}) &&
               client.requestUpdate(false, 0, 0, 64, 48) && client.waitForUpdate(&update);
    });
    ASSERT_TRUE(spinUntil([&] { return session.done(); }, 10000)) << client.error();
    session.join();
    ASSERT_TRUE(session.ok()) << client.error();
    EXPECT_GT(update.pixelRects, 0);
    // One session more than KMaxSessions shows that no network client was pushed out to make room.
    EXPECT_EQ(server.sessions().ready.size(), size_t(Server::KMaxSessions) + 1);
    server.stop();
}

}  // namespace
}  // namespace Tavro
