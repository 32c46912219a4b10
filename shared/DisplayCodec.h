#pragma once
// The display lines of the tray line protocol: "DISPLAY " carries a requested
// display from the tray to the engine, "DISPLAY_STATE " the engine's display
// status back to the tray. Both ends use these four functions, so each line
// is written and read by the same code.
//
// Text fields (the origin and the outcome reason) travel as URL-safe base64
// of their UTF-8 without "=" fill, or "-" when empty. Decoders return false
// only when the line is not theirs or has too few fields (and, for DISPLAY,
// when the size is not positive); malformed numbers read as 0.
//
// Threads: pure functions, any thread.

#include "shared/DisplayTypes.h"

#include <QString>

#include <cstdint>

namespace Tavro {

// A decoded DISPLAY_STATE line: the status fields followed by the two that
// exist only on the line.
struct DisplayStateWire : DisplayStatus {
    int32_t support = -1;     // display-driver support level; -1 not reported
    bool mirrorHeld = false;  // the mirror is held back
};

// "DISPLAY enabled width height hidpi mirror scale sequence origin".
QString encodeDisplayIntent(const DisplayIntent& intent);
// Fills intent from a DISPLAY line (five values at least). On a line that is
// not a DISPLAY line or has too few values, intent is left untouched.
bool decodeDisplayIntent(const QString& line, DisplayIntent& intent);

// The 24-field DISPLAY_STATE line for status, with support in field 7 (the
// engine writes 0). desired decides the mirror-held flag.
QString encodeDisplayState(const DisplayIntent& desired, const DisplayStatus& status, int support);
// Fills wire from a DISPLAY_STATE line of five values or more; fields the
// line does not carry keep their defaults, and a line without the outcome
// field gets an outcome derived from settled and mirror-held.
bool decodeDisplayState(const QString& line, DisplayStateWire& wire);

}  // namespace Tavro
