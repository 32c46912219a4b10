// The keyboard side of MacInput: key table, Unicode characters, modifier
// state with sticky keys, host key repeat and the Dictation command.
#include "engine/base/EngineLog.h"
#include "engine/base/Global.h"
#include "engine/mac/MacInput.h"
#include "platform/input/Events.h"
#include "platform/input/Settings.h"

#include <QChar>
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <xkbcommon/xkbcommon.h>

namespace Tavro {

namespace in = platform::input;
using platform::world::Json;

// Maps X keysyms to macOS virtual key codes for a US layout. Keysyms that share a physical key
// share its code: 'a' and 'A' both give 0, '1' and '!' both give 18, so whether Shift is needed
// has to come from shiftNeed. The rows fill the array exactly; with a row fewer and the size left
// as it is, the last element would be zeros and would map keysym 0 to key code 0, the A key.
const std::array<KeySymCode, 172> KEY_SYM_TABLE = {{
    // modifiers
    {0xFFE1, 56},
    {0xFFE2, 60},
    {0xFFE3, 59},
    {0xFFE4, 62},
    {0xFFE9, 58},
    {0xFFEA, 61},
    {0xFFE7, 55},
    {0xFFE8, 54},
    {0xFFEB, 55},
    {0xFFEC, 54},
    {0xFFE5, 57},
    // letters, lower and upper case
    {'a', 0},
    {'b', 11},
    {'c', 8},
    {'d', 2},
    {'e', 14},
    {'f', 3},
    {'g', 5},
    {'h', 4},
    {'i', 34},
    {'j', 38},
    {'k', 40},
    {'l', 37},
    {'m', 46},
    {'n', 45},
    {'o', 31},
    {'p', 35},
    {'q', 12},
    {'r', 15},
    {'s', 1},
    {'t', 17},
    {'u', 32},
    {'v', 9},
    {'w', 13},
    {'x', 7},
    {'y', 16},
    {'z', 6},
    {'A', 0},
    {'B', 11},
    {'C', 8},
    {'D', 2},
    {'E', 14},
    {'F', 3},
    {'G', 5},
    {'H', 4},
    {'I', 34},
    {'J', 38},
    {'K', 40},
    {'L', 37},
    {'M', 46},
    {'N', 45},
    {'O', 31},
    {'P', 35},
    {'Q', 12},
    {'R', 15},
    {'S', 1},
    {'T', 17},
    {'U', 32},
    {'V', 9},
    {'W', 13},
    {'X', 7},
    {'Y', 16},
    {'Z', 6},
    // digits and shifted digits
    {'0', 29},
    {'1', 18},
    {'2', 19},
    {'3', 20},
    {'4', 21},
    {'5', 23},
    {'6', 22},
    {'7', 26},
    {'8', 28},
    {'9', 25},
    {'!', 18},
    {'@', 19},
    {'#', 20},
    {'$', 21},
    {'%', 23},
    {'^', 22},
    {'&', 26},
    {'*', 28},
    {'(', 25},
    {')', 29},
    // punctuation
    {' ', 49},
    {'`', 50},
    {'~', 50},
    {'-', 27},
    {'_', 27},
    {'=', 24},
    {'+', 24},
    {'[', 33},
    {'{', 33},
    {']', 30},
    {'}', 30},
    {'\\', 42},
    {'|', 42},
    {';', 41},
    {':', 41},
    {'\'', 39},
    {'"', 39},
    {',', 43},
    {'<', 43},
    {'.', 47},
    {'>', 47},
    {'/', 44},
    {'?', 44},
    // editing and navigation
    {0xFF08, 51},
    {0xFF09, 48},
    {0xFF0B, 71},
    {0xFF0D, 36},
    {0xFF13, 113},
    {0xFF1B, 53},
    {0xFF50, 115},
    {0xFF51, 123},
    {0xFF52, 126},
    {0xFF53, 124},
    {0xFF54, 125},
    {0xFF55, 116},
    {0xFF56, 121},
    {0xFF57, 119},
    {0xFF61, 105},
    {0xFF63, 114},
    {0xFF67, 54},
    {0xFF6A, 114},
    {0xFFFF, 117},
    // F1 to F20
    {0xFFBE, 122},
    {0xFFBF, 120},
    {0xFFC0, 99},
    {0xFFC1, 118},
    {0xFFC2, 96},
    {0xFFC3, 97},
    {0xFFC4, 98},
    {0xFFC5, 100},
    {0xFFC6, 101},
    {0xFFC7, 109},
    {0xFFC8, 103},
    {0xFFC9, 111},
    {0xFFCA, 105},
    {0xFFCB, 107},
    {0xFFCC, 113},
    {0xFFCD, 106},
    {0xFFCE, 64},
    {0xFFCF, 79},
    {0xFFD0, 80},
    {0xFFD1, 90},
    // keypad
    {0xFF8D, 76},
    {0xFF95, 115},
    {0xFF96, 123},
    {0xFF97, 126},
    {0xFF98, 124},
    {0xFF99, 125},
    {0xFF9A, 116},
    {0xFF9B, 121},
    {0xFF9C, 119},
    {0xFF9E, 114},
    {0xFF9F, 117},
    {0xFFAA, 67},
    {0xFFAB, 69},
    {0xFFAD, 78},
    {0xFFAE, 65},
    {0xFFAF, 75},
    {0xFFB0, 82},
    {0xFFB1, 83},
    {0xFFB2, 84},
    {0xFFB3, 85},
    {0xFFB4, 86},
    {0xFFB5, 87},
    {0xFFB6, 88},
    {0xFFB7, 89},
    {0xFFB8, 91},
    {0xFFB9, 92},
    {0xFFBD, 81},
}};

namespace Keymap {

bool toUnicode(uint32_t keysym, uint32_t* codePoint) {
    // X's own table of the keysyms that stand for characters: Latin-1, the
    // legacy tables of every script (Latin-2 to Latin-9, Cyrillic, Greek,
    // Hebrew, Arabic, Thai, Kana, Hangul, the technical and publishing
    // signs, currencies), the keypad's and the 0x1000000 + code point
    // keysyms. A surrogate is no character.
    const uint32_t code = xkb_keysym_to_utf32(keysym);
    // The output is written only on success, so a caller that gets false still has its own initial
    // value.
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
    *codePoint = code;
    return true;
}

}  // namespace Keymap

namespace {

// Indexed by the number modifierOf returns: 0 Shift, 1 Control, 2 Option, 3 Command. mHeld,
// mLatched and mUsed follow the same order, so reordering this array would put the wrong flag on
// events.
constexpr uint64_t KModifierFlag[4] = {in::KFlagShift, in::KFlagControl, in::KFlagOption, in::KFlagCommand};
constexpr int64_t KNsPerMs = 1000000;

// Scans the table in order and leaves *keyCode alone when nothing matches. A miss is the normal
// case for characters that no US key carries; callers then try Keymap::toUnicode.
bool lookUp(uint32_t keysym, uint16_t* keyCode) {
    for (const KeySymCode& row : KEY_SYM_TABLE) {
        if (row.keysym != keysym) continue;
        *keyCode = row.keyCode;
        return true;
    }
    return false;
}

// The range includes 57, Caps Lock, for which modifierOf returns -1. Caps Lock therefore is posted
// as a flags change like the others but has no held or latched slot; mCapsLock tracks it.
bool isModifierCode(uint16_t keyCode) {
    return keyCode >= 54 && keyCode <= 62;
}

bool isLetter(uint32_t keysym) {
    return (keysym >= 'a' && keysym <= 'z') || (keysym >= 'A' && keysym <= 'Z');
}

// A letter with a case, which Caps Lock turns: a capital or a small one.
bool isCasedLetter(uint32_t codePoint) {
    // The char32_t overloads of QChar take a whole code point, so letters above U+FFFF are
    // classified as well.
    const char32_t c = char32_t(codePoint);
    return QChar::isUpper(c) || QChar::isLower(c) || QChar::isTitleCase(c);
}

// The Shift of a character no US-layout key carries, as every layout that
// has it gives it: a capital needs Shift, a small letter none; any other
// character (a letter without case, a sign, a digit of another script)
// either, as layouts differ.
int characterShiftNeed(uint32_t codePoint) {
    const char32_t c = char32_t(codePoint);
    if (QChar::isUpper(c) || QChar::isTitleCase(c)) return 1;
    if (QChar::isLower(c)) return -1;
    return 0;
}

// The Shift the character of a printable ASCII keysym needs on the US layout
// that KEY_SYM_TABLE follows: 1 Shift, -1 none, 0 either (space, and every
// keysym that is no such character).
int shiftNeed(uint32_t keysym) {
    if (keysym >= 'A' && keysym <= 'Z') return 1;
    if ((keysym >= 'a' && keysym <= 'z') || (keysym >= '0' && keysym <= '9')) return -1;
    // Letters and digits have been answered above, so past this line just ASCII punctuation is
    // left for the two lists. Space and the 0xFF.. function keysyms leave here with 0.
    if (keysym <= ' ' || keysym > '~') return 0;
    static constexpr char KShifted[] = "!@#$%^&*()_+{}|:\"<>?~";
    static constexpr char KUnshifted[] = "`-=[]\\;',./";
    for (const char c : KShifted)
        if (c != 0 && uint32_t(uint8_t(c)) == keysym) return 1;
    for (const char c : KUnshifted)
        if (c != 0 && uint32_t(uint8_t(c)) == keysym) return -1;
    return 0;
}

// The modifier index of a modifier key code; -1 for Caps Lock and others.
int modifierOf(uint16_t keyCode) {
    // Left and right keys share one index, so the held state does not tell the sides apart. For
    // Shift the side is kept separately in mShiftKey.
    switch (keyCode) {
        case 56:
        case 60:
            return 0;
        case 59:
        case 62:
            return 1;
        case 58:
        case 61:
            return 2;
        case 55:
        case 54:
            return 3;
        default:
            return -1;
    }
}

// The clock used when the constructor is given none. Times are nanoseconds on the steady clock,
// which does not jump when the wall time is set, so a repeat deadline stays valid across such a
// change.
class SteadyClock final : public MacInput::Clock {
public:
    int64_t now() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, int64_t deadline,
                   const std::function<bool()>& done) override {
        const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
        // Returns when done() holds or when the deadline has passed, and does not tell the caller
        // which; repeatLoop checks both itself. The lock is released during the wait and held
        // again on return.
        condition.wait_until(lock, until, done);
    }
    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
              const std::function<bool()>& done) override {
        condition.wait(lock, done);
    }
};

