#pragma once
// The "DEBUG_EVENT:" line: one display snapshot as one line of text, written
// by the capture service and the virtual display helper on their standard
// output (which the engine inherits and the tray files in its debug store),
// and read back by the debug store and the tests.
//
// Line: "DEBUG_EVENT:" label "|" ms "|" count "|" subject, then "|" and 21
// comma-separated values per display: id, serial, pixelW, pixelH, width,
// height, scale, builtin, main, active, hidpi, inMirrorSet, mirrorsDisplay,
// label, vendor, model, online, refreshHz, x, y, uuid. Bools are 0 or 1;
// doubles in the shortest general form with at most six significant digits.
//
// Threads: any.

#include "shared/Screen.h"

#include <string>
#include <string_view>

namespace VyScreen {

// The line without its line feed.
std::string formatDebugSnapshot(const Snapshot& snapshot);

// Writes the line and a line feed to standard output in one call, then
// flushes.
void emitDebugSnapshot(const Snapshot& snapshot);

// Reads a line back by the readers' rules: the text after "DEBUG_EVENT:"
// split at "|" with empty pieces dropped (at least label, ms, count and
// subject); the first count pieces after them are records, each split at
// "," with empty values dropped, skipped with fewer than 14 values; values
// 15 to 21 optional;
// unsigned values above 32 bits read as 0; booleans true only for "1".
// False when the line is not one (nothing is read then).
bool readDebugSnapshot(std::string_view line, Snapshot* out);

}  // namespace VyScreen
