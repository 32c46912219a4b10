/*
 * Moves frames between their holders and the pool's idle stack: take() pops one, and the release()
 * that drops the last reference pushes it back through releaseToPool().
 */
#include "engine/frame/Frame.h"

namespace Tavro {

void Frame::release() {
    if (refs.fetch_sub(1, std::memory_order_seq_cst) == 1) releaseToPool(pool, this);
}

void FramePool::fill(int count) {
    frames.reserve(size_t(count));
    idle.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        auto frame = std::make_unique<Frame>();
        frame->format = KCaptureFormat;
        frame->pool = this;
        idle.push_back(frame.get());
        frames.push_back(std::move(frame));
    }
}

Frame* FramePool::take() {
    std::lock_guard<std::mutex> lock(mutex);
    if (idle.empty()) return nullptr;
    Frame* frame = idle.back();
    idle.pop_back();
    return frame;
}

size_t FramePool::idleCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return idle.size();
}

namespace {

void emptyFrame(Frame& frame) {
    // Swapping with a temporary frees the storage, which clear() would keep as capacity.
    std::vector<uint8_t>().swap(frame.buffer);
    frame.borrowed = nullptr;
    frame.size = Size{};
    frame.contentSeq = 0;
}

}  // namespace

void FramePool::setEmptyIdle(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    emptyIdle = on;
    if (!on) return;
    for (Frame* frame : idle)
        emptyFrame(*frame);
}

void releaseToPool(FramePool* pool, Frame* frame) {
    if (!pool || !frame) return;
    std::lock_guard<std::mutex> lock(pool->mutex);
    // Tested under the same lock as the push, so a frame cannot join the idle stack with its
    // pixels just after setEmptyIdle(true) has emptied the others.
    if (pool->emptyIdle) emptyFrame(*frame);
    pool->idle.push_back(frame);
}

}  // namespace Tavro
