// The capture service program against a real X server (an Xvfb of each
// test's own): the display it reports, frames equal to `xwd -root` with every
// changed pixel inside the slot's damage while root colours change and
// windows move, the cursor block equal to X Fixes' cursor, and the direct
// probe.
#include "shared/DebugEvent.h"
#include "tests/capture-service/ServiceTestSupport.h"
#include "tests/platform/capture/XTestTools.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <cstring>
#include <iostream>
#include <thread>

namespace Tavro::test {
namespace {

using Frame = FrameShm::Consumer::Frame;
using Stream = CaptureHarness::Stream;

std::vector<uint32_t> pixelsOf(const Frame& frame) {
    std::vector<uint32_t> words(size_t(frame.width) * frame.height);
    for (uint32_t y = 0; y < frame.height; ++y) {
        std::memcpy(&words[size_t(y) * frame.width], frame.data + size_t(y) * frame.stride,
                    size_t(frame.width) * 4);
    }
    return words;
}

struct XCase {
    const char* name;
    int width, height;
    const char* osDamage;  // the service's trust-OS-damage argument
};

// X Fixes' cursor drawn over the screen's pixels at the pointer, as a
// premultiplied image over opaque pixels: c + d x (255 - alpha) / 255.
void drawXCursor(std::vector<uint32_t>* screen, int width, int height) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    int eventBase = 0, errorBase = 0, major = 5, minor = 0;
    XFixesQueryExtension(dpy, &eventBase, &errorBase);
    XFixesQueryVersion(dpy, &major, &minor);
    Window root = 0, child = 0;
    int px = 0, py = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &px, &py, &wx, &wy, &mask);
    if (XFixesCursorImage* image = XFixesGetCursorImage(dpy)) {
        for (int y = 0; y < int(image->height); ++y) {
            for (int x = 0; x < int(image->width); ++x) {
                const int sx = px - image->xhot + x, sy = py - image->yhot + y;
                if (sx < 0 || sy < 0 || sx >= width || sy >= height) continue;
                const uint32_t c = uint32_t(image->pixels[size_t(y) * image->width + size_t(x)]);
                uint32_t& d = (*screen)[size_t(sy) * size_t(width) + size_t(sx)];
                uint32_t out = 0xFF000000u;
                for (const int shift : {0, 8, 16}) {
                    const uint32_t v =
                        ((c >> shift) & 0xFF) + (((d >> shift) & 0xFF) * (255 - (c >> 24)) + 127) / 255;
                    out |= std::min<uint32_t>(v, 255) << shift;
                }
                d = out;
            }
        }
        XFree(image);
    }
    XCloseDisplay(dpy);
}

// A connection held for the test's life: Xvfb resets itself (and forgets
// the root window's colour and cursor) whenever its last client leaves.
struct HeldConnection {
    HeldConnection() : display(XOpenDisplay(nullptr)) {}
    ~HeldConnection() {
        if (display) XCloseDisplay(display);
    }
    Display* display;
};

// Moves the pointer and waits until X reports it there, repeating the move
// until it lands.
::testing::AssertionResult movePointer(int x, int y) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return ::testing::AssertionFailure() << "no display";
    const auto pointerAt = [&] {
        Window root = 0, child = 0;
        int px = -1, py = -1, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &px, &py, &wx, &wy, &mask);
        return px == x && py == y;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool there = false;
    while (!there && std::chrono::steady_clock::now() < deadline) {
        tavro_test::runTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        const auto retry = std::chrono::steady_clock::now() + 200ms;
        while (!(there = pointerAt()) && std::chrono::steady_clock::now() < retry)
            std::this_thread::sleep_for(5ms);
    }
    XCloseDisplay(dpy);
    return there ? ::testing::AssertionSuccess()
                 : ::testing::AssertionFailure() << "the pointer did not get there";
}

class XCapture : public ::testing::TestWithParam<XCase> {
protected:
    void TearDown() override {
        // Stops a service still running, shows what it said when the test
        // failed, and fails the test when a sanitizer reported in it (also
        // at its exit).
        if (h.running() && h.connection() >= 0) h.send({CaptureMsg::KShutdown, 0});
        h.waitExit(5s, nullptr);
        for (const std::string& line : h.lines(Stream::Err)) {
            EXPECT_FALSE(isSanitizerReport(line)) << line;
        }
        if (!HasFailure()) return;
        for (const std::string& line : h.lines(Stream::Any))
            std::cerr << "  service: " << line << "\n";
    }

