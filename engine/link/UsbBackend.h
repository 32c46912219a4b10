#pragma once
// The small layer under the accessory host, the accessory pipe and the probe:
// UsbBackend owns one USB library context with the thread that runs its event
// handling and routes the library's own log into the USB log; UsbDeviceList
// and UsbDeviceHandle own a device list and an opened device; usbPortPath
// names where a device sits on the bus.
//
// Stable interface: the accessory host and pipe, the probe and the bench use it.

#include "engine/link/UsbApi.h"
#include "engine/link/UsbDiag.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace Tavro {

// Always held by shared pointer (the host and every pipe created on it hold
// one); the last holder's release stops it.
//
// Threads: start() and stop() from one thread at a time (the host's owner or
// the host thread); the event thread runs transfer and hot-plug callbacks.
class UsbBackend {
public:
    static constexpr int KEventRoundMs = 100;  // one event-handling round

    // An empty api means the system's libusb layer.
    explicit UsbBackend(std::shared_ptr<UsbApi> api = {});
    ~UsbBackend();

    UsbBackend(const UsbBackend&) = delete;
    UsbBackend& operator=(const UsbBackend&) = delete;

    // Creates the context; true at once when already running. On failure the
    // fault is UsbLibusbInit and "libusb_init failed: " is written as an error
    // line. With eventThread, a thread handles events until stop().
    bool start(bool eventThread);
    // Stops the event thread and ends the context; later calls do nothing.
    void stop();

    bool running() const { return mRunning.load(); }
    // Why start() failed: UsbLibusbInit, otherwise UsbNoFault.
    UsbFault fault() const { return mFault; }
    UsbApi& api() const { return *mApi; }
    const std::shared_ptr<UsbApi>& apiShared() const { return mApi; }
    // Null when not running.
    UsbApi::Context* context() const { return mContext; }

private:
    const std::shared_ptr<UsbApi> mApi;
    UsbApi::Context* mContext = nullptr;
    std::thread mEventThread;
    std::atomic<bool> mRunning{false};
    // Keeps the event thread looping; shared with the thread, which touches
    // nothing of this object, so a back end may be released on that thread.
    std::shared_ptr<std::atomic<bool>> mEventRun = std::make_shared<std::atomic<bool>>(false);
    UsbFault mFault = UsbNoFault;
};

// Writes one of the library's own log lines into the USB log: trailing line
// ends stripped, empty text dropped, "libusb: " in front; warnings and errors
// whatever the level, other levels as debug lines at level 2 or more.
void libusbLogCallback(UsbApi::Context* context, int libLevel, const char* text);

// One enumeration of the bus; the devices stay valid while the list lives.
// Threads: the thread that made it.
class UsbDeviceList {
public:
    UsbDeviceList(UsbApi& api, UsbApi::Context* context);
    ~UsbDeviceList();

    UsbDeviceList(const UsbDeviceList&) = delete;
    UsbDeviceList& operator=(const UsbDeviceList&) = delete;

    // Device count, negative (a library error) when enumeration failed.
    long length() const { return mLength; }
    UsbApi::Device* at(long index) const { return mDevices[index]; }

private:
    UsbApi& mApi;
    UsbApi::Device** mDevices = nullptr;
    long mLength = -1;
};

// An opened device and the interface claimed on it (-1 when none). Movable;
// closes on destruction. Threads: one at a time.
class UsbDeviceHandle {
public:
    UsbDeviceHandle() = default;
    explicit UsbDeviceHandle(std::shared_ptr<UsbApi> api) : mApi(std::move(api)) {}
    ~UsbDeviceHandle() { reset(); }
    UsbDeviceHandle(UsbDeviceHandle&& other) noexcept;
    UsbDeviceHandle& operator=(UsbDeviceHandle&& other) noexcept;

    // Opens the device (a null device is KUsbErrorInvalidParam); 0 or the error.
    int open(UsbApi::Device* device);
    // Claims the interface (a null handle is KUsbErrorNoDevice); 0 or the error.
    int claim(int interfaceNumber);
    // Releases the claimed interface, if any, and closes the handle.
    void reset();
    // The serial-number string (ASCII, at most 255 bytes), empty when the
    // device has none or it cannot be read.
    std::string serial() const;

    bool isOpen() const { return mHandle != nullptr; }
    UsbApi::Handle* get() const { return mHandle; }
    int claimedInterface() const { return mInterface; }
    UsbApi* api() const { return mApi.get(); }

private:
    std::shared_ptr<UsbApi> mApi;
    UsbApi::Handle* mHandle = nullptr;
    int mInterface = -1;
};

// "bus-port.port.port" in decimal (at most 8 levels), the bus alone when the
// library gives no ports, empty for a null device.
std::string usbPortPath(UsbApi& api, UsbApi::Device* device);

}  // namespace Tavro
