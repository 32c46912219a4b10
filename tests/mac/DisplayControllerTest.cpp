// The display controller against a scripted back end: what each request and
// demand change hands over, the verdicts it records, the sequence rules, and
// how acknowledgements and a dying back end are judged.
#include "engine/mac/DisplayController.h"

#include <cmath>
#include <deque>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {
namespace {

// A back end whose answers the test sets; counts every call.
class ScriptedBackend : public SysDisplay {
public:
    bool start() override {
        ++starts;
        running = startWorks;
        return startWorks;
    }
    void stop() override {
        ++stops;
        running = false;
    }
    bool submit(const DisplayIntent& intent) override {
        // Recorded before the answer is given, so a refused intent counts as handed over too:
        // SubmitRefused expects handed to be 1.
        handed.push_back(intent);
        return submitWorks;
    }
    DisplayIntent intent() const override { return handed.empty() ? DisplayIntent{} : handed.back(); }
    DisplayStatus status() const override { return current; }
    bool isRunning() const override { return running; }
    // Each call takes one acknowledgement off the queue, oldest first. With none queued, status()
    // goes on giving the last one taken.
    bool pollStatus() override {
        if (acks.empty()) return false;
        current = acks.front();
        acks.pop_front();
        return true;
    }
    CaptureTarget virtualTarget() const override { return CaptureTarget{false, current.virtualId, L""}; }

    bool running = false;
    bool startWorks = true;
    bool submitWorks = true;
    int starts = 0;
    int stops = 0;
    std::vector<DisplayIntent> handed;
    std::deque<DisplayStatus> acks;
    DisplayStatus current;
};

// Calls with equal arguments give equal requests, which the repeat tests rely on; 905 x 676 serves
// there as the other content.
DisplayIntent request(uint64_t sequence, bool enabled, int32_t width = 1056, int32_t height = 789) {
    DisplayIntent i;
    i.sequence = sequence;
    i.origin = "tray";
    i.enabled = enabled;
    i.width = width;
    i.height = height;
    return i;
}

class Controller : public ::testing::Test {
protected:
    // The switches are read when the controller asks for a back end, not here, so a test can set
    // them in its body before the first submit. After that a change must go to the back end
    // itself. made goes up before the factory can fail, hence 1 in NoBackEndMade.
    Controller()
        : controller([this]() -> std::unique_ptr<SysDisplay> {
              ++made;
              if (!factoryWorks) return nullptr;
              auto b = std::make_unique<ScriptedBackend>();
              b->startWorks = startWorks;
              b->submitWorks = submitWorks;
              backend = b.get();
              return b;
          }) {}

    // The acknowledgement a helper sends for the current request.
    DisplayStatus ackOf(const DisplayIntent& i, int32_t outcome = 3) const {
        DisplayStatus s;
        s.revision = i.sequence;
        // The epoch is read at the time of the call, so an acknowledgement meant to match has to
        // be built after the start it answers.
        s.epoch = controller.epoch;
        s.outcome = outcome;
        s.enabled = i.enabled;
        s.width = i.enabled ? i.width : 0;
        s.height = i.enabled ? i.height : 0;
        s.hidpi = i.enabled && i.hidpi;
        s.mirror = i.enabled && i.mirror;
        s.scale = s.hidpi ? 200 : 100;
        s.virtualId = i.enabled ? 41 : 0;
        return s;
    }

