#pragma once
// A simulated USB bus with Android tablets on it, as a UsbApi: the USB stack
// runs against it exactly as against libusb. A tablet answers the accessory
// requests 51 (version), 52 (identity strings) and 53 (start), re-enumerates
// as vendor 0x18D1 with an accessory product id and a pair of bulk endpoints,
// and carries bytes both ways; every fault the stack handles can be injected.
//
// TabletPeer (TabletPeer.h) plays the application on the tablet.
//
// Time: transfer time-outs run on the simulator's own clock, which moves only
// with advanceTime(); event handling waits in real time.
//
// Threads: every call is safe from any thread. Transfer completions and
// hot-plug callbacks run inside handleEvents() on the calling (event)
// thread, as with libusb; the host data sink runs there too, before the
// completion of the transfer that carried the bytes.

#include "engine/link/UsbApi.h"
#include "tests/support/TabletPeer.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro {

class SimulatedTablet final : public UsbApi {
public:
    // A physical device on the bus; its id stays the same across its
    // re-enumeration into accessory mode.
    using DeviceId = int;

    struct DeviceSpec {
        uint16_t vendorId = 0x04E8;   // a listed tablet vendor
        uint16_t productId = 0x6860;  // not in accessory mode
        uint8_t bus = 1;
        std::vector<uint8_t> ports = {2};
        std::string serial = "KX3-0001";  // empty: no serial string
        // Version answered to request 51; 0 answers 0. answersVersion false
        // stalls the request.
        uint16_t aoaVersion = 2;
        bool answersVersion = true;
        // After START: the device leaves the bus and, when autoReturn is set,
        // at once comes back in accessory mode (else at returnAsAccessory()).
        bool autoReturn = true;
        uint16_t accessoryProductId = 0x2D01;
        std::vector<uint8_t> accessoryPorts;  // empty: the same ports
        // In accessory mode: whether the FF/FF/00 interface with bulk IN 0x81
        // and OUT 0x01 exists, and its endpoints' packet size.
        bool accessoryInterface = true;
        uint16_t maxPacketSize = 512;
        // The active configuration cannot be read (this error, 0 for none).
        int configError = 0;
    };

    SimulatedTablet();
    ~SimulatedTablet() override;

    // ---- the bus ----------------------------------------------------------
    // Plugs a device in (a hot-plug arrival); returns its id.
    DeviceId plug(const DeviceSpec& spec);
    // A tablet not in accessory mode, and one already in accessory mode.
    DeviceId plugTablet(std::vector<uint8_t> ports = {2});
    DeviceId plugAccessory(std::vector<uint8_t> ports = {2});
    // Pulls the device out: its transfers complete with "no device", its
    // handles fail, departure events go out. With quietly the transfers stay
    // pending (the bus noticed the departure before the transfers did).
    void unplug(DeviceId id, bool quietly = false);
    // A device that left after START without autoReturn comes back in
    // accessory mode.
    void returnAsAccessory(DeviceId id);
    // Whether the device is on the bus in accessory mode.
    bool inAccessoryMode(DeviceId id) const;
    uint8_t address(DeviceId id) const;

    // ---- faults -----------------------------------------------------------
    void setInitError(int error);         // init() fails with it (0: works)
    void setEnumerationError(int error);  // getDeviceList() fails with it
    void setHotplugSupported(bool supported);
    void setHotplugRegistrationError(int error);
    // Persistent open and claim errors of a device in its current mode (0 clears).
    void setOpenError(DeviceId id, int error);
    void setClaimError(DeviceId id, int error);
    // Makes control request 52 at this string index (-1: any) or request 51
    // or 53 fail with the error (0 clears).
    void setControlError(uint8_t request, int error, int stringIndex = -1);
    // RAW_IO answers: the support query, the switch and the size limit.
    void setRawIo(int supportsAnswer, int setResult, int maxTransferSize);
    // Completes the oldest pending receive transfer now with the status and
    // bytes (stall, error, overflow, timed out with data). False when none.
    bool completeNextIn(int status, const std::vector<uint8_t>& data = {});
    // The next send transfers complete with this status (actual length 0).
    void failNextOut(int status, int count = 1);
    // The next send transfer completes one byte short.
    void shortNextOut();
    // Send transfers stay pending until released (or timed out).
    void holdOut(bool hold);
    // Submissions fail with the error (0 clears); in: receive, else send.
    void setSubmitError(bool in, int error);
    // With false, cancelled transfers never complete until releaseCancels().
    void setCancelsComplete(bool complete);
    void releaseCancels();
    // Moves the simulator's clock; pending transfers whose time-out passed
    // complete as timed out.
    void advanceTime(int ms);
    // Hands a line to every context's log function as the library would.
    void emitLibraryLog(int libLevel, const char* text);

    // ---- the application side --------------------------------------------
    using Sink = std::function<void(const uint8_t* data, size_t size)>;
    // Receives what the host sent (event thread). Without a sink the bytes
    // are kept for takeHostBytes().
    void setHostDataSink(Sink sink);
    std::vector<uint8_t> takeHostBytes();
    // Queues bytes for the host's receive transfers.
    void appSend(const uint8_t* data, size_t size);
    // Bytes queued by appSend() not yet taken by receive transfers.
    size_t appBacklog() const;
    bool waitAppBacklogBelow(size_t bytes, int timeoutMs);

