#pragma once
// Display intents as the engine core handles them: the landscape presets,
// turning an intent to the client's orientation, the names of the display
// outcomes and the display trace line. The Server's own steps (applying an
// intent, the display demand with its release grace, the display barriers)
// are Server members implemented in DisplayIntents.cpp.
//
// Threads: the free functions are pure or thread-safe (displayTrace writes
// through the process's trace log); the Server members run on its thread.

#include "shared/DisplayTypes.h"

#include <cstdint>
#include <string>

namespace Tavro {

namespace Presets {
struct Mode {
    int32_t width;   // points
    int32_t height;  // points
    bool hidpi;
};
// The landscape modes, largest first; the portrait modes are the first two
// turned (every HiDPI preset turns to 947 x 1267).
inline constexpr Mode kLandscape[4] = {
    {1584, 1184, false},
    {1267, 947, true},
    {1056, 789, true},
    {905, 676, true},
};
}  // namespace Presets

// How long (ms) a display the clients wanted is kept after they are gone.
constexpr int64_t KDisplayReleaseGraceMs = 3000;

// Turns an enabled intent to portrait or landscape in place: a preset maps
// to the matching preset of the wanted orientation, any other size has its
// width and height exchanged. A preset result gets its preset scale (200 for
// HiDPI, 100 for 1584 x 1184); otherwise the scale is kept.
void orientDisplayIntent(DisplayIntent& intent, bool portrait);

// DisplayStatus::outcome values the engine core acts on.
constexpr int32_t KOutcomeApplying = 2;
constexpr int32_t KOutcomeConverged = 3;
constexpr int32_t KOutcomeBlocked = 4;
constexpr int32_t KOutcomeFailed = 5;

// "stored", "applying", "converged", "blocked", "failed", "superseded";
// "idle" for 0 and any other value.
const char* displayOutcomeName(int32_t outcome);

// "DISPLAY_TRACE:" T "|" S "|server|" event "|origin=" O "," detail, with T
// the wall clock in ms since the Unix epoch, S the intent's sequence and O
// its origin ("unknown" when empty).
std::string displayTraceLine(uint64_t wallMs, const DisplayIntent& intent, const std::string& event,
                             const std::string& detail);
// Builds the line at the current wall-clock time and writes it to the
// display trace log (standard output and the log file).
void displayTrace(const DisplayIntent& intent, const std::string& event, const std::string& detail);

// Registers, once per process, the trace log's drain with the engine's exit
// flushers, so that an exit that skips exit handlers still writes every
// queued trace line (waiting at most the trace log's exit wait).
void registerDisplayTraceExitFlush();

}  // namespace Tavro