// Runs work on the Qt main thread after the delay; without an application
// object there is no main queue and the work is dropped.
void mainQueueAfter(int64_t delayNs, std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // Whole milliseconds, rounded down, with a negative delay taken as 0: 16000000 ns gives 16 ms.
    const int ms = int(std::max<int64_t>(0, delayNs / KNsPerMs));
    // The timer is created by a queued call on the application's thread, because a single-shot
    // timer needs the event loop of the thread that starts it and the caller may be on another
    // one.
    QMetaObject::invokeMethod(
        app, [app, ms, work = std::move(work)]() mutable { QTimer::singleShot(ms, app, std::move(work)); },
        Qt::QueuedConnection);
}

}  // namespace

void MacInput::keepNoPostedRecord() {
    platform::input::setMemoryRecording(false);
}

// A null clock or an empty scheduler selects the default. mSelf holds a pointer to this object in
// shared ownership, so that a delayed fling tick can keep a weak reference and notice that the
// object is gone. The repeat thread is not started here; startRepeatThread does that.
MacInput::MacInput(std::shared_ptr<Clock> clock, Scheduler scheduler)
    : mClock(clock ? std::move(clock) : std::make_shared<SteadyClock>()),
      mScheduler(scheduler ? std::move(scheduler) : Scheduler(mainQueueAfter)),
      mSelf(std::make_shared<MacInput*>(this)) {
    mClock->attach(&mKeyMutex, &mRepeatCondition);
}

