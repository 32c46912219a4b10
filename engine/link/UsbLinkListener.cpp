#include "engine/link/UsbLinkListener.h"

#include <cstdio>

namespace Tavro {

UsbLinkListener::UsbLinkListener(QObject* parent) : ILinkListener(parent) {}

bool UsbLinkListener::listen(unsigned short) {
    mListening = true;
    return true;
}

void UsbLinkListener::close() { mListening = false; }

int usbProbe(bool) {
    std::fprintf(stdout, "USB probe: no USB accessory host in this build\n");
    std::fflush(stdout);
    return 1;
}

}  // namespace Tavro
