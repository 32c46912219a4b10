#pragma once
// What each slot of the frame segment lacks of the newest frame, in 32 x 32
// tiles. A slot holds the frame last written into it; every frame published
// since then into another slot changed some tiles. The writer brings a slot
// up to date by copying just those tiles and the new frame's own changed
// ones, instead of the whole frame, as long as each published frame's
// changed tiles were found exactly (pixels compared with no tolerance).
//
// Threads: the frame writer's, under its mapping lock.

#include <array>
#include <cstdint>
#include <vector>

namespace Tavro {

class SlotTiles {
public:
    static constexpr int KSlots = 4;

    // Every slot's picture is unknown: a new segment, pixel format or size.
    void forget();

    // The tiles slot must take from a new frame of tilesX x tilesY tiles and
    // rows of stride bytes whose own changed tiles are `changed` (one byte
    // per tile, row by row): the slot's stale tiles and those, as a map of
    // the same shape, valid until the next call. Null when the slot must
    // take the whole frame: its picture is unknown, of another geometry, or
    // changed is null (the frame's changes are not known tile by tile).
    const uint8_t* tilesToCopy(int slot, int32_t tilesX, int32_t tilesY, uint64_t stride,
                               const uint8_t* changed);

    // slot now holds the frame of that geometry whose changed tiles are
    // `changed` (null: unknown, every other slot then lacks the whole
    // frame). Every other slot lacks those tiles from now on.
    void published(int slot, int32_t tilesX, int32_t tilesY, uint64_t stride, const uint8_t* changed);

    // slot's pixels no longer hold a frame (a blank frame was published in it).
    void lost(int slot);

private:
    struct Slot {
        bool known = false;          // the slot holds a frame of the geometry below
        std::vector<uint8_t> stale;  // tiles changed since that frame
    };

    int32_t mTilesX = 0;
    int32_t mTilesY = 0;
    uint64_t mStride = 0;
    std::array<Slot, KSlots> mSlots;
    // The map tilesToCopy hands out. It and every slot's stale map are sized
    // when the geometry changes, so that steady frames allocate nothing.
    std::vector<uint8_t> mCopy;
};

}  // namespace Tavro
