/*
 * Captures the sound the Mac plays through ScreenCaptureKit, writes it as mono 48 kHz floats to an
 * EchoReferenceRing, and tracks whether that sound can reach a microphone. start() raises a
 * generation and passes it as an epoch through startStep, launch, onContent and onStarted on the
 * control queue, where a step with an outdated epoch does nothing. Failures lead back to launch
 * through a delayed retry. Sample buffers arrive on a separate audio queue, where onSamples
 * checks, stamps and converts them. The two queues meet in the atomics and in the fields under the
 * lock.
 */
#include "engine/audio/MacEchoReference.h"

#include "engine/audio/EchoReferenceRing.h"
#include "engine/base/EngineLog.h"
#include "platform/audio/Hal.h"
#include "platform/audio/SystemAudio.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/sys/AudioThread.h"
#include "platform/sys/PriorityMutex.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace Tavro {

namespace pa = platform::audio;
namespace pd = platform::dispatch;

namespace {

constexpr const char* KControlQueue = "com.halvenworks.tavro.echo-reference";
constexpr const char* KAudioQueue = "com.halvenworks.tavro.echo-reference.audio";
constexpr const char* KVirtualMicUid = "com.halvenworks.tavro.remote-mic";
// failed() handles these two codes outside the doubling back-off: a decline is retried after a
// fixed 30 s, while a stop by the user ends the retries until stop() and a new start().
constexpr int64_t KUserDeclined = -3801;
constexpr int64_t KUserStopped = -3817;
constexpr int KDeclinedRetrySeconds = 30;
constexpr int KMaxRetrySeconds = 30;
// Compared with >, so a run of exactly 30000000000 ns (30 s) already counts as long.
constexpr int64_t KLongRunNs = 29999999999;   // a stream that ran longer resets the back-off
constexpr int64_t KFutureLimitNs = 50000000;  // time stamps later than arrival + 50 ms are replaced
constexpr int64_t KPastLimitNs = 2000000000;  // so are those more than 2 s old
constexpr int KRate = 48000;
// About 85 ms at 48 kHz; onSamples() writes a longer buffer in several pieces.
constexpr size_t KScratchFrames = 4096;
constexpr size_t KListBytesLimit = 1024;
constexpr int KMaxStreamsExamined = 16;
constexpr size_t KMaxNameBytes = 255;

int64_t steadyNow() {
    return int64_t(VyFlight::monotonicNs());
}

struct Classified {
    bool acoustic;
    std::string description;
};

// Whether a device's sound can reach a microphone in the room.
Classified classify(pa::ObjectId device) {
    // Doubt counts as acoustic: with no device, or when the queries below fail, the answer stays
    // true, and a device has to show itself as Bluetooth or headphones to become false.
    if (device == pa::KUnknownObject) return {true, "no output device"};
    Classified c{true, "speakers"};
    uint32_t transport = 0;
    uint32_t source = 0;
    std::vector<pa::ObjectId> streams;
    if (pa::transportType(device, &transport) == pa::KNoError &&
        (transport == pa::KTransportBluetooth || transport == pa::KTransportBluetoothLE)) {
        c = {false, "bluetooth"};
    } else if (pa::hasDataSource(device, pa::Scope::Output) &&
               pa::dataSource(device, pa::Scope::Output, &source) == pa::KNoError &&
               source == pa::KDataSourceHeadphones) {
        c = {false, "headphones"};
    } else if (pa::streams(device, pa::Scope::Output, &streams) == pa::KNoError && !streams.empty()) {
        // One stream that cannot be read or has another terminal type is enough to keep the device
        // acoustic.
        bool allHeadphones = true;
        const size_t n = std::min<size_t>(streams.size(), KMaxStreamsExamined);
        for (size_t i = 0; i < n; ++i) {
            uint32_t terminal = 0;
            if (pa::streamTerminalType(streams[i], &terminal) != pa::KNoError ||
                terminal != pa::KTerminalHeadphones)
                allHeadphones = false;
        }
        if (allHeadphones) c = {false, "headphones"};
    }
    std::string name;
    if (pa::deviceName(device, &name) == pa::KNoError && !name.empty()) {
        if (name.size() > KMaxNameBytes) name.resize(KMaxNameBytes);
        c.description += " (" + name + ")";
    }
    return c;
}

// Media time to nanoseconds, halves away from zero.
int64_t mediaTimeNs(const pa::MediaTime& t) {
    // For example, value 48001 at timescale 48000 gives 1000020833 ns. The caller checks valid()
    // first.
    const long double ns = (long double)t.value * 1e9L / (long double)t.timescale;
    return int64_t(std::llroundl(ns));
}

// The steady time of a host-clock time stamp: the host clock read between
// two steady readings, less the stamp's age.
int64_t hostToSteady(const pa::MediaTime& t) {
    // The midpoint of the two steady readings stands for the moment the host clock was read. With
    // s1 = 1000, s2 = 1040, h = 5000 and a stamp of 4700, the age is 300 and the result 1000 + 20
    // - 300 = 720.
    const int64_t s1 = steadyNow();
    const int64_t h = int64_t(pa::hostTimeNow());
    const int64_t s2 = steadyNow();
    const int64_t age = h - mediaTimeNs(t);
    return s1 + (s2 - s1) / 2 - age;
}

}  // namespace

