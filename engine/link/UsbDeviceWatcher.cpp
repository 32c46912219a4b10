/*
 * Wakes threads that wait on mCondition, from two sources: hot-plug callbacks, which also count a
 * change and run onChange, and a heartbeat thread that notifies every KHeartbeatMs. start() stores
 * the callback before registering, because an event may arrive at once on the event thread. stop()
 * undoes this in reverse and must run while the context still exists.
 */
#include "engine/link/UsbDeviceWatcher.h"

#include "engine/link/UsbDiag.h"

#include <chrono>

namespace Tavro {

void UsbDeviceWatcher::start(std::shared_ptr<UsbApi> api, UsbApi::Context* context,
                             std::function<void()> onChange) {
    if (mActive.load()) return;
    mApi = std::move(api);
    mContext = context;
    {
        std::lock_guard<std::mutex> lock(mOnChangeMutex);
        mOnChange = std::move(onChange);
    }
    // Set before the thread starts, since heartbeat() leaves its loop as soon as this is false.
    mActive.store(true);
    mHotplug = false;
    if (mContext && mApi && mApi->hasHotplug()) {
        int handle = 0;
        const int rc = mApi->registerHotplug(mContext, &UsbDeviceWatcher::hotplugCallback, this, &handle);
        if (rc == 0) {
            mHotplugHandle = handle;
            mHotplug = true;
            UsbLog::debug("watching libusb hotplug events");
        } else {
            UsbLog::debug(std::string("libusb hotplug registration failed: ") + usbErrorName(rc));
        }
    }
    if (!mHotplug) UsbLog::warning("no USB device notifications on this system; falling back to polling");
    mThread = std::thread([this] { heartbeat(); });
}

void UsbDeviceWatcher::stop() {
    if (!mActive.exchange(false)) return;
    if (mHotplug && mContext && mApi) mApi->deregisterHotplug(mContext, mHotplugHandle);
    mHotplugHandle = 0;
    mHotplug = false;
    { std::lock_guard<std::mutex> lock(mMutex); }
    // The empty lock above keeps the heartbeat from testing mActive and then starting its wait
    // after this notify, which would delay the join by up to 2000 ms.
    mCondition.notify_all();
    if (mThread.joinable()) mThread.join();
    {
        std::lock_guard<std::mutex> lock(mOnChangeMutex);
        mOnChange = nullptr;
    }
    mContext = nullptr;
}

void UsbDeviceWatcher::noteChange() {
    mChanges.fetch_add(1);
    // Passing through the mutex orders the count before the host thread's
    // check, so a change between its check and its wait is never missed.
    { std::lock_guard<std::mutex> lock(mMutex); }
    mCondition.notify_all();
}

int UsbDeviceWatcher::hotplugCallback(UsbApi::Context*, UsbApi::Device*, bool, void* userData) {
    auto* self = static_cast<UsbDeviceWatcher*>(userData);
    self->noteChange();
    std::function<void()> onChange;
    {
        std::lock_guard<std::mutex> lock(self->mOnChangeMutex);
        // Copied under the lock and called outside it, so onChange can take its time, or lead to
        // stop(), without blocking on this mutex.
        onChange = self->mOnChange;
    }
    if (onChange) onChange();
    return 0;
}

void UsbDeviceWatcher::heartbeat() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (mActive.load()) {
        // noteChange() wakes this wait too, but the predicate sends it back to sleep: a change at
        // 500 ms leaves the beat at 2000 ms.
        mCondition.wait_for(lock, std::chrono::milliseconds(KHeartbeatMs),
                            [this] { return !mActive.load(); });
        if (mActive.load()) mCondition.notify_all();
    }
}

}  // namespace Tavro
