#pragma once
// Strangers that try to keep the person out of the engine program, for the
// session-slot tests and the lockout benchmark: clients that take every
// place they can and then hold it as cheaply as each kind knows how, each
// from a loopback address that stands for a machine of its own; connections
// that trickle through their handshake or send nothing; the person's held
// tablet that reclaims its session, a streaming tablet and a minimal tray
// for the engine's tray channel; a relay that gives a client a slower round
// trip; and the engine's threads, descriptors and memory read from /proc.
//
// Threads: Strangers, Tricklers, IdleFlood, MiniTray and DelayRelay run
// threads of their own; everything else belongs to the calling thread.

#include "tests/e2e/HostileConnection.h"
#include "tests/support/TabletClient.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Tavro::E2e {

// count loopback addresses from 127.0.0.first on.
std::vector<std::string> loopbackAddresses(int first, int count);

// What each stranger does once it holds a session.
enum class StrangerKind {
    // Reads its first update, then sends one SetEncodings every 5 s.
    Chatter,
    // Reads its first update, then asks for a 1x1 update every 5 s and reads nothing.
    TinyRequest,
    // Reads its first update, then releases a key it never pressed every 5 s and reads nothing.
    ReleaseNoKey,
    // Tablet mode: completes the presence exchange (a stream presented) and
    // from then on reads everything the engine pushes.
    StreamAndRead,
    // Tablet mode: completes the presence exchange (held, a heartbeat
    // answered), then sends a heartbeat every 30 s and reads nothing.
    HoldAndBeat,
    // Reads its first update, then presses and releases keysym 0x20FFFFFF
    // (no key of the computer's) every 4 s and reads nothing.
    PressNoKey,
    // Reads its first update, then moves the pointer one pixel over and
    // back, a step every 4 s, and reads nothing.
    JigglePointer,
    // Connects with an 8 MiB receive buffer, never reads after its
    // handshake, and asks for the whole screen every 2 s.
    HoldUnread,
    // Reads its first update, then moves the pointer somewhere it has not
    // just been every second (work the computer takes), reading nothing.
    MovePointer,
    // Reads its first update, then asks for the whole screen every second
    // and reads everything the engine sends.
    ReadWholeScreen,
};

const char* strangerKindName(StrangerKind kind);

// Clients that knock on the engine's port until each holds a session, act
// as their kind does, and knock again once the engine ended them, on a
// thread of their own until stop(). Stranger i comes from
// addresses[i % addresses.size()].
class Strangers {
public:
    Strangers(uint16_t port, bool tablet, StrangerKind kind, int count, std::vector<std::string> addresses);
    ~Strangers() { stop(); }
    Strangers(const Strangers&) = delete;
    Strangers& operator=(const Strangers&) = delete;

    void start();
    // Stops the thread and closes every connection.
    void stop();
    // Sessions taken so far (a stranger that came back counts again) and
    // those found ended by the engine.
    int admitted() const { return mAdmitted.load(); }
    int ended() const { return mEnded.load(); }
    // Strangers that hold a session now.
    int holding() const { return mHolding.load(); }

private:
    struct Stranger;
    bool open(Stranger& s);
    void act(Stranger& s);
    void run();

    const uint16_t mPort;
    const bool mTablet;
    const StrangerKind mKind;
    const int mCount;
    const std::vector<std::string> mAddresses;
    std::thread mThread;
    std::atomic<bool> mRun{false};
    std::atomic<int> mAdmitted{0}, mEnded{0}, mHolding{0};
};

// A client of the mode from source (null: the system's choice) that has its
// first picture, or null. encodings: the mode's when empty.
std::unique_ptr<testing::TabletClient> pictureClient(uint16_t port, bool tablet, const char* source,
                                                     int timeoutMs,
                                                     const std::vector<int32_t>& encodings = {});