class VyEchoReferenceOutput;

// Held by shared_ptr apart from the public object, because framework callbacks and queued work can
// arrive after that object is gone; they take weak pointers and check them.
struct MacEchoReferenceCore : std::enable_shared_from_this<MacEchoReferenceCore> {
    pd::Queue control = pd::Queue::serial(KControlQueue, pd::Qos::Utility);
    pd::Queue audio = pd::Queue::serial(KAudioQueue, pd::Qos::UserInteractive);
    // Exchanged by start() and stop(), so a repeated call of either does not queue its work twice.
    std::atomic<bool> wanted{false};
    // Raised by start() and by a stop() that ends a started capture, so an older epoch stays
    // outdated even when wanted is true again. A retry keeps its epoch.
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> running{false};
    // Starts true, so until the output has been examined the sound is taken to reach the
    // microphone.
    std::atomic<bool> acoustic{true};
    // Steady arrival time of the last buffer written; 0 means none since the stream was reported
    // running.
    std::atomic<int64_t> lastAudioNs{0};
    std::atomic<uint64_t> buffersDropped{0};
    std::atomic<uint64_t> restamped{0};

    // Guards ring, stateText and outputText; the audio thread takes it too.
    mutable platform::sys::PriorityMutex lock;
    std::shared_ptr<EchoReferenceRing> ring;
    std::string stateText = "stopped";
    std::string outputText;

    // Control queue only.
    int retryDelay = 1;
    // Time by runClock at which the stream was reported running. The back-off path zeroes it, so
    // the next failed launch is not judged by an earlier stream's run.
    int64_t streamStartedNs = 0;
    // A delayed retry cannot be taken back, so it carries a copy of this number and does nothing
    // if the number has moved on. Raise it to cancel a pending retry.
    uint64_t retrySerial = 0;
    std::shared_ptr<pa::Stream> stream;
    std::shared_ptr<VyEchoReferenceOutput> output;
    bool listening = false;
    bool pollScheduled = false;
    pa::ObjectId watchedDevice = pa::KUnknownObject;
    // One block serves every property registration, and removal passes the same object that was
    // added, so it must stay set until the last listener is removed.
    pa::ListenerBlock listenerBlock;

    // Audio queue only.
    std::array<float, KScratchFrames> scratch{};
    // Fixed room for the variable-length buffer list, so that reading a buffer needs no allocation
    // for it.
    alignas(16) std::array<uint8_t, KListBytesLimit> listStorage{};
    // These three flags are not reset: each kind of bad buffer is logged once in the object's
    // life, while buffersDropped goes on counting.
    bool formatReported = false;
    bool readReported = false;
    bool emptyReported = false;
    // The audio queue's thread raises itself at its first buffer and is
    // watched at every one.
    platform::sys::RealTimeWatch audioWatch{"echo reference: audio thread",
                                            [this](const std::string& line) { log(line); }};

    // Set by the MacEchoReference constructor before any work is queued and only read afterwards,
    // so the queues use it without the lock.
    std::function<void(const std::string&)> log;
    // Measures how long a stream ran, for the back-off; sample time stamps use steadyNow()
    // instead.
    std::function<int64_t()> runClock;

    void setState(std::string text) {
        std::lock_guard guard(lock);
        stateText = std::move(text);
    }

    bool current(uint64_t epoch) const { return wanted.load() && epoch == generation.load(); }

