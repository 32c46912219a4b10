// The display services over the simulated world (no X): the default display,
// the private mode description, failures the world asks for, the cursor,
// and reconfiguration callbacks for each kind of change.
#include "platform/display/Display.h"
#include "platform/display/DisplaySim.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::display {
namespace {

// Every test executable decides X or not at its first display call: this one
// never has X and works in a world folder of its own, one for all its suites
// (the display services follow the folder they first saw).
class DisplaySim : public ::testing::Test {
protected:
    // Runs before the first test of the plain suite and of both parameterized ones, so DISPLAY is
    // already gone when a test body makes its first display call. Each run names the same world
    // folder.
    static void SetUpTestSuite() {
        ::unsetenv("DISPLAY");
        tavro_test::processWorld("display-sim");
    }
    // Puts the default world back before each test, since tests leave extra displays, failure
    // flags and cursors behind. If it fails, the assertion keeps the test body from running at
    // all.
    void SetUp() override { ASSERT_TRUE(sim::reset()); }
};

// Polls the predicate every 5 ms until it holds or the limit passes, for changes that reach this
// process with a delay.
template <typename Predicate>
bool eventually(Predicate p, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, so a change that landed during the final sleep still
    // counts.
    return p();
}

TEST_F(DisplaySim, DefaultWorldHasOneMainDisplayWithItsModeDescription) {
    uint32_t count = 0;
    DisplayId ids[4] = {};
    ASSERT_EQ(getOnlineDisplayList(4, ids, &count), KSuccess);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(mainDisplayId(), ids[0]);
    EXPECT_FALSE(sim::usingX());
    EXPECT_EQ(displayPixelsWide(ids[0]), 1584u);
    EXPECT_EQ(displayPixelsHigh(ids[0]), 1184u);

    int32_t mode = -1;
    ASSERT_EQ(getCurrentDisplayMode(ids[0], &mode), KSuccess);
    uint8_t description[KModeDescriptionLength] = {};
    ASSERT_EQ(getDisplayModeDescriptionOfLength(ids[0], mode, description, KModeDescriptionLength), KSuccess);
    uint32_t width = 0, height = 0;
    uint16_t refresh = 0;
    float density = 0;
    // The description is a raw byte buffer, so the fields are copied out by offset: 32-bit width
    // and height at 8 and 12, 16-bit refresh at 190, float density at 208. Copying avoids reading
    // through misaligned pointers.
    std::memcpy(&width, description + 8, 4);
    std::memcpy(&height, description + 12, 4);
    std::memcpy(&refresh, description + 190, 2);
    std::memcpy(&density, description + 208, 4);
    EXPECT_EQ(width, 1584u);
    EXPECT_EQ(height, 1184u);
    EXPECT_EQ(refresh, 60);
    EXPECT_FLOAT_EQ(density, 1.0f);
}

TEST_F(DisplaySim, ScaledModeGivesPointsInTheDescriptionAndBounds) {
    sim::SimDisplay d;
    d.id = 7;
    // The second mode, index 1, is the current one: 2560 pixels at scale 1.5 give 1706.67, hence
    // 1706 points. The origin at -1706 puts the display's right edge exactly at x = 0.
    d.modes = {{2880, 1800, 2.0, 60}, {2560, 1600, 1.5, 120}};
    d.mode = 1;
    d.x = -1706;
    ASSERT_TRUE(sim::write({{d}, 7}));
    uint8_t description[KModeDescriptionLength] = {};
    ASSERT_EQ(getDisplayModeDescriptionOfLength(7, 1, description, KModeDescriptionLength), KSuccess);
    uint32_t width = 0;
    float density = 0;
    uint16_t refresh = 0;
    std::memcpy(&width, description + 8, 4);
    std::memcpy(&density, description + 208, 4);
    std::memcpy(&refresh, description + 190, 2);
    EXPECT_EQ(width, 1706u);  // 2560 / 1.5, truncated
    EXPECT_FLOAT_EQ(density, 1.5f);
    EXPECT_EQ(refresh, 120);
    const Rect bounds = displayBounds(7);
    EXPECT_EQ(bounds.origin.x, -1706);
    EXPECT_EQ(bounds.size.width, 1706);
    const auto mode = copyDisplayMode(7);
    ASSERT_TRUE(mode);
    // The public mode keeps both measures, the pixels as given and the width in points, while the
    // description above carries points only.
    EXPECT_EQ(mode->pixelWidth, 2560u);
    EXPECT_EQ(mode->width, 1706u);
    // With two modes the valid indices are 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(getDisplayModeDescriptionOfLength(7, 2, description, KModeDescriptionLength), KIllegalArgument);
}

// One row of the table: arrange breaks the world in one way, and the five flags say which queries
// must still succeed afterwards.
struct FailureCase {
    const char* name;
    void (*arrange)(sim::World&);
    bool listWorks, privateWorks, publicWorks, linkWorks, hasColorSpace;
};

// The first row changes nothing and shows that all five queries work in the default world; each
// other row turns exactly one flag false. The lambdas may index displays[0] because the reset
// world has one display, and they must capture nothing to convert to plain function pointers.
const FailureCase KFailureCases[] = {
    {"Nothing", [](sim::World&) {}, true, true, true, true, true},
    {"List", [](sim::World& w) { w.failList = true; }, false, true, true, true, true},
    {"PrivateMode", [](sim::World& w) { w.displays[0].failPrivateMode = true; }, true, false, true, true,
     true},
    {"PublicMode", [](sim::World& w) { w.displays[0].failPublicMode = true; }, true, true, false, true, true},
    {"DisplayLink", [](sim::World& w) { w.displays[0].noDisplayLink = true; }, true, true, true, false, true},
    {"ColorSpace", [](sim::World& w) { w.displays[0].hasColorSpace = false; }, true, true, true, true, false},
};

class DisplayFailures : public DisplaySim, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DisplayFailures, OnlyTheNamedQueryFails) {
    const FailureCase& c = GetParam();
    ASSERT_TRUE(sim::update(c.arrange));
    const DisplayId id = sim::KDefaultDisplayId;
    uint32_t count = 0;
    // A capacity of 0 with a null array asks for the count alone.
    EXPECT_EQ(getOnlineDisplayList(0, nullptr, &count) == KSuccess, c.listWorks);
    int32_t mode = -1;
    EXPECT_EQ(getCurrentDisplayMode(id, &mode) == KSuccess, c.privateWorks);
    EXPECT_EQ(copyDisplayMode(id).has_value(), c.publicWorks);
    RefreshPeriod period;
    EXPECT_EQ(displayLinkNominalRefreshPeriod(id, &period), c.linkWorks);
    // The period is examined only after a successful call, as nothing else here gives it a value.
    // Scale divided by value is the number of refreshes per second, 60 for the default mode.
    if (c.linkWorks) {
        EXPECT_DOUBLE_EQ(double(period.timeScale) / double(period.timeValue), 60.0);
    }
    const auto colorSpace = displayCopyColorSpace(id);
    EXPECT_EQ(colorSpace.has_value(), c.hasColorSpace);
}

