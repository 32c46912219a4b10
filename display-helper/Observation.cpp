// Observation, outcome and the acknowledgement.
#include "display-helper/Observation.h"

#include "display-helper/TopologyPolicy.h"

#include <iostream>

namespace Tavro {

// Observes the displays, judges them against gDesired and reports the result. observeNow collects
// the state, observedOutcome compares it with the request and the topology plan, and emitAck
// writes the answer and keeps the state in gLastReported, against which observedStateChanged later
// compares. Observing is not a pure read: it can update gTargetID and gVirtualID.
std::atomic<uint64_t> gTopologyGeneration{0};
std::string gTargetReason;
std::string gHeldReason;
ObservedState gLastReported;
int gAckFd = 3;

ObservedState observeNow() {
    ObservedState s;
    // The target is remembered by identity because its id can change, for instance after it is
    // reconnected. If it is absent, the old id stays.
    if (!gStickyTargetIdentity.empty()) {
        const std::vector<VyScreen::Display> displays = VyScreen::enumerate("observeTargetRebind");
        if (const VyScreen::Display* t = VyScreen::findByIdentity(displays, gStickyTargetIdentity))
            gTargetID = t->id;
    }
    VirtualDisplayObservation o;
    // Without a handle, or when the observation fails, these fields keep their defaults and
    // gVirtualID keeps its last value.
    if (gHandle && virtualDisplayObserve(gHandle.get(), gSerialNum, gTargetID, &o)) {
        s.enabled = true;
        s.mirror = o.mirrorEstablished && o.geometryCompatible;
        s.arrangement = o.arrangement;
        s.virtualId = o.virtualId;
        s.targetId = o.targetId;
        s.width = o.virtualModeW;
        s.height = o.virtualModeH;
        s.hidpi = o.virtualHidpi;
        s.signature = o.signature;
        s.physical = o.physicalCount;
        s.active = o.activeCount;
        s.targetWidth = o.targetModeW;
        s.targetHeight = o.targetModeH;
        s.geometryCompatible = o.geometryCompatible;
        s.virtualHz = o.virtualHz;
        s.targetHz = o.targetHz;
        gVirtualID = o.virtualId;
    }
    s.generation = gTopologyGeneration.load();
    s.targetIdentity = gStickyTargetIdentity;
    s.targetReason = gTargetReason;
    s.held = gHeldReason;
    return s;
}

// The checks run from coarse to fine and the first mismatch decides. Failed marks a state that
// differs from the request or plan, Blocked one where the plan or the density stands in the way.
// held is filled before any verdict, so it is set on every path.
DisplayOutcome observedOutcome(std::string* reason, std::string* held) {
    const ObservedState s = observeNow();
    const VyDisplayPolicy::Plan plan = topologyPlan(VyScreen::snapshot("matchesDesired"));
    if (held) *held = plan.held;
    const DesiredState& d = gDesired;
    const auto verdict = [reason](DisplayOutcome outcome, const char* text) {
        // A null text leaves the caller's reason untouched, while the empty text of the last
        // verdict clears it.
        if (reason && text) *reason = text;
        return outcome;
    };
    if (s.enabled != d.enabled) return verdict(DisplayOutcome::Failed, "enabled-mismatch");
    if (!s.enabled) return verdict(DisplayOutcome::Converged, nullptr);
    if (s.width != d.width || s.height != d.height) return verdict(DisplayOutcome::Failed, "mode-mismatch");
    bool related = false;
    if (plan.kind == VyDisplayPolicy::KManagedMirror) {
        // The mirror must be on the display the plan names; one on another display counts as an
        // arrangement mismatch.
        related = s.mirror && s.targetId == plan.target && s.geometryCompatible;
    } else if (plan.kind == VyDisplayPolicy::KVirtualPrimary) {
        related = s.arrangement == 2 && !s.mirror;
    } else {
        related = s.arrangement == 3 && !s.mirror;
    }
    if (!related) return verdict(DisplayOutcome::Failed, "arrangement-mismatch");
    // Reached when the displays follow the plan but the plan cannot give the requested mirror.
    // With a virtual-primary plan and arrangement 2, the answer is Blocked with the plan's hold,
    // or "mirror-unavailable" if it has none.
    if (d.mirror && (plan.kind != VyDisplayPolicy::KManagedMirror || s.targetId == 0)) {
        if (reason) *reason = plan.held.empty() ? "mirror-unavailable" : plan.held;
        return DisplayOutcome::Blocked;
    }
    if (s.hidpi != d.hidpi) return verdict(DisplayOutcome::Blocked, "density-unavailable");
    if (s.mirror != d.mirror) return verdict(DisplayOutcome::Failed, "mirror-mismatch");
    return verdict(DisplayOutcome::Converged, "");
}

bool observedStateChanged() {
    return !(observeNow() == gLastReported);
}

// A given outcome skips the judging and leaves gHeldReason as it was. Revision 0 stands for the
// current one.
void emitAck(uint64_t revision, const DisplayOutcome* given, const std::string& givenReason) {
    std::string reason;
    std::string held;
    DisplayOutcome outcome = given ? *given : observedOutcome(&reason, &held);
    // The hold the answer carries is the one of the plan its outcome was
    // judged by: evidence that came since the last pass (a closed lid)
    // changes both at once, never the reason alone.
    if (!given) gHeldReason = held;
    // Must follow the update of gHeldReason, which observeNow copies into the state.
    const ObservedState s = observeNow();
    // A reason from the caller wins over the judged one, even when the outcome itself was judged
    // here.
    if (!givenReason.empty()) reason = givenReason;
    if (revision == 0) revision = gDesired.revision;
    gLastReported = s;
    AckValues v;
    v.revision = revision;
    v.enabled = s.enabled;
    v.width = s.width;
    v.height = s.height;
    v.hidpi = s.hidpi;
    v.mirror = s.mirror;
    v.virtualId = s.virtualId;
    v.targetId = s.targetId;
    v.generation = s.generation;
    v.signature = s.signature;
    v.physical = s.physical;
    v.active = s.active;
    v.virtualHz = s.virtualHz;
    v.targetHz = s.targetHz;
    v.targetIdentity = s.targetIdentity;
    v.targetReason = s.targetReason;
    v.held = s.held;
    v.targetWidth = s.targetWidth;
    v.targetHeight = s.targetHeight;
    v.geometryCompatible = s.geometryCompatible;
    v.outcome = int(outcome);
    v.outcomeReason = reason;
    const bool superseded = outcome == DisplayOutcome::Superseded;
    // An answer to an older revision is traced with the origin "superseded", since gDesired now
    // holds the origin of a newer request.
    traceRevision(revision, revision == gDesired.revision ? gDesired.origin : "superseded",
                  superseded ? "superseded" : "settled", ackTraceDetail(v));
    const std::string line = ackLine(v);
    if (gAckFd >= 0) {
        writeAck(gAckFd, line);
    } else {
        // Flushed at once, because output to a pipe is buffered and the reader would wait for its
        // answer.
        std::cout << line << std::flush;
    }
}

// The first three lines show what was asked for, not what is observed. The two ids are those of
// the latest earlier observation, as emitAck observes again only after they are printed.
void statusReply() {
    const DesiredState& d = gDesired;
    std::cout << "enabled: " << (d.enabled ? "yes" : "no") << std::endl;
    std::cout << "resolution: " << d.width << "x" << d.height << (d.hidpi ? " HiDPI" : "") << std::endl;
    std::cout << "mirror: " << (d.mirror ? "yes" : "no") << std::endl;
    std::cout << "virtual id: " << gVirtualID << std::endl;
    std::cout << "target id: " << gTargetID << std::endl;
    emitAck(0, nullptr, "");
}

}  // namespace Tavro
