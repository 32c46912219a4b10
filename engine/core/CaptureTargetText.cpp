/*
 * Turns a capture target into ASCII text and compares two targets; in both, the primary flag
 * outranks name and id.
 */
#include "engine/core/CaptureTargetText.h"

namespace Tavro {

std::string describe(const CaptureTarget& target) {
    if (target.primary) return "primary";
    if (!target.name.empty()) {
        std::string text;
        text.reserve(target.name.size());
        // Where wchar_t is signed, a negative unit also becomes "?"; "é" (233) gives one "?".
        for (const wchar_t c : target.name)
            text += (c >= 0 && c < 0x80) ? char(c) : '?';
        return text;
    }
    return "display " + std::to_string(target.displayId);
}

bool sameCaptureTarget(const CaptureTarget& a, const CaptureTarget& b) {
    if (a.primary != b.primary) return false;
    if (a.primary) return true;
    return a.displayId == b.displayId && a.name == b.name;
}

}  // namespace Tavro
