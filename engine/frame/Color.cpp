// The pixel-format converter: picks a path once per pair of formats, builds
// its lookup tables, then converts rectangles through the vector kernels (for
// common whole-width layouts) or the tables.

#include "engine/frame/Color.h"

#include "engine/base/Global.h"
#include "engine/frame/ColorSIMD.h"
#include "engine/frame/Dither.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel stores assume a little-endian processor");

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace Tavro {
namespace {

bool channelFits(const char* name, unsigned max, unsigned shift, unsigned bits, std::string* error) {
    if (max == 0) return true;  // an unused channel has no position
    if (shift < bits && shift + unsigned(std::bit_width(max)) <= bits) return true;
    if (error) {
        *error = "validate pixel format: " + std::string(name) + " maximum " + std::to_string(max) +
                 " at shift " + std::to_string(shift) + " does not fit in " + std::to_string(bits) +
                 " bits per pixel";
    }
    return false;
}

// The capture layout as the kernels read it; the other fields are not examined.
bool isCaptureLayout(const Format& f) {
    return f.bitsPerPixel == 32 && f.redShift == 16 && f.greenShift == 8 && f.blueShift == 0 &&
           f.redMax == 255;
}

bool isRgb222(const Format& f) {
    return f.redMax == 3 && f.greenMax == 3 && f.blueMax == 3 && f.redShift == 4 && f.greenShift == 2 &&
           f.blueShift == 0;
}

bool hasLayout(const Format& f, unsigned rm, unsigned gm, unsigned bm, unsigned rs, unsigned gs,
               unsigned bs) {
    return f.redMax == rm && f.greenMax == gm && f.blueMax == bm && f.redShift == rs && f.greenShift == gs &&
           f.blueShift == bs;
}

// The rectangle lies inside the image and the image holds all its bytes.
bool covers(const Image& image, const Rect& r) {
    if (r.left < 0 || r.top < 0 || r.right > image.size.width || r.bottom > image.size.height) return false;
    if (!image.hasPixels()) return false;
    return image.borrowed != nullptr || image.buffer.size() >= image.byteCount();
}

// One table entry: value k of a channel with source maximum S rescaled to D
// and placed at shift s. rounding: halves upwards, else truncated.
uint32_t rescale(uint64_t k, uint64_t S, uint64_t D, unsigned s, bool rounding) {
    if (S == 0) return 0;
    const uint64_t v = rounding ? (k * D + S / 2) / S : (k * D) / S;
    return s < 32 ? uint32_t(v << s) : 0u;
}

// A channel's value in a source pixel; 0 for an unused channel, whose shift is
// never examined (it may be anything a client sent).
inline uint32_t channelOf(uint32_t v, unsigned shift, unsigned max) {
    return max != 0 && shift < 32 ? (v >> shift) & max : 0u;
}

// Entry of an 8- or 16-bit source value for the Lookup tables. A grey source
// (green and blue maxima 0) feeds its one channel to all three.
uint32_t lookupEntry(uint32_t v, const Format& src, const Format& dst) {
    const bool grey = src.isGray();
    const uint32_t r = channelOf(v, src.redShift, src.redMax);
    const uint32_t g = grey ? r : channelOf(v, src.greenShift, src.greenMax);
    const uint32_t b = grey ? r : channelOf(v, src.blueShift, src.blueMax);
    const unsigned gS = grey ? src.redMax : src.greenMax;
    const unsigned bS = grey ? src.redMax : src.blueMax;
    return rescale(r, src.redMax, dst.redMax, dst.redShift, false) |
           rescale(g, gS, dst.greenMax, dst.greenShift, false) |
           rescale(b, bS, dst.blueMax, dst.blueShift, false);
}

inline uint32_t readLE32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Stores value v as a pixel of Bytes bytes; Swap: most significant byte first.
// The engine runs on little-endian processors, so an unswapped value is
// copied as it is.
template <int Bytes, bool Swap>
inline void storePixel(uint8_t* d, uint32_t v) {
    if constexpr (Bytes == 1) {
        d[0] = uint8_t(v);
    } else if constexpr (Bytes == 2) {
        const uint16_t w = Swap ? __builtin_bswap16(uint16_t(v)) : uint16_t(v);
        std::memcpy(d, &w, 2);
    } else if constexpr (Bytes == 3) {
        d[0] = uint8_t(v);  // always least significant byte first
        d[1] = uint8_t(v >> 8);
        d[2] = uint8_t(v >> 16);
    } else {
        const uint32_t w = Swap ? __builtin_bswap32(v) : v;
        std::memcpy(d, &w, 4);
    }
}

// One row through the tables: lookup(source pixel pointer) gives the value.
template <int SrcBytes, int DstBytes, bool Swap, typename Lookup>
void tableRow(const uint8_t* s, uint8_t* d, int w, const Lookup& lookup) {
    for (int x = 0; x < w; ++x)
        storePixel<DstBytes, Swap>(d + x * DstBytes, lookup(s + x * SrcBytes));
}

template <int SrcBytes, typename Lookup>
void tableRowFor(const uint8_t* s, uint8_t* d, int w, int dstBytes, bool swap, const Lookup& lookup) {
    switch (dstBytes) {
        case 1:
            tableRow<SrcBytes, 1, false>(s, d, w, lookup);
            break;
        case 2:
            swap ? tableRow<SrcBytes, 2, true>(s, d, w, lookup)
                 : tableRow<SrcBytes, 2, false>(s, d, w, lookup);
            break;
        case 3:
            tableRow<SrcBytes, 3, false>(s, d, w, lookup);
            break;
        case 4:
            swap ? tableRow<SrcBytes, 4, true>(s, d, w, lookup)
                 : tableRow<SrcBytes, 4, false>(s, d, w, lookup);
            break;
        default:
            break;  // other sizes write nothing
    }
}

// A channel of the reduced picture: the 8-bit value c cut to its top e bits
// (1..8) and rescaled to the destination maximum D, to the nearest step.
inline uint32_t reducedValue(uint32_t c, unsigned e, uint32_t D) {
    const uint32_t Q = (1u << e) - 1;
    return ((c >> (8 - e)) * D + Q / 2) / Q;
}

// Bits a reduced channel of destination maximum D keeps: its own bit length,
// at most bits (0 for an unused channel).
inline unsigned reducedBits(uint32_t D, unsigned bits) {
    return std::min(unsigned(std::bit_width(D)), bits);
}

// Grey value scaled for an 8-bit grey destination whose maximum m is not one
// of the shift cases: (g * P) >> 8 with P = floor(m * 257 * 32897 / 2^23).
inline uint8_t greyScaled8(unsigned g, unsigned m) {
    const uint64_t p = (uint64_t(m) * 257u * 32897u) >> 23;
    return uint8_t((g * p) >> 8);
}

}  // namespace

Color::Color() = default;

Color::~Color() = default;

bool Color::Reduction::changes(const Format& dest) const {
    if (bits == 0) return false;
    auto over = [this](unsigned max) { return unsigned(std::bit_width(max)) > bits; };
    return over(dest.redMax) || over(dest.greenMax) || over(dest.blueMax);
}

Color::Reduction Color::forcedReduction() {
    if (GForcePixelFormat == 1) return Reduction{5, false};
    if (GForcePixelFormat == 2) return Reduction{2, GFXDither};
    return Reduction{};
}

Format Color::advertisedFormat() {
    if (GForcePixelFormat == 1) return Format{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
    if (GForcePixelFormat == 2) return Format{8, 6, 0, 1, 3, 3, 3, 4, 2, 0, {0, 0, 0}};
    return KCaptureFormat;
}

bool Color::validateFormat(const Format& f, std::string* error) {
    const unsigned bits = f.bitsPerPixel;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        if (error)
            *error =
                "validate pixel format: " + std::to_string(bits) + " bits per pixel is not 8, 16, 24 or 32";
        return false;
    }
    return channelFits("red", f.redMax, f.redShift, bits, error) &&
           channelFits("green", f.greenMax, f.greenShift, bits, error) &&
           channelFits("blue", f.blueMax, f.blueShift, bits, error);
}

bool Color::setPixelFormats(const Format& dest, const Format& source, std::string* error) {
    if (configured && source.isEqualTo(sourceFormat) && dest.isEqualTo(destFormat) &&
        mReduction == mBuiltWith)
        return true;
    reset();
    std::string why;
    if (!validateFormat(dest, &why) || !validateFormat(source, &why)) {
        if (error) *error = "set pixel formats: " + why;
        return false;
    }
    const bool reduce = source.bitsPerPixel == 32 && mReduction.changes(dest);
    // A reduction the destination already holds: its own top bits, whatever
    // the rectangle (the kernels of whole rows keep them, the narrow tables
    // would round).
    const bool topBits = source.bitsPerPixel == 32 && mReduction.bits != 0 && !mReduction.dither && !reduce;
    const unsigned bits = mReduction.bits;
    if (source.isEqualTo(dest) && !reduce) {
        path = Same;
    } else if (source.bitsPerPixel == 32 && source.depth == 24 && dest.isGray()) {
        path = Grey;
    } else if (source.bitsPerPixel == 32 && reduce && mReduction.dither && isCaptureLayout(source)) {
        // The dither kernel writes each channel's reduced value into an
        // 8-bit layout of those bits; the table takes that byte to the
        // destination pixel.
        path = Channels32;
        mReducedDither = true;
        const unsigned eR = reducedBits(dest.redMax, bits);
        const unsigned eG = reducedBits(dest.greenMax, bits);
        const unsigned eB = reducedBits(dest.blueMax, bits);
        mDitherLayout = Format{8,
                               uint8_t(eR + eG + eB),
                               0,
                               1,
                               uint16_t((1u << eR) - 1),
                               uint16_t((1u << eG) - 1),
                               uint16_t((1u << eB) - 1),
                               uint8_t(eG + eB),
                               uint8_t(eB),
                               0,
                               {0, 0, 0}};
        auto expand = [](uint32_t v, unsigned e, unsigned at, uint32_t D, unsigned s) -> uint32_t {
            if (e == 0 || s >= 32) return 0;
            const uint32_t Q = (1u << e) - 1;
            return (((v >> at) & Q) * D + Q / 2) / Q << s;
        };
        pixelTable8.resize(256);
        for (uint32_t v = 0; v < 256; ++v) {
            pixelTable8[v] = expand(v, eR, eG + eB, dest.redMax, dest.redShift) |
                             expand(v, eG, eB, dest.greenMax, dest.greenShift) |
                             expand(v, eB, 0, dest.blueMax, dest.blueShift);
        }
    } else if (source.bitsPerPixel == 32) {
        path = Channels32;
        // A grey source feeds its one channel to all three tables.
        const bool grey = source.isGray();
        auto build = [&](std::vector<uint32_t>& t, unsigned S, unsigned D, unsigned s) {
            t.resize(size_t(S) + 1);
            const unsigned e = reducedBits(D, bits);
            for (unsigned k = 0; k <= S; ++k) {
                if (!reduce && !topBits) {
                    t[k] = rescale(k, S, D, s, true);
                } else if (e == 0 || s >= 32) {
                    t[k] = 0;
                } else {
                    t[k] = reducedValue(S == 255 ? k : rescale(k, S, 255, 0, true), e, D) << s;
                }
            }
        };
        build(redTable, source.redMax, dest.redMax, dest.redShift);
        build(greenTable, grey ? source.redMax : source.greenMax, dest.greenMax, dest.greenShift);
        build(blueTable, grey ? source.redMax : source.blueMax, dest.blueMax, dest.blueShift);
    } else if (source.bitsPerPixel == 16) {
        path = Lookup16;
        pixelTable16.resize(65536);
        for (uint32_t v = 0; v < 65536; ++v)
            pixelTable16[v] = lookupEntry(v, source, dest);
    } else if (source.bitsPerPixel == 8) {
        path = Lookup8;
        pixelTable8.resize(256);
        for (uint32_t v = 0; v < 256; ++v)
            pixelTable8[v] = lookupEntry(v, source, dest);
    } else {
        if (error) {
            *error = "set pixel formats: no conversion from " + std::to_string(source.bitsPerPixel) +
                     " bits per pixel";
        }
        return false;
    }
    sourceFormat = source;
    destFormat = dest;
    mReducing = reduce && path != Same;
    mTopBits = topBits && path == Channels32;
    mBuiltWith = mReduction;
    configured = true;
    return true;
}

void Color::reset() {
    configured = false;
    path = Same;
    mReducing = false;
    mReducedDither = false;
    mTopBits = false;
    std::vector<uint32_t>().swap(pixelTable16);
    std::vector<uint32_t>().swap(pixelTable8);
    std::vector<uint32_t>().swap(redTable);
    std::vector<uint32_t>().swap(greenTable);
    std::vector<uint32_t>().swap(blueTable);
    converted.size = Size{};
    converted.format = KCaptureFormat;
    converted.borrowed = nullptr;
    std::vector<uint8_t>().swap(converted.buffer);
}

void Color::convert(const Rect& rect, Image* dest, const Image* source, Rows rows) const {
    if (!configured || !dest || !source || rect.isEmpty()) return;
    // Outside input never leads outside an image: the rectangle must lie in
    // both and the images must have the formats the path was built for.
    if (!covers(*dest, rect) || !covers(*source, rect)) return;
    if (!source->format.isEqualTo(sourceFormat) || dest->format.bitsPerPixel != destFormat.bitsPerPixel)
        return;
    switch (path) {
        case Same:
            dest->copyFrom(source, rect.left, rect.top, rect);
            break;
        case Grey:
            convertGrey(rect, dest, source);
            break;
        case Lookup8:
        case Lookup16:
        case Channels32:
            convertTables(rect, dest, source, mTopBits ? Rows::Whole : rows);
            break;
    }
}

void Color::convertGrey(const Rect& rect, Image* dest, const Image* source) const {
    if (mReducing) {
        convertGreyReduced(rect, dest, source);
        return;
    }
    const int w = rect.width();
    const unsigned M = destFormat.redMax;
    const unsigned m = M & 0xFF;
    const unsigned shift = destFormat.redShift;
    const unsigned byteIndex = shift / 8;
    for (int y = rect.top; y < rect.bottom; ++y) {
        const uint8_t* s = source->pixel(rect.left, y);
        uint8_t* d = dest->pixel(rect.left, y);
        auto sum = [s](int x) { return unsigned(s[4 * x]) + 2u * s[4 * x + 1] + s[4 * x + 2]; };
        switch (destFormat.bitsPerPixel) {
            case 8: {
                int down = -1;  // maxima 2^n - 1 take the top bits of the 10-bit sum
                switch (m) {
                    case 255:
                        ColorSIMD::convertBGRA32toGrayscale8_255(s, d, size_t(w));
                        continue;
                    case 63:
                        down = 4;
                        break;
                    case 31:
                        down = 5;
                        break;
                    case 15:
                        down = 6;
                        break;
                    case 7:
                        down = 7;
                        break;
                    case 3:
                        down = 8;
                        break;
                    default:
                        break;
                }
                if (down >= 0) {
                    for (int x = 0; x < w; ++x)
                        d[x] = uint8_t(sum(x) >> down);
                } else {
                    for (int x = 0; x < w; ++x)
                        d[x] = greyScaled8(sum(x) >> 2, m);
                }
                break;
            }
            case 16:
                for (int x = 0; x < w; ++x) {
                    const uint32_t v = shift < 32 ? ((sum(x) >> 2) * M / 255) << shift : 0;
                    d[2 * x] = uint8_t(v);  // least significant byte first whatever the byte order
                    d[2 * x + 1] = uint8_t(v >> 8);
                }
                break;
            case 24:
                for (int x = 0; x < w; ++x) {
                    const unsigned g = sum(x) >> 2;
                    uint8_t* p = d + 3 * x;
                    p[0] = p[1] = p[2] = 0;
                    if (byteIndex < 3) p[byteIndex] = uint8_t(m == 255 ? g : g * m / 255);
                }
                break;
            case 32:
                if (m == 255) {
                    // Exactly one channel flag (none for a shift of 24 or more).
                    ColorSIMD::grayChannels(s, d, size_t(w), byteIndex == 2, byteIndex == 1, byteIndex == 0);
                    break;
                }
                for (int x = 0; x < w; ++x) {
                    const unsigned g = sum(x) >> 2;
                    uint8_t* p = d + 4 * x;
                    p[0] = p[1] = p[2] = 0;
                    p[3] = 255;
                    if (byteIndex < 4) p[byteIndex] = uint8_t(g * m / 255);
                }
                break;
            default:
                return;  // other sizes write nothing
        }
    }
}

void Color::convertGreyReduced(const Rect& rect, Image* dest, const Image* source) const {
    const uint32_t M = destFormat.redMax;
    const unsigned e = reducedBits(M, mBuiltWith.bits);
    const unsigned amplitude = e < 4 ? 1u << (4 - e) : 1u;  // as the 8-bit dither's
    const unsigned shift = destFormat.redShift;
    const unsigned byteIndex = shift / 8;
    const int bytes = destFormat.bitsPerPixel / 8;
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        const uint8_t* s = source->pixel(rect.left, y);
        uint8_t* d = dest->pixel(rect.left, y);
        const uint8_t* bayer = ColorSIMD::kBayerMatrix4x4Base + 4 * (y & 3);
        for (int32_t i = 0, x = rect.left; x < rect.right; ++i, ++x) {
            uint32_t g = (uint32_t(s[4 * i]) + 2u * s[4 * i + 1] + s[4 * i + 2]) >> 2;
            if (mBuiltWith.dither) g = std::min<uint32_t>(g + bayer[x & 3] * amplitude, 255);
            const uint32_t v = reducedValue(g, e, M);
            uint8_t* p = d + size_t(i) * size_t(bytes);
            switch (bytes) {
                case 1:
                    p[0] = uint8_t(v);  // 8-bit grey ignores the shift, as the plain path does
                    break;
                case 2: {
                    const uint32_t w = shift < 32 ? v << shift : 0;
                    p[0] = uint8_t(w);  // least significant byte first, as the plain path
                    p[1] = uint8_t(w >> 8);
                    break;
                }
                case 3:
                    p[0] = p[1] = p[2] = 0;
                    if (byteIndex < 3) p[byteIndex] = uint8_t(v);
                    break;
                case 4:
                    p[0] = p[1] = p[2] = 0;
                    p[3] = 255;
                    if (byteIndex < 4) p[byteIndex] = uint8_t(v);
                    break;
                default:
                    return;
            }
        }
    }
}

