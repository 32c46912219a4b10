/*
 * Allocates zeroed, aligned pixel memory and shares it through an atomic reference count. Locks
 * are counters kept under a mutex and do not exclude one another: readers and writers can hold
 * them together, and a writer's unlock shows the change by raising the seed.
 */
#include "platform/capture/Surface.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace platform::capture {
namespace {

constexpr size_t KRowAlignment = 64;  // bytes; rows and the first pixel start on cache lines

size_t roundUp(size_t value, size_t to) {
    return (value + to - 1) / to * to;
}

}  // namespace

SurfaceRef Surface::create(int width, int height, uint32_t pixelFormat, size_t bytesPerRow) {
    if (width < 1 || height < 1 || width > KSurfaceMaxSide || height > KSurfaceMaxSide) return {};
    if (pixelFormat != KPixelFormatBGRA && pixelFormat != KPixelFormatL10R) return {};
    const size_t minRow = size_t(width) * 4;
    if (bytesPerRow == 0) bytesPerRow = roundUp(minRow, KRowAlignment);
    if (bytesPerRow < minRow) return {};
    // aligned_alloc is given a multiple of the alignment. With 3 rows of 404 bytes, 1212 becomes
    // 1216; a default row for width 100 is already rounded from 400 to 448.
    const size_t bytes = roundUp(bytesPerRow * size_t(height), KRowAlignment);
    auto* pixels = static_cast<uint8_t*>(std::aligned_alloc(KRowAlignment, bytes));
    if (!pixels) return {};
    std::memset(pixels, 0, bytes);
    // The constructor starts the count at 1, so the reference is adopted; retaining it would leave
    // one that nobody releases.
    return SurfaceRef::adopt(new Surface(width, height, pixelFormat, bytesPerRow, pixels));
}

Surface::Surface(int width, int height, uint32_t pixelFormat, size_t bytesPerRow, uint8_t* pixels)
    : mWidth(width), mHeight(height), mPixelFormat(pixelFormat), mBytesPerRow(bytesPerRow), mPixels(pixels) {}

Surface::~Surface() {
    std::free(mPixels);
}

void Surface::retain() {
    mRefs.fetch_add(1, std::memory_order_relaxed);
}

void Surface::release() {
    // Acquire-release order makes the other holders' earlier writes visible to the thread that
    // deletes the surface.
    const int before = mRefs.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0 && "surface released more often than retained");
    if (before == 1) delete this;
}

int Surface::lock(uint32_t options, uint32_t* seed) {
    {
        std::lock_guard<std::mutex> guard(mLockMutex);
        // A refused lock changes neither counter, so the caller must not unlock after it.
        if (mFailLocks != 0) {
            if (mFailLocks > 0) --mFailLocks;
            return KSurfaceLockFailed;
        }
        if (options & KLockReadOnly) {
            ++mReadLocks;
        } else {
            ++mWriteLocks;
        }
    }
    if (seed) *seed = mSeed.load(std::memory_order_acquire);
    return KSurfaceSuccess;
}

int Surface::unlock(uint32_t options, uint32_t* seed) {
    {
        std::lock_guard<std::mutex> guard(mLockMutex);
        int& held = (options & KLockReadOnly) ? mReadLocks : mWriteLocks;
        if (held == 0) return KSurfaceNotLocked;
        --held;
        // Release order: a reader that sees the new seed also sees the pixels.
        if (!(options & KLockReadOnly)) mSeed.fetch_add(1, std::memory_order_acq_rel);
    }
    if (seed) *seed = mSeed.load(std::memory_order_acquire);
    return KSurfaceSuccess;
}

int Surface::lockCount() const {
    std::lock_guard<std::mutex> guard(mLockMutex);
    return mReadLocks + mWriteLocks;
}

void Surface::failLocks(int count) {
    std::lock_guard<std::mutex> guard(mLockMutex);
    mFailLocks = count;
}

}  // namespace platform::capture
