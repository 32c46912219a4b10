#pragma once
// Test doubles of the input adapter, its hub and the platform input: every
// call a session makes is written, as one readable line, to a shared log.
// Header-only so that only the tests that use them link the input library.
#include "engine/mac/Input.h"
#include "engine/mac/InputHub.h"
#include "engine/mac/SysInput.h"

#include <cstdio>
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

class RecordingSysInput final : public SysInput {
public:
    RecordingSysInput(std::shared_ptr<InputLog> log, uint32_t capabilities = 0)
        : mLog(std::move(log)), mCapabilities(capabilities) {}
    bool init() override {
        mLog->add("init");
        return true;
    }
    void injectGesture(GestureKind kind, GesturePhase phase, int32_t first, int32_t second, uint8_t detail,
                       uint8_t ageMs) override {
        mLog->add("gesture kind=" + std::to_string(int(kind)) + " phase=" + std::to_string(int(phase)) +
                  " first=" + std::to_string(first) + " second=" + std::to_string(second) +
                  " detail=" + std::to_string(detail) + " age=" + std::to_string(ageMs));
    }
    void releaseTouch() override { mLog->add("releaseTouch"); }
    uint32_t hostCapabilities() override { return mCapabilities; }
    uint32_t keyRepeatConfig() override { return 500u | (33u << 16); }
    void invokeHostCommand(uint32_t command) override { mLog->add("hostCommand " + std::to_string(command)); }

private:
    std::shared_ptr<InputLog> mLog;
    uint32_t mCapabilities;
};

class RecordingInputHub final : public InputHub {
public:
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

class RecordingInput final : public Input {
public:
    RecordingInput(std::shared_ptr<InputHub> hub, std::shared_ptr<InputLog> log)
        : Input(std::move(hub)), mLog(std::move(log)) {}
    uint64_t handlePointerEvent(uint16_t x, uint16_t y, uint8_t mask) override {
        const uint64_t mapped = Input::handlePointerEvent(x, y, mask);
        mLog->add("pointer " + std::to_string(x) + "," + std::to_string(y) + " mask=" + std::to_string(mask) +
                  " hold=" + std::to_string(buttonHold));
        return mapped;
    }
    void handleTouchEvent(const TouchPoint* points, int count) override {
        std::string line = "touch n=" + std::to_string(count);
        for (int i = 0; i < count; ++i) {
            const TouchPoint& p = points[i];
            line += " [" + std::to_string(p.id) + " p" + std::to_string(p.phase) + " " + std::to_string(p.x) +
                    "," + std::to_string(p.y) + " " + std::to_string(p.pressure) + " " +
                    std::to_string(p.major) + "x" + std::to_string(p.minor) + " a" + std::to_string(p.angle) +
                    " f" + std::to_string(p.flags) + "]";
        }
        mLog->add(line);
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
    if (!hub) hub = std::make_shared<RecordingInputHub>(log);
    return std::make_unique<RecordingInput>(std::move(hub), log);
}

}  // namespace Tavro::testing
