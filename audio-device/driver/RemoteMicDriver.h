#pragma once
// TavroRemoteMic: the plug-in that publishes the input device "Orvane
// Microphone" (object 2) with one input stream (object 3) under the plug-in
// object (1), fed from the shared audio ring. Plain functions over
// process-wide statics; the only export of the built module is
// VyAudioDriverFactory. Private to this folder.
//
// Threads: the host calls every entry point on its own threads, concurrently;
// DoIOOperation runs on its real-time IO thread. Nothing here takes a lock;
// the IO path allocates nothing and only reads the host clock.

#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "platform/audio/plugin/PlugInAbi.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Tavro::remotemic {

inline constexpr AudioObjectID KPlugInObject = 1;
inline constexpr AudioObjectID KDeviceObject = 2;
inline constexpr AudioObjectID KStreamObject = 3;
inline constexpr uint32_t KZeroTimeStampPeriod = 512;
inline constexpr uint32_t KFadeFrames = 96;
inline constexpr int KClientSlots = 64;
inline constexpr uint32_t KClaiming = 0xFFFFFFFF;

// One host client's reading state.
struct ClientSlot {
    std::atomic<uint32_t> clientId{0};  // 0 free, KClaiming while claimed
    std::atomic<uint64_t> readPosition{0};
    std::atomic<uint64_t> epoch{0};
    std::atomic<uint64_t> generation{0};
    std::atomic<uint8_t> running{0};
    std::atomic<uint8_t> waiting{0};
    std::atomic<float> lastSample{0.f};
};

extern AudioServerPlugInDriverInterface* gInterfacePointer;
extern std::atomic<uint32_t> gStreamActive;
extern std::atomic<uint64_t> gRunning;

// Whether driver is the reference this plug-in hands out.
inline bool isOurs(const void* driver) {
    return driver == static_cast<const void*>(&gInterfacePointer);
}

// The IO and client entry points.
OSStatus initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
OSStatus addClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                   const AudioServerPlugInClientInfo* info);
OSStatus removeClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                      const AudioServerPlugInClientInfo* info);
OSStatus startIO(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t clientId);
OSStatus stopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t clientId);
OSStatus zeroTime(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t clientId,
                  Float64* sampleTime, uint64_t* hostTime, uint64_t* seed);
OSStatus willDo(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t clientId,
                uint32_t operation, Boolean* willDo, Boolean* inPlace);
OSStatus beginEnd(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t clientId,
                  uint32_t operation, uint32_t frames, const AudioServerPlugInIOCycleInfo* cycle);
OSStatus doIO(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
              uint32_t clientId, uint32_t operation, uint32_t frames,
              const AudioServerPlugInIOCycleInfo* cycle, void* mainBuffer, void* secondaryBuffer);

}  // namespace Tavro::remotemic
