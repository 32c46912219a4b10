#pragma once
// Pooled, reference-counted frames. The frame bus producer takes a frame from
// the pool; every holder (producer, the bus's newest frame, each session's
// update) counts one reference; the holder whose release reaches 0 returns the
// frame to its pool. Pixel memory survives between uses, so a steady capture
// of one screen size allocates nothing.

#include "engine/frame/Image.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Tavro {

struct FramePool;

struct Frame : Image {
    uint64_t sequence = 0;         // frame bus sequence given when the producer took it
    uint64_t contentSeq = 0;       // the publication whose picture the pixels hold; 0 unknown
    std::atomic<int32_t> refs{0};  // changed only by atomic read-modify-write
    FramePool* pool = nullptr;     // owner

    // Another holder keeps a pointer: count it first.
    void addRef() { refs.fetch_add(1, std::memory_order_seq_cst); }
    // Drops one reference; the holder that takes the count to 0 returns the
    // frame to its pool. The caller must not touch the frame afterwards.
    void release();
};

struct FramePool {
    std::mutex mutex;                            // guards idle
    std::vector<std::unique_ptr<Frame>> frames;  // owns every frame of the pool
    std::vector<Frame*> idle;                    // frames nobody holds; a stack
    bool emptyIdle = false;                      // guarded by mutex: idle frames give their pixel memory back

    // Creates count empty frames in the capture layout, all idle. Called once,
    // at start-up, before any other thread sees the pool.
    void fill(int count);
    // Pops the most recently returned idle frame, or null when none is idle.
    // The caller sets its sequence and takes the first reference.
    Frame* take();
    // Number of idle frames, under the mutex.
    size_t idleCount();
    // While on (nobody reads frames), every idle frame, and every frame
    // returned later, frees its pixels; the next capture into it sizes it
    // afresh. Off: returned frames keep their pixels for reuse.
    void setEmptyIdle(bool on);
};

// Returns a frame nobody holds to its pool; does nothing for a null pointer.
// Does not touch refs.
void releaseToPool(FramePool* pool, Frame* frame);

}  // namespace Tavro
