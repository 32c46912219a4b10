/*
 * Hosts an audio server plug-in inside an ordinary process. Loading opens the module, gets a
 * driver interface from its factory and initialises it; client, IO and property calls then go
 * straight through that interface, so load must have returned true before them. A successful load
 * also enters the device and this process's pid in the shared audio world, and the destructor
 * takes the pid out again. For input, run sleeps until the device's clock has passed a block's
 * end, cycle fetches the block, and a sink such as record's takes the samples. A separate function
 * saves such samples as a WAV file.
 */
#include "platform/audio/plugin/PlugInHost.h"

#include "platform/audio/plugin/HostClock.h"
#include "platform/sys/Deadline.h"
#include "platform/world/World.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace platform::audio::plugin {
namespace {

constexpr const char* KAudioFile = "audio.json";

// Change notices are accepted and dropped. The host caches no property values, so there is nothing
// to refresh: property asks the driver on each call.
OSStatus noChange(AudioServerPlugInHostRef, AudioObjectID, uint32_t, const AudioObjectPropertyAddress*) {
    return KNoError;
}
// No key has a stored value, so a read fails for whatever key is asked, and *out is nulled so that
// the plug-in does not pick up an unset pointer.
OSStatus noStorage(AudioServerPlugInHostRef, CFStringRef, const void** out) {
    if (out) *out = nullptr;
    return KUnknownProperty;
}
// Reports success although nothing is kept; a later read through noStorage still finds no value.
OSStatus noWrite(AudioServerPlugInHostRef, CFStringRef, const void*) {
    return KNoError;
}
OSStatus noDelete(AudioServerPlugInHostRef, CFStringRef) {
    return KNoError;
}
OSStatus noConfiguration(AudioServerPlugInHostRef, AudioObjectID, uint64_t, void*) {
    return KNoError;
}
// The initialiser is positional, so the functions must stay in the order of the interface's
// members. The driver is given this table's address in Initialize and may keep it, which is why it
// has static storage.
const AudioServerPlugInHostInterface KHost = {noChange, noStorage, noWrite, noDelete, noConfiguration};

}  // namespace

PlugInHost::PlugInHost() {
    bindHostClock();
}

PlugInHost::~PlugInHost() {
    // Only list sets mListed, and load calls it last, so a host whose load failed leaves the audio
    // world alone.
    if (mListed) list(false);
    // The module stays loaded: a plug-in is never torn down while its host
    // process lives.
}

bool PlugInHost::load(const std::string& path, std::string* error) {
    // RTLD_NOW resolves the module's functions here, so a missing one fails the load and not a
    // later IO call. RTLD_LOCAL keeps its symbols from being used to resolve those of other
    // libraries.
    mModule = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!mModule) {
        if (error) *error = std::string("load plug-in: ") + ::dlerror();
        return false;
    }
    auto factory = reinterpret_cast<VyAudioDriverFactoryFunction>(::dlsym(mModule, "VyAudioDriverFactory"));
    if (!factory) {
        if (error) *error = "load plug-in: no VyAudioDriverFactory in " + path;
        return false;
    }
    void* unknown = factory(nullptr, &KPlugInTypeUuid);
    if (!unknown) {
        if (error) *error = "load plug-in: the factory does not make the plug-in type";
        return false;
    }
    // The object is a pointer to its function table, so a call goes through *iunknown and passes
    // the object itself as first argument. QueryInterface takes a reference of its own, which
    // keeps the driver alive once the factory's reference is released.
    auto** iunknown = static_cast<AudioServerPlugInDriverInterface**>(unknown);
    void* driver = nullptr;
    if ((*iunknown)->QueryInterface(unknown, KDriverInterfaceUuid, &driver) != 0 || !driver) {
        if (error) *error = "load plug-in: no driver interface";
        return false;
    }
    (*iunknown)->Release(unknown);
    mDriver = static_cast<AudioServerPlugInDriverRef>(driver);
    if (const OSStatus status = (*mDriver)->Initialize(mDriver, &KHost); status != KNoError) {
        if (error) *error = "load plug-in: Initialize failed with " + std::to_string(status);
        // Keeps loaded() false for a driver that did not initialise.
        mDriver = nullptr;
        return false;
    }
    // Listing comes after Initialize because describe reads properties from the driver, and
    // because a failed load must leave no entry.
    list(true);
    return true;
}

