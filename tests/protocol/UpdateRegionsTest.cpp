// Frame intake (takeFrame over a real frame bus fed by a scripted capture)
// and the rectangle list of the next update (buildUpdateRegions).
#include "engine/frame/FrameBus.h"
#include "engine/input/Input.h"
#include "engine/protocol/RfbProtocol.h"
#include "tests/support/FakeCapture.h"
#include "tests/support/MemoryLink.h"
#include "tests/support/PixelOracle.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using namespace std::chrono_literals;

// The damage log is read once per process: switch it on (empty value) before
// any test runs.
const bool gDamageLogOn = [] {
    // The last argument, 1, overwrites a value inherited from the environment, so the tests see
    // the same setting however they are started. With the log on, an empty errors list in the
    // Regions tests means that no merge line was written, not that logging was off.
    setenv("VY_DAMAGE_LOG", "", 1);
    return true;
}();

// Upper bound for publish(): the wait ends as soon as the frames are out, so a long value costs
// time only when a test fails.
constexpr auto KWait = 5s;

// Rect braces list top, left, bottom, right: Rect{20, 0, 22, 4} is rows 20 to 21, columns 0 to 3.
Region damageOf(std::initializer_list<Rect> rects) {
    Region r;
    for (const Rect& rect : rects)
        r.addRect(rect);
    return r;
}

// A Move lists its destination as left, top, right, bottom, then dx and dy, so x comes first here,
// unlike in Rect. The source is the destination shifted back: {40, 0, 48, 8, 16, 0} copies columns
// 24..32 to 40..48. The list must fit in the moves array; the tests here pass one move at a time.
ScreenMoves movesOf(std::initializer_list<ScreenMoves::Move> list) {
    ScreenMoves m;
    for (const ScreenMoves::Move& move : list)
        m.moves[m.count++] = move;
    return m;
}

// Tests compare covered pixels rather than rectangle lists, so they don't depend on how a region
// splits or merges its rectangles. The default size is that of the IntakeRig canvas.
CoverageMap coverage(const std::vector<Rect>& rects, int32_t w = 64, int32_t h = 32) {
    CoverageMap map(0, 0, w, h);
    map.paint(rects);
    return map;
}

// A session on a frame bus whose capture publishes on demand.
class IntakeRig {
public:
    IntakeRig() {
        // HoldsOneFrameAndBorrowsItsPixels counts idle frames against this number, so the pool has
        // to start out full.
        bus.pool.fill(FrameBus::KPoolFrames);
        install();
        session = std::make_unique<RfbProtocol>(new MemoryLink, &bus, nullptr, nullptr);
        session->logTap = [](bool, const std::string&) {};
        canvas.setProperties(Size{64, 32}, KCaptureFormat);
    }
    // The session goes first because it holds a pointer to the bus and may still hold one of its
    // frames; only then is the capture taken off the bus.
    ~IntakeRig() {
        session.reset();
        bus.set(nullptr);
    }

    // A fresh capture back end; the bus marks its readers for a full update.
    void install() {
        // The bus takes ownership, so the raw pointer is kept for scripting and is replaced on
        // each install. The pacing is set before the hand-over, so the capture is already waiting
        // for permits when the bus gets it.
        auto fake = std::make_unique<FakeCapture>();
        capture = fake.get();
        capture->setPacing(FakeCapture::Pacing::Permits);
        bus.set(std::move(fake));
    }

    // Encoding 1 is CopyRect and 0 is raw. The set has to be in place before takeFrame, which
    // decides there whether moves are kept or turned into damage.
    void copyRectClient(bool on) {
        session->clientEncodingSet = on ? std::set<int32_t>{1, 0} : std::set<int32_t>{0};
    }

    // Queues frames (the canvas with a changed pixel each, to vary the
    // picture) and waits until all are published.
    bool publish(const std::vector<std::pair<Region, ScreenMoves>>& frames) {
        // The target is worked out before any frame is queued, so it covers exactly this batch:
        // with publishedSeq at 1 and three frames, the wait ends at 4.
        uint64_t target = 0;
        {
            std::lock_guard<std::mutex> lock(bus.mutex);
            target = bus.publishedSeq + frames.size();
        }
        for (const auto& [damage, moves] : frames) {
            // The stamp is raised before use, so the first frame flips the byte at offset 4 and
            // the offsets wrap after 64 frames. The changed byte need not lie in the damage passed
            // in, since these tests check regions and not pixel values.
            canvas.buffer[size_t(++mStamp % 64) * 4] ^= 0xFF;
            capture->pushFrame(canvas, damage, moves);
        }
        // Permits come only after the whole batch is queued. The session takes nothing until
        // publish returns, so its next takeFrame meets the batch as skipped frames in one step.
        capture->addPermits(int(frames.size()));
        std::unique_lock<std::mutex> lock(bus.mutex);
        // The predicate also covers frames published before the wait began, and the wait releases
        // the mutex so that the publisher can get in. False means a timeout, which callers turn
        // into a test failure.
        return bus.frameReady.wait_for(lock, KWait, [&] { return bus.publishedSeq >= target; });
    }

