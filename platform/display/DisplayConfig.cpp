// Display configuration transactions and fades over the simulated world:
// a configuration collects its changes in this process and lands them in
// one world update on completion, so other processes see all of them or
// none.
#include "platform/display/Display.h"
#include "platform/display/DisplayModel.h"
#include "platform/display/DisplaySim.h"
#include "platform/display/XExtension.h"
#include "platform/world/World.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace platform::display {
namespace {

// The world keeps at most this many log entries (the newest).
constexpr size_t KLogLimit = 4000;

struct ModeChange {
    DisplayId display;
    int32_t mode;
};
struct MirrorChange {
    DisplayId display;
    DisplayId master;
};
struct OriginChange {
    DisplayId display;
    int32_t x;
    int32_t y;
};
using Change = std::variant<ModeChange, MirrorChange, OriginChange>;

struct Configs {
    std::mutex mutex;  // guards open and next
    std::map<ConfigRef, std::vector<Change>> open;
    uint32_t next = 0;
    FadeToken nextFade = 0;
};

Configs& configs() {
    static Configs* c = new Configs;
    return *c;
}

void log(sim::World& w, std::string entry) {
    w.configLog.push_back(std::move(entry));
    if (w.configLog.size() > KLogLimit)
        w.configLog.erase(w.configLog.begin(), w.configLog.begin() + long(w.configLog.size() - KLogLimit));
}

// One world update: takes an injected failure of call and logs `entry` (and
// "fail <call> <config>" when it fails). True when the call is to succeed.
bool passes(const char* call, ConfigRef config) {
    bool fail = false;
    sim::update([&](sim::World& w) {
        fail = sim::takeFailure(w, call);
        if (fail) log(w, std::string("fail ") + call + " " + std::to_string(config));
    });
    return !fail;
}

sim::SimDisplay* findIn(sim::World& w, DisplayId id) {
    for (sim::SimDisplay& d : w.displays) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

// Point size of a mode.
std::pair<int32_t, int32_t> points(const sim::Mode& m) {
    return {int32_t(double(m.width) / m.scale), int32_t(double(m.height) / m.scale)};
}

// A display made a mirror shows its master's point size when it has such a
// mode (preferring the master's density), as a real mirror set does.
void followMaster(sim::World& w, sim::SimDisplay& slave) {
    const sim::SimDisplay* master = findIn(w, slave.mirrors);
    if (!master || master->modes.empty()) return;
    const sim::Mode& m = master->modes[size_t(std::clamp(master->mode, 0, int(master->modes.size()) - 1))];
    int best = -1;
    for (size_t i = 0; i < slave.modes.size(); ++i) {
        if (points(slave.modes[i]) != points(m)) continue;
        if (best < 0 || (slave.modes[i].scale == m.scale && slave.modes[size_t(best)].scale != m.scale))
            best = int(i);
    }
    if (best >= 0) slave.mode = best;
    slave.x = master->x;
    slave.y = master->y;
}

// xOutputs: the displays that are X's outputs, which the world does not
// list; their mirror state is kept in the world's "xMirrors".
void applyChanges(sim::World& w, const std::vector<Change>& changes, const std::vector<DisplayId>& xOutputs) {
    std::vector<DisplayId> mirrored;
    for (const Change& change : changes) {
        if (const auto* c = std::get_if<MirrorChange>(&change);
            c && std::find(xOutputs.begin(), xOutputs.end(), c->display) != xOutputs.end()) {
            if (c->master) {
                w.xMirrors[c->display] = c->master;
            } else {
                w.xMirrors.erase(c->display);
            }
            continue;
        }
        if (const auto* c = std::get_if<ModeChange>(&change)) {
            if (sim::SimDisplay* d = findIn(w, c->display);
                d && c->mode >= 0 && size_t(c->mode) < d->modes.size())
                d->mode = c->mode;
        } else if (const auto* c = std::get_if<MirrorChange>(&change)) {
            if (sim::SimDisplay* d = findIn(w, c->display); d && !(c->master && d->refusesMirror)) {
                d->mirrors = c->master;
                if (c->master) mirrored.push_back(d->id);
            }
        } else if (const auto* c = std::get_if<OriginChange>(&change)) {
            if (sim::SimDisplay* d = findIn(w, c->display)) {
                d->x = c->x;
                d->y = c->y;
            }
        }
    }
    for (const DisplayId id : mirrored) {
        if (sim::SimDisplay* d = findIn(w, id)) followMaster(w, *d);
    }
    // A mirror of a display that is gone mirrors nothing.
    std::erase_if(w.xMirrors, [&w](const auto& entry) { return !findIn(w, entry.second); });
}

// Displays the world unplugs (gone from the list, no longer main) and plugs
// in (added, or replacing one of the same id) as a configuration lands.
void hotplugLanding(sim::World& w) {
    for (const DisplayId id : w.unplugOnComplete) {
        std::erase_if(w.displays, [id](const sim::SimDisplay& d) { return d.id == id; });
        if (w.main == id) w.main = 0;
        log(w, "unplug " + std::to_string(id));
    }
    for (const sim::SimDisplay& d : w.plugOnComplete) {
        std::erase_if(w.displays, [&d](const sim::SimDisplay& other) { return other.id == d.id; });
        w.displays.push_back(d);
        log(w, "plug " + std::to_string(d.id));
    }
    w.unplugOnComplete.clear();
    w.plugOnComplete.clear();
}

// Adds a change to an open configuration.
int record(ConfigRef config, const char* call, Change change) {
    {
        Configs& c = configs();
        std::lock_guard lock(c.mutex);
        if (!c.open.count(config)) return KIllegalArgument;
    }
    if (!passes(call, config)) return KFailure;
    Configs& c = configs();
    std::lock_guard lock(c.mutex);
    const auto it = c.open.find(config);
    if (it == c.open.end()) return KIllegalArgument;
    it->second.push_back(change);
    return KSuccess;
}

std::string blendText(double blend) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", blend);
    return text;
}

}  // namespace