    // ---- Control queue ------------------------------------------------------
    void startStep(uint64_t epoch);
    void launch(uint64_t epoch);
    void onContent(uint64_t epoch, std::shared_ptr<const pa::ShareableContent> content, int64_t code,
                   const std::string& message);
    void onStarted(uint64_t epoch, const std::shared_ptr<pa::Stream>& started, int64_t code,
                   const std::string& message);
    void failed(uint64_t epoch, int64_t code, const std::string& message);
    void scheduleRetry(uint64_t epoch, int seconds);
    void dropStream();
    void listen();
    void unlisten();
    void watch(pa::ObjectId device);
    void refreshOutput();
    void scheduleOutputPoll();

    // ---- Any thread ---------------------------------------------------------
    void stop();
    void shutdown();

    // ---- Audio queue ----------------------------------------------------------
    void onSamples(uint64_t epoch, const pa::SampleBuffer& buffer);
};

// The stream's output and delegate: knows its core weakly and the launch
// (epoch) that made it, so that late calls of an older stream do nothing.
class VyEchoReferenceOutput final : public pa::StreamOutput, public pa::StreamDelegate {
public:
    VyEchoReferenceOutput(std::weak_ptr<MacEchoReferenceCore> owner, uint64_t epoch)
        : mOwner(std::move(owner)), mEpoch(epoch) {}

    void didOutputSampleBuffer(const pa::SampleBuffer& buffer, pa::OutputType type) override {
        if (type != pa::OutputType::Audio) return;
        if (const auto core = mOwner.lock()) core->onSamples(mEpoch, buffer);
    }

    void didStopWithError(int64_t code, const std::string& message) override {
        const auto core = mOwner.lock();
        if (!core) return;
        const std::string text = message.empty() ? "ScreenCaptureKit stopped" : message;
        // The stream and the retry state belong to the control queue, so the failure is handled
        // there and not on the calling thread.
        pd::async(core->control, pd::guarded(core, [epoch = mEpoch, code, text](MacEchoReferenceCore& c) {
                      c.failed(epoch, code, text);
                  }));
    }

private:
    std::weak_ptr<MacEchoReferenceCore> mOwner;
    uint64_t mEpoch;
};

void MacEchoReferenceCore::startStep(uint64_t epoch) {
    if (!current(epoch)) return;
    // Watching the output does not depend on the capture, so acousticOutput() follows the device
    // even while launches fail.
    if (!listening) listen();
    retryDelay = 1;
    launch(epoch);
}

void MacEchoReferenceCore::listen() {
    // The core stores this block, so a strong pointer inside it would be a cycle that keeps the
    // core alive.
    std::weak_ptr<MacEchoReferenceCore> weak = weak_from_this();
    listenerBlock = std::make_shared<std::function<void()>>([weak] {
        if (const auto core = weak.lock()) core->refreshOutput();
    });
    if (pa::addPropertyListener(pa::KSystemObject, {pa::Property::DefaultOutputDevice, pa::Scope::Global},
                                control, listenerBlock) != pa::KNoError) {
        log("echo reference: cannot watch the default output");
    }
    // Has to be set before refreshOutput(), which returns at once while it is false.
    listening = true;
    refreshOutput();
}

void MacEchoReferenceCore::launch(uint64_t epoch) {
    if (!current(epoch)) return;
    // Without the permission the launch is tried again every 30 s; this path neither uses nor
    // changes retryDelay.
    if (!pa::preflightScreenCaptureAccess()) {
        running = false;
        setState("faulted: no Screen Recording permission");
        // Raised before scheduleRetry(), which copies it: raised afterwards, it would cancel the
        // retry just scheduled.
        ++retrySerial;
        scheduleRetry(epoch, KDeclinedRetrySeconds);
        return;
    }
    running = false;
    setState("finding the display");
    std::weak_ptr<MacEchoReferenceCore> weak = weak_from_this();
    // The answer is passed on to the control queue before any of that queue's fields are touched,
    // and the weak pointer lets the core go while the request is open.
    pa::getShareableContent([weak, epoch](std::shared_ptr<const pa::ShareableContent> content, int64_t code,
                                          std::string message) {
        const auto core = weak.lock();
        if (!core) return;
        pd::async(core->control, pd::guarded(core, [epoch, content = std::move(content), code,
                                                    message = std::move(message)](MacEchoReferenceCore& c) {
                      c.onContent(epoch, content, code, message);
                  }));
    });
}

