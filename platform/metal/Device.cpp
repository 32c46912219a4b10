// The device and the objects it makes: queues, libraries, functions,
// pipelines, buffers and textures.
#include "platform/capture/Surface.h"
#include "platform/metal/DeviceCore.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace platform::metal {
namespace {

// Makes the compute device's objects over ordinary host memory, checking each request's limits and
// returning an empty reference on refusal. Library source is not compiled: its kernel declarations
// are found by a text scan and matched against a built-in table, and the table entry travels
// through function and pipeline to the device thread. Creation steps also consult sim::stepFails,
// which can make them fail on demand. Textures wrap a capture surface and are recycled through a
// pool in DeviceCore, under its mutex.
constexpr size_t KMaxBufferLength = size_t(1) << 32;  // 4 GiB
constexpr uint64_t KMaxTextureSide = 16384;
constexpr uint64_t KExecutionWidth = 32;
constexpr uint64_t KMaxThreadsPerThreadgroup = 1024;

bool identifierChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Names declared "kernel void name(" in the source text, in order.
std::vector<std::string> kernelNames(const std::string& source) {
    std::vector<std::string> names;
    size_t at = 0;
    while ((at = source.find("kernel", at)) != std::string::npos) {
        const size_t start = at;
        at += 6;
        // Skips a match inside a longer identifier such as "mykernel". The search position has
        // already moved past the word, so the loop still advances.
        if (start > 0 && identifierChar(source[start - 1])) continue;
        size_t i = at;
        const auto blanks = [&] {
            const size_t before = i;
            while (i < source.size() && std::isspace(static_cast<unsigned char>(source[i])))
                ++i;
            return i > before;
        };
        // At least one blank is required on both sides of "void", so "kernelvoid" and "voidreduce"
        // do not count as declarations.
        if (!blanks() || source.compare(i, 4, "void") != 0) continue;
        i += 4;
        if (!blanks()) continue;
        const size_t nameStart = i;
        while (i < source.size() && identifierChar(source[i]))
            ++i;
        const std::string name = source.substr(nameStart, i - nameStart);
        // Blanks before the parenthesis are optional, so the result is ignored: "reduce (" is
        // found as well as "reduce(".
        blanks();
        if (!name.empty() && i < source.size() && source[i] == '(') names.push_back(name);
    }
    return names;
}

void setError(Error* error, const char* domain, int code, std::string description) {
    if (!error) return;
    error->domain = domain;
    error->code = code;
    error->description = std::move(description);
}

}  // namespace

const KernelInfo* findKernel(std::string_view name) {
    // Static, because functions and pipelines keep plain pointers to these entries; a new kernel
    // needs a row here before a library that declares it can be made.
    static const KernelInfo kernels[] = {
        {"reduce", &runReduce},
        {"vyTileDiff", &runTileDiff},
    };
    for (const KernelInfo& kernel : kernels)
        if (name == kernel.name) return &kernel;
    return nullptr;
}

TextureDescriptor TextureDescriptor::texture2D(PixelFormat format, uint64_t width, uint64_t height,
                                               bool mipmapped) {
    TextureDescriptor descriptor;
    descriptor.pixelFormat = format;
    descriptor.width = width;
    descriptor.height = height;
    descriptor.mipmapLevelCount = mipmapped ? 2 : 1;  // more than one level: refused for surfaces
    return descriptor;
}

// ---- Device ------------------------------------------------------------------

Ref<Device> createSystemDefaultDevice() {
    // Checked on each call, so a fault can refuse the device even after it has been made.
    if (sim::stepFails(sim::Step::Device)) return {};
    static Device* device = new Device();  // the one device, for the process's life
    return Ref<Device>::retain(device);
}

Device::Device() : mCore(new DeviceCore()) {}
Device::~Device() {
    delete mCore;
}

const std::string& Device::name() const {
    return mCore->name;
}
size_t Device::maxBufferLength() const {
    return KMaxBufferLength;
}

Ref<CommandQueue> Device::newCommandQueue() {
    if (sim::stepFails(sim::Step::Queue)) return {};
    return Ref<CommandQueue>::adopt(new CommandQueue(Ref<Device>::retain(this)));
}

Ref<Library> Device::newLibraryWithSource(const std::string& source, Error* error) {
    if (sim::stepFails(sim::Step::Library)) {
        setError(error, "MTLLibraryErrorDomain", 3,
                 "Compilation failed: the compiler service is unavailable");
        return {};
    }
    std::vector<std::string> names = kernelNames(source);
    // One unknown kernel refuses the whole library, which is why later look-ups of a declared name
    // find a table entry. Source without kernels gives a library with no names.
    for (const std::string& name : names) {
        if (!findKernel(name)) {
            setError(error, "MTLLibraryErrorDomain", 3,
                     "program_source: error: kernel '" + name + "' has no implementation on this device");
            return {};
        }
    }
    return Ref<Library>::adopt(new Library(Ref<Device>::retain(this), std::move(names)));
}

