#include "platform/input/SpareKeys.h"

namespace platform::input::xreplay {

void SpareKeys::setCodes(const uint8_t* codes, size_t count) {
    mCount = 0;
    for (size_t i = 0; i < count && mCount < KMaxCodes; ++i) {
        if (codes[i] == 0 || slotOf(codes[i])) continue;
        mSlots[mCount++] = Slot{codes[i], false, false, 0, Clock::time_point{}, 0};
    }
}

SpareKeys::Choice SpareKeys::choose(uint32_t keysym, Clock::time_point now) const {
    Choice choice;
    if (mCount == 0) return choice;
    if (const uint8_t code = codeOf(keysym)) {
        choice.code = code;
        return choice;
    }
    choice.rebind = true;
    const Slot* oldestFree = nullptr;
    const Slot* oldestHeld = nullptr;
    for (size_t i = 0; i < mCount; ++i) {
        const Slot& slot = mSlots[i];
        if (slot.held) {
            if (!oldestHeld || slot.lastUse < oldestHeld->lastUse) oldestHeld = &slot;
        } else if (slot.keysym == 0) {
            choice.code = slot.code;
            choice.notBefore = now;
            return choice;
        } else if (!oldestFree || slot.lastUse < oldestFree->lastUse) {
            oldestFree = &slot;
        }
    }
    const Slot& slot = oldestFree ? *oldestFree : *oldestHeld;
    choice.code = slot.code;
    choice.used = slot.used;
    choice.lastUse = slot.lastUse;
    choice.lastChange = slot.lastChange;
    // Every spare keycode held: the one held longest is released now and
    // rebound once that release could have been read.
    if (!oldestFree) {
        choice.releaseFirst = true;
        choice.used = true;
        choice.lastUse = now;
    }
    choice.notBefore = choice.used ? choice.lastUse + KSettle : now;
    return choice;
}

void SpareKeys::bound(uint8_t code, uint32_t keysym) {
    Slot* slot = slotOf(code);
    if (!slot) return;
    for (size_t i = 0; i < mCount; ++i)
        if (mSlots[i].keysym == keysym) mSlots[i].keysym = 0;
    slot->keysym = keysym;
}

void SpareKeys::pressed(uint8_t code, Clock::time_point now, uint64_t change) {
    if (Slot* slot = slotOf(code)) {
        slot->held = true;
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
