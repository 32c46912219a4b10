#pragma once
// The display stream against a real X server (an Xvfb of the test's own, one
// per test executable: the display list keeps its X connection for the
// process's life): RandR gives one display of the screen's size, frames equal
// `xwd -root` and every changed pixel lies in the frame's damage after root
// colour changes and window moves, and 10-bit is refused.
#include "platform/capture/DisplayStream.h"
#include "platform/display/Display.h"
#include "platform/display/DisplaySim.h"
#include "tests/platform/capture/XTestTools.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace platform::capture::xcheck {

using namespace std::chrono_literals;

struct Shot {
    std::vector<uint32_t> pixels;
    std::vector<display::Rect> dirty;
};

struct Shots {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Shot> shots;
};

struct Table {
    cgds::CreateWithDispatchQueueFn create;
    cgds::StartFn start;
    cgds::StopFn stop;
    cgds::UpdateGetRectsFn rects;
};

Table resolve() {
    void* h = cgds::frameworkOpen(cgds::KFrameworkPath, cgds::KOpenLazy);
    return {reinterpret_cast<cgds::CreateWithDispatchQueueFn>(
                cgds::frameworkSymbol(h, cgds::KCreateWithDispatchQueueName)),
            reinterpret_cast<cgds::StartFn>(cgds::frameworkSymbol(h, cgds::KStartName)),
            reinterpret_cast<cgds::StopFn>(cgds::frameworkSymbol(h, cgds::KStopName)),
            reinterpret_cast<cgds::UpdateGetRectsFn>(cgds::frameworkSymbol(h, cgds::KUpdateGetRectsName))};
}

inline void useOwnWorld() {
    static std::string dir =
        std::filesystem::temp_directory_path() / ("x-capture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("TAVRO_SIM_DIR", dir.c_str(), 1);
}

// Waits until a frame arrived after `seen` frames and the X screen is quiet,
// then checks the last frame against xwd and the damage against the change.
void expectFrameMatchesScreen(Shots& shots, size_t seen, const std::vector<uint32_t>& before, int w, int h) {
    {
        std::unique_lock lock(shots.mutex);
        ASSERT_TRUE(shots.changed.wait_for(lock, 5s, [&] { return shots.shots.size() > seen; }));
    }
    std::vector<uint32_t> screen;
    int sw = 0, sh = 0;
    // The last frame settles once the screen stops changing.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        ASSERT_TRUE(tavro_test::xwdRoot(&screen, &sw, &sh));
        ASSERT_EQ(sw, w);
        ASSERT_EQ(sh, h);
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(shots.mutex);
        if (shots.shots.back().pixels == screen) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no frame equals xwd -root";
    }
    std::lock_guard lock(shots.mutex);
    // Every pixel that changed between consecutive frames lies in the later one's damage.
    const std::vector<uint32_t>* previous = &before;
    for (size_t i = seen; i < shots.shots.size(); ++i) {
        const Shot& shot = shots.shots[i];
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const size_t at = size_t(y) * size_t(w) + size_t(x);
                if (shot.pixels[at] == (*previous)[at]) continue;
                bool inside = false;
                for (const display::Rect& r : shot.dirty) {
                    inside = inside || (x >= r.origin.x && x < r.origin.x + r.size.width && y >= r.origin.y &&
                                        y < r.origin.y + r.size.height);
                }
                ASSERT_TRUE(inside) << "pixel " << x << "," << y << " changed outside the damage of frame "
                                    << i;
            }
        }
        previous = &shot.pixels;
    }
}

