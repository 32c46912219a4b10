#include "platform/audio/SystemAudio.h"

#include "platform/audio/AudioWorld.h"
#include "platform/audio/WorldSound.h"
#include "platform/display/Display.h"
#include "platform/sys/AudioThread.h"
#include "platform/sys/Deadline.h"
#include "platform/world/World.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <time.h>

namespace platform::audio {

using detail::loadWav;
using detail::Wav;
using world::Json;

uint64_t hostTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

dispatch::Nanoseconds hostDelay(dispatch::Nanoseconds delay) {
    return world::scaled(delay);
}

// ---- Sample buffers --------------------------------------------------------

struct SampleBuffer::Data {
    struct Buffer {
        uint32_t channels = 0;
        size_t offset = 0;  // into bytes
        uint32_t size = 0;
        bool nullData = false;
    };
    bool valid = true;
    bool ready = true;
    bool hasFormat = true;
    StreamDescription format;
    int64_t samples = 0;
    MediaTime pts;
    std::shared_ptr<std::vector<uint8_t>> bytes;
    std::vector<Buffer> buffers;
    int32_t sizeStatus = 0;
    int32_t listStatus = 0;
    size_t reportedListBytes = 0;
};

bool SampleBuffer::isValid() const {
    return mData && mData->valid;
}
bool SampleBuffer::dataIsReady() const {
    return mData && mData->ready;
}
const StreamDescription* SampleBuffer::format() const {
    return mData && mData->hasFormat ? &mData->format : nullptr;
}
int64_t SampleBuffer::numSamples() const {
    return mData ? mData->samples : 0;
}
MediaTime SampleBuffer::presentationTimeStamp() const {
    return mData ? mData->pts : MediaTime{};
}

int32_t SampleBuffer::bufferListSizeNeeded(size_t* size) const {
    if (!mData) return KSampleBufferError;
    if (mData->sizeStatus != 0) return mData->sizeStatus;
    *size = mData->reportedListBytes ? mData->reportedListBytes : bufferListBytes(mData->buffers.size());
    return 0;
}

int32_t SampleBuffer::bufferList(AudioBufferList* list, size_t listBytes,
                                 std::shared_ptr<const void>* retained) const {
    if (!mData || list == nullptr) return KSampleBufferError;
    if (mData->listStatus != 0) return mData->listStatus;
    if (listBytes < bufferListBytes(mData->buffers.size())) return KSampleBufferArrayTooSmall;
    list->numberBuffers = uint32_t(mData->buffers.size());
    for (size_t i = 0; i < mData->buffers.size(); ++i) {
        const Data::Buffer& b = mData->buffers[i];
        AudioBuffer& out = list->buffers[i];
        out.numberChannels = b.channels;
        out.dataByteSize = b.size;
        out.data = b.nullData ? nullptr : mData->bytes->data() + b.offset;
    }
    if (retained) *retained = mData->bytes;
    return 0;
}

namespace {

struct Failure {
    int64_t code = 0;
    std::string message;
    bool set = false;
};

Failure failureOf(const Json& value) {
    if (!value.isObject()) return {};
    return {value["code"].toInt(), value["message"].toString(), true};
}

// Where completions and the streams' own stops run: a queue of the stand-in,
// made once and never destroyed, so that work still queued while the
// process exits finds it intact.
const dispatch::Queue& completions() {
    static const dispatch::Queue* queue = new dispatch::Queue(
        dispatch::Queue::serial("platform.audio.completions", dispatch::Qos::UserInitiated));
    return *queue;
}

void runElsewhere(std::function<void()> work) {
    dispatch::async(completions(), std::move(work));
}

}  // namespace

void getShareableContent(ContentHandler completion) {
    runElsewhere([completion = std::move(completion)] {
        const Json world = detail::world();
        const Failure failure = failureOf(world["fail"]["content"]);
        if (failure.set) {
            completion(nullptr, failure.code, failure.message);
            return;
        }
        auto content = std::make_shared<ShareableContent>();
        if (!world["fail"]["noDisplays"].toBool()) {
            uint32_t ids[16];
            uint32_t count = 0;
            if (display::getOnlineDisplayList(16, ids, &count) == 0) {
                for (uint32_t i = 0; i < count; ++i)
                    content->displays.push_back({ids[i], 0, 0});
            }
        }
        completion(content, 0, {});
    });
}

bool preflightScreenCaptureAccess() {
    return display::preflightScreenCaptureAccess();
}

uint32_t mainDisplayId() {
    return display::mainDisplayId();
}

// ---- Streams ---------------------------------------------------------------

// The host time that never comes.
constexpr uint64_t KHostNever = UINT64_MAX;

struct Stream::Core : std::enable_shared_from_this<Stream::Core> {
    ContentFilter filter;
    StreamConfiguration configuration;
    std::weak_ptr<StreamDelegate> delegate;

    std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    std::shared_ptr<StreamOutput> audioOutput;
    dispatch::Queue audioQueue;
    std::shared_ptr<StreamOutput> screenOutput;
    uint64_t generation = 0;  // of the capture running now; 0 when stopped
    uint64_t nextGeneration = 0;
    std::thread player;

