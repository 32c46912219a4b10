#pragma once
// The display snapshot module: the online displays as plain value records,
// read afresh at every call (nothing is cached, so every caller sees the live
// topology). The capture service, the engine's capture back end and the
// virtual display helper compile this one unit.
//
// Threads: any; the functions keep no shared state.

#include <cstdint>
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

// Every online display, in list order; each record carries label (null
// reads as empty). Sizes come from the private mode description, else the
// public current mode, else the pixel counts and bounds (modeFallback).
std::vector<Display> enumerate(const char* label);

// enumerate(label) stamped with the label and the current time; subject 0.
Snapshot snapshot(const char* label);

}  // namespace VyScreen
