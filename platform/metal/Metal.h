#pragma once
// The compute device the capture service reduces and compares frames on (the
// system's Metal, as the capture service calls it), done in software: the
// "GPU" is this process's processor, its memory is shared with the CPU, and
// the kernels are built into this library.
//
// The calling sequence is the system's:
//   device = createSystemDefaultDevice()            (empty: no device)
//   queue = device->newCommandQueue()
//   library = device->newLibraryWithSource(text, &error)
//   function = library->newFunctionWithName("reduce")
//   pipeline = device->newComputePipelineStateWithFunction(function, &error)
//   buffer = device->newBufferWithLength(n)          (shared storage)
//   texture = device->newTextureWithDescriptor(descriptor, surface, 0)
//   commands = queue->commandBuffer(); encoder = commands->computeCommandEncoder()
//   encoder->setComputePipelineState / setTexture / setBuffer / setBytes
//   encoder->dispatchThreads or dispatchThreadgroups; encoder->endEncoding()
//   commands->commit(); commands->waitUntilCompleted(); commands->status()
//
// Compiling a library reads the kernel declarations ("kernel void name(") of
// the source text and binds each to the built-in kernel of that name; a
// declared kernel without a built-in one fails the compile. Built in are
// "reduce" and "vyTileDiff" (Kernels.h gives their arguments and arithmetic).
//
// Any step can be made to fail (MetalSim.h): then the creating call answers
// an empty Ref (with *error filled where the call takes one), and a failed
// execution ends the command buffer with CommandBufferStatus::Error.
//
// Threads: every call may be made from any thread. Committed command buffers
// run in commit order on the device's own thread, which spreads each
// dispatch over worker threads; completion handlers run on the device's
// thread. Objects must not be changed by two threads at once (an encoder,
// a command buffer before commit), as with the system's.

#include "platform/metal/Object.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::capture {
class Surface;
}

namespace platform::metal {

// A failure of a creating call or of a command buffer.
struct Error {
    std::string domain;  // "MTLLibraryErrorDomain", "MTLCommandBufferErrorDomain", ...
    int code = 0;
    std::string description;
    const std::string& localizedDescription() const { return description; }
};

enum class PixelFormat {
    Invalid,
    BGRA8Unorm,    // bytes B, G, R, A
    BGR10A2Unorm,  // 32-bit words: blue bits 0-9, green 10-19, red 20-29, alpha 30-31
};

enum class StorageMode { Shared, Managed, Private };

// Buffer options; the default (0) is shared storage, the only kind there is.
using ResourceOptions = uint32_t;
constexpr ResourceOptions KResourceStorageModeShared = 0;

// Texture usage bits.
constexpr uint32_t KTextureUsageShaderRead = 0x1;
constexpr uint32_t KTextureUsageShaderWrite = 0x2;

// Grid, threadgroup and count sizes.
struct Size {
    uint64_t width = 1;
    uint64_t height = 1;
    uint64_t depth = 1;
};

struct TextureDescriptor {
    PixelFormat pixelFormat = PixelFormat::BGRA8Unorm;
    uint64_t width = 1;
    uint64_t height = 1;
    uint64_t mipmapLevelCount = 1;
    uint32_t usage = KTextureUsageShaderRead;
    StorageMode storageMode = StorageMode::Shared;

    static TextureDescriptor texture2D(PixelFormat format, uint64_t width, uint64_t height, bool mipmapped);
};

enum class CommandBufferStatus { NotEnqueued, Enqueued, Committed, Scheduled, Completed, Error };

class Device;
class Buffer;
class Texture;
class Library;
class Function;
class ComputePipelineState;
class CommandQueue;
class CommandBuffer;
class ComputeCommandEncoder;
struct DeviceCore;
struct KernelInfo;

// The system's default device: one object for the process's life (every call
// answers the same one), or empty when the simulated system has none.
Ref<Device> createSystemDefaultDevice();

class Device final : public Object {
public:
    const std::string& name() const;
    // Largest buffer length, in bytes.
    size_t maxBufferLength() const;

    Ref<CommandQueue> newCommandQueue();
    // Compiles source text with default options. On failure *error (when
    // given) says why.
    Ref<Library> newLibraryWithSource(const std::string& source, Error* error);
    Ref<ComputePipelineState> newComputePipelineStateWithFunction(const Ref<Function>& function,
                                                                  Error* error);
    // A zero-filled buffer of length bytes; empty for length 0 or above
    // maxBufferLength().
    Ref<Buffer> newBufferWithLength(size_t length, ResourceOptions options = KResourceStorageModeShared);
    // A texture over plane 0 of surface, reading its memory in place (the
    // texture keeps a reference to the surface). Empty when the descriptor
    // is not a plain one-level shared 2D texture of a known format, exceeds
    // the surface, or plane is not 0.
    Ref<Texture> newTextureWithDescriptor(const TextureDescriptor& descriptor, capture::Surface* surface,
                                          size_t plane);

