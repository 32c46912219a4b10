/*
 * Implements the UsbApi interface on libusb, mostly by casting opaque pointers to libusb's types
 * and passing its return codes through. Log, hot-plug and transfer callbacks arrive through
 * trampolines that convert the arguments and call the caller's function. Hot-plug and transfer
 * records live on the heap and belong to this code until deregisterHotplug() or freeTransfer()
 * deletes them. A transfer is allocated, submitted, completed through its callback while events
 * are being handled, and then submitted again or freed.
 */
#include "engine/link/LibusbApi.h"

#include <atomic>
#include <libusb.h>
#include <map>
#include <mutex>
#include <new>

#ifndef TAVRO_HAVE_LIBUSB_RAW_IO
// Without a build setting the raw I/O methods become stubs, so the code also compiles against
// libusb headers that do not declare those calls.
#define TAVRO_HAVE_LIBUSB_RAW_IO 0
#endif

namespace Tavro {

namespace {

// This and the next two helpers only reinterpret the pointer: an opaque Context, Device or Handle
// is the libusb object itself, with no wrapper to allocate or free.
libusb_context* ctx(UsbApi::Context* c) {
    return reinterpret_cast<libusb_context*>(c);
}
libusb_device* dev(UsbApi::Device* d) {
    return reinterpret_cast<libusb_device*>(d);
}
libusb_device_handle* hnd(UsbApi::Handle* h) {
    return reinterpret_cast<libusb_device_handle*>(h);
}

// The log callback routed by setLog(); libusb's per-context callback has no
// user data, and the engine only ever installs one function.
std::atomic<UsbApi::LogFn> gLogFn{nullptr};

void logTrampoline(libusb_context* context, enum libusb_log_level level, const char* text) {
    // Loads the pointer once, so that a concurrent setLog() cannot change it between the test and
    // the call.
    if (UsbApi::LogFn fn = gLogFn.load()) fn(reinterpret_cast<UsbApi::Context*>(context), int(level), text);
}

// One registered hot-plug callback: our function and its user data.
struct HotplugRecord {
    UsbApi::HotplugFn fn = nullptr;
    void* userData = nullptr;
};

std::mutex gHotplugMutex;  // guards gHotplugRecords
std::map<int, HotplugRecord*>& hotplugRecords() {
    // Allocated on first use and never freed, so the map stays usable while other static objects
    // are destroyed at exit.
    static auto* records = new std::map<int, HotplugRecord*>();
    return *records;
}

// The callback's return value goes back to libusb, where 1 ends the registration. The record still
// stays in the map until deregisterHotplug() is called.
int LIBUSB_CALL hotplugTrampoline(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                                  void* userData) {
    auto* record = static_cast<HotplugRecord*>(userData);
    return record->fn(reinterpret_cast<UsbApi::Context*>(context), reinterpret_cast<UsbApi::Device*>(device),
                      event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, record->userData);
}

// Our transfer record with the libusb transfer behind it.
struct TransferRecord {
    UsbTransfer transfer;
    libusb_transfer* lib = nullptr;
};

// Copies the outcome into our record before calling out; the status keeps libusb's own numbering.
void LIBUSB_CALL transferTrampoline(libusb_transfer* lib) {
    auto* record = static_cast<TransferRecord*>(lib->user_data);
    record->transfer.status = int(lib->status);
    record->transfer.actualLength = lib->actual_length;
    // Must stay the last step: the callback may submit the transfer again or free it, and with it
    // this record.
    if (record->transfer.callback) record->transfer.callback(&record->transfer);
}

}  // namespace

std::shared_ptr<UsbApi> UsbApi::system() {
    // One instance serves the whole process, and a caller that keeps its shared pointer keeps the
    // instance alive.
    static const std::shared_ptr<UsbApi> api = std::make_shared<LibusbApi>();
    return api;
}

int LibusbApi::init(Context** context) {
    libusb_context* c = nullptr;
    // The caller's pointer is set to null on failure, so it never holds a stale context.
    const int rc = libusb_init(&c);
    *context = rc == 0 ? reinterpret_cast<Context*>(c) : nullptr;
    return rc;
}

void LibusbApi::exit(Context* context) {
    libusb_exit(ctx(context));
}

void LibusbApi::setLog(Context* context, LogFn fn, int libLevel) {
    // Stored before the trampoline is installed, so the first message already finds its function.
    // The pointer is shared by the whole process: a second call replaces the function for every
    // context.
    gLogFn.store(fn);
    libusb_set_log_cb(ctx(context), logTrampoline, LIBUSB_LOG_CB_CONTEXT);
    libusb_set_option(ctx(context), LIBUSB_OPTION_LOG_LEVEL, libLevel);
}

UsbLibVersion LibusbApi::version() const {
    const libusb_version* v = libusb_get_version();
    return UsbLibVersion{v->major, v->minor, v->micro};
}

uint32_t LibusbApi::apiVersion() const {
    return LIBUSB_API_VERSION;
}

int LibusbApi::handleEvents(Context* context, int timeoutMs) {
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return libusb_handle_events_timeout_completed(ctx(context), &tv, nullptr);
}

// Makes a handleEvents() call that is waiting in another thread return before its time-out.
void LibusbApi::interruptEvents(Context* context) {
    libusb_interrupt_event_handler(ctx(context));
}

bool LibusbApi::hasHotplug() const {
    return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
}

// The flags are 0, so libusb does not report devices that are already attached; those have to be
// found with getDeviceList().
int LibusbApi::registerHotplug(Context* context, HotplugFn fn, void* userData, int* handle) {
    auto* record = new (std::nothrow) HotplugRecord{fn, userData};
    if (!record) return KUsbErrorNoMem;
    libusb_hotplug_callback_handle h = 0;
    const int rc = libusb_hotplug_register_callback(
        ctx(context),
        libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        libusb_hotplug_flag(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        hotplugTrampoline, record, &h);
    if (rc != 0) {
        // A failed registration leaves libusb without a reference to the record, so it is freed
        // here.
        delete record;
        return rc;
    }
    std::lock_guard<std::mutex> lock(gHotplugMutex);
    // An event may arrive before this line. That does no harm, because the trampoline receives the
    // record as its user data and does not look in the map.
    hotplugRecords()[h] = record;
    *handle = h;
    return 0;
}

void LibusbApi::deregisterHotplug(Context* context, int handle) {
    libusb_hotplug_deregister_callback(ctx(context), handle);
    std::lock_guard<std::mutex> lock(gHotplugMutex);
    // The map is the only way from a handle back to its record; an unknown handle deletes nothing.
    auto it = hotplugRecords().find(handle);
    if (it == hotplugRecords().end()) return;
    delete it->second;
    hotplugRecords().erase(it);
}

long LibusbApi::getDeviceList(Context* context, Device*** list) {
    libusb_device** l = nullptr;
    // A negative count is a libusb error code; it is returned as it is, with a null list.
    const ssize_t n = libusb_get_device_list(ctx(context), &l);
    *list = n >= 0 ? reinterpret_cast<Device**>(l) : nullptr;
    return long(n);
}

void LibusbApi::freeDeviceList(Device** list) {
    // The 1 also drops the list's reference on each device. A device pointer may be used
    // afterwards only if something else, such as an open handle, still holds a reference.
    if (list) libusb_free_device_list(reinterpret_cast<libusb_device**>(list), 1);
}

int LibusbApi::getDeviceDescriptor(Device* device, UsbDeviceDescriptor* out) {
    // Filled locally first, so a failed call leaves the caller's structure untouched.
    libusb_device_descriptor d{};
    const int rc = libusb_get_device_descriptor(dev(device), &d);
    if (rc != 0) return rc;
    out->bcdUSB = d.bcdUSB;
    out->deviceClass = d.bDeviceClass;
    out->deviceSubClass = d.bDeviceSubClass;
    out->deviceProtocol = d.bDeviceProtocol;
    out->vendorId = d.idVendor;
    out->productId = d.idProduct;
    // An index for stringDescriptorAscii(), not the serial number itself; 0 means the device has
    // none.
    out->serialIndex = d.iSerialNumber;
    out->numConfigurations = d.bNumConfigurations;
    return 0;
}

// Copies libusb's tree of interfaces, alternate settings and endpoints into plain values, so the
// result outlives the descriptor that is freed at the end.
int LibusbApi::getActiveConfig(Device* device, UsbConfigInfo* out) {
    libusb_config_descriptor* config = nullptr;
    const int rc = libusb_get_active_config_descriptor(dev(device), &config);
    if (rc != 0) return rc;
    out->configurationValue = config->bConfigurationValue;
    // Lets a caller reuse the same structure without keeping interfaces from an earlier call.
    out->interfaces.clear();
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        UsbInterfaceInfo info;
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = itf.altsetting[a];
            UsbAltSettingInfo s;
            s.interfaceNumber = alt.bInterfaceNumber;
            s.alternateSetting = alt.bAlternateSetting;
            s.interfaceClass = alt.bInterfaceClass;
            s.interfaceSubClass = alt.bInterfaceSubClass;
            s.interfaceProtocol = alt.bInterfaceProtocol;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                s.endpoints.push_back(
                    UsbEndpointInfo{ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize});
            }
            info.altSettings.push_back(std::move(s));
        }
        out->interfaces.push_back(std::move(info));
    }
    libusb_free_config_descriptor(config);
    return 0;
}

