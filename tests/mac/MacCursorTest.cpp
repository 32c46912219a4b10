// The cursor: images from the segment's cursor block with their hot spot
// kept inside, the system cursor when the block is unusable, the cache by
// seed (hits, its limit of 20, invalidation), the alpha mask, the seed
// identity at the 32-bit edge, and the pointer in frame pixels.
#include "tests/mac/MacCaptureFixture.h"

#include <gtest/gtest.h>

namespace Tavro::test {
namespace {

// A cursor block of the service's layout, outside any segment.
struct Block {
    std::unique_ptr<FrameShm::CursorBlock> block = std::make_unique<FrameShm::CursorBlock>();

    // Writes a w x h image whose pixels are all bgra, as the service does.
    void write(uint32_t w, uint32_t h, int32_t hotX, int32_t hotY, uint32_t bgra, uint64_t seq) {
        uint8_t* pixels = FrameShm::beginCursorImage(*block);
        for (uint32_t i = 0; i < w * h; ++i)
            std::memcpy(pixels + size_t(i) * 4, &bgra, 4);
        FrameShm::finishCursorImage(*block, w, h, hotX, hotY, seq);
    }
};

class CursorTest : public ::testing::Test {
protected:
    DisplayWorld world;
    Block block;
    MacCursor cursor;
    Image image;
    std::vector<uint8_t> mask;
    int32_t hotX = -1, hotY = -1;

