/*
 * Plays the peers of an RFB engine on loopback for end-to-end tests: viewers and tablets that
 * idle, hold or stream a presence, fidget, trickle their handshake or stop short in it, a relay
 * that delays bytes, and a tray on a Unix socket. A background peer runs on a thread of its own
 * that looks at mRun between steps; stop() or the destructor clears mRun and joins, and a test
 * reads the counters meanwhile. Strangers waits for start(), the others begin in their
 * constructor. The remaining functions judge the outcome from /proc, the engine's log and the
 * records of posted input.
 */
#include "tests/e2e/Strangers.h"

#include "tests/e2e/PeerProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Tavro::E2e {
namespace {

using testing::TabletClient;
using testing::TabletEnvelope;
using Clock = std::chrono::steady_clock;

constexpr int KClientTimeoutMs = 5'000;
constexpr int KRoundMs = 250;                // the strangers' pace between rounds of knocks and acts
constexpr int KCheapEveryMs = 5'000;         // a cheap message this often
constexpr int KBeatEveryMs = 30'000;         // a heartbeat this often
constexpr uint32_t KNoKey = 0xFFFFFF;        // a keysym nobody holds
constexpr uint32_t KNoSuchKey = 0x20FFFFFF;  // a keysym the computer has no key or character for
constexpr int KJiggleEveryMs = 4'000;        // a jiggle or a press of no key this often
constexpr int KWholeScreenEveryMs = 2'000;   // a request for the whole screen this often
constexpr int KEverySecondMs = 1'000;        // the pointer moved, or the whole screen read, this often
constexpr int KPointerSpots = 40;            // the places a moving pointer goes round, 7 px apart
constexpr int KUnreadBufferBytes = 8 * 1024 * 1024;
constexpr int KJamReopenMs = 250;  // a jamming connection the engine closed comes again after this
// The first two are what a proposal or a recovery claim asks for; the others are states the engine
// reports back.
constexpr uint8_t KRequestStream = 1, KRequestHold = 2;
constexpr uint8_t KStateStreaming = 1, KStateHeld = 2, KStateLeaseOut = 3, KStateArming = 4;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A standard viewer asks for raw (0) alone; a tablet passes raw to tabletEncodings, which builds
// its list.
std::vector<int32_t> modeEncodings(bool tablet) {
    return tablet ? TabletClient::tabletEncodings({0}) : std::vector<int32_t>{0};
}

// The error_code forms do not throw, so a folder that vanishes, as one under /proc does with its
// process, ends the count at what was seen so far. A missing folder gives 0.
int entries(const std::string& folder) {
    std::error_code error;
    int n = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        ++n;
    return n;
}

}  // namespace

std::vector<std::string> loopbackAddresses(int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back("127.0.0." + std::to_string(first + i));
    return out;
}

const char* strangerKindName(StrangerKind kind) {
    switch (kind) {
        case StrangerKind::Chatter:
            return "a SetEncodings every 5 s";
        case StrangerKind::TinyRequest:
            return "a 1x1 update request every 5 s, reading nothing";
        case StrangerKind::ReleaseNoKey:
            return "a release of no key every 5 s, reading nothing";
        case StrangerKind::StreamAndRead:
            return "presence completed, then reading all";
        case StrangerKind::HoldAndBeat:
            return "presence held, a heartbeat every 30 s, reading nothing";
        case StrangerKind::PressNoKey:
            return "a press and release of keysym 0x20FFFFFF every 4 s, reading nothing";
        case StrangerKind::JigglePointer:
            return "the pointer one pixel over and back, a step every 4 s, reading nothing";
        case StrangerKind::HoldUnread:
            return "an 8 MiB receive buffer, never read, the whole screen asked for every 2 s";
        case StrangerKind::MovePointer:
            return "the pointer somewhere new every second, reading nothing";
        case StrangerKind::ReadWholeScreen:
            return "the whole screen asked for and read every second";
    }
    return "?";
}

// ---- Strangers -------------------------------------------------------------------

struct Strangers::Stranger {
    std::string address;
    std::unique_ptr<TabletClient> client;
    Connection* link = nullptr;  // owned by client
    // Reads on the descriptor of link, so it must go before client does.
    std::unique_ptr<Drain> drain;
    uint64_t id = 0;
    // Number of the last heartbeat sent; open() sends 1 and act() counts on from there.
    uint64_t heartbeat = 0;
    bool over = false;  // the jiggled pointer is one pixel over
    int step = 0;       // the moving pointer's place
    // When it last acted, or when open() had asked for the screen.
    Clock::time_point last;

    // The drain goes first because it works on the descriptor of the connection that client owns,
    // and link would dangle once client is gone. Calling this on a stranger that is half open or
    // already closed does no harm.
    void close() {
        drain.reset();
        client.reset();
        link = nullptr;
    }
};

Strangers::Strangers(uint16_t port, bool tablet, StrangerKind kind, int count,
                     std::vector<std::string> addresses)
    : mPort(port), mTablet(tablet), mKind(kind), mCount(count), mAddresses(std::move(addresses)) {}

// mRun is set before the thread starts; otherwise run() could find it false and leave at once.
void Strangers::start() {
    mRun = true;
    mThread = std::thread([this] { run(); });
}

// run() closes its connections before it ends, so none is left when this returns. It may be called
// twice, or without start(), since only a joinable thread is joined.
void Strangers::stop() {
    mRun = false;
    if (mThread.joinable()) mThread.join();
}

// A connection from source with an 8 MiB receive buffer, set before the
// connection is made so that its window can grow to it; -1 when it cannot be made.
int unreadSocket(uint16_t port, const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port of local stays 0, so the kernel picks a free one at bind.
    sockaddr_in local{}, engine{};
    local.sin_family = engine.sin_family = AF_INET;
    engine.sin_port = htons(port);
    engine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &KUnreadBufferBytes, sizeof KUnreadBufferBytes) != 0 ||
        ::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&engine), sizeof engine) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Connects s and brings it to the state its kind then stays in: HoldUnread right after the first
