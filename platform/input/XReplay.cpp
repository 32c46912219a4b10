#include "platform/input/XReplay.h"

#include "platform/display/Display.h"
#include "platform/display/DisplayModel.h"
#include "platform/input/KeymapReaders.h"
#include "platform/input/ReplayRecord.h"
#include "platform/input/SpareKeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <thread>

namespace platform::input::xreplay {

namespace {

// Virtual key code -> keysym on the US layout (unshifted), and the keysym
// the Mac's key types under Shift where the X key that carries it may type
// another: the symbol of a printable key, and the keypad's own keysym at
// every level (a Mac's keypad has no Num Lock: its keys type their digits
// and signs). 0 for keys that type what X's key gives.
struct KeyName {
    uint16_t keyCode;
    uint32_t keysym;
    uint32_t shifted;
};
constexpr KeyName KUsLayout[] = {
    {0, 'a', 'A'},
    {11, 'b', 'B'},
    {8, 'c', 'C'},
    {2, 'd', 'D'},
    {14, 'e', 'E'},
    {3, 'f', 'F'},
    {5, 'g', 'G'},
    {4, 'h', 'H'},
    {34, 'i', 'I'},
    {38, 'j', 'J'},
    {40, 'k', 'K'},
    {37, 'l', 'L'},
    {46, 'm', 'M'},
    {45, 'n', 'N'},
    {31, 'o', 'O'},
    {35, 'p', 'P'},
    {12, 'q', 'Q'},
    {15, 'r', 'R'},
    {1, 's', 'S'},
    {17, 't', 'T'},
    {32, 'u', 'U'},
    {9, 'v', 'V'},
    {13, 'w', 'W'},
    {7, 'x', 'X'},
    {16, 'y', 'Y'},
    {6, 'z', 'Z'},
    {29, '0', ')'},
    {18, '1', '!'},
    {19, '2', '@'},
    {20, '3', '#'},
    {21, '4', '$'},
    {23, '5', '%'},
    {22, '6', '^'},
    {26, '7', '&'},
    {28, '8', '*'},
    {25, '9', '('},
    {49, ' ', 0},
    {50, '`', '~'},
    {27, '-', '_'},
    {24, '=', '+'},
    {33, '[', '{'},
    {30, ']', '}'},
    {42, '\\', '|'},
    {41, ';', ':'},
    {39, '\'', '"'},
    {43, ',', '<'},
    {47, '.', '>'},
    {44, '/', '?'},
    {51, XK_BackSpace, 0},
    {48, XK_Tab, 0},
    {71, XK_Clear, 0},
    {36, XK_Return, 0},
    {53, XK_Escape, 0},
    {115, XK_Home, 0},
    {123, XK_Left, 0},
    {126, XK_Up, 0},
    {124, XK_Right, 0},
    {125, XK_Down, 0},
    {116, XK_Prior, 0},
    {121, XK_Next, 0},
    {119, XK_End, 0},
    {114, XK_Insert, 0},
    {117, XK_Delete, 0},
    {122, XK_F1, 0},
    {120, XK_F2, 0},
    {99, XK_F3, 0},
    {118, XK_F4, 0},
    {96, XK_F5, 0},
    {97, XK_F6, 0},
    {98, XK_F7, 0},
    {100, XK_F8, 0},
    {101, XK_F9, 0},
    {109, XK_F10, 0},
    {103, XK_F11, 0},
    {111, XK_F12, 0},
    {105, XK_F13, 0},
    {107, XK_F14, 0},
    {113, XK_F15, 0},
    {106, XK_F16, 0},
    {64, XK_F17, 0},
    {79, XK_F18, 0},
    {80, XK_F19, 0},
    {90, XK_F20, 0},
    {76, XK_KP_Enter, XK_KP_Enter},
    {67, XK_KP_Multiply, XK_KP_Multiply},
    {69, XK_KP_Add, XK_KP_Add},
    {78, XK_KP_Subtract, XK_KP_Subtract},
    {65, XK_KP_Decimal, XK_KP_Decimal},
    {75, XK_KP_Divide, XK_KP_Divide},
    {82, XK_KP_0, XK_KP_0},
    {83, XK_KP_1, XK_KP_1},
    {84, XK_KP_2, XK_KP_2},
    {85, XK_KP_3, XK_KP_3},
    {86, XK_KP_4, XK_KP_4},
    {87, XK_KP_5, XK_KP_5},
    {88, XK_KP_6, XK_KP_6},
    {89, XK_KP_7, XK_KP_7},
    {91, XK_KP_8, XK_KP_8},
    {92, XK_KP_9, XK_KP_9},
    {81, XK_KP_Equal, XK_KP_Equal},
    {56, XK_Shift_L, 0},
    {60, XK_Shift_R, 0},
    {59, XK_Control_L, 0},
    {62, XK_Control_R, 0},
    {58, XK_Alt_L, 0},
    {61, XK_Alt_R, 0},
    {55, XK_Super_L, 0},
    {54, XK_Super_R, 0},
    {57, XK_Caps_Lock, 0},
};

// The four modifiers a flag set names, with the keysym that stands for each.
struct Modifier {
    uint64_t flag;
    uint32_t keysym;
};
constexpr Modifier KModifiers[] = {{KFlagShift, XK_Shift_L},
                                   {KFlagControl, XK_Control_L},
                                   {KFlagOption, XK_Alt_L},
                                   {KFlagCommand, XK_Super_L}};

uint64_t modifierFlagOf(uint16_t keyCode) {
    switch (keyCode) {
        case 56:
        case 60:
            return KFlagShift;
        case 59:
        case 62:
            return KFlagControl;
        case 58:
        case 61:
            return KFlagOption;
        case 55:
        case 54:
            return KFlagCommand;
        default:
            return 0;
    }
}

constexpr int KPixelsPerClick = 30;
// Wheel clicks one pixel scroll may give: a client can ask for 2^31 pixels
// in one step, which unbounded would keep X busy for minutes. The pixels
// past this bound are dropped, not carried to later steps.
constexpr int KMaxClicksPerScroll = 64;

struct Replay {
    std::mutex mutex;  // guards every member below and the connection
    bool checked = false;
    Display* display = nullptr;
    KeyCode heldModifier[4] = {0, 0, 0, 0};   // keycode this replay holds each modifier with, 0 when none
    unsigned modifierMask[4] = {0, 0, 0, 0};  // X's modifier bit of each (0 when X has none for it)
    // The keycode each virtual key code's press went to (0 while it is up),
    // and the keysym when that was a spare keycode bound to it.
    KeyCode pressedAs[128] = {};
    uint32_t pressedSpare[128] = {};
    SpareKeys spares;                      // keycodes without keysyms, for characters
    ReplayRecord record;                   // what is held and bound, for the next replay
    KeymapReaders readers;                 // how far the clients have come in the rebindings
    double scrollAccumulated[2] = {0, 0};  // pixels toward the next click, wheel 1 and 2
    uint64_t preparers = 0;                // prepareCharacter calls so far, each one's number
};

// How long a client that reads nothing is waited for (a client that
// translates no keys never reads the keymap), and how long one that keeps
// reading without catching up is.
constexpr auto KReadWait = std::chrono::milliseconds(1000);
constexpr auto KLongestWait = std::chrono::milliseconds(5000);
// How long a keycode bound for a readied character stays kept for its
// press (which comes at once unless its caller ends first).
constexpr auto KKeptForPress = std::chrono::milliseconds(2000);

Replay& state() {
    static Replay* instance = new Replay;
    return *instance;
}

// The spare keycodes: every keycode without keysyms, highest first.
void findSpares(Replay& r) {
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(r.display, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(r.display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    if (!map) return;
    uint8_t codes[SpareKeys::KMaxCodes];
    size_t spares = 0;
    for (int code = maxCode; code >= minCode && spares < SpareKeys::KMaxCodes; --code) {
        const KeySym* syms = map + (code - minCode) * perCode;
        if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; }))
            codes[spares++] = uint8_t(code);
    }
    XFree(map);
    r.spares.setCodes(codes, spares);
}

// Every rebinding sends each client of the server a mapping notice, this
// connection too, and so does a new layout (setxkbmap): the events here are
// read and dropped, so that they do not pile up in memory, and a mapping
// notice refreshes this connection's copy of the keymap, which says which
// keycode carries a keysym and what it types.
void dropEvents(Display* d) {
    XEvent event;
    while (XEventsQueued(d, QueuedAfterReading) > 0) {
        XNextEvent(d, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
}

// Opens the connection on first use. Called with the mutex held.
Display* connection(Replay& r) {
    if (r.checked) return r.display;
    r.checked = true;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    r.display = XOpenDisplay(name);
    if (!r.display) return nullptr;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(r.display, &eventBase, &errorBase, &major, &minor)) {
        XCloseDisplay(r.display);
        r.display = nullptr;
        return nullptr;
    }
    r.modifierMask[0] = ShiftMask;
    r.modifierMask[1] = ControlMask;
    r.modifierMask[2] = XkbKeysymToModifiers(r.display, XK_Alt_L);
    r.modifierMask[3] = XkbKeysymToModifiers(r.display, XK_Super_L);
    // What a replay that ended on this server left is taken back first: the
    // spare keycodes it bound are spare again.
    r.record.start(r.display);
    findSpares(r);
    r.readers.start(r.display, name);
    return r.display;
}

// X's own repeat for one key: off while the replay holds it, then as it was.
void setKeyRepeat(Display* d, KeyCode code, bool on) {
    XKeyboardControl control{};
    control.key = code;
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &control);
}

bool repeatOf(Display* d, KeyCode code) {
    XKeyboardState state{};
    XGetKeyboardControl(d, &state);
    return (state.auto_repeats[code / 8] >> (code % 8)) & 1;
}

// The record names a key before its press goes to the server and lets go
// of it once its release has gone, so a replay killed at any point leaves
// nothing held that the next one does not know of.
void pressKey(Replay& r, KeyCode code, bool down) {
    if (down && !r.record.held(code)) {
        r.record.pressed(code, repeatOf(r.display, code));
        setKeyRepeat(r.display, code, false);
    }
    XTestFakeKeyEvent(r.display, code, down ? True : False, CurrentTime);
    if (!down && r.record.held(code)) {
        setKeyRepeat(r.display, code, r.record.repeatBefore(code));
        XFlush(r.display);
        r.record.released(code);
    }
}

// X's modifiers now, every source's (the person's keyboard, other XTest
// clients, this replay's own presses), and its keyboard group; false when
// X does not say.
bool xState(Replay& r, unsigned* mods, unsigned* group) {
    XkbStateRec xkb{};
    if (XkbGetState(r.display, XkbUseCoreKbd, &xkb) != Success) return false;
    *mods = xkb.mods;
    *group = xkb.group;
    return true;
}

// Whether X has modifier i down although this replay does not hold it.
bool heldElsewhere(Replay& r, int i) {
    unsigned mods = 0, group = 0;
    return r.modifierMask[i] && xState(r, &mods, &group) && (mods & r.modifierMask[i]) != 0;
}

// Makes X's modifiers what the event's flags name, as far as this replay's
// own presses go: a modifier is pressed only where X lacks it, and only the
// ones this replay pressed are released. A modifier another source holds
// (the person's Shift) is neither pressed again nor ever released, so X's
// state after a key is exactly what it was before.
void syncModifiers(Replay& r, uint64_t flags) {
    for (int i = 0; i < 4; ++i) {
        const bool want = (flags & KModifiers[i].flag) != 0;
        if (want && !r.heldModifier[i]) {
            if (heldElsewhere(r, i)) continue;
            r.heldModifier[i] = XKeysymToKeycode(r.display, KModifiers[i].keysym);
            if (r.heldModifier[i]) pressKey(r, r.heldModifier[i], true);
        } else if (!want && r.heldModifier[i]) {
            pressKey(r, r.heldModifier[i], false);
            r.heldModifier[i] = 0;
        }
    }
}

// X's modifiers once this replay has made them what flags name (as
// syncModifiers would).
unsigned modsAfterSync(const Replay& r, uint64_t flags, unsigned mods) {
    for (int i = 0; i < 4; ++i) {
        if (flags & KModifiers[i].flag)
            mods |= r.modifierMask[i];
        else if (r.heldModifier[i])
            mods &= ~r.modifierMask[i];
    }
    return mods;
}

void flagsChanged(Replay& r, const Event& event) {
    if (event.keyCode == 57) {
        const KeyCode code = XKeysymToKeycode(r.display, XK_Caps_Lock);
        if (!code || !event.keyDown) return;
        XTestFakeKeyEvent(r.display, code, True, CurrentTime);
        XTestFakeKeyEvent(r.display, code, False, CurrentTime);
        return;
    }
    const uint64_t flag = modifierFlagOf(event.keyCode);
    if (!flag) return;
    int index = 0;
    while (KModifiers[index].flag != flag)
        ++index;
    const bool down = (event.flags & flag) != 0;
    if (down && !r.heldModifier[index]) {
        if (heldElsewhere(r, index)) return;
        r.heldModifier[index] = XKeysymToKeycode(r.display, keysymForKeyCode(event.keyCode));
        if (r.heldModifier[index]) pressKey(r, r.heldModifier[index], true);
    } else if (!down && r.heldModifier[index]) {
        pressKey(r, r.heldModifier[index], false);
        r.heldModifier[index] = 0;
    }
}

uint32_t keysymForCodePoint(uint32_t codePoint) {
    if ((codePoint >= 0x20 && codePoint <= 0x7E) || (codePoint >= 0xA0 && codePoint <= 0xFF))
        return codePoint;
    return 0x1000000u + codePoint;
}

// The client whose window has the keyboard's focus, or the window under
// the pointer when the focus follows it; 0 when the root has it or nobody.
// Only the root is queried for the pointer: a window of another client may
// be gone by the time it would be asked.
unsigned long focusClient(Replay& r) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(r.display, &focus, &revert);
    const Window root = DefaultRootWindow(r.display);
    if (focus == PointerRoot) {
        Window rootReturn = 0, child = None;
        int rootX = 0, rootY = 0, winX = 0, winY = 0;
        unsigned mask = 0;
        XQueryPointer(r.display, root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask);
        focus = child;
    }
    return r.readers.follow(focus == root ? None : focus);
}

