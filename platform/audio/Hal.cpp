/*
 * Answers audio device queries from a cached world document and tells listeners when a watched
 * value in it changes. Queries start at currentWorld(), which copies the cached file content,
 * supplies a default output device when no list is given and appends the running plug-in devices;
 * withDevice and withReadable then pick out one entry. Listeners sit in a process-wide registry,
 * each with the text of the value it last saw. The first registration installs onWorldChanged,
 * which compares those texts and queues the blocks that are due. The world is read before the
 * registry lock is taken, so the two locks are never held together.
 */
#include "platform/audio/Hal.h"

#include "platform/audio/AudioSim.h"
#include "platform/audio/AudioWorld.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <signal.h>

namespace platform::audio {
namespace {

using world::Json;

// Has to stay above KSystemObject, or findDevice would reject it, and below KFirstPlugInDevice,
// where the plug-in numbers begin.
constexpr ObjectId KDefaultDeviceId = 40;

// Streams are numbered from their device: device x 100 + 1 + index.
constexpr ObjectId KStreamsPerDevice = 100;

// Describes an output-only machine: one terminal gives one output stream, and with no
// inputChannels and no defaultInput there is no microphone until the file or a plug-in brings one.
Json defaultWorld() {
    Json device = Json::object();
    device.set("id", int(KDefaultDeviceId));
    device.set("uid", "BuiltInSpeakerDevice");
    device.set("name", "MacBook Pro Speakers");
    device.set("transport", "builtin");
    device.set("dataSource", "speaker");
    device.set("terminals", Json::array({Json("speaker")}));
    device.set("maker", "Apple Inc.");
    device.set("model", "Codec Output");
    device.set("rate", 48000);
    device.set("rates", Json::array({Json(44100), Json(48000), Json(88200), Json(96000)}));
    Json world = Json::object();
    world.set("devices", Json::array({device}));
    world.set("defaultOutput", int(KDefaultDeviceId));
    return world;
}

// A world without a device list has the default one; the rest of it stays.
Json mergedWithDefault(const Json& world) {
    // The file's members are laid over the default, so a file holding just "defaultInput": 4096
    // keeps device 40 and defaultOutput 40 and gains that input.
    Json merged = defaultWorld();
    for (const auto& [key, value] : world.members())
        if (key != "devices") merged.set(key, value);
    return merged;
}

// Plug-in devices are numbered from here, in the order the world lists them.
constexpr ObjectId KFirstPlugInDevice = 4096;

// One running process among the listed ones is enough; an empty or missing list counts as not
// running.
bool anyHostAlive(const Json& hosts) {
    for (const Json& pid : hosts.items()) {
        const int64_t p = pid.toInt();
        // Signal 0 delivers nothing and only tests whether the process exists; EPERM means it
        // exists but belongs to another user. Zero and negative numbers are refused because kill()
        // takes them as process groups, and the upper bound keeps the cast to pid_t from turning a
        // large number into some other process.
        if (p > 0 && p <= INT32_MAX && (::kill(pid_t(p), 0) == 0 || errno == EPERM)) return true;
    }
    return false;
}

// The world's devices as the audio server lists them: the world's own (or
// the default one), then every plug-in device whose host still runs, as a
// one-channel input.
Json listedWorld(const Json& file) {
    // Presence decides, not length: an explicit empty "devices" list stays empty and does not
    // bring back the default device.
    Json world = file.contains("devices") ? file : mergedWithDefault(file);
    const Json& plugIns = file["plugInDevices"];
    if (plugIns.size() == 0) return world;
    Json devices = world["devices"];
    for (size_t i = 0; i < plugIns.size(); ++i) {
        const Json& p = plugIns[i];
        // A skipped entry still uses up its index, so ids do not shift when another host ends:
        // with two entries and the first one dead, the second is still 4097.
        if (!anyHostAlive(p["hosts"])) continue;
        Json device = Json::object();
        device.set("id", int64_t(KFirstPlugInDevice + i));
        device.set("uid", p["uid"]);
        device.set("name", p["name"]);
        device.set("transport", p["transport"]);
        // Copied only when present, so that the readers' own fallbacks apply to a missing key,
        // such as 48000 for the rate. "unreadable" is not among them, so withReadable never
        // refuses a plug-in device's property.
        for (const char* key : {"maker", "model", "rate", "rates", "alive", "running", "hidden"})
            if (p.contains(key)) device.set(key, p[key]);
        // This lets setDefaultInputDevice accept the device; without terminals or a data source it
        // has no output side.
        device.set("inputChannels", 1);
        devices.push(device);
    }
    world.set("devices", devices);
    return world;
}

// Built anew on each call, because a plug-in host can end without the file changing.
Json currentWorld() {
    return listedWorld(detail::world());
}

// The status injected for the default input's read or set
// ("defaultInputFail": {"read": code, "set": code}); 0 when none.
int32_t injectedDefaultInputFailure(const Json& world, const char* call) {
    return int32_t(world["defaultInputFail"][call].toInt());
}

// The result points into world, so the caller must keep that object alive and unmodified while
// using it. Ids 0 and 1 never match, even if an entry carries them, since they stand for no object
// and the system object.
const Json* findDevice(const Json& world, ObjectId id) {
    for (const Json& d : world["devices"].items())
        if (ObjectId(d["id"].toInt()) == id && id > KSystemObject) return &d;
    return nullptr;
}

uint32_t transportCode(const std::string& name) {
    struct Entry {
        const char* name;
        uint32_t code;
    };
    static const Entry KTable[] = {{"builtin", KTransportBuiltIn},
                                   {"usb", KTransportUsb},
                                   {"hdmi", KTransportHdmi},
                                   {"bluetooth", KTransportBluetooth},
                                   {"bluetoothLE", KTransportBluetoothLE},
                                   {"aggregate", KTransportAggregate},
                                   {"autoAggregate", KTransportAutoAggregate},
                                   {"virtual", KTransportVirtual}};
    for (const Entry& e : KTable)
        if (name == e.name) return e.code;
    // An unlisted name is not an error: transportType still answers KNoError, with 0 as the code.
    return 0;
}

// The watched value of (object, address) in world, as text to compare.
std::string signature(const Json& world, ObjectId object, Address address) {
    // The scope plays no part here, so listeners that differ only in scope fire on the same
    // changes.
    switch (address.selector) {
        case Property::DefaultOutputDevice:
            return std::to_string(world["defaultOutput"].toInt());
        case Property::Devices: {
            std::string ids;
            // The ids are joined in listed order, for example "40," and then "40,4096," once a
            // plug-in device appears, so a reordering counts as a change too.
            for (const Json& d : world["devices"].items())
                ids += std::to_string(d["id"].toInt()) + ",";
            return ids;
        }
        case Property::TransportType: {
            const Json* d = findDevice(world, object);
            // The "-" sets a device that has gone apart from one whose value is an empty string,
            // so its disappearance fires the listener.
            return d ? (*d)["transport"].toString() : "-";
        }
        case Property::DataSource: {
            const Json* d = findDevice(world, object);
            return d ? (*d)["dataSource"].toString() : "-";
        }
    }
    return {};
}

// block is compared by pointer, so removal needs the same shared block that was registered. last
// holds the signature from registration or from the latest change that was reported.
struct Listener {
    ObjectId object;
    Address address;
    dispatch::Queue queue;
    ListenerBlock block;
    std::string last;
};

// The registered listeners. Made once and never destroyed: dispatch and
// world threads may still use them while the process exits.
struct Listeners {
    std::mutex mutex;  // guards all
    std::vector<Listener> all;
    std::once_flag handlerInstalled;
};

Listeners& listeners() {
    static Listeners* l = new Listeners;
    return *l;
}

// The argument is ignored because it is the bare file content; listeners compare against the
// listed world, with the default and plug-in devices in it.
void onWorldChanged(const Json&) {
    const Json world = currentWorld();
    std::vector<std::pair<dispatch::Queue, ListenerBlock>> due;
    {
        Listeners& registry = listeners();
        std::lock_guard<std::mutex> lock(registry.mutex);
        for (Listener& l : registry.all) {
            std::string now = signature(world, l.object, l.address);
            if (now != l.last) {
                // Stored before the block has run, so one change is queued once, however late the
                // queue gets to it.
                l.last = std::move(now);
                due.emplace_back(l.queue, l.block);
            }
        }
    }
    // Queued after the registry lock is released, from copies, so the registry may change
    // meanwhile without disturbing this loop.
    for (auto& [queue, block] : due)
        dispatch::async(queue, [block] { (*block)(); });
}

// Calls read(device's world entry) and answers its result; KBadObject for
// an unknown device.
template <class Read>
int32_t withDevice(ObjectId device, Read read) {
    // This copy lives until read returns, so read must copy out what it needs and keep no
    // reference to the entry. For an unknown device read is not called and the caller's output
    // stays as it was.
    const Json world = currentWorld();
    const Json* d = findDevice(world, device);
    return d ? read(*d) : KBadObject;
}

// A device property the world may mark unreadable ("unreadable": [...]).
template <class Read>
int32_t withReadable(ObjectId device, const char* property, Read read) {
    return withDevice(device, [&](const Json& d) {
        for (const Json& name : d["unreadable"].items())
            if (name.toString() == property) return KUnknownProperty;
        return read(d);
    });
}

constexpr double KWorldRate = 48000;

bool objectExists(const Json& world, ObjectId object) {
    return object == KSystemObject || findDevice(world, object) != nullptr;
}

}  // namespace

int32_t defaultOutputDevice(ObjectId* device) {
    *device = ObjectId(currentWorld()["defaultOutput"].toInt());
    return KNoError;
}

int32_t defaultInputDevice(ObjectId* device) {
    // Reading the file again may find a change and run onWorldChanged on this thread, which locks
    // the registry; do not call this while holding that lock.
    detail::refresh();
    const Json world = currentWorld();
    *device = 0;
    // The output is already 0 here, so an injected failure leaves no stale device behind.
    if (const int32_t status = injectedDefaultInputFailure(world, "read")) return status;
    *device = ObjectId(world["defaultInput"].toInt());
    return KNoError;
}

int32_t setDefaultInputDevice(ObjectId device) {
    int32_t status = KNoError;
    // The checks run inside the update, against the very world being edited, and a return before
    // the set leaves it unchanged.
    const bool written = sim::update([&](Json& world) {
        // Validation uses the listed view, so default and plug-in devices are known, while only
        // defaultInput goes into the file and the added entries are not saved. A live plug-in 4096
        // is accepted; the default device 40 has no input channels and gets KIllegalOperation.
        const Json view = listedWorld(world);
        if ((status = injectedDefaultInputFailure(view, "set"))) return;
        const Json* d = findDevice(view, device);
        if (!d) {
            status = KBadObject;
            return;
        }
        if ((*d)["inputChannels"].toInt() <= 0) {
            status = KIllegalOperation;
            return;
        }
        world.set("defaultInput", int64_t(device));
    });
    // A check's status counts only if the update itself succeeded; a failed update hides it behind
    // KIllegalOperation.
    return written ? status : KIllegalOperation;
}

int32_t devices(std::vector<ObjectId>* out) {
    out->clear();
    const Json world = currentWorld();
    // Hidden devices are listed as well; callers tell them apart with isHidden.
    for (const Json& d : world["devices"].items())
        out->push_back(ObjectId(d["id"].toInt()));
    return KNoError;
}

int32_t transportType(ObjectId device, uint32_t* out) {
    return withDevice(device, [&](const Json& d) {
        *out = transportCode(d["transport"].toString());
        return KNoError;
    });
}

bool hasDataSource(ObjectId device, Scope scope) {
    // An unknown device yields KBadObject, which also compares unequal to KNoError and so reads as
    // false.
    return withDevice(device, [&](const Json& d) {
               return scope == Scope::Output && !d["dataSource"].toString().empty() ? KNoError
                                                                                    : KUnknownProperty;
           }) == KNoError;
}

int32_t dataSource(ObjectId device, Scope scope, uint32_t* out) {
    return withDevice(device, [&](const Json& d) {
        const std::string source = d["dataSource"].toString();
        // Past this check, a source name other than "headphones" is reported as the internal
        // speaker.
        if (scope != Scope::Output || source.empty()) return KUnknownProperty;
        *out = source == "headphones" ? KDataSourceHeadphones : KDataSourceInternalSpeaker;
        return KNoError;
    });
}

int32_t streams(ObjectId device, Scope scope, std::vector<ObjectId>* out) {
    return withDevice(device, [&](const Json& d) {
        out->clear();
        // Scopes other than Output get an empty list and success, even for a device with input
        // channels.
        if (scope != Scope::Output) return KNoError;
        // At most 99 streams, because a hundredth would take the number of the next device's
        // block: for device 40 the ids run from 4001 to 4099, and 4100 would decode as device 41.
        const size_t n = std::min<size_t>(d["terminals"].size(), KStreamsPerDevice - 1);
        for (size_t i = 0; i < n; ++i)
            out->push_back(device * KStreamsPerDevice + 1 + ObjectId(i));
        return KNoError;
    });
}

int32_t streamTerminalType(ObjectId stream, uint32_t* out) {
    // Undoes the numbering from streams(): 4002 gives device 40 and index 2, which is KBadObject
    // if that device has one terminal. Index 0 is never handed out, so it is refused as well.
    const size_t index = stream % KStreamsPerDevice;
    return withDevice(stream / KStreamsPerDevice, [&](const Json& d) {
        if (index == 0 || index > d["terminals"].size()) return KBadObject;
        *out = d["terminals"][index - 1].toString() == "headphones" ? KTerminalHeadphones : KTerminalSpeaker;
        return KNoError;
    });
}

int32_t streamConfiguration(ObjectId device, Scope scope, std::vector<uint32_t>* bufferChannels) {
    return withDevice(device, [&](const Json& d) {
        bufferChannels->clear();
        const int64_t status = d["configurationStatus"].toInt();
        // The list is already cleared, so an injected status comes with no buffers. The cast also
        // keeps the lambda's return type the same on every path.
        if (status != 0) return int32_t(status);
        const int64_t channels =
            scope == Scope::Input ? d["inputChannels"].toInt() : int64_t(d["terminals"].size());
        // All channels go into one buffer, capped at 64: two input channels give {2}, and zero
        // channels give an empty list. Outside the Input scope each terminal counts as one
        // channel.
        if (channels > 0) bufferChannels->push_back(uint32_t(std::min<int64_t>(channels, 64)));
        return KNoError;
    });
}

int32_t deviceUid(ObjectId device, std::string* out) {
    return withDevice(device, [&](const Json& d) {
        *out = d["uid"].toString();
        return KNoError;
    });
}

int32_t deviceName(ObjectId device, std::string* out) {
    return withDevice(device, [&](const Json& d) {
        *out = d["name"].toString();
        return KNoError;
    });
}

int32_t isRunningSomewhere(ObjectId device, uint32_t* out) {
    return withDevice(device, [&](const Json& d) {
        *out = d["runningSomewhere"].toBool() ? 1 : 0;
        return KNoError;
    });
}

int32_t deviceManufacturer(ObjectId device, std::string* out) {
    return withReadable(device, "maker", [&](const Json& d) {
        *out = d["maker"].toString();
        return KNoError;
    });
}

int32_t deviceModelUid(ObjectId device, std::string* out) {
    return withReadable(device, "model", [&](const Json& d) {
        *out = d["model"].toString();
        return KNoError;
    });
}

int32_t nominalSampleRate(ObjectId device, double* out) {
    return withReadable(device, "rate", [&](const Json& d) {
        *out = d.contains("rate") ? d["rate"].toDouble(KWorldRate) : KWorldRate;
        return KNoError;
    });
}

int32_t availableNominalSampleRates(ObjectId device, std::vector<RateRange>* out) {
    return withReadable(device, "rates", [&](const Json& d) {
        out->clear();
        // Without a list the nominal rate is the only one offered, so a device with neither key
        // answers 48000 to 48000.
        if (!d.contains("rates")) {
            const double rate = d.contains("rate") ? d["rate"].toDouble(KWorldRate) : KWorldRate;
            out->push_back({rate, rate});
            return KNoError;
        }
        for (const Json& entry : d["rates"].items()) {
            // A pair is a range and a plain number a range with equal ends, so [44100, [8000,
            // 48000]] gives two entries; other shapes are skipped.
            if (entry.isArray() && entry.size() == 2) {
                out->push_back({entry[size_t(0)].toDouble(), entry[size_t(1)].toDouble()});
            } else if (entry.isNumber()) {
                out->push_back({entry.toDouble(), entry.toDouble()});
            }
        }
        return KNoError;
    });
}

int32_t isAlive(ObjectId device, uint32_t* out) {
    return withReadable(device, "alive", [&](const Json& d) {
        *out = d["alive"].toBool(true) ? 1 : 0;
        return KNoError;
    });
}

int32_t isRunning(ObjectId device, uint32_t* out) {
    return withReadable(device, "running", [&](const Json& d) {
        *out = d["running"].toBool(false) ? 1 : 0;
        return KNoError;
    });
}

int32_t isHidden(ObjectId device, uint32_t* out) {
    return withReadable(device, "hidden", [&](const Json& d) {
        *out = d["hidden"].toBool(false) ? 1 : 0;
        return KNoError;
    });
}

int32_t defaultSystemOutputDevice(ObjectId* device) {
    // The fallback to the default output applies only when the key is absent; an explicit 0 is
    // kept and means there is none.
    const Json world = currentWorld();
    *device = ObjectId(world.contains("defaultSystemOutput") ? world["defaultSystemOutput"].toInt()
                                                             : world["defaultOutput"].toInt());
    return KNoError;
}

int32_t addPropertyListener(ObjectId object, Address address, const dispatch::Queue& queue,
                            ListenerBlock block) {
    Listeners& registry = listeners();
    // Installed once per process, before the block is registered, so changes after registration
    // have a handler to reach.
    std::call_once(registry.handlerInstalled, [] { detail::setChangeHandler(onWorldChanged); });
    const Json world = currentWorld();
    if (!objectExists(world, object) || !block) return KBadObject;
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The queue is not compared: registering the same block again with another queue succeeds but
    // keeps the first queue.
    for (const Listener& l : registry.all)
        if (l.object == object && l.address == address && l.block == block) return KNoError;
    // Recording the present value as the starting point means that registering does not fire the
    // block by itself.
    registry.all.push_back({object, address, queue, std::move(block), signature(world, object, address)});
    return KNoError;
}

int32_t removePropertyListener(ObjectId object, Address address, const dispatch::Queue&,
                               const ListenerBlock& block) {
    Listeners& registry = listeners();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The object is not looked up in the world, so a listener on a device that has since gone can
    // still be removed. A block already handed to its queue is not recalled.
    const auto it = std::find_if(registry.all.begin(), registry.all.end(), [&](const Listener& l) {
        return l.object == object && l.address == address && l.block == block;
    });
    if (it == registry.all.end()) return KIllegalOperation;
    registry.all.erase(it);
    return KNoError;
}

}  // namespace platform::audio
