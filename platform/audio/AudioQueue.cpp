/*
 * Records sound from a simulated microphone into buffers that the caller supplies, with one
 * recording thread per started queue. A caller makes a queue, allocates and enqueues buffers, then
 * starts it; the thread takes the oldest enqueued buffer, fills it from an ALSA capture PCM or
 * else from a looped WAV, and hands it to the input callback, which may enqueue it again. A
 * process-wide registry of live queues lets the calls refuse a handle that was disposed. Each
 * queue's own mutex guards its buffers, listeners and run state, and is not held while callbacks,
 * listeners or joins run, because those need it themselves.
 */
#include "platform/audio/AudioQueue.h"

#include "platform/audio/AudioWorld.h"
#include "platform/audio/Hal.h"
#include "platform/audio/WorldSound.h"
#include "platform/sys/AudioThread.h"
#include "platform/sys/Deadline.h"
#include "platform/world/World.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace platform::audio {

using world::Json;

namespace {

constexpr double KRate = 48000.0;

// Queues alive in this process. Made once and never destroyed.
struct Registry {
    std::mutex mutex;  // guards live
    std::set<AudioQueueRef> live;
};

// The registry outlives static destruction, so a queue call made while the process exits still
// finds a constructed mutex.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Compares the pointer only and never dereferences it, so a disposed or null handle can be tested.
bool isLive(AudioQueueRef queue) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.count(queue) != 0;
}

// The status the world file sets for this call under audioQueue.fail. A non-zero value makes the
// caller return it before doing any work.
int32_t injected(const char* call) {
    return int32_t(detail::world()["audioQueue"]["fail"][call].toInt());
}

// The result points into world, so world must outlive it. A device with the right UID but no input
// channels does not match.
const Json* inputDevice(const Json& world, const std::string& uid) {
    for (const Json& d : world["devices"].items())
        if (d["uid"].toString() == uid && d["inputChannels"].toInt() > 0) return &d;
    return nullptr;
}

// One sample of the first channel at p as signed 16-bit.
int16_t firstChannelSample(const uint8_t* p, const StreamDescription& f) {
    const uint32_t bytes = f.bitsPerChannel / 8;
    const bool big = (f.formatFlags & KFormatFlagIsBigEndian) != 0;
    if ((f.formatFlags & KFormatFlagIsFloat) != 0) {
        double v = 0;
        if (bytes == 4) {
            // Builds the integer from its lowest byte up, whatever the host's byte order: for i =
            // 0 big-endian data gives p[3] and little-endian data p[0]. The copy by memcpy then
            // reinterprets the bits without breaking the aliasing rules.
            uint32_t u = 0;
            for (uint32_t i = 0; i < 4; ++i)
                u |= uint32_t(p[big ? 3 - i : i]) << (8 * i);
            float x;
            std::memcpy(&x, &u, 4);
            v = x;
        } else if (bytes == 8) {
            uint64_t u = 0;
            for (uint32_t i = 0; i < 8; ++i)
                u |= uint64_t(p[big ? 7 - i : i]) << (8 * i);
            std::memcpy(&v, &u, 8);
        }
        // Full scale needs the clamp: 1.0 gives 32768, which is cut to 32767, while -1.0 gives
        // exactly -32768 and 0.5 gives 16384. A float of a width other than 4 or 8 bytes leaves v
        // at 0, which is silence.
        return int16_t(std::clamp(std::lround(v * 32768.0), -32768l, 32767l));
    }
    // WAV stores 8-bit samples unsigned around 128, so 128 becomes 0, 255 becomes 32512 and 0
    // becomes -32768.
    if (bytes == 1) return int16_t((int(p[0]) - 128) << 8);
    // The two most significant bytes of a signed integer sample.
    const uint8_t hi = big ? p[0] : p[bytes - 1];
    // A little-endian 24-bit sample takes p[2] as high byte and p[1] as low byte; p[0] is dropped
    // without rounding.
    const uint8_t lo = big ? p[1] : p[bytes - 2];
    return int16_t(uint16_t(hi << 8 | lo));
}

// The device's sound as the queue records it: 48 kHz signed 16-bit mono.
std::vector<int16_t> soundOf(const Json& device) {
    // An empty result, from a WAV that does not load, has no frames or has no positive rate, is
    // played by run as silence.
    detail::Wav wav;
    std::vector<int16_t> out;
    if (!detail::loadWav(device["inputWav"].toString(), &wav) || wav.frames == 0) return out;
    const StreamDescription& f = wav.format;
    if (!(f.sampleRate > 0)) return out;
    // Keeps the duration: 44100 frames at 44.1 kHz become 48000 frames.
    const size_t frames = size_t(double(wav.frames) * KRate / f.sampleRate);
    out.resize(frames);
    for (size_t k = 0; k < frames; ++k) {
        // Takes the source frame at or before the wanted time, without interpolation. From 96 kHz,
        // k = 1 reads frame 2; from 44.1 kHz, k = 1 gives 0.92 and reads frame 0 again. The min
        // keeps the index within the last frame.
        const size_t source = std::min(wav.frames - 1, size_t(double(k) * f.sampleRate / KRate));
        out[k] = firstChannelSample(wav.data.data() + source * f.bytesPerFrame, f);
    }
    return out;
}