// Whether the spare keycode chosen may carry another character now: once
// the client that has the keys (client, 0 when none is followed) has handled
// a keymap change made after the keycode's last press or release; when none
// came after it, the caller sends the keycode's own mapping again as one
// (provokeRead). A client that has read nothing for KReadWait since then
// does not follow the keymap and is not waited for, nor one that keeps
// reading for KLongestWait from since. With no client to follow, KSettle
// after that press or release.
bool mayRebind(Replay& r, const SpareKeys::Choice& choice, unsigned long client,
               SpareKeys::Clock::time_point since, SpareKeys::Clock::time_point now) {
    if (!choice.used) return true;
    if (!client) return now >= choice.lastUse + SpareKeys::KSettle;
    const uint64_t handled = r.readers.handled(client);
    const auto active = std::max(r.readers.lastRead(client), choice.lastUse);
    return handled > choice.lastChange || now - active >= KReadWait || now - since >= KLongestWait;
}

// The client followed while the chosen keycode waits (0 for none), after
// making sure a keymap change after its last key is there for it to read.
unsigned long followForRebinding(Replay& r, const SpareKeys::Choice& choice) {
    if (!choice.used) return 0;
    XFlush(r.display);
    const unsigned long client = r.readers.watching() ? focusClient(r) : 0;
    if (client && r.readers.changes() == choice.lastChange) {
        KeySym syms[2] = {KeySym(r.spares.keysymOf(choice.code)), KeySym(r.spares.keysymOf(choice.code))};
        XChangeKeyboardMapping(r.display, choice.code, 2, syms, 1);
        r.readers.changed();
        XFlush(r.display);
    }
    return client;
}

