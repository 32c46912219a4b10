#pragma once
// The capture back end's cursor: the current cursor image from the frame
// segment's cursor block (written by the capture service), else from the
// system cursor, remembered by seed in a small cache, and the seed that tells
// the engine's cursor tick when the cursor changed.
//
// Images come out in the cursor format (KCursorFormat: bytes blue, green,
// red, alpha, premultiplied) with a one-bit mask, rows of (width + 7) / 8
// bytes, most significant bit first; a bit is set when the pixel's alpha is
// at least KMaskAlpha.
//
// Threads: one caller at a time (the frame bus's capture lock). The cursor
// block is read without a lock, through its seqlock (FrameShm::readCursor).

#include "engine/frame/Image.h"
#include "engine/mac/FrameSegment.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace Tavro {

// Reads the current system cursor into image (at most 256 x 256 pixels; a
// larger bitmap is scaled into that), its mask and its hot spot in image
// pixels (the hot spot in points times the image's pixels per point,
// truncated, kept inside the image). image is reshaped only when its size
// or format differ. False, outputs unspecified, when the system has no
// cursor or it cannot be drawn.
bool readSystemCursor(Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY);

// The mask rule: one bit per pixel of a width x height cursor, set when the
// alpha byte is at least KMaskAlpha.
void cursorAlphaMask(const uint8_t* pixels, int32_t width, int32_t height, std::vector<uint8_t>& mask);

// getCursorSeed's value for a cursor seed: its low 32 bits as a signed
// number, plus one, computed in 64 bits (so 0x7FFFFFFF gives 0x80000000, and
// the invalidated seed -1 gives 0).
uint64_t cursorSeedIdentity(int64_t seed);

class MacCursor {
public:
    static constexpr size_t KMaxCached = 20;
    static constexpr uint8_t KMaskAlpha = 97;

    struct CursorData {
        Image image;
        std::vector<uint8_t> mask;
        int32_t hotX = 0;
        int32_t hotY = 0;
    };

    // Makes the window-server connection and reads the current seed (0 when
    // no connection can be made).
    MacCursor();

    // The cursor block of the mapped segment; null detaches it (before the
    // segment is unmapped).
    void attachBlock(const FrameShm::CursorBlock* block) { mBlock = block; }
    const FrameShm::CursorBlock* block() const { return mBlock; }

    // The current cursor: from the cache by seed, else the block, else the
    // system cursor, else the last one delivered, else a 1 x 1 transparent
    // cursor. Always true.
    bool captureCursor(Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY);
    // True when the block's sequence (or, without a usable block, the
    // system's cursor seed) moved since the last call.
    bool hasCursorChanged();
    // cursorSeedIdentity of the current seed.
    uint64_t cursorSeed() const { return cursorSeedIdentity(mSeed); }
    int64_t seed() const { return mSeed; }

    // Empties the cache, forgets the last cursor and sets the seed to -1.
    void invalidateCache();
    // Remembers a cursor as the last one delivered (nothing when it equals
    // the one held).
    void cacheSave(const Image& image, const std::vector<uint8_t>& mask, int32_t hotX, int32_t hotY);
    // Stores a cursor under a cache key, first dropping one entry when the
    // cache holds KMaxCached.
    void cacheSaveSeed(uint64_t key, const Image& image, const std::vector<uint8_t>& mask, int32_t hotX,
                       int32_t hotY);
    size_t cachedCount() const { return mCache.size(); }
    uint32_t connection() const { return mConnection; }

private:
    // Cache keys: a block sequence as it is; a system seed with this bit
    // set, so that the two numberings never name each other's cursors.
    static constexpr uint64_t KSystemKey = uint64_t(1) << 63;

    static void giveOut(const Image& from, const std::vector<uint8_t>& mask, int32_t hx, int32_t hy,
                        Image* image, std::vector<uint8_t>& maskOut, int32_t& hotX, int32_t& hotY);
    bool readBlock(Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY, uint64_t* seq);

    uint32_t mConnection = 0;
    int64_t mSeed = 0;
    uint64_t mBlockSeq = 0;
    const FrameShm::CursorBlock* mBlock = nullptr;
    CursorData mLast;
    bool mLastValid = false;
    std::unordered_map<uint64_t, CursorData> mCache;
    std::vector<uint8_t> mBlockPixels;  // 256 x 256 x 4 bytes, for the block's seqlock copy
};

}  // namespace Tavro
