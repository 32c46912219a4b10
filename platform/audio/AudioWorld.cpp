#include "platform/audio/AudioWorld.h"

#include "platform/audio/AudioSim.h"
#include "platform/world/World.h"

#include <memory>
#include <mutex>

namespace platform::audio {
namespace {

// The cached world. Made once and never destroyed: the world's watch thread
// and dispatch threads may still use it while the process exits.
struct State {
    std::mutex mutex;  // guards world, handler and watch
    world::Json world;
    std::function<void(const world::Json&)> handler;
    world::Watch* watch = nullptr;
};

State& state() {
    static State* s = new State;
    return *s;
}

void changed(const world::Json& value) {
    State& s = state();
    std::function<void(const world::Json&)> handler;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (value == s.world) return;
        s.world = value;
        handler = s.handler;
    }
    if (handler) handler(value);
}

void ensureWatch() {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.watch) return;
    }
    // The watch calls back once before its constructor returns; changed()
    // takes the lock itself.
    auto* watch = new world::Watch(sim::KFileName, changed);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.watch) {
        delete watch;
    } else {
        s.watch = watch;
    }
}

}  // namespace

namespace detail {

world::Json world() {
    ensureWatch();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.world;
}

void setChangeHandler(std::function<void(const world::Json&)> handler) {
    ensureWatch();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.handler = std::move(handler);
}

void refresh() {
    ensureWatch();
    world::Json value;
    if (world::read(sim::KFileName, &value)) changed(value);
}

}  // namespace detail

namespace sim {

bool update(const std::function<void(world::Json&)>& change) {
    const bool ok = world::update(KFileName, change);
    detail::refresh();
    return ok;
}

bool write(const world::Json& value) {
    const bool ok = world::write(KFileName, value);
    detail::refresh();
    return ok;
}

world::Json current() {
    return detail::world();
}

}  // namespace sim
}  // namespace platform::audio