// Connections that each take one step of the handshake and setup every
// stepMs (the version, the security type, ClientInit, then a SetEncodings
// and never an update request), from addresses[i % addresses.size()], on a
// thread of their own; each closed by the engine is opened again.
class Tricklers {
public:
    Tricklers(uint16_t port, bool tablet, int count, std::vector<std::string> addresses, int stepMs);
    ~Tricklers() { stop(); }
    Tricklers(const Tricklers&) = delete;
    Tricklers& operator=(const Tricklers&) = delete;
    void stop();
    int opened() const { return mOpened.load(); }
    int closedByEngine() const { return mClosed.load(); }

private:
    struct Trickler;
    void run();

    const uint16_t mPort;
    const bool mTablet;
    const int mCount;
    const std::vector<std::string> mAddresses;
    const int mStepMs;
    std::atomic<bool> mRun{true};
    std::atomic<int> mOpened{0}, mClosed{0};
    std::thread mThread;
};

// Connections that announce a recovery of an earlier session and never make
// one: each sends, in one write as soon as it is connected, the version, the
// security type, the tablet's ClientInit with the recovery bit (0xA1), the
// tablet's SetEncodings and a request for the screen, then holds the
// connection, reading everything the engine sends when `reading`, nothing
// otherwise. Each is reset and opened again cycleMs after it was opened,
// and one the engine closed is opened again 250 ms later. Connection i comes from
// addresses[i % addresses.size()]; a thread of its own until stop().
class Jammers {
public:
    Jammers(uint16_t port, int count, std::vector<std::string> addresses, int cycleMs, bool reading);
    ~Jammers() { stop(); }
    Jammers(const Jammers&) = delete;
    Jammers& operator=(const Jammers&) = delete;
    void stop();
    int opened() const { return mOpened.load(); }
    int closedByEngine() const { return mClosed.load(); }
    // Bytes read after the engine's version, over every connection.
    int64_t bytesRead() const { return mBytes.load(); }

private:
    struct Jammer;
    void run();

    const uint16_t mPort;
    const int mCount;
    const std::vector<std::string> mAddresses;
    const int mCycleMs;
    const bool mReading;
    std::atomic<bool> mRun{true};
    std::atomic<int> mOpened{0}, mClosed{0};
    std::atomic<int64_t> mBytes{0};
    std::thread mThread;
};

// A stranger of the tablet's mode that streams after the full presence
// exchange and, backMs after each end of its connection (by the engine, or
// by rejoin()), connects again from the next of its addresses, in turn, and
// streams again. A thread of its own until stop().
class PresenceRacer {
public:
    PresenceRacer(uint16_t port, std::vector<std::string> addresses, int backMs);
    ~PresenceRacer() { stop(); }
    PresenceRacer(const PresenceRacer&) = delete;
    PresenceRacer& operator=(const PresenceRacer&) = delete;
    void stop();
    // Its presence exchanges the engine accepted so far.
    int accepted() const { return mAccepted.load(); }
    // Ends its connection itself; it comes back as after any end.
    void rejoin() { mRejoin = true; }

private:
    void run();

    const uint16_t mPort;
    const std::vector<std::string> mAddresses;
    const int mBackMs;
    std::atomic<bool> mRun{true};
    std::atomic<bool> mRejoin{false};
    std::atomic<int> mAccepted{0};
    std::thread mThread;
};

// The person's tablet, held in the background with its heartbeat answered,
// and the tokens the engine last gave it, which can lose its link and
// reclaim its session over a new one. Belongs to the calling thread.
class HeldTablet {
public:
    explicit HeldTablet(uint16_t port) : mPort(port) {}
    // Connects from `from` and holds its session with a heartbeat answered;
    // touched: first, while it streams, the person touches it (the pointer
    // moves), as before putting a tablet aside; else nothing reaches the
    // computer from it, as from a stranger that only holds.
    bool hold(const char* from, bool touched = true);
    // Aborts the link, as a tablet that loses its network does.
    void dropLink();
    // Reclaims the session from `from` with its tokens, trying again until it
    // is held again or timeoutMs pass; *tookMs how long it took.
    bool reclaim(const char* from, int timeoutMs, int64_t* tookMs);
    std::string error() const;

private:
    bool open(const char* from);
    bool readOffer(bool keep);
    bool heldAgain();

