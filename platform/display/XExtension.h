#pragma once
// An extended desktop on the X server: a virtual display that stands alone
// (no display mirrors it, it mirrors none) gets an area of the X screen of
// its own, as a display beside the Mac's gets a part of the desktop. The
// screen's framebuffer grows (RandR's screen size, within the server's
// largest) and a RandR 1.5 monitor named "TAVRO-<id>" covers the new area at
// the display's place and mode in points; windows moved there are on the
// virtual display, which shows that area. The root window keeps a record of
// the screen's size before ("_TAVRO_EXTEND"), so that the size is given back
// when the display goes or mirrors, when its program ends, and, after a
// program that was killed, by the next program of ours that opens the
// display list on that X server.
//
// Where the server cannot grow that far, or has no RandR 1.5, the display
// stays simulated (its own picture, as without X), and the display list says
// why (model::Record::simulatedWhy).
//
// Threads: any; reconcile() and recoverAbandoned() serialise on a mutex of
// their own and grab the X server for the read-modify-write of its screen.

#include "platform/display/XDisplays.h"

#include <cstdint>
#include <string>

namespace platform::display::xextend {

// Why a display of w x h points at (x, y) cannot be an area of the X screen
// whose own size is baseW x baseH; empty when it can.
std::string refusal(const x11::XScreen& screen, int32_t baseW, int32_t baseH, int32_t x, int32_t y, int32_t w,
                    int32_t h);

// Brings the X screen in line with this process's virtual displays (the
// world's displays whose owner is this process): a monitor over the one that
// stands alone and is online, grown into the screen; none, and the screen at
// its own size, when there is no such display. Tells every program of the
// world that the screen changed. Does nothing without an X display.
void reconcile();

// Gives back what a program of ours that ended without doing so left on the
// X server named by DISPLAY: its monitor removed and the screen at the size
// the record names. A record of a program that still runs is left alone.
void recoverAbandoned();

}  // namespace platform::display::xextend
