// The topology policy's decisions: separate display, target passes and
// their reasons, physical mirror groups, leftover virtual displays, no
// active physical display with and without a closed lid; and topologyPlan's
// process-wide memory of a built-in display.
#include "display-helper/HelperState.h"
#include "display-helper/TopologyPolicy.h"

#include <gtest/gtest.h>

namespace VyDisplayPolicy {
namespace {

// Checks the display policy as a table of requests and expected plans. Small builders make screens
// and wrap them in a request, each row of the table pairs such a request with the plan it must
// give, and one parameterised test runs plan() once per row. Those rows need no shared state,
// because everything plan() is given travels in the request. The last test goes through
// topologyPlan() instead, which also depends on process globals and on what earlier calls have
// seen, so the order of its steps matters.
Screen screen(uint32_t id, int32_t x = 0, int32_t y = 0, bool main = false) {
    Screen s;
    s.id = id;
    s.identity = "physical:1:" + std::to_string(id) + ":0";
    s.online = s.active = true;
    s.main = main;
    s.x = x;
    s.y = y;
    return s;
}

// Stays online and active like any screen, yet must not count as physical:
// SeparateWithNothingActive holds only this one and expects rawActive 0. At x 5000 it never takes
// the origin.
Screen virtualScreen(uint32_t id) {
    Screen s = screen(id, 5000, 0);
    s.isVirtual = true;
    s.identity = "physical:505:0:" + std::to_string(id);
    return s;
}

// A row's target is 0 unless its kind is KManagedMirror, and held is empty when nothing is held
// back.
struct PolicyCase {
    const char* name;
    Request request;
    uint32_t kind;
    uint32_t target;
    const char* reason;
    const char* held;
    uint32_t rawActive;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) {
    *os << c.name;
}

Request mirrorOf(std::vector<Screen> screens, uint32_t virtualId = 0) {
    Request r;
    r.mirror = true;
    r.virtualId = virtualId;
    r.screens = std::move(screens);
    return r;
}

// Takes the request by value, so a row edits its own copy. The plain function pointer accepts only
// lambdas that capture nothing.
Request with(Request r, void (*change)(Request&)) {
    change(r);
    return r;
}

// The rows fix an order of preference: sticky target, main display, display at the origin, first
// in the list. In MainWins screen 1 sits at 0,0, but screen 2 is main and is chosen.
const PolicyCase KCases[] = {
    {"EmptyMirrorWanted", mirrorOf({}), KVirtualPrimary, 0, "no-active-physical", "no-active-physical", 0},
    {"EmptyLidClosedWithBuiltIn",
     with(mirrorOf({}),
          [](Request& r) {
              // A closed lid changes held only together with a built-in display; the next row
              // drops that flag and gets "no-active-physical" again.
              r.lid.value = KLidClosed;
              r.machineHasBuiltIn = true;
          }),
     KVirtualPrimary, 0, "no-active-physical", "lid-closed", 0},
    {"LidClosedWithoutBuiltIn", with(mirrorOf({}), [](Request& r) { r.lid.value = KLidClosed; }),
     KVirtualPrimary, 0, "no-active-physical", "no-active-physical", 0},
    {"SeparateDisplay", with(mirrorOf({screen(1, 0, 0, true)}), [](Request& r) { r.mirror = false; }),
     KPreservePhysical, 0, "separate-display", "", 1},
    {"SeparateWithNothingActive", with(mirrorOf({virtualScreen(9)}, 9), [](Request& r) { r.mirror = false; }),
     KVirtualPrimary, 0, "separate-display", "", 0},
    {"MainWins", mirrorOf({screen(1), screen(2, 1512, 0, true)}), KManagedMirror, 2, "physical-main", "", 2},
    {"OriginNext", mirrorOf({screen(1, -1920, 0), screen(2, 0, 0)}), KManagedMirror, 2, "physical-origin", "",
     2},
    {"FirstEligible", mirrorOf({screen(1, -1920, 0), screen(2, 1512, 0)}), KManagedMirror, 1,
     "first-eligible", "", 2},
    {"PhysicalMirrorGroup",
     mirrorOf({screen(1, 0, 0, true),
               [] {
                   // Mirroring another physical display rules out the pair: screen 1 is main, yet
                   // no target is chosen.
                   Screen s = screen(2);
                   s.mirrorsDisplay = 1;
                   return s;
               }()}),
     KPreservePhysical, 0, "no-independent-target", "physical-mirror-group", 2},
    {"InactiveMirrorOfTheVirtualQualifies",
     mirrorOf({virtualScreen(9),
               [] {
                   // Inactive, but it mirrors 9, the request's own virtual display, so it still
                   // counts as active and wins as main.
                   Screen s = screen(2, 0, 0, true);
                   s.active = false;
                   s.mirrorsDisplay = 9;
                   return s;
               }()},
              9),
     KManagedMirror, 2, "physical-main", "", 1},
    {"MirrorOfALeftoverVirtualQualifies",
     mirrorOf({virtualScreen(8),
               [] {
                   // Display 8 is virtual but not the request's virtualId 9. With x at 100 and no
                   // main flag, only "first-eligible" is left.
                   Screen s = screen(2, 100, 0);
                   s.mirrorsDisplay = 8;
                   return s;
               }()},
              9),
     KManagedMirror, 2, "first-eligible", "", 1},
    {"StickyTarget",
     with(mirrorOf({screen(1, 0, 0, true), screen(2, 1512, 0)}),
          [](Request& r) { r.stickyIdentity = "physical:1:2:0"; }),
     KManagedMirror, 2, "sticky-target", "", 2},
    {"StickyOfflineChoosesAnew",
     with(mirrorOf({screen(1, 0, 0, true), screen(2, 1512, 0)}),
          [](Request& r) {
              r.stickyIdentity = "physical:1:2:0";
              r.screens[1].online = false;
          }),
     KManagedMirror, 1, "physical-main", "", 1},
    {"StickyMasterOfAGroupKeptWhileRepairArmed",
     with(mirrorOf({screen(1, 0, 0, true), screen(2, 1512, 0)}),
          [](Request& r) {
              // Screen 1 now mirrors the sticky screen 2. The armed repair alone keeps that
              // target; the next row has the same screens without it and gets none.
              r.stickyIdentity = "physical:1:2:0";
              r.screens[0].mirrorsDisplay = 2;
              r.publicationRepairArmed = true;
          }),
     KManagedMirror, 2, "sticky-target", "", 2},
    {"StickyMasterOfAGroupDropped",
     with(mirrorOf({screen(1, 0, 0, true), screen(2, 1512, 0)}),
          [](Request& r) {
              r.stickyIdentity = "physical:1:2:0";
              r.screens[0].mirrorsDisplay = 2;
          }),
     KPreservePhysical, 0, "no-independent-target", "physical-mirror-group", 2},
};

class Policy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Policy, Decides) {
    const PolicyCase& c = GetParam();
    const Plan p = plan(c.request);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.target, c.target);
    EXPECT_EQ(p.reason, c.reason);
    EXPECT_EQ(p.held, c.held);
    EXPECT_EQ(p.rawActive, c.rawActive);
    // In every row eligible equals rawActive, even where a mirror group leaves no target.
    EXPECT_EQ(p.eligible, c.rawActive);
    if (c.kind == KManagedMirror) {
        // Matches the identity screen() builds, so target 2 expects "physical:1:2:0".
        EXPECT_EQ(p.targetIdentity, "physical:1:" + std::to_string(c.target) + ":0");
    } else {
        EXPECT_EQ(p.targetIdentity, "");
    }
}

