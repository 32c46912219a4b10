// The server's side of session presence: the handlers of the sessions'
// presence signals, reconciliation (deadlines, display demand, keep-awake,
// the tray, the deadline timer), stream arming and the tray's resume
// request. The registry decides each record's state; this file carries out
// what follows. Every Server member here runs on the main thread; sessions
// are reached only through tasks posted into their inbox, each with its own
// copy of what it carries.
#include "engine/core/DisplayIntents.h"
#include "engine/core/Server.h"
#include "engine/mac/MacProcessActivity.h"
#include "engine/protocol/RfbProtocol.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using namespace Presence;
using Record = SessionPresenceRegistry::Record;

// The first session (in arrival order) that maps to sessionId, or null.
Session* firstSessionOf(const SessionRegistry& sessions, const SessionPresenceRegistry& presence,
                        uint64_t sessionId) {
    if (sessionId == 0) return nullptr;
    for (Session* session : sessions.all) {
        if (presence.sessionIdOf(session) == sessionId) return session;
    }
    return nullptr;
}

void postSendState(Session* session, const State& state) {
    RfbProtocol* protocol = session ? session->protocol : nullptr;
    if (!protocol) return;
    protocol->post([protocol, state] { protocol->sendPresenceState(state); });
}

}  // namespace

Presence::Display Server::presenceDisplay() const {
    if (mDisplay.demand < DemandClient) return DisplayReleased;
    switch (mDisplay.status.outcome) {
        case 0:
        case KOutcomeApplying:
            return DisplayPending;
        case KOutcomeFailed:
            return DisplayFailed;
        default:
            return DisplayReady;  // stored, converged, blocked, superseded, any other
    }
}

void Server::postPresenceState(Session* session, bool force) {
    const uint64_t id = mPresence.sessionIdOf(session);
    const Record* record = mPresence.find(id);
    if (!record || !mSessions.contains(session)) return;
    // An arming session learns its state from the send-state task and
    // applies it only when its arm completes.
    if (!force && record->state == StateArming) return;
    const State state = mPresence.state(id, steadyNowMs(), presenceDisplay());
    if (RfbProtocol* protocol = session->protocol) {
        protocol->post([protocol, state] { protocol->applyPresenceState(state); });
    }
}

// ---- Handlers of the presence signals ---------------------------------------

void Server::onPresenceProposal(Session* session, quint64 generation, int request) {
    if (!mSessions.contains(session)) return;  // a late signal of a session that has gone
    const uint64_t id = mPresence.sessionIdOf(session);
    using Result = SessionPresenceRegistry::ProposalResult;
    const Result result = mPresence.propose(id, generation, request, steadyNowMs());
    if (result == Result::Ignored) return;
    if (result == Result::Ended) mReleaseDisplayNow = true;  // the display goes without grace
    reconcilePresence("client-proposal");
    if (result == Result::Refused || result == Result::Ended) {
        postPresenceState(session, false);
        return;
    }
    const Record* record = mPresence.find(id);
    if (record && record->state == StateArming) {
        // The client learns its new stream epoch; the session does not
        // stream until the arm completes.
        postSendState(session, mPresence.state(id, steadyNowMs(), presenceDisplay()));
        maybeRequestStreamArms();
    } else {
        postPresenceState(session, false);
    }
}

void Server::onPresenceHeartbeat(Session* session, quint64 sequence) {
    if (!mSessions.contains(session)) return;
    const uint64_t id = mPresence.sessionIdOf(session);
    if (id == 0 || !mPresence.heartbeat(id, sequence, steadyNowMs())) return;
    // A held tablet shows itself by its heartbeats.
    mTabletHands.insert(id);
    noteTabletPresence(session);
    if (RfbProtocol* protocol = session->protocol) {
        protocol->post([protocol, sequence] { protocol->sendHeartbeatAck(sequence); });
    }
    reconcilePresence("heartbeat");
}

void Server::onScreenReported(Session* session, int screen, int flags) {
    if (!mSessions.contains(session)) return;
    const uint64_t id = mPresence.sessionIdOf(session);
    if (id != 0 && mPresence.reportScreen(id, screen, flags)) reconcilePresence("screen-report");
}

