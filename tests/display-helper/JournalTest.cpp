// Restore journals and the release: restoring a managed display, keeping a
// mode the person chose, deferring an unplugged display, keeping a journal
// open when its restore fails, and putting back displays the publication
// moved.
#include "display-helper/DisplayTransaction.h"
#include "display-helper/Journal.h"
#include "display-helper/Observation.h"
#include "platform/display/Display.h"
#include "tests/display-helper/HelperWorld.h"

namespace Tavro {
namespace {

namespace pd = platform::display;
namespace dsim = platform::display::sim;
using test::physical;
using test::setDisplays;

// Display 1: a panel with 1512x982 (current) and 1280x800 modes.
dsim::SimDisplay panel() {
    // The built-in flag changes the identity's prefix: vendor 1552, model 1 and serial 1 become
    // "builtin:1552:1:1", where an outside display gets "physical:".
    dsim::SimDisplay d = physical(1, 1512, 982);
    d.builtin = true;
    d.modes.push_back({1280, 800, 1.0, 60});
    return d;
}

// Adds the journal and publication globals to what HelperWorld resets, since they outlive a test
// and an old entry would be restored in the next. With gAckFd at -1, acknowledgements have no
// descriptor to go to.
class Journal : public test::HelperWorld {
protected:
    void SetUp() override {
        HelperWorld::SetUp();
        gJournals.clear();
        gPublicationBaseline.clear();
        gPublicationRepairArmed = false;
        gStickyTargetIdentity.clear();
        gAckFd = -1;
    }
    // A journal for display id as the reconciler opens one: prior = current.
    ManagedJournal journalFor(uint32_t id) {
        // Must be called while the display still has the mode to come back to, as prior is
        // whatever is current now. An id that is not enumerated gives back the journal as
        // constructed, with no identity.
        ManagedJournal j;
        for (const VyScreen::Display& d : VyScreen::enumerate("t")) {
            if (d.id != id) continue;
            j.identity = VyScreen::identityKey(d);
            j.prior = currentModeRecord(d);
            j.x = d.x;
            j.y = d.y;
            j.wasMain = d.main;
            j.begun = true;
        }
        return j;
    }
    // The helper authors 1280x800 on display 1 and records it.
    void author(ManagedJournal& j) {
        // The managed mode is read back after the change, so it is what the display really got.
        // restoreJournal needs it to tell the helper's mode from one chosen later.
        applyQuietly(1, 1280, 800);
        for (const VyScreen::Display& d : VyScreen::enumerate("t")) {
            if (d.id == 1) j.managed = currentModeRecord(d);
        }
    }
    void applyQuietly(uint32_t id, uint32_t w, uint32_t h) {
        ::testing::internal::CaptureStderr();
        VyScreen::applyModeBySize(id, w, h, false);
        ::testing::internal::GetCapturedStderr();
    }
    // Returns what restoreJournal printed. Google Test allows one capture of standard output at a
    // time, so a caller must not be capturing it already.
    std::string restore(ManagedJournal& j, bool wasMirrorSlave, bool releasing) {
        ::testing::internal::CaptureStdout();
        restoreJournal(j, wasMirrorSlave, releasing);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(Journal, ManagedModeComesBackAndTheJournalCloses) {
    setDisplays({panel()});
    ManagedJournal j = journalFor(1);
    author(j);
    const std::string out = restore(j, false, false);
    EXPECT_NE(
        out.find("|helper|journal-restore|origin=unknown,target=builtin:1552:1:1,mode=1512x982,hz=60.000000"),
        std::string::npos)
        << out;
    EXPECT_EQ(pd::displayPixelsWide(1), 1512u);
    EXPECT_FALSE(j.begun);
    // The first restore cleared begun, and a journal that is not begun is passed over without a
    // trace.
    EXPECT_TRUE(restore(j, false, false).empty());  // closed: nothing more
}

TEST_F(Journal, ModeThePersonChoseStays) {
    dsim::SimDisplay d = panel();
    d.modes.push_back({1024, 768, 1.0, 60});
    setDisplays({d});
    ManagedJournal j = journalFor(1);
    author(j);
    // The current mode now equals neither managed (1280x800) nor prior (1512x982), so it cannot be
    // the helper's doing and is kept, even when releasing. The journal still closes.
    applyQuietly(1, 1024, 768);  // the person's own choice
    const std::string out = restore(j, false, true);
    EXPECT_NE(out.find("|journal-preserve-user|origin=unknown,target=builtin:1552:1:1"), std::string::npos)
        << out;
    EXPECT_EQ(pd::displayPixelsWide(1), 1024u);
    EXPECT_FALSE(j.begun);
    // A display still mirroring the virtual one gets its prior mode back anyway.
    ManagedJournal slave = journalFor(1);
    // journalFor has just recorded 1024x768 as prior, the mode now showing, so the size is set by
    // hand to make a restore visible.
    slave.prior.width = 1512;
    slave.prior.height = 982;
    // The second argument says the display was mirroring the virtual one. Its current mode is then
    // no sign of a choice, and 1512x982 returns although 1024x768 matches no managed mode.
    EXPECT_NE(restore(slave, true, true).find("|journal-restore|"), std::string::npos);
    EXPECT_EQ(pd::displayPixelsWide(1), 1512u);
}

TEST_F(Journal, UnpluggedDisplayIsDeferred) {
    setDisplays({panel(), physical(2, 1920, 1080, 1512)});
    ManagedJournal j = journalFor(2);
    // The journal has to be taken first: once display 2 is gone, its identity in the trace can
    // come only from the journal.
    ASSERT_TRUE(dsim::unplug(2));
    const std::string out = restore(j, true, true);
    EXPECT_NE(out.find("|journal-deferred|origin=unknown,target=physical:1552:2:2,absent=1"),
              std::string::npos);
    // Closing the journal does not forget the display: returnPending stays set to mark that its
    // restore is still owed.
    EXPECT_FALSE(j.begun);
    EXPECT_TRUE(j.returnPending);
}

TEST_F(Journal, FailedRestoreKeepsTheJournalOpenToTryAgain) {
    setDisplays({panel()});
    ManagedJournal j = journalFor(1);
    author(j);
    // Set only after author, whose own mode change would otherwise use up the failure. The count
    // of 1 makes one completion fail, so the second restore gets through.
    ASSERT_TRUE(dsim::update([](dsim::World& w) { w.failCalls = {{"complete", 1}}; }));
    std::string out = restore(j, false, true);
    EXPECT_NE(out.find("|journal-restore-failed|origin=unknown,target=builtin:1552:1:1"), std::string::npos)
        << out;
    EXPECT_TRUE(j.begun);
    // The failed configuration left the helper's 1280x800 in place. It still equals the managed
    // mode, so the retry does not take it for the person's choice.
    EXPECT_EQ(pd::displayPixelsWide(1), 1280u);
    out = restore(j, false, true);
    EXPECT_NE(out.find("|journal-restore|"), std::string::npos);
    EXPECT_FALSE(j.begun);
    EXPECT_EQ(pd::displayPixelsWide(1), 1512u);
}

TEST_F(Journal, MainDisplayKeepsItsOriginUntilRelease) {
    setDisplays({panel()});
    ManagedJournal j = journalFor(1);
    ASSERT_TRUE(j.wasMain);
    author(j);
    dsim::SimDisplay moved = dsim::read().displays.front();
    moved.x = -300;
    ASSERT_TRUE(dsim::plug(moved));
    // Works on a copy, because a successful restore closes the journal and j is needed open for
    // the release below.
    ManagedJournal during = j;
    restore(during, false, false);
    EXPECT_EQ(pd::displayBounds(1).origin.x, -300);
    // The restore just made brought 1512x982 back, so the helper's mode is applied and recorded
    // again to give the release something to undo.
    author(j);
    // With releasing set, the origin recorded in the journal (0) is put back too. Without it, the
    // main display stayed at -300 although its mode was restored.
    restore(j, false, true);
    EXPECT_EQ(pd::displayBounds(1).origin.x, 0);
}

TEST_F(Journal, ReleaseTearsDownAndRestores) {
    ::testing::internal::CaptureStdout();
    releaseDisplay();  // nothing to release: silent
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    setDisplays({panel()});
    gDesired = {3, "tray", true, 905, 676, true, true};
    gTargetID = 1;
    // Taken before the virtual display is created and mirrored, so the prior mode is the panel's
    // own 1512x982 and not one caused by the mirror.
    gJournals = {journalFor(1)};
    ::testing::internal::CaptureStdout();
    // Must succeed before the transaction, which uses the handle that createDisplay leaves in
    // gHandle. The transaction then makes display 1 a mirror, giving the release something to
    // detach.
    ASSERT_EQ(createDisplay(), CreateOutcome::Created);
    TransactionRequest r{905, 676, gSerialNum, 1, KKindManagedMirror, 3, true};
    ASSERT_EQ(virtualDisplayApplyTransaction(gHandle.get(), r).status, TransactionStatus::Matched);
    ::testing::internal::GetCapturedStdout();
    // Filled in so that finding it empty afterwards shows that the release cleared it.
    gStickyTargetIdentity = gJournals[0].identity;

    ::testing::internal::CaptureStdout();
    releaseDisplay();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Releasing virtual display\n", 0), 0u);
    EXPECT_NE(out.find("Detaching 1 Tavro mirror slave(s), target=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("|journal-restore|"), std::string::npos);
    EXPECT_NE(out.find("|release-steps|origin=tray,detach="), std::string::npos);
    EXPECT_NE(out.find("|fade-held|origin=tray,ms="), std::string::npos);
    EXPECT_NE(out.find(",release\nVirtual display released\n"), std::string::npos);
    EXPECT_EQ(gHandle, nullptr);
    EXPECT_EQ(gTargetID, 0u);
    EXPECT_EQ(gStickyTargetIdentity, "");
    EXPECT_EQ(pd::displayMirrorsDisplay(1), 0u);
    EXPECT_EQ(pd::displayPixelsWide(1), 1512u);
    // Counts the configurations of the whole test, creation and mirroring included: each one begun
    // must also have ended, or the release left one open.
    EXPECT_TRUE(test::everyConfigurationEnded(test::configLog()));
}

TEST_F(Journal, PublicationMovesAreUndoneRelativeToTheTarget) {
    // The target (1) and a display (2) right of it, 100 points past its edge.
    setDisplays({panel(), physical(2, 1920, 1080, 1612, 0)});
    gPublicationRepairArmed = true;
    gPublicationTargetIdentity = "builtin:1552:1:1";
    gPublicationArrangement = 1;
    PreservedDisplay p;
    p.identity = "physical:1552:2:2";
    for (const VyScreen::Display& d : VyScreen::enumerate("t")) {
        if (d.id == 2) p.mode = currentModeRecord(d);
    }
    // The target is 1512 wide at origin 0, so display 2 at 1612 lies 1612 - 1512 = 100 points
    // beyond its right edge. That gap, not the absolute position, is what the repair must keep.
    p.x = 1612;
    p.rightOfTarget = true;
    p.dx = 100;
    gPublicationBaseline = {p};
    // The target's width changes and the system shoves display 2 away.
    applyQuietly(1, 1280, 800);
    // Index 1 is display 2, by its place in setDisplays. Plugging it in again under the same id
    // moves it.
    dsim::SimDisplay shoved = dsim::read().displays[1];
    shoved.x = 4000;
    ASSERT_TRUE(dsim::plug(shoved));
    ::testing::internal::CaptureStdout();
    // The result tells whether something had to be repaired: true for the shoved display, then
    // false once it is in place, so a caller can repeat the call until nothing moves.
    EXPECT_TRUE(restorePublicationSideEffects(gPublicationTargetIdentity, false));
    EXPECT_FALSE(restorePublicationSideEffects(gPublicationTargetIdentity, true));  // quiet now
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(pd::displayBounds(2).origin.x, 1380);  // 1280 + 100
    EXPECT_NE(
        out.find("|preserve-unmanaged|origin=unknown,identity=physical:1552:2:2,attempt=1,mode=1920x1080"),
        std::string::npos)
        << out;
    // Once disarmed, the call does nothing, even with the baseline still filled.
    gPublicationRepairArmed = false;
    EXPECT_FALSE(restorePublicationSideEffects("", true));
}

}  // namespace
}  // namespace Tavro