// The order matters: the repeat thread is stopped and joined first, so that no repeat can follow
// the releases below, and the clock is detached once nobody waits on it. releaseTouch and
// resetModifiers then post the events that end what is still held. Each takes its own mutex, so
// neither may be held here.
MacInput::~MacInput() {
    {
        // mStop changes under the mutex the repeat thread waits with. Set without it, the change
        // could fall between the thread's test and its sleep, the wake-up would be lost and the
        // join would hang.
        std::lock_guard<std::mutex> lock(mKeyMutex);
        mStop = true;
        mRepeatKind = 0;
        ++mRepeatGeneration;
    }
    mRepeatCondition.notify_all();
    if (mRepeatThread.joinable()) mRepeatThread.join();
    mClock->detach(&mKeyMutex, &mRepeatCondition);
    releaseTouch();
    resetModifiers();
    // Fling ticks still queued in the scheduler now fail to lock their weak reference and do
    // nothing.
    mSelf.reset();
}

std::unique_ptr<SysInput> makePlatformInput() {
    // Posting starts now rather than at the first event, so that what an
    // engine that ended without releasing it left held is taken back at once.
    in::startPosting();
    auto input = std::make_unique<MacInput>();
    // The injection methods arm a repeat only in GVyMode too, so outside it there is neither a
    // thread nor a deadline for one to serve.
    if (GVyMode) input->startRepeatThread();
    return input;
}

void MacInput::startRepeatThread() {
    // A second call while the thread exists is ignored; assigning over a joinable std::thread
    // would terminate the process.
    if (mRepeatThread.joinable()) return;
    mRepeatThread = std::thread([this] { repeatLoop(); });
}

// True if injectKey has something to post for the keysym, by either of its routes. F1 (0xFFBE) has
// no character but is in the table; a Greek letter has a character but no table row. A keysym with
// neither is logged through noteNoCharacter.
bool MacInput::reachesKey(uint32_t keysym) const {
    uint32_t codePoint = 0;
    if (Keymap::toUnicode(keysym, &codePoint)) return true;
    uint16_t keyCode = 0;
    if (keysym <= 0xFFFF && lookUp(keysym, &keyCode)) return true;
    noteNoCharacter(keysym);
    return false;
}

void MacInput::noteNoCharacter(uint32_t keysym) const {
    std::lock_guard<std::mutex> lock(mNotedMutex);
    // Each keysym is reported once, and the set stops growing at KMostNoted + 1 entries. The
    // insertion that reaches that size logs the closing message below, and later calls return on
    // the size test, so a stream of odd keysyms can fill neither the log nor memory.
    if (mNoted.size() > KMostNoted || !mNoted.insert(keysym).second) return;
    if (mNoted.size() > KMostNoted) {
        logOut("[input] more keysyms that stand for no key or character: ignored, and not named any more");
        return;
    }
    // xkbcommon names the keysyms X defines, else gives the number again.
    char name[64] = {};
    // An empty name makes the format below drop the parentheses too, so the number is not printed
    // twice for a keysym without a name.
    if (xkb_keysym_get_name(keysym, name, sizeof(name)) <= 0 || std::strncmp(name, "0x", 2) == 0) name[0] = 0;
    char line[160];
    std::snprintf(line, sizeof(line), "[input] keysym 0x%x%s%s%s stands for no key or character: ignored",
                  keysym, name[0] ? " (" : "", name, name[0] ? ")" : "");
    logOut(line);
}

