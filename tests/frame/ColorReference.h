/*
 * Works out the bytes one converted pixel must have, so that a test can compare them with what the
 * converter wrote. expectedPixel is the entry point: it tries the routes in a fixed order and
 * returns from the first that fits, with greyPixel, ditherPixel and bytesOf doing the arithmetic.
 * It takes the dither setting as an argument while DitherSwitch sets the global one, so a caller
 * has to give both the same value.
 */
#pragma once
// The converter's per-pixel rules written out independently of the converter,
// for the colour tests: which route a pixel takes (kernel top bits, rounded
// tables, grey, dither) and the bytes it ends up as.

#include "engine/base/Global.h"
#include "engine/frame/Format.h"
#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"
#include "tests/frame/ColorTestSupport.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Tavro::ColorTest {

inline constexpr Format fmt(unsigned bpp, unsigned depth, bool be, bool tc, unsigned rm, unsigned gm,
                            unsigned bm, unsigned rs, unsigned gs, unsigned bs) {
    return Format{uint8_t(bpp), uint8_t(depth), uint8_t(be), uint8_t(tc), uint16_t(rm), uint16_t(gm),
                  uint16_t(bm), uint8_t(rs),    uint8_t(gs), uint8_t(bs), {0, 0, 0}};
}

inline constexpr Format KRgb565 = fmt(16, 16, false, true, 31, 63, 31, 11, 5, 0);
inline constexpr Format KRgb555 = fmt(16, 15, false, true, 31, 31, 31, 10, 5, 0);
inline constexpr Format KRgb222 = fmt(8, 6, false, true, 3, 3, 3, 4, 2, 0);
inline constexpr Format KRgb332 = fmt(8, 8, false, true, 7, 7, 3, 0, 3, 6);

// Restores the dithering switch when a test ends.
class DitherSwitch {
public:
    // The initialiser saves the old value before the body overwrites it. An ASSERT that returns
    // early still runs the destructor, so the setting does not leak into the next test.
    explicit DitherSwitch(bool on) : mSaved(GFXDither) { GFXDither = on; }
    ~DitherSwitch() { GFXDither = mSaved; }

private:
    bool mSaved;
};

inline void fillImage(Image& image, const Size& size, const Format& f, uint32_t seed) {
    image.setProperties(size, f);
    image.buffer = randomBytes(image.byteCount(), seed);
}

inline bool captureLayout(const Format& f) {
    return f.bitsPerPixel == 32 && f.redShift == 16 && f.greenShift == 8 && f.blueShift == 0 &&
           f.redMax == 255;
}

// Depth, byte order and trueColour are not compared; expectedPixel checks byte order separately
// through swap.
inline bool is(const Format& f, unsigned bpp, unsigned rm, unsigned gm, unsigned bm, unsigned rs, unsigned gs,
               unsigned bs) {
    return f.bitsPerPixel == bpp && f.redMax == rm && f.greenMax == gm && f.blueMax == bm &&
           f.redShift == rs && f.greenShift == gs && f.blueShift == bs;
}

// 32 bits with shifts 16/8/0 is not listed, so such a destination, unless equal to the source, is
// scaled and gets 0 in its unused byte.
inline bool kernelLayout(const Format& f) {
    return is(f, 16, 31, 63, 31, 11, 5, 0) || is(f, 16, 31, 31, 31, 10, 5, 0) ||
           is(f, 32, 255, 255, 255, 0, 8, 16) || is(f, 24, 255, 255, 255, 0, 8, 16) ||
           is(f, 24, 255, 255, 255, 16, 8, 0) || is(f, 24, 63, 63, 63, 0, 8, 16);
}

// For v = 0xF402 and two bytes this gives 02 F4, or F4 02 with msbFirst; higher bits are dropped.
inline std::vector<uint8_t> bytesOf(uint64_t v, int bytes, bool msbFirst) {
    std::vector<uint8_t> out(static_cast<size_t>(bytes));
    for (int i = 0; i < bytes; ++i)
        out[size_t(msbFirst ? bytes - 1 - i : i)] = uint8_t(v >> (8 * i));
    return out;
}

inline std::vector<uint8_t> greyPixel(const uint8_t* p, const Format& d) {
    const unsigned sum = p[0] + 2u * p[1] + p[2];
    const unsigned g = sum / 4;
    const unsigned M = d.redMax, m = M % 256, rs = d.redShift;
    switch (d.bitsPerPixel) {
        case 8: {
            if (m == 255) return {uint8_t((29 * p[0] + 150 * p[1] + 77 * p[2]) / 256)};
            // The 1:2:1 sum reaches at most 1020, so the shift lands exactly on the maximum: 1020
            // >> 4 = 63, 1020 >> 7 = 7, 1020 >> 8 = 3.
            const int k = m == 63 ? 4 : m == 31 ? 5 : m == 15 ? 6 : m == 7 ? 7 : m == 3 ? 8 : -1;
            if (k >= 0) return {uint8_t(sum >> k)};
            // Other maxima use a fixed-point factor: for white, 200 gives P = 201 and 255 * 201 /
            // 256 = 200, while 100 gives P = 100 and a result of 99.
            const uint64_t P = uint64_t(m) * 257 * 32897 / (1u << 23);
            return {uint8_t(g * P / 256)};
        }
        case 16:
            return bytesOf((uint64_t(g * M / 255) << rs) & 0xFFFF, 2, false);
        case 24: {
            std::vector<uint8_t> out(3, 0);
            out[rs / 8] = uint8_t(m == 255 ? g : g * m / 255);
            return out;
        }
        default: {
            std::vector<uint8_t> out{0, 0, 0, 255};
            if (m == 255) {
                // At shift 24 the grey is left out and the fourth byte stays 255; with a smaller
                // maximum it replaces that byte.
                if (rs < 24) out[rs / 8] = uint8_t(g);
            } else {
                out[rs / 8] = uint8_t(g * m / 255);
            }
            return out;
        }
    }
}

