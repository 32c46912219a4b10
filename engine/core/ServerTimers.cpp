// The server's update and check-restart ticks: the display status the
// display back end reports, judged against the intent being applied; the
// capture target that follows the virtual display; the capture back end's
// size changes, restart requests and a stop by the system; and the rebuild
// of a missing capture back end, which (like every making of a capture back
// end) runs off the main thread and ends on it. All on the main thread.
#include "engine/base/EngineLog.h"
#include "engine/base/Global.h"
#include "engine/core/CaptureTargetText.h"
#include "engine/core/DisplayIntents.h"
#include "engine/core/Server.h"
#include "engine/input/Input.h"
#include "engine/input/InputHub.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/protocol/RfbProtocol.h"

#include <mutex>
#include <string>
#include <utility>

namespace Tavro {
namespace {

constexpr const char* KTag = "[Server] ";

// A restart requested by the back end tries this often, this far apart (ms).
constexpr int KRestartAttempts = 20;
constexpr int KRestartRetryMs = 250;

std::string flag(bool value) {
    return value ? "1" : "0";
}

std::string reasonText(const DisplayStatus& status) {
    return status.outcomeReason.empty() ? std::string("none") : status.outcomeReason;
}

}  // namespace

void Server::setPauseFunction(std::function<void(int ms)> pause) {
    mCaptureStart.setPause(std::move(pause));
}

void Server::onUpdate() {
    if (mDisplay.backend) watchDisplayStatus();
    watchCapture();
    reportHeldLogLines();
    endOverdueTrials();
    followTabletRole();
    passTabletRoleToInput();
}

void Server::passTabletRoleToInput() {
    if (!mInputHub) return;
    const Input* holder = nullptr;
    for (const Session* session : mSessions.all) {
        const RfbProtocol* protocol = session->protocol;
        if (protocol && protocol->input && holdsTabletPresence(session)) holder = protocol->input.get();
    }
    mInputHub->setTabletSession(holder);
}

void Server::watchDisplayStatus() {
    const DisplayStatus before = mDisplay.status;
    mDisplay.refresh();
    const DisplayStatus& status = mDisplay.status;
    const DisplayIntent& intent = mDisplay.intent;

    if (status == before) return;
    const char* event = displayOutcomeName(status.outcome);
    const std::string reason = reasonText(status);
    displayTrace(intent, event,
                 "enabled=" + flag(status.enabled) + ",mode=" + std::to_string(status.width) + "x" +
                     std::to_string(status.height) + ",hidpi=" + flag(status.hidpi) +
                     ",mirror=" + flag(status.mirror) + ",virtual=" + std::to_string(status.virtualId) +
                     ",target=" + std::to_string(status.targetId) +
                     ",generation=" + std::to_string(status.generation) +
                     ",signature=" + std::to_string(status.topologySignature) + ",physical=" +
                     std::to_string(status.physicalCount) + ",active=" + std::to_string(status.activeCount) +
                     ",epoch=" + std::to_string(status.epoch) + ",reason=" + reason);
    logOut(std::string(KTag) + "display state changed underneath us: enabled=" + flag(status.enabled) +
           " mirror=" + flag(status.mirror) + " virtual=" + std::to_string(status.virtualId) +
           " target=" + std::to_string(status.targetId) + " outcome=" + event + " reason=" + reason);
    syncCaptureToDisplay();
    emit displayStateChanged();
    maybeRequestStreamArms();
    completeDisplayBarriers();
}

void Server::watchCapture() {
    if (mBus.switching.load() > 0) return;
    std::unique_lock<std::mutex> lock(mBus.captureMutex, std::try_to_lock);
    if (!lock.owns_lock() || !mBus.capture) return;
    SysCapture& capture = *mBus.capture;
    bool changed = false;
    Size size;
    if (GCaptureResizeW.load() > 0 && GCaptureResizeH.load() > 0) {
        // The capture is scaled to a fixed size: the screen's own size is
        // not followed.
        capture.resolutionChanged = false;
    } else {
        changed = capture.resolutionChanged;
        capture.resolutionChanged = false;
        if (!changed) changed = capture.hasResolutionChangeSys();
        if (changed) size = capture.getResolution();
    }
    const bool stopped = capture.sharingStopped.exchange(false);
    lock.unlock();

    if (stopped) {
        logOut(std::string(KTag) + "sharing was stopped from the system's controls; disconnecting");
        disconnectClients();
        return;
    }
    if (changed) sendResolution(size.width, size.height);
}

void Server::onCheckRestart() {
    // A back end being made is awaited, not made a second time.
    if (mCaptureStart.running()) return;
    Size before;
    int attempts = 1;
    if (mBus.hasCapture) {
        if (mBus.switching.load() > 0) return;
        {
            std::unique_lock<std::mutex> lock(mBus.captureMutex, std::try_to_lock);
            if (!lock.owns_lock() || !mBus.capture || !mBus.capture->rebuildRequested) return;
            before = mBus.capture->getResolution();
            mBus.capture->rebuildRequested = false;
        }
        logOut("");
        logOut("restarting capture plugin");
        mBus.set(nullptr);
        attempts = KRestartAttempts;
    } else {
        if (mSessions.all.empty()) return;
        logOut("");
        logOut("capture plugin is missing - trying to build one");
    }
    logOut("creating capture plugin");
    startCapture(CaptureStartKind::Rebuild, CaptureStart::Plan{0, attempts, KRestartRetryMs}, before);
}

void Server::startCapture(CaptureStartKind kind, const CaptureStart::Plan& plan, Size before) {
    if (mCaptureStart.running()) return;
    const CaptureTarget target = GCaptureTarget.load();
    mCaptureStarting.store(true);
    const bool begun =
        mCaptureStart.begin(plan, [this, kind, before, target](std::unique_ptr<SysCapture> made) {
            captureStarted(kind, before, target, std::move(made));
        });
    if (!begun) captureStarted(kind, before, target, nullptr);
}

bool Server::askedCaptureSize(int32_t* width, int32_t* height, std::string* source) const {
    const Size size = Tavro::askedCaptureSize(source);
    *width = size.width;
    *height = size.height;
    return true;
}

void Server::captureStarted(CaptureStartKind kind, Size before, const CaptureTarget& target,
                            std::unique_ptr<SysCapture> made) {
    // Cleared once the bus holds what the start made, so that a session
    // that sees no start under way finds the back end there.
    const auto handOver = [this](std::unique_ptr<SysCapture> capture) {
        if (capture) mBus.set(std::move(capture));
        mCaptureStarting.store(false);
    };
    if (!made) {
        handOver(nullptr);
        switch (kind) {
            case CaptureStartKind::FirstClient:
                logErr("cannot init capture");
                break;
            case CaptureStartKind::Rebuild:
                logErr("cannot create capture plugin - will try again");
                break;
            case CaptureStartKind::DisplaySwitch:
                logErr("failed to restart capture - will retry on the next tick");
                break;
        }
        return;
    }
    const Size after = made->getResolution();
    handOver(std::move(made));
    // A back end that has no frame yet (no display is online) knows no size:
    // the sessions keep theirs, and its first frame reports the real one.
    const bool resized =
        after.width > 0 && after.height > 0 && (after.width != before.width || after.height != before.height);
    switch (kind) {
        case CaptureStartKind::FirstClient:
            break;
        case CaptureStartKind::Rebuild:
            logOut("restarted!");
            if (resized)
                logOut("resolution changed during restart: " + std::to_string(before.width) + "x" +
                       std::to_string(before.height) + " -> " + std::to_string(after.width) + "x" +
                       std::to_string(after.height));
            break;
        case CaptureStartKind::DisplaySwitch:
            logOut("capture restarted for " + describe(GCaptureTarget.load()));
            break;
    }
    // Sessions that came while the back end was being made announced the
    // size they found then.
    if (resized) sendResolution(after.width, after.height);
    if (kind == CaptureStartKind::Rebuild) logOut("");
    // The capture target changed meanwhile: the back end may follow the
    // display that is no longer wanted.
    if (!sameCaptureTarget(target, GCaptureTarget.load())) restartCapture();
}

void Server::syncCaptureToDisplay() {
    const CaptureTarget desired = mDisplay.virtualTarget;
    const CaptureTarget current = GCaptureTarget.load();
    if (sameCaptureTarget(desired, current)) return;
    logOut(std::string(KTag) + "capture switch: " + describe(current) + " -> " + describe(desired));
    GCaptureTarget.store(desired);
    restartCapture();
}

}  // namespace Tavro
