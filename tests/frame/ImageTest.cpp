/*
 * Checks pixel storage and copying in Image, the geometry of Rect, the comparison of Format
 * values, and the reference-counted recycling of frames in FramePool. The image tests start from a
 * known byte pattern, run one operation and compare the resulting buffer with a saved copy or with
 * the source. They cover both kinds of pixel memory, the image's own buffer and memory borrowed
 * from a caller, because copying and resizing treat the two differently. The pool tests follow
 * frames out through take() and back through releaseToPool() or the last release().
 */
#include "engine/frame/Frame.h"
#include "engine/frame/Image.h"

#include <cstring>
#include <gtest/gtest.h>
#include <numeric>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

// Fills an image in the capture layout with bytes that differ at every offset.
void fillPattern(Image& image, int w, int h, uint8_t seed = 1) {
    // The buffer must be sized first, since the loop runs over its length. With seed 1 the bytes
    // run 1, 8, 15 and so on; because 7 is odd, the sequence repeats only after 256 bytes.
    image.setProperties(Size{w, h}, KCaptureFormat);
    for (size_t i = 0; i < image.buffer.size(); ++i)
        image.buffer[i] = uint8_t(seed + i * 7);
}

TEST(Format, PaddingIsIgnoredAndEveryFieldCounts) {
    Format a = KCaptureFormat;
    Format b = KCaptureFormat;
    b.padding[0] = 9;
    b.padding[2] = 200;
    EXPECT_TRUE(a.isEqualTo(b));
    b.blueShift = 1;
    EXPECT_FALSE(a.isEqualTo(b));
    EXPECT_TRUE(KGray8Format.isGray());
    EXPECT_FALSE(KCaptureFormat.isGray());
}

TEST(Rect, HalfOpenAndEmptiness) {
    const Rect r = Rect::fromXYWH(3, 5, 10, 2);
    // Braces take top, left, bottom, right, unlike fromXYWH: x 3, y 5, width 10, height 2 give top
    // 5, left 3, bottom 5 + 2 = 7, right 3 + 10 = 13.
    EXPECT_EQ(r, (Rect{5, 3, 7, 13}));
    EXPECT_EQ(r.area(), 20);
    EXPECT_TRUE((Rect{0, 4, 10, 4}).isEmpty());
    // Top 7 lies below bottom 3. Such an inverted rectangle counts as empty, and its area is 0
    // rather than -4 * 10 = -40.
    EXPECT_TRUE((Rect{7, 0, 3, 10}).isEmpty());
    EXPECT_EQ((Rect{7, 0, 3, 10}).area(), 0);
}

TEST(ImageSetProperties, ShrinkKeepsOrReplacesBufferByQuarterRule) {
    Image image;
    fillPattern(image, 100, 100);
    const uint8_t* before = image.buffer.data();
    const std::vector<uint8_t> old = image.buffer;

    // 100x100 -> 99x100 at 4 bytes: 400 spare bytes, well within a quarter: kept in place.
    image.setProperties(Size{99, 100}, KCaptureFormat);
    EXPECT_EQ(image.buffer.size(), 99u * 100u * 4u);
    EXPECT_EQ(image.buffer.data(), before);
    EXPECT_TRUE(std::equal(image.buffer.begin(), image.buffer.end(), old.begin()));

    // -> 40x40: most of the capacity would sit unused, so the memory is given back and reads zero.
    image.setProperties(Size{40, 40}, KCaptureFormat);
    EXPECT_EQ(image.buffer.size(), 40u * 40u * 4u);
    // 40 * 40 * 4 = 6400 bytes are needed out of a capacity of at least 40000, so equal capacity
    // and size show that a new block was allocated.
    EXPECT_EQ(image.buffer.capacity(), image.buffer.size());
    EXPECT_TRUE(std::all_of(image.buffer.begin(), image.buffer.end(), [](uint8_t v) { return v == 0; }));

    // Growing keeps the old bytes and zeroes the new ones.
    fillPattern(image, 2, 1);
    // The row grows from 8 to 12 bytes, so offsets 8 to 11 are the new ones.
    image.setProperties(Size{3, 1}, KCaptureFormat);
    EXPECT_EQ(image.buffer[0], 1);
    EXPECT_EQ(image.buffer[8], 0);
    EXPECT_EQ(image.buffer[11], 0);
}

