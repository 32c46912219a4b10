// The server's cursor pass end to end over loopback: an in-process server
// capturing a still screen under the simulated system cursor (or the test
// pattern), clients that announce alpha or rich cursors and pointer
// positions, and what they receive when the cursor changes, the pointer
// moves or the virtual cross is on.
#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/frame/Cursor.h"
#include "engine/frame/SysCapture.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/MacCursor.h"
#include "engine/protocol/RfbProtocol.h"
#include "platform/input/Events.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/LoopbackServerFixture.h"
#include "tests/core/RfbTestClient.h"
#include "tests/core/WorldCursorCapture.h"
#include "tests/support/DisplayWorld.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

namespace Tavro {
namespace {

using testing::ClientThread;
using testing::RfbTestClient;
using testing::spinUntil;

constexpr int KWidth = 64;
constexpr int KHeight = 48;

// What a client saw of cursors and pointer positions.
struct Seen {
    struct Cursor {
        int32_t encoding = 0;
        int x = 0, y = 0, w = 0, h = 0;
        std::vector<uint8_t> pixels, mask;
    };
    std::mutex mutex;  // guards everything below
    std::vector<Cursor> cursors;
    std::vector<std::pair<int, int>> pointers;
};

// Reads updates (raw, cursor and pointer rectangles) and asks for the next
// one after each, until stop() answers true or the time runs out.
bool readCursorUpdates(RfbTestClient& client, Seen& seen, const std::function<bool()>& stop, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (stop()) return true;
        DecodedUpdate update;
        if (!client.decodeUpdate(&update, nullptr)) return false;
        for (const DecodedRect& r : update.rects) {
            if (r.encoding == -239 || r.encoding == -314) {
                const CursorShape& shape = update.cursor;
                std::lock_guard<std::mutex> lock(seen.mutex);
                seen.cursors.push_back(Seen::Cursor{shape.encoding, shape.hotX, shape.hotY, shape.w, shape.h,
                                                    shape.pixels, shape.mask});
            } else if (r.encoding == -232 || r.encoding == -351) {
                std::lock_guard<std::mutex> lock(seen.mutex);
                seen.pointers.emplace_back(r.x, r.y);
            } else if (r.encoding != 0 && r.encoding != -223) {
                return false;
            }
        }
        if (!client.requestUpdate(true, KWidth, KHeight)) return false;
    }
    return stop();
}

class CursorPass : public testing::LoopbackServerFixture {
protected:
    void SetUp() override {
        saved = {GCursorLocal, GCursorPosBroadcast, GCursorVirtual, GCursorBasic, GTestPattern};
        GCursorLocal = true;
        GCursorPosBroadcast = true;
        GCursorVirtual = false;
        GCursorBasic = false;
        ASSERT_TRUE(test::showCursor(test::arrowPicture()));
        platform::display::sim::clearPointer();
        useTestPattern(KWidth, KHeight, false);
        SysCapture::setFactory(&testing::WorldCursorCapture::make);
        createServer();
        ASSERT_TRUE(listenAndStart());
    }

    void TearDown() override {
        server.reset();
        installCaptureFactory();
        GCursorLocal = saved[0];
        GCursorPosBroadcast = saved[1];
        GCursorVirtual = saved[2];
        GCursorBasic = saved[3];
        GTestPattern = saved[4];
    }

    // Connects a client with the given encodings and keeps it reading until
    // stop() holds; the main thread serves the server's events meanwhile.
    bool runClient(const std::vector<int32_t>& encodings, Seen& seen, const std::function<bool()>& stop,
                   const std::function<void()>& whileRunning = {}) {
        RfbTestClient client;
        RfbTestClient::ServerInit init;
        std::atomic<bool> finished{false};
        ClientThread thread([&] {
            const bool ok = client.connectTo(port) && client.handshake(&init) &&
                            client.setEncodings(encodings) && client.requestUpdate(false, KWidth, KHeight) &&
                            readCursorUpdates(client, seen, stop, 8000);
            finished = true;
            return ok;
        });
        if (whileRunning) whileRunning();
        spinUntil([&] { return finished.load(); }, 10000);
        thread.join();
        return thread.ok();
    }

