#pragma once
// The audio hardware services as the engine's echo reference, its local
// microphone, the default-input helper and the tray's diagnostic report call
// them: the default output, system output and input devices, the device
// list, device and stream properties (transport type, data source, terminal
// type, input stream configuration, UID, name, running somewhere, maker,
// model, sample rates, alive, running, hidden), and property listeners
// delivered on a dispatch queue.
//
// On Linux there are no output devices to ask: they come from the simulated
// world's audio.json (AudioSim.h drives it). Listeners fire on their queue
// when a property they watch changes in the world (seen within 100 ms).
//
// Threads: any. Calls read the world under its lock and never call back
// while holding it.

#include "platform/dispatch/Dispatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

// A four-character code as the audio services spell their constants.
constexpr uint32_t fourCC(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

using ObjectId = uint32_t;
constexpr ObjectId KUnknownObject = 0;
constexpr ObjectId KSystemObject = 1;

// Results.
constexpr int32_t KNoError = 0;
constexpr int32_t KBadObject = int32_t(fourCC("!obj"));
constexpr int32_t KUnknownProperty = int32_t(fourCC("who?"));
constexpr int32_t KIllegalOperation = int32_t(fourCC("nope"));

// Transport types.
constexpr uint32_t KTransportBuiltIn = fourCC("bltn");
constexpr uint32_t KTransportUsb = fourCC("usb ");
constexpr uint32_t KTransportHdmi = fourCC("hdmi");
constexpr uint32_t KTransportBluetooth = fourCC("blue");
constexpr uint32_t KTransportBluetoothLE = fourCC("blea");
constexpr uint32_t KTransportAggregate = fourCC("grup");
constexpr uint32_t KTransportAutoAggregate = fourCC("fgrp");
constexpr uint32_t KTransportVirtual = fourCC("virt");
// Output data sources and terminal types.
constexpr uint32_t KDataSourceInternalSpeaker = fourCC("ispk");
constexpr uint32_t KDataSourceHeadphones = fourCC("hdpn");
constexpr uint32_t KTerminalSpeaker = 0x301;
constexpr uint32_t KTerminalHeadphones = 0x302;

// Properties a listener may watch.
enum class Property { DefaultOutputDevice, Devices, TransportType, DataSource };
enum class Scope { Global, Output, Input };

struct Address {
    Property selector;
    Scope scope = Scope::Global;
    friend bool operator==(const Address&, const Address&) = default;
};

// The default output device; *device = 0 on failure.
int32_t defaultOutputDevice(ObjectId* device);
// The default input device; *device = 0 when there is none or the read
// fails. Read afresh from the world on every call, so another process's
// change (a person picking another input) is seen at once.
int32_t defaultInputDevice(ObjectId* device);
// Makes device the default input: KBadObject for an unknown device,
// KIllegalOperation for one without input streams.
int32_t setDefaultInputDevice(ObjectId device);
// Every audio device.
int32_t devices(std::vector<ObjectId>* out);
int32_t transportType(ObjectId device, uint32_t* out);
// Whether the device has a data source in scope; its current one.
bool hasDataSource(ObjectId device, Scope scope);
int32_t dataSource(ObjectId device, Scope scope, uint32_t* out);
// The device's streams in scope (ids of their own).
int32_t streams(ObjectId device, Scope scope, std::vector<ObjectId>* out);
int32_t streamTerminalType(ObjectId stream, uint32_t* out);
// The device's stream configuration in scope: the channel count of each of
// its buffers (none when the device has no streams in that scope).
int32_t streamConfiguration(ObjectId device, Scope scope, std::vector<uint32_t>* bufferChannels);
int32_t deviceUid(ObjectId device, std::string* out);
int32_t deviceName(ObjectId device, std::string* out);
// Non-zero while any process plays through the device.
int32_t isRunningSomewhere(ObjectId device, uint32_t* out);

// What a device tells about itself beyond its streams (the microphone
// diagnostic report lists them): maker and model UID, the nominal sample
// rate and the available ones (each a range, equal ends for one rate),
// whether it is alive, running and hidden. Each answers KUnknownProperty
// when the world marks that property unreadable for the device.
struct RateRange {
    double minimum = 0;
    double maximum = 0;
};
int32_t deviceManufacturer(ObjectId device, std::string* out);
int32_t deviceModelUid(ObjectId device, std::string* out);
int32_t nominalSampleRate(ObjectId device, double* out);
int32_t availableNominalSampleRates(ObjectId device, std::vector<RateRange>* out);
int32_t isAlive(ObjectId device, uint32_t* out);
int32_t isRunning(ObjectId device, uint32_t* out);
int32_t isHidden(ObjectId device, uint32_t* out);
// The device that plays alerts and sound effects; *device = 0 when none.
int32_t defaultSystemOutputDevice(ObjectId* device);

// A listener block: runs on its queue after the watched property changed.
using ListenerBlock = std::shared_ptr<std::function<void()>>;
// Registers block for (object, address) on queue; the same triple twice is
// kept once. KBadObject for an unknown object.
int32_t addPropertyListener(ObjectId object, Address address, const dispatch::Queue& queue,
                            ListenerBlock block);
// Removes it; KIllegalOperation when it was not registered.
int32_t removePropertyListener(ObjectId object, Address address, const dispatch::Queue& queue,
                               const ListenerBlock& block);

}  // namespace platform::audio