// screen request, StreamAndRead once it streams, HoldAndBeat once it is held and one heartbeat is
// acknowledged, the other kinds once the first update has come. On false s may be left half open,
// so the caller has to call close() on it.
bool Strangers::open(Stranger& s) {
    std::unique_ptr<Connection> link;
    if (mKind == StrangerKind::HoldUnread) {
        const int fd = unreadSocket(mPort, s.address.c_str());
        if (fd >= 0) link = std::make_unique<Connection>(fd);
    } else {
        link = Connection::open(mPort, s.address.c_str());
    }
    if (!link) return false;
    // Taken before the move below, after which the client owns the connection.
    s.link = link.get();
    s.client = std::make_unique<TabletClient>(KClientTimeoutMs);
    TabletClient& client = *s.client;
    client.setTransport(std::move(link));
    // Set before the handshake, so that what follows goes out in the byte order of the mode.
    client.setLittleEndian(mTablet);
    if (!client.handshake(mTablet ? TabletClient::KInitLandscape : TabletClient::KInitShared) ||
        !client.setEncodings(modeEncodings(mTablet)) || !client.requestScreen(false))
        return false;
    // Set before the waits below, so the time spent in them counts towards the first interval.
    s.last = Clock::now();
    // Waiting for the update would read it, and this kind has to leave the picture in its receive
    // buffer.
    if (mKind == StrangerKind::HoldUnread) return true;
    if (mKind != StrangerKind::StreamAndRead && mKind != StrangerKind::HoldAndBeat) {
        TabletClient::Update update;
        if (!client.waitForUpdate(&update)) return false;
        // The drain takes over the reading from here; act() only sends on this client.
        if (mKind == StrangerKind::ReadWholeScreen) s.drain = std::make_unique<Drain>(s.link->fd());
        return true;
    }
    TabletEnvelope offer;
    if (!client.waitForEnvelope(TabletClient::KPresenceOffer, &offer)) return false;
    // The id leads the offer; the proposals and heartbeats that follow have to name it.
    s.id = offer.u64(0);
    if (mKind == StrangerKind::StreamAndRead) {
        // Streaming takes two steps. The proposal is answered by an arming state, and the value at
        // its byte 24 has to go back in the presented message, under the same id and generation
        // (2), before the engine reports streaming.
        TabletEnvelope arming;
        if (!client.sendProposal(s.id, 2, KRequestStream) ||
            !client.waitForPresenceState(KStateArming, &arming) ||
            !client.sendStreamPresented(s.id, 2, arming.u64(24)) ||
            !client.waitForPresenceState(KStateStreaming))
            return false;
        s.drain = std::make_unique<Drain>(s.link->fd());
        return true;
    }
    // The acknowledgement is awaited, so this stranger counts as admitted only when the engine has
    // taken both the hold and its first heartbeat.
    s.heartbeat = 1;
    return client.sendProposal(s.id, 2, KRequestHold) && client.waitForPresenceState(KStateHeld) &&
           client.sendHeartbeat(s.id, s.heartbeat) &&
           client.waitForEnvelope(TabletClient::KHeartbeatAck, nullptr);
}

// Sends the next message of the stranger's kind when its interval has passed, and closes the
// stranger when the link is gone or a send failed. The link is looked at in every call, due or
// not, so an end is noticed long before a 30 s heartbeat would show it. A closed stranger has no
// client, and run() opens it anew in its next round.
void Strangers::act(Stranger& s) {
    bool alive = !s.link->peerGone(0);
    const int every =
        mKind == StrangerKind::HoldAndBeat                                             ? KBeatEveryMs
        : mKind == StrangerKind::PressNoKey || mKind == StrangerKind::JigglePointer    ? KJiggleEveryMs
        : mKind == StrangerKind::HoldUnread                                            ? KWholeScreenEveryMs
        : mKind == StrangerKind::MovePointer || mKind == StrangerKind::ReadWholeScreen ? KEverySecondMs
                                                                                       : KCheapEveryMs;
    // A streaming stranger sends nothing; for it the check of the link above is the whole act.
    if (alive && mKind != StrangerKind::StreamAndRead && msSince(s.last) >= every) {
        // Taken before the send, so a slow send does not stretch the interval.
        s.last = Clock::now();
        TabletClient& client = *s.client;
        switch (mKind) {
            case StrangerKind::Chatter:
                alive = client.setEncodings({mTablet ? TabletClient::KExtensions : 0});
                break;
            case StrangerKind::TinyRequest:
                alive = client.requestUpdate(false, 0, 0, 1, 1);
                break;
            case StrangerKind::ReleaseNoKey:
                alive = client.keyEvent(0, KNoKey);
                break;
            case StrangerKind::HoldAndBeat:
                alive = client.sendHeartbeat(s.id, ++s.heartbeat);
                break;
            case StrangerKind::PressNoKey:
                alive = client.keyEvent(1, KNoSuchKey) && client.keyEvent(0, KNoSuchKey);
                break;
            case StrangerKind::JigglePointer:
                // Alternates between x 101 and 100, so from the second step on the pointer moves
                // by exactly one pixel.
                s.over = !s.over;
                alive = client.pointerEvent(0, s.over ? 101 : 100, 100);
                break;
            case StrangerKind::HoldUnread:
            case StrangerKind::ReadWholeScreen:
                alive = client.requestScreen(false);
                break;
            case StrangerKind::MovePointer:
                // Place 5 is x 20 + 35 = 55 and y 20 + 7 * (5 % 4) = 27. The last place, 39, has x
                // 293, and the next step goes back to 20. Neighbouring places differ, so each step
                // is a real move.
                s.step = (s.step + 1) % KPointerSpots;
                alive = client.pointerEvent(0, uint16_t(20 + 7 * s.step), uint16_t(20 + 7 * (s.step % 4)));
                break;
            case StrangerKind::StreamAndRead:
                break;
        }
    }
    // Past this line the stranger was open until now, so the decrement matches the one increment
    // run() made when it was admitted.
    if (alive) return;
    s.close();
    ++mEnded;
    --mHolding;
}