bool MacInput::keyShows(uint32_t keysym) const {
    uint16_t keyCode = 0;
    // A table key counts unless it is a modifier or Caps Lock, even if it prints nothing:
    // Backspace and the arrows give true. Keysyms outside the table are judged by the Unicode
    // category of their character.
    if (keysym <= 0xFFFF && lookUp(keysym, &keyCode)) return !isModifierCode(keyCode);
    uint32_t codePoint = 0;
    if (!Keymap::toUnicode(keysym, &codePoint)) return false;
    switch (QChar::category(char32_t(codePoint))) {
        case QChar::Other_Control:
        case QChar::Other_Surrogate:
        case QChar::Other_NotAssigned:
            return false;
        default:
            return true;
    }
}

// Prepares what injectKey would post for a press of this keysym, choosing between key code and
// character in the same way. True is also the answer when there is nothing to prepare: for
// modifiers and for keysyms with no character.
bool MacInput::prepareKey(uint32_t keysym, const std::function<bool()>& abandon) {
    uint16_t keyCode = 0;
    if (lookUp(keysym, &keyCode)) {
        if (isModifierCode(keyCode)) return true;
        uint64_t flags = 0;
        {
            // The lock covers just the reading of the modifier state. The platform call and the
            // abandon callback run without it, so they hold up neither the repeat thread nor other
            // key input.
            std::lock_guard<std::mutex> lock(mKeyMutex);
            flags = flagsWithShiftLocked(keyShiftPlanLocked(keysym).change);
        }
        return in::prepareKey(keyCode, flags, abandon);
    }
    uint32_t codePoint = 0;
    if (!Keymap::toUnicode(keysym, &codePoint)) return true;
    return in::prepareCharacter(codePoint, abandon);
}

bool MacInput::init() {
    // A missing Accessibility permission is reported but does not fail init, so the engine still
    // starts.
    if (!in::accessibilityTrusted())
        std::fputs("WARNING: Accessibility not granted; injected input will be ignored.\n", stderr);
    return true;
}

// Flags for the next event from the state kept here; the caller holds mKeyMutex. A latched
// modifier counts like a held one, which is how a sticky Shift that was tapped and let go still
// reaches the next key.
uint64_t MacInput::flagsLocked() const {
    uint64_t flags = mCapsLock ? in::KFlagCapsLock : 0;
    for (int m = 0; m < 4; ++m)
        if (mHeld[size_t(m)] || mLatched[size_t(m)]) flags |= KModifierFlag[m];
    return flags;
}

// Decides whether Shift must differ from the client's state for one key, where need is 1 for
// Shift, -1 for none and 0 for either. The result's change adds or removes the Shift flag, and
// post tells whether a Shift key event goes with it. 'A' with no Shift held gives {1, true}; 'a'
// with Shift held gives {-1, true}.
MacInput::ShiftPlan MacInput::shiftPlanLocked(int need, bool letter) const {
    // With Caps Lock on, a letter keeps the client's Shift state, as Caps Lock already turns its
    // case. A latched Shift was asked for by the user and stays as well.
    if (need == 0 || (mCapsLock && letter) || mLatched[KShift]) return {};
    // With Control, Option or Command down the key is a shortcut, where Shift would change the
    // meaning: Command with the keysym 'C' must stay Command-C and not turn into Shift-Command-C.
    for (const Modifier m : {KControl, KOption, KCommand})
        if (mHeld[size_t(m)] || mLatched[size_t(m)]) return {};
    const bool shifted = mHeld[KShift];
    if (need > 0 && !shifted) {
        // A Shift that another source holds (the person's own keyboard)
        // already gives the capital: the key carries it, and no Shift key
        // is pressed, nor released after it under the person's hand.
        const bool heldElsewhere = (in::combinedFlagsState() & in::KFlagShift) != 0;
        return {1, !heldElsewhere};
    }
    if (need < 0 && shifted) return {-1, true};
    return {};
}

MacInput::ShiftPlan MacInput::keyShiftPlanLocked(uint32_t keysym) const {
    return shiftPlanLocked(shiftNeed(keysym), isLetter(keysym));
}

// The same decision for characters sent as text, with the need taken from Unicode case instead of
// the US layout: a capital such as É asks for Shift, é asks for none.
MacInput::ShiftPlan MacInput::characterShiftPlanLocked(uint32_t codePoint) const {
    return shiftPlanLocked(characterShiftNeed(codePoint), isCasedLetter(codePoint));
}