// Ordered dither with the base matrix for any 8-bit layout, at image (x, y).
inline uint8_t ditherPixel(const uint8_t* p, const Format& d, int x, int y, bool dither) {
    const unsigned b = dither ? bayer(x, y) : 0;
    auto one = [&](unsigned c, unsigned max, unsigned shift) {
        // Fewer bits mean coarser steps, so the matrix value is doubled for 3 bits and quadrupled
        // for 2. Without the clamp, 250 + 10 would give 260 >> 5 = 8, which spills out of a 3-bit
        // channel.
        const unsigned n = unsigned(bitLength(max));
        const unsigned a = n < 4 ? 1u << (4 - n) : 1u;
        return (std::min(c + b * a, 255u) >> (8 - n)) << shift;
    };
    return uint8_t(one(p[2], d.redMax, d.redShift) | one(p[1], d.greenMax, d.greenShift) |
                   one(p[0], d.blueMax, d.blueShift));
}

// Channel c of source value v.
inline unsigned channel(uint32_t v, unsigned max, unsigned shift) {
    // A maximum of 0 marks an unused channel; its shift is never applied, however large.
    return max ? (v >> shift) & max : 0;
}

inline std::vector<uint8_t> expectedPixel(const Image& src, const Format& d, const Rect& rect, int x, int y,
                                          bool dither) {
    const Format& s = src.format;
    const uint8_t* p = src.pixel(x, y);
    const int db = d.bitsPerPixel / 8;
    if (s.isEqualTo(d)) return std::vector<uint8_t>(p, p + db);
    if (s.bitsPerPixel == 32 && s.depth == 24 && d.isGray()) return greyPixel(p, d);
    const bool swap = (s.bigEndian != 0) != (d.bigEndian != 0);
    const bool whole = rect.left == 0 && rect.width() == src.size.width;
    if (s.bitsPerPixel == 32 && captureLayout(s)) {
        // Without dithering the matrix value is 0, so this keeps plain top bits, where a narrower
        // rectangle falls through to rounding.
        if (whole && db == 1) return {ditherPixel(p, d, x, y, dither)};
        if (whole && !swap && kernelLayout(d)) {
            // Kernels keep the top bits; the 32-bit one keeps the fourth byte.
            auto top = [](unsigned c, unsigned max) { return c >> (8 - bitLength(max)); };
            uint64_t v = uint64_t(top(p[2], d.redMax)) << d.redShift |
                         uint64_t(top(p[1], d.greenMax)) << d.greenShift |
                         uint64_t(top(p[0], d.blueMax)) << d.blueShift;
            if (db == 4) v |= uint64_t(p[3]) << 24;
            return bytesOf(v, db, false);
        }
        if (!whole && db == 1 && dither && (is(d, 8, 3, 3, 3, 4, 2, 0) || d.trueColour)) {
            return {ditherPixel(p, d, x, y, true)};
        }
    }
    const uint32_t v = s.bitsPerPixel == 32   ? uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24)
                       : s.bitsPerPixel == 16 ? uint32_t(p[0] | p[1] << 8)
                                              : p[0];
    const bool greySource = s.isGray();
    const unsigned r = channel(v, s.redMax, s.redShift);
    const unsigned g = greySource ? r : channel(v, s.greenMax, s.greenShift);
    const unsigned b = greySource ? r : channel(v, s.blueMax, s.blueShift);
    const unsigned gS = greySource ? s.redMax : s.greenMax, bS = greySource ? s.redMax : s.blueMax;
    // Red 3 of 31 scaled to 255 is 765 / 31: 24 from a 16-bit source, where the division
    // truncates. Only 32-bit sources round.
    const bool rounding = s.bitsPerPixel == 32;
    auto scale = [&](uint64_t c, uint64_t S, uint64_t D, unsigned shift) -> uint64_t {
        if (S == 0) return 0;
        return (rounding ? (c * D + S / 2) / S : c * D / S) << shift;
    };
    const uint64_t out = (scale(r, s.redMax, d.redMax, d.redShift) | scale(g, gS, d.greenMax, d.greenShift) |
                          scale(b, bS, d.blueMax, d.blueShift)) &
                         0xFFFFFFFFu;
    // Three-byte pixels keep their order even when the byte orders differ.
    return bytesOf(out, db, swap && db != 3);
}

}  // namespace Tavro::ColorTest