    // ---- inspection -------------------------------------------------------
    // The identity strings received with request 52 (text up to the zero
    // byte), and the raw lengths of those requests.
    std::vector<std::string> identity(DeviceId id) const;
    std::vector<int> identityLengths(DeviceId id) const;
    int startRequests(DeviceId id) const;
    int openHandles() const;
    int claimedInterfaces() const;
    int liveContexts() const;
    int initCalls() const;
    int pendingTransfers() const;
    int pendingSends() const;
    int stuckCancels() const;
    int rawIoEnabled() const;
    // Waits until the predicate (under no lock) holds or the time passes.
    static bool waitFor(const std::function<bool()>& done, int timeoutMs);

    // ---- UsbApi -----------------------------------------------------------
    int init(Context** context) override;
    void exit(Context* context) override;
    void setLog(Context* context, LogFn fn, int libLevel) override;
    UsbLibVersion version() const override { return UsbLibVersion{1, 0, 26}; }
    uint32_t apiVersion() const override { return 0x01000109; }
    int handleEvents(Context* context, int timeoutMs) override;
    void interruptEvents(Context* context) override;
    bool hasHotplug() const override;
    int registerHotplug(Context* context, HotplugFn fn, void* userData, int* handle) override;
    void deregisterHotplug(Context* context, int handle) override;
    long getDeviceList(Context* context, Device*** list) override;
    void freeDeviceList(Device** list) override;
    int getDeviceDescriptor(Device* device, UsbDeviceDescriptor* out) override;
    int getActiveConfig(Device* device, UsbConfigInfo* out) override;
    uint8_t busNumber(Device* device) override;
    uint8_t deviceAddress(Device* device) override;
    int portNumbers(Device* device, uint8_t* ports, int max) override;
    int open(Device* device, Handle** handle) override;
    void close(Handle* handle) override;
    Device* deviceOf(Handle* handle) override;
    int claimInterface(Handle* handle, int number) override;
    int releaseInterface(Handle* handle, int number) override;
    int controlTransfer(Handle* handle, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                        uint8_t* data, uint16_t length, unsigned timeoutMs) override;
    int stringDescriptorAscii(Handle* handle, uint8_t index, uint8_t* data, int length) override;
    int endpointSupportsRawIo(Handle* handle, uint8_t endpoint) override;
    int endpointSetRawIo(Handle* handle, uint8_t endpoint, int enable) override;
    int maxRawIoTransferSize(Handle* handle, uint8_t endpoint) override;
    UsbTransfer* allocTransfer() override;
    void freeTransfer(UsbTransfer* transfer) override;
    int submitTransfer(UsbTransfer* transfer) override;
    int cancelTransfer(UsbTransfer* transfer) override;

    struct SimDevice;
    struct SimContext;
    struct SimHandle;
    struct DeviceRef;
    struct Pending;
    struct Event;

private:
    SimDevice* current(DeviceId id) const;
    SimDevice* enumerate(DeviceId id, bool accessory);
    void departLocked(SimDevice* device, bool quietly = false);
    void postLocked(SimContext* context, Event event);
    void hotplugLocked(SimDevice* device, bool arrived);
    void fillInLocked();
    void completeLocked(Pending pending, int status, int actual);
    void releaseHeldOutLocked();

    mutable std::mutex mMutex;  // guards everything below
    std::condition_variable mAppCondition;
    std::vector<std::unique_ptr<SimDevice>> mDevices;    // every enumeration ever, kept alive
    std::vector<SimDevice*> mCurrent;                    // by DeviceId
    std::vector<std::unique_ptr<SimContext>> mContexts;  // kept alive
    std::deque<Pending> mPending;                        // submitted, not completed, in order
    std::deque<Pending> mStuck;                          // cancelled, never completing
    std::deque<uint8_t> mAppBacklog;
    std::vector<uint8_t> mHostBytes;
    Sink mSink;
    uint8_t mNextAddress = 5;
    int mInitError = 0;
    int mInitCalls = 0;
    int mEnumerationError = 0;
    bool mHotplugSupported = true;
    int mHotplugRegistrationError = 0;
    int mNextHotplugHandle = 1;
    int mControlError[3] = {0, 0, 0};  // requests 51, 52, 53
    int mControlErrorIndex = -1;
    int mRawSupports = KUsbErrorNotSupported;
    int mRawSet = 0;
    int mRawMax = 0;
    int mRawEnabled = 0;
    std::deque<int> mOutFaults;  // statuses; -1 means one byte short
    bool mHoldOut = false;
    int mSubmitErrorIn = 0;
    int mSubmitErrorOut = 0;
    bool mCancelsComplete = true;
    int64_t mNowMs = 0;
    int mOpenHandles = 0;
    int mOpenClaims = 0;
};

}  // namespace Tavro