    // The first frame, taken, with nothing left owed.
    void start() {
        // A failed ASSERT here leaves only start(), not the test that called it; the test runs on
        // with the failure recorded.
        ASSERT_TRUE(publish({{damageOf({canvas.bounds()}), ScreenMoves{}}}));
        ASSERT_TRUE(session->takeFrame());
        settle();
    }
    // Clears what is owed but keeps the held frame and its place in the sequence, so whatever a
    // test finds owed later comes from its own frames.
    void settle() {
        session->pendingRegion.rects.clear();
        session->pendingMoves = ScreenMoves{};
        session->fullRefreshPending = 0;
    }

    FrameBus bus;
    FakeCapture* capture = nullptr;
    std::unique_ptr<RfbProtocol> session;
    Image canvas;

private:
    int mStamp = 0;
};

// ---- takeFrame -----------------------------------------------------------------

TEST(TakeFrame, NothingNewerOrNoBusTakesNothing) {
    IntakeRig rig;
    EXPECT_FALSE(rig.session->takeFrame()) << "nothing published yet";
    rig.start();
    EXPECT_FALSE(rig.session->takeFrame()) << "nothing newer";
    RfbProtocol busless(new MemoryLink, nullptr, nullptr, nullptr);
    EXPECT_FALSE(busless.takeFrame());
}

// Equal data pointers and an empty own buffer show that the pixels are borrowed. The frame must
// therefore stay referenced for as long as frameImage points into it, and taking a newer one has
// to give the old reference back.
TEST(TakeFrame, HoldsOneFrameAndBorrowsItsPixels) {
    IntakeRig rig;
    rig.start();
    ASSERT_NE(rig.session->heldFrame, nullptr);
    const Frame* first = rig.session->heldFrame;
    EXPECT_EQ(rig.session->frameImage.size, (Size{64, 32}));
    EXPECT_EQ(rig.session->frameImage.data(), first->data());
    EXPECT_TRUE(rig.session->frameImage.buffer.empty());

    ASSERT_TRUE(rig.publish({{damageOf({Rect{0, 0, 4, 4}}), ScreenMoves{}}}));
    ASSERT_TRUE(rig.session->takeFrame());
    EXPECT_NE(rig.session->heldFrame, first);
    EXPECT_EQ(rig.session->heldFrame->refs.load(), 2) << "the bus's newest and the session, nothing more";
    rig.session->setCaptureActive(false);
    EXPECT_EQ(rig.session->heldFrame, nullptr);
    EXPECT_EQ(rig.bus.pool.idleCount(), size_t(FrameBus::KPoolFrames - 1)) << "only the bus's newest is held";
}

// Each move starts where the one before it ended: columns 0..8 go to 10..18, then 20..28, then
// 30..38, which composes to a single move with dx 30. The damage lies in rows 20 to 25, clear of
// the block in rows 0 to 7, so it does not break the chain.
TEST(TakeFrame, ThreeSkippedFramesJoinDamageAndComposeMoves) {
    IntakeRig rig;
    rig.copyRectClient(true);
    rig.start();
    // A block travels right 10 pixels per frame; damage elsewhere each time.
    const Rect d1{20, 0, 22, 4}, d2{20, 20, 22, 24}, d3{24, 40, 26, 44};
    ASSERT_TRUE(rig.publish({
        {damageOf({d1}), movesOf({{10, 0, 18, 8, 10, 0}})},
        {damageOf({d2}), movesOf({{20, 0, 28, 8, 10, 0}})},
        {damageOf({d3}), movesOf({{30, 0, 38, 8, 10, 0}})},
    }));
    ASSERT_TRUE(rig.session->takeFrame());
    EXPECT_FALSE(rig.session->fullRefreshPending);
    ASSERT_EQ(rig.session->pendingMoves.count, 1);
    const ScreenMoves::Move& m = rig.session->pendingMoves.moves[0];
    EXPECT_EQ(m.destination(), (Rect{0, 30, 8, 38}));
    EXPECT_EQ(m.dx, 30);
    EXPECT_EQ(m.dy, 0);
    EXPECT_TRUE(coverage(rig.session->pendingRegion.rects).sameCoverage(coverage({d1, d2, d3})));
}

