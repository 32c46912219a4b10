// The bounded damage and move lists: every edge case of adding, clipping,
// aligning and confining, and a random run that checks that nothing added is
// ever lost and the list never passes 64.
#include "shared/CpuFeatures.h"
#include "shared/DirtyRects.h"

#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <vector>

namespace Tavro {

// Outside the unnamed namespace below, because googletest finds a printer by argument-dependent
// lookup; without it a failed comparison of rectangle lists would show raw bytes instead of
// (x1,y1,x2,y2).
std::ostream& operator<<(std::ostream& os, const DirtyRect& r) {
    return os << "(" << r.x1 << "," << r.y1 << "," << r.x2 << "," << r.y2 << ")";
}

namespace {

// Fills the array directly instead of through add(), so a case can start from a list that add()
// itself might have merged or dropped entries from. Nothing checks the bound here: a caller must
// pass at most KMaxRects rectangles.
DirtyRects listOf(const std::vector<DirtyRect>& rects) {
    DirtyRects d;
    for (const DirtyRect& r : rects)
        d.rects[d.count++] = r;
    return d;
}

// Copies only the first count entries. Slots past count may hold leftovers of removed rectangles
// and must not take part in a comparison.
std::vector<DirtyRect> contents(const DirtyRects& d) {
    return std::vector<DirtyRect>(d.rects, d.rects + d.count);
}

// 64 squares of 10 x 10 in one row, 1000 pixels apart: every join of two of
// them wastes 9900 pixels, far more than a quarter of their area.
std::vector<DirtyRect> sixtyFourApart() {
    // The row fills the list to its limit, so the next add() that is neither contained nor
    // containing has to join something or give up.
    std::vector<DirtyRect> v;
    for (int i = 0; i < 64; ++i)
        v.push_back(DirtyRect{i * 1000, 0, i * 1000 + 10, 10});
    return v;
}

// One call of add(): the list before it, the rectangle added and the exact list expected after it,
// order included. The lists are functions so that a case can take sixtyFourApart() and alter a few
// entries of its own copy.
struct AddCase {
    const char* name;
    std::function<std::vector<DirtyRect>()> before;
    // When set, markAll() is applied after the list is filled and before the addition.
    bool beforeAll;
    DirtyRect added;
    std::function<std::vector<DirtyRect>()> after;  // unused when afterAll
    bool afterAll;
};

std::ostream& operator<<(std::ostream& os, const AddCase& c) {
    return os << c.name;
}

const AddCase KAddCases[] = {
    {"ToAnEmptyListAppends",
     [] { return std::vector<DirtyRect>{}; },
     false,
     {1, 2, 3, 4},
     [] {
         return std::vector<DirtyRect>{{1, 2, 3, 4}};
     },
     false},
    {"ContainedInAListedOneChangesNothing",
     [] {
         return std::vector<DirtyRect>{{0, 0, 10, 10}, {20, 0, 30, 10}};
     },
     false,
     {22, 2, 28, 8},
     [] {
         return std::vector<DirtyRect>{{0, 0, 10, 10}, {20, 0, 30, 10}};
     },
     false},
    {"EqualToAListedOneChangesNothing",
     [] {
         return std::vector<DirtyRect>{{0, 0, 10, 10}};
     },
     false,
     {0, 0, 10, 10},
     [] {
         return std::vector<DirtyRect>{{0, 0, 10, 10}};
     },
     false},
    {"ContainingThreeReplacesThemByItself",
     [] {
         // Entries 0, 2 and 3 lie inside the added (0,0,10,10) and go. The survivor (50,50,60,60)
         // moves up to slot 0, and the new rectangle comes last.
         return std::vector<DirtyRect>{{0, 0, 2, 2}, {50, 50, 60, 60}, {4, 4, 6, 6}, {8, 0, 9, 1}};
     },
     false,
     {0, 0, 10, 10},
     [] {
         return std::vector<DirtyRect>{{50, 50, 60, 60}, {0, 0, 10, 10}};
     },
     false},
    {"EmptyRectangleChangesNothing",
     [] {
         return std::vector<DirtyRect>{{0, 0, 1, 1}};
     },
     false,
     {5, 5, 5, 9},
     [] {
         return std::vector<DirtyRect>{{0, 0, 1, 1}};
     },
     false},
    {"InvertedRectangleChangesNothing",
     [] { return std::vector<DirtyRect>{}; },
     false,
     {9, 9, 3, 3},
     [] { return std::vector<DirtyRect>{}; },
     false},
    {"AnythingAddedToAllChangesNothing",
     [] { return std::vector<DirtyRect>{}; },
     true,
     {0, 0, 10, 10},
     nullptr,
     true},
    {"OverlappingButNotContainedAppends",
     [] {
         return std::vector<DirtyRect>{{0, 0, 10, 10}};
     },
     false,
     {5, 5, 15, 15},
     [] {
         // The shared 5 x 5 corner is allowed to be listed twice: below the limit, overlap alone
         // causes no join.
         return std::vector<DirtyRect>{{0, 0, 10, 10}, {5, 5, 15, 15}};
     },
     false},
    {"SixtyFifthFarApartMakesTheListAll", sixtyFourApart, false, {9000, 9000, 9010, 9010}, nullptr, true},
    {"SixtyFifthThatExtendsOneExactlyGrowsIt",
     sixtyFourApart,
     false,
     {10, 0, 20, 10},
     [] {
         std::vector<DirtyRect> v = sixtyFourApart();
         // The join of (0..10) and (10..20) covers 20 x 10 = 200 pixels, just the sum of the two
         // areas, so nothing is wasted and square 0 grows in its own slot.
         v[0] = DirtyRect{0, 0, 20, 10};
         return v;
     },
     false},
    {"SixtyFifthWithAWastelessPairMergesThePairAndTakesItsPlace",
     [] {
         std::vector<DirtyRect> v = sixtyFourApart();
         v[63] = DirtyRect{62010, 0, 62020, 10};  // touches v[62] = (62000, 0, 62010, 10)
         return v;
     },
     false,
     {10, 0, 20, 10},
     [] {
         std::vector<DirtyRect> v = sixtyFourApart();
         // Two joins waste nothing here: the listed pair 62 and 63, and the new rectangle with
         // square 0, which ends at x = 10. The expected list fixes the tie in favour of the pair:
         // it merges into slot 62, and the freed slot 63 takes the new rectangle.
         v[62] = DirtyRect{62000, 0, 62020, 10};
         v[63] = DirtyRect{10, 0, 20, 10};
         return v;
     },
     false},
    {"SixtyFifthJoinsTheFirstOfEquallyCheapSingles",
     [] {
         std::vector<DirtyRect> v = sixtyFourApart();
         v[1] = DirtyRect{20, 0, 30, 10};
         return v;
     },
     false,
     {10, 0, 20, 10},
     [] {
         // (10..20) joins square 0 and square 1 (20..30) without waste; the
         // pair of them wastes 100: the first single grows.
         std::vector<DirtyRect> v = sixtyFourApart();
         v[0] = DirtyRect{0, 0, 20, 10};
         // Square 1 now touches the grown square 0 at x = 20, yet the two stay separate entries:
         // one join is enough to stay within the limit.
         v[1] = DirtyRect{20, 0, 30, 10};
         return v;
     },
     false},
};

// The plain TESTs further down use the same suite name without a clash, because googletest
// registers this parameterised suite under the prefix "Cases/".
class DirtyRectsAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(DirtyRectsAdd, GivesTheListTheRulesDemand) {
    const AddCase& c = GetParam();
    DirtyRects d = listOf(c.before());
    if (c.beforeAll) d.markAll();
    d.add(c.added);
    // A list marked all keeps no rectangles, so count must be 0. The return matters too: after is
    // a null function in these cases, and calling it would throw.
    if (c.afterAll) {
        EXPECT_TRUE(d.all);
        EXPECT_EQ(d.count, 0);
        return;
    }
    EXPECT_FALSE(d.all);
    EXPECT_EQ(contents(d), c.after());
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DirtyRectsAdd, ::testing::ValuesIn(KAddCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Random rectangles on a 96 x 64 frame: after every addition the list holds
// at most 64 rectangles (or is all), and every pixel of every rectangle ever
// added lies inside a listed one.
TEST(DirtyRectsAdd, NeverLosesAPixelAndNeverPassesSixtyFour) {
    // A fixed seed, with plain remainders instead of a library distribution, gives the same
    // rectangles on every platform, so a reported round can be run again.
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; ++round) {
        DirtyRects d;
        std::vector<uint8_t> added(96 * 64, 0);
        // Up to 200 additions leave ample room to pass the limit of 64. A round ends early once
        // the list is all, since later additions would change nothing.
        for (int step = 0; step < 200 && !d.all; ++step) {
            const int x = int(rng() % 96), y = int(rng() % 64);
            const int w = 1 + int(rng() % 6), h = 1 + int(rng() % 6);
            // Cut at the frame edge but never empty: x is at most 95, so even a width of 1 ends at
            // 96 or before.
            const DirtyRect r{x, y, std::min(x + w, 96), std::min(y + h, 64)};
            d.add(r);
            for (int yy = r.y1; yy < r.y2; ++yy)
                for (int xx = r.x1; xx < r.x2; ++xx)
                    added[size_t(yy) * 96 + size_t(xx)] = 1;
            ASSERT_LE(d.count, 64);
            // An all list covers the whole frame but holds no rectangles, so the pixel check below
            // would wrongly report losses.
            if (d.all) break;
            // Rebuilt from the current list after every addition, because a join or a replacement
            // may change entries added long before.
            std::vector<uint8_t> covered(96 * 64, 0);
            // The loops clamp to the frame so that an entry reaching outside it could not write
            // past the buffer.
            for (int i = 0; i < d.count; ++i)
                for (int yy = std::max(d.rects[i].y1, 0); yy < std::min(d.rects[i].y2, 64); ++yy)
                    for (int xx = std::max(d.rects[i].x1, 0); xx < std::min(d.rects[i].x2, 96); ++xx)
                        covered[size_t(yy) * 96 + size_t(xx)] = 1;
            // The check goes one way only: an added pixel must be covered, while a covered pixel
            // need not have been added, since joins may take in extra area.
            for (size_t p = 0; p < added.size(); ++p)
                ASSERT_TRUE(!added[p] || covered[p])
                    << "pixel " << p % 96 << "," << p / 96 << " lost at round " << round;
        }
    }
}

// Full lists on a coarse grid (many joins waste the same) and with wide
// coordinates (areas past 32 bits): the vector and the plain pair searches
// pick the same pair every time.
TEST(DirtyRectsAdd, VectorAndPlainPairSearchesAgree) {
    // Without AVX2 both lists would take the plain search and agree without proving anything.
    if (!ColorSIMD::detectedCpu().avx2) GTEST_SKIP() << "this processor has no AVX2";
    const ColorSIMD::CpuFeatures plain{};
    // Scale 8 gives coordinates 0 to 42 in steps of 1, where ties are common. Scale 2^20 gives
    // steps of 131072 and edges up to 5505024, so the area of a join can go far past 2^32.
    for (int scale : {8, 1 << 20}) {
        int fullAdds = 0;
        std::mt19937 rng(99u + uint32_t(scale));
        DirtyRects vec, ref;
        for (int step = 0; step < 3000; ++step) {
            const int x = int(rng() % 40) * scale / 8, y = int(rng() % 40) * scale / 8;
            const DirtyRect r{x, y, x + (1 + int(rng() % 3)) * scale / 8,
                              y + (1 + int(rng() % 3)) * scale / 8};
            // Read before the addition: it counts the rectangles that arrive at an already full
            // list, where a pair search can be needed.
            fullAdds += ref.count == DirtyRects::KMaxRects ? 1 : 0;
            // The override is process-wide, so it is switched around each add(): the real
            // processor for vec, the plain record for ref. It is restored before the assertions
            // because a failing ASSERT leaves the test at once and would otherwise leave later
            // tests on the plain path.
            ColorSIMD::overrideCpuForTesting(nullptr);
            vec.add(r);
            ColorSIMD::overrideCpuForTesting(&plain);
            ref.add(r);
            ColorSIMD::overrideCpuForTesting(nullptr);
            ASSERT_EQ(vec.all, ref.all) << step;
            ASSERT_EQ(contents(vec), contents(ref)) << step;
            // Both lists are known to be equal here, so testing one is enough. Without the
            // clearing, all the remaining steps would be ignored by two all lists.
            if (vec.all) {
                vec.clear();
                ref.clear();
            }
        }
        // Guards the test itself: if the lists seldom became full, the comparisons above would
        // pass with hardly a pair search made.
        EXPECT_GT(fullAdds, 1000) << "scale " << scale;
    }
}

struct ClipCase {
    const char* name;
    std::vector<DirtyRect> before;
    int width, height;
    std::vector<DirtyRect> after;
};

std::ostream& operator<<(std::ostream& os, const ClipCase& c) {
    return os << c.name;
}

// Removal swaps in the last entry, which has to be examined in the same slot. In the four-entry
// case (200,0,210,5) goes and (-9,0,-1,5) takes slot 1; that one is empty after clamping too, so
// (10,10,20,20) takes its place and two remain.
const ClipCase KClipCases[] = {
    {"NegativeCornerClampedToZero", {{-10, -10, 5, 5}}, 100, 100, {{0, 0, 5, 5}}},
    {"WhollyRightOfTheFrameRemoved", {{100, 0, 120, 10}}, 100, 100, {}},
    {"OverTheBottomRightClamped", {{90, 95, 130, 140}}, 100, 100, {{90, 95, 100, 100}}},
    {"RemovedOneIsReplacedByTheLastWhichIsExaminedToo",
     {{0, 0, 5, 5}, {200, 0, 210, 5}, {10, 10, 20, 20}, {-9, 0, -1, 5}},
     100,
     100,
     {{0, 0, 5, 5}, {10, 10, 20, 20}}},
    {"InsideStaysAsItIs", {{1, 2, 3, 4}}, 100, 100, {{1, 2, 3, 4}}},
};

class DirtyRectsClip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(DirtyRectsClip, ClampsAndDropsEmpties) {
    DirtyRects d = listOf(GetParam().before);
    d.clipTo(GetParam().width, GetParam().height);
    EXPECT_EQ(contents(d), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Cases, DirtyRectsClip, ::testing::ValuesIn(KClipCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An all list has count 0, so clipping must not let it pass for an empty one.
TEST(DirtyRectsClip, LeavesAnAllListAll) {
    DirtyRects d;
    d.markAll();
    d.clipTo(10, 10);
    EXPECT_TRUE(d.all);
    EXPECT_EQ(d.count, 0);
}

struct AlignCase {
    const char* name;
    DirtyRect before;
    int width, height;
    DirtyRect after;
};

std::ostream& operator<<(std::ostream& os, const AlignCase& c) {
    return os << c.name;
}

// Left and top edges round down to even, right and bottom edges round up, then the frame limits
// the result: with a frame of 99, an edge at 99 would become 100 and stays 99. Rounding down means
// towards minus infinity, so -3 gives -4; rounding towards zero would give -2 and lose a column.
const AlignCase KAlignCases[] = {
    {"OddEdgesWidenToEven", {20, 7, 31, 18}, 100, 100, {20, 6, 32, 18}},
    {"EvenEdgesStay", {2, 4, 6, 8}, 100, 100, {2, 4, 6, 8}},
    {"RightAndBottomLimitedToTheFrame", {96, 96, 99, 99}, 99, 99, {96, 96, 99, 99}},
    {"NegativeOddEdgeRoundsDown", {-3, -1, 1, 1}, 10, 10, {-4, -2, 2, 2}},
};

class DirtyRectsAlign : public ::testing::TestWithParam<AlignCase> {};

TEST_P(DirtyRectsAlign, WidensToTwoPixelEdges) {
    DirtyRects d = listOf({GetParam().before});
    d.alignTo(GetParam().width, GetParam().height, 7);
    ASSERT_EQ(d.count, 1);
    EXPECT_EQ(d.rects[0], GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Cases, DirtyRectsAlign, ::testing::ValuesIn(KAlignCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A move that is dropped has to be turned into damage, so each case gives both the moves that stay
// and the rectangles handed over for the others.
struct ConfineCase {
    const char* name;
    std::vector<MoveRecord> moves;
    std::vector<MoveRecord> kept;
    std::vector<DirtyRect> damage;
};

std::ostream& operator<<(std::ostream& os, const ConfineCase& c) {
    return os << c.name;
}

// A record holds the destination rectangle and then the offset; the source is the destination
// minus the offset. So (10,2,20,12) moved by (0,5) comes from (10,-3,20,7), above the frame, and
// both rectangles become damage, unclipped. With an x offset of INT32_MIN the source edges pass
// the 32-bit range and clamp to the same value, which leaves an empty rectangle that add()
// ignores; only the destination is listed.
const ConfineCase KConfineCases[] = {
    {"InsideMoveStays", {{10, 10, 20, 20, 5, 5}}, {{10, 10, 20, 20, 5, 5}}, {}},
    {"SourcePartlyAboveTheTopBecomesDamage", {{10, 2, 20, 12, 0, 5}}, {}, {{10, 2, 20, 12}, {10, -3, 20, 7}}},
    {"DestinationPastTheRightEdgeBecomesDamage",
     {{95, 0, 105, 10, 10, 0}},
     {},
     {{95, 0, 105, 10}, {85, 0, 95, 10}}},
    {"RemovedMoveIsReplacedByTheLastWhichIsExaminedToo",
     {{0, 0, 10, 10, 0, 50}, {0, 0, 10, 10, -1, -1}, {90, 90, 100, 100, 20, 20}},
     {{90, 90, 100, 100, 20, 20}, {0, 0, 10, 10, -1, -1}},
     {{0, 0, 10, 10}, {0, -50, 10, -40}}},
    {"OffsetsThatWouldWrapAreClampedAndDropped", {{0, 0, 10, 10, INT32_MIN, 0}}, {}, {{0, 0, 10, 10}}},
};

class MoveListConfine : public ::testing::TestWithParam<ConfineCase> {};

TEST_P(MoveListConfine, KeepsOnlyMovesWhollyInsideTheFrame) {
    MoveList m;
    for (const MoveRecord& r : GetParam().moves)
        m.append(r);
    DirtyRects damage;
    m.confineTo(100, 100, damage);
    // Order counts here as well: a removed move's slot is taken by the last one.
    EXPECT_EQ(std::vector<MoveRecord>(m.moves, m.moves + m.count), GetParam().kept);
    EXPECT_EQ(contents(damage), GetParam().damage);
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveListConfine, ::testing::ValuesIn(KConfineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MoveListConfine, ReadsACountAboveEightAsEight) {
    MoveList m;
    // Written straight into the array, as append() would keep count correct. Each source is
    // (1,1,11,11), inside the frame, so no move is dropped and the final count shows the limit
    // alone.
    for (uint32_t i = 0; i < MoveList::KMaxMoves; ++i)
        m.moves[i] = MoveRecord{0, 0, 10, 10, -1, -1};
    m.count = 1000;
    DirtyRects damage;
    m.confineTo(100, 100, damage);
    EXPECT_EQ(m.count, 8u);
}

TEST(MoveList, AppendStopsAtEight) {
    MoveList m;
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(m.append(MoveRecord{0, 0, 1, 1, 1, 0}));
    // A refused append reports false and leaves count as it was.
    EXPECT_FALSE(m.append(MoveRecord{0, 0, 1, 1, 1, 0}));
    EXPECT_EQ(m.count, 8u);
}

}  // namespace
}  // namespace Tavro
