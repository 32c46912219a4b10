// The simulated root power domain: its clamshell property and interest
// messages from lid.json, and the world's wake events.
#include "platform/power/Lid.h"

#include "platform/power/PowerInternal.h"
#include "platform/power/PowerSim.h"
#include "platform/world/World.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::power {
namespace {

constexpr const char* KFileName = "lid.json";
constexpr RegistryEntry KRootEntry = 1;

// One registered callback; notifier is the handle that identifies it for release and for the check
// at delivery.
struct Interest {
    Notifier notifier = 0;
    NotificationPort* port = nullptr;
    void* refcon = nullptr;
    InterestCallback callback = nullptr;
};

struct LidState {
    std::mutex mutex;  // guards everything below
    std::vector<Interest> interests;
    Notifier lastNotifier = 0x40000000;  // apart from the power registrations' handles
    int64_t seenEvent = -1;              // highest event id raised; -1 before the first read
    world::Watch* watch = nullptr;       // lives until exit
};

LidState& state() {
    static LidState* instance = new LidState();  // callbacks may run late
    return *instance;
}

// A failed read gives a null value, so callers fall back to their defaults.
world::Json readWorld() {
    world::Json file;
    if (!world::read(KFileName, &file)) return world::Json();
    return file;
}

// Works from a copy of the interests so that the mutex is not held while messages are handed to
// the dispatcher.
void raiseClamshell(intptr_t argument) {
    std::vector<Interest> targets;
    {
        LidState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        targets = s.interests;
    }
    for (const Interest& i : targets) {
        internal::deliverOnMain([i, argument] {
            {
                LidState& s = state();
                std::lock_guard<std::mutex> lock(s.mutex);
                // Delivery may happen well after queueing, so the interest is looked up again by
                // its handle; one released meanwhile gets no message. The lock ends with this
                // block, which lets the callback itself add or release interests without deadlock.
                const bool live = std::any_of(s.interests.begin(), s.interests.end(),
                                              [&i](const Interest& x) { return x.notifier == i.notifier; });
                if (!live) return;
            }
            if (!internal::notificationPortLive(i.port)) return;
            i.callback(i.refcon, KRootEntry, KMessageClamshellStateChange, argument);
        });
    }
}

// Raises, in id order, every event newer than those seen; the first read
// only records where the list stands.
void onWorldChange(const world::Json& file) {
    std::vector<std::pair<int64_t, const world::Json*>> fresh;
    // Starting at 0 makes a first read of an empty list record 0 instead of -1, so the first event
    // posted afterwards, with id 1, is raised.
    int64_t highest = 0;
    for (const world::Json& e : file["events"].items()) {
        const int64_t id = e["id"].toInt();
        highest = std::max(highest, id);
        fresh.emplace_back(id, &e);
    }
    int64_t seen;
    {
        LidState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        seen = s.seenEvent;
        // Moved forward before anything is raised, and never backwards, so an event is not raised
        // twice even if the list shrinks. With seen at 3 and ids 2 to 5 in the file, this becomes
        // 5 and only events 4 and 5 are raised below.
        s.seenEvent = std::max(seen, highest);
    }
    if (seen < 0) return;
    // The order of raising follows the ids, whatever order the file lists them in.
    std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, e] : fresh) {
        if (id <= seen) continue;
        // An event of another kind is skipped, yet still counts as seen.
        const std::string kind = (*e)["kind"].toString();
        if (kind == "clamshell") {
            raiseClamshell(intptr_t((*e)["argument"].toInt()));
        } else if (kind == "wake") {
            sim::systemDidWake();
        }
    }
}

}  // namespace

namespace internal {

// Reads the file on each call, so a change made by setLid applies to the next attempt; a missing
// field means ports are granted.
bool worldRefusesPorts() {
    return readWorld()["portFails"].toBool(false);
}

bool worldFailsPowerRegistration() {
    return readWorld()["powerRegistrationFails"].toBool(false);
}

// Starts the process's one watch on the lid file; later calls return at once. The watch's first
// callback takes the current highest id as the baseline, so events already in the file are not
// replayed.
void watchLidWorld() {
    LidState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.watch) return;
        s.seenEvent = -1;
    }
    // The constructor calls back once before it returns (outside our lock).
    auto* watch = new world::Watch(KFileName, onWorldChange);
    // Taken again only after construction, because that first callback runs onWorldChange, which
    // locks the same mutex. Two threads can therefore both build a watch, and the check below
    // keeps just one.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.watch) {
        delete watch;  // another thread got there first
        return;
    }
    s.watch = watch;
}

}  // namespace internal

