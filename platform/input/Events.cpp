/*
 * Builds input events, records them and hands them to the X replay. post() is the way in: it
 * completes the event, then under the recorder's mutex keeps it in a bounded ring, counts it,
 * notes the simulated buttons and may append a JSON line to a file; once unlocked, it wakes
 * waiters and replays the event. recorded() and waitForCount() read back what post() stored.
 * Questions about buttons and modifiers go to the X replay first and fall back to the simulated
 * state when it gives no answer.
 */
#include "platform/input/Events.h"

#include "platform/input/XReplay.h"
#include "platform/world/World.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace platform::input {

namespace {

// The in-memory ring keeps the newest events; older ones are dropped so a
// long-running engine does not grow without bound. It grows as events come
// (an event is several hundred bytes, so a ring made whole up front would
// hold about 11 MiB in every process that merely reads the input state).
constexpr size_t KRingSize = 1u << 14;

// While memory is on, count decides the slot of the next event, so ring and count must stay in
// step: a ring that is emptied needs count back at 0. With memory off, count still rises, which
// keeps waitForCount() working.
struct Recorder {
    std::mutex mutex;  // guards every member below
    std::condition_variable posted;
    std::vector<Event> ring;  // at most KRingSize; slot i holds event number i modulo KRingSize
    size_t count = 0;         // events since the last clear
    bool memory = true;       // events are kept in ring
    int fileMode = -1;        // -1 undecided (follows TAVRO_SIM_DIR), 0 off, 1 on
    // Stays open from one event to the next; below 0 means not open.
    int fd = -1;
    std::string simDir;                       // TAVRO_SIM_DIR when fd was opened
    bool buttons[3] = {false, false, false};  // simulated HID button state
    bool capsLock = false;
    uint64_t heldFlags = 0;  // modifiers other sources hold (sim::setHeldFlags)
};

Recorder& recorder() {
    static Recorder* instance = new Recorder;  // outlives every poster at exit
    return *instance;
}

// An explicit setFileRecording() wins. Until then the environment is read again at each event, so
// setting TAVRO_SIM_DIR later still turns recording on.
bool fileRecordingOn(const Recorder& r) {
    if (r.fileMode >= 0) return r.fileMode == 1;
    const char* dir = std::getenv("TAVRO_SIM_DIR");
    return dir && *dir;
}

// Appends one line to events.jsonl under an exclusive flock, so lines from
// several processes never interleave.
void appendLine(Recorder& r, const Event& event) {
    // The folder is looked up again only when TAVRO_SIM_DIR changed.
    const char* dir = std::getenv("TAVRO_SIM_DIR");
    // A failed open leaves fd below 0, so the next event tries again.
    if (r.fd < 0 || r.simDir != (dir ? dir : "")) {
        if (r.fd >= 0) ::close(r.fd);
        r.simDir = dir ? dir : "";
        r.fd = world::openAppend(KEventsFile);
        if (r.fd < 0) return;
    }
    char line[1536];
    // One byte is held back for the newline: toJson() returns at most 1535, so the newline lands
    // at index 1535 at the latest.
    size_t length = event.toJson(line, sizeof(line) - 1);
    line[length++] = '\n';
    if (::flock(r.fd, LOCK_EX) != 0) return;
    size_t done = 0;
    // write() may take only part of the line; the rest follows under the same lock, so no other
    // locking writer gets in between.
    while (done < length) {
        const ssize_t wrote = ::write(r.fd, line + done, length - done);
        if (wrote <= 0) break;
        done += size_t(wrote);
    }
    ::flock(r.fd, LOCK_UN);
}

void noteButtons(Recorder& r, const Event& event) {
    switch (event.type) {
        case KLeftMouseDown:
            r.buttons[0] = true;
            break;
        case KLeftMouseUp:
            r.buttons[0] = false;
            break;
        case KRightMouseDown:
            r.buttons[1] = true;
            break;
        case KRightMouseUp:
            r.buttons[1] = false;
            break;
        // All buttons other than left and right share slot 2, whatever the event's mouseButton
        // says.
        case KOtherMouseDown:
            r.buttons[2] = true;
            break;
        case KOtherMouseUp:
            r.buttons[2] = false;
            break;
        default:
            break;
    }
}

// Returns the new end of the text. snprintf reports the length it wanted, not what fitted, so the
// result is capped at capacity; from then on further calls write nothing, and callers can chain
// them without checking.
size_t appendf(char* out, size_t capacity, size_t at, const char* format, auto... values) {
    if (at >= capacity) return at;
    const int n = std::snprintf(out + at, capacity - at, format, values...);
    return n < 0 ? at : std::min(capacity, at + size_t(n));
}

}  // namespace