    // Ends the player; the caller does not hold mutex.
    void stopPlayer() {
        std::thread done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            generation = 0;
            done = std::move(player);
        }
        wake.notify_all();
        if (done.joinable()) {
            if (done.get_id() == std::this_thread::get_id()) {
                done.detach();
            } else {
                done.join();
            }
        }
    }

    bool current(uint64_t g) {
        std::lock_guard<std::mutex> lock(mutex);
        return generation == g;
    }

    // Waits until the host time `due` or until the capture g ends. False
    // when it ended. KHostNever waits for the end alone.
    bool waitUntil(uint64_t g, uint64_t due) {
        std::unique_lock<std::mutex> lock(mutex);
        return !sys::waitUntil(wake, lock, sys::steadyAtNs(due), [&] { return generation != g; });
    }

    void deliver(uint64_t g, std::shared_ptr<const SampleBuffer::Data> data) {
        std::shared_ptr<StreamOutput> output;
        dispatch::Queue queue;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (generation != g || !audioOutput) return;
            output = audioOutput;
            queue = audioQueue;
        }
        std::weak_ptr<Core> weak = weak_from_this();
        dispatch::async(queue, [weak, g, output, data = std::move(data)] {
            const std::shared_ptr<Core> core = weak.lock();
            if (!core || !core->current(g)) return;
            output->didOutputSampleBuffer(SampleBuffer(data), OutputType::Audio);
        });
    }

    // Records the ALSA capture PCM named by the world as capture g, 48 kHz
    // mono 16-bit, each chunk stamped with the host time of its first frame
    // (the time it was read less its duration). False when there is no such
    // device.
    bool record(uint64_t g, const Json& settings, sys::RealTimeWatch& watch) {
        snd_pcm_t* pcm = detail::openAlsaCapture(settings["alsa"].toString());
        if (pcm == nullptr) return false;
        const size_t chunk = 480;
        const StreamDescription f = detail::pcm16Mono48k();
        while (current(g)) {
            watch.tick();
            auto bytes = std::make_shared<std::vector<uint8_t>>(chunk * 2);
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm, bytes->data(), chunk);
            if (n < 0) {
                if (snd_pcm_recover(pcm, int(n), 1) < 0) break;
                continue;
            }
            auto data = std::make_shared<SampleBuffer::Data>();
            data->format = f;
            data->samples = n;
            data->bytes = std::move(bytes);
            data->buffers.push_back({1, 0, uint32_t(n * 2), false});
            data->pts = {int64_t(hostTimeNow()) - n * 1000000000 / 48000, 1000000000, MediaTime::KValid};
            deliver(g, std::move(data));
        }
        snd_pcm_close(pcm);
        return true;
    }

    // Plays the world's WAV as capture g from the host time `start` (when
    // the capture started): every chunk is delivered once the time of its
    // last frame has come, stamped with the host time of its first. The
    // sound keeps the time it plays at however late this thread comes to
    // run (a busy machine, no real-time rights): a late thread delivers
    // late, at once, never shifted.
    void play(uint64_t g, uint64_t start) {
        // The system's audio capture runs real-time where the system allows.
        sys::RealTimeWatch watch("system audio capture");
        watch.raise();
        const Json settings = detail::world()["systemAudio"];
        if (record(g, settings, watch)) return;
        Wav wav;
        if (!loadWav(settings["wav"].toString(), &wav) || wav.frames == 0) {
            // Nothing plays: the capture waits for its end.
            waitUntil(g, KHostNever);
            return;
        }
        const size_t chunk = size_t(std::clamp<int64_t>(settings["chunkFrames"].toInt(480), 1, 1 << 20));
        const bool planar = settings["nonInterleaved"].toBool();
        const bool loop = settings["loop"].toBool();
        const int64_t offset = settings["timestampOffsetNs"].toInt();
        const double factor = world::timeFactor();
        const StreamDescription& f = wav.format;
        const size_t sampleBytes = f.bitsPerChannel / 8;
        const size_t channels = f.channelsPerFrame;
        // Saturates at KHostNever: a time factor too large for the clock
        // makes a chunk that never comes, not one that is due at once.
        auto hostTimeOf = [&](uint64_t frame) {
            const double after = double(frame) * 1e9 * factor / f.sampleRate;
            return after < double(KHostNever - start) ? start + uint64_t(after) : KHostNever;
        };
        for (uint64_t played = 0;;) {
            watch.tick();
            const size_t first = size_t(played % wav.frames);
            if (!loop && played >= wav.frames) break;
            const size_t n = std::min(chunk, wav.frames - first);
            if (!waitUntil(g, hostTimeOf(played + n))) return;

            auto data = std::make_shared<SampleBuffer::Data>();
            data->format = f;
            data->samples = int64_t(n);
            data->bytes = std::make_shared<std::vector<uint8_t>>(n * f.bytesPerFrame);
            const uint8_t* src = wav.data.data() + first * f.bytesPerFrame;
            const uint32_t bufferBytes = uint32_t(n * (planar ? sampleBytes : f.bytesPerFrame));
            const uint32_t reported = settings["shortBuffers"].toBool() ? bufferBytes / 2 : bufferBytes;
            if (planar) {
                data->format.formatFlags |= KFormatFlagIsNonInterleaved;
                data->format.bytesPerFrame = data->format.bytesPerPacket = uint32_t(sampleBytes);
                for (size_t c = 0; c < channels; ++c) {
                    uint8_t* dst = data->bytes->data() + c * n * sampleBytes;
                    for (size_t i = 0; i < n; ++i)
                        std::memcpy(dst + i * sampleBytes, src + i * f.bytesPerFrame + c * sampleBytes,
                                    sampleBytes);
                    data->buffers.push_back(
                        {1, c * n * sampleBytes, reported, settings["nullData"].toBool()});
                }
            } else {
                std::memcpy(data->bytes->data(), src, n * f.bytesPerFrame);
                data->buffers.push_back({uint32_t(channels), 0, reported, settings["nullData"].toBool()});
            }
            if (!settings["invalidTimestamps"].toBool()) {
                data->pts = {int64_t(hostTimeOf(played)) + offset, 1000000000, MediaTime::KValid};
            }
            data->sizeStatus = int32_t(settings["sizeStatus"].toInt());
            data->listStatus = int32_t(settings["listStatus"].toInt());
            data->reportedListBytes = size_t(std::max<int64_t>(0, settings["listBytes"].toInt()));
            deliver(g, std::move(data));
            played += n;
        }
        waitUntil(g, KHostNever);
    }
};

