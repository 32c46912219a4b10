#pragma once
// An H.264 compression session: takes pixel buffers with presentation times
// and delivers each encoded frame as a SampleBuffer to an output callback.
// Encoding runs on the session's own compression thread, in submission
// order, without frame reordering; completeFrames waits until the frames
// submitted so far have been delivered. Key frames come at the start, at the
// key frame interval and where a frame asks for one; the codec never inserts
// key frames of its own (no scene-change detection).
//
// Odd sizes and sizes below 16 are coded at the next even size of at least
// 16, the last column and row repeated; a decoder shows the picture's
// top-left width x height.
//
// Threads: create, setProperty, prepareToEncodeFrames, encodeFrame,
// completeFrames, invalidate and release are called by one owning thread.
// The output callback runs on the compression thread.

#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"
#include "platform/video/VideoTypes.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class ISVCEncoder;

namespace platform::video {

enum class PropertyKey {
    RealTime,              // boolean: frames come out as soon as they are coded
    AllowFrameReordering,  // boolean: accepted; the codec never reorders either way
    ProfileLevel,          // a ProfileLevel
    MaxKeyFrameInterval,   // number: frames between key frames; 0 means only the first
    AverageBitRate,        // number: bits per second, 1 or more; takes effect at once
};

enum class ProfileLevel : int32_t {
    H264BaselineAutoLevel = 1,
    H264MainAutoLevel = 2,
    H264HighAutoLevel = 3,
};

struct PropertyValue {
    enum class Kind { Boolean, Number, Profile };
    Kind kind = Kind::Number;
    bool boolean = false;
    int32_t number = 0;
    ProfileLevel profile = ProfileLevel::H264HighAutoLevel;

    static PropertyValue fromBool(bool value) { return PropertyValue{Kind::Boolean, value, 0, {}}; }
    static PropertyValue fromNumber(int32_t value) { return PropertyValue{Kind::Number, false, value, {}}; }
    static PropertyValue fromProfile(ProfileLevel value) {
        return PropertyValue{Kind::Profile, false, 0, value};
    }
};

// Per-frame options of encodeFrame.
struct FrameProperties {
    bool forceKeyFrame = false;  // code this frame as a key frame
};

// Information flags given to the output callback.
constexpr uint32_t KEncodeInfoFrameDropped = 1u << 1;  // no sample: the frame was not coded

// Called on the compression thread once per submitted frame. status is 0 on
// success; sample is null on failure or when the frame was dropped, and is
// valid only during the call.
using OutputCallback = void (*)(void* outputContext, void* frameContext, Status status, uint32_t infoFlags,
                                const SampleBuffer* sample);

class CompressionSession {
public:
    // A session of width x height (1 to 16384 each) for codecType
    // (KCodecTypeH264 only) with its compression thread running. On failure
    // *session is null and the status says why.
    static Status create(int32_t width, int32_t height, uint32_t codecType, OutputCallback callback,
                         void* outputContext, CompressionSession** session);

    CompressionSession(const CompressionSession&) = delete;
    CompressionSession& operator=(const CompressionSession&) = delete;

    // Settings take effect when the codec starts (prepareToEncodeFrames or the
    // first frame); AverageBitRate also later. KPropertyNotSupported for a
    // value of the wrong kind, KParameterError for an out-of-range number.
    Status setProperty(PropertyKey key, const PropertyValue& value);

    // Starts the codec with the current settings; waits for it.
    Status prepareToEncodeFrames();

    // Queues the buffer (retained until coded) for the compression thread.
    // duration may be invalid; properties and infoFlags may be null.
    Status encodeFrame(PixelBuffer* buffer, MediaTime presentationTime, MediaTime duration,
                       const FrameProperties* properties, void* frameContext, uint32_t* infoFlags);

    // Waits until every frame submitted with a presentation time up to
    // completeUntil (all of them for an invalid time) has been delivered.
    Status completeFrames(MediaTime completeUntil);

    // Stops the session: queued frames are discarded without a callback, the
    // frame being coded is finished, the compression thread ends. Later calls
    // return KInvalidSessionError.
    void invalidate();

    // Invalidates (when not done yet) and frees the session.
    void release();

private:
    struct Settings {
        bool realTime = false;
        bool allowFrameReordering = true;
        ProfileLevel profile = ProfileLevel::H264HighAutoLevel;
        int32_t maxKeyFrameInterval = 0;
        int32_t averageBitRate = 5000000;
    };
    struct Pending {
        PixelBuffer* buffer = nullptr;
        MediaTime time;
        bool forceKeyFrame = false;
        void* frameContext = nullptr;
        uint64_t sequence = 0;
    };
    static constexpr size_t KQueueCapacity = 8;

    CompressionSession(int32_t width, int32_t height, OutputCallback callback, void* outputContext);
    ~CompressionSession();

    void run();
    Status startCodec(const Settings& settings);
    void applyLiveSettings(const Settings& settings);
    void codeFrame(const Pending& frame);
    bool fillPlanes(PixelBuffer* buffer);
    void adjustFrameRate(MediaTime time);
    void splitUnit(const uint8_t* bytes, size_t length, bool* foundSets);

    // Fixed at creation.
    const int32_t mWidth;
    const int32_t mHeight;
    const int32_t mCodedWidth;   // even, at least 16
    const int32_t mCodedHeight;  // even, at least 16
    const OutputCallback mCallback;
    void* const mOutputContext;

    std::mutex mMutex;              // guards everything down to mThread
    std::condition_variable mWake;  // the compression thread has work
    std::condition_variable mDone;  // a frame or a prepare request finished
    Settings mSettings;
    bool mSettingsChanged = false;
    bool mPrepareWanted = false;
    bool mPrepareDone = false;
    Status mPrepareStatus = KNoError;
    bool mInvalid = false;
    bool mStopping = false;
    bool mBusy = false;  // the queue head is being coded
    Pending mQueue[KQueueCapacity];
    size_t mHead = 0;
    size_t mQueued = 0;
    uint64_t mSubmitted = 0;  // sequence of the last submitted frame
    uint64_t mCompleted = 0;  // frames delivered (or discarded)
    std::thread mThread;

    // Compression thread only.
    ISVCEncoder* mCodec = nullptr;
    Settings mCodecSettings;
    float mFrameRate = 60.0f;
    MediaTime mLastTime;
    std::vector<uint8_t> mPlanes[3];  // I420 copies (luma only when padded)
    std::vector<std::vector<uint8_t>> mSets;
    size_t mSetCount = 0;
    FormatDescription mFormat;
    BlockBuffer mBlock;
    SampleBuffer mSample;
};

}  // namespace platform::video
