// Configuration transactions, fades and virtual displays in the simulated
// world: changes land together on completion, injected failures and the
// world's log, a virtual display's delays, modes, tear-down and owner.
#include "platform/display/Display.h"
#include "platform/display/DisplaySim.h"
#include "platform/display/VirtualDisplay.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Drives the display calls against a simulated world and checks both their answers and what that
// world recorded. A test plugs displays in or edits the world through sim::plug and sim::update,
// then runs begin, configure and complete, or creates a VirtualDisplay and applies settings to it.
// Results come back through the ordinary display queries and through sim::read, whose log shows
// the order of events. The tests share one OwnWorld, so each relies on SetUp to reset it.
// Simulated delays run at a small fraction of their length, and states that arrive later are
// polled for.
extern char** environ;

namespace platform::display {
namespace {

class VirtualWorld : public ::testing::Test {
protected:
    // DISPLAY tells Xlib clients which server to use, so it is removed before the world is made;
    // the tests then do not depend on a desktop that happens to be running.
    static void SetUpTestSuite() {
        ::unsetenv("DISPLAY");
        sWorld = std::make_unique<tavro_test::OwnWorld>("display-virtual");
    }
    static void TearDownTestSuite() { sWorld.reset(); }
    static inline std::unique_ptr<tavro_test::OwnWorld> sWorld;
    void SetUp() override {
        ASSERT_TRUE(sim::reset());
        // Scales simulated time: a 4000 ms delay passes in 200 ms. Delays in the tests are written
        // unscaled.
        world::setTimeFactor(0.05);
    }
    void TearDown() override { world::setTimeFactor(0); }
};

// Polls every 5 ms and asks once more after the deadline, so a condition that came true during the
// last sleep still counts. The predicate runs many times and must be repeatable.
template <typename Predicate>
bool eventually(Predicate p, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return p();
}

// Looks at no more than 16 displays. The count starts at 0, so a list call that writes nothing
// reads as not listed.
bool listed(DisplayId id) {
    uint32_t count = 0;
    DisplayId ids[16];
    getOnlineDisplayList(16, ids, &count);
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] == id) return true;
    }
    return false;
}

std::vector<std::string> configLog() {
    return sim::read().configLog;
}

VirtualDescriptor descriptor(uint32_t maxW, uint32_t maxH) {
    VirtualDescriptor d;
    d.name = "Orvane Virtual";
    d.maxPixelsWide = maxW;
    d.maxPixelsHigh = maxH;
    d.serialNum = 0x5A17;
    d.vendorId = sim::KVirtualVendor;
    return d;
}

TEST_F(VirtualWorld, ChangesLandTogetherOnCompletion) {
    sim::SimDisplay second;
    second.id = 2;
    second.modes = {{1920, 1080, 1.0, 60}, {1584, 1184, 1.0, 60}};
    ASSERT_TRUE(sim::plug(second));
    ConfigRef config = 0;
    ASSERT_EQ(beginDisplayConfiguration(&config), KSuccess);
    ASSERT_NE(config, 0u);
    // This origin is superseded by the mirroring queued after it: once completed, the display
    // stands at x 0, not at -1920.
    EXPECT_EQ(configureDisplayOrigin(config, 2, -1920, 40), KSuccess);
    EXPECT_EQ(configureDisplayMirrorOfDisplay(config, 2, 1), KSuccess);
    EXPECT_EQ(displayBounds(2).origin.x, 0);  // nothing seen before completion
    EXPECT_EQ(completeDisplayConfiguration(config, KConfigureForSession), KSuccess);
    // The mirror takes its master's 1584 x 1184 mode and position.
    EXPECT_EQ(displayMirrorsDisplay(2), 1u);
    EXPECT_EQ(displayPixelsWide(2), 1584u);
    EXPECT_EQ(displayBounds(2).origin.x, 0);
    // An ended configuration is unknown.
    EXPECT_EQ(completeDisplayConfiguration(config, KConfigureForSession), KIllegalArgument);
    EXPECT_EQ(cancelDisplayConfiguration(config), KIllegalArgument);
    EXPECT_EQ(configureDisplayMode(config, 2, 0), KIllegalArgument);
    const std::vector<std::string> log = configLog();
    // Just the begin and the completion are logged; the two accepted changes and the three refused
    // calls on the ended configuration add no lines.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "begin " + std::to_string(config));
    EXPECT_EQ(log[1], "complete " + std::to_string(config) + " option 1");
}

