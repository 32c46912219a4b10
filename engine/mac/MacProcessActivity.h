#pragma once
// The engine's keep-awake process activity: while a client is shown the
// screen the engine holds one user-initiated, latency-critical activity so
// that the system neither idles the display nor throttles the engine.
//
// Threads: the engine's main thread only (GWatching takes no lock).

#include <cstdint>
#include <string>

namespace Tavro {

// Activity options: user-initiated and latency-critical.
constexpr uint64_t KActivityStreaming = 0xFF00FFFFFFull;
// The reason the engine gives for its activity.
constexpr const char* KActivityStreamingReason = "sending the screen to a connected client";

// The process-wide token of the held keep-awake activity; 0 when none.
extern uint64_t GWatching;

class MacProcessActivity {
public:
    // Begins an activity; returns its token, never 0.
    static uint64_t begin(uint64_t options, const std::string& reason);
    // Ends the activity of token; 0 does nothing.
    static void end(uint64_t token);
};

}  // namespace Tavro
