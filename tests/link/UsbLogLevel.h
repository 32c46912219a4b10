#pragma once
// Sets the USB log level for one test and puts the old level back when it
// goes out of scope. Test thread.

#include "engine/link/UsbDiag.h"

namespace Tavro {

class UsbLogLevel {
public:
    explicit UsbLogLevel(int level) : mSaved(UsbLog::GLevel.load()) { UsbLog::GLevel.store(level); }
    ~UsbLogLevel() { UsbLog::GLevel.store(mSaved); }
    UsbLogLevel(const UsbLogLevel&) = delete;
    UsbLogLevel& operator=(const UsbLogLevel&) = delete;

private:
    int mSaved;
};

}  // namespace Tavro
