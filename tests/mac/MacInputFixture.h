#pragma once
// Shared pieces of the injector tests: a clock the test steps, a main queue
// the test drains, a world folder of the test's own with no X server, and a
// short text for each recorded event.
#include "engine/base/Global.h"
#include "engine/mac/MacInput.h"
#include "platform/input/Events.h"
#include "platform/world/World.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Tavro::testing {

// A clock that moves only when the test says so; waiters wake on each move.
class StepClock final : public MacInput::Clock {
public:
    int64_t now() const override { return mNow.load(); }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, int64_t deadline,
                   const std::function<bool()>& done) override {
        condition.wait(lock, [&] { return done() || now() >= deadline; });
    }
    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
              const std::function<bool()>& done) override {
        condition.wait(lock, done);
    }
    void attach(std::mutex* mutex, std::condition_variable* condition) override {
        std::lock_guard<std::mutex> lock(mWaitersMutex);
        mWaiters.emplace_back(mutex, condition);
    }
    void detach(std::mutex* mutex, std::condition_variable* condition) override {
        std::lock_guard<std::mutex> lock(mWaitersMutex);
        mWaiters.erase(std::remove(mWaiters.begin(), mWaiters.end(), std::make_pair(mutex, condition)),
                       mWaiters.end());
    }
    void advanceTo(int64_t ns) {
        std::lock_guard<std::mutex> lock(mWaitersMutex);
        for (auto& [mutex, condition] : mWaiters) {
            {
                std::lock_guard<std::mutex> waiter(*mutex);
                mNow = ns;
            }
            condition->notify_all();
        }
        mNow = ns;
    }

private:
    std::atomic<int64_t> mNow{1000000000};
    std::mutex mWaitersMutex;  // guards mWaiters
    std::vector<std::pair<std::mutex*, std::condition_variable*>> mWaiters;
};

// The main dispatch queue, drained by the test in order of due time.
class StepQueue {
public:
    MacInput::Scheduler scheduler() {
        return [this](int64_t delayNs, std::function<void()> work) {
            mPending.emplace(mNow + delayNs, std::move(work));
        };
    }
    // Runs every piece of work due by now + ns (work it schedules included).
    void runFor(int64_t ns) {
        const int64_t until = mNow + ns;
        while (!mPending.empty() && mPending.begin()->first <= until) {
            auto next = mPending.extract(mPending.begin());
            mNow = next.key();
            next.mapped()();
        }
        mNow = until;
    }
    size_t pending() const { return mPending.size(); }

private:
    int64_t mNow = 0;
    std::multimap<int64_t, std::function<void()>> mPending;
};

// Options, a world folder of the test's own, no X server, an empty record.
class InjectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        char pattern[] = "/tmp/tavro-input-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mFolder = pattern;
        setenv("TAVRO_SIM_DIR", mFolder.c_str(), 1);
        platform::input::setFileRecording(false);
        platform::input::sim::resetButtons();
        platform::input::sim::setCapsLock(false);
        platform::input::sim::setHeldFlags(0);
        platform::input::clearRecorded();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
        GVyMode = mVy;
        GKeySticky = mSticky;
    }
    void writeSettings(const std::string& json) {
        platform::world::Json value;
        ASSERT_TRUE(platform::world::Json::parse(json, &value));
        ASSERT_TRUE(platform::world::write("system.json", value));
    }
    std::string mFolder;
    bool mVy = GVyMode, mSticky = GKeySticky;
};

// "key 56 flags-changed down 0x20000", "key 0 down 0x0", "text E9 down",
// "mouse 6 at 10,20 button 0", "scroll units 1 [3,0]".
inline std::string describe(const platform::input::Event& e) {
    namespace in = platform::input;
    char text[128];
    if (e.type == in::KKeyDown || e.type == in::KKeyUp || e.type == in::KFlagsChanged) {
        const char* kind = e.type == in::KFlagsChanged ? " flags-changed" : "";
        const char* repeat = e.integerField(in::KFieldKeyAutorepeat) ? " repeat" : "";
        if (e.textLength) {
            std::string units;
            for (uint8_t i = 0; i < e.textLength; ++i) {
                std::snprintf(text, sizeof(text), i ? ",%X" : "%X", unsigned(e.text[i]));
                units += text;
            }
            std::snprintf(text, sizeof(text), "text %s %s%s 0x%llX", units.c_str(), e.keyDown ? "down" : "up",
                          repeat, (unsigned long long)e.flags);
        } else {
            std::snprintf(text, sizeof(text), "key %u%s %s%s 0x%llX", unsigned(e.keyCode), kind,
                          e.keyDown ? "down" : "up", repeat, (unsigned long long)e.flags);
        }
    } else if (e.type == in::KScrollWheel) {
        std::snprintf(text, sizeof(text), "scroll units %d [%d,%d] 0x%llX", e.scrollUnits, e.wheels[0],
                      e.wheelCount > 1 ? e.wheels[1] : 0, (unsigned long long)e.flags);
    } else {
        std::snprintf(text, sizeof(text), "mouse %d at %g,%g button %d 0x%llX", e.type, e.x, e.y,
                      e.mouseButton, (unsigned long long)e.flags);
    }
    return text;
}

inline std::vector<std::string> describeAll() {
    std::vector<std::string> lines;
    for (const auto& event : platform::input::recorded())
        lines.push_back(describe(event));
    platform::input::clearRecorded();
    return lines;
}

}  // namespace Tavro::testing
