// Observation and outcome against the desired state, the status reply, and
// acknowledgements with their traces.
#include "display-helper/DisplayTransaction.h"
#include "display-helper/Observation.h"
#include "display-helper/TopologyPolicy.h"
#include "tests/display-helper/HelperWorld.h"

#include <fcntl.h>
#include <unistd.h>

namespace Tavro {
namespace {

using test::physical;
using test::setDisplays;

// Sends acknowledgements into a pipe that acks reads back. The last reported state and the
// topology generation are process-wide, so they are cleared for each test; observedStateChanged
// would otherwise compare with another test's display.
class Observation : public test::HelperWorld {
protected:
    void SetUp() override {
        HelperWorld::SetUp();
        ASSERT_EQ(::pipe(mAck), 0);
        ::fcntl(mAck[0], F_SETFL, O_NONBLOCK);
        gAckFd = mAck[1];
        gStickyTargetIdentity.clear();
        gTargetReason.clear();
        gHeldReason.clear();
        gLastReported = {};
        gTopologyGeneration = 0;
    }
    void TearDown() override {
        ::close(mAck[0]);
        ::close(mAck[1]);
        // The pipe's descriptor number is free for reuse once closed, so gAckFd must not go on
        // naming it.
        gAckFd = 3;
        HelperWorld::TearDown();
    }
    std::string acks() {
        std::string out;
        char buffer[4096];
        // The write end stays open, so there is no end of file to wait for. The loop ends because
        // the non-blocking read gives -1 on an empty pipe. What was read is gone, and the next
        // call returns only newer acknowledgements.
        for (ssize_t n; (n = ::read(mAck[0], buffer, sizeof(buffer))) > 0;)
            out.append(buffer, size_t(n));
        return out;
    }
    // Creates the desired display and applies the wanted relation.
    void bringUp(bool mirror, uint32_t target) {
        // The desired state is set before the display is created, and the same size and relation
        // are then applied, so gDesired and the real display agree when this returns.
        gDesired = {5, "tray", true, 905, 676, true, mirror};
        gTargetID = target;
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(createDisplay(), CreateOutcome::Created);
        TransactionRequest r{
            905, 676, gSerialNum, target, mirror ? KKindManagedMirror : KKindPreservePhysical, 3, true};
        ASSERT_EQ(virtualDisplayApplyTransaction(gHandle.get(), r).status, TransactionStatus::Matched);
        ::testing::internal::GetCapturedStdout();
    }
    int mAck[2] = {-1, -1};
};

TEST_F(Observation, StatusBeforeAnyStateReportsTheDefaults) {
    gTopologyGeneration = 4;
    ::testing::internal::CaptureStdout();
    statusReply();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, out.find("DISPLAY_TRACE:")),
              "enabled: no\nresolution: 905x676 HiDPI\nmirror: yes\nvirtual id: 0\ntarget id: 0\n");
    EXPECT_NE(out.find("|0|helper|settled|origin=unknown,enabled=0,mode=0x0,"), std::string::npos) << out;
    EXPECT_NE(out.find(",outcome=converged,outcomeReason=none\n"), std::string::npos);
    // The ninth number is the topology generation set above. The 3 before the last word is the
    // outcome, converged: nothing is enabled and nothing is wanted, so the two agree.
    EXPECT_EQ(acks(), "applied 0 0 0 0 0 0 0 0 4 0 0 0 0 0 none none none 0 0 0 3 none\n");
}

