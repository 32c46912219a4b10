// Command buffers, compute encoders and the device thread that runs them.
#include "platform/capture/Surface.h"
#include "platform/metal/DeviceCore.h"

#include <thread>

namespace platform::metal {
namespace {

// Compute work is recorded on the caller's side and replayed later on one background thread. An
// encoder edits the current argument table in its command buffer's Core, each accepted dispatch
// copies that table into the command list, and commit queues the buffer for the device thread,
// which runs the list, sets the final status and calls the handlers. An encoding mistake is kept
// as text in invalid and surfaces only as an error of the executed buffer. The recorded data has
// no lock of its own, so encoding must be over before commit; status, error and handlers are
// guarded by the Core's mutex.
constexpr size_t KMaxSetBytes = 4096;

const char* KCommandErrorDomain = "MTLCommandBufferErrorDomain";
constexpr int KCommandErrorInternal = 1;
constexpr int KCommandErrorInvalidResource = 9;

// Rounds up so that a partly filled group still counts: 100 threads in groups of 32 give (100 +
// 31) / 32 = 4. A group size of 0 gives 0 instead of a division by zero.
uint64_t groupsFor(uint64_t threads, uint64_t perGroup) {
    return perGroup == 0 ? 0 : (threads + perGroup - 1) / perGroup;
}

}  // namespace

// ---- Device thread ---------------------------------------------------------

DeviceCore::DeviceCore() {
    std::thread([this] { runLoop(); }).detach();  // the device lives for the process
}

void DeviceCore::submit(CommandBuffer* commands) {
    // Taken before the device thread can see the buffer, so the caller may drop its own reference
    // right after commit; execute() gives this one up.
    commands->retain();
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(commands);
    }
    work.notify_one();
}

void DeviceCore::runLoop() {
    for (;;) {
        CommandBuffer* next = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex);
            work.wait(lock, [this] { return pendingHead < pending.size(); });
            next = pending[pendingHead++];
            // Taking an entry only moves pendingHead, so nothing is shifted. With three entries
            // the head goes 1, 2, 3, and at 3 the list is emptied and the head starts again at 0.
            if (pendingHead == pending.size()) {
                pending.clear();
                pendingHead = 0;
            }
        }
        // The device mutex must be free here: the last release inside can reach lastReleased(),
        // which locks it again, and submit() should not wait for a running kernel.
        execute(*next);  // drops the device thread's reference
    }
}