// Changes the flags of one event and leaves mHeld alone, so the client's own Shift state is intact
// for the next key.
uint64_t MacInput::flagsWithShiftLocked(int shiftChange) const {
    const uint64_t flags = flagsLocked();
    if (shiftChange > 0) return flags | in::KFlagShift;
    if (shiftChange < 0) return flags & ~in::KFlagShift;
    return flags;
}

void MacInput::shiftAroundLocked(const ShiftPlan& plan, bool before) {
    if (!plan.post) return;
    // Pressed for the key: the left Shift; released for it: the one the
    // client holds. After the key, as the client holds it again.
    const uint16_t shiftKey = plan.change > 0 ? 56 : mShiftKey;
    // Called once before and once after the key. For change 1 that is press 56, key, release 56.
    // For change -1 it is release mShiftKey, key, press mShiftKey. The event after the key takes
    // its flags from flagsLocked, which is the client's state again.
    if (before)
        injectKeySys(shiftKey, plan.change > 0, false, flagsWithShiftLocked(plan.change));
    else
        injectKeySys(shiftKey, plan.change < 0, false, flagsLocked());
}

uint64_t MacInput::currentFlags() const {
    std::lock_guard<std::mutex> lock(mKeyMutex);
    return flagsLocked();
}

// With sticky keys, a modifier held while another key, a click, a pointer move, a wheel step or a
// gesture happens counts as used. Its release then clears the latch, so an ordinary Shift-a does
// not leave Shift on for the next key.
void MacInput::markUsedLocked() {
    if (!GKeySticky) return;
    for (size_t m = 0; m < 4; ++m)
        if (mHeld[m]) mUsed[m] = true;
}

// Ends a latch after the one key it was meant for. A modifier still held keeps its latch; its
// release decides.
void MacInput::dropLatchedLocked() {
    if (!GKeySticky) return;
    for (size_t m = 0; m < 4; ++m)
        if (mLatched[m] && !mHeld[m]) mLatched[m] = false;
}

// Without sticky keys the state just follows the key. With them, a tap of Shift sets held and
// latched, and the release clears held but keeps the latch if nothing used it, so the next key
// gets Shift. If a key came in between, mUsed is set and the release drops the latch. A second tap
// while latched cancels it at once.
void MacInput::modifierEventLocked(int modifier, bool down) {
    const size_t m = size_t(modifier);
    if (!GKeySticky) {
        mHeld[m] = down;
        mUsed[m] = false;
        return;
    }
    if (down) {
        if (mLatched[m]) {
            mLatched[m] = false;
            mHeld[m] = false;
        } else {
            mHeld[m] = true;
            mUsed[m] = false;
            mLatched[m] = true;
        }
        return;
    }
    if (mUsed[m]) mLatched[m] = false;
    mHeld[m] = false;
    mUsed[m] = false;
}

void MacInput::injectKey(uint32_t keysym, bool down, bool hostRepeat) {
    uint16_t k = 0;
    // The text route is taken before the lock, since injectKeyUnicode locks mKeyMutex itself and a
    // std::mutex must not be locked twice by one thread.
    if (!lookUp(keysym, &k)) {
        uint32_t codePoint = 0;
        if (Keymap::toUnicode(keysym, &codePoint)) injectKeyUnicode(codePoint, down, hostRepeat);
        return;
    }
    std::lock_guard<std::mutex> lock(mKeyMutex);
    if (k == 57) {
        // Caps Lock toggles on the press, and its down and up are posted together, so the client's
        // release has nothing left to do. mCapsLock changes first, so both events carry the new
        // state.
        if (!down) return;
        mCapsLock = !mCapsLock;
        injectKeySys(57, true, false);
        injectKeySys(57, false, false);
        return;
    }
    const int modifier = modifierOf(k);
    if (modifier >= 0) {
        // The state is updated before the event is posted, so that the flags of a press already
        // include the modifier itself.
        modifierEventLocked(modifier, down);
        if (modifier == KShift && down) mShiftKey = k;
        injectKeySys(k, down, false);
        return;
    }
    if (!down) {
        injectKeySys(k, false, false);
        // Only the release of the repeating key stops the repeat. With a held, then b held, b
        // repeats, and letting go of a leaves it running. The kind is compared too, because a key
        // code and a code point can be the same number.
        if (mRepeatKind == 1 && mRepeatCode == k) clearRepeatLocked();
        return;
    }
    markUsedLocked();
    // The plan is worked out once and used for the Shift event before the key, the key's flags,
    // the Shift event after it and the repeat. Latches are dropped last, since the plan and the
    // flags read them.
    const ShiftPlan plan = keyShiftPlanLocked(keysym);
    shiftAroundLocked(plan, true);
    injectKeySys(k, true, false, flagsWithShiftLocked(plan.change));
    shiftAroundLocked(plan, false);
    if (hostRepeat && GVyMode) armRepeatLocked(1, k, plan.change);
    dropLatchedLocked();
}

