#pragma once
// The kernels built into the compute device, their argument layouts and the
// arithmetic they perform. A library whose source text declares
// "kernel void reduce(" or "kernel void vyTileDiff(" binds that name to the
// kernel below.
//
// Texture reads: a texel is read as normalised red, green and blue and taken
// back to 8 bits by x 255 to the nearest integer: an 8-bit channel comes back
// unchanged, a 10-bit channel v becomes unorm10ToUnorm8(v).
//
// "reduce" fits a source window of texture 0 into a frame (area or bilinear
// filter, black outside the content rectangle, BGRA32 or Gray8) in integer
// arithmetic:
//   texture 0: the source (read);
//   buffer 0:  the frame, written at y x dstStride + x x bpp;
//   buffer 1:  ReduceParams (a buffer or setBytes);
//   one thread per frame pixel; pixels outside the grid or outside
//   dstW x dstH are not written.
// Area filter, per axis, for content index i of n over a window of N:
//   first = i N / n; s = ((i N mod n) 65536) / n;
//   e = ((((i+1) N) / n - first) 65536) + (((i+1) N mod n) 65536) / n, and
//   e = s + 1 when e <= s; taps = ((e - 1) >> 16) + 1, at most 16, at most
//   N - first, at least 1; e = min(e, taps 65536); weight[p] = overlap of
//   [s, e) with [p 65536, (p+1) 65536) x 256 / (e - s); then 1 is added to
//   the weights in order from the first while they sum below 256 (one pass).
//   A channel is (sum over row taps of (sum over column taps of channel x
//   column weight) x row weight) >> 16.
// Bilinear filter, per axis: step = N 65536 / n; pos = max(0, step / 2 -
//   32768 + i step); low = pos >> 16, frac = pos mod 65536, and low = N - 1,
//   frac = 0 when low >= N - 1; high = low + 1 when below N, else low;
//   w = frac >> 8; blend(a, b, w) = (a (256 - w) + b w) >> 8, across, then
//   down.
// Output: BGRA32 writes B, G, R, 255; Gray8 writes (77 R + 150 G + 29 B) >> 8;
// outside the content rectangle BGRA32 (0, 0, 0, 255) and Gray8 0.
//
// "vyTileDiff" marks the 32 x 32 tiles in which current and baseline differ:
//   buffer 0: the current frame bytes (read), buffer 1: the baseline bytes
//   (read), buffer 2: one byte per tile (written), buffer 3: TileDiffParams;
//   one threadgroup per tile (tx, ty), its lanes walking columns
//   tx x tile + lane (lane below the threadgroup width and x below width)
//   over rows ty x tile up to min(ty x tile + tile, height) - 1; a pixel
//   differs when any byte at offset + y x stride + x x bpp (the fourth, alpha,
//   skipped when bpp is 4) differs by more than tolerance;
//   changed[ty x tilesX + tx] = 1 when a pixel of the tile differs, else 0.
//
// A dispatch whose arguments are missing or too short for what the kernel
// would touch fails its command buffer (status Error) instead of reading or
// writing out of bounds.

#include <cstdint>

namespace platform::metal {

// 10-bit unsigned normalised channel to 8 bits: v x 255 / 1023 to the
// nearest integer (never a tie).
constexpr uint8_t unorm10ToUnorm8(uint32_t v) {
    return uint8_t((v * 255u + 511u) / 1023u);
}

struct ReduceParams {
    int32_t srcX, srcY, srcW, srcH;
    int32_t contentX, contentY, contentW, contentH;
    int32_t dstW, dstH;
    uint32_t grayscale;  // 1: Gray8, 0: BGRA32
    uint32_t bilinear;   // 1: bilinear filter, 0: area filter
    uint32_t dstStride;  // bytes per frame row
};
static_assert(sizeof(ReduceParams) == 52, "the reduce kernel's 52-byte parameter block");

struct TileDiffParams {
    uint32_t width, height, tile, tilesX, stride, bpp, offset, tolerance;
};
static_assert(sizeof(TileDiffParams) == 32, "the tile-difference kernel's 32-byte parameter block");

}  // namespace platform::metal