void DeviceCore::execute(CommandBuffer& buffer) {
    CommandBuffer::Core& core = buffer.core();
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        core.status = CommandBufferStatus::Scheduled;
    }
    Error failure;
    bool failed = false;
    const auto fail = [&](int code, std::string text) {
        failed = true;
        failure.domain = KCommandErrorDomain;
        failure.code = code;
        failure.description = std::move(text);
    };
    // A mistake made while encoding fails the buffer as a whole: the loop below is then not
    // entered, so dispatches recorded before the mistake do not run either.
    if (!core.invalid.empty()) fail(KCommandErrorInvalidResource, core.invalid);
    for (size_t c = 0; c < core.commands.size() && !failed; ++c) {
        const Command& command = core.commands[c];
        // Asked once per command, so a buffer without commands does not use up an execution fault,
        // and the commands before the failing one have already run.
        if (sim::stepFails(sim::Step::Execution)) {
            fail(KCommandErrorInternal, "Internal Error (0000000e:Internal Error)");
            break;
        }
        DispatchArgs args;
        for (size_t i = 0; i < KMaxBindings && !failed; ++i) {
            // The pointer is formed only now because the arena may have moved in memory while
            // later setBytes calls made it grow.
            if (command.bytesAt[i] >= 0) {
                args.buffers[i].data = core.bytes.data() + command.bytesAt[i];
                args.buffers[i].length = command.bytesLength[i];
            } else if (const Buffer* b = command.buffers[i].get()) {
                // An offset equal to the length is accepted and gives an argument of 0 bytes; one
                // byte more fails here, which also keeps the subtraction below from wrapping
                // round.
                if (command.offsets[i] > b->length()) {
                    fail(KCommandErrorInvalidResource, "buffer offset beyond the buffer's end");
                    break;
                }
                args.buffers[i].data = static_cast<uint8_t*>(b->contents()) + command.offsets[i];
                args.buffers[i].length = b->length() - command.offsets[i];
            }
            if (const Texture* t = command.textures[i].get()) {
                args.textures[i].base = static_cast<const uint8_t*>(t->iosurface()->baseAddress());
                args.textures[i].bytesPerRow = t->iosurface()->bytesPerRow();
                args.textures[i].width = int64_t(t->width());
                args.textures[i].height = int64_t(t->height());
                args.textures[i].format = t->pixelFormat();
            }
        }
        // The break above leaves only the binding loop; without this check the kernel would run
        // with a half-filled argument table.
        if (failed) break;
        args.threads = command.threads;
        args.threadsPerThreadgroup = command.threadsPerThreadgroup;
        args.threadgroups = command.threadgroups;
        std::string problem;
        if (!command.pipeline->kernel().run(args, &problem)) fail(KCommandErrorInvalidResource, problem);
    }
    std::vector<std::function<void(CommandBuffer&)>> handlers;
    bool released = false;
    {
        // Status, error and the hand-over of the handlers change under one lock, so a thread that
        // sees Error also finds its description.
        std::lock_guard<std::mutex> lock(core.mutex);
        core.status = failed ? CommandBufferStatus::Error : CommandBufferStatus::Completed;
        if (failed) core.error = std::move(failure);
        handlers.swap(core.handlers);
        // Without handlers the device thread is done with the buffer: it lets
        // go before a waiter can see the status, so the waiter's release is
        // the last one and the buffer is back in the pool before its next
        // frame. Command buffers are never freed, so notifying under the
        // lock stays safe.
        if (handlers.empty()) released = buffer.releaseUnlessLast();
        core.done.notify_all();
    }
    // Handlers run on the device thread without core.mutex, so they can call status() or error(),
    // which lock it. Waiters may already have woken, and the next buffer does not start until the
    // last handler returns.
    for (auto& handler : handlers)
        handler(buffer);
    if (!handlers.empty()) {
        handlers.clear();
        std::lock_guard<std::mutex> lock(core.mutex);
        if (core.handlers.empty()) core.handlers.swap(handlers);  // keep the capacity
    }
    // May be the last reference, in which case the buffer is reset and pooled; reset() locks
    // core.mutex, so that lock must not be held here.
    if (!released) buffer.release();
}

// ---- Command queue and command buffer ------------------------------------------

Ref<CommandBuffer> CommandQueue::commandBuffer() {
    DeviceCore& device = mDevice->core();
    CommandBuffer* buffer = nullptr;
    {
        std::lock_guard<std::mutex> lock(device.mutex);
        if (!device.freeCommandBuffers.empty()) {
            buffer = device.freeCommandBuffers.back();
            device.freeCommandBuffers.pop_back();
        }
    }
    // A pooled buffer was already reset in lastReleased(), so only its reference count has to be
    // set up again.
    if (buffer) {
        buffer->resetReferences();
    } else {
        buffer = new CommandBuffer(mDevice);
    }
    return Ref<CommandBuffer>::adopt(buffer);
}

// The encoder gets no reference to its owner here: one held from the start would keep the buffer's
// count from ever reaching zero.
CommandBuffer::Core::Core(CommandBuffer* owner) : encoder(new ComputeCommandEncoder(owner)) {}
CommandBuffer::Core::~Core() {
    delete encoder;
}

void CommandBuffer::Core::reset() {
    encoderOpen = false;
    current = Command();
    commands.clear();
    bytes.clear();
    invalid.clear();
    std::lock_guard<std::mutex> lock(mutex);
    status = CommandBufferStatus::NotEnqueued;
    error = Error();
    handlers.clear();
}