void MacEchoReferenceCore::onContent(uint64_t epoch, std::shared_ptr<const pa::ShareableContent> content,
                                     int64_t code, const std::string& message) {
    if (!current(epoch)) return;
    // A decline fails even if content came with it. Missing content with code 0 passes this test
    // and ends below as "no display to attach to".
    if (code == KUserDeclined || (!content && code != 0)) {
        failed(epoch, code, message.empty() ? "no shareable content" : message);
        return;
    }
    const pa::ShareableDisplay* display = nullptr;
    if (content) {
        const uint32_t mainId = pa::mainDisplayId();
        for (const pa::ShareableDisplay& d : content->displays)
            if (d.displayId == mainId) display = &d;
        // Falls back to the first display listed when the main one is not among them.
        if (!display && !content->displays.empty()) display = &content->displays.front();
    }
    if (!display) {
        failed(epoch, 0, "no display to attach to");
        return;
    }

    const pa::ContentFilter filter{display->displayId};
    pa::StreamConfiguration configuration;
    // Only the sound is wanted, so the picture is held to 2 x 2 pixels and at most one frame a
    // second.
    configuration.width = 2;
    configuration.height = 2;
    configuration.minimumFrameInterval = {1, 1, pa::MediaTime::KValid};
    configuration.pixelFormat = pa::fourCC("BGRA");
    configuration.showsCursor = false;
    configuration.queueDepth = 3;
    configuration.capturesAudio = true;
    configuration.sampleRate = KRate;
    configuration.channelCount = 1;
    // The engine's own playback is left out, so the ring receives the sound of other processes.
    configuration.excludesCurrentProcessAudio = true;

    auto newOutput = std::make_shared<VyEchoReferenceOutput>(weak_from_this(), epoch);
    std::shared_ptr<pa::Stream> newStream = pa::Stream::create(filter, configuration, newOutput);
    if (!newStream) {
        failed(epoch, 0, "cannot create the audio stream");
        return;
    }
    int64_t addCode = 0;
    std::string addMessage;
    if (!newStream->addStreamOutput(newOutput, pa::OutputType::Audio, audio, &addCode, &addMessage)) {
        failed(epoch, addCode, addMessage.empty() ? "cannot add the audio output" : addMessage);
        return;
    }
    // The screen frames are asked for but ignored.
    newStream->addStreamOutput(newOutput, pa::OutputType::Screen, audio, nullptr, nullptr);

    // Stored after the outputs are attached, so the failures above leave no stream behind, and
    // before startCapture(), because onStarted() compares against it.
    stream = newStream;
    output = newOutput;
    running = false;
    setState("starting");
    std::weak_ptr<MacEchoReferenceCore> weak = weak_from_this();
    // The callback holds the stream itself, so a capture that starts after the core has gone can
    // still be stopped. The core is checked again on the control queue, since it may go between
    // the two.
    newStream->startCapture([weak, epoch, newStream](int64_t startCode, std::string startMessage) {
        const auto core = weak.lock();
        if (!core) {
            if (startCode == 0) newStream->stopCapture(nullptr);
            return;
        }
        pd::async(core->control, [weak, epoch, newStream, startCode, startMessage = std::move(startMessage)] {
            const auto c = weak.lock();
            if (!c) {
                if (startCode == 0) newStream->stopCapture(nullptr);
                return;
            }
            c->onStarted(epoch, newStream, startCode, startMessage);
        });
    });
}

void MacEchoReferenceCore::onStarted(uint64_t epoch, const std::shared_ptr<pa::Stream>& started, int64_t code,
                                     const std::string& message) {
    // The epoch alone cannot tell a stream from its replacement, because a retry reuses it; hence
    // the pointer comparison. dropStream() may have asked this stream to stop before its start had
    // finished, so a start that succeeded late is stopped again.
    if (!current(epoch) || started != stream) {
        if (code == 0) started->stopCapture(nullptr);
        return;
    }
    if (code != 0) {
        failed(epoch, code, message.empty() ? "cannot start ScreenCaptureKit" : message);
        return;
    }
    streamStartedNs = runClock();
    // Makes state() say "no audio yet" instead of giving the age of an earlier stream's last
    // buffer.
    lastAudioNs = 0;
    running = true;
    setState("running");
    log("echo reference: ScreenCaptureKit audio running");
}