// Waits, holding the mutex, until the chosen keycode may carry another
// character: for a character posted without readying (prepareCharacter).
void waitBeforeRebinding(Replay& r, const SpareKeys::Choice& choice) {
    const unsigned long client = followForRebinding(r, choice);
    const auto start = SpareKeys::Clock::now();
    for (;;) {
        const auto now = SpareKeys::Clock::now();
        if (mayRebind(r, choice, client, start, now)) return;
        if (client)
            r.readers.waitForRecord(now + KReadWait);
        else
            std::this_thread::sleep_until(choice.lastUse + SpareKeys::KSettle);
    }
}

// Binds keysym to the spare keycode code, for every client.
void bindSpare(Replay& r, KeyCode code, uint32_t keysym) {
    KeySym syms[2] = {KeySym(keysym), KeySym(keysym)};
    XChangeKeyboardMapping(r.display, code, 2, syms, 1);
    r.readers.changed();
    r.spares.bound(code, keysym);
    r.record.bound(r.spares);
    dropEvents(r.display);
}

// The held character in code gives it up: released now, which is then the
// key the clients must have read before code carries another.
void giveUpHeld(Replay& r, SpareKeys::Choice* choice) {
    const auto now = SpareKeys::Clock::now();
    pressKey(r, choice->code, false);
    r.spares.released(choice->code, now, r.readers.changes());
    choice->lastUse = now;
    choice->lastChange = r.readers.changes();
}

