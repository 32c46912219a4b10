// The roads of a reconcile pass beyond the first creation: retried
// transactions (and where Intel graphics give up at once), a creation that
// fails, a virtual display that has to be made again, a plan that the
// topology invalidates while it lands, displays that come back after their
// journal closed, the event-pass latch, the disabled tail, an unsettled
// display taken up again on Intel graphics, and the periodic enforce check.
// Every pass runs here as the helper runs it, on the test's thread, with its
// acknowledgements on standard output beside the traces.
#include "display-helper/Commands.h"
#include "display-helper/DisplayTransaction.h"
#include "display-helper/Journal.h"
#include "display-helper/Observation.h"
#include "display-helper/Reconciler.h"
#include "display-helper/Repair.h"
#include "platform/display/Display.h"
#include "tests/display-helper/HelperWorld.h"

#include <functional>
#include <sstream>

namespace Tavro::test {
namespace {

namespace pd = platform::display;

struct PassRun {
    std::string out;
    std::string err;
    uint64_t revision = 0;  // the desired revision when the pass ended
};

// The fields of the last "applied <revision> " line of out; empty when none.
std::vector<std::string> ackFor(const std::string& out, uint64_t revision) {
    const std::string head = "applied " + std::to_string(revision) + " ";
    std::vector<std::string> fields;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(head, 0) != 0) continue;
        fields.clear();
        std::istringstream words(line);
        for (std::string w; words >> w;)
            fields.push_back(w);
    }
    return fields;
}

// "outcome reason" of the last acknowledgement of the pass's revision.
std::string outcomeOf(const PassRun& r) {
    const std::vector<std::string> f = ackFor(r.out, r.revision);
    return f.size() == 23 ? f[21] + " " + f[22] : "no acknowledgement";
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::vector<dsim::SimDisplay> virtualsInWorld() {
    std::vector<dsim::SimDisplay> found;
    for (const dsim::SimDisplay& d : dsim::read().displays)
        if (d.vendor == dsim::KVirtualVendor) found.push_back(d);
    return found;
}

// Display 1: a built-in panel, 1512 x 982 (and its 2x mode); display 2: an
// external 1920 x 1080 display to its right.
dsim::SimDisplay panel() {
    dsim::SimDisplay d = physical(1, 1512, 982);
    d.builtin = true;
    d.modes.push_back({3024, 1964, 2.0, 60});
    return d;
}

class Roads : public HelperWorld {
protected:
    void SetUp() override {
        HelperWorld::SetUp();
        gJournals.clear();
        gPublicationBaseline.clear();
        gPublicationRepairArmed = false;
        gPublicationStableReads = 0;
        gPublicationTargetIdentity.clear();
        gStickyTargetIdentity.clear();
        gReconcileState = {};
        gRealityDirty = false;
        gLastReported = {};
        gTargetReason.clear();
        gHeldReason.clear();
        gArmRepairTimer = nullptr;
        gAckFd = -1;  // acknowledgements on standard output
        setDisplays({panel(), physical(2, 1920, 1080, 1512)});
    }
    void TearDown() override {
        gJournals.clear();
        gPublicationBaseline.clear();
        HelperWorld::TearDown();
    }

    // One admitted "state" command and the passes it runs.
    PassRun command(bool enabled, uint32_t w = 905, uint32_t h = 676, bool hidpi = true,
                    bool mirror = false) {
        const DesiredState s{++sRevision, "t", enabled, w, h, hidpi, mirror};
        EXPECT_EQ(gRevisions.submit(s), LatestRevision::Admission::Start);
        gDesired = s;
        return captured([] { reconcileActive(true); });
    }
    // One event pass, as the repair handler or the enforce timer starts it.
    PassRun event() {
        EXPECT_TRUE(gRevisions.beginEvent());
        return captured([] { reconcileActive(false); });
    }
    static PassRun captured(const std::function<void()>& work) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        work();
        PassRun r;
        r.out = ::testing::internal::GetCapturedStdout();
        r.err = ::testing::internal::GetCapturedStderr();
        r.revision = gDesired.revision;
        return r;
    }
    static uint64_t revision() { return gDesired.revision; }
    // A revision number newer than any earlier test's in this process.
    static inline uint64_t sRevision = 0;
};

// Retries: statuses 5 and 6 get up to three attempts, but on Intel graphics
// only while mirroring. The extended cases have the panel's lid closed (no
// active display), so the virtual display must be moved to the origin.
struct RetryCase {
    const char* name;
    Graphics graphics;
    bool mirror;
    const char* failCall;  // fails this many times in a row
    int failures;
    int attempts;
    const char* outcome;
};

