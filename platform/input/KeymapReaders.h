#pragma once
// How far the X clients have come in the keymap changes the replay made.
//
// An X client that translates keys reads the keymap again after a mapping
// change: at once as an XCB toolkit takes the change, or as Xlib hands the
// change to the program and at the next key it translates after reading
// more. So a client works through the replay's changes reading the keymap,
// and once it has read it after a change and then read nothing for
// KQuiet, it has handled that change and every key sent before it: it
// reads again as long as changes it has not handled wait for it.
//
// The RECORD extension shows, on a second connection of this object's own,
// every client's requests that read key mappings (core GetKeyboardMapping,
// XKB GetMap) and the replay's own ChangeKeyboardMapping requests, in the
// order the server took them. A client that reads nothing may also be
// waiting for the processor or for the server, not done: the server
// answers a request of the replay's own first (taking the client's
// earlier requests), and a client that names its process (_NET_WM_PID) on
// this machine counts as done only while that process sleeps.
//
// Threads: the replay's, under its mutex.

#include <X11/Xlib.h>
#include <X11/extensions/record.h>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

struct xcb_connection_t;

namespace platform::input::xreplay {

class KeymapReaders {
public:
    using Clock = std::chrono::steady_clock;
    // How long a client reads nothing before it counts as done with what
    // it had: longer than it pauses between reads while it works, and on a
    // busy machine, where programs wait for the processor, KLatenessFactor
    // times longer than this thread has lately woken late (a lateness
    // counts less by one part in KLatenessDecay of the time since), up to
    // KLongestQuiet.
    static constexpr std::chrono::milliseconds KQuiet{50};
    static constexpr int KLatenessFactor = 4;
    static constexpr int KLatenessDecay = 40;
    static constexpr std::chrono::milliseconds KLongestQuiet{1000};
    // How long start() waits for the server to begin recording.
    static constexpr std::chrono::milliseconds KStartWait{2000};

    KeymapReaders() = default;
    ~KeymapReaders();
    KeymapReaders(const KeymapReaders&) = delete;
    KeymapReaders& operator=(const KeymapReaders&) = delete;

    // Starts watching the server of control (on which the replay changes
    // the keymap) through a connection of its own to the display named.
    // False, watching nothing, when the server has no RECORD or XKB.
    bool start(Display* control, const char* name);
    bool watching() const { return mData != nullptr; }

    // The client that owns window, which has the keys now: 0 for none or
    // the server's own (the root window), and when nothing is watched. Finds
    // the client's process for handled() (on a third connection, xcb's,
    // which hands back errors instead of raising them: the window may be
    // gone).
    unsigned long follow(Window window);

    // Counts one keymap change the replay has just made on control; the
    // changes so far.
    void changed() { ++mChanges; }
    uint64_t changes() const { return mChanges; }

    // The number of the latest change client has handled (0 for none), from
    // what the server has recorded so far; takes that without waiting.
    uint64_t handled(unsigned long client);

    // When client last read the keymap, as far as recorded; the epoch when
    // it never did.
    Clock::time_point lastRead(unsigned long client) const;

    // Waits until the server records more or until deadline, at most a few
    // milliseconds.
    void waitForRecord(Clock::time_point deadline);
    // The same wait in two halves, for a caller that lets go of the
    // replay's mutex while it waits: the descriptor to wait on (-1 when
    // nothing is watched) and the longest wait, which any thread may do;
    // then, with the mutex held again, what a wait from asleep to woke that
    // found nothing recorded says of how late this thread wakes.
    int descriptor() const;
    static constexpr int KWaitStepMs = 5;
    void noteWait(Clock::time_point asleep, Clock::time_point woke, int timeoutMs, bool recorded);

    // Takes what the server has recorded so far, so that it does not pile
    // up there (any client's keymap reads are recorded, not only those after
    // the replay's changes).
    void drain();

private:
    static void intercept(XPointer self, XRecordInterceptData* data);
    Clock::duration quiet() const;
    void startQueries(const char* name);
    // Whether the followed client's process runs or waits for the processor.
    bool processRunning() const;

    Display* mControl = nullptr;         // the replay's connection
    Display* mData = nullptr;            // the recording connection
    xcb_connection_t* mQuery = nullptr;  // for the followed client's process
    uint32_t mPidAtom = 0;
    unsigned long mFollowed = 0;  // the client follow() found last
    int mFollowedPid = 0;         // its process, 0 when unknown
    XRecordContext mContext = 0;
    unsigned long mBaseMask = 0;  // the resource id bits that name the client
    unsigned long mOwnBase = 0;   // the control connection's client
    int mXkbOpcode = 0;
    bool mStarted = false;   // the server has begun recording
    uint64_t mChanges = 0;   // keymap changes made on the control connection
    uint64_t mRecorded = 0;  // of those, how many the server has taken
    struct Reader {
        unsigned long client = 0;
        uint64_t recordedBefore = 0;  // changes taken before its latest read
        Clock::time_point lastRead;   // when that read was seen
        uint64_t handled = 0;
    };
    std::array<Reader, 32> mReaders{};  // the clients that read most recently
    Clock::duration mLateness{};        // how late waits woke lately
    Clock::time_point mLatenessAt;
    size_t mNextReader = 0;
};

}  // namespace platform::input::xreplay