RegistryEntry registryEntryFromPath(const std::string& path) {
    if (path != KRootDomainPath) return 0;
    // A file without this field still has a root domain; only an explicit false hides it.
    return readWorld()["rootDomain"].toBool(true) ? KRootEntry : 0;
}

// Entries are a plain constant with no resource behind them, so there is nothing to free.
void releaseRegistryEntry(RegistryEntry) {}

PropertyValue registryEntryProperty(RegistryEntry entry, const std::string& name) {
    PropertyValue v;
    if (entry != KRootEntry || name != KClamshellProperty) return v;
    // Null, as setLid writes for Absent, leaves the default type Absent. A boolean is passed
    // through, and a value such as the string "closed" is reported as Other without its contents.
    const world::Json value = readWorld()["clamshell"];
    if (value.isNull()) return v;
    if (value.isBool()) {
        v.type = PropertyValue::Type::Boolean;
        v.boolean = value.toBool();
    } else {
        v.type = PropertyValue::Type::Other;
    }
    return v;
}

int addInterestNotification(NotificationPort* port, RegistryEntry entry, void* refcon,
                            InterestCallback callback, Notifier* notifier) {
    // Cleared first so that a refused registration leaves the caller with 0, not a stale handle.
    if (notifier) *notifier = 0;
    if (!port || entry != KRootEntry || !callback || !notifier) return KBadArgument;
    // Must come before the lock below, since watchLidWorld takes the same mutex.
    internal::watchLidWorld();
    LidState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Interest i;
    // Handles only count up, the first being 0x40000001, so a late delivery cannot mistake a new
    // interest for a released one.
    i.notifier = ++s.lastNotifier;
    i.port = port;
    i.refcon = refcon;
    i.callback = callback;
    s.interests.push_back(i);
    *notifier = i.notifier;
    return KSuccess;
}

void releaseInterestNotification(Notifier notifier) {
    LidState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Also silences messages already queued but not yet checked, as raiseClamshell looks for the
    // handle again before calling. An unknown handle removes nothing.
    std::erase_if(s.interests, [notifier](const Interest& i) { return i.notifier == notifier; });
}

// ---- Simulation control ---------------------------------------------------

namespace sim {

// Sets only the lid fields and leaves the others, such as the event list, as they were.
bool setLid(const LidWorld& lid) {
    return world::update(KFileName, [&lid](world::Json& file) {
        if (!file.isObject()) file = world::Json::object();
        file.set("rootDomain", lid.rootDomain);
        switch (lid.clamshell) {
            case LidWorld::Clamshell::Absent:
                file.set("clamshell", world::Json());
                break;
            case LidWorld::Clamshell::Open:
                file.set("clamshell", false);
                break;
            case LidWorld::Clamshell::Closed:
                file.set("clamshell", true);
                break;
            case LidWorld::Clamshell::OtherType:
                // A string stands in for a property that is present but not a boolean.
                file.set("clamshell", "closed");
                break;
        }
        file.set("portFails", lid.portFails);
        file.set("powerRegistrationFails", lid.powerRegistrationFails);
    });
}

// Appends to the existing list, numbering on from its highest id: with 3 and 7 in the file, two
// new events get 8 and 9. Rising ids are what lets onWorldChange tell new events from seen ones.
// The numbering happens inside the update, from the contents being edited.
bool postLidEvents(const std::vector<LidEvent>& events) {
    return world::update(KFileName, [&events](world::Json& file) {
        if (!file.isObject()) file = world::Json::object();
        world::Json list = world::Json::array();
        int64_t next = 0;
        for (const world::Json& e : file["events"].items()) {
            next = std::max(next, e["id"].toInt());
            list.push(e);
        }
        for (const LidEvent& e : events) {
            list.push(world::Json::object({
                {"id", world::Json(static_cast<long long>(++next))},
                {"kind", e.wake ? "wake" : "clamshell"},
                {"argument", world::Json(static_cast<long long>(e.argument))},
            }));
        }
        file.set("events", std::move(list));
    });
}

}  // namespace sim
}  // namespace platform::power
