#include "engine/base/Global.h"
#include "engine/frame/FrameBus.h"
#include "engine/frame/SysCapture.h"
#include "tests/support/FakeCapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Op = FakeCapture::Op;
using Pacing = FakeCapture::Pacing;

constexpr Size KSize{32, 24};

// A reader attached for the scope of a test; the bus must never keep a
// pointer to a reader that is gone.
struct Attached {
    explicit Attached(FrameBus& bus) : mBus(bus) { mBus.attach(reader, 1000); }
    ~Attached() { mBus.detach(reader); }
    FrameBus& mBus;
    FrameBus::Reader reader;
};

ScreenMoves oneMove(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t dx, int32_t dy) {
    ScreenMoves moves;
    moves.moves[0] = ScreenMoves::Move{x0, y0, x1, y1, dx, dy};
    moves.count = 1;
    return moves;
}

bool samePixels(const Image& a, const Image& b) {
    return a.size == b.size && a.byteCount() == b.byteCount() &&
           std::memcmp(a.data(), b.data(), a.byteCount()) == 0;
}

// Every pixel of rect (clipped to size) lies in some rectangle of damage.
bool covers(const Region& damage, const Rect& rect, Size size) {
    std::vector<uint8_t> marked(size_t(size.width) * size_t(size.height), 0);
    for (const Rect& r : damage.rects) {
        for (int32_t y = std::max(r.top, 0); y < std::min(r.bottom, size.height); ++y) {
            for (int32_t x = std::max(r.left, 0); x < std::min(r.right, size.width); ++x) {
                marked[size_t(y) * size_t(size.width) + size_t(x)] = 1;
            }
        }
    }
    for (int32_t y = std::max(rect.top, 0); y < std::min(rect.bottom, size.height); ++y) {
        for (int32_t x = std::max(rect.left, 0); x < std::min(rect.right, size.width); ++x) {
            if (!marked[size_t(y) * size_t(size.width) + size_t(x)]) return false;
        }
    }
    return true;
}

class FrameBusTest : public ::testing::Test {
protected:
    void SetUp() override { bus.pool.fill(FrameBus::KPoolFrames); }

    FakeCapture* install(Pacing pacing, std::atomic<int>* destroyed = nullptr) {
        auto fake = std::make_unique<FakeCapture>(destroyed);
        FakeCapture* raw = fake.get();
        raw->setPacing(pacing);
        bus.set(std::move(fake));
        return raw;
    }

    // Waits until the bus has published sequence seq.
    bool waitPublished(uint64_t seq, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock<std::mutex> lock(bus.mutex);
        return bus.frameReady.wait_for(lock, timeout, [&] { return bus.publishedSeq >= seq; });
    }

    // Lets the producer capture one painted frame and waits for it.
    void publishPaint(FakeCapture* fake, const Rect& rect, uint32_t colour,
                      const ScreenMoves& moves = ScreenMoves{}, Size size = KSize) {
        const uint64_t next = publishedSeq() + 1;
        fake->pushPaint(size, rect, colour, moves);
        fake->addPermits(1);
        ASSERT_TRUE(waitPublished(next));
    }

    uint64_t publishedSeq() {
        std::lock_guard<std::mutex> lock(bus.mutex);
        return bus.publishedSeq;
    }

    // Waits until the producer has finished the pass that made the latest
    // captureScreen call: it asks frameWaitSupported again only after that.
    void waitPassAfterCapture(FakeCapture* fake) {
        const int passes = fake->calls(Op::FrameWaitSupported);
        ASSERT_TRUE(fake->waitCalls(Op::FrameWaitSupported, passes + 1, 3000ms));
    }

    FrameBus bus;
};

// ---- SysCapture base ------------------------------------------------------

// Overrides only what the base leaves to every back end.
class BareCapture : public SysCapture {
public:
    bool init() override { return true; }
    void clean() override {}
    Size getResolution() override { return Size{1584, 1184}; }
    bool captureRect(const Rect&, Image*) override { return false; }
    bool captureScreen(Image*) override { return false; }
    Region getDamagedRegion() override { return Region{}; }
    bool hasCursorChanged() override { return false; }
    void getCursorPos(int32_t& x, int32_t& y) override { x = y = 0; }
    double getScaleFactor() const override { return 2.0; }
    bool hasResolutionChangeSys() override { return false; }
    Size getNativeResolution() const override { return native; }
    Size native{0, 0};
};

class PlainBase : public BareCapture {
public:
    Size getNativeResolution() const override { return SysCapture::getNativeResolution(); }
};

