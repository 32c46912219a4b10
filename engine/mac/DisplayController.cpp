/*
 * Drives a virtual display back end from two inputs, the latest request and the demand level, and
 * keeps a status that tells how the request fared. A new request or demand level leads to
 * dispatch(), which starts the back end if need be and hands it a copy of the request, or to
 * release(), which stops it. refresh() has to be called repeatedly afterwards, because
 * acknowledgements are taken in there and a back end that stopped is noticed there. Answers are
 * matched to the request by sequence and by epoch, which grows with each successful start.
 */
#include "engine/mac/DisplayController.h"

#include "shared/DisplayOutcome.h"

#include <string>
#include <utility>

namespace Tavro {
namespace {

constexpr int32_t KStored = int32_t(DisplayOutcome::Stored);
constexpr int32_t KApplying = int32_t(DisplayOutcome::Applying);
constexpr int32_t KConverged = int32_t(DisplayOutcome::Converged);
constexpr int32_t KBlocked = int32_t(DisplayOutcome::Blocked);
constexpr int32_t KFailed = int32_t(DisplayOutcome::Failed);

// The fields a request is judged on: enabled, and for an enabled request
// its size, density, mirroring and scale.
bool sameDisplay(const DisplayIntent& a, const DisplayIntent& b) {
    if (a.enabled != b.enabled) return false;
    if (!a.enabled) return true;
    return a.width == b.width && a.height == b.height && a.hidpi == b.hidpi && a.mirror == b.mirror &&
           a.scale == b.scale;
}

bool geometryDiffers(const DisplayIntent& a, const DisplayIntent& b) {
    return a.width != b.width || a.height != b.height || a.hidpi != b.hidpi || a.mirror != b.mirror ||
           a.scale != b.scale;
}

// The acknowledged display differs from the request.
bool readbackMismatch(const DisplayStatus& s, const DisplayIntent& i) {
    if (s.enabled != i.enabled) return true;
    if (!s.enabled) return false;
    return s.width != i.width || s.height != i.height || s.hidpi != i.hidpi || s.mirror != i.mirror ||
           s.scale != i.scale;
}

}  // namespace

DisplayController::DisplayController(Factory makeBackend) : factory(std::move(makeBackend)) {}

DisplayController::~DisplayController() {
    if (backend) backend->stop();
    backend.reset();
    factory = nullptr;
}

bool DisplayController::backendRunning() const {
    return backend && backend->isRunning();
}

void DisplayController::stamp() {
    status.revision = intent.sequence;
    status.epoch = epoch;
}

// Clears the display's identity from the status once nothing runs; while a back end runs, the
// fields stay as they are.
void DisplayController::park() {
    if (backendRunning()) return;
    status.enabled = false;
    status.mirror = false;
    status.virtualId = 0;
    status.targetId = 0;
    virtualTarget = CaptureTarget{};
}

bool DisplayController::fail(const char* reason) {
    stamp();
    status.settled = true;
    status.outcome = KFailed;
    status.outcomeReason = reason;
    return false;
}

bool DisplayController::submit(const DisplayIntent& request) {
    if (callRecorder) {
        callRecorder(
            "submit seq=" + std::to_string(request.sequence) + " origin=" + request.origin +
            " enabled=" + std::to_string(int(request.enabled)) + " mode=" + std::to_string(request.width) +
            "x" + std::to_string(request.height) + " hidpi=" + std::to_string(int(request.hidpi)) +
            " mirror=" + std::to_string(int(request.mirror)) + " scale=" + std::to_string(request.scale));
    }
    const bool idle = !backendRunning() && demand < DemandClient;
    if (request.sequence != 0 && request.sequence <= highestSequence) {
        // With 5 as the highest and current sequence, a late 4 is refused; a repeated 5 is
        // confirmed if it asks for the same display and refused if not. Only when idle, and after
        // at least one successful start, may a repeated 5 replace the stored request.
        if (!(idle && request.sequence == intent.sequence && epoch != 0)) {
            return request.sequence == intent.sequence && sameDisplay(request, intent);
        }
        // An idle repeat of the current request: stored, and acted on only
        // when it changes the display.
        const DisplayIntent previous = intent;
        intent = request;
        intent.epoch = 0;
        if (previous.enabled != intent.enabled) return dispatch();
        if (!intent.enabled || !geometryDiffers(previous, intent)) {
            status.revision = request.sequence;
            return true;
        }
        return dispatch();
    }
    // A different sequence brings back the one automatic restart that refresh() grants.
    if (request.sequence != retrySequence) {
        retrySequence = request.sequence;
        retryCount = 0;
    }
    intent = request;
    intent.epoch = 0;
    // Sequence 0 is not treated as a repeat and leaves the highest value alone.
    if (request.sequence != 0) highestSequence = request.sequence;
    return dispatch();
}

bool DisplayController::dispatch() {
    if (intent.enabled) {
        // Nobody needs the display yet, so the request is only noted and the call still succeeds.
        // A later setDemand() to client or standalone dispatches it.
        if (demand == DemandAwaitingOrientation || demand == DemandNone) {
            stamp();
            status.settled = true;
            status.outcome = KStored;
            status.outcomeReason = demand == DemandNone ? "no-client" : "awaiting-orientation";
            park();
            return true;
        }
    } else if (!backendRunning()) {
        // Nothing is running, so turning the display off needs no back end to be made or started.
        status = DisplayStatus{};
        status.revision = intent.sequence;
        status.outcome = KConverged;
        status.outcomeReason = "already-disabled";
        status.epoch = epoch;
        return true;
    }
    if (!backend && factory) backend = factory();
    if (!backend) return fail("backend-unavailable");
    if (!backend->isRunning()) {
        if (!backend->start()) return fail("backend-unavailable");
        // Raised only after a successful start; refresh() compares it with the epoch in an answer
        // to tell an earlier run from this one.
        ++epoch;
        virtualTarget = CaptureTarget{};
    }
    stamp();
    status.settled = false;
    status.outcome = KApplying;
    status.outcomeReason.clear();
    // The stored request keeps epoch 0; only this copy carries the current one.
    DisplayIntent handed = intent;
    handed.epoch = epoch;
    if (!backend->submit(handed)) {
        status.settled = true;
        status.outcome = KFailed;
        status.outcomeReason = "submit-failed";
        return false;
    }
    return true;
}

bool DisplayController::setDemand(DisplayDemand next, const std::string& reason) {
    if (callRecorder) callRecorder("setDemand " + std::to_string(int(next)) + " " + reason);
    if (next == demand) return false;
    demand = next;
    switch (next) {
        case DemandNone:
            release(reason);
            break;
        case DemandAwaitingOrientation:
            if (backendRunning()) {
                release("awaiting-orientation");
            } else {
                stamp();
                status.settled = true;
                status.outcome = KStored;
                status.outcomeReason = "awaiting-orientation";
                park();
            }
            break;
        case DemandClient:
        case DemandStandalone:
            // The result is not passed on: true from setDemand() means that the level changed,
            // while a failed start shows in status.
            dispatch();
            break;
    }
    return true;
}

void DisplayController::release(const std::string& reason) {
    if (callRecorder) callRecorder("release " + reason);
    if (backendRunning()) backend->stop();
    virtualTarget = CaptureTarget{};
    // The status starts afresh but intent stays, so a later rise in demand can bring the display
    // back.
    status = DisplayStatus{};
    status.revision = intent.sequence;
    status.epoch = epoch;
    if (intent.enabled) {
        status.outcome = KStored;
        status.outcomeReason = reason.empty() ? std::string("stored") : reason;
        park();
    } else {
        status.outcome = KConverged;
        status.outcomeReason = "disabled";
    }
}

void DisplayController::refresh() {
    if (!backend) return;
    if (backend->pollStatus()) {
        const DisplayStatus acked = backend->status();
        const CaptureTarget target = acked.enabled ? backend->virtualTarget() : CaptureTarget{};
        // Both parts must match. With request 7 in epoch 2, an answer for 6 in epoch 2 gives
        // older-revision and one for 7 in epoch 1 gives older-ownership; either leaves the status
        // applying, or is dropped if the current request already has its verdict.
        const bool current = acked.revision == intent.sequence && acked.epoch == epoch;
        const bool settledHere =
            status.settled && status.revision == intent.sequence && status.epoch == epoch;
        // A late acknowledgement of an older request or helper never undoes
        // a settled verdict on the current one.
        if (current || !settledHere) {
            status = acked;
            virtualTarget = target;
            if (!current) {
                const bool olderOwner = acked.epoch != epoch;
                stamp();
                status.settled = false;
                status.outcome = KApplying;
                status.outcomeReason = olderOwner ? "older-ownership" : "older-revision";
            } else {
                const bool mismatch = readbackMismatch(status, intent);
                // For outcome 0 or KApplying the readback decides: a request for 905x676 answered
                // with 800x600 is blocked when held has a text, which becomes the reason, and
                // failed otherwise.
                if (status.outcome == 0 || status.outcome == KApplying) {
                    if (mismatch && !status.held.empty()) {
                        status.outcome = KBlocked;
                        status.outcomeReason = status.held;
                    } else if (mismatch) {
                        status.outcome = KFailed;
                        status.outcomeReason = "readback-mismatch";
                    } else {
                        status.outcome = KConverged;
                        status.outcomeReason.clear();
                    }
                } else if (status.outcome == KConverged && mismatch) {
                    // The fields outweigh a reported convergence; blocked and failed reports pass
                    // unchanged.
                    status.outcome = KFailed;
                    status.outcomeReason = "readback-mismatch";
                }
                status.settled = status.outcome != KApplying;
                // Either outcome earns the request another restart, so a back end that stops again
                // later is started again, while one that stops before getting this far is not.
                if (status.outcome == KConverged || status.outcome == KBlocked) retryCount = 0;
            }
        }
    }
    const bool wanted = intent.enabled && (demand == DemandClient || demand == DemandStandalone);
    if (wanted && !backend->isRunning()) {
        if (retryCount <= 0) {
            // Counted before the attempt, so a failed start uses it up too.
            ++retryCount;
            dispatch();
        } else if (status.outcome == KApplying) {
            // Only a request still applying is given up here, so a failure recorded earlier keeps
            // its own reason, such as backend-unavailable.
            status.settled = true;
            status.outcome = KFailed;
            status.outcomeReason = "backend-exited";
        }
    }
}

}  // namespace Tavro