    size_t cursorCount(Seen& seen) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return seen.cursors.size();
    }
    bool sawPointer(Seen& seen, int x, int y) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        for (const auto& p : seen.pointers)
            if (p.first == x && p.second == y) return true;
        return false;
    }

    test::DisplayWorld world;
    std::vector<bool> saved;
};

// The arrow's mask as every capture back end makes it: alpha at least 97.
std::vector<uint8_t> arrowMask(const test::CursorPicture& arrow) {
    std::vector<uint8_t> mask;
    cursorAlphaMask(arrow.pixels.data(), arrow.size.width, arrow.size.height, mask);
    return mask;
}

TEST_F(CursorPass, AlphaClientGetsThePremultipliedCursorAndThePointer) {
    Seen seen;
    ASSERT_TRUE(runClient({0, -314, -239, -232}, seen, [&] {
        return cursorCount(seen) >= 1 && sawPointer(seen, KWidth / 2, KHeight / 2);
    }));
    const test::CursorPicture arrow = test::arrowPicture();
    const Seen::Cursor& c = seen.cursors.front();
    EXPECT_EQ(c.encoding, -314);
    EXPECT_EQ(c.w, arrow.size.width);
    EXPECT_EQ(c.h, arrow.size.height);
    EXPECT_EQ(c.x, 0);  // hot spot
    EXPECT_EQ(c.y, 0);
    std::vector<uint8_t> expected(arrow.pixels.size());
    premultiplyCursor(arrow.pixels.data(), arrow.pixels.size() / 4, expected.data(), false);
    EXPECT_EQ(c.pixels, expected);
}

TEST_F(CursorPass, RichClientGetsPixelsAndMaskAndEveryShapeChange) {
    Seen seen;
    test::CursorPicture next;
    next.size = Size{3, 2};
    next.pixels = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 0, 10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255};
    next.hotX = 2;
    next.hotY = 1;
    bool changed = false;
    ASSERT_TRUE(runClient(
        {0, -239, -232}, seen,
        [&] {
            std::lock_guard<std::mutex> lock(seen.mutex);
            return seen.cursors.size() >= 2;
        },
        [&] {
            spinUntil([&] { return cursorCount(seen) >= 1; }, 8000);
            changed = test::showCursor(next);
        }));
    ASSERT_TRUE(changed);
    const test::CursorPicture arrow = test::arrowPicture();
    EXPECT_EQ(seen.cursors[0].encoding, -239);
    EXPECT_EQ(seen.cursors[0].pixels, arrow.pixels);
    EXPECT_EQ(seen.cursors[0].mask, arrowMask(arrow));
    const Seen::Cursor& c = seen.cursors[1];
    EXPECT_EQ(c.encoding, -239);
    EXPECT_EQ(c.x, 2);
    EXPECT_EQ(c.y, 1);
    EXPECT_EQ(c.pixels, next.pixels);
    EXPECT_EQ(c.mask, (std::vector<uint8_t>{0xC0, 0xE0}));
}

TEST_F(CursorPass, PointerMovesAndLeavesTheCapture) {
    Seen seen;
    ASSERT_TRUE(runClient(
        {0, -239, -232}, seen, [&] { return sawPointer(seen, 65535, 65535); },
        [&] {
            spinUntil([&] { return sawPointer(seen, KWidth / 2, KHeight / 2); }, 8000);
            platform::display::sim::setPointer(5, 6);
            spinUntil([&] { return sawPointer(seen, 5, 6); }, 8000);
            platform::display::sim::setPointer(-3, 10);
        }));
    EXPECT_TRUE(sawPointer(seen, 5, 6));
}

