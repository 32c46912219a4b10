/*
 * Fits a captured surface into the frame size with a compute kernel and keeps a second buffer that
 * follows what was published. init builds the pipeline once; after that, reduce hands the surface
 * and a parameter block to the kernel, waits, and records the size of the result. promote relies
 * on that record, so it belongs after a successful reduce and before the next one overwrites the
 * output. A failed reduce leaves the record at zero, which turns promote into a no-op.
 */
#include "capture-service/MetalReducer.h"

#include "capture-service/FrameFit.h"
#include "capture-service/ServiceLog.h"
#include "capture-service/Tiles.h"
#include "platform/capture/Surface.h"
#include "platform/metal/Kernels.h"

#include <algorithm>
#include <cstring>

namespace Tavro {
namespace {

namespace mtl = platform::metal;

// Only the size is checked here. The block reaches the kernel as raw bytes, so the order and types
// of the thirteen 4-byte fields must also match ReduceParams in the kernel text; swapping two of
// them would still compile.
static_assert(sizeof(FitParams) == sizeof(mtl::ReduceParams), "the fit is the kernel's parameter block");

// The kernel "reduce", compiled at run time: the fit of FrameFit.h in the same
// integer arithmetic, one thread per frame pixel.
constexpr const char* KReduceSource = R"METAL(
#include <metal_stdlib>
using namespace metal;

struct ReduceParams {
    int srcX, srcY, srcW, srcH;
    int contentX, contentY, contentW, contentH;
    int dstW, dstH;
    uint grayscale, bilinear, dstStride;
};

struct AreaTaps {
    int first;
    int count;
    uint weight[16];
};

static AreaTaps areaTaps(int i, int N, int n) {
    AreaTaps t;
    int startNum = i * N;
    int endNum = (i + 1) * N;
    int first = startNum / n;
    int s = ((startNum % n) * 65536) / n;
    int e = ((endNum / n - first) * 65536) + ((endNum % n) * 65536) / n;
    if (e <= s) e = s + 1;
    int taps = min(((e - 1) >> 16) + 1, 16);
    if (first + taps > N) taps = N - first;
    taps = max(taps, 1);
    e = min(e, taps * 65536);
    uint sum = 0;
    for (int p = 0; p < taps; ++p) {
        int lo = max(s, p * 65536);
        int hi = min(e, (p + 1) * 65536);
        uint overlap = hi > lo ? uint(hi - lo) : 0u;
        t.weight[p] = (overlap * 256u) / uint(e - s);
        sum += t.weight[p];
    }
    for (int p = 0; p < taps && sum < 256u; ++p, ++sum) t.weight[p] += 1u;
    t.first = first;
    t.count = taps;
    return t;
}

static uint3 texel(texture2d<float, access::read> src, int x, int y) {
    float4 c = src.read(uint2(uint(x), uint(y)));
    return uint3(uint(floor(c.b * 255.0 + 0.5)), uint(floor(c.g * 255.0 + 0.5)), uint(floor(c.r * 255.0 + 0.5)));
}

static void lin(int i, int N, int n, thread int& low, thread int& high, thread uint& w) {
    int step = (N * 65536) / n;
    int pos = max(0, step / 2 - 32768 + i * step);
    low = pos >> 16;
    int frac = pos & 0xFFFF;
    if (low >= N - 1) { low = N - 1; frac = 0; }
    high = low + 1 < N ? low + 1 : low;
    w = uint(frac >> 8);
}

static uint3 blend(uint3 a, uint3 b, uint w) { return (a * (256u - w) + b * w) >> 8; }

kernel void reduce(texture2d<float, access::read> src [[texture(0)]],
                   device uchar* dst [[buffer(0)]],
                   constant ReduceParams& p [[buffer(1)]],
                   uint2 gid [[thread_position_in_grid]]) {
    int x = int(gid.x), y = int(gid.y);
    if (x >= p.dstW || y >= p.dstH) return;
    int cx = x - p.contentX, cy = y - p.contentY;
    uint3 bgr = uint3(0u);
    if (cx >= 0 && cy >= 0 && cx < p.contentW && cy < p.contentH) {
        if (p.bilinear != 0u) {
            int lx, hx, ly, hy;
            uint wx, wy;
            lin(cx, p.srcW, p.contentW, lx, hx, wx);
            lin(cy, p.srcH, p.contentH, ly, hy, wy);
            uint3 top = blend(texel(src, p.srcX + lx, p.srcY + ly), texel(src, p.srcX + hx, p.srcY + ly), wx);
            uint3 bottom = blend(texel(src, p.srcX + lx, p.srcY + hy), texel(src, p.srcX + hx, p.srcY + hy), wx);
            bgr = blend(top, bottom, wy);
        } else {
            AreaTaps tx = areaTaps(cx, p.srcW, p.contentW);
            AreaTaps ty = areaTaps(cy, p.srcH, p.contentH);
            uint3 sum = uint3(0u);
            for (int r = 0; r < ty.count; ++r) {
                uint3 row = uint3(0u);
                for (int c = 0; c < tx.count; ++c)
                    row += texel(src, p.srcX + tx.first + c, p.srcY + ty.first + r) * tx.weight[c];
                sum += row * ty.weight[r];
            }
            bgr = sum >> 16;
        }
    }
    if (p.grayscale != 0u) {
        dst[uint(y) * p.dstStride + uint(x)] = uchar((77u * bgr.z + 150u * bgr.y + 29u * bgr.x) >> 8);
    } else {
        uint o = uint(y) * p.dstStride + uint(x) * 4u;
        dst[o] = uchar(bgr.x);
        dst[o + 1] = uchar(bgr.y);
        dst[o + 2] = uchar(bgr.z);
        dst[o + 3] = 255;
    }
}
)METAL";

}  // namespace

