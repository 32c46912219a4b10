/*
 * Turns rows of raw X screen pixels into opaque 32-bit picture pixels, by a conversion picked once
 * for the screen's layout. setup checks the layout, derives each channel's shift, maximum and
 * 8-bit table, and settles on a kind: a copy with alpha set, a lookup by byte or by 16-bit word,
 * or work per channel. convertRow just switches on that kind and checks nothing about the layout
 * itself, so it relies on what setup has accepted. A colormapped layout also needs setColormap
 * after each setup, because setup rebuilds its table as black.
 */
#include "platform/capture/XPixelFormat.h"

#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::capture::x11 {
namespace {

// Channels wider than this are refused: their tables would outgrow their use.
constexpr int KMaxChannelBits = 16;

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

int bitCount(uint32_t v) {
    return __builtin_popcount(v);
}

// Each argument must already fit in 8 bits. Nothing is masked here, so a wider green or blue would
// spill into the channel above it. The values 255, 130 and 0 give 0xFFFF8200.
inline uint32_t opaque(uint32_t r, uint32_t g, uint32_t b) {
    return 0xFF000000u | r << 16 | g << 8 | b;
}

// The pixel value of Bytes bytes at p in the given byte order.
template <int Bytes, bool MsbFirst>
inline uint32_t readPixel(const uint8_t* p) {
    // memcpy, because a pixel's address need not be aligned for a 32-bit load. On a little-endian
    // host the load gives a least-significant-first pixel as it stands, and the swap handles the
    // other order.
    if constexpr (Bytes == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return MsbFirst ? __builtin_bswap32(v) : v;
    } else {
        // Built byte by byte, since a 4-byte load at the last pixel of a row could read past its
        // end. The bytes 12 34 56 (hex) give 0x123456 most significant first and 0x563412
        // otherwise.
        return MsbFirst ? uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]
                        : uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
}

}  // namespace

// The class reaches here by a cast of the number the display reports, so it can lie outside the
// enum. The switch then matches nothing and the last return names it by number.
std::string visualClassName(VisualClass visualClass) {
    switch (visualClass) {
        case VisualClass::XStaticGray:
            return "StaticGray";
        case VisualClass::XGrayScale:
            return "GrayScale";
        case VisualClass::XStaticColor:
            return "StaticColor";
        case VisualClass::XPseudoColor:
            return "PseudoColor";
        case VisualClass::XTrueColor:
            return "TrueColor";
        case VisualClass::XDirectColor:
            return "DirectColor";
    }
    return "visual class " + std::to_string(int(visualClass));
}

std::string describe(const PixelLayout& layout) {
    return "depth " + std::to_string(layout.depth) + " " + visualClassName(layout.visualClass);
}

// Splits a mask into a shift and a maximum and fills the channel's table: 0x7E0 gives shift 5, max
// 63 and 64 entries. A refusal leaves out as it was.
bool PixelConverter::channel(uint32_t mask, const char* name, Channel* out, std::string* why) const {
    const auto refuse = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    // Has to come before __builtin_ctz, whose result is undefined for zero.
    if (mask == 0) return refuse(std::string("its ") + name + " mask is empty");
    const int shift = __builtin_ctz(mask);
    const uint32_t max = mask >> shift;
    // One more than a run of ones shares no bit with it: 0x3F & 0x40 is 0. A mask with a hole
    // fails, as 5 & 6 is 4. For a full 32-bit mask the sum wraps to 0 and passes here, and the
    // width limit below refuses it.
    if ((max & (max + 1)) != 0)
        return refuse(std::string("its ") + name + " mask " + hex(mask) + " is not one run of bits");
    const int bits = bitCount(max);
    if (bits > KMaxChannelBits)
        return refuse(std::string("its ") + name + " channel has " + std::to_string(bits) +
                      " bits, more than " + std::to_string(KMaxChannelBits));
    out->shift = shift;
    out->max = max;
    out->to8.resize(size_t(max) + 1);
    // Adding max before dividing by 2 * max rounds to the nearest: for 5 bits, 16 becomes (8160 +
    // 31) / 62 = 132. For 10 bits, 1023 becomes 1023 >> 2 = 255.
    for (uint32_t v = 0; v <= max; ++v) {
        // Narrow channels to the nearest 8-bit value, so both ends stay
        // ends; wide ones keep their top 8 bits.
        out->to8[v] = bits <= 8 ? uint8_t((v * 255 * 2 + max) / (2 * max)) : uint8_t(v >> (bits - 8));
    }
    return true;
}

// Masking with max after the shift keeps the index inside the table and drops padding bits outside
// the three masks. With 5-6-5 masks 0xF81F has red 31, green 0 and blue 31, which gives
// 0xFFFF00FF.
uint32_t PixelConverter::trueColour(uint32_t p) const {
    return opaque(mRed.to8[(p >> mRed.shift) & mRed.max], mGreen.to8[(p >> mGreen.shift) & mGreen.max],
                  mBlue.to8[(p >> mBlue.shift) & mBlue.max]);
}