void MacInput::injectKeyUnicode(uint32_t codePoint, bool down, bool hostRepeat) {
    std::lock_guard<std::mutex> lock(mKeyMutex);
    if (!down) {
        injectKeyUnicodeEvent(codePoint, false, false, flagsLocked());
        if (mRepeatKind == 2 && mRepeatCode == codePoint) clearRepeatLocked();
        return;
    }
    // Follows the same steps as the press in injectKey, with the code point in place of the key
    // code.
    markUsedLocked();
    const ShiftPlan plan = characterShiftPlanLocked(codePoint);
    shiftAroundLocked(plan, true);
    injectKeyUnicodeEvent(codePoint, true, false, flagsWithShiftLocked(plan.change));
    shiftAroundLocked(plan, false);
    if (hostRepeat && GVyMode) armRepeatLocked(2, codePoint, plan.change);
    dropLatchedLocked();
}

// Starts the repeat for one key, replacing a running one, so the newest press wins. The config
// holds the delay in its low 16 bits and the interval in the high ones. With 500 and 33, the first
// repeat is due 500 ms from now and the others follow every 33 ms. The floor of 1 ms keeps the
// interval from being 0, which repeatLoop divides by.
void MacInput::armRepeatLocked(uint8_t kind, uint32_t code, int shiftChange) {
    const uint32_t config = keyRepeatConfig();
    mRepeatInterval = std::max<int64_t>(int64_t(config >> 16) * KNsPerMs, KNsPerMs);
    mRepeatDeadline = mClock->now() + std::max<int64_t>(int64_t(config & 0xFFFF) * KNsPerMs, KNsPerMs);
    mRepeatKind = kind;
    mRepeatCode = code;
    mRepeatShift = shiftChange;
    // The new generation tells a loop already waiting for the previous deadline to drop it and
    // read the fields again.
    ++mRepeatGeneration;
    mRepeatCondition.notify_all();
}

void MacInput::clearRepeatLocked() {
    mRepeatKind = 0;
    mRepeatCode = 0;
    mRepeatShift = 0;
    mRepeatInterval = 0;
    mRepeatDeadline = 0;
    ++mRepeatGeneration;
    mRepeatCondition.notify_all();
}

void MacInput::injectKeySys(uint16_t keyCode, bool down, bool autorepeat) {
    injectKeySys(keyCode, down, autorepeat, flagsLocked());
}

// Posts one key event with the given flags. Modifier keys go out as flags-changed events instead
// of key down or up, and the flags then say whether the modifier is on.
void MacInput::injectKeySys(uint16_t keyCode, bool down, bool autorepeat, uint64_t flags) {
    in::Event event = in::keyboardEvent(keyCode, down);
    event.setInteger(in::KFieldKeyAutorepeat, autorepeat ? 1 : 0);
    if (isModifierCode(keyCode)) {
        const int modifier = modifierOf(keyCode);
        // A latched modifier is still in flagsLocked after its key is let go, so its bit is taken
        // out here; otherwise the release would look like a press.
        if (!down && modifier >= 0) flags &= ~KModifierFlag[modifier];
        event.type = in::KFlagsChanged;
    }
    event.flags = flags;
    in::post(event, in::Tap::Hid);
}

void MacInput::injectKeyUnicodeEvent(uint32_t codePoint, bool down, bool autorepeat, uint64_t flags) {
    // Key code 0 is just a carrier; the character travels as the text set on the event below.
    in::Event event = in::keyboardEvent(0, down);
    char16_t units[2];
    uint8_t length = 1;
    if (codePoint > 0xFFFF) {
        // Splits a code point above U+FFFF into a UTF-16 surrogate pair. For U+1F600, v is 0xF600,
        // which gives 0xD83D and 0xDE00.
        const uint32_t v = codePoint - 0x10000;
        units[0] = char16_t(0xD800 + (v >> 10));
        units[1] = char16_t(0xDC00 + (v & 0x3FF));
        length = 2;
    } else {
        units[0] = char16_t(codePoint);
    }
    event.setText(units, length);
    event.setInteger(in::KFieldKeyAutorepeat, autorepeat ? 1 : 0);
    event.flags = flags;
    in::post(event, in::Tap::Hid);
}

// Starts or stops the repeat of a key without posting an event itself. Switching off works only
// for the key that is repeating now, so a late call for an earlier key does not stop the current
// one. Modifiers do not repeat.
void MacInput::setKeyHostRepeat(uint32_t keysym, bool on) {
    uint8_t kind = 0;
    uint32_t code = 0;
    uint16_t k = 0;
    if (lookUp(keysym, &k)) {
        if (isModifierCode(k)) return;
        kind = 1;
        code = k;
    } else if (Keymap::toUnicode(keysym, &code)) {
        kind = 2;
    } else {
        return;
    }
    std::lock_guard<std::mutex> lock(mKeyMutex);
    if (on) {
        if (GVyMode)
            armRepeatLocked(kind, code,
                            (kind == 1 ? keyShiftPlanLocked(keysym) : characterShiftPlanLocked(code)).change);
    } else if (mRepeatKind == kind && mRepeatCode == code) {
        clearRepeatLocked();
    }
}

