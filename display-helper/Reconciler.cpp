// The reconcile pass and the end of a transition.
#include "display-helper/Reconciler.h"

#include "display-helper/DisplayTransaction.h"
#include "display-helper/Journal.h"
#include "display-helper/Lid.h"
#include "display-helper/Observation.h"
#include "display-helper/Repair.h"
#include "display-helper/TopologyPolicy.h"
#include "platform/display/Display.h"

#include <chrono>
#include <cstdio>

namespace Tavro {

// Carries the desired display state through to an end: reconcileActive runs onePass, closes the
// transition and goes on with the newest waiting state. A pass may stop early when the display is
// disabled, unchanged since the last pass or already as wanted. Otherwise it plans the topology,
// creates the virtual display if needed, plans again, applies a transaction and judges it by a
// fresh read-back. The target's journal and the publication baseline are taken before creation and
// commit, because those steps change what they record. A finished pass that was not superseded
// leaves its revision and topology signature in gReconcileState, which stops later event passes
// from repeating it.
LatestRevision gRevisions;
ReconcileState gReconcileState;
// repairHandler returns at once while this is false, so code that wants another repair must set it
// as well as arm the timer.
bool gRealityDirty = false;
std::function<void(int32_t)> gArmRepairTimer;

namespace {

namespace pd = platform::display;

// Counts the first try, so there are at most two retries.
constexpr int KMaxAttempts = 3;
constexpr int32_t KPostTransactionRepairMs = 50;

const char* bit(bool value) {
    return value ? "1" : "0";
}

void trace(const char* event, const std::string& detail) {
    traceDesired(event, detail);
}

void ack(uint64_t revision, DisplayOutcome outcome, const std::string& reason) {
    emitAck(revision, &outcome, reason);
}

// With no outcome given, the acknowledgement judges the display by its own observation instead of
// by what the pass believes.
void ackObserved() {
    emitAck(0, nullptr, "");
}

// Latches the desired revision together with the topology as it stands now. Call it after the last
// change to the displays: a signature taken earlier would not match the next event, and that event
// would start a needless pass.
void setReconcileState(const char* label) {
    gReconcileState = {gDesired.revision, VyScreen::topologySignature(VyScreen::enumerate(label)), true};
}

// Puts a journal's prior mode back on display d (mirroring its recorded
// master); true when it was applied.
bool reapplyPrior(const ManagedJournal& j, const VyScreen::Display& d,
                  const std::vector<VyScreen::Display>& displays, int32_t x, int32_t y) {
    // The lookup goes by recorded size, density and rate, not by a stored mode handle. A recorded
    // density of 2.0 passes true for the density argument, 1.0 passes false.
    const VyScreen::ModeRecord mode = VyScreen::findModeBySize(d.id, j.prior.width, j.prior.height,
                                                               j.prior.density > 1.0f, false, j.prior.hz);
    if (!mode.valid) return false;
    // The master is kept as an identity and turned into its present id here. If it is not among
    // the displays, id 0 is passed and no master is named.
    const VyScreen::Display* master =
        j.mirrorMaster.empty() ? nullptr : VyScreen::findByIdentity(displays, j.mirrorMaster);
    VyScreen::applyModeAtOrigin(mode, x, y, master ? master->id : 0);
    return true;
}

// Displays that come back after a journal closed without them.
void restoreReturned() {
    const std::vector<VyScreen::Display> displays = VyScreen::enumerate("restoreReturned");
    for (ManagedJournal& j : gJournals) {
        if (!j.returnPending) continue;
        const VyScreen::Display* d = VyScreen::findByIdentity(displays, j.identity);
        if (!d) continue;
        // Only a display that still shows the mode the helper left on it is put back. Any other
        // mode means it was changed since, so the else branch drops the claim and leaves the
        // display alone.
        if (sameMode(currentModeRecord(*d), j.managed) && j.prior.valid) {
            const VyScreen::ModeRecord mode = VyScreen::findModeBySize(
                d->id, j.prior.width, j.prior.height, j.prior.density > 1.0f, false, j.prior.hz);
            if (mode.valid) {
                const VyScreen::Display* master =
                    j.mirrorMaster.empty() ? nullptr : VyScreen::findByIdentity(displays, j.mirrorMaster);
                // A display that was the main one stays at its present origin; the others go back
                // to their recorded position.
                const int32_t x = j.wasMain ? d->x : j.x;
                const int32_t y = j.wasMain ? d->y : j.y;
                if (!VyScreen::applyModeAtOrigin(mode, x, y, master ? master->id : 0)) {
                    // Keep the flag: the person's display is not back to its mode yet.
                    trace("journal-restore-failed", "target=" + j.identity);
                    // Skips the clearing of returnPending below, so the next pass tries this
                    // display again.
                    continue;
                }
                trace("journal-return-restore", "target=" + j.identity);
            }
        } else {
            trace("journal-return-discard", "target=" + j.identity + ",stateChanged=1");
        }
        j.returnPending = false;
    }
}

// Finds the journal by identity or appends a new one, so an identity gets one entry. The result
// refers to the entry inside gJournals, and changes made through it are kept.
ManagedJournal& journalFor(const std::string& identity) {
    for (ManagedJournal& j : gJournals) {
        if (j.identity == identity) return j;
    }
    ManagedJournal j;
    j.identity = identity;
    gJournals.push_back(j);
    return gJournals.back();
}

// Opens the target's journal when it is not open yet.
void beginJournal(const VyScreen::Display& target, const std::vector<VyScreen::Display>& displays) {
    ManagedJournal& j = journalFor(VyScreen::identityKey(target));
    // An open journal is left untouched over later passes. Recording again would replace the
    // display's own earlier mode with the one the helper has set.
    if (j.begun) return;
    if (sameMode(currentModeRecord(target), j.managed) && j.prior.valid) {
        reapplyPrior(j, target, VyScreen::enumerate("journalRebind"), j.x, j.y);
    }
    j.prior = currentModeRecord(target);
    j.x = target.x;
    j.y = target.y;
    j.wasMain = target.main;
    const std::vector<VyScreen::Display> baseline = VyScreen::enumerate("journalBaseline");
    j.mirrorMaster.clear();
    // The master's id is translated to an identity through a fresh enumeration, since reapplyPrior
    // and restoreReturned look it up by identity later.
    if (target.mirrorsDisplay) {
        for (const VyScreen::Display& d : baseline) {
            if (d.id == target.mirrorsDisplay) j.mirrorMaster = VyScreen::identityKey(d);
        }
    }
    // Stays empty until recordAuthoredState fills it after a matched transaction.
    j.managed = VyScreen::ModeRecord{};
    j.begun = true;
    j.returnPending = false;
    (void)displays;
    trace("journal-begin", "target=" + j.identity + ",mode=" + std::to_string(j.prior.width) + "x" +
                               std::to_string(j.prior.height) + ",hz=" + fixedSix(j.prior.hz));
}

// The journal notes what the helper's transaction left on the target.
void recordAuthoredState(const std::string& identity) {
    // Needs an open journal. If the display is gone by now, the function returns with the earlier
    // managed mode still in place.
    for (ManagedJournal& j : gJournals) {
        if (j.identity != identity || !j.begun) continue;
        const std::vector<VyScreen::Display> displays = VyScreen::enumerate("recordAuthored");
        const VyScreen::Display* d = VyScreen::findByIdentity(displays, identity);
        if (!d) return;
        // restoreReturned compares against this mode to tell the helper's own setting from a later
        // change.
        j.managed = currentModeRecord(*d);
        j.authoredX = d->x;
        j.authoredY = d->y;
        return;
    }
}

// Remembers where the other physical displays stand before the virtual one is published, for
// restorePublicationSideEffects to work from. It appends without clearing, so the caller must make
// sure that gPublicationBaseline is empty.
void capturePublicationBaseline(const VyDisplayPolicy::Plan& plan, const VyScreen::Snapshot& snapshot) {
    gPublicationTargetIdentity = plan.targetIdentity;
    gPublicationArrangement = plan.kind;
    gPublicationRepairArmed = true;
    gPublicationStableReads = 0;
    const VyScreen::Display* target = plan.targetIdentity.empty()
                                          ? nullptr
                                          : VyScreen::findByIdentity(snapshot.displays, plan.targetIdentity);
    gPublicationManagedX = target ? target->x : 0;
    gPublicationManagedY = target ? target->y : 0;
    gPublicationManagedMain = target && target->main;
    for (const VyScreen::Display& d : snapshot.displays) {
        const std::string identity = VyScreen::identityKey(d);
        // The virtual display and the mirror target are left out: the transaction is meant to
        // change those two.
        if (d.vendor == KVirtualVendor || identity == plan.targetIdentity) continue;
        PreservedDisplay p;
        p.identity = identity;
        p.mode = currentModeRecord(d);
        p.x = d.x;
        p.y = d.y;
        p.wasMain = d.main;
        p.mirrorsDisplay = d.mirrorsDisplay;
        for (const VyScreen::Display& m : snapshot.displays) {
            if (d.mirrorsDisplay && m.id == d.mirrorsDisplay) p.mirrorMaster = VyScreen::identityKey(m);
        }
        if (target) {
            // Positions are also kept relative to the target's far edges. With a target at x 0 and
            // width 1920, a display at x 2000 gets rightOfTarget true and dx 80; one at x -1280
            // gets false and dx -3200.
            p.rightOfTarget = d.x >= target->x + target->width;
            p.belowTarget = d.y >= target->y + target->height;
            p.dx = d.x - (target->x + target->width);
            p.dy = d.y - (target->y + target->height);
        }
        gPublicationBaseline.push_back(p);
    }
}

// A plan kind other than the two named ones becomes preserve-physical, the kind that claims no
// target.
int transactionKind(uint32_t planKind) {
    return planKind == VyDisplayPolicy::KManagedMirror    ? KKindManagedMirror
           : planKind == VyDisplayPolicy::KVirtualPrimary ? KKindVirtualPrimary
                                                          : KKindPreservePhysical;
}

// A status without a text of its own, when the pass still judged the result a mismatch, falls back
// to the read-back reason, so the acknowledgement does not carry an empty one.
const char* failureReason(TransactionStatus status) {
    const char* reason = transactionReason(status);
    return *reason ? reason : "transaction-readback-mismatch";
}

// The fade held across creation and the transaction.
class Fade {
public:
    void hold() { mToken = virtualDisplayFadeOut(); }
    void end() {
        // The token is zeroed after use, so the destructor passes 0 instead of a token that has
        // already been ended. Early returns may therefore call end() themselves or leave it to the
        // destructor.
        virtualDisplayEndFade(mToken);
        mToken = 0;
    }
    ~Fade() { end(); }

private:
    pd::FadeToken mToken = 0;
};

// One pass; false when it returned before the end of the transition (only
// when shutting down at entry).
bool onePass(bool command) {
    if (gShuttingDown) return false;
    const DesiredState& d = gDesired;
    trace(command ? "reconcile-command" : "reconcile-event",
          std::string("desired=") + bit(d.enabled) + "," + std::to_string(d.width) + "x" +
              std::to_string(d.height) + ",hidpi=" + bit(d.hidpi) + ",mirror=" + bit(d.mirror));
    // Signature 0 is stored because no managed topology is left to compare with.
    const auto disabledTail = [] {
        gRealityDirty = false;
        gReconcileState = {gDesired.revision, 0, true};
    };
    // A disabling command is acknowledged even if nothing was showing; the event branch below
    // releases the display without an acknowledgement.
    if (command && !d.enabled) {
        releaseDisplay();
        ackObserved();
        disabledTail();
        return true;
    }
    if (!command) {
        // Nothing is done for an event when both revision and topology equal what the last pass
        // ended on. This holds after a failed pass too, and keeps a failure from being retried
        // endlessly on the same topology.
        const uint64_t signature = VyScreen::topologySignature(VyScreen::enumerate("eventAdmission"));
        if (gReconcileState.valid && gReconcileState.revision == d.revision &&
            gReconcileState.signature == signature) {
            trace("repair-latched",
                  "unchanged revision and topology fingerprint=" + std::to_string(signature));
            gRealityDirty = false;
            // The latch stops the work, not the report: a changed observation is still
            // acknowledged.
            if (observedStateChanged()) ackObserved();
            return true;
        }
        if (!d.enabled) {
            releaseDisplay();
            disabledTail();
            return true;
        }
    }

    VirtualDisplayObservation probe;
    // A handle whose display can no longer be observed is released here, so that the rest of the
    // pass starts over with creation.
    if (gHandle && !virtualDisplayObserve(gHandle.get(), gSerialNum, gTargetID, &probe)) {
        trace("virtual-recreate", "generation=" + std::to_string(gTopologyGeneration.load()));
        releaseDisplay();
    }
    // Comes before the snapshot, so the plan and the journals see the displays after their modes
    // were put back.
    restoreReturned();

    VyScreen::Snapshot before = VyScreen::snapshot("policyBeforeCreate");
    VyDisplayPolicy::Plan plan = topologyPlan(before);
    gTargetReason = plan.reason;
    gHeldReason = plan.held;
    if (plan.target != 0) {
        if (plan.targetIdentity != gStickyTargetIdentity) {
            trace("target-select", "identity=" + plan.targetIdentity + ",reason=" + plan.reason);
            gStickyTargetIdentity = plan.targetIdentity;
        }
        // The id is taken from the plan each time, even when the sticky identity has not changed.
        gTargetID = plan.target;
        if (const VyScreen::Display* t = VyScreen::findByIdentity(before.displays, plan.targetIdentity))
            beginJournal(*t, before.displays);
    } else {
        gTargetID = 0;
    }
    // Stays 0 when there is no target.
    gTargetPixelH = 0;
    for (const VyScreen::Display& disp : before.displays) {
        if (disp.id == gTargetID && gTargetID != 0) gTargetPixelH = disp.pixelH;
    }

    if (gHandle) {
        std::string reason;
        const DisplayOutcome outcome = observedOutcome(&reason);
        // Converged and blocked both count as settled: a transaction would not improve either. The
        // pass latches the topology and acknowledges without a fade, for events as well as
        // commands.
        if (outcome != DisplayOutcome::Failed) {
            const std::vector<VyScreen::Display> settled = VyScreen::enumerate("alreadySettled");
            const uint64_t signature = VyScreen::topologySignature(settled);
            gReconcileState = {d.revision, signature, true};
            trace("no-actuation", std::string("outcome=") + outcomeName(int32_t(outcome)) +
                                      ",fingerprint=" + std::to_string(signature));
            ack(d.revision, outcome, reason);
            return true;
        }
    }

    // A baseline that is still held, for instance from a pass cancelled during creation, is kept.
    // Capturing again could record positions that the publication had already moved.
    if (!gHandle && gPublicationBaseline.empty()) capturePublicationBaseline(plan, before);

    const int64_t start = wallMs();
    Fade fade;
    // Held before creation and ended after the verdict, so the steps between run under one fade.
    fade.hold();
    CreateOutcome created = CreateOutcome::Created;
    if (!gHandle) {
        // An existing display normally skips creation. On Intel graphics it goes in again at the
        // recognition stage until gCreationSettled is set.
        created = createDisplay();
    } else if (virtualDisplayIntelGraphics() && !gCreationSettled) {
        created = createDisplay(CreateEntry::Recognition);
    }
    // No state is latched here, since the newer one will run its own pass. Returning true still
    // lets reconcileActive close the transition and take it up.
    if (created == CreateOutcome::Cancelled) {
        fade.end();
        trace("transaction-cancelled", "phase=create");
        ack(d.revision, DisplayOutcome::Superseded, "newer-revision");
        return true;
    }
    // Without a virtual display there is nothing left to repair later, so moved displays are put
    // back now and the publication state is cleared. The latch then keeps events on the same
    // topology from trying creation again.
    if (created == CreateOutcome::Failed) {
        restorePublicationSideEffects("", true);
        gPublicationBaseline.clear();
        gPublicationRepairArmed = false;
        gPublicationStableReads = 0;
        gPublicationTargetIdentity.clear();
        restoreRelinquished("");
        fade.end();
        setReconcileState("createFailed");
        gRealityDirty = false;
        if (command || observedStateChanged())
            ack(d.revision, DisplayOutcome::Failed, "transaction-create-failed");
        return true;
    }

    // Publishing the virtual display can itself change the topology, so the first plan may be
    // stale. The transaction uses this second plan.
    plan = topologyPlan(VyScreen::snapshot("policyTransaction"));
    gTargetReason = plan.reason;
    gHeldReason = plan.held;
    gTargetID = plan.target;
    if (plan.target != 0 && gStickyTargetIdentity.empty()) gStickyTargetIdentity = plan.targetIdentity;
    trace("transaction-begin",
          std::string("wanted=") + VyDisplayPolicy::kindName(plan.kind) +
              ",target=" + std::to_string(gTargetID) + ",rawActive=" + std::to_string(plan.rawActive) +
              ",eligible=" + std::to_string(plan.eligible) + ",lid=" + VyLid::valueName(gLidEvidence.value) +
              ",lidSource=" + VyLid::sourceName(gLidEvidence.source) +
              ",lidSequence=" + std::to_string(gLidEvidence.sequence) +
              ",generation=" + std::to_string(gTopologyGeneration.load()));

    TransactionRequest request;
    request.width = d.width;
    request.height = d.height;
    request.serial = gSerialNum;
    request.targetId = gTargetID;
    request.kind = transactionKind(plan.kind);
    // The verdict compares this value only for the two kinds that do not mirror; a managed mirror
    // is judged by mirrorEstablished.
    request.expectedArrangement = request.kind == KKindVirtualPrimary ? 2 : 3;
    request.useHidpi = transactionUseHidpi(d);
    TransactionResult result;
    for (int attempt = 1; attempt <= KMaxAttempts; ++attempt) {
        if (attempt > 1) {
            trace("transaction-retry",
                  "attempt=" + std::to_string(attempt) + ",status=" + std::to_string(int(result.status)));
        }
        result = virtualDisplayApplyTransaction(gHandle.get(), request);
        // Only commit and settle failures are worth another try. Shutdown or a newer state ends
        // the loop, and on Intel graphics only a managed mirror is retried.
        const bool retryable = result.status == TransactionStatus::CommitFailed ||
                               result.status == TransactionStatus::SettleFailed;
        if (!retryable || gShuttingDown || passSuperseded() ||
            (virtualDisplayIntelGraphics() && request.kind != KKindManagedMirror))
            break;
    }
    // A matched transaction is carried on to its verdict even when a newer state waits; anything
    // less is given up as superseded.
    if (result.status != TransactionStatus::Matched &&
        (gShuttingDown || result.status == TransactionStatus::Cancelled || passSuperseded())) {
        fade.end();
        trace("transaction-cancelled", "phase=commit-or-settle,ms=" + std::to_string(wallMs() - start));
        ack(d.revision, DisplayOutcome::Superseded, "newer-revision");
        return true;
    }

    // Verdict.
    VirtualDisplayObservation o = result.observation;
    // The transaction's own word is not enough: the display is read again, and a failed read alone
    // makes the verdict a mismatch.
    const bool observed = virtualDisplayObserve(gHandle.get(), gSerialNum, gTargetID, &o);
    const bool wanted = request.kind == KKindManagedMirror
                            ? o.mirrorEstablished
                            : o.arrangement == request.expectedArrangement && o.standalone;
    // The read-back mode must equal the desired size exactly. For a desired 1920x1080, a display
    // showing 1920x1200 is a mismatch even if the arrangement is right.
    bool matched = result.status == TransactionStatus::Matched && observed && wanted &&
                   o.virtualModeW == d.width && o.virtualModeH == d.height;
    const VyDisplayPolicy::Plan after = topologyPlan(VyScreen::snapshot("policyAfterTransaction"));
    bool invalidated = false;
    // If displays came or went meanwhile, the result answers an outdated plan and cannot count as
    // matched. Targets are compared by identity, and only when the plan had one.
    if (after.kind != plan.kind || (plan.target != 0 && after.targetIdentity != plan.targetIdentity)) {
        trace("transaction-invalidated", "plannedTarget=" + plan.targetIdentity +
                                             ",liveTarget=" + after.targetIdentity +
                                             ",generation=" + std::to_string(gTopologyGeneration.load()));
        invalidated = true;
        matched = false;
    }
    fade.end();
    trace("fade-held", "ms=" + std::to_string(wallMs() - start));
    trace(matched ? "transaction-match" : "transaction-mismatch",
          "status=" + std::to_string(int(result.status)) + ",rollbackVerified=" +
              bit(result.rollbackVerified) + ",actual=" + std::to_string(o.arrangement) +
              ",mode=" + std::to_string(o.virtualModeW) + "x" + std::to_string(o.virtualModeH) +
              ",hidpi=" + bit(o.virtualHidpi) + ",managedMirror=" + bit(o.mirrorEstablished) +
              ",targetMode=" + std::to_string(o.targetModeW) + "x" + std::to_string(o.targetModeH) +
              ",targetHidpi=" + bit(o.targetHidpi) + ",geometryCompatible=" + bit(o.geometryCompatible) +
              ",tavroClear=" + bit(o.standalone) + ",virtual=" + std::to_string(o.virtualId) +
              ",target=" + std::to_string(o.targetId) + ",physical=" + std::to_string(o.physicalCount) +
              ",active=" + std::to_string(o.activeCount) + ",virtualHz=" + fixedSix(o.virtualHz) +
              ",targetHz=" + fixedSix(o.targetHz) + ",signature=" + std::to_string(o.signature));
    // An observation without an id leaves the last known one in place.
    if (o.virtualId != 0) gVirtualID = o.virtualId;
    if (matched) {
        if (plan.target != 0) {
            // Recorded only after a match, so the journal does not take a half-applied mode for
            // the helper's own.
            recordAuthoredState(plan.targetIdentity);
            restoreRelinquished(plan.targetIdentity);
        } else {
            restoreRelinquished("");
        }
    }
    // Taken after the restores above, which may change the topology, and for mismatches as well.
    setReconcileState("transactionTerminal");
    // While the publication repair is armed, the flag must stay set or the timer armed next would
    // find nothing to do.
    gRealityDirty = gPublicationRepairArmed;
    if (gPublicationRepairArmed) armRepairTimer(KPostTransactionRepairMs);
    // A command gets its answer in any case; an event speaks only when the observation differs
    // from the last one reported.
    if (command || observedStateChanged()) {
        if (matched) {
            ackObserved();
        } else {
            ack(d.revision, DisplayOutcome::Failed,
                invalidated ? "transaction-plan-invalidated" : failureReason(result.status));
        }
    }
    return true;
}

}  // namespace

// gDesired holds the running pass's state until reconcileActive replaces it, so this compares the
// waiting states with the pass now running.
bool passSuperseded() {
    return gRevisions.newerPending(gDesired);
}

void reconcileActive(bool command) {
    gSupersededTest = passSuperseded;
    // Each pass ends its transition; a pending state then starts the next
    // pass here, in this loop.
    for (;;) {
        // On shutdown the transition is left open: finish() is not called and no waiting state is
        // started.
        if (!onePass(command)) return;
        // States that were overtaken while waiting are acknowledged as superseded without a pass;
        // only the newest one runs.
        LatestRevision::Completion c = gRevisions.finish();
        for (const DesiredState& s : c.superseded)
            ack(s.revision, DisplayOutcome::Superseded, "newer-revision");
        if (!c.next) return;
        gDesired = *c.next;
        trace("dequeued", "latest desired revision");
        // A waiting state is a command even if the first pass was for an event, so its pass must
        // acknowledge.
        command = true;
    }
}

}  // namespace Tavro
