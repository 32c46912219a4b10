// The simulated input audio queue: the device's WAV in the queue's format,
// buffers handed back in turn on the queue's own thread at scaled time, the
// is-running listener, and each call's injected failure. A time factor so
// large that the first buffer's time lies beyond the clock: the recording
// thread waits for the stop alone, using no processor time.
#include "platform/audio/AudioQueue.h"
#include "platform/audio/AudioSim.h"
#include "platform/world/World.h"
#include "tests/audio/AudioFixtures.h"
#include "tests/platform/OwnWorld.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace platform::audio {
namespace {

using world::Json;

// Each test writes a world, opens a queue on its microphone and checks what the callbacks
// recorded. The fixture's open() sets up the queue, its listener and three buffers, and onInput
// gives each buffer back, so recording goes on until a stop. Callbacks and test body share the
// Recorder under its mutex, and the tests wait on its condition variable. A world change has to
// come before open(), and TearDown disposes the queue while the Recorder it points to still
// exists.
constexpr const char* KMicUid = "BuiltInMicrophoneDevice";

// One frame is one packet of 2 bytes, so the 960-byte buffers used below hold 480 frames, or 10 ms
// at 48 kHz.
StreamDescription pcm16Mono() {
    StreamDescription f;
    f.sampleRate = 48000;
    f.formatId = KFormatLinearPcm;
    f.formatFlags = KFormatFlagIsSignedInteger | KFormatFlagIsPacked;
    f.bytesPerPacket = f.bytesPerFrame = 2;
    f.framesPerPacket = 1;
    f.channelsPerFrame = 1;
    f.bitsPerChannel = 16;
    return f;
}

// What the input callback saw, re-enqueuing every buffer.
struct Recorder {
    // Guards the fields below: the callbacks write them while the test may be reading.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int16_t> samples;
    std::vector<AudioQueueBuffer*> order;
    std::vector<std::thread::id> threads;
    int runningCalls = 0;
    std::vector<uint32_t> runningSeen;

    // The samples are copied before the buffer is enqueued again, because from then on the queue
    // may refill it. The lock is dropped first, so the queue is not called with the mutex held.
    static void onInput(void* user, AudioQueueRef q, AudioQueueBuffer* b) {
        auto* r = static_cast<Recorder*>(user);
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            const auto* s = static_cast<const int16_t*>(b->audioData);
            r->samples.insert(r->samples.end(), s, s + b->audioDataByteSize / 2);
            r->order.push_back(b);
            r->threads.push_back(std::this_thread::get_id());
        }
        r->changed.notify_all();
        audioQueueEnqueueBuffer(q, b);
    }
    static void onRunning(void* user, AudioQueueRef q, uint32_t) {
        auto* r = static_cast<Recorder*>(user);
        // Neither 0 nor 1, so a query that wrote nothing would show up in runningSeen.
        uint32_t running = 9;
        audioQueueIsRunning(q, &running);
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            ++r->runningCalls;
            r->runningSeen.push_back(running);
        }
        r->changed.notify_all();
    }
    // pred runs with the mutex held, so it reads the fields directly and must not lock again. The
    // result is false if it still does not hold after 3 s of real time.
    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(3), pred);
    }
};

class AudioQueueSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world.ok());
        // Ten milliseconds of sound take about 2 ms at this factor, which keeps the tests short.
        world::setTimeFactor(0.2);
        // A ramp that wraps: every sample tells its position.
        std::vector<int16_t> ramp(20000);
        // 19999 is below int16_t's 32767, so the cast keeps every value.
        for (size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = int16_t(i);
        Tavro::AudioTest::writeWav(dir.file("ramp.wav"), ramp);
        setWorld([](Json&) {});
    }
    // The queue goes first, so no callback can reach rec once the members are destroyed. It is
    // null if a test never got one. The time factor is not part of the fixture, so it is put back
    // for the next test.
    void TearDown() override {
        if (queue) audioQueueDispose(queue, true);
        EXPECT_EQ(sim::liveAudioQueues(), 0);
        world::setTimeFactor(1.0);
    }
    // Builds the whole world afresh, so a second call replaces what SetUp wrote. change sees the
    // complete default world just before it is written.
    void setWorld(const std::function<void(Json&)>& change) {
        Json mic = Json::object();
        mic.set("id", 41);
        mic.set("uid", KMicUid);
        mic.set("transport", "builtin");
        mic.set("inputChannels", 1);
        mic.set("inputWav", dir.file("ramp.wav"));
        Json w = Json::object();
        w.set("devices", Json::array({mic}));
        w.set("defaultInput", 41);
        change(w);
        ASSERT_TRUE(sim::write(w));
    }
    // A queue on the microphone with three 480-frame buffers enqueued.
    int32_t open() {
        // Returns the first failing status instead of asserting, so the failure tests can compare
        // it. A queue made before the failing step stays in the member for TearDown to dispose.
        int32_t status = audioQueueNewInput(pcm16Mono(), &Recorder::onInput, &rec, &queue);
        if (status) return status;
        if ((status = audioQueueSetCurrentDevice(queue, KMicUid))) return status;
        // Added before any start, so the listener hears the change to running as well.
        if ((status = audioQueueAddPropertyListener(queue, KAudioQueuePropertyIsRunning, &Recorder::onRunning,
                                                    &rec)))
            return status;
        for (int i = 0; i < 3; ++i) {
            AudioQueueBuffer* b = nullptr;
            if ((status = audioQueueAllocateBuffer(queue, 960, &b))) return status;
            if ((status = audioQueueEnqueueBuffer(queue, b))) return status;
        }
        return KNoError;
    }

    // Made first, so TAVRO_SIM_DIR names the folder before SetUp writes to it. The member shares
    // its name with the namespace, but a name before :: is looked up among namespaces and types
    // only, so world::setTimeFactor still finds the function.
    tavro_test::OwnWorld world{"tavro-aq"};
    Tavro::AudioTest::TempDir dir;
    Recorder rec;
    AudioQueueRef queue = nullptr;
};

TEST_F(AudioQueueSim, ThreeBuffersReturnInTurnWithTheDevicesSoundOnTheQueuesThread) {
    ASSERT_EQ(open(), KNoError);
    ASSERT_EQ(audioQueueStart(queue), KNoError);
    // Nine deliveries are three full rounds of the three buffers, so the comparison with i - 3
    // covers at least two rounds.
    ASSERT_TRUE(rec.waitFor([&] { return rec.order.size() >= 9; }));
    ASSERT_EQ(audioQueueStop(queue, true), KNoError);
    std::lock_guard<std::mutex> lock(rec.mutex);
    const size_t calls = rec.order.size();
    for (size_t i = 3; i < calls; ++i)
        EXPECT_EQ(rec.order[i], rec.order[i - 3]) << "buffers come back oldest first";
    EXPECT_NE(rec.order[0], rec.order[1]);
    EXPECT_NE(rec.order[1], rec.order[2]);
    // The position runs on across buffers: the second buffer's first sample must be 480, so a
    // dropped or repeated frame fails here.
    for (size_t i = 0; i < rec.samples.size(); ++i)
        ASSERT_EQ(rec.samples[i], int16_t(i % 20000)) << i;
    EXPECT_NE(rec.threads.front(), std::this_thread::get_id());
    // Read without a further wait, so the 0 must have been reported by the time the immediate stop
    // returned.
    EXPECT_EQ(rec.runningSeen, (std::vector<uint32_t>{1, 0})) << "the listener hears start and stop";
}

TEST_F(AudioQueueSim, PacesBuffersByTheScaledClockAndStopsAtOnce) {
    world::setTimeFactor(1.0);
    ASSERT_EQ(open(), KNoError);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(audioQueueStart(queue), KNoError);
    ASSERT_TRUE(rec.waitFor([&] { return rec.order.size() >= 10; }));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Ten buffers make 100 ms, less 5 ms of tolerance. There is no upper bound, since a busy
    // machine may deliver late.
    EXPECT_GE(ms, 95.0) << "ten buffers of 10 ms";
    ASSERT_EQ(audioQueueStop(queue, true), KNoError);
    // The count is taken and the lock released before the queue is queried, so a late callback
    // could still add its buffer and be caught by the second count.
    size_t atStop;
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        atStop = rec.order.size();
    }
    uint32_t running = 1;
    ASSERT_EQ(audioQueueIsRunning(queue, &running), KNoError);
    EXPECT_EQ(running, 0u);
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.order.size(), atStop) << "no callback after an immediate stop";
}