// Posts a single autorepeat press for a repeat timed by the caller. The Shift plan goes into the
// flags alone: no Shift key is pressed, and latches and the host repeat stay as they are.
void MacInput::injectKeyRepeat(uint32_t keysym) {
    std::lock_guard<std::mutex> lock(mKeyMutex);
    uint16_t k = 0;
    uint32_t codePoint = 0;
    if (lookUp(keysym, &k)) {
        if (!isModifierCode(k))
            injectKeySys(k, true, true, flagsWithShiftLocked(keyShiftPlanLocked(keysym).change));
    } else if (Keymap::toUnicode(keysym, &codePoint)) {
        injectKeyUnicodeEvent(codePoint, true, true,
                              flagsWithShiftLocked(characterShiftPlanLocked(codePoint).change));
    }
}

// Packs both times into one number, delay in the low 16 bits and interval above. The clamps keep
// the delay at 5000 or less, so it cannot spill into the interval. A system value of 0.25 s and
// 0.03 s gives 250 + 30 * 65536; zero or negative values fall back to 500 ms and 33 ms.
uint32_t MacInput::keyRepeatConfig() const {
    const double delay = in::keyRepeatDelay(), interval = in::keyRepeatInterval();
    const uint32_t delayMs =
        delay > 0 ? uint32_t(std::clamp<long>(std::lround(delay * 1000), 50, 5000)) : 500;
    const uint32_t intervalMs =
        interval > 0 ? uint32_t(std::clamp<long>(std::lround(interval * 1000), 5, 1000)) : 33;
    return delayMs + intervalMs * 65536;
}

// Body of the repeat thread. mKeyMutex is held except during the waits, so each repeat is posted
// under it. A release that takes the lock clears the repeat with its key-up, and no repeat can
// come after that key-up.
void MacInput::repeatLoop() {
    std::unique_lock<std::mutex> lock(mKeyMutex);
    while (!mStop) {
        if (mRepeatKind == 0) {
            mClock->wait(lock, mRepeatCondition, [this] { return mStop || mRepeatKind != 0; });
            continue;
        }
        const int64_t deadline = mRepeatDeadline;
        const uint64_t generation = mRepeatGeneration;
        mClock->waitUntil(lock, mRepeatCondition, deadline,
                          [this, generation] { return mStop || mRepeatGeneration != generation; });
        // A changed generation means the key was released, replaced or armed again during the
        // wait, so the deadline saved above no longer applies.
        if (mStop || mRepeatGeneration != generation) continue;
        const int64_t now = mClock->now();
        if (mRepeatKind == 0 || now < deadline) continue;
        const int64_t interval = mRepeatInterval, next = deadline + interval;
        // If the thread wakes late, missed repeats are skipped, not sent in a burst, and the next
        // deadline stays in step with the old ones. In ms, with deadline 100, interval 33 and now
        // 240, next is 133, (240 - 133) / 33 is 3, and the new deadline is 100 + 33 * 5 = 265.
        mRepeatDeadline = now < next ? next : deadline + interval * ((now - next) / interval + 2);
        if (mRepeatKind == 1)
            injectKeySys(uint16_t(mRepeatCode), true, true, flagsWithShiftLocked(mRepeatShift));
        else
            injectKeyUnicodeEvent(mRepeatCode, true, true, flagsWithShiftLocked(mRepeatShift));
    }
}

void MacInput::resetModifiers() {
    std::lock_guard<std::mutex> lock(mKeyMutex);
    clearRepeatLocked();
    // Releases go out with the left-hand codes, as mHeld does not record the side. A modifier that
    // is latched but not held gets no event, because its key was already released.
    constexpr std::pair<int, uint16_t> KReleases[] = {
        {KShift, 56}, {KControl, 59}, {KOption, 58}, {KCommand, 55}};
    for (const auto& [modifier, code] : KReleases)
        if (mHeld[size_t(modifier)]) injectKeySys(code, false, false);
    mHeld.fill(false);
    mLatched.fill(false);
    mUsed.fill(false);
    // Caps Lock is a state of the host, not a key to let go, so it is read again from the system
    // instead of being cleared.
    mCapsLock = (in::combinedFlagsState() & in::KFlagCapsLock) != 0;
}