const RetryCase KRetryCases[] = {
    {"AppleExtendedRetriesOnce", Graphics::AppleSilicon, false, "origin", 1, 2, "3 none"},
    {"AppleExtendedGivesUpAfterThree", Graphics::AppleSilicon, false, "origin", 3, 3,
     "5 transaction-commit-failed"},
    {"AppleMirrorRetriesOnce", Graphics::AppleSilicon, true, "mirror", 1, 2, "3 none"},
    {"IntelExtendedNeverRetries", Graphics::Intel, false, "origin", 1, 1, "5 transaction-commit-failed"},
    {"IntelMirrorRetriesOnce", Graphics::Intel, true, "mirror", 1, 2, "3 none"},
    {"IntelMirrorGivesUpAfterThree", Graphics::Intel, true, "mirror", 3, 3, "5 transaction-commit-failed"},
};

void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << c.name;
}

class Retries : public Roads, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retries, FailedCommitsAreRetriedWhereTheGraphicsAllow) {
    const RetryCase& c = GetParam();
    answerAs(c.graphics);
    if (!c.mirror) {
        dsim::SimDisplay closed = panel();
        closed.active = false;
        setDisplays({closed});
    }
    ASSERT_TRUE(dsim::update([&](dsim::World& w) { w.failCalls = {{c.failCall, c.failures}}; }));
    const PassRun r = command(true, 905, 676, true, c.mirror);
    const char* kind = c.mirror ? "managed-mirror" : "virtual-primary";
    EXPECT_NE(r.out.find(std::string("|transaction-begin|origin=t,wanted=") + kind + ","), std::string::npos)
        << r.out;
    EXPECT_EQ(outcomeOf(r), c.outcome) << r.out;
    EXPECT_EQ(int(occurrences(r.out, "|helper|transaction-retry|")), c.attempts - 1) << r.out;
    for (int attempt = 2; attempt <= c.attempts; ++attempt)
        EXPECT_NE(
            r.out.find("|transaction-retry|origin=t,attempt=" + std::to_string(attempt) + ",status=5\n"),
            std::string::npos)
            << r.out;
    EXPECT_EQ(count(configLog(), "begin "), c.attempts);
    EXPECT_TRUE(everyConfigurationEnded(configLog()));
    EXPECT_FALSE(gRevisions.busy());
}

INSTANTIATE_TEST_SUITE_P(Graphics, Retries, ::testing::ValuesIn(KRetryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A creation that fails leaves nothing behind: no display, no publication
// baseline, the fade ended, and a record that stops the enforce check from
// trying the same again.
struct CreateFailureCase {
    const char* name;
    const char* failCall;  // null: a previous helper's display still shown
    const char* error;
};

const CreateFailureCase KCreateFailures[] = {
    {"WorldRefusesTheDisplay", "createVirtual", "Failed to create virtual display\n"},
    {"WorldRefusesTheSettings", "applyVirtual", "Failed to apply display settings\n"},
    {"PreviousDisplayStillOnline", nullptr,
     "Previous virtual display still online after 3000ms; refusing an unsafe overlapping create\n"},
};

void PrintTo(const CreateFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class CreateFailures : public Roads, public ::testing::WithParamInterface<CreateFailureCase> {};

TEST_P(CreateFailures, FailedCreationIsAcknowledgedAndLeavesNothing) {
    const CreateFailureCase& c = GetParam();
    if (c.failCall) {
        ASSERT_TRUE(dsim::update([&](dsim::World& w) { w.failCalls = {{c.failCall, 1}}; }));
    } else {
        dsim::SimDisplay previous = physical(900, 1920, 1080, 3432);
        previous.vendor = dsim::KVirtualVendor;
        ASSERT_TRUE(dsim::plug(previous));
    }
    const PassRun r = command(true, 905, 676, true, true);
    EXPECT_EQ(outcomeOf(r), "5 transaction-create-failed") << r.out;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("|transaction-begin|"), std::string::npos);
    EXPECT_EQ(gHandle, nullptr);
    EXPECT_EQ(virtualsInWorld().size(), c.failCall ? 0u : 1u);
    EXPECT_TRUE(gPublicationBaseline.empty());
    EXPECT_FALSE(gPublicationRepairArmed);
    EXPECT_FALSE(gRealityDirty);
    EXPECT_FALSE(gRevisions.busy());
    // The fade went out and came back.
    const std::vector<std::string> log = configLog();
    EXPECT_EQ(count(log, "fade-reserve "), 1);
    EXPECT_EQ(count(log, "fade-release "), 1);
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& e) { return e.find(" 1->0") != std::string::npos; }),
              log.end());
    // The failure was recorded for this revision and topology: the enforce
    // check does not start the same creation again.
    ASSERT_TRUE(gReconcileState.valid);
    EXPECT_EQ(gReconcileState.revision, revision());
    EXPECT_EQ(gReconcileState.signature, VyScreen::topologySignature(VyScreen::enumerate("t")));
    const PassRun check = captured([] { enforceCheck(); });
    EXPECT_EQ(check.out, "");
}

