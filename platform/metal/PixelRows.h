#pragma once
// Row kernels of the built-in compute kernels, each with a scalar, an SSE2
// and an AVX2 variant that write exactly the same bytes. The variant is
// chosen once per process from the processor's features; tests force each
// one in turn.
//
// Pixels are 4 bytes B, G, R, and a fourth byte; counts are pixels unless
// named bytes. Source and destination never overlap. Any thread may call
// these at once on separate rows.

#include <cstddef>
#include <cstdint>

namespace platform::metal::rows {

enum class SimdLevel { Scalar, SSE2, AVX2 };

// The variant in use.
SimdLevel simdLevel();
// Test hook: use this variant (one the processor lacks faults); best()
// restores the processor's choice.
void forceSimdLevel(SimdLevel level);
SimdLevel best();

// 'l10r' words to 8-bit B, G, R, 255: each channel v becomes
// (v x 255 + 511) / 1023.
void l10rToBgra(const uint32_t* src, uint8_t* dst, size_t count);
// B, G, R copied, fourth byte 255.
void opaqueCopy(const uint8_t* src, uint8_t* dst, size_t count);
// One byte per pixel: (77 R + 150 G + 29 B) >> 8.
void toGray(const uint8_t* src, uint8_t* dst, size_t count);
// Two source rows of 2 x count pixels into count pixels: each channel is the
// sum of the 2 x 2 block shifted right by 2; fourth byte 255.
void halve(const uint8_t* row0, const uint8_t* row1, uint8_t* dst, size_t count);
// count source pixels into 2 x count pixels, each written twice in a row.
void doublePixels(const uint8_t* src, uint8_t* dst, size_t count);
// count gray bytes into 2 x count, each written twice in a row.
void doubleBytes(const uint8_t* src, uint8_t* dst, size_t count);
// The area filter is applied down the columns first, then across: the
// integer sums are the same in either order, and the vertical pass runs
// over whole source rows at full vector width.
// One row tap, down: each byte of count source pixels times rowWeight is
// stored into sums[4 i .. 4 i + 3] (B, G, R, fourth) when first, else added
// to it. Sums stay within 16 bits for row weights that sum to 256.
void areaColumns(const uint8_t* src, size_t count, uint32_t rowWeight, bool first, uint16_t* sums);
// Across: frame pixel j sums its taps[j] column sums from
// sums + (first[j] - base) x 4, each channel times weights[j x 16 + k], and
// writes each channel's total >> 16 as B, G, R and a fourth byte 255.
void areaAcross(const uint16_t* sums, int32_t base, const int32_t* first, const uint8_t* taps,
                const uint16_t* weights, size_t count, uint8_t* dst);
// One row of the bilinear filter over count frame pixels: pixel j blends
// pixels low[j] and high[j] (less base) of the rows top and bottom across
// with weight w[j], then the two results down with rowWeight, each blend
// (a (256 - w) + b w) >> 8; fourth byte 255.
void bilinearRow(const uint8_t* top, const uint8_t* bottom, int32_t base, const int32_t* low,
                 const int32_t* high, const uint16_t* w, size_t count, uint32_t rowWeight, uint8_t* dst);
// True when no byte pair of the two runs differs by more than tolerance;
// with skipFourth, bytes 3, 7, 11, ... (the alpha of 4-byte pixels) are not
// compared. bytes need not be a multiple of 4.
bool within(const uint8_t* a, const uint8_t* b, size_t bytes, uint8_t tolerance, bool skipFourth);

}  // namespace platform::metal::rows
