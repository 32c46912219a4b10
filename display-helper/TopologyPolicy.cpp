// The display topology policy.
#include "display-helper/TopologyPolicy.h"

#include "display-helper/HelperState.h"
#include "display-helper/VirtualDisplay.h"

namespace VyDisplayPolicy {
namespace {

// Decides from a list of screens how the virtual display should be arranged: mirrored onto a
// physical target, beside the physical displays, or as the primary one. topologyPlan gathers the
// snapshot and the helper's state into a Request; plan() counts the usable physical screens and,
// when mirroring is wanted, asks chooseTarget for a screen that passes qualifies. plan() works on
// the Request alone and changes no global state, so equal requests give equal plans. The reconcile
// pass relies on this when it plans again and compares.
const Screen* findScreen(const std::vector<Screen>& screens, uint32_t id) {
    for (const Screen& s : screens) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

// Whether s can take the virtual display's picture as the mirror target.
bool qualifies(const Request& r, const Screen& s) {
    const uint32_t v = r.virtualId;
    if (s.isVirtual || !s.online) return false;
    // An inactive screen still qualifies when it already mirrors the virtual display. Otherwise an
    // established mirror would disqualify its own target.
    if (!(s.active || (v != 0 && s.mirrorsDisplay == v))) return false;
    if (s.active && s.mirrorsDisplay != 0 && s.mirrorsDisplay != v) {
        // Mirroring something else: fine only when that is a leftover
        // virtual display.
        if (const Screen* master = findScreen(r.screens, s.mirrorsDisplay)) return master->isVirtual;
    }
    // Not the master of a physical mirror group.
    for (const Screen& other : r.screens) {
        if (!other.isVirtual && other.mirrorsDisplay == s.id) return false;
    }
    return true;
}

const Screen* chooseTarget(const Request& r) {
    if (!r.stickyIdentity.empty()) {
        for (const Screen& s : r.screens) {
            if (s.identity != r.stickyIdentity) continue;
            // While the publication repair is armed, the sticky target only has to be physical and
            // online, so a passing change in the arrangement does not move the mirror elsewhere.
            if (qualifies(r, s) || (r.publicationRepairArmed && !s.isVirtual && s.online)) return &s;
        }
    }
    // Without a usable sticky target the order is main screen, screen at the origin, then the
    // first that qualifies.
    for (const Screen& s : r.screens) {
        if (s.main && qualifies(r, s)) return &s;
    }
    for (const Screen& s : r.screens) {
        if (s.x == 0 && s.y == 0 && qualifies(r, s)) return &s;
    }
    for (const Screen& s : r.screens) {
        if (qualifies(r, s)) return &s;
    }
    return nullptr;
}

}  // namespace

Screen screenOf(const VyScreen::Display& d) {
    Screen s;
    s.id = d.id;
    s.identity = VyScreen::identityKey(d);
    s.isVirtual = d.vendor == Tavro::KVirtualVendor;
    s.builtin = d.builtin;
    s.online = d.online;
    s.active = d.active;
    s.main = d.main;
    s.inMirrorSet = d.inMirrorSet;
    s.mirrorsDisplay = d.mirrorsDisplay;
    s.x = d.x;
    s.y = d.y;
    s.width = d.width;
    s.height = d.height;
    s.refreshHz = d.refreshHz;
    return s;
}

Plan plan(const Request& r) {
    Plan p;
    for (const Screen& s : r.screens) {
        if (s.isVirtual) continue;
        ++p.physicalCount;
        // With one active screen, one inactive screen mirroring the virtual display and one that
        // is offline, physicalCount is 3 and rawActive 2.
        if (s.online && (s.active || (r.virtualId != 0 && s.mirrorsDisplay == r.virtualId))) ++p.rawActive;
    }
    p.eligible = p.rawActive;
    if (!r.mirror) {
        p.kind = p.rawActive == 0 ? KVirtualPrimary : KPreservePhysical;
        p.reason = "separate-display";
        return p;
    }
    if (const Screen* t = chooseTarget(r)) {
        p.kind = KManagedMirror;
        p.target = t->id;
        p.targetIdentity = t->identity;
        // The reason is worked out from the chosen screen, in the same order as chooseTarget tries
        // them. A sticky target that is also main reports sticky-target.
        if (!r.stickyIdentity.empty() && r.stickyIdentity == t->identity) {
            p.reason = "sticky-target";
        } else if (t->main) {
            p.reason = "physical-main";
        } else if (t->x != 0 || t->y != 0) {
            p.reason = "first-eligible";
        } else {
            p.reason = "physical-origin";
        }
        return p;
    }
    // Active screens exist but none qualifies, so they are left as they are and the held reason
    // says why there is no mirror.
    if (p.rawActive > 0) {
        p.kind = KPreservePhysical;
        p.reason = "no-independent-target";
        p.held = "physical-mirror-group";
        return p;
    }
    p.kind = KVirtualPrimary;
    p.reason = "no-active-physical";
    // A closed lid explains the lack of screens only on a machine that has a built-in one.
    p.held = r.lid.value == KLidClosed && r.machineHasBuiltIn ? "lid-closed" : "no-active-physical";
    return p;
}

const char* kindName(uint32_t kind) {
    switch (kind) {
        case KManagedMirror:
            return "managed-mirror";
        case KVirtualPrimary:
            return "virtual-primary";
        default:
            return "preserve-physical";
    }
}

}  // namespace VyDisplayPolicy

namespace Tavro {
namespace {

// Stays true once a built-in display has been seen, so a later snapshot without it can still yield
// lid-closed.
bool gMachineHasBuiltIn = false;

}  // namespace

VyDisplayPolicy::Plan topologyPlan(const VyScreen::Snapshot& snapshot) {
    VyDisplayPolicy::Request r;
    for (const VyScreen::Display& d : snapshot.displays) {
        if (d.builtin) gMachineHasBuiltIn = true;
        r.screens.push_back(VyDisplayPolicy::screenOf(d));
    }
    r.machineHasBuiltIn = gMachineHasBuiltIn;
    r.mirror = gDesired.mirror;
    r.lid = gLidEvidence;
    // 0 without a handle; plan() and qualifies() then skip their tests for screens mirroring the
    // virtual display.
    r.virtualId = gHandle ? gHandle->displayID : 0;
    r.stickyIdentity = gStickyTargetIdentity;
    r.publicationRepairArmed = gPublicationRepairArmed;
    return VyDisplayPolicy::plan(r);
}

}  // namespace Tavro
