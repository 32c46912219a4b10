/*
 * Executes the two capture kernels on the default device and recomputes their output on the CPU,
 * so a test can compare the results byte for byte. Gpu::make() has to succeed before either run
 * method, which dispatches, waits, and hands back the output bytes with the command buffer's
 * status. The reference side takes the same parameter structs: referenceReduce builds per-axis
 * tables with areaTaps and linearTap and reads pixels through texel, while referenceTileDiff
 * compares two frames directly. Both sides of a reduce comparison need the same fill value, since
 * untouched bytes are compared too.
 */
#pragma once
// Running the built-in kernels through the device as the capture service
// does, and plain per-pixel references of what they must compute.

#include "platform/capture/Surface.h"
#include "platform/metal/Kernels.h"
#include "platform/metal/Metal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace platform::metal::test {

// Kernel source text as the service carries it; only the declarations matter
// to this device.
inline const char* KKernelSource = R"(
#include <metal_stdlib>
using namespace metal;
struct Params { int srcX, srcY, srcW, srcH, contentX, contentY, contentW, contentH, dstW, dstH;
                uint grayscale, bilinear, dstStride; };
kernel void reduce(texture2d<float, access::read> src [[texture(0)]], device uchar* dst [[buffer(0)]],
                   constant Params& p [[buffer(1)]], uint2 gid [[thread_position_in_grid]]) { }
struct DiffParams { uint width, height, tile, tilesX, stride, bpp, offset, tolerance; };
kernel void vyTileDiff(device const uchar* current [[buffer(0)]], device const uchar* baseline [[buffer(1)]],
                       device uchar* changed [[buffer(2)]], constant DiffParams& p [[buffer(3)]],
                       uint2 tg [[threadgroup_position_in_grid]], uint lane [[thread_index_in_threadgroup]]) { }
)";

struct Gpu {
    Ref<Device> device;
    Ref<CommandQueue> queue;
    Ref<ComputePipelineState> reduce;
    Ref<ComputePipelineState> tileDiff;

    // Must run before the methods below. A failed ASSERT returns only from make() itself and
    // leaves the later members unset, so the caller has to check for a fatal failure before going
    // on.
    void make() {
        device = createSystemDefaultDevice();
        ASSERT_TRUE(device);
        queue = device->newCommandQueue();
        ASSERT_TRUE(queue);
        Error error;
        Ref<Library> library = device->newLibraryWithSource(KKernelSource, &error);
        ASSERT_TRUE(library) << error.description;
        reduce = device->newComputePipelineStateWithFunction(library->newFunctionWithName("reduce"), &error);
        ASSERT_TRUE(reduce) << error.description;
        tileDiff =
            device->newComputePipelineStateWithFunction(library->newFunctionWithName("vyTileDiff"), &error);
        ASSERT_TRUE(tileDiff) << error.description;
    }

    // Runs "reduce" over the whole frame as the reducer dispatches it; the
    // output buffer starts filled with `fill` so unwritten bytes show.
    CommandBufferStatus runReduce(capture::Surface* surface, const ReduceParams& p, std::vector<uint8_t>* out,
                                  uint8_t fill = 0xAB) {
        // Counted in strides, so the padding after each row is filled and returned as well, and a
        // write into it shows up.
        const size_t length = size_t(p.dstStride) * size_t(p.dstH);
        Ref<Buffer> output = device->newBufferWithLength(length);
        std::memset(output->contents(), fill, length);
        // The texture format has to match the surface's pixel layout; whatever is not L10R is
        // viewed as 8-bit BGRA.
        const PixelFormat format = surface->pixelFormat() == capture::KPixelFormatL10R
                                       ? PixelFormat::BGR10A2Unorm
                                       : PixelFormat::BGRA8Unorm;
        Ref<Texture> texture =
            device->newTextureWithDescriptor(TextureDescriptor::texture2D(format, uint64_t(surface->width()),
                                                                          uint64_t(surface->height()), false),
                                             surface, 0);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(texture);
        Ref<CommandBuffer> commands = queue->commandBuffer();
        Ref<ComputeCommandEncoder> encoder = commands->computeCommandEncoder();
        encoder->setComputePipelineState(reduce);
        // The slots follow the kernel's declaration: texture 0 is the source, buffer 0 the output,
        // buffer 1 the parameters.
        encoder->setTexture(texture, 0);
        encoder->setBuffer(output, 0, 0);
        encoder->setBytes(&p, sizeof(p), 1);
        const uint64_t w = reduce->threadExecutionWidth();
        // The grid is given in threads, one per output pixel, so it need not be a multiple of the
        // group size. With a width of 32 and a limit of 512 the groups are 32 by 16; the max keeps
        // the height from becoming 0 when the limit is below the width.
        encoder->dispatchThreads({uint64_t(p.dstW), uint64_t(p.dstH), 1},
                                 {w, std::max<uint64_t>(1, reduce->maxTotalThreadsPerThreadgroup() / w), 1});
        encoder->endEncoding();
        commands->commit();
        // The output may be read only after the device has finished. It is copied whatever the
        // status, so a failed run can be inspected too.
        commands->waitUntilCompleted();
        const auto* bytes = static_cast<const uint8_t*>(output->contents());
        out->assign(bytes, bytes + length);
        return commands->status();
    }