// The row name becomes part of the test name, so it must be unique and free of spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, Policy, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PolicyNames, Kinds) {
    EXPECT_STREQ(kindName(KManagedMirror), "managed-mirror");
    EXPECT_STREQ(kindName(KVirtualPrimary), "virtual-primary");
    EXPECT_STREQ(kindName(KPreservePhysical), "preserve-physical");
}

TEST(TopologyPlan, RemembersABuiltInDisplayForAClosedLid) {
    Tavro::gDesired.mirror = true;
    Tavro::gLidEvidence.value = KLidClosed;
    VyScreen::Snapshot empty;
    // Must run before a built-in display has been seen in this process, or the answer would
    // already be "lid-closed".
    EXPECT_EQ(Tavro::topologyPlan(empty).held, "no-active-physical");
    VyScreen::Snapshot withPanel;
    VyScreen::Display panel;
    panel.id = 1;
    panel.builtin = true;  // present but not online: the lid is shut
    withPanel.displays = {panel};
    EXPECT_EQ(Tavro::topologyPlan(withPanel).held, "lid-closed");
    EXPECT_EQ(Tavro::topologyPlan(empty).held, "lid-closed");  // the memory stays
    // Puts the shared lid evidence back to its default for whatever runs next in this process.
    Tavro::gLidEvidence = VyLid::Evidence{};
}

}  // namespace
}  // namespace VyDisplayPolicy
