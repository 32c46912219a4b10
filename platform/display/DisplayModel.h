#pragma once
// The one display list behind Display.h: X's outputs (when DISPLAY is
// reachable) and the simulated world's displays merged into one immutable
// model, refreshed at most every 100 ms (at once after a control call).
// Also read by the capture area, which asks which back end a display has.
//
// Threads: any; current() takes the list's mutex briefly.

#include "platform/display/Display.h"
#include "platform/display/DisplaySim.h"

#include <memory>
#include <vector>

namespace platform::display::model {

struct Record {
    sim::SimDisplay display;  // X outputs are described in the same terms
    bool fromX = false;       // an X output (else a simulated display)
    bool main = false;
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
// Milliseconds since the Unix epoch (the world's timestamps).
int64_t epochMs();
// Whether the process exists (an owner of a virtual display).
bool processAlive(int32_t pid);

}  // namespace platform::display::model
