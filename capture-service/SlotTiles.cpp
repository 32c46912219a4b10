/*
 * Keeps one map per slot of the tiles that changed since that slot was written. For each frame
 * tilesToCopy is asked first, and published follows once the slot holds the frame, since it clears
 * the map that the answer was built from. All slots share one geometry.
 */
#include "capture-service/SlotTiles.h"

#include <algorithm>

namespace Tavro {

void SlotTiles::forget() {
    for (Slot& slot : mSlots)
        slot.known = false;
}

const uint8_t* SlotTiles::tilesToCopy(int slot, int32_t tilesX, int32_t tilesY, uint64_t stride,
                                      const uint8_t* changed) {
    if (slot < 0 || slot >= KSlots || !changed) return nullptr;
    const Slot& s = mSlots[size_t(slot)];
    if (!s.known || tilesX != mTilesX || tilesY != mTilesY || stride != mStride) return nullptr;
    const size_t tiles = size_t(tilesX) * size_t(tilesY);
    for (size_t i = 0; i < tiles; ++i)
        mCopy[i] = uint8_t(s.stale[i] | changed[i]);
    return mCopy.data();
}

void SlotTiles::published(int slot, int32_t tilesX, int32_t tilesY, uint64_t stride, const uint8_t* changed) {
    if (slot < 0 || slot >= KSlots) return;
    const size_t tiles = size_t(tilesX) * size_t(tilesY);
    if (tilesX != mTilesX || tilesY != mTilesY || stride != mStride) {
        forget();
        mTilesX = tilesX;
        mTilesY = tilesY;
        mStride = stride;
        for (Slot& s : mSlots)
            s.stale.assign(tiles, 0);
        mCopy.assign(tiles, 0);
    }
    // With changes A and then B published into slots 0 and 1, slot 0 lacks B while slot 1 lacks
    // nothing.
    for (int i = 0; i < KSlots; ++i) {
        Slot& s = mSlots[size_t(i)];
        if (i == slot) {
            s.known = true;
            std::fill(s.stale.begin(), s.stale.end(), uint8_t(0));
        } else if (!changed) {
            // Without a map the slot's lag cannot be told in tiles, so it stays unknown until
            // published into.
            s.known = false;
        } else if (s.known) {
            for (size_t t = 0; t < tiles; ++t)
                s.stale[t] |= changed[t];
        }
    }
}

void SlotTiles::lost(int slot) {
    if (slot >= 0 && slot < KSlots) mSlots[size_t(slot)].known = false;
}

}  // namespace Tavro