void MacEchoReferenceCore::failed(uint64_t epoch, int64_t code, const std::string& message) {
    if (!current(epoch)) return;
    running = false;
    dropStream();
    if (code == KUserStopped) {
        log("echo reference: capture stopped by the user");
        streamStartedNs = 0;
        // Cancels a pending retry and schedules none. wanted stays true, so start() alone merely
        // swaps the ring until stop() has been called.
        ++retrySerial;
        setState("faulted: stopped by the user");
        return;
    }
    if (code == KUserDeclined) {
        log("echo reference: ScreenCaptureKit declined capture");
        setState("faulted: capture declined");
        ++retrySerial;
        scheduleRetry(epoch, KDeclinedRetrySeconds);
        return;
    }
    // Failures in a row wait 1, 2, 4, 8, 16 and then 30 s each time. A stream that ran 30 s or
    // longer before failing puts the next wait back to 1 s.
    if (streamStartedNs > 0 && runClock() - streamStartedNs > KLongRunNs) retryDelay = 1;
    streamStartedNs = 0;
    const int delay = retryDelay;
    retryDelay = std::min(2 * delay, KMaxRetrySeconds);
    const std::string text = message.empty() ? "stream failed" : message;
    log("echo reference: " + text + " (" + std::to_string(code) + "), retrying in " + std::to_string(delay) +
        " s");
    setState("retrying in " + std::to_string(delay) + " s after: " + text);
    ++retrySerial;
    scheduleRetry(epoch, delay);
}

void MacEchoReferenceCore::scheduleRetry(uint64_t epoch, int seconds) {
    pd::after(control, pa::hostDelay(std::chrono::seconds(seconds)),
              pd::guarded(shared_from_this(), [epoch, serial = retrySerial](MacEchoReferenceCore& c) {
                  // With serial 4 copied here, a stop() that raises it to 5 turns this timer into
                  // a no-op; the epoch test covers a stop() whose queued cleanup has not run yet.
                  if (serial == c.retrySerial && c.current(epoch)) c.launch(epoch);
              }));
}

void MacEchoReferenceCore::dropStream() {
    // Emptying the member makes a later onStarted() for the old stream fail its comparison.
    std::shared_ptr<pa::Stream> old = std::move(stream);
    stream.reset();
    output.reset();
    if (old) old->stopCapture(nullptr);
}

void MacEchoReferenceCore::stop() {
    {
        std::lock_guard guard(lock);
        // Done even when nothing was started. Buffers arriving from now on find no ring, while an
        // onSamples() call that already copied the pointer may still finish writing its buffer.
        ring.reset();
    }
    if (!wanted.exchange(false)) return;
    // Steps already queued with the old epoch turn into no-ops from here, before the cleanup below
    // gets its turn.
    ++generation;
    running = false;
    // A start() that follows queues its startStep() behind this block on the serial queue, so the
    // cleanup cannot tear down the new stream.
    pd::async(control, pd::guarded(shared_from_this(), [](MacEchoReferenceCore& c) {
                  // Cleared a second time because an onStarted() that had passed its epoch check
                  // could set it after stop() cleared it.
                  c.running = false;
                  c.dropStream();
                  c.unlisten();
                  ++c.retrySerial;
                  c.retryDelay = 1;
                  c.setState("stopped");
              }));
}

void MacEchoReferenceCore::shutdown() {
    stop();
    // Repeats the cleanup because stop() returns early when nothing is wanted. The block holds the
    // core strongly, so the core outlives the public object until the cleanup has run.
    pd::async(control, [core = shared_from_this()] {
        core->dropStream();
        core->unlisten();
        ++core->retrySerial;
        core->running = false;
        core->setState("stopped");
    });
}

void MacEchoReferenceCore::watch(pa::ObjectId device) {
    // The old device's listeners go first. The data source removal is tried even where none was
    // added, and its result is ignored. Passing KUnknownObject just ends the watching.
    if (watchedDevice != pa::KUnknownObject) {
        pa::removePropertyListener(watchedDevice, {pa::Property::TransportType, pa::Scope::Global}, control,
                                   listenerBlock);
        pa::removePropertyListener(watchedDevice, {pa::Property::DataSource, pa::Scope::Output}, control,
                                   listenerBlock);
    }
    watchedDevice = device;
    if (device == pa::KUnknownObject) return;
    pa::addPropertyListener(device, {pa::Property::TransportType, pa::Scope::Global}, control, listenerBlock);
    if (pa::hasDataSource(device, pa::Scope::Output))
        pa::addPropertyListener(device, {pa::Property::DataSource, pa::Scope::Output}, control,
                                listenerBlock);
}