uint8_t LibusbApi::busNumber(Device* device) {
    return libusb_get_bus_number(dev(device));
}

uint8_t LibusbApi::deviceAddress(Device* device) {
    return libusb_get_device_address(dev(device));
}

// Returns the number of ports written, or a negative code, for instance when max is too small for
// the device's depth.
int LibusbApi::portNumbers(Device* device, uint8_t* ports, int max) {
    return libusb_get_port_numbers(dev(device), ports, max);
}

int LibusbApi::open(Device* device, Handle** handle) {
    libusb_device_handle* h = nullptr;
    const int rc = libusb_open(dev(device), &h);
    *handle = rc == 0 ? reinterpret_cast<Handle*>(h) : nullptr;
    return rc;
}

void LibusbApi::close(Handle* handle) {
    libusb_close(hnd(handle));
}

// The returned pointer is borrowed: libusb adds no reference, so it must not be relied on after
// the handle is closed.
UsbApi::Device* LibusbApi::deviceOf(Handle* handle) {
    return reinterpret_cast<Device*>(libusb_get_device(hnd(handle)));
}

int LibusbApi::claimInterface(Handle* handle, int number) {
    return libusb_claim_interface(hnd(handle), number);
}

int LibusbApi::releaseInterface(Handle* handle, int number) {
    return libusb_release_interface(hnd(handle), number);
}

