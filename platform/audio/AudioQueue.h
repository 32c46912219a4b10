#pragma once
// Input audio queues as the engine's local microphone records with them: a
// queue made for a linear PCM format with an input callback and user data,
// its current device chosen by UID, an is-running property listener, buffers
// the caller allocates and enqueues, start, stop and dispose.
//
// On Linux the device's sound is the WAV the simulated world names for it
// (AudioSim.h: "inputWav", looped, its first channel, converted to the
// queue's 48 kHz signed 16-bit mono), or an ALSA capture PCM the world names
// ("inputAlsa"), when it exists. A started queue fills the oldest enqueued
// buffer every buffer's duration, scaled by the world's time factor; when no
// buffer is enqueued that stretch of sound is lost. Failures of each call and
// a queue that stops running by itself come from the world ("audioQueue").
//
// Threads: the calls from any thread; the input callback and the is-running
// listener run on the queue's own thread. Stop and dispose with immediate
// set return after the last callback has returned; they must not be called
// from a callback.

#include "platform/audio/Hal.h"
#include "platform/audio/SystemAudio.h"

#include <cstdint>
#include <string>

namespace platform::audio {

struct AudioQueueObject;
using AudioQueueRef = AudioQueueObject*;

struct AudioQueueBuffer {
    const uint32_t audioDataBytesCapacity;
    void* const audioData;
    uint32_t audioDataByteSize;
};

// (user data, queue, filled buffer). The buffer is the caller's again until
// it is enqueued anew.
using AudioQueueInputCallback = void (*)(void* userData, AudioQueueRef queue, AudioQueueBuffer* buffer);
// (user data, queue, property id).
using AudioQueuePropertyListener = void (*)(void* userData, AudioQueueRef queue, uint32_t property);

constexpr uint32_t KAudioQueuePropertyIsRunning = fourCC("aqrn");

// Results.
constexpr int32_t KAudioQueueInvalidBuffer = -66687;
constexpr int32_t KAudioQueueInvalidDevice = -66680;
constexpr int32_t KAudioQueueInvalidProperty = -66683;
constexpr int32_t KAudioQueueInvalidQueue = -66671;
constexpr int32_t KAudioFormatUnsupported = int32_t(fourCC("fmt?"));
constexpr int32_t KAudioParamError = -50;

// A queue recording `format` (only 48 kHz mono packed signed 16-bit is
// offered); *queue is null on failure.
int32_t audioQueueNewInput(const StreamDescription& format, AudioQueueInputCallback callback, void* userData,
                           AudioQueueRef* queue);
// Records the input device with this UID from the next start.
int32_t audioQueueSetCurrentDevice(AudioQueueRef queue, const std::string& uid);
int32_t audioQueueAddPropertyListener(AudioQueueRef queue, uint32_t property,
                                      AudioQueuePropertyListener listener, void* userData);
int32_t audioQueueRemovePropertyListener(AudioQueueRef queue, uint32_t property,
                                         AudioQueuePropertyListener listener, void* userData);
// A buffer of `bytes` capacity, owned by the queue until it is disposed.
int32_t audioQueueAllocateBuffer(AudioQueueRef queue, uint32_t bytes, AudioQueueBuffer** buffer);
int32_t audioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBuffer* buffer);
int32_t audioQueueStart(AudioQueueRef queue);
int32_t audioQueueStop(AudioQueueRef queue, bool immediate);
// Stops the queue and frees it with its buffers.
int32_t audioQueueDispose(AudioQueueRef queue, bool immediate);
// *running: 1 while the queue records.
int32_t audioQueueIsRunning(AudioQueueRef queue, uint32_t* running);

namespace sim {
// Queues made and not yet disposed in this process, for tests.
int liveAudioQueues();
}  // namespace sim

}  // namespace platform::audio
