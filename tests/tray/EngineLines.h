#pragma once
// Engine status lines the tray tests feed the model, made with the engine's
// own writers.

#include "engine/audio/RemoteMicEngine.h"
#include "engine/core/StatusLines.h"
#include "shared/DisplayCodec.h"

#include <QString>

#include <cstdint>
#include <string>

namespace TrayTest {

// The engine's audio report while the tablet's microphone streams to
// readers apps.
inline QString micInUseLine(int readers) {
    Tavro::RemoteMicEngine::Diagnostics d;
    d.active = true;
    d.sink.activeReaders = uint32_t(readers);
    d.sink.transport.state = 4;
    return Tavro::audioStateLine(true, std::string(), 0, d, false);
}

// The engine's display report with a support code: 0 supported, any other
// code names why the virtual display cannot be used (4: its driver is
// installed but not running).
inline QString displayLine(int support) {
    Tavro::DisplayIntent intent;
    Tavro::DisplayStatus status;
    status.enabled = true;
    return Tavro::encodeDisplayState(intent, status, support);
}

}  // namespace TrayTest