// Displays unplugged and plugged in as the next completed configuration
// lands: a cancelled or failed one does not count, and it happens once.
TEST_F(VirtualWorld, HotplugOnCompleteWaitsForALandedConfiguration) {
    sim::SimDisplay second;
    second.id = 2;
    second.x = 1584;
    sim::SimDisplay third = second;
    third.id = 3;
    third.x = -1584;
    ASSERT_TRUE(sim::plug(second));
    ASSERT_TRUE(sim::update([&](sim::World& w) {
        // Display 2 is made main so that unplugging it also shows the main role passing to display
        // 1.
        w.main = 2;
        w.unplugOnComplete = {2};
        w.plugOnComplete = {third};
        w.failCalls = {{"complete", 1}};
    }));
    ConfigRef config = 0;
    ASSERT_EQ(beginDisplayConfiguration(&config), KSuccess);
    ASSERT_EQ(cancelDisplayConfiguration(config), KSuccess);
    ASSERT_EQ(beginDisplayConfiguration(&config), KSuccess);
    // Uses up the one injected failure. Display 2 must still be there and display 3 still unknown,
    // which a width of 0 shows.
    ASSERT_EQ(completeDisplayConfiguration(config, KConfigureForSession), KFailure);
    EXPECT_EQ(displayPixelsWide(2), 1584u);
    EXPECT_EQ(displayPixelsWide(3), 0u);
    ASSERT_EQ(beginDisplayConfiguration(&config), KSuccess);
    EXPECT_EQ(configureDisplayOrigin(config, 1, 0, -100), KSuccess);
    ASSERT_EQ(completeDisplayConfiguration(config, KConfigureForSession), KSuccess);
    EXPECT_EQ(displayPixelsWide(2), 0u);
    EXPECT_EQ(displayBounds(3).origin.x, -1584);
    EXPECT_EQ(displayBounds(1).origin.y, -100);
    EXPECT_EQ(mainDisplayId(), 1u);
    sim::World w = sim::read();
    EXPECT_TRUE(w.unplugOnComplete.empty());
    EXPECT_TRUE(w.plugOnComplete.empty());
    ASSERT_GE(w.configLog.size(), 2u);
    // Both hotplugs are logged after the completion, the unplugging first.
    EXPECT_EQ(w.configLog[w.configLog.size() - 2], "unplug 2");
    EXPECT_EQ(w.configLog.back(), "plug 3");
    // Once only.
    ASSERT_TRUE(sim::plug(second));
    ASSERT_EQ(beginDisplayConfiguration(&config), KSuccess);
    ASSERT_EQ(completeDisplayConfiguration(config, KConfigureForSession), KSuccess);
    EXPECT_EQ(displayPixelsWide(2), 1584u);
}

TEST_F(VirtualWorld, InjectedFailuresCountDownAndAreLogged) {
    // A positive count fails that many calls and its entry is then removed; a negative one never
    // runs out.
    ASSERT_TRUE(sim::update([](sim::World& w) { w.failCalls = {{"begin", 2}, {"origin", -1}}; }));
    // Starts nonzero so that the 0 checked below can only have been written by the failed begin.
    ConfigRef config = 7;
    EXPECT_EQ(beginDisplayConfiguration(&config), KFailure);
    EXPECT_EQ(config, 0u);
    EXPECT_EQ(beginDisplayConfiguration(&config), KFailure);
    ASSERT_EQ(beginDisplayConfiguration(&config), KSuccess);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(configureDisplayOrigin(config, 1, 10, 10), KFailure);  // -1: every time
    EXPECT_EQ(configureDisplayMode(config, 1, 0), KSuccess);
    EXPECT_EQ(cancelDisplayConfiguration(config), KSuccess);
    EXPECT_EQ(displayBounds(1).origin.x, 0);
    const std::vector<std::string> log = configLog();
    // Two failed begins, one begin, three failed origins and the cancel make seven; the accepted
    // mode change is not logged.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0].rfind("fail begin ", 0), 0u);
    EXPECT_EQ(log[2], "begin " + std::to_string(config));
    EXPECT_EQ(log[3], "fail origin " + std::to_string(config));
    EXPECT_EQ(log[6], "cancel " + std::to_string(config));
    EXPECT_EQ(sim::read().failCalls.count("begin"), 0u);
}

