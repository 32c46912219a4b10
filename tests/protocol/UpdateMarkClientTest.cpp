// End to end with the tablet's own client over an in-memory link: frames go
// through a real frame bus into a session; the client negotiates, asks for
// updates and decodes them into its own picture. Update marks must carry
// digests of exactly what that client holds, and named tiles must rebuild
// its picture from tiles it was sent earlier.
#include "engine/base/Global.h"
#include "engine/frame/FrameBus.h"
#include "engine/protocol/RfbProtocol.h"
#include "tests/protocol/GreyBlockPicture.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/protocol/UpdateStep.h"
#include "tests/support/FakeCapture.h"
#include "tests/support/MemoryLink.h"
#include "tests/support/TabletClient.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using namespace std::chrono_literals;
using testing::paintBlocks;
using testing::TabletClient;

constexpr int64_t KMs = 1'000'000;
constexpr auto KWait = 5s;  // upper bound of every event wait

std::atomic<int64_t> gNowNs{0};
int64_t testClock() {
    return gNowNs.load();
}

// A frame bus fed by a scripted capture and a session in the tablet's own
// mode; the client's waits run the session loop's update step.
class ClientRig {
public:
    ClientRig() {
        GVyMode = true;
        GJPGQuality = 95;
        gNowNs = 1000 * KMs;
        capture = installPermitCapture(bus);
        link = new MemoryLink;
        link->setLittleEndian(true);
        session = std::make_unique<RfbProtocol>(link, &bus, nullptr, nullptr);
        session->logTap = [](bool, const std::string&) {};
        session->clockNs = &testClock;
        session->handshakeStage = 4;
        session->announcedSize = Size{1, 1};  // the first update announces the real size
        client.attachMemory(link, [this] { return pump(); });
    }
    ~ClientRig() {
        client.close();
        session.reset();
        bus.set(nullptr);
    }

    // The session's part: client messages, then an owed update.
    bool pump() {
        int progress = 0;
        while (session->link && session->link->bytesAvailable() > 0 && session->processSyncMessage())
            ++progress;
        session->takeFrame();
        if (session->updateRequested) {
            const size_t before = link->sent().size();
            testing::runUpdateStep(*session, *link, session->updateIncremental != 0, false);
            if (link->sent().size() != before) ++progress;
        }
        return progress > 0;
    }

    bool publish(const Image& picture, const Region& damage, const ScreenMoves& moves = ScreenMoves{}) {
        return publishThrough(bus, *capture, picture, damage, moves, KWait);
    }
    bool publishWhole(const Image& picture) { return publishWholeThrough(bus, *capture, picture, KWait); }

    // Requests the screen and reads the update that answers.
    bool update(bool incremental, TabletClient::Update* out) {
        return client.requestUpdate(incremental, 0, 0, uint16_t(size.width), uint16_t(size.height)) &&
               client.waitForUpdate(out);
    }

    testing::GlobalsGuard globals;
    const Size size{520, 300};  // 3 x 2 cells of 256 x 256
    FrameBus bus;
    FakeCapture* capture = nullptr;
    MemoryLink* link = nullptr;  // owned by the session
    std::unique_ptr<RfbProtocol> session;
    TabletClient client;
};

// Every record with a known digest names exactly the client's grey picture
// of its cell; returns how many were known.
int checkMark(const TabletClient& client, const TabletClient::Update& update) {
    EXPECT_TRUE(update.hasMark);
    int known = 0;
    for (const TabletClient::CheckRecord& c : update.mark.checks) {
        if (c.digest == 0) continue;
        ++known;
        EXPECT_GT(c.width, 0);
        const uint32_t crc = client.grey().crcOf(Rect::fromXYWH(c.x, c.y, c.width, c.height));
        EXPECT_EQ(c.digest, crc ? crc : 1u)
            << "cell " << c.x << "," << c.y << " of update " << update.mark.updateId;
    }
    return known;
}

