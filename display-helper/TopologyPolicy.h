#pragma once
// The display topology policy: from one snapshot, whether the virtual
// display mirrors a chosen physical display (the target), becomes the main
// display because no physical display is usable, or extends the desktop
// beside the physical displays; with the reason, and why a wanted mirror is
// held back.
//
// Threads: the helper's main queue (topologyPlan reads the helper's state);
// plan() is pure.

#include "shared/Screen.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VyLid {

// Lid codes: 2 closed; 3 unknown (the initial belief).
struct Evidence {
    uint32_t value = 3;     // the lid state the helper believes
    uint32_t source = 0;    // 0 none, 1 root property, 2 root event
    uint32_t property = 3;  // last "AppleClamshellState" reading
    uint32_t event = 3;     // last clamshell message
    uint64_t sequence = 0;  // readings and resets so far
    bool eventSeen = false;
    bool causesSleep = false;
    bool conflict = false;
};

}  // namespace VyLid

namespace VyDisplayPolicy {

constexpr uint32_t KLidClosed = 2;

struct Screen {
    uint32_t id = 0;
    std::string identity;
    bool isVirtual = false;  // vendor 505
    bool builtin = false;
    bool online = false;
    bool active = false;
    bool main = false;
    bool inMirrorSet = false;
    uint32_t mirrorsDisplay = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    double refreshHz = 0;
};

struct Request {
    bool mirror = false;
    VyLid::Evidence lid;
    bool machineHasBuiltIn = false;
    uint32_t virtualId = 0;
    std::string stickyIdentity;
    bool publicationRepairArmed = false;
    std::vector<Screen> screens;
};

// Plan kinds.
constexpr uint32_t KPreservePhysical = 0;
constexpr uint32_t KManagedMirror = 1;
constexpr uint32_t KVirtualPrimary = 2;

struct Plan {
    uint32_t kind = KPreservePhysical;
    uint32_t target = 0;
    std::string targetIdentity;
    std::string reason;
    std::string held;
    uint32_t physicalCount = 0;
    uint32_t rawActive = 0;
    uint32_t eligible = 0;
};

// The decision for one request.
Plan plan(const Request& request);

// The screen of one snapshot display.
Screen screenOf(const VyScreen::Display& display);

// "managed-mirror", "virtual-primary" or "preserve-physical".
const char* kindName(uint32_t kind);

}  // namespace VyDisplayPolicy

namespace Tavro {

// The plan for snapshot with the helper's desired mirror flag, lid
// evidence, virtual display, sticky target and publication repair; notes
// for the life of the process that the Mac has a built-in display.
VyDisplayPolicy::Plan topologyPlan(const VyScreen::Snapshot& snapshot);

}  // namespace Tavro
