#pragma once
// The printable name of a capture target, and when two targets are the same
// display, as the capture switch and its log lines see them.
//
// Threads: any (pure functions).

#include "engine/base/CaptureTarget.h"

#include <string>

namespace Tavro {

// "primary" for the main display; otherwise the target's name with every
// character from 128 up written as "?"; an unnamed target "display <id>".
std::string describe(const CaptureTarget& target);

// Equal when both follow the main display, or neither does and they have the
// same display id and the same name.
bool sameCaptureTarget(const CaptureTarget& a, const CaptureTarget& b);

}  // namespace Tavro
