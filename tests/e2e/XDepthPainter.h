#pragma once
// Colour content drawn on an X screen of any depth and visual class, for the
// depth mirror tests: a grid of distinct colours on the root window (channel
// extremes first, then colours spread over the whole range), and on screens
// with a writable colormap one cell whose colour the test changes.
//
// The connection stays open for the painter's life: the colours a client
// allocates in a colormap are freed when it leaves. Xlib stays inside the
// .cpp, whose names would clash with the tests' own.
//
// Threads: the thread that made it.

#include <cstdint>
#include <memory>
#include <string>

namespace Tavro::E2e {

class XPainter {
public:
    // Connects to the display named (empty: DISPLAY).
    explicit XPainter(const std::string& display);
    ~XPainter();
    XPainter(const XPainter&) = delete;
    XPainter& operator=(const XPainter&) = delete;
    bool ok() const;

    // Fills the root window with cells x cells rectangles of distinct
    // colours (as near as the screen has them; once a colormap is full the
    // nearest one allocated). False with *error when X fails.
    bool paintGrid(int cells, std::string* error);

    // Fills the rectangle with the colour (16-bit channels), as near as the
    // screen has it.
    bool fillRect(int x, int y, int w, int h, uint16_t red, uint16_t green, uint16_t blue,
                  std::string* error);

    // Allocates one writable colormap cell of colour (16-bit channels) and
    // fills the rectangle with it. False with *error when the screen's
    // colormap has no writable cells.
    bool paintWritableCell(int x, int y, int w, int h, uint16_t red, uint16_t green, uint16_t blue,
                           std::string* error);
    // Gives that cell another colour; the screen's pixels stay as they are.
    bool recolourWritableCell(uint16_t red, uint16_t green, uint16_t blue, std::string* error);

private:
    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace Tavro::E2e
