#pragma once
// The presence state of one session as the server hands it to the session
// and the session sends it to the client, the limits the presence offer
// announces, and the requests a client makes. Header-only: the session side
// (tavro_protocol) and the server side (tavro_core) both read it.
//
// Threads: plain values; copied across threads inside posted tasks.

#include <cstdint>

namespace Tavro::Presence {

// The display side as a presence state reports it.
enum Display : uint8_t {
    DisplayNone = 0,
    DisplayReady = 1,     // stored, converged, blocked or superseded
    DisplayReleased = 2,  // the engine does not want the display (demand below 2)
    DisplayPending = 3,   // idle or still applying
    DisplayFailed = 4,
};

// Record states (the state's `state` byte).
enum RecordState : uint8_t {
    StateStreaming = 1,
    StateHeld = 2,
    StateLeaseExpired = 3,  // held with its display lease run out
    StateArming = 4,
    StateEnded = 5,
};

// Client requests in proposals and recovery claims.
enum Request : uint8_t { RequestStream = 1, RequestHold = 2, RequestEnd = 3 };

// Bits of the state's flags.
constexpr uint16_t KFlagLeased = 1u << 0;         // heartbeat or claim heard in this epoch
constexpr uint16_t KFlagStreaming = 1u << 1;      // state is 1
constexpr uint16_t KFlagHostEnded = 1u << 2;      // ended by the computer (state 5 only)
constexpr uint16_t KFlagScreenReports = 1u << 5;  // set on the wire when screen reports are on

// Limits, in milliseconds, that the engine enforces and the offer announces.
constexpr int64_t KLeaseMs = 300000;            // display lease of a held session
constexpr int64_t KHeartbeatTimeoutMs = 45000;  // a held session without a heartbeat ends
constexpr int64_t KArmTimeoutMs = 20000;        // an arming stream must be presented by then
constexpr int64_t KRecoveryWindowMs = 15000;    // a dropped connection may be reclaimed
// Client timer hints of the offer; the engine does not read them.
constexpr uint32_t KHintAMs = 15000;
constexpr uint32_t KHintBMs = 8000;

// Wire sizes of the presence payloads.
constexpr int KStateBytes = 40;         // the record below
constexpr int KStatePayloadBytes = 48;  // record + 8 zero bytes
constexpr int KOfferBytes = 48;
constexpr int KHeartbeatAckBytes = 16;
constexpr int KResumeRequestBytes = 24;
constexpr int KRecoveryResultBytes = 16;

// The 40-byte presence state, in wire field order.
struct State {
    uint64_t sessionId = 0;
    uint64_t generation = 0;    // the client's generation the state answers
    uint64_t holdSequence = 0;  // the record's current hold number
    uint64_t streamEpoch = 0;
    uint32_t leaseRemainingMs = 0;
    uint8_t state = 0;    // RecordState; 0 never sent by the registry
    uint8_t display = 0;  // Display
    uint16_t flags = 0;

    bool operator==(const State&) const = default;

    // The state of a session without a record: ended, display released.
    static State missing() {
        State s;
        s.state = StateEnded;
        s.display = DisplayReleased;
        return s;
    }
};

}  // namespace Tavro::Presence
