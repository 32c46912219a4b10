// The simulated power world: registrations, notification ports, pending
// notifications with their answers, workspace observers and activities.
#include "platform/power/Power.h"

#include "platform/power/Lid.h"
#include "platform/power/PowerInternal.h"
#include "platform/power/PowerSim.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace platform::power {

// It sits inside its NotificationPort, so a pointer to it is good only until
// destroyNotificationPort or sim::reset frees that port.
struct RunLoopSource {
    bool added = false;  // on the main run loop
};

struct NotificationPort {
    RunLoopSource source;
};

namespace {

// port points into World::ports and does not own it. It becomes null when the port is destroyed;
// the registration then remains but gets no messages, and new changes do not wait for it.
struct Registration {
    Notifier notifier = 0;
    Connection connection = 0;
    void* refcon = nullptr;
    PowerCallback callback = nullptr;
    NotificationPort* port = nullptr;
};

// waiting holds connections exactly while record.answer is Pending. Code that empties it must also
// settle the answer, or the change stays pending with nobody left to answer.
struct PendingChange {
    sim::Notification record;
    std::set<Connection> waiting;  // connections that have not allowed yet
};

struct World {
    std::mutex mutex;  // guards everything below
    std::vector<Registration> registrations;
    std::vector<std::unique_ptr<NotificationPort>> ports;
    std::map<intptr_t, PendingChange> changes;
    // Blocks are shared so that a raise already under way can still run them after sim::reset has
    // cleared this list.
    std::vector<std::pair<WorkspaceEvent, std::shared_ptr<std::function<void()>>>> observers;
    std::map<uint64_t, sim::HeldActivity> activities;
    Dispatcher dispatcher;
    uint32_t lastHandle = 0;  // notifiers and connections share one counter
    intptr_t lastNotification = 0;
    uint64_t lastActivity = 0;
    int failRegistrations = 0;
};

World& world() {
    static World* instance = new World();  // lives until exit; callbacks may run late
    return *instance;
}

// Runs work through the main dispatcher taken under the lock; never called
// with the lock held.
void deliver(const Dispatcher& dispatcher, std::function<void()> work) {
    if (dispatcher) {
        dispatcher(std::move(work));
    } else {
        work();
    }
}

// Sends messageType to every registration whose source is on the main run
// loop, then runs the observers of event (when given).
void raise(uint32_t messageType, intptr_t argument, const WorkspaceEvent* event) {
    World& w = world();
    // Targets and blocks are copied under the lock and run after it is released. The mutex is not
    // recursive, so a callback that calls allowPowerChange from inside the lock would deadlock.
    std::vector<Registration> targets;
    std::vector<std::shared_ptr<std::function<void()>>> blocks;
    Dispatcher dispatcher;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        for (const Registration& r : w.registrations) {
            if (r.port && r.port->source.added) targets.push_back(r);
        }
        if (event) {
            for (const auto& [e, block] : w.observers) {
                if (e == *event) blocks.push_back(block);
            }
        }
        dispatcher = w.dispatcher;
    }
    for (const Registration& r : targets) {
        const Notifier notifier = r.notifier;
        deliver(dispatcher, [notifier, r, messageType, argument] {
            // A registration removed before delivery gets nothing.
            {
                World& inner = world();
                std::lock_guard<std::mutex> lock(inner.mutex);
                // Checked at delivery because a dispatcher may run this long after the raise.
                // Matching by notifier works even across sim::reset, which does not restart the
                // handle counter.
                const bool live =
                    std::any_of(inner.registrations.begin(), inner.registrations.end(),
                                [notifier](const Registration& x) { return x.notifier == notifier; });
                if (!live) return;
            }
            r.callback(r.refcon, messageType, argument);
        });
    }
    // Observers are handed over after all the power callbacks. Without a dispatcher, every
    // callback has returned before the first block runs.
    for (const auto& block : blocks) {
        deliver(dispatcher, [block] { (*block)(); });
    }
}

// Records a will-sleep or can-sleep awaiting an answer from every
// registration whose source is on the main run loop.
intptr_t openChange(uint32_t messageType) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    PendingChange change;
    change.record.id = ++w.lastNotification;
    change.record.messageType = messageType;
    // The set of connections to wait for is fixed here. With registrations holding connections 2
    // and 4, both on the run loop, waiting is {2, 4}; one that registers later is not waited for.
    for (const Registration& r : w.registrations) {
        if (r.port && r.port->source.added) change.waiting.insert(r.connection);
    }
    // With nobody to ask, the change is allowed at once; otherwise it would stay pending for good.
    change.record.answer = change.waiting.empty() ? sim::Answer::Allowed : sim::Answer::Pending;
    w.changes[change.record.id] = change;
    return change.record.id;
}

}  // namespace

