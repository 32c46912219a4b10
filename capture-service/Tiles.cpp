/*
 * Brings a baseline frame up to date by copying only the marked tiles, neighbours in a tile row
 * joined into one span.
 */
#include "capture-service/Tiles.h"

#include <algorithm>
#include <cstring>

namespace Tavro {

void foldTiles(uint8_t* baseline, const uint8_t* source, uint64_t stride, int32_t rows, int32_t bpp,
               const uint8_t* changed, int32_t tilesX, int32_t tilesY) {
    const uint64_t tileBytes = uint64_t(KTileSize) * uint64_t(bpp);
    for (int32_t r = 0; r < tilesY && int64_t(r) * KTileSize < rows; ++r) {
        const uint8_t* mapRow = changed + size_t(r) * size_t(tilesX);
        const int32_t y0 = r * KTileSize;
        // With 70 rows the third tile row covers rows 64 to 69, so no row past the frame is
        // touched.
        const int32_t y1 = std::min(y0 + KTileSize, rows);
        int32_t a = 0;
        while (a < tilesX) {
            if (!mapRow[a]) {
                ++a;
                continue;
            }
            int32_t b = a + 1;
            while (b < tilesX && mapRow[b])
                ++b;
            const uint64_t from = uint64_t(a) * tileBytes;
            // A narrower last tile must not spill into the next row: at 4 bytes per pixel and a
            // stride of 400, tiles 2 and 3 span bytes 256 to 400, not 512.
            const uint64_t to = std::min(uint64_t(b) * tileBytes, stride);
            if (from < to)
                for (int32_t y = y0; y < y1; ++y)
                    std::memcpy(baseline + uint64_t(y) * stride + from, source + uint64_t(y) * stride + from,
                                size_t(to - from));
            a = b;
        }
    }
}

}  // namespace Tavro
