/*
 * Moves session records between streaming, arming, held, lapsed and ended, and sums up what they
 * amount to at a given time. A record is created, marked live, then changed by proposals; a stream
 * request arms it until presentStream confirms it, or failArm or expire sends it to its fallback.
 * Deadlines are only stored here, so a caller has to run expire with the current time, and
 * nextDeadline from aggregate tells when. expire leaves ended records in the map; their ids go to
 * eraseEndedUnmapped afterwards. After a dropped connection, claimRecovery revives the old record
 * and rebind then points the claiming session at it.
 */
#include "engine/core/SessionPresenceRegistry.h"

#include <QRandomGenerator>

#include <algorithm>
#include <limits>

namespace Tavro {
namespace {

using namespace Presence;

// A lapsed lease still counts as held: the record goes on needing heartbeats and can be the resume
// target. What it loses is its lease deadline and its part in topologyOwned.
bool isHeld(int32_t state) {
    return state == StateHeld || state == StateLeaseExpired;
}

// Compares both token words without a branch on their contents, so the time
// a refused claim takes says nothing about how many bits matched.
[[gnu::noinline]] bool tokensEqual(uint64_t high, uint64_t low, uint64_t wantHigh, uint64_t wantLow) {
    // A differing bit in either word survives the OR, so the result is 0 only when both words
    // match. The volatile store makes the compiler produce the combined value instead of two
    // comparisons with an early exit.
    volatile uint64_t difference = (high ^ wantHigh) | (low ^ wantLow);
    return difference == 0;
}

// Clearing all four deadlines leaves expire nothing to act on, and clearing detached makes
// claimRecovery refuse the record. The revision and hostEnded are left to the callers.
void endRecord(SessionPresenceRegistry::Record& record) {
    record.state = StateEnded;
    record.fallbackState = StateEnded;
    record.detached = false;
    record.leased = false;
    record.holdDeadline = record.armDeadline = record.heartbeatDeadline = record.recoveryDeadline = 0;
}

// At the largest 64-bit value the increment wraps to 0 and 1 is returned, which keeps 0 free as
// the "none" value.
uint64_t advance(uint64_t value) {
    ++value;
    return value == 0 ? 1 : value;
}

}  // namespace

// ---- Counters --------------------------------------------------------------

uint64_t SessionPresenceRegistry::nextSessionId() {
    // The counter holds the last id handed out, so the first call gives 1.
    return lastSessionId = advance(lastSessionId);
}

uint64_t SessionPresenceRegistry::nextRevision() {
    return revisionCounter = advance(revisionCounter);
}

uint64_t SessionPresenceRegistry::nextHoldNumber() {
    return heldEpochCounter = advance(heldEpochCounter);
}

uint64_t SessionPresenceRegistry::nextResumeSequence() {
    return resumeCounter = advance(resumeCounter);
}

uint64_t SessionPresenceRegistry::drawToken() {
    uint64_t token = 0;
    // openRecoveryWindow takes a token word of 0 as no token, so a drawn 0 would leave the record
    // unrecoverable; it is drawn again.
    while (token == 0)
        token = QRandomGenerator::system()->generate64();
    return token;
}

// ---- Queries ---------------------------------------------------------------

uint64_t SessionPresenceRegistry::sessionIdOf(const Session* session) const {
    const auto it = sessionIds.find(session);
    return it == sessionIds.end() ? 0 : it->second;
}

// The pointer leads into the map and stays valid while other records come and go, but not once
// this record is erased.
SessionPresenceRegistry::Record* SessionPresenceRegistry::find(uint64_t sessionId) {
    if (sessionId == 0) return nullptr;
    const auto it = records.find(sessionId);
    return it == records.end() ? nullptr : &it->second;
}

const SessionPresenceRegistry::Record* SessionPresenceRegistry::find(uint64_t sessionId) const {
    if (sessionId == 0) return nullptr;
    const auto it = records.find(sessionId);
    return it == records.end() ? nullptr : &it->second;
}

bool SessionPresenceRegistry::isMapped(uint64_t sessionId) const {
    if (sessionId == 0) return false;
    // The map runs from session to id, so this is a linear search. rebind leaves other sessions'
    // entries alone, so two sessions can share an id; one match is enough.
    return std::any_of(sessionIds.begin(), sessionIds.end(),
                       [sessionId](const auto& entry) { return entry.second == sessionId; });
}

std::vector<SessionPresenceRegistry::Record> SessionPresenceRegistry::recordCopies() const {
    std::vector<Record> copies;
    copies.reserve(records.size());
    for (const auto& [id, record] : records)
        copies.push_back(record);
    return copies;  // the map keeps them by id
}

SessionPresenceRegistry::Aggregate SessionPresenceRegistry::aggregate(int64_t nowMs) const {
    Aggregate result;
    const Record* latestHeld = nullptr;
    const auto consider = [&result](int64_t deadline) {
        // A deadline of 0 means none and must not win as the smallest: 0, 900 and 400 give 400.
        if (deadline > 0 && (result.nextDeadline == 0 || deadline < result.nextDeadline))
            result.nextDeadline = deadline;
    };
    for (const auto& [id, record] : records) {
        if (!record.live || record.state == StateEnded) continue;
        // Deadlines are gathered before the detached check further down, so a record waiting in
        // its recovery window still gets its expiry scheduled.
        if (record.detached) consider(record.recoveryDeadline);
        if (isHeld(record.state)) consider(record.heartbeatDeadline);
        if (record.state == StateHeld) consider(record.holdDeadline);
        if (record.state == StateArming) consider(record.armDeadline);

        const bool streaming = record.state == StateStreaming || record.state == StateArming;
        if (streaming) result.streaming = true;
        if (isHeld(record.state)) {
            result.background = true;
            // Revisions come from one shared counter, so the highest one marks the held record
            // changed last. A detached record can win too; openRecoveryWindow cleared its leased
            // flag, so resumeReachable is then false.
            if (!latestHeld || record.revision > latestHeld->revision) latestHeld = &record;
        }
        // With a recovery deadline of 5000 the record is left out at 4999 and counted at 5000, the
        // moment expire would end it. Its streaming or background flag has been set by now either
        // way.
        if (record.detached && record.recoveryDeadline > nowMs) continue;
        ++result.count;
        if (streaming || (record.state == StateHeld && record.holdDeadline > nowMs))
            result.topologyOwned = true;
    }
    if (latestHeld) {
        result.resumeTarget = latestHeld->sessionId;
        result.resumeReachable = latestHeld->leased;
        result.resumeAsleep = latestHeld->screen == 2;
        result.resumeCanWake = (latestHeld->screenFlags & 1) != 0;
        result.resumeLocked = (latestHeld->screenFlags & 2) != 0;
    }
    return result;
}

Presence::State SessionPresenceRegistry::state(uint64_t sessionId, int64_t nowMs,
                                               Presence::Display display) const {
    const Record* record = find(sessionId);
    if (!record) return Presence::State::missing();
    Presence::State s;
    s.sessionId = record->sessionId;
    s.generation = record->proposalGeneration;
    s.holdSequence = record->heldEpoch;
    s.streamEpoch = record->streamEpoch;
    // A deadline of 61000 at time 60000 gives 1000 ms. An arming record that was held keeps its
    // lease deadline, so the remaining time is reported while it arms too. The clamp stops a
    // longer span from wrapping in 32 bits.
    if (record->holdDeadline > nowMs) {
        const int64_t remaining = record->holdDeadline - nowMs;
        s.leaseRemainingMs = uint32_t(std::min<int64_t>(remaining, std::numeric_limits<uint32_t>::max()));
    }
    s.state = uint8_t(record->state);
    s.display = uint8_t(display);
    if (record->leased) s.flags |= KFlagLeased;
    if (record->state == StateStreaming) s.flags |= KFlagStreaming;
    if (record->state == StateEnded && record->hostEnded) s.flags |= KFlagHostEnded;
    return s;
}

// ---- Session lifecycle -----------------------------------------------------

SessionPresenceRegistry::Record& SessionPresenceRegistry::create(uint64_t sessionId) {
    // The new record starts in the streaming state but not live, so aggregate passes over it and
    // propose refuses it until markLive has run.
    Record record;
    record.sessionId = sessionId;
    record.revision = nextRevision();
    return records[sessionId] = record;
}

bool SessionPresenceRegistry::markLive(uint64_t sessionId) {
    Record* record = find(sessionId);
    if (!record || record->live) return false;
    record->live = true;
    record->state = StateStreaming;
    record->fallbackState = StateStreaming;
    touch(*record);
    return true;
}

bool SessionPresenceRegistry::openRecoveryWindow(uint64_t sessionId, int64_t nowMs) {
    Record* record = find(sessionId);
    // The range test relies on streaming being the lowest and arming the highest of the states
    // that can be recovered; renumbering the states would change which records qualify.
    if (!record || !record->live || record->recoveryTokenHigh == 0 || record->recoveryTokenLow == 0 ||
        record->state < StateStreaming || record->state > StateArming) {
        return false;
    }
    record->detached = true;
    record->leased = false;
    // heartbeat refuses detached records, so a deadline left here would end a held record before
    // its recovery window was over.
    record->heartbeatDeadline = 0;
    record->recoveryDeadline = nowMs + KRecoveryWindowMs;
    // A lease ending at 90000 is cut to a window ending at 60000, while one ending at 40000 stays.
    // Only a held record is cut; an arming one keeps its lease deadline.
    if (record->state == StateHeld &&
        (record->holdDeadline == 0 || record->recoveryDeadline < record->holdDeadline)) {
        record->holdDeadline = record->recoveryDeadline;
    }
    touch(*record);
    return true;
}

// ---- Presence transitions --------------------------------------------------

SessionPresenceRegistry::ProposalResult SessionPresenceRegistry::propose(uint64_t sessionId,
                                                                         uint64_t generation, int request,
                                                                         int64_t nowMs) {
    // Only the low byte counts, so 256 + n is read as n.
    const uint8_t kind = uint8_t(request);
    if (kind != RequestStream && kind != RequestHold && kind != RequestEnd) return ProposalResult::Ignored;
    Record* record = find(sessionId);
    if (!record || generation == 0 || !record->live || generation < record->proposalGeneration) {
        return ProposalResult::Refused;
    }
    // A fresh record has generation 1. Once live, a stream request with generation 1 is a Repeat,
    // a hold with generation 1 is Refused, and 2 is the first number that changes the record.
    if (generation == record->proposalGeneration) {
        const bool streams = record->state == StateStreaming || record->state == StateArming;
        return (kind == RequestStream && streams) ? ProposalResult::Repeat : ProposalResult::Refused;
    }

    const int32_t before = record->state;
    record->proposalGeneration = generation;
    touch(*record);
    switch (kind) {
        case RequestStream:
            // Arming does not renew a lease: a lapsed record falls back to lapsed, and
            // holdDeadline keeps running untouched.
            record->fallbackState = before == StateLeaseExpired ? StateLeaseExpired : StateHeld;
            record->state = StateArming;
            record->armDeadline = nowMs + KArmTimeoutMs;
            // expire checks the heartbeat only in the held states, so this takes effect if the arm
            // fails and the record falls back; presentStream clears it.
            record->heartbeatDeadline = nowMs + KHeartbeatTimeoutMs;
            // presentStream must quote this epoch, so a late presentation of an earlier stream is
            // refused.
            record->streamEpoch = advance(record->streamEpoch);
            break;
        case RequestHold:
            record->fallbackState = before == StateLeaseExpired ? StateLeaseExpired : StateHeld;
            record->state = StateHeld;
            record->heldEpoch = nextHoldNumber();
            // A hold proposal grants a full new lease, even to a record whose lease had lapsed.
            record->holdDeadline = nowMs + KLeaseMs;
            record->armDeadline = 0;
            record->heartbeatDeadline = nowMs + KHeartbeatTimeoutMs;
            break;
        default:
            endRecord(*record);
            break;
    }
    // Ended is returned only for the step into the ended state. A newer end proposal for a record
    // already ended gives Accepted, so the display is not released twice.
    return (before != StateEnded && record->state == StateEnded) ? ProposalResult::Ended
                                                                 : ProposalResult::Accepted;
}

bool SessionPresenceRegistry::heartbeat(uint64_t sessionId, uint64_t sequence, int64_t nowMs) {
    Record* record = find(sessionId);
    if (!record || record->detached || sequence <= record->heartbeatSequence || !isHeld(record->state))
        return false;
    // Gaps in the sequence are fine: after 5, a 9 is taken and a later 7 refused. Neither the
    // lease nor the revision changes, so heartbeats cannot keep a lease running or alter which
    // record is the resume target.
    record->heartbeatSequence = sequence;
    record->heartbeatDeadline = nowMs + KHeartbeatTimeoutMs;
    record->leased = true;
    return true;
}

bool SessionPresenceRegistry::reportScreen(uint64_t sessionId, int screen, int flags) {
    Record* record = find(sessionId);
    const int32_t s = uint8_t(screen);
    const int32_t f = uint8_t(flags);
    if (!record || (s != 1 && s != 2) || (s == record->screen && f == record->screenFlags)) return false;
    // The revision stays as it is, so a screen report does not make this record the latest held
    // one.
    record->screen = s;
    record->screenFlags = f;
    return true;
}

bool SessionPresenceRegistry::presentStream(uint64_t sessionId, uint64_t generation, uint64_t streamEpoch) {
    Record* record = find(sessionId);
    if (!record || record->state != StateArming || generation != record->proposalGeneration ||
        streamEpoch != record->streamEpoch) {
        return false;
    }
    record->state = record->fallbackState = StateStreaming;
    // A presented stream uses up the hold, lease included. If a later arm fails there is no lease
    // to return to.
    record->heldEpoch = 0;
    record->holdDeadline = record->armDeadline = record->heartbeatDeadline = 0;
    touch(*record);
    return true;
}

bool SessionPresenceRegistry::claimRecovery(const Claim& claim, uint64_t ownId, uint64_t newTokenHigh,
                                            uint64_t newTokenLow, int64_t nowMs) {
    const uint8_t kind = uint8_t(claim.request);
    Record* record = find(claim.sessionId);
    if (!record) return false;
    // The tokens are compared whatever else decides the claim.
    const bool tokensMatch =
        tokensEqual(claim.tokenHigh, claim.tokenLow, record->recoveryTokenHigh, record->recoveryTokenLow);
    // The deadline test agrees with expire: with a deadline of 5000 a claim passes at 4999 and
    // fails at 5000, even if expire has not run yet. The generation must be above the stored one;
    // an equal one is refused.
    if ((kind != RequestStream && kind != RequestHold) || claim.sessionId == ownId || !record->detached ||
        nowMs >= record->recoveryDeadline || !tokensMatch || claim.generation <= record->proposalGeneration) {
        return false;
    }
    // Replacing the tokens means the pair just used cannot claim the record again after another
    // drop.
    record->recoveryTokenHigh = newTokenHigh;
    record->recoveryTokenLow = newTokenLow;
    record->proposalGeneration = claim.generation;
    record->detached = false;
    record->recoveryDeadline = 0;
    record->leased = true;
    record->heartbeatDeadline = nowMs + KHeartbeatTimeoutMs;
    record->streamEpoch = advance(record->streamEpoch);
    // This has to be worked out before the state is overwritten below. Only a record that was held
    // with lease time left stays held; one that dropped while streaming or arming counts as
    // lapsed.
    const int32_t lapse =
        (record->state == StateHeld && record->holdDeadline > nowMs) ? StateHeld : StateLeaseExpired;
    if (kind == RequestStream) {
        record->fallbackState = lapse;
        record->state = StateArming;
        record->armDeadline = nowMs + KArmTimeoutMs;
    } else {
        // Unlike a hold proposal, a hold claim grants no new lease and no new hold number; it
        // resumes what was left.
        record->state = record->fallbackState = lapse;
        record->armDeadline = 0;
    }
    touch(*record);
    return true;
}

bool SessionPresenceRegistry::failArm(uint64_t sessionId, uint64_t generation) {
    Record* record = find(sessionId);
    if (!record || record->state != StateArming || record->proposalGeneration != generation) return false;
    // No time is passed in, so the lease is only checked for being set; one already past is lapsed
    // by the next expire. A record armed straight from streaming has no lease and goes to lapsed
    // although its fallback says held.
    record->state =
        (record->fallbackState == StateHeld && record->holdDeadline > 0) ? StateHeld : StateLeaseExpired;
    record->armDeadline = 0;
    touch(*record);
    return true;
}

bool SessionPresenceRegistry::noteResumeRequest(uint64_t sessionId, uint64_t generation, uint64_t sequence) {
    Record* record = find(sessionId);
    if (!record || sequence == 0 || generation != record->proposalGeneration ||
        sequence <= record->resumeSequence || !isHeld(record->state)) {
        return false;
    }
    record->resumeSequence = sequence;
    return true;
}

void SessionPresenceRegistry::endAllByHost() {
    for (auto it = records.begin(); it != records.end();) {
        Record& record = it->second;
        if (record.state != StateEnded) {
            // A record at generation 7 moves to 8, so a client proposal already on its way with 7
            // or 8 is refused.
            record.proposalGeneration = advance(record.proposalGeneration);
            endRecord(record);
            record.hostEnded = true;
            touch(record);
            // A mapped record stays, so state can still report that the host ended it. erase
            // returns the next entry, and continue skips the increment that would pass over it.
            if (!isMapped(record.sessionId)) {
                it = records.erase(it);
                continue;
            }
        }
        ++it;
    }
}

std::vector<uint64_t> SessionPresenceRegistry::expire(int64_t nowMs) {
    std::vector<uint64_t> changed;
    for (auto& [id, record] : records) {
        const auto due = [nowMs](int64_t deadline) { return deadline > 0 && deadline <= nowMs; };
        // Each record takes at most one branch per call, and the endings come before the lapse.
        // With the lease due at 900 and the heartbeat at 1000, a call at 1000 ends the record.
        if (record.detached && due(record.recoveryDeadline)) {
            endRecord(record);
        } else if (isHeld(record.state) && due(record.heartbeatDeadline)) {
            record.state = record.fallbackState = StateEnded;
            record.leased = false;
            record.holdDeadline = record.armDeadline = record.heartbeatDeadline = 0;
        } else if (record.state == StateHeld && due(record.holdDeadline)) {
            record.state = record.fallbackState = StateLeaseExpired;
            record.holdDeadline = 0;
        } else if (record.state == StateArming && due(record.armDeadline)) {
            // The lease may have run out while the record armed. With the arm due at 8000, a lease
            // to 20000 gives held again and one to 7000 gives lapsed.
            record.state = (record.fallbackState == StateHeld && record.holdDeadline > nowMs)
                               ? StateHeld
                               : StateLeaseExpired;
            record.armDeadline = 0;
        } else {
            continue;
        }
        touch(record);
        changed.push_back(id);
    }
    return changed;
}

void SessionPresenceRegistry::eraseEndedUnmapped(const std::vector<uint64_t>& ids) {
    for (const uint64_t id : ids) {
        const Record* record = find(id);
        // The ids from expire include records that merely lapsed or fell back, so the state is
        // checked again here.
        if (record && record->state == StateEnded && !isMapped(id)) records.erase(id);
    }
}

void SessionPresenceRegistry::rebind(const Session* session, uint64_t sessionId) {
    const uint64_t own = sessionIdOf(session);
    // When the session already maps to sessionId, erasing would destroy the very record it is to
    // keep.
    if (own != 0 && own != sessionId) records.erase(own);
    sessionIds[session] = sessionId;
}

// The counters are not reset, so ids handed out later do not repeat earlier ones.
void SessionPresenceRegistry::clear() {
    records.clear();
    sessionIds.clear();
}

}  // namespace Tavro