void MacEchoReferenceCore::unlisten() {
    if (!listening) return;
    // Has to come before listenerBlock is reset, since both removals need the block.
    watch(pa::KUnknownObject);
    pa::removePropertyListener(pa::KSystemObject, {pa::Property::DefaultOutputDevice, pa::Scope::Global},
                               control, listenerBlock);
    listenerBlock.reset();
    listening = false;
}

void MacEchoReferenceCore::refreshOutput() {
    // Listener calls and polls that arrive after unlisten() end here, which also breaks the chain
    // of one-second polls.
    if (!listening) return;
    pa::ObjectId device = pa::KUnknownObject;
    // An unreadable default output is treated as no device, which classify() reports as acoustic.
    if (pa::defaultOutputDevice(&device) != pa::KNoError) device = pa::KUnknownObject;
    if (device != watchedDevice) watch(device);

    Classified result = classify(device);
    if (!result.acoustic) {
        // Another output can still be heard: speakers that some other
        // application plays through while the default is headphones.
        std::vector<pa::ObjectId> all;
        pa::devices(&all);
        for (pa::ObjectId other : all) {
            if (other == device) continue;
            std::vector<pa::ObjectId> streams;
            uint32_t transport = 0;
            std::string uid;
            uint32_t runningSomewhere = 0;
            // In this loop a failed query skips the device, unlike in classify(), where doubt
            // counts as acoustic.
            if (pa::streams(other, pa::Scope::Output, &streams) != pa::KNoError || streams.empty()) continue;
            if (pa::transportType(other, &transport) != pa::KNoError ||
                transport == pa::KTransportAggregate || transport == pa::KTransportAutoAggregate ||
                transport == pa::KTransportVirtual)
                continue;
            // The virtual microphone is skipped by its uid as well, whatever transport it reports.
            if (pa::deviceUid(other, &uid) != pa::KNoError || uid == KVirtualMicUid) continue;
            if (pa::isRunningSomewhere(other, &runningSomewhere) != pa::KNoError || runningSomewhere == 0)
                continue;
            const Classified heard = classify(other);
            if (heard.acoustic) {
                // The text then reads like "speakers (A) playing beside headphones (B)", and one
                // such device settles the answer.
                result = {true, heard.description + " playing beside " + result.description};
                break;
            }
        }
        // The other devices have no listeners, so they are looked at again every second for as
        // long as the default output is not acoustic.
        scheduleOutputPoll();
    }

    const bool was = acoustic.exchange(result.acoustic);
    bool textChanged;
    {
        std::lock_guard guard(lock);
        textChanged = outputText != result.description;
        outputText = result.description;
    }
    // Logged on a change only; otherwise the poll would write this line every second.
    if (was != result.acoustic || textChanged) log("echo reference: output is " + result.description);
}

void MacEchoReferenceCore::scheduleOutputPoll() {
    // Listener calls can come between polls; without this flag each would start another chain of
    // timers.
    if (pollScheduled) return;
    pollScheduled = true;
    pd::after(control, pa::hostDelay(std::chrono::seconds(1)),
              pd::guarded(shared_from_this(), [](MacEchoReferenceCore& c) {
                  // Cleared before refreshOutput(), so that it can schedule the next poll.
                  c.pollScheduled = false;
                  c.refreshOutput();
              }));
}