    const uint16_t mPort;
    std::unique_ptr<testing::TabletClient> mClient;
    Connection* mLink = nullptr;  // owned by mClient
    uint64_t mId = 0, mHigh = 0, mLow = 0, mGeneration = 2, mHeartbeat = 1;
};

// The tray's end of the tray channel, as much as the session-slot tests and
// the lockout benchmark need: it takes the engine's connection (--ipc PATH)
// on a socket of its own at path, answers every stream arm at once, and
// sends the lines it is given. A thread of its own.
class MiniTray {
public:
    explicit MiniTray(std::string path);
    ~MiniTray();
    MiniTray(const MiniTray&) = delete;
    MiniTray& operator=(const MiniTray&) = delete;
    const std::string& path() const { return mPath; }
    bool connected() const { return mConnected.load(); }
    // Sends one line (a command such as "DISCONNECT").
    void send(const std::string& line);

private:
    void run();

    const std::string mPath;
    int mListener = -1;
    int mPeer = -1;
    std::atomic<bool> mRun{true};
    std::atomic<bool> mConnected{false};
    std::mutex mMutex;  // guards mOutgoing
    std::string mOutgoing;
    std::thread mThread;
};

// A client of the tablet's mode that streams after the full presence
// exchange, from `from`, or null; *link is its connection (owned by the client).
std::unique_ptr<testing::TabletClient> streamingTablet(uint16_t port, const char* from, Connection** link);

// Input a stranger sends over and over to take the tablet's role, one
// round at a time. The first kinds show the person nothing; the last three
// do.
enum class Fidget {
    ShiftTap,           // Shift_L pressed and released
    ControlRTap,        // Control_R pressed and released
    KeysymTheMacLacks,  // keysym 0x20FFFFFF pressed and released
    ControlCharacter,   // the Unicode keysym of U+0001 (a control character) pressed and released
    PointerInPlace,     // a pointer event at (0, 0), where it is, pressing nothing
    ZeroGestureSteps,   // a scroll begun with zero amounts, then a change of zeros each round
    VisibleKey,         // 'a' pressed and released
    PointerMove,        // the pointer somewhere new each round
    Scroll,             // a scroll that moves 8 pixels each round
};
const char* fidgetName(Fidget kind);
// Whether the person sees the kind's input on the computer.
bool fidgetShows(Fidget kind);

// Sends one kind of input (in the tablet's byte order) on client every
// everyMs, on a thread of its own, until stop() or the link fails. The
// client belongs to it meanwhile; nothing reads what the engine sends.
class Fidgeter {
public:
    Fidgeter(testing::TabletClient& client, Fidget kind, int everyMs);
    ~Fidgeter() { stop(); }
    Fidgeter(const Fidgeter&) = delete;
    Fidgeter& operator=(const Fidgeter&) = delete;
    void stop();
    // Rounds sent so far; whether the link failed.
    int rounds() const { return mRounds.load(); }
    bool failed() const { return mFailed.load(); }

private:
    std::atomic<bool> mRun{true};
    std::atomic<int> mRounds{0};
    std::atomic<bool> mFailed{false};
    std::thread mThread;
};

// Relays TCP connections made to its own port on 127.0.0.1 to the engine's
// port, from source, holding every byte for delayMs each way: a client
// through it sees a round trip of twice delayMs (the kernel here has no
// netem to delay packets). One thread per direction of each connection.
class DelayRelay {
public:
    DelayRelay(uint16_t enginePort, const char* source, int delayMs);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;
    // The port to connect to; 0 when the relay could not listen.
    uint16_t port() const { return mPort; }

private:
    void accept();
    void pump(int from, int to);

    const uint16_t mEnginePort;
    const std::string mSource;
    const int mDelayMs;
    int mListener = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mRun{true};
    std::thread mAcceptor;
    std::mutex mMutex;  // guards mPumps and mSockets
    std::vector<std::thread> mPumps;
    std::vector<int> mSockets;
};

