#pragma once
// The virtual display's two records shared by the engine, the virtual display
// helper and the tray: the requested display (DisplayIntent) and the display
// side's acknowledged state (DisplayStatus). Plain values; any thread.

#include <cstdint>
#include <string>

namespace Tavro {

// A requested display. The unset intent is 905 x 676, HiDPI, mirrored, 200 %.
struct DisplayIntent {
    uint64_t sequence = 0;  // the requester's number; 0 = none
    uint64_t epoch = 0;     // every intent the engine builds has 0
    std::string origin;     // who asked ("process-start", "orientation", ...)
    bool enabled = false;
    int32_t width = 905;   // points
    int32_t height = 676;  // points
    bool hidpi = true;
    bool mirror = true;
    int32_t scale = 200;  // per cent
    bool operator==(const DisplayIntent&) const = default;
};

// The display side's acknowledged state. Defaults are those of a display
// side that has reported nothing yet.
struct DisplayStatus {
    uint64_t requestID = 0;  // sequence of the intent the report answers
    bool settled = true;
    int32_t outcome = 0;  // 0 idle, 1 stored, 2 applying, 3 converged, 4 blocked, 5 failed, 6 superseded
    uint64_t ownershipEpoch = 0;
    std::string outcomeReason;
    bool enabled = false;
    int32_t w = 0, h = 0;  // the display's size
    bool hidpi = false;
    bool mirror = false;
    int32_t scale = 0;       // per cent
    uint32_t virtualId = 0;  // display id of the virtual display
    uint32_t targetId = 0;   // display id it targets
    uint64_t generation = 0;
    uint64_t signature = 0;  // topology signature
    int32_t physical = 0;    // count of physical displays
    int32_t active = 0;      // count of active displays
    double virtualHz = 0;
    double targetHz = 0;
    int32_t targetModeW = 0, targetModeH = 0;
    bool geometryCompatible = false;
    std::string targetIdentity;
    std::string targetReason;
    std::string held;      // what holds the mirror back
    bool standin = false;  // enabled while the helper reports no active display
    bool operator==(const DisplayStatus&) const = default;
};

}  // namespace Tavro