TEST(MarkWithTabletClient, ChecksMatchTheGreyPictureTheClientDecoded) {
    ClientRig rig;
    const uint8_t grey[16] = {8, 8, 0, 1, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(rig.client.setPixelFormat(grey));
    ASSERT_TRUE(rig.client.setEncodings({25, 1, -223, -350}));
    Image frame;
    paintBlocks(frame, rig.size, 0);
    ASSERT_TRUE(rig.publishWhole(frame));

    TabletClient::Update update;
    ASSERT_TRUE(rig.update(true, &update)) << rig.client.error();
    ASSERT_TRUE(update.resized);
    ASSERT_TRUE(rig.update(false, &update)) << rig.client.error();
    EXPECT_GT(update.pixelRects, 0);
    ASSERT_TRUE(update.hasMark);

    int known = 0;
    uint32_t lastId = update.mark.updateId;
    for (int round = 1; round <= 3; ++round) {
        // A change, and a scroll: the client copies, the encoder's model too.
        gNowNs += 1000 * KMs;
        Image next;
        next.copyFrom(&frame);
        next.moveWithin(0, 8, Rect{0, 0, rig.size.height - 8, rig.size.width});
        Image fresh;
        paintBlocks(fresh, rig.size, round);
        const Rect strip{rig.size.height - 8, 0, rig.size.height, rig.size.width};
        const Rect change = Rect::fromXYWH(40 * round, 30, 150, 90);
        next.copyFrom(&fresh, strip.left, strip.top, strip);
        next.copyFrom(&fresh, change.left, change.top, change);
        ScreenMoves moves;
        moves.moves[0] = ScreenMoves::Move{0, 0, rig.size.width, rig.size.height - 8, 0, -8};
        moves.count = 1;
        Region damage;
        damage.addRect(strip);
        damage.addRect(change);
        ASSERT_TRUE(rig.publish(next, damage, moves));
        ASSERT_TRUE(rig.update(true, &update)) << rig.client.error();
        EXPECT_EQ(update.mark.updateId, lastId + 1);
        lastId = update.mark.updateId;
        known += checkMark(rig.client, update);
        frame.copyFrom(&next);
    }

    // Idle: quiet marks answer the requests, checking the same picture.
    for (int i = 0; i < 2; ++i) {
        gNowNs += 1000 * KMs;
        ASSERT_TRUE(rig.update(true, &update)) << rig.client.error();
        EXPECT_EQ(update.rects.size(), 1u);
        EXPECT_EQ(update.pixelRects, 0);
        known += checkMark(rig.client, update);
    }
    EXPECT_GE(known, 20) << "a losslessly coded picture has known digests in most cells";
}

// Smooth tiles JPEG keeps close: tile k is a gradient with its own tint.
void paintTile(Image& image, const Rect& at, int k) {
    for (int32_t y = at.top; y < at.bottom; ++y) {
        for (int32_t x = at.left; x < at.right; ++x) {
            uint8_t* p = image.pixel(x, y);
            p[0] = uint8_t(40 + 20 * (k % 7) + (x - at.left));
            p[1] = uint8_t(60 + 15 * (k % 5) + (y - at.top));
            p[2] = uint8_t(30 + 25 * (k % 3));
            p[3] = 0;
        }
    }
}

TEST(NamedTilesWithTabletClient, RepeatedContentIsDrawnFromTilesTheClientHolds) {
    ClientRig rig;
    ASSERT_TRUE(rig.client.setEncodings({21, 23, -223}));
    // Four 64 x 64 tiles of the same content across the top, another below.
    Image frame;
    frame.setProperties(rig.size, KCaptureFormat);
    for (int i = 0; i < 4; ++i)
        paintTile(frame, Rect::fromXYWH(128 * i, 0, 64, 64), 1);
    paintTile(frame, Rect::fromXYWH(0, 128, 64, 64), 2);
    ASSERT_TRUE(rig.publishWhole(frame));
    TabletClient::Update update;
    ASSERT_TRUE(rig.update(true, &update)) << rig.client.error();
    ASSERT_TRUE(update.resized);
    ASSERT_TRUE(rig.update(true, &update)) << rig.client.error();
    ASSERT_EQ(update.rects.size(), 1u) << "the whole screen, as one new tile";
    EXPECT_EQ(update.rects[0].encoding, 22);

    // The changed areas, exactly: the four equal tiles and the other one.
    Region damage;
    for (int i = 0; i < 4; ++i)
        damage.addRect(Rect::fromXYWH(128 * i, 0, 64, 64));
    damage.addRect(Rect::fromXYWH(0, 128, 64, 64));
    ASSERT_TRUE(rig.publish(frame, damage));
    ASSERT_TRUE(rig.update(true, &update)) << rig.client.error();
    int fresh = 0, held = 0;
    for (const TabletClient::Rectangle& r : update.rects) {
        fresh += r.encoding == 22 ? 1 : 0;
        held += r.encoding == 23 ? 1 : 0;
    }
    EXPECT_EQ(fresh, 2);
    EXPECT_EQ(held, 3);

    // The same contents move to new places: all drawn by name.
    Image moved;
    moved.copyFrom(&frame);
    paintTile(moved, Rect::fromXYWH(320, 192, 64, 64), 2);
    paintTile(moved, Rect::fromXYWH(448, 192, 64, 64), 1);
    Region movedDamage;
    movedDamage.addRect(Rect::fromXYWH(320, 192, 64, 64));
    movedDamage.addRect(Rect::fromXYWH(448, 192, 64, 64));
    ASSERT_TRUE(rig.publish(moved, movedDamage));
    ASSERT_TRUE(rig.update(true, &update)) << rig.client.error();
    ASSERT_EQ(update.rects.size(), 2u);
    EXPECT_EQ(update.rects[0].encoding, 23);
    EXPECT_EQ(update.rects[1].encoding, 23);
    EXPECT_EQ(rig.client.heldTiles(), 3u);

    // The client's picture shows the tiles where they belong.
    for (const Rect& r : {Rect::fromXYWH(0, 0, 64, 64), Rect::fromXYWH(384, 0, 64, 64),
                          Rect::fromXYWH(320, 192, 64, 64), Rect::fromXYWH(448, 192, 64, 64)}) {
        Image want;
        want.setProperties(Size{64, 64}, KCaptureFormat);
        want.copyFrom(&moved, r.left, r.top, want.bounds());
        int worst = 0;
        for (int32_t y = 0; y < 64; ++y) {
            for (int32_t x = 0; x < 64; ++x) {
                const uint8_t* p = want.pixel(x, y);
                const uint32_t c = rig.client.pixel(r.left + x, r.top + y);
                worst = std::max({worst, std::abs(int((c >> 16) & 0xFF) - p[2]),
                                  std::abs(int((c >> 8) & 0xFF) - p[1]), std::abs(int(c & 0xFF) - p[0])});
            }
        }
        EXPECT_LE(worst, 12) << "tile at " << r.left << "," << r.top;
    }
}

}  // namespace
}  // namespace Tavro