TEST_F(AudioQueueSim, ConvertsAStereo24BitWavAt96kHzToItsFirstChannel) {
    // 96 kHz, 24-bit, two channels: left = 256 * k (k: 48 kHz frame), right noise.
    std::vector<uint8_t> data;
    // Frames come in equal pairs, so 9600 frames at 96 kHz become 4800 at 48 kHz with the same
    // values whether one of a pair is taken or both are averaged.
    for (int i = 0; i < 9600; ++i) {
        // For k = 3, frames 6 and 7 hold 0x030000, whose top 16 bits are 0x0300 = 768 = 3 * 256.
        const int32_t left = int32_t(i / 2) * 65536;  // top 16 bits: (i / 2) * 256
        // A constant other than the left channel's values, so mixing it in or picking it would
        // break the comparison.
        const int32_t right = 0x123456;
        for (int32_t v : {left, right})
            for (int b = 0; b < 3; ++b)
                data.push_back(uint8_t((v >> (8 * b)) & 0xff));
    }
    std::ofstream out(dir.file("stereo.wav"), std::ios::binary);
    auto put16 = [&](uint16_t v) { out.put(char(v & 0xff)).put(char(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(uint16_t(v & 0xffff)), put16(uint16_t(v >> 16)); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36. With 9600 * 6 = 57600 data bytes it is 57636.
    put32(uint32_t(36 + data.size()));
    out.write("WAVEfmt ", 8);
    put32(16), put16(1), put16(2), put32(96000), put32(96000 * 6), put16(6), put16(24);
    out.write("data", 4);
    put32(uint32_t(data.size()));
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // Flushes the last bytes to disk before the queue reads the file.
    out.close();
    setWorld([&](Json& w) {
        Json devices = w["devices"];
        Json mic = devices[0];
        mic.set("inputWav", dir.file("stereo.wav"));
        w.set("devices", Json::array({mic}));
    });
    ASSERT_EQ(open(), KNoError);
    ASSERT_EQ(audioQueueStart(queue), KNoError);
    ASSERT_TRUE(rec.waitFor([&] { return rec.samples.size() >= 960; }));
    ASSERT_EQ(audioQueueStop(queue, true), KNoError);
    std::lock_guard<std::mutex> lock(rec.mutex);
    // From k = 128 the value passes 32767 and wraps: 128 * 256 becomes -32768, just as the 24-bit
    // sample 0x800000 is negative.
    for (size_t k = 0; k < 960; ++k)
        ASSERT_EQ(rec.samples[k], int16_t(k * 256)) << k;
}

// A FIFO at the name the world gives for the device's sound, with no writer:
// opening it the ordinary way would wait for a writer for ever. The queue
// starts at once and records silence, as for a sound that is not there.
TEST_F(AudioQueueSim, AFifoAsTheDevicesSoundIsSilenceNotAWait) {
    const std::string fifo = dir.file("planted.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    setWorld([&](Json& w) {
        Json devices = w["devices"];
        Json mic = devices[0];
        mic.set("inputWav", fifo);
        w.set("devices", Json::array({mic}));
    });
    // The start runs on a thread of its own, so a blocked open cannot hang the test body. That
    // thread sets queue, which the body uses only after the join.
    std::atomic<bool> started{false};
    std::thread starter([&] {
        if (open() == KNoError && audioQueueStart(queue) == KNoError) started = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!started && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!started) {
        // Let the blocked open go so the test ends with its failure.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK this open fails at once when nobody is reading, so it cannot block in
        // its turn. Closing it gives the released reader the end of the file.
        if (writer >= 0) ::close(writer);
        starter.join();
        FAIL() << "the queue waited on the FIFO";
    }
    starter.join();
    ASSERT_TRUE(rec.waitFor([&] { return rec.samples.size() >= 960; }));
    ASSERT_EQ(audioQueueStop(queue, true), KNoError);
    std::lock_guard<std::mutex> lock(rec.mutex);
    for (size_t k = 0; k < 960; ++k)
        ASSERT_EQ(rec.samples[k], 0) << k;
}

// Counts the processor time of all the process's threads, so a queue thread that spins is seen
// while the caller sleeps.
int64_t processCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TEST_F(AudioQueueSim, ATimeFactorBeyondTheClockWaitsForTheStopWithoutProcessorTime) {
    world::setTimeFactor(1e30);
    ASSERT_EQ(open(), KNoError);
    ASSERT_EQ(audioQueueStart(queue), KNoError);
    // Measuring begins once the start has been reported, which keeps the cost of starting out of
    // the figure.
    ASSERT_TRUE(rec.waitFor([&] { return rec.runningCalls >= 1; }));
    const int64_t before = processCpuNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t used = processCpuNs() - before;
    // A tenth of the 300 ms: a thread that polled without sleeping would use far more.
    EXPECT_LT(used, 30000000) << "the process used " << used / 1000000 << " ms of 300";
    const auto stopAt = std::chrono::steady_clock::now();
    ASSERT_EQ(audioQueueStop(queue, true), KNoError);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(1))
        << "the stop ends it at once";
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_TRUE(rec.order.empty()) << "no buffer's time came";
}

struct FailCase {
    const char* name;
    const char* call;
};

// GoogleTest finds this by its name and prints the case's name in place of its raw bytes.
void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

// Each call named here is one that open() or the start after it makes, so its status comes back
// through the same variable.
const FailCase KFailCases[] = {
    {"NewInput", "newInput"}, {"Device", "device"}, {"Listener", "listener"},
    {"Enqueue", "enqueue"},   {"Start", "start"},
};

class AudioQueueFailure : public AudioQueueSim, public ::testing::WithParamInterface<FailCase> {};

TEST_P(AudioQueueFailure, TheInjectedCallAnswersTheWorldsStatus) {
    setWorld([](Json& w) {
        Json fail = Json::object();
        fail.set(GetParam().call, -4242);
        Json aq = Json::object();
        aq.set("fail", fail);
        w.set("audioQueue", aq);
    });
    int32_t status = open();
    // Start is tried only after a clean open(), so an earlier failure's status is not overwritten.
    if (status == KNoError) status = audioQueueStart(queue);
    EXPECT_EQ(status, -4242);
}

INSTANTIATE_TEST_SUITE_P(Calls, AudioQueueFailure, ::testing::ValuesIn(KFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioQueueSim, AQueueThatStopsByItselfTellsTheListener) {
    setWorld([](Json& w) {
        Json aq = Json::object();
        aq.set("stopAfterMs", 100);
        w.set("audioQueue", aq);
    });
    ASSERT_EQ(open(), KNoError);
    ASSERT_EQ(audioQueueStart(queue), KNoError);
    // The test never calls stop, so the second report can come only from the queue itself.
    ASSERT_TRUE(rec.waitFor([&] { return rec.runningSeen.size() == 2; }));
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.runningSeen, (std::vector<uint32_t>{1, 0}));
}

TEST_F(AudioQueueSim, RefusesOtherFormatsUnknownDevicesAndForeignBuffers) {
    StreamDescription stereo = pcm16Mono();
    stereo.channelsPerFrame = 2;
    // The sizes agree with two 16-bit channels, so the refusal is for stereo and not for a
    // description that contradicts itself.
    stereo.bytesPerFrame = stereo.bytesPerPacket = 4;
    AudioQueueRef other = nullptr;
    EXPECT_EQ(audioQueueNewInput(stereo, &Recorder::onInput, &rec, &other), KAudioFormatUnsupported);
    EXPECT_EQ(other, nullptr);
    ASSERT_EQ(audioQueueNewInput(pcm16Mono(), &Recorder::onInput, &rec, &queue), KNoError);
    EXPECT_EQ(audioQueueSetCurrentDevice(queue, "NoSuchMicrophone"), KAudioQueueInvalidDevice);
    AudioQueueBuffer* b = nullptr;
    ASSERT_EQ(audioQueueAllocateBuffer(queue, 960, &b), KNoError);
    EXPECT_EQ(audioQueueEnqueueBuffer(queue, b), KNoError);
    // The queue was never started, so it still holds the buffer from the line before.
    EXPECT_EQ(audioQueueEnqueueBuffer(queue, b), KAudioQueueInvalidBuffer) << "already enqueued";
    AudioQueueBuffer foreign{960, nullptr, 0};
    EXPECT_EQ(audioQueueEnqueueBuffer(queue, &foreign), KAudioQueueInvalidBuffer);
    // This test does not use open(), so no listener was ever added.
    EXPECT_EQ(
        audioQueueRemovePropertyListener(queue, KAudioQueuePropertyIsRunning, &Recorder::onRunning, &rec),
        KAudioQueueInvalidProperty);
}

}  // namespace
}  // namespace platform::audio
