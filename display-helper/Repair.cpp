// The repair handler and the reconfiguration handler.
#include "display-helper/Repair.h"

#include "display-helper/Journal.h"
#include "display-helper/Lid.h"
#include "display-helper/Observation.h"
#include "display-helper/Reconciler.h"
#include "display-helper/TopologyPolicy.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/world/World.h"

#include <chrono>

namespace Tavro {

// Turns bursts of display events into at most one repair at a time. A reconfiguration marks the
// state dirty and arms the timer; repairHandler then works through stages, arming the timer again
// whenever one is not finished: wait for a running transition, put back displays moved by the
// publication, wait for a stable topology, and only then report or start an event pass.
// enforceCheck reaches the same event pass without the timer. Both claim the transition through
// gRevisions.beginEvent() before they call reconcileActive.
uint64_t gQuietCandidate = 0;

namespace {

namespace dispatch = platform::dispatch;

constexpr auto KRepairLeeway = std::chrono::milliseconds(30);
dispatch::Source gRepairTimer;

constexpr int32_t KTransitionRunningMs = 150;
constexpr int32_t KPublicationRepairMs = 250;
constexpr int32_t KQuietWaitMs = 180;
constexpr int32_t KReconfigurationMs = 200;
// Compared after the counter's old value is read: values 0 to 4 wait again, so the sixth clean
// read in a row settles the repair.
constexpr uint32_t KPublicationStableReads = 4;

std::string generationText() {
    return "generation=" + std::to_string(gTopologyGeneration.load());
}

void ackWhenChanged() {
    if (observedStateChanged()) emitAck(0, nullptr, "");
}

}  // namespace

void startRepairTimer() {
    gRepairTimer = dispatch::Source::timer(dispatch::Queue::main());
    gRepairTimer.setEventHandler([] { repairHandler(); });
    gRepairTimer.resume();
    gArmRepairTimer = [](int32_t delayMs) {
        gRepairTimer.setTimer(platform::world::scaled(std::chrono::milliseconds(delayMs)),
                              dispatch::Nanoseconds(0), KRepairLeeway);
    };
}

void stopRepairTimer() {
    // The hook is emptied first, so armRepairTimer does nothing from here on and cannot reach the
    // cancelled source.
    gArmRepairTimer = nullptr;
    if (gRepairTimer) gRepairTimer.cancel();
    gRepairTimer = dispatch::Source();
}

void armRepairTimer(int32_t delayMs) {
    if (gArmRepairTimer) gArmRepairTimer(delayMs);
}

void repairHandler() {
    if (!gRealityDirty || !gDesired.enabled) return;
    if (gRevisions.busy()) {
        armRepairTimer(KTransitionRunningMs);
        return;
    }
    // Must precede topologyPlan, which copies the current lid evidence into its request.
    if (gLidResamplePending) gLid.resample();
    const VyScreen::Snapshot quiet = VyScreen::snapshot("quietTopology");
    const VyDisplayPolicy::Plan plan = topologyPlan(quiet);
    if (gPublicationRepairArmed) {
        const bool mirrorTarget = plan.kind == VyDisplayPolicy::KManagedMirror && plan.target != 0;
        // True means that a display had to be put back. That is itself a topology change, so both
        // the stable-read count and the quiet candidate start over.
        if (restorePublicationSideEffects(mirrorTarget ? plan.targetIdentity : "", false)) {
            traceDesired("unmanaged-repair", generationText());
            gQuietCandidate = 0;
            gPublicationStableReads = 0;
            gRealityDirty = true;
            armRepairTimer(KPublicationRepairMs);
            return;
        }
        if (gPublicationStableReads++ <= KPublicationStableReads) {
            armRepairTimer(KPublicationRepairMs);
            return;
        }
        traceDesired("unmanaged-repair-settled", generationText());
        gPublicationRepairArmed = false;
        gPublicationStableReads = 0;
        gPublicationBaseline.clear();
        gPublicationTargetIdentity.clear();
    }
    const uint64_t signature = VyScreen::topologySignature(quiet.displays);
    // The topology counts as quiet once two runs in a row see the same signature; a new one is
    // remembered and checked again after 180 ms.
    if (signature != gQuietCandidate) {
        gQuietCandidate = signature;
        traceDesired("topology-quiet-wait", generationText() + ",signature=" + std::to_string(signature));
        armRepairTimer(KQuietWaitMs);
        return;
    }
    // Cleared before the judgement; the path that cannot start a pass has to set it again.
    gRealityDirty = false;
    if (observedOutcome(nullptr) != DisplayOutcome::Failed) {
        traceDesired("callback-settled", "readback unchanged after callback burst");
        ackWhenChanged();
        return;
    }
    // The last pass already ended on this revision and topology, so another would meet the same
    // result.
    if (gReconcileState.valid && gReconcileState.revision == gDesired.revision &&
        gReconcileState.signature == signature) {
        traceDesired("repair-latched",
                     "debounced evidence unchanged fingerprint=" + std::to_string(signature));
        ackWhenChanged();
        return;
    }
    traceDesired("debounced-repair", "callback readback drifted");
    if (gRevisions.beginEvent()) {
        reconcileActive(false);
    } else {
        // The transition could not be claimed. Without the flag, the timer's next run would return
        // at once and the drift would be forgotten.
        gRealityDirty = true;
        armRepairTimer(KTransitionRunningMs);
    }
}

void enforceCheck() {
    if (!gDesired.enabled || gRevisions.busy()) return;
    const DisplayOutcome outcome = observedOutcome(nullptr);
    if (outcome == DisplayOutcome::Failed) {
        const uint64_t signature = VyScreen::topologySignature(VyScreen::enumerate("enforceObserve"));
        if (gReconcileState.valid && gReconcileState.revision == gDesired.revision &&
            gReconcileState.signature == signature)
            return;
        traceDesired("enforce-drift", "periodic live readback mismatch");
        if (gRevisions.beginEvent()) reconcileActive(false);
    } else if (!gPublicationRepairArmed) {
        // The flag is kept while the publication repair is armed, because repairHandler needs it
        // to go on.
        gRealityDirty = false;
    }
}

void reconfigurationHandler(uint32_t display, uint32_t flags, uint64_t generation) {
    traceDesired("reconfig", "display=" + std::to_string(display) + ",flags=" + std::to_string(flags) +
                                 ",generation=" + std::to_string(generation));
    // Each event replaces the earlier schedule, so a burst leads to one repair, 200 ms after its
    // last event.
    gRealityDirty = true;
    armRepairTimer(KReconfigurationMs);
}

}  // namespace Tavro
