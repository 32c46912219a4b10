#pragma once
// Which spare keycode types a character that has no key on the X keymap.
//
// The replay binds a character's keysym to a keycode that has none of its
// own, then presses that keycode. An X client translates a key event with
// its own copy of the keymap, which it refreshes only when it reads the
// mapping change, after the fact: a keycode rebound before the client has
// read its last press and release reads there as the new character. So the
// characters take the spare keycodes in turn:
// - a character already bound keeps its keycode;
// - otherwise a keycode never bound yet, else the one least recently used
//   that is not held down;
// - only when every spare keycode is held does a held one give way: the
//   caller releases it first.
// choose() also says when and after which keymap change the chosen keycode
// was last pressed or released, so that the caller can wait until the
// clients could have read that key before it rebinds it: at least KSettle
// from then when it cannot see the clients.
//
// A caller that readies a press ahead of posting it (a preparer, named by a
// number of its own) keeps the keycode it waits for, and then binds, until
// the press: other preparers pass a kept keycode by, as they pass a held
// one, so that two of them never wait for one keycode and a bound one is
// still there when the press comes. A press posted without readying takes a
// kept keycode only when every spare keycode is kept.
//
// Plain state, no X calls and no allocation; the caller holds the replay's
// mutex around every call.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::input::xreplay {

class SpareKeys {
public:
    using Clock = std::chrono::steady_clock;
    // How long a keycode keeps its character after its last event before it
    // may take another when the replay cannot follow the clients: X clients
    // mostly read key events within this time.
    static constexpr std::chrono::milliseconds KSettle{100};
    static constexpr size_t KMaxCodes = 248;  // keycodes 8 to 255

    // The spare keycodes, in order of preference; forgets every binding.
    // Keycodes past KMaxCodes, 0 and repeats are left out.
    void setCodes(const uint8_t* codes, size_t count);
    size_t size() const { return mCount; }
    uint8_t codeAt(size_t index) const { return index < mCount ? mSlots[index].code : 0; }

    struct Choice {
        uint8_t code = 0;             // 0 when there is no spare keycode at all
        bool rebind = false;          // bind the keysym to code before pressing it
        bool releaseFirst = false;    // code is held by another character: release it first
        bool used = false;            // code carried a character that was typed
        Clock::time_point lastUse;    // when (when used), the release now when releaseFirst
        uint64_t lastChange = 0;      // the caller's count of keymap changes then
        Clock::time_point notBefore;  // lastUse + KSettle, or now when not used
        bool busy = false;            // code 0: every spare keycode is kept for other preparers
    };
    // The keycode for a press of keysym at now; changes nothing. preparer: 0
    // for a press posted without readying; otherwise the preparer, whose
    // kept keycode comes first and for whom other preparers' kept keycodes
    // are out of reach.
    Choice choose(uint32_t keysym, Clock::time_point now, uint64_t preparer = 0) const;
    // Keeps code for preparer (not 0) until until, or until code is next
    // pressed, unless another preparer keeps it at now; forgets what
    // preparer kept before.
    void keep(uint8_t code, uint64_t preparer, Clock::time_point now, Clock::time_point until);
    // Forgets what preparer kept.
    void unkeep(uint64_t preparer);

    // What the caller did: code now carries keysym (forgetting what it
    // carried), was pressed or released at now, after its keymap change
    // number change.
    void bound(uint8_t code, uint32_t keysym);
    void pressed(uint8_t code, Clock::time_point now, uint64_t change);
    void released(uint8_t code, Clock::time_point now, uint64_t change);

    // The keycode that carries keysym; 0 when none does.
    uint8_t codeOf(uint32_t keysym) const;
    // The keysym code carries; 0 when none (or code is not spare).
    uint32_t keysymOf(uint8_t code) const;
    bool held(uint8_t code) const;

private:
    struct Slot {
        uint8_t code = 0;
        bool held = false;
        bool used = false;          // pressed since it was spare
        uint32_t keysym = 0;        // 0 until first bound
        Clock::time_point lastUse;  // last press or release
        uint64_t lastChange = 0;    // keymap changes made before it
        uint64_t keptFor = 0;       // the preparer that keeps it, 0 for none
        Clock::time_point keptUntil;
    };
    const Slot* slotOf(uint8_t code) const;
    Slot* slotOf(uint8_t code);

    std::array<Slot, KMaxCodes> mSlots{};
    size_t mCount = 0;
};

}  // namespace platform::input::xreplay
