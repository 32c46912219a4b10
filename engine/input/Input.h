#pragma once
// The per-session input adapter: maps one client's pointer, touch and key
// input onto the computer through the shared InputHub.
#include "engine/input/InputHub.h"
#include "engine/input/SysInput.h"
#include "engine/input/TouchPoint.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace Tavro {

// Thread: the owning session's thread. Calls into the hub take its mutex.
class Input {
public:
    // Keys one session holds at once. A keyboard holds a few; a client that
    // presses keys without releasing them would otherwise make the engine
    // remember every one: past this many, the key held longest goes up.
    static constexpr size_t KMaxHeldKeys = 64;

    // One held key of the client, keyed by keysym in heldKeys; created and
    // updated by the protocol session. Times are steady-clock milliseconds.
    struct KeyState {
        uint64_t pressOrder = 0;     // set by pressKey: larger is more recent
        uint32_t claim = 0;          // claim key the key was pressed under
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
        bool shows = false;      // its press, repeats and release show the person something (keyShows)
    };

    // hub may be null: every operation then does nothing.
    explicit Input(std::shared_ptr<InputHub> hub);
    virtual ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // One client pointer event: remembers it as the last raw event, maps it
    // to screen coordinates, presses and releases the buttons of mask (bit 0
    // also while buttonHold is above 0) with click counts, moves the pointer
    // and turns wheel bits 3 to 6 into wheel steps. Returns the mapped
    // position (the client's own without a hub).
    virtual std::pair<int32_t, int32_t> handlePointerEvent(uint16_t x, uint16_t y, uint8_t mask);
    // One frame of client touch contacts (at most the first 10 are used),
    // under the hub's ownership rule for touches and gestures
    // (InputHub::gesture). True when the contacts went to the computer.
    virtual bool handleTouchEvent(const TouchPoint* points, size_t count);
    // One gesture step of the client through the hub (InputHub::gesture):
    // dropped, passed, or passed and shown (it moved something the person
    // sees).
    InputHub::Step handleGesture(GestureKind kind, GesturePhase phase, int32_t dx, int32_t dy, uint8_t extra,
                                 uint8_t ageMs);
    // Ends the touch or gesture stream this adapter owns once it has sent
    // nothing of it for InputHub::KTouchSilenceNs. The session calls it
    // between messages.
    void endSilentTouch();
    // Runs a host command through the platform input under the hub's lock.
    virtual void handleHostCommand(uint32_t command);
    // In the tablet's own client mode: one hub repeat for every held key in
    // client-repeat mode whose repeat is pending, clearing the flag.
    virtual void flushKeyRepeats();
    // Ends every touch contact this adapter holds.
    virtual void releaseTouch();
    // Releases every key, button and touch this adapter holds.
    virtual void releaseAll();

    // Holds keysym, which is not held yet, with state and presses it through
    // the hub under state.claim and state.hostRepeat, once the hub has
    // readied the press (InputHub::prepareKey: a character may wait there
    // for a key of its own, which holds up this session only; a press that
    // could not be readied is dropped). With KMaxHeldKeys keys held already,
    // the one held longest is released first, as its own release would be,
    // so the computer sees it go up; true when one was.
    bool pressKey(uint32_t keysym, KeyState state);
    // Forgets the held key and releases it through the hub.
    void releaseKey(std::map<uint32_t, KeyState>::iterator held);

    // Capture geometry used to map client coordinates.
    virtual void setScaleFactor(double scale);
    virtual void setNativeResolution(int32_t width, int32_t height);
    virtual void setCaptureMonitorRect(int32_t x, int32_t y, int32_t width, int32_t height);
    // The size of the frames the capture delivers (the client's picture),
    // into which it fits the screen's native pixels.
    void setFrameResolution(int32_t width, int32_t height);

    // Maps a client position to the captured screen's native pixels (the
    // capture fits them into the frames it delivers: the size it reports,
    // else GCaptureResizeW x GCaptureResizeH).
    std::pair<double, double> mapPoint(double x, double y) const;
    bool resizeOutput(int32_t* width, int32_t* height) const;

    std::shared_ptr<InputHub> hub;          // shared by all sessions; may be empty
    std::map<uint32_t, KeyState> heldKeys;  // keysym -> entry; at most KMaxHeldKeys
    uint64_t pressSerial = 0;               // pressOrder of the latest pressKey
    uint64_t keysGivenWay = 0;              // held keys released by pressKey to make room
    int32_t buttonHold = 0;                 // click keys held down (0 to KMaxHeldKeys)
    uint16_t lastX = 0, lastY = 0;          // last raw pointer event
    uint8_t lastMask = 0;                   // its buttons (bits 0-2)
    uint8_t heldButtons = 0;                // bit 0 left, 1 middle, 2 right, as pressed through the hub
    int32_t positionX = 0, positionY = 0;   // last mapped position passed to injectMouse
    bool positionPosted = false;            // a position has been passed to injectMouse
    int64_t lastClickNs = 0;                // steady clock
    int32_t lastClickX = 0, lastClickY = 0;
    int32_t lastClickButton = -1;
    int32_t clickCount = 0;
    // Asked between the waits of a press being readied: true ends them (the
    // session sets it to its own end). Session thread.
    std::function<bool()> abandonWaits;
    bool clientRepeat = false;    // client clocks key repeats (set by SetEncodings)
    bool touch = false;           // the session has driven touches or gestures
    bool touchAvailable = false;  // the session announced a touchscreen to the hub

    int32_t nativeWidth = 0, nativeHeight = 0;  // captured screen, 0 until known
    int32_t frameWidth = 0, frameHeight = 0;    // the capture's frames, 0 until known
};

}  // namespace Tavro