// Bit 7 of requestType sets the direction, so data is either read or filled. Returns the bytes
// transferred or a negative error code.
int LibusbApi::controlTransfer(Handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                               uint16_t index, uint8_t* data, uint16_t length, unsigned timeoutMs) {
    return libusb_control_transfer(hnd(handle), requestType, request, value, index, data, length, timeoutMs);
}

int LibusbApi::stringDescriptorAscii(Handle* handle, uint8_t index, uint8_t* data, int length) {
    return libusb_get_string_descriptor_ascii(hnd(handle), index, data, length);
}

#if TAVRO_HAVE_LIBUSB_RAW_IO
int LibusbApi::endpointSupportsRawIo(Handle* handle, uint8_t endpoint) {
    return libusb_endpoint_supports_raw_io(hnd(handle), endpoint);
}
int LibusbApi::endpointSetRawIo(Handle* handle, uint8_t endpoint, int enable) {
    return libusb_endpoint_set_raw_io(hnd(handle), endpoint, enable);
}
int LibusbApi::maxRawIoTransferSize(Handle* handle, uint8_t endpoint) {
    return libusb_get_max_raw_io_transfer_size(hnd(handle), endpoint);
}
#else
// The stubs answer with an error code, so a caller meets the same kind of failure as with any
// other unsupported request.
int LibusbApi::endpointSupportsRawIo(Handle*, uint8_t) {
    return KUsbErrorNotSupported;
}
int LibusbApi::endpointSetRawIo(Handle*, uint8_t, int) {
    return KUsbErrorNotSupported;
}
int LibusbApi::maxRawIoTransferSize(Handle*, uint8_t) {
    return KUsbErrorNotSupported;
}
#endif

UsbTransfer* LibusbApi::allocTransfer() {
    auto* record = new (std::nothrow) TransferRecord();
    if (!record) return nullptr;
    // The 0 is the number of isochronous packets; submitTransfer() only fills bulk transfers,
    // which use none.
    record->lib = libusb_alloc_transfer(0);
    if (!record->lib) {
        delete record;
        return nullptr;
    }
    // Links the public part back to its record; the free, submit and cancel methods depend on it.
    record->transfer.impl = record;
    return &record->transfer;
}

// The transfer must not be in flight: after a cancel, wait for its callback first. Null is
// accepted.
void LibusbApi::freeTransfer(UsbTransfer* transfer) {
    if (!transfer) return;
    auto* record = static_cast<TransferRecord*>(transfer->impl);
    libusb_free_transfer(record->lib);
    delete record;
}

int LibusbApi::submitTransfer(UsbTransfer* transfer) {
    auto* record = static_cast<TransferRecord*>(transfer->impl);
    // Refilled on every submission, so changes the caller makes to handle, endpoint, buffer,
    // length or time-out between submissions take effect. The buffer must stay valid until the
    // callback runs.
    libusb_fill_bulk_transfer(record->lib, hnd(static_cast<Handle*>(transfer->handle)), transfer->endpoint,
                              transfer->buffer, transfer->length, transferTrampoline, record,
                              transfer->timeoutMs);
    transfer->actualLength = 0;
    return libusb_submit_transfer(record->lib);
}

// Only requests the cancellation. On success the transfer still completes through its callback,
// which runs during event handling.
int LibusbApi::cancelTransfer(UsbTransfer* transfer) {
    return libusb_cancel_transfer(static_cast<TransferRecord*>(transfer->impl)->lib);
}

}  // namespace Tavro
