#pragma once
// The input-related system settings the engine's input back end reads: the
// accessibility trust, the key-repeat timing, application preferences (the
// symbolic hot keys) and the system log.
//
// Simulated in the world file "system.json":
//   "accessibilityTrusted": false denies the trust (granted otherwise);
//   "keyRepeatDelay", "keyRepeatInterval": seconds (used when no X server
//     is replayed on; under X the Xkb repeat rate decides, which Xvfb takes
//     from -ardelay and -arinterval);
//   "preferences": { application id: { key: value } }, with JSON objects,
//     arrays, strings, booleans and numbers standing for the property list's
//     dictionaries, arrays, strings, booleans and numbers.
// The system log writes each line to standard error and appends it to the
// world's "system.log".
//
// Threads: any.

#include "platform/world/Json.h"

#include <string>
#include <string_view>

namespace platform::input {

bool accessibilityTrusted();
// Seconds; a value that is not there reads as 0.
double keyRepeatDelay();
double keyRepeatInterval();
// The preference value; null when missing.
world::Json preferenceValue(std::string_view application, std::string_view key);
void systemLog(std::string_view line);

constexpr const char* KSettingsFile = "system.json";
constexpr const char* KSystemLogFile = "system.log";

}  // namespace platform::input