INSTANTIATE_TEST_SUITE_P(Causes, CreateFailures, ::testing::ValuesIn(KCreateFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Roads, VirtualDisplayThatCannotBeObservedIsMadeAgain) {
    ASSERT_EQ(outcomeOf(command(true)), "3 none");
    const uint32_t first = gHandle->displayID;
    // The system drops the display behind the helper's back.
    ASSERT_TRUE(dsim::unplug(first));
    const PassRun r = command(true);
    EXPECT_EQ(outcomeOf(r), "3 none") << r.out;
    const size_t recreate = r.out.find("|helper|virtual-recreate|origin=t,generation=");
    const size_t released = r.out.find("Virtual display released\n");
    const size_t created = r.out.find("Creating virtual display\n");
    ASSERT_NE(recreate, std::string::npos) << r.out;
    EXPECT_LT(recreate, released);
    EXPECT_LT(released, created);
    EXPECT_NE(r.out.find("|helper|transaction-match|"), std::string::npos);
    const std::vector<dsim::SimDisplay> virtuals = virtualsInWorld();
    ASSERT_EQ(virtuals.size(), 1u);
    EXPECT_NE(virtuals[0].id, first);
    EXPECT_EQ(gHandle->displayID, virtuals[0].id);
}

TEST_F(Roads, TopologyThatChangesAsTheConfigurationLandsInvalidatesThePlan) {
    // The lid is closed: the virtual display becomes the main display at the
    // origin. An external display is plugged in just as that configuration
    // lands, so the desktop should now extend beside it instead.
    dsim::SimDisplay closed = panel();
    closed.active = false;
    setDisplays({closed});
    ASSERT_TRUE(dsim::update([](dsim::World& w) { w.plugOnComplete = {physical(2, 1920, 1080, 1512)}; }));
    const PassRun r = command(true, 905, 676, false, false);
    EXPECT_NE(r.out.find("|helper|transaction-begin|origin=t,wanted=virtual-primary,"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("|helper|transaction-invalidated|origin=t,plannedTarget=,liveTarget=,generation="),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("|helper|transaction-mismatch|origin=t,status=0,rollbackVerified=0,actual=2,"),
              std::string::npos);
    EXPECT_EQ(outcomeOf(r), "5 transaction-plan-invalidated");
    EXPECT_EQ(count(configLog(), "plug 2"), 1);
}

// A journal closed while its display was unplugged: what happens when the
// display comes back.
struct ReturnCase {
    const char* name;
    bool present;
    int shownMode;      // index of the mode the display shows on its return
    bool priorOffered;  // the display still offers the journal's prior mode
    bool wasMain;
    const char* trace;  // null: none
    int modeAfter;      // the mode it shows after the pass
    int32_t xAfter;
    bool pendingAfter;
};

// Display 2's modes: 0 1920x1080 (the prior mode), 1 1280x720 (the mode the
// helper authored), 2 1600x900 (the person's own choice). It returns at
// x 3000; the journal recorded it at 1512.
const ReturnCase KReturns[] = {
    {"HelpersModeGetsThePriorBack", true, 1, true, false, "journal-return-restore", 0, 1512, false},
    {"FormerMainKeepsItsNewPlace", true, 1, true, true, "journal-return-restore", 0, 3000, false},
    {"PersonsModeStays", true, 2, true, false, "journal-return-discard", 2, 3000, false},
    {"PriorModeNoLongerOffered", true, 1, false, false, nullptr, 1, 3000, false},
    {"StillAbsent", false, 1, true, false, nullptr, -1, 0, true},
};

void PrintTo(const ReturnCase& c, std::ostream* os) {
    *os << c.name;
}

class Returns : public Roads, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(Returns, ReturningDisplayIsRestoredOnlyFromTheHelpersMode) {
    const ReturnCase& c = GetParam();
    dsim::SimDisplay external = physical(2, 1920, 1080, 3000);
    external.modes = {{1920, 1080, 1.0, 60}, {1280, 720, 1.0, 60}, {1600, 900, 1.0, 60}};
    if (!c.priorOffered) external.modes[0] = {2560, 1440, 1.0, 60};
    external.mode = c.shownMode;
    if (c.present) {
        setDisplays({panel(), external});
    } else {
        setDisplays({panel()});
    }
    ManagedJournal j;
    j.identity = "physical:1552:2:2";
    j.prior = {2, 0, 1920, 1080, 1.0f, 60, true};
    j.managed = {2, 1, 1280, 720, 1.0f, 60, true};
    j.x = 1512;
    j.wasMain = c.wasMain;
    j.returnPending = true;
    gJournals = {j};

    const PassRun r = command(true, 905, 676, false, false);
    for (const char* event : {"journal-return-restore", "journal-return-discard"}) {
        const bool expected = c.trace && std::string(c.trace) == event;
        const std::string line =
            std::string("|helper|") + event + "|origin=t,target=physical:1552:2:2" +
            (std::string(event) == "journal-return-discard" ? ",stateChanged=1\n" : "\n");
        EXPECT_EQ(r.out.find(line) != std::string::npos, expected) << event << "\n" << r.out;
    }
    ASSERT_EQ(gJournals.size(), 1u);
    EXPECT_EQ(gJournals[0].returnPending, c.pendingAfter);
    if (!c.present) return;
    const dsim::SimDisplay* after = nullptr;
    const dsim::World w = dsim::read();
    for (const dsim::SimDisplay& d : w.displays)
        if (d.id == 2) after = &d;
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->mode, c.modeAfter);
    EXPECT_EQ(after->x, c.xAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, Returns, ::testing::ValuesIn(KReturns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Roads, EventPassOnTheSettledTopologyLatches) {
    ASSERT_EQ(outcomeOf(command(true)), "3 none");
    const size_t configurations = configLog().size();
    gRealityDirty = true;
    PassRun r = event();
    const uint64_t signature = VyScreen::topologySignature(VyScreen::enumerate("t"));
    EXPECT_NE(r.out.find("|helper|reconcile-event|origin=t,desired=1,905x676,hidpi=1,mirror=0\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("|helper|repair-latched|origin=t,unchanged revision and topology fingerprint=" +
                         std::to_string(signature) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ackFor(r.out, r.revision).size(), 0u) << "nothing observable changed";
    EXPECT_FALSE(gRealityDirty);
    EXPECT_FALSE(gRevisions.busy());
    EXPECT_EQ(configLog().size(), configurations);

    // A change the observation sees (a display event counted) is reported.
    ++gTopologyGeneration;
    r = event();
    EXPECT_NE(r.out.find("|helper|repair-latched|"), std::string::npos);
    EXPECT_EQ(outcomeOf(r), "3 none") << r.out;

    // A topology that moved is judged again: here it still holds.
    ASSERT_TRUE(dsim::update([](dsim::World& w) { w.displays[1].y += 64; }));
    r = event();
    EXPECT_EQ(r.out.find("|helper|repair-latched|"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("|helper|no-actuation|origin=t,outcome=converged,"), std::string::npos) << r.out;
    EXPECT_EQ(configLog().size(), configurations);
}

TEST_F(Roads, DisablingReleasesAndRecordsTheEmptyTopology) {
    ASSERT_EQ(outcomeOf(command(true)), "3 none");
    gRealityDirty = true;
    PassRun r = command(false);
    EXPECT_NE(r.out.find("Virtual display released\n"), std::string::npos) << r.out;
    const std::vector<std::string> ack = ackFor(r.out, r.revision);
    ASSERT_EQ(ack.size(), 23u) << r.out;
    EXPECT_EQ(ack[2], "0");  // no display any more
    EXPECT_EQ(ack[21], "3");
    EXPECT_TRUE(virtualsInWorld().empty());
    EXPECT_TRUE(gReconcileState.valid);
    EXPECT_EQ(gReconcileState.revision, revision());
    EXPECT_EQ(gReconcileState.signature, 0u);
    EXPECT_FALSE(gRealityDirty);
    EXPECT_FALSE(gRevisions.busy());

    // An event pass while disabled: nothing to release, no acknowledgement,
    // the same tail.
    gRealityDirty = true;
    r = event();
    EXPECT_NE(r.out.find("|helper|reconcile-event|origin=t,desired=0,"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("applied "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("|repair-latched|"), std::string::npos);
    EXPECT_EQ(gReconcileState.signature, 0u);
    EXPECT_FALSE(gRealityDirty);
    EXPECT_FALSE(gRevisions.busy());
}

// A display whose creation was cancelled before it settled: on Intel
// graphics the next pass waits for its recognition and mode first; on Apple
// silicon it goes straight to the transaction.
class UnsettledDisplay : public Roads, public ::testing::WithParamInterface<Graphics> {};

TEST_P(UnsettledDisplay, IsTakenUpAgainOnlyOnIntelGraphics) {
    const bool intel = GetParam() == Graphics::Intel;
    answerAs(GetParam());
    gDesired = {0, "t", true, 905, 676, true, true};
    gSupersededTest = [] { return gHandle != nullptr; };  // cancelled once the display exists
    ASSERT_EQ(captured([] { EXPECT_EQ(createDisplay(), CreateOutcome::Cancelled); }).err, "");
    ASSERT_NE(gHandle, nullptr);
    ASSERT_FALSE(gCreationSettled);
    const uint32_t id = gHandle->displayID;

    const PassRun r = command(true, 905, 676, true, true);
    EXPECT_EQ(outcomeOf(r), "3 none") << r.out;
    EXPECT_EQ(r.out.find("Creating virtual display"), std::string::npos);
    EXPECT_EQ(r.out.find("Waiting for virtual display to be recognized") != std::string::npos, intel)
        << r.out;
    EXPECT_EQ(gCreationSettled, intel);
    EXPECT_EQ(gHandle->displayID, id);
    EXPECT_EQ(pd::displayMirrorsDisplay(1), id);
}

INSTANTIATE_TEST_SUITE_P(Graphics, UnsettledDisplay,
                         ::testing::Values(Graphics::AppleSilicon, Graphics::Intel),
                         [](const auto& info) { return std::string(graphicsName(info.param)); });

// The enforce timer's check, on its own.
TEST_F(Roads, EnforceCheckStartsOneEventPassForUnjudgedDrift) {
    ASSERT_EQ(outcomeOf(command(true, 905, 676, false, false)), "3 none");
    const uint32_t id = gHandle->displayID;
    const int32_t placedAt = int32_t(pd::displayBounds(id).origin.x);
    ASSERT_EQ(placedAt, 3432);
    // Someone moves the virtual display to the origin, with no display event.
    ASSERT_TRUE(dsim::update([id](dsim::World& w) {
        for (dsim::SimDisplay& d : w.displays)
            if (d.id == id) d.x = d.y = 0;
    }));
    const PassRun r = captured([] { enforceCheck(); });
    const size_t drift = r.out.find("|helper|enforce-drift|origin=t,periodic live readback mismatch\n");
    const size_t pass = r.out.find("|helper|reconcile-event|");
    ASSERT_NE(drift, std::string::npos) << r.out;
    EXPECT_LT(drift, pass);
    EXPECT_NE(r.out.find("|helper|transaction-match|"), std::string::npos) << r.out;
    // Back as last reported: an event pass acknowledges only a change.
    EXPECT_EQ(r.out.find("applied "), std::string::npos) << r.out;
    EXPECT_EQ(pd::displayBounds(id).origin.x, placedAt);
    EXPECT_FALSE(gRevisions.busy());
}

struct QuietCase {
    const char* name;
    std::function<void()> arrange;  // after a converged pass
    bool dirtyAfter;
};

// Cases in which the check starts nothing; each begins converged with
// gRealityDirty set.
const QuietCase KQuietCases[] = {
    {"DisabledDesire", [] { gDesired.enabled = false; }, true},
    {"TransitionRunning", [] { ASSERT_TRUE(gRevisions.beginEvent()); }, true},
    {"DriftAlreadyJudged",
     [] {
         ASSERT_TRUE(dsim::unplug(gHandle->displayID));
         gReconcileState = {gDesired.revision, VyScreen::topologySignature(VyScreen::enumerate("t")), true};
     },
     true},
    {"HealthyWithoutPublicationRepair", [] { gPublicationRepairArmed = false; }, false},
    {"HealthyDuringPublicationRepair", [] { gPublicationRepairArmed = true; }, true},
};

void PrintTo(const QuietCase& c, std::ostream* os) {
    *os << c.name;
}

class EnforceQuiet : public Roads, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(EnforceQuiet, CheckStartsNothing) {
    ASSERT_EQ(outcomeOf(command(true, 905, 676, false, false)), "3 none");
    const size_t configurations = configLog().size();
    gRealityDirty = true;
    GetParam().arrange();
    const PassRun r = captured([] { enforceCheck(); });
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(configLog().size(), configurations);
    EXPECT_EQ(gRealityDirty, GetParam().dirtyAfter);
    if (gRevisions.busy()) gRevisions.finish();
}

INSTANTIATE_TEST_SUITE_P(Cases, EnforceQuiet, ::testing::ValuesIn(KQuietCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro::test
