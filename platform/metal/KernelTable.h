#pragma once
// How the device hands a dispatch to a built-in kernel (Kernels.h says what
// each kernel computes).
//
// Threads: kernels run on the device's thread, one dispatch at a time, and
// spread their work over Workers; their scratch memory is theirs alone.

#include "platform/metal/Metal.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::metal {

// Argument table indices a dispatch may use (buffers and textures each).
constexpr size_t KMaxBindings = 8;

struct TextureArg {
    const uint8_t* base = nullptr;  // first row of the surface
    size_t bytesPerRow = 0;
    int64_t width = 0;
    int64_t height = 0;
    PixelFormat format = PixelFormat::Invalid;
};

struct BufferArg {
    uint8_t* data = nullptr;  // at the bound offset
    size_t length = 0;        // bytes from data to the buffer's end
};

struct DispatchArgs {
    TextureArg textures[KMaxBindings];
    BufferArg buffers[KMaxBindings];
    Size threads;                // the whole grid, in threads
    Size threadsPerThreadgroup;  // threadgroup shape
    Size threadgroups;           // groups in the grid (rounded up for dispatchThreads)
};

struct KernelInfo {
    const char* name;
    // Runs the dispatch; false with *error set when its arguments do not
    // allow it (the command buffer then fails).
    bool (*run)(const DispatchArgs& args, std::string* error);
};

// The built-in kernel of that name, or null.
const KernelInfo* findKernel(std::string_view name);

bool runReduce(const DispatchArgs& args, std::string* error);
bool runTileDiff(const DispatchArgs& args, std::string* error);

}  // namespace platform::metal
