// Display following over the simulated display world: when the display
// check looks (scale poll, full check, reconfiguration), what counts as a
// change, switches to the main display, the ends of the service, the
// CAPTURE_INFO and DEBUG_EVENT lines read back, and rebuilding or
// retargeting the capture source.
#include "capture-service/CaptureService.h"
#include "capture-service/DisplayFollow.h"
#include "capture-service/MacSource.h"
#include "capture-service/SckSource.h"
#include "capture-service/ServiceState.h"
#include "platform/display/Display.h"
#include "shared/DebugEvent.h"
#include "tests/capture-service/ServiceTestSupport.h"

namespace Tavro::test {
namespace {

namespace dsim = platform::display::sim;
namespace pd = platform::display;
using namespace Service;
using Clock = std::chrono::steady_clock;

// Builds a simulated display that starts in the first of its modes; dsim::setMode later picks
// another by index. An x of 1584 puts a second display directly to the right of one using KLow.
dsim::SimDisplay display(uint32_t id, std::vector<dsim::Mode> modes, double x = 0) {
    dsim::SimDisplay d;
    d.id = id;
    d.modes = std::move(modes);
    d.x = x;
    return d;
}

// KLow, KRetina and KScaled cover the same 1584 x 1184 points at scales 1, 2 and 1.5, for example
// 2376 / 1.5 = 1584. KSmall differs in size alone.
const dsim::Mode KLow{1584, 1184, 1.0, 60};
const dsim::Mode KRetina{3168, 2368, 2.0, 60};
const dsim::Mode KScaled{2376, 1776, 1.5, 60};
const dsim::Mode KSmall{800, 600, 1.0, 60};

class DisplayFollow : public ::testing::Test {
protected:
    // The service keeps its state in globals, which would otherwise carry over between tests. The
    // values describe display 1 in KLow, so a world with that display in that mode shows no change
    // at first.
    void SetUp() override {
        gRunning = true;
        gVirtualCursor = false;
        gLocalCursor = false;
        gBackend = KBackendAuto;
        gTargetDisplayID = 0;
        gDisplayID = 1;
        gWidth = KLow.width;
        gHeight = KLow.height;
        gScale = 1.0;
        gCGDisplayModeWorked = false;
        gDisplayCheck = false;
        gResizeW = gResizeH = 0;
        gFrameSeq = 0;
        gPreviousDisplayID = 0;
        // Makes the next checkDisplayChanged call a first call again, which the timing in the
        // tests relies on.
        resetDisplayCheck();
    }
    // Not every test creates a source. One that exists is stopped before it is released, while the
    // simulated world is still there.
    void TearDown() override {
        if (gSource) gSource->stop();
        gSource.reset();
    }
    // Sets the list and the main display in one update, so that no state in between can be seen. A
    // failed assertion returns from this helper but does not end the calling test.
    void setWorld(std::vector<dsim::SimDisplay> displays, uint32_t main) {
        ASSERT_TRUE(dsim::update([&](dsim::World& w) {
            w.displays = displays;
            w.main = main;
        }));
    }
    // The first call, then one that runs the full check at once.
    bool checkNow() {
        checkDisplayChanged(T0);
        // The flag stands for a reconfiguration: without it a call 1 ms after the first would look
        // at nothing.
        gDisplayCheck = true;
        return checkDisplayChanged(T0 + 1ms);
    }
    // Reads the service's printed lines back in order and skips those that are not debug
    // snapshots.
    std::vector<VyScreen::Snapshot> debugEvents() const {
        std::vector<VyScreen::Snapshot> snaps;
        for (const std::string& l : lines.out()) {
            VyScreen::Snapshot s;
            if (VyScreen::readDebugSnapshot(l, &s)) snaps.push_back(s);
        }
        return snaps;
    }