    // Takes every frame that comes until the display has been quiet for a
    // while and the last frame equals `xwd -root` (with the cursor drawn in
    // when withCursor); each frame's changes since the one before lie in its
    // damage.
    void expectFramesFollowTheScreen(bool withCursor = false) {
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        for (;;) {
            Frame frame;
            while (h.waitFrame(&frame, 300ms)) {
                ASSERT_EQ(frame.width, uint32_t(GetParam().width));
                ASSERT_EQ(frame.height, uint32_t(GetParam().height));
                std::vector<uint32_t> now = pixelsOf(frame);
                if (!previous.empty()) {
                    ASSERT_NO_FATAL_FAILURE(expectChangesInDamage(frame, now));
                }
                previous = std::move(now);
                ++frames;
            }
            std::vector<uint32_t> screen;
            int w = 0, hgt = 0;
            ASSERT_TRUE(tavro_test::xwdRoot(&screen, &w, &hgt));
            ASSERT_EQ(w, GetParam().width);
            ASSERT_EQ(hgt, GetParam().height);
            if (withCursor) drawXCursor(&screen, w, hgt);
            if (previous == screen) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no frame equals xwd -root";
        }
    }

    void expectChangesInDamage(const Frame& frame, const std::vector<uint32_t>& now) {
        if (frame.dirty.all) return;
        const int w = GetParam().width;
        for (int y = 0; y < GetParam().height; ++y) {
            for (int x = 0; x < w; ++x) {
                const size_t at = size_t(y) * size_t(w) + size_t(x);
                if (now[at] == previous[at]) continue;
                bool inside = false;
                for (int i = 0; i < frame.dirty.count && !inside; ++i) {
                    const DirtyRect& r = frame.dirty.rects[i];
                    inside = x >= r.x1 && x < r.x2 && y >= r.y1 && y < r.y2;
                }
                ASSERT_TRUE(inside) << "pixel " << x << "," << y << " changed outside the damage of frame "
                                    << frame.seq;
            }
        }
    }

    OwnWorld world;
    CaptureHarness h;
    std::vector<uint32_t> previous;
    int frames = 0;
};

