#pragma once
// Frames are compared and their baselines kept in square tiles of 32 x 32
// pixels (the last column and row of tiles may be narrower). A changed-tile
// map holds one byte per tile, row by row, non-zero for a changed tile.

#include <cstdint>

namespace Tavro {

constexpr int32_t KTileSize = 32;

constexpr int32_t tilesFor(int32_t pixels) {
    return (pixels + KTileSize - 1) / KTileSize;
}

// Copies the marked tiles from source to baseline, both rows of stride bytes:
// for each tile row r (while r x 32 < rows) and each run [a, b) of
// consecutive marked tiles in it, bytes a x 32 x bpp up to
// min(b x 32 x bpp, stride) of frame rows r x 32 to min(r x 32 + 32, rows) - 1.
// One block copy per run per row.
void foldTiles(uint8_t* baseline, const uint8_t* source, uint64_t stride, int32_t rows, int32_t bpp,
               const uint8_t* changed, int32_t tilesX, int32_t tilesY);

}  // namespace Tavro
