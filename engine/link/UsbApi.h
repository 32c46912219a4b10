#pragma once
// The thin layer under the USB stack: every call the engine makes into the
// USB library goes through UsbApi. LibusbApi implements it over libusb-1.0;
// the tests implement it with a simulated tablet. Values (error codes,
// transfer statuses, request types, descriptor fields) are libusb's.
//
// Stable interface: the accessory host, pipe, back end, probe and bench are
// written against it.
//
// Threads: an implementation is shared by every thread of the USB stack and
// must be safe to call from all of them. Transfer and hot-plug callbacks run
// only inside handleEvents(), on the thread that calls it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {

// libusb's error codes.
enum UsbError : int {
    KUsbSuccess = 0,
    KUsbErrorIo = -1,
    KUsbErrorInvalidParam = -2,
    KUsbErrorAccess = -3,
    KUsbErrorNoDevice = -4,
    KUsbErrorNotFound = -5,
    KUsbErrorBusy = -6,
    KUsbErrorTimeout = -7,
    KUsbErrorOverflow = -8,
    KUsbErrorPipe = -9,
    KUsbErrorInterrupted = -10,
    KUsbErrorNoMem = -11,
    KUsbErrorNotSupported = -12,
    KUsbErrorOther = -99,
};

// libusb's transfer statuses (the numbers appear in log lines).
enum UsbTransferStatus : int {
    KUsbTransferCompleted = 0,
    KUsbTransferError = 1,
    KUsbTransferTimedOut = 2,
    KUsbTransferCancelled = 3,
    KUsbTransferStall = 4,
    KUsbTransferNoDevice = 5,
    KUsbTransferOverflow = 6,
};

// libusb's log levels, as handed to the log callback.
enum UsbLibLogLevel : int {
    KUsbLibLogNone = 0,
    KUsbLibLogError = 1,
    KUsbLibLogWarning = 2,
    KUsbLibLogInfo = 3,
    KUsbLibLogDebug = 4,
};

// libusb_error_name's text for a code ("LIBUSB_ERROR_BUSY", ...).
const char* usbErrorName(int code);

struct UsbDeviceDescriptor {
    uint16_t bcdUSB = 0;
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    uint8_t deviceProtocol = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t serialIndex = 0;  // 0: no serial string
    uint8_t numConfigurations = 0;
};

struct UsbEndpointInfo {
    uint8_t address = 0;     // bit 7 set: IN
    uint8_t attributes = 0;  // low two bits: 0 control, 1 isochronous, 2 bulk, 3 interrupt
    uint16_t maxPacketSize = 0;
};

struct UsbAltSettingInfo {
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::vector<UsbEndpointInfo> endpoints;
};

struct UsbInterfaceInfo {
    std::vector<UsbAltSettingInfo> altSettings;
};

struct UsbConfigInfo {
    uint8_t configurationValue = 0;
    std::vector<UsbInterfaceInfo> interfaces;
};

struct UsbLibVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t micro = 0;
};

class UsbApi;

// One asynchronous bulk transfer. The owner fills handle, endpoint, buffer,
// length, timeoutMs, callback and userData before submitTransfer(); the
// implementation sets status and actualLength before calling callback on the
// event-handling thread. Allocated and freed only through UsbApi.
struct UsbTransfer {
    using Callback = void (*)(UsbTransfer* transfer);

    void* handle = nullptr;  // UsbApi::Handle*
    uint8_t endpoint = 0;
    uint8_t* buffer = nullptr;  // not owned
    int length = 0;             // bytes to transfer
    unsigned timeoutMs = 0;     // 0: none
    int actualLength = 0;       // bytes transferred
    int status = KUsbTransferCompleted;
    Callback callback = nullptr;
    void* userData = nullptr;
    void* impl = nullptr;  // the implementation's own record
};

class UsbApi {
public:
    // Opaque records of the implementation.
    struct Context;
    struct Device;
    struct Handle;

    // Called on the event thread. Return 0 to keep the registration.
    using HotplugFn = int (*)(Context* context, Device* device, bool arrived, void* userData);
    // Called on any thread with libusb's own log lines (level: UsbLibLogLevel).
    using LogFn = void (*)(Context* context, int level, const char* text);

    virtual ~UsbApi() = default;

    // The process's libusb-1.0 layer; one shared instance.
    static std::shared_ptr<UsbApi> system();

    // Context.
    virtual int init(Context** context) = 0;
    virtual void exit(Context* context) = 0;
    // Routes this context's library log to fn (per-context mode) and sets the
    // library's log level (UsbLibLogLevel).
    virtual void setLog(Context* context, LogFn fn, int libLevel) = 0;
    virtual UsbLibVersion version() const = 0;
    // The library API version the layer was built against (LIBUSB_API_VERSION).
    virtual uint32_t apiVersion() const = 0;

    // Event handling: runs completions and hot-plug callbacks for up to
    // timeoutMs; interruptEvents() makes a running call return early.
    virtual int handleEvents(Context* context, int timeoutMs) = 0;
    virtual void interruptEvents(Context* context) = 0;

    // Hot-plug: arrival and departure of any device, existing devices not reported.
    virtual bool hasHotplug() const = 0;
    virtual int registerHotplug(Context* context, HotplugFn fn, void* userData, int* handle) = 0;
    virtual void deregisterHotplug(Context* context, int handle) = 0;

    // Enumeration: the devices stay referenced until freeDeviceList().
    // Returns the count or a negative error.
    virtual long getDeviceList(Context* context, Device*** list) = 0;
    virtual void freeDeviceList(Device** list) = 0;
    virtual int getDeviceDescriptor(Device* device, UsbDeviceDescriptor* out) = 0;
    virtual int getActiveConfig(Device* device, UsbConfigInfo* out) = 0;
    virtual uint8_t busNumber(Device* device) = 0;
    virtual uint8_t deviceAddress(Device* device) = 0;
    // Port numbers from the root, at most max; count or negative error.
    virtual int portNumbers(Device* device, uint8_t* ports, int max) = 0;

    // Device handles.
    virtual int open(Device* device, Handle** handle) = 0;
    virtual void close(Handle* handle) = 0;
    virtual Device* deviceOf(Handle* handle) = 0;
    virtual int claimInterface(Handle* handle, int number) = 0;
    virtual int releaseInterface(Handle* handle, int number) = 0;
    // Synchronous control transfer: bytes transferred or negative error.
    virtual int controlTransfer(Handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                                uint16_t index, uint8_t* data, uint16_t length, unsigned timeoutMs) = 0;
    // String descriptor as ASCII: bytes or negative error.
    virtual int stringDescriptorAscii(Handle* handle, uint8_t index, uint8_t* data, int length) = 0;

    // RAW_IO on an endpoint; KUsbErrorNotSupported where the library lacks it.
    virtual int endpointSupportsRawIo(Handle* handle, uint8_t endpoint) = 0;
    virtual int endpointSetRawIo(Handle* handle, uint8_t endpoint, int enable) = 0;
    virtual int maxRawIoTransferSize(Handle* handle, uint8_t endpoint) = 0;

    // Asynchronous bulk transfers.
    virtual UsbTransfer* allocTransfer() = 0;
    virtual void freeTransfer(UsbTransfer* transfer) = 0;
    virtual int submitTransfer(UsbTransfer* transfer) = 0;
    virtual int cancelTransfer(UsbTransfer* transfer) = 0;
};

}  // namespace Tavro
