#pragma once
// The display stream against a real X server (an Xvfb of the test's own, one
// per test executable: the display list keeps its X connection for the
// process's life): RandR gives one display of the screen's size, 10-bit is
// refused, the first frame is the screen as found at the start, all of it
// damage, frames equal `xwd -root` and every changed pixel lies in the
// frame's damage after root colour changes and window moves, and a stream
// that shows the cursor draws X Fixes' cursor at the pointer.
#include "platform/capture/DisplayStream.h"
#include "platform/display/Display.h"
#include "platform/display/DisplaySim.h"
#include "tests/platform/OwnWorld.h"
#include "tests/platform/capture/XScreenCursor.h"
#include "tests/platform/capture/XTestTools.h"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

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

// The screen as a frame of it should look: `xwd -root`, with X Fixes'
// cursor drawn in when the stream shows it.
void expectedScreen(bool withCursor, int w, int h, std::vector<uint32_t>* screen) {
    int sw = 0, sh = 0;
    ASSERT_TRUE(tavro_test::xwdRoot(screen, &sw, &sh));
    ASSERT_EQ(sw, w);
    ASSERT_EQ(sh, h);
    if (withCursor) {
        ASSERT_TRUE(tavro_test::drawXCursor(screen, w, h)) << "X Fixes shows no cursor";
    }
}

// Waits until a frame arrived after `seen` frames and the newest frame
// equals the screen (read again after each new frame, or after 50 ms when
// none came, since xwd may have caught the screen in the middle of a
// change), then checks that every pixel that changed between consecutive
// frames lies in the later one's damage.
void expectFrameMatchesScreen(Shots& shots, size_t seen, const std::vector<uint32_t>& before, int w, int h,
                              bool withCursor = false) {
    {
        std::unique_lock lock(shots.mutex);
        ASSERT_TRUE(shots.changed.wait_for(lock, 5s, [&] { return shots.shots.size() > seen; }));
    }
    std::vector<uint32_t> screen;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        size_t count = 0;
        {
            std::lock_guard lock(shots.mutex);
            count = shots.shots.size();
        }
        ASSERT_NO_FATAL_FAILURE(expectedScreen(withCursor, w, h, &screen));
        std::unique_lock lock(shots.mutex);
        if (shots.shots.size() == count && shots.shots.back().pixels == screen) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no frame equals xwd -root";
        shots.changed.wait_for(lock, 50ms, [&] { return shots.shots.size() > count; });
    }
    std::lock_guard lock(shots.mutex);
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

// The newest frame, and how many came so far.
size_t lastShot(Shots& shots, std::vector<uint32_t>* pixels) {
    std::lock_guard lock(shots.mutex);
    *pixels = shots.shots.back().pixels;
    return shots.shots.size();
}

// Starts a w x h BGRA stream on the display that collects every complete
// frame into shots; properties may be null (the stream's defaults).
cgds::DisplayStream* startStream(const Table& t, display::DisplayId id, int w, int h,
                                 const cgds::Properties* properties, const dispatch::Queue& queue,
                                 const std::shared_ptr<Shots>& shots) {
    cgds::DisplayStream* stream =
        t.create(id, size_t(w), size_t(h), int32_t(KPixelFormatBGRA), properties, queue,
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
    if (stream && t.start(stream) != 0) {
        cgds::release(stream);
        return nullptr;
    }
    return stream;
}

inline void followRootColoursAndWindowMoves(int w, int h) {
    const tavro_test::OwnWorld world("x-capture");
    tavro_test::Xvfb x(w, h);
    ASSERT_TRUE(x.ok());
    // From here on this process holds a connection, so the server keeps
    // what the tools below draw (Xvfb resets to a black root when its last
    // client leaves).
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

    // A patterned root drawn before the stream starts is its first frame,
    // exactly, and all of it is damage.
    ASSERT_EQ(tavro_test::runTool({"xsetroot", "-mod", "7", "5", "-fg", "#336699", "-bg", "#c04020"}), 0);
    std::vector<uint32_t> atStart;
    ASSERT_NO_FATAL_FAILURE(expectedScreen(false, w, h, &atStart));
    // xwd never shows the cursor, so the stream keeps it out too (a display
    // stream draws it unless told not to).
    void* keyAddress = cgds::frameworkSymbol(cgds::frameworkOpen(cgds::KFrameworkPath, cgds::KOpenLazy),
                                             cgds::KShowCursorKeyName);
    ASSERT_NE(keyAddress, nullptr);
    cgds::Properties noCursor;
    noCursor.set(*static_cast<const char* const*>(keyAddress), false);
    auto shots = std::make_shared<Shots>();
    cgds::DisplayStream* stream = startStream(t, ids[0], w, h, &noCursor, queue, shots);
    ASSERT_NE(stream, nullptr);
    {
        std::unique_lock lock(shots->mutex);
        ASSERT_TRUE(shots->changed.wait_for(lock, 5s, [&] { return !shots->shots.empty(); }));
        const Shot& first = shots->shots.front();
        EXPECT_TRUE(first.pixels == atStart) << "the first frame is not the screen as found at the start";
        ASSERT_EQ(first.dirty.size(), 1u);
        EXPECT_EQ(first.dirty[0].origin.x, 0);
        EXPECT_EQ(first.dirty[0].origin.y, 0);
        EXPECT_EQ(first.dirty[0].size.width, w);
        EXPECT_EQ(first.dirty[0].size.height, h);
    }

    std::vector<uint32_t> before;
    for (const char* colour : {"red", "#203040"}) {
        const size_t seen = lastShot(*shots, &before);
        ASSERT_EQ(tavro_test::runTool({"xsetroot", "-solid", colour}), 0);
        ASSERT_NO_FATAL_FAILURE(expectFrameMatchesScreen(*shots, seen, before, w, h));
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
        const size_t seen = lastShot(*shots, &before);
        ASSERT_EQ(tavro_test::runTool({"xdotool", "windowmove", "--sync", window, at, at}), 0);
        ASSERT_NO_FATAL_FAILURE(expectFrameMatchesScreen(*shots, seen, before, w, h));
    }
    ASSERT_EQ(t.stop(stream), 0);
    cgds::release(stream);

    // A stream with its default properties shows the cursor: X Fixes'
    // image at the pointer, following it (also half off the screen's
    // corner), with the old and the new place as damage.
    ASSERT_EQ(tavro_test::runTool({"xsetroot", "-cursor_name", "left_ptr"}), 0);
    ASSERT_TRUE(tavro_test::warpPointer(100, 100));
    auto cursorShots = std::make_shared<Shots>();
    stream = startStream(t, ids[0], w, h, nullptr, queue, cursorShots);
    ASSERT_NE(stream, nullptr);
    ASSERT_NO_FATAL_FAILURE(expectFrameMatchesScreen(
        *cursorShots, 0, std::vector<uint32_t>(size_t(w) * size_t(h), 0), w, h, true));
    for (const auto& [px, py] : {std::pair{400, 300}, std::pair{w - 4, h - 3}, std::pair{5, 7}}) {
        const size_t seen = lastShot(*cursorShots, &before);
        ASSERT_TRUE(tavro_test::warpPointer(px, py));
        ASSERT_NO_FATAL_FAILURE(expectFrameMatchesScreen(*cursorShots, seen, before, w, h, true));
    }
    ASSERT_EQ(t.stop(stream), 0);
    cgds::release(stream);
}

}  // namespace platform::capture::xcheck
