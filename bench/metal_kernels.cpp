// The software compute device's kernels on a 1584 x 1184 frame: "reduce" for
// each fit the capture service uses and "vyTileDiff" with nothing, one tile
// and everything changed, each next to a memcpy / memcmp of the frame's
// bytes. Bytes/s count the frame written (reduce) or compared (vyTileDiff).
#include "platform/capture/Surface.h"
#include "platform/metal/Kernels.h"
#include "platform/metal/Metal.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace platform;
using namespace platform::metal;

// At 4 bytes per pixel the frame is 7,501,824 bytes. The width is 49.5 tiles of 32 pixels and the
// height exactly 37, so the tile comparison also meets a half-width column.
constexpr int KW = 1584;
constexpr int KH = 1184;

// The bodies are empty; the function names are what Rig looks up to build its two pipelines, so
// they must match the strings used there.
const char* KSource =
    "kernel void reduce(texture2d<float> s) {}\nkernel void vyTileDiff(device uchar* c) {}\n";

// Members are initialised in declaration order, so device must stay above queue, whose initialiser
// calls it.
struct Rig {
    Ref<Device> device = createSystemDefaultDevice();
    Ref<CommandQueue> queue = device->newCommandQueue();
    Ref<ComputePipelineState> reduce;
    Ref<ComputePipelineState> tileDiff;
    Rig() {
        Error error;
        Ref<Library> library = device->newLibraryWithSource(KSource, &error);
        reduce = device->newComputePipelineStateWithFunction(library->newFunctionWithName("reduce"), &error);
        tileDiff =
            device->newComputePipelineStateWithFunction(library->newFunctionWithName("vyTileDiff"), &error);
    }
};

// Built on the first call and shared by the kernel benchmarks. They fetch it before their timed
// loops, so building the device and pipelines is not in the figures.
Rig& rig() {
    static Rig instance;
    return instance;
}

// The fixed seed gives the same pixels on each run. The fill covers the whole allocation,
// including any padding at the row ends.
capture::SurfaceRef noise(int w, int h, uint32_t format) {
    capture::SurfaceRef s = capture::Surface::create(w, h, format);
    std::mt19937 random(1);
    auto* bytes = static_cast<uint32_t*>(s->baseAddress());
    for (size_t i = 0; i < s->allocSize() / 4; ++i)
        bytes[i] = random();
    return s;
}