    DeviceCore& core() { return *mCore; }

private:
    friend Ref<Device> createSystemDefaultDevice();
    Device();
    ~Device() override;
    DeviceCore* mCore;
};

class Buffer final : public Object {
public:
    // The buffer's bytes, 64-byte aligned, readable and writable by the CPU.
    void* contents() const { return mBytes; }
    size_t length() const { return mLength; }
    Device* device() const { return mDevice.get(); }

private:
    friend class Device;
    Buffer(Ref<Device> device, uint8_t* bytes, size_t length);
    ~Buffer() override;
    Ref<Device> mDevice;
    uint8_t* mBytes;
    size_t mLength;
};

class Texture final : public Object {
public:
    PixelFormat pixelFormat() const { return mFormat; }
    uint64_t width() const { return mWidth; }
    uint64_t height() const { return mHeight; }
    capture::Surface* iosurface() const { return mSurface; }
    size_t iosurfacePlane() const { return 0; }
    Device* device() const { return mDevice.get(); }

private:
    friend class Device;
    friend struct DeviceCore;
    Texture() = default;
    ~Texture() override;
    void lastReleased() override;  // back to the device's pool
    Ref<Device> mDevice;
    PixelFormat mFormat = PixelFormat::Invalid;
    uint64_t mWidth = 0;
    uint64_t mHeight = 0;
    capture::Surface* mSurface = nullptr;  // one reference held while in use
};

class Function final : public Object {
public:
    const std::string& name() const { return mName; }

private:
    friend class Library;
    friend class Device;
    Function(Ref<Device> device, std::string name, const KernelInfo* kernel);
    Ref<Device> mDevice;
    std::string mName;
    const KernelInfo* mKernel;
};

class Library final : public Object {
public:
    // The kernel declared under name, or empty.
    Ref<Function> newFunctionWithName(const std::string& name);
    const std::vector<std::string>& functionNames() const { return mNames; }
    Device* device() const { return mDevice.get(); }

private:
    friend class Device;
    Library(Ref<Device> device, std::vector<std::string> names);
    Ref<Device> mDevice;
    std::vector<std::string> mNames;
};

class ComputePipelineState final : public Object {
public:
    // Threads the device runs in lock step (32).
    uint64_t threadExecutionWidth() const;
    // Most threads one threadgroup may have (1024).
    uint64_t maxTotalThreadsPerThreadgroup() const;
    Device* device() const { return mDevice.get(); }
    const KernelInfo& kernel() const { return *mKernel; }

private:
    friend class Device;
    ComputePipelineState(Ref<Device> device, const KernelInfo* kernel);
    Ref<Device> mDevice;
    const KernelInfo* mKernel;
};

class CommandQueue final : public Object {
public:
    // A new command buffer of this queue (made from a pool: no allocation
    // once the pool is warm).
    Ref<CommandBuffer> commandBuffer();
    Device* device() const { return mDevice.get(); }

private:
    friend class Device;
    explicit CommandQueue(Ref<Device> device);
    Ref<Device> mDevice;
};

class CommandBuffer final : public Object {
public:
    // The encoder for the next compute pass; empty after commit or while
    // another encoder is open.
    Ref<ComputeCommandEncoder> computeCommandEncoder();
    // Hands the encoded work to the device; it runs after every command
    // buffer committed before it. Only once.
    void commit();
    // Returns once the status is Completed or Error; at once when the buffer
    // was never committed.
    void waitUntilCompleted();
    // Called once on the device's thread when the buffer completes or fails;
    // add before commit.
    void addCompletedHandler(std::function<void(CommandBuffer&)> handler);
    CommandBufferStatus status() const;
    // The failure when status() is Error, else null.
    const Error* error() const;

    struct Core;
    Core& core() { return *mCore; }

private:
    friend class CommandQueue;
    friend struct DeviceCore;
    explicit CommandBuffer(Ref<Device> device);
    ~CommandBuffer() override;
    void lastReleased() override;
    Ref<Device> mDevice;
    Core* mCore;
};

class ComputeCommandEncoder final : public Object {
public:
    void setComputePipelineState(const Ref<ComputePipelineState>& pipeline);
    void setTexture(const Ref<Texture>& texture, size_t index);
    void setBuffer(const Ref<Buffer>& buffer, size_t offset, size_t index);
    // Copies length bytes (at most 4096) as the argument at index.
    void setBytes(const void* bytes, size_t length, size_t index);
    // threads x threadsPerThreadgroup: the grid need not be a whole number of
    // threadgroups.
    void dispatchThreads(Size threads, Size threadsPerThreadgroup);
    // groups of threadsPerThreadgroup each.
    void dispatchThreadgroups(Size threadgroups, Size threadsPerThreadgroup);
    void endEncoding();

private:
    friend class CommandBuffer;
    explicit ComputeCommandEncoder(CommandBuffer* owner);
    void lastReleased() override;
    void dispatch(Size threads, Size threadsPerThreadgroup);
    Ref<CommandBuffer> mOwner;
};

}  // namespace platform::metal
