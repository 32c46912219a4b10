#pragma once
// The frame fit on the GPU: wraps a captured surface (8-bit BGRA or 10-bit)
// as a texture, runs the kernel "reduce" with the fit's parameters and leaves
// the BGRA32 or Gray8 frame in a CPU-visible buffer, `output`. A second
// buffer of the same size, `baseline`, holds the tiles last published, for
// the damage watch's GPU comparison; promote() keeps it up to date.
//
// Set-up runs once (init); a failure prints its line and leaves the reducer
// not ready for good, and the frame writer then reduces on the CPU.
//
// Threads: the capture source's queue, inside FrameWriter::write; reduce()
// waits for the GPU, so the buffers are complete when it returns.

#include "platform/metal/Metal.h"

#include <cstdint>
#include <string>

namespace platform::capture {
class Surface;
}

namespace Tavro {

// What one compute kernel runs with: the device, a command queue, the
// kernel's pipeline and its parameter buffer. Empty until set up.
struct MetalKernel {
    platform::metal::Ref<platform::metal::Device> device;
    platform::metal::Ref<platform::metal::CommandQueue> queue;
    platform::metal::Ref<platform::metal::ComputePipelineState> pipeline;
    platform::metal::Ref<platform::metal::Buffer> params;

    void release() { *this = MetalKernel{}; }
};

class MetalReducer {
public:
    // Sets up device, queue, the "reduce" pipeline and the 52-byte parameter
    // buffer, printing one line for the outcome. Releases anything held
    // first.
    void init();
    bool ready() const { return mReady; }

    // Fits the sw x sh source surface into a width x height frame with rows
    // of stride bytes (Gray8 or BGRA32) in `output`. False, with nothing on
    // the GPU, when there is no surface, the reducer is not ready, a size is
    // not positive or stride is below the row's bytes; false also when a
    // buffer cannot be made or the command buffer does not complete.
    bool reduce(platform::capture::Surface* surface, int32_t sw, int32_t sh, int32_t width, int32_t height,
                uint64_t stride, bool gray);

    // Copies the published frame's changed 32 x 32 tiles (map: one byte per
    // tile, row by row, tilesX x tilesY) from output to baseline, or all of
    // output without a map; then the baseline is valid.
    void promote(const uint8_t* changed, int32_t tilesX, int32_t tilesY);

    platform::metal::Buffer* output() const { return mOutput.get(); }
    // The baseline buffer while it holds the last published frame, else null.
    platform::metal::Buffer* validBaseline() const { return mBaselineValid ? mBaseline.get() : nullptr; }
    void invalidateBaseline() { mBaselineValid = false; }
    uint64_t outputBytes() const { return mOutputBytes; }
    uint64_t capacity() const { return mCapacity; }

private:
    void releaseAll();

    MetalKernel mKernel;
    platform::metal::Ref<platform::metal::Buffer> mOutput;
    platform::metal::Ref<platform::metal::Buffer> mBaseline;
    uint64_t mCapacity = 0;     // bytes of output and baseline each
    uint64_t mOutputBytes = 0;  // stride x height of the last successful reduction; 0 when none
    uint64_t mOutputStride = 0;
    uint64_t mOutputBpp = 0;
    bool mBaselineValid = false;
    bool mReady = false;
};

// A compute error's description for a log line, or "unknown" when there is
// no error or it has no description.
std::string describeMetalError(const platform::metal::Error* error);

}  // namespace Tavro