// Works out the picture pixel of each possible raw value beforehand, so that a row costs one
// lookup per pixel. It reads mKind, mColormapped, mMsbFirst and, for TrueColor, the channels, so
// setup must have set those first.
void PixelConverter::fillTable() {
    if (mKind == Kind::Table8) {
        // 256 entries even at depths below 8, so that any byte in a row is a valid index.
        mTable.assign(256, 0xFF000000u);
        if (!mColormapped)
            for (uint32_t p = 0; p < 256; ++p)
                mTable[p] = trueColour(p);
        return;
    }
    mTable.assign(65536, 0xFF000000u);
    // With 5-6-5 masks and the most significant byte first, pure red lies in memory as F8 00. The
    // load gives w = 0x00F8, and the swap restores p = 0xF800.
    for (uint32_t w = 0; w < 65536; ++w) {
        // w is the word as a little-endian load reads the two bytes.
        const uint32_t p = mMsbFirst ? ((w & 0xFF) << 8 | w >> 8) : w;
        mTable[w] = trueColour(p);
    }
}

// Can be called again for another layout. mKind goes back to None first and is set once a layout
// is accepted, so a refusal along the way leaves ready() false.
bool PixelConverter::setup(const PixelLayout& layout, std::string* why) {
    mKind = Kind::None;
    mColormapped = false;
    mTable.clear();
    mTable.shrink_to_fit();
    const auto refuse = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    const int bpp = layout.bitsPerPixel;
    if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return refuse("it has " + std::to_string(bpp) + " bits per pixel, not 8, 16, 24 or 32");
    // The depth may be smaller than the pixel, as with 24 bits of colour in 32-bit pixels, but not
    // larger.
    if (layout.depth < 1 || layout.depth > bpp)
        return refuse("its depth does not fit its " + std::to_string(bpp) + "-bit pixels");
    mBytes = bpp / 8;
    mMsbFirst = layout.msbFirst;

    switch (layout.visualClass) {
        case VisualClass::XStaticGray:
        case VisualClass::XGrayScale:
        case VisualClass::XStaticColor:
        case VisualClass::XPseudoColor:
            if (bpp != 8)
                return refuse("colormapped screens are captured with at most 8 bits of index, this one has " +
                              std::to_string(layout.depth));
            mColormapped = true;
            mKind = Kind::Table8;
            fillTable();
            return true;
        case VisualClass::XDirectColor:
            return refuse("its colours go through a colormap per channel, which the capture does not follow");
        case VisualClass::XTrueColor:
            break;
        default:
            return refuse("X defines no such visual class");
    }

    if (!channel(layout.redMask, "red", &mRed, why) || !channel(layout.greenMask, "green", &mGreen, why) ||
        !channel(layout.blueMask, "blue", &mBlue, why))
        return false;
    const uint32_t all = layout.redMask | layout.greenMask | layout.blueMask;
    // The union has as many bits as the three masks together just when they share none. 0xF00,
    // 0x1F0 and 0xF give 12 bits against 13, so they are refused.
    if (bitCount(all) != bitCount(layout.redMask) + bitCount(layout.greenMask) + bitCount(layout.blueMask))
        return refuse("its channel masks " + hex(layout.redMask) + ", " + hex(layout.greenMask) + " and " +
                      hex(layout.blueMask) + " overlap");
    // The test for less than 32 comes first because shifting a 32-bit value by 32 is undefined.
    if (bpp < 32 && (all >> bpp) != 0)
        return refuse("its channel masks reach beyond its " + std::to_string(bpp) + "-bit pixels");

    // The byte order and pixel size count as well as the masks: the same masks in 3-byte pixels,
    // or most significant byte first, go through Wide.
    if (bpp == 32 && !mMsbFirst && layout.redMask == 0xFF0000u && layout.greenMask == 0xFF00u &&
        layout.blueMask == 0xFFu) {
        mKind = Kind::Bgrx;
    } else if (bpp == 8) {
        mKind = Kind::Table8;
        fillTable();
    } else if (bpp == 16) {
        mKind = Kind::Table16;
        fillTable();
    } else {
        mKind = Kind::Wide;
        // With at least 8 bits in each channel the shifts in topBits cannot be negative. One
        // narrower channel sends all three through their tables.
        mTopBits = mRed.max >= 255 && mGreen.max >= 255 && mBlue.max >= 255;
    }
    return true;
}

// Rewrites all 256 entries on each call, so no colour of an earlier, longer list lingers.
void PixelConverter::setColormap(const ColormapCell* cells, int count) {
    if (!mColormapped) return;
    if (count > KMaxCells) count = KMaxCells;
    for (int i = 0; i < KMaxCells; ++i) {
        // 16-bit X colour values to 8 bits: the top byte, as X's own 8-bit
        // visuals hold them.
        mTable[size_t(i)] =
            i < count ? opaque(cells[i].red >> 8, cells[i].green >> 8, cells[i].blue >> 8) : 0xFF000000u;
    }
}