TEST_F(Observation, OutcomesAgainstTheDesiredState) {
    setDisplays({physical(1, 1512, 982)});
    std::string reason = "untouched";
    gDesired.enabled = true;
    // The state asks for a display while none exists. The starting text of reason shows that it is
    // really written, and the converged case below that it is emptied again.
    EXPECT_EQ(observedOutcome(&reason), DisplayOutcome::Failed);
    EXPECT_EQ(reason, "enabled-mismatch");

    bringUp(true, 1);
    EXPECT_EQ(observedOutcome(&reason), DisplayOutcome::Converged);
    EXPECT_EQ(reason, "");
    const ObservedState s = observeNow();
    EXPECT_TRUE(s.mirror);
    EXPECT_EQ(s.targetId, 1u);
    EXPECT_EQ(s.width, 905u);

    // Each case changes one field of the wish and leaves the display alone. Failed marks a
    // difference from what was asked; Blocked marks a wish that cannot be met as things stand.
    const struct {
        const char* name;
        void (*change)(DesiredState&);
        DisplayOutcome outcome;
        const char* reason;
    } cases[] = {
        {"Size", [](DesiredState& d) { d.width = 800; }, DisplayOutcome::Failed, "mode-mismatch"},
        {"Density", [](DesiredState& d) { d.hidpi = false; }, DisplayOutcome::Blocked, "density-unavailable"},
        {"Extend", [](DesiredState& d) { d.mirror = false; }, DisplayOutcome::Failed, "arrangement-mismatch"},
        {"Disabled", [](DesiredState& d) { d.enabled = false; }, DisplayOutcome::Failed, "enabled-mismatch"},
    };
    const DesiredState converged = gDesired;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from the converged state, so an earlier change cannot decide the
        // reason.
        gDesired = converged;
        c.change(gDesired);
        EXPECT_EQ(observedOutcome(&reason), c.outcome);
        EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(Observation, MirrorWithoutTargetIsBlockedWithThePlansHold) {
    test::dsim::SimDisplay slave = physical(2, 1512, 982, 0, 0);
    slave.mirrors = 1;  // a physical mirror group: no display can take the mirror
    setDisplays({physical(1, 1512, 982), slave});
    // Brought up extended, without a target, and only then asked to mirror. The wish is unmet
    // because the plan holds it back, so the outcome is Blocked with the plan's reason, not a
    // failed arrangement.
    bringUp(false, 0);
    gDesired.mirror = true;
    std::string reason;
    EXPECT_EQ(observedOutcome(&reason), DisplayOutcome::Blocked);
    EXPECT_EQ(reason, "physical-mirror-group");
}

// The lid closes after the last pass, which found no active display for
// another reason: the next answer holds the mirror for the closed lid, as
// its hold and as its reason alike.
TEST_F(Observation, AnAnswerAfterTheLidClosedCarriesOneReason) {
    test::dsim::SimDisplay panel = physical(1, 1512, 982);
    panel.builtin = true;
    setDisplays({panel});
    // Called for what it remembers, not for its result, and so before the panel goes offline: with
    // the panel gone, a closed lid can explain its absence only if it was seen earlier.
    topologyPlan(VyScreen::snapshot("lidOpen"));  // the machine's panel, seen while the lid was open
    panel.online = false;
    panel.active = false;
    setDisplays({panel});
    // The virtual display alone at the origin, as a mirror held back leaves it.
    gDesired = {5, "tray", true, 905, 676, true, true};
    gTargetID = 0;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(createDisplay(), CreateOutcome::Created);
    const TransactionRequest r{905, 676, gSerialNum, 0, KKindVirtualPrimary, 2, true};
    ASSERT_EQ(virtualDisplayApplyTransaction(gHandle.get(), r).status, TransactionStatus::Matched);
    ::testing::internal::GetCapturedStdout();
    // The reason left by the last pass. The lid evidence changes after it, so an acknowledgement
    // that merely repeated the stored hold would contradict its own outcome reason.
    gHeldReason = "no-active-physical";
    gLidEvidence.value = VyDisplayPolicy::KLidClosed;
    ::testing::internal::CaptureStdout();
    emitAck(0, nullptr, "");
    ::testing::internal::GetCapturedStdout();
    // HelperWorld does not reset the lid evidence, so a closed lid left here would reach the tests
    // that follow.
    gLidEvidence = VyLid::Evidence{};
    const std::string ack = acks();
    // The hold, no target mode, blocked, and why.
    EXPECT_NE(ack.find(" lid-closed 0 0 0 4 lid-closed\n"), std::string::npos) << ack;
    EXPECT_EQ(ack.find("no-active-physical"), std::string::npos) << ack;
}

TEST_F(Observation, SupersededAcknowledgementAndItsTrace) {
    gDesired.revision = 9;
    gDesired.origin = "tray|x,y z";
    const DisplayOutcome superseded = DisplayOutcome::Superseded;
    ::testing::internal::CaptureStdout();
    // A revision given here is reported as it is, with the origin "superseded". A revision of 0
    // stands for the desired state, so the next call reports 9 and that state's origin.
    emitAck(7, &superseded, "newer-revision");
    emitAck(0, &superseded, "stale-revision");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("|7|helper|superseded|origin=superseded,enabled=0,"), std::string::npos) << out;
    // The origin cannot break the trace's "|" and "," fields.
    EXPECT_NE(out.find("|9|helper|superseded|origin=tray_x_y_z,enabled=0,"), std::string::npos) << out;
    EXPECT_EQ(acks(),
              "applied 7 0 0 0 0 0 0 0 0 0 0 0 0 0 none none none 0 0 0 6 newer-revision\n"
              "applied 9 0 0 0 0 0 0 0 0 0 0 0 0 0 none none none 0 0 0 6 stale-revision\n");
    // No display was created or altered, so acknowledging superseded requests must not look like a
    // change.
    EXPECT_FALSE(observedStateChanged());
}

TEST_F(Observation, ChangedAfterTheDisplayMoves) {
    setDisplays({physical(1, 1512, 982)});
    bringUp(false, 0);
    ::testing::internal::CaptureStdout();
    // The acknowledgement records the state it reports, and observedStateChanged compares with
    // that record. It is therefore false right after and true once the display differs.
    emitAck(0, nullptr, "");
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(acks().find(" 3 none\n"), std::string::npos);
    EXPECT_FALSE(observedStateChanged());
    // The size asked for is still 905x676, so the change has to be noticed in something other than
    // width and height.
    VyScreen::applyModeBySize(gHandle->displayID, 905, 676, false);
    EXPECT_TRUE(observedStateChanged());
}

}  // namespace
}  // namespace Tavro
