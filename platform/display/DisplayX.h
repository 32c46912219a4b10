#pragma once
// The X cursor through the display list's one X connection (internal to the
// display area).

#include "platform/display/XDisplays.h"

#include <cstdint>

namespace platform::display::x11access {

// False when the list does not come from X.
bool cursorSerial(uint32_t* serial);
bool cursor(x11::XCursor* out);

}  // namespace platform::display::x11access
