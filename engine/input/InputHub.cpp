/*
 * Merges the keys, buttons and touches of several sessions into one stream of platform input. Keys
 * and buttons are counted, so the computer sees the first press and the last release. Touches and
 * gestures have one owner at a time, admitted by admitTouchLocked and cleared by endTouchLocked.
 * Methods ending in Locked, and applyModifierReset, need the mutex held by the caller; the other
 * input methods here take it themselves and so must not call one another.
 */
#include "engine/input/InputHub.h"

#include <chrono>

namespace Tavro {

// Several keysyms may share a claim key: 0xFFE8, 0xFFEB and 0xFFEC all give 0xFFE7. Presses under
// one claim key share a count in key, so the computer sees a single key that stays down until the
// last of them is released.
uint32_t claimKeyOf(uint32_t keysym) {
    switch (keysym) {
        case 0xFFE2:
            return 0xFFE1;
        case 0xFFE4:
            return 0xFFE3;
        case 0xFFEA:
            return 0xFFE9;
        case 0xFFE8:
        case 0xFFEB:
        case 0xFFEC:
            return 0xFFE7;
        default:
            return keysym;
    }
}

InputHub::InputHub(std::unique_ptr<SysInput> injector)
    : platform(std::move(injector)), clock([] {
          return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
      }) {}

InputHub::~InputHub() = default;

void InputHub::key(uint32_t claimKey, uint32_t keysym, bool down, bool hostRepeat) {
    std::lock_guard<std::mutex> lock(mutex);
    if (down) {
        KeyClaim& claim = keyClaims[claimKey];
        const uint64_t oldHostRepeats = hostRepeat ? claim.hostRepeats++ : claim.hostRepeats;
        const uint64_t oldPresses = claim.presses++;
        if (oldPresses == 0) {
            // The first press decides which keysym goes down, and the same one must go up. If
            // 0xFFE1 and then 0xFFE2 are pressed under one claim, only 0xFFE1 is injected, and the
            // last release lifts 0xFFE1 in whatever order they end.
            claim.keysym = keysym;
            platform->injectKey(keysym, true, hostRepeat);
        } else if (hostRepeat && oldHostRepeats == 0) {
            // The key is already down without host repeat, so the first holder that wants it
            // switches it on instead of pressing again.
            platform->setKeyHostRepeat(claim.keysym, true);
        }
        return;
    }
    auto found = keyClaims.find(claimKey);
    // A release without a matching press is ignored, which keeps the count from wrapping below
    // zero.
    if (found == keyClaims.end() || found->second.presses == 0) return;
    KeyClaim& claim = found->second;
    bool release = false;
    if (hostRepeat && claim.hostRepeats > 0) {
        --claim.hostRepeats;
        --claim.presses;
        if (claim.presses == 0)
            release = true;
        else if (claim.hostRepeats == 0)
            platform->setKeyHostRepeat(claim.keysym, false);
    } else {
        release = --claim.presses == 0;
    }
    if (!release) return;
    // claim refers into the map entry, so it is used before the erase. The modifier reset comes
    // after the erase, because it requires an empty map.
    platform->injectKey(claim.keysym, false, false);
    keyClaims.erase(found);
    applyModifierReset();
}

void InputHub::keyRepeat(uint32_t claimKey) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = keyClaims.find(claimKey);
    // While a holder has host repeat the computer repeats the key itself, and a client's repeat
    // would add to it.
    if (found == keyClaims.end() || found->second.presses == 0 || found->second.hostRepeats != 0) return;
    platform->injectKeyRepeat(found->second.keysym);
}

void InputHub::button(int32_t index, bool down, int32_t x, int32_t y, int32_t clickCount) {
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t& presses = buttonPresses[size_t(index)];
    if (down) {
        if (presses++ == 0) platform->injectMouseButton(index, true, x, y, clickCount);
        return;
    }
    if (presses == 0) return;
    // Only the step from 1 to 0 lifts the button: with two sessions holding it, the first release
    // just lowers the count.
    if (presses-- == 1) {
        platform->injectMouseButton(index, false, x, y, clickCount);
        applyModifierReset();
    }
}

void InputHub::setTouchAvailable(const Input* session, bool available) {
    if (!session) return;
    std::lock_guard<std::mutex> lock(mutex);
    const bool wasEmpty = touchAnnouncers.empty();
    if (available) {
        touchAnnouncers.insert(session);
    } else {
        touchAnnouncers.erase(session);
        if (touchOwner == session) endTouchLocked();
    }
    // The platform hears only of the first announcer arriving and the last one leaving.
    if (wasEmpty != touchAnnouncers.empty()) platform->setTouchAvailable(!touchAnnouncers.empty());
}