Connection registerForSystemPower(void* refcon, NotificationPort** port, PowerCallback callback,
                                  Notifier* notifier) {
    // Both internal calls are made before the lock is taken, so they may use functions here that
    // lock the same mutex.
    const bool worldFails = internal::worldFailsPowerRegistration();
    if (!worldFails) internal::watchLidWorld();
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (port) *port = nullptr;
    if (notifier) *notifier = 0;
    // A call refused here does not use up a failure set by sim::failRegistrations. After
    // failRegistrations(2), the next two calls that get past this line fail and the third
    // succeeds.
    if (!port || !notifier || !callback || worldFails) return 0;
    if (w.failRegistrations > 0) {
        --w.failRegistrations;
        return 0;
    }
    w.ports.push_back(std::make_unique<NotificationPort>());
    Registration r;
    // Incrementing first keeps 0 free to mean none. The first registration gets notifier 1 and
    // connection 2, the next one 3 and 4.
    r.notifier = ++w.lastHandle;
    r.connection = ++w.lastHandle;
    r.refcon = refcon;
    r.callback = callback;
    // The port is a separate heap object, so this pointer stays good when the ports vector grows.
    // Its source is not added yet, so no message arrives until addSourceToMainRunLoop is called.
    r.port = w.ports.back().get();
    w.registrations.push_back(r);
    *port = r.port;
    *notifier = r.notifier;
    return r.connection;
}

// Removes the registration alone. Its port lives on until destroyNotificationPort, and changes
// already pending keep waiting for its connection until that connection answers or closeService is
// called.
int deregisterForSystemPower(Notifier* notifier) {
    if (!notifier) return KBadArgument;
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    const size_t before = w.registrations.size();
    std::erase_if(w.registrations, [notifier](const Registration& r) { return r.notifier == *notifier; });
    // A second call with the same notifier removes nothing and so returns KBadArgument.
    return w.registrations.size() < before ? KSuccess : KBadArgument;
}

NotificationPort* createNotificationPort() {
    if (internal::worldRefusesPorts()) return nullptr;
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // This port belongs to no registration, so raise sends nothing through it. The world owns it
    // until it is destroyed or the world is reset.
    w.ports.push_back(std::make_unique<NotificationPort>());
    return w.ports.back().get();
}

// Compares addresses without following the pointer, so it may be asked about a port that has
// already been destroyed.
bool internal::notificationPortLive(const NotificationPort* port) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    return std::any_of(w.ports.begin(), w.ports.end(),
                       [port](const std::unique_ptr<NotificationPort>& p) { return p.get() == port; });
}

void internal::deliverOnMain(std::function<void()> work) {
    Dispatcher dispatcher;
    {
        World& w = world();
        std::lock_guard<std::mutex> lock(w.mutex);
        // Copied so that the lock is released before the work runs; the work may itself call
        // functions that take it.
        dispatcher = w.dispatcher;
    }
    deliver(dispatcher, std::move(work));
}

RunLoopSource* notificationPortRunLoopSource(NotificationPort* port) {
    return port ? &port->source : nullptr;
}

void destroyNotificationPort(NotificationPort* port) {
    if (!port) return;
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // Registrations must let go of the port before it is freed, because raise and openChange
    // follow r.port to read its source.
    for (Registration& r : w.registrations) {
        if (r.port == port) r.port = nullptr;
    }
    // A pointer that is not in the list matches nothing, so destroying the same port twice has no
    // further effect.
    std::erase_if(w.ports, [port](const std::unique_ptr<NotificationPort>& p) { return p.get() == port; });
}

int closeService(Connection connection) {
    if (connection == 0) return KBadArgument;
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // A closed connection can no longer answer; the system stops waiting for it.
    for (auto& [id, change] : w.changes) {
        // The erase runs on every change, and only the one that removes the last waiting
        // connection settles it. From {2, 4}, closing 4 leaves {2} pending; closing 2 then makes
        // the answer Allowed.
        if (change.waiting.erase(connection) > 0 && change.waiting.empty() &&
            change.record.answer == sim::Answer::Pending) {
            change.record.answer = sim::Answer::Allowed;
        }
    }
    // Any nonzero connection succeeds, even one no change was waiting for. The registration is not
    // touched; deregisterForSystemPower removes it.
    return KSuccess;
}

void addSourceToMainRunLoop(RunLoopSource* source) {
    if (!source) return;
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // Set under the lock because raise and openChange read it there. Nothing clears the flag again
    // while the port lives.
    source->added = true;
}

