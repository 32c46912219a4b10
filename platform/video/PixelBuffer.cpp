/*
 * Lends out two-plane 4:2:0 picture buffers and takes them back for reuse through two linked
 * reference counts. A pool starts with one reference and gains one for each buffer it hands out.
 * When a buffer's count drops to zero it joins the pool's idle list and gives that pool reference
 * back, so the pool outlives its buffers in use. Callers lock a buffer before asking for plane
 * addresses; the lock is a counter, not mutual exclusion.
 */
#include "platform/video/PixelBuffer.h"

#include "platform/video/VideoControl.h"

namespace platform::video {

namespace {

// Row padding of every plane, in bytes.
constexpr size_t KRowAlign = 64;

size_t alignRow(size_t bytes) {
    // Rounds up to a multiple of 64: 64 stays 64, and 100 gives 163 / 64 * 64 = 128.
    return (bytes + KRowAlign - 1) / KRowAlign * KRowAlign;
}

}  // namespace

PixelBuffer::PixelBuffer(PixelBufferPool* pool, int32_t width, int32_t height)
    : mPool(pool), mWidth(width), mHeight(height) {
    const size_t chromaRows = (size_t(height) + 1) / 2;
    mRowBytes[0] = alignRow(size_t(width));
    mRowBytes[1] = alignRow((size_t(width) + 1) / 2 * 2);
    mPlaneOffset[0] = 0;
    // Chroma follows luma directly. For 100 x 50 both row sizes are 128, so chroma starts at 6400
    // and its 25 rows bring the total to 9600 bytes.
    mPlaneOffset[1] = mRowBytes[0] * size_t(height);
    mBytes.assign(mPlaneOffset[1] + mRowBytes[1] * chromaRows, 0);
}

void PixelBuffer::retain() {
    mRefs.fetch_add(1, std::memory_order_relaxed);
}

void PixelBuffer::release() {
    if (mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) mPool->recycle(this);
}

Status PixelBuffer::lockBaseAddress() {
    mLocks.fetch_add(1, std::memory_order_acq_rel);
    return KNoError;
}

Status PixelBuffer::unlockBaseAddress() {
    int locks = mLocks.load(std::memory_order_acquire);
    // A failed exchange reloads locks, so the loop retries until it takes one lock off or sees
    // zero; the count never drops below zero here.
    while (locks > 0 && !mLocks.compare_exchange_weak(locks, locks - 1, std::memory_order_acq_rel)) {
    }
    return locks > 0 ? KNoError : KParameterError;
}

uint8_t* PixelBuffer::baseAddressOfPlane(size_t plane) {
    if (plane >= 2 || mLocks.load(std::memory_order_acquire) == 0) return nullptr;
    return mBytes.data() + mPlaneOffset[plane];
}

const uint8_t* PixelBuffer::baseAddressOfPlane(size_t plane) const {
    if (plane >= 2 || mLocks.load(std::memory_order_acquire) == 0) return nullptr;
    return mBytes.data() + mPlaneOffset[plane];
}

size_t PixelBuffer::bytesPerRowOfPlane(size_t plane) const {
    return plane < 2 ? mRowBytes[plane] : 0;
}

size_t PixelBuffer::widthOfPlane(size_t plane) const {
    if (plane == 0) return size_t(mWidth);
    return plane == 1 ? (size_t(mWidth) + 1) / 2 : 0;
}

size_t PixelBuffer::heightOfPlane(size_t plane) const {
    if (plane == 0) return size_t(mHeight);
    return plane == 1 ? (size_t(mHeight) + 1) / 2 : 0;
}

PixelBufferPool* PixelBufferPool::create(const PixelBufferAttributes& attributes) {
    if (attributes.pixelFormat != KPixelFormat420YpCbCr8BiPlanarFullRange || attributes.width < 1 ||
        attributes.height < 1 || attributes.width > 16384 || attributes.height > 16384)
        return nullptr;
    if (control::takeFailure(control::Call::PoolCreate, nullptr)) return nullptr;
    return new PixelBufferPool(attributes);
}

PixelBufferPool::PixelBufferPool(const PixelBufferAttributes& attributes) : mAttributes(attributes) {}

PixelBufferPool::~PixelBufferPool() {
    for (PixelBuffer* buffer : mIdle)
        delete buffer;
}

void PixelBufferPool::retain() {
    mRefs.fetch_add(1, std::memory_order_relaxed);
}

void PixelBufferPool::release() {
    if (mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

Status PixelBufferPool::createPixelBuffer(PixelBuffer** buffer) {
    if (!buffer) return KParameterError;
    *buffer = nullptr;
    Status failure = KNoError;
    if (control::takeFailure(control::Call::PoolBuffer, &failure)) return failure;

    PixelBuffer* taken = nullptr;
    {
        std::lock_guard<std::mutex> lock(mIdleMutex);
        if (!mIdle.empty()) {
            taken = mIdle.back();
            mIdle.pop_back();
        }
    }
    if (!taken) taken = new PixelBuffer(this, mAttributes.width, mAttributes.height);
    // A reused buffer keeps its old pixels; just the counts start afresh.
    taken->mLocks.store(0, std::memory_order_relaxed);
    taken->mRefs.store(1, std::memory_order_release);
    retain();  // the buffer holds its pool while it is out
    *buffer = taken;
    return KNoError;
}

void PixelBufferPool::recycle(PixelBuffer* buffer) {
    {
        std::lock_guard<std::mutex> lock(mIdleMutex);
        mIdle.push_back(buffer);
    }
    // Comes after the push and outside the lock: this may be the last pool reference, and deleting
    // the pool destroys mIdleMutex and frees the idle buffers.
    release();
}

}  // namespace platform::video