// The spare keycode that types keysym, bound to it when it carries another:
// a keycode already carrying it (a readied character's), else the least
// recently used one (SpareKeys says which) once the clients could have read
// its last key. 0 when the server has no spare keycode.
KeyCode spareFor(Replay& r, uint32_t keysym) {
    SpareKeys::Choice choice = r.spares.choose(keysym, SpareKeys::Clock::now());
    if (!choice.code || !choice.rebind) return choice.code;
    if (choice.releaseFirst) giveUpHeld(r, &choice);
    waitBeforeRebinding(r, choice);
    bindSpare(r, choice.code, keysym);
    return choice.code;
}

const KeyName* nameOf(uint16_t keyCode) {
    for (const KeyName& name : KUsLayout)
        if (name.keyCode == keyCode) return &name;
    return nullptr;
}

bool isLetterKeysym(uint32_t keysym) {
    return (keysym >= 'a' && keysym <= 'z') || (keysym >= 'A' && keysym <= 'Z');
}

// The keysym a spare keycode must carry for the Mac's key to type what the
// Mac would under flags, where X's own key for it types something else
// under X's modifiers mods and group: the keypad without Num Lock (X's
// keypad keys move the cursor then), a printable key under a Shift that
// another source holds where the flags name none (and the other way
// round), a key whose keysym X's keymap lacks (another layout). 0 where
// X's own key does (and for every key that types what X's gives: Return,
// the arrows, F1); letters under Caps Lock type as X's keys give them.
uint32_t spareNeeded(Replay& r, const KeyName& name, uint64_t flags, unsigned mods, unsigned group) {
    if (!name.shifted) return 0;
    const bool keypad = name.shifted == name.keysym;
    if (!keypad && isLetterKeysym(name.keysym) && ((flags & KFlagCapsLock) || (mods & LockMask))) return 0;
    const uint32_t wanted = keypad || !(flags & KFlagShift) ? name.keysym : name.shifted;
    const KeyCode code = XKeysymToKeycode(r.display, name.keysym);
    if (!code) return wanted;
    unsigned consumed = 0;
    KeySym typed = NoSymbol;
    if (!XkbLookupKeySym(r.display, code, XkbBuildCoreState(mods, group), &consumed, &typed)) return 0;
    return typed == wanted ? 0 : wanted;
}

