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
    std::mutex mutex;  // guards world, handler, watch and watchedPath
    world::Json world;
    std::function<void(const world::Json&)> handler;
    world::Watch* watch = nullptr;
    std::string watchedPath;  // the file watch follows
};

State& state() {
    static State* s = new State;
    return *s;
}

// A change seen in the file at path; ignored once the world has moved to
// another folder (a test's own), so a removed old folder does not empty it.
void changed(const std::string& path, const world::Json& value) {
    State& s = state();
    std::function<void(const world::Json&)> handler;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (path != s.watchedPath || value == s.world) return;
        s.world = value;
        handler = s.handler;
    }
    if (handler) handler(value);
}

// Watches the audio file of the current world folder, moving the watch when
// TAVRO_SIM_DIR names another folder.
void ensureWatch() {
    State& s = state();
    const std::string path = world::path(sim::KFileName);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.watch && s.watchedPath == path) return;
        s.watchedPath = path;
        s.world = world::Json();
    }
    // The watch calls back once before its constructor returns; changed()
    // takes the lock itself.
    auto* watch = new world::Watch(sim::KFileName, [path](const world::Json& v) { changed(path, v); });
    world::Watch* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.watchedPath == path) {
            old = s.watch;
            s.watch = watch;
            watch = nullptr;
        }
    }
    delete old;
    delete watch;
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
    if (world::read(sim::KFileName, &value)) changed(world::path(sim::KFileName), value);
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

bool setDefaultInput(uint32_t device) {
    return update([device](world::Json& w) { w.set("defaultInput", int64_t(device)); });
}

}  // namespace sim
}  // namespace platform::audio
