// Virtual displays in the simulated world: an entry of display.json owned by
// this process, listed after the world's delays.
#include "platform/display/VirtualDisplay.h"

#include "platform/display/DisplayModel.h"
#include "platform/display/DisplaySim.h"
#include "platform/display/XExtension.h"
#include "platform/world/World.h"

#include <algorithm>
#include <thread>
#include <unistd.h>

namespace platform::display {
namespace {

// A delay of the world, scaled by its time factor, as milliseconds.
int64_t scaledMs(int64_t ms) {
    if (ms <= 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(world::scaled(std::chrono::milliseconds(ms)))
        .count();
}

}  // namespace

std::unique_ptr<VirtualDisplay> VirtualDisplay::create(const VirtualDescriptor& descriptor) {
    bool fail = false;
    DisplayId id = 0;
    int64_t idAtMs = 0;
    const bool ok = sim::update([&](sim::World& w) {
        fail = sim::takeFailure(w, "createVirtual");
        if (fail) return;
        id = w.virtuals.nextId;
        const auto taken = [&w](DisplayId candidate) {
            return std::any_of(w.displays.begin(), w.displays.end(),
                               [candidate](const sim::SimDisplay& d) { return d.id == candidate; });
        };
        while (id == 0 || taken(id))
            ++id;
        w.virtuals.nextId = id + 1;
        idAtMs = model::epochMs() + scaledMs(w.virtuals.idDelayMs);
    });
    if (!ok || fail) return nullptr;
    return std::unique_ptr<VirtualDisplay>(new VirtualDisplay(descriptor, id, idAtMs));
}

VirtualDisplay::VirtualDisplay(const VirtualDescriptor& descriptor, DisplayId id, int64_t idAtMs)
    : mDescriptor(descriptor), mId(id), mIdAtMs(idAtMs) {}

VirtualDisplay::~VirtualDisplay() {
    if (!mPublished) return;
    if (const int64_t hang = sim::read().virtuals.releaseHangMs; hang > 0)
        std::this_thread::sleep_for(world::scaled(std::chrono::milliseconds(hang)));
    const DisplayId id = mId;
    sim::update([id](sim::World& w) {
        const int64_t teardown = scaledMs(w.virtuals.teardownMs);
        for (auto it = w.displays.begin(); it != w.displays.end(); ++it) {
            if (it->id != id) continue;
            if (teardown > 0) {
                it->goneAtMs = model::epochMs() + teardown;
                it->mirrors = 0;
            } else {
                w.displays.erase(it);
            }
            break;
        }
        // Displays that mirrored it show their own picture again.
        for (sim::SimDisplay& d : w.displays) {
            if (d.mirrors == id) d.mirrors = 0;
        }
        std::erase_if(w.xMirrors, [id](const auto& entry) { return entry.second == id; });
    });
    // Its area of the X screen goes with it.
    xextend::reconcile();
}

bool VirtualDisplay::applySettings(const VirtualSettings& settings) {
    if (settings.modes.empty()) return false;
    sim::SimDisplay d;
    d.id = mId;
    d.modes.clear();
    for (const VirtualMode& m : settings.modes) {
        const double hz = m.refreshRate > 0 ? m.refreshRate : 60.0;
        const bool fits2x =
            m.width * 2 <= mDescriptor.maxPixelsWide && m.height * 2 <= mDescriptor.maxPixelsHigh;
        if (settings.hiDPI && fits2x)
            d.modes.push_back({int32_t(m.width * 2), int32_t(m.height * 2), 2.0, hz});
        d.modes.push_back({int32_t(m.width), int32_t(m.height), 1.0, hz});
    }
    d.mode = 0;
    d.vendor = mDescriptor.vendorId;
    d.model = mDescriptor.productId;
    d.serial = mDescriptor.serialNum;
    d.isVirtual = true;
    d.ownerPid = int32_t(::getpid());
    d.idAtMs = mIdAtMs;
    // Under X the displays beside it are X's outputs (and other virtual
    // displays), not the world's own; as they are now, not as the list last
    // read them.
    const auto listed = model::currentFresh();
    bool fail = false;
    const bool ok = sim::update([&](sim::World& w) {
        fail = sim::takeFailure(w, "applyVirtual");
        if (fail) return;
        // A new display appears to the right of the others, level with the top.
        double right = 0;
        const auto rightOf = [&](const sim::SimDisplay& other) {
            if (other.id == d.id || other.modes.empty()) return;
            const sim::Mode& om = other.modes[size_t(std::clamp(other.mode, 0, int(other.modes.size()) - 1))];
            right = std::max(right, other.x + double(om.width) / om.scale);
        };
        if (listed->usingX) {
            for (const model::Record& r : listed->displays)
                rightOf(r.display);
        } else {
            for (const sim::SimDisplay& other : w.displays)
                rightOf(other);
        }
        d.x = right;
        const DisplayId mainId = w.main ? w.main : (w.displays.empty() ? 0 : w.displays.front().id);
        for (sim::SimDisplay& other : w.displays) {
            if (!other.isVirtual && other.id != mainId) other.x += w.virtuals.shoveOnPublish;
        }
        d.onlineAtMs = model::epochMs() + scaledMs(w.virtuals.onlineDelayMs);
        std::erase_if(w.displays, [&](const sim::SimDisplay& other) { return other.id == d.id; });
        w.displays.push_back(d);
    });
    if (!ok || fail) return false;
    mPublished = true;
    // Standing alone, it takes an area of the X screen where X can give one.
    xextend::reconcile();
    return true;
}

bool procTranslated(int* value) {
    const int answer = sim::read().virtuals.procTranslated;
    if (answer < 0) return false;
    if (value) *value = answer;
    return true;
}

VirtualBacking virtualDisplayBacking(DisplayId display) {
    const auto m = model::currentFresh();
    VirtualBacking backing;
    const model::Record* r = model::find(*m, display);
    if (!m->usingX || !r || r->fromX || r->xPicture || r->simulatedWhy.empty()) return backing;
    backing.simulated = true;
    backing.why = r->simulatedWhy;
    return backing;
}

DisplayId VirtualDisplay::displayId() const {
    return model::epochMs() >= mIdAtMs ? mId : 0;
}

}  // namespace platform::display
