#include "engine/frame/Region.h"
#include "engine/frame/ScreenMoves.h"
#include "tests/support/PixelOracle.h"

#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace Tavro {

void PrintTo(const Rect& r, std::ostream* os) {
    *os << "{t" << r.top << " l" << r.left << " b" << r.bottom << " r" << r.right << "}";
}

bool operator==(const ScreenMoves::Move& a, const ScreenMoves::Move& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void PrintTo(const ScreenMoves::Move& m, std::ostream* os) {
    *os << "{(" << m.x0 << "," << m.y0 << ")-(" << m.x1 << "," << m.y1 << ") by " << m.dx << "," << m.dy
        << "}";
}

namespace {

using Move = ScreenMoves::Move;
constexpr int32_t KMax = std::numeric_limits<int32_t>::max();

ScreenMoves movesOf(std::initializer_list<Move> list) {
    ScreenMoves moves;
    for (const Move& m : list)
        moves.moves[moves.count++] = m;
    return moves;
}

std::vector<Move> listOf(const ScreenMoves& moves) {
    return std::vector<Move>(moves.moves, moves.moves + moves.count);
}

// A damage type other than Region: records what it is given, in order.
struct RectLog {
    std::vector<Rect> rects;
    void addRect(const Rect& r) { rects.push_back(r); }
};

// ---- layout --------------------------------------------------------------

TEST(ScreenMovesLayout, SixIntegersPerMoveXFirstThenCount) {
    int32_t words[49];
    for (int k = 0; k < 49; ++k)
        words[k] = 1000 + k;
    words[48] = 3;
    ScreenMoves moves;
    std::memcpy(&moves, words, sizeof moves);
    EXPECT_EQ(moves.count, 3);
    EXPECT_EQ(moves.moves[0], (Move{1000, 1001, 1002, 1003, 1004, 1005}));
    EXPECT_EQ(moves.moves[7], (Move{1042, 1043, 1044, 1045, 1046, 1047}));
    // Destination as a Rect is top, left, bottom, right; the source subtracts
    // the offsets.
    EXPECT_EQ(moves.moves[0].destination(), (Rect{1001, 1000, 1003, 1002}));
    EXPECT_EQ(moves.moves[0].source(), (Rect{1001 - 1005, 1000 - 1004, 1003 - 1005, 1002 - 1004}));
}

TEST(ScreenMovesLayout, EmptyValueIsAllZero) {
    const ScreenMoves moves;
    const unsigned char zero[sizeof(ScreenMoves)] = {};
    EXPECT_EQ(std::memcmp(&moves, zero, sizeof moves), 0);
}

// ---- chain ---------------------------------------------------------------

struct ChainCase {
    const char* name;
    std::vector<Move> held;
    std::vector<Move> later;
    std::vector<Rect> damage;
    bool ok;
    std::vector<Move> result;  // checked only when ok
};

Move m8(int k) {
    return Move{k * 12, 0, k * 12 + 10, 10, 0, 20};
}  // eight unrelated moves

std::vector<Move> eightHeld() {
    std::vector<Move> out;
    for (int k = 0; k < 8; ++k)
        out.push_back(m8(k));
    return out;
}

std::vector<Move> eightWithLastComposed() {
    std::vector<Move> out = eightHeld();
    out[7] = Move{84, 20, 94, 30, 0, 40};
    return out;
}

const ChainCase KChainCases[] = {
    {"EmptyLaterChangesNothing", {Move{0, 0, 10, 10, 5, 0}}, {}, {}, true, {Move{0, 0, 10, 10, 5, 0}}},
    {"ComposesOntoHeldDestination",
     {Move{0, 0, 100, 100, 10, 0}},
     {Move{10, 0, 110, 100, 10, 0}},
     {},
     true,
     {Move{10, 0, 110, 100, 20, 0}}},
    {"AppendsUnrelatedMoveInOrder",
     {Move{0, 0, 10, 10, 0, 20}},
     {Move{50, 50, 60, 60, 5, 5}},
     {},
     true,
     {Move{0, 0, 10, 10, 0, 20}, Move{50, 50, 60, 60, 5, 5}}},
    {"SkipsEmptyAndStillMoves",
     {Move{0, 0, 10, 10, 0, 20}},
     {Move{5, 5, 5, 9, 1, 1}, Move{40, 40, 50, 50, 0, 0}},
     {Rect{0, 0, 100, 100}},
     true,
     {Move{0, 0, 10, 10, 0, 20}}},
    {"SourceTouchingDamageEdgeChains",
     {},
     {Move{20, 0, 30, 10, 10, 0}},
     {Rect{0, 0, 10, 10}, Rect{10, 20, 20, 30}},
     true,
     {Move{20, 0, 30, 10, 10, 0}}},
    {"SourceOverlappingDamageByOnePixelFails",
     {},
     {Move{20, 0, 30, 10, 10, 0}},
     {Rect{9, 19, 20, 30}},
     false,
     {}},
    {"NinthUnrelatedMoveFails", eightHeld(), {Move{200, 200, 210, 210, 0, 20}}, {}, false, {}},
    {"NinthComposingMoveSucceeds",
     eightHeld(),
     {Move{84, 20, 94, 30, 0, 20}},
     {},
     true,
     eightWithLastComposed()},
    // Second scroll: its source (rows 0..90) is not the first destination
    // (rows 10..100) but overlaps it.
    {"TwoScrollsNotExactlyChainedFail",
     {Move{0, 10, 100, 100, 0, 10}},
     {Move{0, 10, 100, 100, 0, 10}},
     {},
     false,
     {}},
    {"LaterSourceOverlapsHeldDestinationFails",
     {Move{0, 0, 10, 10, 0, 20}},
     {Move{40, 5, 50, 15, 35, 0}},
     {},
     false,
     {}},
    {"LaterDestinationOverHeldSourceFails",
     {Move{0, 20, 10, 30, 0, 20}},
     {Move{0, 0, 10, 10, 50, 0}},
     {},
     false,
     {}},
    // A block moved twice; the second source is exactly the first destination.
    {"ScrollRegionChainsTwice",
     {Move{0, 10, 50, 40, 0, 10}},
     {Move{0, 20, 50, 50, 0, 10}},
     {Rect{0, 0, 10, 50}},
     true,
     {Move{0, 20, 50, 50, 0, 20}}},
    {"ComposedOffsetsBeyond32BitsFail",
     {Move{0, 0, 10, 10, KMax, 0}},
     {Move{10, 0, 20, 10, 10, 0}},
     {},
     false,
     {}},
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.name;
}

class ScreenMovesChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ScreenMovesChain, ComposesOrRefuses) {
    const ChainCase& c = GetParam();
    ScreenMoves held;
    for (const Move& m : c.held)
        held.moves[held.count++] = m;
    ScreenMoves later;
    for (const Move& m : c.later)
        later.moves[later.count++] = m;
    Region damage;
    for (const Rect& r : c.damage)
        damage.addRect(r);
    const bool ok = held.chain(later, damage);
    EXPECT_EQ(ok, c.ok);
    if (c.ok && ok) {
        EXPECT_EQ(listOf(held), c.result);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenMovesChain, ::testing::ValuesIn(KChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenMovesChain, GarbageCountsReadAsZeroOrEight) {
    ScreenMoves held;
    held.count = 1000;
    ScreenMoves later = movesOf({Move{200, 200, 210, 210, 0, 20}});
    EXPECT_FALSE(held.chain(later, Region()));  // 8 held, ninth does not compose
    ScreenMoves fresh;
    ScreenMoves garbage = later;
    garbage.count = -7;
    EXPECT_TRUE(fresh.chain(garbage, Region()));
    EXPECT_EQ(fresh.count, 0);

    // The other operations read no further than eight moves either.
    ScreenMoves wild = movesOf({Move{1, 0, 11, 10, 1, 0}});
    wild.count = 1000;
    RectLog spilled;
    wild.spillInto(spilled);
    EXPECT_EQ(spilled.rects.size(), 16u);
    Region settled;
    wild.settle(settled, 100, 100);
    EXPECT_EQ(settled.rects, (std::vector<Rect>{Rect{0, 0, 10, 1}}));
    RectLog confined;
    wild.confineTo(100, 100, confined);
    EXPECT_EQ(wild.count, 8);
    EXPECT_TRUE(confined.rects.empty());
}

// ---- the pixel model -------------------------------------------------------

// A client's view of the screen: it holds the picture of the frame a move list
// starts from, applies the moves in order as copies, then repaints the damage
// with the newest frame's pixels. It must end with the newest picture.
struct ScreenModel {
    static constexpr int32_t KW = 48;
    static constexpr int32_t KH = 40;

    explicit ScreenModel(uint32_t seed) : rng(seed), truth(KW, KH), client(KW, KH) {
        truth.fillFresh();
        client = truth;
    }

    // One captured frame: the screen changes by moves (list order, as
    // copies), then repaints damage; the capture back end confines the moves
    // to the screen and adds the strips they uncover. Returns the frame's
    // damage and moves as published.
    void frame(ScreenMoves moves, const std::vector<Rect>& painted, Region& damage, ScreenMoves& published) {
        damage = Region();
        moves.confineTo(KW, KH, damage);
        for (int32_t i = 0; i < moves.count; ++i) {
            const Move& m = moves.moves[i];
            if (!m.isEmpty()) truth.copyBlock(m.x0 - m.dx, m.y0 - m.dy, m.destination());
        }
        moves.settle(damage, KW, KH);
        for (const Rect& r : damage.rects)
            truth.repaintFresh(r);
        for (const Rect& r : painted) {
            truth.repaintFresh(r);
            damage.addRect(r);
        }
        published = moves;
    }

    // What the client shows after applying the list and repainting damage.
    PixelPicture clientAfter(const ScreenMoves& moves, const Region& damage) const {
        PixelPicture shown = client;
        for (int32_t i = 0; i < moves.count; ++i) {
            const Move& m = moves.moves[i];
            if (m.isEmpty()) continue;
            const Rect s = m.source();
            if (s.left < 0 || s.top < 0 || s.right > KW || s.bottom > KH || m.x0 < 0 || m.y0 < 0 ||
                m.x1 > KW || m.y1 > KH) {
                ADD_FAILURE() << "move outside the screen";
                continue;
            }
            shown.copyBlock(s.left, s.top, m.destination());
        }
        for (const Rect& r : damage.rects)
            shown.takeFrom(truth, r);
        return shown;
    }

    std::mt19937 rng;
    PixelPicture truth;
    PixelPicture client;
};

// Skipped frames folded the way a reader takes an update: moves chained
// while chaining succeeds, else spilled into the damage, then each frame's
// damage joined.
struct FoldedUpdate {
    Region damage;
    ScreenMoves moves;
    bool chainOk = true;

    void fold(const Region& frameDamage, const ScreenMoves& frameMoves) {
        if (chainOk) {
            chainOk = moves.chain(frameMoves, damage);
            if (!chainOk) {
                moves.spillInto(damage);
                moves = ScreenMoves();
            }
        }
        if (!chainOk) frameMoves.spillInto(damage);
        damage.join(frameDamage);
    }
};

// The list the composition rule alone gives for held + later, built by hand,
// shown on the client: the three extra refusals of chain exist because these
// lists paint the wrong picture.
struct RefusalCase {
    const char* name;
    std::vector<Move> first;   // frame 1 moves
    std::vector<Move> second;  // frame 2 moves
    std::vector<Move> naive;   // what the rule alone composes
};

const RefusalCase KRefusalCases[] = {
    // Frame 2 reads rows that frame 1's second move wrote, but the source is
    // also exactly frame 1's first destination.
    {"SourceAlsoUnderAnotherHeldDestination",
     {Move{0, 20, 10, 30, 0, 20}, Move{5, 20, 15, 30, -20, 20}},
     {Move{30, 20, 40, 30, 30, 0}},
     {Move{30, 20, 40, 30, 30, 20}, Move{5, 20, 15, 30, -20, 20}}},
    // A second later move reads the block the first one composed away.
    {"SourceOverComposedAwayDestination",
     {Move{0, 20, 10, 30, 0, 20}},
     {Move{30, 20, 40, 30, 30, 0}, Move{20, 0, 30, 10, 20, -20}},
     {Move{30, 20, 40, 30, 30, 20}, Move{20, 0, 30, 10, 20, -20}}},
    // The composed move keeps its early place; an older move listed after it
    // then writes over the newest copy.
    {"ComposedDestinationUnderLaterListedMove",
     {Move{0, 20, 10, 30, 0, 20}, Move{30, 0, 40, 10, 0, -30}},
     {Move{30, 5, 40, 15, 30, -15}},
     {Move{30, 5, 40, 15, 30, 5}, Move{30, 0, 40, 10, 0, -30}}},
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class ScreenMovesRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ScreenMovesRefusal, ChainRefusesWhatWouldPaintTheWrongPicture) {
    const RefusalCase& c = GetParam();
    ScreenModel model(7);
    Region d1, d2;
    ScreenMoves p1, p2;
    ScreenMoves first, second;
    for (const Move& m : c.first)
        first.moves[first.count++] = m;
    for (const Move& m : c.second)
        second.moves[second.count++] = m;
    model.frame(first, {}, d1, p1);
    model.frame(second, {}, d2, p2);
    ASSERT_EQ(p1.count, first.count) << "case moves must stay on screen";
    ASSERT_EQ(p2.count, second.count) << "case moves must stay on screen";

    // The naive list leaves a wrong pixel.
    ScreenMoves naive;
    for (const Move& m : c.naive)
        naive.moves[naive.count++] = m;
    Region damage = d1;
    damage.join(d2);
    EXPECT_NE(model.clientAfter(naive, damage).firstDifference(model.truth), "");

    // chain refuses, and the spilled update shows the right picture.
    FoldedUpdate update;
    update.fold(d1, p1);
    update.fold(d2, p2);
    EXPECT_FALSE(update.chainOk);
    EXPECT_EQ(model.clientAfter(update.moves, update.damage).firstDifference(model.truth), "");
}

// A caller whose chain failed spills the list and must also spill the moves
// of that frame (and of every later frame it folds): a move that chain did
// not get to append is in no list, and its destination changed.
TEST(ScreenMovesCallerProtocol, FailedChainNeedsTheFramesOwnMovesSpilled) {
    const RefusalCase& c = KRefusalCases[0];
    ScreenModel model(11);
    ScreenMoves first, second;
    for (const Move& m : c.first)
        first.moves[first.count++] = m;
    for (const Move& m : c.second)
        second.moves[second.count++] = m;
    Region d1, d2;
    ScreenMoves p1, p2;
    model.frame(first, {}, d1, p1);
    model.frame(second, {}, d2, p2);

    ScreenMoves held;
    Region damage;
    ASSERT_TRUE(held.chain(p1, damage));
    damage.join(d1);
    ASSERT_FALSE(held.chain(p2, damage));
    held.spillInto(damage);
    damage.join(d2);
    EXPECT_NE(model.clientAfter(ScreenMoves(), damage).firstDifference(model.truth), "");
    p2.spillInto(damage);
    EXPECT_EQ(model.clientAfter(ScreenMoves(), damage).firstDifference(model.truth), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenMovesRefusal, ::testing::ValuesIn(KRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Random moves; a quarter of them pick up exactly where an earlier
// destination is, so that composition happens often.
Move randomMove(std::mt19937& rng, const std::vector<Move>& recent) {
    std::uniform_int_distribution<int> pick(0, 3);
    std::uniform_int_distribution<int32_t> offset(-12, 12);
    if (!recent.empty() && pick(rng) < 2) {
        const Move& r = recent[std::uniform_int_distribution<size_t>(0, recent.size() - 1)(rng)];
        const int32_t dx = offset(rng), dy = offset(rng);
        return Move{r.x0 + dx, r.y0 + dy, r.x1 + dx, r.y1 + dy, dx, dy};
    }
    const Rect d = randomRect(rng, ScreenModel::KW, ScreenModel::KH, 20);
    return Move{d.left, d.top, d.right, d.bottom, offset(rng), offset(rng)};
}

TEST(ScreenMovesOracle, ChainingFramesEqualsApplyingThemOneByOne) {
    int chainedSequences = 0;
    int composedMoves = 0;
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
        ScreenModel model(seed);
        std::mt19937& rng = model.rng;
        FoldedUpdate update;
        std::vector<Move> recent;
        const int frames = std::uniform_int_distribution<int>(1, 4)(rng);
        for (int f = 0; f < frames; ++f) {
            ScreenMoves moves;
            moves.count = std::uniform_int_distribution<int32_t>(0, 3)(rng);
            for (int32_t i = 0; i < moves.count; ++i)
                moves.moves[i] = randomMove(rng, recent);
            std::vector<Rect> painted;
            if (std::uniform_int_distribution<int>(0, 2)(rng) == 0)
                painted.push_back(randomRect(rng, 48, 40, 8));
            Region damage;
            ScreenMoves published;
            model.frame(moves, painted, damage, published);
            const int32_t before = update.moves.count;
            update.fold(damage, published);
            if (update.chainOk && update.moves.count < before + published.count) ++composedMoves;
            recent.assign(published.moves, published.moves + published.count);
        }
        if (update.chainOk && update.moves.count > 0) ++chainedSequences;
        ASSERT_EQ(model.clientAfter(update.moves, update.damage).firstDifference(model.truth), "")
            << "seed " << seed;
    }
    // The cases exercise the copy path, not only the spill path.
    EXPECT_GT(chainedSequences, 600);
    EXPECT_GT(composedMoves, 100);
}

// ---- confineTo -------------------------------------------------------------

struct ConfineCase {
    const char* name;
    Move move;
    bool kept;
};

const ConfineCase KConfineCases[] = {
    {"InsideKept", Move{10, 10, 20, 20, 5, 5}, true},
    {"TouchingAllEdgesKept", Move{0, 0, 100, 100, 0, 0}, true},
    {"SourceFromColumnMinusOne", Move{0, 0, 10, 10, 1, 0}, false},
    {"SourceFromRowMinusOne", Move{0, 0, 10, 10, 0, 1}, false},
    {"SourceBeyondRight", Move{90, 0, 100, 10, -1, 0}, false},
    {"SourceBeyondBottom", Move{0, 90, 10, 100, 0, -1}, false},
    {"DestinationBeyondRight", Move{91, 0, 101, 10, 5, 0}, false},
    {"DestinationAboveTop", Move{0, -1, 10, 9, 0, -5}, false},
};

void PrintTo(const ConfineCase& c, std::ostream* os) {
    *os << c.name;
}

class ScreenMovesConfine : public ::testing::TestWithParam<ConfineCase> {};

TEST_P(ScreenMovesConfine, RemovesMovesLeavingTheScreenIntoDamage) {
    const ConfineCase& c = GetParam();
    ScreenMoves moves = movesOf({c.move});
    RectLog damage;
    moves.confineTo(100, 100, damage);
    if (c.kept) {
        EXPECT_EQ(moves.count, 1);
        EXPECT_TRUE(damage.rects.empty());
    } else {
        EXPECT_EQ(moves.count, 0);
        // Destination, then source, unclipped.
        EXPECT_EQ(damage.rects, (std::vector<Rect>{c.move.destination(), c.move.source()}));
    }
}

INSTANTIATE_TEST_SUITE_P(Moves, ScreenMovesConfine, ::testing::ValuesIn(KConfineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenMovesConfine, LastMoveTakesTheRemovedPlaceAndIsExaminedAgain) {
    const Move bad1{0, 0, 10, 10, 1, 0}, good{20, 20, 30, 30, 2, 2}, bad2{0, 0, 10, 10, 0, 1},
        good2{40, 40, 50, 50, 0, 3};
    ScreenMoves moves = movesOf({bad1, good, good2, bad2});
    Region damage;
    moves.confineTo(100, 100, damage);
    // bad1 is replaced by bad2, which is removed too and replaced by good2.
    EXPECT_EQ(listOf(moves), (std::vector<Move>{good2, good}));
    EXPECT_EQ(damage.rects,
              (std::vector<Rect>{bad1.destination(), bad1.source(), bad2.destination(), bad2.source()}));
}

TEST(ScreenMovesConfine, SourceAtColumnMinusOneReachesRegionUnclipped) {
    ScreenMoves moves = movesOf({Move{0, 0, 10, 10, 1, 0}});
    Region damage;
    moves.confineTo(100, 100, damage);
    EXPECT_EQ(moves.count, 0);
    EXPECT_EQ(damage.rects, (std::vector<Rect>{Rect{0, 0, 10, 10}, Rect{0, -1, 10, 9}}));
}

TEST(ScreenMovesConfine, OffsetsThatWouldWrapAreRemovedWithClampedSource) {
    ScreenMoves moves = movesOf({Move{0, 0, 10, 10, std::numeric_limits<int32_t>::min(), 0}});
    RectLog damage;
    moves.confineTo(100, 100, damage);
    EXPECT_EQ(moves.count, 0);
    ASSERT_EQ(damage.rects.size(), 2u);
    EXPECT_EQ(damage.rects[1], (Rect{0, KMax, 10, KMax}));
}

// ---- settle ----------------------------------------------------------------

struct SettleCase {
    const char* name;
    Move move;
    std::vector<Rect> added;
};

const SettleCase KSettleCases[] = {
    {"FullWidthBlockDownTen", Move{0, 10, 100, 100, 0, 10}, {Rect{0, 0, 10, 100}}},
    {"FullWidthBlockUpTen", Move{0, 0, 100, 90, 0, -10}, {Rect{90, 0, 100, 100}}},
    {"RightAndDownGivesColumnsThenRows",
     Move{10, 10, 50, 50, 5, 3},
     {Rect{7, 5, 47, 10}, Rect{7, 5, 10, 45}}},
    {"LeftAndUpGivesColumnsThenRows",
     Move{10, 10, 50, 50, -5, -3},
     {Rect{13, 50, 53, 55}, Rect{50, 15, 53, 55}}},
    {"NoOverlapGivesWholeSource", Move{50, 50, 60, 60, 30, 0}, {Rect{50, 20, 60, 30}}},
    {"TouchingGivesWholeSource", Move{10, 0, 20, 10, 10, 0}, {Rect{0, 0, 10, 10}}},
    {"ClippedToScreen", Move{0, 0, 10, 10, -95, 0}, {Rect{0, 95, 10, 100}}},
    {"SourceFullyOffScreenAddsNothing", Move{0, 0, 10, 10, 20, 0}, {}},
    {"EmptyMoveSkipped", Move{10, 10, 10, 20, 50, 0}, {}},
    {"StillMoveAddsNothing", Move{10, 10, 20, 20, 0, 0}, {}},
};

void PrintTo(const SettleCase& c, std::ostream* os) {
    *os << c.name;
}

class ScreenMovesSettle : public ::testing::TestWithParam<SettleCase> {};

TEST_P(ScreenMovesSettle, AddsTheUncoveredStrips) {
    const SettleCase& c = GetParam();
    const ScreenMoves moves = movesOf({c.move});
    Region damage;
    moves.settle(damage, 100, 100);
    EXPECT_EQ(damage.rects, c.added);
}

INSTANTIATE_TEST_SUITE_P(Moves, ScreenMovesSettle, ::testing::ValuesIn(KSettleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenMovesSettleOracle, AddsExactlyTheSourceOutsideTheDestination) {
    std::mt19937 rng(555);
    std::uniform_int_distribution<int32_t> offset(-15, 15);
    for (int round = 0; round < 1000; ++round) {
        const Rect d = randomRect(rng, 40, 40, 20);
        const Move m{d.left, d.top, d.right, d.bottom, offset(rng), offset(rng)};
        Region damage;
        movesOf({m}).settle(damage, 40, 40);
        CoverageMap want(-20, -20, 80, 80);
        want.paint(clipRect(m.source(), 40, 40));
        want.erase(m.destination());
        CoverageMap got(-20, -20, 80, 80);
        got.paint(damage.rects);
        ASSERT_EQ(got.firstDifference(want), "") << "round " << round;
    }
}

// ---- spillInto -------------------------------------------------------------

TEST(ScreenMovesSpill, CountZeroAddsNothing) {
    ScreenMoves moves;
    moves.moves[0] = Move{0, 0, 10, 10, 1, 1};  // beyond count: ignored
    RectLog damage;
    moves.spillInto(damage);
    EXPECT_TRUE(damage.rects.empty());
}

TEST(ScreenMovesSpill, AddsDestinationThenSourceUnclippedInOrder) {
    const ScreenMoves moves = movesOf({Move{0, 0, 10, 10, 5, 0}, Move{20, 20, 30, 30, 0, -40}});
    RectLog log;
    moves.spillInto(log);
    EXPECT_EQ(log.rects, (std::vector<Rect>{Rect{0, 0, 10, 10}, Rect{0, -5, 10, 5}, Rect{20, 20, 30, 30},
                                            Rect{60, 20, 70, 30}}));
    Region region;
    moves.spillInto(region);
    EXPECT_EQ(region.rects, log.rects);
}

}  // namespace
}  // namespace Tavro