    OwnWorld world;
    Lines lines;
    // Tests add offsets to this one time and pass the sum in, so intervals of seconds pass without
    // waiting.
    const Clock::time_point T0 = Clock::now();
};

// The scale poll comes due 500 ms after the first call, not at 499 ms. A difference found there
// starts the full check at once, so size and scale change together.
TEST_F(DisplayFollow, FirstCallLooksAtNothingThenScalePollAndFullCheckComeDue) {
    setWorld({display(1, {KLow, KRetina})}, 1);
    EXPECT_FALSE(checkDisplayChanged(T0));
    ASSERT_TRUE(dsim::setMode(1, 1));
    EXPECT_FALSE(checkDisplayChanged(T0));
    EXPECT_FALSE(checkDisplayChanged(T0 + 499ms));
    EXPECT_EQ(gScale, 1.0);
    // The scale poll sees 2.0 and runs the full check at once.
    EXPECT_TRUE(checkDisplayChanged(T0 + 500ms));
    EXPECT_EQ(gScale, 2.0);
    EXPECT_EQ(gWidth, KRetina.width);
    EXPECT_EQ(gHeight, KRetina.height);
    EXPECT_TRUE(gCGDisplayModeWorked);
    EXPECT_EQ(lines.count("ChangeScale: 100%->200%"), 1u);
    EXPECT_EQ(lines.count("ChangeRes: 1584x1184->3168x2368"), 1u);
    // A size and a scale changed in one check make a single event, labelled after the size.
    const auto snaps = debugEvents();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].label, "resolutionChanged");  // size and scale together
    EXPECT_EQ(snaps[0].subject, 1u);
    EXPECT_EQ(snaps[0].displays[0].label, "checkDisplayChanged");
    // Nothing new: the next polls and checks report no change.
    EXPECT_FALSE(checkDisplayChanged(T0 + 1000ms));
    EXPECT_FALSE(checkDisplayChanged(T0 + 2600ms));
}

TEST_F(DisplayFollow, ScaleWithinOneHundredthIsNoChange) {
    // 1290 x 1161 pixels are 1280 x 1152 points at 1 + 1/128: the size stays.
    setWorld({display(1, {dsim::Mode{1290, 1161, 1.0, 60}, dsim::Mode{1290, 1161, 1.0078125, 60}})}, 1);
    // Matches the simulated size, so that the scale is the sole difference left.
    gWidth = 1290;
    gHeight = 1161;
    EXPECT_FALSE(checkDisplayChanged(T0));
    ASSERT_TRUE(dsim::setMode(1, 1));
    EXPECT_FALSE(checkDisplayChanged(T0 + 500ms));
    EXPECT_FALSE(checkDisplayChanged(T0 + 2000ms));  // the full check measures it too
    // The old value is kept, not replaced by 1.0078125, so small steps cannot creep past the limit
    // unnoticed.
    EXPECT_EQ(gScale, 1.0);
    EXPECT_TRUE(debugEvents().empty());
}

TEST_F(DisplayFollow, SameDisplaysInAnotherOrderAreAListChangeButNotAtTheFirstCheck) {
    setWorld({display(1, {KLow}), display(2, {KSmall}, 1584)}, 1);
    EXPECT_FALSE(checkNow());  // the first full check only learns the list
    // The same two displays with the same modes and positions, just swapped in the list. That
    // alone counts as a change, although the captured display stays 1.
    setWorld({display(2, {KSmall}, 1584), display(1, {KLow})}, 1);
    gDisplayCheck = true;
    EXPECT_TRUE(checkDisplayChanged(T0 + 2ms));
    const auto snaps = debugEvents();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].label, "displayListChanged");
    ASSERT_EQ(snaps[0].displays.size(), 2u);
    EXPECT_EQ(snaps[0].displays[0].id, 2u);
    EXPECT_EQ(lines.count("DisplayListChanged: 2 display(s) online"), 1u);
    EXPECT_EQ(gDisplayID, 1u);
}

// With a target of 0 the capture follows the main display. The switch prints its CAPTURE_INFO line
// before the new size is taken over, so display and size in that line belong to different
// displays.
TEST_F(DisplayFollow, MainDisplayChangeSwitchesCaptureWhenFollowingIt) {
    setWorld({display(1, {KLow}), display(2, {KSmall}, 1584)}, 1);
    EXPECT_FALSE(checkNow());
    ASSERT_TRUE(dsim::setMain(2));
    gDisplayCheck = true;
    EXPECT_TRUE(checkDisplayChanged(T0 + 2ms));
    EXPECT_EQ(gDisplayID, 2u);
    EXPECT_EQ(gPreviousDisplayID, 1u);
    EXPECT_EQ(gWidth, KSmall.width);
    EXPECT_EQ(lines.count("SwitchDisplay: 1->2"), 1u);
    EXPECT_EQ(lines.count("ChangeDisplay: 1->2"), 1u);
    const auto infos = captureInfos(lines.out());
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].event, "switchMain");
    EXPECT_EQ(infos[0].display, 2u);  // the new display with the previous size
    EXPECT_EQ(infos[0].width, KLow.width);
    EXPECT_EQ(infos[0].height, KLow.height);
    const auto snaps = debugEvents();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].label, "capSwitchMainChanged");
    EXPECT_EQ(snaps[0].subject, 2u);
}