// The keycode a press of the Mac's key takes under flags (the modifiers
// already made so): X's own key, else a spare keycode bound to what the
// Mac's key types (*spareKeysym then says which keysym).
KeyCode keyFor(Replay& r, const KeyName& name, uint64_t flags, uint32_t* spareKeysym) {
    unsigned mods = 0, group = 0;
    if (name.shifted && xState(r, &mods, &group)) {
        const uint32_t keysym = spareNeeded(r, name, flags, mods, group);
        if (keysym) {
            *spareKeysym = keysym;
            return spareFor(r, keysym);
        }
    }
    return XKeysymToKeycode(r.display, name.keysym);
}

void keyEvent(Replay& r, const Event& event) {
    r.readers.drain();
    dropEvents(r.display);
    const bool down = event.type == KKeyDown;
    const bool autorepeat = event.integerField(KFieldKeyAutorepeat) != 0;
    syncModifiers(r, event.flags);
    KeyCode code = 0;
    bool spare = false;
    if (event.textLength > 0) {
        uint32_t codePoint = event.text[0];
        if (event.textLength == 2 && codePoint >= 0xD800 && codePoint < 0xDC00)
            codePoint = 0x10000u + ((codePoint - 0xD800u) << 10) + (uint32_t(event.text[1]) - 0xDC00u);
        const uint32_t keysym = keysymForCodePoint(codePoint);
        spare = true;
        if (down) {
            // A repeat of a character whose keycode went to another is not
            // worth a rebinding.
            if (autorepeat && !r.spares.codeOf(keysym)) return;
            code = spareFor(r, keysym);
        } else {
            // A character whose keycode gave way while it was held was
            // released then.
            code = r.spares.codeOf(keysym);
            if (code && !r.spares.held(code)) return;
        }
    } else {
        const KeyName* name = nameOf(event.keyCode);
        if (!name || event.keyCode >= std::size(r.pressedAs)) return;
        KeyCode& pressedAs = r.pressedAs[event.keyCode];
        uint32_t& pressedSpare = r.pressedSpare[event.keyCode];
        if (down && !autorepeat && !pressedAs) {
            // The press: X's own key, or a spare keycode bound to what the
            // Mac's key types.
            pressedSpare = 0;
            pressedAs = keyFor(r, *name, event.flags, &pressedSpare);
            if (!pressedAs) pressedSpare = 0;
            code = pressedAs;
            spare = pressedSpare != 0;
        } else if (pressedAs) {
            // The held key's repeats, a second press and its release go
            // where its press went; a spare keycode that gave way while the
            // key was held was released then.
            code = pressedAs;
            spare = pressedSpare != 0;
            const bool gaveWay = spare && (r.spares.codeOf(pressedSpare) != code || !r.spares.held(code));
            if (!down) {
                pressedAs = 0;
                pressedSpare = 0;
            }
            if (gaveWay) return;
        } else {
            // Up, or repeated, with no press here: X's own key.
            code = XKeysymToKeycode(r.display, name->keysym);
        }
    }
    if (!code) return;
    if (down && autorepeat) XTestFakeKeyEvent(r.display, code, False, CurrentTime);
    if (autorepeat)
        XTestFakeKeyEvent(r.display, code, down ? True : False, CurrentTime);
    else
        pressKey(r, code, down);
    if (spare) {
        const auto now = SpareKeys::Clock::now();
        if (down)
            r.spares.pressed(code, now, r.readers.changes());
        else
            r.spares.released(code, now, r.readers.changes());
    }
}

