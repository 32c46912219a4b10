/*
 * Owns the lifetime of the USB library's objects: the context with its event thread, a device
 * list, and an opened device with its claimed interface. start() creates the context and may
 * launch a thread that loops in handleEvents(); stop() ends that loop before it ends the context.
 * The list and handle wrappers release what they hold on destruction and use the same UsbApi
 * layer, so they need the context to be alive while they work.
 */
#include "engine/link/UsbBackend.h"

#include <cstring>

namespace Tavro {

UsbBackend::UsbBackend(std::shared_ptr<UsbApi> api) : mApi(api ? std::move(api) : UsbApi::system()) {}

UsbBackend::~UsbBackend() {
    stop();
}

bool UsbBackend::start(bool eventThread) {
    if (mRunning.load()) return true;
    UsbApi::Context* context = nullptr;
    const int rc = mApi->init(&context);
    // Success without a context counts as a failure too; it is logged as KUsbErrorOther because rc
    // has no error to name.
    if (rc != 0 || !context) {
        mContext = nullptr;
        mFault = UsbLibusbInit;
        UsbLog::error(std::string("libusb_init failed: ") + usbErrorName(rc != 0 ? rc : KUsbErrorOther));
        return false;
    }
    mContext = context;
    mFault = UsbNoFault;
    const int32_t level = UsbLog::GLevel.load();
    // Routing is chosen here once, from the level at start: 2 asks the library for info lines, 3
    // or more for debug lines, and below 2 no callback is installed.
    if (level >= 2) mApi->setLog(mContext, libusbLogCallback, level >= 3 ? KUsbLibLogDebug : KUsbLibLogInfo);
    mRunning.store(true);
    if (eventThread) {
        // Must be true before the thread exists, or its loop could end before the first round.
        mEventRun->store(true);
        // The lambda captures copies and not this, so the loop can finish its round after the back
        // end is destroyed.
        mEventThread = std::thread([api = mApi, context = mContext, run = mEventRun] {
            while (run->load()) {
                const int rc = api->handleEvents(context, KEventRoundMs);
                if (rc != 0 && rc != KUsbErrorInterrupted)
                    UsbLog::debug(std::string("event loop: ") + usbErrorName(rc));
            }
        });
    }
    UsbLog::debug("libusb context up");
    return true;
}

void UsbBackend::stop() {
    // The exchange lets one caller through; a repeated stop(), such as the destructor's, returns
    // here.
    if (!mRunning.exchange(false)) return;
    if (mEventThread.joinable()) {
        // Clear the flag before interrupting, so that the round cut short finds it false and the
        // loop ends.
        mEventRun->store(false);
        mApi->interruptEvents(mContext);
        // A thread cannot join itself, so this case needs the detached helper.
        if (mEventThread.get_id() == std::this_thread::get_id()) {
            // The last reference went away inside a callback on the event
            // thread: a helper waits for that round to end, then ends the
            // context.
            std::thread([thread = std::move(mEventThread), api = mApi, context = mContext]() mutable {
                thread.join();
                api->exit(context);
            }).detach();
            // The helper has its own copies of the context and the layer, so this object may go
            // away before the helper is done.
            mContext = nullptr;
            UsbLog::debug("libusb context down");
            return;
        }
        mEventThread.join();
    }
    mApi->exit(mContext);
    mContext = nullptr;
    UsbLog::debug("libusb context down");
}

void libusbLogCallback(UsbApi::Context*, int libLevel, const char* text) {
    if (!text) return;
    size_t length = std::strlen(text);
    // "ready\r\n" has length 7 and is cut to 5; text made only of line ends reaches 0 and is
    // dropped.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    if (length == 0) return;
    const std::string line = "libusb: " + std::string(text, length);
    if (libLevel == KUsbLibLogWarning)
        UsbLog::warning(line);
    else if (libLevel == KUsbLibLogError)
        UsbLog::error(line);
    else
        UsbLog::debug(line);
}

UsbDeviceList::UsbDeviceList(UsbApi& api, UsbApi::Context* context) : mApi(api) {
    // Without a context mLength stays -1, so a loop up to length() runs zero times, just as after
    // a failed enumeration.
    if (!context) return;
    mLength = api.getDeviceList(context, &mDevices);
    if (mLength < 0) mDevices = nullptr;
}

UsbDeviceList::~UsbDeviceList() {
    // Tests the pointer and not the length, so a list with zero devices is freed as well.
    if (mDevices) mApi.freeDeviceList(mDevices);
}

UsbDeviceHandle::UsbDeviceHandle(UsbDeviceHandle&& other) noexcept
    : mApi(std::move(other.mApi)), mHandle(other.mHandle), mInterface(other.mInterface) {
    // The source must give up the handle, or both destructors would close it.
    other.mHandle = nullptr;
    other.mInterface = -1;
}

UsbDeviceHandle& UsbDeviceHandle::operator=(UsbDeviceHandle&& other) noexcept {
    if (this != &other) {
        // Closes the current device through the current mApi, so it has to come before mApi is
        // replaced.
        reset();
        mApi = std::move(other.mApi);
        mHandle = other.mHandle;
        mInterface = other.mInterface;
        other.mHandle = nullptr;
        other.mInterface = -1;
    }
    return *this;
}

int UsbDeviceHandle::open(UsbApi::Device* device) {
    // Whatever was open is closed first, even when the new open then fails.
    reset();
    if (!device || !mApi) return KUsbErrorInvalidParam;
    UsbApi::Handle* handle = nullptr;
    const int rc = mApi->open(device, &handle);
    if (rc != 0) return rc;
    mHandle = handle;
    return 0;
}

int UsbDeviceHandle::claim(int interfaceNumber) {
    if (!mHandle) return KUsbErrorNoDevice;
    const int rc = mApi->claimInterface(mHandle, interfaceNumber);
    // Recorded only on success, so reset() never releases an interface that was not obtained.
    if (rc == 0) mInterface = interfaceNumber;
    return rc;
}

void UsbDeviceHandle::reset() {
    if (!mHandle) return;
    if (mInterface >= 0) {
        // The release needs a live handle, so it comes before close().
        mApi->releaseInterface(mHandle, mInterface);
        mInterface = -1;
    }
    mApi->close(mHandle);
    mHandle = nullptr;
}

std::string UsbDeviceHandle::serial() const {
    if (!mHandle) return {};
    UsbDeviceDescriptor descriptor;
    if (mApi->getDeviceDescriptor(mApi->deviceOf(mHandle), &descriptor) != 0 || descriptor.serialIndex == 0)
        return {};
    uint8_t text[256] = {};
    // Asks for one byte less than the buffer holds; the string is then built from the returned
    // count, not from a terminator.
    const int n = mApi->stringDescriptorAscii(mHandle, descriptor.serialIndex, text, sizeof text - 1);
    if (n <= 0) return {};
    return std::string(reinterpret_cast<const char*>(text), size_t(n));
}

std::string usbPortPath(UsbApi& api, UsbApi::Device* device) {
    if (!device) return {};
    std::string path = std::to_string(api.busNumber(device));
    uint8_t ports[8] = {};
    const int n = api.portNumbers(device, ports, 8);
    // Bus 2 with ports 1 and 4 gives "2-1.4". A negative n skips the loop and leaves "2".
    for (int i = 0; i < n; ++i) {
        path += i == 0 ? "-" : ".";
        path += std::to_string(ports[i]);
    }
    return path;
}

}  // namespace Tavro