void MacEchoReferenceCore::onSamples(uint64_t epoch, const pa::SampleBuffer& buffer) {
    // The audio queue's thread delivers the echo canceller's far end: it runs
    // real-time where the system allows, like the playout worker. (The
    // queue keeps its one thread for its life.)
    if (!audioWatch.raised()) {
        log("echo reference: audio thread scheduling: " + audioWatch.raise().describe());
    } else {
        audioWatch.tick();
    }
    // Comparing the generation is enough here, as stop() raises it along with clearing wanted.
    if (epoch != generation.load() || !buffer.isValid() || !buffer.dataIsReady()) return;
    std::shared_ptr<EchoReferenceRing> target;
    {
        std::lock_guard guard(lock);
        // The copy keeps the ring alive through the conversion, so the lock need not be held while
        // samples are written.
        target = ring;
    }
    if (!target) return;
    const int64_t arrival = steadyNow();

    const pa::StreamDescription* f = buffer.format();
    const bool floats = f && (f->formatFlags & pa::KFormatFlagIsFloat) != 0;
    const bool integers = f && (f->formatFlags & pa::KFormatFlagIsSignedInteger) != 0;
    // Nothing below resamples or swaps bytes, so other formats are dropped: a rate of 47999.6 Hz
    // passes and 44100 Hz does not. When both sample flags are set, the float flag decides.
    const bool usable = f && f->formatId == pa::KFormatLinearPcm &&
                        (f->formatFlags & pa::KFormatFlagIsBigEndian) == 0 &&
                        std::fabs(f->sampleRate - KRate) <= 0.5 &&
                        ((floats && (f->bitsPerChannel == 32 || f->bitsPerChannel == 64)) ||
                         (!floats && integers && (f->bitsPerChannel == 16 || f->bitsPerChannel == 32)));
    if (!usable) {
        ++buffersDropped;
        if (!formatReported) {
            formatReported = true;
            std::string line = "echo reference: unusable audio format";
            if (f) {
                line += " (" + std::to_string(std::llround(f->sampleRate)) + " Hz, " +
                        std::to_string(f->bitsPerChannel) + " bit, flags " + std::to_string(f->formatFlags) +
                        ")";
            }
            log(line);
        }
        return;
    }

    size_t listBytes = 0;
    int32_t status = buffer.bufferListSizeNeeded(&listBytes);
    // A list larger than the fixed storage is turned into an error and counted as dropped below.
    if (status == 0 && (listBytes < 1 || listBytes > KListBytesLimit))
        status = pa::KSampleBufferArrayTooSmall;
    auto* list = reinterpret_cast<pa::AudioBufferList*>(listStorage.data());
    // Keeps the memory behind the list's data pointers alive until this call returns.
    std::shared_ptr<const void> retained;
    list->numberBuffers = 0;
    if (status == 0) status = buffer.bufferList(list, listBytes, &retained);
    const uint32_t buffers = status == 0 ? list->numberBuffers : 0;
    if (status != 0 || buffers == 0) {
        ++buffersDropped;
        if (!readReported) {
            readReported = true;
            log("echo reference: cannot read an audio buffer (status " + std::to_string(status) + ", " +
                std::to_string(buffers) + " buffers, format " + std::to_string(f->channelsPerFrame) +
                " channels, flags " + std::to_string(f->formatFlags) + ")");
        }
        return;
    }

    // Never read past a buffer: the frames are limited by what every buffer
    // really holds for its channels.
    const size_t bytesPerSample = f->bitsPerChannel / 8;
    int64_t frames = std::max<int64_t>(buffer.numSamples(), 0);
    uint32_t channels = 0;
    for (uint32_t b = 0; b < buffers; ++b) {
        const pa::AudioBuffer& ab = list->buffers[b];
        if (ab.data == nullptr || ab.numberChannels == 0) {
            ++buffersDropped;
            if (!emptyReported) {
                emptyReported = true;
                log("echo reference: an audio buffer with no samples (" + std::to_string(buffers) +
                    " buffers, " + std::to_string(buffer.numSamples()) + " samples)");
            }
            return;
        }
        // Works for both layouts: one interleaved stereo float buffer of 7680 bytes holds 7680 /
        // (4 * 2) = 960 frames, and two mono buffers of 3840 bytes hold 3840 / 4 = 960 each. The
        // shortest buffer sets the count.
        frames = std::min<int64_t>(frames, int64_t(ab.dataByteSize / (bytesPerSample * ab.numberChannels)));
        channels += ab.numberChannels;
    }
    if (frames <= 0 || channels == 0) return;

    // 960 frames give 20000000 ns, or 20 ms.
    const int64_t duration = frames * 1000000000 / KRate;
    int64_t start = 0;
    bool stamped = false;
    const pa::MediaTime pts = buffer.presentationTimeStamp();
    if (pts.valid()) {
        start = hostToSteady(pts);
        // The buffer's end may lie up to 50 ms after its arrival and its start up to 2 s before
        // it; the sum allows for error in the clock conversion.
        stamped = start + duration <= arrival + KFutureLimitNs && start >= arrival - KPastLimitNs;
    }
    if (!stamped) {
        // Without a usable stamp the last frame is taken to end at the arrival, so a 960-frame
        // buffer starts 20 ms earlier.
        start = arrival - duration;
        ++restamped;
    }

    // Copies bytes instead of casting the pointer, so the data needs no particular alignment.
    // Integers are scaled so that the lowest value becomes -1: -32768 / 32768 for 16 bits.
    auto sampleAt = [&](const uint8_t* p) -> float {
        if (floats) {
            if (bytesPerSample == 4) {
                float v;
                std::memcpy(&v, p, 4);
                return v;
            }
            double v;
            std::memcpy(&v, p, 8);
            return float(v);
        }
        if (bytesPerSample == 2) {
            int16_t v;
            std::memcpy(&v, p, 2);
            return float(v) * (1.0f / 32768.0f);
        }
        int32_t v;
        std::memcpy(&v, p, 4);
        return float(double(v) * (1.0 / 2147483648.0));
    };
    // 10000 frames go out as pieces of 4096, 4096 and 1808.
    for (int64_t done = 0; done < frames;) {
        const int64_t n = std::min<int64_t>(frames - done, int64_t(KScratchFrames));
        for (int64_t i = 0; i < n; ++i) {
            float sum = 0;
            for (uint32_t b = 0; b < buffers; ++b) {
                const pa::AudioBuffer& ab = list->buffers[b];
                const auto* base = static_cast<const uint8_t*>(ab.data) +
                                   size_t(done + i) * bytesPerSample * ab.numberChannels;
                for (uint32_t c = 0; c < ab.numberChannels; ++c)
                    sum += sampleAt(base + c * bytesPerSample);
            }
            // The average over the channels of all buffers, so left 0.5 and right 0.3 give 0.4.
            const float mono = sum / float(channels);
            // The finite test comes first because clamp would let a NaN through to the ring.
            scratch[size_t(i)] = std::isfinite(mono) ? std::clamp(mono, -1.0f, 1.0f) : 0.0f;
        }
        // Each piece's time is computed from the buffer's start, so rounding does not add up: the
        // second piece begins 4096 * 1000000000 / 48000 = 85333333 ns after it.
        target->write(start + done * 1000000000 / KRate, scratch.data(), uint64_t(n), arrival);
        done += n;
    }
    lastAudioNs = arrival;
}