// Rebuilds the device array within one update. This process's pid is left out of the old hosts
// and, when adding, put at the end, so a repeated add lists it once. For example, hosts [100, 200]
// with 100 dead become [200, 300] when 300 joins, and [200] when 300 leaves.
void PlugInHost::list(bool add) {
    const int64_t self = ::getpid();
    world::update(KAudioFile, [&](world::Json& audio) {
        if (!audio.isObject()) audio = world::Json::object();
        world::Json devices =
            audio["plugInDevices"].isArray() ? audio["plugInDevices"] : world::Json::array();
        world::Json kept = world::Json::array();
        bool found = false;
        for (const world::Json& device : devices.items()) {
            if (device["uid"].toString() != KHostedDeviceUid) {
                kept.push(device);
                continue;
            }
            found = true;
            // Hosts that ended without unlisting are dropped as well.
            world::Json hosts = world::Json::array();
            // Signal 0 sends nothing and only tests that the process exists; EPERM means that it
            // does, under another user. Pids of 0 and below are excluded first, since kill would
            // take them as process groups.
            for (const world::Json& pid : device["hosts"].items())
                if (pid.toInt() != self && pid.toInt() > 0 &&
                    (::kill(pid_t(pid.toInt()), 0) == 0 || errno == EPERM))
                    hosts.push(pid);
            if (add) hosts.push(self);
            // With no host left the entry is not carried over, which removes the device from the
            // world.
            if (hosts.size() == 0) continue;
            // The stored name and driver answers are kept as they are; describe runs only when a
            // new entry is made.
            world::Json updated = device;
            updated.set("hosts", hosts);
            kept.push(updated);
        }
        if (add && !found) {
            world::Json device = world::Json::object();
            device.set("uid", KHostedDeviceUid);
            device.set("name", "Orvane Microphone");
            device.set("transport", "virtual");
            describe(&device);
            device.set("hosts", world::Json::array({world::Json(self)}));
            kept.push(device);
        }
        audio.set("plugInDevices", kept);
    });
    mListed = add;
}

// A property the driver refuses leaves its key out, so in a new entry a missing flag means no
// answer, not false.
void PlugInHost::describe(world::Json* device) const {
    constexpr AudioObjectID KDevice = 2;
    const auto text = [&](const char* key, uint32_t selector) {
        CFStringRef string = nullptr;
        uint32_t size = 0;
        if (property(KDevice, selector, KScopeGlobal, &string, sizeof(string), &size) != KNoError || !string)
            return;
        device->set(key, std::string(string->bytes, string->length));
        // The string comes with a reference the caller owns; its bytes have been copied by now.
        VyCFRelease(string);
    };
    const auto flag = [&](const char* key, uint32_t selector) {
        uint32_t value = 0;
        uint32_t size = 0;
        if (property(KDevice, selector, KScopeGlobal, &value, sizeof(value), &size) == KNoError)
            device->set(key, value != 0);
    };
    text("maker", vyFourCC("lmak"));
    text("model", vyFourCC("muid"));
    Float64 rate = 0;
    uint32_t size = 0;
    if (property(KDevice, vyFourCC("nsrt"), KScopeGlobal, &rate, sizeof(rate), &size) == KNoError)
        device->set("rate", rate);
    AudioValueRange ranges[8] = {};
    if (property(KDevice, vyFourCC("nsr#"), KScopeGlobal, ranges, sizeof(ranges), &size) == KNoError) {
        world::Json rates = world::Json::array();
        // The answered byte size gives the number of ranges. A range with equal ends becomes one
        // number, another a pair: 48000 to 48000 gives 48000, 8000 to 48000 gives [8000, 48000].
        for (uint32_t i = 0; i < size / sizeof(AudioValueRange); ++i)
            rates.push(
                ranges[i].mMinimum == ranges[i].mMaximum
                    ? world::Json(ranges[i].mMinimum)
                    : world::Json::array({world::Json(ranges[i].mMinimum), world::Json(ranges[i].mMaximum)}));
        device->set("rates", rates);
    }
    flag("alive", vyFourCC("livn"));
    flag("hidden", vyFourCC("hidn"));
}

OSStatus PlugInHost::addClient(AudioObjectID device, uint32_t clientId) {
    AudioServerPlugInClientInfo info{clientId, ::getpid(), 1, nullptr};
    return (*mDriver)->AddDeviceClient(mDriver, device, &info);
}

OSStatus PlugInHost::removeClient(AudioObjectID device, uint32_t clientId) {
    AudioServerPlugInClientInfo info{clientId, ::getpid(), 1, nullptr};
    return (*mDriver)->RemoveDeviceClient(mDriver, device, &info);
}

// Belongs between addClient and run; stopIO then comes before removeClient.
OSStatus PlugInHost::startIO(AudioObjectID device, uint32_t clientId) {
    return (*mDriver)->StartIO(mDriver, device, clientId);
}

OSStatus PlugInHost::stopIO(AudioObjectID device, uint32_t clientId) {
    return (*mDriver)->StopIO(mDriver, device, clientId);
}