void Server::onStreamPresented(Session* session, quint64 generation, quint64 streamEpoch) {
    if (!mSessions.contains(session)) return;
    const uint64_t id = mPresence.sessionIdOf(session);
    if (!mPresence.presentStream(id, generation, streamEpoch)) return;
    noteTabletPresence(session);
    reconcilePresence("first-pixels");
    postPresenceState(session, false);
}

void Server::onPresenceRecoveryClaim(Session* session, quint64 sessionId, quint64 tokenHigh, quint64 tokenLow,
                                     quint64 generation, int request) {
    if (!mSessions.contains(session) || !session->protocol) return;
    RfbProtocol* protocol = session->protocol;
    const uint64_t own = mPresence.sessionIdOf(session);
    // New tokens are drawn for every claim, refused or not.
    const uint64_t newHigh = SessionPresenceRegistry::drawToken();
    const uint64_t newLow = SessionPresenceRegistry::drawToken();
    const int64_t now = steadyNowMs();
    const SessionPresenceRegistry::Claim claim{sessionId, tokenHigh, tokenLow, generation, request};
    if (!mPresence.claimRecovery(claim, own, newHigh, newLow, now)) {
        const State missing = State::missing();
        protocol->post([protocol, sessionId, missing] {
            protocol->completePresenceRecovery(sessionId, false, 0, 0, missing, false);
        });
        return;
    }
    mPresence.rebind(session, sessionId);
    noteTabletPresence(session);
    // On trial to do just this: it keeps its place and is served from now on.
    const bool wasTrial = session->trial;
    if (wasTrial && sessionId == mTabletRecordId) placeTrialSession(session);
    // A trial that reclaimed another session waits for its trial's end to
    // be placed as any newcomer. A claim made during the setup places its
    // session at once only for a record the person touched: any other is
    // weighed when its handshake is done, as any newcomer's is.
    const bool placedByClaim = wasTrial || mTabletTouched.count(sessionId) != 0;
    const bool becameReady = !session->trial && placedByClaim && mSessions.markReady(session);
    if (becameReady && wasTrial) prepareForReadySession();
    const State state = mPresence.state(sessionId, now, presenceDisplay());
    const bool hold = uint8_t(request) == RequestHold;
    protocol->post([protocol, sessionId, newHigh, newLow, state, hold] {
        protocol->completePresenceRecovery(sessionId, true, newHigh, newLow, state, hold);
    });
    reconcilePresence("transport-recovered");
    if (!hold) maybeRequestStreamArms();
    if (becameReady) emit connected();
}

// ---- Stream arming ------------------------------------------------------------

void Server::maybeRequestStreamArms() {
    const DisplayStatus status = mDisplay.status;
    if (!status.settled || status.outcome == KOutcomeApplying) return;
    bool armFailed = false;
    for (const Record& copy : mPresence.recordCopies()) {
        if (copy.state != StateArming) continue;
        if (status.outcome == KOutcomeFailed) {
            if (mPresence.failArm(copy.sessionId, copy.proposalGeneration)) {
                postPresenceState(firstSessionOf(mSessions, mPresence, copy.sessionId), false);
                armFailed = true;
            }
            continue;
        }
        const auto pending = mStreamArms.find(copy.sessionId);
        if (pending != mStreamArms.end() && pending->second == copy.streamEpoch) continue;
        mStreamArms[copy.sessionId] = copy.streamEpoch;
        emit streamArmRequested(copy.sessionId, copy.streamEpoch);
    }
    if (armFailed) reconcilePresence("resume-display-failed");
}

void Server::completeStreamArm(quint64 sessionId, quint64 streamEpoch) {
    const auto pending = mStreamArms.find(sessionId);
    if (pending == mStreamArms.end() || pending->second != streamEpoch) return;
    const Record* record = mPresence.find(sessionId);
    if (!record || record->state != StateArming || record->streamEpoch != streamEpoch) return;
    mStreamArms.erase(pending);
    Session* session = firstSessionOf(mSessions, mPresence, sessionId);
    if (session) postPresenceState(session, true);
}

// ---- Resume requests ------------------------------------------------------------