CommandBuffer::CommandBuffer(Ref<Device> device) : mDevice(std::move(device)), mCore(new Core(this)) {}
CommandBuffer::~CommandBuffer() {
    delete mCore;
}

// Command buffers are made once per frame: they go back to the device's pool.
void CommandBuffer::lastReleased() {
    // Must come before the device lock: dropping the recorded commands can release the last
    // reference to a texture, whose lastReleased() takes the same mutex.
    mCore->reset();
    DeviceCore& device = mDevice->core();
    std::lock_guard<std::mutex> lock(device.mutex);
    device.freeCommandBuffers.push_back(this);
}

Ref<ComputeCommandEncoder> CommandBuffer::computeCommandEncoder() {
    {
        std::lock_guard<std::mutex> lock(mCore->mutex);
        if (mCore->status != CommandBufferStatus::NotEnqueued) return {};
    }
    // One encoder object serves the buffer, so a second pass can begin only after endEncoding().
    // Each pass starts with an empty table; bindings of the previous one do not carry over.
    if (mCore->encoderOpen) return {};
    mCore->encoderOpen = true;
    mCore->current = Command();
    ComputeCommandEncoder* encoder = mCore->encoder;
    encoder->resetReferences();
    encoder->mOwner = Ref<CommandBuffer>::retain(this);
    return Ref<ComputeCommandEncoder>::adopt(encoder);
}

void CommandBuffer::commit() {
    {
        std::lock_guard<std::mutex> lock(mCore->mutex);
        // A repeated commit is ignored, so the buffer cannot be queued twice.
        if (mCore->status != CommandBufferStatus::NotEnqueued) return;
        mCore->status = CommandBufferStatus::Committed;
    }
    // The buffer is still submitted, so that waiters and handlers get an Error status instead of
    // waiting for a result that never comes. An earlier mistake keeps its text.
    if (mCore->encoderOpen && mCore->invalid.empty())
        mCore->invalid = "committed while an encoder was still open";
    // From here on the device thread reads the commands, the arena and invalid without core.mutex;
    // the lock inside submit() makes the writes above visible to it.
    mDevice->core().submit(this);
}

void CommandBuffer::waitUntilCompleted() {
    std::unique_lock<std::mutex> lock(mCore->mutex);
    // Nothing would wake a wait on a buffer that nobody commits, so it returns at once.
    if (mCore->status == CommandBufferStatus::NotEnqueued) return;
    mCore->done.wait(lock, [this] {
        return mCore->status == CommandBufferStatus::Completed || mCore->status == CommandBufferStatus::Error;
    });
}

// Add handlers before the buffer finishes: execute() takes the list once, together with setting
// the final status.
void CommandBuffer::addCompletedHandler(std::function<void(CommandBuffer&)> handler) {
    std::lock_guard<std::mutex> lock(mCore->mutex);
    mCore->handlers.push_back(std::move(handler));
}

CommandBufferStatus CommandBuffer::status() const {
    std::lock_guard<std::mutex> lock(mCore->mutex);
    return mCore->status;
}

const Error* CommandBuffer::error() const {
    std::lock_guard<std::mutex> lock(mCore->mutex);
    // The pointer outlives the lock because error is written before the status becomes Error and
    // is cleared only on reset; the caller must hold a reference to the buffer while using it.
    return mCore->status == CommandBufferStatus::Error ? &mCore->error : nullptr;
}

// ---- Compute encoder ----------------------------------------------------------

ComputeCommandEncoder::ComputeCommandEncoder(CommandBuffer*) {}

// The encoder belongs to its command buffer: dropping the last reference
// only lets go of the command buffer.
void ComputeCommandEncoder::lastReleased() {
    // Moved to a local so that the release at the end of the scope is the last step: it may pool
    // the buffer, whose next user sets mOwner again.
    Ref<CommandBuffer> owner = std::move(mOwner);
}

