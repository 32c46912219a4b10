// Rate control: the smoothed size and the budget window after each update.

#include "engine/frame/RateControl.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace Tavro {
namespace {

struct Step {
    uint64_t bytes;
    int64_t smoothed;
    int64_t budget;
};

struct RateCase {
    const char* name;
    int64_t startBudget;
    int64_t startSmoothed;
    std::vector<Step> steps;
};

const RateCase KCases[] = {
    // The initial 32,768 lies above the cap 20,000 and is pulled down to it;
    // then a smaller update falls by an eighth of the difference.
    {"FirstThenSmaller", 32768, 0, {{10000, 10000, 20000}, {2000, 9000, 18000}}},
    // A larger update raises the smoothed size at once; the budget below it follows.
    {"RiseAtOnce", 32768, 0, {{10000, 10000, 20000}, {50000, 50000, 50000}}},
    // Inside the window [smoothed, 2 * smoothed] the budget does not move.
    {"StaysInWindow", 32768, 0, {{20000, 20000, 32768}, {18000, 19750, 32768}}},
    // Above 4 MiB the smoothed size lifts a budget below it to itself...
    {"HugeLiftsBudget", 32768, 0, {{5000000, 5000000, 5000000}}},
    // ...and a budget not below it is cut to 4 MiB.
    {"HugeCapsBudget", 6000000, 0, {{5000000, 5000000, 4194304}}},
    // 2 * smoothed exactly 4 MiB takes the 4 MiB cap.
    {"CapBoundary", 8000000, 0, {{2097152, 2097152, 4194304}}},
    // Zero changes nothing.
    {"ZeroIgnored", 32768, 0, {{0, 0, 32768}, {10000, 10000, 20000}, {0, 10000, 20000}}},
    // The fall truncates toward zero: 10 + (3 - 10) / 8 = 10 + 0.
    {"FallTruncates", 32768, 10, {{3, 10, 20}}},
    // Sizes beyond the signed range are pinned, never wrap negative.
    {"BeyondSignedRange",
     32768,
     0,
     {{std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::max()}}},
};

class RateControlSteps : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateControlSteps, FollowsSmoothedSizeAndWindow) {
    const RateCase& c = GetParam();
    RateControl rc;
    rc.budget = c.startBudget;
    rc.smoothed = c.startSmoothed;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        rc.observeFrame(c.steps[i].bytes);
        EXPECT_EQ(rc.smoothed, c.steps[i].smoothed) << "step " << i;
        EXPECT_EQ(rc.budget, c.steps[i].budget) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RateControlSteps, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RateControl, StartsWithSessionDefaults) {
    RateControl rc;
    EXPECT_EQ(rc.budget, 32768);
    EXPECT_EQ(rc.smoothed, 0);
}

// After any update the budget lies in
// [min(smoothed, 4 MiB), max(smoothed, min(2 * smoothed, 4 MiB))].
TEST(RateControl, BudgetStaysInWindowOverLongRuns) {
    RateControl rc;
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const uint64_t bytes = (x % 5 == 0) ? x % 9000000 : x % 200000;
        rc.observeFrame(bytes);
        if (bytes == 0) continue;
        const int64_t cap = std::min<int64_t>(2 * rc.smoothed, 4194304);
        ASSERT_GE(rc.budget, std::min<int64_t>(rc.smoothed, 4194304)) << "update " << i;
        ASSERT_LE(rc.budget, std::max(rc.smoothed, cap)) << "update " << i;
    }
}

}  // namespace
}  // namespace Tavro
