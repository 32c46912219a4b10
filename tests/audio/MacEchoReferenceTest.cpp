// The system-audio echo reference on the simulated world: WAV files played as
// system audio, output devices and injected failures from audio.json, the
// platform's waits scaled by the world's time factor.

#include "engine/audio/EchoReferenceRing.h"
#include "engine/audio/MacEchoReference.h"
#include "platform/audio/AudioSim.h"
#include "platform/display/DisplaySim.h"
#include "platform/world/World.h"
#include "shared/MonotonicClock.h"
#include "tests/audio/AudioFixtures.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace Tavro {
namespace {

using namespace Tavro::AudioTest;
using platform::world::Json;
using namespace std::chrono_literals;

// The log lines of one echo reference, with the (scaled) time each came at.
class LogLines {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back({line, scaledNow()});
        mChanged.notify_all();
    }
    // Waits until some line contains text count times; false after 10 s.
    bool waitFor(const std::string& text, int count = 1, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return countLocked(text) >= count; });
    }
    int count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mMutex);
        return countLocked(text);
    }
    // The scaled times of the lines containing text.
    std::vector<int64_t> times(const std::string& text) {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<int64_t> out;
        for (const auto& l : mLines)
            if (l.text.find(text) != std::string::npos) out.push_back(l.at);
        return out;
    }
    std::vector<std::string> matching(const std::string& text) {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> out;
        for (const auto& l : mLines)
            if (l.text.find(text) != std::string::npos) out.push_back(l.text);
        return out;
    }

    // Steady time divided by the world's time factor: the time the echo
    // reference's waits are measured in.
    static int64_t scaledNow() {
        return int64_t(double(VyFlight::monotonicNs()) / platform::world::timeFactor());
    }

private:
    int countLocked(const std::string& text) const {
        int n = 0;
        for (const auto& l : mLines)
            n += l.text.find(text) != std::string::npos;
        return n;
    }
    struct Line {
        std::string text;
        int64_t at;
    };
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Line> mLines;
};

// A world of its own per test, and an echo reference logging into lines.
class EchoReferenceWorld : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder inside the temporary one: the world's watch thread, which
        // outlives the test, remakes a missing world folder but cannot remake
        // it once its parent is gone.
        setenv("TAVRO_SIM_DIR", mDir.file("sim").c_str(), 1);
        platform::world::setTimeFactor(1.0);
        writeWorld([](Json&) {});
    }
    void TearDown() override { platform::world::setTimeFactor(0); }

    std::unique_ptr<MacEchoReference> makeReference() {
        MacEchoReference::Options options;
        // The log may outlive the test: the core's last queued work runs
        // after the echo reference is gone.
        options.log = [log = lines](const std::string& line) { log->add(line); };
        options.runClock = [] { return LogLines::scaledNow(); };
        return std::make_unique<MacEchoReference>(options);
    }

    // The default world: built-in speakers as the default output, plus what
    // change() sets.
    void writeWorld(const std::function<void(Json&)>& change) {
        Json world = Json::object();
        world.set("devices", Json::array({speakers()}));
        world.set("defaultOutput", 40);
        change(world);
        ASSERT_TRUE(platform::audio::sim::write(world));
    }

    static Json device(int id, const char* uid, const char* name, const char* transport, const char* source,
                       const char* terminal, bool running) {
        Json d = Json::object();
        d.set("id", id);
        d.set("uid", uid);
        d.set("name", name);
        d.set("transport", transport);
        d.set("dataSource", source);
        d.set("terminals", Json::array({Json(terminal)}));
        d.set("runningSomewhere", running);
        return d;
    }
    static Json speakers(bool running = false) {
        return device(40, "BuiltInSpeakerDevice", "MacBook Pro Speakers", "builtin", "speaker", "speaker",
                      running);
    }

    // The world's "fail" member with one call failing.
    static Json failing(const char* call, int64_t code, const char* message) {
        Json failure = Json::object();
        failure.set("code", code);
        failure.set("message", message);
        Json fail = Json::object();
        fail.set(call, failure);
        return fail;
    }

    static Json systemAudio(const std::string& wav) {
        Json s = Json::object();
        s.set("wav", wav);
        s.set("chunkFrames", 480);
        return s;
    }

    // Waits until the ring holds at least samples past its anchor.
    static bool waitForSamples(const EchoReferenceRing& ring, int64_t samples) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto snap = ring.snapshot();
            if (snap.anchored && snap.writePosition - snap.validFrom >= samples) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    static bool waitUntil(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    TempDir mDir;
    std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();
};

