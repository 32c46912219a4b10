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

void SessionPresenceRegistry::clear() {
    records.clear();
    sessionIds.clear();
}

}  // namespace Tavro
