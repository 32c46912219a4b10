/*
 * Turns one Hextile tile into its subencoding byte and body. Pixels are first loaded as masked
 * integer values, so that equal colours compare equal; the tile is then cut into single-colour
 * rectangles, and the composer picks between raw pixels and a background with subrectangles. The
 * loaded values are packed at the tile's own width, which both later steps rely on. The carry
 * remembers which background and foreground the client still has from earlier tiles, so tiles must
 * be composed in the order they are sent.
 */
#include "engine/frame/HextileTile.h"

#include <cassert>

namespace Tavro {

namespace {

// A channel's maximum moved to its field; 0 when the shift leaves 32 bits
// (such formats never pass the converter, but the mask must stay defined).
uint32_t field(uint16_t max, uint8_t shift) {
    // The shift is done in 64 bits because a 16-bit maximum would otherwise be promoted to int,
    // where 255 << 24 does not fit.
    return shift < 32 ? uint32_t(uint64_t(max) << shift) : 0u;
}

uint32_t swap16(uint32_t v) {
    return ((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu);
}

uint32_t swap32(uint32_t v) {
    return (v << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

// Appends the value's B bytes, least significant first: the order in which
// the converted image stores the pixel.
inline uint8_t* putPixel(uint8_t* p, uint32_t value, int bytesPerPixel) {
    p[0] = uint8_t(value);
    if (bytesPerPixel > 1) p[1] = uint8_t(value >> 8);
    if (bytesPerPixel > 2) p[2] = uint8_t(value >> 16);
    if (bytesPerPixel > 3) p[3] = uint8_t(value >> 24);
    return p + bytesPerPixel;
}

}  // namespace

// The mask must match values that hextileLoadTile assembles least significant byte first, whatever
// the client's byte order. A big-endian 16-bit format with maxima of 31 and shifts 10, 5 and 0 has
// colour bits 0x7FFF, so its mask is 0xFF7F.
uint32_t hextileComparisonMask(const Format& format) {
    const uint32_t colourBits = field(format.redMax, format.redShift) |
                                field(format.greenMax, format.greenShift) |
                                field(format.blueMax, format.blueShift);
    switch (format.bitsPerPixel) {
        case 8:
            return colourBits & 0xFFu;
        case 16:
            return format.bigEndian ? swap16(colourBits & 0xFFFFu) : colourBits & 0xFFFFu;
        case 24:
            return colourBits & 0xFFFFFFu;
        default: {
            // The top byte always takes part in the comparison, even where no channel covers it.
            const uint32_t bits = colourBits | 0xFF000000u;
            return format.bigEndian ? swap32(bits) : bits;
        }
    }
}

int32_t hextilePaletteCapacity(int bytesPerPixel) {
    return bytesPerPixel == 1 ? 50 : bytesPerPixel == 2 ? 52 : 56;
}

// Covers the tile with single-colour rectangles, scanning rows from the top and growing each one
// right, then down. Needs at least one pixel, since the first is read unconditionally.
template <typename T>
void HextileTile<T>::analyze() {
    const int count = width * height;
    const T first = pixels[0];
    int differing = 1;
    while (differing < count && pixels[differing] == first)
        ++differing;
    numSubrects = 0;
    foreground = 0;
    background = first;
    if (differing == count) {
        flags = 0;
        return;
    }

    palette.clear();
    // With a width of 16 and 35 leading equal pixels, y0 is 2; the three left over are found again
    // by the scan of row 2.
    const int y0 = differing / width;  // full rows at the top in the first colour
    auto record = [&](T colour, int x, int y, int w, int h) {
        subrectColour[numSubrects] = colour;
        // Both bytes hold two 4-bit halves, so sizes are stored less one to let 16 fit: x 3, y 5
        // gives 0x35, and 16 x 2 gives 0xF1.
        subrectXY[numSubrects] = uint8_t((x << 4) | y);
        subrectWH[numSubrects] = uint8_t(((w - 1) << 4) | (h - 1));
        ++numSubrects;
    };
    if (y0 > 0) {
        record(first, 0, 0, width, y0);
        palette.insert(first, 1);
    }
    for (int y = y0; y < height; ++y)
        processed[y] = 0;

    for (int y = y0; y < height; ++y) {
        const T* row = pixels + y * width;
        for (int x = 0; x < width;) {
            if (processed[y] >> x & 1u) {
                ++x;
                continue;
            }
            const T colour = row[x];
            int w = 1;
            // The run may cross pixels an earlier rectangle already covers. Such overlaps share
            // one colour, so drawing order does not matter.
            while (x + w < width && row[x + w] == colour)
                ++w;
            int h = 1;
            for (; y + h < height; ++h) {
                const T* below = pixels + (y + h) * width + x;
                int k = 0;
                while (k < w && below[k] == colour)
                    ++k;
                if (k < w) break;
            }
            record(colour, x, y, w, h);
            // A result of 0 abandons the analysis. The partial rectangle list is harmless, as a
            // raw tile is written from its pixels alone.
            if (palette.insert(uint32_t(colour), 1) == 0) {
                flags = KHextileRaw;
                return;
            }
            // Bit x stands for column x: w 3 at x 2 gives binary 11100. The 32-bit shift keeps w
            // 16 defined.
            const uint16_t columns = uint16_t(((1u << w) - 1u) << x);
            for (int r = y + 1; r < y + h; ++r)
                processed[r] |= columns;
            x += w;
        }
    }

    background = T(palette.colour(0));
    flags = KHextileAnySubrects;
    // A tile that gets here has at least two colours, so anything other than two needs a colour
    // per subrectangle.
    if (palette.numColours() == 2) {
        foreground = T(palette.colour(1));
    } else {
        flags |= KHextileSubrectsColoured;
    }
}

template <typename T>
void hextileLoadTile(const uint8_t* origin, size_t stride, int width, int height, int bytesPerPixel,
                     uint32_t mask, T* values) {
    for (int y = 0; y < height; ++y, origin += stride) {
        const uint8_t* s = origin;
        T* d = values + y * width;
        switch (bytesPerPixel) {
            case 1:
                for (int x = 0; x < width; ++x)
                    d[x] = T(s[x] & mask);
                break;
            case 2:
                for (int x = 0; x < width; ++x, s += 2)
                    d[x] = T((uint32_t(s[0]) | uint32_t(s[1]) << 8) & mask);
                break;
            case 3:
                for (int x = 0; x < width; ++x, s += 3)
                    d[x] = T((uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16) & mask);
                break;
            default:
                for (int x = 0; x < width; ++x, s += 4) {
                    d[x] = T(
                        (uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24) &
                        mask);
                }
                break;
        }
    }
}

template <typename T>
uint8_t hextileComposeTile(const HextileTile<T>& tile, int bytesPerPixel, HextileCarry& carry, uint8_t* body,
                           int* bodyLength) {
    const int rawSize = tile.width * tile.height * bytesPerPixel;
    const bool coloured = (tile.flags & KHextileSubrectsColoured) != 0;
    bool raw = (tile.flags & KHextileRaw) != 0;
    int written = 0;  // subrectangles not of the background colour
    if (!raw && (tile.flags & KHextileAnySubrects)) {
        for (int i = 0; i < tile.numSubrects; ++i)
            written += tile.subrectColour[i] != tile.background;
        // Counts the count byte and the subrectangles; a tie goes to raw. For a coloured 16 x 16
        // tile of one-byte pixels, 84 subrectangles take 253 bytes and stay, while 85 take 256 and
        // go raw.
        const int encodedSize = (coloured ? bytesPerPixel + 2 : 2) * written + 1;
        raw = encodedSize >= rawSize;
    }

    uint8_t* p = body;
    if (raw) {
        const int count = tile.width * tile.height;
        for (int i = 0; i < count; ++i)
            p = putPixel(p, tile.pixels[i], bytesPerPixel);
        // Hextile does not let colours carry over a raw tile, so the next tile must state its own.
        carry.backgroundValid = false;
        carry.foregroundValid = false;
        *bodyLength = int(p - body);
        return KHextileRaw;
    }

    uint8_t subencoding = tile.flags;
    // A solid tile always carries its background: a bare 0 would rely on the
    // client's idea of the previous tile.
    if (!carry.backgroundValid || tile.flags == 0 || tile.background != carry.background) {
        subencoding |= KHextileBackgroundSpecified;
        p = putPixel(p, tile.background, bytesPerPixel);
    }
    carry.background = tile.background;
    carry.backgroundValid = true;

    if (tile.flags & KHextileAnySubrects) {
        if (coloured) {
            // Coloured subrectangles end the foreground's validity, whereas a solid tile leaves it
            // untouched.
            carry.foregroundValid = false;
        } else {
            if (!carry.foregroundValid || tile.foreground != carry.foreground) {
                subencoding |= KHextileForegroundSpecified;
                p = putPixel(p, tile.foreground, bytesPerPixel);
            }
            carry.foreground = tile.foreground;
            carry.foregroundValid = true;
        }
        // The background owns the most subrectangles, so at most 255 remain.
        assert(written <= 255);
        *p++ = uint8_t(written);
        for (int i = 0; i < tile.numSubrects; ++i) {
            // The client fills the tile with the background first, so these rectangles are already
            // drawn.
            if (tile.subrectColour[i] == tile.background) continue;
            if (coloured) p = putPixel(p, tile.subrectColour[i], bytesPerPixel);
            *p++ = tile.subrectXY[i];
            *p++ = tile.subrectWH[i];
        }
    }
    *bodyLength = int(p - body);
    return subencoding;
}

// The template bodies live in this source file, so other sources can link only against the pixel
// words instantiated here.
#define TAVRO_HEXTILE_INSTANTIATE(T)                                                       \
    template struct HextileTile<T>;                                                        \
    template void hextileLoadTile<T>(const uint8_t*, size_t, int, int, int, uint32_t, T*); \
    template uint8_t hextileComposeTile<T>(const HextileTile<T>&, int, HextileCarry&, uint8_t*, int*);

TAVRO_HEXTILE_INSTANTIATE(uint8_t)
TAVRO_HEXTILE_INSTANTIATE(uint16_t)
TAVRO_HEXTILE_INSTANTIATE(uint32_t)

#undef TAVRO_HEXTILE_INSTANTIATE

}  // namespace Tavro
