#pragma once
// Control of the simulated audio world, for tests (in-process) and other
// programs (through the same file).
//
// <sim dir>/audio.json, read and written under flock. Schema (every field
// optional):
//   {
//     "devices": [ {
//        "id": 40,                       // object id (not 0 or 1)
//        "uid": "BuiltInSpeakerDevice", "name": "MacBook Pro Speakers",
//        "transport": "builtin",         // builtin, usb, hdmi, bluetooth,
//                                        // bluetoothLE, aggregate,
//                                        // autoAggregate, virtual
//        "dataSource": "",               // "", "speaker" or "headphones"
//        "terminals": ["speaker"],       // one output stream per entry:
//                                        // "speaker" or "headphones"
//        "runningSomewhere": false,
//        "inputChannels": 0,             // >0: an input device with one
//                                        // input buffer of that many channels
//        "inputWav": "/path/mic.wav",    // what the input hears (looped;
//                                        // none: silence); any format, the
//                                        // first channel is recorded
//        "inputAlsa": "",                // an ALSA capture PCM recorded
//                                        // instead, when it exists
//        "configurationStatus": 0,       // status of the stream configuration
//        "maker": "Apple Inc.",          // manufacturer (absent: "")
//        "model": "...",                 // model UID (absent: "")
//        "rate": 48000,                  // nominal sample rate (absent: 48000)
//        "rates": [44100, [8000, 96000]], // available rates: one rate, or a
//                                        // [min, max] range (absent: [rate])
//        "alive": true, "running": false, "hidden": false,
//        "unreadable": ["rates"] } ],    // properties whose reads fail: maker,
//                                        // model, rate, rates, alive, running,
//                                        // hidden
//     "defaultOutput": 40,               // 0: no default output device
//     "defaultSystemOutput": 40,         // alerts (absent: the default output)
//     "defaultInput": 41,                // 0: no default input device;
//                                        // read afresh on every query, so
//                                        // another process's edit (a person
//                                        // picking another input) counts at once
//     "plugInDevices": [ {               // written by the plug-in host
//        "uid": "...", "name": "...", "transport": "virtual",
//        "maker", "model", "rate", "rates", "alive", "running", "hidden":
//                                        // as the plug-in answers them
//        "hosts": [pid] } ],             // listed as one-channel input
//                                        // devices, ids from 4096 in this
//                                        // order, while a host runs
//     "defaultInputFail": {              // non-zero: that call's status
//        "read": 0,                      // reading the default input
//        "set": 0 },                     // setting it (a refused selection)
//     "audioQueue": {                    // input audio queues (AudioQueue.h)
//        "fail": { "newInput": 0, "device": 0, "listener": 0, "enqueue": 0,
//                  "start": 0 },         // non-zero: that call's status
//        "stopAfterMs": 0 },             // >0: a started queue stops running
//                                        // by itself after that (scaled) time
//     "systemAudio": {                   // what system-audio capture hears
//        "wav": "/path/file.wav",        // any rate, width, byte order
//                                        // (RIFX: big-endian), channels
//        "loop": false,
//        "chunkFrames": 480,             // frames per sample buffer
//        "nonInterleaved": false,        // one buffer per channel
//        "timestampOffsetNs": 0,         // added to each presentation time
//        "invalidTimestamps": false,
//        "listBytes": 0,                 // >0: the buffer list's size is
//                                        // reported as this
//        "sizeStatus": 0,                // status of the list-size query
//        "listStatus": 0,                // status of the list query
//        "shortBuffers": false,          // buffers hold half their frames
//        "nullData": false,              // buffers without data
//        "alsa": "" },                   // an ALSA capture PCM recorded
//                                        // instead of the WAV, when it exists
//     "fail": {
//        "content": {"code": -3801, "message": "..."},  // shareable content
//        "noDisplays": false,            // content without displays
//        "create": false,                // no stream can be made
//        "addOutput": {"code": 1, "message": "..."},
//        "start": {"code": -3805, "message": "..."},
//        "stopAfterMs": 0, "stopCode": 0, "stopMessage": "" }  // a started
//                                        // stream stops itself (scaled time)
//   }
// No file: one device, id 40, the built-in speakers, as default output.
//
// Threads: any.

#include "platform/world/Json.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platform::audio::sim {

constexpr const char* KFileName = "audio.json";

// Edits the world file under its lock; this process sees the change at once.
bool update(const std::function<void(world::Json&)>& change);
// Replaces the whole file.
bool write(const world::Json& value);
// The world as this process reads it (cached; refreshed on every change).
world::Json current();
// A person picks device as default input, as the system settings would
// (no checks: any id, also one that is gone).
bool setDefaultInput(uint32_t device);

}  // namespace platform::audio::sim
