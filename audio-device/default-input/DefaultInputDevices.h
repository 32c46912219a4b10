#pragma once
// Input devices as the default-input helper and the engine's local
// microphone look at them: devices found by UID, whether a device can
// record, its UID, a substitute input, and the default-input journal the
// helper leaves while it holds the default input.
//
// Threads: any; every call asks the audio hardware services afresh.

#include "platform/world/Json.h"

#include <cstdint>
#include <string>

namespace Tavro {

// The virtual microphone's device UID.
constexpr const char* KVirtualMicUid = "com.halvenworks.tavro.remote-mic";

// The device whose UID equals uid exactly, in device-list order; 0 when none
// matches or the list cannot be read.
uint32_t findUID(const std::string& uid);
// The device's input stream configuration has a buffer with a channel; false
// on any error.
bool hasInput(uint32_t device);
// The device's UID (at most 511 bytes); empty for 0 or on error.
std::string uid(uint32_t device);
// An input-capable device other than excluded: of all of them ordered by UID
// (byte-wise), the first built-in one, else the first; 0 when there is none.
uint32_t fallbackInput(uint32_t excluded);

// $HOME/Library/Application Support/Orvane Mirror/remote-mic-default.json
std::string journalPath();
// The journal's top-level object; an empty object when the file cannot be
// read or does not hold a JSON object.
platform::world::Json journalObject();

}  // namespace Tavro
