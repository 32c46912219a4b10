// An X screen that changes its size with `xrandr --fb` (which on Xvfb also
// leaves its only output without a CRTC): the display keeps its id and
// takes the root's size, callbacks hear of a mode change, the screen grab
// grabs nothing across the change and then follows it, and a screen stream
// goes on showing the screen at every size. One Xvfb for the executable:
// the display list keeps its X connection for the process's life.
#include "platform/capture/ScreenCaptureKit.h"
#include "platform/capture/XScreenGrab.h"
#include "platform/display/Display.h"
#include "platform/display/DisplaySim.h"
#include "tests/platform/OwnWorld.h"
#include "tests/platform/capture/XTestTools.h"

#include <X11/Xlib.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::capture {
namespace {

using namespace std::chrono_literals;

constexpr int KW = 1024, KH = 768;

struct Size {
    int width, height;
};
// Smaller, larger, and back: the sizes every test walks through.
const Size KSizes[] = {{800, 600}, {960, 720}, {KW, KH}};
const char* const KColours[] = {"#b03020", "#2080c0", "#40a050"};

class XScreenResize : public ::testing::Test {
protected:
    // Made by the first suite and kept for every later one, until the
    // process ends.
    static void SetUpTestSuite() {
        if (sX) return;
        sWorld = std::make_unique<tavro_test::OwnWorld>("x-resize");
        sX = std::make_unique<tavro_test::Xvfb>(KW, KH);
        // Held for the executable's life: Xvfb keeps what the tools draw
        // only while a client stays.
        if (sX->ok()) sHold = XOpenDisplay(sX->name().c_str());
    }
    void SetUp() override {
        TAVRO_REQUIRE_TOOLS("Xvfb", "xwd", "xsetroot", "xrandr");
        ASSERT_TRUE(sX->ok());
        ASSERT_NE(sHold, nullptr);
        // The display list's own connection listens to RandR from here on.
        ASSERT_TRUE(display::sim::usingX());
        ASSERT_NO_FATAL_FAILURE(resizeScreen({KW, KH}));
    }

    // The root's size as the X server has it now.
    static Size rootSize() {
        Window root = 0;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        XGetGeometry(sHold, DefaultRootWindow(sHold), &root, &x, &y, &w, &h, &border, &depth);
        return {int(w), int(h)};
    }
    // `xrandr --fb`, as a person types it. Xvfb's one mode no longer fits a
    // smaller screen, so xrandr turns the output's CRTC off, sets the size
    // and fails to turn the CRTC on again (exiting 1): the status says
    // nothing, the root's size does.
    static void resizeScreen(Size size) {
        tavro_test::runTool(
            {"xrandr", "--fb", std::to_string(size.width) + "x" + std::to_string(size.height)});
        const Size now = rootSize();
        ASSERT_EQ(now.width, size.width) << "xrandr --fb did not resize the screen";
        ASSERT_EQ(now.height, size.height) << "xrandr --fb did not resize the screen";
    }
    static void paintRoot(const char* colour) {
        ASSERT_EQ(tavro_test::runTool({"xsetroot", "-solid", colour}), 0);
    }
    static void screen(std::vector<uint32_t>* pixels, Size size) {
        int w = 0, h = 0;
        ASSERT_TRUE(tavro_test::xwdRoot(pixels, &w, &h));
        ASSERT_EQ(w, size.width);
        ASSERT_EQ(h, size.height);
    }