bool Server::requestResumeVelmo(quint64 sessionId) {
    const uint64_t target = sessionId != 0 ? sessionId : mPresence.aggregate(steadyNowMs()).resumeTarget;
    const Record* record = mPresence.find(target);
    if (!record || !record->leased || (record->state != StateHeld && record->state != StateLeaseExpired))
        return false;
    const uint64_t generation = record->proposalGeneration;
    const uint64_t sequence = mPresence.nextResumeSequence();
    if (!mPresence.noteResumeRequest(target, generation, sequence)) return false;
    Session* session = firstSessionOf(mSessions, mPresence, target);
    RfbProtocol* protocol = session ? session->protocol : nullptr;
    if (!protocol) return false;
    protocol->post([protocol, generation, sequence] { protocol->sendResumeRequest(generation, sequence); });
    return true;
}

// ---- Reconciliation ---------------------------------------------------------------

void Server::reconcilePresence(const std::string& reason) {
    const int64_t now = steadyNowMs();

    // Deadlines that have come; ended records nobody maps to leave.
    const std::vector<uint64_t> changed = mPresence.expire(now);
    mPresence.eraseEndedUnmapped(changed);

    // The display demand follows the records.
    const SessionPresenceRegistry::Aggregate aggregate = mPresence.aggregate(now);
    const DisplayDemand demand = desiredDisplayDemand(now);
    // A demand that takes the display away (no client, or one still to say
    // its orientation) is met by stopping the helper: capture leaves the
    // display first, as it does for a request that asks the display away,
    // and with no client left it ends before the display goes. Else the
    // capture service follows a display on its way out (its last frames at
    // a stale size) and loses it under its feet.
    if (demand < DemandClient && mDisplay.demand >= DemandClient) {
        if (demand == DemandNone && mBus.hasCapture) mBus.set(nullptr);
        if (!mDisplay.virtualTarget.primary) {
            mDisplay.virtualTarget = CaptureTarget{};
            syncCaptureToDisplay();
        }
    }
    const bool demandChanged = mDisplay.setDemand(
        demand, (aggregate.background && aggregate.count > 0) ? "lease-expired" : "no-client");
    if (demandChanged) {
        displayTrace(mDisplay.intent, "presence",
                     "cause=" + (reason.empty() ? std::string("unknown") : reason) +
                         ",demand=" + std::to_string(int(demand)));
        syncCaptureToDisplay();
        if (demand == DemandNone && mBus.hasCapture) mBus.set(nullptr);
        emit displayStateChanged();
        const std::vector<Session*> ready = mSessions.ready;
        for (Session* session : ready)
            postPresenceState(session, false);
        maybeRequestStreamArms();
        completeDisplayBarriers();
    } else if (demand == DemandNone && mBus.hasCapture) {
        mBus.set(nullptr);
    }

    // Keep-awake while some client streams or arms.
    if (aggregate.streaming && GWatching == 0) {
        GWatching = MacProcessActivity::begin(KActivityStreaming, KActivityStreamingReason);
    } else if (!aggregate.streaming && GWatching != 0) {
        MacProcessActivity::end(GWatching);
        GWatching = 0;
    }

    emit presenceChanged(aggregate.streaming, aggregate.background, aggregate.resumeTarget,
                         aggregate.resumeReachable);

    for (const uint64_t id : changed) {
        if (!mPresence.find(id)) continue;
        if (Session* session = firstSessionOf(mSessions, mPresence, id)) postPresenceState(session, false);
    }

    for (auto it = mStreamArms.begin(); it != mStreamArms.end();) {
        const Record* record = mPresence.find(it->first);
        if (!record || record->state != StateArming || record->streamEpoch != it->second) {
            it = mStreamArms.erase(it);
        } else {
            ++it;
        }
    }
    maybeRequestStreamArms();

    // The timer wakes for the earliest deadline still pending (the records
    // may have moved on during the steps above), the release grace included.
    mPresenceDeadlineTimer.stop();
    int64_t next = 0;
    for (const int64_t candidate : {mPresence.aggregate(now).nextDeadline, mDisplayReleaseDeadlineMs}) {
        if (candidate > 0 && (next == 0 || candidate < next)) next = candidate;
    }
    if (next > 0) {
        const int64_t waitMs = std::clamp<int64_t>(next - now, 1, std::numeric_limits<int32_t>::max());
        mPresenceDeadlineTimer.start(int(waitMs));
    }
}

}  // namespace Tavro