// A null error and an empty description give the same word, so callers can append the result
// without checking.
std::string describeMetalError(const mtl::Error* error) {
    return (!error || error->localizedDescription().empty()) ? std::string("unknown")
                                                             : error->localizedDescription();
}

// Besides dropping the objects, this clears the sizes and flags that describe them, so promote
// copies nothing and validBaseline returns null until new work succeeds.
void MetalReducer::releaseAll() {
    mKernel.release();
    mOutput = nullptr;
    mBaseline = nullptr;
    mCapacity = 0;
    mOutputBytes = 0;
    mOutputStride = 0;
    mOutputBpp = 0;
    mBaselineValid = false;
    mReady = false;
}

void MetalReducer::init() {
    releaseAll();
    mKernel.device = mtl::createSystemDefaultDevice();
    if (!mKernel.device) {
        ServiceLog::out("no Metal device: reducing on the CPU");
        return;
    }
    mKernel.queue = mKernel.device->newCommandQueue();
    if (!mKernel.queue) {
        ServiceLog::err("Metal command queue failed; reducing on the CPU");
        releaseAll();
        return;
    }
    mtl::Error error;
    const mtl::Ref<mtl::Library> library = mKernel.device->newLibraryWithSource(KReduceSource, &error);
    if (!library) {
        ServiceLog::err("Metal reduction shader did not compile: " + describeMetalError(&error));
        releaseAll();
        return;
    }
    // The name must match the kernel function in the source string; it is looked up at run time,
    // so a mismatch shows only as this failure.
    const mtl::Ref<mtl::Function> function = library->newFunctionWithName("reduce");
    if (!function) {
        ServiceLog::err("Metal reduction entry point missing");
        releaseAll();
        return;
    }
    // Cleared so that text left by the library step is not printed as the reason for a pipeline
    // failure.
    error = mtl::Error{};
    mKernel.pipeline = mKernel.device->newComputePipelineStateWithFunction(function, &error);
    if (!mKernel.pipeline) {
        ServiceLog::err("Metal reduction pipeline failed: " + describeMetalError(&error));
        releaseAll();
        return;
    }
    // One parameter buffer serves every frame. reduce waits for the GPU before returning, so the
    // next frame's parameters never overwrite a block still being read.
    mKernel.params = mKernel.device->newBufferWithLength(sizeof(FitParams));
    if (!mKernel.params) {
        ServiceLog::err("Metal reduction params buffer failed");
        releaseAll();
        return;
    }
    // Set only once every step has succeeded; reduce refuses to run before that.
    mReady = true;
    ServiceLog::out("Metal reduction ready");
}