    // Runs "vyTileDiff" with one 32-lane threadgroup per tile.
    CommandBufferStatus runTileDiff(const std::vector<uint8_t>& current, const std::vector<uint8_t>& baseline,
                                    const TileDiffParams& p, uint32_t tilesDown,
                                    std::vector<uint8_t>* changed) {
        Ref<Buffer> a = device->newBufferWithLength(current.size());
        Ref<Buffer> b = device->newBufferWithLength(baseline.size());
        Ref<Buffer> marks = device->newBufferWithLength(size_t(p.tilesX) * tilesDown);
        std::memcpy(a->contents(), current.data(), current.size());
        std::memcpy(b->contents(), baseline.data(), baseline.size());
        // A mark is 0 or 1, so a tile the kernel never reached stands out as 0xEE.
        std::memset(marks->contents(), 0xEE, marks->length());
        Ref<Buffer> params = device->newBufferWithLength(sizeof(p));
        std::memcpy(params->contents(), &p, sizeof(p));
        Ref<CommandBuffer> commands = queue->commandBuffer();
        Ref<ComputeCommandEncoder> encoder = commands->computeCommandEncoder();
        encoder->setComputePipelineState(tileDiff);
        encoder->setBuffer(a, 0, 0);
        encoder->setBuffer(b, 0, 1);
        encoder->setBuffer(marks, 0, 2);
        encoder->setBuffer(params, 0, 3);
        // The first triple counts threadgroups, not threads: one group per tile, each a single row
        // of 32 lanes.
        encoder->dispatchThreadgroups({p.tilesX, tilesDown, 1}, {32, 1, 1});
        encoder->endEncoding();
        commands->commit();
        commands->waitUntilCompleted();
        const auto* bytes = static_cast<const uint8_t*>(marks->contents());
        changed->assign(bytes, bytes + marks->length());
        return commands->status();
    }
};

// A surface of random pixels (every bit random, alpha included).
inline capture::SurfaceRef randomSurface(int width, int height, uint32_t format, std::mt19937& random,
                                         size_t bytesPerRow = 0) {
    capture::SurfaceRef surface = capture::Surface::create(width, height, format, bytesPerRow);
    EXPECT_TRUE(surface);
    auto* bytes = static_cast<uint8_t*>(surface->baseAddress());
    // Covers the whole allocation, row padding included, so a read that strays past a row's end
    // picks up noise instead of zeros.
    for (size_t i = 0; i < surface->allocSize(); ++i)
        bytes[i] = uint8_t(random());
    return surface;
}

// The 8-bit B, G, R of texel (x, y), read as the texture defines it.
inline void texel(const capture::Surface& s, int x, int y, int rgb[3]) {
    const uint8_t* p =
        static_cast<const uint8_t*>(s.baseAddress()) + size_t(y) * s.bytesPerRow() + size_t(x) * 4;
    if (s.pixelFormat() == capture::KPixelFormatBGRA) {
        rgb[0] = p[0];
        rgb[1] = p[1];
        rgb[2] = p[2];
        return;
    }
    // Copied out rather than read through a cast pointer, which would depend on the alignment of p
    // and break aliasing rules.
    uint32_t w;
    std::memcpy(&w, p, 4);
    // Blue sits in the low ten bits, then green, then red. Values are scaled to 8 bits with
    // rounding, so 512 gives 127.6 and becomes 128.
    for (int c = 0; c < 3; ++c)
        rgb[c] = int(std::lround(double((w >> (10 * c)) & 0x3FF) * 255.0 / 1023.0));
}

