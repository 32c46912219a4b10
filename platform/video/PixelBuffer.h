#pragma once
// Pixel buffers and the pool that hands them out. A buffer holds one picture
// in planes; its plane addresses are valid only while it is locked. Buffers
// and pools are reference counted: a buffer taken from a pool holds the pool,
// and going back to zero references returns the buffer to its pool for reuse,
// so a steady stream of frames allocates nothing after the first few.
//
// Threads: any thread may retain and release; one thread at a time locks and
// writes a buffer (the producer before it submits the buffer, the compression
// thread after).

#include "platform/video/VideoTypes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform::video {

class PixelBufferPool;

struct PixelBufferAttributes {
    uint32_t pixelFormat = 0;  // KPixelFormat420YpCbCr8BiPlanarFullRange is the one supported
    int32_t width = 0;         // pixels, 1 or more
    int32_t height = 0;        // rows, 1 or more
};

class PixelBuffer {
public:
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    void retain();
    // Drops one reference; the last one returns the buffer to its pool.
    void release();

    // Plane addresses are handed out only between lock and unlock.
    Status lockBaseAddress();
    Status unlockBaseAddress();

    size_t planeCount() const { return 2; }
    // Null for a plane index of 2 or more, or while the buffer is not locked.
    uint8_t* baseAddressOfPlane(size_t plane);
    const uint8_t* baseAddressOfPlane(size_t plane) const;
    // Rows are padded: bytes per row is the plane width rounded up to 64.
    size_t bytesPerRowOfPlane(size_t plane) const;
    size_t widthOfPlane(size_t plane) const;   // luma: width; chroma: (width + 1) / 2 Cb/Cr pairs
    size_t heightOfPlane(size_t plane) const;  // luma: height; chroma: (height + 1) / 2

    int32_t width() const { return mWidth; }
    int32_t height() const { return mHeight; }
    uint32_t pixelFormat() const { return KPixelFormat420YpCbCr8BiPlanarFullRange; }

private:
    friend class PixelBufferPool;
    PixelBuffer(PixelBufferPool* pool, int32_t width, int32_t height);
    ~PixelBuffer() = default;

    PixelBufferPool* mPool;  // held while the buffer is out of the pool
    int32_t mWidth;
    int32_t mHeight;
    size_t mRowBytes[2];
    size_t mPlaneOffset[2];
    std::vector<uint8_t> mBytes;  // both planes, allocated once
    std::atomic<int> mRefs{0};
    std::atomic<int> mLocks{0};
};

class PixelBufferPool {
public:
    // A pool of buffers with these attributes; null for an unsupported pixel
    // format or a size below 1 x 1 (or when a test made creation fail).
    static PixelBufferPool* create(const PixelBufferAttributes& attributes);

    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    void retain();
    // Drops one reference; the pool and its idle buffers go with the last.
    void release();

    // A buffer with one reference for the caller: an idle one, else a new
    // one. KAllocationError when a test made the call fail.
    Status createPixelBuffer(PixelBuffer** buffer);

    const PixelBufferAttributes& attributes() const { return mAttributes; }

private:
    friend class PixelBuffer;
    explicit PixelBufferPool(const PixelBufferAttributes& attributes);
    ~PixelBufferPool();
    void recycle(PixelBuffer* buffer);

    PixelBufferAttributes mAttributes;
    std::atomic<int> mRefs{1};
    std::mutex mIdleMutex;            // guards mIdle
    std::vector<PixelBuffer*> mIdle;  // buffers back from use, owned by the pool
};

}  // namespace platform::video