bool MetalReducer::reduce(platform::capture::Surface* surface, int32_t sw, int32_t sh, int32_t width,
                          int32_t height, uint64_t stride, bool gray) {
    // Cleared before any check, so each early return below leaves no stale size behind.
    mOutputBytes = 0;
    const uint64_t bpp = gray ? 1 : 4;
    // The width is widened to 64 bits before the product. A BGRA row of 1584 pixels needs a stride
    // of at least 6336 bytes, a Gray8 row 1584.
    if (!surface || !mReady || width <= 0 || height <= 0 || sw <= 0 || sh <= 0 ||
        stride < uint64_t(width) * bpp)
        return false;

    // Both formats read as values from 0 to 1, so the kernel needs no separate 10-bit path: a
    // channel of 512 out of 1023 is scaled by 255 and rounded to 128.
    const mtl::PixelFormat format = surface->pixelFormat() == platform::capture::KPixelFormatL10R
                                        ? mtl::PixelFormat::BGR10A2Unorm
                                        : mtl::PixelFormat::BGRA8Unorm;
    mtl::TextureDescriptor desc = mtl::TextureDescriptor::texture2D(format, uint64_t(surface->width()),
                                                                    uint64_t(surface->height()), false);
    desc.usage = mtl::KTextureUsageShaderRead;
    desc.storageMode = mtl::StorageMode::Shared;
    const mtl::Ref<mtl::Texture> texture = mKernel.device->newTextureWithDescriptor(desc, surface, 0);
    if (!texture) return false;

    const uint64_t len = stride * uint64_t(height);
    // The buffers only grow, and always as a pair, so an offset in one is valid in the other. A
    // 1184-row BGRA frame at stride 6336 takes 7,501,824 bytes, and a later Gray8 frame at stride
    // 1584 reuses them. A new baseline holds no published frame, so it is invalid until promote
    // runs.
    if (!mOutput || !mBaseline || mCapacity < len) {
        mOutput = mKernel.device->newBufferWithLength(size_t(len));
        mBaseline = mKernel.device->newBufferWithLength(size_t(len));
        mBaselineValid = false;
        if (!mOutput || !mBaseline) {
            // If either allocation fails both are dropped, so the next call tries again from
            // nothing.
            mOutput = nullptr;
            mBaseline = nullptr;
            mCapacity = 0;
            return false;
        }
        mCapacity = len;
    }

    FitParams params;
    // The kernel paints pixels outside the content rectangle black. Without the bilinear flag it
    // averages source pixels with weights that sum to 256: shrinking 3 pixels to 2, the first
    // output pixel gets weights 170 and 85, and the missing 1 goes to the first, giving 171 and
    // 85.
    chooseFit(sw, sh, width, height, gray, uint32_t(stride), &params);
    std::memcpy(mKernel.params->contents(), &params, sizeof(params));

    const mtl::Ref<mtl::CommandBuffer> commands = mKernel.queue->commandBuffer();
    if (!commands) return false;
    const mtl::Ref<mtl::ComputeCommandEncoder> encoder = commands->computeCommandEncoder();
    if (!encoder) return false;
    encoder->setComputePipelineState(mKernel.pipeline);
    // The texture and buffer indices here must agree with the kernel's texture(0), buffer(0) and
    // buffer(1).
    encoder->setTexture(texture, 0);
    encoder->setBuffer(mOutput, 0, 0);
    encoder->setBuffer(mKernel.params, 0, 1);
    // The group is as wide as the pipeline's execution width and as tall as its thread limit
    // allows: 32 and 1024 give 32 x 32. Holding the width to at least 1 also keeps the next
    // division from dividing by zero.
    const uint64_t w = std::max<uint64_t>(1, mKernel.pipeline->threadExecutionWidth());
    const uint64_t h = std::max<uint64_t>(1, mKernel.pipeline->maxTotalThreadsPerThreadgroup() / w);
    encoder->dispatchThreads(mtl::Size{uint64_t(width), uint64_t(height), 1}, mtl::Size{w, h, 1});
    encoder->endEncoding();
    commands->commit();
    // Blocks the calling queue until the kernel is done, so the CPU can read the output as soon as
    // this returns.
    commands->waitUntilCompleted();
    if (commands->status() != mtl::CommandBufferStatus::Completed) return false;
    // Recorded only after completion, so a nonzero size means the output holds a whole frame.
    mOutputBytes = len;
    mOutputStride = stride;
    mOutputBpp = bpp;
    return true;
}

void MetalReducer::promote(const uint8_t* changed, int32_t tilesX, int32_t tilesY) {
    if (mOutputBytes == 0 || !mOutput || !mBaseline) return;
    auto* base = static_cast<uint8_t*>(mBaseline->contents());
    const auto* out = static_cast<const uint8_t*>(mOutput->contents());
    // A map is right only when the baseline already matches the output in every tile left
    // unmarked, since those tiles are not compared here. After an invalidation the caller must
    // pass no map.
    if (changed && tilesX > 0 && tilesY > 0 && mOutputStride > 0) {
        // Dividing the bytes by the stride gives back the frame height: 7,501,824 / 6336 = 1184.
        const int32_t rows = int32_t(mOutputBytes / mOutputStride);
        foldTiles(base, out, mOutputStride, rows, int32_t(mOutputBpp), changed, tilesX, tilesY);
    } else {
        std::memcpy(base, out, size_t(mOutputBytes));
    }
    mBaselineValid = true;
}

}  // namespace Tavro