TEST_P(XCapture, FramesEqualTheScreenAndTheCursorBlockXFixesCursor) {
    TAVRO_REQUIRE_TOOLS("Xvfb", "xwd", "xsetroot", "xdotool", "xlogo");
    const XCase& c = GetParam();
    tavro_test::Xvfb x(c.width, c.height);
    ASSERT_TRUE(x.ok());
    const HeldConnection held;
    ASSERT_NE(held.display, nullptr);

    CaptureServiceOptions o = serviceOptions();
    o.slotWidth = uint32_t(c.width);
    o.slotHeight = uint32_t(c.height);
    o.requestWidth = uint32_t(c.width);
    o.requestHeight = uint32_t(c.height);
    o.osDamage = c.osDamage;
    std::string error;
    ASSERT_TRUE(h.start(o, &error)) << error;

    // One display of the server's size.
    std::string line;
    ASSERT_TRUE(h.waitLine("DEBUG_EVENT:helperInit|", 5s, Stream::Out, &line));
    VyScreen::Snapshot snap;
    ASSERT_TRUE(VyScreen::readDebugSnapshot(line, &snap));
    ASSERT_EQ(snap.displays.size(), 1u);
    EXPECT_EQ(snap.displays[0].pixelW, c.width);
    EXPECT_EQ(snap.displays[0].pixelH, c.height);
    EXPECT_TRUE(snap.displays[0].main);
    const uint32_t displayId = snap.displays[0].id;
    EXPECT_EQ(snap.subject, displayId);

    ASSERT_NO_FATAL_FAILURE(expectFramesFollowTheScreen());
    for (const char* colour : {"red", "#203040"}) {
        ASSERT_EQ(tavro_test::runTool({"xsetroot", "-solid", colour}), 0);
        ASSERT_NO_FATAL_FAILURE(expectFramesFollowTheScreen());
    }
    tavro_test::Child logo({"xlogo", "-geometry", "200x150+10+20"});
    ASSERT_TRUE(logo.ok());
    std::string window;
    for (int i = 0; i < 50 && window.empty(); ++i) {
        tavro_test::runTool({"xdotool", "search", "--sync", "--class", "xlogo"}, &window, 5000);
    }
    window = window.substr(0, window.find('\n'));
    ASSERT_FALSE(window.empty());
    ASSERT_NO_FATAL_FAILURE(expectFramesFollowTheScreen());
    for (const char* at : {"300", "40", "700"}) {
        ASSERT_EQ(tavro_test::runTool({"xdotool", "windowmove", "--sync", window, at, at}), 0);
        ASSERT_NO_FATAL_FAILURE(expectFramesFollowTheScreen());
    }
    EXPECT_GE(frames, 6);

    // The cursor block: X Fixes' image of the root window's "watch" cursor.
    // The cursor theme may animate it, so the block must hold one of the
    // frames X Fixes shows, collected while the test looks.
    FrameShm::CursorBlock& block = h.segment()->cursor;
    const uint64_t seqBefore = std::atomic_ref<uint64_t>(block.seq).load();
    ASSERT_EQ(tavro_test::runTool({"xsetroot", "-cursor_name", "watch"}), 0);
    ASSERT_TRUE(h.waitMessages(
        [&](const auto&) { return std::atomic_ref<uint64_t>(block.seq).load() > seqBefore; }, 5s));
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    int eventBase = 0, errorBase = 0, major = 5, minor = 0;
    ASSERT_TRUE(XFixesQueryExtension(dpy, &eventBase, &errorBase));
    XFixesQueryVersion(dpy, &major, &minor);
    // Each frame as the block would hold it: width, height, hot spot, then B, G, R, A bytes.
    std::vector<std::vector<uint8_t>> shown;
    bool found = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        if (XFixesCursorImage* image = XFixesGetCursorImage(dpy)) {
            std::vector<uint8_t> frame;
            for (const uint32_t v : {uint32_t(image->width), uint32_t(image->height), uint32_t(image->xhot),
                                     uint32_t(image->yhot)}) {
                frame.insert(frame.end(), reinterpret_cast<const uint8_t*>(&v),
                             reinterpret_cast<const uint8_t*>(&v) + 4);
            }
            // X Fixes hands one unsigned long per pixel, ARGB in its low 32 bits.
            for (size_t i = 0; i < size_t(image->width) * image->height; ++i) {
                const uint32_t argb = uint32_t(image->pixels[i]);
                frame.insert(frame.end(), reinterpret_cast<const uint8_t*>(&argb),
                             reinterpret_cast<const uint8_t*>(&argb) + 4);
            }
            XFree(image);
            if (std::find(shown.begin(), shown.end(), frame) == shown.end())
                shown.push_back(std::move(frame));
        }
        FrameShm::CursorImage written;
        std::vector<uint8_t> pixels;
        if (h.readCursor(&written, &pixels)) {
            std::vector<uint8_t> frame;
            for (const uint32_t v :
                 {written.width, written.height, uint32_t(written.hotX), uint32_t(written.hotY)}) {
                frame.insert(frame.end(), reinterpret_cast<const uint8_t*>(&v),
                             reinterpret_cast<const uint8_t*>(&v) + 4);
            }
            frame.insert(frame.end(), pixels.begin(),
                         pixels.begin() + ptrdiff_t(written.width * written.height * 4));
            found = std::find(shown.begin(), shown.end(), frame) != shown.end();
        }
        if (!found) std::this_thread::sleep_for(2ms);
    }
    XCloseDisplay(dpy);
    EXPECT_TRUE(found) << "the cursor block holds none of the " << shown.size() << " images X Fixes showed";

    ASSERT_TRUE(h.send({CaptureMsg::KShutdown, 0}));
    int status = -1;
    ASSERT_TRUE(h.waitExit(5s, &status));
    EXPECT_EQ(status, 0);

    // The direct probe on the same display.
    CaptureHarness probe;
    CaptureServiceOptions p = serviceOptions();
    p.useRawArgs = true;
    p.rawArgs = {"--probe-direct"};
    p.expectConnection = false;
    ASSERT_TRUE(probe.start(p, &error)) << error;
    ASSERT_TRUE(probe.waitExit(20s, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(probe.lines(Stream::Out),
              std::vector<std::string>{"direct probe: stream ran on display " + std::to_string(displayId) +
                                       ", frame delivered"});
}

// With the cursor shown, X's cursor is drawn into the frames: at the
// pointer, following it, with the old and the new place as damage.
TEST_P(XCapture, ShownCursorIsDrawnIntoTheFrames) {
    TAVRO_REQUIRE_TOOLS("Xvfb", "xwd", "xsetroot", "xdotool");
    const XCase& c = GetParam();
    tavro_test::Xvfb x(c.width, c.height);
    ASSERT_TRUE(x.ok());
    const HeldConnection held;
    ASSERT_NE(held.display, nullptr);
    ASSERT_EQ(tavro_test::runTool({"xsetroot", "-solid", "#405060", "-cursor_name", "left_ptr"}), 0);
    ASSERT_TRUE(movePointer(100, 100));

    CaptureServiceOptions o = serviceOptions();
    o.slotWidth = uint32_t(c.width);
    o.slotHeight = uint32_t(c.height);
    o.requestWidth = uint32_t(c.width);
    o.requestHeight = uint32_t(c.height);
    o.virtualCursor = "0";
    o.hideCursor = "0";
    o.osDamage = c.osDamage;
    std::string error;
    ASSERT_TRUE(h.start(o, &error)) << error;
    ASSERT_NO_FATAL_FAILURE(expectFramesFollowTheScreen(true));
    for (const int at : {400, 3, 1000}) {
        ASSERT_TRUE(movePointer(at, at));
        ASSERT_NO_FATAL_FAILURE(expectFramesFollowTheScreen(true));
    }
    // The picture under the cursor changes too.
    ASSERT_EQ(tavro_test::runTool({"xsetroot", "-solid", "#a0b0c0"}), 0);
    ASSERT_NO_FATAL_FAILURE(expectFramesFollowTheScreen(true));
    ASSERT_TRUE(h.send({CaptureMsg::KShutdown, 0}));
    int status = -1;
    ASSERT_TRUE(h.waitExit(5s, &status));
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, XCapture,
                         ::testing::Values(XCase{"Xvfb1584x1184", 1584, 1184, "0"},
                                           XCase{"Xvfb1920x1080TrustingXDamage", 1920, 1080, "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro::test