// Area taps of content index i, n over a window of N, as the rule reads.
struct Taps {
    int first = 0;
    int count = 0;
    // Parts of 256, in order from texel first; areaTaps makes the used ones add up to exactly 256.
    int weight[16] = {};
};

// Content index i covers source positions i*N/n to (i+1)*N/n, and each texel weighs as much as it
// overlaps that window. For i = 1, N = 10, n = 4 the window is 2.5 to 5: first is 2, the overlaps
// are 0.5, 1 and 1, and the weights are 52, 102 and 102.
inline Taps areaTaps(int i, int N, int n) {
    Taps t;
    const int64_t startNum = int64_t(i) * N, endNum = int64_t(i + 1) * N;
    t.first = int(startNum / n);
    // s and e are the window's ends relative to texel first, in 1/65536 of a texel; in the example
    // 32768 and 196608.
    const int64_t s = ((startNum % n) * 65536) / n;
    int64_t e = ((endNum / n - t.first) * 65536) + ((endNum % n) * 65536) / n;
    // Keeps the window from being empty, as e - s is a divisor below.
    if (e <= s) e = s + 1;
    int64_t taps = ((e - 1) >> 16) + 1;
    // The weight array holds 16 entries. A wider window is cut to its first 16 texels, and e is
    // pulled in below so that the weights are shares of what is left: N = 64 to n = 2 gives 16
    // weights of 16.
    taps = std::min<int64_t>(taps, 16);
    if (t.first + taps > N) taps = N - t.first;
    taps = std::max<int64_t>(taps, 1);
    if (e > taps * 65536) e = taps * 65536;
    t.count = int(taps);
    int sum = 0;
    for (int p = 0; p < t.count; ++p) {
        const int64_t lo = std::max<int64_t>(s, int64_t(p) * 65536),
                      hi = std::min<int64_t>(e, int64_t(p + 1) * 65536);
        t.weight[p] = int(std::max<int64_t>(0, hi - lo) * 256 / (e - s));
        sum += t.weight[p];
    }
    // Each division above drops less than one, so the shortfall is smaller than count and one pass
    // from the front makes it up. In the example 51 + 102 + 102 is 255, and the first weight
    // becomes 52.
    for (int p = 0; p < t.count && sum < 256; ++p, ++sum)
        ++t.weight[p];
    return t;
}

// Two neighbouring texels and the share of high in 1/256; low gets the remaining 256 - weight.
struct Linear {
    int low = 0;
    int high = 0;
    int weight = 0;
};

inline Linear linearTap(int i, int N, int n) {
    const int64_t step = int64_t(N) * 65536 / n;
    // Maps the centre of output pixel i to the source, less half a texel, clamped at the first
    // texel. With N = 2 and n = 4 the step is 32768: i = 0 falls at -16384 and becomes 0, while i
    // = 1 gives 16384, so low is 0 and weight 64.
    const int64_t pos = std::max<int64_t>(0, step / 2 - 32768 + int64_t(i) * step);
    Linear l;
    l.low = int(pos >> 16);
    int64_t frac = pos % 65536;
    // At the last texel there is no right neighbour, so high repeats low and the weight is 0.
    if (l.low >= N - 1) {
        l.low = N - 1;
        frac = 0;
    }
    l.high = l.low + 1 < N ? l.low + 1 : l.low;
    l.weight = int(frac >> 8);
    return l;
}

