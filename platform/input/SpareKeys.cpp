/*
 * Keeps a small table of spare keycodes and picks which one should carry a character next.
 * choose() only reads the table; the caller does the X work and reports it back through keep(),
 * bound(), pressed() and released(), and the next choice rests on those reports. A rebinding runs
 * choose, release if asked, wait, bound, then pressed. Scans go through the filled slots in order,
 * so ties go to the code given earlier to setCodes().
 */
#include "platform/input/SpareKeys.h"

namespace platform::input::xreplay {

void SpareKeys::setCodes(const uint8_t* codes, size_t count) {
    mCount = 0;
    for (size_t i = 0; i < count && mCount < KMaxCodes; ++i) {
        // 0 stands for no keycode in the lookups, so it cannot be a slot; slotOf() sees only the
        // slots filled so far, which catches repeats.
        if (codes[i] == 0 || slotOf(codes[i])) continue;
        mSlots[mCount++] = Slot{codes[i], false, false, 0, Clock::time_point{}, 0, 0, Clock::time_point{}};
    }
}

SpareKeys::Choice SpareKeys::choose(uint32_t keysym, Clock::time_point now, uint64_t preparer) const {
    Choice choice;
    if (mCount == 0) return choice;
    if (const uint8_t code = codeOf(keysym)) {
        choice.code = code;
        return choice;
    }
    choice.rebind = true;
    const Slot* mine = nullptr;
    const Slot* unbound = nullptr;
    const Slot* oldestFree = nullptr;
    const Slot* oldestHeld = nullptr;
    const Slot* oldestKept = nullptr;
    for (size_t i = 0; i < mCount && !mine; ++i) {
        const Slot& slot = mSlots[i];
        // A keep that has run out is not cleared, just ignored from keptUntil on.
        const bool kept = slot.keptFor != 0 && slot.keptUntil > now;
        if (kept && preparer != 0 && slot.keptFor == preparer) {
            mine = &slot;
        } else if (kept) {
            if (!oldestKept || slot.lastUse < oldestKept->lastUse) oldestKept = &slot;
        } else if (slot.held) {
            if (!oldestHeld || slot.lastUse < oldestHeld->lastUse) oldestHeld = &slot;
        } else if (slot.keysym == 0) {
            if (!unbound) unbound = &slot;
        } else if (!oldestFree || slot.lastUse < oldestFree->lastUse) {
            oldestFree = &slot;
        }
    }
    // When other preparers keep every slot, preparer 7 gets none and is told busy, while preparer
    // 0 takes the least recently used kept one.
    const Slot* slot = mine         ? mine
                       : unbound    ? unbound
                       : oldestFree ? oldestFree
                       : oldestHeld ? oldestHeld
                       : preparer   ? nullptr
                                    : oldestKept;
    if (!slot) {
        choice.busy = true;
        return choice;
    }
    choice.code = slot->code;
    if (slot->keysym == 0 && !slot->held) {
        choice.notBefore = now;
        return choice;
    }
    choice.used = slot->used;
    choice.lastUse = slot->lastUse;
    choice.lastChange = slot->lastChange;
    // Every other spare keycode held (or kept): the one held longest is
    // released now and rebound once that release could have been read.
    if (slot->held) {
        choice.releaseFirst = true;
        choice.used = true;
        choice.lastUse = now;
    }
    // Last used at 1000 ms and asked for at 1040, a free code may change at 1100; a held one
    // counts as released at 1040, so it waits until 1140.
    choice.notBefore = choice.used ? choice.lastUse + KSettle : now;
    return choice;
}

void SpareKeys::keep(uint8_t code, uint64_t preparer, Clock::time_point now, Clock::time_point until) {
    // Dropping the old keep first leaves a preparer at most one slot and lets it renew its own;
    // the old one is lost even when the new code is refused.
    unkeep(preparer);
    Slot* slot = slotOf(code);
    if (!slot || preparer == 0 || (slot->keptFor != 0 && slot->keptUntil > now)) return;
    slot->keptFor = preparer;
    slot->keptUntil = until;
}

void SpareKeys::unkeep(uint64_t preparer) {
    for (size_t i = 0; i < mCount; ++i)
        if (mSlots[i].keptFor == preparer) mSlots[i].keptFor = 0;
}

void SpareKeys::bound(uint8_t code, uint32_t keysym) {
    Slot* slot = slotOf(code);
    if (!slot) return;
    // Leaves a keysym on one slot at most, so codeOf() has a single answer.
    for (size_t i = 0; i < mCount; ++i)
        if (mSlots[i].keysym == keysym) mSlots[i].keysym = 0;
    slot->keysym = keysym;
}

void SpareKeys::pressed(uint8_t code, Clock::time_point now, uint64_t change) {
    if (Slot* slot = slotOf(code)) {
        slot->held = true;
        slot->keptFor = 0;
        slot->used = true;
        slot->lastUse = now;
        slot->lastChange = change;
    }
}

void SpareKeys::released(uint8_t code, Clock::time_point now, uint64_t change) {
    if (Slot* slot = slotOf(code)) {
        slot->held = false;
        slot->used = true;
        slot->lastUse = now;
        slot->lastChange = change;
    }
}

uint8_t SpareKeys::codeOf(uint32_t keysym) const {
    // Unbound slots hold 0 and would match.
    if (keysym == 0) return 0;
    for (size_t i = 0; i < mCount; ++i)
        if (mSlots[i].keysym == keysym) return mSlots[i].code;
    return 0;
}

uint32_t SpareKeys::keysymOf(uint8_t code) const {
    const Slot* slot = slotOf(code);
    return slot ? slot->keysym : 0;
}

bool SpareKeys::held(uint8_t code) const {
    const Slot* slot = slotOf(code);
    return slot && slot->held;
}

const SpareKeys::Slot* SpareKeys::slotOf(uint8_t code) const {
    for (size_t i = 0; i < mCount; ++i)
        if (mSlots[i].code == code) return &mSlots[i];
    return nullptr;
}

SpareKeys::Slot* SpareKeys::slotOf(uint8_t code) {
    return const_cast<Slot*>(static_cast<const SpareKeys&>(*this).slotOf(code));
}

}  // namespace platform::input::xreplay
