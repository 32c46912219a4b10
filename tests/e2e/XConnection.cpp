// XConnection apart from the rest of XDesktop: Xlib's headers define names
// (CursorShape among them) that the rest uses for its own types.
#include "tests/e2e/XDesktop.h"

#include <X11/Xlib.h>

namespace Tavro::E2e {

XConnection::XConnection(const std::string& display)
    : mDisplay(XOpenDisplay(display.empty() ? nullptr : display.c_str())) {}

XConnection::~XConnection() {
    if (mDisplay) XCloseDisplay(static_cast<Display*>(mDisplay));
}

}  // namespace Tavro::E2e