TEST(SysCaptureBase, DefaultsReportNothingAndLeaveOutputsUntouched) {
    PlainBase capture;
    EXPECT_FALSE(capture.frameWaitSupported());
    capture.setFrameIntervalUs(16667);
    EXPECT_FALSE(capture.waitForFrame(10));
    EXPECT_EQ(capture.getCursorSeed(), 0u);
    EXPECT_EQ(capture.getNativeResolution(), (Size{0, 0}));
    EXPECT_FALSE(capture.setResize(800, 600));

    const ScreenMoves moves = capture.getMovedRegions();
    const ScreenMoves zero{};
    EXPECT_EQ(std::memcmp(&moves, &zero, sizeof moves), 0);

    SysCapture::PointerGeometry geometry;
    geometry.originX = 7;
    geometry.native = Size{3, 4};
    geometry.scale = 5.0;
    EXPECT_FALSE(capture.pointerGeometry(geometry));
    EXPECT_EQ(geometry.originX, 7);
    EXPECT_EQ(geometry.native, (Size{3, 4}));
    EXPECT_EQ(geometry.scale, 5.0);

    Image cursor;
    std::vector<uint8_t> mask{1, 2};
    int32_t hotX = 11;
    int32_t hotY = 12;
    EXPECT_FALSE(capture.captureCursor(&cursor, mask, hotX, hotY));
    EXPECT_FALSE(cursor.hasPixels());
    EXPECT_EQ(mask, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(hotX, 11);
    EXPECT_EQ(hotY, 12);

    int32_t x = -1, y = -1, w = -1, h = -1;
    capture.getCaptureMonitorRect(x, y, w, h);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(w, 1584);
    EXPECT_EQ(h, 1184);
}

struct CursorScaleCase {
    const char* name;
    int32_t resizeW, resizeH;
    Size native;
    double expected;
};

const CursorScaleCase KCursorScaleCases[] = {
    {"HalfOfRetina", 1584, 1184, {3168, 2368}, 0.5}, {"SmallerRatioWins", 792, 1184, {3168, 2368}, 0.25},
    {"OnlyWidthSet", 1584, 0, {3168, 2368}, 1.0},    {"OnlyHeightSet", 0, 1184, {3168, 2368}, 1.0},
    {"NativeUnknown", 1584, 1184, {0, 2368}, 1.0},
};

class CursorScale : public ::testing::TestWithParam<CursorScaleCase> {
protected:
    void TearDown() override { GCaptureResizeW = GCaptureResizeH = 0; }
};

TEST_P(CursorScale, FollowsResizeOverNativeSize) {
    const CursorScaleCase& c = GetParam();
    GCaptureResizeW = c.resizeW;
    GCaptureResizeH = c.resizeH;
    BareCapture capture;
    capture.native = c.native;
    EXPECT_DOUBLE_EQ(capture.getCursorScaleFactor(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CursorScale, ::testing::ValuesIn(KCursorScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::unique_ptr<SysCapture> makeBare() {
    return std::make_unique<BareCapture>();
}

TEST(SysCaptureFactory, CreateUsesTheInstalledMaker) {
    SysCapture::setFactory(nullptr);
    EXPECT_EQ(SysCapture::create(), nullptr);
    SysCapture::setFactory(&makeBare);
    const std::unique_ptr<SysCapture> made = SysCapture::create();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getResolution(), (Size{1584, 1184}));
    SysCapture::setFactory(nullptr);
    EXPECT_EQ(SysCapture::create(), nullptr);
}

// ---- producer pacing and call order ---------------------------------------

TEST_F(FrameBusTest, IdleProducerCapturesNothingAndAttachWakesIt) {
    FakeCapture* fake = install(Pacing::FreeRun);
    fake->pushPaint(KSize, Rect{0, 0, 4, 4}, 0xff0000);
    const Clock::time_point start = Clock::now();
    // Three passes without readers: two idle waits of 200 ms in between.
    ASSERT_TRUE(fake->waitCalls(Op::FrameWaitSupported, 3, 3000ms));
    const auto idle = Clock::now() - start;
    EXPECT_GE(idle, 350ms);
    EXPECT_LT(idle, 1500ms);
    EXPECT_EQ(fake->calls(Op::CaptureScreen), 0);

    // The producer has just begun another 200 ms wait; attaching ends it.
    const Clock::time_point attachAt = Clock::now();
    Attached reader(bus);
    ASSERT_TRUE(fake->waitCalls(Op::CaptureScreen, 1, 3000ms));
    EXPECT_LT(Clock::now() - attachAt, 150ms);
}

TEST_F(FrameBusTest, EachCaptureCallsTheBackEndInOrderWithTheReadersInterval) {
    Attached reader(bus);
    EXPECT_EQ(reader.reader.intervalUs.load(), 16667);  // the attach argument is ignored
    FakeCapture* fake = install(Pacing::Permits);
    publishPaint(fake, Rect{0, 0, 4, 4}, 0x112233);

    const std::vector<Op> log = fake->callLog();
    const std::vector<Op> expected = {Op::FrameWaitSupported, Op::SetFrameInterval, Op::WaitForFrame,
                                      Op::GetDamagedRegion,   Op::GetMovedRegions,  Op::CaptureScreen,
                                      Op::PointerGeometry};
    ASSERT_GE(log.size(), expected.size());
    EXPECT_EQ(std::vector<Op>(log.begin(), log.begin() + long(expected.size())), expected);
    EXPECT_EQ(fake->intervals(), (std::vector<int64_t>{16667}));
    EXPECT_EQ(fake->waitTimes().front(), 17);  // microseconds rounded up to whole ms

    // A reader that asks for a shorter interval re-paces the back end at once.
    reader.reader.intervalUs.store(5000);
    ASSERT_TRUE(fake->waitCalls(Op::SetFrameInterval, 2, 3000ms));
    publishPaint(fake, Rect{4, 4, 8, 8}, 0x445566);
    EXPECT_EQ(fake->intervals(), (std::vector<int64_t>{16667, 5000}));
    const std::vector<int32_t> waits = fake->waitTimes();
    EXPECT_NE(std::find(waits.begin(), waits.end(), 5), waits.end());
}

TEST_F(FrameBusTest, WithoutFrameWaitCapturesArePacedByTheInterval) {
    Attached reader(bus);
    FakeCapture* fake = install(Pacing::None);
    fake->setGenerator([colour = uint32_t(1)](Image& screen, Region& damage, ScreenMoves&) mutable {
        if (!screen.hasPixels()) FakeCapture::fill(screen, KSize, 0);
        FakeCapture::paint(screen, Rect{0, 0, 1, 1}, colour++);
        damage.addRect(Rect{0, 0, 1, 1});
        return true;
    });
    ASSERT_TRUE(fake->waitCalls(Op::CaptureScreen, 1, 3000ms));
    // This thread may wake after later captures already ran: count from the
    // captures seen once the clock started, so that the five intervals
    // between the next six all lie inside the measured time.
    const Clock::time_point first = Clock::now();
    const int seen = fake->calls(Op::CaptureScreen);
    ASSERT_TRUE(fake->waitCalls(Op::CaptureScreen, seen + 6, 3000ms));
    const auto elapsed = Clock::now() - first;
    EXPECT_GE(elapsed, 75ms);  // five intervals of 16.667 ms, less scheduling slack
    EXPECT_LT(elapsed, 1500ms);
    EXPECT_EQ(fake->calls(Op::WaitForFrame), 0);
    EXPECT_EQ(fake->intervals(), (std::vector<int64_t>{16667}));
}

// ---- publication ----------------------------------------------------------

struct CaptureCase {
    const char* name;
    Size size;       // of the second frame
    bool damage;     // the second frame reports damage
    bool moves;      // the second frame reports a move
    bool fails;      // captureScreen returns false
    bool published;  // expected
};

const CaptureCase KCaptureCases[] = {
    {"UnchangedIsDropped", KSize, false, false, false, false},
    {"NewSizeIsPublished", Size{40, 30}, false, false, false, true},
    {"MovesAlonePublish", KSize, false, true, false, true},
    {"DamageAlonePublishes", KSize, true, false, false, true},
    {"FailedCaptureIsDropped", KSize, true, false, true, false},
};

class CaptureOutcome : public FrameBusTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureOutcome, PublishesOnlyChangedFramesAndReturnsTheRest) {
    const CaptureCase& c = GetParam();
    Attached reader(bus);
    FakeCapture* fake = install(Pacing::Permits);
    publishPaint(fake, Rect{0, 0, 4, 4}, 0xabcdef);

    Image picture;
    FakeCapture::fill(picture, c.size, 0x123456);
    Region damage;
    if (c.damage) damage.addRect(Rect{1, 1, 3, 3});
    fake->pushFrame(picture, damage, c.moves ? oneMove(10, 10, 14, 14, 2, 0) : ScreenMoves{});
    fake->setCaptureFails(c.fails);
    fake->addPermits(1);
    ASSERT_TRUE(fake->waitCalls(Op::CaptureScreen, 2, 3000ms));
    waitPassAfterCapture(fake);

    std::lock_guard<std::mutex> lock(bus.mutex);
    EXPECT_EQ(bus.publishedSeq, c.published ? 2u : 1u);
    ASSERT_NE(bus.latest, nullptr);
    EXPECT_EQ(bus.latest->size, c.published ? c.size : KSize);
    EXPECT_EQ(bus.latest->refs.load(), 1);
    EXPECT_EQ(bus.pool.idleCount(), 5u);  // only latest is held
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureOutcome, ::testing::ValuesIn(KCaptureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- taking updates -------------------------------------------------------

TEST_F(FrameBusTest, ReaderAttachedLateTakesThePublishedFrameAsFull) {
    Attached early(bus);
    FakeCapture* fake = install(Pacing::Permits);
    publishPaint(fake, Rect{0, 0, 4, 4}, 0x0000ff);

    Attached late(bus);
    FrameBus::Update update;
    ASSERT_TRUE(bus.take(late.reader, update));
    EXPECT_TRUE(update.full);
    EXPECT_EQ(update.seq, 1u);
    EXPECT_NE(update.timeNs, 0u);
    ASSERT_NE(update.frame, nullptr);
    EXPECT_EQ(update.frame->size, KSize);
    EXPECT_EQ(update.frame->pixel(0, 0)[0], 0xff);
    EXPECT_EQ(update.frame->refs.load(), 2);  // latest and this update
    EXPECT_EQ(late.reader.lastSeq, 1u);
    EXPECT_FALSE(late.reader.resync);

    // Nothing newer: the update stays as it was.
    EXPECT_FALSE(bus.take(late.reader, update));
    EXPECT_EQ(update.seq, 1u);
    EXPECT_NE(update.frame, nullptr);
}

TEST_F(FrameBusTest, TwoPublicationsAreTakenAsOneUpdateWithMovesChained) {
    constexpr Size KWide{120, 110};
    Attached reader(bus);
    FakeCapture* fake = install(Pacing::Permits);
    publishPaint(fake, Rect{105, 0, 110, 10}, 1, ScreenMoves{}, KWide);
    FrameBus::Update update;
    ASSERT_TRUE(bus.take(reader.reader, update));

    const Rect first{100, 0, 102, 10};
    const Rect second{103, 0, 105, 10};
    publishPaint(fake, first, 2, oneMove(0, 0, 100, 100, 10, 0), KWide);
    publishPaint(fake, second, 3, oneMove(10, 0, 110, 100, 10, 0), KWide);

    ASSERT_TRUE(bus.take(reader.reader, update));
    EXPECT_FALSE(update.full);
    EXPECT_EQ(update.seq, 3u);
    EXPECT_EQ(update.damage.rects, (std::vector<Rect>{first, second}));
    ASSERT_EQ(update.moves.count, 1);
    const ScreenMoves::Move& m = update.moves.moves[0];
    EXPECT_EQ((std::vector<int32_t>{m.x0, m.y0, m.x1, m.y1, m.dx, m.dy}),
              (std::vector<int32_t>{10, 0, 110, 100, 20, 0}));
    std::lock_guard<std::mutex> lock(bus.mutex);
    EXPECT_EQ(update.timeNs, bus.published.back().timeNs);
}

// Once two frames' moves cannot be composed, every later move must still reach
// the damage: the pixels it copied changed on screen.
TEST_F(FrameBusTest, MovesThatCannotChainBecomeDamageIncludingLaterOnes) {
    constexpr Size KScreen{64, 48};
    Attached reader(bus);
    FakeCapture* fake = install(Pacing::Permits);
    publishPaint(fake, Rect{0, 0, 1, 1}, 1, ScreenMoves{}, KScreen);
    FrameBus::Update update;
    ASSERT_TRUE(bus.take(reader.reader, update));

    const ScreenMoves first = oneMove(0, 10, 16, 20, 0, 5);
    const Rect painted{30, 0, 40, 16};
    const ScreenMoves second = oneMove(32, 30, 48, 40, 32, 0);  // its source is the painted block
    const ScreenMoves third = oneMove(50, 0, 60, 10, -2, 0);
    publishPaint(fake, painted, 2, first, KScreen);
    publishPaint(fake, Rect{0, 40, 2, 42}, 3, second, KScreen);
    publishPaint(fake, Rect{46, 0, 48, 2}, 4, third, KScreen);

    ASSERT_TRUE(bus.take(reader.reader, update));
    EXPECT_FALSE(update.full);
    EXPECT_EQ(update.moves.count, 0);
    for (const ScreenMoves* moves : {&first, &second, &third}) {
        const ScreenMoves::Move& m = moves->moves[0];
        EXPECT_TRUE(covers(update.damage, m.destination(), KScreen)) << "destination x0=" << m.x0;
        EXPECT_TRUE(covers(update.damage, m.source(), KScreen)) << "source of x0=" << m.x0;
    }
    EXPECT_TRUE(covers(update.damage, painted, KScreen));
}

struct BehindCase {
    const char* name;
    int publications;  // published after the reader's last take
    bool full;
};

const BehindCase KBehindCases[] = {
    {"AllKept", 256, false},
    {"OneDropped", 257, true},
};

class ReaderBehind : public FrameBusTest, public ::testing::WithParamInterface<BehindCase> {};

TEST_P(ReaderBehind, GetsAFullUpdateOnlyWhenPublicationsWereDropped) {
    const BehindCase& c = GetParam();
    Attached reader(bus);
    FakeCapture* fake = install(Pacing::Permits);
    publishPaint(fake, Rect{0, 0, 1, 1}, 1);
    FrameBus::Update update;
    ASSERT_TRUE(bus.take(reader.reader, update));

    for (int i = 0; i < c.publications; ++i) {
        const bool last = i + 1 == c.publications;
        const int32_t x = i % KSize.width;
        fake->pushPaint(KSize, Rect{0, x, 2, x + 1}, uint32_t(i + 2),
                        last ? oneMove(0, 10, 8, 20, 0, 2) : ScreenMoves{});
    }
    fake->addPermits(c.publications);
    ASSERT_TRUE(waitPublished(uint64_t(1 + c.publications), 5000ms));

    ASSERT_TRUE(bus.take(reader.reader, update));
    EXPECT_EQ(update.seq, uint64_t(1 + c.publications));
    EXPECT_EQ(update.full, c.full);
    EXPECT_EQ(update.moves.count, c.full ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderBehind, ::testing::ValuesIn(KBehindCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameBusTest, ReaderThatDetachesReturnsItsFrameWhenTheUpdateIsDropped) {
    Attached stays(bus);
    auto leaves = std::make_unique<Attached>(bus);
    FakeCapture* fake = install(Pacing::Permits);
    publishPaint(fake, Rect{0, 0, 2, 2}, 1);
    FrameBus::Update update;
    ASSERT_TRUE(bus.take(leaves->reader, update));
    Frame* held = update.frame;
    leaves.reset();

    publishPaint(fake, Rect{2, 2, 4, 4}, 2);
    EXPECT_EQ(held->refs.load(), 1);
    EXPECT_EQ(bus.pool.idleCount(), 4u);  // the detached update and latest
    update.clear();
    EXPECT_EQ(held->refs.load(), 0);
    EXPECT_EQ(bus.pool.idleCount(), 5u);
    EXPECT_EQ(update.frame, nullptr);
}

// Once the last reader leaves, idle frames give their pixel memory back, and
// so do frames returned later; latest keeps its picture for the next reader,
// and frames fill again once a reader is back.
TEST_F(FrameBusTest, IdleFramesFreeTheirPixelsWhileNobodyReads) {
    auto reader = std::make_unique<Attached>(bus);
    FakeCapture* fake = install(Pacing::Permits);
    publishPaint(fake, Rect{0, 0, 2, 2}, 1);
    publishPaint(fake, Rect{2, 2, 4, 4}, 2);
    FrameBus::Update update;
    ASSERT_TRUE(bus.take(reader->reader, update));
    Frame* held = update.frame;
    auto pixelsHeld = [this] {
        size_t bytes = 0;
        for (const auto& frame : bus.pool.frames)
            bytes += frame->buffer.capacity();
        return bytes;
    };
    const size_t frameBytes = size_t(KSize.width) * size_t(KSize.height) * 4;
    EXPECT_GE(pixelsHeld(), 2 * frameBytes);

    reader.reset();
    EXPECT_EQ(pixelsHeld(), frameBytes) << "only latest, which the update also holds";
    EXPECT_EQ(held, bus.latest);
    update.clear();
    EXPECT_EQ(held->refs.load(), 1) << "latest keeps its frame and its pixels";
    EXPECT_EQ(pixelsHeld(), frameBytes);

    Attached back(bus);
    publishPaint(fake, Rect{4, 4, 6, 6}, 3);
    FrameBus::Update next;
    ASSERT_TRUE(bus.take(back.reader, next));
    EXPECT_EQ(next.frame->size, KSize);
    EXPECT_EQ(next.frame->byteCount(), frameBytes);
    // The old latest went back while a reader was attached: it keeps its pixels.
    EXPECT_GE(pixelsHeld(), 2 * frameBytes);
}

// A back end that can finish a quiet pass without filling a frame.
class QuietCapture final : public FakeCapture {
public:
    bool captureUnchanged() override {
        ++unchanged;
        return answer.load();
    }
    std::atomic<int> unchanged{0};
    std::atomic<bool> answer{true};
};

bool reachesWithin(const std::atomic<int>& counter, int value, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (counter.load() < value) {
        if (Clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Passes without damage, moves or a new size copy no frame when the back end
// can finish them itself; one that cannot is captured as before, and damage
// is always captured and published.
TEST_F(FrameBusTest, QuietPassesCopyNothingWhenTheBackEndCanFinishThem) {
    Attached reader(bus);
    auto owned = std::make_unique<QuietCapture>();
    QuietCapture* quiet = owned.get();
    quiet->setPacing(Pacing::Permits);
    bus.set(std::move(owned));
    publishPaint(quiet, Rect{0, 0, 2, 2}, 1);
    EXPECT_EQ(quiet->unchanged.load(), 0) << "nothing was published before: the first frame is captured";
    const int captures = quiet->calls(Op::CaptureScreen);
    const uint64_t seq = publishedSeq();

    quiet->addPermits(3);
    ASSERT_TRUE(reachesWithin(quiet->unchanged, 3, 3000ms));
    EXPECT_EQ(quiet->calls(Op::CaptureScreen), captures);
    EXPECT_EQ(publishedSeq(), seq);

    quiet->answer = false;
    quiet->addPermits(1);
    ASSERT_TRUE(quiet->waitCalls(Op::CaptureScreen, captures + 1, 3000ms));
    waitPassAfterCapture(quiet);
    EXPECT_EQ(publishedSeq(), seq) << "an unchanged capture is still not published";

    quiet->answer = true;
    publishPaint(quiet, Rect{2, 2, 4, 4}, 2);
    EXPECT_EQ(quiet->calls(Op::CaptureScreen), captures + 2);
    EXPECT_EQ(bus.pool.idleCount(), size_t(FrameBus::KPoolFrames) - 1) << "every skipped frame went back";
}

// A frame that comes back to the producer still holds the picture it was
// published with: only what later publications and this capture changed is
// copied into it. After a new back end the next copy is whole again.
TEST_F(FrameBusTest, ReusedFramesAreRefreshedOnlyWhereThePictureChanged) {
    Attached reader(bus);
    FakeCapture* fake = install(Pacing::Permits);
    fake->setPartialCopies(true);
    for (int i = 0; i < 12; ++i)
        publishPaint(fake, Rect{4, i, 5, i + 1}, uint32_t(0x100 + i));
    // Only the first frame out of the pool held nothing yet: the next was
    // given its picture while the producer had nothing to wait for.
    EXPECT_EQ(fake->areaCaptures(), 11);
    EXPECT_EQ(fake->staleCaptures(), 0);
    // Each refresh copies the pixel of its own paint and of the publication
    // before, each widened by the damage merge at most to a few pixels.
    EXPECT_LT(fake->areaPixels(), int64_t(fake->areaCaptures()) * KSize.width * KSize.height / 8);

    FakeCapture* next = install(Pacing::Permits);
    next->setPartialCopies(true);
    publishPaint(next, Rect{0, 0, 1, 1}, 7);
    EXPECT_EQ(next->areaCaptures(), 0) << "frames of the old back end hold its pictures";
    publishPaint(next, Rect{1, 1, 2, 2}, 8);
    publishPaint(next, Rect{2, 2, 3, 3}, 9);
    EXPECT_EQ(next->areaCaptures(), 1);
    EXPECT_EQ(next->staleCaptures(), 0);
}

TEST_F(FrameBusTest, ProducerWaitsForAFreeFrameAndRecovers) {
    std::vector<std::unique_ptr<Attached>> readers;
    for (int i = 0; i < 5; ++i)
        readers.push_back(std::make_unique<Attached>(bus));
    FrameBus::Update updates[5];
    FakeCapture* fake = install(Pacing::Permits);
    // Five readers each hold a different frame and latest holds the sixth.
    for (int k = 0; k < 6; ++k) {
        publishPaint(fake, Rect{k, 0, k + 1, 1}, uint32_t(k + 1));
        if (k < 5) {
            ASSERT_TRUE(bus.take(readers[size_t(k)]->reader, updates[k]));
        }
    }
    EXPECT_EQ(bus.pool.idleCount(), 0u);

    // Every pass now finds no frame and backs off 500 us before retrying.
    const int captures = fake->calls(Op::CaptureScreen);
    const int waits = fake->calls(Op::WaitForFrame);
    const Clock::time_point start = Clock::now();
    fake->setPacing(Pacing::FreeRun);
    ASSERT_TRUE(fake->waitCalls(Op::WaitForFrame, waits + 10, 3000ms));
    EXPECT_GE(Clock::now() - start, 4ms);
    EXPECT_EQ(fake->calls(Op::CaptureScreen), captures);

    fake->pushPaint(KSize, Rect{6, 0, 7, 1}, 7);
    updates[0].clear();
    ASSERT_TRUE(waitPublished(7));
    FrameBus::Update latest;
    ASSERT_TRUE(bus.take(readers[0]->reader, latest));
    EXPECT_EQ(latest.seq, 7u);
    EXPECT_FALSE(latest.full);
}

TEST_F(FrameBusTest, NewBackEndMakesTheNextUpdateFullAndSequencesGoOn) {
    std::atomic<int> destroyed{0};
    Attached reader(bus);
    FakeCapture* first = install(Pacing::Permits, &destroyed);
    publishPaint(first, Rect{0, 0, 1, 1}, 1);
    publishPaint(first, Rect{1, 1, 2, 2}, 2);
    FrameBus::Update update;
    ASSERT_TRUE(bus.take(reader.reader, update));
    ASSERT_EQ(update.seq, 2u);

    FakeCapture* second = install(Pacing::Permits, &destroyed);
    EXPECT_EQ(destroyed.load(), 1);
    {
        std::lock_guard<std::mutex> lock(bus.mutex);
        EXPECT_EQ(bus.latest, nullptr);
        EXPECT_TRUE(bus.published.empty());
        EXPECT_EQ(bus.publishedSeq, 2u);
        EXPECT_TRUE(reader.reader.resync);
    }
    EXPECT_FALSE(bus.take(reader.reader, update));
    EXPECT_EQ(bus.pool.idleCount(), 5u);  // only the update still holds a frame

    publishPaint(second, Rect{0, 0, 4, 4}, 3, oneMove(10, 10, 14, 14, 1, 0));
    ASSERT_TRUE(bus.take(reader.reader, update));
    EXPECT_EQ(update.seq, 3u);
    EXPECT_TRUE(update.full);
    EXPECT_EQ(update.moves.count, 0);

    update.clear();
    bus.set(nullptr);
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_FALSE(bus.hasCapture);
    EXPECT_EQ(bus.pool.idleCount(), 6u);
}

// A back end that has lost its capture: the newest frame is taken back, so
// a reader attaching then takes nothing (not the lost screen's last picture)
// and one that holds a frame keeps it and gets nothing new; what the back end
// gives while lost is not published; its first frame afterwards reaches both,
// whole, and sequences go on.
TEST_F(FrameBusTest, LostCaptureTakesTheNewestFrameBackUntilAFrameComesAgain) {
    Attached viewer(bus);
    FakeCapture* fake = install(Pacing::Permits);
    publishPaint(fake, Rect{0, 0, 4, 4}, 0x0000ff);
    FrameBus::Update held;
    ASSERT_TRUE(bus.take(viewer.reader, held));
    ASSERT_EQ(held.seq, 1u);

    fake->setLost(true);
    const auto withdrawn = [&] {
        std::lock_guard<std::mutex> lock(bus.mutex);
        return bus.latest == nullptr;
    };
    for (const auto until = Clock::now() + 3000ms; !withdrawn() && Clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(withdrawn());
    // A capture the back end still gives is not published.
    const int captures = fake->calls(Op::CaptureScreen);
    fake->pushPaint(KSize, Rect{0, 0, 4, 4}, 0x00ff00);
    fake->addPermits(1);
    ASSERT_TRUE(fake->waitCalls(Op::CaptureScreen, captures + 1, 3000ms));
    waitPassAfterCapture(fake);
    EXPECT_EQ(publishedSeq(), 1u);

    Attached newcomer(bus);
    FrameBus::Update none;
    EXPECT_FALSE(bus.take(newcomer.reader, none));
    EXPECT_EQ(none.frame, nullptr);
    EXPECT_FALSE(bus.take(viewer.reader, held));
    ASSERT_NE(held.frame, nullptr);
    EXPECT_EQ(held.seq, 1u);

    fake->setLost(false);
    publishPaint(fake, Rect{0, 0, 4, 4}, 0xff0000);
    for (FrameBus::Reader* reader : {&viewer.reader, &newcomer.reader}) {
        FrameBus::Update update;
        ASSERT_TRUE(bus.take(*reader, update));
        EXPECT_EQ(update.seq, 2u);
        EXPECT_TRUE(update.full);
        ASSERT_NE(update.frame, nullptr);
        EXPECT_EQ(update.frame->pixel(0, 0)[2], 0xff);  // the new picture's red
    }
}

struct WaitCase {
    const char* name;
    bool startAndStop;  // a back end was installed and removed before
};

const WaitCase KWaitCases[] = {{"NeverStarted", false}, {"AfterCaptureStopped", true}};

class ReaderWait : public FrameBusTest, public ::testing::WithParamInterface<WaitCase> {};

// A session calls waitForFrame between client messages; it must block for
// its 4 ms slice, not spin, also once capture has been switched off.
TEST_P(ReaderWait, WaitsItsSliceWhenNothingIsNew) {
    Attached reader(bus);
    if (GetParam().startAndStop) {
        FakeCapture* fake = install(Pacing::Permits);
        publishPaint(fake, Rect{0, 0, 1, 1}, 1);
        bus.set(nullptr);
    }
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 5; ++i)
        bus.waitForFrame(reader.reader, 0);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 19ms);
    EXPECT_LT(elapsed, 1000ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderWait, ::testing::ValuesIn(KWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameBusTest, WaitingReaderWakesOnPublication) {
    Attached reader(bus);
    FakeCapture* fake = install(Pacing::Permits);
    publishPaint(fake, Rect{0, 0, 1, 1}, 1);
    FrameBus::Update update;
    ASSERT_TRUE(bus.take(reader.reader, update));
    fake->pushPaint(KSize, Rect{1, 1, 2, 2}, 2);
    fake->addPermits(1);
    const Clock::time_point start = Clock::now();
    while (!bus.take(reader.reader, update) && Clock::now() - start < 3s)
        bus.waitForFrame(reader.reader);
    EXPECT_EQ(update.seq, 2u);
}

// A session waiting for a frame also watches its client's socket: input
// ends the wait at once, a publication still wakes it, and with neither it
// waits its slice as waitForFrame does.
TEST_F(FrameBusTest, ReaderWaitingForInputWakesOnInputOrPublication) {
    Attached reader(bus);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const auto timed = [&](int waits) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < waits; ++i)
            bus.waitForFrameOrInput(reader.reader, pair[0]);
        return Clock::now() - start;
    };
    EXPECT_GE(timed(5), 19ms);
    ASSERT_EQ(::write(pair[1], "k", 1), 1);
    EXPECT_LT(timed(50), 100ms);  // 50 slices would take at least 200 ms
    char byte = 0;
    ASSERT_EQ(::read(pair[0], &byte, 1), 1);

    FakeCapture* fake = install(Pacing::Permits);
    publishPaint(fake, Rect{0, 0, 1, 1}, 1);
    FrameBus::Update update;
    ASSERT_TRUE(bus.take(reader.reader, update));
    fake->pushPaint(KSize, Rect{1, 1, 2, 2}, 2);
    fake->addPermits(1);
    const Clock::time_point start = Clock::now();
    while (!bus.take(reader.reader, update) && Clock::now() - start < 3s)
        bus.waitForFrameOrInput(reader.reader, pair[0]);
    EXPECT_EQ(update.seq, 2u);
    ::close(pair[0]);
    ::close(pair[1]);
}

// ---- pointer --------------------------------------------------------------

struct PointerCase {
    const char* name;
    int32_t originX, originY;
    double scale;
    int32_t px, py;
    bool readerOk;
    int32_t x, y;  // expected when readerOk
    bool outside;
};

const PointerCase KPointerCases[] = {
    {"ScaledInside", 100, 50, 2.0, 110, 60, true, 20, 20, false},
    {"LeftOfOrigin", 100, 50, 2.0, 90, 60, true, -20, 20, true},
    {"AboveOrigin", 100, 50, 2.0, 110, 49, true, 20, -2, true},
    {"LastPixel", 0, 0, 1.0, 639, 479, true, 639, 479, false},
    {"RightEdgeIsOutside", 0, 0, 1.0, 640, 10, true, 640, 10, true},
    {"BottomEdgeIsOutside", 0, 0, 1.0, 10, 480, true, 10, 480, true},
    {"HalfScaleTruncatesTowardZero", 100, 50, 0.5, 99, 53, true, 0, 1, false},
    {"ReaderFails", 0, 0, 1.0, 5, 5, false, 0, 0, false},
};

class PointerRead : public FrameBusTest, public ::testing::WithParamInterface<PointerCase> {};

TEST_P(PointerRead, MapsThePositionIntoFramePixels) {
    const PointerCase& c = GetParam();
    {
        std::lock_guard<std::mutex> lock(bus.pointerMutex);
        bus.pointer = SysCapture::PointerGeometry{c.originX, c.originY, Size{640, 480},
                                                  &FakeCapture::readPointerPosition, c.scale};
        bus.pointerValid = true;
    }
    FakeCapture::setPointerPosition(c.px, c.py, c.readerOk);
    int32_t x = -777, y = -777;
    Size size{-1, -1};
    bool outside = false;
    ASSERT_EQ(bus.readPointer(x, y, size, outside), c.readerOk);
    if (!c.readerOk) {
        EXPECT_EQ(x, -777);
        EXPECT_EQ(y, -777);
        EXPECT_EQ(size, (Size{-1, -1}));
        return;
    }
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(size, (Size{640, 480}));
    EXPECT_EQ(outside, c.outside);
}

INSTANTIATE_TEST_SUITE_P(Cases, PointerRead, ::testing::ValuesIn(KPointerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameBusTest, PointerIsNotReadWithoutGeometryOrWhileSwitching) {
    FakeCapture::setPointerPosition(5, 5, true);
    {
        std::lock_guard<std::mutex> lock(bus.pointerMutex);
        bus.pointer = SysCapture::PointerGeometry{0, 0, Size{64, 64}, &FakeCapture::readPointerPosition, 1.0};
        bus.pointerValid = false;
    }
    const int reads = FakeCapture::pointerReads();
    int32_t x = 0, y = 0;
    Size size;
    bool outside = false;
    EXPECT_FALSE(bus.readPointer(x, y, size, outside));
    {
        std::lock_guard<std::mutex> lock(bus.pointerMutex);
        bus.pointerValid = true;
    }
    bus.switching.fetch_add(1);
    EXPECT_FALSE(bus.readPointer(x, y, size, outside));
    bus.switching.fetch_sub(1);
    EXPECT_EQ(FakeCapture::pointerReads(), reads);
    EXPECT_TRUE(bus.readPointer(x, y, size, outside));
}

struct GeometryCase {
    const char* name;
    bool result;      // what pointerGeometry returns
    bool withReader;  // it fills a position reader
    bool usable;      // expected
};

const GeometryCase KGeometryCases[] = {
    {"Usable", true, true, true},
    {"NoReader", true, false, false},
    {"BackEndSaysNo", false, true, false},
};

class PointerFromCapture : public FrameBusTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(PointerFromCapture, EachCaptureRefreshesTheGeometry) {
    const GeometryCase& c = GetParam();
    Attached reader(bus);
    auto fake = std::make_unique<FakeCapture>();
    fake->setPointerGeometry(
        SysCapture::PointerGeometry{10, 20, KSize, c.withReader ? &FakeCapture::readPointerPosition : nullptr,
                                    1.0},
        c.result);
    FakeCapture* raw = fake.get();
    bus.set(std::move(fake));
    publishPaint(raw, Rect{0, 0, 1, 1}, 1);
    FakeCapture::setPointerPosition(15, 22, true);
    int32_t x = 0, y = 0;
    Size size;
    bool outside = true;
    ASSERT_EQ(bus.readPointer(x, y, size, outside), c.usable);
    if (c.usable) {
        EXPECT_EQ(x, 5);
        EXPECT_EQ(y, 2);
        EXPECT_FALSE(outside);
    }
    // Replacing the back end forgets the geometry until the next capture.
    bus.set(nullptr);
    EXPECT_FALSE(bus.readPointer(x, y, size, outside));
}

INSTANTIATE_TEST_SUITE_P(Cases, PointerFromCapture, ::testing::ValuesIn(KGeometryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- lifetime -------------------------------------------------------------

TEST(FrameBusLifetime, DestroyingARunningBusStopsTheProducerAndTheBackEnd) {
    std::atomic<int> destroyed{0};
    {
        FrameBus bus;
        bus.pool.fill(FrameBus::KPoolFrames);
        auto fake = std::make_unique<FakeCapture>(&destroyed);
        fake->setPacing(Pacing::FreeRun);
        fake->setGenerator([colour = uint32_t(0)](Image& screen, Region& damage, ScreenMoves&) mutable {
            if (!screen.hasPixels()) FakeCapture::fill(screen, KSize, 0);
            FakeCapture::paint(screen, Rect{0, 0, 2, 2}, ++colour);
            damage.addRect(Rect{0, 0, 2, 2});
            return true;
        });
        bus.set(std::move(fake));
        FrameBus::Reader reader;
        bus.attach(reader);
        FrameBus::Update update;
        const Clock::time_point start = Clock::now();
        while (update.seq < 20 && Clock::now() - start < 3s) {
            bus.waitForFrame(reader);
            bus.take(reader, update);
        }
        EXPECT_GE(update.seq, 20u);
        update.clear();
        bus.detach(reader);
    }
    EXPECT_EQ(destroyed.load(), 1);
}

// ---- stress ---------------------------------------------------------------

// Applies an update to a reader's own copy of the screen: the whole frame when
// it is full, else the moves in list order and then the frame's pixels inside
// the damage.
void applyUpdate(Image& picture, const FrameBus::Update& update) {
    const Frame& frame = *update.frame;
    if (update.full || !picture.hasPixels() || !(picture.size == frame.size)) {
        picture.copyFrom(&frame);
        return;
    }
    for (int32_t i = 0; i < update.moves.validCount(); ++i) {
        const ScreenMoves::Move& m = update.moves.moves[i];
        picture.moveWithin(m.x0 - m.dx, m.y0 - m.dy, m.destination());
    }
    const Rect bounds = frame.bounds();
    for (const Rect& r : update.damage.rects) {
        const Rect c{std::max(r.top, bounds.top), std::max(r.left, bounds.left),
                     std::min(r.bottom, bounds.bottom), std::min(r.right, bounds.right)};
        if (!c.isEmpty()) picture.copyFrom(&frame, c.left, c.top, c);
    }
}

bool overlap(const Rect& a, const Rect& b) {
    return std::max(a.left, b.left) < std::min(a.right, b.right) &&
           std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

// Makes the frames of the stress test from the previous screen: scrolls that
// often continue the previous one (so that moves compose across frames), an
// occasional second independent move, the strips the moves uncovered, a few
// painted blocks, and now and then no change at all.
class ScreenScript {
public:
    static constexpr Size KScreen{192, 128};

    bool next(Image& screen, Region& damage, ScreenMoves& moves) {
        if (!screen.hasPixels()) {
            FakeCapture::fill(screen, KScreen, 0);
            for (int i = 0; i < 60; ++i)
                FakeCapture::paint(screen, randomRect(32), mRng());
            damage.addRect(screen.bounds());
            return true;
        }
        if (mRng() % 10 == 0) return false;
        ScreenMoves::Move move;
        if (mHavePrevious && mRng() % 2 == 0 && shifted(mPrevious, move)) {
            add(moves, move);
        } else if (mRng() % 2 == 0 && freshMove(move)) {
            add(moves, move);
            ScreenMoves::Move other;
            if (mRng() % 4 == 0 && freshMove(other) && apart(move, other)) add(moves, other);
        }
        mHavePrevious = moves.count > 0;
        if (mHavePrevious) mPrevious = moves.moves[0];
        for (int32_t i = 0; i < moves.count; ++i) {
            const ScreenMoves::Move& m = moves.moves[i];
            screen.moveWithin(m.x0 - m.dx, m.y0 - m.dy, m.destination());
        }
        moves.settle(damage, KScreen.width, KScreen.height);
        const int paints = int(mRng() % 4);
        for (int i = 0; i < paints; ++i) {
            const Rect r = randomRect(12);
            FakeCapture::paint(screen, r, mRng());
            damage.addRect(r);
        }
        return true;
    }

private:
    static void add(ScreenMoves& moves, const ScreenMoves::Move& m) { moves.moves[moves.count++] = m; }

    int32_t pick(int32_t lo, int32_t hi) { return lo + int32_t(mRng() % uint32_t(hi - lo + 1)); }

    Rect randomRect(int32_t maxSide) {
        const int32_t w = pick(1, maxSide);
        const int32_t h = pick(1, maxSide);
        const int32_t x = pick(0, KScreen.width - w);
        const int32_t y = pick(0, KScreen.height - h);
        return Rect::fromXYWH(x, y, w, h);
    }

    // The block the previous move put in place moves on by the same offset.
    bool shifted(const ScreenMoves::Move& previous, ScreenMoves::Move& out) {
        out = ScreenMoves::Move{previous.x0 + previous.dx,
                                previous.y0 + previous.dy,
                                previous.x1 + previous.dx,
                                previous.y1 + previous.dy,
                                previous.dx,
                                previous.dy};
        return out.isInside(KScreen.width, KScreen.height);
    }

    bool freshMove(ScreenMoves::Move& out) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const Rect r = randomRect(40);
            const int32_t dx = pick(-6, 6);
            const int32_t dy = pick(-6, 6);
            if (dx == 0 && dy == 0) continue;
            out = ScreenMoves::Move{r.left, r.top, r.right, r.bottom, dx, dy};
            if (out.isInside(KScreen.width, KScreen.height)) return true;
        }
        return false;
    }

    // Two moves of one frame touch disjoint blocks, as two windows would.
    static bool apart(const ScreenMoves::Move& a, const ScreenMoves::Move& b) {
        return !overlap(a.destination(), b.destination()) && !overlap(a.destination(), b.source()) &&
               !overlap(a.source(), b.destination()) && !overlap(a.source(), b.source());
    }

    std::mt19937 mRng{20261216};
    ScreenMoves::Move mPrevious;
    bool mHavePrevious = false;
};

struct ReaderTally {
    int takes = 0;
    int fulls = 0;
    int withMoves = 0;
    int mismatches = 0;
    bool finalMatches = false;
};

TEST_F(FrameBusTest, StressEveryReaderRebuildsEachFrameFromDamageAndMoves) {
    constexpr int KMaxFrames = 20000;
    constexpr auto KProduceFor = 1500ms;
    constexpr auto KHardLimit = 4500ms;
    const Clock::time_point start = Clock::now();

    FakeCapture* fake = install(Pacing::FreeRun);
    // Frames that come back are refreshed only where the picture changed
    // since they were published: every capture is checked against the screen.
    fake->setPartialCopies(true);
    std::promise<void> producedAll;
    std::future<void> producedAllFuture = producedAll.get_future();
    std::atomic<int> frames{0};
    fake->setGenerator([&, script = ScreenScript(), done = false](Image& screen, Region& damage,
                                                                  ScreenMoves& moves) mutable {
        if (done) return false;
        if (frames.load() >= KMaxFrames || Clock::now() - start > KProduceFor) {
            done = true;
            producedAll.set_value();
            return false;
        }
        frames.fetch_add(1);
        return script.next(screen, damage, moves);
    });

    std::atomic<uint64_t> finalSeq{0};
    ReaderTally tallies[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            std::mt19937 rng(uint32_t(i) + 1);
            FrameBus::Reader reader;
            FrameBus::Update update;
            Image picture;
            ReaderTally& tally = tallies[i];
            bus.attach(reader);
            while (Clock::now() - start < KHardLimit) {
                bus.waitForFrame(reader);
                if (bus.take(reader, update)) {
                    ++tally.takes;
                    if (update.full) ++tally.fulls;
                    if (update.moves.count > 0) ++tally.withMoves;
                    applyUpdate(picture, update);
                    if (!samePixels(picture, *update.frame)) {
                        ++tally.mismatches;
                        picture.copyFrom(update.frame);  // count each fault once
                    }
                }
                const uint64_t last = finalSeq.load();
                if (last != 0 && reader.lastSeq >= last) break;
                // Reader speeds: flat out, short pauses, longer pauses, and
                // one that now and then stalls long enough to miss the queue.
                switch (i) {
                    case 0:
                        break;
                    case 1:
                        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
                        break;
                    case 2:
                        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
                        break;
                    default:
                        std::this_thread::sleep_for(
                            std::chrono::microseconds(rng() % 10 == 0 ? 30000 : rng() % 1000));
                }
            }
            tally.finalMatches =
                update.frame && update.seq == finalSeq.load() && samePixels(picture, *update.frame);
            update.clear();
            bus.detach(reader);
        });
    }

    EXPECT_EQ(producedAllFuture.wait_for(KHardLimit), std::future_status::ready);
    // The frame of the pass that saw the end was unchanged, so the latest
    // publication is final; stop the busy producer while readers catch up.
    fake->setPacing(Pacing::Permits);
    finalSeq.store(publishedSeq());
    for (std::thread& t : threads)
        t.join();
    EXPECT_LT(Clock::now() - start, 5s);
    bus.set(nullptr);  // the generator refers to this test's locals

    int withMoves = 0;
    int fulls = 0;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("reader " + std::to_string(i));
        EXPECT_GT(tallies[i].takes, 0);
        EXPECT_EQ(tallies[i].mismatches, 0);
        EXPECT_TRUE(tallies[i].finalMatches);
        withMoves += tallies[i].withMoves;
        fulls += tallies[i].fulls;
    }
    EXPECT_GT(withMoves, 0);
    EXPECT_GT(fake->areaCaptures(), 0);
    EXPECT_EQ(fake->staleCaptures(), 0) << "a refreshed frame differed from the screen";
    RecordProperty("frames", frames.load());
    RecordProperty("published", int(finalSeq.load()));
    RecordProperty("takes", tallies[0].takes + tallies[1].takes + tallies[2].takes + tallies[3].takes);
    RecordProperty("fullUpdates", fulls);
    RecordProperty("updatesWithMoves", withMoves);

    EXPECT_EQ(bus.pool.idleCount(), size_t(FrameBus::KPoolFrames));
    for (const auto& frame : bus.pool.frames)
        EXPECT_EQ(frame->refs.load(), 0);
}

}  // namespace
}  // namespace Tavro
