#pragma once
// Replays posted events on the X server named by DISPLAY through XTest.
//
// Moves and drags go to the event's location (scale 1, less the main
// display's origin); mouse buttons 0, 1, 2 become X buttons 1, 3, 2, pressed
// and released at the event's location (the pointer goes there first); a line
// scroll is one click per event (wheel 1 > 0 button 4, < 0 button 5; wheel 2
// > 0 button 6, < 0 button 7); pixel scrolls give the same clicks, one per
// 30 accumulated pixels. Keys: the virtual key code's US-layout keysym, then
// its keycode; a flags-changed event presses or releases its modifier; each
// key and mouse event's flags decide which X modifiers are down for it, as
// far as this replay's own presses go: a modifier X already has from
// another source (the person's keyboard) is not pressed again, and only
// what this replay pressed is released, so another source's modifier is
// never let go. An autorepeat press is a release and a press of the held
// key. A key whose X key would type something other than the Mac's key
// under X's state (the keypad while Num Lock is off: a Mac's keypad types
// its digits; a printable key under another source's Shift the event does
// not name; one whose keysym X's keymap no longer carries) is typed
// through a spare keycode bound to what the Mac's key types, as characters
// are (below); mapping notices refresh the replay's copy of the keymap
// before each key. Gesture and dock events have no X form.
//
// A keyboard event with a Unicode string types the character through a
// spare keycode (one without keysyms) bound to it. X clients translate keys
// with their own copy of the keymap, which they read again only after they
// have read a change, so the characters take the spare keycodes in turn: a
// character already bound keeps its keycode; a new one takes a keycode never
// bound yet, else the least recently used one not held down, and only once
// the client that has the keyboard's focus has handled a keymap change made
// after that keycode's last key (KeymapReaders follows this through the
// RECORD extension; without it, or with no client to follow, once that key
// is 100 ms old). A client that reads nothing for a second is not waited
// for, nor one that keeps reading for 5 s. The bindings stay on the server
// when the replay ends (a client may not have read its last key yet).
//
// X repeats keys held through XTest on its own; each key the replay holds
// has X's repeat turned off for that key only, and set back to what it was
// at its release.
//
// What the replay holds and binds is recorded in the user's world
// (ReplayRecord.h); the first replay of a process on a server, which starts
// with its first use, takes back what replays that ended there left: their
// keys still down go up, each key's repeat is as it was, and their spare
// keycodes carry nothing again. Nothing an X client writes on the root
// window is acted on.
//
// Threads: any; calls are serialised. A character readied first
// (prepareCharacter) waits for its keycode there, letting other threads'
// events through meanwhile, and its press then goes through at once; one
// posted without readying waits in replay(), holding everything else up,
// while the client catches up (5 s at most).

#include "platform/input/Events.h"

#include <functional>

namespace platform::input::xreplay {

// True when DISPLAY names a reachable X server (checked once).
bool active();
void replay(const Event& event);
// Binds a spare keycode to the character once the clients could have read
// that keycode's last key, waiting as long as that takes (as replay() would)
// with the mutex let go between short steps, and keeps it for the press
// that follows. abandon, when set, is asked between the steps: true ends
// the wait. False when it did, or when every spare keycode stayed kept for
// other characters for 5 s; true otherwise (also when not replaying).
bool prepareCharacter(uint32_t codePoint, const std::function<bool()>& abandon);
// The same for the press of virtual key code keyCode under flags, where it
// takes a spare keycode (above); true at once where X's own key types it.
bool prepareKey(uint16_t keyCode, uint64_t flags, const std::function<bool()>& abandon);
// X's pointer button state; false when not replaying.
bool buttonDown(int32_t button, bool* down);
// X's modifier state as flags: caps lock when Lock is locked, and the Shift,
// Control, Option (Alt) and Command (Super) that are down, whoever holds
// them; false when not replaying.
bool flagsState(uint64_t* flags);
// The US-layout keysym of a virtual key code; 0 when it has none.
uint32_t keysymForKeyCode(uint16_t keyCode);
// X's key repeat delay and interval in ms; false when not replaying.
bool repeatRate(uint32_t* delayMs, uint32_t* intervalMs);

}  // namespace platform::input::xreplay