    static inline std::unique_ptr<tavro_test::OwnWorld> sWorld;
    static inline std::unique_ptr<tavro_test::Xvfb> sX;
    static inline Display* sHold = nullptr;
};

// ---- the display list ------------------------------------------------------------

struct Heard {
    std::mutex mutex;
    std::vector<std::pair<display::DisplayId, uint32_t>> changes;
};

void hear(display::DisplayId display, uint32_t flags, void* user) {
    auto* heard = static_cast<Heard*>(user);
    std::lock_guard lock(heard->mutex);
    heard->changes.emplace_back(display, flags);
}

TEST_F(XScreenResize, DisplayKeepsItsIdAndTakesTheRootsSize) {
    uint32_t count = 0;
    display::DisplayId ids[4];
    ASSERT_EQ(display::getOnlineDisplayList(4, ids, &count), display::KSuccess);
    ASSERT_EQ(count, 1u);
    const display::DisplayId id = ids[0];
    Heard heard;
    ASSERT_EQ(display::registerReconfigurationCallback(&hear, &heard), display::KSuccess);

    for (const Size size : KSizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        ASSERT_NO_FATAL_FAILURE(resizeScreen(size));
        // The list reads X again within 100 ms of the change.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (display::displayPixelsWide(id) != size_t(size.width) ||
               display::displayPixelsHigh(id) != size_t(size.height)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the display is " << display::displayPixelsWide(id) << "x"
                << display::displayPixelsHigh(id);
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(display::getOnlineDisplayList(4, ids, &count), display::KSuccess);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(ids[0], id);
        EXPECT_EQ(display::mainDisplayId(), id);
        EXPECT_TRUE(display::displayIsActive(id));
        const display::Rect bounds = display::displayBounds(id);
        EXPECT_EQ(bounds.origin.x, 0);
        EXPECT_EQ(bounds.origin.y, 0);
        EXPECT_EQ(bounds.size.width, size.width);
        EXPECT_EQ(bounds.size.height, size.height);
        const auto mode = display::copyDisplayMode(id);
        ASSERT_TRUE(mode);
        EXPECT_EQ(mode->pixelWidth, size_t(size.width));
        EXPECT_EQ(mode->pixelHeight, size_t(size.height));
    }

    // Each change is a mode change of that display; it never leaves the list.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        size_t modeChanges = 0;
        {
            std::lock_guard lock(heard.mutex);
            for (const auto& [display, flags] : heard.changes) {
                if (flags & display::KSetModeFlag) ++modeChanges;
            }
            if (modeChanges >= std::size(KSizes)) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "fewer mode changes than size changes";
        std::this_thread::sleep_for(20ms);
    }
    display::removeReconfigurationCallback(&hear, &heard);
    for (const auto& [display, flags] : heard.changes) {
        EXPECT_EQ(display, id);
        EXPECT_EQ(flags & (display::KRemoveFlag | display::KDisabledFlag | display::KAddFlag), 0u) << flags;
    }
}

// ---- the screen grab -------------------------------------------------------------

class XScreenResizeGrab : public XScreenResize, public ::testing::WithParamInterface<bool> {};

TEST_P(XScreenResizeGrab, GrabsNothingAcrossTheChangeThenFollowsIt) {
    std::string error;
    const std::unique_ptr<x11::XScreenGrab> grab = x11::XScreenGrab::open(GetParam(), &error);
    ASSERT_TRUE(grab) << error;
    ASSERT_EQ(grab->usesShm(), GetParam());
    std::vector<uint32_t> picture(size_t(KW) * KH, 0);
    x11::GrabRects rects;
    ASSERT_TRUE(grab->refresh(reinterpret_cast<uint8_t*>(picture.data()), size_t(KW) * 4, true, &rects));

    for (size_t i = 0; i < std::size(KSizes); ++i) {
        const Size size = KSizes[i];
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const Size before{grab->width(), grab->height()};
        ASSERT_NO_FATAL_FAILURE(resizeScreen(size));
        ASSERT_NO_FATAL_FAILURE(paintRoot(KColours[i]));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while ((grab->pollDamage(), !grab->resized())) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the grab did not hear of the new size";
            std::this_thread::sleep_for(10ms);
        }
        // Laid out for the old size, the picture gets nothing.
        const std::vector<uint32_t> untouched = picture;
        EXPECT_FALSE(grab->refresh(reinterpret_cast<uint8_t*>(picture.data()), size_t(before.width) * 4,
                                   false, &rects));
        EXPECT_EQ(rects.count, 0);
        EXPECT_TRUE(picture == untouched);

        ASSERT_TRUE(grab->followSize(&error)) << error;
        EXPECT_FALSE(grab->resized());
        ASSERT_EQ(grab->width(), size.width);
        ASSERT_EQ(grab->height(), size.height);
        // The whole screen is pending: an ordinary refresh takes all of it.
        picture.assign(size_t(size.width) * size_t(size.height), 0);
        ASSERT_TRUE(
            grab->refresh(reinterpret_cast<uint8_t*>(picture.data()), size_t(size.width) * 4, false, &rects));
        ASSERT_EQ(rects.count, 1);
        EXPECT_EQ(rects.rects[0].x2 - rects.rects[0].x1, size.width);
        EXPECT_EQ(rects.rects[0].y2 - rects.rects[0].y1, size.height);
        std::vector<uint32_t> expected;
        ASSERT_NO_FATAL_FAILURE(screen(&expected, size));
        EXPECT_TRUE(picture == expected) << "the grab is not the screen";
    }
}

