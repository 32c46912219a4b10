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
#include <mutex>
#include <poll.h>
#include <thread>

namespace platform::input::xreplay {

namespace {

// Virtual key code -> keysym on the US layout (unshifted).
struct KeyName {
    uint16_t keyCode;
    uint32_t keysym;
};
constexpr KeyName KUsLayout[] = {
    {0, 'a'},
    {11, 'b'},
    {8, 'c'},
    {2, 'd'},
    {14, 'e'},
    {3, 'f'},
    {5, 'g'},
    {4, 'h'},
    {34, 'i'},
    {38, 'j'},
    {40, 'k'},
    {37, 'l'},
    {46, 'm'},
    {45, 'n'},
    {31, 'o'},
    {35, 'p'},
    {12, 'q'},
    {15, 'r'},
    {1, 's'},
    {17, 't'},
    {32, 'u'},
    {9, 'v'},
    {13, 'w'},
    {7, 'x'},
    {16, 'y'},
    {6, 'z'},
    {29, '0'},
    {18, '1'},
    {19, '2'},
    {20, '3'},
    {21, '4'},
    {23, '5'},
    {22, '6'},
    {26, '7'},
    {28, '8'},
    {25, '9'},
    {49, ' '},
    {50, '`'},
    {27, '-'},
    {24, '='},
    {33, '['},
    {30, ']'},
    {42, '\\'},
    {41, ';'},
    {39, '\''},
    {43, ','},
    {47, '.'},
    {44, '/'},
    {51, XK_BackSpace},
    {48, XK_Tab},
    {71, XK_Clear},
    {36, XK_Return},
    {53, XK_Escape},
    {115, XK_Home},
    {123, XK_Left},
    {126, XK_Up},
    {124, XK_Right},
    {125, XK_Down},
    {116, XK_Prior},
    {121, XK_Next},
    {119, XK_End},
    {114, XK_Insert},
    {117, XK_Delete},
    {122, XK_F1},
    {120, XK_F2},
    {99, XK_F3},
    {118, XK_F4},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {100, XK_F8},
    {101, XK_F9},
    {109, XK_F10},
    {103, XK_F11},
    {111, XK_F12},
    {105, XK_F13},
    {107, XK_F14},
    {113, XK_F15},
    {106, XK_F16},
    {64, XK_F17},
    {79, XK_F18},
    {80, XK_F19},
    {90, XK_F20},
    {76, XK_KP_Enter},
    {67, XK_KP_Multiply},
    {69, XK_KP_Add},
    {78, XK_KP_Subtract},
    {65, XK_KP_Decimal},
    {75, XK_KP_Divide},
    {82, XK_KP_0},
    {83, XK_KP_1},
    {84, XK_KP_2},
    {85, XK_KP_3},
    {86, XK_KP_4},
    {87, XK_KP_5},
    {88, XK_KP_6},
    {89, XK_KP_7},
    {91, XK_KP_8},
    {92, XK_KP_9},
    {81, XK_KP_Equal},
    {56, XK_Shift_L},
    {60, XK_Shift_R},
    {59, XK_Control_L},
    {62, XK_Control_R},
    {58, XK_Alt_L},
    {61, XK_Alt_R},
    {55, XK_Super_L},
    {54, XK_Super_R},
    {57, XK_Caps_Lock},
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
    KeyCode heldModifier[4] = {0, 0, 0, 0};  // keycode holding each modifier, 0 when up
    KeyCode heldKey = 0;                     // the last key pressed and not yet released
    SpareKeys spares;                        // keycodes without keysyms, for characters
    ReplayRecord record;                     // what is held and bound, for the next replay
    KeymapReaders readers;                   // how far the clients have come in the rebindings
    double scrollAccumulated[2] = {0, 0};    // pixels toward the next click, wheel 1 and 2
    uint64_t preparers = 0;                  // prepareCharacter calls so far, each one's number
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
// connection too, which never reads its events: the ones already here are
// dropped, so that they do not pile up in memory.
void dropEvents(Display* d) {
    XEvent event;
    while (XEventsQueued(d, QueuedAfterReading) > 0)
        XNextEvent(d, &event);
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

// Makes X's held modifiers match the event's flags.
void syncModifiers(Replay& r, uint64_t flags) {
    for (int i = 0; i < 4; ++i) {
        const bool want = (flags & KModifiers[i].flag) != 0;
        if (want && !r.heldModifier[i]) {
            r.heldModifier[i] = XKeysymToKeycode(r.display, KModifiers[i].keysym);
            if (r.heldModifier[i]) pressKey(r, r.heldModifier[i], true);
        } else if (!want && r.heldModifier[i]) {
            pressKey(r, r.heldModifier[i], false);
            r.heldModifier[i] = 0;
        }
    }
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

void keyEvent(Replay& r, const Event& event) {
    r.readers.drain();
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
        const uint32_t keysym = keysymForKeyCode(event.keyCode);
        if (!keysym) return;
        code = XKeysymToKeycode(r.display, keysym);
    }
    if (!code) return;
    if (down && autorepeat) XTestFakeKeyEvent(r.display, code, False, CurrentTime);
    if (autorepeat)
        XTestFakeKeyEvent(r.display, code, down ? True : False, CurrentTime);
    else
        pressKey(r, code, down);
    r.heldKey = down ? code : 0;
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

bool prepareCharacter(uint32_t codePoint, const std::function<bool()>& abandon) {
    Replay& r = state();
    const uint32_t keysym = keysymForCodePoint(codePoint);
    std::unique_lock<std::mutex> lock(r.mutex);
    if (!connection(r)) return true;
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

bool capsLock(bool* on) {
    Replay& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!connection(r)) return false;
    XkbStateRec xkb{};
    if (XkbGetState(r.display, XkbUseCoreKbd, &xkb) != Success) return false;
    *on = (xkb.locked_mods & LockMask) != 0;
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