// Every way a take becomes a whole-screen update spills the pending moves.
struct FullCase {
    const char* name;
    bool replaceBackEnd;  // else: more publications than the bus keeps
};

const FullCase KFullCases[] = {{"PublicationsDropped", false}, {"BackEndReplaced", true}};

class TakeFull : public ::testing::TestWithParam<FullCase> {};

// The held move is planted directly, as if left from an earlier take. Its destination, columns
// 10..18, and its source, 0..8, must both end up as damage. The check is for inclusion because a
// full take may owe more than that.
TEST_P(TakeFull, OwesTheWholeScreenAndTurnsMovesIntoDamage) {
    IntakeRig rig;
    rig.copyRectClient(true);
    rig.start();
    const ScreenMoves::Move held{10, 0, 18, 8, 10, 0};
    rig.session->pendingMoves = movesOf({held});

    if (GetParam().replaceBackEnd) {
        rig.install();
        ASSERT_TRUE(rig.publish({{damageOf({Rect{0, 0, 1, 1}}), ScreenMoves{}}}));
    } else {
        // Two more publications than the bus keeps, so the record of what changed since the
        // session's last take has a gap and damage can no longer be joined.
        std::vector<std::pair<Region, ScreenMoves>> frames(FrameBus::KMaxPublished + 2,
                                                           {damageOf({Rect{0, 0, 1, 1}}), ScreenMoves{}});
        ASSERT_TRUE(rig.publish(frames));
    }
    ASSERT_TRUE(rig.session->takeFrame());
    EXPECT_TRUE(rig.session->fullRefreshPending);
    EXPECT_EQ(rig.session->pendingMoves.count, 0);
    const CoverageMap owed = coverage(rig.session->pendingRegion.rects);
    EXPECT_TRUE(owed.includes(coverage({held.destination(), held.source()})));
}