TEST(ImageSetProperties, DropsBorrowedPixels) {
    std::vector<uint8_t> lent(16, 0xAB);
    Image image;
    image.size = Size{2, 2};
    image.borrowed = lent.data();
    EXPECT_TRUE(image.hasPixels());
    EXPECT_EQ(image.data(), lent.data());
    image.setProperties(Size{2, 2}, KCaptureFormat);
    // The image forgets the borrowed pointer and goes over to its own buffer; the lender's bytes
    // stay as they were.
    EXPECT_EQ(image.borrowed, nullptr);
    EXPECT_EQ(image.data(), image.buffer.data());
    EXPECT_EQ(lent[0], 0xAB);
}

TEST(ImageCopy, EmptySourceDoesNothing) {
    Image empty;
    EXPECT_FALSE(empty.hasPixels());
    Image target;
    fillPattern(target, 4, 4);
    const std::vector<uint8_t> before = target.buffer;
    target.copyFrom(&empty);
    // The rectangle is valid for the target, so only the missing source pixels can stop this copy.
    target.copyFrom(&empty, 0, 0, Rect{0, 0, 2, 2});
    target.copyFrom(nullptr);
    EXPECT_EQ(target.buffer, before);
    EXPECT_EQ(target.size, (Size{4, 4}));
}

TEST(ImageCopy, RectCopyNeedsEqualFormats) {
    Image src;
    fillPattern(src, 4, 4, 50);
    Image dst;
    fillPattern(dst, 4, 4, 1);
    const std::vector<uint8_t> before = dst.buffer;

    // Setting the field directly leaves the buffer alone, whereas setProperties could resize it.
    dst.format.blueShift = 1;  // differs only in one field
    dst.copyFrom(&src, 0, 0, Rect{0, 0, 2, 2});
    EXPECT_EQ(dst.buffer, before);

    dst.format = KCaptureFormat;
    dst.copyFrom(&src, 1, 2, Rect{0, 2, 2, 4});  // 2x2 block from (1,2) to (2,0)
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const bool inside = x >= 2 && y < 2;
            // Inside the block, target pixel (2,0) comes from source (1,2), hence x - 1 and y + 2.
            // Outside it the old bytes must remain: pixel (1,1) starts at (1 * 4 + 1) * 4 = 20.
            const uint8_t* expect = inside ? src.pixel(x - 1, y + 2) : before.data() + (y * 4 + x) * 4;
            EXPECT_EQ(std::memcmp(dst.pixel(x, y), expect, 4), 0) << x << "," << y;
        }
    }
}

TEST(ImageCopy, WholeCopyTakesShapeAndWritesBorrowedMemory) {
    Image src;
    fillPattern(src, 3, 2, 9);
    Image dst;
    dst.copyFrom(&src);
    EXPECT_EQ(dst.size, src.size);
    EXPECT_EQ(dst.buffer, src.buffer);

    std::vector<uint8_t> lent(src.byteCount(), 0);
    Image lender;
    lender.size = src.size;
    lender.borrowed = lent.data();
    // The sizes already agree, so the copy goes through the borrowed pointer and the image's own
    // buffer stays empty.
    lender.copyFrom(&src);
    EXPECT_EQ(lender.borrowed, lent.data());
    EXPECT_TRUE(lender.buffer.empty());
    EXPECT_EQ(lent, src.buffer);
}

TEST(ImageCopy, WholeCopyIntoMovedFromImageSizesItAfresh) {
    Image src;
    fillPattern(src, 3, 2, 9);
    Image donor;
    fillPattern(donor, 3, 2, 1);
    Image taker;
    taker = std::move(donor);
    EXPECT_FALSE(donor.hasPixels());
    // The size left behind equals that of src, so a copy that compared sizes alone would wrongly
    // conclude that there is memory to write to.
    EXPECT_EQ(donor.size, (Size{3, 2}));  // size stays, pixels go
    donor.copyFrom(&src);                 // must not write through a null base
    EXPECT_EQ(donor.buffer, src.buffer);
}

TEST(ImageMove, SelfAssignmentKeepsPixels) {
    Image image;
    fillPattern(image, 2, 2);
    const std::vector<uint8_t> before = image.buffer;
    Image& alias = image;
    // The move receives its own target. An assignment that cleared the target before taking the
    // source's buffer would lose the pixels.
    image = std::move(alias);
    EXPECT_EQ(image.buffer, before);
}

