#include "engine/mac/DisplayController.h"

#include <string>
#include <utility>

namespace Tavro {

MacDisplay::MacDisplay(std::string helperPath, std::string pidFile)
    : mHelperPath(std::move(helperPath)), mPidFile(std::move(pidFile)) {}

void MacDisplay::apply(const DisplayIntent& intent) {
    mStatus.requestID = intent.sequence;
    mStatus.settled = true;
    mStatus.outcome = 1;  // stored: there is no helper to apply it
}

DisplayController::DisplayController(Factory makeBackend) : factory(std::move(makeBackend)) {}

void DisplayController::dispatch() {
    if (demand < DemandClient) return;
    if (!backend && factory) backend = factory();
    if (backend) backend->apply(intent);
}

bool DisplayController::submit(const DisplayIntent& next) {
    if (callRecorder) {
        callRecorder("submit seq=" + std::to_string(next.sequence) + " origin=" + next.origin +
                     " enabled=" + std::to_string(int(next.enabled)) + " mode=" + std::to_string(next.width) +
                     "x" + std::to_string(next.height) + " hidpi=" + std::to_string(int(next.hidpi)) +
                     " mirror=" + std::to_string(int(next.mirror)) + " scale=" + std::to_string(next.scale));
    }
    if (next.sequence != 0 && next.sequence <= mHighestSequence) {
        return next.sequence == intent.sequence && next == intent;
    }
    if (next.sequence > mHighestSequence) mHighestSequence = next.sequence;
    intent = next;
    dispatch();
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
            if (backend && backend->isRunning()) {
                release("awaiting-orientation");
            } else {
                status.outcome = 1;
                status.outcomeReason = "awaiting-orientation";
            }
            break;
        case DemandClient:
        case DemandStandalone:
            dispatch();
            break;
    }
    return true;
}

void DisplayController::release(const std::string& reason) {
    if (callRecorder) callRecorder("release " + reason);
    if (backend) backend->stop();
    status.outcomeReason = reason;
}

}  // namespace Tavro