// Replaces the field of that number in place, even if it held a double, or else appends it; once
// KMaxFields are held, a new number is ignored. The value is stored in both forms so that
// doubleField() can read it too.
void Event::setInteger(uint16_t number, int64_t value) {
    for (uint8_t i = 0; i < fieldCount; ++i) {
        if (fields[i].number != number) continue;
        fields[i] = NumberedField{number, false, value, double(value)};
        return;
    }
    if (fieldCount < KMaxFields) fields[fieldCount++] = NumberedField{number, false, value, double(value)};
}

// Works as setInteger() does, but marks the field as a double for toJson(). The integer form drops
// the fraction: 2.9 reads as 2 through integerField().
void Event::setDouble(uint16_t number, double value) {
    for (uint8_t i = 0; i < fieldCount; ++i) {
        if (fields[i].number != number) continue;
        fields[i] = NumberedField{number, true, int64_t(value), value};
        return;
    }
    if (fieldCount < KMaxFields) fields[fieldCount++] = NumberedField{number, true, int64_t(value), value};
}

// A missing field reads as 0, just like one set to 0; hasField() tells them apart.
int64_t Event::integerField(uint16_t number) const {
    for (uint8_t i = 0; i < fieldCount; ++i)
        if (fields[i].number == number) return fields[i].integer;
    return 0;
}

double Event::doubleField(uint16_t number) const {
    for (uint8_t i = 0; i < fieldCount; ++i)
        if (fields[i].number == number) return fields[i].real;
    return 0;
}

bool Event::hasField(uint16_t number) const {
    for (uint8_t i = 0; i < fieldCount; ++i)
        if (fields[i].number == number) return true;
    return false;
}

// Units beyond the fixed size of text are cut off.
void Event::setText(const char16_t* units, uint8_t length) {
    textLength = std::min<uint8_t>(length, uint8_t(text.size()));
    for (uint8_t i = 0; i < textLength; ++i)
        text[i] = units[i];
}

// Keys depend on the type: keyboard events carry key and text, scroll events their wheels, and the
// rest a button, except gesture, dock and null events. 17 significant digits let a double be read
// back exactly.
size_t Event::toJson(char* out, size_t capacity) const {
    size_t at = appendf(out, capacity, 0,
                        "{\"type\":%d,\"tap\":%d,\"x\":%.17g,\"y\":%.17g,\"flags\":%llu,\"timestamp\":%llu",
                        type, int(tap), x, y, (unsigned long long)flags, (unsigned long long)timestamp);
    if (type == KKeyDown || type == KKeyUp || type == KFlagsChanged) {
        at = appendf(out, capacity, at, ",\"keyCode\":%u,\"down\":%s,\"text\":[", unsigned(keyCode),
                     keyDown ? "true" : "false");
        for (uint8_t i = 0; i < textLength; ++i)
            at = appendf(out, capacity, at, i ? ",%u" : "%u", unsigned(text[i]));
        at = appendf(out, capacity, at, "]");
    } else if (type == KScrollWheel) {
        // Wheels beyond wheelCount are written as 0 even if a value is stored: a count of 1 with
        // wheels 3, 5, 0 gives [3,0,0].
        at = appendf(out, capacity, at, ",\"units\":%d,\"wheels\":[%d,%d,%d]", scrollUnits, wheels[0],
                     wheelCount > 1 ? wheels[1] : 0, wheelCount > 2 ? wheels[2] : 0);
    } else if (type != KGesture && type != KDockControl && type != KNull) {
        at = appendf(out, capacity, at, ",\"button\":%d", mouseButton);
    }
    at = appendf(out, capacity, at, ",\"fields\":{");
    for (uint8_t i = 0; i < fieldCount; ++i) {
        const NumberedField& f = fields[i];
        if (f.isDouble)
            at = appendf(out, capacity, at, i ? ",\"%u\":%.17g" : "\"%u\":%.17g", unsigned(f.number), f.real);
        else
            at = appendf(out, capacity, at, i ? ",\"%u\":%lld" : "\"%u\":%lld", unsigned(f.number),
                         (long long)f.integer);
    }
    return appendf(out, capacity, at, "}}");
}

Event keyboardEvent(uint16_t keyCode, bool down) {
    Event event;
    event.type = down ? KKeyDown : KKeyUp;
    event.keyCode = keyCode;
    event.keyDown = down;
    return event;
}

Event mouseEvent(int32_t type, double x, double y, int32_t button) {
    Event event;
    event.type = type;
    event.x = x;
    event.y = y;
    event.mouseButton = button;
    return event;
}

Event scrollWheelEvent(int32_t units, int32_t wheelCount, int32_t wheel1, int32_t wheel2, int32_t wheel3) {
    Event event;
    event.type = KScrollWheel;
    event.scrollUnits = units;
    // Keeps the count within the three wheels stored.
    event.wheelCount = std::clamp(wheelCount, 1, 3);
    event.wheels = {wheel1, wheel2, wheel3};
    return event;
}

