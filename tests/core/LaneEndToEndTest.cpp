// Tiles on lanes end to end: the engine program offers its lanes to a
// tablet-mode client, which opens them (TCP lanes on the server port + 1, or
// the UDP datagram lane), confirms them, and reassembles every update the
// main link announces from its lane, checking each tile record against the
// tile table's CRC-32. On the datagram lane the client itself drops,
// duplicates and reorders datagrams; parity and retransmission must still
// deliver every update whole.
//
// The engine runs in the tablet's mode, which starts the LAN beacon: every
// test runs again inside a network namespace of its own.
#include "tests/core/EngineProcess.h"
#include "tests/support/LaneClient.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/TabletClient.h"

#include <QtGlobal>

#include <gtest/gtest.h>
#include <memory>

namespace Tavro::testing {
namespace {

constexpr int KWidth = 320, KHeight = 240;
constexpr int KLaneUpdates = 12;   // updates checked per case
constexpr int KMaxMessages = 400;  // server messages read before giving up
constexpr uint16_t KLaneTileMask = 0x3FFF;

struct LaneCase {
    const char* name;
    bool datagram;
    LaneFaults faults;
};

// The engine program's arguments; its lanes are chosen by the environment it
// inherits from the test.
QStringList engineArgs(uint16_t port, bool datagram) {
    qputenv("VY_DATAGRAM", datagram ? "1" : "0");
    qputenv("VY_LANES", "3");
    return {"--port", QString::number(port), "--test-pattern", QString("%1x%2").arg(KWidth).arg(KHeight),
            "-z"};
}

void PrintTo(const LaneCase& c, std::ostream* out) {
    *out << c.name;
}

class LaneEndToEnd : public ::testing::TestWithParam<LaneCase> {};

TEST_P(LaneEndToEnd, EveryAnnouncedUpdateArrivesWholeOnItsLane) {
    if (!inOwnNetwork()) return rerunInOwnNetwork();
    const LaneCase& c = GetParam();
    const uint16_t port = freePort();
    EngineProcess engine(engineArgs(port, c.datagram));
    ASSERT_TRUE(engine.waitForOutput("started server")) << engine.output();

    TabletClient client(5000);
    ASSERT_TRUE(client.connectTo(port)) << client.error();
    ASSERT_TRUE(client.handshake()) << client.error();
    ASSERT_TRUE(client.setEncodings(TabletClient::tabletEncodings({21, -350, TabletClient::KTileLanes})));

    // The offer comes with the encodings; updates may already flow beside it.
    TabletClient::ServerMessage message;
    bool offered = false;
    for (int i = 0; i < KMaxMessages && !offered; ++i) {
        ASSERT_TRUE(client.readMessage(&message)) << client.error() << engine.output();
        offered = message.type == 251;
    }
    ASSERT_TRUE(offered) << engine.output();
    const TabletClient::LaneOffer offer = message.laneOffer;
    if (c.datagram) {
        EXPECT_EQ(offer.count, 0x81);
    } else {
        EXPECT_EQ(offer.count, 3);
        // The server port + 1, unless something else holds it.
        if (offer.port != port + 1) {
            EXPECT_NE(engine.err().find("is taken"), std::string::npos) << engine.err();
        }
    }
    EXPECT_NE(offer.token, 0u);

    // On the heap: each test's client, and the mutex inside it, is then a
    // fresh allocation rather than the previous test's stack slot.
    auto lanesOwner = std::make_unique<LaneClient>(5000);
    LaneClient& lanes = *lanesOwner;
    ASSERT_TRUE(lanes.open(offer, c.faults)) << lanes.error();
    ASSERT_TRUE(client.lanesControl(c.datagram ? 0x81 : offer.count));
    ASSERT_TRUE(client.requestScreen(false));

    int checked = 0;
    int64_t tileBytes = 0;
    for (int i = 0; i < KMaxMessages && checked < KLaneUpdates; ++i) {
        TabletClient::Update update;
        ASSERT_TRUE(client.waitForUpdate(&update)) << client.error() << engine.output();
        const uint16_t tiles = update.hasMark ? (update.mark.flags & KLaneTileMask) : 0;
        if (tiles == 0) {
            // Cursor, pointer and audit updates carry no pieces; pixels go
            // on the lanes once they carry.
            if (checked > 0) {
                EXPECT_EQ(update.pixelRects, 0) << "a pixel update on the main link";
            }
            ASSERT_TRUE(client.requestScreen(true));
            continue;
        }
        EXPECT_EQ(update.pixelRects, 0) << "the main link carries no pieces of a lane update";
        LaneClient::Update onLane;
        ASSERT_TRUE(lanes.waitUpdate(update.mark.updateId, tiles, &onLane))
            << lanes.error() << engine.output();
        ASSERT_EQ(onLane.tiles.size(), tiles);
        EXPECT_TRUE(onLane.checksumsMatch);
        for (const LaneClient::Tile& tile : onLane.tiles) {
            EXPECT_EQ(tile.updateId, update.mark.updateId);
            EXPECT_LE(tile.x + tile.width, KWidth);
            EXPECT_LE(tile.y + tile.height, KHeight);
            EXPECT_FALSE(tile.payload.empty());
            tileBytes += int64_t(tile.payload.size());
        }
        ++checked;
        // A full screen every other update, so that most updates carry many tiles.
        ASSERT_TRUE(client.requestScreen((checked % 2) == 0));
    }
    EXPECT_EQ(checked, KLaneUpdates) << engine.output();
    const LaneClient::Counters counters = lanes.counters();
    EXPECT_EQ(counters.checksumFailures, 0u);
    std::printf(
        "[ %s ] %d lane updates, %lld tile bytes; datagrams %llu, dropped %llu, duplicated %llu, "
        "reordered %llu, rebuilt from parity %llu, retransmission requests %llu\n",
        c.name, checked, (long long)tileBytes, (unsigned long long)counters.datagrams,
        (unsigned long long)counters.dropped, (unsigned long long)counters.duplicated,
        (unsigned long long)counters.reordered, (unsigned long long)counters.parityRecovered,
        (unsigned long long)counters.retransmitRequests);
    if (c.faults.loss > 0) {
        EXPECT_GT(counters.parityRecovered + counters.retransmitRequests, 0u);
    }

    engine.kill();
    const std::string out = engine.out();
    if (c.datagram) {
        EXPECT_NE(out.find("    offered recoverable datagrams on port " + std::to_string(offer.port) + "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("    recoverable datagram tiles carrying\n"), std::string::npos) << out;
    } else {
        EXPECT_NE(out.find("    offered 3 TCP tile lanes on port " + std::to_string(offer.port) + "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("    3 tile lanes carrying\n"), std::string::npos) << out;
    }
    EXPECT_EQ(engine.err().find("a lane would not take"), std::string::npos) << engine.err();
}

// A client that does not read update marks cannot be told of lane tiles:
// its pixels stay on the main link even with lanes open.
TEST(LaneEndToEndWithoutMarks, TilesStayOnTheMainLink) {
    if (!inOwnNetwork()) return rerunInOwnNetwork();
    const uint16_t port = freePort();
    EngineProcess engine(engineArgs(port, true));
    ASSERT_TRUE(engine.waitForOutput("started server")) << engine.output();
    TabletClient client(5000);
    ASSERT_TRUE(client.connectTo(port)) << client.error();
    ASSERT_TRUE(client.handshake()) << client.error();
    ASSERT_TRUE(client.setEncodings(TabletClient::tabletEncodings({21, TabletClient::KTileLanes})));
    TabletClient::ServerMessage message;
    bool offered = false;
    for (int i = 0; i < KMaxMessages && !offered; ++i) {
        ASSERT_TRUE(client.readMessage(&message)) << client.error();
        offered = message.type == 251;
    }
    ASSERT_TRUE(offered);
    auto lanesOwner = std::make_unique<LaneClient>(5000);
    LaneClient& lanes = *lanesOwner;
    ASSERT_TRUE(lanes.open(message.laneOffer)) << lanes.error();
    ASSERT_TRUE(client.lanesControl(0x81));
    // The lanes' control waits, as every message but the set-up's does,
    // for the first update request.
    ASSERT_TRUE(client.requestScreen(false));
    ASSERT_TRUE(engine.waitForOutput("    recoverable datagram tiles carrying")) << engine.output();
    int pixelUpdates = 0;
    for (int i = 0; i < KMaxMessages && pixelUpdates < 3; ++i) {
        TabletClient::Update update;
        ASSERT_TRUE(client.waitForUpdate(&update)) << client.error();
        EXPECT_FALSE(update.hasMark);
        if (update.pixelRects > 0) ++pixelUpdates;
        ASSERT_TRUE(client.requestScreen(false));
    }
    EXPECT_EQ(pixelUpdates, 3);
    EXPECT_EQ(lanes.counters().datagrams, 0u);
}

const LaneCase KCases[] = {
    {"TcpLanes", false, {}},
    {"Datagram", true, {}},
    {"DatagramWithFaults", true, {0.05, 0.02, 0.05, 7}},
    {"DatagramHeavyLoss", true, {0.2, 0.0, 0.1, 11}},
};

INSTANTIATE_TEST_SUITE_P(Lanes, LaneEndToEnd, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro::testing