// Times one complete submission per iteration: wrap the surface in a texture, encode, commit and
// wait. The surface and output buffer are made once outside the loop, while creating the texture
// and command buffer is part of the time.
void reduceFrame(benchmark::State& state, int sw, int sh, ReduceParams p, uint32_t format) {
    Rig& r = rig();
    capture::SurfaceRef surface = noise(sw, sh, format);
    // Sized from the output, not the source: 6336 x 1184 bytes in colour, 1584 x 1184 in gray.
    // Bytes/s therefore stays comparable between sources of different sizes.
    const size_t length = size_t(p.dstStride) * size_t(p.dstH);
    Ref<Buffer> output = r.device->newBufferWithLength(length);
    const PixelFormat pf =
        format == capture::KPixelFormatL10R ? PixelFormat::BGR10A2Unorm : PixelFormat::BGRA8Unorm;
    for (auto _ : state) {
        Ref<Texture> texture = r.device->newTextureWithDescriptor(
            TextureDescriptor::texture2D(pf, uint64_t(sw), uint64_t(sh), false), surface.get(), 0);
        Ref<CommandBuffer> commands = r.queue->commandBuffer();
        Ref<ComputeCommandEncoder> encoder = commands->computeCommandEncoder();
        encoder->setComputePipelineState(r.reduce);
        // Textures and buffers are numbered separately, so texture 0 and buffer 0 do not collide;
        // the parameters go in buffer slot 1.
        encoder->setTexture(texture, 0);
        encoder->setBuffer(output, 0, 0);
        encoder->setBytes(&p, sizeof(p), 1);
        // One thread per output pixel in groups of 32 x 32. The width is not a multiple of 32, so
        // the last column of groups is only 16 wide.
        encoder->dispatchThreads({uint64_t(p.dstW), uint64_t(p.dstH), 1}, {32, 32, 1});
        encoder->endEncoding();
        commands->commit();
        // Without this wait the loop would time only the submission, and iterations could overlap
        // on the same output buffer.
        commands->waitUntilCompleted();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}

// Fills ReduceParams by position, so the order must follow that struct. The source starts at 0,0;
// cx, cy, cw and ch place the picture within the fixed KW x KH output. The last value is the
// output row length: 1584 bytes in gray, 6336 in colour.
ReduceParams whole(int sw, int sh, int cx, int cy, int cw, int ch, bool gray, bool bilinear = false) {
    return {0,
            0,
            sw,
            sh,
            cx,
            cy,
            cw,
            ch,
            KW,
            KH,
            gray ? 1u : 0u,
            bilinear ? 1u : 0u,
            uint32_t(KW * (gray ? 1 : 4))};
}

void ReduceSameSizeBGRA(benchmark::State& s) {
    reduceFrame(s, KW, KH, whole(KW, KH, 0, 0, KW, KH, false), capture::KPixelFormatBGRA);
}
// Gray writes one byte per pixel, so an iteration counts a quarter of the bytes of the colour
// case; compare the times, not only the bytes/s.
void ReduceSameSizeGray8(benchmark::State& s) {
    reduceFrame(s, KW, KH, whole(KW, KH, 0, 0, KW, KH, true), capture::KPixelFormatBGRA);
}
void ReduceSameSize10Bit(benchmark::State& s) {
    reduceFrame(s, KW, KH, whole(KW, KH, 0, 0, KW, KH, false), capture::KPixelFormatL10R);
}
void ReduceCrop1600x1200(benchmark::State& s) {
    ReduceParams p = whole(KW, KH, 0, 0, KW, KH, false);
    // Centres the crop: 8 + 1584 + 8 = 1600 across and 8 + 1184 + 8 = 1200 down.
    p.srcX = 8, p.srcY = 8;
    reduceFrame(s, 1600, 1200, p, capture::KPixelFormatBGRA);
}
// The source is exactly twice the output each way, so each output pixel corresponds to 2 x 2
// source pixels.
void ReduceArea3168x2368(benchmark::State& s) {
    reduceFrame(s, 3168, 2368, whole(3168, 2368, 0, 0, KW, KH, false), capture::KPixelFormatBGRA);
}
void ReduceScale1920x1080(benchmark::State& s) {
    // Keeps the source's shape: 1080 x 1584 / 1920 = 891 rows, with 146 rows above and 147 below
    // to fill 1184.
    reduceFrame(s, 1920, 1080, whole(1920, 1080, 0, 146, KW, 891, false), capture::KPixelFormatBGRA);
}
// The enlarging case: 592 rows double to 1184, and 800 columns stretch by 1.98 to 1584.
void ReduceBilinear800x592(benchmark::State& s) {
    reduceFrame(s, 800, 592, whole(800, 592, 0, 0, KW, KH, false, true), capture::KPixelFormatBGRA);
}

void MemcpyFrame(benchmark::State& state) {
    std::vector<uint8_t> a(size_t(KW) * KH * 4, 1), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        // Keeps the compiler from dropping a copy whose result is not otherwise used.
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}

// changedTiles: 0 nothing, 1 one tile, 2 every tile.
void tileDiffFrame(benchmark::State& state, int changedTiles) {
    Rig& r = rig();
    const size_t stride = size_t(KW) * 4, length = stride * KH;
    Ref<Buffer> current = r.device->newBufferWithLength(length);
    Ref<Buffer> baseline = r.device->newBufferWithLength(length);
    auto* cur = static_cast<uint8_t*>(current->contents());
    std::mt19937 random(2);
    for (size_t i = 0; i < length; ++i)
        cur[i] = uint8_t(random());
    // Makes both frames identical first, so the bits flipped below are the only differences.
    std::memcpy(baseline->contents(), cur, length);
    auto* base = static_cast<uint8_t*>(baseline->contents());
    // Flips one bit at row 600, pixel 800, which lies in tile column 25, row 18, counting from
    // zero.
    if (changedTiles == 1) base[stride * 600 + 800 * 4] ^= 1;
    if (changedTiles == 2) {
        // Flips one bit in each tile's last row at its pixel 15. The right-hand tiles are only 16
        // pixels wide, so 15 is the last offset that stays inside them: 1568 + 15 = 1583. The
        // bottom tiles start at row 1152 and end at 1183, still within the frame.
        for (int y = 0; y < KH; y += 32)
            for (int x = 0; x < KW; x += 32)
                base[stride * size_t(y + 31 < KH ? y + 31 : y) + size_t(x) * 4 + 4 * 15] ^= 1;
    }
    // Rounding up keeps the half-width column: (1584 + 31) / 32 = 50 tiles across, and 37 down by
    // the same sum below.
    const TileDiffParams p{KW, KH, 32, (KW + 31) / 32, uint32_t(stride), 4, 0, 0};
    const uint64_t tilesDown = (KH + 31) / 32;
    // One byte per tile, 50 x 37 = 1850 in all.
    Ref<Buffer> marks = r.device->newBufferWithLength(size_t(p.tilesX) * tilesDown);
    for (auto _ : state) {
        Ref<CommandBuffer> commands = r.queue->commandBuffer();
        Ref<ComputeCommandEncoder> encoder = commands->computeCommandEncoder();
        encoder->setComputePipelineState(r.tileDiff);
        encoder->setBuffer(current, 0, 0);
        encoder->setBuffer(baseline, 0, 1);
        encoder->setBuffer(marks, 0, 2);
        encoder->setBytes(&p, sizeof(p), 3);
        // One threadgroup per tile, each a row of 32 threads.
        encoder->dispatchThreadgroups({p.tilesX, tilesDown, 1}, {32, 1, 1});
        encoder->endEncoding();
        commands->commit();
        commands->waitUntilCompleted();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}

void TileDiffNothingChanged(benchmark::State& s) {
    tileDiffFrame(s, 0);
}
void TileDiffOneTile(benchmark::State& s) {
    tileDiffFrame(s, 1);
}
void TileDiffAllTiles(benchmark::State& s) {
    tileDiffFrame(s, 2);
}

// The buffers are equal, so memcmp cannot stop early and has to compare the whole frame, like the
// case with nothing changed.
void MemcmpFrame(benchmark::State& state) {
    std::vector<uint8_t> a(size_t(KW) * KH * 4, 1), b(a);
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}

// Real time is used because the benchmark thread's CPU time would leave out work done on other
// threads while it waits. The memcpy and memcmp rows use it too, so the figures compare directly.
BENCHMARK(MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReduceSameSizeBGRA)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReduceSameSizeGray8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReduceSameSize10Bit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReduceCrop1600x1200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReduceArea3168x2368)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReduceScale1920x1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReduceBilinear800x592)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MemcmpFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TileDiffNothingChanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TileDiffOneTile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TileDiffAllTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
