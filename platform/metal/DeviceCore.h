#pragma once
// The device's internals: the thread that runs committed command buffers,
// the pools of per-frame objects, the recorded commands, and the fault check.

#include "platform/metal/KernelTable.h"
#include "platform/metal/Metal.h"
#include "platform/metal/MetalSim.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::metal {

namespace sim {
// True when a step of this kind (and name or length) must fail now; counts
// the call against an in-process fault.
bool stepFails(Step step, std::string_view function = {}, size_t length = 0);
}  // namespace sim

struct DeviceCore {
    DeviceCore();

    // Runs after every buffer committed before it; the device thread holds a
    // reference until the handlers have run.
    void submit(CommandBuffer* commands);
    void execute(CommandBuffer& commands);
    void runLoop();

    const std::string name = "Tavro software compute device";

    std::mutex mutex;  // guards the three lists
    std::condition_variable work;
    std::vector<CommandBuffer*> pending;  // FIFO from pendingHead
    size_t pendingHead = 0;
    std::vector<CommandBuffer*> freeCommandBuffers;
    std::vector<Texture*> freeTextures;
};

// What an encoder records: one dispatch with its argument table.
struct Command {
    Ref<ComputePipelineState> pipeline;
    Ref<Buffer> buffers[KMaxBindings];
    size_t offsets[KMaxBindings] = {};
    int64_t bytesAt[KMaxBindings] = {-1, -1, -1, -1, -1, -1, -1, -1};  // setBytes data in the arena
    size_t bytesLength[KMaxBindings] = {};
    Ref<Texture> textures[KMaxBindings];
    Size threads;
    Size threadsPerThreadgroup;
    Size threadgroups;
};

struct CommandBuffer::Core {
    explicit Core(CommandBuffer* owner);
    ~Core();
    void reset();  // back to a fresh command buffer, keeping capacity

    ComputeCommandEncoder* encoder;  // the one encoder object, reused per pass
    bool encoderOpen = false;
    Command current;  // the open encoder's argument table
    std::vector<Command> commands;
    std::vector<uint8_t> bytes;  // setBytes arena
    std::string invalid;         // the first encoding mistake; fails the commit

    mutable std::mutex mutex;  // guards status, error and handlers
    std::condition_variable done;
    CommandBufferStatus status = CommandBufferStatus::NotEnqueued;
    Error error;
    std::vector<std::function<void(CommandBuffer&)>> handlers;
};

}  // namespace platform::metal