    void SetUp() override { cursor.attachBlock(block.block.get()); }
    bool capture() { return cursor.captureCursor(&image, mask, hotX, hotY); }
};

TEST_F(CursorTest, BlockHotSpotIsKeptInsideTheImage) {
    block.write(32, 32, 40, -3, 0xFF102030u, 1);
    ASSERT_TRUE(capture());
    EXPECT_EQ(image.size, (Size{32, 32}));
    EXPECT_EQ(hotX, 31);
    EXPECT_EQ(hotY, 0);
    uint32_t first = 0;
    std::memcpy(&first, image.data(), 4);
    EXPECT_EQ(first, 0xFF102030u);
}

TEST_F(CursorTest, BlockWiderThan256IsIgnoredForTheSystemCursor) {
    block.write(8, 8, 0, 0, 0xFFFFFFFFu, 1);
    block.block->width = 300;
    ASSERT_TRUE(capture());
    EXPECT_EQ(image.size, (Size{16, 16}));  // the simulated system cursor
    uint32_t first = 0;
    std::memcpy(&first, image.data(), 4);
    EXPECT_EQ(first, 0xFF000000u);
}

TEST_F(CursorTest, SameSeedIsServedFromTheCache) {
    block.write(8, 8, 2, 3, 0xFF0000FFu, 5);
    ASSERT_TRUE(capture());
    const std::vector<uint8_t> firstPixels(image.data(), image.data() + image.byteCount());
    const std::vector<uint8_t> firstMask = mask;
    // The block's pixels change without a new sequence: the cache answers.
    uint8_t* pixels = block.block->pixels;
    std::memset(pixels, 0x7F, 8 * 8 * 4);
    Image again;
    std::vector<uint8_t> againMask;
    int32_t hx = -1, hy = -1;
    ASSERT_TRUE(cursor.captureCursor(&again, againMask, hx, hy));
    EXPECT_EQ(std::vector<uint8_t>(again.data(), again.data() + again.byteCount()), firstPixels);
    EXPECT_EQ(againMask, firstMask);
    EXPECT_EQ(hx, 2);
    EXPECT_EQ(hy, 3);
}

TEST_F(CursorTest, ChangeIsSeenOnceAndInvalidationZeroesTheSeed) {
    block.write(8, 8, 0, 0, 0xFF000000u, 9);
    EXPECT_TRUE(cursor.hasCursorChanged());
    EXPECT_FALSE(cursor.hasCursorChanged());
    EXPECT_EQ(cursor.cursorSeed(), 10u);
    ASSERT_TRUE(capture());
    EXPECT_EQ(cursor.cachedCount(), 1u);
    cursor.invalidateCache();
    EXPECT_EQ(cursor.cursorSeed(), 0u);
    EXPECT_EQ(cursor.cachedCount(), 0u);
    block.write(8, 8, 0, 0, 0xFF000000u, 10);
    EXPECT_TRUE(cursor.hasCursorChanged());
    EXPECT_EQ(cursor.cursorSeed(), 11u);
}

TEST_F(CursorTest, CacheHoldsAtMostTwenty) {
    for (uint64_t seq = 1; seq <= 21; ++seq) {
        block.write(4, 4, 0, 0, 0xFF000000u | uint32_t(seq), seq);
        ASSERT_TRUE(capture());
        EXPECT_LE(cursor.cachedCount(), MacCursor::KMaxCached);
    }
    EXPECT_EQ(cursor.cachedCount(), 20u);
}

TEST(CursorMask, Alpha97SetsTheBitAnd96DoesNot) {
    constexpr int32_t KWidth = 33;
    std::vector<uint8_t> pixels(size_t(KWidth) * 2 * 4, 0);
    for (int32_t x = 0; x < KWidth; ++x) {
        pixels[size_t(x) * 4 + 3] = (x % 2) ? 97 : 96;                     // row 0: alternating
        pixels[(size_t(KWidth) + size_t(x)) * 4 + 3] = x == 32 ? 255 : 0;  // row 1: the 33rd only
    }
    std::vector<uint8_t> mask;
    cursorAlphaMask(pixels.data(), KWidth, 2, mask);
    ASSERT_EQ(mask.size(), 10u);  // 5 bytes a row
    EXPECT_EQ(std::vector<uint8_t>(mask.begin(), mask.begin() + 5),
              (std::vector<uint8_t>{0x55, 0x55, 0x55, 0x55, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(mask.begin() + 5, mask.end()), (std::vector<uint8_t>{0, 0, 0, 0, 0x80}));
}

struct SeedCase {
    int64_t seed;
    uint64_t identity;
};

class SeedIdentity : public ::testing::TestWithParam<SeedCase> {};

TEST_P(SeedIdentity, IsTheLow32BitsSignedPlusOneWithoutOverflow) {
    EXPECT_EQ(cursorSeedIdentity(GetParam().seed), GetParam().identity);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeedIdentity,
                         ::testing::Values(SeedCase{0x7FFFFFFF, 0x80000000u}, SeedCase{-1, 0}, SeedCase{5, 6},
                                           SeedCase{0xFFFFFFFFll, 0}, SeedCase{0x100000005ll, 6},
                                           SeedCase{0x80000000ll, uint64_t(int64_t(INT32_MIN) + 1)}));

struct InFrameCase {
    const char* name;
    uint32_t nativeWidth, nativeHeight;
    int32_t x, y;  // the pointer at (400, 300) in a 1584 x 1184 frame
};

std::ostream& operator<<(std::ostream& os, const InFrameCase& c) {
    return os << c.name;
}

const InFrameCase KInFrame[] = {
    {"SameSize", 1584, 1184, 400, 300},
    {"SlightlyLargerIsCropped", 1600, 1200, 392, 292},
    {"TwiceAsLargeIsHalved", 3168, 2368, 200, 150},
    {"HalfAsLargeIsDoubled", 792, 592, 800, 600},
    {"OtherShapeIsLetterboxed", 1584, 592, 400, 596},
};

class PointerInFrame : public ::testing::TestWithParam<InFrameCase> {};

TEST_P(PointerInFrame, FollowsHowTheFrameWasFitted) {
    DisplayWorld world;
    SavedOptions options;
    CapturedOutput output;
    GCaptureResizeW = 1584;
    GCaptureResizeH = 1184;
    GCaptureTarget.store(CaptureTarget{});
    InProcessService service;
    ASSERT_TRUE(service.start()) << output.text();
    TestFrame f;
    f.width = 1584;
    f.height = 1184;
    f.nativeWidth = GetParam().nativeWidth;
    f.nativeHeight = GetParam().nativeHeight;
    ASSERT_GE(service.publish(f, 200), 0);
    Image frame;
    ASSERT_TRUE(busUntilValue(service.capture(), frame, 200, 2s));
    ASSERT_TRUE(platform::display::sim::setPointer(400, 300));
    int32_t x = 0, y = 0;
    service.capture().cursorInFrame(x, y);
    EXPECT_EQ(x, GetParam().x);
    EXPECT_EQ(y, GetParam().y);
}

INSTANTIATE_TEST_SUITE_P(Cases, PointerInFrame, ::testing::ValuesIn(KInFrame),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PointerGeometry, IsInSixtyFourthsOfAPointFromTheNamedDisplay) {
    DisplayWorld world;
    SavedOptions options;
    platform::display::sim::SimDisplay two;
    two.id = 2;
    two.x = 1584.5;
    two.y = 10;
    ASSERT_TRUE(platform::display::sim::plug(two));
    GCaptureTarget.store(CaptureTarget{false, 2, L""});
    std::unique_ptr<MacCapture> capture = makeCapture("");
    SysCapture::PointerGeometry g;
    // No frame yet: no native size, so no geometry.
    EXPECT_FALSE(capture->pointerGeometry(g));
    EXPECT_EQ(g.originX, 101408);
    EXPECT_EQ(g.originY, 640);
    EXPECT_DOUBLE_EQ(g.scale, 1.0 / 64);
    ASSERT_NE(g.read, nullptr);
    ASSERT_TRUE(platform::display::sim::setPointer(1600.25, 20));
    int32_t x = 0, y = 0;
    ASSERT_TRUE(g.read(&x, &y));
    EXPECT_EQ(x, 102416);
    EXPECT_EQ(y, 1280);
}

// The pointer feed reads the pointer from its own thread while the back end
// is used from another: the read needs no lock of the back end's.
TEST(PointerGeometry, ReaderIsSafeFromManyThreads) {
    DisplayWorld world;
    ASSERT_TRUE(platform::display::sim::setPointer(12, 34));
    std::vector<std::thread> readers;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                int32_t x = 0, y = 0;
                if (MacCapture::readMacPointer(&x, &y) && x == 12 * 64 && y == 34 * 64) ++good;
            }
        });
    for (std::thread& r : readers)
        r.join();
    EXPECT_EQ(good.load(), 2000);
}

// ---- The system cursor, when no block serves ----

namespace dsim = platform::display::sim;

struct SystemCursorCase {
    const char* name;
    int32_t width, height;  // bitmap pixels
    double scale;           // pixels per point
    int32_t hotX, hotY;     // bitmap pixels
    Size image;
    int32_t imageHotX, imageHotY;
};

std::ostream& operator<<(std::ostream& os, const SystemCursorCase& c) {
    return os << c.name;
}

// The system gives its hot spot in points: it becomes image pixels at the
// image's own pixels per point. A bitmap over 256 x 256 is scaled into
// 256 x 256, its hot spot with it.
const SystemCursorCase KSystemCursors[] = {
    {"SameSize", 16, 16, 1.0, 3, 4, {16, 16}, 3, 4},
    {"HotSpotInPointsOnATwiceDenseCursor", 32, 32, 2.0, 10, 6, {32, 32}, 10, 6},
    {"LargerThan256IsScaledWithItsHotSpot", 512, 512, 2.0, 500, 100, {256, 256}, 250, 50},
    {"WiderThan256Only", 300, 20, 1.0, 299, 19, {256, 20}, 255, 19},
};

class SystemCursor : public ::testing::TestWithParam<SystemCursorCase> {
protected:
    DisplayWorld world;
};

TEST_P(SystemCursor, ImageAndHotSpotInImagePixels) {
    const SystemCursorCase& c = GetParam();
    dsim::SimCursor picture;
    picture.width = c.width;
    picture.height = c.height;
    picture.scale = c.scale;
    picture.hotX = c.hotX;
    picture.hotY = c.hotY;
    // The left half opaque black, the right half clear: a scaled bitmap keeps
    // both halves, a cropped one would be opaque to its right edge.
    picture.argb.resize(size_t(c.width) * size_t(c.height));
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x)
            picture.argb[size_t(y) * size_t(c.width) + size_t(x)] = x < c.width / 2 ? 0xFF000000u : 0;
    ASSERT_TRUE(dsim::changeCursor(picture));
    MacCursor cursor;
    Image image;
    std::vector<uint8_t> mask;
    int32_t hotX = -1, hotY = -1;
    ASSERT_TRUE(cursor.captureCursor(&image, mask, hotX, hotY));
    EXPECT_EQ(image.size, c.image);
    EXPECT_EQ(hotX, c.imageHotX);
    EXPECT_EQ(hotY, c.imageHotY);
    ASSERT_EQ(mask.size(), size_t((c.image.width + 7) / 8) * size_t(c.image.height));
    EXPECT_EQ(image.data()[3], 255) << "left edge";
    EXPECT_EQ(image.pixel(c.image.width - 1, 0)[3], 0) << "right edge";
    EXPECT_EQ(mask.front() & 0x80, 0x80);
    EXPECT_EQ(mask[size_t((c.image.width + 7) / 8) - 1] & 0x01, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemCursor, ::testing::ValuesIn(KSystemCursors),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a window-server connection the system seed cannot be read: no
// change is reported for the system cursor, while the block still works and
// the system's picture is still served.
TEST(CursorWithoutConnection, SeedStaysAndTheBlockStillWorks) {
    DisplayWorld world;
    ASSERT_TRUE(dsim::update([](dsim::World& w) { w.failConnection = true; }));
    MacCursor cursor;
    EXPECT_EQ(cursor.connection(), 0u);
    EXPECT_EQ(cursor.seed(), 0);
    dsim::SimCursor changed;
    changed.width = changed.height = 8;
    ASSERT_TRUE(dsim::changeCursor(changed));
    EXPECT_FALSE(cursor.hasCursorChanged());
    EXPECT_EQ(cursor.seed(), 0);
    Image image;
    std::vector<uint8_t> mask;
    int32_t hotX = -1, hotY = -1;
    ASSERT_TRUE(cursor.captureCursor(&image, mask, hotX, hotY));
    EXPECT_EQ(image.size, (Size{8, 8}));

    Block block;
    cursor.attachBlock(block.block.get());
    block.write(4, 4, 1, 1, 0xFF00FF00u, 7);
    EXPECT_TRUE(cursor.hasCursorChanged());
    EXPECT_EQ(cursor.cursorSeed(), 8u);
    ASSERT_TRUE(cursor.captureCursor(&image, mask, hotX, hotY));
    EXPECT_EQ(image.size, (Size{4, 4}));

    // The connection comes back: the seed is read with it, and the next
    // change of the system cursor is seen.
    cursor.attachBlock(nullptr);
    ASSERT_TRUE(dsim::update([](dsim::World& w) { w.failConnection = false; }));
    EXPECT_FALSE(cursor.hasCursorChanged());
    EXPECT_NE(cursor.connection(), 0u);
    EXPECT_EQ(cursor.seed(), dsim::read().cursor.seed);
    ASSERT_TRUE(dsim::changeCursor(changed));
    EXPECT_TRUE(cursor.hasCursorChanged());
    EXPECT_EQ(cursor.seed(), dsim::read().cursor.seed);
}

// When the system's cursor cannot be drawn or there is none, the last
// cursor delivered is given again; before any, a 1 x 1 clear cursor.
TEST(CursorFallback, LastCursorElseOneClearPixel) {
    DisplayWorld world;
    MacCursor cursor;
    Image image;
    std::vector<uint8_t> mask;
    int32_t hotX = -1, hotY = -1;
    dsim::SimCursor picture;
    picture.failDraw = true;
    ASSERT_TRUE(dsim::changeCursor(picture));
    ASSERT_TRUE(cursor.captureCursor(&image, mask, hotX, hotY));
    EXPECT_EQ(image.size, (Size{1, 1}));
    EXPECT_EQ(std::vector<uint8_t>(image.data(), image.data() + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(mask, std::vector<uint8_t>{0});
    EXPECT_EQ(hotX, 0);
    EXPECT_EQ(hotY, 0);

    picture.failDraw = false;
    picture.width = 12;
    picture.height = 10;
    picture.hotX = 2;
    picture.hotY = 3;
    ASSERT_TRUE(dsim::changeCursor(picture));
    ASSERT_TRUE(cursor.captureCursor(&image, mask, hotX, hotY));
    ASSERT_EQ(image.size, (Size{12, 10}));
    const std::vector<uint8_t> pixels(image.data(), image.data() + image.byteCount());
    const std::vector<uint8_t> shown = mask;

    for (const bool none : {false, true}) {
        dsim::SimCursor broken;
        broken.failDraw = !none;
        broken.none = none;
        ASSERT_TRUE(dsim::changeCursor(broken));
        Image again;
        std::vector<uint8_t> againMask;
        int32_t hx = -1, hy = -1;
        ASSERT_TRUE(cursor.captureCursor(&again, againMask, hx, hy)) << none;
        ASSERT_EQ(again.size, (Size{12, 10})) << none;
        EXPECT_EQ(std::vector<uint8_t>(again.data(), again.data() + again.byteCount()), pixels) << none;
        EXPECT_EQ(againMask, shown) << none;
        EXPECT_EQ(hx, 2) << none;
        EXPECT_EQ(hy, 3) << none;
    }
}

}  // namespace
}  // namespace Tavro::test