std::shared_ptr<Stream> Stream::create(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       const std::shared_ptr<StreamDelegate>& delegate) {
    if (detail::world()["fail"]["create"].toBool()) return nullptr;
    auto core = std::make_shared<Core>();
    core->filter = filter;
    core->configuration = configuration;
    core->delegate = delegate;
    return std::shared_ptr<Stream>(new Stream(std::move(core)));
}

Stream::~Stream() {
    mCore->stopPlayer();
}

bool Stream::addStreamOutput(const std::shared_ptr<StreamOutput>& output, OutputType type,
                             const dispatch::Queue& queue, int64_t* code, std::string* message) {
    if (type == OutputType::Audio) {
        const Failure failure = failureOf(detail::world()["fail"]["addOutput"]);
        if (failure.set) {
            if (code) *code = failure.code;
            if (message) *message = failure.message;
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(mCore->mutex);
    if (type == OutputType::Audio) {
        mCore->audioOutput = output;
        mCore->audioQueue = queue;
    } else {
        mCore->screenOutput = output;
    }
    return true;
}

void Stream::startCapture(StreamHandler completion) {
    const Json world = detail::world();
    const Failure failure = failureOf(world["fail"]["start"]);
    if (failure.set) {
        runElsewhere(
            [completion = std::move(completion), failure] { completion(failure.code, failure.message); });
        return;
    }
    uint64_t g;
    {
        std::lock_guard<std::mutex> lock(mCore->mutex);
        if (mCore->generation == 0 && mCore->configuration.capturesAudio) {
            g = mCore->generation = ++mCore->nextGeneration;
            // The system's sound plays from now on, as the completion
            // will say, whenever the player's thread runs.
            const uint64_t start = hostTimeNow();
            mCore->player = std::thread([core = mCore, g, start] { core->play(g, start); });
        } else {
            g = mCore->generation;
        }
    }
    // A stream the world stops by itself stops only once it has started: the
    // stop is timed from the start's completion, on the same serial queue,
    // so the caller always hears of the start before the stop.
    std::function<void()> stopLater;
    const int64_t stopAfterMs = world["fail"]["stopAfterMs"].toInt();
    if (stopAfterMs > 0 && g != 0) {
        const int64_t code = world["fail"]["stopCode"].toInt();
        const std::string message = world["fail"]["stopMessage"].toString();
        std::weak_ptr<Core> weak = mCore;
        stopLater = [weak, g, code, message, stopAfterMs] {
            dispatch::after(completions(), hostDelay(std::chrono::milliseconds(stopAfterMs)),
                            [weak, g, code, message] {
                                const std::shared_ptr<Core> core = weak.lock();
                                if (!core || !core->current(g)) return;
                                core->stopPlayer();
                                if (const std::shared_ptr<StreamDelegate> d = core->delegate.lock())
                                    d->didStopWithError(code, message);
                            });
        };
    }
    runElsewhere([completion = std::move(completion), stopLater = std::move(stopLater)] {
        completion(0, {});
        if (stopLater) stopLater();
    });
}

void Stream::stopCapture(StreamHandler completion) {
    std::weak_ptr<Core> weak = mCore;
    runElsewhere([weak, completion = std::move(completion)] {
        if (const std::shared_ptr<Core> core = weak.lock()) core->stopPlayer();
        if (completion) completion(0, {});
    });
}

}  // namespace platform::audio
