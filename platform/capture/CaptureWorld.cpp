#include "platform/capture/CaptureWorld.h"

#include "platform/world/World.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace platform::capture::world_ {
namespace {

std::atomic<uint64_t> gChanges{1};

// Follows capture.json for the life of the process once a stream asked.
void follow() {
    static std::once_flag once;
    std::call_once(
        once, [] { static world::Watch watch(sim::KWorldFile, [](const world::Json&) { ++gChanges; }); });
}

}  // namespace

void changedHere() {
    ++gChanges;
}

uint64_t changeCount() {
    follow();
    return gChanges.load();
}

}  // namespace platform::capture::world_
