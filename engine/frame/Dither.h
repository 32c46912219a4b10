#pragma once
// 32-bit capture-layout pixels reduced to 8-bit true-colour pixels, by top
// bits or by ordered dithering with a 4 x 4 Bayer matrix. The dither pattern
// is anchored to image coordinates, so a rectangle converted on its own lines
// up with its neighbours.
//
// Pure functions: any thread may call them at once on separate buffers.
// Sources are packed rows of 4-byte pixels (B, G, R, fourth byte), destinations
// packed rows of 1-byte pixels. The channel bit count n is the bit length of
// the channel's maximum; maxima are expected to be 2^n - 1.

#include <cstddef>
#include <cstdint>

namespace Tavro {
struct Format;
}

namespace Tavro::ColorSIMD {

// Row y mod 4, column x mod 4.
inline constexpr uint8_t kBayerMatrix4x4Base[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
// The same times 4, for RGB222.
inline constexpr uint8_t kBayerMatrix4x4Scaled[16] = {0,  32, 8, 40, 48, 16, 56, 24,
                                                      12, 44, 4, 36, 60, 28, 52, 20};

// No dithering: byte = ((R >> (8 - nR)) << red shift) | ... cut to 8 bits; a
// channel with maximum 0 contributes nothing.
void convertBGRA32to8bppColor(const uint8_t* src, uint8_t* dst, size_t count, const Format& format);

// RGB222 (maxima 3, shifts 4/2/0) with the scaled matrix; the run starts at
// image x = 0, y = y0. Nothing for height below 1.
void convertBGRA32toRGB222Dithered(const uint8_t* src, uint8_t* dst, int width, int height, int y0);

// Any 8-bit true-colour layout: channel c becomes min(c + b * a, 255) >> (8 - n)
// at its shift, with b the base matrix element at image (x0 + column, y0 + row)
// and a = 2^(4 - n) for n below 4, else 1. Nothing for height below 1.
void convertBGRA32to8bppDithered(const uint8_t* src, uint8_t* dst, int width, int height, int x0, int y0,
                                 const Format& format);

}  // namespace Tavro::ColorSIMD
