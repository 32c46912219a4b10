#pragma once
// The platform input injector: posts the clients' keys, pointer, wheel and
// gestures into the user's session and answers questions about the host's
// keyboard settings.
#include "engine/input/TouchPoint.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Tavro {

enum class GestureKind : uint8_t { Scroll = 0, Magnify = 1, Rotate = 2, DockSwipe = 3, SingleEvent = 4 };
enum class GesturePhase : uint8_t { Begin = 0, Change = 1, End = 2, Cancel = 3 };

// Host command numbers understood by invokeHostCommand.
constexpr uint32_t KHostCommandDictation = 1;

// Thread: called only under the InputHub's mutex, from whichever session
// thread holds it (the injector's own threads take only its own locks).
class SysInput {
public:
    virtual ~SysInput() = default;
    // Prepares the injector; called once per new connection, so repeatable.
    virtual bool init() = 0;
    // A key press or release by keysym; hostRepeat asks the host to repeat
    // the key while it is held.
    virtual void injectKey(uint32_t keysym, bool down, bool hostRepeat) = 0;
    // A press or release of a character without a key.
    virtual void injectKeyUnicode(uint32_t codePoint, bool down, bool hostRepeat) = 0;
    // Starts or stops host repeat of a key that is already down.
    virtual void setKeyHostRepeat(uint32_t keysym, bool on) = 0;
    // One autorepeat press of a held key, now.
    virtual void injectKeyRepeat(uint32_t keysym) = 0;
    // Key repeat: delay in ms in the low 16 bits, interval in ms in the high
    // 16 bits.
    virtual uint32_t keyRepeatConfig() const = 0;
    // Bit set of host commands the injector runs; bit 0 Dictation.
    virtual uint32_t hostCapabilities() const = 0;
    virtual void invokeHostCommand(uint32_t command) = 0;
    // Pointer position, screen coordinates.
    virtual void injectMouse(int32_t x, int32_t y) = 0;
    // button 0 left, 1 middle, 2 right.
    virtual void injectMouseButton(int32_t button, bool down, int32_t x, int32_t y, int32_t clickCount) = 0;
    virtual void injectMouseWheel(int32_t amount, bool vertical, bool fine) = 0;
    // Releases every modifier the injector holds.
    virtual void resetModifiers() = 0;
    virtual void setScaleFactor(double scale) = 0;
    virtual void setCaptureMonitorRect(int32_t, int32_t, int32_t, int32_t) {}
    virtual void setTouchAvailable(bool) {}
    // Native touch injection; false when the injector has none.
    virtual bool injectTouch(const TouchPoint*, size_t) { return false; }
    // One gesture step; extra is passed through, ageMs is how old the step
    // was when the client sent it. True when the step changed something the
    // person sees: it scrolled, zoomed, rotated or swiped by an amount the
    // computer moved by, or posted the single gesture event; a begin, an
    // end, and a step whose amounts are zero (or too small to move anything
    // yet) show nothing.
    virtual bool injectGesture(GestureKind kind, GesturePhase phase, int32_t dx, int32_t dy, uint8_t extra,
                               uint8_t ageMs) = 0;
    // Ends every touch contact and gesture posted so far.
    virtual void releaseTouch() = 0;
    // Whether a gesture posted so far still runs on without further steps
    // (a scroll's momentum after its end).
    virtual bool gestureRunning() const { return false; }
    // Readies a press of keysym that the hub is about to pass on. Called on
    // the pressing session's thread without the hub's mutex, so that what it
    // waits for holds up that session only: an injector whose characters
    // need a key set up first does that here, and the press then goes
    // through at once. abandon, when set, is asked between waits and ends
    // them. False when the press could not be readied; it is then dropped.
    // Any thread, several at once.
    virtual bool prepareKey(uint32_t, const std::function<bool()>&) { return true; }
    // Whether a press of keysym posts anything: false for a keysym the
    // injector knows neither a key nor a character for, whose press and
    // release it ignores. Depends on keysym alone (constant tables), so it
    // may be called without the hub's mutex.
    virtual bool reachesKey(uint32_t) const { return true; }
    // Whether a press of keysym shows the person something by itself: a key
    // that types, moves or acts, or a character the computer has. A
    // modifier (Shift, Control, Option, Command, Caps Lock) changes nothing
    // that can be seen until another key or a click comes with it, and a
    // keysym that reaches no key, or stands for a control character or a
    // code point with no character, shows nothing. Constant tables, like
    // reachesKey: any thread, no lock.
    virtual bool keyShows(uint32_t keysym) const { return reachesKey(keysym) && !isModifierKeysym(keysym); }
    // The X keysyms of the modifiers and the lock keys (0xFFE1 Shift_L to
    // 0xFFEE Hyper_R).
    static constexpr bool isModifierKeysym(uint32_t keysym) { return keysym >= 0xFFE1 && keysym <= 0xFFEE; }
};

}  // namespace Tavro
