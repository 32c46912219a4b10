/*
 * Delivers the mouse cursor as pixels, mask and hot spot, and tells when it changed. captureCursor
 * turns the block's sequence or the system's seed into a cache key, copies out the cached cursor
 * on a hit, and otherwise reads the block or the system cursor and stores the result.
 * hasCursorChanged follows the same two numberings without reading pixels. mLast keeps a copy of
 * the latest cursor found, as the fallback when both sources fail.
 */
#include "engine/mac/MacCursor.h"

#include "engine/frame/ColorSIMD.h"
#include "engine/frame/Cursor.h"
#include "platform/display/Display.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace Tavro {
namespace {

constexpr int32_t KMaxSide = int32_t(FrameShm::KCursorMaxSide);

// The block's valid flag and sequence as the service last stored them.
bool blockValid(const FrameShm::CursorBlock* block, uint64_t* seq) {
    if (!block) return false;
    // std::atomic_ref needs a non-const object, so the const is cast away; the block is only
    // loaded from here. *seq is left alone when the result is false.
    auto& b = const_cast<FrameShm::CursorBlock&>(*block);
    if (std::atomic_ref<uint32_t>(b.valid).load(std::memory_order_acquire) == 0) return false;
    *seq = std::atomic_ref<uint64_t>(b.seq).load(std::memory_order_acquire);
    return true;
}

// Gives image the cursor format and size, keeping its storage when both
// already match.
void shape(Image* image, const Size& size) {
    if (!(image->size == size) || !image->format.isEqualTo(KCursorFormat) || !image->hasPixels() ||
        image->borrowed)
        image->setProperties(size, KCursorFormat);
}

// A hot spot coordinate in points, as pixels of an image of `pixels` that
// shows `points` points: truncated, kept within 0..pixels - 1.
int32_t hotPixels(double hot, double points, int32_t pixels) {
    // A 32 point cursor drawn 64 pixels wide has scale 2, so a hot spot at 5.6 gives 11.2, kept as
    // 11. Without a size in points the scale is 1.
    const double scale = points > 0 ? double(pixels) / points : 1.0;
    const double value = std::trunc(hot * scale);
    // Written as a negated test so that NaN ends up at 0 too, not in the integer conversion below.
    if (!(value > 0)) return 0;
    return value >= double(pixels - 1) ? pixels - 1 : int32_t(value);
}

}  // namespace

void cursorAlphaMask(const uint8_t* pixels, int32_t width, int32_t height, std::vector<uint8_t>& mask) {
    const size_t rowBytes = cursorMaskRowBytes(width);
    const size_t rows = height > 0 ? size_t(height) : 0;
    mask.assign(rowBytes * rows, 0);
    for (size_t r = 0; r < rows; ++r)
        ColorSIMD::alphaMaskBGRA(pixels + r * size_t(width) * 4, size_t(width), MacCursor::KMaskAlpha,
                                 mask.data() + r * rowBytes);
}

uint64_t cursorSeedIdentity(int64_t seed) {
    // The narrowing to 32 bits comes before the widening, so the sign comes from bit 31: seed
    // 0x80000000 becomes -2147483648, plus one, and is returned as 0xFFFFFFFF80000001.
    return uint64_t(int64_t(int32_t(uint32_t(uint64_t(seed)))) + 1);
}

bool readSystemCursor(Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY) {
    platform::display::CursorImage cursor;
    if (!image || !platform::display::currentSystemCursor(&cursor)) return false;
    if (cursor.pixelWidth <= 0 || cursor.pixelHeight <= 0) return false;
    // Each side is capped by itself: 512 x 128 becomes 256 x 128. The two axes can therefore have
    // different scales, which is why the hot spot is converted per axis below.
    const int32_t w = std::min(cursor.pixelWidth, KMaxSide);
    const int32_t h = std::min(cursor.pixelHeight, KMaxSide);
    shape(image, Size{w, h});
    if (w == cursor.pixelWidth && h == cursor.pixelHeight) {
        if (!platform::display::drawCursorImage(cursor, image->data(), size_t(w) * 4)) return false;
    } else {
        // Larger than the protocol's cursors: drawn whole, then scaled down.
        std::vector<uint8_t> whole(size_t(cursor.pixelWidth) * size_t(cursor.pixelHeight) * 4);
        if (!platform::display::drawCursorImage(cursor, whole.data(), size_t(cursor.pixelWidth) * 4))
            return false;
        scaleCursorBilinear(whole.data(), cursor.pixelWidth, cursor.pixelHeight, image->data(), w, h);
    }
    hotX = hotPixels(cursor.hotX, cursor.width, w);
    hotY = hotPixels(cursor.hotY, cursor.height, h);
    cursorAlphaMask(image->data(), w, h, mask);
    return true;
}

MacCursor::MacCursor() {
    mConnection = platform::display::newConnection();
    if (mConnection != 0) mSeed = platform::display::currentCursorSeed();
    mBlockPixels.resize(FrameShm::KCursorPixelBytes);
    mCache.max_load_factor(1.0f);
}

void MacCursor::giveOut(const Image& from, const std::vector<uint8_t>& fromMask, int32_t hx, int32_t hy,
                        Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY) {
    shape(image, from.size);
    if (from.hasPixels() && from.byteCount() > 0) std::memcpy(image->data(), from.data(), from.byteCount());
    mask = fromMask;
    hotX = hx;
    hotY = hy;
}