// The bytes member must stay declared before buffer, whose audioData points into it. The vector
// must not be resized nor the object copied, or that pointer would no longer match.
struct Buffer {
    explicit Buffer(uint32_t bytes) : bytes(bytes), buffer{bytes, this->bytes.data(), 0} {}
    std::vector<uint8_t> bytes;
    AudioQueueBuffer buffer;
};

// The three values together identify a registration; removal has to give the same three.
struct Listener {
    uint32_t property;
    AudioQueuePropertyListener call;
    void* userData;
};

}  // namespace

// The callback and userData are set before the queue enters the registry and do not change
// afterwards, so the recording thread reads them without the mutex.
struct AudioQueueObject {
    AudioQueueInputCallback callback = nullptr;
    void* userData = nullptr;

    std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    std::string device;
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<AudioQueueBuffer*> enqueued;  // oldest first; capacity = buffers
    std::vector<Listener> listeners;
    bool running = false;
    bool stopRequested = false;
    // Stays joinable after a recording that ended by itself. It must be moved out and joined
    // before a new thread is assigned or the queue is deleted, since std::thread otherwise
    // terminates the process.
    std::thread recorder;

    // Listeners are called from a copy so that they can call functions such as
    // audioQueueIsRunning, which lock the same non-recursive mutex.
    std::vector<Listener> listenersCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return listeners;
    }

    void notifyRunning() {
        for (const Listener& l : listenersCopy())
            if (l.property == KAudioQueuePropertyIsRunning) l.call(l.userData, this, l.property);
    }

    // The oldest enqueued buffer, or null.
    AudioQueueBuffer* takeBuffer() {
        std::lock_guard<std::mutex> lock(mutex);
        if (enqueued.empty()) return nullptr;
        AudioQueueBuffer* b = enqueued.front();
        enqueued.erase(enqueued.begin());
        return b;
    }

    // Waits until `due` (steady; KNever: for the stop alone) or a stop;
    // false on a stop.
    bool waitUntil(sys::SteadyTime due) {
        std::unique_lock<std::mutex> lock(mutex);
        return !sys::waitUntil(wake, lock, due, [&] { return stopRequested; });
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopRequested;
    }

    // Fills buffers from the ALSA capture PCM `name`; false when it cannot
    // be opened.
    bool record(const std::string& name, sys::RealTimeWatch& watch) {
        snd_pcm_t* pcm = detail::openAlsaCapture(name);
        if (pcm == nullptr) return false;
        // Receives the sound while no buffer is enqueued, so that the device keeps being read and
        // that stretch is dropped. Its 4800 samples also cap each read: a buffer with room for
        // 9600 frames gets at most 4800.
        std::vector<int16_t> scratch(4800);
        while (!stopping()) {
            watch.tick();
            AudioQueueBuffer* b = takeBuffer();
            int16_t* into = b ? static_cast<int16_t*>(b->audioData) : scratch.data();
            const size_t frames = b ? b->audioDataBytesCapacity / 2 : 480;
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm, into, std::min<size_t>(frames, scratch.size()));
            if (n < 0) {
                // The buffer got no sound, so it returns to the front and keeps its place as the
                // oldest.
                if (b) enqueueFront(b);
                // An error that ALSA can recover from, such as an overrun, leads to another read.
                // Any other ends the recording, and since record then returns true, run does not
                // go on with the WAV.
                if (snd_pcm_recover(pcm, int(n), 1) < 0) break;
                continue;
            }
            if (b) {
                // A read may return fewer frames than asked; the size tells the callback how many
                // bytes are valid, at 2 bytes per mono frame.
                b->audioDataByteSize = uint32_t(n) * 2;
                callback(userData, this, b);
            }
        }
        snd_pcm_close(pcm);
        return true;
    }

    void enqueueFront(AudioQueueBuffer* b) {
        std::lock_guard<std::mutex> lock(mutex);
        enqueued.insert(enqueued.begin(), b);
    }

    // The recording thread: one buffer's worth of sound per buffer's
    // duration (scaled), into the oldest enqueued buffer.
    void run(std::vector<int16_t> sound, std::string alsa, int64_t stopAfterMs) {
        // The queue's recording thread runs real-time where the system allows.
        sys::RealTimeWatch watch("audio queue recording thread");
        watch.raise();
        // The thread is created while audioQueueStart holds the mutex, so copying the listeners
        // waits until start has finished, and a listener that asks finds the queue running.
        notifyRunning();
        if (!record(alsa, watch)) {
            const double factor = world::timeFactor();
            const auto start = std::chrono::steady_clock::now();
            const sys::SteadyTime stopAt =
                stopAfterMs > 0 ? sys::steadyAfter(start, double(stopAfterMs) * 1e6 * factor) : sys::KNever;
            uint64_t position = 0;  // frames recorded since the start
            for (;;) {
                watch.tick();
                const uint64_t frames = 480;
                // Due times count from the start, not from the last wake, so time spent in
                // callbacks does not add up as drift. At factor 1 the first is at 10 ms; a
                // 4800-frame buffer filled then moves the next to 110 ms.
                const sys::SteadyTime due =
                    sys::steadyAfter(start, double(position + frames) * 1e9 * factor / KRate);
                if (!waitUntil(std::min(due, stopAt))) break;
                // The wait also ends at stopAt, and then the recording ends without filling
                // another buffer.
                if (std::chrono::steady_clock::now() >= stopAt) break;
                AudioQueueBuffer* b = takeBuffer();
                if (b) {
                    auto* out = static_cast<int16_t*>(b->audioData);
                    const size_t n = b->audioDataBytesCapacity / 2;
                    // Fills the whole buffer, going back to the first sample when the sound runs
                    // out.
                    for (size_t i = 0; i < n; ++i)
                        out[i] = sound.empty() ? 0 : sound[(position + i) % sound.size()];
                    b->audioDataByteSize = uint32_t(n * 2);
                    position += n;
                    callback(userData, this, b);
                } else {
                    // The position advances without a buffer too, so the next one continues 10 ms
                    // further on in the sound.
                    position += frames;
                }
            }
        }
        {
            // Cleared before the listeners are told, so that they read 0. The lock must end with
            // this block, because notifyRunning takes the same mutex.
            std::lock_guard<std::mutex> lock(mutex);
            running = false;
        }
        notifyRunning();
    }

    void stop() {
        std::thread done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopRequested = true;
            // Moving the thread out under the lock lets only one caller join it; a repeated stop
            // finds nothing to join.
            done = std::move(recorder);
        }
        wake.notify_all();
        // Joined without the mutex, which the recording thread needs in order to see the stop and
        // finish.
        if (done.joinable()) done.join();
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
    }
};