bool Color::convertWholeWidth(const Rect& rect, Image* dest, const Image* source, Rows rows) const {
    const int w = rect.width();
    const bool whole = rect.left == 0 && w == source->size.width && w == dest->size.width;
    if (rows == Rows::Part || (rows == Rows::ByRect && !whole)) return false;
    if (path != Channels32 || !isCaptureLayout(source->format)) return false;
    const int h = rect.height();
    const Format& f = destFormat;
    // Whole rows lie back to back: one kernel call takes them all. Part rows
    // go one call per row; the kernels convert each pixel alone.
    auto eachRun = [&](auto&& kernel) {
        if (whole) {
            kernel(source->pixel(0, rect.top), dest->pixel(0, rect.top), size_t(w) * size_t(h));
            return;
        }
        for (int32_t y = rect.top; y < rect.bottom; ++y)
            kernel(source->pixel(rect.left, y), dest->pixel(rect.left, y), size_t(w));
    };
    if (f.bitsPerPixel == 8) {
        if (GFXDither && !whole) return false;
        if (GFXDither && isRgb222(f)) {
            ColorSIMD::convertBGRA32toRGB222Dithered(source->pixel(0, rect.top), dest->pixel(0, rect.top), w,
                                                     h, rect.top);
        } else if (GFXDither) {
            ColorSIMD::convertBGRA32to8bppDithered(source->pixel(0, rect.top), dest->pixel(0, rect.top), w, h,
                                                   0, rect.top, f);
        } else {
            eachRun([&f](const uint8_t* s, uint8_t* d, size_t n) {
                ColorSIMD::convertBGRA32to8bppColor(s, d, n, f);
            });
        }
        return true;
    }
    if ((source->format.bigEndian != 0) != (dest->format.bigEndian != 0)) return false;
    if (f.bitsPerPixel == 16 && hasLayout(f, 31, 63, 31, 11, 5, 0)) {
        eachRun(ColorSIMD::convertBGRA32toRGB565);
    } else if (f.bitsPerPixel == 16 && hasLayout(f, 31, 31, 31, 10, 5, 0)) {
        eachRun(ColorSIMD::convertBGRA32toRGB555);
    } else if (f.bitsPerPixel == 32 && hasLayout(f, 255, 255, 255, 0, 8, 16)) {
        eachRun(ColorSIMD::convertBGRA32toRGBA32);
    } else if (f.bitsPerPixel == 24 && hasLayout(f, 255, 255, 255, 0, 8, 16)) {
        eachRun(ColorSIMD::convertBGRA32toRGB24);
    } else if (f.bitsPerPixel == 24 && hasLayout(f, 255, 255, 255, 16, 8, 0)) {
        eachRun(ColorSIMD::convertBGRA32toBGR24);
    } else if (f.bitsPerPixel == 24 && hasLayout(f, 63, 63, 63, 0, 8, 16)) {
        eachRun(ColorSIMD::convertBGRA32toRGB666);
    } else {
        return false;
    }
    return true;
}

