// The send budget: how queueing delay moves the byte budget, the decision to
// write, and the session's wait under back-pressure.
#include "engine/input/Input.h"
#include "engine/protocol/RfbProtocol.h"
#include "engine/protocol/SendBudget.h"
#include "tests/support/MemoryLink.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Tavro {
namespace {

// The threshold is read once per process: this file runs with 50 ms.
const bool gThresholdSet = [] {
    setenv("VY_QUEUE_US", "50000", 1);
    return true;
}();

constexpr int64_t KMs = 1000;  // microseconds

ILink::Congestion sample(int64_t rttUs, int64_t queueDelayUs = -1, int64_t inFlight = 0,
                         int64_t sampleId = 0) {
    ILink::Congestion c;
    c.rttUs = rttUs;
    c.queueDelayUs = queueDelayUs;
    c.outstandingBytes = inFlight;
    c.queuedBytes = inFlight;
    c.sampleId = sampleId;
    return c;
}

// Runs passes with the given queue delays, one every passUs (the session
// loop's short step unless told); returns the budget after each.
std::vector<int64_t> run(SendBudget& budget, RateControl& rate, const std::vector<int64_t>& delaysUs,
                         int64_t inFlight = 0, int64_t passUs = SendBudget::KPassUs) {
    std::vector<int64_t> after;
    int64_t now = budget.lastPassUs != 0 ? budget.lastPassUs + passUs : 1'000'000;
    for (const int64_t delay : delaysUs) {
        budget.adjust(sample(30 * KMs, delay, inFlight), rate, now);
        after.push_back(rate.budget);
        now += passUs;
    }
    return after;
}

TEST(SendBudgetThreshold, ComesFromTheEnvironmentOnceAndStays) {
    EXPECT_EQ(SendBudget::queueThresholdUs(), 50000);
    setenv("VY_QUEUE_US", "90000", 1);
    EXPECT_EQ(SendBudget::queueThresholdUs(), 50000);
    EXPECT_EQ(SendBudget().thresholdUs(), 50000);
    EXPECT_EQ(SendBudget::parseQueueThreshold(nullptr), 20000);
    EXPECT_EQ(SendBudget::parseQueueThreshold("1234"), 1234);

    // 40 ms is under the 50 ms threshold: no cut.
    SendBudget budget;
    RateControl rate;
    rate.budget = 800'000;
    EXPECT_EQ(run(budget, rate, {40 * KMs}), (std::vector<int64_t>{800'000}));
    EXPECT_EQ(run(budget, rate, {50 * KMs}), (std::vector<int64_t>{700'000}));
}

TEST(SendBudgetAdjust, SteadyDelayAboveThresholdCutsOnce) {
    SendBudget budget(20'000);
    RateControl rate;
    rate.budget = 800'000;
    EXPECT_EQ(run(budget, rate, {25 * KMs, 25 * KMs, 25 * KMs, 25 * KMs}),
              (std::vector<int64_t>{700'000, 700'000, 700'000, 700'000}));
    EXPECT_TRUE(budget.congested);
}

TEST(SendBudgetAdjust, DeepDelayCutsAtOnceThenEveryEighthPass) {
    SendBudget budget(20'000);
    RateControl rate;
    rate.budget = 4'000'000;
    const std::vector<int64_t> after = run(budget, rate, std::vector<int64_t>(17, 150 * KMs));
    std::vector<size_t> cuts;
    int64_t previous = 4'000'000;
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] < previous) cuts.push_back(i + 1);
        previous = after[i];
    }
    EXPECT_EQ(cuts, (std::vector<size_t>{1, 9, 17}));
}

// A busy machine wakes the session late: a pass that comes several short
// steps late counts for each of them, so the cuts and the growth keep the
// timing of the short step.
TEST(SendBudgetAdjust, LatePassesCountForTheStepsTheyWaited) {
    SendBudget deep(20'000);
    RateControl rate;
    rate.budget = 4'000'000;
    // Deep delay, passes eight steps apart: a cut at once, then one a pass.
    EXPECT_EQ(run(deep, rate, std::vector<int64_t>(4, 150 * KMs), 0, 8 * SendBudget::KPassUs),
              (std::vector<int64_t>{3'500'000, 3'062'500, 2'679'688, 2'344'727}));
    // Twelve steps apart: one and a half cuts a pass, the half carried.
    SendBudget later(20'000);
    rate.budget = 4'000'000;
    EXPECT_EQ(run(later, rate, std::vector<int64_t>(3, 150 * KMs), 0, 12 * SendBudget::KPassUs),
              (std::vector<int64_t>{3'500'000, 3'062'500, 2'344'727}));
    EXPECT_EQ(later.cuts, 4u);

    // A clear, busy path, one pass three steps late: three growth steps.
    SendBudget clear(20'000);
    rate.budget = 800'000;
    run(clear, rate, {5 * KMs}, 800'000);  // first pass: one step
    ASSERT_EQ(rate.budget, 900'000);
    EXPECT_EQ(run(clear, rate, {5 * KMs}, 1'500'000, 3 * SendBudget::KPassUs),
              (std::vector<int64_t>{1'281'444}));
    // Growth stops where the bytes in flight no longer keep the path busy.
    EXPECT_EQ(run(clear, rate, {5 * KMs}, 1'100'000, 3 * SendBudget::KPassUs),
              (std::vector<int64_t>{1'621'827}));

    // However long the wait, a pass counts for at most its cap.
    SendBudget stalled(20'000);
    rate.budget = 4'000'000;
    run(stalled, rate, {150 * KMs});
    run(stalled, rate, {150 * KMs}, 0, 60'000 * KMs);
    EXPECT_EQ(stalled.cuts, 1u + SendBudget::KMaxPassesPerSample / SendBudget::KCongestedCutPasses);
}

TEST(SendBudgetAdjust, MildDelayHoldsThenClearPathGrowsWhileBusy) {
    SendBudget budget(20'000);
    RateControl rate;
    rate.budget = 800'000;
    run(budget, rate, {25 * KMs});  // congested: 700,000
    ASSERT_EQ(rate.budget, 700'000);
    EXPECT_EQ(run(budget, rate, {15 * KMs, 15 * KMs}, 700'000), (std::vector<int64_t>{700'000, 700'000}));
    // Clear: grows by an eighth only while three quarters of it are in flight.
    EXPECT_EQ(run(budget, rate, {5 * KMs}, 500'000), (std::vector<int64_t>{700'000}));
    EXPECT_FALSE(budget.congested);
    EXPECT_EQ(run(budget, rate, {5 * KMs, 5 * KMs}, 700'000), (std::vector<int64_t>{787'500, 885'937}));
    // Not congested any more: a mild delay now grows too.
    EXPECT_EQ(run(budget, rate, {15 * KMs}, 885'937), (std::vector<int64_t>{996'679}));
}

TEST(SendBudgetAdjust, RttAboveTheLearnedMinimumIsTheDelay) {
    SendBudget budget(20'000);
    RateControl rate;
    rate.budget = 800'000;
    budget.adjust(sample(10 * KMs), rate, 0);  // learns 10 ms
    EXPECT_EQ(budget.minRttUs, 10 * KMs);
    budget.adjust(sample(35 * KMs), rate, 1000);  // 25 ms above it: cut
    EXPECT_EQ(rate.budget, 700'000);
    // A minimum older than 10 s is learned again: 35 ms becomes the base.
    budget.adjust(sample(35 * KMs), rate, 10'000'002);
    EXPECT_EQ(budget.minRttUs, 35 * KMs);
    EXPECT_FALSE(budget.congested);
}

TEST(SendBudgetAdjust, NoRttOrARepeatedSampleOnlyClamps) {
    SendBudget budget(20'000);
    RateControl rate;
    rate.budget = 10;                                  // below the floor
    budget.adjust(sample(0, -1, 1'000'000), rate, 0);  // a USB link: no RTT
    EXPECT_EQ(rate.budget, 32'768);
    EXPECT_FALSE(budget.congested);

    rate.budget = 800'000;
    budget.adjust(sample(30 * KMs, 150 * KMs, 0, 7), rate, 0);
    EXPECT_EQ(rate.budget, 700'000);
    budget.adjust(sample(30 * KMs, 150 * KMs, 0, 7), rate, 100);
    budget.adjust(sample(30 * KMs, 150 * KMs, 0, 7), rate, 200);
    EXPECT_EQ(rate.budget, 700'000);
    EXPECT_EQ(budget.congestedPasses, 0u) << "an unchanged sample is not a pass";
    EXPECT_EQ(budget.lastSampleNumber, 7);
}

struct ClampCase {
    const char* name;
    int64_t smoothed;
    int64_t budget;
    int64_t want;
};

const ClampCase KClampCases[] = {
    {"NoSizesFloor", 0, 1, 32'768},
    {"NoSizesCeiling", 0, 9'000'000, 4'194'304},
    {"NoSizesInside", 0, 100'000, 100'000},
    {"SizedFloor", 100'000, 50'000, 100'000},
    {"SizedCeiling", 100'000, 500'000, 200'000},
    {"SizedInside", 100'000, 150'000, 150'000},
    {"LargeSizesCapAt4MiB", 3'000'000, 9'000'000, 4'194'304},
};

class BudgetClamp : public ::testing::TestWithParam<ClampCase> {};

TEST_P(BudgetClamp, KeepsTheBudgetInTheWindowOfTheUpdateSize) {
    const ClampCase& c = GetParam();
    EXPECT_EQ(SendBudget::clamp(c.budget, c.smoothed), c.want);
    SendBudget budget(20'000);
    RateControl rate;
    rate.smoothed = c.smoothed;
    rate.budget = c.budget;
    budget.adjust(sample(0), rate, 0);
    EXPECT_EQ(rate.budget, c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, BudgetClamp, ::testing::ValuesIn(KClampCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct AllowCase {
    const char* name;
    uint32_t framesInFlight;
    int64_t bytesInFlight;
    bool allows;
};

const AllowCase KAllowCases[] = {
    {"Idle", 0, 0, true},
    {"AtTheBudget", 2, 32'768, true},
    {"OverTheBudget", 0, 32'769, false},
    {"ThreeFramesInFlight", 3, 0, false},
};

class BudgetDecision : public ::testing::TestWithParam<AllowCase> {};

TEST_P(BudgetDecision, WritesOnlyWhenFramesAndBytesFit) {
    const AllowCase& c = GetParam();
    ILink::Congestion s;
    s.queuedUnits = c.framesInFlight;
    s.outstandingBytes = c.bytesInFlight;
    EXPECT_EQ(SendBudget::allows(s, 32'768), c.allows);
}

INSTANTIATE_TEST_SUITE_P(Cases, BudgetDecision, ::testing::ValuesIn(KAllowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionPacing, WaitsForRoomUnderBackPressureThenAllows) {
    auto* link = new MemoryLink;
    RfbProtocol session(link, nullptr, nullptr, nullptr);
    ASSERT_EQ(session.rateControl.budget, 32'768);
    EXPECT_TRUE(session.sendBudgetAllows());
    EXPECT_EQ(link->waitForBytesWrittenCalls(), 0);

    // 100 KB queued, draining 10 KB per wait: the session waits on the link
    // (5 ms at most per pass) instead of writing.
    link->setQueuedBytes(100'000);
    link->setDrainPerWait(10'000);
    EXPECT_FALSE(session.sendBudgetAllows());
    EXPECT_GT(link->waitForBytesWrittenCalls(), 0);
    int passes = 1;
    while (!session.sendBudgetAllows() && passes < 100)
        ++passes;
    EXPECT_LT(passes, 100);
    EXPECT_LE(session.lastCongestion.outstandingBytes, 32'768);
}

TEST(SessionPacing, UpdateSizesMoveTheWindow) {
    RfbProtocol session(new MemoryLink, nullptr, nullptr, nullptr);
    for (int i = 0; i < 4; ++i)
        session.rateControl.observeFrame(100'000);
    session.rateControl.budget = 1'000'000;
    session.sendBudgetAllows();
    EXPECT_EQ(session.rateControl.budget, 200'000);
    session.rateControl.budget = 1;
    session.sendBudgetAllows();
    EXPECT_EQ(session.rateControl.budget, 100'000);
}

}  // namespace
}  // namespace Tavro
