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

// The display side's acknowledged state, combined with the engine's verdict
// on the request it answers. Defaults: every number 0, every text empty,
// settled.
struct DisplayStatus {
    uint64_t revision = 0;  // sequence of the request this status answers
    bool settled = true;    // the verdict is final (false only while applying)
    int32_t outcome = 0;    // 0 idle, 1 stored, 2 applying, 3 converged, 4 blocked, 5 failed, 6 superseded
    uint64_t epoch = 0;     // back-end start count of the helper that produced it
    std::string outcomeReason;
    bool enabled = false;
    int32_t width = 0;  // points, as acknowledged
    int32_t height = 0;
    bool hidpi = false;
    bool mirror = false;
    int32_t scale = 0;               // per cent: 200 with hidpi, else 100
    uint32_t virtualId = 0;          // display id of the virtual display; 0 none
    uint32_t targetId = 0;           // the physical display the helper chose as target
    uint64_t generation = 0;         // the helper's topology generation
    uint64_t topologySignature = 0;  // order-independent signature of the topology
    int32_t physicalCount = 0;       // physical displays the helper observed
    int32_t activeCount = 0;         // active displays the helper observed
    double virtualHz = 0;
    double targetHz = 0;
    int32_t targetModeWidth = 0;  // current mode of the target display
    int32_t targetModeHeight = 0;
    bool geometryCompatible = false;
    std::string targetIdentity;
    std::string targetReason;
    std::string held;      // why the helper holds the topology; empty none
    bool standin = false;  // enabled while no display is active

    // Every field equal; the rates differ only when one is strictly less or
    // greater than the other, so a rate that is not a number never makes two
    // statuses differ.
    bool operator==(const DisplayStatus& o) const {
        const auto rateDiffers = [](double a, double b) { return a < b || a > b; };
        return revision == o.revision && settled == o.settled && outcome == o.outcome && epoch == o.epoch &&
               outcomeReason == o.outcomeReason && enabled == o.enabled && width == o.width &&
               height == o.height && hidpi == o.hidpi && mirror == o.mirror && scale == o.scale &&
               virtualId == o.virtualId && targetId == o.targetId && generation == o.generation &&
               topologySignature == o.topologySignature && physicalCount == o.physicalCount &&
               activeCount == o.activeCount && !rateDiffers(virtualHz, o.virtualHz) &&
               !rateDiffers(targetHz, o.targetHz) && targetModeWidth == o.targetModeWidth &&
               targetModeHeight == o.targetModeHeight && geometryCompatible == o.geometryCompatible &&
               targetIdentity == o.targetIdentity && targetReason == o.targetReason && held == o.held &&
               standin == o.standin;
    }
};

}  // namespace Tavro
