#pragma once
// The screen capture stream as the capture service's screen-stream source and
// its direct probe call it: shareable content with completion, a content
// filter on one display, a stream configuration, a stream with a delegate and
// a screen output on a sample queue, start/stop/update calls with
// completions, and samples with their frame attachments (status, content
// rectangle, content scale, scale factor, dirty rectangles) and image buffer.
//
// Frames come from the display's producer (FrameProducer.h): X's screen or
// the simulated world's picture, scaled to the configured size; the failures
// of every call come from the capture world (CaptureSim.h).
//
// Threads: completions run on a global queue; samples run on the output's
// sample queue, one at a time, each sample valid only during the call (its
// surface is refreshed for the next frame afterwards); the delegate's stop
// runs on a global queue. Every call may be made from any thread but the
// sample queue.

#include "platform/capture/Surface.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/display/Display.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::capture::sck {

struct Error {
    std::string domain;
    long code = 0;
    std::string description;
};
constexpr const char* KStreamErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
// The person stopped sharing from the system's controls.
constexpr long KUserStopped = -3817;
// Screen recording is not permitted (the shareable-content query's answer).
constexpr long KUserDeclined = -3801;
// Default code of a failure the world asks for without one.
constexpr long KFailedToStart = -3802;

struct ShareableDisplay {
    uint32_t displayID = 0;
    int width = 0, height = 0;  // points
    display::Rect frame;
};
struct ShareableContent {
    std::vector<ShareableDisplay> displays;  // the online display list's order
};
// content is null exactly when error is not.
using ContentCompletion =
    std::function<void(std::shared_ptr<const ShareableContent> content, std::shared_ptr<const Error> error)>;
void getShareableContent(ContentCompletion completion);

// A filter on one display that excludes no windows.
struct ContentFilter {
    ContentFilter() = default;
    explicit ContentFilter(const ShareableDisplay& display) : displayID(display.displayID) {}
    uint32_t displayID = 0;
};

constexpr int KCaptureResolutionAutomatic = 0;
constexpr int KCaptureResolutionBest = 1;
constexpr int KCaptureResolutionNominal = 2;

struct StreamConfiguration {
    int width = 0, height = 0;        // delivered size; below 1: the display's
    double minimumFrameInterval = 0;  // seconds; 0: as fast as changes come
    bool showsCursor = true;
    uint32_t pixelFormat = KPixelFormatBGRA;  // 'BGRA' or 'l10r'
    int queueDepth = 3;
    std::string colorSpaceName = "sRGB";
    int captureResolution = KCaptureResolutionAutomatic;
};

enum class OutputType { Screen, Audio };

// Values of the frame-status attachment.
constexpr int KFrameComplete = 0;
constexpr int KFrameIdle = 1;
constexpr int KFrameBlank = 2;
constexpr int KFrameSuspended = 3;
constexpr int KFrameStarted = 4;
constexpr int KFrameStopped = 5;

// One attachment value: a number, a rectangle (as a rectangle value or as a
// dictionary representation of one), an array, or something else.
struct AttachmentValue {
    enum class Kind { Missing, Number, RectValue, RectDictionary, Array, Other };
    Kind kind = Kind::Missing;
    double number = 0;
    display::Rect rect;
    std::vector<AttachmentValue> items;  // capacity kept from frame to frame
};

// The first attachment dictionary of a sample.
struct FrameInfo {
    AttachmentValue status;
    AttachmentValue contentRect;
    AttachmentValue contentScale;
    AttachmentValue scaleFactor;
    AttachmentValue dirtyRects;
};

// The sample's pixels: a surface, or (without one) memory that is reached
// through a read-only lock.
class ImageBuffer {
public:
    Surface* surface() const { return mSurface; }
    int width() const { return mWidth; }
    int height() const { return mHeight; }
    // KSurfaceSuccess or KSurfaceLockFailed.
    int lockBaseAddress(uint32_t options);
    int unlockBaseAddress(uint32_t options);
    // Null unless locked.
    const void* baseAddress() const { return mLocked ? mPixels : nullptr; }
    size_t bytesPerRow() const { return mRowBytes; }

private:
    friend struct StreamAccess;
    Surface* mSurface = nullptr;
    const uint8_t* mPixels = nullptr;
    size_t mRowBytes = 0;
    int mWidth = 0, mHeight = 0;
    bool mLocked = false;
    int mFailLocks = 0;
};

class SampleBuffer {
public:
    // The attachment array's first dictionary; null when there is none.
    const FrameInfo* attachments() const { return mHasAttachments ? &mInfo : nullptr; }
    // Null when the sample has no image buffer.
    ImageBuffer* imageBuffer() const { return mHasImage ? &mImage : nullptr; }

private:
    friend struct StreamAccess;
    bool mHasAttachments = false;
    bool mHasImage = false;
    FrameInfo mInfo;
    mutable ImageBuffer mImage;
};

class Stream;

class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void didOutputSampleBuffer(Stream& stream, const SampleBuffer& sample, OutputType type) = 0;
};

class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    // The stream ended by itself; error is null when the system gave none.
    virtual void didStopWithError(Stream& stream, const Error* error) = 0;
};

using Completion = std::function<void(const Error* error)>;

class Stream {
public:
    // Null when the stream cannot be made (the world's "createStream").
    // The stream holds the delegate (which may be null).
    static std::shared_ptr<Stream> create(const ContentFilter& filter,
                                          const StreamConfiguration& configuration,
                                          std::shared_ptr<StreamDelegate> delegate);
    ~Stream();

    // Adds the screen output, delivered on sampleQueue. False with *error.
    bool addStreamOutput(std::shared_ptr<StreamOutput> output, OutputType type,
                         const dispatch::Queue& sampleQueue, Error* error);
    void startCapture(Completion completion);
    // After the completion no sample starts; one already running finishes.
    void stopCapture(Completion completion);
    void updateConfiguration(const StreamConfiguration& configuration, Completion completion);
    void updateContentFilter(const ContentFilter& filter, Completion completion);

    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    struct Core;

private:
    explicit Stream(std::shared_ptr<Core> core);
    std::shared_ptr<Core> mCore;
};

}  // namespace platform::capture::sck
