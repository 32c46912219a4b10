#pragma once
// Who gets a place when a link arrives, and who gives way for it: the
// server's admission, apart from the sessions themselves. The server
// describes every connection it holds as a Place and asks admit() about a
// newcomer when it arrives and place() when its handshake is done; it then
// ends the connections named and goes on, or refuses.
//
// Anyone who reaches the port may connect and no client proves who it is,
// so the rules rest on what cannot be claimed by saying so: the host a
// connection comes from, how far its handshake got, what its client has
// shown of itself (input that changed something, updates it took in), and,
// for the tablet, the presence record it holds or reclaims with its tokens.
//
// The places, one table:
//
//   place       | how many        | per host       | when they are full
//   ------------+-----------------+----------------+---------------------------
//   handshake   | 32              | 4, handshakes  | the newcomer takes the place of
//   (accept to  |                 | and sessions   | a handshake of the host holding
//   the first   |                 | together       | the most (its own when it holds
//   update      |                 |                | the most): first one whose
//   request, or |                 |                | client sent nothing, then the
//   a trial)    |                 |                | oldest; while the tablet's
//               |                 |                | session waits, one that waits
//               |                 |                | for the server too, if need be
//   session     | 32              | (the same 4)   | taken when the handshake is done:
//               |                 |                | a host holding 2 more than the
//               |                 |                | newcomer's gives up its session
//               |                 |                | silent longest; else a session
//               |                 |                | without work for 10 s gives way
//               |                 |                | (of the newcomer's host or one
//               |                 |                | holding more); else the newcomer
//               |                 |                | is refused, or, while the tablet's
//               |                 |                | session waits, put on trial; a trial
//               |                 |                | that reclaims it takes the place of
//               |                 |                | a session without work for 10 s
//               |                 |                | (or ever) that the person had not
//               |                 |                | touched before the tablet's link
//               |                 |                | was lost, else of one that
//               |                 |                | connected after the loss, whatever
//               |                 |                | its work or input since, else is
//               |                 |                | weighed as any newcomer
//   USB         | 2               | -              | refused
//
// A host at its 4 places gives up its own oldest handshake for a new one and
// is refused once all 4 are sessions: a session is never ended for the cap,
// nor to make room while there is room. The session the tablet's role
// protects never gives way (the server says which: its holder has shown the
// tablet's hand). Handshakes that wait for the server (display, first frame,
// its placing) are not the client's to lose. Every handshake has 10 s of its
// client's time. A trial holds a handshake place only while it makes its
// claim: it gives way like any handshake, and only a claim whose tokens
// match keeps it.
//
// Thread: pure functions; the server calls them on its main thread.

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace Tavro::Admission {

// The bounds; the server's constants, or a test's shorter times.
struct Limits {
    int sessions = 32;         // network sessions at once (USB links apart)
    int handshakes = 32;       // network connections in their handshake, besides the sessions
    int perHost = 4;           // sessions and handshakes of one host together
    int usbSessions = 2;       // USB accessory links, outside the network's count
    int64_t silentMs = 10000;  // a session without work for this long may give way
};

// One connection the server holds.
struct Place {
    enum class Stage {
        Handshake,  // accepted, first update request not yet made
        Trial,      // handshake done beyond the limit, to reclaim the tablet's session: a handshake place
        Session,    // holds a session place
    };
    const void* session = nullptr;  // the server's session, only compared
    std::string host;               // hostKey() of its peer; empty for USB
    bool usb = false;               // a USB accessory link
    bool ending = false;            // asked to stop: it holds no place any more
    Stage stage = Stage::Handshake;
    bool tablet = false;  // a session the tablet's role protects: never gives way
    // The person's hand was on its client before the tablet's link was last
    // lost (at any time, while it never was): its input reached the
    // computer (this session's, or that of the session whose record it
    // reclaimed with its tokens), or it is a USB link. Input sent since the
    // loss is no proof against the tablet: anyone may send it from a place
    // the tablet left. A reclaim never ends a session touched so.
    bool touched = false;
    // Handshakes and trials.
    bool answered = false;      // its client has sent something
    bool serverAtWork = false;  // a handshake that waits for the server, not for its client
    int64_t ageMs = 0;          // its client's time since it connected
    // Sessions.
    int64_t silentMs = 0;   // since its client last showed work (since it came, until then)
    int64_t workedMs = -1;  // since its client last showed work; -1 when it never has
    // It connected after the tablet's link was lost, while the tablet's
    // session waits for it: the place it holds is one the tablet left.
    bool sinceTabletLost = false;
};

struct Ending {
    const void* session = nullptr;
    std::string why;  // for the log: which connection and why it gives way
};

struct Decision {
    enum class Kind { Admit, Trial, Refuse };
    Kind kind = Kind::Refuse;
    std::vector<Ending> endings;  // to end before going on (none on a refusal)
    std::string refusal;          // why the newcomer is refused
};

// The host a peer stands for. An IPv4 address (also one written as
// IPv4-mapped IPv6) is itself. An IPv6 peer on the Mac's own link is its
// link-layer address (linkAddress, from the neighbour table): one machine
// holds one per interface whatever number of addresses it takes in its /64,
// and every machine of the LAN holds its own. Any other IPv6 peer is its /64,
// which one site commonly holds whole; the loopback address is itself.
// Empty for an empty or unreadable address.
std::string hostKey(const QString& peerAddress, const std::string& linkAddress = {});

// A newcomer from host (or over USB) arrives. recoveryPending: the tablet's
// presence record waits for its connection to come back, so a newcomer may
// be the tablet even when no session could make room for it; it then finds
// a handshake place whatever the others wait for. Admit: it takes a
// handshake place (after the endings); nothing is ended for a session place
// yet, which is weighed when its handshake is done. Trial: it takes a
// handshake place only to claim the tablet's waiting session, as every
// session place is taken and none could give way.
Decision admit(const std::vector<Place>& places, const std::string& host, bool usb, bool recoveryPending,
               const Limits& limits);

// The handshake of newcomer (one of places) is done. Admit: it takes a
// session place (after the endings). Trial: every session place is taken
// and none gives way, but the newcomer announced a claim of the tablet's
// waiting session (mayBeTablet): it may stay without a place until it makes
// that claim.
Decision place(const std::vector<Place>& places, const void* newcomer, bool mayBeTablet,
               const Limits& limits);

// A client on trial (from host) just reclaimed the tablet's presence
// record: Admit, with the session that gives way for it when every session
// place is taken (none when one is free); Refuse when none may. Only a
// session the person's hand had not reached before the loss may go: first
// one whose client has shown no work for the silence limit (or none at all,
// however new), else one that connected after the tablet's link was lost
// (it holds a place the tablet left, whatever work or input it shows
// since: a viewer the person opened there goes too); the busiest host's
// first, then the one silent longest. A reclaim ends no session that was
// there before the tablet's link was lost and worked within the limit, nor
// one the person touched before the loss, and it finds a place the
// newcomer's host rules would not give it. A client refused here is weighed
// as any newcomer (place()).
Decision roomForTablet(const std::vector<Place>& places, const std::string& host, const Limits& limits);

}  // namespace Tavro::Admission
