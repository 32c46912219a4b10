// TavroServer: the engine program.
#include "engine/core/Engine.h"

#include <malloc.h>

namespace {

// Allocations of this size and above get their own mapping, in bytes.
// glibc's default threshold starts at 128 KiB but rises to 32 MiB after the
// first large block is freed, after which frame-sized buffers (a converted
// frame, a link queue, an encoder's scratch: several MiB each) are carved
// from the per-thread arenas of the session threads, and an arena keeps that
// memory once the session has ended. A fixed threshold keeps such buffers
// in mappings of their own that go back to the system when freed. The hot
// paths keep their buffers for the life of a session, so this adds no
// mapping per frame.
constexpr int KMmapThresholdBytes = 1 << 20;
// At most this many malloc arenas: the engine runs a thread or two per
// session and per encode worker, and each would otherwise get an arena of
// its own whose freed memory is not shared with the others.
constexpr int KMaxArenas = 4;

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, KMmapThresholdBytes);
    mallopt(M_ARENA_MAX, KMaxArenas);
    return Tavro::runEngine(argc, argv);
}
