// The merged display list, the world file's reading and writing, and the
// display watcher that turns model changes into reconfiguration callbacks.
#include "platform/display/DisplayModel.h"

#include "platform/display/DisplayX.h"
#include "platform/display/XDisplays.h"
#include "platform/display/XExtension.h"
#include "platform/world/World.h"
#include "shared/FitRule.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform::display {
namespace model {

// Wall-clock milliseconds rather than steady-clock time, because the result is compared with
// onlineAtMs and goneAtMs, which sit in a file that several processes read.
int64_t epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH counts as gone,
// so a process this one may not signal (EPERM) is still alive. Zero and negative ids are turned
// away first, since kill would take them as process groups.
bool processAlive(int32_t pid) {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return false;
    // A process that has ended but was not yet reaped (its parent killed
    // too, its new parent slow to wait for it) answers a signal all the
    // same: its state in /proc says it is gone.
    char path[32];
    // The longest path is 21 characters ("/proc/", ten digits, "/stat"), so it fits the buffer
    // with its terminator.
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    // The "e" closes the descriptor on exec, so a child started by another thread meanwhile does
    // not inherit it.
    std::FILE* file = std::fopen(path, "re");
    if (!file) return true;  // no /proc to ask: the signal's answer stands
    char text[512];
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = 0;
    // The command name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the one that ends it: in "12 (a) b) Z 1" the state is Z.
    const char* close = std::strrchr(text, ')');
    // Z is a zombie and X a dead process. Text without ")", as after an empty read, counts as
    // alive.
    return !(close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X'));
}

namespace {

constexpr const char* KFileName = "display.json";
// Shortest time between two polls of X's events, and between two checks of the owning processes,
// in refresh().
constexpr auto KRefreshInterval = std::chrono::milliseconds(100);

using world::Json;

// Takes each value the JSON does not give from fallback. A scale of zero or less becomes 1.0,
// because placeOnX divides by the scale without a check of its own.
sim::Mode modeFrom(const Json& j, const sim::Mode& fallback) {
    sim::Mode mode;
    mode.width = int32_t(j["width"].toDouble(fallback.width));
    mode.height = int32_t(j["height"].toDouble(fallback.height));
    mode.scale = j["scale"].toDouble(fallback.scale);
    mode.hz = j["hz"].toDouble(fallback.hz);
    if (mode.scale <= 0) mode.scale = 1.0;
    return mode;
}

// Accepts two forms: a "modes" array with "mode" as the index into it, or a single mode written
// directly as width, height, scale and hz on the display itself.
sim::SimDisplay displayFrom(const Json& j) {
    sim::SimDisplay d;
    d.id = DisplayId(j["id"].toDouble(d.id));
    if (j["modes"].isArray() && !j["modes"].items().empty()) {
        d.modes.clear();
        for (const Json& m : j["modes"].items())
            d.modes.push_back(modeFrom(m, sim::Mode{}));
        // The list is not empty here, so the upper bound is at least 0. An index of 5 into two
        // modes becomes 1.
        d.mode = std::clamp(int(j["mode"].toDouble(0)), 0, int(d.modes.size()) - 1);
    } else {
        d.modes = {modeFrom(j, sim::Mode{})};
        d.mode = 0;
    }
    d.x = j["x"].toDouble(0);
    d.y = j["y"].toDouble(0);
    d.online = j["online"].toBool(true);
    d.active = j["active"].toBool(true);
    d.builtin = j["builtin"].toBool(false);
    d.mirrors = DisplayId(j["mirrors"].toDouble(0));
    d.vendor = uint32_t(j["vendor"].toDouble(0));
    d.model = uint32_t(j["model"].toDouble(0));
    d.serial = uint32_t(j["serial"].toDouble(0));
    d.uuid = j["uuid"].toString();
    d.name = j["name"].toString();
    // Three cases: an explicit null means the display has no colour space, an absent key keeps the
    // default one, and a string names it. jsonFrom writes null back for the first case.
    d.hasColorSpace = !(j.contains("colorSpace") && j["colorSpace"].isNull());
    d.colorSpace = j["colorSpace"].toString(d.colorSpace);
    d.isVirtual = j["virtual"].toBool(false);
    d.failPrivateMode = j["failPrivateMode"].toBool(false);
    d.failPublicMode = j["failPublicMode"].toBool(false);
    d.noDisplayLink = j["noDisplayLink"].toBool(false);
    d.refusesMirror = j["refusesMirror"].toBool(false);
    d.ownerPid = int32_t(j["ownerPid"].toInt(0));
    d.idAtMs = j["idAtMs"].toInt(0);
    // Zero in these moments means none is set: presentAt then lists the display without waiting
    // for it to come online, and without an end by tear-down.
    d.onlineAtMs = j["onlineAtMs"].toInt(0);
    d.goneAtMs = j["goneAtMs"].toInt(0);
    return d;
}

Json jsonFrom(const sim::Mode& mode) {
    Json j = Json::object();
    j.set("width", mode.width);
    j.set("height", mode.height);
    j.set("scale", mode.scale);
    j.set("hz", mode.hz);
    return j;
}

// Writes the "modes" form whichever form was read, so a display given as a single mode comes back
// as a list of one.
Json jsonFrom(const sim::SimDisplay& d) {
    Json j = Json::object();
    j.set("id", d.id);
    Json modes = Json::array();
    for (const sim::Mode& m : d.modes)
        modes.push(jsonFrom(m));
    j.set("modes", std::move(modes));
    j.set("mode", d.mode);
    j.set("x", d.x);
    j.set("y", d.y);
    j.set("online", d.online);
    j.set("active", d.active);
    j.set("builtin", d.builtin);
    j.set("mirrors", d.mirrors);
    j.set("vendor", d.vendor);
    j.set("model", d.model);
    j.set("serial", d.serial);
    j.set("uuid", d.uuid);
    j.set("name", d.name);
    j.set("colorSpace", d.hasColorSpace ? Json(d.colorSpace) : Json());
    j.set("virtual", d.isVirtual);
    j.set("failPrivateMode", d.failPrivateMode);
    j.set("failPublicMode", d.failPublicMode);
    j.set("noDisplayLink", d.noDisplayLink);
    // From here on a key is written only when it differs from the default displayFrom gives an
    // absent one, so leaving it out loses nothing.
    if (d.refusesMirror) j.set("refusesMirror", true);
    if (d.ownerPid) j.set("ownerPid", d.ownerPid);
    if (d.idAtMs) j.set("idAtMs", d.idAtMs);
    if (d.onlineAtMs) j.set("onlineAtMs", d.onlineAtMs);
    if (d.goneAtMs) j.set("goneAtMs", d.goneAtMs);
    return j;
}

// Keys that are absent leave the defaults of World or the ones given here. A new field needs a
// line both here and in jsonFrom: updateWith passes the whole file through the two, so a key known
// to only one of them is lost at the next update.
sim::World worldFrom(const Json& j) {
    sim::World w;
    // An absent "displays" keeps the displays a default World starts with, while an empty array
    // means there are none.
    if (j["displays"].isArray()) {
        w.displays.clear();
        for (const Json& d : j["displays"].items())
            w.displays.push_back(displayFrom(d));
    }
    w.main = DisplayId(j["main"].toDouble(0));
    w.failList = j["failList"].toBool(false);
    w.screenRecording = j["screenRecording"].toBool(true);
    w.failConnection = j["failConnection"].toBool(false);
    // sim::takeFailure uses these counts up: with "mode" at 2 the next two calls of that name fail
    // and the third succeeds. A negative count fails without end, and 0 does not fail.
    for (const auto& [call, count] : j["failCalls"].members())
        w.failCalls[call] = int(count.toInt(0));
    // Both hotplug lists wait in the file until a configuration completes; hotplugLanding then
    // applies and clears them, unplugging first.
    for (const Json& id : j["unplugOnComplete"].items())
        w.unplugOnComplete.push_back(DisplayId(id.toDouble(0)));
    for (const Json& d : j["plugOnComplete"].items())
        w.plugOnComplete.push_back(displayFrom(d));
    w.followerDelayMs = j["followerDelayMs"].toInt(0);
    for (const Json& entry : j["configLog"].items())
        w.configLog.push_back(entry.toString());
    const Json& v = j["virtualDisplays"];
    w.virtuals.idDelayMs = v["idDelayMs"].toInt(0);
    w.virtuals.onlineDelayMs = v["onlineDelayMs"].toInt(0);
    w.virtuals.teardownMs = v["teardownMs"].toInt(0);
    w.virtuals.nextId = DisplayId(v["nextId"].toInt(w.virtuals.nextId));
    // -1 stands for "not given", which keeps an absent key distinct from a 0 in the file. jsonFrom
    // leaves the key out again for -1.
    w.virtuals.procTranslated = v.contains("procTranslated") ? int(v["procTranslated"].toInt(0)) : -1;
    w.virtuals.shoveOnPublish = int32_t(v["shoveOnPublish"].toInt(0));
    w.virtuals.releaseHangMs = v["releaseHangMs"].toInt(0);
    for (const auto& [output, master] : j["xMirrors"].members()) {
        // Object keys are text, so the output's id is parsed as decimal. A key that is not a
        // number gives 0, and that entry is dropped, as is one whose master is not positive.
        const DisplayId id = DisplayId(std::strtoul(output.c_str(), nullptr, 10));
        if (id && master.toInt(0) > 0) w.xMirrors[id] = DisplayId(master.toInt(0));
    }
    // A running count of changes to the X screen. Its value matters only in that it differs from
    // State::xScreenSeen, which makes refresh() read X again.
    w.xScreen = j["xScreen"].toInt(0);
    const Json& p = j["pointer"];
    w.pointer.placed = p["placed"].toBool(false);
    w.pointer.x = p["x"].toDouble(0);
    w.pointer.y = p["y"].toDouble(0);
    w.pointer.failEvent = p["failEvent"].toBool(false);
    const Json& c = j["cursor"];
    w.cursor.width = int32_t(c["width"].toDouble(w.cursor.width));
    w.cursor.height = int32_t(c["height"].toDouble(w.cursor.height));
    w.cursor.hotX = int32_t(c["hotX"].toDouble(0));
    w.cursor.hotY = int32_t(c["hotY"].toDouble(0));
    w.cursor.scale = c["scale"].toDouble(1.0);
    w.cursor.seed = int32_t(c["seed"].toDouble(w.cursor.seed));
    w.cursor.none = c["none"].toBool(false);
    w.cursor.failDraw = c["failDraw"].toBool(false);
    // An array gives the pixels one by one. A single number fills the whole cursor with one
    // colour, so width 2 and height 3 give six equal words.
    if (c["argb"].isArray()) {
        for (const Json& word : c["argb"].items())
            w.cursor.argb.push_back(uint32_t(word.toDouble()));
    } else if (c["argb"].isNumber()) {
        // Negative sizes count as 0, and each side is widened before multiplying, so the count
        // neither wraps nor turns into a huge unsigned number.
        w.cursor.argb.assign(size_t(std::max(0, w.cursor.width)) * size_t(std::max(0, w.cursor.height)),
                             uint32_t(c["argb"].toDouble()));
    }
    return w;
}

// The counterpart of worldFrom. Optional parts are left out while they hold their defaults, which
// keeps the file short and reads back as the same world.
Json jsonFrom(const sim::World& w) {
    Json j = Json::object();
    Json displays = Json::array();
    for (const sim::SimDisplay& d : w.displays)
        displays.push(jsonFrom(d));
    j.set("displays", std::move(displays));
    j.set("main", w.main);
    j.set("failList", w.failList);
    j.set("screenRecording", w.screenRecording);
    j.set("failConnection", w.failConnection);
    Json p = Json::object();
    p.set("placed", w.pointer.placed);
    p.set("x", w.pointer.x);
    p.set("y", w.pointer.y);
    p.set("failEvent", w.pointer.failEvent);
    j.set("pointer", std::move(p));
    Json c = Json::object();
    c.set("width", w.cursor.width);
    c.set("height", w.cursor.height);
    c.set("hotX", w.cursor.hotX);
    c.set("hotY", w.cursor.hotY);
    c.set("scale", w.cursor.scale);
    c.set("seed", w.cursor.seed);
    c.set("none", w.cursor.none);
    c.set("failDraw", w.cursor.failDraw);
    // A cursor read from a single number is written as the full array, since the world keeps only
    // the pixels and not how they were given.
    if (!w.cursor.argb.empty()) {
        Json words = Json::array();
        // A double holds every 32-bit value exactly, so the words survive the round trip through
        // JSON numbers.
        for (const uint32_t word : w.cursor.argb)
            words.push(Json(double(word)));
        c.set("argb", std::move(words));
    }
    j.set("cursor", std::move(c));
    if (!w.failCalls.empty()) {
        Json calls = Json::object();
        for (const auto& [call, count] : w.failCalls)
            calls.set(call, count);
        j.set("failCalls", std::move(calls));
    }
    if (!w.unplugOnComplete.empty()) {
        Json ids = Json::array();
        for (const DisplayId id : w.unplugOnComplete)
            ids.push(Json(id));
        j.set("unplugOnComplete", std::move(ids));
    }
    if (w.followerDelayMs) j.set("followerDelayMs", w.followerDelayMs);
    if (!w.plugOnComplete.empty()) {
        Json plugged = Json::array();
        for (const sim::SimDisplay& d : w.plugOnComplete)
            plugged.push(jsonFrom(d));
        j.set("plugOnComplete", std::move(plugged));
    }
    if (!w.configLog.empty()) {
        Json log = Json::array();
        for (const std::string& entry : w.configLog)
            log.push(Json(entry));
        j.set("configLog", std::move(log));
    }
    Json v = Json::object();
    v.set("idDelayMs", w.virtuals.idDelayMs);
    v.set("onlineDelayMs", w.virtuals.onlineDelayMs);
    v.set("teardownMs", w.virtuals.teardownMs);
    v.set("nextId", w.virtuals.nextId);
    if (w.virtuals.procTranslated >= 0) v.set("procTranslated", w.virtuals.procTranslated);
    if (w.virtuals.shoveOnPublish) v.set("shoveOnPublish", w.virtuals.shoveOnPublish);
    if (w.virtuals.releaseHangMs) v.set("releaseHangMs", w.virtuals.releaseHangMs);
    j.set("virtualDisplays", std::move(v));
    if (!w.xMirrors.empty()) {
        Json mirrors = Json::object();
        for (const auto& [output, master] : w.xMirrors)
            mirrors.set(std::to_string(output), master);
        j.set("xMirrors", std::move(mirrors));
    }
    if (w.xScreen) j.set("xScreen", w.xScreen);
    return j;
}

// Whether a virtual display is listed at nowMs: not before it comes
// online, not after its tear-down, not once the process that made it is
// gone. *next is lowered to the next moment this answer changes.
bool presentAt(const sim::SimDisplay& d, int64_t nowMs, int64_t* next) {
    // Keeps the earliest moment, with 0 meaning none so far: noting 5000 and then 3000 leaves
    // 3000, and a later 4000 changes nothing.
    const auto note = [next](int64_t at) {
        if (at && (*next == 0 || at < *next)) *next = at;
    };
    // When a process will end cannot be known ahead, so nothing is noted here; refresh() polls the
    // owners of the listed displays instead.
    if (d.ownerPid && !processAlive(d.ownerPid)) return false;
    if (d.onlineAtMs > nowMs) {
        // Only the coming online is noted. The model is rebuilt at that moment, and the tear-down
        // is noted then.
        note(d.onlineAtMs);
        return false;
    }
    if (d.goneAtMs) {
        // The bounds are half-open: a display is listed from onlineAtMs itself and is no longer
        // listed at goneAtMs itself.
        if (d.goneAtMs <= nowMs) return false;
        note(d.goneAtMs);
    }
    return true;
}

// The model's state: the last world read, X's outputs, and the merged model.
struct State {
    std::mutex mutex;  // guards everything below but the world part, and the X connection
    // Paces the polling of X. It uses the steady clock, so setting the system time neither stalls
    // nor hurries it.
    std::chrono::steady_clock::time_point lastRefresh{};
    std::chrono::steady_clock::time_point lastOwnerCheck{};
    // Lets the next refresh() look for X events without waiting out the interval. It does not
    // force a rebuild by itself.
    bool stale = true;
    // X is tried once per process: if the connection could not be opened, the process stays with
    // the simulated displays.
    bool triedX = false;
    // Null when there is no X connection; the model is then built from the world alone.
    std::unique_ptr<x11::XDisplays> x;
    std::vector<x11::XOutput> outputs;
    x11::XScreen screen;
    int64_t xScreenSeen = 0;  // the world's count of X screen changes last read
    // Replaced as a whole and not edited once built, so a caller that holds a pointer keeps a
    // consistent picture while newer models appear.
    std::shared_ptr<const Model> model;
    // The worldVersion that refresh() last took into account; a difference between the two calls
    // for a rebuild.
    uint64_t builtFromWorld = 0;

    std::once_flag watchOnce;
    std::unique_ptr<world::Watch> watch;  // follows display.json
    std::mutex worldMutex;  // guards world and worldVersion (taken inside mutex, never around it)
    sim::World world;
    uint64_t worldVersion = 0;
};

State& state() {
    static State* s = new State;  // outlives static destruction: callbacks may still ask
    return *s;
}

sim::SimDisplay displayFromX(const x11::XOutput& output) {
    sim::SimDisplay d;
    d.id = output.id;
    d.modes.clear();
    // Scale is fixed at 1.0, so for an X output a point is a pixel, and placeOnX can use the
    // mode's size directly as its area on the screen.
    for (const x11::XMode& m : output.modes)
        d.modes.push_back({m.width, m.height, 1.0, m.refreshHz});
    // An output without a current mode, given as a negative index, falls back to its first.
    d.mode = std::max(0, output.currentMode);
    d.x = output.x;
    d.y = output.y;
    d.serial = output.id;
    d.name = output.name;
    return d;
}

// Null only when there are no modes; an index out of range is pulled to the nearest valid one. The
// pointer lasts as long as the display's mode list is unchanged.
const sim::Mode* currentMode(const sim::SimDisplay& d) {
    if (d.modes.empty()) return nullptr;
    return &d.modes[size_t(std::clamp(d.mode, 0, int(d.modes.size()) - 1))];
}

// A virtual display whose picture is area of the X screen, fitted into its
// current mode by the fit rule.
void showXArea(Record& r, const PixelArea& area, Backing backing) {
    const sim::Mode* mode = currentMode(r.display);
    // Without a usable size on both sides there is nothing to fit, and the record is left as it
    // was.
    if (!mode || mode->width <= 0 || mode->height <= 0 || area.empty()) return;
    const Tavro::FitGeometry g = Tavro::fitGeometry(area.width, area.height, mode->width, mode->height);
    r.xPicture = true;
    // The fit's source rectangle is relative to the area, so the area's origin is added: an area
    // at x 1920 with srcX 40 starts at 1960 on the X screen. The content rectangle needs no such
    // shift, as it is in pixels of the display's own mode.
    r.xArea = {area.x + g.srcX, area.y + g.srcY, g.srcW, g.srcH};
    r.content = {g.contentX, g.contentY, g.contentW, g.contentH};
    r.backing = backing;
}

// X's outputs show their own areas; a virtual display shows the X screen
// when an X output mirrors it (at that output's place, as a mirror set shares
// one origin), or the monitor that grew the screen for it while it stands
// alone; else its simulated picture, and why.
void placeOnX(Model& m, const sim::World& world, const x11::XScreen& screen) {
    // X's outputs get their areas first, because the virtual displays below copy the area of the
    // output that mirrors them.
    for (Record& r : m.displays) {
        if (!r.fromX) continue;
        const sim::Mode* mode = currentMode(r.display);
        if (!mode) continue;
        r.xPicture = true;
        r.xArea = {int32_t(r.display.x), int32_t(r.display.y), mode->width, mode->height};
        r.content = {0, 0, mode->width, mode->height};
    }
    for (Record& v : m.displays) {
        // A display already marked for tear-down gets no X picture, even while it is still listed.
        if (v.fromX || !v.display.isVirtual || v.display.goneAtMs) continue;
        Record* output = nullptr;
        for (Record& o : m.displays) {
            const auto it = world.xMirrors.find(o.display.id);
            if (o.fromX && it != world.xMirrors.end() && it->second == v.display.id) {
                output = &o;
                break;
            }
        }
        if (output) {
            // The mirroring is known only from xMirrors, so it is entered in the model's record
            // here. xRootToGlobal relies on it to find the virtual display behind an output.
            output->display.mirrors = v.display.id;
            v.display.x = output->display.x;
            v.display.y = output->display.y;
            showXArea(v, output->xArea, Backing::XMirror);
            continue;
        }
        // Alone means it mirrors nothing and nothing mirrors it. Being mirrored by an X output was
        // dealt with above, so the search here finds the remaining listed mirrors.
        const bool standalone = v.display.mirrors == 0 &&
                                std::none_of(m.displays.begin(), m.displays.end(), [&](const Record& other) {
                                    return other.display.mirrors == v.display.id;
                                });
        if (!standalone) continue;
        // The name is the only link between a monitor on the X screen and its virtual display, so
        // it has to come from monitorName wherever one is made or looked up.
        const std::string name = monitorName(v.display.id);
        const auto monitor = std::find_if(screen.monitors.begin(), screen.monitors.end(),
                                          [&](const x11::XMonitor& mon) { return mon.name == name; });
        if (monitor != screen.monitors.end()) {
            // The monitor's place on the X screen overrides the origin in the world.
            v.display.x = monitor->x;
            v.display.y = monitor->y;
            showXArea(v, {monitor->x, monitor->y, monitor->width, monitor->height}, Backing::XMonitor);
            continue;
        }
        if (const sim::Mode* mode = currentMode(v.display)) {
            // While an extension is present, the size kept with it is the base to judge from, in
            // place of the current screen size.
            int32_t baseW = screen.width, baseH = screen.height;
            if (screen.extend.present) {
                baseW = screen.extend.width;
                baseH = screen.extend.height;
            }
            // The size is passed in points: a mode 2880 pixels wide at scale 2 asks for 1440.
            v.simulatedWhy = xextend::refusal(
                screen, baseW, baseH, int32_t(v.display.x), int32_t(v.display.y),
                int32_t(double(mode->width) / mode->scale), int32_t(double(mode->height) / mode->scale));
            // The reasons are tried in order and the first that applies stays. The last one always
            // applies, so a display that reaches this point ends up with a reason.
            if (v.simulatedWhy.empty() && screen.extend.present && screen.extend.monitor != name)
                v.simulatedWhy = "another program has grown this X screen for a display of its own";
            if (v.simulatedWhy.empty()) v.simulatedWhy = "its monitor is not on the X screen yet";
        }
    }
}

// Called with the state's mutex held. X's outputs come first in the list, then the world's
// displays in file order, and that order decides ties and the fallback for the main display.
std::shared_ptr<const Model> build(State& s) {
    sim::World world;
    {
        std::lock_guard lock(s.worldMutex);
        // Works on a copy, so worldMutex is released at once and writers do not wait for the
        // build.
        world = s.world;
    }
    auto m = std::make_shared<Model>();
    m->usingX = s.x != nullptr;
    m->failList = world.failList;
    m->screenRecording = world.screenRecording;
    m->failConnection = world.failConnection;
    m->pointer = world.pointer;
    m->cursor = world.cursor;
    DisplayId xMain = 0;
    if (s.x) {
        for (const x11::XOutput& o : s.outputs) {
            m->displays.push_back({displayFromX(o), true, false});
            // The first primary output counts. If none is marked primary, the first output stands
            // in.
            if (o.primary && !xMain) xMain = o.id;
        }
        if (!xMain && !s.outputs.empty()) xMain = s.outputs.front().id;
    }
    // Taken once, so that all displays are judged at the same moment.
    const int64_t nowMs = epochMs();
    for (const sim::SimDisplay& d : world.displays) {
        // With X, the physical displays are X's own outputs, and the world adds only virtual ones.
        if (s.x && !d.isVirtual) continue;
        // The same test drops a second world display that repeats the id of one already listed.
        if (find(*m, d.id)) continue;  // an X output of the same id wins
        if (!presentAt(d, nowMs, &m->nextTimedChangeMs)) continue;
        Record r{d, false, false};
        // Between the request to tear it down and goneAtMs, a display stays listed with a single
        // 1x1 mode. It keeps the refresh rate of its first mode, or 60 if it had none.
        if (d.goneAtMs) r.display.modes = {sim::Mode{1, 1, 1.0, d.modes.empty() ? 60.0 : d.modes[0].hz}};
        if (d.goneAtMs) r.display.mode = 0;
        m->displays.push_back(std::move(r));
        // Owners are collected for listed displays only; refresh() watches just these for their
        // end.
        if (d.ownerPid) m->owners.push_back(d.ownerPid);
    }
    // Has to wait until the list is complete: it searches all records for mirrors and holds
    // pointers into the list, which adding a record could invalidate.
    if (s.x) placeOnX(*m, world, s.screen);
    const Record* worldMain = world.main ? find(*m, world.main) : nullptr;
    if (s.x) {
        // With X, the world's choice counts only if it names a listed display that is not an X
        // output; otherwise X's primary is main.
        m->main = worldMain && !worldMain->fromX ? worldMain->display.id : xMain;
    } else {
        m->main = worldMain ? worldMain->display.id : 0;
    }
    // The last resort is the first display listed. With an empty list main stays 0.
    if (!m->main && !m->displays.empty()) m->main = m->displays.front().display.id;
    for (Record& r : m->displays)
        r.main = r.display.id == m->main;
    return m;
}

// Called with worldOrder() held. The JSON is parsed before worldMutex is taken, and the version
// rises even when the text is unchanged, so the next refresh() rebuilds.
void takeWorld(State& s, const Json& json) {
    sim::World w = worldFrom(json);
    std::lock_guard lock(s.worldMutex);
    s.world = std::move(w);
    ++s.worldVersion;
}

// Keeps this process's view in the file's order: a write of this process
// and the view it installs, and the follower's read of the file and the
// view it installs, never interleave. Without it the follower could install
// a text it read just before this process's newer write, and the process
// would see its own change undone for up to a poll interval.
std::mutex& worldOrder() {
    static std::mutex* order = new std::mutex;  // outlives static destruction, as the follower does
    return *order;
}

// Starts following the world file (once per process). A change is read
// again under the order lock, so the newest text wins.
void follow(State& s) {
    std::call_once(s.watchOnce, [&s] {
        s.watch = std::make_unique<world::Watch>(KFileName, [&s](const Json& noticed) {
            // The delay comes from the text that was noticed, and the wait happens before the
            // order lock is taken, so this process's own writes are not held up by it.
            if (const int64_t delay = noticed["followerDelayMs"].toInt(0); delay > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            std::lock_guard order(worldOrder());
            Json latest;
            world::read(KFileName, &latest);
            takeWorld(s, latest);
        });
    });
}

// Reads X's outputs and screen; called with the mutex held.
void readX(State& s) {
    s.x->outputs(&s.outputs);
    // If the screen cannot be read, an empty one replaces the old, so monitors that may be gone
    // are not kept.
    if (!s.x->screen(&s.screen)) s.screen = x11::XScreen{};
}

// Brings the state up to date; called with the mutex held.
void refresh(State& s) {
    const auto now = std::chrono::steady_clock::now();
    bool changed = !s.model;
    if (!s.triedX) {
        s.triedX = true;
        s.lastRefresh = now;
        s.x = x11::XDisplays::open();
        if (s.x) {
            s.x->drainChanges();
            // What a program that ended without giving it back left on this
            // X server (its extended desktop's monitor) is taken back first.
            xextend::recoverAbandoned();
            // Events queued so far are dropped, since the full read that follows covers them; left
            // in the queue they would cause a needless second read.
            s.x->drainChanges();
            readX(s);
            std::lock_guard lock(s.worldMutex);
            // Noted along with the first read, so the check of the count further down does not at
            // once read X again.
            s.xScreenSeen = s.world.xScreen;
        }
        changed = true;
    } else if (s.x && (s.stale || now - s.lastRefresh >= KRefreshInterval)) {
        s.lastRefresh = now;
        if (s.x->drainChanges()) {
            readX(s);
            changed = true;
        }
    }
    if (s.x) {
        // Another program changed the X screen (an extended desktop's
        // monitor) and said so in the world: X is read again at once.
        int64_t xScreen = 0;
        {
            std::lock_guard lock(s.worldMutex);
            xScreen = s.world.xScreen;
        }
        if (xScreen != s.xScreenSeen) {
            // This count was taken before X is read. If another program raises it during the read,
            // it differs again next time and X is read once more.
            s.xScreenSeen = xScreen;
            s.x->drainChanges();
            readX(s);
            changed = true;
        }
    }
    s.stale = false;
    {
        std::lock_guard lock(s.worldMutex);
        changed = changed || s.worldVersion != s.builtFromWorld;
        // Recorded before the build. If a newer world arrives in between, the build may already
        // use it, and the next refresh() merely builds once more.
        s.builtFromWorld = s.worldVersion;
    }
    // Time passing and owners ending leave no event or new version behind, so they are looked for
    // here, and only when nothing else calls for a rebuild already.
    if (!changed && s.model) {
        if (s.model->nextTimedChangeMs && epochMs() >= s.model->nextTimedChangeMs) changed = true;
        // Limited to the refresh interval because processAlive reads /proc for the owners.
        if (!s.model->owners.empty() && now - s.lastOwnerCheck >= KRefreshInterval) {
            s.lastOwnerCheck = now;
            for (const int32_t pid : s.model->owners)
                changed = changed || !processAlive(pid);
        }
    }
    if (changed) s.model = build(s);
}

}  // namespace

// The model is brought up to date only when someone asks. The world part is as new as the
// follower's last read or this process's last write; X events may wait up to the refresh interval.
std::shared_ptr<const Model> current() {
    State& s = state();
    follow(s);
    std::lock_guard lock(s.mutex);
    refresh(s);
    return s.model;
}

// The pointer leads into model, so the caller has to keep that model alive while using it. Null
// when the id is not listed.
const Record* find(const Model& model, DisplayId display) {
    for (const Record& r : model.displays) {
        if (r.display.id == display) return &r;
    }
    return nullptr;
}

std::string monitorName(DisplayId id) {
    return "TAVRO-" + std::to_string(id);
}

namespace {

// A record's bounds in points and its pixels per point.
bool pointBounds(const Record& r, double* x, double* y, double* w, double* h, double* scale) {
    const sim::Mode* mode = currentMode(r.display);
    // On failure the outputs are left untouched. On success the size is rounded down to whole
    // points: 2560 pixels at scale 1.5 give 1706.
    if (!mode || mode->width <= 0 || mode->height <= 0) return false;
    *scale = mode->scale > 0 ? mode->scale : 1.0;
    *x = r.display.x;
    *y = r.display.y;
    *w = std::floor(double(mode->width) / *scale);
    *h = std::floor(double(mode->height) / *scale);
    return true;
}

}  // namespace

// False means the point has no place on the X screen, either because there is no X or because a
// display without an X picture lies there; the outputs are then unchanged.
bool globalToXRoot(const Model& model, double gx, double gy, int32_t* rootX, int32_t* rootY) {
    if (!model.usingX) return false;
    // Virtual displays first: one an X output mirrors lies over that output.
    for (const bool virtualPass : {true, false}) {
        for (const Record& r : model.displays) {
            // The first pass skips X's outputs and the second skips the rest. Displays that are
            // offline are skipped in both.
            if (r.fromX == virtualPass || !r.display.online) continue;
            double x = 0, y = 0, w = 0, h = 0, scale = 1;
            if (!pointBounds(r, &x, &y, &w, &h, &scale)) continue;
            // Left and top edges belong to the display, right and bottom do not, so a point on the
            // border of two neighbours falls in just one.
            if (gx < x || gy < y || gx >= x + w || gy >= y + h) continue;
            if (!r.xPicture) return false;  // a simulated display: nothing of X lies there
            const PixelArea& a = r.xArea;
            const PixelArea& c = r.content;
            // The content size is a divisor below, and an empty area would give the clamp crossed
            // bounds.
            if (a.empty() || c.empty()) return false;
            const double px = (gx - x) * scale, py = (gy - y) * scale;
            // Scales from the content rectangle to the X area. With a display at 1920, scale 1,
            // content 2880 wide from 0 and an area 1440 wide at 1920, gx 2120 is pixel 200 and
            // lands on 1920 + 200 * 1440 / 2880 = 2020. Points on the border beside the content
            // are clamped to the nearest edge pixel.
            const double rx = a.x + (px - c.x) * a.width / c.width;
            const double ry = a.y + (py - c.y) * a.height / c.height;
            *rootX = int32_t(std::clamp(std::floor(rx), double(a.x), double(a.x + a.width - 1)));
            *rootY = int32_t(std::clamp(std::floor(ry), double(a.y), double(a.y + a.height - 1)));
            return true;
        }
    }
    // Beyond every display: X keeps the pointer on its screen itself.
    *rootX = int32_t(std::lround(gx));
    *rootY = int32_t(std::lround(gy));
    return true;
}

// X positions and global ones coincide except on an output that mirrors a virtual display, where
// the mapping of globalToXRoot is turned round. The 0.5 aims at the pixel's centre so that the way
// back finds the same pixel: with its example numbers, 2020 gives 2121, which maps to 2020.5 and
// is floored to 2020.
void xRootToGlobal(const Model& model, int32_t rootX, int32_t rootY, double* gx, double* gy) {
    *gx = rootX;
    *gy = rootY;
    for (const Record& o : model.displays) {
        if (!o.fromX || !o.display.mirrors) continue;
        const PixelArea& oa = o.xArea;
        if (rootX < oa.x || rootY < oa.y || rootX >= oa.x + oa.width || rootY >= oa.y + oa.height) continue;
        const Record* v = find(model, o.display.mirrors);
        // Without a picture shared through this mirroring there is nothing to convert, and the
        // position stays as X gave it.
        if (!v || !v->xPicture || v->backing != Backing::XMirror || v->xArea.empty()) return;
        double x = 0, y = 0, w = 0, h = 0, scale = 1;
        if (!pointBounds(*v, &x, &y, &w, &h, &scale)) return;
        const PixelArea& a = v->xArea;
        const PixelArea& c = v->content;
        *gx = x + (c.x + (rootX - a.x + 0.5) * c.width / a.width) / scale;
        *gy = y + (c.y + (rootY - a.y + 0.5) * c.height / a.height) / scale;
        return;
    }
}

// Only sets the mark, so it is cheap to call; the work is left to the next refresh(). It does not
// read the world file again.
void invalidate() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.stale = true;
}

// Unlike current(), reads the world file itself instead of relying on the follower, and looks for
// X events regardless of the interval.
std::shared_ptr<const Model> currentFresh() {
    State& s = state();
    follow(s);
    {
        // Held across the read and takeWorld, so no write of this process can fall between them.
        // It is released before the model's mutex is taken.
        std::lock_guard order(worldOrder());
        Json latest;
        world::read(KFileName, &latest);
        takeWorld(s, latest);
    }
    std::lock_guard lock(s.mutex);
    s.stale = true;
    refresh(s);
    return s.model;
}

}  // namespace model

namespace x11access {

// The X cursor through the model's connection (the mutex guards it).
bool cursorSerial(uint32_t* serial) {
    model::State& s = model::state();
    std::lock_guard lock(s.mutex);
    // Has to come before the test of s.x, since the first refresh() is what opens the connection.
    model::refresh(s);
    if (!s.x) return false;
    *serial = s.x->cursorSerial();
    return true;
}

// False without an X connection as well as when X does not deliver the cursor.
bool cursor(x11::XCursor* out) {
    model::State& s = model::state();
    std::lock_guard lock(s.mutex);
    model::refresh(s);
    return s.x && s.x->cursor(out);
}

}  // namespace x11access

namespace sim {

using world::Json;

// Reads the file directly, so it neither uses nor changes the view this process works from.
World read() {
    Json json;
    world::read(model::KFileName, &json);
    return model::worldFrom(json);
}

// Replaces the whole file. Changes that others made after w was read are overwritten, so a partial
// change belongs in update, which starts from the file's current text.
bool write(const World& w) {
    const Json json = model::jsonFrom(w);
    model::State& s = model::state();
    model::follow(s);
    std::lock_guard order(model::worldOrder());
    const bool ok = world::write(model::KFileName, json);
    model::takeWorld(s, json);
    return ok;
}

bool reset() {
    return write(World{});
}

// Reads, changes and writes the world as one step. The order lock is held while change runs and is
// not recursive, so change must not call write, update or currentFresh, or it would wait for
// itself.
bool updateWith(void (*change)(World&, void*), void* context) {
    model::State& s = model::state();
    model::follow(s);
    std::lock_guard order(model::worldOrder());
    Json written;
    const bool ok = world::update(model::KFileName, [&](Json& json) {
        World w = model::worldFrom(json);
        change(w, context);
        // A copy of exactly what is written is kept, so the view installed below matches the file.
        // After a failed update the old view stays.
        json = written = model::jsonFrom(w);
    });
    if (ok) model::takeWorld(s, written);
    return ok;
}

// A display of the same id is replaced in its place in the list, so the order of the others, and
// with it the fallback for main, does not shift.
bool plug(const SimDisplay& display) {
    return update([&](World& w) {
        const auto it = std::find_if(w.displays.begin(), w.displays.end(),
                                     [&](const SimDisplay& d) { return d.id == display.id; });
        if (it != w.displays.end()) {
            *it = display;
        } else {
            w.displays.push_back(display);
        }
    });
}

bool unplug(DisplayId display) {
    return update([&](World& w) {
        std::erase_if(w.displays, [&](const SimDisplay& d) { return d.id == display; });
        // Clearing main lets build choose again, instead of leaving the id of a display that is
        // gone.
        if (w.main == display) w.main = 0;
    });
}

// The id is not checked here. If it is not listed, build falls back to another display.
bool setMain(DisplayId display) {
    return update([&](World& w) { w.main = display; });
}

bool setMode(DisplayId display, int modeIndex) {
    return update([&](World& w) {
        for (SimDisplay& d : w.displays) {
            // An index past the end is pulled to the last mode, so 9 of three modes selects 2,
            // whereas a completed configuration ignores such an index.
            if (d.id == display) d.mode = std::clamp(modeIndex, 0, int(d.modes.size()) - 1);
        }
    });
}

// Stores the seed as given; changeCursor is the one that moves it on.
bool setCursor(const SimCursor& cursor) {
    return update([&](World& w) { w.cursor = cursor; });
}

// Taken by value because the seed is replaced: whatever the caller put there is ignored, and the
// world's current seed plus one is used, so readers can tell the cursor changed.
bool changeCursor(SimCursor cursor) {
    return update([&](World& w) {
        cursor.seed = int32_t(uint32_t(w.cursor.seed) + 1u);  // wraps as a 32-bit seed does
        w.cursor = cursor;
    });
}

bool setPointer(double x, double y) {
    return update([&](World& w) {
        w.pointer.placed = true;
        w.pointer.x = x;
        w.pointer.y = y;
    });
}

// The last coordinates stay in the world; only the mark that they count is removed.
bool clearPointer() {
    return update([&](World& w) { w.pointer.placed = false; });
}

// With X there is a real pointer, so the mark in the world matters only without it.
bool pointerPlaced() {
    const auto m = model::current();
    return m->usingX || m->pointer.placed;
}

// Goes through current(), so the first call may open the X connection and build the model.
bool usingX() {
    return model::current()->usingX;
}

}  // namespace sim
}  // namespace platform::display
