#pragma once
// The writer's side of the shared audio ring: claim, 480-sample blocks and
// end, and the liveness rule readers apply. Pure operations on a mapped ring;
// the caller supplies its pid and the host time, and serialises its own
// claim, blocks and end (one writer per process).
//
// Threads: the writer's; readers may run concurrently in other processes.

#include "audio-device/ring-client/VyAudioSharedMemory.h"

#include <cstdint>

extern "C" {

// Takes the ring for pid. Succeeds when the writer pid word is 0 or names a
// process that no longer exists (then writer active is cleared first); fails
// (false) when it holds pid itself or a live process. On success *epoch is
// the claim's epoch and the position and counters start afresh.
bool vyAudioClaimWriter(VyAudioSharedMemory* ring, uint32_t pid, uint64_t now, uint64_t* epoch);

// Stores one block of KVyAudioBlockFrames samples and publishes it. False,
// writing nothing, when the claim no longer holds: the broker that published
// the ring is gone, or another writer took the ring over.
bool vyAudioWriteBlock(VyAudioSharedMemory* ring, uint32_t pid, uint64_t epoch, const int16_t* samples,
                       uint64_t now);

// Ends the claim. False when the claim had been taken over; the fields are
// then left as the new owner set them.
bool vyAudioEndWriter(VyAudioSharedMemory* ring, uint32_t pid, uint64_t epoch);

// Whether the ring has a live writer at now: active, a write time, and at
// most staleTicks since it.
bool vyAudioWriterLive(const VyAudioSharedMemory* ring, uint64_t now, uint64_t staleTicks);

}  // extern "C"
