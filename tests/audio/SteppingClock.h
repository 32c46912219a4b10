#pragma once
// An EngineClock that moves only when the test advances it, so the playout
// worker runs tick by tick. settle() waits until the worker is asleep on a
// future deadline or parked on the engine's condition.
#include "engine/audio/EngineClock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Tavro::AudioTest {

class SteppingClock final : public EngineClock {
public:
    int64_t nowNs() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNow;
    }
    void sleepUntil(int64_t deadline) override {
        std::unique_lock<std::mutex> lock(mMutex);
        mSleepingUntil = deadline;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mNow >= deadline || mInterrupted; });
        mSleepingUntil = -1;
        ++mActivity;
        mChanged.notify_all();
    }
    void parked(bool on) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mParked = on;
        ++mActivity;
        mChanged.notify_all();
    }
    void interrupt() override {
        std::lock_guard<std::mutex> lock(mMutex);
        mInterrupted = true;
        mChanged.notify_all();
    }
    void advance(int64_t ns) {
        std::lock_guard<std::mutex> lock(mMutex);
        mNow += ns;
        mChanged.notify_all();
    }
    // True once the worker sleeps on a deadline after now, or has stayed
    // parked for a short quiet spell (it may have just been notified).
    bool settle(int timeoutMs = 3000) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            if (mSleepingUntil > mNow) return true;
            if (mParked) {
                const uint64_t seen = mActivity;
                mChanged.wait_for(lock, std::chrono::milliseconds(15));
                if (mParked && mActivity == seen && !(mSleepingUntil > mNow)) return true;
                continue;
            }
            if (mChanged.wait_until(lock, limit) == std::cv_status::timeout) return false;
        }
    }
    bool sleeping() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSleepingUntil > mNow;
    }
    bool isParked() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mParked;
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    int64_t mNow = 1000000000;  // arrival 0 marks a placeholder, so time starts later
    int64_t mSleepingUntil = -1;
    bool mParked = false;
    bool mInterrupted = false;
    uint64_t mActivity = 0;
};

}  // namespace Tavro::AudioTest
