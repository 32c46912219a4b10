#pragma once
// One 16 x 16 tile of the Hextile family of encodings and its analysis into
// subrectangles, plus the tile rules that Hextile and ZlibHex share: how a
// tile is read from the converted image, when it goes raw, and when the
// background and foreground are repeated from tile to tile.
//
// Pixel values: a pixel's B stored bytes (B = 1..4) read with the first byte
// least significant, ANDed with the comparison mask. They are held in T:
// uint8_t for B = 1, uint16_t for B = 2, uint32_t for B = 3 and 4, and are
// written back as the same B bytes, so the output keeps the client's byte
// order.
//
// Thread: a tile and its palette live in the caller's own storage (one per
// encodeRect call) and are used by that thread only.

#include "engine/frame/Format.h"
#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"
#include "engine/frame/TightPalette.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Tavro {

// Subencoding bits of a tile.
inline constexpr uint8_t KHextileRaw = 1;
inline constexpr uint8_t KHextileBackgroundSpecified = 2;
inline constexpr uint8_t KHextileForegroundSpecified = 4;
inline constexpr uint8_t KHextileAnySubrects = 8;
inline constexpr uint8_t KHextileSubrectsColoured = 16;

inline constexpr int KHextileTileSize = 16;
// Bytes after the subencoding byte of any tile: a raw tile at 4 bytes per
// pixel, or a smaller subrectangle tile with its background and foreground.
inline constexpr int KHextileMaxBody = KHextileTileSize * KHextileTileSize * 4 + 64;

// The bits a pixel comparison looks at: the colour fields of the format; for
// 16-bit pixels swapped when big-endian; for 32-bit pixels with the most
// significant byte added whole and reversed when big-endian; 24-bit pixels
// are stored least significant byte first whatever the byte order.
uint32_t hextileComparisonMask(const Format& format);

// Calls write(T()), T the word that holds a pixel of bytesPerPixel bytes (see
// above), and returns its result; false for a size outside 1..4. Picks the
// pixel word once per rectangle.
template <typename Write>
bool hextileWithPixelWord(int bytesPerPixel, Write&& write) {
    switch (bytesPerPixel) {
        case 1:
            return write(uint8_t());
        case 2:
            return write(uint16_t());
        case 3:
        case 4:
            return write(uint32_t());
        default:
            return false;
    }
}

// Palette capacity of the analysis by pixel size in bytes: 50, 52 or 56.
int32_t hextilePaletteCapacity(int bytesPerPixel);

template <typename T>
struct HextileTile {
    // Set by the caller before analyze(): width x height values, row after row.
    const T* pixels = nullptr;
    int width = 0;   // 1..16
    int height = 0;  // 1..16

    // Filled by analyze().
    uint8_t flags = 0;  // 0 solid, KHextileRaw (palette overflowed), 8 two colours, 24 more
    T background = 0;
    T foreground = 0;  // meaningful with exactly two colours
    int numSubrects = 0;
    // Subrectangle i in the order found: colour, (x << 4) | y, ((w - 1) << 4) | (h - 1).
    T subrectColour[KHextileTileSize * KHextileTileSize];
    uint8_t subrectXY[KHextileTileSize * KHextileTileSize];
    uint8_t subrectWH[KHextileTileSize * KHextileTileSize];
    // Processed flags, one bit per column (bit x) of each row: where a
    // subrectangle may not start.
    uint16_t processed[KHextileTileSize];
    TightPalette palette;

    explicit HextileTile(int32_t paletteCapacity) : palette(paletteCapacity) {}
    HextileTile(const HextileTile&) = delete;
    HextileTile& operator=(const HextileTile&) = delete;

    // Finds the tile's colours and subrectangles. Solid: flags 0 and the
    // background. Otherwise subrectangles are grown right, then down, from
    // each unprocessed position in row order (one covering the full rows at
    // the top that equal the first pixel comes first); each is counted once
    // in the palette, and the colour with the most subrectangles becomes the
    // background. A palette overflow sets flags to KHextileRaw and stops.
    void analyze();
};

// Background and foreground the client already holds within one piece.
struct HextileCarry {
    bool backgroundValid = false;
    bool foregroundValid = false;
    uint32_t background = 0;
    uint32_t foreground = 0;
};

// Reads the tile at `origin` (the converted image's pixel at the tile's
// top-left; rows `stride` bytes apart) into `values`, masked.
template <typename T>
void hextileLoadTile(const uint8_t* origin, size_t stride, int width, int height, int bytesPerPixel,
                     uint32_t mask, T* values);

// Decides how the analysed tile is sent and updates the carry. Writes the
// bytes that follow the subencoding byte into `body` (room for
// KHextileMaxBody), sets *bodyLength and returns the subencoding byte:
// KHextileRaw with the masked pixels, or the analysis flags with the
// background bit (no valid background, a solid tile, or a new background),
// the foreground bit (two colours and no valid or a new foreground), then
// the background and the foreground when their bits are set and, for a tile
// with subrectangles, the count of those not of the background colour
// followed by each one (its colour first when they are coloured).
// A tile goes raw when the analysis overflowed or the subrectangle block
// would take at least as many bytes as the raw pixels.
template <typename T>
uint8_t hextileComposeTile(const HextileTile<T>& tile, int bytesPerPixel, HextileCarry& carry, uint8_t* body,
                           int* bodyLength);

// Walks rect of the converted image tile by tile, left to right and top to
// bottom, the way both Hextile encodings send it: loads, analyses and
// composes each tile into body (room for KHextileMaxBody), then hands
// emit(subencoding, bodyLength); stops and answers false at the first emit
// that answers false. T holds one masked pixel value. carry is what the
// client holds before the first tile; a piece walked in several parts, rows
// of whole tiles each, passes the same carry to every part.
template <typename T, typename Emit>
bool hextileEachTile(const Image& converted, const Rect& rect, int bytesPerPixel, uint8_t* body,
                     HextileCarry& carry, Emit&& emit) {
    T values[KHextileTileSize * KHextileTileSize];
    HextileTile<T> tile(hextilePaletteCapacity(bytesPerPixel));
    tile.pixels = values;
    const uint32_t mask = hextileComparisonMask(converted.format);
    const size_t stride = converted.stride();
    for (int32_t y = rect.top; y < rect.bottom; y += KHextileTileSize) {
        tile.height = std::min<int32_t>(KHextileTileSize, rect.bottom - y);
        for (int32_t x = rect.left; x < rect.right; x += KHextileTileSize) {
            tile.width = std::min<int32_t>(KHextileTileSize, rect.right - x);
            hextileLoadTile(converted.pixel(x, y), stride, tile.width, tile.height, bytesPerPixel, mask,
                            values);
            tile.analyze();
            int length = 0;
            const uint8_t subencoding = hextileComposeTile(tile, bytesPerPixel, carry, body, &length);
            if (!emit(subencoding, length)) return false;
        }
    }
    return true;
}

// The same for a whole piece, which starts with nothing carried.
template <typename T, typename Emit>
bool hextileEachTile(const Image& converted, const Rect& rect, int bytesPerPixel, uint8_t* body,
                     Emit&& emit) {
    HextileCarry carry;
    return hextileEachTile<T>(converted, rect, bytesPerPixel, body, carry, std::forward<Emit>(emit));
}

}  // namespace Tavro
