#pragma once
// The per-session input adapter: maps one client's pointer, touch and key
// input onto the computer through the shared InputHub.
#include "engine/mac/TouchPoint.h"

#include <cstdint>
#include <map>
#include <memory>

namespace Tavro {

class InputHub;

// One held key of the client, keyed by keysym in Input::heldKeys. Times are
// steady-clock milliseconds.
struct HeldKey {
    uint32_t claim = 0;          // side-less claim the key was pressed under
    bool clientRepeat = false;   // the client clocks repeats (age-stamped)
    bool hostRepeat = false;     // the host repeats the key itself
    bool pendingRepeat = false;  // one repeat is due at the next flush
    int64_t pressMs = 0;         // when the press arrived
    int64_t lastRepeatMs = 0;    // when the last repeat was accepted
    uint16_t lastStamp = 0;      // client's stamp of the last accepted repeat, 10 ms units
    int64_t offsetMs = 0;        // client clock offset against ours
    bool offsetValid = false;
    bool armed = false;      // repeats are accepted
    bool repeating = false;  // at least one repeat was accepted
};

// Thread: the owning session's thread. Calls into the hub take its mutex.
class Input {
public:
    // hub may be null: the adapter then makes a hub of its own. Calls the
    // platform input's init under the hub's mutex.
    explicit Input(std::shared_ptr<InputHub> hub);
    virtual ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Remembers the event as the last pointer event, moves the pointer and
    // sets the buttons of mask (bit 0 also while buttonHold is above 0).
    // Returns the mapped position: x in the low 32 bits, y in the high 32.
    virtual uint64_t handlePointerEvent(uint16_t x, uint16_t y, uint8_t mask);
    // Hands the contacts to the computer's touch injection; count may be 0.
    virtual void handleTouchEvent(const TouchPoint* points, int count);
    // Runs a host command through the platform input under the hub's lock.
    virtual void handleHostCommand(uint32_t command);
    // In the tablet's own client mode: one hub repeat for every held key in
    // client-repeat mode whose repeat is pending, clearing the flag.
    virtual void flushKeyRepeats();
    // Ends every touch contact this adapter holds.
    virtual void releaseTouch();
    // Releases every key, button and touch this adapter holds.
    virtual void releaseAll();

    // Capture geometry used to map client coordinates.
    virtual void setScaleFactor(double scale);
    virtual void setNativeResolution(int32_t width, int32_t height);
    virtual void setCaptureMonitorRect(int32_t x, int32_t y, int32_t width, int32_t height);

    std::shared_ptr<InputHub> hub;         // shared by all sessions; never null
    std::map<uint32_t, HeldKey> heldKeys;  // keysym -> entry
    int32_t buttonHold = 0;                // click keys held down (never below 0)
    uint16_t lastX = 0, lastY = 0;         // last pointer event
    uint8_t lastMask = 0;
    bool clientRepeat = false;    // client clocks key repeats (set by SetEncodings)
    bool touch = false;           // a gesture or rich-touch stream runs
    bool touchAvailable = false;  // the client has a touchscreen

    double scale = 1.0;
    int32_t nativeWidth = 0, nativeHeight = 0;
    int32_t monitorX = 0, monitorY = 0, monitorWidth = 0, monitorHeight = 0;
};

}  // namespace Tavro
