// Creating the virtual display (stale-display wait, recognition and its
// time-outs, mode settle, the delayed reset of Intel graphics) and one
// configuration transaction: its placements, its statuses by injected
// failures, settling, rollback and cancellation, on Apple-silicon and on
// Intel answers where they differ.
#include "display-helper/DisplayTransaction.h"
#include "platform/display/Display.h"
#include "tests/display-helper/HelperWorld.h"

#include <chrono>

namespace Tavro {
namespace {

namespace pd = platform::display;
namespace dsim = platform::display::sim;
using test::answerAs;
using test::configLog;
using test::Graphics;
using test::physical;
using test::setDisplays;

// Drives creation of the virtual display and its configuration transaction against the simulated
// display world. A test sets up the physical displays, creates the virtual one and then applies a
// transaction; the order matters because the request is built from the desired state and the
// handle that creation leaves. Desired state, handle, target and mode list are globals shared with
// the helper code, so tests steer it by assigning them. Results are checked through the returned
// status and observation, the captured console text, the displays' final placement and the log of
// configuration calls. Simulated delays run at a twentieth of their length.
class Transaction : public test::HelperWorld {
protected:
    // Creates the desired display quietly; the handle's id.
    uint32_t create(uint32_t w, uint32_t h, bool hidpi, bool mirror) {
        gDesired.enabled = true;
        gDesired.width = w;
        gDesired.height = h;
        gDesired.hidpi = hidpi;
        gDesired.mirror = mirror;
        ::testing::internal::CaptureStdout();
        const CreateOutcome outcome = createDisplay();
        // Capture ends before the check, so that a failure message can include the text.
        mCreateOutput = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome, CreateOutcome::Created) << mCreateOutput;
        // 0 stands for "no handle", so a caller can assert on the id before using it.
        return gHandle ? gHandle->displayID : 0;
    }
    // The size comes from gDesired, so a test changes mode by assigning gDesired first. HiDPI is
    // passed separately and does not follow gDesired.hidpi.
    TransactionResult apply(int kind, uint32_t targetId, bool hidpi = true) {
        TransactionRequest r;
        r.width = gDesired.width;
        r.height = gDesired.height;
        r.serial = gSerialNum;
        r.targetId = targetId;
        r.kind = kind;
        // A mirror expects the same arrangement value, 3, as an extended desktop that keeps the
        // physical displays; the virtual primary alone expects 2.
        r.expectedArrangement = kind == KKindVirtualPrimary ? 2 : 3;
        r.useHidpi = hidpi;
        ::testing::internal::CaptureStdout();
        const TransactionResult result = virtualDisplayApplyTransaction(gHandle.get(), r);
        mApplyOutput = ::testing::internal::GetCapturedStdout();
        return result;
    }
    // Holds the text of the latest create() alone, as each call overwrites it; mApplyOutput does
    // the same for apply().
    std::string mCreateOutput;
    std::string mApplyOutput;
};

TEST_F(Transaction, CreationWaitsForTheIdThenTheModeAndMirrorsInOneAttempt) {
    setDisplays({physical(1, 1512, 982)});
    ASSERT_TRUE(dsim::update([](dsim::World& w) {
        w.virtuals.idDelayMs = 2000;  // 100 ms here
        w.virtuals.onlineDelayMs = 2000;
    }));
    gTargetID = 1;
    const uint32_t id = create(905, 676, true, true);
    ASSERT_NE(id, 0u);
    const std::string& out = mCreateOutput;
    EXPECT_EQ(out.find("Creating virtual display\n"), out.find("Creating virtual display"));
    // The id arrives late, so the handle still holds 0 when the wait begins and the message
    // reports the change from 0.
    const size_t assigned = out.find("Display ID assigned: " + std::to_string(id) + " (was 0)\n");
    const size_t activated = out.find("Virtual display activated (ID " + std::to_string(id) + ")\n");
    EXPECT_NE(assigned, std::string::npos) << out;
    EXPECT_NE(activated, std::string::npos) << out;
    EXPECT_LT(assigned, activated);
    EXPECT_EQ(out.find("Display ID assigned", assigned + 1), std::string::npos);  // once
    EXPECT_NE(out.find("DEBUG_EVENT:vdWaitForCreation|"), std::string::npos);
    EXPECT_TRUE(gCreationSettled);
    EXPECT_EQ(gVirtualID, id);
    // 905 points in HiDPI are 2 x 905 = 1810 pixels; the observation further down reports the mode
    // in points, 905.
    EXPECT_EQ(pd::displayPixelsWide(id), 1810u);

    const TransactionResult r = apply(KKindManagedMirror, 1);
    EXPECT_EQ(r.status, TransactionStatus::Matched) << mApplyOutput;
    EXPECT_TRUE(r.observation.mirrorEstablished);
    EXPECT_EQ(r.observation.virtualModeW, 905u);
    EXPECT_EQ(pd::displayMirrorsDisplay(1), id);
    // One begin for creation and transaction together: the mode and the mirror go into a single
    // configuration.
    EXPECT_EQ(test::count(configLog(), "begin "), 1);

    // The same state again touches nothing.
    const TransactionResult again = apply(KKindManagedMirror, 1);
    EXPECT_EQ(again.status, TransactionStatus::Matched);
    // The count is still 1, so a state that already matches is recognised before a configuration
    // is opened.
    EXPECT_EQ(test::count(configLog(), "begin "), 1);
    EXPECT_TRUE(test::everyConfigurationEnded(configLog()));
}

TEST_F(Transaction, PreviousVirtualDisplayBlocksUnlessTornDownToOneByOne) {
    dsim::SimDisplay previous = physical(900, 1920, 1080, 1512);
    // Apart from its vendor this is an ordinary physical() record; the vendor makes creation take
    // it for an earlier virtual display.
    previous.vendor = 505;
    setDisplays({physical(1, 1512, 982), previous});
    gDesired.enabled = true;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(createDisplay(), CreateOutcome::Failed);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Previous virtual display still online after 3000ms; refusing an unsafe overlapping create\n");
    // The exact match also proves that the line "Creating virtual display" was not printed: the
    // wait comes before any creation.
    EXPECT_EQ(out, "Waiting for a previous virtual display to finish tearing down...\n");
    EXPECT_EQ(gHandle, nullptr);

    // Vendor and id stay as they were and the display is still online; the 1 x 1 mode alone lets
    // creation go ahead.
    previous.modes = {{1, 1, 1.0, 60}};
    setDisplays({physical(1, 1512, 982), previous});
    EXPECT_NE(create(905, 676, true, false), 0u);
}

TEST_F(Transaction, PreviousDisplayGoingAwayIsWaitedFor) {
    ASSERT_TRUE(dsim::update([](dsim::World& w) { w.virtuals.teardownMs = 10000; }));  // 500 ms here
    create(800, 600, false, false);
    gHandle.reset();  // a 1 x 1 remnant stays; it does not block
    EXPECT_NE(create(800, 600, false, false), 0u);
    // The remnant from the reset handle is already 1 x 1 when the second creation looks, so no
    // waiting line is printed.
    EXPECT_EQ(mCreateOutput.find("Waiting for a previous"), std::string::npos);
}

TEST_F(Transaction, PreservePhysicalPlacesRightOfEverythingLevelWithTheTop) {
    // The second panel spans x from 1512 to 1512 + 1920 = 3432 and its top edge, at -200, is the
    // highest of the two.
    setDisplays({physical(1, 1512, 982), physical(2, 1920, 1080, 1512, -200)});
    const uint32_t id = create(1024, 768, false, false);
    // Making the virtual display primary first puts it at x 0, so the next transaction has a real
    // move to carry out.
    ASSERT_EQ(apply(KKindVirtualPrimary, 0, false).status, TransactionStatus::Matched);
    EXPECT_EQ(pd::displayBounds(id).origin.x, 0);
    const TransactionResult r = apply(KKindPreservePhysical, 0, false);
    EXPECT_EQ(r.status, TransactionStatus::Matched) << mApplyOutput;
    const pd::Rect b = pd::displayBounds(id);
    // 3432 is the right edge of the rightmost panel, and -200 the topmost edge of all, not that of
    // the main panel at 0.
    EXPECT_EQ(b.origin.x, 3432);
    EXPECT_EQ(b.origin.y, -200);
    EXPECT_EQ(r.observation.arrangement, 3u);

    // From a mirror back to an extended desktop: the target leaves the mirror.
    gTargetID = 1;
    ASSERT_EQ(apply(KKindManagedMirror, 1, false).status, TransactionStatus::Matched);
    EXPECT_EQ(pd::displayMirrorsDisplay(1), id);
    EXPECT_EQ(apply(KKindPreservePhysical, 0, false).status, TransactionStatus::Matched);
    // 0 means that the panel mirrors no display.
    EXPECT_EQ(pd::displayMirrorsDisplay(1), 0u);
    EXPECT_TRUE(test::everyConfigurationEnded(configLog()));
}

TEST_F(Transaction, ModeChangeOnTheExistingDisplay) {
    gModes = {{1584, 1184, false}, {1056, 789, true}};
    setDisplays({physical(1, 1512, 982)});
    const uint32_t id = create(1056, 789, true, false);
    EXPECT_EQ(pd::displayPixelsWide(id), 2112u);  // the desired mode was registered first
    // Assigning gDesired alone does not touch the display; the request that apply() builds from it
    // does.
    gDesired.width = 1584;
    gDesired.height = 1184;
    const TransactionResult r = apply(KKindPreservePhysical, 0, false);
    EXPECT_EQ(r.status, TransactionStatus::Matched) << mApplyOutput;
    EXPECT_EQ(r.observation.virtualModeW, 1584u);
    // gDesired.hidpi still holds true from create(), but the request passes false, which is how
    // 1584 x 1184 was registered.
    EXPECT_FALSE(r.observation.virtualHidpi);
}

struct StatusCase {
    const char* name;
    const char* failCall;  // world call to fail once; null for none
    int kind;
    uint32_t target;
    uint32_t width;  // desired width (1 = no such mode)
    TransactionStatus status;
    // When true, a verified rollback is required; when false, the test checks nothing about
    // rollback.
    bool rolledBack;
};

// Rollback is required for the failed complete call alone; the begin, mirror and origin calls fail
// while the configuration is still being put together. OriginCallFailed uses the virtual-primary
// kind to reach the origin call. A mirror without a target shares the status ModeUnavailable with
// a mode that does not exist.
const StatusCase KStatusCases[] = {
    {"BeginFailed", "begin", KKindManagedMirror, 1, 905, TransactionStatus::BeginFailed, false},
    {"MirrorCallFailed", "mirror", KKindManagedMirror, 1, 905, TransactionStatus::CommitFailed, false},
    {"OriginCallFailed", "origin", KKindVirtualPrimary, 0, 905, TransactionStatus::CommitFailed, false},
    {"CompleteFailedRollsBack", "complete", KKindManagedMirror, 1, 905, TransactionStatus::CommitFailed,
     true},
    {"NoSuchMode", nullptr, KKindPreservePhysical, 0, 1, TransactionStatus::ModeUnavailable, false},
    {"MirrorWithoutTarget", nullptr, KKindManagedMirror, 0, 905, TransactionStatus::ModeUnavailable, false},
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

// Derives from HelperWorld directly, so create() and apply() are not available and the test builds
// its request by hand.
class TransactionStatuses : public test::HelperWorld, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(TransactionStatuses, FailureGivesItsStatusAndEndsTheConfiguration) {
    const StatusCase& c = GetParam();
    setDisplays({physical(1, 1512, 982)});
    gDesired = {0, "t", true, 905, 676, true, true};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(createDisplay(), CreateOutcome::Created);
    const uint32_t id = gHandle->displayID;
    if (c.failCall) {
        // Injected after creation, so that creation cannot use up the single failure.
        ASSERT_TRUE(dsim::update([&](dsim::World& w) { w.failCalls = {{c.failCall, 1}}; }));
    }
    // The case's width goes into the request and not into gDesired: the display is created at a
    // valid 905 x 676, and just the transaction asks for a width of 1.
    TransactionRequest r{c.width, 676, gSerialNum, c.target, c.kind, c.kind == KKindVirtualPrimary ? 2u : 3u,
                         true};
    const TransactionResult result = virtualDisplayApplyTransaction(gHandle.get(), r);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.status, c.status) << out;
    // The observation is filled in even when the transaction fails.
    EXPECT_EQ(result.observation.virtualId, id);
    EXPECT_NE(std::string(transactionReason(c.status)), "");
    if (c.rolledBack) {
        EXPECT_TRUE(result.rollbackVerified);
        EXPECT_NE(out.find("[transaction] rollback verified"), std::string::npos);
    }
    // Nothing moved: the virtual display stays where creation put it.
    EXPECT_EQ(pd::displayMirrorsDisplay(1), 0u);
    // Creation puts the display at the right edge of the one panel, which is 1512 wide.
    EXPECT_EQ(pd::displayBounds(id).origin.x, 1512);
    EXPECT_TRUE(test::everyConfigurationEnded(configLog()));
}

INSTANTIATE_TEST_SUITE_P(Statuses, TransactionStatuses, ::testing::ValuesIn(KStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transaction, ObserveFailureAndReasonTexts) {
    // A bare wrapper stands in for gHandle: neither id 4444 nor serial 0x9999 belongs to a display
    // in this world, so there is nothing to observe and the observed id stays 0.
    VirtualDisplayWrapper missing;
    missing.displayID = 4444;
    const TransactionResult r = virtualDisplayApplyTransaction(&missing, {905, 676, 0x9999, 0, 3, 3, true});
    EXPECT_EQ(r.status, TransactionStatus::ObserveFailed);
    EXPECT_EQ(r.observation.virtualId, 0u);
    EXPECT_STREQ(transactionReason(TransactionStatus::ObserveFailed), "transaction-observe-failed");
    EXPECT_STREQ(transactionReason(TransactionStatus::ModeUnavailable), "transaction-mode-unavailable");
    EXPECT_STREQ(transactionReason(TransactionStatus::BeginFailed), "transaction-begin-failed");
    EXPECT_STREQ(transactionReason(TransactionStatus::CommitFailed), "transaction-commit-failed");
    EXPECT_STREQ(transactionReason(TransactionStatus::SettleFailed), "transaction-settle-failed");
    EXPECT_STREQ(transactionReason(TransactionStatus::Matched), "");
}

TEST_F(Transaction, TargetThatKeepsLeavingTheMirrorFailsToSettleAndRollsBack) {
    // The system keeps dropping the target from the mirror set.
    dsim::SimDisplay target = physical(1, 1512, 982);
    target.refusesMirror = true;
    setDisplays({target});
    gTargetID = 1;
    const uint32_t id = create(905, 676, true, true);
    const TransactionResult r = apply(KKindManagedMirror, 1);
    // No call is made to fail here, so the commit succeeds and the mismatch shows up afterwards,
    // while settling. That is why the status is not CommitFailed.
    EXPECT_EQ(r.status, TransactionStatus::SettleFailed) << mApplyOutput;
    EXPECT_NE(mApplyOutput.find("DEBUG_EVENT:vdTransactionMismatch|"), std::string::npos);
    EXPECT_NE(mApplyOutput.find("[transaction] rollback "), std::string::npos);
    EXPECT_TRUE(r.rollbackVerified);  // back to standalone, as before
    EXPECT_EQ(pd::displayMirrorsDisplay(1), 0u);
    // The rollback must not leave the virtual display at the main position, x 0.
    EXPECT_NE(pd::displayBounds(id).origin.x, 0);
    EXPECT_TRUE(test::everyConfigurationEnded(configLog()));
}

// Creation on both kinds of Mac: Intel graphics reset a new display's mode
// once, a while after creation, so creation waits 2.5 s from its start when
// it extends in HiDPI or mirrors in portrait taller than half the target
// panel (900 pixels here); that portrait mirror is also configured without
// HiDPI.
struct CreationCase {
    const char* name;
    Graphics graphics;
    uint32_t width;
    uint32_t height;
    bool hidpi;
    bool mirror;
    // Whether creation waits for the delayed reset and leaves a trace line saying so.
    bool delayedReset;
    // What transactionUseHidpi() answers, which can differ from the desired hidpi.
    bool transactionHidpi;
};

// Half of the 900-pixel panel is 450. The portrait 768 x 1024 is taller than that, so on Intel it
// waits and is configured without HiDPI; 300 x 400 stays below and does neither. Extending in
// HiDPI on Intel waits too but keeps HiDPI in the transaction. Apple silicon waits in neither of
// its cases.
const CreationCase KCreationCases[] = {
    {"AppleExtendedHiDpi", Graphics::AppleSilicon, 905, 676, true, false, false, true},
    {"ApplePortraitMirror", Graphics::AppleSilicon, 768, 1024, true, true, false, true},
    {"IntelExtendedHiDpi", Graphics::Intel, 905, 676, true, false, true, true},
    {"IntelExtendedLoDpi", Graphics::Intel, 905, 676, false, false, false, false},
    {"IntelLandscapeMirror", Graphics::Intel, 905, 676, true, true, false, true},
    {"IntelTallPortraitMirror", Graphics::Intel, 768, 1024, true, true, true, false},
    {"IntelShortPortraitMirror", Graphics::Intel, 300, 400, true, true, false, true},
};

void PrintTo(const CreationCase& c, std::ostream* os) {
    *os << c.name;
}

class Creation : public Transaction, public ::testing::WithParamInterface<CreationCase> {};

TEST_P(Creation, DelayedResetAndTransactionDensityFollowTheGraphics) {
    const CreationCase& c = GetParam();
    // Set before create(), because creation itself behaves differently on the two kinds of
    // graphics.
    answerAs(c.graphics);
    dsim::SimDisplay panel = physical(1, 1440, 900);
    panel.builtin = true;
    setDisplays({panel});
    gTargetID = c.mirror ? 1 : 0;
    // The pixel height that the portrait rule halves; it matches the panel's 900 rows.
    gTargetPixelH = 900;
    // Revision and origin are given values because the trace line searched for below contains
    // both.
    gDesired.revision = 7;
    gDesired.origin = "t";
    ASSERT_NE(create(c.width, c.height, c.hidpi, c.mirror), 0u);
    // Measured from gCreatedAt, the start that the wait counts from, so time spent on recognition
    // is part of the 2.5 s and not added to it.
    const auto since = std::chrono::steady_clock::now() - gCreatedAt;
    const bool traced =
        mCreateOutput.find("|7|helper|await-delayed-reset|origin=t,ms=2500\n") != std::string::npos;
    EXPECT_EQ(traced, c.delayedReset) << mCreateOutput;
    if (c.delayedReset) {
        // At a twentieth of real time this is 125 ms. Only a lower bound is checked, since a busy
        // machine may take longer.
        EXPECT_GE(since, platform::world::scaled(std::chrono::milliseconds(2500)));
    }
    EXPECT_TRUE(gCreationSettled);
    EXPECT_EQ(transactionUseHidpi(gDesired), c.transactionHidpi);
}

INSTANTIATE_TEST_SUITE_P(Graphics, Creation, ::testing::ValuesIn(KCreationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A display registered without the desired density: Apple silicon waits for
// a density that never comes and says so; Intel graphics ignore the density.
TEST_F(Transaction, ModeSettleWaitsForTheDensityOnlyOnAppleSilicon) {
    for (const Graphics g : {Graphics::AppleSilicon, Graphics::Intel}) {
        answerAs(g);
        // The one listed mode has the desired size without HiDPI, while gDesired below asks for
        // HiDPI.
        gModes = {{1024, 768, false}};
        gDesired = {0, "t", true, 1024, 768, true, true};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Created on both: a mode that does not settle is reported and does not fail the creation.
        EXPECT_EQ(createDisplay(), CreateOutcome::Created);
        ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, g == Graphics::Intel ? "" : "Virtual display mode did not settle before transaction\n")
            << test::graphicsName(g);
        EXPECT_TRUE(gCreationSettled);
        // Releases this round's display before the next kind of graphics creates its own.
        gHandle.reset();
    }
}

// Recognition that times out is not fatal: creation goes on to the mode
// settle, which fails in its turn when the display never shows.
struct RecognitionCase {
    const char* name;
    int64_t idDelayMs;
    int64_t onlineDelayMs;
    const char* errors;
};

// Each delay of 200000 ms outlasts the wait it is aimed at. Without an id, one message appears and
// the mode settle does not complain. When the display is not listed, its id 1000 is known, the
// message lists display 1 as the sole one online, and the mode settle then fails as well. The
// texts are compared whole, so their order counts too.
const RecognitionCase KRecognitionCases[] = {
    {"IdNeverTold", 200000, 0, "Timeout waiting for display ID to be assigned\n"},
    {"NeverListed", 0, 200000,
     "Timeout waiting for display to be recognized (ID 1000)\nOnline displays: 1 \n"
     "Virtual display mode did not settle before transaction\n"},
};

void PrintTo(const RecognitionCase& c, std::ostream* os) {
    *os << c.name;
}

class Recognition : public Transaction, public ::testing::WithParamInterface<RecognitionCase> {};

TEST_P(Recognition, TimeOutsAreReportedAndCreationGoesOn) {
    const RecognitionCase& c = GetParam();
    setDisplays({physical(1, 1512, 982)});
    ASSERT_TRUE(dsim::update([&](dsim::World& w) {
        w.virtuals.idDelayMs = c.idDelayMs;  // 10 s here
        w.virtuals.onlineDelayMs = c.onlineDelayMs;
    }));
    gDesired = {0, "t", true, 905, 676, true, false};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(createDisplay(), CreateOutcome::Created);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.errors);
    EXPECT_EQ(out.find("Virtual display activated"), std::string::npos) << out;
    // True although the mode may not have settled: the flag says that creation's waiting is over,
    // not that it went well.
    EXPECT_TRUE(gCreationSettled);
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, Recognition, ::testing::ValuesIn(KRecognitionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A portrait mirror configured without HiDPI pins the target to its panel
// mode on Intel graphics, in the same configuration; a failed pin fails the
// attempt like any other configuration call.
TEST_F(Transaction, IntelPinsTheMirrorTargetToItsPanelMode) {
    struct Row {
        Graphics graphics;
        int modeFailures;  // the virtual display's mode call fails first (ignored), then the pin
        TransactionStatus status;
        bool pinned;
    };
    // Two failures are needed to reach the pin: the first is used up by the virtual display's own
    // mode call, whose failure is ignored, and the second hits the pin. A single failure would
    // leave the transaction to succeed.
    const Row KRows[] = {
        {Graphics::AppleSilicon, 0, TransactionStatus::Matched, false},
        {Graphics::Intel, 0, TransactionStatus::Matched, true},
        {Graphics::Intel, 2, TransactionStatus::CommitFailed, false},
    };
    for (const Row& row : KRows) {
        answerAs(row.graphics);
        dsim::SimDisplay panel = physical(1, 1440, 900);
        // The panel starts in mode 1, 1024 x 768, so that a pin to 1440 x 900 shows as a change to
        // index 0. The scaled 2880 x 1800 entry is there to be passed over.
        panel.modes = {{1440, 900, 1.0, 60}, {1024, 768, 1.0, 60}, {2880, 1800, 2.0, 60}};
        panel.mode = 1;
        setDisplays({panel});
        gTargetID = 1;
        create(768, 1024, true, true);
        if (row.modeFailures) {
            // Set after create(), so that both failures are left for the transaction.
            ASSERT_TRUE(dsim::update([&](dsim::World& w) { w.failCalls = {{"mode", row.modeFailures}}; }));
        }
        // HiDPI is off by hand on both kinds of graphics, so the graphics alone decide whether the
        // target is pinned.
        const TransactionResult r = apply(KKindManagedMirror, 1, false);
        const std::string what = test::graphicsName(row.graphics) + std::string(" ") +
                                 std::to_string(row.modeFailures) + "\n" + mApplyOutput;
        EXPECT_EQ(r.status, row.status) << what;
        EXPECT_EQ(mApplyOutput.find("[transaction] mirror slave pinned to 1440x900\n") != std::string::npos,
                  row.pinned)
            << what;
        // After the failed pin the index is still 1, so the panel keeps the mode it had.
        EXPECT_EQ(dsim::read().displays[0].mode, row.pinned ? 0 : 1) << what;
        EXPECT_TRUE(test::everyConfigurationEnded(configLog()));
        gHandle.reset();
    }
}

// When the mode does not take, the settle re-applies it while the relation
// holds; Intel graphics do so only for a mirror, and an extended display
// keeps the wrong size until the settle gives up and rolls back.
TEST_F(Transaction, SettleReappliesTheModeExceptForAnIntelExtendedDisplay) {
    for (const Graphics g : {Graphics::AppleSilicon, Graphics::Intel}) {
        answerAs(g);
        gModes = {{1584, 1184, false}, {1056, 789, true}};
        setDisplays({physical(1, 1512, 982)});
        // Starts at 1056 x 789 in HiDPI, which is 2112 pixels wide; a successful change to 1584 x
        // 1184 without HiDPI makes it 1584.
        const uint32_t id = create(1056, 789, true, false);
        gDesired.width = 1584;
        gDesired.height = 1184;
        // The transaction's mode call and the post-unmirror re-apply both fail.
        ASSERT_TRUE(dsim::update([](dsim::World& w) { w.failCalls = {{"mode", 2}}; }));
        ::testing::internal::CaptureStderr();
        const TransactionResult r = apply(KKindPreservePhysical, 0, false);
        ::testing::internal::GetCapturedStderr();
        const std::string what = std::string(test::graphicsName(g)) + "\n" + mApplyOutput;
        // The re-apply is attempted on both kinds of graphics, and it uses up the second injected
        // failure.
        EXPECT_NE(mApplyOutput.find("[transaction] applying post-unmirror mode under fade\n"),
                  std::string::npos)
            << what;
        if (g == Graphics::Intel) {
            EXPECT_EQ(r.status, TransactionStatus::SettleFailed) << what;
            EXPECT_NE(mApplyOutput.find("DEBUG_EVENT:vdTransactionMismatch|"), std::string::npos);
            // Nothing applies the mode a third time here, so the width is still that of the old
            // mode.
            EXPECT_EQ(pd::displayPixelsWide(id), 2112u);
        } else {
            EXPECT_EQ(r.status, TransactionStatus::Matched) << what;
            // Both failures are spent by now, so the settle's own re-apply, the third mode call,
            // succeeds.
            EXPECT_EQ(pd::displayPixelsWide(id), 1584u);
        }
        EXPECT_TRUE(test::everyConfigurationEnded(configLog()));
        gHandle.reset();
    }
}

TEST_F(Transaction, SupersededOrShuttingDownCancels) {
    setDisplays({physical(1, 1512, 982)});
    create(905, 676, true, true);
    // Answers true from the first question, so the transaction is given up before it begins a
    // configuration.
    gSupersededTest = [] { return true; };
    EXPECT_EQ(apply(KKindManagedMirror, 1).status, TransactionStatus::Cancelled);
    // Cleared so that the next cancellation can come from the shutdown flag alone.
    gSupersededTest = nullptr;
    gShuttingDown = true;
    EXPECT_EQ(apply(KKindManagedMirror, 1).status, TransactionStatus::Cancelled);
    // Without this the null check below would say nothing about creation, as the handle from the
    // first create() would still be set.
    gHandle.reset();
    EXPECT_EQ(createDisplay(), CreateOutcome::Cancelled);
    EXPECT_EQ(gHandle, nullptr);
    // The count spans both cancelled transactions, so neither opened a configuration that would
    // have to be ended.
    EXPECT_EQ(test::count(configLog(), "begin "), 0);
}

}  // namespace
}  // namespace Tavro
