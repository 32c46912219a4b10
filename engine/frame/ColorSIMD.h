#pragma once
// Pixel kernels over raw byte runs: conversions from the capture layout (bytes
// B, G, R and a fourth byte) into packed client layouts, grey conversions, the
// grey-channel rule of the grey effects, the cursor alpha mask, and the
// byte-wise night, quantise and colour-matrix effects.
//
// Every kernel has a per-pixel rule (given with each declaration); the vector
// variants, chosen at every call by cpu() between AVX2, SSSE3 and plain code,
// write exactly the same bytes, so output never depends on the processor.
// Kernels keep no state: any thread may call them at once on separate
// buffers. Source and destination runs must not overlap. Counts are pixels.

#include "shared/CpuFeatures.h"

#include <cstddef>
#include <cstdint>

namespace Tavro {
struct Format;
}

namespace Tavro::ColorSIMD {

// Twelve floats, three rows of four: rows produce red, green, blue; in each
// row the first three values weigh the input red, green and blue channel and
// the fourth is an offset in channel units (0..255).
struct ColorMatrix {
    float m[12];
};
static_assert(sizeof(ColorMatrix) == 12 * sizeof(float), "laid out as the option global's twelve floats");

// --- Conversions from the capture layout -----------------------------------

// 3 bytes: R, G, B.
void convertBGRA32toRGB24(const uint8_t* src, uint8_t* dst, size_t count);
// 3 bytes: B, G, R.
void convertBGRA32toBGR24(const uint8_t* src, uint8_t* dst, size_t count);
// 3 bytes: R >> 2, G >> 2, B >> 2.
void convertBGRA32toRGB666(const uint8_t* src, uint8_t* dst, size_t count);
// 4 bytes: R, G, B, fourth byte unchanged (bytes 0 and 2 swapped).
void convertBGRA32toRGBA32(const uint8_t* src, uint8_t* dst, size_t count);
// 16 bits, least significant byte first: (R >> 3) << 11 | (G >> 2) << 5 | B >> 3.
void convertBGRA32toRGB565(const uint8_t* src, uint8_t* dst, size_t count);
// 16 bits, least significant byte first: (R >> 3) << 10 | (G >> 3) << 5 | B >> 3.
void convertBGRA32toRGB555(const uint8_t* src, uint8_t* dst, size_t count);
// Any 16-bit true-colour layout whose channel maxima are at most 255: each
// channel c of R, G, B becomes ((c * max + 127) / 255) << shift (a maximum
// of 0 gives 0), the three ORed, stored least significant byte first, or
// most significant first when swap is set. The same values as the
// conversion tables build for the pair.
struct Layout16 {
    uint16_t redMax = 0, greenMax = 0, blueMax = 0;       // each 0 .. 255
    uint8_t redShift = 0, greenShift = 0, blueShift = 0;  // each below 16
    bool swap = false;
};
void convertBGRA32to16(const uint8_t* src, uint8_t* dst, size_t count, const Layout16& layout);
// 1 byte: (29 B + 150 G + 77 R) >> 8; white stays 255.
void convertBGRA32toGrayscale8_255(const uint8_t* src, uint8_t* dst, size_t count);
// 1 byte from pixels in the order R, G, B, fourth: (77 R + 150 G + 29 B) >> 8.
void convertRGBA32toGrayscale8_255(const uint8_t* src, uint8_t* dst, size_t count);

// Grey channels over 4-byte pixels: g = (B + 2 G + R) >> 2; destination bytes
// 0, 1, 2 receive g when the blue, green, red flag is set, else 0; byte 3 is
// 255. Vector steps of four pixels with ssse3, then the per-pixel rule.
void grayChannels(const uint8_t* src, uint8_t* dst, size_t count, bool red, bool green, bool blue);

// Cursor alpha mask: one bit per 4-byte pixel into ceil(count / 8) bytes,
// most significant bit first; a pixel's bit is set when its fourth byte is at
// least threshold. Bits past the last pixel of the final byte are 0.
void alphaMaskBGRA(const uint8_t* src, size_t count, uint8_t threshold, uint8_t* mask);

// --- Effects, in place ------------------------------------------------------

// Every byte of 4 x count, 3 x count or count bytes halved.
void applyNightMode32(uint8_t* pixels, size_t count);
void applyNightMode24(uint8_t* pixels, size_t count);
void applyNightMode8(uint8_t* pixels, size_t count);
// Every byte b becomes (factor * b) >> 8, cut to 8 bits.
void applyNightMode32Scaled(uint8_t* pixels, size_t count, uint16_t factor);
void applyNightMode24Scaled(uint8_t* pixels, size_t count, uint16_t factor);
void applyNightMode8Scaled(uint8_t* pixels, size_t count, uint16_t factor);
// Every channel of each 16-bit (least significant byte first) or 8-bit pixel
// halved without spilling into its neighbour: OR of ((p & K) >> 1) & K with
// K = maximum << shift per channel.
void applyNightMode16(uint8_t* pixels, size_t count, const Format& format);
void applyNightMode8Color(uint8_t* pixels, size_t count, const Format& format);

// Every byte of 4 x count, 3 x count or count bytes ANDed with 0xFC.
void applyQuantize32(uint8_t* pixels, size_t count);
void applyQuantize24(uint8_t* pixels, size_t count);
void applyQuantize8(uint8_t* pixels, size_t count);
// Channel-wise quantisation of 8-bit colour pixels by the format's maxima and
// shifts, keeping near-grey pixels grey in 2-bit blue.
void applyQuantize8Color(uint8_t* pixels, size_t count, const Format& format);

// Full matrix on 4-byte capture-layout pixels: R' = ((m0 R + m1 G) + m2 B) + m3
// and likewise for G' (row 1) and B' (row 2), single precision; results at or
// below 0 (or not a number) give 0, at or above 255 give 255, others round to
// nearest with ties to even. The fourth byte is kept.
void applyColorMatrix32(uint8_t* pixels, size_t count, const ColorMatrix& matrix);
// Diagonal matrix: each of R, G, B times its factor, clamped and rounded as above.
void applyColorMatrixScale32(uint8_t* pixels, size_t count, float red, float green, float blue);

// The per-pixel rules, kept callable as the reference of every vector step.
namespace scalarref {
// For every 4-byte pixel i in [first, end): the grey-channel rule above. Both
// pointers address pixel 0 of their runs, so a caller finishes a row that a
// vector step began by passing the next unprocessed index.
void grayChannels(const uint8_t* src, uint8_t* dst, size_t first, size_t end, bool red, bool green,
                  bool blue);
}  // namespace scalarref

// Whole-block AVX2 routines; each returns how many pixels or bytes it did and
// the calling kernel finishes the rest with the same rule. Call only when
// cpu().avx2 is set.
namespace x86 {
// Whole groups of 8 pixels of convertBGRA32toRGBA32.
size_t bgra2rgba32AVX2(const uint8_t* src, uint8_t* dst, size_t count);
// 64 bytes per step while 64 remain, then 32: halve, scale by factor / 256, AND mask.
size_t halveBytesAVX2(uint8_t* bytes, size_t byteCount);
size_t scaleBytesQ8AVX2(uint8_t* bytes, size_t byteCount, uint16_t factor);
size_t maskBytesAVX2(uint8_t* bytes, size_t byteCount, uint8_t mask);
}  // namespace x86

}  // namespace Tavro::ColorSIMD
