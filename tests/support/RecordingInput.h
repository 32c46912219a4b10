/*
 * Stands in for a session's input path at three levels: the adapter, the hub it feeds and the
 * injector given to the hub. RecordingInput passes pointer and geometry calls to the real Input
 * before noting them, so lines those calls cause further down come first. RecordingInputHub ends
 * the path for keys and touch availability: it notes them without handing them to its injector.
 * The levels share one InputLog through shared_ptr, which puts their lines in a single order.
 * makeRecordingInput joins the pieces and runs the injector's init before the adapter exists.
 */
#pragma once
// Test doubles of the input adapter, its hub and the platform input: every
// call a session makes is written, as one readable line, to a shared log.
// Header-only so that only the tests that use them link the input library.
#include "engine/input/Input.h"
#include "engine/input/InputHub.h"
#include "engine/input/SysInput.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro::testing {

// The calls, in order. Any thread.
class InputLog {
public:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(std::move(line));
    }
    // Returns a copy made while the lock is held, so a test can walk it while other threads go on
    // adding.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

private:
    mutable std::mutex mMutex;  // guards mLines
    std::vector<std::string> mLines;
};

// An injector that writes its operations to the log: by default only init,
// gestures, touch releases and host commands (what a protocol session's own
// tests follow); with allSlots every one of its operations.
class RecordingSysInput final : public SysInput {
public:
    // The default repeat setting packs 500 into the low 16 bits and 33 into the high ones,
    // 0x002101F4. keyRepeatConfig hands it back unchanged.
    RecordingSysInput(std::shared_ptr<InputLog> log, uint32_t capabilities = 0,
                      uint32_t repeatConfig = 500u | (33u << 16), bool allSlots = false)
        : mLog(std::move(log)),
          mCapabilities(capabilities),
          mRepeatConfig(repeatConfig),
          mAllSlots(allSlots) {}
    bool init() override {
        mLog->add("init");
        return true;
    }
    // Goes through the private add, so without allSlots it leaves no trace. With it, keysym 0xFF0D
    // pressed by a host repeat reads "injectKey FF0D down hostRepeat".
    void injectKey(uint32_t keysym, bool down, bool hostRepeat) override {
        add("injectKey " + hex(keysym) + (down ? " down" : " up") + (hostRepeat ? " hostRepeat" : ""));
    }
    void injectKeyUnicode(uint32_t codePoint, bool down, bool hostRepeat) override {
        add("injectKeyUnicode " + hex(codePoint) + (down ? " down" : " up") +
            (hostRepeat ? " hostRepeat" : ""));
    }
    void setKeyHostRepeat(uint32_t keysym, bool on) override {
        add("setKeyHostRepeat " + hex(keysym) + (on ? " on" : " off"));
    }
    void injectKeyRepeat(uint32_t keysym) override { add("injectKeyRepeat " + hex(keysym)); }
    uint32_t keyRepeatConfig() const override { return mRepeatConfig; }
    uint32_t hostCapabilities() const override { return mCapabilities; }
    void invokeHostCommand(uint32_t command) override { mLog->add("hostCommand " + std::to_string(command)); }
    void injectMouse(int32_t x, int32_t y) override {
        add("injectMouse " + std::to_string(x) + "," + std::to_string(y));
    }
    void injectMouseButton(int32_t button, bool down, int32_t x, int32_t y, int32_t clickCount) override {
        add("injectMouseButton " + std::to_string(button) + (down ? " down " : " up ") + std::to_string(x) +
            "," + std::to_string(y) + " count=" + std::to_string(clickCount));
    }
    void injectMouseWheel(int32_t amount, bool vertical, bool fine) override {
        add("injectMouseWheel " + std::to_string(amount) + (vertical ? " vertical" : " horizontal") +
            (fine ? " fine" : ""));
    }
    void resetModifiers() override { add("resetModifiers"); }
    void setScaleFactor(double scale) override { add("setScaleFactor " + std::to_string(scale)); }
    void setCaptureMonitorRect(int32_t x, int32_t y, int32_t w, int32_t h) override {
        add("setCaptureMonitorRect " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) +
            "x" + std::to_string(h));
    }
    void setTouchAvailable(bool available) override {
        add(std::string("setTouchAvailable ") + (available ? "1" : "0"));
    }
    // The answer does not depend on the points: it is mTouchAccepted, false until
    // acceptTouches(true). A count of 0 reads no point and logs just "injectTouch n=0".
    bool injectTouch(const TouchPoint* points, size_t count) override {
        std::string line = "injectTouch n=" + std::to_string(count);
        for (size_t i = 0; i < count; ++i)
            line += " [" + std::to_string(points[i].id) + " p" + std::to_string(points[i].phase) + " " +
                    std::to_string(points[i].x) + "," + std::to_string(points[i].y) + " " +
                    std::to_string(points[i].major) + "x" + std::to_string(points[i].minor) + "]";
        add(std::move(line));
        return mTouchAccepted;
    }
    // A change by amounts that are not both zero moves something, and so
    // does the single gesture event.
    bool injectGesture(GestureKind kind, GesturePhase phase, int32_t dx, int32_t dy, uint8_t extra,
                       uint8_t ageMs) override {
        // Logged before the result is worked out, so a gesture that moves nothing still leaves its
        // line. The 8-bit arguments are promoted to int by std::to_string and appear as numbers,
        // not characters.
        mLog->add("gesture kind=" + std::to_string(int(kind)) + " phase=" + std::to_string(int(phase)) +
                  " first=" + std::to_string(dx) + " second=" + std::to_string(dy) +
                  " detail=" + std::to_string(extra) + " age=" + std::to_string(ageMs));
        // Change with 0,-3 gives true and Change with 0,0 gives false. For a SingleEvent at Begin
        // the amounts do not matter.
        return (phase == GesturePhase::Change && (dx != 0 || dy != 0)) ||
               (kind == GestureKind::SingleEvent && phase == GesturePhase::Begin);
    }
    void releaseTouch() override {
        mLog->add("releaseTouch");
        mGestureRunning = false;
    }
    bool gestureRunning() const override { return mGestureRunning; }
    // Whether a gesture runs on after its end (a fling), until releaseTouch.
    void setGestureRunning(bool running) { mGestureRunning = running; }
    // As on the computer, keysyms past the X Unicode keysyms name no key.
    bool reachesKey(uint32_t keysym) const override { return keysym <= KLastUnicodeKeysym; }
    // abandon is passed on untouched; with no hook set it is not called and the key counts as
    // ready.
    bool prepareKey(uint32_t keysym, const std::function<bool()>& abandon) override {
        return mPrepare ? mPrepare(keysym, abandon) : true;
    }
    // What prepareKey does (by default it returns true at once).
    void onPrepare(std::function<bool(uint32_t, const std::function<bool()>&)> prepare) {
        mPrepare = std::move(prepare);
    }
    // Inclusive bound of reachesKey: 0x110FFFF is still a key, 0x1110000 is not.
    static constexpr uint32_t KLastUnicodeKeysym = 0x110FFFF;

    // Whether injectTouch accepts touches (the macOS injector never does).
    void acceptTouches(bool accepted) { mTouchAccepted = accepted; }
    // Upper-case digits without prefix or padding, so 0x1F gives "1F" and 0 gives "0". A 32-bit
    // value needs at most eight digits and the terminator, which fit the 16 bytes.
    static std::string hex(uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof(text), "%X", value);
        return text;
    }