TEST_F(DisplayFollow, MainDisplayChangeIsIgnoredWithATargetDisplay) {
    // A target pins the capture: display 1 stays although 2 becomes the main display.
    gTargetDisplayID = 1;
    setWorld({display(1, {KLow}), display(2, {KSmall}, 1584)}, 1);
    EXPECT_FALSE(checkNow());
    ASSERT_TRUE(dsim::setMain(2));
    gDisplayCheck = true;
    EXPECT_FALSE(checkDisplayChanged(T0 + 2ms));
    EXPECT_EQ(gDisplayID, 1u);
    EXPECT_TRUE(captureInfos(lines.out()).empty());
}

TEST_F(DisplayFollow, UnpluggedDisplaySwitchesToTheMainDisplay) {
    setWorld({display(1, {KLow}), display(2, {KSmall}, 1584)}, 2);
    // The state is set to display 2 with its size, so the first check finds nothing to report.
    gDisplayID = 2;
    gWidth = KSmall.width;
    gHeight = KSmall.height;
    EXPECT_FALSE(checkNow());
    // The captured display was also the main one. Display 1 takes over as main, and the capture
    // moves there with its size.
    ASSERT_TRUE(dsim::unplug(2));
    gDisplayCheck = true;
    EXPECT_TRUE(checkDisplayChanged(T0 + 2ms));
    EXPECT_EQ(gDisplayID, 1u);
    EXPECT_EQ(gWidth, KLow.width);
    EXPECT_EQ(lines.count("SwitchDisplay: unplugged[2]->1 (target=0)"), 1u);
    const auto infos = captureInfos(lines.out());
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].event, "switchUnplugged");
    const auto snaps = debugEvents();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].label, "capSwitchUnplugged");
    EXPECT_EQ(snaps[0].subject, 1u);
}

// An explicit target is not replaced by the main display, although display 1 is live. The check
// reports no change and keeps the ID, so capture can go on if the target is bound again.
TEST_F(DisplayFollow, GoneTargetDisplayIsWaitedFor) {
    gTargetDisplayID = 2;
    gDisplayID = 2;
    gWidth = KSmall.width;
    gHeight = KSmall.height;
    setWorld({display(1, {KLow}), display(2, {KSmall}, 1584)}, 1);
    EXPECT_FALSE(checkNow());
    ASSERT_TRUE(dsim::unplug(2));
    gDisplayCheck = true;
    EXPECT_FALSE(checkDisplayChanged(T0 + 2ms));
    EXPECT_EQ(gDisplayID, 2u);
    EXPECT_EQ(lines.count("explicit capture display 2 is no longer live; waiting for transaction rebind"),
              1u);
}

TEST_F(DisplayFollow, GoneDisplayWithoutALiveMainIsInvalid) {
    setWorld({display(1, {KLow}), display(2, {KSmall}, 1584)}, 2);
    gDisplayID = 2;
    gWidth = KSmall.width;
    gHeight = KSmall.height;
    EXPECT_FALSE(checkNow());
    // The main display is now one that is not online, and the captured one goes.
    dsim::SimDisplay offlineMain = display(1, {KLow});
    // The main display is still listed but offline, so it does not qualify as a replacement. The
    // captured ID stays at 2 and no switch happens.
    offlineMain.online = false;
    setWorld({offlineMain}, 1);
    gDisplayCheck = true;
    EXPECT_FALSE(checkDisplayChanged(T0 + 2ms));
    EXPECT_EQ(lines.count("invalid display! (original 2, main 1)"), 1u);
    EXPECT_EQ(gDisplayID, 2u);
}

struct ScaleEndCase {
    const char* name;
    bool localCursor;
    bool virtualCursor;
    bool ends;
};

// Takes its set-up and helpers from the fixture and adds the parameter, so each case starts from
// the same reset state.
class ScaleChange : public DisplayFollow, public ::testing::WithParamInterface<ScaleEndCase> {};

TEST_P(ScaleChange, EndsTheServiceOnlyUnderAHiddenRealCursor) {
    gLocalCursor = GetParam().localCursor;
    gVirtualCursor = GetParam().virtualCursor;
    gScale = 2.0;
    gWidth = KRetina.width;
    gHeight = KRetina.height;
    setWorld({display(1, {KRetina, KScaled})}, 1);
    EXPECT_FALSE(checkNow());
    // No flag is set this time: the scale poll has to find the change, and 502 ms is more than 500
    // ms after both earlier calls.
    ASSERT_TRUE(dsim::setMode(1, 1));
    // The return value is false when the service ends, although the new scale has been stored and
    // its line printed by then.
    EXPECT_EQ(checkDisplayChanged(T0 + 502ms), !GetParam().ends);
    EXPECT_EQ(gRunning.load(), !GetParam().ends);
    EXPECT_EQ(gScale, 1.5);
    EXPECT_EQ(lines.count("restarting helper to refresh cursor DPI..."), GetParam().ends ? 1u : 0u);
    EXPECT_EQ(lines.count("ChangeScale: 200%->150%"), 1u);
}

