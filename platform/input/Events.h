#pragma once
// Posted input events: keyboard, mouse, scroll-wheel and empty (gesture and
// dock) events as the engine's input back end builds and posts them into the
// user's session.
//
// Every posted event is recorded: in memory (a bounded ring that tests read
// with recorded() and waitForCount(), unless setMemoryRecording(false) turned
// it off) and, when file recording is on, as one
// JSON line appended under an exclusive flock to the world's "events.jsonl",
// so that tests of the engine process can read them. File recording is on
// when TAVRO_SIM_DIR is set, unless setFileRecording() decides otherwise.
//
// When DISPLAY names a reachable X server the events are also replayed there
// through XTest (XReplay.cpp says how each kind maps).
//
// Time stamps are "mach absolute time", which here is CLOCK_MONOTONIC in
// nanoseconds (timebase 1/1).
//
// Threads: any; posting is serialised internally.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace platform::input {

// Event types, as the posting code names them.
enum EventType : int32_t {
    KLeftMouseDown = 1,
    KLeftMouseUp = 2,
    KRightMouseDown = 3,
    KRightMouseUp = 4,
    KMouseMoved = 5,
    KLeftMouseDragged = 6,
    KRightMouseDragged = 7,
    KKeyDown = 10,
    KKeyUp = 11,
    KFlagsChanged = 12,
    KScrollWheel = 22,
    KOtherMouseDown = 25,
    KOtherMouseUp = 26,
    KOtherMouseDragged = 27,
    KGesture = 29,
    KDockControl = 30,
    KNull = 0,  // an empty event before its type field is set
};

enum class Tap : uint8_t { Hid = 0, Session = 1 };

// Numbered event fields the back end sets.
enum Field : uint16_t {
    KFieldClickState = 1,
    KFieldKeyAutorepeat = 8,
    KFieldScrollContinuous = 88,
    KFieldScrollPhase = 99,
    KFieldMomentumPhase = 123,
};

// Flag bits.
constexpr uint64_t KFlagCapsLock = 0x10000, KFlagShift = 0x20000, KFlagControl = 0x40000,
                   KFlagOption = 0x80000, KFlagCommand = 0x100000, KFlagFunction = 0x800000,
                   KFlagNonCoalesced = 0x100;

// One event. Plain value, no allocation: the numbered fields live in a
// fixed table.
struct Event {
    struct NumberedField {
        uint16_t number = 0;
        bool isDouble = false;
        int64_t integer = 0;
        double real = 0;
    };
    static constexpr size_t KMaxFields = 24;

    int32_t type = KNull;
    Tap tap = Tap::Hid;
    double x = 0, y = 0;  // location, global coordinates
    uint64_t flags = 0;
    uint64_t timestamp = 0;   // mach time; 0 = stamped when posted
    uint16_t keyCode = 0;     // keyboard events
    bool keyDown = false;     // keyboard events: a press (kept when the type becomes flags-changed)
    int32_t mouseButton = 0;  // mouse events: 0 left, 1 right, 2 centre
    int32_t scrollUnits = 0;  // scroll events: 0 pixel, 1 line
    int32_t wheelCount = 0;
    std::array<int32_t, 3> wheels{};
    std::array<char16_t, 2> text{};  // keyboard events: UTF-16 string
    uint8_t textLength = 0;
    uint8_t fieldCount = 0;
    std::array<NumberedField, KMaxFields> fields{};

    void setInteger(uint16_t number, int64_t value);
    void setDouble(uint16_t number, double value);
    // The field's value; 0 when it was never set.
    int64_t integerField(uint16_t number) const;
    double doubleField(uint16_t number) const;
    bool hasField(uint16_t number) const;
    // Sets the UTF-16 string (at most two units).
    void setText(const char16_t* units, uint8_t length);
    // The event as one JSON object (the events.jsonl line without newline).
    size_t toJson(char* out, size_t capacity) const;
};

// Event constructors.
Event keyboardEvent(uint16_t keyCode, bool down);
Event mouseEvent(int32_t type, double x, double y, int32_t button);
Event scrollWheelEvent(int32_t units, int32_t wheelCount, int32_t wheel1, int32_t wheel2, int32_t wheel3);
Event emptyEvent();

// Posts the event at the tap: stamps it (when its timestamp is 0), records
// it and replays it under X.
void post(Event event, Tap tap);
// Readies the post of a key press that types codePoint (a keyboard event
// carrying it as its string): where the system first gives the character a
// key (a spare keycode under X, once the focused client has read the
// keymap), that happens here, waiting as long as it takes without holding
// up other threads' posts, so that the press posted next goes through at
// once. abandon, when set, is asked between waits: true ends them. False
// when it did, or when no key could be had for the character.
bool prepareCharacter(uint32_t codePoint, const std::function<bool()>& abandon);
// The same for a key press of virtual key code keyCode that will carry
// flags, where the system must first give it a key of its own (under X: a
// spare keycode for a key whose X key types something else, XReplay.h).
bool prepareKey(uint16_t keyCode, uint64_t flags, const std::function<bool()>& abandon);

// Mach absolute time (CLOCK_MONOTONIC nanoseconds) and its timebase.
uint64_t machAbsoluteTime();
struct Timebase {
    uint32_t numer = 1, denom = 1;
};
Timebase machTimebase();

// Whether a button (0 left, 1 right, 2 centre) is down in the HID system
// state: from X's pointer when replaying, else from the events posted.
bool hidButtonDown(int32_t button);
// The combined session flags state, every source's: caps lock and the
// Shift, Control, Option and Command that are down (X's modifiers when
// replaying, this process's own presses among them; else the simulated
// caps-lock state and what the simulated session's other sources hold).
uint64_t combinedFlagsState();

// Recording.
std::vector<Event> recorded();
// How many events were posted since the last clearRecorded().
size_t recordedCount();
void clearRecorded();
// Waits until at least count events were posted since clearRecorded(); false
// on timeout.
bool waitForCount(size_t count, std::chrono::milliseconds timeout);
// Turns the events.jsonl lines on or off for this process.
void setFileRecording(bool on);
// Turns the in-memory record (recorded()) on, the default, or off for this
// process; a change empties it. Off, posted events are still counted,
// written to events.jsonl and replayed, and still move the simulated button
// state, but none is kept: a program that never reads the record back does
// not hold a full ring (some 10 MiB).
void setMemoryRecording(bool on);
constexpr const char* KEventsFile = "events.jsonl";

// True when events are replayed on an X server.
bool replayingOnX();
// Brings posting up now rather than at the first event: under X, connects
// to the server, where what an earlier process's replay left held is taken
// back (XReplay.h).
void startPosting();

namespace sim {
// Sets the simulated caps-lock state (no X server).
void setCapsLock(bool on);
// Sets the modifiers (KFlagShift, KFlagControl, KFlagOption, KFlagCommand)
// that the simulated session's other sources hold, the person's keyboard
// (no X server).
void setHeldFlags(uint64_t flags);
// Forgets the simulated button state.
void resetButtons();
}  // namespace sim

}  // namespace platform::input
