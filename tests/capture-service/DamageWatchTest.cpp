// The damage watch: the tile grid, changed tiles into rectangles (and the
// fallbacks when there are too many), tolerance, forced full frames, the CPU
// baseline's folding, trusted OS damage, the GPU comparison through the
// stand-in with its failures, the debug lines and the audit.
#include "capture-service/DamageWatch.h"
#include "tests/capture-service/CaptureTestSupport.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>

namespace Tavro {

// Stands outside the unnamed namespace below so that gtest's printers can find it and show failed
// comparisons as coordinates. The second corner is exclusive: tile (1, 0) prints as (32,0,64,32).
std::ostream& operator<<(std::ostream& os, const DirtyRect& r) {
    return os << "(" << r.x1 << "," << r.y1 << "," << r.x2 << "," << r.y2 << ")";
}

namespace {

using namespace Tavro::test;
namespace mtl = platform::metal;

// A frame in memory that the tests change tile by tile.
struct Frame {
    // Rows are packed without padding and each byte starts at 40, which leaves room for the deltas
    // in both directions before a byte wraps. The casts come before the multiplication, so the
    // size is not computed in int.
    Frame(int w, int h, int bpp = 4)
        : width(w), height(h), bpp(bpp), bytes(size_t(w) * size_t(h) * size_t(bpp), 40) {}
    // The view borrows the pixels, so the frame must outlive its use. The GPU buffers stay unset,
    // which leads evaluate to the CPU comparison.
    DamageWatch::View view() {
        DamageWatch::View v;
        v.cpu = bytes.data();
        v.stride = uint64_t(width) * uint64_t(bpp);
        v.width = width;
        v.height = height;
        v.bpp = bpp;
        return v;
    }
    // Changes one byte inside tile (tx, ty) by delta.
    void touch(int tx, int ty, int delta = 50) {
        // The offset lands inside the tile, and the clamp keeps it in the frame when an edge tile
        // is narrow. At width 100, tile 3 would give column 101 and gets 99.
        const size_t x = size_t(std::min(tx * 32 + 5, width - 1));
        const size_t y = size_t(std::min(ty * 32 + 7, height - 1));
        // Changes the pixel's first byte relative to its present value, so repeated touches add
        // up: 40 becomes 90, then 140.
        bytes[(y * size_t(width) + x) * size_t(bpp)] =
            uint8_t(bytes[(y * size_t(width) + x) * size_t(bpp)] + delta);
    }
    int width, height, bpp;
    std::vector<uint8_t> bytes;
};

// Copies just the listed rectangles. A whole-frame mark does not show up here, so tests read
// dirty.all separately.
std::vector<DirtyRect> rectsOf(const Grab& g) {
    return std::vector<DirtyRect>(g.dirty.rects, g.dirty.rects + g.dirty.count);
}

// Evaluates and publishes; returns what evaluate said.
bool step(DamageWatch& watch, Frame& f, Grab& work) {
    // A fresh grab makes sure that flags and rectangles seen afterwards come from this evaluation
    // and not from the previous frame.
    work = Grab{};
    const bool changed = watch.evaluate(f.view(), work);
    // Publishing is what moves the baseline on. An unchanged frame is not published, so
    // differences within the tolerance stay measurable against the old baseline.
    if (changed) watch.published(true);
    return changed;
}

// 1584 / 32 is 49.5, rounded up to 50 columns; 1184 / 32 is exactly 37 rows. The rectangle of an
// edge tile is cut at the frame's border, so column 49 ends at 1584 and not at 1600.
TEST(DamageWatch, DefaultDisplayHasFiftyByThirtySevenTilesAndStartsFull) {
    LogCapture log;
    DamageWatch watch(DamageOptions{});
    Frame f(1584, 1184);
    Grab work;
    EXPECT_TRUE(step(watch, f, work));
    EXPECT_TRUE(work.full);
    EXPECT_TRUE(work.dirty.all);
    EXPECT_EQ(watch.tilesAcross(), 50);
    EXPECT_EQ(watch.tilesDown(), 37);
    EXPECT_EQ(watch.kind(), DamageWatch::KindCpu);
    EXPECT_EQ(log.out(), (std::vector<std::string>{"damage detection: cpu (50x37 tiles of 32)"}));
    // The last column of tiles is 16 pixels wide, the last row 32 high.
    f.touch(49, 36);
    EXPECT_TRUE(step(watch, f, work));
    EXPECT_EQ(rectsOf(work), (std::vector<DirtyRect>{{1568, 1152, 1584, 1184}}));
    // The second frame uses the same kind of comparison, so the line is not printed again.
    EXPECT_EQ(log.count("damage detection"), 1);
}

// 100 x 70 is no multiple of 32 either way, so partial tiles at both edges are compared too.
TEST(DamageWatch, IdenticalFrameIsUnchanged) {
    DamageWatch watch(DamageOptions{});
    Frame f(100, 70);
    Grab work;
    ASSERT_TRUE(step(watch, f, work));
    // Leftover damage and a set full flag go in on purpose: evaluate has to clear both when the
    // pixels agree.
    work.dirty.add(DirtyRect{1, 1, 2, 2});
    work.full = true;
    EXPECT_FALSE(watch.evaluate(f.view(), work));
    EXPECT_FALSE(work.full);
    EXPECT_TRUE(work.dirty.isEmpty());
}

// An empty rects with all false means that no answer is listed; the test then checks the coverage
// tile by tile.
struct TileCase {
    const char* name;
    std::vector<std::pair<int, int>> tiles;  // on a 256 x 256 frame: 8 x 8 tiles
    std::vector<DirtyRect> rects;
    bool all;
};

std::ostream& operator<<(std::ostream& os, const TileCase& c) {
    return os << c.name;
}

// Scatters n tiles over the 8 x 8 grid in steps of five, so that they do not form one block. Index
// 13 gives 65 % 64 = 1, tile (1, 0). n must not exceed 64, or tiles repeat.
std::vector<std::pair<int, int>> firstTiles(int n) {
    std::vector<std::pair<int, int>> v;
    for (int i = 0; i < n; ++i)
        v.push_back({(i * 5) % 64 % 8, (i * 5) % 64 / 8});  // 5 is prime to 64: n distinct tiles
    return v;
}

// Changed neighbours in a row form a run, and a run joins the rectangle above when both span the
// same columns. The L shape has runs of one and two tiles, so it stays two rectangles. From half
// the tiles on, 32 of 64, the whole frame is marked instead.
const TileCase KTiles[] = {
    {"OneTile", {{1, 0}}, {{32, 0, 64, 32}}, false},
    {"TwoStackedMakeOneTallRectangle", {{2, 3}, {2, 4}}, {{64, 96, 96, 160}}, false},
    {"TwoSideBySideMakeOneWideRectangle", {{2, 3}, {3, 3}}, {{64, 96, 128, 128}}, false},
    {"LShapeMakesTwoRectangles", {{1, 1}, {1, 2}, {2, 2}}, {{32, 32, 64, 64}, {32, 64, 96, 96}}, false},
    {"SameRunInThreeRowsStaysOne",
     {{4, 5}, {5, 5}, {4, 6}, {5, 6}, {4, 7}, {5, 7}},
     {{128, 160, 192, 256}},
     false},
    {"TwoRunsInARowBothContinue",
     {{0, 0}, {3, 0}, {0, 1}, {3, 1}},
     {{0, 0, 32, 64}, {96, 0, 128, 64}},
     false},
    {"ThirtyOneOfSixtyFourBuildsRectangles", firstTiles(31), {}, false},
    {"HalfTheTilesIsFull", firstTiles(32), {}, true},
    {"EveryTileIsFull", firstTiles(64), {}, true},
};

class ChangedTiles : public ::testing::TestWithParam<TileCase> {};

TEST_P(ChangedTiles, BecomeRectanglesOrTheWholeFrame) {
    const TileCase& c = GetParam();
    DamageWatch watch(DamageOptions{});
    Frame f(256, 256);
    Grab work;
    // The first frame is whole whatever it holds; it has to be published before single tiles can
    // differ from it.
    ASSERT_TRUE(step(watch, f, work));
    for (const auto& [x, y] : c.tiles)
        f.touch(x, y);
    ASSERT_TRUE(step(watch, f, work));
    EXPECT_EQ(work.dirty.all, c.all);
    EXPECT_EQ(work.full, c.all);
    if (c.all) return;
    if (!c.rects.empty()) {
        EXPECT_EQ(rectsOf(work), c.rects);
        return;
    }
    // Without a listed answer: exactly the changed tiles are covered.
    for (int ty = 0; ty < 8; ++ty)
        for (int tx = 0; tx < 8; ++tx) {
            bool changed = false;
            for (const auto& t : c.tiles)
                changed = changed || (t.first == tx && t.second == ty);
            bool covered = false;
            // A tile counts as covered when one rectangle holds all of it. Comparing with changed
            // in both directions catches missed tiles as well as extra ones.
            for (const DirtyRect& r : rectsOf(work))
                covered = covered || r.contains(DirtyRect{tx * 32, ty * 32, tx * 32 + 32, ty * 32 + 32});
            EXPECT_EQ(covered, changed) << tx << "," << ty;
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedTiles, ::testing::ValuesIn(KTiles),
                         [](const auto& info) { return std::string(info.param.name); });

// More than 128 runs in one tile row: one span per row instead.
TEST(ChangedTiles, TooManyRunsInARowFallBackToSpans) {
    DamageWatch watch(DamageOptions{});
    // 257 x 2 tiles make 514, and the 129 changed ones stay below half, so the whole-frame
    // fallback does not come first. One byte per pixel keeps the wide frame small.
    Frame f(257 * 32, 64, 1);
    Grab work;
    ASSERT_TRUE(step(watch, f, work));
    // Every second tile from 0 to 256 changes, so no two runs touch. The span then reaches from
    // the first changed tile to the last, which is the full width.
    for (int t = 0; t < 257; t += 2)
        f.touch(t, 0);  // 129 runs
    ASSERT_TRUE(step(watch, f, work));
    EXPECT_EQ(rectsOf(work), (std::vector<DirtyRect>{{0, 0, 257 * 32, 32}}));
}

// More than 512 rectangles: spans, and rows with the same span join.
TEST(ChangedTiles, TooManyRectanglesFallBackToSpans) {
    DamageWatch watch(DamageOptions{});
    // 640 of 2560 tiles is a quarter, and 32 runs per row is below the limit of 128. That leaves
    // the number of rectangles as the one limit exceeded.
    Frame f(64 * 32, 40 * 32, 1);
    Grab work;
    ASSERT_TRUE(step(watch, f, work));
    for (int ty = 0; ty < 40; ty += 2)
        for (int tx = 0; tx < 64; tx += 2)
            f.touch(tx, ty);  // 20 rows x 32 isolated tiles = 640 rectangles
    ASSERT_TRUE(step(watch, f, work));
    std::vector<DirtyRect> expected;
    // The last changed tile in a row is 62, so the span ends at 63 * 32 = 2016. The unchanged rows
    // between keep the 20 equal spans from joining.
    for (int ty = 0; ty < 40; ty += 2)
        expected.push_back(DirtyRect{0, ty * 32, 63 * 32, ty * 32 + 32});
    EXPECT_EQ(rectsOf(work), expected);
}

struct ToleranceCase {
    const char* name;
    uint8_t tolerance;
    int delta;
    bool changed;
};

std::ostream& operator<<(std::ostream& os, const ToleranceCase& c) {
    return os << c.name;
}

// The tolerance is inclusive and works in both directions: with 2, a byte going from 40 to 42 or
// 38 is no change, while 43 is one.
const ToleranceCase KTolerances[] = {
    {"TwoWithinTwo", 2, 2, false},
    {"ThreeBeyondTwo", 2, 3, true},
    {"MinusTwoWithinTwo", 2, -2, false},
    {"OneBeyondZero", 0, 1, true},
};

class DamageTolerance : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(DamageTolerance, IgnoresSmallDifferences) {
    DamageWatch watch(DamageOptions{});
    watch.setTolerance(GetParam().tolerance);
    Frame f(64, 64, 1);
    Grab work;
    ASSERT_TRUE(step(watch, f, work));
    f.touch(1, 1, GetParam().delta);
    EXPECT_EQ(step(watch, f, work), GetParam().changed);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamageTolerance, ::testing::ValuesIn(KTolerances),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls evaluate and published separately to show that evaluating alone does not touch the
// baseline.
TEST(DamageWatch, BaselineTakesOnlyPublishedFrames) {
    DamageWatch watch(DamageOptions{});
    Frame f(128, 128);
    Grab work;
    ASSERT_TRUE(step(watch, f, work));
    f.touch(1, 1);
    ASSERT_TRUE(watch.evaluate(f.view(), work));
    // Tells the watch that the evaluated frame did not go out. The baseline stays at the first
    // frame, so the same pixels must be reported again.
    watch.published(false);
    EXPECT_TRUE(watch.evaluate(f.view(), work)) << "an unpublished change is still a change";
    watch.published(true);
    EXPECT_FALSE(watch.evaluate(f.view(), work));
    // The baseline holds 90 for this byte by now, so the return to 40 counts as a difference like
    // any other.
    f.touch(1, 1, -50);
    ASSERT_TRUE(step(watch, f, work)) << "going back to the old picture is a change";
    EXPECT_EQ(rectsOf(work), (std::vector<DirtyRect>{{32, 32, 64, 64}}));
}

// The byte in tile (0, 0) goes from 40 to 42 to 43. Had the second frame been copied whole, the
// baseline would hold 42 and the last step would be a difference of 1, within tolerance and lost.
TEST(DamageWatch, FoldsOnlyTheChangedTilesIntoTheBaseline) {
    DamageWatch watch(DamageOptions{});
    watch.setTolerance(2);
    Frame f(128, 64);
    Grab work;
    ASSERT_TRUE(step(watch, f, work));
    f.touch(0, 0, 2);  // within tolerance: not published, so not in the baseline
    f.touch(3, 1, 50);
    ASSERT_TRUE(step(watch, f, work));
    EXPECT_EQ(rectsOf(work), (std::vector<DirtyRect>{{96, 32, 128, 64}}));
    f.touch(0, 0, 1);  // 3 away from the baseline now
    ASSERT_TRUE(step(watch, f, work));
    EXPECT_EQ(rectsOf(work), (std::vector<DirtyRect>{{0, 0, 32, 32}}));
}

// The callback runs between two frames, and width and height belong to the frame after it.
struct FullCase {
    const char* name;
    std::function<void(DamageWatch&, Frame&)> between;
    int width, height;
};

std::ostream& operator<<(std::ostream& os, const FullCase& c) {
    return os << c.name;
}

const FullCase KFull[] = {
    {"AfterASizeChange", [](DamageWatch&, Frame&) {}, 96, 64},
    {"AfterASourceRebuild", [](DamageWatch& w, Frame&) { w.forgetBaseline(); }, 64, 64},
};

class ForcedFull : public ::testing::TestWithParam<FullCase> {};

TEST_P(ForcedFull, NextFrameIsWhole) {
    DamageWatch watch(DamageOptions{});
    Frame f(64, 64);
    Grab work;
    ASSERT_TRUE(step(watch, f, work));
    // Proves that a baseline is in place, so the whole frame below must come from the callback or
    // the new size.
    ASSERT_FALSE(step(watch, f, work));
    GetParam().between(watch, f);
    // Filled with the same 40 as the first frame. At equal size the pixels agree, and the
    // forgotten baseline is the sole reason for a whole frame.
    Frame g(GetParam().width, GetParam().height);
    EXPECT_TRUE(step(watch, g, work));
    EXPECT_TRUE(work.full);
    EXPECT_TRUE(work.dirty.all);
    // One whole frame is enough, because it became the new baseline when it was published.
    EXPECT_FALSE(step(watch, g, work));
}

INSTANTIATE_TEST_SUITE_P(Cases, ForcedFull, ::testing::ValuesIn(KFull),
                         [](const auto& info) { return std::string(info.param.name); });

// With neither CPU pixels nor GPU buffers there is nothing to compare, so the frame counts as
// changed rather than being dropped.
TEST(DamageWatch, WithoutPixelsTheFrameIsFull) {
    DamageWatch watch(DamageOptions{});
    Grab work;
    DamageWatch::View v;
    v.width = 64;
    v.height = 64;
    v.stride = 256;
    EXPECT_TRUE(watch.evaluate(v, work));
    EXPECT_TRUE(work.full);
    EXPECT_EQ(watch.kind(), DamageWatch::KindNone);
    // A width of zero ends the same way, as changed and whole.
    v.width = 0;
    EXPECT_TRUE(watch.evaluate(v, work));
    EXPECT_TRUE(work.dirty.all);
}

struct TrustCase {
    const char* name;
    bool full;
    bool all;
    std::vector<DirtyRect> rects;
    bool changed;
};

std::ostream& operator<<(std::ostream& os, const TrustCase& c) {
    return os << c.name;
}

// Each of the three signals is enough alone: a listed rectangle, the whole-frame mark or a full
// grab. With none of them the frame is unchanged.
const TrustCase KTrust[] = {
    {"NothingReported", false, false, {}, false},
    {"RectanglesReported", false, false, {{1, 1, 5, 5}}, true},
    {"WholeFrameReported", false, true, {}, true},
    {"FullGrab", true, false, {}, true},
};

class TrustedDamage : public ::testing::TestWithParam<TrustCase> {};

// No frame was published before, which would mean a whole frame if pixels were compared. The case
// without reported damage still expects no change, so the decision rests on the source's report.
TEST_P(TrustedDamage, DecidesWithoutComparingPixels) {
    DamageWatch watch(DamageOptions{});
    watch.setTrustOsDamage(true);
    Frame f(64, 64);
    Grab work;
    work.full = GetParam().full;
    for (const DirtyRect& r : GetParam().rects)
        work.dirty.add(r);
    if (GetParam().all) work.dirty.markAll();
    EXPECT_EQ(watch.evaluate(f.view(), work), GetParam().changed);
    EXPECT_EQ(watch.kind(), DamageWatch::KindSystem);
    EXPECT_EQ(rectsOf(work), GetParam().rects) << "the source's damage is left as it is";
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedDamage, ::testing::ValuesIn(KTrust),
                         [](const auto& info) { return std::string(info.param.name); });

// The count of tiles comes first and the fallback after it, so a whole frame still logs how many
// tiles moved, with rects=0.
TEST(DamageWatch, DamageLogPrintsOneLinePerChangedFrameOnly) {
    LogCapture log;
    DamageOptions options;
    options.log = true;
    DamageWatch watch(options);
    Frame f(256, 256);
    Grab work;
    ASSERT_TRUE(step(watch, f, work));
    EXPECT_EQ(log.err(), (std::vector<std::string>{"[full] no baseline to compare against (cpu)"}));
    EXPECT_FALSE(step(watch, f, work));
    EXPECT_EQ(log.err().size(), 1u);
    f.touch(2, 2);
    ASSERT_TRUE(step(watch, f, work));
    // The loop below touches these two tiles again. Their deltas add up to 100 and each tile is
    // still counted once, which gives 40 and not 42.
    f.touch(0, 0);
    f.touch(1, 0);
    for (int t = 0; t < 40; ++t)
        f.touch(t % 8, t / 8);
    ASSERT_TRUE(step(watch, f, work));
    const std::vector<std::string> err = log.err();
    ASSERT_EQ(err.size(), 3u);
    EXPECT_EQ(err[1], "[tiles] moved=1 of 64 rects=1");
    EXPECT_EQ(err[2], "[tiles] moved=40 of 64 rects=0 -> FULL");
}

// --- GPU comparison through the stand-in -------------------------------------

struct GpuFrames {
    GpuFrames(int w, int h) : width(w), height(h) {
        device = mtl::createSystemDefaultDevice();
        EXPECT_TRUE(device);
        current = device->newBufferWithLength(size_t(w) * size_t(h) * 4);
        baseline = device->newBufferWithLength(size_t(w) * size_t(h) * 4);
    }
    // Passing false leaves the baseline null, as for a frame that has nothing to compare against.
    // The view borrows both buffers and sets no CPU pixels.
    DamageWatch::View view(bool withBaseline) {
        DamageWatch::View v;
        v.current = current.get();
        v.baseline = withBaseline ? baseline.get() : nullptr;
        v.stride = uint64_t(width) * 4;
        v.width = width;
        v.height = height;
        v.bpp = 4;
        return v;
    }
    uint8_t* cur() { return static_cast<uint8_t*>(current->contents()); }
    int width, height;
    // Declared before the buffers, so its reference is dropped after theirs.
    mtl::Ref<mtl::Device> device;
    mtl::Ref<mtl::Buffer> current;
    mtl::Ref<mtl::Buffer> baseline;
};

// Row 40 and column 70 lie in tile (70 / 32, 40 / 32) = (2, 1). The alpha byte at row 5, column
// 255 is in tile (7, 0), which must be missing from the result.
TEST(GpuDamage, ComparesTilesAgainstTheBaselineBuffer) {
    LogCapture log;
    DamageWatch watch(DamageOptions{});
    GpuFrames g(256, 128);
    Grab work;
    EXPECT_TRUE(watch.evaluate(g.view(false), work));
    EXPECT_TRUE(work.full);
    EXPECT_EQ(watch.kind(), DamageWatch::KindMetal);
    EXPECT_EQ(log.out(), (std::vector<std::string>{"damage detection: metal (8x4 tiles of 32)"}));
    EXPECT_FALSE(watch.evaluate(g.view(true), work));
    g.cur()[(40 * 256 + 70) * 4 + 1] = 9;  // tile (2, 1)
    g.cur()[(5 * 256 + 255) * 4 + 3] = 9;  // alpha only: ignored on the GPU
    ASSERT_TRUE(watch.evaluate(g.view(true), work));
    EXPECT_EQ(rectsOf(work), (std::vector<DirtyRect>{{64, 32, 96, 64}}));
}

TEST(GpuDamage, SwitchingBetweenGpuAndCpuForcesOneFullFrame) {
    DamageWatch watch(DamageOptions{});
    GpuFrames g(64, 64);
    Frame f(64, 64);
    // Both buffers get the value that Frame starts with, so the pixels agree everywhere and whole
    // frames can come just from the switch.
    std::memset(g.cur(), 40, 64 * 64 * 4);
    std::memset(g.baseline->contents(), 40, 64 * 64 * 4);
    Grab work;
    // A first GPU frame that brings its baseline is compared at once; no whole frame is forced.
    EXPECT_FALSE(watch.evaluate(g.view(true), work));
    ASSERT_TRUE(step(watch, f, work));
    EXPECT_TRUE(work.full) << "metal to cpu";
    EXPECT_FALSE(step(watch, f, work));
    // The buffers still agree here, yet the frame is whole because the previous comparison ran on
    // the CPU. The next one is unchanged again.
    EXPECT_TRUE(watch.evaluate(g.view(true), work));
    EXPECT_TRUE(work.full) << "cpu to metal";
    EXPECT_FALSE(watch.evaluate(g.view(true), work));
}

struct GpuFaultCase {
    const char* name;
    const char* fault;
    const char* line;  // printed once, or empty for none
};

std::ostream& operator<<(std::ostream& os, const GpuFaultCase& c) {
    return os << c.name;
}

// The faults cover the set-up steps in turn, from the device to the parameter buffer, and last the
// pass itself. An empty line means that the error log must stay empty.
const GpuFaultCase KGpuFaults[] = {
    {"NoDevice", "device", ""},
    {"NoQueue", "queue", ""},
    {"CompileFails", "library", "damage kernel would not compile: "},
    {"EntryPointMissing", "function:vyTileDiff", ""},
    {"PipelineFails", "pipeline:vyTileDiff", "damage pipeline would not build: "},
    {"ParamsBufferFails", "buffer:32", ""},
    {"PassFails", "execution", "damage pass failed: "},
};

class GpuDamageFaults : public ::testing::TestWithParam<GpuFaultCase> {};

// Frames that carry only GPU buffers are published whole (kind none) when
// the GPU comparison is unavailable; set-up lines print once.
TEST_P(GpuDamageFaults, LeaveFramesFull) {
    MetalFaults clearAtEnd;
    // The frames are created before the fault is injected, since a failing device would otherwise
    // hit the test's own buffers.
    GpuFrames g(64, 64);
    LogCapture log;
    ASSERT_TRUE(mtl::sim::inject(GetParam().fault, -1));
    DamageWatch watch(DamageOptions{});
    Grab work;
    // Three frames tell a line printed once at set-up from one repeated with each failed pass.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(watch.evaluate(g.view(true), work));
        EXPECT_TRUE(work.full);
        EXPECT_EQ(watch.kind(), DamageWatch::KindNone);
    }
    const std::string line = GetParam().line;
    if (line.empty()) {
        EXPECT_TRUE(log.err().empty());
    } else if (std::string(GetParam().fault) == "execution") {
        EXPECT_EQ(log.count(line), 3) << "every failed pass says so";
    } else {
        EXPECT_EQ(log.count(line), 1);
        EXPECT_EQ(log.err().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GpuDamageFaults, ::testing::ValuesIn(KGpuFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Audit -----------------------------------------------------------------

TEST(DamageAudit, LogsTilesTheDamageNeverFixed) {
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/tavro-audit-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Just the unique name is needed from here on; the watch is given the path, not the
    // descriptor.
    close(fd);
    LogCapture log;
    DamageOptions options;
    options.audit = true;
    options.auditLog = path;
    {
        // A tolerance above the audit's own 24 lets a change of 26 through
        // unpublished: the far end now differs in tile (1, 1).
        DamageWatch watch(options);
        watch.setTolerance(30);
        Frame f(64, 64, 1);
        Grab work;
        ASSERT_TRUE(step(watch, f, work));
        f.touch(1, 1, 26);
        // All 120 frames count as unchanged, so nothing is published and the tile stays wrong.
        // They bring out one summary line, with a worst and mean of 1.
        for (int i = 0; i < 120; ++i)
            ASSERT_FALSE(step(watch, f, work)) << i;
    }
    // Read after the block has destroyed the watch, so that nothing it still held back can be
    // missed.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    const std::string s = text.str();
    // rfind with position 0 tests whether the text starts with the word.
    EXPECT_EQ(s.rfind("enabled\n", 0), 0u) << s;
    EXPECT_NE(s.find("enabled\nframe 1 unfixed 1 tiles 1,1\nframe 2 unfixed 1 tiles 1,1\n"),
              std::string::npos)
        << s;
    EXPECT_EQ(
        log.err(),
        (std::vector<std::string>{"[audit] far end wrong in 1 tiles now, worst 1, mean 1 over 120 frames"}));
}

}  // namespace
}  // namespace Tavro
