// KeyEvent: key swaps, click keys, host- and client-clocked key repeat.
#include "engine/base/Global.h"
#include "engine/input/Input.h"
#include "engine/input/InputHub.h"
#include "engine/link/IStream.h"
#include "engine/protocol/RfbProtocol.h"

#include <string>

namespace Tavro {
namespace {

constexpr int64_t KNsPerMs = 1'000'000;
// A client repeat whose clock drifts further than this behind ours is stale.
constexpr int64_t KRepeatLateMs = 120;
// Accepted repeats closer together than this are dropped.
constexpr int64_t KRepeatMinGapMs = 15;
// The client's repeat stamp counts in units of this many milliseconds.
constexpr int64_t KStampUnitMs = 10;
// The KeyEvent down flag of a repeat the tablet's client clocks itself.
constexpr uint8_t KDownRepeat = 2;

// The X keysyms the click keys, the key swaps and the shared claims name.
constexpr uint32_t KMenu = 0xFF67;
constexpr uint32_t KShiftL = 0xFFE1;
constexpr uint32_t KShiftR = 0xFFE2;
constexpr uint32_t KControlL = 0xFFE3;
constexpr uint32_t KControlR = 0xFFE4;
constexpr uint32_t KMetaL = 0xFFE7;
constexpr uint32_t KMetaR = 0xFFE8;
constexpr uint32_t KAltL = 0xFFE9;
constexpr uint32_t KAltR = 0xFFEA;
constexpr uint32_t KSuperL = 0xFFEB;
constexpr uint32_t KSuperR = 0xFFEC;

// The key swaps GKeySwap selects.
constexpr int32_t KSwapOptionCommand = 1;
constexpr int32_t KSwapControlToMeta = 2;
constexpr int32_t KSwapControlToMetaWithClick = 3;  // and right Control clicks

uint32_t swapKey(uint32_t keysym, int32_t swap) {
    switch (swap) {
        case KSwapOptionCommand:
            switch (keysym) {
                case KMetaL:
                    return KAltL;
                case KMetaR:
                    return KAltR;
                case KAltL:
                    return KSuperL;
                case KAltR:
                    return KSuperR;
                case KSuperL:
                    return KAltL;
                case KSuperR:
                    return KAltR;
                default:
                    return keysym;
            }
        case KSwapControlToMeta:
            switch (keysym) {
                case KControlL:
                    return KMetaL;
                case KControlR:
                    return KControlL;
                case KAltR:
                    return KMetaR;
                default:
                    return keysym;
            }
        case KSwapControlToMetaWithClick:
            switch (keysym) {
                case KAltR:
                    return KControlL;
                case KControlL:
                    return KMetaL;
                default:
                    return keysym;
            }
        default:
            return keysym;
    }
}

// Both sides of Shift, Control, Alt and Meta/Super share one claim.
uint32_t sidelessClaim(uint32_t keysym) {
    switch (keysym) {
        case KShiftL:
        case KShiftR:
            return KShiftL;
        case KControlL:
        case KControlR:
            return KControlL;
        case KAltL:
        case KAltR:
            return KAltL;
        case KMetaL:
        case KMetaR:
        case KSuperL:
        case KSuperR:
            return KMetaL;
        default:
            return keysym;
    }
}

}  // namespace

void RfbProtocol::whenKeyEvent() {
    uint8_t down = 0;
    uint16_t stamp = 0;
    uint32_t keysym = 0;
    clientIn() >> down >> stamp >> keysym;
    if (!streaming || !input || !input->hub) return;
    const bool repeat = GVyMode && down == KDownRepeat;

    // Click keys press the left button instead of typing.
    if (keysym == KMenu || (keysym == KControlR && GKeySwap == KSwapControlToMetaWithClick)) {
        if (repeat || (!down && input->buttonHold == 0)) return;
        // Presses are counted like held keys, and as many at most.
        if (down && input->buttonHold >= int32_t(Input::KMaxHeldKeys)) return;
        if (down)
            ++input->buttonHold;
        else
            --input->buttonHold;
        noteWork();
        input->handlePointerEvent(input->lastX, input->lastY, input->lastMask);
        return;
    }

    keysym = swapKey(keysym, GKeySwap);
    const uint32_t claim = sidelessClaim(keysym);
    auto entry = input->heldKeys.find(keysym);

    if (repeat) {
        if (entry == input->heldKeys.end()) return;
        const int64_t nowMs = clockNs() / KNsPerMs;
        Input::KeyState& key = entry->second;
        if (!key.clientRepeat || stamp == 0 || !key.armed || stamp <= key.lastStamp || key.pressMs > nowMs)
            return;
        key.lastStamp = stamp;
        const int64_t elapsed = nowMs - key.pressMs;
        const int64_t expected = int64_t(stamp) * KStampUnitMs;
        if (!key.offsetValid) {
            if (elapsed - expected > KRepeatLateMs) return;
            key.offsetMs = elapsed - expected;
            key.offsetValid = true;
        } else {
            const int64_t drift = elapsed - (key.offsetMs + expected);
            if (drift > KRepeatLateMs) return;
            if (drift < 0) key.offsetMs = elapsed - expected;
        }
        if (key.repeating && nowMs - key.lastRepeatMs < KRepeatMinGapMs) return;
        key.lastRepeatMs = nowMs;
        key.repeating = true;
        key.pendingRepeat = true;
        if (key.shows) noteWork();
        return;
    }

    // Every step from here presses, repeats or releases a key on the
    // computer, except a release of a key that is not held. Only a key that
    // shows something (InputHub::keyShows) is input the person sees: a
    // modifier alone, or a control character, changes nothing in view.
    if (down) {
        if (entry != input->heldKeys.end()) {
            if (!GVyMode) {
                input->hub->keyRepeat(claim);
                if (entry->second.shows) noteWork();
            }
            return;
        }
        // A key the computer has no key or character for does nothing when
        // pressed or released: it is not held, so it costs nothing.
        if (!input->hub->reachesKey(keysym)) return;
        Input::KeyState key;
        key.shows = input->hub->keyShows(keysym);
        key.claim = claim;
        key.clientRepeat = GVyMode && input->clientRepeat;
        if (key.clientRepeat) {
            key.pressMs = clockNs() / KNsPerMs;
            key.armed = true;
        }
        key.hostRepeat = GVyMode && !key.clientRepeat;
        if (input->pressKey(keysym, key) && input->keysGivenWay == 1)
            logOut("    client holds more than " + std::to_string(Input::KMaxHeldKeys) +
                   " keys: the one held longest goes up for each new one");
        // A press that could not be readied is dropped: nothing was posted.
        if (key.shows && input->heldKeys.count(keysym) != 0) noteWork();
        return;
    }

    if (entry == input->heldKeys.end()) return;
    const bool shows = entry->second.shows;
    input->releaseKey(entry);
    if (shows) noteWork();
}

}  // namespace Tavro
