// Named power assertions in the power world's file: each process adds its
// own when it takes them and removes them when it releases them; entries of
// a process that has ended no longer count, and the next write drops them.
#include "platform/power/Power.h"
#include "platform/power/PowerSim.h"
#include "platform/world/World.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace platform::power {
namespace {

constexpr const char* KFileName = "power.json";
constexpr const char* KKey = "assertions";

std::atomic<uint32_t> gLastId{0};
std::atomic<int> gCreated{0};

bool running(int64_t pid) {
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// The file's assertions of running processes, except this process's one
// with the given id.
world::Json liveExcept(const world::Json& file, uint32_t id) {
    world::Json kept = world::Json::array();
    const int64_t self = ::getpid();
    for (const world::Json& entry : file[KKey].items()) {
        const int64_t pid = entry["pid"].toInt();
        if (!running(pid) || (pid == self && entry["id"].toInt() == int64_t(id))) continue;
        kept.push(entry);
    }
    return kept;
}

}  // namespace

Assertion createAssertion(const std::string& type, int level, const std::string& name) {
    if (type.empty()) return 0;
    const uint32_t id = ++gLastId;
    const bool written = world::update(KFileName, [&](world::Json& file) {
        world::Json held = liveExcept(file, id);
        held.push(world::Json::object({{"id", world::Json(id)},
                                       {"type", type},
                                       {"level", world::Json(level)},
                                       {"name", name},
                                       {"pid", world::Json(int64_t(::getpid()))}}));
        file.set(KKey, held);
    });
    if (!written) return 0;
    ++gCreated;
    return id;
}

void releaseAssertion(Assertion assertion) {
    if (assertion == 0) return;
    world::update(KFileName, [assertion](world::Json& file) { file.set(KKey, liveExcept(file, assertion)); });
}

namespace sim {

std::vector<HeldAssertion> assertions() {
    std::vector<HeldAssertion> out;
    world::Json file;
    if (!world::read(KFileName, &file)) return out;
    for (const world::Json& entry : file[KKey].items()) {
        if (!running(entry["pid"].toInt())) continue;
        out.push_back({uint32_t(entry["id"].toInt()), entry["type"].toString(), int(entry["level"].toInt()),
                       entry["name"].toString(), int(entry["pid"].toInt())});
    }
    return out;
}

int assertionsCreated() {
    return gCreated;
}

}  // namespace sim
}  // namespace platform::power
