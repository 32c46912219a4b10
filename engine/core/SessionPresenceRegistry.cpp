#include "engine/core/SessionPresenceRegistry.h"

namespace Tavro {

uint64_t SessionPresenceRegistry::nextSessionId() {
    ++lastSessionId;
    if (lastSessionId == 0) lastSessionId = 1;
    return lastSessionId;
}

uint64_t SessionPresenceRegistry::nextRevision() {
    ++lastRevision;
    if (lastRevision == 0) lastRevision = 1;
    return lastRevision;
}

uint64_t SessionPresenceRegistry::sessionIdOf(const Session* session) const {
    const auto it = sessionIds.find(session);
    return it == sessionIds.end() ? 0 : it->second;
}

SessionPresenceRegistry::Record* SessionPresenceRegistry::find(uint64_t sessionId) {
    if (sessionId == 0) return nullptr;
    const auto it = records.find(sessionId);
    return it == records.end() ? nullptr : &it->second;
}

SessionPresenceRegistry::Aggregate SessionPresenceRegistry::aggregate(int64_t nowMs) const {
    Aggregate result;
    const Record* latestHeld = nullptr;
    for (const auto& [id, record] : records) {
        if (!record.live || record.state == 5) continue;
        for (const int64_t deadline :
             {record.holdDeadline, record.armDeadline, record.heartbeatDeadline, record.recoveryDeadline}) {
            if (deadline > 0 && (result.nextDeadline == 0 || deadline < result.nextDeadline)) result.nextDeadline = deadline;
        }
        const bool streaming = record.state == 1 || record.state == 4;
        const bool held = record.state == 2 || record.state == 3;
        if (streaming) result.streaming = true;
        if (held) {
            result.background = true;
            if (!latestHeld || record.revision > latestHeld->revision) latestHeld = &record;
        }
        if (record.detached && record.recoveryDeadline > nowMs) continue;
        ++result.count;
        if (streaming || (record.state == 2 && record.holdDeadline > nowMs)) result.topologyOwned = true;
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

bool SessionPresenceRegistry::noteResumeRequest(uint64_t sessionId, uint64_t generation, uint64_t sequence) {
    Record* record = find(sessionId);
    if (!record || sequence == 0 || generation != record->proposalGeneration || sequence <= record->resumeSequence ||
        (record->state != 2 && record->state != 3)) {
        return false;
    }
    record->resumeSequence = sequence;
    return true;
}

uint64_t SessionPresenceRegistry::nextResumeSequence() {
    ++resumeCounter;
    if (resumeCounter == 0) resumeCounter = 1;
    return resumeCounter;
}

void SessionPresenceRegistry::clear() {
    records.clear();
    sessionIds.clear();
}

}  // namespace Tavro
