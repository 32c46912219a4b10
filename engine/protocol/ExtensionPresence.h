#pragma once
// The presence payloads a client sends in the extension envelope: a proposal
// (kind KPresenceProposal), a recovery claim (KRecoveryClaim) and a screen
// report (KScreenReport). Each read() checks every rule of its record and
// writes out only on success. Heartbeats (KPresenceHeartbeat) and
// stream-presented messages (KStreamPresented) are plain words and are
// checked where they are handled. Plain values; no thread rules.
#include <cstddef>
#include <cstdint>

namespace Tavro::Presence {

// The client's presence proposal (envelope kind KPresenceProposal).
struct Proposal {
    static constexpr size_t KBytes = 24;
    uint64_t sessionId = 0;   // not 0
    uint64_t generation = 0;  // not 0
    uint8_t request = 0;      // 1 stream, 2 hold, 3 end
    static bool read(const uint8_t* data, size_t length, Proposal& out);
};

// The client's claim on the session of an earlier connection (envelope kind
// KRecoveryClaim).
struct RecoveryClaim {
    static constexpr size_t KBytes = 40;
    uint64_t sessionId = 0;  // the four words are not 0
    uint64_t tokenHigh = 0;
    uint64_t tokenLow = 0;
    uint64_t generation = 0;
    uint8_t request = 0;  // 1 stream, 2 hold
    static bool read(const uint8_t* data, size_t length, RecoveryClaim& out);
};

// The client's screen report (envelope kind KScreenReport).
struct ScreenReport {
    static constexpr size_t KBytes = 24;
    uint64_t sessionId = 0;  // not 0
    uint64_t sequence = 0;   // not 0
    uint8_t screen = 0;      // 1 or 2
    uint8_t flags = 0;       // 0..3
    static bool read(const uint8_t* data, size_t length, ScreenReport& out);
};

}  // namespace Tavro::Presence