OSStatus PlugInHost::property(AudioObjectID object, uint32_t selector, uint32_t scope, void* data,
                              uint32_t size, uint32_t* outSize, uint32_t qualifierSize,
                              const void* qualifier) const {
    const AudioObjectPropertyAddress address{selector, scope, KElementMain};
    return (*mDriver)->GetPropertyData(mDriver, object, ::getpid(), &address, qualifierSize, qualifier, size,
                                       outSize, data);
}

OSStatus PlugInHost::cycle(AudioObjectID device, AudioObjectID stream, uint32_t clientId, float* buffer,
                           uint32_t frames, uint64_t counter) {
    AudioServerPlugInIOCycleInfo info{};
    info.mIOCycleCounter = counter;
    info.mNominalIOBufferFrameSize = frames;
    Boolean willDo = 0, inPlace = 0;
    OSStatus status =
        (*mDriver)->WillDoIOOperation(mDriver, device, clientId, KOperationReadInput, &willDo, &inPlace);
    // A driver that declines the operation gives KNoError here, with buffer left as it was.
    if (status != KNoError || !willDo) return status;
    status = (*mDriver)->BeginIOOperation(mDriver, device, clientId, KOperationReadInput, frames, &info);
    if (status != KNoError) return status;
    status = (*mDriver)->DoIOOperation(mDriver, device, stream, clientId, KOperationReadInput, frames, &info,
                                       buffer, nullptr);
    // A begun operation is ended even if the read failed, and the read's error is the one
    // reported.
    const OSStatus ended =
        (*mDriver)->EndIOOperation(mDriver, device, clientId, KOperationReadInput, frames, &info);
    return status != KNoError ? status : ended;
}

OSStatus PlugInHost::run(AudioObjectID device, AudioObjectID stream, uint32_t clientId, uint64_t frames,
                         const CycleSink& sink, const std::atomic<bool>* stop) {
    // The device's current period: its sample time and that sample's host
    // time.
    Float64 sampleTime = 0;
    uint64_t periodStart = 0, seed = 0;
    // Read once, so that each cycle's due time is worked out from the same origin and late
    // wake-ups do not add up.
    if (const OSStatus status =
            (*mDriver)->GetZeroTimeStamp(mDriver, device, clientId, &sampleTime, &periodStart, &seed))
        return status;
    // About 20833.33 ns a frame, so a 512-frame cycle falls due every 10.67 ms or so.
    const double ticksPerFrame = 1e9 / 48000.0;
    float buffer[KCycleFrames];
    for (uint64_t k = 0; frames == 0 || k * KCycleFrames < frames; ++k) {
        // Tested once a cycle, before the sleep: a cycle already under way still reaches the sink.
        if (stop && stop->load()) break;
        // The cycle's input is complete once the clock passes its last
        // frame, counted from the current period (a client joining a device
        // that has run for a while starts now, not that long again later).
        // (The host clock is the monotonic one; past what it holds, a cycle
        // never comes.)
        const double due = double(periodStart) + ticksPerFrame * double((k + 1) * KCycleFrames);
        // The limit is 2^63; converting a double that large to int64_t would be undefined.
        platform::sys::sleepUntilNs(due < 9.2233720368547758e18 ? int64_t(due) : INT64_MAX);
        if (const OSStatus status = cycle(device, stream, clientId, buffer, KCycleFrames, k)) return status;
        // The last block is cut to what remains: for 1000 frames the second cycle reads 512 and
        // hands on 488.
        const uint64_t take =
            frames == 0 ? KCycleFrames : std::min<uint64_t>(KCycleFrames, frames - k * KCycleFrames);
        sink(buffer, uint32_t(take));
    }
    return KNoError;
}

OSStatus PlugInHost::record(AudioObjectID device, AudioObjectID stream, uint32_t clientId, uint64_t frames,
                            std::vector<float>* out, const std::atomic<bool>* stop) {
    // Samples are appended to what out already holds, and those delivered before an error stay
    // there.
    out->reserve(out->size() + frames);
    return run(
        device, stream, clientId, frames,
        [out](const float* samples, uint32_t n) { out->insert(out->end(), samples, samples + n); }, stop);
}

bool writeFloatWav(const std::string& path, const std::vector<float>& samples, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (error) *error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    const uint32_t dataBytes = uint32_t(samples.size() * sizeof(float));
    // Fields are written in the machine's own byte order, which suits WAV on little-endian
    // machines.
    auto u32 = [f](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [f](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    // Counts what follows this field: 4 bytes for WAVE, 24 for the format chunk, 8 for the data
    // header, then the samples.
    u32(36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(32);
    std::fwrite("data", 1, 4, f);
    u32(dataBytes);
    std::fwrite(samples.data(), sizeof(float), samples.size(), f);
    const bool ok = std::fflush(f) == 0;
    std::fclose(f);
    if (!ok && error) *error = "write " + path + ": " + std::strerror(errno);
    return ok;
}

}  // namespace platform::audio::plugin
