#pragma once
// The display snapshot module: the online displays as plain value records,
// read afresh at every call (nothing is cached, so every caller sees the live
// topology). The capture service, the engine's capture back end and the
// virtual display helper compile this one unit.
//
// Threads: any; the functions keep no shared state but one atomic count of
// enumerate calls.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace VyScreen {

// One display as seen at one moment.
struct Display {
    uint32_t id = 0;  // display id from the online display list
    uint32_t serial = 0;
    uint32_t vendor = 0;
    uint32_t model = 0;
    int32_t pixelW = 0;  // current mode in backing pixels
    int32_t pixelH = 0;
    int32_t width = 0;  // current mode in points
    int32_t height = 0;
    int32_t x = 0;  // origin in the global display space (points, truncated)
    int32_t y = 0;
    double scale = 1.0;    // backing pixels per point
    double refreshHz = 0;  // 0 when unknown
    std::string uuid;      // empty when the system gives none
    bool builtin = false;
    bool main = false;  // the main display when the enumeration began
    bool online = false;
    bool active = false;
    bool hidpi = false;  // scale > 1.5
    bool inMirrorSet = false;
    uint32_t mirrorsDisplay = 0;  // display this one mirrors; 0 = none
    bool modeFallback = false;    // neither mode query answered: sizes from the pixel counts and bounds
    std::string label;            // the label passed to enumerate
};

// The topology at one moment.
struct Snapshot {
    std::vector<Display> displays;  // the online display list's order
    int64_t ms = 0;                 // milliseconds since the Unix epoch
    std::string label;
    uint32_t subject = 0;  // the display the snapshot is about; 0 = none (set by the caller)
};

// One mode of one display's private mode table.
struct ModeRecord {
    uint32_t display = 0;
    int32_t mode = -1;   // number in the display's private table; -1 = none
    uint32_t width = 0;  // points
    uint32_t height = 0;
    float density = 0;  // backing pixels per point
    double hz = 0;
    bool valid = false;
};

// Every online display, in list order; each record carries label (null
// reads as empty). Sizes come from the private mode description, else the
// public current mode, else the pixel counts and bounds (modeFallback).
std::vector<Display> enumerate(const char* label);

// How many times enumerate has run in this process (snapshots included): a
// regression figure for the number of topology reads per reconcile pass.
uint64_t enumerateCalls();

// enumerate(label) stamped with the label and the current time; subject 0.
Snapshot snapshot(const char* label);

// The text by which a display is matched across snapshots, journals and
// acknowledgements: "uuid:" + UUID, else "builtin:" or "physical:" +
// vendor:model:serial in decimal.
std::string identityKey(const Display& display);

// The first display in displays whose identityKey is key; null for an empty
// key or none.
const Display* findByIdentity(const std::vector<Display>& displays, const std::string& key);

// Order-independent 64-bit FNV-1a hash over each display's id, online,
// active, main, inMirrorSet, mirrorsDisplay, width, height, x, y, refreshHz
// and identity text (displays sorted by id). Scale, pixel sizes and labels
// do not change it. An empty list gives the FNV offset basis.
uint64_t topologySignature(const std::vector<Display>& displays);

// The best mode of width x height points on display: a mode of the wanted
// density class (density > 1.0 == hidpi) near hz (within 0.6 Hz; any rate
// when hz <= 0; the last such mode in table order), else the first of the
// wanted density, else the first of the other density near hz, else the
// first of the other density. Invalid record when the size is absent (with
// log set, one "[screen] no mode for ..." line on standard error).
ModeRecord findModeBySize(uint32_t display, uint32_t width, uint32_t height, bool hidpi, bool log, double hz);

// Switches display to the best mode of that size in one configuration
// completed for the session; reports the outcome on standard error.
void applyModeBySize(uint32_t display, uint32_t width, uint32_t height, bool hidpi);

// Applies mode, the mirror relation (mirrorOf 0 ends mirroring) and the
// origin (x, y) to mode.display in one configuration; false (any begun
// configuration cancelled) on an invalid mode or a failed call.
bool applyModeAtOrigin(const ModeRecord& mode, int32_t x, int32_t y, uint32_t mirrorOf);

// Display reconfiguration events (not the begin-of-change ones), as (display
// id, change flags). Replaces any earlier callback; registers with the
// system once. Clearing waits for a running callback to finish; after it no
// callback starts. A callback must not set or clear the callback.
using ReconfigurationCallback = std::function<void(uint32_t display, uint32_t flags)>;
void setReconfigurationCallback(ReconfigurationCallback callback);
void clearReconfigurationCallback();

}  // namespace VyScreen
