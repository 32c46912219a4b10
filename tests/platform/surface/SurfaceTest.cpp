// Surfaces: sizes, the seed that counts writes, locks that can be refused,
// and references.
#include "platform/capture/Surface.h"

#include <gtest/gtest.h>
#include <ostream>

namespace platform::capture {
namespace {

struct SizeCase {
    const char* name;
    int width, height;
    uint32_t format;
    // 0 leaves the stride to create.
    size_t askedBytesPerRow;
    size_t bytesPerRow;  // 0: refused
};

// Lets GoogleTest print a failing case by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const SizeCase& c) {
    return os << c.name;
}

// Both formats take 4 bytes per pixel. A chosen stride is rounded up to 64, so 65 pixels need 260
// bytes and get 320, while 1584 pixels need 6336, already a multiple. An asked stride is kept as
// it is if the row fits: 10 pixels need 40 bytes, so 44 passes and 39 is refused.
const SizeCase KSizes[] = {
    {"OnePixel", 1, 1, KPixelFormatBGRA, 0, 64},
    {"RowsRoundUpTo64Bytes", 65, 3, KPixelFormatBGRA, 0, 320},
    {"TenBit", 1584, 1184, KPixelFormatL10R, 0, 6336},
    {"ExplicitStride", 10, 2, KPixelFormatBGRA, 44, 44},
    {"LargestSide", KSurfaceMaxSide, 1, KPixelFormatBGRA, 0, size_t(KSurfaceMaxSide) * 4},
    {"ZeroWidth", 0, 5, KPixelFormatBGRA, 0, 0},
    {"TooWide", KSurfaceMaxSide + 1, 1, KPixelFormatBGRA, 0, 0},
    {"UnknownFormat", 4, 4, 0x32767579 /* '2vuy' */, 0, 0},
    {"StrideBelowRow", 10, 2, KPixelFormatBGRA, 39, 0},
};

class SurfaceSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SurfaceSize, CreatesOrRefuses) {
    const SizeCase& c = GetParam();
    const SurfaceRef surface = Surface::create(c.width, c.height, c.format, c.askedBytesPerRow);
    // A refused surface is null, so the case has to end before the checks that dereference it.
    if (c.bytesPerRow == 0) {
        EXPECT_FALSE(surface);
        return;
    }
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->width(), c.width);
    EXPECT_EQ(surface->height(), c.height);
    EXPECT_EQ(surface->pixelFormat(), c.format);
    EXPECT_EQ(surface->bytesPerRow(), c.bytesPerRow);
    EXPECT_EQ(surface->allocSize(), c.bytesPerRow * size_t(c.height));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(surface->baseAddress()) % 64, 0u);
    const auto* bytes = static_cast<const uint8_t*>(surface->baseAddress());
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[surface->allocSize() - 1], 0);
}

// Case names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, SurfaceSize, ::testing::ValuesIn(KSizes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Surface, SeedCountsWritingUnlocksOnly) {
    SurfaceRef surface = Surface::create(4, 4, KPixelFormatBGRA);
    // Starts at a value the surface would not report, so the check for 0 proves that lock wrote
    // it.
    uint32_t seed = 99;
    ASSERT_EQ(surface->lock(KLockReadOnly, &seed), KSurfaceSuccess);
    EXPECT_EQ(seed, 0u);
    EXPECT_EQ(surface->lockCount(), 1);
    ASSERT_EQ(surface->unlock(KLockReadOnly, &seed), KSurfaceSuccess);
    EXPECT_EQ(seed, 0u);

    // A read lock nested in a write lock: both are counted, and only the unlock without the
    // read-only flag moves the seed, from 0 to 1.
    ASSERT_EQ(surface->lock(0), KSurfaceSuccess);
    ASSERT_EQ(surface->lock(KLockReadOnly), KSurfaceSuccess);
    EXPECT_EQ(surface->lockCount(), 2);
    EXPECT_EQ(surface->unlock(KLockReadOnly), KSurfaceSuccess);
    EXPECT_EQ(surface->unlock(0, &seed), KSurfaceSuccess);
    EXPECT_EQ(seed, 1u);
    EXPECT_EQ(surface->seed(), 1u);
    EXPECT_EQ(surface->lockCount(), 0);

    EXPECT_EQ(surface->unlock(KLockReadOnly), KSurfaceNotLocked);
    EXPECT_EQ(surface->unlock(0), KSurfaceNotLocked);
    EXPECT_EQ(surface->seed(), 1u) << "a refused unlock changes nothing";
}

TEST(Surface, LocksCanBeRefused) {
    SurfaceRef surface = Surface::create(4, 4, KPixelFormatBGRA);
    // A positive count refuses that many locks, of either kind, and then locking works again.
    surface->failLocks(2);
    EXPECT_EQ(surface->lock(KLockReadOnly), KSurfaceLockFailed);
    EXPECT_EQ(surface->lock(0), KSurfaceLockFailed);
    EXPECT_EQ(surface->lockCount(), 0) << "a refused lock holds nothing";
    EXPECT_EQ(surface->lock(KLockReadOnly), KSurfaceSuccess);
    EXPECT_EQ(surface->unlock(KLockReadOnly), KSurfaceSuccess);

    // -1 refuses every lock until failLocks(0) ends it; no unlock is due for a refused one.
    surface->failLocks(-1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(surface->lock(KLockReadOnly), KSurfaceLockFailed);
    surface->failLocks(0);
    EXPECT_EQ(surface->lock(KLockReadOnly), KSurfaceSuccess);
    EXPECT_EQ(surface->unlock(KLockReadOnly), KSurfaceSuccess);
}

// Under AddressSanitizer a missing or extra release shows as a leak or a
// use after free.
TEST(Surface, ReferencesKeepTheSurfaceUntilTheLastRelease) {
    Surface* raw = nullptr;
    {
        SurfaceRef first = Surface::create(8, 8, KPixelFormatL10R);
        raw = first.get();
        SurfaceRef copy = first;
        // The copy now holds the only reference, so the write below would hit freed memory if
        // copying had not retained.
        first = SurfaceRef();
        static_cast<uint32_t*>(copy->baseAddress())[0] = packL10r(1023, 512, 1, 2);
        raw->retain();  // a holder outside any SurfaceRef
        // adopt takes over the reference retained by hand without adding one, leaving two: copy's
        // and adopted's.
        SurfaceRef adopted = SurfaceRef::adopt(raw);
        EXPECT_EQ(adopted.get(), copy.get());
        // detach empties copy without releasing, so its reference must be released by hand. The
        // last one goes when adopted leaves the scope.
        Surface* handed = copy.detach();
        EXPECT_FALSE(copy);
        handed->release();
    }
    // From the top bit down, the word holds the fourth argument in two bits, then the first,
    // second and third in ten bits each.
    EXPECT_EQ(packL10r(1023, 512, 1, 2), (2u << 30) | (1023u << 20) | (512u << 10) | 1u);
}

}  // namespace
}  // namespace platform::capture
