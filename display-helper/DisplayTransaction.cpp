// Virtual display creation and the configuration transaction.
#include "display-helper/DisplayTransaction.h"

#include "platform/world/World.h"
#include "shared/DebugEvent.h"
#include "shared/Screen.h"

#include <algorithm>
#include <iostream>
#include <sstream>

namespace Tavro {
namespace {

namespace pd = platform::display;
using Clock = std::chrono::steady_clock;

constexpr int KStaleCheckMs = 100;
constexpr int KStaleLimitMs = 3000;
constexpr int KRecognitionPollMs = 100;
constexpr auto KRecognitionTimeout = std::chrono::seconds(3);
constexpr auto KModeSettleTimeout = std::chrono::seconds(5);
constexpr int KModeSettlePollMs = 100;
constexpr int KModeSettleReads = 3;
constexpr int KDelayedResetMs = 2500;
constexpr int KDelayedResetPollMs = 50;
constexpr int KPostUnmirrorWaitMs = 160;
constexpr auto KSettleTimeout = std::chrono::seconds(3);
constexpr int KSettlePollMs = 80;
constexpr int KMaxReapplies = 3;

void say(const std::string& line) {
    // endl flushes, so a reader behind a pipe sees each line at once.
    std::cout << line << std::endl;
}
void complain(const std::string& line) {
    std::cerr << line << std::endl;
}

// A deadline on the world's clock: `after` scaled by its time factor.
Clock::time_point deadlineIn(Clock::duration after) {
    // The steady clock does not jump when the wall time is set, so a wait is neither cut short nor
    // stretched by that.
    return Clock::now() + platform::world::scaled(after);
}

// Goes by vendor alone, so it is not tied to the current handle or serial. A display whose every
// measure is 1 or less counts as gone.
bool previousDisplayOnline() {
    const VyScreen::Snapshot s = VyScreen::snapshot("createDisplayStaleCheck");
    return std::any_of(s.displays.begin(), s.displays.end(), [](const VyScreen::Display& d) {
        return d.vendor == KVirtualVendor && (d.width > 1 || d.height > 1 || d.pixelW > 1 || d.pixelH > 1);
    });
}

// Asks for the count first, then for that many ids. The list can shrink between the two calls,
// hence the second resize. A failed call reads as "not online", which makes the caller poll again.
bool listedOnline(uint32_t id) {
    uint32_t count = 0;
    if (pd::getOnlineDisplayList(0, nullptr, &count) != pd::KSuccess) return false;
    std::vector<pd::DisplayId> ids(count);
    if (pd::getOnlineDisplayList(count, ids.data(), &count) != pd::KSuccess) return false;
    ids.resize(count);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string onlineIds() {
    uint32_t count = 0;
    pd::getOnlineDisplayList(0, nullptr, &count);
    std::vector<pd::DisplayId> ids(count);
    pd::getOnlineDisplayList(count, ids.data(), &count);
    std::string text;
    // Bounded by the vector as well, because the second call rewrites count.
    for (uint32_t i = 0; i < count && i < ids.size(); ++i)
        text += std::to_string(ids[i]) + " ";
    return text;
}

// 0 stands for no handle and for a handle without a display.
uint32_t handleDisplayId() {
    return gHandle && gHandle->virtualDisplay ? gHandle->virtualDisplay->displayId() : 0;
}

// Whether the mirror is a portrait one taller than half the target panel.
bool tallPortraitMirror(const DesiredState& d) {
    // Doubled in 64 bits so that a large height cannot wrap. A 900 x 1600 mirror counts on a panel
    // 2400 pixels high (3200 > 2400), but not on one of 3200, as the comparison is strict.
    return d.mirror && gTargetID != 0 && gTargetPixelH > 0 && d.height > d.width &&
           int64_t(d.height) * 2 > int64_t(gTargetPixelH);
}

// Recognition: waits until the handle's display has an id that is online
// (3 s at most; a timeout is not fatal). False when cancelled.
bool awaitRecognition() {
    VyScreen::emitDebugSnapshot(VyScreen::snapshot("vdWaitForCreation"));
    say("Waiting for virtual display to be recognized by the system...");
    const Clock::time_point timeout = deadlineIn(KRecognitionTimeout);
    for (bool first = true;; first = false) {
        if (transactionCancelled()) break;
        const uint32_t id = handleDisplayId();
        // The id can turn up or change after creation, so the handle's copy is refreshed on every
        // poll.
        if (id != 0 && id != gHandle->displayID) {
            say("Display ID assigned: " + std::to_string(id) + " (was " + std::to_string(gHandle->displayID) +
                ")");
            gHandle->displayID = id;
        }
        if (first) say("Checking for display ID: " + std::to_string(id));
        if (id != 0) {
            if (listedOnline(id)) {
                say("Virtual display activated (ID " + std::to_string(id) + ")");
                return true;
            }
            // The clock is read only after a failed look, so a display that came online during the
            // last sleep is still accepted.
            if (Clock::now() > timeout) {
                complain("Timeout waiting for display to be recognized (ID " + std::to_string(id) + ")");
                complain("Online displays: " + onlineIds());
                break;
            }
        } else if (Clock::now() > timeout) {
            complain("Timeout waiting for display ID to be assigned");
            break;
        }
        helperSleep(KRecognitionPollMs);
    }
    // Both timeouts and a cancel leave the loop by break; this tells them apart. After a timeout
    // the caller goes on with a display that may not be online yet.
    return !transactionCancelled();
}

// Leaves out the signature, which the settle loop compares itself: a new signature restarts its
// count instead of making the shapes differ.
bool sameShape(const VirtualDisplayObservation& a, const VirtualDisplayObservation& b) {
    return a.virtualId == b.virtualId && a.targetId == b.targetId && a.virtualModeW == b.virtualModeW &&
           a.virtualModeH == b.virtualModeH && a.virtualHidpi == b.virtualHidpi &&
           a.arrangement == b.arrangement && a.mirrorEstablished == b.mirrorEstablished &&
           a.geometryCompatible == b.geometryCompatible && a.targetModeW == b.targetModeW &&
           a.targetModeH == b.targetModeH && a.standalone == b.standalone;
}

// A managed mirror is judged by the mirror alone. The other kinds need both the expected
// arrangement and a standalone virtual display.
bool relationHolds(const VirtualDisplayObservation& o, const TransactionRequest& r) {
    return r.kind == KKindManagedMirror ? o.mirrorEstablished
                                        : o.arrangement == r.expectedArrangement && o.standalone;
}

// One configuration in progress; cancelled unless completed.
class Configuration {
public:
    Configuration() = default;
    // Lets a function return early after begin without leaving a configuration open.
    ~Configuration() {
        if (mRef) pd::cancelDisplayConfiguration(mRef);
    }
    bool begin() { return pd::beginDisplayConfiguration(&mRef) == pd::KSuccess && mRef != 0; }
    pd::ConfigRef ref() const { return mRef; }
    void cancel() {
        if (mRef) pd::cancelDisplayConfiguration(mRef);
        // Cleared so that the destructor does not cancel the same configuration again.
        mRef = 0;
    }
    int complete() {
        const pd::ConfigRef ref = mRef;
        // Dropped before the call: once completion has been tried the destructor must not cancel,
        // even when it failed.
        mRef = 0;
        return pd::completeDisplayConfiguration(ref, pd::KConfigureForSession);
    }

private:
    pd::ConfigRef mRef = 0;
};

}  // namespace

// On Intel graphics a tall portrait mirror runs without HiDPI whatever was asked. The mode settle
// in createDisplay compares with desired.hidpi, but skips that part on Intel graphics.
bool transactionUseHidpi(const DesiredState& desired) {
    if (virtualDisplayIntelGraphics() && tallPortraitMirror(desired)) return false;
    return desired.hidpi;
}

CreateOutcome createDisplay(CreateEntry entry) {
    // Works on a copy, so that a change of gDesired during the waits cannot mix two states in one
    // creation.
    const DesiredState desired = gDesired;
    // With a handle in place, an entry other than Full skips creation and takes up the work at
    // recognition.
    if (entry == CreateEntry::Full || !gHandle) {
        // A previous virtual display still tearing down must go first.
        for (int waited = 0;;) {
            if (transactionCancelled()) return CreateOutcome::Cancelled;
            if (!previousDisplayOnline()) {
                if (waited > 0) say("Previous virtual display gone after " + std::to_string(waited) + "ms");
                break;
            }
            if (waited == 0) say("Waiting for a previous virtual display to finish tearing down...");
            helperSleep(KStaleCheckMs);
            const int before = waited;
            waited += KStaleCheckMs;
            // Tests the time waited before this sleep: the 30th sleep starts at 2900, so the loop
            // gives up after 3000 ms in all, without another look.
            if (before >= KStaleLimitMs - KStaleCheckMs) {
                complain("Previous virtual display still online after " + std::to_string(KStaleLimitMs) +
                         "ms; refusing an unsafe overlapping create");
                return CreateOutcome::Failed;
            }
        }
        say("Creating virtual display");
        if (gModes.size() >= 2) {
            // Sorts a copy for the wanted mode, so gModes keeps its command-line order.
            std::vector<ResolutionMode> ordered = gModes;
            orderModesForCreation(ordered, {desired.width, desired.height, desired.hidpi});
            gHandle = virtualDisplayCreateMultiMode(gDisplayName.c_str(), ordered.data(),
                                                    uint32_t(ordered.size()), gSerialNum, gRefreshHz);
        } else if (gModes.size() == 1) {
            // A single registered mode decides the size here, not the desired state.
            gHandle = virtualDisplayCreate(gDisplayName.c_str(), gModes[0].width, gModes[0].height,
                                           gSerialNum, gModes[0].hidpi, gRefreshHz);
        } else {
            gHandle = virtualDisplayCreate(gDisplayName.c_str(), desired.width, desired.height, gSerialNum,
                                           desired.hidpi, gRefreshHz);
        }
        if (!gHandle) {
            complain("Failed to create virtual display");
            return CreateOutcome::Failed;
        }
        gCreatedAt = Clock::now();
        // Stays false until the very end, so a creation cancelled in one of the waits below leaves
        // a handle that is marked as unsettled.
        gCreationSettled = false;
    }

    // Only a cancel gives false here; a recognition timeout passes as true.
    if (!awaitRecognition()) return CreateOutcome::Cancelled;

    // Mode settle: three matching reads in a row.
    const Clock::time_point settleBy = deadlineIn(KModeSettleTimeout);
    // Reads count only in a row: match, match, miss, match leaves the count at 1. Running out of
    // time is reported but not fatal, and the transaction then works with the mode it finds.
    for (int matching = 0;;) {
        if (Clock::now() > settleBy) {
            complain("Virtual display mode did not settle before transaction");
            break;
        }
        if (transactionCancelled()) return CreateOutcome::Cancelled;
        VirtualDisplayObservation o;
        // The observation is read only if the call succeeded, so a failed one counts as a
        // mismatch.
        const bool matches = virtualDisplayObserve(gHandle.get(), gSerialNum, gTargetID, &o) &&
                             o.virtualModeW == desired.width && o.virtualModeH == desired.height &&
                             (virtualDisplayIntelGraphics() || o.virtualHidpi == desired.hidpi);
        matching = matches ? matching + 1 : 0;
        if (matching >= KModeSettleReads) break;
        helperSleep(KModeSettlePollMs);
    }

    // Intel graphics reset a new display's mode once, a while after creation.
    if (virtualDisplayIntelGraphics() &&
        ((!desired.mirror && desired.hidpi) || tallPortraitMirror(desired))) {
        traceRevision(desired.revision, desired.origin, "await-delayed-reset",
                      "ms=" + std::to_string(KDelayedResetMs));
        // Counted from creation, not from here: if recognition and settling took 1000 ms, 1500 ms
        // remain at a time factor of 1. An older display passes at once.
        const Clock::time_point until =
            gCreatedAt + platform::world::scaled(std::chrono::milliseconds(KDelayedResetMs));
        while (Clock::now() < until) {
            if (transactionCancelled()) return CreateOutcome::Cancelled;
            helperSleep(KDelayedResetPollMs);
        }
    }
    // Read afresh, because the id may have changed since recognition.
    gVirtualID = handleDisplayId();
    gCreationSettled = true;
    return CreateOutcome::Created;
}

TransactionResult virtualDisplayApplyTransaction(VirtualDisplayWrapper* handle, const TransactionRequest& r) {
    TransactionResult result;
    // The status for the early return just below; each later exit sets its own.
    result.status = TransactionStatus::ObserveFailed;
    VirtualDisplayObservation before;
    if (!virtualDisplayObserve(handle, r.serial, r.targetId, &before)) return result;
    result.observation = before;
    // Everything is already as requested, so no configuration is begun and the displays are not
    // disturbed.
    if (relationHolds(before, r) && before.virtualModeW == r.width && before.virtualModeH == r.height &&
        before.virtualHidpi == r.useHidpi) {
        result.status = TransactionStatus::Matched;
        return result;
    }
    if (transactionCancelled()) {
        result.status = TransactionStatus::Cancelled;
        return result;
    }
    // Looked up before anything is opened, so a size the display does not offer ends here with
    // nothing to undo.
    const VyScreen::ModeRecord mode =
        VyScreen::findModeBySize(before.virtualId, r.width, r.height, r.useHidpi, true, 0);
    if (!mode.valid) {
        result.status = TransactionStatus::ModeUnavailable;
        return result;
    }
    // Records the mirrors and displays as they were. The steps below undo mirrors by it, and the
    // rollback gets its entry for the virtual display.
    const VyScreen::Snapshot begun = VyScreen::snapshot("vdTransactionBegin");
    if (r.kind == KKindManagedMirror && r.targetId == 0) {
        result.status = TransactionStatus::ModeUnavailable;
        return result;
    }
    if (transactionCancelled()) {
        result.status = TransactionStatus::Cancelled;
        return result;
    }
    // Points into begun.displays, so begun must stay unchanged until the last possible rollback.
    // It stays null when the snapshot does not list the display.
    const VyScreen::Display* virtualBefore = nullptr;
    for (const VyScreen::Display& d : begun.displays) {
        if (d.id == before.virtualId) virtualBefore = &d;
    }

    Configuration config;
    if (!config.begin()) {
        result.status = TransactionStatus::BeginFailed;
        return result;
    }
    // Config's destructor cancels the configuration just begun.
    if (mode.mode < 0) {
        result.status = TransactionStatus::ModeUnavailable;
        return result;
    }
    const pd::ConfigRef ref = config.ref();
    pd::configureDisplayMode(ref, before.virtualId, mode.mode);
    bool ok = true;
    // Unmirror the virtual display and everything mirroring it (but the target).
    if (virtualBefore && virtualBefore->mirrorsDisplay != 0)
        ok = pd::configureDisplayMirrorOfDisplay(ref, before.virtualId, 0) == pd::KSuccess;
    for (const VyScreen::Display& d : begun.displays) {
        if (!ok) break;
        if (d.mirrorsDisplay != before.virtualId) continue;
        // The target is to mirror the virtual display anyway, so its link is left for the placing
        // step.
        if (r.kind == KKindManagedMirror && d.id == r.targetId) continue;
        ok = pd::configureDisplayMirrorOfDisplay(ref, d.id, 0) == pd::KSuccess;
    }
    // Place.
    if (ok && r.kind == KKindManagedMirror) {
        // The panel mirrors the virtual display, not the other way round, so the virtual display's
        // mode sets the picture.
        ok = pd::configureDisplayMirrorOfDisplay(ref, r.targetId, before.virtualId) == pd::KSuccess;
        if (ok && !r.useHidpi && virtualDisplayIntelGraphics()) {
            const VyScreen::ModeRecord panel = panelPixelMode(r.targetId);
            // Pinning is optional: without a usable panel mode the mirror goes ahead, but a failed
            // pin fails the whole configuration.
            if (panel.valid && panel.mode >= 0) {
                ok = pd::configureDisplayMode(ref, r.targetId, panel.mode) == pd::KSuccess;
                if (ok) {
                    say("[transaction] mirror slave pinned to " + std::to_string(panel.width) + "x" +
                        std::to_string(panel.height));
                }
            }
        }
    } else if (ok && r.kind == KKindVirtualPrimary) {
        ok = pd::configureDisplayOrigin(ref, before.virtualId, 0, 0) == pd::KSuccess;
    } else if (ok) {
        // To the right of everything, level with the highest top edge.
        int32_t x = 0;
        // Both start at 0, so x never ends up negative nor y positive. Displays at (0, 0) sized
        // 1440 x 900 and at (1440, -200) sized 1920 x 1080 give x = 3360 and y = -200.
        int32_t y = 0;
        for (const VyScreen::Display& d : begun.displays) {
            if (d.id == before.virtualId) continue;
            const pd::Rect b = pd::displayBounds(d.id);
            x = std::max(x, int32_t(b.origin.x + b.size.width));
            y = std::min(y, int32_t(b.origin.y));
        }
        ok = pd::configureDisplayOrigin(ref, before.virtualId, x, y) == pd::KSuccess;
    }
    if (!ok) {
        // One failed step drops all of them, as nothing takes effect before the commit.
        config.cancel();
        result.status = TransactionStatus::CommitFailed;
        return result;
    }
    // The last point at which a cancel leaves the displays untouched.
    if (transactionCancelled()) {
        config.cancel();
        result.status = TransactionStatus::Cancelled;
        return result;
    }
    if (config.complete() != pd::KSuccess) {
        virtualDisplayRollback(before, virtualBefore, handle, r.serial, &result);
        // Set after the rollback, which is handed the result too, so that this is the status the
        // caller sees.
        result.status = TransactionStatus::CommitFailed;
        return result;
    }

    // Leaving a mirror can bring back another mode than the one committed. After a short wait the
    // mode is applied once more if the display stands alone but differs. A failed observation is
    // passed over, since the settle loop looks again.
    if (r.kind != KKindManagedMirror) {
        helperSleep(KPostUnmirrorWaitMs);
        VirtualDisplayObservation o;
        if (virtualDisplayObserve(handle, r.serial, r.targetId, &o)) {
            result.observation = o;
            if (o.standalone &&
                (o.virtualModeW != r.width || o.virtualModeH != r.height || o.virtualHidpi != r.useHidpi)) {
                say("[transaction] applying post-unmirror mode under fade");
                VyScreen::applyModeBySize(o.virtualId, r.width, r.height, r.useHidpi);
            }
        }
    }

    // Settle: repeated equal, right observations.
    const int required = r.kind == KKindManagedMirror ? (before.mirrorEstablished ? 2 : 4) : 2;
    const Clock::time_point deadline = deadlineIn(KSettleTimeout);
    int reapplies = 0;
    int stable = 0;
    VirtualDisplayObservation previous;
    // Shared by both deadline tests, so running out of time always rolls back first.
    const auto settleFailed = [&] {
        virtualDisplayRollback(before, virtualBefore, handle, r.serial, &result);
        VyScreen::emitDebugSnapshot(VyScreen::snapshot("vdTransactionMismatch"));
        result.status = TransactionStatus::SettleFailed;
        return result;
    };
    for (;;) {
        if (Clock::now() > deadline) return settleFailed();
        helperSleep(KSettlePollMs);
        if (transactionCancelled()) {
            // From the commit on, a cancel returns without a rollback: the new configuration
            // stays, and result.observation holds the latest successful reading.
            result.status = TransactionStatus::Cancelled;
            return result;
        }
        VirtualDisplayObservation o;
        while (!virtualDisplayObserve(handle, r.serial, r.targetId, &o)) {
            // A failed read breaks the run, so the required observations are consecutive.
            stable = 0;
            if (Clock::now() > deadline) return settleFailed();
            helperSleep(KSettlePollMs);
            if (transactionCancelled()) {
                result.status = TransactionStatus::Cancelled;
                return result;
            }
        }
        result.observation = o;
        const bool wanted = relationHolds(o, r);
        const bool sizeRight = o.virtualModeW == r.width && o.virtualModeH == r.height;
        // The relation is right but the size is not, so the mode is applied again, a limited
        // number of times. On Intel graphics this is done for a managed mirror only. Once the
        // limit is used up, the loop just watches until the deadline.
        if (wanted && !sizeRight && (!virtualDisplayIntelGraphics() || r.kind == KKindManagedMirror) &&
            reapplies <= KMaxReapplies) {
            VyScreen::applyModeBySize(o.virtualId, r.width, r.height, r.useHidpi);
            ++reapplies;
            // The continue skips the update of previous; a count of zero keeps that older reading
            // from being compared.
            stable = 0;
            continue;
        }
        if (stable > 0 && sameShape(o, previous)) {
            // With four reads required, signatures 5, 5, 9, 9, 9, 9 count 1, 2, 1, 2, 3, 4 and
            // match on the sixth.
            stable = o.signature != previous.signature ? 1 : stable + 1;
        } else {
            stable = 1;
        }
        previous = o;
        // A steady but wrong state must never count, so only right observations build up the run.
        if (!wanted || !sizeRight) stable = 0;
        if (stable >= required) {
            result.status = TransactionStatus::Matched;
            return result;
        }
    }
}

}  // namespace Tavro