TEST_F(VirtualWorld, FadesAreLoggedAndWaitTheirScaledTime) {
    FadeToken token = 0;
    ASSERT_EQ(acquireDisplayFadeReservation(15, &token), KSuccess);
    ASSERT_NE(token, 0u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(displayFade(token, 2.0, 0.0, 1.0, true), KSuccess);  // 2 s x 0.05
    // The fade should take 100 ms, and 5 ms are left as slack. There is no upper bound, so a slow
    // machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    EXPECT_EQ(releaseDisplayFadeReservation(token), KSuccess);
    EXPECT_EQ(displayFade(0, 1, 0, 1, true), KIllegalArgument);
    const std::string t = std::to_string(token);
    EXPECT_EQ(configLog(),
              (std::vector<std::string>{"fade-reserve " + t, "fade " + t + " 0->1", "fade-release " + t}));
}

TEST_F(VirtualWorld, VirtualDisplayIdAndListingComeAfterTheirDelays) {
    ASSERT_TRUE(sim::update([](sim::World& w) {
        // The id is due before the listing, so the test can wait for each in turn.
        w.virtuals.idDelayMs = 2000;      // 100 ms at the test's factor
        w.virtuals.onlineDelayMs = 4000;  // 200 ms
    }));
    auto display = VirtualDisplay::create(descriptor(1810, 1352));
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display->displayId(), 0u);
    // The largest size, 1810 x 1352, is exactly twice this mode, which leaves room for its 2x
    // form.
    ASSERT_TRUE(display->applySettings({0, true, {{905, 676, 60}}}));
    EXPECT_TRUE(eventually([&] { return display->displayId() != 0; }));
    const DisplayId id = display->displayId();
    EXPECT_GE(id, 1000u);
    EXPECT_TRUE(eventually([&] { return listed(id); }));
    EXPECT_EQ(displayVendorNumber(id), sim::KVirtualVendor);
    EXPECT_EQ(displaySerialNumber(id), 0x5A17u);
    // Pixels here, points in the bounds: 905 points at 2x are 1810 pixels.
    EXPECT_EQ(displayPixelsWide(id), 1810u);
    EXPECT_EQ(displayBounds(id).size.width, 905);
    EXPECT_EQ(displayBounds(id).origin.x, 1584);  // right of the main display
    // HiDPI settings: each mode at 2x, then at 1x.
    int32_t count = 0;
    ASSERT_EQ(getNumberOfDisplayModes(id, &count), KSuccess);
    ASSERT_EQ(count, 2);
    uint8_t description[KModeDescriptionLength] = {};
    // Index 1 is the 1x form, 905 wide at density 1; index 0 is the 2x one.
    ASSERT_EQ(getDisplayModeDescriptionOfLength(id, 1, description, KModeDescriptionLength), KSuccess);
    float density = 0;
    uint32_t width = 0;
    std::memcpy(&density, description + KModeDensityOffset, 4);
    std::memcpy(&width, description + KModeWidthOffset, 4);
    EXPECT_EQ(density, 1.0f);
    EXPECT_EQ(width, 905u);
}

TEST_F(VirtualWorld, ReleasedDisplayLingersAtOneByOneThenGoes) {
    // 200 ms once scaled, which leaves time to look at the lingering display before it goes.
    ASSERT_TRUE(sim::update([](sim::World& w) { w.virtuals.teardownMs = 4000; }));
    auto display = VirtualDisplay::create(descriptor(1024, 768));
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(display->applySettings({0, false, {{1024, 768, 60}, {800, 600, 60}}}));
    const DisplayId id = display->displayId();
    ASSERT_TRUE(eventually([&] { return listed(id); }));
    int32_t count = 0;
    ASSERT_EQ(getNumberOfDisplayModes(id, &count), KSuccess);
    EXPECT_EQ(count, 2);  // no 2x modes without HiDPI
    // A mirror of it shows its own picture once it goes.
    ConfigRef config = 0;
    ASSERT_EQ(beginDisplayConfiguration(&config), KSuccess);
    ASSERT_EQ(configureDisplayMirrorOfDisplay(config, 1, id), KSuccess);
    ASSERT_EQ(completeDisplayConfiguration(config, KConfigureForSession), KSuccess);
    EXPECT_EQ(displayMirrorsDisplay(1), id);
    // Dropping the owner ends the mirroring at once, while the listing lasts until the tear-down
    // delay has passed.
    display.reset();
    EXPECT_EQ(displayMirrorsDisplay(1), 0u);
    EXPECT_TRUE(listed(id));
    EXPECT_EQ(displayPixelsWide(id), 1u);
    EXPECT_EQ(displayPixelsHigh(id), 1u);
    EXPECT_TRUE(eventually([&] { return !listed(id); }));
}

TEST_F(VirtualWorld, DisplayOfAGoneProcessLeavesTheList) {
    pid_t child = 0;
    char sleepName[] = "sleep";
    // Far longer than the 3 s that eventually waits, so the display can only leave the list
    // because the child was killed.
    char seconds[] = "30";
    char* argv[] = {sleepName, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    sim::SimDisplay owned;
    owned.id = 4242;
    owned.vendor = sim::KVirtualVendor;
    owned.isVirtual = true;
    owned.ownerPid = child;
    ASSERT_TRUE(sim::plug(owned));
    EXPECT_TRUE(listed(4242));
    ::kill(child, SIGKILL);
    // The child has to be reaped: until then it remains a zombie and its pid still exists.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(eventually([] { return !listed(4242); }));
}

TEST_F(VirtualWorld, RefusedCreationAndSettings) {
    ASSERT_TRUE(sim::update([](sim::World& w) {
        // One failure each: the first create is refused and the second succeeds.
        w.failCalls = {{"createVirtual", 1}, {"applyVirtual", 1}};
    }));
    EXPECT_EQ(VirtualDisplay::create(descriptor(800, 600)), nullptr);
    auto display = VirtualDisplay::create(descriptor(800, 600));
    ASSERT_NE(display, nullptr);
    // An empty mode list is refused without using up the injected failure; that one is spent on
    // the valid settings in the next call, and the same settings then succeed.
    EXPECT_FALSE(display->applySettings({0, false, {}}));
    EXPECT_FALSE(display->applySettings({0, false, {{800, 600, 60}}}));
    EXPECT_FALSE(listed(display->displayId()));
    EXPECT_TRUE(display->applySettings({0, false, {{800, 600, 60}}}));
    EXPECT_TRUE(eventually([&] { return listed(display->displayId()); }));
}

}  // namespace
}  // namespace platform::display