// The service ends when the local cursor flag is set and the virtual one is not; either other
// combination carries on with the new scale.
INSTANTIATE_TEST_SUITE_P(Cursors, ScaleChange,
                         ::testing::Values(ScaleEndCase{"Hidden", true, false, true},
                                           ScaleEndCase{"HiddenVirtual", true, true, false},
                                           ScaleEndCase{"Shown", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayFollow, DisplayThatCannotBeMeasuredAfterModesWorkedEndsTheService) {
    setWorld({display(1, {KLow, dsim::Mode{0, 0, 1.0, 60}})}, 1);
    EXPECT_FALSE(checkNow());
    // The precondition of the test: one successful mode query makes a later failure count as
    // fatal.
    EXPECT_TRUE(gCGDisplayModeWorked);
    ASSERT_TRUE(dsim::setMode(1, 1));
    gDisplayCheck = true;
    // Ending is not reported as a change, so a caller has to look at gRunning too.
    EXPECT_FALSE(checkDisplayChanged(T0 + 2ms));
    EXPECT_FALSE(gRunning.load());
    EXPECT_EQ(lines.count("CGDisplayCopyDisplayMode stopped working (macOS bug)"), 1u);
    EXPECT_EQ(lines.count("restarting helper..."), 1u);
}

// Both mode queries fail, so the size comes from the fallback and the printed line is marked. The
// scale poll has nothing to go by, which leaves the change to the full check at 2000 ms.
TEST_F(DisplayFollow, FallbackSizesBeforeModesWorkedAreMarked) {
    dsim::SimDisplay blind = display(1, {KLow, KSmall});
    blind.failPrivateMode = true;
    blind.failPublicMode = true;
    setWorld({blind}, 1);
    EXPECT_FALSE(checkDisplayChanged(T0));
    ASSERT_TRUE(dsim::setMode(1, 1));
    EXPECT_FALSE(checkDisplayChanged(T0 + 500ms));  // no mode, never worked: no full check
    EXPECT_TRUE(checkDisplayChanged(T0 + 2000ms));
    // A size from the fallback does not set the flag, so it does not turn later failed queries
    // into a reason to end.
    EXPECT_FALSE(gCGDisplayModeWorked);
    EXPECT_EQ(lines.count("[FALLBACK] ChangeRes: 1584x1184->800x600"), 1u);
}

// The same zero size as in the test that ends the service, but no mode query has worked before.
// The service then reports the failure and keeps running.
TEST_F(DisplayFollow, ZeroSizeBeforeModesWorkedIsNoChange) {
    dsim::SimDisplay blind = display(1, {dsim::Mode{0, 0, 1.0, 60}});
    blind.failPrivateMode = true;
    blind.failPublicMode = true;
    setWorld({blind}, 1);
    EXPECT_FALSE(checkNow());
    EXPECT_TRUE(gRunning.load());
    // Printed once for the two calls in checkNow, since the first one measures nothing.
    EXPECT_EQ(lines.count("cannot query display 1"), 1u);
}

// The begin flag rules a call out even together with others, as the change is still to come.
// Otherwise the display must be the captured one; with a captured ID of 0, any display asks for
// the check.
TEST_F(DisplayFollow, ReconfigurationCallbackAsksForAFullCheck) {
    const struct {
        uint32_t captured, display, flags;
        bool check;
    } cases[] = {
        {1, 1, pd::KBeginConfigurationFlag, false},
        {1, 1, pd::KSetModeFlag, true},
        {1, 2, pd::KSetModeFlag, false},
        {0, 2, pd::KAddFlag | pd::KEnabledFlag, true},
        {0, 2, pd::KBeginConfigurationFlag | pd::KAddFlag, false},
    };
    for (const auto& c : cases) {
        gDisplayID = c.captured;
        gDisplayCheck = false;
        DisplayReconfigurationCallback(c.display, c.flags, nullptr);
        EXPECT_EQ(gDisplayCheck, c.check) << c.captured << " " << c.display << " " << c.flags;
    }
}

// Zero means the main display, and a live ID is returned as it is. A gone ID falls back to the
// main display with a log line.
TEST_F(DisplayFollow, ResolveCaptureDisplay) {
    setWorld({display(1, {KLow}), display(2, {KSmall}, 1584)}, 2);
    EXPECT_EQ(resolveCaptureDisplay(0), 2u);
    EXPECT_EQ(resolveCaptureDisplay(1), 1u);
    EXPECT_EQ(lines.count("is gone"), 0u);
    EXPECT_EQ(resolveCaptureDisplay(9), 2u);
    EXPECT_EQ(lines.count("requested display 9 is gone, capturing main display 2 instead"), 1u);
    // Display 1 is still there, but with the list unreadable it cannot be confirmed and is treated
    // as gone.
    ASSERT_TRUE(dsim::update([](dsim::World& w) { w.failList = true; }));
    EXPECT_EQ(resolveCaptureDisplay(1), 2u);
    EXPECT_EQ(lines.count("requested display 1 is gone, capturing main display 2 instead"), 1u);
}

// --- Rebuilding the source -------------------------------------------------------------

struct RebuildCase {
    const char* name;
    const char* version;  // product version
    uint32_t backend;
    const char* event;
    size_t adoptions;  // "surface is" lines: the source adopted anew
    size_t sckStarts;  // "started ScreenCaptureKit" lines in all
};

class Rebuild : public DisplayFollow, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(Rebuild, RetargetsOrReplacesTheSource) {
    const RebuildCase& c = GetParam();
    // Set before the source is made, because the system version decides whether the stream is
    // retargeted in place or started again.
    world.setSystemVersion(c.version);
    setWorld({display(1, {KLow}), display(2, {KScaled}, 1584)}, 1);
    gBackend = int(c.backend);
    gSource = makeMacSource(sourceParams(1, gWidth, gHeight));
    ASSERT_TRUE(gSource);
    // Prints the first "surface is" and CAPTURE_INFO lines, so the count of adoptions starts at 1
    // before the rebuild.
    adoptSource("open");

    // No display check runs in this test, so the new scale is set by hand; the CAPTURE_INFO line
    // carries it.
    gScale = 1.5;
    ASSERT_TRUE(rebuildSource(2, KScaled.width, KScaled.height));
    EXPECT_EQ(gDisplayID, 2u);
    ASSERT_TRUE(gSource);
    EXPECT_EQ(gSource->displayID(), 2u);
    EXPECT_EQ(lines.count("surface is "), c.adoptions);
    EXPECT_EQ(lines.count("started ScreenCaptureKit"), c.sckStarts);
    const auto infos = captureInfos(lines.out());
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back().event, c.event);
    EXPECT_EQ(infos.back().display, 2u);
    EXPECT_EQ(infos.back().scale, 1.5);
    // The line gives the size in points: 2376 / 1.5 = 1584 and 1776 / 1.5 = 1184.
    EXPECT_EQ(lines.count(std::string("CAPTURE_INFO:") + c.event + "|2|0|1584x1184|1.5|0"), 1u);
}

// On 14.2 the running stream is retargeted, with one start in all. On 13.6 it is started a second
// time but not adopted anew. The display stream is replaced, so its surface is adopted twice.
INSTANTIATE_TEST_SUITE_P(
    Sources, Rebuild,
    ::testing::Values(RebuildCase{"ScreenCaptureKitOn14InPlace", "14.2", 1, "sckRetarget", 1, 1},
                      RebuildCase{"ScreenCaptureKitOn13Restarted", "13.6", 1, "sckRetarget", 1, 2},
                      RebuildCase{"DisplayStreamReplaced", "14.2", 2, "rebuild", 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The rebuild succeeds with another display than the one asked for, so gDisplayID has to be read
// back afterwards and must agree with the source.
TEST_F(DisplayFollow, RebuildToAGoneDisplayCapturesTheMainDisplay) {
    setWorld({display(1, {KLow})}, 1);
    gBackend = KBackendCgds;
    gSource = makeMacSource(sourceParams(1, gWidth, gHeight));
    ASSERT_TRUE(gSource);
    ASSERT_TRUE(rebuildSource(5, gWidth, gHeight));
    EXPECT_EQ(gDisplayID, 1u);
    EXPECT_EQ(gSource->displayID(), 1u);
    EXPECT_EQ(lines.count("requested display 5 is gone, capturing main display 1 instead"), 1u);
}

}  // namespace
}  // namespace Tavro::test