INSTANTIATE_TEST_SUITE_P(Causes, TakeFull, ::testing::ValuesIn(KFullCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A move whose source was damaged before it cannot be a copy: both the move
// list and the new moves become damage, whether the damage was skipped within
// one take or is still owed from an earlier one.
class ChainFailure : public ::testing::TestWithParam<bool> {};

// The client still has old pixels in the damaged block, so a CopyRect from there would spread them
// to the destination. With acrossTakes, the first take leaves the block in pendingRegion; without
// it, both frames arrive in one take.
TEST_P(ChainFailure, MovesOverDamagedSourcesBecomeDamage) {
    const bool acrossTakes = GetParam();
    IntakeRig rig;
    rig.copyRectClient(true);
    rig.start();
    const Rect damaged{0, 0, 8, 8};
    const ScreenMoves::Move move{20, 0, 28, 8, 20, 0};  // source is the damaged block
    ASSERT_TRUE(rig.publish({{damageOf({damaged}), ScreenMoves{}}}));
    if (acrossTakes) {
        ASSERT_TRUE(rig.session->takeFrame());
    }
    // The frame's own damage is a single far corner pixel, so the destination can be covered only
    // if the move itself was turned into damage.
    ASSERT_TRUE(rig.publish({{damageOf({Rect{30, 60, 31, 61}}), movesOf({move})}}));
    ASSERT_TRUE(rig.session->takeFrame());
    EXPECT_EQ(rig.session->pendingMoves.count, 0);
    EXPECT_TRUE(coverage(rig.session->pendingRegion.rects).includes(coverage({damaged, move.destination()})));
}

INSTANTIATE_TEST_SUITE_P(Where, ChainFailure, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AcrossTakes" : "WithinOneTake"; });

TEST(TakeFrame, ClientWithoutCopyRectGetsMovesAsDamage) {
    IntakeRig rig;
    rig.copyRectClient(false);
    rig.start();
    const ScreenMoves::Move move{20, 0, 28, 8, 20, 0};
    ASSERT_TRUE(rig.publish({{damageOf({Rect{30, 60, 31, 61}}), movesOf({move})}}));
    ASSERT_TRUE(rig.session->takeFrame());
    EXPECT_EQ(rig.session->pendingMoves.count, 0);
    // The match is exact: the frame's damage plus both ends of the move, columns 20..28 and 0..8,
    // and nothing else.
    EXPECT_TRUE(coverage(rig.session->pendingRegion.rects)
                    .sameCoverage(coverage({Rect{30, 60, 31, 61}, move.destination(), move.source()})));
}

// ---- buildUpdateRegions ---------------------------------------------------------

class Regions : public ::testing::Test {
protected:
    // No bus is needed, as the tests fill the pending region and moves by hand. Merge reports
    // arrive in the tap as error lines, which is why they are collected in errors.
    Regions() : session(new MemoryLink, nullptr, nullptr, nullptr) {
        session.logTap = [this](bool isError, const std::string& line) {
            if (isError) errors.push_back(line);
        };
    }
    // Must come before build(), which passes on the incremental flag that this request leaves in
    // the session.
    void request(bool incremental, const Rect& area) {
        session.noteRequest(incremental ? 1 : 0, uint16_t(area.left), uint16_t(area.top),
                            uint16_t(area.width()), uint16_t(area.height()));
    }
    // Besides returning the list, the call changes the session: pending moves that cannot go out
    // as copies are moved into pendingRegion.
    std::vector<Rect> build() {
        std::vector<Rect> out;
        session.buildUpdateRegions(out, session.updateIncremental != 0);
        return out;
    }

    RfbProtocol session;
    std::vector<std::string> errors;
};

TEST_F(Regions, NonIncrementalIsExactlyTheRequestedAreaEvenOffScreen) {
    session.pendingRegion.addRect(Rect{0, 0, 4, 4});
    const ScreenMoves::Move move{40, 0, 48, 8, 16, 0};
    session.pendingMoves = movesOf({move});
    request(false, Rect{100, 200, 300, 500});
    EXPECT_EQ(build(), (std::vector<Rect>{Rect{100, 200, 300, 500}}));
    // No copy goes out; what the move changed stays owed.
    EXPECT_EQ(session.pendingMoves.count, 0);
    // The 4 x 4 block stays owed too, and the move adds its destination, columns 40..48, and its
    // source, 24..32.
    EXPECT_TRUE(coverage(session.pendingRegion.rects)
                    .sameCoverage(coverage({Rect{0, 0, 4, 4}, move.destination(), move.source()})));
}

// The move copies columns 24..32 to 40..48. Its destination lies outside the requested 32 columns,
// so it cannot go out as a copy: the source is sent as pixels and the destination waits for a
// later request. The second damage block, columns 28..40, is cut at 32.
TEST_F(Regions, PartialRequestDropsOutsideMovesIntoDamageAndClipsToTheArea) {
    session.pendingMoves = movesOf({{40, 0, 48, 8, 16, 0}});  // from the left half into the right
    session.pendingRegion.addRect(Rect{0, 0, 4, 4});
    session.pendingRegion.addRect(Rect{10, 28, 12, 40});
    request(true, Rect{0, 0, 32, 32});
    const std::vector<Rect> out = build();
    EXPECT_EQ(session.pendingMoves.count, 0);
    CoverageMap want(0, 0, 64, 32);
    want.paint(Rect{0, 0, 4, 4});
    want.paint(Rect{10, 28, 12, 32});
    want.paint(Rect{0, 24, 8, 32});  // the move's source, inside the area
    const CoverageMap got = coverage(out);
    EXPECT_TRUE(got.includes(want)) << got.firstDifference(want);
    for (const Rect& r : out)
        EXPECT_LE(r.right, 32);
    CoverageMap owed = coverage(session.pendingRegion.rects);
    EXPECT_TRUE(owed.includes(coverage({Rect{0, 40, 8, 48}}))) << "the destination is owed as damage";
}

// Destination columns 10..18 and source columns 2..10 both lie inside the area, so the move stays
// a copy and the list holds only the damage block.
TEST_F(Regions, MovesInsideTheAreaStay) {
    session.pendingMoves = movesOf({{10, 0, 18, 8, 8, 0}});
    session.pendingRegion.addRect(Rect{20, 0, 22, 4});
    request(true, Rect{0, 0, 32, 64});
    EXPECT_EQ(build().size(), 1u);
    EXPECT_EQ(session.pendingMoves.count, 1);
}

TEST_F(Regions, NothingInsideTheAreaAppendsNothingAndLogsNothing) {
    session.pendingRegion.addRect(Rect{40, 40, 50, 50});
    request(true, Rect{0, 0, 32, 32});
    EXPECT_TRUE(build().empty());
    EXPECT_TRUE(errors.empty());
}

TEST_F(Regions, DamageLogReportsTheMergeCost) {
    // Two 10 x 10 blocks 2 pixels apart merge into one 10 x 22 box: +10 %.
    session.pendingRegion.addRect(Rect{0, 0, 10, 10});
    session.pendingRegion.addRect(Rect{0, 12, 10, 22});
    request(true, Rect{0, 0, 100, 100});
    EXPECT_EQ(build(), (std::vector<Rect>{Rect{0, 0, 10, 22}}));
    ASSERT_EQ(errors.size(), 1u);
    // The inputs hold 2 x 100 pixels. The merged box has 10 x 22, so the 2-pixel gap adds 20
    // pixels, a tenth of 200.
    EXPECT_EQ(errors[0], "[merge] in rects=2 px=200 -> out rects=1 px=220 (+10%)");
}

// The blocks go straight into rects, past addRect, so the count is exactly 100. They are thin and
// 9 rows apart, so joining neighbours would cost far more pixels than it saves. Sorting by top
// makes the comparison independent of output order, and the tops are distinct.
TEST_F(Regions, ExactlyOneHundredRectanglesStayUntouched) {
    std::vector<Rect> input;
    for (int32_t i = 0; i < 100; ++i)
        input.push_back(Rect{i * 10, 0, i * 10 + 1, i + 1});
    for (const Rect& r : input)
        session.pendingRegion.rects.push_back(r);
    request(true, Rect{0, 0, 2000, 2000});
    std::vector<Rect> out = build();
    auto byTop = [](const Rect& a, const Rect& b) { return a.top < b.top; };
    std::sort(out.begin(), out.end(), byTop);
    EXPECT_EQ(out, input);
}

// Of 250 rectangles, the 99 largest are the 98 wide ones and L0, 100 pixels wide against at most
// 50 for the small ones. The box of the small ones is rows 0..1501, columns 0..50. L0 starts at
// column 40, so it is absorbed and the box widens to 140, still short of the others at column
// 1000. That leaves 98 + 1 = 99.
TEST_F(Regions, OverOneHundredKeepThe99LargestAndOneGrownBox) {
    // 151 small blocks in a column on the left, 99 larger ones far right, one
    // of which (L0) lies across the small ones' bounding box.
    std::vector<Rect> large;
    for (int32_t i = 0; i < 151; ++i)
        session.pendingRegion.rects.push_back(Rect{i * 10, 0, i * 10 + 1, i % 50 + 1});
    const Rect l0{507, 40, 508, 140};
    session.pendingRegion.rects.push_back(l0);
    for (int32_t j = 1; j < 99; ++j) {
        large.push_back(Rect{j * 10, 1000, j * 10 + 1, 1100 + j});
        session.pendingRegion.rects.push_back(large.back());
    }
    request(true, Rect{0, 0, 3000, 3000});
    std::vector<Rect> out = build();
    ASSERT_EQ(out.size(), 99u);
    EXPECT_EQ(out.back(), (Rect{0, 0, 1501, 140})) << "the box of the small ones, grown over L0";
    // The grown box comes last in the list, so it is checked and removed before the sort loses
    // that position.
    out.pop_back();
    auto order = [](const Rect& a, const Rect& b) { return a.top < b.top; };
    std::sort(out.begin(), out.end(), order);
    EXPECT_EQ(out, large);
}

// A capacity of at least 1000 is above the limit of 512, so the storage is swapped for one of 256.
// The list of 300 stays under it and is only emptied, which spares a new allocation on the next
// use.
TEST(CleanupVector, GivesBackGrownStorage) {
    std::vector<Rect> list(1000);
    IProtocol::cleanupVector(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.capacity(), 256u);

    std::vector<Rect> small(300);
    const size_t capacity = small.capacity();
    IProtocol::cleanupVector(small);
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(small.capacity(), capacity) << "storage up to 512 rectangles is kept";
}

// Support is read from clientEncodingSet at the time of the call: a new session has none, and
// adding -232 is enough to turn it on.
TEST(PointerPos, FollowsTheAnnouncedEncodings) {
    RfbProtocol session(new MemoryLink, nullptr, nullptr, nullptr);
    EXPECT_FALSE(session.supportsPointerPos());
    session.clientEncodingSet = {0, -232};
    EXPECT_TRUE(session.supportsPointerPos());
}

}  // namespace
}  // namespace Tavro