void ComputeCommandEncoder::setComputePipelineState(const Ref<ComputePipelineState>& pipeline) {
    mOwner->core().current.pipeline = pipeline;
}

namespace {

bool indexValid(CommandBuffer::Core& core, size_t index) {
    if (index < KMaxBindings) return true;
    if (core.invalid.empty())
        core.invalid = "argument index " + std::to_string(index) + " beyond this device's table";
    return false;
}

}  // namespace

void ComputeCommandEncoder::setTexture(const Ref<Texture>& texture, size_t index) {
    CommandBuffer::Core& core = mOwner->core();
    if (indexValid(core, index)) core.current.textures[index] = texture;
}

void ComputeCommandEncoder::setBuffer(const Ref<Buffer>& buffer, size_t offset, size_t index) {
    CommandBuffer::Core& core = mOwner->core();
    if (!indexValid(core, index)) return;
    core.current.buffers[index] = buffer;
    core.current.offsets[index] = offset;
    // Cancels earlier setBytes data at this index, which execute() would otherwise prefer to the
    // buffer.
    core.current.bytesAt[index] = -1;
}

void ComputeCommandEncoder::setBytes(const void* bytes, size_t length, size_t index) {
    CommandBuffer::Core& core = mOwner->core();
    if (!indexValid(core, index)) return;
    if (length > KMaxSetBytes) {
        if (core.invalid.empty()) core.invalid = "setBytes of more than 4096 bytes";
        return;
    }
    // Stores a position, not a pointer: 16 bytes and then 8 bytes land at 0 and 16. Setting an
    // index again appends as well, since recorded dispatches may still refer to the older bytes.
    const size_t at = core.bytes.size();
    const auto* data = static_cast<const uint8_t*>(bytes);
    core.bytes.insert(core.bytes.end(), data, data + length);
    core.current.buffers[index] = nullptr;
    core.current.bytesAt[index] = int64_t(at);
    core.current.bytesLength[index] = length;
}

void ComputeCommandEncoder::dispatchThreads(Size threads, Size threadsPerThreadgroup) {
    dispatch(threads, threadsPerThreadgroup);
}

void ComputeCommandEncoder::dispatchThreadgroups(Size threadgroups, Size threadsPerThreadgroup) {
    // dispatch() turns the thread count back into groups: 4 groups of 32 become 128 threads and
    // then 4 groups again.
    const Size threads{threadgroups.width * threadsPerThreadgroup.width,
                       threadgroups.height * threadsPerThreadgroup.height,
                       threadgroups.depth * threadsPerThreadgroup.depth};
    dispatch(threads, threadsPerThreadgroup);
}

void ComputeCommandEncoder::dispatch(Size threads, Size perGroup) {
    CommandBuffer::Core& core = mOwner->core();
    const uint64_t groupThreads = perGroup.width * perGroup.height * perGroup.depth;
    if (!core.current.pipeline) {
        if (core.invalid.empty()) core.invalid = "dispatch without a compute pipeline";
        return;
    }
    // A zero in one dimension makes the product 0 and is refused, so the group counts below have
    // no zero divisor.
    if (groupThreads == 0 || groupThreads > core.current.pipeline->maxTotalThreadsPerThreadgroup()) {
        if (core.invalid.empty()) core.invalid = "threadgroup size outside 1..1024 threads";
        return;
    }
    // A snapshot: later binding changes affect only later dispatches, while the current table
    // stays set for the next one.
    Command command = core.current;
    command.threads = threads;
    command.threadsPerThreadgroup = perGroup;
    command.threadgroups = {groupsFor(threads.width, perGroup.width),
                            groupsFor(threads.height, perGroup.height),
                            groupsFor(threads.depth, perGroup.depth)};
    core.commands.push_back(std::move(command));
}

void ComputeCommandEncoder::endEncoding() {
    mOwner->core().encoderOpen = false;
}

}  // namespace platform::metal
