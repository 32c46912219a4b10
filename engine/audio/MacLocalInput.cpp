/*
 * Records a microphone through an audio queue as 48 kHz mono 16-bit samples and keeps up to one
 * second of them in a ring for a caller to read. start() and stop() change the shared state at
 * once under the lock, then post the slow device work to one serial queue, where the steps run in
 * the order of the calls. The audio callback fills the ring, read() drains it from the oldest
 * sample, and a device that cannot be opened or that stops by itself ends up in failed() and
 * state().
 */
#include "engine/audio/MacLocalInput.h"

#include "audio-device/default-input/DefaultInputDevices.h"
#include "engine/base/EngineLog.h"
#include "platform/audio/AudioQueue.h"
#include "platform/audio/Hal.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/shell/Shell.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>

namespace Tavro {

namespace pa = platform::audio;
namespace pd = platform::dispatch;

namespace {

constexpr const char* KQueueLabel = "com.halvenworks.tavro.local-input";
constexpr const char* KLogPrefix = "Remote Mic local input: ";
constexpr uint64_t KRingSamples = 48000;  // one second
constexpr uint32_t KBufferFrames = 480;   // 10 ms
constexpr int KBuffers = 3;
constexpr int KMicrophoneAuthorised = 3;

// For this uncompressed mono format one packet is one frame of one 2-byte sample, so a buffer of
// 480 frames takes 960 bytes.
pa::StreamDescription recordingFormat() {
    pa::StreamDescription f;
    f.sampleRate = 48000;
    f.formatId = pa::KFormatLinearPcm;
    f.formatFlags = pa::KFormatFlagIsSignedInteger | pa::KFormatFlagIsPacked;
    f.bytesPerPacket = 2;
    f.framesPerPacket = 1;
    f.bytesPerFrame = 2;
    f.channelsPerFrame = 1;
    f.bitsPerChannel = 16;
    return f;
}

}  // namespace

// The audio callbacks get this object as a raw pointer. It stays valid because the posted step
// holds a shared reference to the core until dispose() has returned.
struct MacLocalInputCore {
    std::weak_ptr<MacLocalInputCore> self;
    pd::Queue queue = pd::Queue::serial(KQueueLabel);

    mutable std::mutex lock;  // guards everything below but failed
    bool started = false;
    std::atomic<bool> failed{false};
    pa::AudioQueueRef audioQueue = nullptr;
    std::array<int16_t, KRingSamples> ring{};
    uint64_t head = 0;
    uint64_t count = 0;
    std::string state = "stopped";

    // Takes the lock itself, so callers must not hold it. It leaves started set, so after a
    // failure start() does nothing until stop() has been called.
    void fail(const std::string& message) {
        logErr(KLogPrefix + message);
        std::lock_guard<std::mutex> guard(lock);
        state = message;
        failed = true;
    }

    // Clears the field in the same locked step, so one caller alone gets the queue to dispose of,
    // and callbacks that still arrive for it no longer match audioQueue.
    pa::AudioQueueRef takeQueue() {
        std::lock_guard<std::mutex> guard(lock);
        pa::AudioQueueRef q = audioQueue;
        audioQueue = nullptr;
        return q;
    }

    // Call without the lock held: the immediate stop may have to wait for a callback that wants
    // the same lock. The listener goes first so that this deliberate stop is not reported as a
    // failure.
    void dispose(pa::AudioQueueRef q) {
        pa::audioQueueRemovePropertyListener(q, pa::KAudioQueuePropertyIsRunning,
                                             &MacLocalInputCore::onRunning, this);
        pa::audioQueueStop(q, true);
        pa::audioQueueDispose(q, true);
    }

    // The device to record: the journal's previous input, else the default
    // input, else a substitute; never the virtual microphone. Empty: none.
    static std::string chooseDevice() {
        const uint32_t virtualId = findUID(KVirtualMicUid);
        const platform::world::Json journal = journalObject();
        // The previous input counts only while the journal says claimed, and only if it is still
        // present with an input; otherwise the choice falls through to the default device.
        if (journal["claimed"].toBool()) {
            const std::string previous = journal["previousUID"].toString();
            if (!previous.empty() && previous != KVirtualMicUid) {
                const uint32_t id = findUID(previous);
                if (id != 0 && hasInput(id)) return previous;
            }
        }
        pa::ObjectId d = 0;
        if (pa::defaultInputDevice(&d) != pa::KNoError) d = 0;
        if (d != 0 && d != virtualId && hasInput(d)) return uid(d);
        const uint32_t f = fallbackInput(virtualId);
        return f != 0 ? uid(f) : std::string();
    }