int allowPowerChange(Connection connection, intptr_t notification) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    const auto found = w.changes.find(notification);
    if (found == w.changes.end() || connection == 0) return KBadArgument;
    PendingChange& change = found->second;
    // Counted before the checks below, so refused repeats show up in sim::allowCalls. Calls with
    // an unknown notification or connection 0 have already returned and are not counted.
    ++change.record.allowCalls;
    // The erase is reached only while the change is pending. It returns 0 for a connection that
    // was never asked or has already allowed, so each connection counts once.
    if (change.record.answer != sim::Answer::Pending || change.waiting.erase(connection) == 0)
        return KBadArgument;
    if (change.waiting.empty()) change.record.answer = sim::Answer::Allowed;
    return KSuccess;
}

int cancelPowerChange(Connection connection, intptr_t notification) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    const auto found = w.changes.find(notification);
    if (found == w.changes.end() || connection == 0) return KBadArgument;
    PendingChange& change = found->second;
    // Only a connection still being waited for may cancel; one that has already allowed cannot
    // change its mind.
    if (change.record.answer != sim::Answer::Pending || change.waiting.count(connection) == 0)
        return KBadArgument;
    change.record.answer = sim::Answer::Cancelled;
    // One cancel decides for everyone, so the others are no longer waited for and their later
    // answers return KBadArgument. No message is raised from here.
    change.waiting.clear();
    return KSuccess;
}

void addWorkspaceObserver(WorkspaceEvent event, std::function<void()> block) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // Appending keeps the order of registration, which is the order raise hands the blocks over
    // in.
    w.observers.emplace_back(event, std::make_shared<std::function<void()>>(std::move(block)));
}

Activity beginActivity(uint64_t options, const std::string& reason) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // Counts from 1 and is not restarted by sim::reset, so an id kept from before a reset cannot
    // end a newer activity.
    const uint64_t id = ++w.lastActivity;
    w.activities[id] = sim::HeldActivity{id, options, reason};
    return id;
}

void endActivity(Activity activity) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // An id that is 0, unknown or already ended erases nothing.
    w.activities.erase(activity);
}

void setMainDispatcher(Dispatcher dispatcher) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // A raise that has already copied the old dispatcher goes on using it; later ones use the new
    // one.
    w.dispatcher = std::move(dispatcher);
}

// ---- Simulation control ---------------------------------------------------

namespace sim {

void reset() {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // The three last-id counters are left alone on purpose of uniqueness: an old notification id
    // then reads as Unknown, and a delivery still queued cannot match a new registration.
    w.registrations.clear();
    w.ports.clear();
    w.changes.clear();
    w.observers.clear();
    w.activities.clear();
    w.dispatcher = nullptr;
    w.failRegistrations = 0;
}

intptr_t systemWillSleep() {
    // The change must be recorded before the messages go out, because a callback may answer
    // straight away. Without a dispatcher the answer can already be settled when this returns.
    const intptr_t id = openChange(KMessageSystemWillSleep);
    const WorkspaceEvent event = WorkspaceEvent::WillSleep;
    raise(KMessageSystemWillSleep, id, &event);
    return id;
}

intptr_t canSystemSleep() {
    const intptr_t id = openChange(KMessageCanSystemSleep);
    // No workspace event goes with this query, so only the power callbacks hear of it.
    raise(KMessageCanSystemSleep, id, nullptr);
    return id;
}

void systemDidWake() {
    const WorkspaceEvent event = WorkspaceEvent::DidWake;
    // Nothing is recorded for a wake: the argument is 0 and there is no notification to answer.
    raise(KMessageSystemHasPoweredOn, 0, &event);
}

Answer answer(intptr_t notification) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    const auto found = w.changes.find(notification);
    return found == w.changes.end() ? Answer::Unknown : found->second.record.answer;
}

int allowCalls(intptr_t notification) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    const auto found = w.changes.find(notification);
    return found == w.changes.end() ? 0 : found->second.record.allowCalls;
}

std::vector<Notification> notifications() {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    std::vector<Notification> out;
    // The map is ordered by id and ids only grow, which gives oldest first.
    for (const auto& [id, change] : w.changes)
        out.push_back(change.record);
    return out;
}

void failRegistrations(int count) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // Replaces any count left over rather than adding to it. Zero or a negative count turns the
    // failures off.
    w.failRegistrations = std::max(0, count);
}

int registrations() {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // Includes registrations whose port was destroyed or whose source was never added.
    return int(w.registrations.size());
}

int workspaceObservers() {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    return int(w.observers.size());
}

std::vector<HeldActivity> activities() {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    std::vector<HeldActivity> out;
    for (const auto& [id, activity] : w.activities)
        out.push_back(activity);
    return out;
}

}  // namespace sim
}  // namespace platform::power