void click(Display* d, unsigned button) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
}

void scroll(Replay& r, const Event& event) {
    syncModifiers(r, event.flags);
    constexpr unsigned KUp[2] = {4, 6}, KDown[2] = {5, 7};
    for (int wheel = 0; wheel < 2 && wheel < event.wheelCount; ++wheel) {
        const int32_t amount = event.wheels[size_t(wheel)];
        if (event.scrollUnits == 1) {
            if (amount != 0) click(r.display, amount > 0 ? KUp[wheel] : KDown[wheel]);
            continue;
        }
        double& sum = r.scrollAccumulated[wheel];
        constexpr double KMaxPixels = double(KMaxClicksPerScroll) * KPixelsPerClick;
        sum = std::clamp(sum + amount, -KMaxPixels, KMaxPixels);
        while (std::fabs(sum) >= KPixelsPerClick) {
            click(r.display, sum > 0 ? KUp[wheel] : KDown[wheel]);
            sum -= sum > 0 ? KPixelsPerClick : -KPixelsPerClick;
        }
    }
}

// A button event happens where it says, as a mouse-down or mouse-up carries
// its own location: the pointer goes there first unless it is there already
// (X would report a move of no distance). The client's press often comes
// with a position its last move never reached.
void moveTo(Display* d, int x, int y) {
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &winX, &winY, &mask) &&
        rootX == x && rootY == y)
        return;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
}

