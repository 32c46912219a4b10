#pragma once
// The audio server's side of a plug-in, as the Linux build hosts the
// microphone plug-in: loads the module, calls its factory and Initialize,
// adds and removes clients, starts and stops their IO and runs IO cycles
// paced by the device's zero time stamps on the host clock.
//
// While a plug-in is loaded its device is listed in the audio world
// (audio.json, "plugInDevices": [{"uid", "name", "transport", "hosts": [pid,
// ...]}], with the maker, model, sample rates, alive and hidden flags the
// plug-in answers), and unlisted again when the host goes away.
//
// Threads: load and unload on one thread; the client, IO and property calls
// may come from several threads at once, as the plug-in allows.

#include "platform/audio/plugin/PlugInAbi.h"
#include "platform/world/Json.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::audio::plugin {

inline constexpr uint32_t KCycleFrames = 512;
// The UID of the device a hosted plug-in publishes (the microphone plug-in's
// device 2), as the audio world lists it.
inline constexpr const char* KHostedDeviceUid = "com.halvenworks.tavro.remote-mic";
inline constexpr AudioObjectID KHostedDevice = 2;
inline constexpr AudioObjectID KHostedStream = 3;

class PlugInHost {
public:
    PlugInHost();
    ~PlugInHost();
    PlugInHost(const PlugInHost&) = delete;
    PlugInHost& operator=(const PlugInHost&) = delete;

    // Loads the module at path, asks its factory for the plug-in type, takes
    // the driver interface and initialises it.
    bool load(const std::string& path, std::string* error);
    bool loaded() const { return mDriver != nullptr; }
    AudioServerPlugInDriverRef driver() const { return mDriver; }
    const AudioServerPlugInDriverInterface& calls() const { return **mDriver; }

    OSStatus addClient(AudioObjectID device, uint32_t clientId);
    OSStatus removeClient(AudioObjectID device, uint32_t clientId);
    OSStatus startIO(AudioObjectID device, uint32_t clientId);
    OSStatus stopIO(AudioObjectID device, uint32_t clientId);

    // Reads a property into data (size bytes); *outSize is the answer's size.
    OSStatus property(AudioObjectID object, uint32_t selector, uint32_t scope, void* data, uint32_t size,
                      uint32_t* outSize, uint32_t qualifierSize = 0, const void* qualifier = nullptr) const;

    // One input cycle for a client: will-do, begin, read input, end.
    OSStatus cycle(AudioObjectID device, AudioObjectID stream, uint32_t clientId, float* buffer,
                   uint32_t frames, uint64_t counter);

    // Runs 512-frame cycles for a running client on the real host clock, each
    // once the device's clock has passed its end, and hands each cycle's
    // samples to sink, until frames are delivered (0: no limit) or *stop
    // becomes true.
    using CycleSink = std::function<void(const float* samples, uint32_t frames)>;
    OSStatus run(AudioObjectID device, AudioObjectID stream, uint32_t clientId, uint64_t frames,
                 const CycleSink& sink, const std::atomic<bool>* stop = nullptr);
    // run() into a vector.
    OSStatus record(AudioObjectID device, AudioObjectID stream, uint32_t clientId, uint64_t frames,
                    std::vector<float>* out, const std::atomic<bool>* stop = nullptr);

private:
    void list(bool add);
    // Adds what the plug-in answers about its device to a world entry.
    void describe(world::Json* device) const;

    void* mModule = nullptr;
    AudioServerPlugInDriverRef mDriver = nullptr;
    bool mListed = false;
};

// Writes mono Float32 samples as a 48 kHz WAV file (format 3, 32 bits).
bool writeFloatWav(const std::string& path, const std::vector<float>& samples, std::string* error);

}  // namespace platform::audio::plugin
