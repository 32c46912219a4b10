/*
 * Holds one session's input state and passes its key, touch and host-command work to a hub that
 * sessions share. Pointer events are only remembered here, and their position is returned packed
 * into one number. releaseAll() gives back the keys, buttons and touch that the session still
 * holds.
 */
#include "engine/mac/Input.h"

#include "engine/core/Global.h"
#include "engine/mac/InputHub.h"

namespace Tavro {

Input::Input(std::shared_ptr<InputHub> sharedHub) : hub(std::move(sharedHub)) {
    if (!hub) hub = std::make_shared<InputHub>();
    std::lock_guard<std::mutex> lock(hub->mutex);
    hub->platform->init();
}

Input::~Input() = default;

// Without a platform back end the position goes through unmapped.
uint64_t Input::handlePointerEvent(uint16_t x, uint16_t y, uint8_t mask) {
    lastX = x;
    lastY = y;
    lastMask = mask;
    // For example, x 3 and y 2 give 2 * 4294967296 + 3 = 8589934595.
    return uint64_t(x) | (uint64_t(y) << 32);
}

void Input::handleTouchEvent(const TouchPoint*, int) {}

void Input::handleHostCommand(uint32_t command) {
    std::lock_guard<std::mutex> lock(hub->mutex);
    hub->platform->invokeHostCommand(command);
}

void Input::flushKeyRepeats() {
    if (!GVyMode) return;
    for (auto& [keysym, entry] : heldKeys) {
        if (!entry.clientRepeat || !entry.pendingRepeat) continue;
        entry.pendingRepeat = false;
        hub->keyRepeat(entry.claim);
    }
}

void Input::releaseTouch() {
    std::lock_guard<std::mutex> lock(hub->mutex);
    // Contacts owned by another adapter must survive this one's release.
    if (hub->touchOwner != this) return;
    hub->platform->releaseTouch();
    hub->touchOwner = nullptr;
    hub->contacts.fill(0);
}

void Input::releaseAll() {
    for (auto& [keysym, entry] : heldKeys)
        hub->key(entry.claim, keysym, false, entry.hostRepeat);
    heldKeys.clear();
    if (buttonHold > 0 || lastMask != 0) {
        buttonHold = 0;
        handlePointerEvent(lastX, lastY, 0);
    }
    // This takes the hub's mutex itself, and std::mutex is not recursive, so releaseAll() must not
    // hold it here.
    releaseTouch();
    touch = false;
}

void Input::setScaleFactor(double value) {
    scale = value;
}

void Input::setNativeResolution(int32_t width, int32_t height) {
    nativeWidth = width;
    nativeHeight = height;
}

void Input::setCaptureMonitorRect(int32_t x, int32_t y, int32_t width, int32_t height) {
    monitorX = x;
    monitorY = y;
    monitorWidth = width;
    monitorHeight = height;
}

}  // namespace Tavro
