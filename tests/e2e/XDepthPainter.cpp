/*
 * Draws known colours straight onto the root window of an X screen, over one Xlib connection held
 * in State. Drawing picks a pixel value from the default colormap, makes it the foreground of the
 * one shared GC and fills rectangles. Each painting or recolouring call ends in XSync, so a reader
 * on another connection sees the result once it returns. Callers check ok() first, and
 * paintWritableCell must allocate the cell before recolourWritableCell can change it.
 */
#include "tests/e2e/XDepthPainter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <vector>

namespace Tavro::E2e {

struct XPainter::State {
    Display* display = nullptr;
    Window root = 0;
    Colormap colormap = 0;
    GC gc = nullptr;
    unsigned long writable = 0;
    // Needed beside writable because 0 is itself a valid pixel value.
    bool haveWritable = false;
};

// When the display does not open, the other fields keep their zero values; ok() and the destructor
// go by display alone.
XPainter::XPainter(const std::string& name) : mState(std::make_unique<State>()) {
    State& s = *mState;
    s.display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!s.display) return;
    s.root = DefaultRootWindow(s.display);
    s.colormap = DefaultColormap(s.display, DefaultScreen(s.display));
    s.gc = XCreateGC(s.display, s.root, 0, nullptr);
}

// The GC belongs to the connection, so it is freed before the connection closes.
XPainter::~XPainter() {
    if (!mState->display) return;
    XFreeGC(mState->display, mState->gc);
    XCloseDisplay(mState->display);
}

bool XPainter::ok() const {
    return mState->display != nullptr;
}

bool XPainter::paintGrid(int cells, std::string* error) {
    State& s = *mState;
    const int screen = DefaultScreen(s.display);
    const int w = DisplayWidth(s.display, screen), h = DisplayHeight(s.display, screen);
    // Extremes and near-extremes of each channel first; then a spread that
    // steps every channel by a different odd amount.
    std::vector<unsigned> colours = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0x010101, 0xFEFEFE,
                                     0x808080, 0x7F7F7F, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x030507, 0xF8FCF8};
    // With 12 cells a side, 130 spread colours follow the 14 fixed ones, starting at 0x0B031D. The
    // multipliers are odd, so a channel runs through all 256 values before it repeats.
    for (int i = 0; int(colours.size()) < cells * cells; ++i)
        colours.push_back(unsigned((i * 37 + 11) % 256) << 16 | unsigned((i * 101 + 3) % 256) << 8 |
                          unsigned((i * 53 + 29) % 256));
    // Used for cells painted before any allocation has succeeded.
    unsigned long last = BlackPixel(s.display, screen);
    for (int i = 0; i < cells * cells; ++i) {
        XColor colour{};
        // Times 257 stretches 8 bits over 16: 0xFF becomes 0xFFFF and 0x80 becomes 0x8080.
        colour.red = uint16_t(((colours[size_t(i)] >> 16) & 0xFF) * 257);
        colour.green = uint16_t(((colours[size_t(i)] >> 8) & 0xFF) * 257);
        colour.blue = uint16_t((colours[size_t(i)] & 0xFF) * 257);
        colour.flags = DoRed | DoGreen | DoBlue;
        // A full colormap keeps the last colour it gave.
        if (XAllocColor(s.display, s.colormap, &colour)) last = colour.pixel;
        XSetForeground(s.display, s.gc, last);
        // Neighbours compute their shared edge alike, so rounding leaves no gap: 333 pixels in 12
        // cells give edges 0, 27, 55 and so on up to 333.
        const int x1 = (i % cells) * w / cells, x2 = (i % cells + 1) * w / cells;
        const int y1 = (i / cells) * h / cells, y2 = (i / cells + 1) * h / cells;
        XFillRectangle(s.display, s.root, s.gc, x1, y1, unsigned(x2 - x1), unsigned(y2 - y1));
    }
    XSync(s.display, False);
    (void)error;
    return true;
}

bool XPainter::fillRect(int x, int y, int w, int h, uint16_t red, uint16_t green, uint16_t blue,
                        std::string* error) {
    State& s = *mState;
    XColor colour{};
    colour.red = red;
    colour.green = green;
    colour.blue = blue;
    colour.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(s.display, s.colormap, &colour)) {
        *error = "no colour near enough in the colormap";
        return false;
    }
    XSetForeground(s.display, s.gc, colour.pixel);
    XFillRectangle(s.display, s.root, s.gc, x, y, unsigned(w), unsigned(h));
    XSync(s.display, False);
    return true;
}

bool XPainter::paintWritableCell(int x, int y, int w, int h, uint16_t red, uint16_t green, uint16_t blue,
                                 std::string* error) {
    State& s = *mState;
    unsigned long planes = 0;
    if (!XAllocColorCells(s.display, s.colormap, False, &planes, 0, &s.writable, 1)) {
        *error = "the colormap has no writable cell";
        return false;
    }
    // Set before the next call, which refuses to store a colour while no cell is held.
    s.haveWritable = true;
    if (!recolourWritableCell(red, green, blue, error)) return false;
    XSetForeground(s.display, s.gc, s.writable);
    XFillRectangle(s.display, s.root, s.gc, x, y, unsigned(w), unsigned(h));
    XSync(s.display, False);
    return true;
}

bool XPainter::recolourWritableCell(uint16_t red, uint16_t green, uint16_t blue, std::string* error) {
    State& s = *mState;
    if (!s.haveWritable) {
        *error = "no writable cell";
        return false;
    }
    XColor colour{};
    colour.pixel = s.writable;
    colour.red = red;
    colour.green = green;
    colour.blue = blue;
    colour.flags = DoRed | DoGreen | DoBlue;
    XStoreColor(s.display, s.colormap, &colour);
    XSync(s.display, False);
    return true;
}

}  // namespace Tavro::E2e