Ref<ComputePipelineState> Device::newComputePipelineStateWithFunction(const Ref<Function>& function,
                                                                      Error* error) {
    // Must precede the fault check, which reads the function's name.
    if (!function) {
        setError(error, "MTLPipelineErrorDomain", 1, "no function");
        return {};
    }
    if (sim::stepFails(sim::Step::Pipeline, function->name())) {
        setError(error, "MTLPipelineErrorDomain", 1, "Compiler encountered an internal error");
        return {};
    }
    return Ref<ComputePipelineState>::adopt(
        new ComputePipelineState(Ref<Device>::retain(this), function->mKernel));
}

Ref<Buffer> Device::newBufferWithLength(size_t length, ResourceOptions options) {
    if (length == 0 || length > KMaxBufferLength || options != KResourceStorageModeShared) return {};
    // Comes after the argument checks, so a request that is invalid anyway does not use up a
    // counted fault.
    if (sim::stepFails(sim::Step::Buffer, {}, length)) return {};
    // std::aligned_alloc expects a size that is a multiple of the alignment: 100 bytes become 163
    // / 64 * 64 = 128. The buffer still reports the 100 that were asked for.
    const size_t rounded = (length + 63) / 64 * 64;
    auto* bytes = static_cast<uint8_t*>(std::aligned_alloc(64, rounded));
    if (!bytes) return {};
    std::memset(bytes, 0, rounded);
    return Ref<Buffer>::adopt(new Buffer(Ref<Device>::retain(this), bytes, length));
}

Ref<Texture> Device::newTextureWithDescriptor(const TextureDescriptor& descriptor, capture::Surface* surface,
                                              size_t plane) {
    // Only single-level, shared textures on plane 0 of a surface are made; there is no path for a
    // texture with storage of its own.
    if (!surface || plane != 0 || descriptor.mipmapLevelCount != 1 ||
        descriptor.storageMode != StorageMode::Shared)
        return {};
    if (descriptor.pixelFormat != PixelFormat::BGRA8Unorm &&
        descriptor.pixelFormat != PixelFormat::BGR10A2Unorm)
        return {};
    // The texture may be smaller than its surface but not larger, so the kernels' row and column
    // ranges stay within the surface's own size.
    if (descriptor.width == 0 || descriptor.height == 0 || descriptor.width > KMaxTextureSide ||
        descriptor.height > KMaxTextureSide || descriptor.width > uint64_t(surface->width()) ||
        descriptor.height > uint64_t(surface->height()))
        return {};
    if (sim::stepFails(sim::Step::Texture)) return {};
    Texture* texture = nullptr;
    {
        std::lock_guard<std::mutex> lock(mCore->mutex);
        if (!mCore->freeTextures.empty()) {
            texture = mCore->freeTextures.back();
            mCore->freeTextures.pop_back();
        }
    }
    // A pooled texture still has its device reference, so only a new one needs it set; surface,
    // format and size are filled in below for both.
    if (texture) {
        texture->resetReferences();
    } else {
        texture = new Texture();
        texture->mDevice = Ref<Device>::retain(this);
    }
    // Paired with the release in lastReleased(), so the surface lives as long as the texture is in
    // use.
    surface->retain();
    texture->mSurface = surface;
    texture->mFormat = descriptor.pixelFormat;
    texture->mWidth = descriptor.width;
    texture->mHeight = descriptor.height;
    return Ref<Texture>::adopt(texture);
}

// ---- Resources -------------------------------------------------------------

Buffer::Buffer(Ref<Device> device, uint8_t* bytes, size_t length)
    : mDevice(std::move(device)), mBytes(bytes), mLength(length) {}
Buffer::~Buffer() {
    std::free(mBytes);
}

Texture::~Texture() {
    if (mSurface) mSurface->release();
}

void Texture::lastReleased() {
    if (mSurface) mSurface->release();
    // Cleared so that the destructor does not release the surface a second time, and done before
    // pooling, because another thread may take the texture as soon as the lock is dropped.
    mSurface = nullptr;
    DeviceCore& core = mDevice->core();
    std::lock_guard<std::mutex> lock(core.mutex);
    core.freeTextures.push_back(this);
}

Function::Function(Ref<Device> device, std::string name, const KernelInfo* kernel)
    : mDevice(std::move(device)), mName(std::move(name)), mKernel(kernel) {}

Library::Library(Ref<Device> device, std::vector<std::string> names)
    : mDevice(std::move(device)), mNames(std::move(names)) {}

Ref<Function> Library::newFunctionWithName(const std::string& name) {
    bool declared = false;
    for (const std::string& n : mNames)
        declared = declared || n == name;
    // The declared test comes first, so asking for an undeclared name does not use up a function
    // fault.
    if (!declared || sim::stepFails(sim::Step::Function, name)) return {};
    return Ref<Function>::adopt(new Function(mDevice, name, findKernel(name)));
}

ComputePipelineState::ComputePipelineState(Ref<Device> device, const KernelInfo* kernel)
    : mDevice(std::move(device)), mKernel(kernel) {}
uint64_t ComputePipelineState::threadExecutionWidth() const {
    return KExecutionWidth;
}
uint64_t ComputePipelineState::maxTotalThreadsPerThreadgroup() const {
    return KMaxThreadsPerThreadgroup;
}

CommandQueue::CommandQueue(Ref<Device> device) : mDevice(std::move(device)) {}

}  // namespace platform::metal
