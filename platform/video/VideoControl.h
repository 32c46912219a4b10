#pragma once
// In-process control of the video stand-ins for tests: make a given call fail
// with a given status, and read what the last compression session was asked
// to do. Process-wide; every function takes a lock and may be called from any
// thread.

#include "platform/video/VideoTypes.h"

#include <cstdint>

namespace platform::video {

enum class ProfileLevel : int32_t;

namespace control {

// The calls a test can make fail.
enum class Call {
    SessionCreate,  // CompressionSession::create returns the status and no session
    PoolCreate,     // PixelBufferPool::create returns null
    PoolBuffer,     // PixelBufferPool::createPixelBuffer returns the status
    EncodeFrame,    // CompressionSession::encodeFrame returns the status
    Output,         // the output callback gets the status and no sample (0: the frame is dropped)
    Count
};

// The next `count` calls of `call` fail with `status`.
void failNext(Call call, Status status, int count = 1);

// Clears every pending failure and the observations below.
void reset();

// What the compression sessions of this process were asked to do.
struct Observed {
    int64_t sessionsCreated = 0;     // successful CompressionSession::create calls
    int64_t framesSubmitted = 0;     // accepted encodeFrame calls
    int64_t keyFramesForced = 0;     // of those, with the force-key-frame option
    MediaTime lastPresentationTime;  // of the last accepted frame
    // Settings of the last session when its codec was started.
    bool realTime = false;
    bool allowFrameReordering = true;
    int32_t profileLevel = 0;  // a ProfileLevel value
    int32_t maxKeyFrameInterval = 0;
    int32_t averageBitRate = 0;  // bits per second
};
Observed observed();

// Used by the stand-ins: true (with the status) when `call` must fail now.
bool takeFailure(Call call, Status* status);
// Used by the stand-ins to record what they were asked.
void record(void (*update)(Observed&, const void*), const void* context);

}  // namespace control
}  // namespace platform::video
