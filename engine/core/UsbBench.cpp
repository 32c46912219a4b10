#include "engine/core/UsbBench.h"

#include "engine/core/EngineLog.h"

namespace Tavro {

// This build has no USB accessory host, so the bench ends where a host that
// cannot start ends it.
int usbBench(int, int) {
    logOut("USB bench: waiting for a KX-3...");
    logOut("could not start the USB host");
    return 1;
}

}  // namespace Tavro
