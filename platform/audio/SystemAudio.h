#pragma once
// System-audio capture as the engine's echo reference uses it: shareable
// content (the displays), a display stream configured to capture audio,
// stream outputs and a delegate, start and stop with completions, and the
// audio sample buffers it delivers (format, buffer list, sample count,
// presentation time on the host clock).
//
// On Linux the sound is the WAV named in the simulated world (AudioSim.h),
// played at real time scaled by the world's time factor, in whatever rate,
// width, byte order and channel count the file has, or an ALSA capture PCM
// the world names, when it exists. Failures come from the world. The host clock is CLOCK_MONOTONIC in
// nanoseconds (time base 1/1).
//
// Threads: completions run on a thread of the stand-in's own; sample buffers
// run on the queue given with the output; the delegate's stop on any thread.

#include "platform/dispatch/Dispatch.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

// ---- Host clock and media times -------------------------------------------
// The host clock's current time, nanoseconds.
uint64_t hostTimeNow();
// A host-clock delay scaled by the world's time factor, for scheduling waits
// (back-offs) so that tests run them fast.
dispatch::Nanoseconds hostDelay(dispatch::Nanoseconds delay);

struct MediaTime {
    static constexpr uint32_t KValid = 1;
    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;
    bool valid() const { return (flags & KValid) != 0 && timescale > 0; }
};

// ---- Sample buffers --------------------------------------------------------
constexpr uint32_t KFormatLinearPcm = 0x6c70636d;  // 'lpcm'
constexpr uint32_t KFormatFlagIsFloat = 1u << 0;
constexpr uint32_t KFormatFlagIsBigEndian = 1u << 1;
constexpr uint32_t KFormatFlagIsSignedInteger = 1u << 2;
constexpr uint32_t KFormatFlagIsPacked = 1u << 3;
constexpr uint32_t KFormatFlagIsNonInterleaved = 1u << 5;

struct StreamDescription {
    double sampleRate = 0;
    uint32_t formatId = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
};

struct AudioBuffer {
    uint32_t numberChannels = 0;
    uint32_t dataByteSize = 0;
    void* data = nullptr;
};

// A variable-length list as the platform lays it out: the count, then that
// many buffers. Its byte size for n buffers is bufferListBytes(n).
struct AudioBufferList {
    uint32_t numberBuffers = 0;
    AudioBuffer buffers[1];
};
constexpr size_t bufferListBytes(size_t buffers) {
    return offsetof(AudioBufferList, buffers) + sizeof(AudioBuffer) * (buffers ? buffers : 1);
}

// Results of the buffer-list calls.
constexpr int32_t KSampleBufferError = -12731;
constexpr int32_t KSampleBufferArrayTooSmall = -12737;

class SampleBuffer {
public:
    struct Data;
    explicit SampleBuffer(std::shared_ptr<const Data> data) : mData(std::move(data)) {}

    bool isValid() const;
    bool dataIsReady() const;
    // Null when the buffer has no format.
    const StreamDescription* format() const;
    int64_t numSamples() const;
    MediaTime presentationTimeStamp() const;

    // The size a buffer list needs (first call), then the list itself into
    // list, which has listBytes of room; *retained keeps the samples alive
    // while the list's data pointers are used. A list that does not fit is
    // KSampleBufferArrayTooSmall.
    int32_t bufferListSizeNeeded(size_t* size) const;
    int32_t bufferList(AudioBufferList* list, size_t listBytes, std::shared_ptr<const void>* retained) const;

private:
    std::shared_ptr<const Data> mData;
};

// ---- Shareable content and streams ----------------------------------------
struct ShareableDisplay {
    uint32_t displayId = 0;
    int32_t width = 0;
    int32_t height = 0;
};
struct ShareableContent {
    std::vector<ShareableDisplay> displays;
};
// (content or null, error code (0 without error), error description).
using ContentHandler = std::function<void(std::shared_ptr<const ShareableContent>, int64_t, std::string)>;
void getShareableContent(ContentHandler completion);

struct ContentFilter {
    uint32_t displayId = 0;  // the display, excluding no applications, excepting no windows
};

struct StreamConfiguration {
    int32_t width = 0;
    int32_t height = 0;
    MediaTime minimumFrameInterval;
    uint32_t pixelFormat = 0;
    bool showsCursor = true;
    int32_t queueDepth = 3;
    bool capturesAudio = false;
    int32_t sampleRate = 48000;
    int32_t channelCount = 2;
    bool excludesCurrentProcessAudio = false;
};

enum class OutputType { Screen, Audio };

class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void didOutputSampleBuffer(const SampleBuffer& buffer, OutputType type) = 0;
};

class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    // The stream stopped by itself: code 0 without an error.
    virtual void didStopWithError(int64_t code, const std::string& message) = 0;
};

// (error code, 0 on success; its description).
using StreamHandler = std::function<void(int64_t, std::string)>;

class Stream {
public:
    struct Core;
    // Null when no stream can be made. The stream keeps the delegate weakly.
    static std::shared_ptr<Stream> create(const ContentFilter& filter,
                                          const StreamConfiguration& configuration,
                                          const std::shared_ptr<StreamDelegate>& delegate);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Adds an output for one type of sample; false with *code and
    // *message on failure. The stream keeps the output strongly.
    bool addStreamOutput(const std::shared_ptr<StreamOutput>& output, OutputType type,
                         const dispatch::Queue& queue, int64_t* code, std::string* message);
    void startCapture(StreamHandler completion);
    // Stops delivery; no sample buffer is delivered once the completion ran.
    void stopCapture(StreamHandler completion);

private:
    explicit Stream(std::shared_ptr<Core> core) : mCore(std::move(core)) {}
    std::shared_ptr<Core> mCore;
};

// Whether this process may record the screen (and with it system audio).
bool preflightScreenCaptureAccess();
// The main display's id; 0 when there is none.
uint32_t mainDisplayId();

}  // namespace platform::audio