private:
    // The one place where allSlots is applied. An operation that must show in every log calls
    // mLog->add directly, as init, injectGesture, releaseTouch and invokeHostCommand do.
    void add(std::string line) {
        if (mAllSlots) mLog->add(std::move(line));
    }

    std::shared_ptr<InputLog> mLog;
    uint32_t mCapabilities;
    uint32_t mRepeatConfig;
    bool mAllSlots;
    bool mTouchAccepted = false;
    bool mGestureRunning = false;
    std::function<bool(uint32_t, const std::function<bool()>&)> mPrepare;
};

// Replaces key and touch availability handling by log lines and does not call the InputHub
// versions, so the injector below sees none of it. That injector is built with the defaults: no
// capabilities, allSlots off.
class RecordingInputHub final : public InputHub {
public:
    // The base is initialised before mLog, so the injector gets its copy of log before the pointer
    // is moved away.
    explicit RecordingInputHub(std::shared_ptr<InputLog> log)
        : InputHub(std::make_unique<RecordingSysInput>(log)), mLog(std::move(log)) {}
    void key(uint32_t claim, uint32_t keysym, bool down, bool hostRepeat) override {
        mLog->add("key claim=" + hex(claim) + " sym=" + hex(keysym) + (down ? " down" : " up") +
                  (hostRepeat ? " hostRepeat" : ""));
    }
    void keyRepeat(uint32_t claim) override { mLog->add("keyRepeat claim=" + hex(claim)); }
    void setTouchAvailable(const Input*, bool available) override {
        mLog->add(std::string("touchAvailable ") + (available ? "1" : "0"));
    }
    static std::string hex(uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof(text), "%X", value);
        return text;
    }