    bool factoryWorks = true;
    bool startWorks = true;
    bool submitWorks = true;
    int made = 0;
    ScriptedBackend* backend = nullptr;  // owned by the controller
    DisplayController controller;
};

// The inputs run up to submitWorks; result is what submit returns, outcome to settled the recorded
// verdict, and the last three count factory calls, start calls and intents handed over.
struct DispatchCase {
    const char* name;
    DisplayDemand demand;
    bool enabled;
    bool factoryWorks, startWorks, submitWorks;
    bool result;
    int32_t outcome;
    const char* reason;
    bool settled;
    int made, starts, handed;
};

// The three failure rows each stop one step later: no back end gives made 1, starts 0, handed 0; a
// failed start 1, 1, 0; a refused submit 1, 1, 1. The two rows that end applying (outcome 2) are
// the ones not settled.
const DispatchCase KDispatchCases[] = {
    {"EnabledWithoutClientIsStored", DemandNone, true, true, true, true, true, 1, "no-client", true, 0, 0, 0},
    {"EnabledAwaitingOrientationIsStored", DemandAwaitingOrientation, true, true, true, true, true, 1,
     "awaiting-orientation", true, 0, 0, 0},
    {"DisabledWithoutBackEndConvergesAtOnce", DemandClient, false, true, true, true, true, 3,
     "already-disabled", true, 0, 0, 0},
    {"EnabledForClientStartsAndApplies", DemandClient, true, true, true, true, true, 2, "", false, 1, 1, 1},
    {"EnabledStandaloneStartsAndApplies", DemandStandalone, true, true, true, true, true, 2, "", false, 1, 1,
     1},
    {"NoBackEndMade", DemandClient, true, false, true, true, false, 5, "backend-unavailable", true, 1, 0, 0},
    {"StartFails", DemandClient, true, true, false, true, false, 5, "backend-unavailable", true, 1, 1, 0},
    {"SubmitRefused", DemandClient, true, true, true, false, false, 5, "submit-failed", true, 1, 1, 1},
};

class Dispatch : public Controller, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, RecordsTheVerdictAndHandsOverOnlyWhatIsWanted) {
    const DispatchCase& c = GetParam();
    factoryWorks = c.factoryWorks;
    startWorks = c.startWorks;
    submitWorks = c.submitWorks;
    controller.demand = c.demand;
    EXPECT_EQ(controller.submit(request(7, c.enabled)), c.result);
    const DisplayStatus& s = controller.status;
    EXPECT_EQ(s.outcome, c.outcome);
    EXPECT_EQ(s.outcomeReason, c.reason);
    EXPECT_EQ(s.settled, c.settled);
    EXPECT_EQ(s.revision, 7u);
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(backend ? backend->starts : 0, c.starts);
    ASSERT_EQ(backend ? int(backend->handed.size()) : 0, c.handed);
    if (c.handed > 0) {
        // The copy handed over carries the start count; the stored one 0.
        EXPECT_EQ(backend->handed[0].epoch, 1u);
        EXPECT_EQ(controller.intent.epoch, 0u);
        EXPECT_EQ(s.epoch, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Dispatch, ::testing::ValuesIn(KDispatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Counterpart of DisabledWithoutBackEndConvergesAtOnce: with a helper running, the disable has to
// reach it, so the outcome is 2 until it answers, and no second start is made.
TEST_F(Controller, DisabledRequestIsSentToARunningHelper) {
    controller.demand = DemandClient;
    ASSERT_TRUE(controller.submit(request(1, true)));
    ASSERT_TRUE(controller.submit(request(2, false)));
    ASSERT_EQ(backend->handed.size(), 2u);
    EXPECT_FALSE(backend->handed[1].enabled);
    EXPECT_EQ(backend->starts, 1);
    EXPECT_EQ(controller.status.outcome, 2);
}

TEST_F(Controller, SequenceRulesForRepeatsOlderAndUnnumberedRequests) {
    controller.demand = DemandClient;
    ASSERT_TRUE(controller.submit(request(5, true)));
    // The same request again while running: accepted, nothing sent.
    EXPECT_TRUE(controller.submit(request(5, true)));
    EXPECT_EQ(backend->handed.size(), 1u);
    // The same sequence with other content, and an older one: refused.
    EXPECT_FALSE(controller.submit(request(5, true, 905, 676)));
    EXPECT_FALSE(controller.submit(request(4, true)));
    // Neither refusal touched the stored request: 1056 is still the width of the first 5, not 905.
    EXPECT_EQ(controller.intent.width, 1056);
    EXPECT_EQ(backend->handed.size(), 1u);
    // Sequence 0 is always new and never raises the highest sequence.
    EXPECT_TRUE(controller.submit(request(0, true, 905, 676)));
    EXPECT_EQ(backend->handed.size(), 2u);
    EXPECT_EQ(controller.highestSequence, 5u);
    EXPECT_TRUE(controller.submit(request(6, true)));
    EXPECT_EQ(controller.highestSequence, 6u);
}

// With the back end running, sequence 5 with a new size is refused in the test above; idle,
// sequence 3 with a new size replaces the stored request, and the count of starts stays 1.
TEST_F(Controller, IdleRepeatOfTheCurrentRequestIsStoredAndActedOnOnlyWhenItChanges) {
    controller.demand = DemandClient;
    ASSERT_TRUE(controller.submit(request(3, true)));
    ASSERT_TRUE(controller.setDemand(DemandNone, "no-client"));
    ASSERT_FALSE(backend->running);
    // The same sequence while idle: taken, no start.
    EXPECT_TRUE(controller.submit(request(3, true, 905, 676)));
    EXPECT_EQ(controller.intent.width, 905);
    EXPECT_EQ(controller.status.outcome, 1);
    EXPECT_EQ(backend->starts, 1);
}

TEST_F(Controller, DemandChanges) {
    EXPECT_FALSE(controller.setDemand(DemandNone, "x"));  // the current level does nothing
    controller.demand = DemandClient;
    ASSERT_TRUE(controller.submit(request(2, true)));
    backend->acks.push_back(ackOf(controller.intent));
    controller.refresh();
    ASSERT_EQ(controller.status.outcome, 3);
    ASSERT_FALSE(controller.virtualTarget.primary);

    // Awaiting orientation with a running helper: stopped, stored.
    EXPECT_TRUE(controller.setDemand(DemandAwaitingOrientation, ""));
    EXPECT_EQ(backend->stops, 1);
    EXPECT_EQ(controller.status.outcome, 1);
    EXPECT_EQ(controller.status.outcomeReason, "awaiting-orientation");
    // With the helper stopped, the capture target goes back to the primary display, and the status
    // reports disabled although the request was an enabled one.
    EXPECT_TRUE(controller.virtualTarget.primary);
    EXPECT_FALSE(controller.status.enabled);

    // A dispatch at demand 1 leaves a running helper alone.
    backend->running = true;
    EXPECT_TRUE(controller.dispatch());
    EXPECT_EQ(backend->stops, 1);
    EXPECT_EQ(backend->handed.size(), 1u);

    // Back to a client: handed over again; release of an enabled request
    // stores it with the caller's reason.
    EXPECT_TRUE(controller.setDemand(DemandClient, ""));
    EXPECT_EQ(backend->handed.size(), 2u);
    // An empty reason is recorded as "stored".
    controller.release("");
    EXPECT_EQ(controller.status.outcome, 1);
    EXPECT_EQ(controller.status.outcomeReason, "stored");
    // For a disabled request, release records 3 with "disabled" and drops the caller's reason.
    controller.intent.enabled = false;
    controller.release("no-client");
    EXPECT_EQ(controller.status.outcome, 3);
    EXPECT_EQ(controller.status.outcomeReason, "disabled");
}

// One restart is allowed per request sequence. The first death takes starts and epoch from 1 to 2
// and the outcome back to applying; the second leaves starts at 2 and keeps the reported failure;
// sequence 10 then brings a third start.
TEST_F(Controller, HelperDeathRestartsOnceThenStaysFailedUntilANewRequest) {
    controller.demand = DemandClient;
    ASSERT_TRUE(controller.submit(request(9, true)));
    ASSERT_EQ(controller.epoch, 1u);

    // The back end reports the death of its helper.
    auto died = [&] {
        DisplayStatus dead;
        dead.revision = 9;
        // Read on each call, 1 for the first death and 2 for the second, so the report belongs to
        // the latest start.
        dead.epoch = controller.epoch;
        dead.outcome = 5;
        dead.outcomeReason = "helper-exited";
        backend->acks.push_back(dead);
        backend->running = false;
        controller.refresh();
    };
    died();
    EXPECT_EQ(backend->starts, 2);  // restarted once
    EXPECT_EQ(controller.epoch, 2u);
    EXPECT_EQ(controller.status.outcome, 2);
    died();
    EXPECT_EQ(backend->starts, 2);
    EXPECT_EQ(controller.status.outcome, 5);
    EXPECT_EQ(controller.status.outcomeReason, "helper-exited");
    controller.refresh();
    EXPECT_EQ(backend->starts, 2);

    // A new request sequence may restart again.
    ASSERT_TRUE(controller.submit(request(10, true)));
    EXPECT_EQ(backend->starts, 3);
}

TEST_F(Controller, BackEndFoundStoppedWhileApplyingFailsOnceTheRestartIsSpent) {
    controller.demand = DemandClient;
    ASSERT_TRUE(controller.submit(request(4, true)));
    backend->running = false;
    // Changed on the back end because the fixture's startWorks was copied when it was made.
    backend->startWorks = false;
    controller.refresh();  // the one restart fails to start
    EXPECT_EQ(controller.status.outcomeReason, "backend-unavailable");
    controller.status.outcome = 2;  // still applying as far as anything reported
    // With the restart spent, the stop itself becomes the verdict: "backend-exited", where the
    // failed start gave "backend-unavailable".
    controller.refresh();
    EXPECT_EQ(controller.status.outcome, 5);
    EXPECT_EQ(controller.status.outcomeReason, "backend-exited");
    EXPECT_TRUE(controller.status.settled);
}

struct AckCase {
    const char* name;
    // Runs before the submit and may alter the acknowledgement, the request or both; epoch is the
    // one the first start will get.
    void (*change)(DisplayStatus& ack, DisplayIntent& intent, uint64_t epoch);
    int32_t outcome;
    const char* reason;
};

// Stale acknowledgements (epoch 0 against 1, or revision 1 against 2) leave the request applying,
// with a reason. A current one that claims outcome 3 is still compared with the request: scale 150
// against the 100 or 200 that ackOf gives turns it into failure 5.
const AckCase KAckCases[] = {
    {"MatchingConverges", [](DisplayStatus&, DisplayIntent&, uint64_t) {}, 3, ""},
    {"PreviousEpochStaysApplying", [](DisplayStatus& a, DisplayIntent&, uint64_t e) { a.epoch = e - 1; }, 2,
     "older-ownership"},
    {"OlderRevisionStaysApplying", [](DisplayStatus& a, DisplayIntent&, uint64_t) { a.revision = 1; }, 2,
     "older-revision"},
    {"ScaleThatNoHelperGivesFails", [](DisplayStatus&, DisplayIntent& i, uint64_t) { i.scale = 150; }, 5,
     "readback-mismatch"},
    {"ScaleMismatchWithAHeldReasonIsBlocked",
     [](DisplayStatus& a, DisplayIntent& i, uint64_t) {
         i.scale = 150;
         // An answer still applying that names what holds it is judged blocked (4), not failed,
         // and held becomes the reason.
         a.outcome = 2;
         a.held = "lid-closed";
     },
     4, "lid-closed"},
    {"HelperVerdictPassesThrough",
     [](DisplayStatus& a, DisplayIntent&, uint64_t) {
         a.outcome = 6;
         a.outcomeReason = "newer-revision";
     },
     6, "newer-revision"},
};

class Acknowledgement : public Controller, public ::testing::WithParamInterface<AckCase> {};

TEST_P(Acknowledgement, IsJudgedAgainstTheRequest) {
    const AckCase& c = GetParam();
    controller.demand = DemandClient;
    DisplayIntent i = request(2, true);
    // Built from the request before change runs: a case that alters the request alone leaves the
    // acknowledgement answering the old one, which is how the scale mismatch arises.
    DisplayStatus ack = ackOf(i);
    ack.epoch = 1;  // the first start's
    c.change(ack, i, 1);
    ASSERT_TRUE(controller.submit(i));
    ASSERT_EQ(controller.epoch, 1u);
    backend->acks.push_back(ack);
    controller.refresh();
    EXPECT_EQ(controller.status.outcome, c.outcome);
    EXPECT_EQ(controller.status.outcomeReason, c.reason);
    EXPECT_EQ(controller.status.settled, c.outcome != 2);
    // The status keeps the request's own revision, also when the acknowledgement carried 1.
    EXPECT_EQ(controller.status.revision, 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Acknowledgement, ::testing::ValuesIn(KAckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Controller, LateAcknowledgementNeverUndoesASettledVerdict) {
    controller.demand = DemandClient;
    ASSERT_TRUE(controller.submit(request(2, true)));
    backend->acks.push_back(ackOf(controller.intent));
    controller.refresh();
    ASSERT_EQ(controller.status.outcome, 3);
    // Carries the current epoch, so it is its revision, 1 against 2, that marks it as late; taken
    // in, it would turn enabled to false.
    DisplayStatus late = ackOf(request(1, false));
    backend->acks.push_back(late);
    controller.refresh();
    EXPECT_EQ(controller.status.outcome, 3);
    EXPECT_TRUE(controller.status.enabled);
}

TEST_F(Controller, DestructionStopsTheBackEnd) {
    int stops = 0;
    {
        DisplayController c([&]() -> std::unique_ptr<SysDisplay> {
            struct Counting final : ScriptedBackend {
                explicit Counting(int* n) : count(n) {}
                // Inside the destructor, stops is the member inherited from ScriptedBackend, not
                // the local above. The count is copied out here because the back end is gone with
                // its controller before the test can look.
                ~Counting() override { *count = stops; }
                int* count;
            };
            return std::make_unique<Counting>(&stops);
        });
        c.demand = DemandClient;
        ASSERT_TRUE(c.submit(request(1, true)));
    }
    EXPECT_EQ(stops, 1);
}

// By plain comparison NaN differs from itself, so a status holding one would not equal its own
// copy and would look changed whenever the two are compared.
TEST(DisplayStatusEquality, RatesThatAreNotNumbersNeverMakeADifference) {
    DisplayStatus a;
    DisplayStatus b;
    a.virtualHz = b.virtualHz = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(a == b);
    b.targetHz = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(a == b);
    b.targetHz = 59.94;
    EXPECT_FALSE(a == b);
    // Evens out targetHz again, so held is the one field left to differ.
    a.targetHz = 59.94;
    a.held = "x";
    EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace Tavro
