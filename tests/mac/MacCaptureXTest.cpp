// The capture back end over the real capture service on an Xvfb of its own:
// every change drawn on the X screen reaches the frames the back end serves,
// also the last of a quick burst (typing), with damage that covers it.
#include "tests/mac/MacCaptureFixture.h"
#include "tests/platform/capture/XTestTools.h"

#include <X11/Xlib.h>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace Tavro::test {
namespace {

// One X server for the program: the back end's display services keep their
// connection to the server they first reached for the process's life, and
// a lost connection ends the process, as it would end the engine.
class XCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::unsetenv("TAVRO_SIM_DIR");
        if (!sX) sX = std::make_unique<tavro_test::Xvfb>(1584, 1184);
    }
    void SetUp() override { ASSERT_TRUE(sX->ok()); }

    SavedOptions mOptions;
    static inline std::unique_ptr<tavro_test::Xvfb> sX;
};

TEST_F(XCapture, LastChangeOfABurstReachesTheFramesWithItsDamage) {
    CapturedOutput output;
    GCaptureResizeW = 0;
    GCaptureResizeH = 0;
    GCaptureBackend = CaptureAuto;
    GCaptureTarget.store(CaptureTarget{});
    std::unique_ptr<MacCapture> capture = makeCapture(TAVRO_CAPTURE_SERVICE_BIN);
    ASSERT_TRUE(capture->init()) << output.text();

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    Image frame;
    Region owed;  // damage since the last check
    const auto round = [&] {
        capture->waitForFrame(17);
        const BusStep step = busStep(*capture, frame);
        if (step.captured) owed.join(step.damage);
    };
    const auto pixelAt = [&](int px, int py) {
        uint32_t v = 0;
        std::memcpy(&v, frame.pixel(px, py), 4);
        return v & 0xFFFFFFu;
    };
    const auto covered = [&](int px, int py) {
        for (const Rect& r : owed.rects)
            if (px >= r.left && px < r.right && py >= r.top && py < r.bottom) return true;
        return false;
    };
    for (auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;)
        round();
    for (int burst = 0; burst < 20; ++burst) {
        // Five glyph-sized changes, 3 ms apart, like fast typing.
        const uint32_t colour = 0x102030u + uint32_t(burst) * 0x010101u;
        XSetForeground(d, gc, colour);
        for (int i = 0; i < 5; ++i) {
            XFillRectangle(d, root, gc, 100 + i * 10 + burst * 60, 200, 8, 16);
            XSync(d, False);
            std::this_thread::sleep_for(3ms);
        }
        owed = Region();
        const int lx = 100 + 4 * 10 + burst * 60 + 4, ly = 208;
        const bool arrived = eventually(
            [&] {
                round();
                return frame.hasPixels() && pixelAt(lx, ly) == colour;
            },
            1s);
        ASSERT_TRUE(arrived) << "burst " << burst << ": the last glyph never reached the frames";
        EXPECT_TRUE(covered(lx, ly)) << "burst " << burst << ": no damage covers the last glyph";
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
    capture.reset();
}

// The pointer feed reads the pointer every few milliseconds from its own
// thread while the capture back end works on another: under X each read
// goes through the pointer's own connection and is safe from any thread.
TEST_F(XCapture, PointerReadsFromManyThreadsWhileCapturing) {
    CapturedOutput output;
    GCaptureResizeW = 0;
    GCaptureResizeH = 0;
    GCaptureTarget.store(CaptureTarget{});
    std::unique_ptr<MacCapture> capture = makeCapture(TAVRO_CAPTURE_SERVICE_BIN);
    ASSERT_TRUE(capture->init()) << output.text();
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 123, 45);
    XSync(d, False);

    std::atomic<bool> stop{false};
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                int32_t px = 0, py = 0;
                (MacCapture::readMacPointer(&px, &py) && px == 123 * 64 && py == 45 * 64 ? good : bad)++;
            }
        });
    Image frame;
    for (auto until = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < until;) {
        capture->waitForFrame(5);
        busStep(*capture, frame);
        int32_t cx = 0, cy = 0;
        capture->getCursorPos(cx, cy);
        EXPECT_EQ(cx, 123);
        EXPECT_EQ(cy, 45);
    }
    stop = true;
    for (std::thread& r : readers)
        r.join();
    EXPECT_GT(good.load(), 100);
    EXPECT_EQ(bad.load(), 0);
    XCloseDisplay(d);
    capture.reset();
}

}  // namespace
}  // namespace Tavro::test