// moveWithin must equal a copy through a separate buffer, however the blocks overlap.
struct MoveCase {
    const char* name;
    // The source is given by its top left corner only; its width and height are those of dst.
    int srcX, srcY;
    Rect dst;
    // When false, the call must leave the whole image unchanged; the block is not clipped to fit.
    bool applies;
};

// The image is 5 wide and 6 high. PastRightEdge ends at column 6, and SourcePastBottom reads rows
// 3 to 6 although the last row is 5. DownOneRow and UpOneRow overlap in opposite directions, so
// neither a fixed top-down nor a fixed bottom-up copy would pass both.
const MoveCase KMoveCases[] = {
    {"DownOneRow", 0, 0, Rect{1, 0, 6, 5}, true},        {"UpOneRow", 0, 1, Rect{0, 0, 5, 5}, true},
    {"RightOneColumn", 0, 0, Rect{0, 1, 6, 5}, true},    {"LeftOneColumn", 1, 0, Rect{0, 0, 6, 4}, true},
    {"Diagonal", 1, 1, Rect{2, 2, 5, 5}, true},          {"PastRightEdge", 0, 0, Rect{0, 1, 2, 6}, false},
    {"SourcePastBottom", 0, 3, Rect{0, 0, 4, 2}, false}, {"NegativeSource", -1, 0, Rect{0, 0, 2, 2}, false},
    {"EmptyDestination", 0, 0, Rect{2, 2, 2, 4}, false},
};

class ImageMoveWithin : public ::testing::TestWithParam<MoveCase> {};

TEST_P(ImageMoveWithin, MatchesCopyThroughSeparateBuffer) {
    const MoveCase& c = GetParam();
    Image image;
    fillPattern(image, 5, 6);
    Image expect;
    expect.copyFrom(&image);
    if (c.applies) {
        Image snapshot;
        snapshot.copyFrom(&image);
        expect.copyFrom(&snapshot, c.srcX, c.srcY, c.dst);
    }
    image.moveWithin(c.srcX, c.srcY, c.dst);
    EXPECT_EQ(image.buffer, expect.buffer);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageMoveWithin, ::testing::ValuesIn(KMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FramePool, FillsIdleFramesInCaptureLayout) {
    FramePool pool;
    pool.fill(6);
    ASSERT_EQ(pool.frames.size(), 6u);
    EXPECT_EQ(pool.idleCount(), 6u);
    for (const auto& frame : pool.frames) {
        EXPECT_EQ(frame->pool, &pool);
        EXPECT_EQ(frame->refs.load(), 0);
        EXPECT_FALSE(frame->hasPixels());
        EXPECT_TRUE(frame->format.isEqualTo(KCaptureFormat));
    }
    // Most recently returned comes out first.
    Frame* a = pool.take();
    Frame* b = pool.take();
    releaseToPool(&pool, a);
    EXPECT_EQ(pool.take(), a);
    releaseToPool(&pool, b);
    releaseToPool(nullptr, b);
    releaseToPool(&pool, nullptr);
    // Taking two of six leaves 4 idle, returning a makes 5, taking it again 4, and returning b 5.
    // The two calls with a null argument change nothing.
    EXPECT_EQ(pool.idleCount(), 5u);
}

TEST(FramePool, LastOfManyHoldersReturnsTheFrameOnce) {
    FramePool pool;
    pool.fill(1);
    Frame* frame = pool.take();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(pool.take(), nullptr);
    // take() hands the frame out with a count of 0, so the taker must add its own reference.
    frame->addRef();  // the producer

    // These references are added before a thread starts, which brings the count to 9. It therefore
    // cannot reach 0 while the threads release theirs, whatever their order.
    constexpr int KHolders = 8;
    for (int i = 0; i < KHolders; ++i)
        frame->addRef();
    std::vector<std::thread> holders;
    for (int i = 0; i < KHolders; ++i)
        holders.emplace_back([frame] { frame->release(); });
    for (auto& t : holders)
        t.join();
    EXPECT_EQ(pool.idleCount(), 0u);  // the producer still holds it

    frame->release();
    EXPECT_EQ(pool.idleCount(), 1u);
    EXPECT_EQ(frame->refs.load(), 0);
}

}  // namespace
}  // namespace Tavro
