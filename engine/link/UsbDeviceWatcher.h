#pragma once
// Turns the USB library's hot-plug events into wake-ups of the accessory
// host thread. Without hot-plug support the host notices arrivals and
// departures only through its regular steps.
//
// Threads: start() and stop() on the host's owner or the host thread; the
// hot-plug callback on the back end's event thread; the host thread waits on
// mutex() and condition().

#include "engine/link/UsbApi.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Tavro {

class UsbDeviceWatcher {
public:
    static constexpr int KHeartbeatMs = 2000;

    UsbDeviceWatcher() = default;
    ~UsbDeviceWatcher() { stop(); }

    UsbDeviceWatcher(const UsbDeviceWatcher&) = delete;
    UsbDeviceWatcher& operator=(const UsbDeviceWatcher&) = delete;

    // Registers for arrivals and departures on the context (when it is set
    // and the library can) and starts the heartbeat thread. Nothing when active.
    void start(std::shared_ptr<UsbApi> api, UsbApi::Context* context, std::function<void()> onChange);
    // Deregisters, wakes every waiter and joins the thread. Nothing when not active.
    void stop();

    // Counts a change and wakes the waiters (hot-plug events and the host's
    // own wake-ups).
    void noteChange();

    bool active() const { return mActive.load(); }
    bool hotplug() const { return mHotplug; }
    std::atomic<uint64_t>& changeCounter() { return mChanges; }
    uint64_t& consumedCounter() { return mConsumed; }
    std::mutex& mutex() { return mMutex; }
    std::condition_variable& condition() { return mCondition; }

private:
    static int hotplugCallback(UsbApi::Context* context, UsbApi::Device* device, bool arrived,
                               void* userData);
    void heartbeat();

    std::shared_ptr<UsbApi> mApi;
    UsbApi::Context* mContext = nullptr;
    std::mutex mOnChangeMutex;  // guards mOnChange: a late hot-plug callback may race stop()
    std::function<void()> mOnChange;
    std::atomic<bool> mActive{false};
    std::atomic<uint64_t> mChanges{0};
    uint64_t mConsumed = 0;  // host thread only
    std::mutex mMutex;       // the host thread's waiting point
    std::condition_variable mCondition;
    std::thread mThread;
    int mHotplugHandle = 0;
    bool mHotplug = false;
};

}  // namespace Tavro