TEST_F(CursorPass, VirtualCrossReplacesTheSystemCursor) {
    GCursorVirtual = true;
    GCursorVirtualSize = 21;
    GCursorVirtualBorder = 1;
    Seen seen;
    ASSERT_TRUE(runClient({0, -314}, seen, [&] { return cursorCount(seen) >= 1; }));
    const Seen::Cursor& c = seen.cursors.front();
    EXPECT_EQ(c.w, 23);
    EXPECT_EQ(c.h, 23);
    EXPECT_EQ(c.x, 11);
    EXPECT_EQ(c.y, 11);
    // Opaque black at the hot spot, opaque white just off its corner.
    const uint8_t* hot = &c.pixels[(11 * 23 + 11) * 4];
    EXPECT_EQ(std::vector<uint8_t>(hot, hot + 4), (std::vector<uint8_t>{0, 0, 0, 255}));
    const uint8_t* corner = &c.pixels[(10 * 23 + 10) * 4];
    EXPECT_EQ(std::vector<uint8_t>(corner, corner + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ(server->cursorHotX(), 11);
    EXPECT_EQ(server->cursorImage().size.width, 23);
}

// The test pattern stands for no display, so its native size stays
// unknown (0 x 0). Under a resize to 1584 x 1184 with the cursor rescaled,
// a 792 x 592 pattern is served at its own size: a client's pointer is
// injected where the client put it, the virtual cross keeps its own size
// (cursor scale 1.0), and the pattern's pointer counts as outside the
// capture.
class TestPatternGeometry : public testing::LoopbackServerFixture {
protected:
    void SetUp() override {
        saved = {GCursorLocal, GCursorPosBroadcast, GCursorVirtual, GCaptureResizeCursor, GTestPattern};
        savedSizes = {GCursorVirtualSize,     GCursorVirtualBorder, GCaptureResizeW.load(),
                      GCaptureResizeH.load(), GTestPatternW,        GTestPatternH};
        GCursorLocal = true;
        GCursorPosBroadcast = true;
        GCursorVirtual = true;
        GCursorVirtualSize = 21;
        GCursorVirtualBorder = 1;
        GCaptureResizeW = 1584;
        GCaptureResizeH = 1184;
        GCaptureResizeCursor = true;
        platform::input::clearRecorded();
        useTestPattern(792, 592, false);
        createServer();
        ASSERT_TRUE(listenAndStart());
    }
    void TearDown() override {
        server.reset();
        GCursorLocal = saved[0];
        GCursorPosBroadcast = saved[1];
        GCursorVirtual = saved[2];
        GCaptureResizeCursor = saved[3];
        GTestPattern = saved[4];
        GCursorVirtualSize = savedSizes[0];
        GCursorVirtualBorder = savedSizes[1];
        GCaptureResizeW = savedSizes[2];
        GCaptureResizeH = savedSizes[3];
        GTestPatternW = savedSizes[4];
        GTestPatternH = savedSizes[5];
    }

    test::DisplayWorld world;
    std::vector<bool> saved;
    std::vector<int32_t> savedSizes;
};

TEST_F(TestPatternGeometry, PointerIsUsedAsItComesAndTheCursorKeepsItsSize) {
    Seen seen;
    RfbTestClient client;  // stays connected until the test ends
    RfbTestClient::ServerInit init;
    bool pointed = false;
    ClientThread thread([&] {
        if (!client.connectTo(port) || !client.handshake(&init) || !client.setEncodings({0, -314, -232}) ||
            !client.requestUpdate(false, KWidth, KHeight))
            return false;
        return readCursorUpdates(
            client, seen,
            [&] {
                std::lock_guard<std::mutex> lock(seen.mutex);
                // A PointerEvent at (100, 100), once the cross has come.
                if (!pointed && !seen.cursors.empty()) {
                    const uint8_t event[6] = {5, 0, 0, 100, 0, 100};
                    pointed = client.sendBytes(event, sizeof event);
                }
                return pointed && !seen.pointers.empty();
            },
            8000);
    });
    ASSERT_TRUE(finish(thread, 10000));
    EXPECT_EQ(init.width, 792);
    EXPECT_EQ(init.height, 592);
    const Seen::Cursor& cross = seen.cursors.front();
    EXPECT_EQ(cross.w, 23);
    EXPECT_EQ(cross.h, 23);
    EXPECT_EQ(seen.pointers.front(), std::make_pair(65535, 65535));

    const auto& ready = server->sessions().ready;
    ASSERT_EQ(ready.size(), 1u);
    // The position the session reports back: valid bit, x, y.
    uint64_t report = 0;
    ASSERT_TRUE(spinUntil([&] { return (report = ready[0]->protocol->clientPointerReport.load()) != 0; }));
    EXPECT_EQ((report >> 32) & 0x7FFFFFFFu, 100u);
    EXPECT_EQ(report & 0xFFFFFFFFu, 100u);
    bool moved = false;
    for (const platform::input::Event& e : platform::input::recorded())
        moved = moved || (e.type == platform::input::KMouseMoved && e.x == 100 && e.y == 100);
    EXPECT_TRUE(moved) << "no move to (100, 100) was posted";
}

// A still 64 x 48 screen whose display scale the test sets; the cursor is
// the system's (the simulated world's). Counts the cursor pass's scale reads so that a test can
// wait for passes to happen.
class ScaledCapture final : public SysCapture {
public:
    static std::atomic<double> scale;
    static std::atomic<int> scaleReads;
    static std::unique_ptr<SysCapture> make() { return std::make_unique<ScaledCapture>(); }

    bool init() override { return true; }
    void clean() override {}
    Size getResolution() override { return Size{KWidth, KHeight}; }
    bool captureRect(const Rect&, Image*) override { return false; }
    bool captureScreen(Image* image) override {
        if (!image) return false;
        if (!(image->size == Size{KWidth, KHeight}) || !image->hasPixels())
            image->setProperties(Size{KWidth, KHeight}, KCaptureFormat);
        return true;
    }
    Region getDamagedRegion() override {
        Region damage;
        if (mFirst) damage.addRect(Rect{0, 0, KHeight, KWidth});
        mFirst = false;
        return damage;
    }
    bool captureCursor(Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY) override {
        return readSystemCursor(image, mask, hotX, hotY);
    }
    bool hasCursorChanged() override { return false; }
    void getCursorPos(int32_t& x, int32_t& y) override { x = y = 1; }
    double getScaleFactor() const override {
        scaleReads.fetch_add(1);
        return scale.load();
    }
    Size getNativeResolution() const override { return Size{KWidth, KHeight}; }
    bool hasResolutionChangeSys() override { return false; }

private:
    bool mFirst = true;
};
std::atomic<double> ScaledCapture::scale{1.0};
std::atomic<int> ScaledCapture::scaleReads{0};

class CursorScaleChange : public CursorPass, public ::testing::WithParamInterface<bool> {};

// A scale change within 0.01 forces nothing; a real one makes every session
// prepare the cursor again, even the same picture. The virtual cross is
// redrawn on any change, and sent when its picture differs.
TEST_P(CursorScaleChange, SmallChangeForcesNothingRealChangeResends) {
    const bool virtualCross = GetParam();
    GCursorVirtual = virtualCross;
    GCursorVirtualSize = 21;
    GCursorVirtualBorder = 1;
    server.reset();
    ScaledCapture::scale = 1.0;
    SysCapture::setFactory(&ScaledCapture::make);
    createServer();
    ASSERT_TRUE(listenAndStart());

    Seen seen;
    ASSERT_TRUE(runClient(
        {0, -314}, seen, [&] { return cursorCount(seen) >= 2; },
        [&] {
            ASSERT_TRUE(spinUntil([&] { return cursorCount(seen) >= 1; }, 8000));
            ScaledCapture::scale = 1.005;
            const int reads = ScaledCapture::scaleReads.load();
            ASSERT_TRUE(spinUntil([&] { return ScaledCapture::scaleReads.load() >= reads + 6; }, 8000));
            EXPECT_EQ(cursorCount(seen), 1u) << "a change of 0.005 sent the cursor again";
            ScaledCapture::scale = 2.0;
        }));
    installCaptureFactory();
    ASSERT_EQ(seen.cursors.size(), 2u);
    const int expected = virtualCross ? 44 : test::arrowPicture().size.width;
    EXPECT_EQ(seen.cursors[1].w, expected);
    if (!virtualCross) {
        EXPECT_EQ(seen.cursors[1].pixels, seen.cursors[0].pixels);
    }
}

INSTANTIATE_TEST_SUITE_P(Cursor, CursorScaleChange, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "VirtualCross" : "SystemCursor");
});

}  // namespace
}  // namespace Tavro
