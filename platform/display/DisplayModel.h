#pragma once
// The one display list behind Display.h: X's outputs (when DISPLAY is
// reachable) and the simulated world's displays merged into one immutable
// model, refreshed at most every 100 ms (at once after a control call).
// Also read by the capture area, which asks which back end a display has.
//
// Threads: any; current() takes the list's mutex briefly.

#include "platform/display/Display.h"
#include "platform/display/DisplaySim.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::display::model {

// A rectangle in pixels.
struct PixelArea {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    friend bool operator==(const PixelArea&, const PixelArea&) = default;
};

// How a virtual display is shown while the list comes from X.
enum class Backing {
    Simulated,  // its own simulated picture (also every display without X)
    XMirror,    // an X output mirrors it: it shows the X screen, fitted into its mode
    XMonitor,   // standalone, over a monitor that grew the X screen for it
};

struct Record {
    sim::SimDisplay display;  // X outputs are described in the same terms
    bool fromX = false;       // an X output (else a simulated display)
    bool main = false;
    // The display's picture is part of the X screen (X outputs, and virtual
    // displays backed by X): xArea in root pixels, fitted by the fit rule
    // into content, a rectangle of the display's own pixels (its current
    // mode); the rest of the display is black.
    bool xPicture = false;
    PixelArea xArea;
    PixelArea content;
    Backing backing = Backing::Simulated;
    // A standalone virtual display under X that stays simulated: why.
    std::string simulatedWhy;
};

struct Model {
    std::vector<Record> displays;  // online list order
    DisplayId main = 0;
    bool failList = false;
    bool screenRecording = true;
    bool usingX = false;
    bool failConnection = false;
    sim::SimPointer pointer;        // the world's pointer (X's is read live)
    sim::SimCursor cursor;          // the world's cursor (X's is read live)
    int64_t nextTimedChangeMs = 0;  // epoch ms when a virtual display comes or goes; 0 none
    std::vector<int32_t> owners;    // processes owning the listed virtual displays
};

// The current model (never null).
std::shared_ptr<const Model> current();
// The record of a display in model, or null.
const Record* find(const Model& model, DisplayId display);
// Makes the next current() re-read the world file and X.
void invalidate();
// The model of the world file as it is now (read at once, not when the
// follower notices) and of X as it is now.
std::shared_ptr<const Model> currentFresh();
// Milliseconds since the Unix epoch (the world's timestamps).
int64_t epochMs();
// Whether the process exists (an owner of a virtual display).
bool processAlive(int32_t pid);

// The monitor that backs virtual display id on an extended X screen.
std::string monitorName(DisplayId id);

// Where a global point (points) lands on the X screen (root pixels): on a
// display whose picture is part of the X screen, through that display's fit
// (a virtual display first, where it overlaps an X output it mirrors); else
// as global coordinates, which X's outputs share. False when the point lies
// on a simulated display that X does not show (a simulated extended
// display), or the list does not come from X.
bool globalToXRoot(const Model& model, double x, double y, int32_t* rootX, int32_t* rootY);
// The inverse for the pointer: a root position as a global point, on the
// virtual display an X output mirrors when it lies on that output.
void xRootToGlobal(const Model& model, int32_t rootX, int32_t rootY, double* x, double* y);

}  // namespace platform::display::model
