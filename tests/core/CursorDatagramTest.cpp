// Pointer datagrams end to end: a tablet-mode client that asks for its
// pointer by datagram opens the datagram lane of an in-process server (a
// still screen under the simulated world's pointer as its capture); the
// pointer feed sends each new position of the simulated pointer three times
// with rising sequence numbers, and marks a position that echoes the
// client's own pointer event.
#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/protocol/RfbProtocol.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/LoopbackServerFixture.h"
#include "tests/core/WorldCursorCapture.h"
#include "tests/support/DisplayWorld.h"
#include "tests/support/LaneClient.h"
#include "tests/support/TabletClient.h"

#include <QtGlobal>

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace Tavro {
namespace {

using testing::ClientThread;
using testing::LaneClient;
using testing::spinUntil;
using testing::TabletClient;

constexpr int KWidth = 64;
constexpr int KHeight = 48;
constexpr int32_t KPointerByDatagram = -352;
constexpr int32_t KClientPointerPos = -351;

class CursorDatagram : public testing::LoopbackServerFixture {
protected:
    void SetUp() override {
        saved = {GVyMode, GCursorLocal, GCursorPosBroadcast, GTestPattern};
        qputenv("VY_DATAGRAM", "1");
        GCursorLocal = true;
        GCursorPosBroadcast = true;
        platform::display::sim::clearPointer();
        useTestPattern(KWidth, KHeight, true);
        SysCapture::setFactory(&testing::WorldCursorCapture::make);
        createServer();
        ASSERT_TRUE(listenAndStart());
    }
    void TearDown() override {
        server.reset();
        installCaptureFactory();
        GVyMode = saved[0];
        GCursorLocal = saved[1];
        GCursorPosBroadcast = saved[2];
        GTestPattern = saved[3];
    }

    // Runs work on a client thread while the main thread serves the server;
    // the work's result counts even when it outlasts timeoutMs.
    bool onClient(const std::function<bool()>& work, int timeoutMs = 8000) {
        ClientThread thread(work);
        finish(thread, timeoutMs);
        return thread.ok();
    }

    RfbProtocol* onlySession() {
        const auto& ready = server->sessions().ready;
        return ready.size() == 1 ? ready[0]->protocol : nullptr;
    }

    test::DisplayWorld world;
    std::vector<bool> saved;
};

TEST_F(CursorDatagram, EachPositionThreeTimesAndTheClientsEchoMarked) {
    TabletClient client(5000);
    LaneClient lanes(5000);
    ASSERT_TRUE(onClient([&] {
        if (!client.connectTo(port) || !client.handshake()) return false;
        if (!client.setEncodings(TabletClient::tabletEncodings(
                {21, TabletClient::KTileLanes, -239, -232, KClientPointerPos, KPointerByDatagram})))
            return false;
        TabletClient::ServerMessage message;
        for (int i = 0; i < 400; ++i) {
            if (!client.readMessage(&message)) return false;
            if (message.type == 251) break;
        }
        return message.type == 251 && lanes.open(message.laneOffer) && client.lanesControl(0x81) &&
               client.requestScreen(false);
    })) << client.error()
        << lanes.error();

    // Positions go to the lane once the session takes its pointer from it.
    ASSERT_TRUE(spinUntil([&] { return onlySession() && onlySession()->pointerByDatagram.load(); }));
    // Repeats of the starting position may still be on their way, so each
    // step waits for the three datagrams of its own position: counting all
    // datagrams would let a late repeat stand in for one of them, and the
    // next position would then cut the repeats short.
    const auto waitThree = [&](uint16_t x, uint16_t y) {
        return onClient([&] {
            for (;;) {
                const std::vector<LaneClient::PointerDatagram> seen = lanes.pointers();
                size_t count = 0;
                for (const LaneClient::PointerDatagram& p : seen)
                    count += p.x == x && p.y == y ? 1 : 0;
                if (count >= 3) return true;
                if (!lanes.waitPointers(seen.size() + 1)) return false;
            }
        });
    };
    platform::display::sim::setPointer(7, 8);
    ASSERT_TRUE(waitThree(7, 8)) << lanes.error();
    platform::display::sim::setPointer(10, 20);
    ASSERT_TRUE(waitThree(10, 20)) << lanes.error();

    // The client points at (30, 40) itself; once its session has seen that,
    // the pointer arrives there and the datagram says it is the echo.
    ASSERT_TRUE(onClient([&] { return client.pointerEvent(0, 30, 40); }));
    ASSERT_TRUE(spinUntil([&] { return onlySession() && onlySession()->clientPointerReport.load() != 0; }));
    platform::display::sim::setPointer(30, 40);
    ASSERT_TRUE(waitThree(30, 40)) << lanes.error();

    std::vector<LaneClient::PointerDatagram> got = lanes.pointers();
    size_t first = 0;
    while (first < got.size() && !(got[first].x == 7 && got[first].y == 8))
        ++first;
    got.erase(got.begin(), got.begin() + ptrdiff_t(first));
    ASSERT_GE(got.size(), 9u);
    const uint16_t expected[3][2] = {{7, 8}, {10, 20}, {30, 40}};
    for (size_t i = 0; i < 9; ++i) {
        if (i > 0) {
            EXPECT_EQ(got[i].sequence, got[i - 1].sequence + 1) << i;
        }
        EXPECT_EQ(got[i].x, expected[i / 3][0]) << i;
        EXPECT_EQ(got[i].y, expected[i / 3][1]) << i;
    }
    EXPECT_EQ(got[0].clientOriginated, 0);
    EXPECT_EQ(got[3].clientOriginated, 0);
    EXPECT_EQ(got[6].clientOriginated, 1);  // the report is used once
    EXPECT_EQ(got[7].clientOriginated, 0);
}

}  // namespace
}  // namespace Tavro