TEST_F(EchoReferenceWorld, WavReachesTheRingWithSteadyTimeStamps) {
    const std::string wav = mDir.file("far.wav");
    const auto x = whiteNoise(48000, 0.5, 3);
    writeWavFloat(wav, x);
    writeWorld([&](Json& w) { w.set("systemAudio", systemAudio(wav)); });
    auto reference = makeReference();
    EXPECT_EQ(reference->state(), "stopped");
    auto ring = std::make_shared<EchoReferenceRing>();
    const int64_t before = int64_t(VyFlight::monotonicNs());
    reference->start(ring);
    ASSERT_TRUE(lines->waitFor("echo reference: ScreenCaptureKit audio running"));
    ASSERT_TRUE(waitForSamples(*ring, 24000));
    EXPECT_TRUE(reference->running());
    EXPECT_TRUE(reference->acousticOutput());

    // Contiguous, stamped from when the capture began, and the file's own
    // samples in order.
    const auto snap = ring->snapshot();
    EXPECT_LT(std::fabs(snap.drift), 48.0);
    EXPECT_GE(snap.validFrom, echoSamplePosition(before));
    EXPECT_LT(snap.validFrom, echoSamplePosition(before + 1000000000));
    std::vector<float> window(480);
    ring->readWindow(snap.validFrom + 24000, window.data());
    for (int i = 0; i < 480; ++i) {
        const float expected = std::round(x[size_t(24000 - 480 + i)] * 32768.0f) / 32768.0f;
        ASSERT_FLOAT_EQ(window[size_t(i)], expected) << i;
    }
    EXPECT_EQ(reference->restamped(), 0u);
    EXPECT_EQ(reference->buffersDropped(), 0u);
    const std::string state = reference->state();
    EXPECT_EQ(state.rfind("running, last audio ", 0), 0u) << state;
    EXPECT_NE(state.find(" ms ago; output speakers (MacBook Pro Speakers)"), std::string::npos) << state;

    reference->stop();
    EXPECT_TRUE(waitUntil([&] {
        return reference->state() == "stopped; output speakers (MacBook Pro Speakers)";
    })) << reference->state();
    EXPECT_FALSE(reference->running());
}

TEST_F(EchoReferenceWorld, SecondStartOnlySwapsTheRing) {
    const std::string wav = mDir.file("far.wav");
    writeWavFloat(wav, tone(440, 5.0, 0.3));
    writeWorld([&](Json& w) { w.set("systemAudio", systemAudio(wav)); });
    auto reference = makeReference();
    auto first = std::make_shared<EchoReferenceRing>();
    auto second = std::make_shared<EchoReferenceRing>();
    reference->start(first);
    ASSERT_TRUE(waitForSamples(*first, 4800));
    reference->start(second);
    ASSERT_TRUE(waitForSamples(*second, 4800));
    EXPECT_EQ(lines->count("ScreenCaptureKit audio running"), 1);
    // The first ring gets nothing more.
    const int64_t held = first->snapshot().writePosition;
    ASSERT_TRUE(waitForSamples(*second, 9600));
    EXPECT_EQ(first->snapshot().writePosition, held);
}

TEST_F(EchoReferenceWorld, QuickFailuresBackOffAndALongRunStartsAgainAtOneSecond) {
    platform::world::setTimeFactor(0.002);
    writeWorld([](Json& w) { w.set("fail", failing("start", -3805, "boom")); });
    auto reference = makeReference();
    reference->start(std::make_shared<EchoReferenceRing>());
    ASSERT_TRUE(lines->waitFor("retrying in", 7));
    const auto seen = lines->matching("retrying in");
    const char* expected[] = {"1", "2", "4", "8", "16", "30", "30"};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(seen[size_t(i)],
                  std::string("echo reference: boom (-3805), retrying in ") + expected[i] + " s");
    // Each retry waited at least its delay.
    const auto at = lines->times("retrying in");
    for (int i = 1; i < 7; ++i)
        EXPECT_GE(at[size_t(i)] - at[size_t(i - 1)], std::stoll(expected[i - 1]) * 1000000000LL);
    EXPECT_TRUE(waitUntil([&] { return reference->state().rfind("retrying in 30 s after: boom", 0) == 0; }))
        << reference->state();

    // Starting now works; the stream then runs 31 s and fails: the next
    // retry waits 1 s again.
    writeWorld([](Json& w) {
        Json fail = Json::object();
        fail.set("stopAfterMs", 31000);
        fail.set("stopCode", -3805);
        fail.set("stopMessage", "boom");
        w.set("fail", fail);
    });
    ASSERT_TRUE(lines->waitFor("ScreenCaptureKit audio running"));
    // (A retry already on its way with the old world may add one more
    // "30 s" first.)
    EXPECT_TRUE(lines->waitFor("echo reference: boom (-3805), retrying in 1 s", 2));
    reference->stop();
}