inline void followRootColoursAndWindowMoves(int w, int h) {
    useOwnWorld();
    tavro_test::Xvfb x(w, h);
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(display::sim::usingX());

    uint32_t count = 0;
    display::DisplayId ids[4];
    ASSERT_EQ(display::getOnlineDisplayList(4, ids, &count), display::KSuccess);
    ASSERT_EQ(count, 1u);  // RandR: one output with a CRTC
    EXPECT_EQ(display::mainDisplayId(), ids[0]);
    EXPECT_EQ(display::displayPixelsWide(ids[0]), size_t(w));
    EXPECT_EQ(display::displayPixelsHigh(ids[0]), size_t(h));

    const Table t = resolve();
    const dispatch::Queue queue = dispatch::Queue::serial("test.x");
    EXPECT_EQ(t.create(ids[0], w, h, int32_t(KPixelFormatL10R), nullptr, queue,
                       [](int, uint64_t, Surface*, const cgds::Update*) {}),
              nullptr);  // 10-bit is refused on X

    // xwd never shows the cursor, so the stream keeps it out too (a display
    // stream draws it unless told not to).
    void* keyAddress = cgds::frameworkSymbol(cgds::frameworkOpen(cgds::KFrameworkPath, cgds::KOpenLazy),
                                             cgds::KShowCursorKeyName);
    ASSERT_NE(keyAddress, nullptr);
    cgds::Properties noCursor;
    noCursor.set(*static_cast<const char* const*>(keyAddress), false);
    auto shots = std::make_shared<Shots>();
    cgds::DisplayStream* stream =
        t.create(ids[0], size_t(w), size_t(h), int32_t(KPixelFormatBGRA), &noCursor, queue,
                 [shots, t, w, h](int status, uint64_t, Surface* surface, const cgds::Update* update) {
                     if (status != cgds::KStatusFrameComplete || !surface) return;
                     Shot shot;
                     shot.pixels.resize(size_t(w) * size_t(h));
                     EXPECT_EQ(surface->lock(KLockReadOnly), KSurfaceSuccess);
                     for (int y = 0; y < h; ++y) {
                         std::memcpy(&shot.pixels[size_t(y) * size_t(w)],
                                     static_cast<const uint8_t*>(surface->baseAddress()) +
                                         size_t(y) * surface->bytesPerRow(),
                                     size_t(w) * 4);
                     }
                     surface->unlock(KLockReadOnly);
                     size_t n = 0;
                     const display::Rect* r = t.rects(update, cgds::KUpdateDirtyRects, &n);
                     shot.dirty.assign(r, r + n);
                     std::lock_guard lock(shots->mutex);
                     shots->shots.push_back(std::move(shot));
                     shots->changed.notify_all();
                 });
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(t.start(stream), 0);
    expectFrameMatchesScreen(*shots, 0, std::vector<uint32_t>(size_t(w) * size_t(h), 0), w, h);

    for (const char* colour : {"red", "#203040"}) {
        size_t seen;
        std::vector<uint32_t> before;
        {
            std::lock_guard lock(shots->mutex);
            seen = shots->shots.size();
            before = shots->shots.back().pixels;
        }
        ASSERT_EQ(tavro_test::runTool({"xsetroot", "-solid", colour}), 0);
        expectFrameMatchesScreen(*shots, seen, before, w, h);
    }

    tavro_test::Child logo({"xlogo", "-geometry", "200x150+10+20"});
    ASSERT_TRUE(logo.ok());
    std::string window;
    for (int i = 0; i < 100 && window.empty(); ++i) {
        tavro_test::runTool({"xdotool", "search", "--sync", "--class", "xlogo"}, &window, 5000);
    }
    window = window.substr(0, window.find('\n'));
    ASSERT_FALSE(window.empty());
    for (const char* at : {"300", "40"}) {
        size_t seen;
        std::vector<uint32_t> before;
        {
            std::lock_guard lock(shots->mutex);
            seen = shots->shots.size();
            before = shots->shots.back().pixels;
        }
        ASSERT_EQ(tavro_test::runTool({"xdotool", "windowmove", "--sync", window, at, at}), 0);
        expectFrameMatchesScreen(*shots, seen, before, w, h);
    }
    ASSERT_EQ(t.stop(stream), 0);
    cgds::release(stream);
}

}  // namespace platform::capture::xcheck