int32_t audioQueueNewInput(const StreamDescription& format, AudioQueueInputCallback callback, void* userData,
                           AudioQueueRef* queue) {
    if (queue == nullptr) return KAudioParamError;
    *queue = nullptr;
    // An injected status comes before the remaining argument checks, with *queue already null.
    if (const int32_t status = injected("newInput")) return status;
    if (callback == nullptr) return KAudioParamError;
    const StreamDescription offered = detail::pcm16Mono48k();
    const bool pcm16Mono = format.formatId == offered.formatId && format.sampleRate == offered.sampleRate &&
                           format.channelsPerFrame == 1 && format.bitsPerChannel == 16 &&
                           format.bytesPerFrame == 2 && format.framesPerPacket == 1 &&
                           (format.formatFlags & KFormatFlagIsSignedInteger) != 0 &&
                           (format.formatFlags & (KFormatFlagIsFloat | KFormatFlagIsBigEndian)) == 0;
    if (!pcm16Mono) return KAudioFormatUnsupported;
    auto* q = new AudioQueueObject;
    q->callback = callback;
    q->userData = userData;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.insert(q);
    *queue = q;
    return KNoError;
}

// A running recording keeps its sound, because the device is looked up only in audioQueueStart.
int32_t audioQueueSetCurrentDevice(AudioQueueRef queue, const std::string& uid) {
    if (!isLive(queue)) return KAudioQueueInvalidQueue;
    if (const int32_t status = injected("device")) return status;
    if (!inputDevice(detail::world(), uid)) return KAudioQueueInvalidDevice;
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->device = uid;
    return KNoError;
}

int32_t audioQueueAddPropertyListener(AudioQueueRef queue, uint32_t property,
                                      AudioQueuePropertyListener listener, void* userData) {
    if (!isLive(queue)) return KAudioQueueInvalidQueue;
    if (const int32_t status = injected("listener")) return status;
    if (property != KAudioQueuePropertyIsRunning || listener == nullptr) return KAudioQueueInvalidProperty;
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->listeners.push_back({property, listener, userData});
    return KNoError;
}