MacEchoReference::MacEchoReference() : MacEchoReference(Options{}) {}

MacEchoReference::MacEchoReference(Options options) : mCore(std::make_shared<MacEchoReferenceCore>()) {
    mCore->log = options.log ? std::move(options.log) : [](const std::string& line) { logErr(line); };
    mCore->runClock = options.runClock ? std::move(options.runClock) : steadyNow;
}

MacEchoReference::~MacEchoReference() {
    mCore->shutdown();
    mCore.reset();
}

void MacEchoReference::start(std::shared_ptr<EchoReferenceRing> ring) {
    {
        std::lock_guard guard(mCore->lock);
        // Replaced even when the capture already runs, so a second start() redirects it to the new
        // ring without restarting the stream.
        mCore->ring = std::move(ring);
    }
    if (mCore->wanted.exchange(true)) return;
    const uint64_t epoch = ++mCore->generation;
    pd::async(mCore->control, pd::guarded(mCore, [epoch](MacEchoReferenceCore& c) { c.startStep(epoch); }));
}

void MacEchoReference::stop() {
    mCore->stop();
}

bool MacEchoReference::running() const {
    return mCore->running.load();
}

bool MacEchoReference::acousticOutput() const {
    // Keeps its last answer after stop(), because only refreshOutput() changes it.
    return mCore->acoustic.load();
}

uint64_t MacEchoReference::buffersDropped() const {
    return mCore->buffersDropped.load();
}

uint64_t MacEchoReference::restamped() const {
    return mCore->restamped.load();
}

std::string MacEchoReference::state() const {
    std::string text, output;
    {
        std::lock_guard guard(mCore->lock);
        text = mCore->stateText;
        output = mCore->outputText;
    }
    // The pieces join into text such as "running, last audio 12 ms ago, 3 restamped; output
    // speakers (A)". The atomics are read after the lock is released, so they can be slightly
    // newer than the text.
    if (mCore->running.load()) {
        const int64_t last = mCore->lastAudioNs.load();
        if (last <= 0) {
            text += ", no audio yet";
        } else {
            text += ", last audio " + std::to_string((steadyNow() - last) / 1000000) + " ms ago";
        }
    }
    if (const uint64_t dropped = mCore->buffersDropped.load())
        text += ", " + std::to_string(dropped) + " buffers dropped";
    if (const uint64_t n = mCore->restamped.load()) text += ", " + std::to_string(n) + " restamped";
    if (!output.empty()) text += "; output " + output;
    return text;
}

}  // namespace Tavro
