// What the capture back end reports as changed: the service's rectangles on
// the 16-pixel grid, its moves confined to the frame, differencing for full
// frames and audits, a scale change, the virtual cursor's own damage, and one
// audit in every 2 s with its log line.
#include "tests/mac/ChildRun.h"
#include "tests/mac/MacCaptureFixture.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace Tavro::test {
namespace {

using Stream = CapturedOutput::Stream;
constexpr int32_t KSide = 100;

// Which pixels of a KSide x KSide frame a region covers.
std::vector<bool> coverage(const Region& region) {
    std::vector<bool> px(size_t(KSide) * KSide, false);
    for (const Rect& r : region.rects)
        for (int32_t y = std::max(r.top, 0); y < std::min(r.bottom, KSide); ++y)
            for (int32_t x = std::max(r.left, 0); x < std::min(r.right, KSide); ++x)
                px[size_t(y) * KSide + size_t(x)] = true;
    return px;
}

// The same for a list of rectangles {x1, y1, x2, y2}.
std::vector<bool> coverage(const std::vector<DirtyRect>& rects) {
    Region region;
    for (const DirtyRect& r : rects)
        region.addRect(Rect{r.y1, r.x1, r.y2, r.x2});
    return coverage(region);
}

DirtyRects damageOf(std::initializer_list<DirtyRect> rects) {
    DirtyRects d;
    for (const DirtyRect& r : rects)
        d.add(r);
    return d;
}

class DamageTest : public CaptureTest {
protected:
    std::unique_ptr<InProcessService> service;
    Image frame;
    TestFrame base;

