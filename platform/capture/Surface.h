#pragma once
// Surfaces: the shared pixel buffers that capture streams hand out per frame
// and that compute textures wrap (the system's IOSurface, as the capture
// service uses it).
//
// A surface is one plane of 32-bit pixels, `height` rows of `bytesPerRow`
// bytes, in one of two formats:
// - KPixelFormatBGRA: bytes B, G, R, A;
// - KPixelFormatL10R ('l10r'): one little-endian 32-bit word per pixel, blue
//   in bits 0-9, green in 10-19, red in 20-29, alpha in 30-31 (packL10r).
//
// The CPU reaches the pixels through baseAddress() between lock() and
// unlock(). A read-only lock leaves the seed alone; unlocking a writing lock
// (options 0) counts one modification into the seed, so a reader can tell
// whether the contents changed since it last looked.
//
// Lifetime: reference counted. create() hands out the first reference;
// retain() and release() add and drop one, and the last release frees the
// pixels. SurfaceRef holds one reference for a scope.
//
// Threads: every member may be called from any thread. The pixels themselves
// are not guarded: the writer and the readers agree through the lock calls.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace platform::capture {

constexpr uint32_t KPixelFormatBGRA = 0x42475241;  // 'BGRA'
constexpr uint32_t KPixelFormatL10R = 0x6C313072;  // 'l10r'

// Lock option: the caller only reads the pixels.
constexpr uint32_t KLockReadOnly = 0x1;

// Results of lock() and unlock().
constexpr int KSurfaceSuccess = 0;
constexpr int KSurfaceLockFailed = int(0xE00002BC);  // refused (see failLocks)
constexpr int KSurfaceNotLocked = int(0xE00002CD);   // unlock without a matching lock

// Largest width and height a surface may have.
constexpr int KSurfaceMaxSide = 16384;

// One 'l10r' pixel from 10-bit channels (0..1023) and a 2-bit alpha (0..3).
constexpr uint32_t packL10r(uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha = 3) {
    return (alpha & 0x3u) << 30 | (red & 0x3FFu) << 20 | (green & 0x3FFu) << 10 | (blue & 0x3FFu);
}

class SurfaceRef;

class Surface {
public:
    // A zero-filled surface holding one reference, or an empty SurfaceRef when
    // a side is outside 1..KSurfaceMaxSide, the format is neither of the two,
    // or bytesPerRow is non-zero and below width x 4. bytesPerRow 0 picks
    // width x 4 rounded up to 64 bytes.
    static SurfaceRef create(int width, int height, uint32_t pixelFormat, size_t bytesPerRow = 0);

    void retain();
    // Drops one reference; the last one frees the surface.
    void release();

    int width() const { return mWidth; }
    int height() const { return mHeight; }
    size_t bytesPerRow() const { return mBytesPerRow; }
    size_t bytesPerElement() const { return 4; }
    uint32_t pixelFormat() const { return mPixelFormat; }
    // bytesPerRow() x height().
    size_t allocSize() const { return mBytesPerRow * size_t(mHeight); }
    // The modification count (starts at 0).
    uint32_t seed() const { return mSeed.load(std::memory_order_acquire); }

    // Locks for CPU access; options is KLockReadOnly or 0. Answers
    // KSurfaceSuccess or KSurfaceLockFailed (nothing locked then). On success
    // *seed (when given) receives the current seed.
    int lock(uint32_t options, uint32_t* seed = nullptr);
    // Ends a lock taken with the same options. A writing lock's unlock counts
    // one modification. KSurfaceNotLocked when no such lock is held.
    int unlock(uint32_t options, uint32_t* seed = nullptr);
    // The first pixel row. Valid for the surface's whole life; the contents
    // are only meaningful under a lock.
    void* baseAddress() const { return mPixels; }

    // Locks taken and not yet ended (read-only and writing together).
    int lockCount() const;

    // Test control: the next `count` lock() calls fail; a negative count
    // makes every later lock fail, 0 lets them succeed again.
    void failLocks(int count);

    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

private:
    Surface(int width, int height, uint32_t pixelFormat, size_t bytesPerRow, uint8_t* pixels);
    ~Surface();

    const int mWidth;
    const int mHeight;
    const uint32_t mPixelFormat;
    const size_t mBytesPerRow;
    uint8_t* const mPixels;  // 64-byte aligned, owned
    std::atomic<int> mRefs{1};
    std::atomic<uint32_t> mSeed{0};
    mutable std::mutex mLockMutex;  // guards the three fields below
    int mReadLocks = 0;
    int mWriteLocks = 0;
    int mFailLocks = 0;  // locks still to refuse; negative: all
};

// Holds one reference to a surface (or none). Copying retains, destruction
// releases.
class SurfaceRef {
public:
    SurfaceRef() = default;
    // Takes a new reference to surface.
    explicit SurfaceRef(Surface* surface) : mSurface(surface) {
        if (mSurface) mSurface->retain();
    }
    // Takes over a reference the caller already holds.
    static SurfaceRef adopt(Surface* surface) {
        SurfaceRef ref;
        ref.mSurface = surface;
        return ref;
    }
    SurfaceRef(const SurfaceRef& other) : SurfaceRef(other.mSurface) {}
    SurfaceRef(SurfaceRef&& other) noexcept : mSurface(std::exchange(other.mSurface, nullptr)) {}
    SurfaceRef& operator=(SurfaceRef other) noexcept {
        std::swap(mSurface, other.mSurface);
        return *this;
    }
    ~SurfaceRef() {
        if (mSurface) mSurface->release();
    }

    Surface* get() const { return mSurface; }
    Surface* operator->() const { return mSurface; }
    Surface& operator*() const { return *mSurface; }
    explicit operator bool() const { return mSurface != nullptr; }
    // Hands the reference to the caller, leaving this empty.
    Surface* detach() { return std::exchange(mSurface, nullptr); }

private:
    Surface* mSurface = nullptr;
};

}  // namespace platform::capture
