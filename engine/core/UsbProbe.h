#pragma once
// The USB probe (--usb-probe, --usb-probe-readonly): lists every USB device
// with its configuration, interfaces and endpoints, optionally opens each
// Android device and claims its accessory interface, and prints a verdict on
// standard output.
//
// Threads: the calling thread only (the engine's main thread, instead of
// serving); its back end runs no event thread.

#include <memory>

namespace Tavro {

class UsbApi;

// Returns the exit status: 0 nothing wrong, 1 cannot probe, 2 fault
// diagnosed. claimTest: open each Android device and claim its accessory
// interface. An empty api means the system's libusb layer.
int usbProbe(bool claimTest, std::shared_ptr<UsbApi> api = {});

}  // namespace Tavro
