#pragma once
// The picture a client must hold under the forced colour depth (the engine's
// -Q option), written out pixel by pixel from the rule alone, for the tests
// of the converter and of the session: each channel keeps its top bits (5,
// or 2 with or without the 4 x 4 ordered dither phased by the pixel's image
// position) and is rescaled to the client's channel maximum, to the nearest
// step. A client channel with no more bits keeps its own top bits. Grey
// formats (green and blue maxima 0) reduce the grey (B + 2G + R) / 4.
//
// Test thread only; nothing is shared.

#include "engine/frame/Format.h"
#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace Tavro::ReducedDepth {

struct Mode {
    const char* name;
    unsigned bits;
    bool dither;
    int32_t force;  // GForcePixelFormat giving it
};

inline constexpr Mode KRgb555{"Rgb555", 5, false, 1};
inline constexpr Mode KRgb222{"Rgb222", 2, false, 2};
inline constexpr Mode KRgb222Dithered{"Rgb222Dithered", 2, true, 2};

inline std::ostream& operator<<(std::ostream& os, const Mode& m) {
    return os << m.name;
}

// The client's value of a channel of maximum max for the 8-bit source value
// c at image position (x, y).
inline uint32_t channel(uint32_t c, uint32_t max, const Mode& mode, int32_t x, int32_t y) {
    if (max == 0) return 0;
    const unsigned e = std::min<unsigned>(unsigned(std::bit_width(max)), mode.bits);
    if (mode.dither) {
        static constexpr uint8_t bayer[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
        const uint32_t amplitude = e < 4 ? 1u << (4 - e) : 1u;
        c = std::min<uint32_t>(c + bayer[(y & 3) * 4 + (x & 3)] * amplitude, 255);
    }
    const uint32_t q = c >> (8 - e);
    const uint32_t top = (1u << e) - 1;
    return (q * max + top / 2) / top;
}

// The whole value of one pixel of format f: 2- and 4-byte pixels in f's
// byte order, 3-byte ones least significant byte first, as the engine
// stores them.
inline uint32_t pixelValue(const uint8_t* p, const Format& f) {
    const int bytes = f.bitsPerPixel / 8;
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        const int at = (f.bigEndian && bytes != 3) ? bytes - 1 - i : i;
        v |= uint32_t(p[at]) << (8 * i);
    }
    return v;
}

// Red, green and blue of a pixel of format f. An 8-bit grey pixel is its
// byte, whatever the red shift (the engine writes it so).
inline std::array<uint32_t, 3> channelsOf(const uint8_t* p, const Format& f) {
    const uint32_t v = pixelValue(p, f);
    if (f.isGray() && f.bitsPerPixel == 8) return {v & f.redMax, 0, 0};
    auto at = [v](unsigned shift, unsigned max) { return max ? (v >> shift) & max : 0u; };
    return {at(f.redShift, f.redMax), at(f.greenShift, f.greenMax), at(f.blueShift, f.blueMax)};
}

// Whether every pixel of rect in pixels (packed rows of width pixels in
// format f) holds the reduced value of source's pixel (capture layout, same
// coordinates), channel by channel.
inline ::testing::AssertionResult holdsReduced(const uint8_t* pixels, int32_t width, const Format& f,
                                               const Image& source, const Rect& rect, const Mode& mode) {
    const int bytes = f.bitsPerPixel / 8;
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        for (int32_t x = rect.left; x < rect.right; ++x) {
            const uint8_t* s = source.pixel(x, y);
            std::array<uint32_t, 3> want;
            if (f.isGray()) {
                want = {channel((s[0] + 2u * s[1] + s[2]) >> 2, f.redMax, mode, x, y), 0, 0};
            } else {
                want = {channel(s[2], f.redMax, mode, x, y), channel(s[1], f.greenMax, mode, x, y),
                        channel(s[0], f.blueMax, mode, x, y)};
            }
            const std::array<uint32_t, 3> got =
                channelsOf(pixels + (size_t(y) * size_t(width) + size_t(x)) * size_t(bytes), f);
            if (got != want) {
                return ::testing::AssertionFailure()
                       << "pixel (" << x << "," << y << ") of source " << int(s[2]) << "," << int(s[1]) << ","
                       << int(s[0]) << " holds " << got[0] << "," << got[1] << "," << got[2] << ", not "
                       << want[0] << "," << want[1] << "," << want[2];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace Tavro::ReducedDepth