private:
    std::shared_ptr<InputLog> mLog;
};

// Adapter that keeps the real Input behaviour in its overrides, except in handleTouchEvent, which
// just writes its line.
class RecordingInput final : public Input {
public:
    RecordingInput(std::shared_ptr<InputHub> hub, std::shared_ptr<InputLog> log)
        : Input(std::move(hub)), mLog(std::move(log)) {}
    std::pair<int32_t, int32_t> handlePointerEvent(uint16_t x, uint16_t y, uint8_t mask) override {
        // The base call comes first so that hold shows buttonHold after this event has been
        // handled; its result is passed through unchanged.
        const std::pair<int32_t, int32_t> mapped = Input::handlePointerEvent(x, y, mask);
        mLog->add("pointer " + std::to_string(x) + "," + std::to_string(y) + " mask=" + std::to_string(mask) +
                  " hold=" + std::to_string(buttonHold));
        return mapped;
    }
    // Input's own handling is not run, so touches end here. Unlike the injector's line this one
    // also shows pressure, angle and flags. An empty set is logged and answered with false.
    bool handleTouchEvent(const TouchPoint* points, size_t count) override {
        std::string line = "touch n=" + std::to_string(count);
        for (size_t i = 0; i < count; ++i) {
            const TouchPoint& p = points[i];
            line += " [" + std::to_string(p.id) + " p" + std::to_string(p.phase) + " " + std::to_string(p.x) +
                    "," + std::to_string(p.y) + " " + std::to_string(p.pressure) + " " +
                    std::to_string(p.major) + "x" + std::to_string(p.minor) + " a" + std::to_string(p.angle) +
                    " f" + std::to_string(p.flags) + "]";
        }
        mLog->add(line);
        return count > 0;
    }
    void setScaleFactor(double value) override {
        Input::setScaleFactor(value);
        mLog->add("scale " + std::to_string(value));
    }
    void setNativeResolution(int32_t w, int32_t h) override {
        Input::setNativeResolution(w, h);
        mLog->add("native " + std::to_string(w) + "x" + std::to_string(h));
    }
    void setCaptureMonitorRect(int32_t x, int32_t y, int32_t w, int32_t h) override {
        Input::setCaptureMonitorRect(x, y, w, h);
        mLog->add("monitor " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
                  std::to_string(h));
    }

private:
    std::shared_ptr<InputLog> mLog;
};

// One input adapter with a recording hub and platform, all writing to log.
inline std::unique_ptr<RecordingInput> makeRecordingInput(const std::shared_ptr<InputLog>& log,
                                                          std::shared_ptr<InputHub> hub = nullptr) {
    // A hub passed in is used as it is, which lets several adapters share one; init then runs on
    // its platform again for each adapter made.
    if (!hub) hub = std::make_shared<RecordingInputHub>(log);
    // As the engine core does for every new connection.
    {
        std::lock_guard<std::mutex> lock(hub->mutex);
        hub->platform->init();
    }
    return std::make_unique<RecordingInput>(std::move(hub), log);
}

}  // namespace Tavro::testing
