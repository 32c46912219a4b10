// Reconfiguration callbacks: while any is registered, a watcher thread reads
// the display list every 100 ms, compares it with the last one and reports
// each changed display, first with the begin flag, then with what changed.
#include "platform/display/Display.h"
#include "platform/display/DisplayModel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform::display {
namespace {

using model::Model;
using model::Record;

struct Registration {
    ReconfigurationCallback callback;
    void* userInfo;
    bool operator==(const Registration&) const = default;
};

struct Change {
    DisplayId display;
    uint32_t flags;
};

struct Watcher {
    std::mutex mutex;  // guards registrations, dispatcher, thread, stop
    std::condition_variable wake;
    std::vector<Registration> registrations;
    Dispatcher dispatcher;
    std::thread thread;
    bool stop = false;
    // Held while a callback runs, so removal waits for a running callback.
    std::recursive_mutex running;
};

Watcher& watcher() {
    static Watcher* w = new Watcher;  // the thread may outlive static destruction
    return *w;
}

uint32_t changeFlags(const Record* before, const Record* after) {
    if (!before) return KAddFlag | KEnabledFlag;
    if (!after) return KRemoveFlag | KDisabledFlag;
    uint32_t flags = 0;
    const sim::SimDisplay& a = before->display;
    const sim::SimDisplay& b = after->display;
    const auto mode = [](const sim::SimDisplay& d) {
        const sim::Mode& m =
            d.modes.empty() ? sim::Mode{} : d.modes[size_t(std::clamp(d.mode, 0, int(d.modes.size()) - 1))];
        return std::make_tuple(m.width, m.height, m.scale, m.hz);
    };
    if (mode(a) != mode(b)) flags |= KSetModeFlag;
    if (a.x != b.x || a.y != b.y) flags |= KMovedFlag;
    if (!before->main && after->main) flags |= KSetMainFlag;
    const bool wasOn = a.online && a.active;
    const bool isOn = b.online && b.active;
    if (wasOn != isOn) flags |= isOn ? KEnabledFlag : KDisabledFlag;
    if (a.mirrors != b.mirrors) flags |= b.mirrors ? KMirrorFlag : KUnMirrorFlag;
    return flags;
}

std::vector<Change> compare(const Model& before, const Model& after) {
    std::vector<Change> changes;
    for (const Record& r : after.displays) {
        if (const uint32_t flags = changeFlags(model::find(before, r.display.id), &r))
            changes.push_back({r.display.id, flags});
    }
    for (const Record& r : before.displays) {
        if (!model::find(after, r.display.id)) changes.push_back({r.display.id, changeFlags(&r, nullptr)});
    }
    return changes;
}

// Calls every registered callback with (display, flags), skipping those
// removed meanwhile.
void deliver(const std::vector<Change>& changes) {
    Watcher& w = watcher();
    std::lock_guard run(w.running);
    std::vector<Registration> registrations;
    {
        std::lock_guard lock(w.mutex);
        registrations = w.registrations;
    }
    for (const bool begin : {true, false}) {
        for (const Change& change : changes) {
            for (const Registration& r : registrations) {
                {
                    std::lock_guard lock(w.mutex);
                    if (std::find(w.registrations.begin(), w.registrations.end(), r) == w.registrations.end())
                        continue;
                }
                r.callback(change.display, begin ? KBeginConfigurationFlag : change.flags, r.userInfo);
            }
        }
    }
}

// Reports every change from `last` on: the list as it was when the first
// callback was registered, so a change made right after registering is
// never folded into the baseline unseen.
void watch(std::shared_ptr<const Model> last) {
    Watcher& w = watcher();
    std::unique_lock lock(w.mutex);
    while (!w.stop) {
        w.wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return w.stop; });
        if (w.stop) break;
        lock.unlock();
        std::shared_ptr<const Model> now = model::current();
        std::vector<Change> changes = now == last ? std::vector<Change>{} : compare(*last, *now);
        last = now;
        lock.lock();
        if (changes.empty()) continue;
        Dispatcher dispatcher = w.dispatcher;
        lock.unlock();
        if (dispatcher) {
            dispatcher([changes = std::move(changes)] { deliver(changes); });
        } else {
            deliver(changes);
        }
        lock.lock();
    }
}

}  // namespace

int registerReconfigurationCallback(ReconfigurationCallback callback, void* userInfo) {
    if (!callback) return KIllegalArgument;
    Watcher& w = watcher();
    std::lock_guard lock(w.mutex);
    const Registration r{callback, userInfo};
    if (std::find(w.registrations.begin(), w.registrations.end(), r) == w.registrations.end())
        w.registrations.push_back(r);
    if (!w.thread.joinable()) {
        w.stop = false;
        w.thread = std::thread(watch, model::current());
    }
    return KSuccess;
}

int removeReconfigurationCallback(ReconfigurationCallback callback, void* userInfo) {
    if (!callback) return KIllegalArgument;
    Watcher& w = watcher();
    std::thread finished;
    {
        std::lock_guard lock(w.mutex);
        std::erase(w.registrations, Registration{callback, userInfo});
        if (w.registrations.empty() && w.thread.joinable() &&
            w.thread.get_id() != std::this_thread::get_id()) {
            w.stop = true;
            finished = std::move(w.thread);
        }
    }
    w.wake.notify_all();
    if (finished.joinable()) finished.join();
    // Waits for a callback running on another thread to finish.
    std::lock_guard run(w.running);
    return KSuccess;
}

void setMainDispatcher(Dispatcher dispatcher) {
    Watcher& w = watcher();
    std::lock_guard lock(w.mutex);
    w.dispatcher = std::move(dispatcher);
}

}  // namespace platform::display
