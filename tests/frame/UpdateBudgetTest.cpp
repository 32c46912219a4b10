// Update budget: the limit keeps the largest rectangles, sorted, and hands the
// rest back; checked on fixed cases and against a sort-based oracle.

#include "engine/frame/UpdateBudget.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <tuple>
#include <vector>

namespace Tavro {
namespace {

Rect square(int side, int at = 0) {
    return Rect{at, at, at + side, at + side};
}

std::vector<int64_t> areasOf(const std::vector<Rect>& rects) {
    std::vector<int64_t> a;
    for (const Rect& r : rects)
        a.push_back(r.area());
    return a;
}

bool sameMultiset(std::vector<Rect> a, std::vector<Rect> b) {
    auto key = [](const Rect& r) { return std::tuple(r.top, r.left, r.bottom, r.right); };
    auto less = [&](const Rect& x, const Rect& y) { return key(x) < key(y); };
    std::sort(a.begin(), a.end(), less);
    std::sort(b.begin(), b.end(), less);
    return a == b;
}

TEST(UpdateBudget, At151MovesOneSmallestAndSortsTheRest) {
    std::vector<Rect> rects;
    for (int i = 0; i < 151; ++i)
        rects.push_back(square(1 + (i * 37) % 151, i));  // sides 1..151, shuffled
    const std::vector<Rect> original = rects;
    std::vector<Rect> rest{square(5)};  // stale content is cleared
    UpdateBudget::apply(rects, 150, rest);
    ASSERT_EQ(rects.size(), 150u);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].area(), 1);
    const std::vector<int64_t> areas = areasOf(rects);
    EXPECT_TRUE(std::is_sorted(areas.rbegin(), areas.rend()));
    EXPECT_EQ(areas.front(), 151 * 151);
    std::vector<Rect> all = rects;
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_TRUE(sameMultiset(all, original));
}

TEST(UpdateBudget, AtOrBelowLimitLeavesListAndEmptiesRest) {
    for (size_t n : {size_t(0), size_t(1), size_t(149), size_t(150)}) {
        std::vector<Rect> rects;
        for (size_t i = 0; i < n; ++i)
            rects.push_back(square(int(1 + i % 7), int(i)));
        const std::vector<Rect> original = rects;
        std::vector<Rect> rest{square(3), square(4)};
        UpdateBudget::apply(rects, 150, rest);
        EXPECT_EQ(rects, original) << n;  // order untouched too
        EXPECT_TRUE(rest.empty()) << n;
    }
}

TEST(UpdateBudget, EqualAreasNeverDisplaceKeptOnes) {
    // Three of area 4 fill a limit of 3; later ones of the same area stay out.
    std::vector<Rect> rects{Rect{0, 0, 2, 2}, Rect{10, 0, 12, 2}, Rect{20, 0, 22, 2}, Rect{30, 0, 31, 4},
                            Rect{40, 0, 44, 1}};
    std::vector<Rect> rest;
    UpdateBudget::apply(rects, 3, rest);
    EXPECT_TRUE(sameMultiset(rects, {Rect{0, 0, 2, 2}, Rect{10, 0, 12, 2}, Rect{20, 0, 22, 2}}));
    EXPECT_TRUE(sameMultiset(rest, {Rect{30, 0, 31, 4}, Rect{40, 0, 44, 1}}));
}

TEST(UpdateBudget, LimitZeroMovesEverythingToRest) {
    std::vector<Rect> rects{square(2), square(3)};
    std::vector<Rect> rest;
    UpdateBudget::apply(rects, 0, rest);
    EXPECT_TRUE(rects.empty());
    EXPECT_TRUE(sameMultiset(rest, {square(2), square(3)}));
}

// The kept areas are exactly the N largest of the list, largest first, and
// nothing is lost or duplicated, over random lists around the limit.
TEST(UpdateBudget, MatchesSortOracleOnRandomLists) {
    std::mt19937 rng(17);
    std::vector<Rect> rest;  // reused across calls, as a session does
    for (int round = 0; round < 400; ++round) {
        const size_t limit = 1 + rng() % 160;
        const size_t n = rng() % (2 * limit + 5);
        std::vector<Rect> rects;
        for (size_t i = 0; i < n; ++i) {
            const int x = int(rng() % 1000), y = int(rng() % 1000);
            rects.push_back(Rect{y, x, y + 1 + int(rng() % 20), x + 1 + int(rng() % 20)});
        }
        const std::vector<Rect> original = rects;
        UpdateBudget::apply(rects, limit, rest);

        std::vector<int64_t> want = areasOf(original);
        std::sort(want.rbegin(), want.rend());
        want.resize(std::min(n, limit));
        if (n > limit)
            ASSERT_EQ(areasOf(rects), want) << "round " << round;
        else
            ASSERT_EQ(rects, original);
        std::vector<Rect> all = rects;
        all.insert(all.end(), rest.begin(), rest.end());
        ASSERT_TRUE(sameMultiset(all, original)) << "round " << round;
    }
}

}  // namespace
}  // namespace Tavro
