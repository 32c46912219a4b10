#pragma once
// The ring client library: plain functions through which every program
// reaches the audio broker (map the shared audio ring as writer or reader,
// ping the broker) and the paced reader that turns the ring's PCM16 into
// Float32 frames for the plug-in.
//
// The library keeps no state: every call looks the service up, uses a fresh
// reply port (a connection of its own) and returns.
//
// Result codes (through an optional int*): 0 success; 1 no answer from the
// broker, or mapping the ring locally failed; 2 the broker answered but
// refused, answered with something invalid, or handed over an incompatible
// ring. Error text: when error is non-null and errorSize non-zero the buffer
// is first made empty and, on failure, holds one message (truncated to the
// buffer); otherwise it is not touched.
//
// Threads: mapping and ping run on any thread, concurrently. The reader runs
// on a real-time thread: no lock, no allocation, no system call.

#include "audio-device/ring-client/VyAudioSharedMemory.h"

#include <cstddef>
#include <cstdint>

extern "C" {

// Maps the ring: writer non-zero asks for a writer map, zero for a driver
// map (1000 ms to look up and send, 1000 ms for the reply). Null on failure.
// Only the broker's own ring is mapped: an object handed over that is not a
// plain object of the broker's account closed to everyone else is refused
// (result 2, "invalid audio broker reply").
VyAudioSharedMemory* vyAudioMapSharedMemoryResult(int writer, int* result, char* error, size_t errorSize);
VyAudioSharedMemory* vyAudioMapSharedMemory(int writer, char* error, size_t errorSize);
// The same, also giving the length that was mapped; the mapping must be
// released with exactly that length, never with the size field of the shared
// header, which any party mapping the ring can rewrite.
VyAudioSharedMemory* vyAudioMapSharedMemoryLength(int writer, size_t* mappedBytes, int* result, char* error,
                                                  size_t errorSize);
// Releases a mapping made by the functions above.
void vyAudioUnmapSharedMemory(VyAudioSharedMemory* ring, size_t mappedBytes);

// True when the broker answered a ping with status 0 (150 ms to look up and
// send, 150 ms for the reply).
bool vyAudioBrokerAvailableResult(int* result, char* error, size_t errorSize);
bool vyAudioBrokerAvailable(char* error, size_t errorSize);

// Copies up to frames frames from the ring at *readPosition into output as
// Float32 (s x 2^-15), following the writer: a reader more than backlogLimit
// frames behind jumps to prebuffer frames behind (*resynced = 1); with
// waitForPrebuffer set and fewer than prebuffer frames buffered it returns 0
// and changes nothing; a new epoch, a read position ahead of the writer or a
// lag beyond the ring's capacity restarts prebuffer frames behind the writer
// with the new epoch. Returns the frames written (0..frames); output beyond
// them is left as it was. A negative backlogLimit never resynchronises.
// resynced may be null.
unsigned vyAudioReadPacedFloatFrames(const VyAudioSharedMemory* ring, uint64_t* readPosition, uint64_t* epoch,
                                     float* output, unsigned frames, unsigned waitForPrebuffer,
                                     unsigned prebufferFrames, int backlogLimit, int* resynced);

}  // extern "C"