TEST_F(EchoReferenceWorld, DeclinedCaptureWaitsThirtySecondsAndStoppedByTheUserNeverRetries) {
    platform::world::setTimeFactor(0.002);
    writeWorld([](Json& w) { w.set("fail", failing("content", -3801, "declined")); });
    auto reference = makeReference();
    reference->start(std::make_shared<EchoReferenceRing>());
    ASSERT_TRUE(lines->waitFor("echo reference: ScreenCaptureKit declined capture", 2));
    const auto at = lines->times("declined capture");
    EXPECT_GE(at[1] - at[0], 30000000000LL);
    EXPECT_TRUE(waitUntil([&] { return reference->state().rfind("faulted: capture declined", 0) == 0; }));
    reference->stop();

    auto other = makeReference();
    writeWorld([](Json& w) {
        Json fail = Json::object();
        fail.set("stopAfterMs", 100);
        fail.set("stopCode", -3817);
        w.set("fail", fail);
    });
    other->start(std::make_shared<EchoReferenceRing>());
    ASSERT_TRUE(lines->waitFor("echo reference: capture stopped by the user"));
    EXPECT_TRUE(waitUntil([&] { return other->state().rfind("faulted: stopped by the user", 0) == 0; }));
    // No retry comes, even after two minutes of scaled time.
    EXPECT_FALSE(lines->waitFor("ScreenCaptureKit audio running", 2, 240ms));
    // A stop and a start try again.
    other->stop();
    other->start(std::make_shared<EchoReferenceRing>());
    EXPECT_TRUE(lines->waitFor("ScreenCaptureKit audio running", 2));
}

TEST_F(EchoReferenceWorld, NoPermissionIsAFaultRetriedAfterThirtySeconds) {
    platform::world::setTimeFactor(0.002);
    ASSERT_TRUE(
        platform::display::sim::update([](platform::display::sim::World& w) { w.screenRecording = false; }));
    auto reference = makeReference();
    reference->start(std::make_shared<EchoReferenceRing>());
    EXPECT_TRUE(waitUntil([&] {
        return reference->state() ==
               "faulted: no Screen Recording permission; output speakers (MacBook Pro Speakers)";
    })) << reference->state();
    ASSERT_TRUE(
        platform::display::sim::update([](platform::display::sim::World& w) { w.screenRecording = true; }));
    EXPECT_TRUE(lines->waitFor("ScreenCaptureKit audio running"));
}

