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
// order the server took them.
//
// Threads: the replay's, under its mutex.

#include <X11/Xlib.h>
#include <X11/extensions/record.h>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::input::xreplay {

class KeymapReaders {
public:
    using Clock = std::chrono::steady_clock;
    // How long a client reads nothing before it counts as done with what
    // it had: longer than it pauses between reads while it works.
    static constexpr std::chrono::milliseconds KQuiet{50};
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

    // The client that owns resource id; 0 for none or the server's own (the
    // root window), and when nothing is watched.
    unsigned long clientOf(unsigned long id) const;

    // Counts one keymap change the replay has just made on control; the
    // changes so far.
    void changed() { ++mChanges; }
    uint64_t changes() const { return mChanges; }

    // The number of the latest change client has handled (0 for none), from
    // what the server has recorded so far; takes that without waiting.
    uint64_t handled(unsigned long client);

    // Waits until the server records more or until deadline, at most a few
    // milliseconds.
    void waitForRecord(Clock::time_point deadline);

    // Takes what the server has recorded so far, so that it does not pile
    // up there (any client's keymap reads are recorded, not only those after
    // the replay's changes).
    void drain();

private:
    static void intercept(XPointer self, XRecordInterceptData* data);

    Display* mData = nullptr;  // the recording connection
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
    size_t mNextReader = 0;
};

}  // namespace platform::input::xreplay