int32_t audioQueueRemovePropertyListener(AudioQueueRef queue, uint32_t property,
                                         AudioQueuePropertyListener listener, void* userData) {
    if (!isLive(queue)) return KAudioQueueInvalidQueue;
    std::lock_guard<std::mutex> lock(queue->mutex);
    auto& all = queue->listeners;
    const auto it = std::find_if(all.begin(), all.end(), [&](const Listener& l) {
        return l.property == property && l.call == listener && l.userData == userData;
    });
    if (it == all.end()) return KAudioQueueInvalidProperty;
    all.erase(it);
    return KNoError;
}

int32_t audioQueueAllocateBuffer(AudioQueueRef queue, uint32_t bytes, AudioQueueBuffer** buffer) {
    if (!isLive(queue)) return KAudioQueueInvalidQueue;
    // An odd size is refused because a sample takes two bytes.
    if (buffer == nullptr || bytes == 0 || bytes % 2 != 0) return KAudioParamError;
    std::lock_guard<std::mutex> lock(queue->mutex);
    // Each Buffer is allocated on its own, so the pointers given to callers stay valid when the
    // vector grows.
    queue->buffers.push_back(std::make_unique<Buffer>(bytes));
    // Room for every buffer is made here, so that enqueuing from the recording thread's callback
    // needs no allocation.
    queue->enqueued.reserve(queue->buffers.size());
    *buffer = &queue->buffers.back()->buffer;
    return KNoError;
}

int32_t audioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBuffer* buffer) {
    if (!isLive(queue)) return KAudioQueueInvalidQueue;
    if (const int32_t status = injected("enqueue")) return status;
    std::lock_guard<std::mutex> lock(queue->mutex);
    // Only addresses are compared, so a foreign pointer is refused without being read. A buffer
    // already waiting is refused too, as it would otherwise be filled twice.
    const bool ours = std::any_of(queue->buffers.begin(), queue->buffers.end(),
                                  [&](const std::unique_ptr<Buffer>& b) { return &b->buffer == buffer; });
    const bool queued =
        std::find(queue->enqueued.begin(), queue->enqueued.end(), buffer) != queue->enqueued.end();
    if (!ours || queued) return KAudioQueueInvalidBuffer;
    queue->enqueued.push_back(buffer);
    return KNoError;
}

int32_t audioQueueStart(AudioQueueRef queue) {
    if (!isLive(queue)) return KAudioQueueInvalidQueue;
    if (const int32_t status = injected("start")) return status;
    // Kept for the whole call, since device points into it.
    const Json world = detail::world();
    std::thread ranOut;  // a recording that stopped by itself: its thread ends with its last callback
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->running) return KNoError;
        ranOut = std::move(queue->recorder);
    }
    // Joined without the mutex, because the old thread may still need it to copy the listeners for
    // its last notification.
    if (ranOut.joinable()) ranOut.join();
    std::lock_guard<std::mutex> lock(queue->mutex);
    const Json* device = inputDevice(world, queue->device);
    // Falls back to the default input when the queue's device matches no input device in the
    // world.
    if (!device) {
        ObjectId id = 0;
        std::string uid;
        defaultInputDevice(&id);
        if (deviceUid(id, &uid) == KNoError) device = inputDevice(world, uid);
    }
    if (!device) return KAudioQueueInvalidDevice;
    queue->running = true;
    // An earlier stop leaves this set, and the new thread would end at once if it were not
    // cleared.
    queue->stopRequested = false;
    // The thread gets its own sound, PCM name and time limit, so later edits of the world do not
    // reach a running recording.
    queue->recorder =
        std::thread(&AudioQueueObject::run, queue, soundOf(*device), (*device)["inputAlsa"].toString(),
                    world["audioQueue"]["stopAfterMs"].toInt());
    return KNoError;
}

// Both values of the flag wait for the recording thread to end. Buffers still enqueued stay so and
// are filled after the next start.
int32_t audioQueueStop(AudioQueueRef queue, bool) {
    if (!isLive(queue)) return KAudioQueueInvalidQueue;
    queue->stop();
    return KNoError;
}

int32_t audioQueueDispose(AudioQueueRef queue, bool) {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Erasing first makes a second dispose return KAudioQueueInvalidQueue. The registry lock
        // must be released before stop joins, because a callback still running may call isLive; it
        // then finds the queue gone.
        if (r.live.erase(queue) == 0) return KAudioQueueInvalidQueue;
    }
    queue->stop();
    delete queue;
    return KNoError;
}

int32_t audioQueueIsRunning(AudioQueueRef queue, uint32_t* running) {
    if (!isLive(queue)) return KAudioQueueInvalidQueue;
    if (running == nullptr) return KAudioParamError;
    std::lock_guard<std::mutex> lock(queue->mutex);
    *running = queue->running ? 1 : 0;
    return KNoError;
}

namespace sim {

int liveAudioQueues() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return int(r.live.size());
}

}  // namespace sim
}  // namespace platform::audio
