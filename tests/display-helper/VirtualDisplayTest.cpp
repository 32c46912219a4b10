// The virtual display module: what a creation publishes, how the display is
// found and judged beside the physical displays, rollback, detaching its
// mirrors and removing it.
#include "display-helper/VirtualDisplay.h"
#include "platform/display/Display.h"
#include "tests/display-helper/HelperWorld.h"

#include <chrono>
#include <thread>

namespace Tavro {
namespace {

namespace pd = platform::display;
using test::configLog;
namespace dsim = platform::display::sim;
using test::physical;
using test::setDisplays;

// Drives the virtual display functions against a simulated set of displays and checks three
// outputs: the wrapper's fields, the text printed, and the state the simulated platform then
// reports. A typical test plugs in physical displays, creates a virtual one under its own serial,
// rearranges them with configure(), and observes the result. Observation, rollback and detaching
// take the wrapper together with a serial or a target display, so the serial passed at creation
// has to be passed again later. Printed text is compared closely, which makes message wording and
// order part of what is tested.
class VirtualDisplayModule : public test::HelperWorld {};

struct CreateCase {
    const char* name;
    bool hidpi;
    const char* sizeLine;
    // Expected size in pixels, not points: a 905x676 request gives 1810x1352 when HiDPI doubles it
    // and 905x676 when it does not.
    uint32_t width, height;
};

TEST_F(VirtualDisplayModule, SingleModeSizesAtEitherDensity) {
    // The physical size is the same in both cases because pixels and DPI double together: 1810 /
    // 220 * 25.4 and 905 / 110 * 25.4 both come to about 208.973 mm.
    const CreateCase cases[] = {
        {"HiDpi", true, "- Physical size: 208.973x156.095 mm (DPI: 220)", 1810, 1352},
        {"LoDpi", false, "- Physical size: 208.973x156.095 mm (DPI: 110)", 905, 676},
    };
    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        auto w = virtualDisplayCreate("Orvane", 905, 676, 0x51, c.hidpi, 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_NE(w, nullptr);
        EXPECT_NE(out.find(c.sizeLine), std::string::npos) << out;
        // rfind with position 0 can match only at the start, so this requires the creation line to
        // be the first thing printed.
        EXPECT_EQ(out.rfind("Creating virtual display: Orvane\n", 0), 0u);
        EXPECT_EQ(w->width, c.width);
        EXPECT_EQ(w->height, c.height);
        EXPECT_EQ(w->isHiDPI, c.hidpi);
        EXPECT_EQ(w->vendorID, 505u);
        EXPECT_EQ(w->productID, 0u);
        EXPECT_NEAR(w->sizeWidthMM, 208.973, 0.001);
        EXPECT_NEAR(w->sizeHeightMM, 156.095, 0.001);
        EXPECT_EQ(w->refreshRate, 90.0);  // 0 asks for the default rate
        VirtualDisplayObservation o;
        ASSERT_TRUE(virtualDisplayObserve(w.get(), 0x51, 0, &o));
        // The observed mode width stays in points at either density, while displayPixelsWide below
        // gives the pixel width, 1810 for the HiDPI case.
        EXPECT_EQ(o.virtualModeW, 905u);
        EXPECT_EQ(o.virtualHidpi, c.hidpi);
        EXPECT_EQ(o.virtualHz, 90.0);
        EXPECT_EQ(pd::displayPixelsWide(o.virtualId), c.width);
        w.reset();
    }
}

TEST_F(VirtualDisplayModule, MultiModeSkipsDuplicatesAndTakesTheFirstMode) {
    // The second entry repeats the first one's point size at the other density. Three inputs
    // therefore leave two point sizes, and the first entry decides the density. The largest pixel
    // size is 2 * 1280 by 2 * 800, or 2560x1600.
    const ResolutionMode modes[] = {{1280, 800, true}, {1280, 800, false}, {1024, 768, true}};
    ::testing::internal::CaptureStdout();
    auto w = virtualDisplayCreateMultiMode("Orvane", modes, 3, 0x52, 60);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->width, 2560u);
    EXPECT_EQ(w->height, 1600u);
    EXPECT_TRUE(w->isHiDPI);
    // Inputs are numbered from 0 and listed before duplicates are dropped, so the skipped second
    // entry still appears here as Input 1.
    EXPECT_NE(out.find("  Input 1: 1280x800 LoDPI\n"), std::string::npos);
    EXPECT_NE(out.find("- Max pixel dims: 2560x1600\n"), std::string::npos);
    EXPECT_NE(out.find("- Applying settings with hiDPI=1 (2 point-dimension modes)\n"), std::string::npos);
    EXPECT_NE(out.find("  Registered mode: 1024x768 points\n"), std::string::npos);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(virtualDisplayCreateMultiMode("Orvane", modes, 0, 1, 60), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "No resolution modes provided\n");
}

// LC_ALL and LC_MESSAGES outrank LANG in the usual locale lookup, so both are cleared to let LANG
// alone decide the count.
TEST_F(VirtualDisplayModule, ProductNameLocales) {
    const struct {
        const char* lang;
        const char* line;
    } cases[] = {{"en_US.UTF-8", "for 1 locale(s)"}, {"de_DE.UTF-8", "for 2 locale(s)"}};
    const char* saved = std::getenv("LANG");
    // Copied at once, because a later setenv or unsetenv may invalidate the pointer getenv
    // returned. After the loop that pointer serves only to tell whether LANG was set at all.
    const std::string before = saved ? saved : "";
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    for (const auto& c : cases) {
        ::setenv("LANG", c.lang, 1);
        ::testing::internal::CaptureStdout();
        auto w = virtualDisplayCreate("Orvane", 800, 600, 0x53, false, 60);
        EXPECT_NE(::testing::internal::GetCapturedStdout().find(c.line), std::string::npos) << c.lang;
    }
    if (saved)
        ::setenv("LANG", before.c_str(), 1);
    else
        ::unsetenv("LANG");
}

TEST_F(VirtualDisplayModule, CreationOrderPutsTheDesiredModeFirstStably) {
    std::vector<ResolutionMode> modes{
        {1584, 1184, false}, {1056, 789, true}, {800, 600, false}, {1056, 789, true}};
    // Both copies of the desired mode move to the front and neither is dropped. The rest keep
    // their relative order, so 1584x1184 still precedes 800x600.
    orderModesForCreation(modes, {1056, 789, true});
    EXPECT_EQ(modes, (std::vector<ResolutionMode>{
                         {1056, 789, true}, {1056, 789, true}, {1584, 1184, false}, {800, 600, false}}));
}

TEST_F(VirtualDisplayModule, RefusedCreationReportsAndGivesNothing) {
    // Each named call fails once. The first creation stops at createVirtual and never reaches the
    // apply step; the second gets past creation and uses up the applyVirtual failure, which gives
    // the two error lines in that order.
    ASSERT_TRUE(dsim::update([](dsim::World& w) {
        w.failCalls = {{"createVirtual", 1}, {"applyVirtual", 1}};
    }));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(virtualDisplayCreate("Orvane", 800, 600, 1, false, 60), nullptr);
    EXPECT_EQ(virtualDisplayCreate("Orvane", 800, 600, 1, false, 60), nullptr);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to create virtual display\nFailed to apply display settings\n");
}

// Applies (display, master) mirror pairs and origins in one configuration.
void configure(std::vector<std::pair<uint32_t, uint32_t>> mirrors,
               std::vector<std::tuple<uint32_t, int, int>> origins = {}) {
    // The changes take effect together at completion. A master of 0 in a mirror pair ends that
    // display's mirroring, and displays not listed keep their current state.
    pd::ConfigRef c = 0;
    ASSERT_EQ(pd::beginDisplayConfiguration(&c), pd::KSuccess);
    for (auto [d, m] : mirrors)
        ASSERT_EQ(pd::configureDisplayMirrorOfDisplay(c, d, m), pd::KSuccess);
    for (auto [d, x, y] : origins)
        ASSERT_EQ(pd::configureDisplayOrigin(c, d, x, y), pd::KSuccess);
    ASSERT_EQ(pd::completeDisplayConfiguration(c, pd::KConfigureForSession), pd::KSuccess);
}

// Walks one virtual display through the arrangement codes in falling order: 3 when standing to the
// right, 2 once moved to the origin, 1 when the target alone mirrors it, and 0 when a second
// display mirrors it as well.
TEST_F(VirtualDisplayModule, ObservationJudgesTheArrangement) {
    setDisplays({physical(1, 1920, 1080), physical(2, 1440, 900, 1920, 0)});
    ::testing::internal::CaptureStdout();
    // At HiDPI, 960x540 points are backed by 1920x1080 pixels, the size of display 1, which is the
    // target below.
    auto w = virtualDisplayCreate("Orvane", 960, 540, 0x54, true, 60);
    ::testing::internal::GetCapturedStdout();
    ASSERT_NE(w, nullptr);
    VirtualDisplayObservation o;
    ASSERT_TRUE(virtualDisplayObserve(w.get(), 0x54, 1, &o));
    const uint32_t v = o.virtualId;
    EXPECT_EQ(o.arrangement, 3u);  // standalone, right of the others
    EXPECT_TRUE(o.standalone);
    EXPECT_EQ(o.physicalCount, 2u);
    EXPECT_EQ(o.activeCount, 2u);
    EXPECT_EQ(o.targetId, 1u);
    EXPECT_EQ(o.targetModeW, 1920u);
    EXPECT_EQ(o.targetHz, 60.0);
    // The signature is recomputed from a fresh enumeration, so this comparison must come before
    // the next configure() changes the layout.
    EXPECT_EQ(o.signature, VyScreen::topologySignature(VyScreen::enumerate("x")));

    configure({}, {{v, 0, 0}});
    ASSERT_TRUE(virtualDisplayObserve(w.get(), 0x54, 1, &o));
    EXPECT_EQ(o.arrangement, 2u);

    configure({{1, v}});  // the target alone mirrors it
    ASSERT_TRUE(virtualDisplayObserve(w.get(), 0x54, 1, &o));
    EXPECT_EQ(o.arrangement, 1u);
    EXPECT_TRUE(o.mirrorEstablished);
    EXPECT_TRUE(o.geometryCompatible);
    EXPECT_FALSE(o.standalone);
    // The count leaves out the target: it is 0 while display 1 alone mirrors, and becomes 1 below
    // when display 2 joins.
    EXPECT_EQ(o.mirrorSlaveCount, 0u);
    // Display 1 has no 960 x 540 mode, so as a mirror it keeps its own size.
    EXPECT_EQ(o.targetModeW, 1920u);

    configure({{2, v}});  // another display mirrors it too
    ASSERT_TRUE(virtualDisplayObserve(w.get(), 0x54, 1, &o));
    EXPECT_EQ(o.arrangement, 0u);
    EXPECT_FALSE(o.mirrorEstablished);
    EXPECT_FALSE(o.geometryCompatible);
    EXPECT_EQ(o.mirrorSlaveCount, 1u);

    // Found by the wrapper's id when the serial no longer matches.
    EXPECT_TRUE(virtualDisplayObserve(w.get(), 0x99, 0, &o));
    EXPECT_EQ(o.virtualId, v);
    // Passing 0 means no target is asked for, so the target fields read zero instead of keeping
    // values from the previous observation.
    EXPECT_EQ(o.targetId, 0u);
    EXPECT_EQ(o.targetModeW, 0u);
    // With the serial already wrong, spoiling the stored id removes the last way to find the
    // display, so observation has to fail.
    w->displayID = 12345;
    VirtualDisplayObservation untouched;
    // A marker value that shows a failed observation leaves the caller's structure unwritten.
    untouched.virtualId = 77;
    EXPECT_FALSE(virtualDisplayObserve(w.get(), 0x99, 0, &untouched));
    EXPECT_EQ(untouched.virtualId, 77u);
    // Serial 0x54 still belongs to a live display, yet a null wrapper is refused.
    EXPECT_FALSE(virtualDisplayObserve(nullptr, 0x54, 0, &untouched));
}

TEST_F(VirtualDisplayModule, DetachEndsEveryMirrorThenDestroyRemoves) {
    setDisplays({physical(1, 1920, 1080), physical(2, 1440, 900, 1920, 0)});
    ::testing::internal::CaptureStdout();
    auto w = virtualDisplayCreate("Orvane", 960, 540, 0x55, false, 60);
    ASSERT_NE(w, nullptr);
    VirtualDisplayObservation o;
    ASSERT_TRUE(virtualDisplayObserve(w.get(), 0x55, 0, &o));
    configure({{1, o.virtualId}, {2, o.virtualId}});
    // Detaching covers the target as well as the other mirrors, hence the 2 in the message, unlike
    // mirrorSlaveCount, which excludes the target.
    virtualDisplayDetachManaged(w.get(), 1);
    virtualDisplayDetachManaged(w.get(), 1);  // nothing left: silent
    virtualDisplayDestroy(w);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The two lines must be adjacent, which is what proves that the second detach printed nothing.
    EXPECT_NE(out.find("Detaching 2 Tavro mirror slave(s), target=1\nVirtual display removed\n"),
              std::string::npos)
        << out;
    // Destroying clears the caller's pointer; the display's id is still at hand below because the
    // observation holds its own copy.
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(pd::displayMirrorsDisplay(1), 0u);
    EXPECT_EQ(pd::displayMirrorsDisplay(2), 0u);
    EXPECT_FALSE(pd::displayIsOnline(o.virtualId));
    EXPECT_TRUE(test::everyConfigurationEnded(configLog()));
}

TEST_F(VirtualDisplayModule, RollbackRestoresTheMirrorAndSaysVerified) {
    setDisplays({physical(1, 1920, 1080)});
    ::testing::internal::CaptureStdout();
    auto w = virtualDisplayCreate("Orvane", 960, 540, 0x56, false, 60);
    ASSERT_NE(w, nullptr);
    VirtualDisplayObservation before;
    ASSERT_TRUE(virtualDisplayObserve(w.get(), 0x56, 1, &before));
    configure({{1, before.virtualId}});
    // The first observation only supplied the id needed to set up the mirror. This one records the
    // mirrored state that the rollback has to bring back.
    ASSERT_TRUE(virtualDisplayObserve(w.get(), 0x56, 1, &before));
    ASSERT_EQ(before.arrangement, 1u);
    // Taken while the mirror stands. The pointer found below refers into this vector, so the
    // vector must outlive both rollbacks.
    const std::vector<VyScreen::Display> snapshot = VyScreen::enumerate("before");
    // The key joins vendor, product and serial in decimal, here physical:505:0:86, and carries the
    // same prefix although the display is virtual.
    const VyScreen::Display* virt =
        VyScreen::findByIdentity(snapshot, "physical:505:0:" + std::to_string(0x56));
    ASSERT_NE(virt, nullptr);
    configure({{1, 0}}, {{before.virtualId, 3000, 0}});  // a change to undo

    TransactionResult result;
    virtualDisplayRollback(before, virt, w.get(), 0x56, &result);
    EXPECT_TRUE(result.rollbackVerified);
    // The result carries an observation made after the rollback, so it shows the restored
    // arrangement and not the changed one.
    EXPECT_EQ(result.observation.arrangement, 1u);
    EXPECT_EQ(pd::displayMirrorsDisplay(1), before.virtualId);

    // A rollback whose configuration cannot complete is not verified.
    configure({{1, 0}});
    // Set only after configure() has run, since that helper completes a configuration too and
    // would use up the single failure before the rollback got to it.
    ASSERT_TRUE(dsim::update([](dsim::World& w) { w.failCalls = {{"complete", 1}}; }));
    TransactionResult failed;
    virtualDisplayRollback(before, virt, w.get(), 0x56, &failed);
    EXPECT_FALSE(failed.rollbackVerified);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[transaction] rollback verified\n"), std::string::npos);
    EXPECT_NE(out.find("[transaction] rollback FAILED\n"), std::string::npos);
    EXPECT_TRUE(test::everyConfigurationEnded(configLog()));
}

TEST_F(VirtualDisplayModule, PanelPixelModeIsTheNativeOneXModeAtTheHighestRate) {
    dsim::SimDisplay panel = physical(1, 2880, 1800, 0, 0, 2.0);
    // Entry 0 has the full size but scale 2, and entry 2 is too small. Entries 1 and 3 both
    // qualify, and 120 Hz beats 60, so the result is mode 3, counting from 0.
    panel.modes = {
        {2880, 1800, 2.0, 60}, {2880, 1800, 1.0, 60}, {1440, 900, 1.0, 60}, {2880, 1800, 1.0, 120}};
    setDisplays({panel});
    const VyScreen::ModeRecord m = panelPixelMode(1);
    ASSERT_TRUE(m.valid);
    EXPECT_EQ(m.mode, 3);
    EXPECT_EQ(m.width, 2880u);
    EXPECT_EQ(m.hz, 120.0);
    // An unknown display gives a record marked invalid, so callers must check valid before using
    // the other fields.
    EXPECT_FALSE(panelPixelMode(99).valid);
}

TEST_F(VirtualDisplayModule, EndFadeFadesBackAndReleasesOnce) {
    // A token of 0 stands for no reservation, and ending it must not reach the platform at all.
    virtualDisplayEndFade(0);
    EXPECT_TRUE(configLog().empty());
    pd::FadeToken token = 0;
    ASSERT_EQ(pd::acquireDisplayFadeReservation(15, &token), pd::KSuccess);
    virtualDisplayEndFade(token);
    const std::string t = std::to_string(token);
    // Comparing the whole log fixes the order, with the fade back before the release, and also
    // rules out a second release.
    EXPECT_EQ(configLog(),
              (std::vector<std::string>{"fade-reserve " + t, "fade " + t + " 1->0", "fade-release " + t}));
}

}  // namespace
}  // namespace Tavro
