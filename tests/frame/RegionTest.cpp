/*
 * Tests a region kept as a list of rectangles that may overlap: adding, joining, merging, cutting
 * and making disjoint. addRect and join append, and once the count reaches mergeAt, merge passes
 * by rows and by columns shrink the list and mergeAt is set anew from what is left. Merging may
 * cover extra pixels but must not lose any, while subtract, makeDisjoint and uncoveredBy must be
 * exact as long as no merge runs. Tables fix the exact rectangles and their order for small cases.
 * Random cases are painted into a CoverageMap and compared pixel by pixel.
 */
#include "engine/frame/Region.h"
#include "tests/support/PixelOracle.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace Tavro {

// Declared beside Rect in Tavro and not in the unnamed namespace, because googletest finds PrintTo
// through the namespace of the argument's type. The case types below live in the unnamed
// namespace, and so do their printers.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << "{t" << r.top << " l" << r.left << " b" << r.bottom << " r" << r.right << "}";
}

namespace {

// The two ends of the coordinate range serve the overflow tests and also as starting values when a
// bounding box is gathered.
constexpr int32_t KMax = std::numeric_limits<int32_t>::max();
constexpr int32_t KMin = std::numeric_limits<int32_t>::min();

// Helps to avoid mixing up the two orders: xywh(3, 4, 2, 3) equals Rect{4, 3, 7, 5}, since braces
// take top, left, bottom, right.
Rect xywh(int32_t x, int32_t y, int32_t w, int32_t h) {
    return Rect::fromXYWH(x, y, w, h);
}

// n 1 x 1 rectangles 10 pixels apart on a grid: never neighbours.
std::vector<Rect> farApartDots(int n) {
    // Twenty dots go in a row, so k = 25 lands at (50, 10). The free space between adjacent dots
    // is 9 pixels, beyond the 4 at which rectangles still count as neighbours.
    std::vector<Rect> out;
    for (int k = 0; k < n; ++k)
        out.push_back(xywh((k % 20) * 10, (k / 20) * 10, 1, 1));
    return out;
}

// ---- addRect -------------------------------------------------------------

struct EmptyCase {
    const char* name;
    Rect rect;
};

// Equal edges and swapped edges both count as empty. The values are top, left, bottom, right, so
// {0, 5, 10, 5} has height 10 but no width.
const EmptyCase KEmptyCases[] = {
    {"LeftEqualsRight", Rect{0, 5, 10, 5}},
    {"TopEqualsBottom", Rect{3, 0, 3, 10}},
    {"Inverted", Rect{10, 10, 0, 0}},
};

void PrintTo(const EmptyCase& c, std::ostream* os) {
    *os << c.name;
}

class RegionAddEmpty : public ::testing::TestWithParam<EmptyCase> {};

// The region already holds a rectangle, so the test also shows that an empty addition neither
// replaces nor stretches what is there.
TEST_P(RegionAddEmpty, LeavesRegionUnchanged) {
    Region region;
    region.addRect(xywh(0, 0, 4, 4));
    region.addRect(GetParam().rect);
    ASSERT_EQ(region.rects.size(), 1u);
    EXPECT_EQ(region.rects[0], xywh(0, 0, 4, 4));
}

INSTANTIATE_TEST_SUITE_P(Shapes, RegionAddEmpty, ::testing::ValuesIn(KEmptyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegionDefaults, StartEmptyWithThresholdAndWaste) {
    Region region;
    EXPECT_TRUE(region.rects.empty());
    EXPECT_EQ(region.wastePercent, 35);
    EXPECT_EQ(region.mergeAt, 200u);
    // The vector is working space for the merge passes and gets its size only when one runs; the
    // next test finds 200 entries in it.
    EXPECT_TRUE(region.alive.empty());
}

// ---- merge check and threshold -------------------------------------------

TEST(RegionMergeCheck, NoMergeBelowThresholdThenBothPassesAt200) {
    const std::vector<Rect> dots = farApartDots(200);
    Region region;
    // Stops one short of the threshold, since reaching 200 starts the check.
    for (int k = 0; k < 199; ++k)
        region.addRect(dots[k]);
    // Still in insertion order: nothing sorted, nothing merged.
    ASSERT_EQ(region.rects, std::vector<Rect>(dots.begin(), dots.begin() + 199));
    EXPECT_EQ(region.mergeAt, 200u);

    // The 200th dot makes the count equal to mergeAt and both passes run. No dots are close enough
    // to join, so the count stays at 200 and the next check is due at twice that, 400.
    region.addRect(dots[199]);
    EXPECT_EQ(region.rects.size(), 200u);
    EXPECT_EQ(region.mergeAt, 400u);
    // The last pass ordered by columns (left, then top).
    EXPECT_TRUE(std::is_sorted(region.rects.begin(), region.rects.end(), [](const Rect& a, const Rect& b) {
        return a.left != b.left ? a.left < b.left : a.top < b.top;
    }));
    // There is one entry for each rectangle the last pass started with.
    EXPECT_EQ(region.alive.size(), 200u);
}

struct ThresholdCase {
    const char* name;
    int pairs;    // touching pairs that merge into one rectangle each
    int singles;  // far-apart dots that stay
    size_t left;  // rectangles after the merge
    // Expected threshold after the check, twice the number left in each case: 150 rectangles give
    // 300.
    uint64_t mergeAt;
};

// Touching pairs sit on their own grid far from the dots.
Region regionWithPairsAndDots(int pairs, int singles) {
    Region region;
    // With the limit at its maximum no check can run while the list is built, so the touching
    // pairs are still separate on return.
    region.mergeAt = std::numeric_limits<uint64_t>::max();
    for (int k = 0; k < pairs; ++k) {
        // A pair is 20 wide and 10 high on a 50-pixel grid, so different pairs stay at least 30
        // apart. The dots end at x = 191, far from x = 1000 where the pairs begin.
        const int32_t x = 1000 + (k % 10) * 50, y = (k / 10) * 50;
        region.addRect(xywh(x, y, 10, 10));
        region.addRect(xywh(x + 10, y, 10, 10));
    }
    for (const Rect& r : farApartDots(singles))
        region.addRect(r);
    // Lowered only now, so the next addRect of the caller is the one that starts the check.
    region.mergeAt = 200;
    return region;
}

// Every row builds exactly 200 rectangles, two per pair and one per dot: 50 pairs and 100 dots
// give 100 + 100, and 150 are left once each pair has merged.
const ThresholdCase KThresholdCases[] = {
    {"NothingMerges", 0, 200, 200, 400},
    {"MergesDownTo150", 50, 100, 150, 300},
    {"MergesDownTo101", 99, 2, 101, 202},
    {"MergesDownTo100", 100, 0, 100, 200},
};

void PrintTo(const ThresholdCase& c, std::ostream* os) {
    *os << c.name;
}

class RegionThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(RegionThreshold, ResetFromCountLeft) {
    const ThresholdCase& c = GetParam();
    Region region = regionWithPairsAndDots(c.pairs, c.singles);
    // Trigger the check with one more rectangle that joins a dot exactly.
    ASSERT_FALSE(region.rects.empty());
    // Repeating the last rectangle brings the count to 201 without covering anything new. The copy
    // is absorbed in the merge, so it does not change the number left. In the row without dots the
    // last rectangle is half of a pair, and the copy joins that pair.
    region.addRect(region.rects.back());
    EXPECT_EQ(region.rects.size(), c.left);
    EXPECT_EQ(region.mergeAt, c.mergeAt);
}

INSTANTIATE_TEST_SUITE_P(Counts, RegionThreshold, ::testing::ValuesIn(KThresholdCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegionMergeCheck, JoinRunsTheCheckOnceAfterAppendingAll) {
    const std::vector<Rect> dots = farApartDots(300);
    // With 150 dots each, neither region has reached its own threshold before the join.
    Region a;
    Region b;
    for (int k = 0; k < 150; ++k)
        a.addRect(dots[k]);
    for (int k = 150; k < 300; ++k)
        b.addRect(dots[k]);
    a.join(b);
    EXPECT_EQ(a.rects.size(), 300u);
    // Had the check run when the list passed 200, the limit would have become 400 and the
    // remaining dots would not have reached it, leaving 400 here.
    EXPECT_EQ(a.mergeAt, 600u);  // one check at 300, not one at 200
}

TEST(RegionJoin, AppendsInOrderUnchangedIncludingItself) {
    Region a;
    a.addRect(xywh(0, 0, 2, 2));
    a.addRect(xywh(50, 50, 3, 3));
    Region b;
    b.addRect(xywh(9, 9, 1, 1));
    // Goes straight into the list without addRect, so join must take the rectangles from the list
    // itself.
    b.rects.push_back(xywh(5, 5, 1, 1));
    a.join(b);
    EXPECT_EQ(a.rects,
              (std::vector<Rect>{xywh(0, 0, 2, 2), xywh(50, 50, 3, 3), xywh(9, 9, 1, 1), xywh(5, 5, 1, 1)}));
    // Joining a region to itself reads the list while appending to it. Exactly the four original
    // rectangles must be added, not an endless or damaged sequence.
    a.join(a);
    ASSERT_EQ(a.rects.size(), 8u);
    EXPECT_TRUE(std::equal(a.rects.begin(), a.rects.begin() + 4, a.rects.begin() + 4));
}

TEST(RegionCopy, KeepsRectsThresholdAndWaste) {
    Region region;
    region.wastePercent = 10;
    for (const Rect& r : farApartDots(200))
        region.addRect(r);
    // The threshold has to move away from its default of 200 first; otherwise a copy that merely
    // started afresh would pass.
    ASSERT_EQ(region.mergeAt, 400u);
    const Region copy(region);
    EXPECT_EQ(copy.rects, region.rects);
    EXPECT_EQ(copy.mergeAt, 400u);
    EXPECT_EQ(copy.wastePercent, 10);
}

// ---- mergePass: the pair rule ---------------------------------------------

struct PairCase {
    const char* name;
    Rect a;
    Rect b;
    // The extra area of the joint box, as a percentage of the two areas added together, must lie
    // strictly below this value.
    int32_t wastePercent;
    bool merges;
};

// Two rules decide: the gap may be at most 4 pixels, and extra area * 100 must be less than
// wastePercent * summed areas. A corner touch has a 20 x 20 box, so 200 extra pixels over 200 give
// 20,000, more than 35 * 200 = 7,000 but less than 101 * 200 = 20,200. The last row wastes 80 over
// 120, and 8,000 exceeds 4,200. Touching squares waste nothing, yet 0 < 0 fails when the limit is
// zero.
const PairCase KPairCases[] = {
    {"TouchingSideBySide", xywh(0, 0, 10, 10), xywh(10, 0, 10, 10), 35, true},
    {"FourApartPassesWasteTest", xywh(0, 0, 10, 10), xywh(14, 0, 10, 10), 35, true},
    {"FiveApartNeverNeighbours", xywh(0, 0, 10, 10), xywh(15, 0, 10, 10), 1000, false},
    {"FourApartVertically", xywh(0, 0, 10, 10), xywh(0, 14, 10, 10), 35, true},
    {"CornerTouchWastesTooMuch", xywh(0, 0, 10, 10), xywh(10, 10, 10, 10), 35, false},
    {"CornerTouchWithGenerousWaste", xywh(0, 0, 10, 10), xywh(10, 10, 10, 10), 101, true},
    // 100 x 40 = 4000 against 20 x 200 = 4000: the test is strict.
    {"WasteExactlyAtLimitStaysApart", xywh(0, 0, 10, 10), xywh(14, 0, 10, 10), 20, false},
    {"WasteJustUnderLimitMerges", xywh(0, 0, 10, 10), xywh(14, 0, 10, 10), 21, true},
    {"OverlapMergesEvenWithZeroWaste", xywh(0, 0, 10, 10), xywh(2, 0, 10, 10), 0, true},
    {"ContainedMergesEvenWithZeroWaste", xywh(0, 0, 10, 10), xywh(2, 2, 3, 3), 0, true},
    {"TouchingWithZeroWasteStaysApart", xywh(0, 0, 10, 10), xywh(10, 0, 10, 10), 0, false},
    {"DifferentHeightsTouchingMergeOnlyIfCheap", xywh(0, 0, 10, 10), xywh(10, 0, 10, 2), 35, false},
};

void PrintTo(const PairCase& c, std::ostream* os) {
    *os << c.name;
}

// Each pair runs once sorted by rows and once by columns, because the result must not depend on
// the direction of the pass.
class RegionMergePair : public ::testing::TestWithParam<std::tuple<PairCase, bool>> {};

TEST_P(RegionMergePair, MergesExactlyWhenNeighboursAndCheap) {
    const auto& [c, byRows] = GetParam();
    // Both input orders have to give the same result, since the pass sorts the list itself.
    for (bool swapped : {false, true}) {
        Region region;
        region.wastePercent = c.wastePercent;
        // The list is set directly and mergePass is called by hand, so the count threshold plays
        // no part.
        region.rects = swapped ? std::vector<Rect>{c.b, c.a} : std::vector<Rect>{c.a, c.b};
        region.mergePass(byRows);
        if (c.merges) {
            // The merged rectangle must be exactly the box around both, computed here without the
            // engine's help.
            const Rect u{std::min(c.a.top, c.b.top), std::min(c.a.left, c.b.left),
                         std::max(c.a.bottom, c.b.bottom), std::max(c.a.right, c.b.right)};
            EXPECT_EQ(region.rects, std::vector<Rect>{u}) << "swapped " << swapped;
        } else {
            EXPECT_EQ(region.rects.size(), 2u) << "swapped " << swapped;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, RegionMergePair,
                         ::testing::Combine(::testing::ValuesIn(KPairCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_ByRows" : "_ByColumns");
                         });

TEST(RegionMergePass, GrownRectangleKeepsAbsorbingLaterNeighbours) {
    // A+B: 240 against 200. Grown (area 240) + C: 380 against 340. Both cheap.
    Region region;
    // The list starts out of order. Once sorted, C at x = 28 is 18 pixels from A but only 4 from
    // the grown A+B, which ends at 24. It can join only if the pass compares against the grown
    // rectangle.
    region.rects = {xywh(28, 0, 10, 10), xywh(0, 0, 10, 10), xywh(14, 0, 10, 10)};
    region.mergePass(true);
    EXPECT_EQ(region.rects, std::vector<Rect>{xywh(0, 0, 38, 10)});
}

TEST(RegionMergePass, SortsByRowsOrColumnsAndKeepsSurvivorsInThatOrder) {
    // The rectangles are too far apart to merge, so only the order can change.
    const std::vector<Rect> input = {xywh(50, 0, 1, 1), xywh(0, 50, 1, 1), xywh(20, 20, 1, 1),
                                     xywh(0, 0, 1, 1)};
    Region region;
    region.rects = input;
    region.mergePass(true);
    EXPECT_EQ(region.rects, (std::vector<Rect>{xywh(0, 0, 1, 1), xywh(50, 0, 1, 1), xywh(20, 20, 1, 1),
                                               xywh(0, 50, 1, 1)}));
    // This pass starts from the output of the previous one. (0, 50) now precedes (20, 20) because
    // left is compared before top.
    region.mergePass(false);
    EXPECT_EQ(region.rects, (std::vector<Rect>{xywh(0, 0, 1, 1), xywh(0, 50, 1, 1), xywh(20, 20, 1, 1),
                                               xywh(50, 0, 1, 1)}));
}

// Neither an empty list nor a single rectangle has a pair to compare, and the single one must come
// through unchanged.
TEST(RegionMergePass, FewerThanTwoRectanglesIsANoOp) {
    Region region;
    region.mergePass(true);
    EXPECT_TRUE(region.rects.empty());
    region.rects = {xywh(5, 5, 1, 1)};
    region.mergePass(false);
    EXPECT_EQ(region.rects, std::vector<Rect>{xywh(5, 5, 1, 1)});
}

// Edges near the ends of the 32-bit range: the gap test and the areas
// (up to 2^64 pixels) must not wrap.
TEST(RegionMergePass, HugeRectanglesNeitherWrapNorMisjudge) {
    Region halves;
    // The halves share the edge x = 0 and waste nothing when joined. The joint area (2^32 - 1)^2
    // still fits 64 unsigned bits, but multiplied by a percentage it no longer does.
    halves.rects = {Rect{KMin, KMin, KMax, 0}, Rect{KMin, 0, KMax, KMax}};
    halves.mergePass(true);
    EXPECT_EQ(halves.rects, (std::vector<Rect>{Rect{KMin, KMin, KMax, KMax}}));

    // Overlapping rectangles at the right end of the range: right + 4 wraps
    // in 32 bits, which would call them far apart and stop the scan early.
    for (bool byRows : {true, false}) {
        Region edge;
        // Even with no waste allowed the pair has to merge because it overlaps by one column: the
        // areas are 20 and 70, and the joint box has only 80.
        edge.wastePercent = 0;
        edge.rects = {Rect{0, KMax - 2, 10, KMax}, Rect{0, KMax - 8, 10, KMax - 1}};
        edge.mergePass(byRows);
        EXPECT_EQ(edge.rects, (std::vector<Rect>{Rect{0, KMax - 8, 10, KMax}})) << "byRows " << byRows;
    }
}

// ---- subtract ------------------------------------------------------------

struct SubtractCase {
    const char* name;
    Rect a;
    Rect b;
    std::vector<Rect> pieces;
};

// Pieces come in the order above, below, left, right. Those above and below take the full width of
// a, and the side pieces only the rows that b cuts. In the first case the pieces have 40 + 30 + 9
// + 15 = 94 pixels, which is 100 less the 6 removed. Sides without any area are left out.
const SubtractCase KSubtractCases[] = {
    {"InsideGivesFourBandAboveFirst",
     xywh(0, 0, 10, 10),
     xywh(3, 4, 2, 3),
     {Rect{0, 0, 4, 10}, Rect{7, 0, 10, 10}, Rect{4, 0, 7, 3}, Rect{4, 5, 7, 10}}},
    {"LeftHalfGivesRightPart", xywh(0, 0, 10, 10), xywh(-5, -5, 10, 20), {Rect{0, 5, 10, 10}}},
    {"TouchingEdgeGivesItself", xywh(0, 0, 10, 10), xywh(10, 0, 5, 10), {xywh(0, 0, 10, 10)}},
    {"DisjointGivesItself", xywh(0, 0, 10, 10), xywh(40, 40, 5, 5), {xywh(0, 0, 10, 10)}},
    {"CoveredGivesNothing", xywh(2, 2, 5, 5), xywh(0, 0, 10, 10), {}},
    {"EqualGivesNothing", xywh(2, 2, 5, 5), xywh(2, 2, 5, 5), {}},
    {"TopLeftCornerGivesBelowThenRight",
     xywh(0, 0, 10, 10),
     xywh(-2, -2, 5, 5),
     {Rect{3, 0, 10, 10}, Rect{0, 3, 3, 10}}},
    {"EmptyCutterGivesItself", xywh(0, 0, 10, 10), Rect{5, 5, 5, 9}, {xywh(0, 0, 10, 10)}},
};

void PrintTo(const SubtractCase& c, std::ostream* os) {
    *os << c.name;
}

class RegionSubtract : public ::testing::TestWithParam<SubtractCase> {};

TEST_P(RegionSubtract, PiecesInOrder) {
    const SubtractCase& c = GetParam();
    std::vector<Rect> out = {xywh(99, 99, 1, 1)};  // appends, never clears
    Region::subtract(c.a, c.b, out);
    // The rectangle that was there beforehand must still be first, with the new pieces behind it.
    std::vector<Rect> expected = {xywh(99, 99, 1, 1)};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RegionSubtract, ::testing::ValuesIn(KSubtractCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares subtract with painting a and erasing b, pixel by pixel, over many random pairs.
TEST(RegionSubtractOracle, RandomPairsGiveExactlyTheUncoveredPixelsDisjoint) {
    std::mt19937 rng(1021);
    for (int round = 0; round < 2000; ++round) {
        const Rect a = randomRect(rng, 24, 24, 16), b = randomRect(rng, 24, 24, 16);
        std::vector<Rect> out;
        Region::subtract(a, b, out);
        // At most one piece can lie on each side of the cutter.
        ASSERT_LE(out.size(), 4u);
        CoverageMap got(0, 0, 24, 24), want(0, 0, 24, 24);
        got.paint(out);
        want.paint(a);
        want.erase(b);
        ASSERT_EQ(got.firstDifference(want), "") << "round " << round;
        // Equal coverage alone would not reveal pieces that overlap each other; a pixel painted
        // twice does.
        ASSERT_LE(got.maxCount(), 1) << "round " << round;
        for (const Rect& r : out)
            ASSERT_FALSE(r.isEmpty());
    }
}

// ---- makeDisjoint --------------------------------------------------------

struct DisjointCase {
    const char* name;
    std::vector<Rect> input;
    std::vector<Rect> output;
};

// The order of the list decides who keeps the shared pixels. In the third case the second
// rectangle covers x from 5 to 15, loses 5 to 10 to the first and is left with Rect{0, 10, 10,
// 15}.
const DisjointCase KDisjointCases[] = {
    {"IdenticalGiveOne", {xywh(0, 0, 5, 5), xywh(0, 0, 5, 5)}, {xywh(0, 0, 5, 5)}},
    {"EmptyAndAnotherGiveTheOther", {Rect{0, 0, 0, 5}, xywh(1, 1, 2, 2)}, {xywh(1, 1, 2, 2)}},
    {"EarlierKeepsShapeLaterIsCut",
     {xywh(0, 0, 10, 10), xywh(5, 0, 10, 10)},
     {xywh(0, 0, 10, 10), Rect{0, 10, 10, 15}}},
    {"LaterInsideEarlierVanishes", {xywh(0, 0, 10, 10), xywh(2, 2, 2, 2)}, {xywh(0, 0, 10, 10)}},
    {"NoMergingOfTouching", {xywh(0, 0, 5, 5), xywh(5, 0, 5, 5)}, {xywh(0, 0, 5, 5), xywh(5, 0, 5, 5)}},
    {"EmptyListStaysEmpty", {}, {}},
};

void PrintTo(const DisjointCase& c, std::ostream* os) {
    *os << c.name;
}

class RegionMakeDisjoint : public ::testing::TestWithParam<DisjointCase> {};

TEST_P(RegionMakeDisjoint, CutsLaterAroundEarlier) {
    // makeDisjoint changes the list in place, so it works on a copy of the parameter, which is
    // const.
    std::vector<Rect> list = GetParam().input;
    Region::makeDisjoint(list);
    EXPECT_EQ(list, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Lists, RegionMakeDisjoint, ::testing::ValuesIn(KDisjointCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegionMakeDisjointOracle, RandomListsKeepCoverageWithoutOverlap) {
    std::mt19937 rng(77);
    for (int round = 0; round < 200; ++round) {
        std::vector<Rect> list;
        // Zero is included, so empty lists also pass through makeDisjoint.
        const int n = std::uniform_int_distribution<int>(0, 30)(rng);
        for (int k = 0; k < n; ++k)
            list.push_back(randomRect(rng, 40, 40, 20));
        CoverageMap want(0, 0, 40, 40);
        want.paint(list);
        const std::vector<Rect> first = list;
        Region::makeDisjoint(list);
        CoverageMap got(0, 0, 40, 40);
        got.paint(list);
        ASSERT_EQ(got.firstDifference(want), "") << "round " << round;
        ASSERT_LE(got.maxCount(), 1) << "round " << round;
        // The first rectangle has nothing before it to be cut around, so it must come back
        // unchanged and in front. An empty list has no front to compare.
        if (!first.empty()) {
            ASSERT_EQ(list.front(), first.front());
        }
    }
}

// ---- uncoveredBy ---------------------------------------------------------

TEST(RegionUncoveredBy, ByItselfIsEmpty) {
    Region region;
    region.addRect(xywh(0, 0, 10, 10));
    // Overlaps the first rectangle, so parts of the region are covered twice; subtracting the
    // region must still leave nothing.
    region.addRect(xywh(5, 5, 10, 10));
    region.addRect(xywh(40, 0, 3, 3));
    EXPECT_TRUE(region.uncoveredBy(region).rects.empty());
}

TEST(RegionUncoveredBy, EmptyOtherGivesOwnRectsAndEmptyThisGivesNothing) {
    Region region;
    region.wastePercent = 5;
    region.addRect(xywh(0, 0, 10, 10));
    region.addRect(xywh(5, 5, 10, 10));
    // With nothing to cut away, the two overlapping rectangles come back as they were, neither
    // merged nor made disjoint.
    const Region result = region.uncoveredBy(Region());
    EXPECT_EQ(result.rects, region.rects);
    EXPECT_EQ(result.wastePercent, 35);  // a fresh region, not a copy
    EXPECT_TRUE(Region().uncoveredBy(region).rects.empty());
}

TEST(RegionUncoveredBy, PiecesInOrderOfTheirRectangles) {
    Region a;
    a.addRect(xywh(0, 0, 10, 10));
    a.addRect(xywh(20, 0, 10, 10));
    Region b;
    b.addRect(xywh(0, 0, 10, 5));
    b.addRect(xywh(20, 5, 10, 5));
    // The first rectangle loses its upper half and the second its lower half. The results follow
    // the order of the rectangles in a.
    EXPECT_EQ(a.uncoveredBy(b).rects, (std::vector<Rect>{xywh(0, 5, 10, 5), xywh(20, 0, 10, 5)}));
}

TEST(RegionUncoveredByOracle, RandomRegionsGiveExactlyTheUncoveredPixels) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 200; ++round) {
        Region a, b;
        const int na = std::uniform_int_distribution<int>(0, 12)(rng);
        const int nb = std::uniform_int_distribution<int>(0, 12)(rng);
        for (int k = 0; k < na; ++k)
            a.addRect(randomRect(rng, 48, 48, 24));
        for (int k = 0; k < nb; ++k)
            b.addRect(randomRect(rng, 48, 48, 24));
        // The result comes from a and b as they stand, so both must keep their lists for the
        // comparison below.
        const Region result = a.uncoveredBy(b);
        CoverageMap want(0, 0, 48, 48);
        want.paint(a.rects);
        for (const Rect& r : b.rects)
            want.erase(r);
        CoverageMap got(0, 0, 48, 48);
        got.paint(result.rects);
        // Few enough pieces that no merge runs: coverage is exact.
        ASSERT_LT(result.rects.size(), 200u);
        // Only coverage is compared here and not the paint count, because rectangles of a may
        // overlap and their remaining pieces may then overlap too.
        ASSERT_EQ(got.firstDifference(want), "") << "round " << round;
    }
}

// ---- merging against the pixel oracle -------------------------------------

// A region after merges covers every pixel it was given, and each of its
// rectangles is exactly the bounding box of the given rectangles inside it:
// merges add only the area between the rectangles they join.
void expectMergedCoverage(const std::vector<Rect>& given, const Region& region, const std::string& where) {
    CoverageMap want(-8, -8, 216, 216);
    want.paint(given);
    CoverageMap got(-8, -8, 216, 216);
    got.paint(region.rects);
    // Tests for inclusion and not equality, since a merge may fill gaps between the rectangles it
    // joins.
    ASSERT_TRUE(got.includes(want)) << where;
    for (const Rect& r : region.rects) {
        // Starts inside out, so the first given rectangle found sets all four edges. If none lies
        // inside r the box stays inverted and the comparison below fails, which catches a
        // rectangle that came from nowhere.
        Rect box{KMax, KMax, KMin, KMin};
        for (const Rect& g : given) {
            // Only given rectangles wholly inside r count; one that merely crosses its edge
            // belongs to another merged rectangle.
            if (g.left >= r.left && g.right <= r.right && g.top >= r.top && g.bottom <= r.bottom) {
                box = Rect{std::min(box.top, g.top), std::min(box.left, g.left),
                           std::max(box.bottom, g.bottom), std::max(box.right, g.right)};
            }
        }
        ASSERT_EQ(box, r) << where;
    }
}

TEST(RegionMergeOracle, RandomAdditionsNeverLoseCoverageAndStayBounded) {
    std::mt19937 rng(9001);
    for (int round = 0; round < 12; ++round) {
        Region region;
        std::vector<Rect> given;
        // Runs from 150 to 810 additions, so the first round stays below the threshold of 200 and
        // the later ones can reach it.
        const int n = 150 + round * 60;
        for (int k = 0; k < n; ++k) {
            const Rect r = randomRect(rng, 200, 200, 1 + round * 2);
            given.push_back(r);
            region.addRect(r);
            // Holds after every addition, because reaching the limit starts a merge check that
            // sets a new limit above the count left.
            ASSERT_LT(region.rects.size(), region.mergeAt);
        }
        expectMergedCoverage(given, region, "round " + std::to_string(round));
    }
}

TEST(RegionMergeOracle, JoinedRegionsCoverBoth) {
    std::mt19937 rng(31337);
    for (int round = 0; round < 10; ++round) {
        Region a, b;
        std::vector<Rect> given;
        // The rectangles alternate between the regions, 180 each, so neither reaches 200 on its
        // own. The join brings 360 together, and the merging happens there.
        for (int k = 0; k < 360; ++k) {
            const Rect r = randomRect(rng, 200, 200, 8);
            given.push_back(r);
            (k % 2 ? a : b).addRect(r);
        }
        a.join(b);
        // The coverage is checked against the rectangles of both regions, so one lost from either
        // side would show.
        expectMergedCoverage(given, a, "round " + std::to_string(round));
    }
}

}  // namespace
}  // namespace Tavro
