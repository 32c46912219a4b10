/*
 * Turns one client's pointer, touch, gesture and key input into calls on a hub that sessions
 * share. Pointer and touch positions go through mapPoint, which undoes the capture's scaling,
 * before they reach the computer. The object records the keys, buttons and touches it holds, so
 * that releaseAll, which the destructor also runs, gives back what this session pressed and leaves
 * other sessions' input down. Hub methods such as key, button and gesture take the hub's mutex
 * themselves, so they must be called without it, while direct use of the platform or the touch
 * state needs it locked here.
 */
#include "engine/input/Input.h"

#include "engine/base/Global.h"
#include "engine/input/InputHub.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace Tavro {

namespace {

// A press continues a multiple click when it lies at most 4 mapped pixels from the last one on
// each axis and comes less than half a second after it.
constexpr int32_t KClickSlopPixels = 4;
constexpr int64_t KClickWindowNs = 499999999;
constexpr size_t KMaxTouchContacts = 10;

// A steady clock, so that setting the computer's time cannot stretch or cut the click window.
int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The size of the frames the client is sent, which the capture fits the
// screen into: as the capture reports it, else the resize asked for; false
// while neither is known.
bool Input::resizeOutput(int32_t* width, int32_t* height) const {
    if (frameWidth > 0 && frameHeight > 0) {
        *width = frameWidth;
        *height = frameHeight;
        return true;
    }
    *width = GCaptureResizeW.load();
    *height = GCaptureResizeH.load();
    // Both outputs are written even when the result is false, so a caller must test the result
    // before using them.
    return *width > 0 && *height > 0;
}

Input::Input(std::shared_ptr<InputHub> sharedHub) : hub(std::move(sharedHub)) {}

// Inside a destructor the virtual releaseAll runs as Input's own version, not an override. An
// exception must not leave a destructor, so it is swallowed, and the keys are cleared again in
// case releaseAll stopped early. The hub compares session pointers, so it must forget this one
// before the memory goes away.
Input::~Input() {
    try {
        releaseAll();
    } catch (...) {
    }
    heldKeys.clear();
    if (hub) hub->forgetSession(this);
    hub.reset();
}

// Per axis: an unchanged size passes through, an output twice the native size
// halves, a small centred crop (under 33 pixels) shifts, anything else undoes
// a letter-boxed scale-to-fit; the result is clamped to the native size.
std::pair<double, double> Input::mapPoint(double x, double y) const {
    int32_t outW = 0, outH = 0;
    // With a size still unknown the point comes back as it is, neither rounded nor clamped.
    if (!resizeOutput(&outW, &outH) || nativeWidth <= 0 || nativeHeight <= 0) return {x, y};
    const int32_t nw = nativeWidth, nh = nativeHeight;
    double mx = x, my = y;
    if (nw == outW && nh == outH) {
        // unchanged
    } else if (outW == 2 * nw && outH == 2 * nh) {
        mx = x * 0.5;
        my = y * 0.5;
    } else if (nw >= outW && nh >= outH && nw - outW < 33 && nh - outH < 33) {
        // The crop is centred, so half the difference is cut from each side: a native width of
        // 1470 shown as 1440 adds 15 to x. Both axes must qualify, otherwise the point is treated
        // as scaled.
        mx = x + ((nw - outW) >> 1);
        my = y + ((nh - outH) >> 1);
    } else {
        // The smaller ratio is the one that fits both axes, and the rest of the frame is bars. A
        // 2000x1000 screen in a 1000x1000 frame gives s = 0.5 and a picture 500 high between bars
        // of 250, so y = 250 maps to 0 and y = 500 to (500 - 250) / 0.5 = 500.
        const double s = std::min(double(outW) / nw, double(outH) / nh);
        if (s > 0) {
            mx = (x + (s * nw - outW) * 0.5) / s;
            my = (y + (s * nh - outH) * 0.5) / s;
        }
    }
    // The last pixel is the size minus one. A point in a bar falls outside the screen and lands on
    // the nearest edge: y = 100 in the example above gives -300, then 0.
    mx = std::round(std::clamp(mx, 0.0, double(nw - 1)));
    my = std::round(std::clamp(my, 0.0, double(nh - 1)));
    return {mx, my};
}

std::pair<int32_t, int32_t> Input::handlePointerEvent(uint16_t x, uint16_t y, uint8_t mask) {
    if (!hub) return {x, y};
    lastX = x;
    lastY = y;
    const auto [mappedX, mappedY] = mapPoint(x, y);
    const int32_t px = int32_t(mappedX), py = int32_t(mappedY);

    // While buttonHold is above 0 the left button counts as down, so a client event without bit 0
    // does not release it.
    const uint8_t effective = uint8_t(mask | (buttonHold > 0 ? 1 : 0));
    const bool ignoreMiddle = GKeyDisableMMB;
    // Buttons in the order left, right, middle: (mask bit, hub index).
    constexpr std::pair<uint8_t, int32_t> KButtons[] = {{1, 0}, {4, 2}, {2, 1}};
    for (const auto& [bit, index] : KButtons) {
        if (index == 1 && ignoreMiddle) continue;
        const bool down = (effective & bit) != 0;
        // The mask tells which buttons are down, not what changed, so it is compared with
        // heldButtons and only a difference reaches the hub.
        if (down == ((heldButtons & bit) != 0)) continue;
        if (down) {
            const int64_t now = steadyNs();
            // Each press is measured against the one before it, not the first of the series, so
            // three presses 400 ms apart count 1, 2, 3. Another button, a longer pause or a larger
            // move starts again at 1.
            const bool again = std::abs(px - lastClickX) <= KClickSlopPixels &&
                               std::abs(py - lastClickY) <= KClickSlopPixels && lastClickButton == index &&
                               now - lastClickNs <= KClickWindowNs;
            clickCount = again ? clickCount + 1 : 1;
            lastClickNs = now;
            lastClickX = px;
            lastClickY = py;
            lastClickButton = index;
            hub->button(index, true, px, py, clickCount);
        } else {
            // The release carries the count of the latest press, so both halves of a double click
            // say 2.
            hub->button(index, false, px, py, clickCount);
        }
    }
    // Wheel bits are left out of the record. With the middle button ignored its bit goes too, so a
    // mask of 7 is kept as 5.
    const uint8_t kept = ignoreMiddle ? 5 : 7;
    heldButtons = effective & kept;
    lastMask = mask & kept;

    // The session's first position is posted wherever it lies, the screen's
    // origin included: the pointer may be anywhere when the session starts.
    if (!positionPosted || px != positionX || py != positionY) {
        // injectMouse is called on the platform directly and needs the lock. The button loop above
        // must run without it, since hub->button locks the same mutex.
        std::lock_guard<std::mutex> lock(hub->mutex);
        hub->platform->injectMouse(px, py);
        positionX = px;
        positionY = py;
        positionPosted = true;
    }

    // Wheel bits are not compared with the previous event: each event that has one set scrolls a
    // step, and several bits may be set at once.
    if (mask & 0x78) {
        const bool fine = GScrollHD;
        const int32_t vertical = fine ? GScrollHDY : GScrollWheelY;
        const int32_t horizontal = fine ? GScrollHDX : GScrollWheelX;
        const int32_t signY = GScrollInvertY ? -1 : 1, signX = GScrollInvertX ? -1 : 1;
        // Bits 3 up, 4 down, 5 left, 6 right.
        const std::pair<int32_t, bool> steps[] = {{signY * vertical, true},
                                                  {-signY * vertical, true},
                                                  {-signX * horizontal, false},
                                                  {signX * horizontal, false}};
        std::lock_guard<std::mutex> lock(hub->mutex);
        for (int bit = 0; bit < 4; ++bit) {
            if (!(mask & (0x08 << bit))) continue;
            hub->platform->injectMouseWheel(steps[bit].first, steps[bit].second, fine);
        }
    }
    return {px, py};
}

bool Input::handleTouchEvent(const TouchPoint* points, size_t count) {
    if (!hub) return false;
    TouchPoint mapped[KMaxTouchContacts];
    // Contacts past the tenth are dropped, which keeps the loops inside the fixed array.
    const size_t n = std::min(count, KMaxTouchContacts);
    int32_t outW = 0, outH = 0;
    const bool resizing = resizeOutput(&outW, &outH) && nativeWidth > 0 && nativeHeight > 0;
    for (size_t i = 0; i < n; ++i) {
        TouchPoint p = points[i];
        const auto [mx, my] = mapPoint(p.x, p.y);
        p.x = uint16_t(std::clamp(mx, 0.0, 65535.0));
        p.y = uint16_t(std::clamp(my, 0.0, 65535.0));
        // A contact without a size counts as one pixel wide or high.
        double width = std::max<uint16_t>(p.major, 1), height = std::max<uint16_t>(p.minor, 1);
        // Sizes follow the same cases as mapPoint but without offsets. A crop only shifts, so the
        // size stays; at s = 0.5 a width of 20 becomes 40, and with a doubled output it becomes
        // 10.
        if (resizing && (nativeWidth != outW || nativeHeight != outH)) {
            const bool twice = outW == 2 * nativeWidth && outH == 2 * nativeHeight;
            const bool crop = nativeWidth >= outW && nativeHeight >= outH && nativeWidth - outW < 33 &&
                              nativeHeight - outH < 33;
            if (twice) {
                width *= 0.5;
                height *= 0.5;
            } else if (!crop) {
                const double s = std::min(double(outW) / nativeWidth, double(outH) / nativeHeight);
                if (s > 0) {
                    width /= s;
                    height /= s;
                }
            }
        }
        p.major = uint16_t(std::clamp(std::round(width), 1.0, 65535.0));
        p.minor = uint16_t(std::clamp(std::round(height), 1.0, 65535.0));
        mapped[i] = p;
    }

    bool anyDown = false, anyMoving = false, anyEnded = false;
    for (size_t i = 0; i < n; ++i) {
        anyDown = anyDown || mapped[i].phase == KTouchBegin;
        anyMoving = anyMoving || mapped[i].phase == KTouchChange;
        // Phases are compared by order: KTouchEnd and those above it mean the contact is up, those
        // below mean it is down.
        anyEnded = anyEnded || mapped[i].phase >= KTouchEnd;
    }
    std::lock_guard<std::mutex> lock(hub->mutex);
    const int64_t now = hub->clock();
    if (!hub->admitTouchLocked(this, anyDown, anyMoving, now)) return false;
    const bool wasOwner = hub->touchOwner == this;
    // The owner's frames keep its stream alive, gestures or contacts.
    if (wasOwner) hub->touchSeenNs = now;
    if (hub->platform->injectTouch(mapped, n)) {
        // Ownership is taken only after the platform accepted the contacts, so a refused frame
        // does not shut out other sessions.
        if (!hub->touchOwner) {
            hub->touchOwner = this;
            hub->touchSeenNs = now;
            hub->touchMovedNs = 0;
        }
        // A contact that comes down or moves shows itself.
        if (anyDown || anyMoving) hub->touchMovedNs = now;
        hub->touchEnded = false;
        for (size_t i = 0; i < n; ++i)
            hub->contacts[mapped[i].id] = mapped[i].phase < KTouchEnd ? 1 : 0;
        // Once the last contact is up the stream is free at once; plain contacts leave no momentum
        // to wait for.
        if (std::all_of(hub->contacts.begin(), hub->contacts.end(), [](uint8_t c) { return c == 0; }))
            hub->touchOwner = nullptr;
        touch = true;
        return n > 0;
    }
    // The platform did not take a frame that lifts contacts, so the owner's whole stream is ended
    // rather than leaving them down.
    if (wasOwner && anyEnded) hub->endTouchLocked();
    return false;
}

InputHub::Step Input::handleGesture(GestureKind kind, GesturePhase phase, int32_t dx, int32_t dy,
                                    uint8_t extra, uint8_t ageMs) {
    if (!hub) return InputHub::Step::Dropped;
    const InputHub::Step step = hub->gesture(this, kind, phase, dx, dy, extra, ageMs);
    // The flag makes endSilentTouch and releaseAll look at the hub's touch state later; a dropped
    // step gave this session nothing to end.
    if (step != InputHub::Step::Dropped) touch = true;
    return step;
}

void Input::endSilentTouch() {
    if (!touch || !hub) return;
    std::lock_guard<std::mutex> lock(hub->mutex);
    // touchSilentLocked may itself clear the owner when momentum has run out, which is why the
    // owner is read again below.
    if (hub->touchOwner == this && hub->touchSilentLocked(hub->clock())) hub->endTouchLocked();
    // Not the owner any more (ended here, by its own end, or by another
    // session): nothing of this session's is left to end.
    if (hub->touchOwner != this) touch = false;
}

void Input::handleHostCommand(uint32_t command) {
    if (!hub) return;
    std::lock_guard<std::mutex> lock(hub->mutex);
    hub->platform->invokeHostCommand(command);
}

void Input::flushKeyRepeats() {
    if (!GVyMode || !hub) return;
    for (auto& [keysym, entry] : heldKeys) {
        // The flag holds a single repeat, so several that come due between two flushes go out as
        // one.
        if (!entry.clientRepeat || !entry.pendingRepeat) continue;
        entry.pendingRepeat = false;
        hub->keyRepeat(entry.claim);
    }
}

bool Input::pressKey(uint32_t keysym, KeyState state) {
    if (heldKeys.count(keysym) != 0) return false;
    // Done before room is made, so a press that cannot be readied costs no held key.
    if (hub && !hub->prepareKey(keysym, abandonWaits)) return false;
    bool gaveWay = false;
    // With 64 keys held, the one with the smallest pressOrder goes up before the new one goes
    // down. The serial gives a strict order even for presses within the same millisecond.
    if (heldKeys.size() >= KMaxHeldKeys) {
        const auto oldest = std::min_element(
            heldKeys.begin(), heldKeys.end(),
            [](const auto& a, const auto& b) { return a.second.pressOrder < b.second.pressOrder; });
        releaseKey(oldest);
        ++keysGivenWay;
        gaveWay = true;
    }
    state.pressOrder = ++pressSerial;
    heldKeys.emplace(keysym, state);
    if (hub) hub->key(state.claim, keysym, true, state.hostRepeat);
    return gaveWay;
}

void Input::releaseKey(std::map<uint32_t, KeyState>::iterator held) {
    // Copied first, because erasing the entry invalidates the iterator. Releasing with the claim
    // and repeat mode of the press keeps the hub's counts balanced.
    const uint32_t keysym = held->first;
    const uint32_t claim = held->second.claim;
    const bool hostRepeat = held->second.hostRepeat;
    heldKeys.erase(held);
    if (hub) hub->key(claim, keysym, false, hostRepeat);
}

void Input::releaseTouch() {
    if (hub) {
        std::lock_guard<std::mutex> lock(hub->mutex);
        if (hub->touchOwner == this) hub->endTouchLocked();
    }
    touch = false;
}

void Input::releaseAll() {
    if (hub) {
        for (auto& [keysym, entry] : heldKeys)
            hub->key(entry.claim, keysym, false, entry.hostRepeat);
        constexpr std::pair<uint8_t, int32_t> KButtons[] = {{1, 0}, {2, 1}, {4, 2}};
        for (const auto& [bit, index] : KButtons)
            if (heldButtons & bit) hub->button(index, false, positionX, positionY, 0);
    }
    heldKeys.clear();
    heldButtons = 0;
    clickCount = 0;
    buttonHold = 0;
    lastMask = 0;
    lastClickButton = -1;
    if (!hub) return;
    if (touch) {
        std::lock_guard<std::mutex> lock(hub->mutex);
        if (hub->touchOwner == this) hub->endTouchLocked();
        touch = false;
    }
    if (touchAvailable) {
        // This call locks the mutex itself, so it has to come before the lock below.
        hub->setTouchAvailable(this, false);
        touchAvailable = false;
    }
    std::lock_guard<std::mutex> lock(hub->mutex);
    // Modifiers are reset only when no session holds a key or button, since a reset would disturb
    // another session's held keys. Otherwise the pending flag leaves it to the hub, which does it
    // after the last release.
    const bool buttonsHeld = std::any_of(hub->buttonPresses.begin(), hub->buttonPresses.end(),
                                         [](uint64_t presses) { return presses != 0; });
    if (hub->keyClaims.empty() && !buttonsHeld) {
        hub->platform->resetModifiers();
        hub->modifierResetPending = false;
    } else {
        hub->modifierResetPending = true;
    }
}

void Input::setScaleFactor(double value) {
    if (!hub) {
        std::fputs("cannot find input simulator\n", stderr);
        return;
    }
    std::lock_guard<std::mutex> lock(hub->mutex);
    // The hub is shared, so a value another session already set is not applied again. scaleSet
    // lets the first value through even if it equals the initial one.
    if (hub->scaleSet && hub->scale == value) return;
    // A touch in progress was placed under the old scale, so it is ended first, whichever session
    // owns it.
    if (hub->touchOwner) hub->endTouchLocked();
    hub->scaleSet = true;
    hub->scale = value;
    hub->platform->setScaleFactor(value);
}

void Input::setFrameResolution(int32_t width, int32_t height) {
    frameWidth = width;
    frameHeight = height;
}

void Input::setNativeResolution(int32_t width, int32_t height) {
    if (width == nativeWidth && height == nativeHeight) return;
    if (hub) {
        std::lock_guard<std::mutex> lock(hub->mutex);
        // Another session may have reported this size already; its touch is then left alone and
        // only this session's copy changes.
        if (!hub->nativeSet || hub->native[0] != width || hub->native[1] != height) {
            if (hub->touchOwner) hub->endTouchLocked();
            hub->nativeSet = true;
            hub->native = {width, height};
        }
    }
    nativeWidth = width;
    nativeHeight = height;
}

void Input::setCaptureMonitorRect(int32_t x, int32_t y, int32_t width, int32_t height) {
    if (!hub) return;
    std::lock_guard<std::mutex> lock(hub->mutex);
    const std::array<int32_t, 4> rect{x, y, width, height};
    if (hub->monitorSet && hub->monitor == rect) return;
    // The running touch is released while the platform still uses the rectangle it began under.
    if (hub->touchOwner) hub->endTouchLocked();
    hub->monitorSet = true;
    hub->monitor = rect;
    hub->platform->setCaptureMonitorRect(x, y, width, height);
}

}  // namespace Tavro
