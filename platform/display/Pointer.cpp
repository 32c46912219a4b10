// The pointer's location and the window-server connection of the cursor
// seed's reader. Under X the pointer comes from a connection of its own, so
// that the engine's pointer feed, which reads it every few milliseconds from
// its own thread, never waits behind the display list's connection.
#include "platform/display/Display.h"
#include "platform/display/DisplayModel.h"

#include <X11/Xlib.h>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform::display {
namespace {

// The pointer's own X connection, opened on first use and kept for the
// process. Reopened when DISPLAY names another server (a test that starts
// its own Xvfb after an earlier one).
struct PointerConnection {
    std::mutex mutex;  // guards display and name; Xlib calls on display run under it
    Display* display = nullptr;
    std::string name;
};

PointerConnection& pointerConnection() {
    static PointerConnection* c = new PointerConnection;  // outlives static destruction
    return *c;
}

bool xPointer(Point* where) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    PointerConnection& c = pointerConnection();
    std::lock_guard lock(c.mutex);
    if (c.display && c.name != name) {
        XCloseDisplay(c.display);
        c.display = nullptr;
    }
    if (!c.display) {
        c.display = XOpenDisplay(name);
        if (!c.display) return false;
        c.name = name;
    }
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(c.display, DefaultRootWindow(c.display), &root, &child, &rootX, &rootY, &winX, &winY,
                       &mask)) {
        return false;  // the pointer is on another screen of the server
    }
    *where = Point{double(rootX), double(rootY)};
    return true;
}

// Handles of the simulated window server: any non-zero value will do.
std::atomic<uint32_t> gNextConnection{1};

}  // namespace

uint32_t newConnection() {
    if (model::current()->failConnection) return 0;
    uint32_t id = gNextConnection.fetch_add(1);
    if (id == 0) id = gNextConnection.fetch_add(1);  // skips 0 after a wrap
    return id;
}

bool pointerLocation(Point* where) {
    if (!where) return false;
    const auto m = model::current();
    if (m->usingX) {
        // X's root position, on the virtual display an X output mirrors
        // when the pointer is on that output.
        Point root;
        if (!xPointer(&root)) return false;
        model::xRootToGlobal(*m, int32_t(root.x), int32_t(root.y), &where->x, &where->y);
        return true;
    }
    if (m->pointer.failEvent) return false;
    if (m->pointer.placed) {
        *where = Point{m->pointer.x, m->pointer.y};
        return true;
    }
    // Unplaced, the pointer rests at the centre of the main display.
    const Rect bounds = displayBounds(m->main);
    *where = Point{bounds.origin.x + bounds.size.width / 2, bounds.origin.y + bounds.size.height / 2};
    return true;
}

}  // namespace platform::display