// Formats the canceller cannot use are dropped, with one line for the life
// of the echo reference.
TEST_F(EchoReferenceWorld, UnusableFormatsAreDroppedWithOneLine) {
    struct Case {
        const char* name;
        const char* soxFormat;
        const char* line;
    };
    const Case cases[] = {
        {"44k", "-r 44100 -b 16", "echo reference: unusable audio format (44100 Hz, 16 bit, flags 12)"},
        {"big", "-r 48000 -b 16 -B", "echo reference: unusable audio format (48000 Hz, 16 bit, flags 14)"},
        {"24bit", "-r 48000 -b 24", "echo reference: unusable audio format (48000 Hz, 24 bit, flags 12)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wav = mDir.file(std::string(c.name) + ".wav");
        ASSERT_EQ(
            run(std::string("sox -R -n ") + c.soxFormat + " -c 1 '" + wav + "' synth 1 sine 440 vol 0.5"), 0);
        writeWorld([&](Json& w) { w.set("systemAudio", systemAudio(wav)); });
        auto reference = makeReference();
        auto ring = std::make_shared<EchoReferenceRing>();
        reference->start(ring);
        ASSERT_TRUE(waitUntil([&] { return reference->buffersDropped() >= 5; }));
        EXPECT_EQ(lines->count(c.line), 1);
        EXPECT_FALSE(ring->snapshot().anchored);
        EXPECT_NE(reference->state().find(" buffers dropped"), std::string::npos);
        reference.reset();
        EXPECT_EQ(lines->count(c.line), 1);
    }
}

// Stereo floats, interleaved or one buffer per channel, become their average.
TEST_F(EchoReferenceWorld, StereoFloatIsAveragedToMono) {
    const std::string left = mDir.file("left.wav"), right = mDir.file("right.wav"),
                      both = mDir.file("stereo.wav");
    const auto l = whiteNoise(48000, 0.4, 8), r = whiteNoise(48000, 0.4, 9);
    writeWavFloat(left, l);
    writeWavFloat(right, r);
    ASSERT_EQ(run("sox -M '" + left + "' '" + right + "' -e floating-point -b 32 '" + both + "'"), 0);
    for (bool planar : {false, true}) {
        SCOPED_TRACE(planar ? "one buffer per channel" : "interleaved");
        writeWorld([&](Json& w) {
            Json s = systemAudio(both);
            s.set("nonInterleaved", planar);
            w.set("systemAudio", s);
        });
        auto reference = makeReference();
        auto ring = std::make_shared<EchoReferenceRing>();
        reference->start(ring);
        ASSERT_TRUE(waitForSamples(*ring, 9600));
        std::vector<float> window(480);
        ring->readWindow(ring->snapshot().validFrom + 9600, window.data());
        for (int i = 0; i < 480; ++i) {
            const size_t j = size_t(9600 - 480 + i);
            const float expected = (std::round(l[j] * 32768.0f) + std::round(r[j] * 32768.0f)) / 65536.0f;
            ASSERT_NEAR(window[size_t(i)], expected, 1e-6f) << i;
        }
        EXPECT_EQ(reference->buffersDropped(), 0u);
    }
}

TEST_F(EchoReferenceWorld, TimeStampsFromTheFutureAreReplaced) {
    const std::string wav = mDir.file("far.wav");
    writeWavFloat(wav, tone(440, 2.0, 0.3));
    struct Case {
        int64_t offsetNs;  // added to the true capture time
        uint64_t atLeast;  // buffers restamped of the first ten
    };
    // 60 ms ahead is beyond arrival + 50 ms unless a buffer arrives more than
    // 10 ms late (then it is kept, rightly), so only some are sure to be
    // replaced on a busy machine; 200 ms ahead and 3 s old always are.
    for (const Case c : {Case{60000000, 1}, Case{200000000, 10}, Case{-3000000000LL, 10}}) {
        SCOPED_TRACE(c.offsetNs);
        writeWorld([&](Json& w) {
            Json s = systemAudio(wav);
            s.set("timestampOffsetNs", c.offsetNs);
            w.set("systemAudio", s);
        });
        auto reference = makeReference();
        auto ring = std::make_shared<EchoReferenceRing>();
        const int64_t started = int64_t(VyFlight::monotonicNs());
        reference->start(ring);
        ASSERT_TRUE(waitForSamples(*ring, 4800));
        EXPECT_GE(reference->restamped(), c.atLeast);
        EXPECT_NE(reference->state().find(" restamped"), std::string::npos);
        if (c.atLeast < 10) continue;
        // Placed at arrival minus their duration: not ahead of now by more
        // than the delivery latency of the first buffer (the ring then lays
        // the samples out contiguously).
        EXPECT_LE(ring->snapshot().writePosition, echoSamplePosition(int64_t(VyFlight::monotonicNs())) + 480);
        EXPECT_GE(ring->snapshot().validFrom, echoSamplePosition(started) - 480);
    }
}

// Buffer lists that do not match their frame count are never read past.
TEST_F(EchoReferenceWorld, MalformedBufferListsAreDroppedOrTrimmed) {
    const std::string wav = mDir.file("far.wav");
    writeWavFloat(wav, tone(440, 2.0, 0.3));
    struct Case {
        const char* name;
        const char* field;
        int64_t value;
        const char* line;  // null: the audio is used
    };
    const Case cases[] = {
        {"list too large", "listBytes", 4096,
         "echo reference: cannot read an audio buffer (status -12737, 0 buffers, format 1 channels, flags "
         "12)"},
        {"list too small", "listBytes", 8,
         "echo reference: cannot read an audio buffer (status -12737, 0 buffers, format 1 channels, flags "
         "12)"},
        {"list error", "listStatus", -12731,
         "echo reference: cannot read an audio buffer (status -12731, 0 buffers, format 1 channels, flags "
         "12)"},
        {"no data", "nullData", 1,
         "echo reference: an audio buffer with no samples (1 buffers, 480 samples)"},
        {"short buffers", "shortBuffers", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeWorld([&](Json& w) {
            Json s = systemAudio(wav);
            if (std::string(c.field) == "nullData" || std::string(c.field) == "shortBuffers") {
                s.set(c.field, true);
            } else {
                s.set(c.field, c.value);
            }
            w.set("systemAudio", s);
        });
        auto reference = makeReference();
        auto ring = std::make_shared<EchoReferenceRing>();
        const int before = c.line ? lines->count(c.line) : 0;
        reference->start(ring);
        if (c.line) {
            ASSERT_TRUE(waitUntil([&] { return reference->buffersDropped() >= 3; }));
            EXPECT_EQ(lines->count(c.line), before + 1);
            EXPECT_FALSE(ring->snapshot().anchored);
        } else {
            // Each 480-frame buffer says it holds 240: 240 frames of each
            // are used.
            ASSERT_TRUE(waitForSamples(*ring, 2400));
            EXPECT_EQ(reference->buffersDropped(), 0u);
        }
        reference.reset();
    }
}

TEST_F(EchoReferenceWorld, OutputDevicesDecideWhetherTheEchoIsAcoustic) {
    const Json headphones =
        device(50, "Headphones", "External Headphones", "builtin", "headphones", "headphones", true);
    const Json bluetooth = device(60, "AirPods", "AirPods", "bluetooth", "", "speaker", true);
    struct Case {
        const char* name;
        bool speakersRunning;
        int defaultOutput;
        bool acoustic;
        const char* output;
    };
    const Case cases[] = {
        {"speakers", false, 40, true, "speakers (MacBook Pro Speakers)"},
        {"headphones", false, 50, false, "headphones (External Headphones)"},
        {"headphones beside speakers", true, 50, true,
         "speakers (MacBook Pro Speakers) playing beside headphones (External Headphones)"},
        {"bluetooth", false, 60, false, "bluetooth (AirPods)"},
        {"no output device", false, 0, true, "no output device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeWorld([&](Json& w) {
            w.set("devices", Json::array({speakers(c.speakersRunning), headphones, bluetooth}));
            w.set("defaultOutput", c.defaultOutput);
        });
        auto reference = makeReference();
        reference->start(std::make_shared<EchoReferenceRing>());
        ASSERT_TRUE(lines->waitFor(std::string("echo reference: output is ") + c.output));
        EXPECT_EQ(reference->acousticOutput(), c.acoustic);
        EXPECT_NE(reference->state().find(std::string("; output ") + c.output), std::string::npos);
        reference.reset();
    }

    // A change of the default output is followed.
    writeWorld([&](Json& w) { w.set("devices", Json::array({speakers(), headphones, bluetooth})); });
    auto reference = makeReference();
    reference->start(std::make_shared<EchoReferenceRing>());
    ASSERT_TRUE(waitUntil([&] { return reference->state().find("; output speakers") != std::string::npos; }));
    platform::audio::sim::update([](Json& w) { w.set("defaultOutput", 50); });
    EXPECT_TRUE(waitUntil([&] { return !reference->acousticOutput(); }));
    // Speakers that start playing for another application are found by the
    // one-second poll.
    platform::audio::sim::update([&](Json& w) {
        w.set("devices", Json::array({speakers(true), headphones, bluetooth}));
    });
    EXPECT_TRUE(waitUntil([&] { return reference->acousticOutput(); }));
}

// The flags and the state are read from another thread while audio runs.
TEST_F(EchoReferenceWorld, FlagsAreReadWhileAudioRuns) {
    const std::string wav = mDir.file("far.wav");
    writeWavFloat(wav, tone(440, 3.0, 0.3));
    writeWorld([&](Json& w) { w.set("systemAudio", systemAudio(wav)); });
    auto reference = makeReference();
    auto ring = std::make_shared<EchoReferenceRing>();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            volatile bool sink =
                reference->running() && reference->acousticOutput() && !reference->state().empty();
            (void)sink;
        }
    });
    reference->start(ring);
    EXPECT_TRUE(waitForSamples(*ring, 9600));
    done = true;
    reader.join();
}

}  // namespace
}  // namespace Tavro