Event emptyEvent() {
    return Event{};
}

uint64_t machAbsoluteTime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds on a clock that setting the wall time does not move: 2 s and 5 ns give
    // 2000000005.
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

Timebase machTimebase() {
    return Timebase{};
}

// Takes its own copy, so the tap, timestamp and type filled in here do not reach the caller's
// event. The type is settled before the lock, since the button state, the JSON line and the replay
// all depend on it.
void post(Event event, Tap tap) {
    event.tap = tap;
    if (event.timestamp == 0) event.timestamp = machAbsoluteTime();
    // An empty event's type lives in field 55, as the dock events set it.
    if (event.type == KNull && event.hasField(55)) event.type = int32_t(event.integerField(55));
    Recorder& r = recorder();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.memory) {
            // The ring grows by one until it is full, then the oldest event is overwritten: event
            // 16384 goes back to slot 0.
            const size_t slot = r.count % KRingSize;
            if (slot < r.ring.size())
                r.ring[slot] = event;
            else
                r.ring.push_back(event);
        }
        ++r.count;
        noteButtons(r, event);
        if (fileRecordingOn(r)) appendLine(r, event);
    }
    // Both calls run without the mutex, so a woken waiter can take it at once. A waiter may
    // therefore see the count before the event has been replayed.
    r.posted.notify_all();
    xreplay::replay(event);
}

bool prepareCharacter(uint32_t codePoint, const std::function<bool()>& abandon) {
    return xreplay::prepareCharacter(codePoint, abandon);
}

bool prepareKey(uint16_t keyCode, uint64_t flags, const std::function<bool()>& abandon) {
    return xreplay::prepareKey(keyCode, flags, abandon);
}

bool hidButtonDown(int32_t button) {
    bool down = false;
    if (xreplay::buttonDown(button, &down)) return down;
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The range test must come before the index; an unknown button counts as up.
    return button >= 0 && button < 3 && r.buttons[button];
}

uint64_t combinedFlagsState() {
    uint64_t flags = 0;
    if (xreplay::flagsState(&flags)) return flags;
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    return (r.capsLock ? KFlagCapsLock : 0) | r.heldFlags;
}

std::vector<Event> recorded() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // With memory off, count may be above 0 while ring is empty, so the loop below would read past
    // its end.
    if (!r.memory) return {};
    const size_t kept = std::min(r.count, KRingSize);
    std::vector<Event> out;
    out.reserve(kept);
    // Runs from oldest to newest: with count 16390 it starts at event 6, in slot 6, and ends with
    // event 16389, in slot 5.
    for (size_t i = r.count - kept; i < r.count; ++i)
        out.push_back(r.ring[i % KRingSize]);
    return out;
}

size_t recordedCount() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.count;
}

void clearRecorded() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The old events stay in ring but are out of reach: recorded() looks no further than count,
    // and new events overwrite them from slot 0.
    r.count = 0;
}

bool waitForCount(size_t count, std::chrono::milliseconds timeout) {
    Recorder& r = recorder();
    std::unique_lock<std::mutex> lock(r.mutex);
    // The test runs under the mutex, so no event slips by between test and sleep. Returns at once
    // if the count is already reached, and false if it is not by the timeout.
    return r.posted.wait_for(lock, timeout, [&] { return r.count >= count; });
}

void setMemoryRecording(bool on) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Setting the same state again must not lose the events kept so far.
    if (r.memory == on) return;
    r.memory = on;
    // Swapping with an empty vector gives the memory back, which clear() would not. The count
    // restarts with it: left at 5, the next event would be pushed to slot 0 while recorded()
    // looked for it in slot 5.
    std::vector<Event>().swap(r.ring);
    r.count = 0;
}

void setFileRecording(bool on) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // From here on TAVRO_SIM_DIR no longer decides whether to record, since nothing sets the mode
    // back to undecided.
    r.fileMode = on ? 1 : 0;
}

bool replayingOnX() {
    return xreplay::active();
}

void startPosting() {
    xreplay::active();
}

namespace sim {

void setCapsLock(bool on) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.capsLock = on;
}

void setHeldFlags(uint64_t flags) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Replaces the whole held set, so 0 releases everything. Caps lock is masked out because
    // setCapsLock() alone governs it.
    r.heldFlags = flags & (KFlagShift | KFlagControl | KFlagOption | KFlagCommand);
}

void resetButtons() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Clears the simulated state only; hidButtonDown() still reports what the X replay says when
    // that answers.
    std::fill(std::begin(r.buttons), std::end(r.buttons), false);
}

}  // namespace sim

}  // namespace platform::input
