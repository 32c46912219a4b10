#pragma once
// Display snapshot lines ("DEBUG_EVENT:") as the display helper writes them,
// through its own writer, for the Debug window's tests and benchmark.
#include "shared/DebugEvent.h"

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace TrayTest {

// 2025-12-16 16:00:00.123 UTC.
constexpr qint64 KSnapshotMs = 1765900800123;

// An online, active 1440x900-point display at scale 2 found by "enumerate".
inline VyScreen::Display snapshotDisplay(uint32_t id, uint32_t vendor = 1552) {
    VyScreen::Display d;
    d.id = id;
    d.serial = 7000 + id;
    d.vendor = vendor;
    d.pixelW = 2880;
    d.pixelH = 1800;
    d.width = 1440;
    d.height = 900;
    d.scale = 2.0;
    d.refreshHz = 60;
    d.online = true;
    d.active = true;
    d.label = "enumerate";
    return d;
}

inline QString snapshotLine(const std::string& label, qint64 ms,
                            const std::vector<VyScreen::Display>& displays, uint32_t subject = 0) {
    VyScreen::Snapshot s;
    s.label = label;
    s.ms = ms;
    s.subject = subject;
    s.displays = displays;
    return QString::fromStdString(VyScreen::formatDebugSnapshot(s));
}

}  // namespace TrayTest
