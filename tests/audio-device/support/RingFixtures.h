#pragma once
// Small helpers for the audio ring's tests: a ring on the heap laid out as
// the broker initialises it, and a pid that names no process.

#include "audio-device/ring-client/VyAudioSharedMemory.h"

#include <cstring>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace Tavro::testing {

struct RingDeleter {
    void operator()(VyAudioSharedMemory* ring) const { ::operator delete(ring, std::align_val_t(64)); }
};
using HeapRing = std::unique_ptr<VyAudioSharedMemory, RingDeleter>;

// A zeroed ring with the broker's header, published by this process.
inline HeapRing makeHeapRing() {
    auto* raw =
        static_cast<VyAudioSharedMemory*>(::operator new(sizeof(VyAudioSharedMemory), std::align_val_t(64)));
    std::memset(raw, 0, sizeof(*raw));
    raw->magic = KVyAudioMagic;
    raw->version = KVyAudioVersion;
    raw->size = 528384;
    raw->sampleRate = KVyAudioSampleRate;
    raw->channels = KVyAudioChannels;
    raw->capacity = KVyAudioCapacity;
    raw->brokerPid = int32_t(::getpid());
    return HeapRing(raw);
}

// The pid of a child that has exited and been reaped.
inline pid_t deadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

}  // namespace Tavro::testing