// One thread serves all strangers in turn, so while one is in its handshake the others wait.
// Addresses are dealt out in turn: five strangers on two addresses get a, b, a, b, a. mAddresses
// must hold at least one, as its size is the divisor.
void Strangers::run() {
    std::vector<Stranger> all(static_cast<size_t>(mCount));
    for (int i = 0; i < mCount; ++i)
        all[size_t(i)].address = mAddresses[size_t(i) % mAddresses.size()];
    while (mRun) {
        for (Stranger& s : all) {
            // Looked at before each stranger because a single open() can last several timeouts;
            // stop() then waits for the one under way and not for the whole round.
            if (!mRun) break;
            if (s.client) {
                act(s);
            } else if (open(s)) {
                ++mAdmitted;
                ++mHolding;
            } else {
                // A try that failed is not counted anywhere; the stranger tries again in the next
                // round.
                s.close();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(KRoundMs));
    }
    // These ends are the test's own, so mEnded leaves them out and keeps to what act() noticed.
    for (Stranger& s : all)
        s.close();
    mHolding = 0;
}

// Returns a client that has already read its first update, or nullptr when the connection or a
// step of the setup failed. Empty encodings stand for the mode's own list. The tablet flag sets
// byte order and ClientInit together, and the two have to agree.
std::unique_ptr<TabletClient> pictureClient(uint16_t port, bool tablet, const char* source, int timeoutMs,
                                            const std::vector<int32_t>& encodings) {
    std::unique_ptr<Connection> link = Connection::open(port, source);
    if (!link) return nullptr;
    auto client = std::make_unique<TabletClient>(timeoutMs);
    client->setTransport(std::move(link));
    client->setLittleEndian(tablet);
    TabletClient::Update update;
    if (!client->handshake(tablet ? TabletClient::KInitLandscape : TabletClient::KInitShared) ||
        !client->setEncodings(encodings.empty() ? modeEncodings(tablet) : encodings) ||
        !client->requestScreen(false) || !client->waitForUpdate(&update))
        return nullptr;
    return client;
}

// ---- HeldTablet --------------------------------------------------------------------------

bool HeldTablet::hold(const char* from, bool touched) {
    // readOffer(true) keeps the id and tokens, which the proposal below and a later reclaim()
    // need. With touched, one pointer event goes out before the proposal. On failure the client is
    // kept, so that error() can still tell why.
    if (!open(from) || !mClient->handshake(TabletClient::KInitLandscape) ||
        !mClient->setEncodings(TabletClient::tabletEncodings({0})) || !mClient->requestScreen(false) ||
        !readOffer(true) || (touched && !mClient->pointerEvent(0, 40, 40)))
        return false;
    return mClient->sendProposal(mId, mGeneration, KRequestHold) &&
           mClient->waitForPresenceState(KStateHeld) && mClient->sendHeartbeat(mId, mHeartbeat) &&
           mClient->waitForEnvelope(TabletClient::KHeartbeatAck, nullptr);
}

// The link is aborted while the client that owns it still exists. The id, tokens, generation and
// heartbeat number stay, since reclaim() goes on from them.
void HeldTablet::dropLink() {
    if (mLink) mLink->abort();
    mClient.reset();
    mLink = nullptr;
}

// Tries to take the held session back until it succeeds or timeoutMs has passed. The time is
// checked between tries only, so a try under way can overrun it by its own timeouts. *tookMs is
// written in both cases.
bool HeldTablet::reclaim(const char* from, int timeoutMs, int64_t* tookMs) {
    const auto start = Clock::now();
    bool back = false;
    while (!back && msSince(start) < timeoutMs) {
        if (!open(from)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        TabletEnvelope result;
        // Raised for each try that got a connection, so no two claims carry the same generation.
        ++mGeneration;
        // The new connection first gets an offer of its own, which is read but not kept: the claim
        // has to carry the id and tokens of the old session. Once the result has 1 at byte 8, a
        // second offer brings the tokens that the next reclaim() will need, and that one is kept.
        // The heartbeat then goes on from the old number and does not start over.
        back = mClient->handshake(TabletClient::KInitLandscape | TabletClient::KInitRecovery) &&
               mClient->setEncodings(TabletClient::tabletEncodings({0})) && mClient->requestScreen(false) &&
               readOffer(false) && mClient->sendRecoveryClaim(mId, mHigh, mLow, mGeneration, KRequestHold) &&
               mClient->waitForEnvelope(TabletClient::KRecoveryResult, &result) && result.u8(8) == 1 &&
               readOffer(true) && heldAgain() && mClient->sendHeartbeat(mId, ++mHeartbeat) &&
               mClient->waitForEnvelope(TabletClient::KHeartbeatAck, nullptr);
        // Refused: the next try a moment later, as a tablet's client does.
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *tookMs = msSince(start);
    return back;
}

// Speaks of the current client alone; after dropLink() there is none until open() succeeds.
std::string HeldTablet::error() const {
    return mClient ? mClient->error() : "no connection";
}

// Assigning mClient destroys the client before it, along with its connection, when mLink already
// points to the new one. If no connection can be made, the old client and link stay as they are.
bool HeldTablet::open(const char* from) {
    std::unique_ptr<Connection> link = Connection::open(mPort, from);
    if (!link) return false;
    mLink = link.get();
    mClient = std::make_unique<TabletClient>(KClientTimeoutMs);
    mClient->setTransport(std::move(link));
    return true;
}

// The offer names the session and, after a reclaim, its new tokens.
bool HeldTablet::readOffer(bool keep) {
    TabletEnvelope offer;
    if (!mClient->waitForEnvelope(TabletClient::KPresenceOffer, &offer)) return false;
    // The id is at byte 0 and the two halves of the token at 8 and 16. With keep false the offer
    // is only taken off the stream.
    if (keep) mId = offer.u64(0), mHigh = offer.u64(8), mLow = offer.u64(16);
    return true;
}

// Held again: in state 3 once the lease, cut to the recovery window when the
// link was lost, has run out.
bool HeldTablet::heldAgain() {
    // Other states may come first, so up to four are read, each wait with the client's own
    // timeout. The state is at byte 36.
    for (int i = 0; i < 4; ++i) {
        TabletEnvelope state;
        if (!mClient->waitForEnvelope(TabletClient::KPresenceState, &state)) return false;
        if (state.u8(36) == KStateHeld || state.u8(36) == KStateLeaseOut) return true;
    }
    return false;
}

// ---- MiniTray -----------------------------------------------------------------------------

MiniTray::MiniTray(std::string path) : mPath(std::move(path)) {
    // The socket listens before the constructor returns, so an engine started afterwards can
    // connect at once. If a step fails no thread is started, and the destructor closes what there
    // is.
    mListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path that does not fit into sun_path and still ends it with a null.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", mPath.c_str());
    if (mListener < 0 ||
        ::bind(mListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(mListener, 1) != 0)
        return;
    mThread = std::thread([this] { run(); });
}

MiniTray::~MiniTray() {
    // The thread is joined before the descriptors are closed; otherwise run() could poll a number
    // that had been given to another file.
    mRun = false;
    if (mThread.joinable()) mThread.join();
    if (mPeer >= 0) ::close(mPeer);
    if (mListener >= 0) ::close(mListener);
}

// Only queues the line; run() writes it out in one of its next rounds. Lines queued before a peer
// has connected wait for it. run() calls this too, at a point where it does not hold mMutex.
void MiniTray::send(const std::string& line) {
    std::lock_guard<std::mutex> lock(mMutex);
    mOutgoing += line + "\n";
}

// Serves a single peer: it waits for the connection, then takes turns between writing queued lines
// and reading. When that peer closes or fails the thread ends, and no second one is accepted. The
// polls of 20 ms bound both how long a queued line waits and how long the destructor has to.
void MiniTray::run() {
    std::string incoming;
    while (mRun) {
        if (mPeer < 0) {
            pollfd p{mListener, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                mPeer = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
                mConnected = mPeer >= 0;
            }
            continue;
        }
        std::string out;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Swapped out under the lock, so that the send below runs without it and does not hold
            // up a caller of send().
            out.swap(mOutgoing);
        }
        if (!out.empty()) ::send(mPeer, out.data(), out.size(), MSG_NOSIGNAL);
        pollfd p{mPeer, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::recv(mPeer, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        incoming.append(buffer, size_t(got));
        // One read may hold several lines or part of one: after "A\nST" the line A is handled and
        // ST stays until its end arrives.
        for (size_t end; (end = incoming.find('\n')) != std::string::npos; incoming.erase(0, end + 1)) {
            const std::string line = incoming.substr(0, end);
            // The 11 characters of the prefix are dropped and the rest is echoed, so "STREAM_ARM
            // 7" is answered with "STREAM_READY 7".
            if (line.rfind("STREAM_ARM ", 0) == 0) send("STREAM_READY " + line.substr(11));
        }
    }
}

// Goes the same way to a streaming presence as a StreamAndRead stranger, but hands the client
// over. *link points into that client, so it is valid only when the result is not null, and only
// as long as the client lives.
std::unique_ptr<TabletClient> streamingTablet(uint16_t port, const char* from, Connection** link) {
    std::unique_ptr<Connection> own = Connection::open(port, from);
    if (!own) return nullptr;
    *link = own.get();
    auto client = std::make_unique<TabletClient>(KClientTimeoutMs);
    client->setTransport(std::move(own));
    TabletEnvelope offer, arming;
    if (!client->handshake(TabletClient::KInitLandscape) ||
        !client->setEncodings(TabletClient::tabletEncodings({0})) || !client->requestScreen(false) ||
        !client->waitForEnvelope(TabletClient::KPresenceOffer, &offer))
        return nullptr;
    // The id, the generation 2 and the value at byte 24 of the arming state tie the presented
    // message to this proposal.
    const uint64_t id = offer.u64(0);
    if (!client->sendProposal(id, 2, KRequestStream) ||
        !client->waitForPresenceState(KStateArming, &arming) ||
        !client->sendStreamPresented(id, 2, arming.u64(24)) || !client->waitForPresenceState(KStateStreaming))
        return nullptr;
    return client;
}

// ---- Fidgeter ---------------------------------------------------------------------------

const char* fidgetName(Fidget kind) {
    switch (kind) {
        case Fidget::ShiftTap:
            return "ShiftTap";
        case Fidget::ControlRTap:
            return "ControlRTap";
        case Fidget::KeysymTheMacLacks:
            return "KeysymTheMacLacks";
        case Fidget::ControlCharacter:
            return "ControlCharacter";
        case Fidget::PointerInPlace:
            return "PointerInPlace";
        case Fidget::ZeroGestureSteps:
            return "ZeroGestureSteps";
        case Fidget::VisibleKey:
            return "VisibleKey";
        case Fidget::PointerMove:
            return "PointerMove";
        case Fidget::Scroll:
            return "Scroll";
    }
    return "?";
}

// True for a typed letter, a pointer that changes place and a scroll of 8. The other kinds send
// modifiers, keysyms without a visible character, a pointer in place or steps of 0.
bool fidgetShows(Fidget kind) {
    return kind == Fidget::VisibleKey || kind == Fidget::PointerMove || kind == Fidget::Scroll;
}

namespace {

// One round of kind; false when the link failed.
bool fidgetRound(TabletClient& client, Fidget kind, int round) {
    // KScroll is the kind of gesture, the other three its phases; that two of them are 0 is no
    // clash, as they go into different fields.
    constexpr uint8_t KScroll = 0, KBegin = 0, KChange = 1, KEnd = 2;
    // A press and its release go out together, so no key stays down from one round to the next.
    const auto tap = [&](uint32_t keysym) {
        return client.keyEvent(1, keysym) && client.keyEvent(0, keysym);
    };
    switch (kind) {
        case Fidget::ShiftTap:
            // The X11 keysym of the left Shift key; 0xFFE4 below is the right Control key.
            return tap(0xFFE1);
        case Fidget::ControlRTap:
            return tap(0xFFE4);
        case Fidget::KeysymTheMacLacks:
            return tap(KNoSuchKey);
        case Fidget::ControlCharacter:
            // X11 writes a Unicode character as 0x1000000 plus its code point, so this is U+0001.
            return tap(0x1000001);
        case Fidget::PointerInPlace:
            // The first round may still move the pointer; from then on it is already there.
            return client.pointerEvent(0, 0, 0);
        case Fidget::ZeroGestureSteps:
            // Round 0 begins a gesture and no round ends it; the later ones add further steps of
            // zero to the one still open.
            return round == 0 ? client.gestures({{KScroll, KBegin, 0, 0}, {KScroll, KChange, 0, 0}})
                              : client.gesture(KScroll, KChange, 0, 0);
        case Fidget::VisibleKey:
            return tap('a');
        case Fidget::PointerMove: {
            // Round 0 is at 20, 20 and round 1 at 27, 27; round 40 is back at the first place.
            const int step = round % KPointerSpots;
            return client.pointerEvent(0, uint16_t(20 + 7 * step), uint16_t(20 + 7 * (step % 4)));
        }
        case Fidget::Scroll:
            // A complete gesture every round, from begin to end, so a round does not depend on the
            // one before.
            return client.gestures(
                {{KScroll, KBegin, 0, 0}, {KScroll, KChange, 0, 8}, {KScroll, KEnd, 0, 0}});
    }
    return false;
}

}  // namespace

// The thread keeps a reference to client, which therefore has to outlive it: call stop() before
// the client goes. Until then the thread sends on that client. The first link failure sets mFailed
// and ends the thread, and mRounds counts the rounds sent in full.
Fidgeter::Fidgeter(TabletClient& client, Fidget kind, int everyMs) {
    mThread = std::thread([this, &client, kind, everyMs] {
        for (int round = 0; mRun; ++round) {
            if (!fidgetRound(client, kind, round)) {
                mFailed = true;
                return;
            }
            ++mRounds;
            // The pause is counted from the end of a round and slept in slices of 10 ms, so stop()
            // does not have to wait for a long everyMs.
            const auto next = Clock::now() + std::chrono::milliseconds(everyMs);
            while (mRun && Clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

void Fidgeter::stop() {
    mRun = false;
    if (mThread.joinable()) mThread.join();
}

// ---- PresenceRacer ---------------------------------------------------------------------

PresenceRacer::PresenceRacer(uint16_t port, std::vector<std::string> addresses, int backMs)
    : mPort(port), mAddresses(std::move(addresses)), mBackMs(backMs) {
    // Started last, when the members that run() reads are set.
    mThread = std::thread([this] { run(); });
}

void PresenceRacer::stop() {
    mRun = false;
    if (mThread.joinable()) mThread.join();
}

// Takes a streaming presence, keeps it until the engine ends it or a rejoin is asked for, pauses
// for mBackMs and comes back from the next address. A failed try moves on to the next address too:
// with a and b the tries go a, b, a. mAddresses must not be empty.
void PresenceRacer::run() {
    size_t next = 0;
    while (mRun) {
        Connection* link = nullptr;
        std::unique_ptr<TabletClient> client =
            streamingTablet(mPort, mAddresses[next++ % mAddresses.size()].c_str(), &link);
        if (client) {
            ++mAccepted;
            // Everything the engine pushes is read; the end is the engine's or its own.
            auto drain = std::make_unique<Drain>(link->fd());
            while (mRun && !mRejoin && !link->peerGone(20))
                continue;
            // Cleared when a stay ends, so one request ends one stay. A request made while no
            // session is up ends the next one as soon as it streams.
            mRejoin = false;
            // The drain goes before the client, whose connection owns the descriptor it reads.
            drain.reset();
            client.reset();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(mBackMs));
    }
}

// ---- DelayRelay ----------------------------------------------------------------------

DelayRelay::DelayRelay(uint16_t enginePort, const char* source, int delayMs)
    : mEnginePort(enginePort), mSource(source ? source : ""), mDelayMs(delayMs) {
    // Bound to port 0, so the kernel picks a free port and getsockname reads it back. If a step
    // fails, no acceptor runs and mPort is not set.
    mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (mListener < 0 ||
        ::bind(mListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(mListener, 16) != 0 ||
        ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    mPort = ntohs(address.sin_port);
    mAcceptor = std::thread([this] { accept(); });
}

// The order matters. Once the acceptor is joined, mPumps and mSockets no longer grow, so they are
// walked here without the lock. The pumps are joined next, and the sockets they use are closed
// only after that.
DelayRelay::~DelayRelay() {
    mRun = false;
    if (mAcceptor.joinable()) mAcceptor.join();
    for (std::thread& pump : mPumps)
        pump.join();
    for (const int fd : mSockets)
        ::close(fd);
    if (mListener >= 0) ::close(mListener);
}

// Pairs each client with a connection of its own to the engine and gives the pair two pumps, one
// for each direction. The poll of 50 ms bounds how long the destructor waits for this thread.
void DelayRelay::accept() {
    while (mRun) {
        pollfd p{mListener, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int engine =
            testing::LoopbackConnection::openSocket(mEnginePort, mSource.empty() ? nullptr : mSource.c_str());
        std::lock_guard<std::mutex> lock(mMutex);
        // Sockets are closed by the destructor alone. A client the engine could not be reached for
        // is shut down, so it sees the end at once, but its descriptor stays in the list.
        mSockets.push_back(client);
        if (engine < 0) {
            ::shutdown(client, SHUT_RDWR);
            continue;
        }
        mSockets.push_back(engine);
        mPumps.emplace_back([this, client, engine] { pump(client, engine); });
        mPumps.emplace_back([this, client, engine] { pump(engine, client); });
    }
}

// Everything read from `from` goes out on `to` delayMs later, in order;
// the end of `from` is passed on once what came before it is out.
void DelayRelay::pump(int from, int to) {
    struct Chunk {
        // The earliest moment the bytes may go out, counted from when they were read.
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    std::deque<Chunk> held;
    bool ended = false;
    while (mRun) {
        // Chunks are queued in the order they were read and with the same delay, so the front one
        // is due first and looking at it is enough.
        while (!held.empty() && held.front().due <= Clock::now()) {
            const std::vector<uint8_t>& bytes = held.front().bytes;
            size_t sent = 0;
            while (sent < bytes.size()) {
                // A send may take only part of the chunk; the loop goes on with the rest before
                // the next chunk, which keeps the order.
                const ssize_t n = ::send(to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                sent += size_t(n);
            }
            held.pop_front();
        }
        // Shuts the writing side only, so the pump of the other direction can still deliver what
        // it holds.
        if (ended && held.empty()) {
            ::shutdown(to, SHUT_WR);
            return;
        }
        // At most 50 ms, so that a cleared mRun is seen soon, and less when a chunk is due before
        // that: one due in 12 ms gives 12, an overdue one 0.
        int waitMs = 50;
        if (!held.empty())
            waitMs = int(std::clamp<int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - Clock::now())
                    .count(),
                0, 50));
        // A socket at its end is always readable, so polling it would spin; the rest of the queue
        // is waited out by sleeping.
        if (ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
            continue;
        }
        pollfd p{from, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) continue;
        // The delay applies to each chunk from its own reading, and reading goes on while others
        // are held, so the relay adds latency without waiting for one chunk before it takes the
        // next.
        Chunk chunk{Clock::now() + std::chrono::milliseconds(mDelayMs), std::vector<uint8_t>(64 * 1024)};
        const ssize_t got = ::recv(from, chunk.bytes.data(), chunk.bytes.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // An error other than the two above is treated like an end: what was read before it still
        // goes out.
        if (got <= 0) {
            ended = true;
            continue;
        }
        chunk.bytes.resize(size_t(got));
        held.push_back(std::move(chunk));
    }
}

// ---- IdleFlood --------------------------------------------------------------------------

IdleFlood::IdleFlood(uint16_t port, const char* source, int perSecond)
    : IdleFlood(port, source ? std::vector<std::string>{source} : std::vector<std::string>{}, perSecond) {}

// The sources are moved into the thread, which so depends on nothing of the caller's. 50 per
// second gives one connection every 20,000 microseconds; a perSecond below 1 counts as 1.
IdleFlood::IdleFlood(uint16_t port, std::vector<std::string> sources, int perSecond) {
    mThread = std::thread([this, port, sources = std::move(sources), perSecond] {
        sockaddr_in engine{};
        engine.sin_family = AF_INET;
        engine.sin_port = htons(port);
        engine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Addresses that do not parse are left out. If none remains the sockets are not bound, and
        // the kernel chooses the source.
        std::vector<sockaddr_in> locals;
        for (const std::string& from : sources) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) == 1) locals.push_back(local);
        }
        const auto every = std::chrono::microseconds(1'000'000 / std::max(1, perSecond));
        auto next = Clock::now();
        std::vector<int> open;
        size_t made = 0;
        while (mRun) {
            if (Clock::now() >= next) {
                // Moved on by a fixed step and not set from the present time, so a late pass is
                // made up for by the next ones, one connection per pass, and the average rate
                // holds.
                next += every;
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                const sockaddr_in* local = locals.empty() ? nullptr : &locals[made++ % locals.size()];
                // The connect does not block, so EINPROGRESS counts as opened. A refusal shows
                // later as an error in poll, and the connection then also counts as closed.
                if (fd >= 0 &&
                    (!local || ::bind(fd, reinterpret_cast<const sockaddr*>(local), sizeof *local) == 0) &&
                    (::connect(fd, reinterpret_cast<const sockaddr*>(&engine), sizeof engine) == 0 ||
                     errno == EINPROGRESS)) {
                    open.push_back(fd);
                    ++mOpened;
                } else if (fd >= 0) {
                    ::close(fd);
                }
            }
            // The greeting is read and dropped; an end or a reset closes ours.
            std::vector<pollfd> polls;
            for (const int fd : open)
                polls.push_back(pollfd{fd, POLLIN, 0});
            // Waits until the next connection is due, but at most 20 ms, so that mRun is looked
            // at; an overdue one gives 0.
            const int64_t untilNext =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            ::poll(polls.data(), polls.size(), int(std::clamp<int64_t>(untilNext, 0, 20)));
            std::vector<int> still;
            for (const pollfd& p : polls) {
                bool gone = (p.revents & (POLLERR | POLLHUP)) != 0;
                if (!gone && (p.revents & POLLIN) != 0) {
                    uint8_t scratch[256];
                    const ssize_t got = ::recv(p.fd, scratch, sizeof scratch, MSG_DONTWAIT);
                    // A read of 0 is the engine's end and an error a reset; EAGAIN and EINTR mean
                    // that the connection is still there.
                    gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
                }
                if (gone) {
                    ::close(p.fd);
                    ++mClosed;
                } else {
                    still.push_back(p.fd);
                }
            }
            // The survivors become the new list, so a closed descriptor is not polled again.
            open.swap(still);
        }
        // Connections still open at stop() are not added to mClosed, which counts the ends seen
        // while running.
        for (const int fd : open)
            ::close(fd);
    });
}

void IdleFlood::stop() {
    mRun = false;
    if (mThread.joinable()) mThread.join();
}

// ---- Tricklers ---------------------------------------------------------------------------

struct Tricklers::Trickler {
    std::string address;
    // -1 while there is no connection; run() then tries to open one in its next pass.
    int fd = -1;
    int step = 0;  // steps taken on this connection
    Clock::time_point last;
};

Tricklers::Tricklers(uint16_t port, bool tablet, int count, std::vector<std::string> addresses, int stepMs)
    : mPort(port), mTablet(tablet), mCount(count), mAddresses(std::move(addresses)), mStepMs(stepMs) {
    mThread = std::thread([this] { run(); });
}

void Tricklers::stop() {
    mRun = false;
    if (mThread.joinable()) mThread.join();
}

// Holds mCount connections whose handshakes go on by one message every mStepMs: the version, the
// security type, ClientInit, and then SetEncodings over and over. With mStepMs 2000 they go out 2,
// 4, 6 and 8 s after the opening. The messages go by time alone and not by what the engine
// answers. mAddresses must not be empty.
void Tricklers::run() {
    std::vector<Trickler> all(static_cast<size_t>(mCount));
    for (int i = 0; i < mCount; ++i)
        all[size_t(i)].address = mAddresses[size_t(i) % mAddresses.size()];
    // Reads what the engine sent so far and drops it; false once it ended.
    const auto drain = [](int fd) {
        uint8_t scratch[4096];
        for (;;) {
            const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (got > 0) continue;
            return got < 0 && (errno == EAGAIN || errno == EINTR);
        }
    };
    // One thread serves all, so a send must not block. A short write counts as a failure, as the
    // rest of the message would be missing and the stream out of step.
    const auto send = [](int fd, const std::vector<uint8_t>& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(bytes.size());
    };
    // One SetEncodings of raw alone, its count in the mode's byte order.
    const std::vector<uint8_t> encodings =
        mTablet ? std::vector<uint8_t>{2, 0, 1, 0, 0, 0, 0, 0} : std::vector<uint8_t>{2, 0, 0, 1, 0, 0, 0, 0};
    while (mRun) {
        for (Trickler& t : all) {
            if (!mRun) break;
            if (t.fd < 0) {
                t.fd = testing::LoopbackConnection::openSocket(mPort, t.address.c_str());
                // A new connection starts again with the version, and its first step is due
                // mStepMs from now.
                t.step = 0;
                t.last = Clock::now();
                if (t.fd >= 0) ++mOpened;
                continue;
            }
            // Read in every pass, also when no step is due, so that an end is noticed early and
            // the engine's data does not pile up.
            if (!drain(t.fd)) {
                ::close(t.fd);
                t.fd = -1;
                ++mClosed;
                continue;
            }
            if (msSince(t.last) < mStepMs) continue;
            t.last = Clock::now();
            static const std::vector<uint8_t> version{'R', 'F', 'B', ' ', '0', '0',
                                                      '3', '.', '0', '0', '8', '\n'};
            const std::vector<uint8_t>& step = t.step == 0   ? version
                                               : t.step == 1 ? std::vector<uint8_t>{1}  // security None
                                               : t.step == 2 ? std::vector<uint8_t>{1}  // ClientInit, shared
                                                             : encodings;
            // Stays above 2 once the handshake is through, which selects SetEncodings for the rest
            // of the connection.
            ++t.step;
            if (!send(t.fd, step)) {
                ::close(t.fd);
                t.fd = -1;
                ++mClosed;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Not counted in mClosed, which is for ends by the engine and failed sends.
    for (Trickler& t : all)
        if (t.fd >= 0) ::close(t.fd);
}

// ---- Jammers ----------------------------------------------------------------------------

struct Jammers::Jammer {
    std::string address;
    int fd = -1;
    bool greeted = false;  // the engine's version has been read
    // The default value means that no opening has been tried yet, which makes it due at once.
    Clock::time_point openedAt;
    Clock::time_point closedAt;  // by the engine; it is opened again KJamReopenMs later
};

Jammers::Jammers(uint16_t port, int count, std::vector<std::string> addresses, int cycleMs, bool reading)
    : mPort(port), mCount(count), mAddresses(std::move(addresses)), mCycleMs(cycleMs), mReading(reading) {
    mThread = std::thread([this] { run(); });
}

void Jammers::stop() {
    mRun = false;
    if (mThread.joinable()) mThread.join();
}

// Keeps up to mCount connections that send a whole setup in one piece and then nothing more. A
// connection is renewed after mCycleMs, or KJamReopenMs after the engine closed it. mReading
// decides whether the engine's bytes are read and counted or left lying in the socket. mAddresses
// must not be empty.
void Jammers::run() {
    // The whole setup of the tablet's client claiming an earlier session, in
    // the tablet's byte order, and never the claim.
    std::vector<uint8_t> setup{
        'R', 'F', 'B', ' ', '0',  '0', '3',
        '.', '0', '0', '8', '\n', 1,   TabletClient::KInitLandscape | TabletClient::KInitRecovery};
    const std::vector<int32_t> encodings = TabletClient::tabletEncodings({0});
    // A SetEncodings: its type, a padding byte and the count, low byte first, so 5 encodings give
    // 5, 0. The encodings follow in the same order.
    setup.insert(setup.end(), {2, 0, uint8_t(encodings.size()), uint8_t(encodings.size() >> 8)});
    for (const int32_t e : encodings)
        for (int shift = 0; shift < 32; shift += 8)
            setup.push_back(uint8_t(uint32_t(e) >> shift));
    // An update request for the full picture from 0, 0; the zero after the type makes it not
    // incremental. 0x80, 0x07 is 0x0780 = 1920, low byte first.
    setup.insert(setup.end(), {3, 0, 0, 0, 0, 0, 0x80, 0x07, 0x38, 0x04});  // 1920 x 1080
    // A linger time of 0 makes close send a reset and drop unsent data instead of ending in an
    // orderly way. The descriptor is taken by reference so that it is marked as gone.
    const auto reset = [](int& fd) {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        fd = -1;
    };
    std::vector<Jammer> all(static_cast<size_t>(mCount));
    for (int i = 0; i < mCount; ++i)
        all[size_t(i)].address = mAddresses[size_t(i) % mAddresses.size()];
    std::vector<uint8_t> scratch(64 * 1024);
    while (mRun) {
        for (Jammer& j : all) {
            if (!mRun) break;
            // Due when no opening was tried yet, when the cycle is over, whether or not the
            // connection still stands, or a while after the engine closed it. With a cycle of 1000
            // ms, one closed after 300 ms comes back at about 550.
            const bool due = j.openedAt == Clock::time_point{} || msSince(j.openedAt) >= mCycleMs ||
                             (j.fd < 0 && msSince(j.closedAt) >= KJamReopenMs);
            if (due) {
                if (j.fd >= 0) reset(j.fd);
                // Set even if the opening fails, since the cycle is counted from the try.
                j.openedAt = Clock::now();
                j.greeted = false;
                j.fd = testing::LoopbackConnection::openSocket(mPort, j.address.c_str());
                if (j.fd < 0) continue;
                ++mOpened;
                if (::send(j.fd, setup.data(), setup.size(), MSG_NOSIGNAL) != ssize_t(setup.size()))
                    reset(j.fd);
                continue;
            }
            if (j.fd < 0) continue;
            bool gone = false;
            if (mReading) {
                for (;;) {
                    const ssize_t got = ::recv(j.fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
                    if (got > 0) {
                        // What came after the 12 bytes of the engine's version.
                        const int64_t skip = j.greeted ? 0 : std::min<int64_t>(got, 12);
                        // The version is taken off the first read only: a first read of 40 bytes
                        // adds 28 to mBytes, a second one of 40 adds all 40.
                        j.greeted = true;
                        mBytes += got - skip;
                        continue;
                    }
                    gone = got == 0 || (errno != EAGAIN && errno != EINTR);
                    break;
                }
            } else {
                // Unread data would make POLLIN true all the time, so the poll asks for the
                // engine's end alone. This way the end is noticed without taking a byte out of the
                // socket.
                pollfd p{j.fd, POLLRDHUP, 0};
                gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            }
            if (gone) {
                ::close(j.fd);
                j.fd = -1;
                j.closedAt = Clock::now();
                ++mClosed;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Ended with a reset like the renewed ones, and not counted in mClosed.
    for (Jammer& j : all)
        if (j.fd >= 0) reset(j.fd);
}

// Waits under one common deadline for two things in turn: that jam has made the given number of
// openings, and that the log then reports the handshake limit. sample runs in each round of about
// 10 ms, so a caller can take figures meanwhile; it has to be callable.
bool waitForJam(const Jammers& jam, int opened, const std::function<std::string()>& log, int timeoutMs,
                const std::function<void()>& sample) {
    const auto start = Clock::now();
    const auto wait = [&](const std::function<bool()>& done) {
        // The condition is tested before the time, so one that already holds passes even when the
        // deadline is over.
        while (!done()) {
            if (msSince(start) >= timeoutMs) return false;
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    if (!wait([&] { return jam.opened() >= opened; })) return false;
    // The length of the log at this moment; a report of the limit from before it does not count.
    const size_t held = log().size();
    return wait(
        [&] { return log().find("connections in their handshake (the limit)", held) != std::string::npos; });
}

std::vector<std::string> tabletRoleHolders(const std::string& log, size_t offset) {
    const std::string KLine = "the tablet's role goes to session ", KFrom = " from ::ffff:";
    std::vector<std::string> holders;
    for (size_t at = log.find(KLine, offset); at != std::string::npos; at = log.find(KLine, at + 1)) {
        const size_t from = log.find(KFrom, at);
        const size_t end = from == std::string::npos ? from : log.find(':', from + KFrom.size());
        if (end != std::string::npos)
            holders.push_back(log.substr(from + KFrom.size(), end - from - KFrom.size()));
    }
    return holders;
}

// True when the log tells of a session from host being ended. host must be written the way the log
// writes it.
bool endedToMakeRoom(const std::string& log, const std::string& host) {
    const std::string KLine = "ending the session ", KFrom = ") from " + host;
    for (size_t at = log.find(KLine); at != std::string::npos; at = log.find(KLine, at + 1)) {
        const size_t end = log.find('\n', at);
        const size_t from = log.find(KFrom, at);
        // A match behind the end of the line belongs to a later entry.
        if (from == std::string::npos || from > end) continue;
        const size_t next = from + KFrom.size();
        if (next < log.size() && (log[next] == ',' || log[next] == ':')) return true;
    }
    return false;
}

// Returns the figure of the first line that tells of a session ended for its silence, or -1 when
// there is none. Two wordings count: "(45 s without work) from" gives 45, and "(never worked in
// the 30 s" gives 30.
int64_t silenceOfSessionEnded(const std::string& log) {
    const std::string KLine = "ending the session silent longest (", KNever = "never worked in the ";
    for (size_t at = log.find(KLine); at != std::string::npos; at = log.find(KLine, at + 1)) {
        const size_t figure = at + KLine.size();
        // find gives npos for a last line without a newline; the minimum turns that into the end
        // of the log.
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string rest = log.substr(figure, end - figure);
        // A host's fair share names the sessions it holds.
        if (rest.find(", which holds ") != std::string::npos) continue;
        const bool never = rest.rfind(KNever, 0) == 0;
        if (!never && rest.find(" without work) from ") == std::string::npos) continue;
        // atoll stops at the first character that is no digit, so the unit behind the figure does
        // not matter.
        return std::atoll(rest.c_str() + (never ? KNever.size() : 0));
    }
    return -1;
}

// ---- Figures ----------------------------------------------------------------------------

bool readEngineFigures(pid_t pid, EngineFigures* out) {
    // The process may end between these reads. Its task folder then counts 0 entries, while a
    // living process has at least one thread, so 0 threads is reported as a failure although *out
    // has been written.
    ProcFigures proc;
    if (pid <= 0 || !readProcFigures(pid, &proc, nullptr)) return false;
    const std::string base = "/proc/" + std::to_string(pid);
    *out = EngineFigures{entries(base + "/task"), entries(base + "/fd"), proc.rssKiB};
    return out->threads > 0;
}

// Each figure keeps its own maximum, so the peak may combine values from different moments.
void keepPeak(EngineFigures& peak, const EngineFigures& now) {
    peak.threads = std::max(peak.threads, now.threads);
    peak.descriptors = std::max(peak.descriptors, now.descriptors);
    peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
}

// Needs the log from the engine's start; one that begins later may lack connects whose disconnects
// it holds, and the result comes out too low.
int openSessionsInLog(const std::string& log) {
    return countInLog(log, "client connected: ") - countInLog(log, "client disconnected\n");
}

// ---- Setups, posted input and session threads -------------------------------------

int countInLog(const std::string& log, const std::string& text) {
    int n = 0;
    // The search goes on behind each match, so matches do not overlap: "aa" is found twice in
    // "aaaa". text must not be empty, as the search would then not move on.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        ++n;
    return n;
}

// Tells session threads by the name in comm. Linux keeps 15 characters of a thread's name and this
// one has 14, so it is compared whole. A thread that ends between the listing and the reading
// gives an empty name and is not counted.
int sessionThreads(pid_t pid) {
    int n = 0;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "Tavro::Session" ? 1 : 0;
    }
    return n;
}

// Goes through the RFB 3.8 handshake up to ClientInit and returns without reading the ServerInit,
// which is left to the caller. It expects exactly one security type, a count and the type in two
// bytes, and picks None. The security result is read to keep the stream in step, but its value is
// not looked at.
bool askForTheScreen(Connection& viewer) {
    uint8_t greeting[12] = {}, types[2] = {}, result[4] = {};
    const uint8_t none = 1, shared = 1;
    return viewer.receive(greeting, sizeof greeting, KClientTimeoutMs) &&
           viewer.send(reinterpret_cast<const uint8_t*>("RFB 003.008\n"), 12) &&
           viewer.receive(types, sizeof types, KClientTimeoutMs) && viewer.send(&none, 1) &&
           viewer.receive(result, sizeof result, KClientTimeoutMs) && viewer.send(&shared, 1);
}

// A SetEncodings with a count of 1, high byte first, and raw (0) as its only entry.
std::vector<uint8_t> rawEncodings() {
    return {2, 0, 0, 1, 0, 0, 0, 0};
}
// A press and a release of 8 bytes each: type 4, the down flag, two padding bytes and the keysym,
// high byte first. For 'a' (0x61) the keysym bytes are 0, 0, 0, 0x61.
std::vector<uint8_t> rawKeyStroke(uint32_t keysym) {
    const uint8_t b3 = uint8_t(keysym >> 24), b2 = uint8_t(keysym >> 16), b1 = uint8_t(keysym >> 8),
                  b0 = uint8_t(keysym);
    return {4, 1, 0, 0, b3, b2, b1, b0, 4, 0, 0, 0, b3, b2, b1, b0};
}
// Asks for the whole screen from 0, 0, not incremental. A width of 800 is 0x0320 and goes out as
// 0x03, 0x20.
std::vector<uint8_t> rawScreenRequest(const TabletClient::ServerInit& init) {
    const uint16_t w = init.width, h = init.height;
    return {3, 0, 0, 0, 0, 0, uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h)};
}
// Puts the messages into one buffer in the order given, so that a single send can carry them all.
std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Returns the key codes of the lines of type 10, in the order of the record. The comma in the
// search text keeps a type such as 100 out, and the 10 added to the position is the length of
// "keyCode": with its quotes and colon. A record that cannot be opened gives an empty list.
std::vector<int> keysPosted(const std::string& record) {
    std::ifstream in(record);
    std::vector<int> keys;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"type\":10,") == std::string::npos) continue;
        const size_t code = line.find("\"keyCode\":");
        if (code != std::string::npos) keys.push_back(std::atoi(line.c_str() + code + 10));
    }
    return keys;
}

// Counts lines of type 5; the comma behind the number keeps 50 and the like out.
int motionsPosted(const std::string& record) {
    std::ifstream in(record);
    int motions = 0;
    for (std::string line; std::getline(in, line);)
        motions += line.find("\"type\":5,") != std::string::npos ? 1 : 0;
    return motions;
}

// Counts the lines that begin with type 22, have a wheel value other than 0 and carry 2 in field
// 99. That field may stand in the middle or at the end of the object, hence the comma or the
// brace, which also keep a value such as 20 from matching.
int scrollChangesPosted(const std::string& record) {
    std::ifstream in(record);
    int changes = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("{\"type\":22,", 0) != 0 || line.find("\"wheels\":[0,0,0]") != std::string::npos)
            continue;
        changes += line.find("\"99\":2,") != std::string::npos || line.find("\"99\":2}") != std::string::npos
                       ? 1
                       : 0;
    }
    return changes;
}

// Returns the characters typed, as xev logged them. xev prints the keysym on a later line than the
// event's name, so a press is remembered until its keysym comes. Clearing it then keeps the keysym
// of the release out.
std::string keysOfXev(const std::string& log) {
    std::istringstream lines(log);
    std::string keys;
    bool press = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("KeyPress event", 0) == 0) press = true;
        const size_t at = line.find("(keysym 0x");
        if (press && at != std::string::npos) {
            // The offset of 10 skips "(keysym 0x", so "(keysym 0x61, a)" is read as hex 61 and
            // gives 'a'. This suits Latin-1 keysyms, whose value is the character's code.
            keys += char(std::strtol(line.c_str() + at + 10, nullptr, 16));
            press = false;
        }
    }
    return keys;
}

}  // namespace Tavro::E2e
