#pragma once
// Internals of the capture area's world: parsed ops, the simulated picture,
// and a change counter that this process's control calls and the 100 ms
// follower of capture.json both raise, so streams know when to read again.
//
// Threads: any; Picture is not guarded (one stream thread owns each).

#include "platform/capture/CaptureSim.h"
#include "platform/world/Json.h"

#include <cstdint>
#include <vector>

namespace platform::capture::world_ {

struct Op {
    enum class Kind { Fill, Move, Blank, Idle };
    int64_t seq = 0;
    Kind kind = Kind::Fill;
    sim::PixelRect rect;
    uint32_t argb = 0;
    int32_t dx = 0, dy = 0;
};
bool opFrom(const world::Json& json, Op* op);
sim::DisplayOptions displayOptionsFrom(const world::Json& entry);

// A simulated display's picture as premultiplied ARGB words.
struct Picture {
    uint32_t display = 0;
    int32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
    void reset(uint32_t display, int32_t width, int32_t height);
    sim::PixelRect clip(sim::PixelRect r) const;
    // Applies a fill or move; *damaged = the pixels it changed (for a move,
    // its clipped destination). False when it changed nothing.
    bool apply(const Op& op, sim::PixelRect* damaged);
};

// Raises the change counter (after this process changed capture.json).
void changedHere();
// The change counter: rises whenever capture.json changed (seen here at
// once, from other processes within 100 ms). Starts following the file.
uint64_t changeCount();

}  // namespace platform::capture::world_