void mouse(Replay& r, const Event& event) {
    syncModifiers(r, event.flags);
    // Where the point lies on the X screen: on a display that shows a part
    // of it, through that display's fit. A point on a simulated display
    // moves nothing of X (the event is recorded all the same).
    // A button that X holds is let go all the same.
    int32_t x = 0, y = 0;
    const bool onX = display::model::globalToXRoot(*display::model::current(), event.x, event.y, &x, &y);
    constexpr unsigned KXButton[3] = {1, 3, 2};
    const unsigned button = KXButton[event.mouseButton >= 0 && event.mouseButton < 3 ? event.mouseButton : 2];
    switch (event.type) {
        case KMouseMoved:
        case KLeftMouseDragged:
        case KRightMouseDragged:
        case KOtherMouseDragged:
            if (onX) XTestFakeMotionEvent(r.display, -1, x, y, CurrentTime);
            break;
        case KLeftMouseDown:
        case KRightMouseDown:
        case KOtherMouseDown:
            if (!onX) break;
            moveTo(r.display, x, y);
            XTestFakeButtonEvent(r.display, button, True, CurrentTime);
            break;
        case KLeftMouseUp:
        case KRightMouseUp:
        case KOtherMouseUp:
            if (onX) moveTo(r.display, x, y);
            XTestFakeButtonEvent(r.display, button, False, CurrentTime);
            break;
        default:
            break;
    }
}

}  // namespace

bool active() {
    Replay& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    return connection(r) != nullptr;
}

void replay(const Event& event) {
    Replay& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!connection(r)) return;
    switch (event.type) {
        case KFlagsChanged:
            flagsChanged(r, event);
            break;
        case KKeyDown:
        case KKeyUp:
            keyEvent(r, event);
            break;
        case KScrollWheel:
            scroll(r, event);
            break;
        case KGesture:
        case KDockControl:
        case KNull:
            return;
        default:
            mouse(r, event);
            break;
    }
    XFlush(r.display);
}

