// Display intents: orientation, demand, barriers and the trace lines that
// record every decision. The Server members here run on the Server's thread.
#include "engine/core/DisplayIntents.h"

#include "engine/base/EngineLog.h"
#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "shared/DisplayOutcome.h"
#include "shared/DisplayTraceLog.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

namespace Tavro {
namespace {

// Index into Presets::kLandscape of a mode in either orientation, or -1.
int presetIndex(int32_t width, int32_t height, bool hidpi) {
    const int32_t big = std::max(width, height);
    const int32_t small = std::min(width, height);
    for (int i = 0; i < 4; ++i) {
        const Presets::Mode& mode = Presets::kLandscape[i];
        if (mode.hidpi == hidpi && mode.width == big && mode.height == small) return i;
    }
    return -1;
}

// True when (width, height, hidpi) is a preset laid out in the wanted
// orientation: landscape as listed, portrait turned.
bool isPresetIn(int32_t width, int32_t height, bool hidpi, bool portrait) {
    if ((height > width) != portrait) return false;
    return presetIndex(width, height, hidpi) >= 0;
}

std::string flagText(bool value) {
    return value ? "1" : "0";
}

}  // namespace

void orientDisplayIntent(DisplayIntent& intent, bool portrait) {
    if (!intent.enabled) return;
    const bool isPortrait = intent.height > intent.width;
    if (isPortrait != portrait) {
        const int index = presetIndex(intent.width, intent.height, intent.hidpi);
        if (index < 0) {
            std::swap(intent.width, intent.height);
        } else if (!portrait) {
            const Presets::Mode& mode = Presets::kLandscape[index];
            intent.width = mode.width;
            intent.height = mode.height;
            intent.hidpi = mode.hidpi;
        } else {
            // Portrait registers only the two largest modes: every HiDPI
            // preset becomes 947 x 1267.
            const Presets::Mode& mode = Presets::kLandscape[index == 0 ? 0 : 1];
            intent.width = mode.height;
            intent.height = mode.width;
            intent.hidpi = mode.hidpi;
        }
    }
    if (isPresetIn(intent.width, intent.height, intent.hidpi, portrait))
        intent.scale = intent.hidpi ? 200 : 100;
}

const char* displayOutcomeName(int32_t outcome) {
    return outcomeName(outcome);
}

std::string displayTraceLine(uint64_t wallMs, const DisplayIntent& intent, const std::string& event,
                             const std::string& detail) {
    std::string line;
    line.reserve(64 + event.size() + intent.origin.size() + detail.size());
    line += "DISPLAY_TRACE:";
    line += std::to_string(wallMs);
    line += '|';
    line += std::to_string(intent.sequence);
    line += "|server|";
    line += event;
    line += "|origin=";
    line += intent.origin.empty() ? std::string("unknown") : intent.origin;
    line += ',';
    line += detail;
    return line;
}

void displayTrace(const DisplayIntent& intent, const std::string& event, const std::string& detail) {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t wallMs = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
    DisplayTraceLog::write(displayTraceLine(wallMs, intent, event, detail));
}

void registerDisplayTraceExitFlush() {
    static std::once_flag once;
    std::call_once(once,
                   [] { addExitFlusher([] { DisplayTraceLog::drain(DisplayTraceLog::KExitDrainMs); }); });
}

// ---- Server ---------------------------------------------------------------

void Server::setSteadyClock(std::function<int64_t()> nowMs) {
    mSteadyClock = std::move(nowMs);
}

int64_t Server::steadyNowMs() const {
    return mSteadyClock ? mSteadyClock() : VyFlight::monotonicMs();
}

void Server::applyDisplayIntent(const DisplayIntent& intent) {
    DisplayIntent copy = intent;
    if (copy.origin == "orientation") {
        mOrientationFromIntent = true;
        mClientPortrait = copy.height > copy.width;
    } else if (mOrientationKnown && !mOrientationFromIntent && !mSessions.all.empty()) {
        orientDisplayIntent(copy, mClientPortrait);
    }
    displayTrace(copy, "desired",
                 "enabled=" + flagText(copy.enabled) + ",mode=" + std::to_string(copy.width) + "x" +
                     std::to_string(copy.height) + ",hidpi=" + flagText(copy.hidpi) +
                     ",mirror=" + flagText(copy.mirror));

    // A display asked away is no longer captured before the back end takes
    // it down: capture leaves it first, so no frame of it on its way out (its
    // mirror detached, its own empty desktop) reaches a client.
    if (!copy.enabled && !mDisplay.virtualTarget.primary) {
        mDisplay.virtualTarget = CaptureTarget{};
        syncCaptureToDisplay();
    }

    // A higher demand is raised after the new intent is stored, a lower one
    // lowered before it, so the back end never runs an outdated intent.
    const DisplayDemand demand = desiredDisplayDemand(steadyNowMs());
    if (demand >= DemandClient) {
        mDisplay.submit(copy);
        if (mDisplay.demand != demand) mDisplay.setDemand(demand, "no-client");
    } else {
        if (mDisplay.demand != demand) mDisplay.setDemand(demand, "no-client");
        mDisplay.submit(copy);
    }

    syncCaptureToDisplay();
    if (mDisplay.demand == DemandNone && mBus.hasCapture) mBus.set(nullptr);

    const DisplayStatus status = mDisplay.status;
    displayTrace(copy, displayOutcomeName(status.outcome),
                 "enabled=" + flagText(status.enabled) + ",mode=" + std::to_string(status.width) + "x" +
                     std::to_string(status.height) + ",mirror=" + flagText(status.mirror) + ",reason=" +
                     (status.outcomeReason.empty() ? std::string("none") : status.outcomeReason));
    emit displayStateChanged();
    for (Session* session : mSessions.ready)
        postPresenceState(session, false);
    maybeRequestStreamArms();
}

DisplayDemand Server::desiredDisplayDemand(int64_t nowMs) {
    const auto clearGrace = [this] {
        mDisplayReleaseDeadlineMs = 0;
        mReleaseDisplayNow = false;
    };
    const SessionPresenceRegistry::Aggregate aggregate = mPresence.aggregate(nowMs);
    if (GDisplayStandalone) {
        clearGrace();
        return DemandStandalone;
    }
    if (aggregate.topologyOwned) {
        clearGrace();
        return DemandClient;
    }
    if (aggregate.count == 0) {
        if (mOrientationKnown) {
            if (hasUnendedSession()) {
                clearGrace();
                return DemandClient;
            }
        } else if (hasUnendedSession() && !(mDisplay.backend && mDisplay.backend->isRunning())) {
            clearGrace();
            return DemandAwaitingOrientation;
        }
    }
    // The grace: a display the clients wanted stays for a while after they
    // are gone, unless they ended their presence on purpose.
    if (mDisplay.demand == DemandClient && mDisplayReleaseDeadlineMs == 0 && !mReleaseDisplayNow) {
        mDisplayReleaseDeadlineMs = nowMs + KDisplayReleaseGraceMs;
        return DemandClient;
    }
    if (mDisplayReleaseDeadlineMs > nowMs) return DemandClient;
    mDisplayReleaseDeadlineMs = 0;
    return DemandNone;
}

void Server::addDisplayBarrier(std::function<void()> done) {
    mDisplayBarriers.push_back(std::move(done));
}

void Server::completeDisplayBarriers() {
    const DisplayStatus status = mDisplay.status;
    if (!status.settled || status.outcome == KOutcomeApplying) return;
    std::vector<std::function<void()>> ready;
    ready.swap(mDisplayBarriers);
    for (std::function<void()>& done : ready) {
        if (done) done();
    }
}

}  // namespace Tavro
