#pragma once
// The accessory host's published progress: a copyable value that travels to
// the tray in the USB_STATE line.
//
// Threads: a value; copied under the host's status lock.

#include "engine/link/UsbDiag.h"

#include <cstdint>
#include <string>

namespace Tavro {

struct UsbStatus {
    UsbStage stage = UsbDisabled;
    UsbFault fault = UsbNoFault;  // UsbNoFault unless stage is UsbFaulted
    uint16_t vendorId = 0;        // of the open accessory, 0 when none
    uint16_t productId = 0;
    std::string serial;       // the accessory's serial string, empty when none
    std::string detail;       // what the current fault is about (log and bench only)
    std::string blocker;      // short key of what holds the device; empty from this host
    std::string blockerName;  // display name of that blocker; empty from this host
};

// The log name of a stage ("disabled" .. "fault", "?" outside 0..9).
const char* usbStageName(int32_t stage);
// The log name of a fault ("none" .. "foreign-driver", "?" outside 0..8).
const char* usbFaultName(int32_t fault);

}  // namespace Tavro
