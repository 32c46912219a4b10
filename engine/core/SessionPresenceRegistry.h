#pragma once
// Presence records of the sessions, keyed by the 64-bit session id, and the
// counters that hand out ids and revision numbers (both skip 0, so 0 always
// means "none"). Holds the records only; hold, resume and stream arming
// build on them.
//
// Threads: the engine's main thread only.

#include <cstdint>
#include <map>

namespace Tavro {

class Session;

class SessionPresenceRegistry {
public:
    struct Record {
        uint64_t sessionId = 0;
        uint64_t proposalGeneration = 1;
        uint64_t heldEpoch = 0;
        uint64_t streamEpoch = 1;
        uint64_t resumeSequence = 0;
        uint64_t revision = 0;
        uint64_t recoveryTokenHigh = 0;
        uint64_t recoveryTokenLow = 0;
        int32_t state = 1;          // 1 live .. 5 ended
        int32_t fallbackState = 1;
        int64_t holdDeadline = 0;   // steady ms; 0 none
        int64_t armDeadline = 0;
        int64_t heartbeatDeadline = 0;
        int64_t recoveryDeadline = 0;
        uint64_t heartbeatSequence = 0;
        bool leased = true;
        bool live = false;
        bool detached = false;
        bool hostEnded = false;
        int32_t screen = 1;
        int32_t screenFlags = 0;
    };

    // The summary of all records at one time (steady ms). A record takes
    // part when live and not ended (state 5); it is counted unless it is
    // detached with its recovery deadline still ahead. The latest held
    // record is the taking-part record in state 2 or 3 with the highest
    // revision.
    struct Aggregate {
        bool topologyOwned = false;
        bool streaming = false;
        bool background = false;
        bool resumeReachable = false;
        bool resumeAsleep = false;
        bool resumeCanWake = false;
        bool resumeLocked = false;
        uint64_t count = 0;
        uint64_t resumeTarget = 0;
        int64_t nextDeadline = 0;
    };
    Aggregate aggregate(int64_t nowMs) const;
    // Notes a resume request: true (storing sequence as resumeSequence) when
    // the record exists, sequence is not 0 and above the last one noted,
    // generation is the record's proposalGeneration and it is held (2, 3).
    bool noteResumeRequest(uint64_t sessionId, uint64_t generation, uint64_t sequence);
    // The next resume sequence after resumeCounter, skipping 0.
    uint64_t nextResumeSequence();

    // The next session id after lastSessionId, skipping 0.
    uint64_t nextSessionId();
    // The next revision number, skipping 0.
    uint64_t nextRevision();
    // 0 when the session has no id.
    uint64_t sessionIdOf(const Session* session) const;
    Record* find(uint64_t sessionId);
    void clear();

    std::map<uint64_t, Record> records;
    std::map<const Session*, uint64_t> sessionIds;
    uint64_t lastSessionId = 0;
    uint64_t lastRevision = 0;
    uint64_t resumeCounter = 0;
};

}  // namespace Tavro
