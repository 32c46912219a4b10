#pragma once
// Presence records of the sessions, keyed by the 64-bit session id, with the
// counters that hand out ids, hold numbers, revisions and resume sequences
// (each skips 0, so 0 always means "none"), and every transition a record
// makes: proposals, heartbeats, screen reports, presented streams, recovery
// claims, failed arms and the expiry of deadlines. The registry decides
// states only; the server carries out what follows (posting states to the
// sessions, the display demand, the tray).
//
// Times are steady-clock milliseconds in signed 64-bit integers, 0 = none.
//
// Threads: the engine's main thread only; nothing here takes a lock.

#include "engine/base/PresenceState.h"

#include <cstdint>
#include <map>
#include <vector>

namespace Tavro {

class Session;

class SessionPresenceRegistry {
public:
    struct Record {
        uint64_t sessionId = 0;
        uint64_t proposalGeneration = 1;  // a proposal below it is stale
        uint64_t heldEpoch = 0;           // current hold number; 0 once a stream was presented
        uint64_t streamEpoch = 1;         // epoch the client is to present
        uint64_t resumeSequence = 0;      // last resume request noted
        uint64_t revision = 0;            // revision counter at the last change
        uint64_t recoveryTokenHigh = 0;
        uint64_t recoveryTokenLow = 0;
        int32_t state = 1;               // Presence::RecordState
        int32_t fallbackState = 1;       // where an arming stream falls back to (2, 3)
        int64_t holdDeadline = 0;        // end of the display lease
        int64_t armDeadline = 0;         // an arming stream must be presented by then
        int64_t heartbeatDeadline = 0;   // a held record ends without a heartbeat by then
        int64_t recoveryDeadline = 0;    // end of the recovery window
        uint64_t heartbeatSequence = 0;  // last accepted heartbeat
        bool leased = true;              // the client is reachable on a live connection
        bool live = false;               // the session became ready
        bool detached = false;           // the connection dropped; recovery window open
        bool hostEnded = false;          // the host ended the record
        int32_t screen = 1;              // 1 awake, 2 asleep
        int32_t screenFlags = 0;         // bit 0 can wake, bit 1 locked

        bool operator==(const Record&) const = default;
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
        // The earliest deadline a taking-part record can still act on in its
        // current state (recovery while detached, heartbeat while held, the
        // lease in state 2, the arm in state 4); 0 when none. A lease that
        // lapsed while the record armed or after it fell back to 3 acts on
        // nothing and is left out, so it never keeps the timer firing.
        int64_t nextDeadline = 0;
    };

    // What a proposal did, for the server's answer.
    enum class ProposalResult {
        Ignored,   // bad request byte: nothing at all happens
        Refused,   // no record, generation 0, not live or stale: the current state is posted
        Repeat,    // the same stream request while streaming or arming: record unchanged
        Accepted,  // a newer proposal changed the record (not to ended)
        Ended,     // a newer end proposal took the record to 5: release the display now
    };

    // A recovery claim as the session passed it on.
    struct Claim {
        uint64_t sessionId = 0;
        uint64_t tokenHigh = 0;
        uint64_t tokenLow = 0;
        uint64_t generation = 0;
        int request = 0;  // only the low byte is read
    };

    // ---- Queries -------------------------------------------------------
    Aggregate aggregate(int64_t nowMs) const;
    // The state posted to the session of sessionId: a missing record gives
    // Presence::State::missing().
    Presence::State state(uint64_t sessionId, int64_t nowMs, Presence::Display display) const;
    // Copies of every record, by sessionId ascending.
    std::vector<Record> recordCopies() const;
    // 0 when the session has no id.
    uint64_t sessionIdOf(const Session* session) const;
    Record* find(uint64_t sessionId);
    const Record* find(uint64_t sessionId) const;
    // Whether some session maps to sessionId.
    bool isMapped(uint64_t sessionId) const;

    // ---- Counters ------------------------------------------------------
    uint64_t nextSessionId();
    uint64_t nextRevision();
    uint64_t nextHoldNumber();
    uint64_t nextResumeSequence();
    // A recovery token from the system's secure random source, never 0.
    static uint64_t drawToken();

    // ---- Session lifecycle -------------------------------------------
    // A fresh record for sessionId (replacing none): state 1, the next
    // revision, tokens 0, leased, not live.
    Record& create(uint64_t sessionId);
    // The session became ready: live, state 1 and the next revision when it
    // was not live yet. False when there is no record or it was live.
    bool markLive(uint64_t sessionId);
    // The connection of a ready session dropped: when the record is live,
    // holds two tokens and is in state 1..4, opens the recovery window
    // (detached, not leased, no heartbeat deadline, a running lease cut to
    // the window) and returns true. Otherwise false, and nothing changes.
    bool openRecoveryWindow(uint64_t sessionId, int64_t nowMs);

    // ---- Presence transitions (each returns whether it was accepted) --
    ProposalResult propose(uint64_t sessionId, uint64_t generation, int request, int64_t nowMs);
    // A heartbeat of a held record that is not detached, newer than the last.
    bool heartbeat(uint64_t sessionId, uint64_t sequence, int64_t nowMs);
    // Stores a screen report when it is valid and differs from the stored one.
    bool reportScreen(uint64_t sessionId, int screen, int flags);
    // The client presented the arming stream of its generation and epoch.
    bool presentStream(uint64_t sessionId, uint64_t generation, uint64_t streamEpoch);
    // Checks a claim against the claimed record (the tokens in constant
    // time) and, when accepted, gives the record the new tokens and arms or
    // holds it. ownId is the claiming connection's own id (0 when none).
    bool claimRecovery(const Claim& claim, uint64_t ownId, uint64_t newTokenHigh, uint64_t newTokenLow,
                       int64_t nowMs);
    // The display failed while the record armed for generation: back to its
    // fallback. False when it no longer arms for that generation.
    bool failArm(uint64_t sessionId, uint64_t generation);
    // Notes a resume request: true (storing sequence as resumeSequence) when
    // the record exists, sequence is not 0 and above the last one noted,
    // generation is the record's proposalGeneration and it is held (2, 3).
    bool noteResumeRequest(uint64_t sessionId, uint64_t generation, uint64_t sequence);
    // Ends every record that is not ended yet on the host's behalf (advancing
    // its generation); records no session maps to are erased.
    void endAllByHost();
    // Step one of reconciliation: ends, lapses and falls back every record
    // whose deadline has come; returns the ids changed, ascending.
    std::vector<uint64_t> expire(int64_t nowMs);
    // Erases the listed records that are ended and mapped by no session.
    void eraseEndedUnmapped(const std::vector<uint64_t>& ids);
    // Maps session to sessionId, erasing the record the session had before
    // (an accepted recovery takes over the claimed record).
    void rebind(const Session* session, uint64_t sessionId);

    void clear();

    std::map<uint64_t, Record> records;             // by sessionId
    std::map<const Session*, uint64_t> sessionIds;  // session -> its sessionId
    uint64_t lastSessionId = 0;
    uint64_t heldEpochCounter = 0;
    uint64_t revisionCounter = 0;
    uint64_t resumeCounter = 0;

private:
    void touch(Record& record) { record.revision = nextRevision(); }
};

}  // namespace Tavro