// The kind is tested once per row, not per pixel. src must hold width pixels of bytesPerPixel()
// bytes and dst width entries. A width of zero writes nothing.
void PixelConverter::convertRow(const uint8_t* src, uint32_t* dst, int width) const {
    switch (mKind) {
        case Kind::None:
            return;
        case Kind::Bgrx:
            for (int x = 0; x < width; ++x) {
                uint32_t v;
                std::memcpy(&v, src + size_t(x) * 4, 4);
                dst[x] = v | 0xFF000000u;
            }
            return;
        case Kind::Table8: {
            const uint32_t* table = mTable.data();
            for (int x = 0; x < width; ++x)
                dst[x] = table[src[x]];
            return;
        }
        case Kind::Table16: {
            const uint32_t* table = mTable.data();
            for (int x = 0; x < width; ++x) {
                uint16_t w;
                std::memcpy(&w, src + size_t(x) * 2, 2);
                dst[x] = table[w];
            }
            return;
        }
        case Kind::Wide:
            if (mTopBits) {
                // Every channel 8 bits or wider: its top 8 bits by shifts alone.
                if (mBytes == 4) {
                    // Pixel size and byte order become template arguments here, which settles
                    // readPixel's choices at compile time.
                    mMsbFirst ? topBits<4, true>(src, dst, width) : topBits<4, false>(src, dst, width);
                } else {
                    mMsbFirst ? topBits<3, true>(src, dst, width) : topBits<3, false>(src, dst, width);
                }
            } else if (mBytes == 4) {
                mMsbFirst ? convertWide<4, true>(src, dst, width) : convertWide<4, false>(src, dst, width);
            } else {
                mMsbFirst ? convertWide<3, true>(src, dst, width) : convertWide<3, false>(src, dst, width);
            }
            return;
    }
}

// Shifts each channel so that its top 8 bits land in the low byte, which matches what to8 holds
// for wide channels. A 10-bit red at shift 20 gives rs = 22, and the mask with 0xFF removes the
// bits of the channels above it.
template <int Bytes, bool MsbFirst>
void PixelConverter::topBits(const uint8_t* src, uint32_t* dst, int width) const {
    const int rs = mRed.shift + bitCount(mRed.max) - 8;
    const int gs = mGreen.shift + bitCount(mGreen.max) - 8;
    const int bs = mBlue.shift + bitCount(mBlue.max) - 8;
    int x = 0;
#if defined(__SSE2__)
    if constexpr (Bytes == 4 && !MsbFirst) {
        // Four pixels at a time: the 30-bit screens take this road.
        const __m128i r = _mm_cvtsi32_si128(rs), g = _mm_cvtsi32_si128(gs), b = _mm_cvtsi32_si128(bs);
        const __m128i low = _mm_set1_epi32(0xFF), alpha = _mm_set1_epi32(int(0xFF000000u));
        // Runs while four whole pixels remain: a width of 10 does 8 here and leaves 2 to the loop
        // below. Loads and stores are the unaligned kind, as a rectangle may start at any pixel.
        for (; x + 4 <= width; x += 4) {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(x) * 4));
            const __m128i red = _mm_slli_epi32(_mm_and_si128(_mm_srl_epi32(p, r), low), 16);
            const __m128i green = _mm_slli_epi32(_mm_and_si128(_mm_srl_epi32(p, g), low), 8);
            const __m128i blue = _mm_and_si128(_mm_srl_epi32(p, b), low);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x),
                             _mm_or_si128(_mm_or_si128(alpha, red), _mm_or_si128(green, blue)));
        }
    }
#endif
    for (; x < width; ++x) {
        const uint32_t p = readPixel<Bytes, MsbFirst>(src + size_t(x) * Bytes);
        dst[x] = 0xFF000000u | ((p >> rs) & 0xFF) << 16 | ((p >> gs) & 0xFF) << 8 | ((p >> bs) & 0xFF);
    }
}

// Gives what trueColour gives, for layouts with a channel narrower than 8 bits: a 4-bit 8 becomes
// 136.
template <int Bytes, bool MsbFirst>
void PixelConverter::convertWide(const uint8_t* src, uint32_t* dst, int width) const {
    const uint8_t* red = mRed.to8.data();
    const uint8_t* green = mGreen.to8.data();
    const uint8_t* blue = mBlue.to8.data();
    const int rs = mRed.shift, gs = mGreen.shift, bs = mBlue.shift;
    const uint32_t rm = mRed.max, gm = mGreen.max, bm = mBlue.max;
    for (int x = 0; x < width; ++x) {
        const uint32_t p = readPixel<Bytes, MsbFirst>(src + size_t(x) * Bytes);
        dst[x] = opaque(red[(p >> rs) & rm], green[(p >> gs) & gm], blue[(p >> bs) & bm]);
    }
}

}  // namespace platform::capture::x11