InputHub::Step InputHub::gesture(const Input* session, GestureKind kind, GesturePhase phase, int32_t dx,
                                 int32_t dy, uint8_t extra, uint8_t ageMs) {
    std::lock_guard<std::mutex> lock(mutex);
    const int64_t now = clock();
    // A change by amounts that are not all zero may move something, and so
    // may a dock swipe's begin, which starts moving by its amount; other
    // begins, ends and cancels move nothing themselves.
    const bool moves =
        (dx != 0 || dy != 0) &&
        (phase == GesturePhase::Change || (phase == GesturePhase::Begin && kind == GestureKind::DockSwipe));
    const bool opens = phase == GesturePhase::Begin;
    if (!admitTouchLocked(session, opens, moves, now)) return Step::Dropped;
    // A new owner must not inherit the open gestures or last movement of an earlier stream.
    if (touchOwner != session) {
        touchMovedNs = 0;
        openGestures = 0;
    }
    touchOwner = session;
    touchSeenNs = now;
    touchEnded = false;
    // A change of a kind no begin opened (one that took the stream, or one
    // after that kind's end) comes after a begin of its own: an application
    // may drop a change that no begin opened. The single gesture event has
    // no stream.
    const uint8_t bit = uint8_t(1u << unsigned(kind));
    bool shown = false;
    if (phase == GesturePhase::Change && kind != GestureKind::SingleEvent && !(openGestures & bit))
        shown = platform->injectGesture(kind, GesturePhase::Begin, 0, 0, extra, ageMs);
    if (phase == GesturePhase::Begin || phase == GesturePhase::Change) openGestures |= bit;
    // The injection stands before the || so that it runs even when the added begin has already
    // shown something.
    shown = platform->injectGesture(kind, phase, dx, dy, extra, ageMs) || shown;
    if (shown) touchMovedNs = now;
    if (phase == GesturePhase::End || phase == GesturePhase::Cancel) {
        openGestures &= uint8_t(~bit);
        // Its momentum stays the owner's while it runs.
        touchEnded = platform->gestureRunning();
        if (!touchEnded) touchOwner = nullptr;
    }
    return shown ? Step::Shown : Step::Passed;
}

// Besides answering, this clears an owner whose gesture has ended once its momentum stops. It then
// returns false, as nothing is left to end, so callers must read touchOwner again.
bool InputHub::touchSilentLocked(int64_t nowNs) {
    if (touchEnded) {
        if (platform->gestureRunning()) return false;
        touchOwner = nullptr;
        touchEnded = false;
        return false;
    }
    return touchOwner && nowNs - touchSeenNs >= KTouchSilenceNs;
}

bool InputHub::touchStillLocked(int64_t nowNs) const {
    if (touchEnded && platform->gestureRunning()) return false;
    // Zero means the stream has moved nothing yet, and it counts as still at once. An owner that
    // keeps sending resting contacts is still but not silent.
    return touchMovedNs == 0 || nowNs - touchMovedNs >= KTouchSilenceNs;
}

bool InputHub::admitTouchLocked(const Input* session, bool opens, bool moves, int64_t nowNs) {
    // A stream its owner has left: a stranger's lone begin holds nothing.
    if (touchOwner && touchOwner != session && touchSilentLocked(nowNs)) endTouchLocked();
    if (touchOwner == session) return true;
    const bool tablet = session != nullptr && session == tabletSession.load();
    if (touchOwner) {
        const bool still = touchStillLocked(nowNs);
        // A step that moves takes the stream from another session if it comes from the tablet
        // session or the owner is still. A begin that moves nothing takes it only when both hold.
        const bool takes = moves ? (tablet || still) : (tablet && opens && still);
        if (!takes) return false;
        endTouchLocked();
    }
    // A lone end or cancel does not start a stream.
    return opens || moves;
}

void InputHub::forgetSession(const Input* session) {
    // A failed exchange overwrites its expected value, so a copy is passed. The tablet role is
    // cleared only if this session still has it.
    const Input* held = session;
    tabletSession.compare_exchange_strong(held, nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    if (touchOwner == session) endTouchLocked();
}

void InputHub::endTouchLocked() {
    platform->releaseTouch();
    touchOwner = nullptr;
    touchEnded = false;
    touchMovedNs = 0;
    openGestures = 0;
    // Contacts left marked as down would keep the next owner's stream from being seen as finished.
    contacts.fill(0);
}

// Carries out a reset that Input::releaseAll had to put off. It runs after each key or button that
// really goes up, and waits until no session holds either.
void InputHub::applyModifierReset() {
    if (!keyClaims.empty() || !modifierResetPending) return;
    for (uint64_t presses : buttonPresses)
        if (presses != 0) return;
    platform->resetModifiers();
    modifierResetPending = false;
}

}  // namespace Tavro