// Opens connections that send nothing, from source, at perSecond a second
// on a thread of its own, each kept until the engine closes it (or stop()).
class IdleFlood {
public:
    IdleFlood(uint16_t port, const char* source, int perSecond);
    // From each of sources in turn.
    IdleFlood(uint16_t port, std::vector<std::string> sources, int perSecond);
    ~IdleFlood() { stop(); }
    IdleFlood(const IdleFlood&) = delete;
    IdleFlood& operator=(const IdleFlood&) = delete;
    void stop();
    int opened() const { return mOpened.load(); }
    int closedByEngine() const { return mClosed.load(); }

private:
    std::thread mThread;
    std::atomic<bool> mRun{true};
    std::atomic<int> mOpened{0}, mClosed{0};
};

// Waits (at most timeoutMs, calling sample meanwhile) until the jam holds
// every handshake place of the engine whose log `log` returns: it has opened
// `opened` connections (more than its count: those the engine closed came
// again), and the engine met its bound of handshakes after that. False when
// it did not in time.
bool waitForJam(const Jammers& jam, int opened, const std::function<std::string()>& log, int timeoutMs,
                const std::function<void()>& sample);

// The addresses (IPv4, as the engine writes its peers ::ffff:a.b.c.d) of the
// clients that the engine's log, from offset on, says the tablet's role went
// to, in order.
std::vector<std::string> tabletRoleHolders(const std::string& log, size_t offset = 0);

// Whether the engine's log says it ended a session from host (an IPv4
// address) to make room for a newcomer. The engine's word, not the client's
// socket: a client that reads nothing may not see its connection's end while
// output it never took waits ahead of it.
bool endedToMakeRoom(const std::string& log, const std::string& host);

// The silence in ms the engine's log gives for the first session it ended
// as without work for a newcomer ("ending the session silent longest (N ms
// without work)", or "(never worked in the N ms since it came)"), a host's
// fair share apart; -1 when it ended none so.
int64_t silenceOfSessionEnded(const std::string& log);

// The engine's threads (entries of /proc/PID/task), open descriptors
// (/proc/PID/fd) and resident memory.
struct EngineFigures {
    int threads = 0;
    int descriptors = 0;
    int64_t rssKiB = 0;
};
bool readEngineFigures(pid_t pid, EngineFigures* out);
// The larger of each figure.
void keepPeak(EngineFigures& peak, const EngineFigures& now);
// How many times text comes in the engine's log.
int countInLog(const std::string& log, const std::string& text);
// Sessions the engine's log shows open: its "client connected: " lines less
// its "client disconnected" lines (each session writes both once).
int openSessionsInLog(const std::string& log);

// The engine's threads that serve sessions: each session's own thread, and
// the link writer it starts, which takes its name.
int sessionThreads(pid_t pid);
// A viewer's handshake as far as its ClientInit, in its own steps (the
// server's answers read, ServerInit not waited for); false when the engine
// did not greet it or closed it.
bool askForTheScreen(Connection& viewer);

// A standard viewer's messages, most significant byte first, to be sent
// together in one write: its encodings (raw), a key pressed and released,
// and a request for the whole screen.
std::vector<uint8_t> rawEncodings();
std::vector<uint8_t> rawKeyStroke(uint32_t keysym);
std::vector<uint8_t> rawScreenRequest(const testing::TabletClient::ServerInit& init);
std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts);

// The Mac key codes of the key presses the engine posted, in order, from
// the world's record of posted events (the file at record).
std::vector<int> keysPosted(const std::string& record);
// Motions the engine posted so far, from the same record.
int motionsPosted(const std::string& record);
// Scroll events the engine posted that move (changes of a scroll with a
// wheel not 0, momentum apart), from the same record.
int scrollChangesPosted(const std::string& record);
// The keysyms of the KeyPress events in xev's output, as characters, in order.
std::string keysOfXev(const std::string& log);

}  // namespace Tavro::E2e