void Color::convertTables(const Rect& rect, Image* dest, const Image* source, Rows rows) const {
    // A reduced path takes none of the plain conversion's kernels: they
    // keep more bits than the reduction.
    if (!mReducing && convertWholeWidth(rect, dest, source, rows)) return;
    const int w = rect.width();
    // 16-bit layouts of channels up to 8 bits from the capture layout: the
    // vector kernel computes the tables' own entries.
    const Format& df = destFormat;
    if (!mReducing && !mTopBits && path == Channels32 && dest->bytesPerPixel() == 2 &&
        isCaptureLayout(source->format) && source->format.greenMax == 255 && source->format.blueMax == 255 &&
        df.redMax <= 255 && df.greenMax <= 255 && df.blueMax <= 255) {
        ColorSIMD::Layout16 layout;
        layout.redMax = df.redMax;
        layout.greenMax = df.greenMax;
        layout.blueMax = df.blueMax;
        // A channel of maximum 0 adds 0 whatever its shift.
        layout.redShift = df.redMax ? df.redShift : 0;
        layout.greenShift = df.greenMax ? df.greenShift : 0;
        layout.blueShift = df.blueMax ? df.blueShift : 0;
        layout.swap = (source->format.bigEndian != 0) != (dest->format.bigEndian != 0);
        const size_t n = size_t(w);
        if (rect.left == 0 && w == source->size.width && w == dest->size.width) {
            ColorSIMD::convertBGRA32to16(source->pixel(0, rect.top), dest->pixel(0, rect.top),
                                         n * size_t(rect.height()), layout);
            return;
        }
        for (int y = rect.top; y < rect.bottom; ++y)
            ColorSIMD::convertBGRA32to16(source->pixel(rect.left, y), dest->pixel(rect.left, y), n, layout);
        return;
    }
    const int dstBytes = dest->bytesPerPixel();
    const bool swap = (source->format.bigEndian != 0) != (dest->format.bigEndian != 0);
    const Format& sf = sourceFormat;
    const bool narrowDither = !mReducing && path == Channels32 && dstBytes == 1 && GFXDither &&
                              isCaptureLayout(source->format) &&
                              (isRgb222(destFormat) || destFormat.trueColour != 0);
    const bool grey = sf.isGray();
    const uint32_t* rt = redTable.data();
    const uint32_t* gt = greenTable.data();
    const uint32_t* bt = blueTable.data();
    const uint32_t* t8 = pixelTable8.data();
    const uint32_t* t16 = pixelTable16.data();
    // The dithered reduction's channel values, one row at a time: kept by
    // the thread, it grows to the widest row and stays.
    thread_local std::vector<uint8_t> ditherRow;
    if (mReducedDither && ditherRow.size() < size_t(w)) ditherRow.resize(size_t(w));
    for (int y = rect.top; y < rect.bottom; ++y) {
        const uint8_t* s = source->pixel(rect.left, y);
        uint8_t* d = dest->pixel(rect.left, y);
        if (mReducedDither) {
            ColorSIMD::convertBGRA32to8bppDithered(s, ditherRow.data(), w, 1, rect.left, y, mDitherLayout);
            tableRowFor<1>(ditherRow.data(), d, w, dstBytes, swap,
                           [t8](const uint8_t* p) { return t8[p[0]]; });
            continue;
        }
        if (narrowDither) {
            // The general dither gives the RGB222 bytes for that layout too;
            // the pattern is phased by the pixel's image position.
            ColorSIMD::convertBGRA32to8bppDithered(s, d, w, 1, rect.left, y, destFormat);
            continue;
        }
        switch (path) {
            case Lookup8:
                tableRowFor<1>(s, d, w, dstBytes, swap, [t8](const uint8_t* p) { return t8[p[0]]; });
                break;
            case Lookup16:
                tableRowFor<2>(s, d, w, dstBytes, swap,
                               [t16](const uint8_t* p) { return t16[uint32_t(p[0]) | uint32_t(p[1]) << 8]; });
                break;
            case Channels32: {
                // Unused channels (maximum 0) read bit 0 with mask 0: index 0.
                auto shiftOf = [](unsigned shift, unsigned max) { return max != 0 ? shift : 0u; };
                const uint32_t rm = sf.redMax, gm = grey ? sf.redMax : sf.greenMax,
                               bm = grey ? sf.redMax : sf.blueMax;
                const unsigned rs = shiftOf(sf.redShift, rm),
                               gs = shiftOf(grey ? sf.redShift : sf.greenShift, gm),
                               bs = shiftOf(grey ? sf.redShift : sf.blueShift, bm);
                tableRowFor<4>(s, d, w, dstBytes, swap, [=](const uint8_t* p) {
                    const uint32_t v = readLE32(p);
                    return rt[(v >> rs) & rm] | gt[(v >> gs) & gm] | bt[(v >> bs) & bm];
                });
                break;
            }
            default:
                return;
        }
    }
}

}  // namespace Tavro