    void SetUp() override {
        CaptureTest::SetUp();
        GCaptureBackend = CaptureSck;
        GCaptureResizeW = KSide;
        GCaptureResizeH = KSide;
        GCursorVirtual = false;
        GCursorLocal = false;
        base.width = base.height = KSide;
    }
    void TearDown() override {
        service.reset();
        CaptureTest::TearDown();
    }
    void start() {
        service = std::make_unique<InProcessService>();
        ASSERT_TRUE(service->start()) << output.text();
        // The first frame is all damage; the next new one is the first audit.
        const BusStep first = busStep(capture(), frame);
        ASSERT_EQ(coverage(first.damage), coverage({{0, 0, KSide, KSide}}));
        publish(damageOf({{0, 0, 1, 1}}), frame.data()[0]);
        busStep(capture(), frame);
    }
    MacCapture& capture() { return service->capture(); }
    // A frame of one value with the given damage and moves.
    void publish(const DirtyRects& damage, uint8_t value, const MoveList& moves = {}, uint32_t flags = 0) {
        TestFrame f = base;
        f.damage = damage;
        f.moves = moves;
        f.flags = flags;
        ASSERT_GE(service->publish(f, value), 0);
    }
};

struct HelperCase {
    const char* name;
    DirtyRect claimed;
    DirtyRect reported;
};

std::ostream& operator<<(std::ostream& os, const HelperCase& c) {
    return os << c.name;
}

const HelperCase KHelperCases[] = {
    {"NegativeEdgeClampedThenWidened", {-5, 3, 20, 17}, {0, 0, 32, 32}},
    {"RightEdgeWidenedDownOnly", {90, 90, 100, 100}, {80, 80, 100, 100}},
    {"AlreadyOnTheGrid", {16, 32, 48, 64}, {16, 32, 48, 64}},
    {"PastTheFrameClamped", {95, 40, 400, 41}, {80, 32, KSide, 48}},
};

class HelperBranch : public DamageTest, public ::testing::WithParamInterface<HelperCase> {};

TEST_P(HelperBranch, ServiceRectangleIsClampedAndWidenedToTheGrid) {
    start();
    publish(damageOf({GetParam().claimed}), 7);
    const BusStep step = busStep(capture(), frame);
    EXPECT_EQ(coverage(step.damage), coverage({GetParam().reported}));
    EXPECT_FALSE(capture().forceFull());
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperBranch, ::testing::ValuesIn(KHelperCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MoveCase {
    const char* name;
    MoveRecord move;
    int32_t published;            // moves getMovedRegions gives
    std::vector<DirtyRect> must;  // pixels the damage must cover
};

std::ostream& operator<<(std::ostream& os, const MoveCase& c) {
    return os << c.name;
}

const MoveCase KMoveCases[] = {
    // Destination 20..40 from 10..30: the uncovered source part 10..20 is damage.
    {"InsideIsPublishedAndSettled", {20, 20, 40, 40, 10, 0}, 1, {{10, 20, 20, 40}}},
    // Destination past the right edge: not published, both rectangles damaged.
    {"PartlyOutsideBecomesDamage", {90, 0, 110, 10, 10, 0}, 0, {{80, 0, KSide, 10}}},
    {"SourceAboveTheFrameBecomesDamage", {0, 0, 10, 10, 0, 5}, 0, {{0, 0, 10, 10}}},
};

class Moves : public DamageTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(Moves, AreConfinedToTheFrame) {
    start();
    MoveList moves;
    moves.append(GetParam().move);
    publish(damageOf({{0, 96, 4, KSide}}), 9, moves);
    const BusStep step = busStep(capture(), frame);
    EXPECT_EQ(step.moves.validCount(), GetParam().published);
    const std::vector<bool> got = coverage(step.damage);
    const std::vector<bool> must = coverage(GetParam().must);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(!must[i] || got[i]) << "pixel " << i % KSide << "," << i / KSide << " not in the damage";
}

INSTANTIATE_TEST_SUITE_P(Cases, Moves, ::testing::ValuesIn(KMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DamageTest, FullSlotIsDifferencedAndForcesTheNextRefresh) {
    start();
    // One 32 x 32 tile really changes; the slot says the whole frame did.
    TestFrame f = base;
    f.flags = FrameShm::KFlagFull;
    const uint8_t was = frame.data()[0];
    const RowFill same = solidRows(was);
    ASSERT_GE(service->publish(f,
                               [&](uint32_t y, uint8_t* row, uint32_t bytes) {
                                   same(y, row, bytes);
                                   if (y < 10) row[0] = uint8_t(was + 1);
                               }),
              0);
    const BusStep step = busStep(capture(), frame);
    const std::vector<bool> got = coverage(step.damage);
    EXPECT_TRUE(got[0]);
    EXPECT_FALSE(got[size_t(KSide) * KSide - 1]) << "differencing found the one changed tile only";
    EXPECT_TRUE(capture().forceFull());
    EXPECT_TRUE(step.moves.validCount() == 0);
}

TEST_F(DamageTest, NoNewFrameAfterARefreshIsUnchanged) {
    start();
    const BusStep step = busStep(capture(), frame);
    EXPECT_TRUE(step.damage.rects.empty());
    EXPECT_TRUE(step.captured);
}

// The bus keeps its frame when nothing changed; the back end still counts it
// as given, so the next frame's damage is reported against it as usual.
TEST_F(DamageTest, UnchangedPassIsCountedWithoutACopy) {
    start();
    EXPECT_TRUE(capture().getDamagedRegion().rects.empty());
    EXPECT_TRUE(capture().captureUnchanged());
    EXPECT_FALSE(capture().captureUnchanged()) << "one pass, one capture";
    publish(damageOf({{40, 40, 41, 41}}), 77);
    const BusStep step = busStep(capture(), frame);
    EXPECT_EQ(coverage(step.damage), coverage({{32, 32, 48, 48}}));
    EXPECT_EQ(frame.data()[0], 77);
    EXPECT_TRUE(capture().getDamagedRegion().rects.empty());
    EXPECT_TRUE(capture().captureUnchanged());
}

TEST_F(DamageTest, ScaleMoveReportsTheWholeFrameAndDropsTheCursorCache) {
    start();
    std::vector<uint8_t> mask;
    Image cursor;
    int32_t hx = 0, hy = 0;
    ASSERT_TRUE(capture().captureCursor(&cursor, mask, hx, hy));
    ASSERT_TRUE(platform::display::sim::update(
        [](platform::display::sim::World& w) { w.displays[0].modes[0].scale = 2.0; }));
    publish(damageOf({{0, 0, 1, 1}}), 3);
    const BusStep step = busStep(capture(), frame);
    EXPECT_EQ(coverage(step.damage), coverage({{0, 0, KSide, KSide}}));
    EXPECT_EQ(output.count("ChangeResTransmitted: 100x100[200%]", Stream::Out), 1u);
    EXPECT_EQ(capture().getCursorSeed(), 0u);
}

TEST_F(DamageTest, VirtualCursorDamagesWhereItWasAndWhereItIs) {
    GCursorVirtual = true;
    GCursorLocal = false;
    GCursorVirtualSize = 10;  // a 12 x 12 image with its hot spot at 6, 6
    GCursorVirtualBorder = 2;
    ASSERT_TRUE(platform::display::sim::setPointer(10, 10));
    start();
    busStep(capture(), frame);
    ASSERT_TRUE(platform::display::sim::setPointer(50, 50));
    BusStep step = busStep(capture(), frame);
    EXPECT_EQ(coverage(step.damage), coverage({{4, 4, 16, 16}, {44, 44, 56, 56}}));
    // Drawn into the bus's copy, not into the slot.
    EXPECT_NE(std::memcmp(frame.pixel(50, 50), capture().current().pixel(50, 50), 4), 0);
    ASSERT_TRUE(platform::display::sim::setPointer(500, 500));
    step = busStep(capture(), frame);
    EXPECT_EQ(coverage(step.damage), coverage({{44, 44, 56, 56}}));
    step = busStep(capture(), frame);
    EXPECT_TRUE(step.damage.rects.empty());
}

// With new frames claiming less than changed arriving all the time, one in
// every 2 s is differenced ("audit") and finds the truth; the others go
// through the service's rectangles and the audit logs what they missed.
// The audit switch is read once per process: the case runs in a process of
// its own, which alone sees the switch.
TEST_F(DamageTest, OneAuditInEveryTwoSecondsAndTheMissedDamageLogged) {
    if (!inChildRun()) {
        TempFolder folder;
        return rerunInChild({{"VY_DAMAGE_AUDIT", "1"}, {"VY_DAMAGE_AUDIT_LOG", folder.path() + "/audit"}});
    }
    const char* audit = std::getenv("VY_DAMAGE_AUDIT_LOG");
    ASSERT_NE(audit, nullptr);
    const std::string log = audit;
    service = std::make_unique<InProcessService>();
    ASSERT_TRUE(service->start()) << output.text();
    busStep(capture(), frame);
    int steps = 0, audits = 0;
    const auto until = std::chrono::steady_clock::now() + 4300ms;
    for (uint8_t value = 100; std::chrono::steady_clock::now() < until; ++value) {
        publish(damageOf({{0, 0, 8, 8}}), value);
        const BusStep step = busStep(capture(), frame);
        ++steps;
        if (coverage(step.damage).back()) ++audits;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(audits, 3) << steps << " steps";
    std::ifstream in(log + ".server");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "enabled");
    EXPECT_EQ(int(lines.size()) - 1, steps - audits);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("source ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" rects branch helper flags 0 helper 0,0,8,8 missing "), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find("@1"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace Tavro::test