namespace {

// Readies a spare keycode bound to keysym for the press that follows, as
// prepareCharacter says. The mutex is held, and let go between the steps.
bool prepareSpare(Replay& r, std::unique_lock<std::mutex>& lock, uint32_t keysym,
                  const std::function<bool()>& abandon) {
    const uint64_t self = ++r.preparers;
    const auto start = SpareKeys::Clock::now();
    uint8_t target = 0;  // the keycode this call waits for
    SpareKeys::Clock::time_point since;
    unsigned long client = 0;
    for (;;) {
        r.readers.drain();
        const auto now = SpareKeys::Clock::now();
        SpareKeys::Choice choice = r.spares.choose(keysym, now, self);
        if (!choice.code && !choice.busy) return true;  // no spare keycode at all: the press types nothing
        if (choice.code && !choice.rebind) {
            r.spares.keep(choice.code, self, now, now + KKeptForPress);
            return true;
        }
        if (choice.code) {
            if (choice.code != target) {
                target = choice.code;
                since = now;
                r.spares.keep(target, self, now, now + KLongestWait + KKeptForPress);
                if (choice.releaseFirst) giveUpHeld(r, &choice);
                client = followForRebinding(r, choice);
            }
            if (mayRebind(r, choice, client, since, now)) {
                bindSpare(r, choice.code, keysym);
                r.spares.keep(choice.code, self, now, now + KKeptForPress);
                XFlush(r.display);
                return true;
            }
        } else if (now - start >= KLongestWait) {
            // Every spare keycode kept for other characters all this time.
            return false;
        }
        // The next step without the mutex: other threads post meanwhile.
        const int fd = r.readers.descriptor();
        lock.unlock();
        if (abandon && abandon()) {
            lock.lock();
            r.spares.unkeep(self);
            return false;
        }
        const auto asleep = SpareKeys::Clock::now();
        bool recorded = false;
        if (client && fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            recorded = ::poll(&p, 1, KeymapReaders::KWaitStepMs) != 0;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(KeymapReaders::KWaitStepMs));
        }
        const auto woke = SpareKeys::Clock::now();
        lock.lock();
        if (client) r.readers.noteWait(asleep, woke, KeymapReaders::KWaitStepMs, recorded);
    }
}

}  // namespace

bool prepareCharacter(uint32_t codePoint, const std::function<bool()>& abandon) {
    Replay& r = state();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (!connection(r)) return true;
    return prepareSpare(r, lock, keysymForCodePoint(codePoint), abandon);
}

bool prepareKey(uint16_t keyCode, uint64_t flags, const std::function<bool()>& abandon) {
    const KeyName* name = nameOf(keyCode);
    if (!name || !name->shifted) return true;
    Replay& r = state();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (!connection(r)) return true;
    dropEvents(r.display);
    unsigned mods = 0, group = 0;
    if (!xState(r, &mods, &group)) return true;
    const uint32_t keysym = spareNeeded(r, *name, flags, modsAfterSync(r, flags, mods), group);
    if (!keysym) return true;
    return prepareSpare(r, lock, keysym, abandon);
}

bool buttonDown(int32_t button, bool* down) {
    Replay& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!connection(r)) return false;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(r.display, DefaultRootWindow(r.display), &root, &child, &rootX, &rootY, &winX, &winY,
                  &mask);
    constexpr unsigned KMask[3] = {Button1Mask, Button3Mask, Button2Mask};
    *down = button >= 0 && button < 3 && (mask & KMask[button]) != 0;
    return true;
}

bool flagsState(uint64_t* flags) {
    Replay& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!connection(r)) return false;
    XkbStateRec xkb{};
    if (XkbGetState(r.display, XkbUseCoreKbd, &xkb) != Success) return false;
    *flags = (xkb.locked_mods & LockMask) ? KFlagCapsLock : 0;
    for (int i = 0; i < 4; ++i)
        if (r.modifierMask[i] && (xkb.mods & r.modifierMask[i])) *flags |= KModifiers[i].flag;
    return true;
}

uint32_t keysymForKeyCode(uint16_t keyCode) {
    for (const KeyName& name : KUsLayout)
        if (name.keyCode == keyCode) return name.keysym;
    return 0;
}

bool repeatRate(uint32_t* delayMs, uint32_t* intervalMs) {
    Replay& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!connection(r)) return false;
    unsigned delay = 0, interval = 0;
    if (!XkbGetAutoRepeatRate(r.display, XkbUseCoreKbd, &delay, &interval)) return false;
    *delayMs = delay;
    *intervalMs = interval;
    return true;
}

}  // namespace platform::input::xreplay