INSTANTIATE_TEST_SUITE_P(Images, XScreenResizeGrab, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Shm" : "GetImage"); });

// ---- a screen stream -------------------------------------------------------------

class Frames : public sck::StreamOutput, public sck::StreamDelegate {
public:
    struct Frame {
        int width = 0, height = 0;
        std::vector<uint32_t> pixels;
    };
    void didOutputSampleBuffer(sck::Stream&, const sck::SampleBuffer& sample, sck::OutputType) override {
        sck::ImageBuffer* image = sample.imageBuffer();
        if (!image || image->lockBaseAddress(KLockReadOnly) != KSurfaceSuccess) return;
        Frame f;
        f.width = image->width();
        f.height = image->height();
        f.pixels.resize(size_t(f.width) * size_t(f.height));
        const auto* base = static_cast<const uint8_t*>(image->baseAddress());
        for (int y = 0; y < f.height; ++y)
            std::memcpy(&f.pixels[size_t(y) * size_t(f.width)], base + size_t(y) * image->bytesPerRow(),
                        size_t(f.width) * 4);
        image->unlockBaseAddress(KLockReadOnly);
        std::lock_guard lock(mutex);
        frames.push_back(std::move(f));
        changed.notify_all();
    }
    void didStopWithError(sck::Stream&, const sck::Error*) override {
        std::lock_guard lock(mutex);
        stopped = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Frame> frames;
    bool stopped = false;
};

struct Completed {
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    bool ok = false;
    sck::Completion completion() {
        return [this](const sck::Error* error) {
            std::lock_guard lock(mutex);
            called = true;
            ok = error == nullptr;
            done.notify_all();
        };
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, 5s, [&] { return called; }) && ok;
    }
};

TEST_F(XScreenResize, StreamShowsTheScreenAtEverySize) {
    const display::DisplayId id = display::mainDisplayId();
    auto frames = std::make_shared<Frames>();
    sck::StreamConfiguration config;  // no size: the display's
    config.showsCursor = false;       // as xwd shows the screen
    config.minimumFrameInterval = 0.005;
    const std::shared_ptr<sck::Stream> stream =
        sck::Stream::create(sck::ContentFilter(sck::ShareableDisplay{id}), config, frames);
    ASSERT_TRUE(stream);
    const dispatch::Queue queue = dispatch::Queue::serial("test.resize");
    sck::Error error;
    ASSERT_TRUE(stream->addStreamOutput(frames, sck::OutputType::Screen, queue, &error));
    Completed started;
    stream->startCapture(started.completion());
    ASSERT_TRUE(started.wait());

    for (size_t i = 0; i < std::size(KSizes); ++i) {
        const Size size = KSizes[i];
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        ASSERT_NO_FATAL_FAILURE(resizeScreen(size));
        ASSERT_NO_FATAL_FAILURE(paintRoot(KColours[i]));
        std::vector<uint32_t> expected;
        ASSERT_NO_FATAL_FAILURE(screen(&expected, size));
        // A frame of the new size that is the newly painted screen comes,
        // and every frame after the first of that size keeps it.
        std::unique_lock lock(frames->mutex);
        size_t firstOfSize = SIZE_MAX;
        const bool shown = frames->changed.wait_for(lock, 5s, [&] {
            for (size_t k = 0; k < frames->frames.size(); ++k) {
                const Frames::Frame& f = frames->frames[k];
                if (f.width == size.width && f.height == size.height && firstOfSize == SIZE_MAX)
                    firstOfSize = k;
            }
            return !frames->frames.empty() && frames->frames.back().pixels == expected;
        });
        ASSERT_TRUE(shown) << "no frame shows the screen; frames: " << frames->frames.size();
        for (size_t k = firstOfSize; k < frames->frames.size(); ++k) {
            EXPECT_EQ(frames->frames[k].width, size.width) << "frame " << k;
            EXPECT_EQ(frames->frames[k].height, size.height) << "frame " << k;
        }
        EXPECT_FALSE(frames->stopped) << "the stream ended at the change";
        frames->frames.clear();
    }
    Completed stopped;
    stream->stopCapture(stopped.completion());
    EXPECT_TRUE(stopped.wait());
}

}  // namespace
}  // namespace platform::capture
