#pragma once
// Who gets a session when a link arrives, and who gives way for it: the
// server's admission policy, apart from the sessions themselves. The server
// describes every session it holds as a Place and asks decide() about the
// newcomer; it then ends the sessions named and admits, or refuses.
//
// Anyone who reaches the port may connect and no client proves who it is,
// so the policy rests on what cannot be claimed by saying so: the network a
// connection comes from (a host's places are capped, and a host with more
// places than the newcomer's gives one up first), what the client has shown
// of itself (input that changed something, updates it took in), and, for
// the tablet, the presence record it holds or reclaims with its tokens.
//
// Thread: pure functions; the server calls them on its main thread.

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace Tavro::Admission {

// The bounds; the server's constants, or a test's shorter times.
struct Limits {
    int sessions = 32;               // network sessions at once (USB links apart)
    int handshakes = 8;              // of those, still in their handshake or setup
    int sessionsPerHost = 4;         // network sessions from one host
    int handshakesPerHost = 4;       // of those, still in their handshake or setup
    int usbSessions = 2;             // USB accessory links, outside the network's count
    int64_t silentMs = 10000;        // a session without work for this long may give way
    int64_t handshakeIdleMs = 3000;  // an unfinished handshake idle this long may give way
};

// One session the server holds.
struct Place {
    const void* session = nullptr;  // the server's session, only compared
    std::string host;               // hostKey() of its peer; empty for USB
    bool usb = false;               // a USB accessory link
    bool ending = false;            // asked to stop: it holds no place any more
    bool unfinished = false;        // handshake or setup not done, or on trial
    bool trial = false;             // admitted beyond the limit to claim the tablet's session
    bool tablet = false;            // holds the tablet's live presence record: never gives way
    int64_t silentMs = 0;           // since its client last showed work (since it came, until then)
    int64_t handshakeIdleMs = 0;    // unfinished: since its last handshake step
};

struct Ending {
    const void* session = nullptr;
    std::string why;  // for the log: which session and why it gives way
};

struct Decision {
    enum class Kind { Admit, Trial, Refuse };
    Kind kind = Kind::Refuse;
    std::vector<Ending> endings;  // to end before admitting (none on a refusal)
    std::string refusal;          // why the newcomer is refused
};

// The host a peer address stands for: an IPv4 address (also one written as
// IPv4-mapped IPv6) as itself, an IPv6 address by its /64 network, which one
// machine commonly holds whole. Empty for an empty or unreadable address.
std::string hostKey(const QString& peerAddress);

// The newcomer from host (or over USB) against the places held.
// recoveryPending: the tablet's presence record waits for its connection to
// come back, so a newcomer that finds no place may still be the tablet and
// is let in on trial (Kind::Trial) to make its recovery claim.
Decision decide(const std::vector<Place>& places, const std::string& host, bool usb, bool recoveryPending,
                const Limits& limits);

// The session to end so that a client that just reclaimed the tablet's
// presence record (from host, on trial) has a place: one of the busiest
// host's, else the one silent longest, however short; null when no place
// needs to be made or none can be.
Ending roomForTablet(const std::vector<Place>& places, const std::string& host, const Limits& limits);

}  // namespace Tavro::Admission
