/*
 * Declares the UsbApi implementation that carries the engine's USB calls to libusb. A context
 * comes first: devices are listed from it, a handle is opened on a device, and interfaces are
 * claimed on that handle before transfers use their endpoints. The class declares no fields of its
 * own, so the state lives in the objects passed through its calls.
 */
#pragma once
// UsbApi over libusb-1.0: the one place in the engine that calls libusb.
// Built without the RAW_IO endpoint calls when the installed libusb lacks
// them (TAVRO_HAVE_LIBUSB_RAW_IO 0); they then answer KUsbErrorNotSupported.
//
// Threads: any; libusb itself is thread-safe for these calls.

#include "engine/link/UsbApi.h"

namespace Tavro {

class LibusbApi final : public UsbApi {
public:
    int init(Context** context) override;
    void exit(Context* context) override;
    void setLog(Context* context, LogFn fn, int libLevel) override;
    UsbLibVersion version() const override;
    uint32_t apiVersion() const override;

    int handleEvents(Context* context, int timeoutMs) override;
    // Meant for a thread other than the one inside handleEvents(), which could otherwise sit there
    // until an event or its time-out.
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
    // libusb expects claimed interfaces to be released before their handle is closed.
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
    // libusb cancels asynchronously: the transfer still completes through event handling, so it
    // must not be freed before its callback has run.
    int cancelTransfer(UsbTransfer* transfer) override;
};

}  // namespace Tavro