    void startStep() {
        {
            // A stop() may have come before this step ran; then nothing is opened.
            std::lock_guard<std::mutex> guard(lock);
            if (!started || audioQueue) return;
        }
        const std::string device = chooseDevice();
        if (device.empty()) {
            fail("no microphone besides Orvane Microphone");
            return;
        }
        pa::AudioQueueRef q = nullptr;
        int32_t status = pa::audioQueueNewInput(recordingFormat(), &MacLocalInputCore::onInput, this, &q);
        if (status != pa::KNoError || q == nullptr) {
            fail("AudioQueueNewInput failed (" + std::to_string(status) + ")");
            return;
        }
        status = pa::audioQueueSetCurrentDevice(q, device);
        if (status == pa::KNoError)
            status = pa::audioQueueAddPropertyListener(q, pa::KAudioQueuePropertyIsRunning,
                                                       &MacLocalInputCore::onRunning, this);
        for (int i = 0; i < KBuffers && status == pa::KNoError; ++i) {
            pa::AudioQueueBuffer* buffer = nullptr;
            status = pa::audioQueueAllocateBuffer(q, KBufferFrames * 2, &buffer);
            if (status == pa::KNoError) status = pa::audioQueueEnqueueBuffer(q, buffer);
        }
        {
            // Published before the queue starts, because onInput ignores buffers from a queue that
            // is not audioQueue. This is done even after an error above, so that takeQueue() below
            // finds the queue to dispose of.
            std::lock_guard<std::mutex> guard(lock);
            audioQueue = q;
            state = "capturing " + device;
        }
        if (status == pa::KNoError) status = pa::audioQueueStart(q);
        if (status != pa::KNoError) {
            if (pa::AudioQueueRef own = takeQueue()) dispose(own);
            fail("could not record " + device + " (" + std::to_string(status) + ")");
        }
    }

    void stopStep() {
        if (pa::AudioQueueRef q = takeQueue()) dispose(q);
    }

    static void onInput(void* userData, pa::AudioQueueRef q, pa::AudioQueueBuffer* buffer) {
        auto* core = static_cast<MacLocalInputCore*>(userData);
        {
            std::lock_guard<std::mutex> guard(core->lock);
            // A late buffer from a stopped or replaced queue is dropped and not handed back for
            // refilling.
            if (!core->started || q != core->audioQueue) return;
            const auto* samples = static_cast<const int16_t*>(buffer->audioData);
            const uint32_t n = buffer->audioDataByteSize / 2;
            for (uint32_t i = 0; i < n; ++i) {
                // When full, the oldest sample gives way to the new one. With head at 47999, head
                // moves to 0 and count to 47999, so the new sample lands in slot 47999, just
                // freed, and count returns to 48000.
                if (core->count == KRingSamples) {
                    core->head = (core->head + 1) % KRingSamples;
                    core->count = KRingSamples - 1;
                }
                core->ring[(core->head + core->count) % KRingSamples] = samples[i];
                ++core->count;
            }
        }
        pa::audioQueueEnqueueBuffer(q, buffer);
    }

    // The property changes on starting as well as on stopping, so the current value is asked for
    // and only a stop goes further.
    static void onRunning(void* userData, pa::AudioQueueRef q, uint32_t) {
        auto* core = static_cast<MacLocalInputCore*>(userData);
        uint32_t running = 0;
        if (pa::audioQueueIsRunning(q, &running) != pa::KNoError) return;
        if (running != 0) return;
        {
            std::lock_guard<std::mutex> guard(core->lock);
            if (!core->started || q != core->audioQueue) return;
        }
        // Called after the guard's scope has ended, since fail() locks the same non-recursive
        // mutex.
        core->fail("the microphone stopped");
    }
};

MacLocalInput::MacLocalInput() : mCore(std::make_shared<MacLocalInputCore>()) {
    mCore->self = mCore;
}

MacLocalInput::~MacLocalInput() {
    stop();
}

bool MacLocalInput::supported() const {
    try {
        return platform::shell::microphoneStatus() == KMicrophoneAuthorised;
    } catch (...) {
        return false;
    }
}

void MacLocalInput::start() {
    {
        std::lock_guard<std::mutex> guard(mCore->lock);
        if (mCore->started) return;
        mCore->started = true;
        mCore->failed = false;
        mCore->head = mCore->count = 0;
        mCore->state = "starting";
    }
    // If a stop() came just before, its step runs first on the serial queue, so the old audio
    // queue is gone before a new one is opened.
    pd::async(mCore->queue, [core = mCore] { core->startStep(); });
}

// Returns before the device is released. Unread samples are discarded at once, and a second call
// does nothing.
void MacLocalInput::stop() {
    {
        std::lock_guard<std::mutex> guard(mCore->lock);
        if (!mCore->started) return;
        mCore->started = false;
        mCore->head = mCore->count = 0;
        mCore->state = "stopped";
    }
    pd::async(mCore->queue, [core = mCore] { core->stopStep(); });
}

bool MacLocalInput::failed() const {
    return mCore->failed;
}

uint64_t MacLocalInput::available() const {
    std::lock_guard<std::mutex> guard(mCore->lock);
    return mCore->count;
}

// Never waits: it copies what is there, up to n samples, and returns that number, 0 when empty.
// The copy may wrap: 480 samples from head 47990 take slots 47990 to 47999, then 0 to 469, and
// leave head at 470.
uint64_t MacLocalInput::read(int16_t* data, uint64_t n) {
    std::lock_guard<std::mutex> guard(mCore->lock);
    const uint64_t m = std::min(mCore->count, n);
    for (uint64_t i = 0; i < m; ++i)
        data[i] = mCore->ring[(mCore->head + i) % KRingSamples];
    mCore->head = (mCore->head + m) % KRingSamples;
    mCore->count -= m;
    return m;
}

std::string MacLocalInput::state() const {
    std::lock_guard<std::mutex> guard(mCore->lock);
    return mCore->state;
}

}  // namespace Tavro