namespace {

bool readNumber(const Json& value, int64_t* out) {
    if (!value.isNumber()) return false;
    *out = value.toInt();
    return true;
}

// The modifier key of a "modifier" Dictation shortcut, with its own flag.
bool modifierShortcut(int64_t flags, uint16_t* key, uint64_t* flag) {
    const uint64_t f = uint64_t(flags);
    // The first flag found wins, in the order Command, Function, Control, Option, Shift, and *flag
    // gets that one alone. For Command, bit 0x10 without 0x8 selects key 54; other combinations
    // give 55.
    if (f & in::KFlagCommand) {
        *key = (f & 0x8) ? 55 : (f & 0x10) ? 54 : 55;
        *flag = in::KFlagCommand;
    } else if (f & in::KFlagFunction) {
        *key = 63;
        *flag = in::KFlagFunction;
    } else if (f & in::KFlagControl) {
        *key = 59;
        *flag = in::KFlagControl;
    } else if (f & in::KFlagOption) {
        *key = 58;
        *flag = in::KFlagOption;
    } else if (f & in::KFlagShift) {
        *key = 56;
        *flag = in::KFlagShift;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Posts a shortcut as a person would type it. For Control and Command it presses 59 with Control,
// then 55 with both flags, taps the key count times, then releases 55 with Control left and 59
// with none. It neither reads nor changes the client's modifier state.
bool MacInput::postShortcut(uint16_t keyCode, uint64_t flags, bool modifierOnly, int count) {
    auto flagsEvent = [](uint16_t code, bool down, uint64_t eventFlags) {
        in::Event event = in::keyboardEvent(code, down);
        event.type = in::KFlagsChanged;
        event.flags = eventFlags;
        in::post(event, in::Tap::Hid);
    };
    if (modifierOnly) {
        for (int i = 0; i < count; ++i) {
            flagsEvent(keyCode, true, flags);
            flagsEvent(keyCode, false, 0);
        }
        return true;
    }
    constexpr std::pair<uint64_t, uint16_t> KPressOrder[] = {{in::KFlagFunction, 63},
                                                             {in::KFlagControl, 59},
                                                             {in::KFlagOption, 58},
                                                             {in::KFlagShift, 56},
                                                             {in::KFlagCommand, 55}};
    uint64_t held = 0;
    for (const auto& [flag, code] : KPressOrder) {
        if (!(flags & flag)) continue;
        held |= flag;
        flagsEvent(code, true, held);
    }
    for (int i = 0; i < count; ++i) {
        for (const bool down : {true, false}) {
            in::Event event = in::keyboardEvent(keyCode, down);
            // The key carries the flags of the modifiers pressed above, not the flags passed in,
            // so bits outside KPressOrder are left out.
            event.flags = held;
            in::post(event, in::Tap::Hid);
        }
    }
    // Releases in reverse order, with each event showing the modifiers that are still down after
    // it.
    for (auto it = std::rbegin(KPressOrder); it != std::rend(KPressOrder); ++it) {
        if (!(flags & it->first)) continue;
        held &= ~it->first;
        flagsEvent(it->second, false, held);
    }
    return true;
}

// Looks up the user's Dictation shortcut in the system hot key preferences and types it. Other
// commands are ignored, and each way the lookup can fail ends in its own message on stderr with
// nothing posted.
void MacInput::invokeHostCommand(uint32_t command) {
    if (command != KHostCommandDictation) return;
    const Json hotKeys = in::preferenceValue("com.apple.symbolichotkeys", "AppleSymbolicHotKeys");
    if (!hotKeys.isObject()) {
        std::fputs("Dictation shortcut is unavailable.\n", stderr);
        return;
    }
    const Json& entry = hotKeys["164"];
    const Json& enabled = entry["enabled"];
    // The preference may hold the switch as a boolean or as a number, so both forms are accepted.
    const bool on = entry.isObject() &&
                    ((enabled.isBool() && enabled.toBool()) || (enabled.isNumber() && enabled.toInt() != 0));
    if (!on) {
        std::fputs("Dictation is enabled but has no keyboard shortcut.\n", stderr);
        return;
    }
    const Json& value = entry["value"];
    if (!value.isObject() || !value["type"].isString() || !value["parameters"].isArray()) {
        std::fputs("Dictation shortcut settings are malformed.\n", stderr);
        return;
    }
    const std::string type = value["type"].toString();
    const Json& parameters = value["parameters"];
    int64_t key = 0, flags = 0;
    bool posted = false;
    if (type == "standard" && parameters.size() >= 3) {
        // The key code is checked against 16 bits before the cast, so that a larger number is
        // refused and does not wrap to some other key.
        if (readNumber(parameters[1], &key) && readNumber(parameters[2], &flags) && key >= 0 &&
            key < 0x10000 && flags >= 0)
            posted = postShortcut(uint16_t(key), uint64_t(flags), false, 1);
    } else if (type == "modifier" && parameters.size() >= 1) {
        // A shortcut of this type is a modifier alone, pressed twice. Its parameter holds flags,
        // from which modifierShortcut picks the key.
        uint16_t modifierKey = 0;
        uint64_t flag = 0;
        if (readNumber(parameters[0], &flags) && modifierShortcut(flags, &modifierKey, &flag)) {
            // Stored back so that the log line below shows the key and flag that were posted.
            key = modifierKey;
            flags = int64_t(flag);
            posted = postShortcut(modifierKey, flag, true, 2);
        }
    }
    if (!posted) {
        std::fputs("Could not invoke the configured Dictation shortcut.\n", stderr);
        return;
    }
    char line[96];
    std::snprintf(line, sizeof(line), "VY_HOST_COMMAND invoked Dictation key=%u flags=%llu", unsigned(key),
                  (unsigned long long)flags);
    in::systemLog(line);
}

}  // namespace Tavro