namespace sim {

bool takeFailure(World& world, const std::string& call) {
    const auto it = world.failCalls.find(call);
    if (it == world.failCalls.end() || it->second == 0) return false;
    if (it->second > 0 && --it->second == 0) world.failCalls.erase(it);
    return true;
}

}  // namespace sim

int beginDisplayConfiguration(ConfigRef* config) {
    if (!config) return KIllegalArgument;
    *config = 0;
    ConfigRef ref = 0;
    {
        Configs& c = configs();
        std::lock_guard lock(c.mutex);
        ref = (ConfigRef(uint32_t(::getpid())) << 32) | ++c.next;
    }
    bool fail = false;
    sim::update([&](sim::World& w) {
        fail = sim::takeFailure(w, "begin");
        log(w, (fail ? "fail begin " : "begin ") + std::to_string(ref));
    });
    if (fail) return KFailure;
    Configs& c = configs();
    std::lock_guard lock(c.mutex);
    c.open[ref] = {};
    *config = ref;
    return KSuccess;
}

int configureDisplayMode(ConfigRef config, DisplayId display, int32_t mode) {
    return record(config, "mode", ModeChange{display, mode});
}

int configureDisplayMirrorOfDisplay(ConfigRef config, DisplayId display, DisplayId master) {
    return record(config, "mirror", MirrorChange{display, master});
}

int configureDisplayOrigin(ConfigRef config, DisplayId display, int32_t x, int32_t y) {
    return record(config, "origin", OriginChange{display, x, y});
}

int completeDisplayConfiguration(ConfigRef config, uint32_t option) {
    std::vector<Change> changes;
    {
        Configs& c = configs();
        std::lock_guard lock(c.mutex);
        const auto it = c.open.find(config);
        if (it == c.open.end()) return KIllegalArgument;
        changes = std::move(it->second);
        c.open.erase(it);
    }
    std::vector<DisplayId> xOutputs;
    for (const model::Record& r : model::current()->displays) {
        if (r.fromX) xOutputs.push_back(r.display.id);
    }
    bool fail = false;
    const bool ok = sim::update([&](sim::World& w) {
        fail = sim::takeFailure(w, "complete");
        if (fail) {
            log(w, "fail complete " + std::to_string(config));
            return;
        }
        applyChanges(w, changes, xOutputs);
        log(w, "complete " + std::to_string(config) + " option " + std::to_string(option));
        hotplugLanding(w);
    });
    if (!ok || fail) return KFailure;
    // A virtual display of this process that now stands alone, or no longer
    // does, takes or gives back its area of the X screen.
    xextend::reconcile();
    return KSuccess;
}

int cancelDisplayConfiguration(ConfigRef config) {
    {
        Configs& c = configs();
        std::lock_guard lock(c.mutex);
        if (!c.open.erase(config)) return KIllegalArgument;
    }
    sim::update([&](sim::World& w) { log(w, "cancel " + std::to_string(config)); });
    return KSuccess;
}

int acquireDisplayFadeReservation(double seconds, FadeToken* token) {
    if (!token || !(seconds > 0)) return KIllegalArgument;
    {
        Configs& c = configs();
        std::lock_guard lock(c.mutex);
        *token = ++c.nextFade;
    }
    sim::update([&](sim::World& w) { log(w, "fade-reserve " + std::to_string(*token)); });
    return KSuccess;
}

int displayFade(FadeToken token, double seconds, double startBlend, double endBlend, bool synchronous) {
    if (!token) return KIllegalArgument;
    sim::update([&](sim::World& w) {
        log(w, "fade " + std::to_string(token) + " " + blendText(startBlend) + "->" + blendText(endBlend));
    });
    if (synchronous && seconds > 0) {
        std::this_thread::sleep_for(
            world::scaled(std::chrono::nanoseconds(int64_t(std::llround(seconds * 1e9)))));
    }
    return KSuccess;
}

int releaseDisplayFadeReservation(FadeToken token) {
    if (!token) return KIllegalArgument;
    sim::update([&](sim::World& w) { log(w, "fade-release " + std::to_string(token)); });
    return KSuccess;
}

}  // namespace platform::display