bool MacCursor::readBlock(Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY,
                          uint64_t* seq) {
    // The pixels land in mBlockPixels first, so a failed read leaves the caller's image as it was.
    FrameShm::CursorImage header;
    if (!mBlock || !FrameShm::readCursor(*mBlock, &header, mBlockPixels.data(), mBlockPixels.size()))
        return false;
    const int32_t w = int32_t(header.width);
    const int32_t h = int32_t(header.height);
    shape(image, Size{w, h});
    std::memcpy(image->data(), mBlockPixels.data(), size_t(w) * size_t(h) * 4);
    hotX = std::clamp(header.hotX, 0, w - 1);
    hotY = std::clamp(header.hotY, 0, h - 1);
    cursorAlphaMask(image->data(), w, h, mask);
    *seq = header.seq;
    return true;
}

bool MacCursor::captureCursor(Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY) {
    if (!image) return false;
    uint64_t blockSeq = 0;
    uint64_t key = 0;
    if (blockValid(mBlock, &blockSeq)) {
        key = blockSeq;
    } else if (mConnection != 0) {
        // Only the low 32 bits of the seed enter the key: seed 5 gives 0x8000000000000005.
        key = KSystemKey | uint32_t(platform::display::currentCursorSeed());
    } else {
        mConnection = platform::display::newConnection();
        if (mConnection != 0) mSeed = platform::display::currentCursorSeed();
        key = KSystemKey | uint32_t(uint64_t(mSeed));
    }

    const auto hit = mCache.find(key);
    if (hit != mCache.end()) {
        const CursorData& d = hit->second;
        giveOut(d.image, d.mask, d.hotX, d.hotY, image, mask, hotX, hotY);
        // A hit also becomes the last cursor, or the fallback below could bring back an older one.
        cacheSave(*image, mask, hotX, hotY);
        return true;
    }
    uint64_t readSeq = 0;
    if (blockValid(mBlock, &blockSeq) && readBlock(image, mask, hotX, hotY, &readSeq)) {
        // A newer image written since the seed was read is stored under its own sequence.
        cacheSaveSeed(readSeq, *image, mask, hotX, hotY);
        cacheSave(*image, mask, hotX, hotY);
        return true;
    }
    if (readSystemCursor(image, mask, hotX, hotY)) {
        cacheSaveSeed(key, *image, mask, hotX, hotY);
        cacheSave(*image, mask, hotX, hotY);
        return true;
    }
    // Both sources failed. What is given out from here on is not stored under the key, so the next
    // call tries the sources again.
    if (mLastValid) {
        giveOut(mLast.image, mLast.mask, mLast.hotX, mLast.hotY, image, mask, hotX, hotY);
        return true;
    }
    // Nothing to show: one transparent pixel.
    shape(image, Size{1, 1});
    std::memset(image->data(), 0, 4);
    // One pixel needs (1 + 7) / 8 = 1 mask byte.
    mask.assign(1, 0);
    hotX = 0;
    hotY = 0;
    return true;
}

bool MacCursor::hasCursorChanged() {
    uint64_t seq = 0;
    if (blockValid(mBlock, &seq)) {
        if (seq == mBlockSeq) return false;
        mBlockSeq = seq;
        mSeed = int64_t(seq);
        return true;
    }
    if (mConnection == 0) {
        mConnection = platform::display::newConnection();
        if (mConnection == 0) return false;
        mSeed = platform::display::currentCursorSeed();
    }
    // A connection made just above has set its own baseline, so connecting is not itself reported.
    // When the block has gone away, mSeed still holds a block sequence, and a system seed that
    // differs from it counts as a change.
    const int64_t now = platform::display::currentCursorSeed();
    if (now == mSeed) return false;
    mSeed = now;
    return true;
}

void MacCursor::invalidateCache() {
    mCache.clear();
    mLastValid = false;
    mSeed = -1;
}

void MacCursor::cacheSave(const Image& image, const std::vector<uint8_t>& mask, int32_t hotX, int32_t hotY) {
    // The cheap tests come first and the pixel comparison last; a match spares copying the image.
    if (mLastValid && mLast.image.size == image.size && mLast.hotX == hotX && mLast.hotY == hotY &&
        mLast.mask == mask && mLast.image.byteCount() == image.byteCount() &&
        (image.byteCount() == 0 || std::memcmp(mLast.image.data(), image.data(), image.byteCount()) == 0))
        return;
    giveOut(image, mask, hotX, hotY, &mLast.image, mLast.mask, mLast.hotX, mLast.hotY);
    mLastValid = true;
}

void MacCursor::cacheSaveSeed(uint64_t key, const Image& image, const std::vector<uint8_t>& mask,
                              int32_t hotX, int32_t hotY) {
    // An unordered_map keeps no order of age, so the entry dropped is not necessarily the oldest.
    // With 20 entries held, one goes before the insert, which keeps the cache at 20 at most.
    if (mCache.size() >= KMaxCached) mCache.erase(mCache.begin());
    CursorData& d = mCache[key];
    giveOut(image, mask, hotX, hotY, &d.image, d.mask, d.hotX, d.hotY);
}

}  // namespace Tavro