// The frame "reduce" must write, pixel by pixel; bytes it must not write
// keep `fill`.
inline std::vector<uint8_t> referenceReduce(const capture::Surface& s, const ReduceParams& p,
                                            uint8_t fill = 0xAB) {
    std::vector<uint8_t> out(size_t(p.dstStride) * size_t(p.dstH), fill);
    const bool gray = p.grayscale != 0;
    // Truncates at every call, so the order counts: rows are blended horizontally first, then
    // vertically, and swapping them could change the last bit.
    const auto blend = [](int a, int b, int w) { return (a * (256 - w) + b * w) >> 8; };
    // Each axis's taps, once per content index.
    std::vector<Taps> areaX, areaY;
    std::vector<Linear> linearX, linearY;
    for (int i = 0; i < p.contentW; ++i) {
        areaX.push_back(areaTaps(i, p.srcW, p.contentW));
        linearX.push_back(linearTap(i, p.srcW, p.contentW));
    }
    for (int i = 0; i < p.contentH; ++i) {
        areaY.push_back(areaTaps(i, p.srcH, p.contentH));
        linearY.push_back(linearTap(i, p.srcH, p.contentH));
    }
    for (int y = 0; y < p.dstH; ++y) {
        for (int x = 0; x < p.dstW; ++x) {
            // Pixels outside the content rectangle stay black, yet they are still written, with
            // alpha 255 in colour output.
            int c[3] = {0, 0, 0};
            const int cx = x - p.contentX, cy = y - p.contentY;
            if (cx >= 0 && cy >= 0 && cx < p.contentW && cy < p.contentH) {
                if (p.bilinear) {
                    const Linear& lx = linearX[size_t(cx)];
                    const Linear& ly = linearY[size_t(cy)];
                    int a[3], b[3], d[3], e[3];
                    texel(s, p.srcX + lx.low, p.srcY + ly.low, a);
                    texel(s, p.srcX + lx.high, p.srcY + ly.low, b);
                    texel(s, p.srcX + lx.low, p.srcY + ly.high, d);
                    texel(s, p.srcX + lx.high, p.srcY + ly.high, e);
                    for (int k = 0; k < 3; ++k)
                        c[k] = blend(blend(a[k], b[k], lx.weight), blend(d[k], e[k], lx.weight), ly.weight);
                } else {
                    const Taps& tx = areaX[size_t(cx)];
                    const Taps& ty = areaY[size_t(cy)];
                    int64_t sum[3] = {0, 0, 0};
                    for (int r = 0; r < ty.count; ++r) {
                        int64_t rowSum[3] = {0, 0, 0};
                        for (int q = 0; q < tx.count; ++q) {
                            int px[3];
                            texel(s, p.srcX + tx.first + q, p.srcY + ty.first + r, px);
                            for (int k = 0; k < 3; ++k)
                                rowSum[k] += int64_t(px[k]) * tx.weight[q];
                        }
                        for (int k = 0; k < 3; ++k)
                            sum[k] += rowSum[k] * ty.weight[r];
                    }
                    // Both axes' weights total 256, so the sum carries a factor of 65536 that the
                    // shift removes; nothing is rounded before this point.
                    for (int k = 0; k < 3; ++k)
                        c[k] = int(sum[k] >> 16);
                }
            }
            uint8_t* at = out.data() + size_t(y) * p.dstStride;
            if (gray) {
                // The weights for red, green and blue add up to 256, so white stays 255.
                at[x] = uint8_t((77 * c[2] + 150 * c[1] + 29 * c[0]) >> 8);
            } else {
                at[4 * x] = uint8_t(c[0]);
                at[4 * x + 1] = uint8_t(c[1]);
                at[4 * x + 2] = uint8_t(c[2]);
                at[4 * x + 3] = 255;
            }
        }
    }
    return out;
}

// The changed map "vyTileDiff" must write with 32 lanes per tile.
inline std::vector<uint8_t> referenceTileDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                              const TileDiffParams& p, uint32_t tilesDown) {
    std::vector<uint8_t> marks(size_t(p.tilesX) * tilesDown, 0);
    for (uint32_t ty = 0; ty < tilesDown; ++ty) {
        for (uint32_t tx = 0; tx < p.tilesX; ++tx) {
            bool differs = false;
            // Columns follow the 32 lanes, not p.tile, just as the dispatch above does. With tile
            // 32 and width 40, tile 1 checks columns 32 to 39 and skips its other lanes.
            for (uint32_t lane = 0; lane < 32 && !differs; ++lane) {
                const uint32_t x = tx * p.tile + lane;
                if (x >= p.width) continue;
                for (uint32_t y = ty * p.tile; y < std::min(ty * p.tile + p.tile, p.height) && !differs;
                     ++y) {
                    for (uint32_t k = 0; k < p.bpp; ++k) {
                        // In four-byte pixels the last byte is alpha, and a change there alone
                        // does not mark the tile.
                        if (p.bpp == 4 && k == 3) continue;
                        const size_t at = p.offset + size_t(y) * p.stride + size_t(x) * p.bpp + k;
                        // Strictly greater: with a tolerance of 2, 10 against 12 counts as equal
                        // and 10 against 13 as changed.
                        if (std::abs(int(a[at]) - int(b[at])) > int(p.tolerance)) differs = true;
                    }
                }
            }
            marks[size_t(ty) * p.tilesX + tx] = differs ? 1 : 0;
        }
    }
    return marks;
}

}  // namespace platform::metal::test
