// The capture service program against a real X server (an Xvfb of each
// test's own): the display it reports, frames equal to `xwd -root` with every
// changed pixel inside the slot's damage while root colours change and
// windows move, the cursor block equal to X Fixes' cursor, and the direct
// probe.
#include "shared/DebugEvent.h"
#include "tests/capture-service/ServiceTestSupport.h"
#include "tests/platform/capture/XScreenCursor.h"
#include "tests/platform/capture/XTestTools.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <cstring>
#include <iostream>
#include <optional>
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

// A connection held for the test's life: Xvfb resets itself (and forgets
// the root window's colour and cursor) whenever its last client leaves.
struct HeldConnection {
    HeldConnection() : display(XOpenDisplay(nullptr)) {}
    ~HeldConnection() {
        if (display) XCloseDisplay(display);
    }
    Display* display;
};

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

    // The service asked for frames at the X screen's size, with the case's damage.
    CaptureServiceOptions xOptions() const {
        CaptureServiceOptions o = serviceOptions();
        o.slotWidth = o.requestWidth = uint32_t(GetParam().width);
        o.slotHeight = o.requestHeight = uint32_t(GetParam().height);
        o.osDamage = GetParam().osDamage;
        return o;
    }
    void startService(const CaptureServiceOptions& o) {
        std::string error;
        ASSERT_TRUE(h.start(o, &error)) << error;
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
            if (withCursor) tavro_test::drawXCursor(&screen, w, hgt);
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

    // The test's own X server at the case's size; it outlives the service,
    // which TearDown stops first.
    void startX() {
        x.emplace(GetParam().width, GetParam().height);
        ASSERT_TRUE(x->ok());
    }

    OwnWorld world;
    std::optional<tavro_test::Xvfb> x;
    CaptureHarness h;
    std::vector<uint32_t> previous;
    int frames = 0;
};

TEST_P(XCapture, FramesEqualTheScreenAndTheCursorBlockXFixesCursor) {
    TAVRO_REQUIRE_TOOLS("Xvfb", "xwd", "xsetroot", "xdotool", "xlogo");
    const XCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startX());
    const HeldConnection held;
    ASSERT_NE(held.display, nullptr);

    ASSERT_NO_FATAL_FAILURE(startService(xOptions()));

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
    std::string error;
    ASSERT_TRUE(probe.start(p, &error)) << error;
    ASSERT_TRUE(probe.waitExit(20s, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(probe.lines(Stream::Out),
              std::vector<std::string>{"direct probe: stream ran on display " + std::to_string(displayId) +
                                       ", frame delivered"});
}

// A screen drawn before the service starts is the first frame, all of it
// damage: the engine may get no other until something changes. (The test
// holds a connection: Xvfb resets to a black root when its last client
// leaves, as a lone xsetroot does.)
TEST_P(XCapture, FirstFrameIsTheScreenAsFoundAtTheStart) {
    TAVRO_REQUIRE_TOOLS("Xvfb", "xwd", "xsetroot", "xdotool", "xlogo");
    ASSERT_NO_FATAL_FAILURE(startX());
    const HeldConnection held;
    ASSERT_NE(held.display, nullptr);
    ASSERT_EQ(tavro_test::runTool({"xsetroot", "-solid", "#c04020"}), 0);
    tavro_test::Child logo({"xlogo", "-geometry", "120x90+50+60"});
    ASSERT_TRUE(logo.ok());
    std::string window;
    for (int i = 0; i < 50 && window.empty(); ++i) {
        tavro_test::runTool({"xdotool", "search", "--sync", "--onlyvisible", "--class", "xlogo"}, &window,
                            5000);
    }
    ASSERT_FALSE(window.empty());
    std::vector<uint32_t> screen;
    int w = 0, hgt = 0;
    ASSERT_TRUE(tavro_test::xwdRoot(&screen, &w, &hgt));

    ASSERT_NO_FATAL_FAILURE(startService(xOptions()));
    Frame first;
    ASSERT_TRUE(h.waitFrame(&first, 5s));
    EXPECT_EQ(first.seq, 1u);
    // All of it is damage: marked whole, or (trusting X's damage) one
    // rectangle over the whole screen.
    const bool wholeDamage =
        first.dirty.all ||
        (first.dirty.count == 1 && first.dirty.rects[0].x1 == 0 && first.dirty.rects[0].y1 == 0 &&
         first.dirty.rects[0].x2 == w && first.dirty.rects[0].y2 == hgt);
    EXPECT_TRUE(wholeDamage);
    ASSERT_EQ(first.width, uint32_t(w));
    ASSERT_EQ(first.height, uint32_t(hgt));
    const std::vector<uint32_t> got = pixelsOf(first);
    size_t differing = 0;
    for (size_t i = 0; i < got.size(); ++i)
        differing += got[i] != screen[i];
    EXPECT_EQ(differing, 0u) << "of " << got.size() << " pixels; first at "
                             << std::distance(got.begin(),
                                              std::mismatch(got.begin(), got.end(), screen.begin()).first);

    // Stopped while its X server still runs.
    ASSERT_TRUE(h.send({CaptureMsg::KShutdown, 0}));
    int status = -1;
    ASSERT_TRUE(h.waitExit(5s, &status));
    EXPECT_EQ(status, 0);
}

// With the cursor shown, X's cursor is drawn into the frames: at the
// pointer, following it, with the old and the new place as damage.
TEST_P(XCapture, ShownCursorIsDrawnIntoTheFrames) {
    TAVRO_REQUIRE_TOOLS("Xvfb", "xwd", "xsetroot", "xdotool");
    ASSERT_NO_FATAL_FAILURE(startX());
    const HeldConnection held;
    ASSERT_NE(held.display, nullptr);
    ASSERT_EQ(tavro_test::runTool({"xsetroot", "-solid", "#405060", "-cursor_name", "left_ptr"}), 0);
    ASSERT_TRUE(tavro_test::warpPointer(100, 100));

    CaptureServiceOptions o = xOptions();
    o.virtualCursor = "0";
    o.hideCursor = "0";
    ASSERT_NO_FATAL_FAILURE(startService(o));
    ASSERT_NO_FATAL_FAILURE(expectFramesFollowTheScreen(true));
    for (const int at : {400, 3, 1000}) {
        ASSERT_TRUE(tavro_test::warpPointer(at, at));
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