INSTANTIATE_TEST_SUITE_P(Each, DisplayFailures, ::testing::ValuesIn(KFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplaySim, AnotherProgramsWriteIsSeenByThePoll) {
    // Written straight into the file, as another process would.
    world::Json two;
    // Starts from the current text, so keys other than the two replaced below keep their values.
    ASSERT_TRUE(world::read("display.json", &two));
    world::Json displays = world::Json::array();
    world::Json a = world::Json::object();
    a.set("id", 11);
    world::Json b = world::Json::object();
    b.set("id", 12);
    displays.push(a);
    displays.push(b);
    two.set("displays", displays);
    two.set("main", 12);
    ASSERT_TRUE(world::write("display.json", two));
    // The write bypasses sim::update, so the new main display shows up only after some delay. Once
    // it has, the two checks that follow need no waiting of their own.
    EXPECT_TRUE(eventually([] { return mainDisplayId() == 12; }));
    EXPECT_TRUE(displayIsMain(12));
    EXPECT_FALSE(displayIsMain(11));
}

// Another program writes the world; this process's follower notices and is
// held back (a loaded machine) while this process writes a newer world. What
// the process then reads never goes back to the other program's older text.
TEST_F(DisplaySim, OwnNewerWriteIsNeverUndoneByTheFollower) {
    world::Json older;
    ASSERT_TRUE(world::read("display.json", &older));
    world::Json displays = older["displays"];
    world::Json first = displays[size_t(0)];
    first.set("x", 100);
    world::Json one = world::Json::array();
    one.push(first);
    older.set("displays", one);
    // The delay is part of the older text itself, so the follower meets it together with the
    // change to x = 100.
    older.set("followerDelayMs", 600);
    ASSERT_TRUE(world::write("display.json", older));
    // The follower reads files every 100 ms: it has noticed the text by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // Made while the follower still holds the older text: x is 100 there and 200 here. The check
    // right after expects the own write to be visible at once, without polling.
    ASSERT_TRUE(sim::update([](sim::World& w) { w.displays[0].x = 200; }));
    EXPECT_EQ(displayBounds(1).origin.x, 200);
    // The follower takes up what it noticed 600 ms later; this process must
    // still see its own newer write then.
    double lowest = 200;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < until) {
        lowest = std::min(lowest, displayBounds(1).origin.x);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(lowest, 200) << "the view went back to the older text";
}

TEST_F(DisplaySim, CursorImageSeedAndDrawing) {
    sim::SimCursor cursor;
    cursor.width = 4;
    cursor.height = 2;
    cursor.hotX = 2;
    cursor.hotY = 1;
    cursor.scale = 2.0;
    cursor.seed = 41;
    // Eight pixels for a 4 by 2 image, row by row, with alpha in the top byte.
    cursor.argb = {0xFF112233, 0x80402010, 0, 0xFFFFFFFF, 1, 2, 3, 4};
    ASSERT_TRUE(sim::setCursor(cursor));
    EXPECT_EQ(currentCursorSeed(), 41);
    CursorImage image;
    ASSERT_TRUE(currentSystemCursor(&image));
    // Size and hot spot are divided by the scale of 2: 4 pixels become 2 points, and hotX goes
    // from 2 to 1. pixelWidth stays at 4.
    EXPECT_EQ(image.width, 2.0);  // points
    EXPECT_EQ(image.hotX, 1.0);
    EXPECT_EQ(image.pixelWidth, 4);
    uint8_t bgra[4 * 2 * 4] = {};
    // A row takes 16 bytes, 4 pixels of 4 bytes. The first pixel 0xFF112233 comes out as 33 22 11
    // FF, and byte 7 is the alpha of the second pixel, 0x80.
    ASSERT_TRUE(drawCursorImage(image, bgra, 16));
    EXPECT_EQ(bgra[0], 0x33);  // B
    EXPECT_EQ(bgra[2], 0x11);  // R
    EXPECT_EQ(bgra[3], 0xFF);  // A
    EXPECT_EQ(bgra[7], 0x80);

    cursor.failDraw = true;
    cursor.seed = 42;
    ASSERT_TRUE(sim::setCursor(cursor));
    EXPECT_EQ(currentCursorSeed(), 42);
    // The image was fetched before failDraw was set, so the failure shows up at drawing time, not
    // only when a cursor is fetched.
    EXPECT_FALSE(drawCursorImage(image, bgra, 16));
    cursor.none = true;
    ASSERT_TRUE(sim::setCursor(cursor));
    EXPECT_FALSE(currentSystemCursor(&image));
}

// Reconfiguration callbacks.
struct Seen {
    // Guards calls, which the reporting side appends to while the test waits and reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<DisplayId, uint32_t>> calls;
};

// The user pointer is the test's own Seen on its stack, so the callback has to be removed before
// that test returns.
void record(DisplayId display, uint32_t flags, void* user) {
    Seen* seen = static_cast<Seen*>(user);
    std::lock_guard lock(seen->mutex);
    seen->calls.emplace_back(display, flags);
    seen->changed.notify_all();
}

struct ChangeCase {
    const char* name;
    bool (*change)();
    DisplayId display;
    uint32_t flags;
};

// Stands directly to the right of the default display, which is 1584 wide. It has two modes so
// that the Mode case has another one to switch to.
sim::SimDisplay second() {
    sim::SimDisplay d;
    d.id = 2;
    d.modes = {{1920, 1080, 1.0, 60}, {1280, 720, 1.0, 60}};
    d.x = 1584;
    return d;
}

const ChangeCase KChangeCases[] = {
    {"Plug", [] { return sim::plug(second()); }, 2, KAddFlag | KEnabledFlag},
    {"Unplug", [] { return sim::unplug(2); }, 2, KRemoveFlag | KDisabledFlag},
    {"Mode", [] { return sim::setMode(2, 1); }, 2, KSetModeFlag},
    {"Main", [] { return sim::setMain(2); }, 2, KSetMainFlag},
    {"Move",
     [] {
         // Display 2 is at index 1, after the default one. At y = -1080, its own height, it sits
         // right above the row starting at y = 0.
         return sim::update([](sim::World& w) {
             w.displays[1].x = 0;
             w.displays[1].y = -1080;
         });
     },
     2, KMovedFlag},
    {"Mirror", [] { return sim::update([](sim::World& w) { w.displays[1].mirrors = 1; }); }, 2, KMirrorFlag},
};

class Reconfiguration : public DisplaySim, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(Reconfiguration, BeginThenWhatChanged) {
    const ChangeCase& c = GetParam();
    ASSERT_TRUE(sim::plug(second()));
    // The Plug case needs the second display absent, so it is taken out again before the callback
    // is registered; the other cases need it present.
    if (std::string(c.name) == "Plug") {
        ASSERT_TRUE(sim::unplug(2));
    }
    Seen seen;
    ASSERT_EQ(registerReconfigurationCallback(record, &seen), KSuccess);
    // A change made right after registering is reported too.
    ASSERT_TRUE(c.change());
    std::unique_lock lock(seen.mutex);
    // The reports may have arrived before the lock was taken; the predicate is tested before any
    // waiting, so they are not missed. Two are needed for this display, the begin notice and the
    // change itself.
    ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(3), [&] {
        return std::count_if(seen.calls.begin(), seen.calls.end(),
                             [&](auto& call) { return call.first == c.display; }) >= 2;
    }));
    // Reports about other displays may lie in between, as when the main display changes, so only
    // this display's flags are compared, in order of arrival.
    std::vector<uint32_t> flags;
    for (auto& call : seen.calls) {
        if (call.first == c.display) flags.push_back(call.second);
    }
    EXPECT_EQ(flags[0], KBeginConfigurationFlag);
    EXPECT_EQ(flags[1], c.flags);
    // record() takes this mutex, so it is let go before the removal: a removal that waited for a
    // running callback would otherwise never end.
    lock.unlock();
    ASSERT_EQ(removeReconfigurationCallback(record, &seen), KSuccess);
}

INSTANTIATE_TEST_SUITE_P(Each, Reconfiguration, ::testing::ValuesIn(KChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplaySim, NoCallbackAfterRemoval) {
    Seen seen;
    ASSERT_EQ(registerReconfigurationCallback(record, &seen), KSuccess);
    ASSERT_EQ(removeReconfigurationCallback(record, &seen), KSuccess);
    ASSERT_TRUE(sim::plug(second()));
    // Absence can't be waited for, so this leaves a wrongly delivered report 300 ms to turn up
    // before the list is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.calls.empty());
}

}  // namespace
}  // namespace platform::display
