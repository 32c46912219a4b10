#pragma once
// Input devices as the default-input helper and the engine's local
// microphone look at them: devices found by UID, whether a device can
// record, its UID, a substitute input, the default input itself, and the
// default-input journal the helper leaves while it holds the default input.
//
// Threads: any; every call asks the audio hardware services afresh.

#include "audio-device/default-input/MacDictationInput.h"
#include "platform/world/Json.h"

#include <cstdint>
#include <string>

namespace Tavro {

// The virtual microphone's device UID.
constexpr const char* KVirtualMicUid = "com.halvenworks.tavro.remote-mic";

// The device whose UID equals uid exactly, in device-list order; 0 when none
// matches, the list cannot be read, or uid is empty (an empty UID names no
// device, also not one whose UID cannot be read).
uint32_t findUID(const std::string& uid);
// The device's input stream configuration has a buffer with a channel; false
// on any error.
bool hasInput(uint32_t device);
// The device's UID (at most 511 bytes); empty for 0 or on error.
std::string uid(uint32_t device);
// An input-capable device other than excluded: of all of them ordered by UID
// (byte-wise), the first built-in one, else the first; 0 when there is none.
uint32_t fallbackInput(uint32_t excluded);
// The current default input device; 0 when there is none or the read fails.
uint32_t currentDefaultInput();
// Makes device the default input; false when the system refuses.
bool setDefault(uint32_t device);

// <home>/Library/Application Support/Orvane Mirror/remote-mic-default.json,
// home being the user's home folder as Qt finds it ($HOME when set).
std::string journalPath();
// The journal's top-level object; an empty object when the file cannot be
// read or does not hold a JSON object.
platform::world::Json journalObject();
// A Dictation selection as the journal stores it ("valid",
// "identifierPresent", "identifier", "namePresent", "name"; missing or
// mistyped values false or empty); a value that is not an object gives an
// invalid selection.
MacDictationInput::Selection dictationSelection(const platform::world::Json& value);

}  // namespace Tavro
