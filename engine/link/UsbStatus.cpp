/*
 * Maps stage and fault numbers to fixed log names by table position.
 */
#include "engine/link/UsbStatus.h"

namespace Tavro {

const char* usbStageName(int32_t stage) {
    // Order must follow the numeric stage values: 7 gives "ready". An added name also needs the
    // upper bound below raised.
    static const char* const KNames[] = {"disabled",       "starting", "searching", "probing",   "switching",
                                         "waiting-reenum", "opening",  "ready",     "streaming", "fault"};
    return stage >= 0 && stage <= 9 ? KNames[stage] : "?";
}

const char* usbFaultName(int32_t fault) {
    static const char* const KNames[] = {"none",           "libusb-init",    "driver-missing",
                                         "access-denied",  "busy",           "no-accessory-interface",
                                         "switch-refused", "transfer-error", "foreign-driver"};
    // Checked before indexing, so negative values also give "?".
    return fault >= 0 && fault <= 8 ? KNames[fault] : "?";
}

}  // namespace Tavro
