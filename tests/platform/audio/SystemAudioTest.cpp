// The system-audio stream of the simulated world when nothing more will
// come: a world that names no sound (the default), a sound that has played
// to its end, and a time factor so large that the first chunk's time lies
// beyond the clock. Each time the capture's thread waits for the stream's
// end using no processor time, and a stop ends it at once.
#include "platform/audio/AudioSim.h"
#include "platform/audio/SystemAudio.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/world/World.h"
#include "tests/audio/AudioFixtures.h"
#include "tests/platform/OwnWorld.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace platform::audio {
namespace {

using namespace std::chrono_literals;
using world::Json;

// The frames of every audio buffer the stream delivers.
class Counter final : public StreamOutput {
public:
    void didOutputSampleBuffer(const SampleBuffer& buffer, OutputType type) override {
        if (type != OutputType::Audio) return;
        std::lock_guard<std::mutex> lock(mMutex);
        mFrames += uint64_t(buffer.numSamples());
        mChanged.notify_all();
    }
    uint64_t frames() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFrames;
    }
    bool waitForFrames(uint64_t frames) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 5s, [&] { return mFrames >= frames; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    uint64_t mFrames = 0;
};

// Calls a completion and lets the test wait for it.
class Done {
public:
    StreamHandler handler() {
        return [this](int64_t code, std::string) {
            std::lock_guard<std::mutex> lock(mMutex);
            mCode = code;
            mDone = true;
            mChanged.notify_all();
        };
    }
    // The completion's code, or -1 when it did not come within limit.
    int64_t wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return mDone; }) ? mCode : -1;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mDone = false;
    int64_t mCode = 0;
};

int64_t processCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct EndCase {
    const char* name;
    int wavMs;           // the sound the world names, 0 for none
    double timeFactor;   // the world's
    uint64_t delivered;  // frames the stream delivers before it waits
};

std::ostream& operator<<(std::ostream& os, const EndCase& c) {
    return os << c.name;
}

const EndCase KEndCases[] = {
    {"NoSoundNamed", 0, 1.0, 0},
    {"ASoundThatHasPlayedToItsEnd", 30, 1.0, 1440},
    {"ATimeFactorBeyondTheClock", 1000, 1e30, 0},
};

class SystemAudioEnd : public ::testing::TestWithParam<EndCase> {
protected:
    void TearDown() override { world::setTimeFactor(0); }
    tavro_test::OwnWorld mWorld{"tavro-system-audio"};
    Tavro::AudioTest::TempDir mDir;
};

TEST_P(SystemAudioEnd, TheCaptureWaitsForItsEndWithoutProcessorTime) {
    const EndCase& c = GetParam();
    Json w = Json::object();
    if (c.wavMs > 0) {
        const std::string wav = mDir.file("far.wav");
        Tavro::AudioTest::writeWav(wav, std::vector<int16_t>(size_t(c.wavMs) * 48, 1000));
        Json sound = Json::object();
        sound.set("wav", wav);
        w.set("systemAudio", sound);
    }
    ASSERT_TRUE(sim::write(w));
    world::setTimeFactor(c.timeFactor);

    StreamConfiguration configuration;
    configuration.capturesAudio = true;
    configuration.channelCount = 1;
    const std::shared_ptr<Stream> stream = Stream::create({}, configuration, nullptr);
    ASSERT_TRUE(stream);
    auto counter = std::make_shared<Counter>();
    const dispatch::Queue queue =
        dispatch::Queue::serial("test.system-audio", dispatch::Qos::UserInteractive);
    ASSERT_TRUE(stream->addStreamOutput(counter, OutputType::Audio, queue, nullptr, nullptr));
    Done started;
    stream->startCapture(started.handler());
    ASSERT_EQ(started.wait(5000ms), 0);
    ASSERT_TRUE(counter->waitForFrames(c.delivered));

    // The process (the capture's thread above all) for 300 ms.
    const int64_t before = processCpuNs();
    std::this_thread::sleep_for(300ms);
    const int64_t used = processCpuNs() - before;
    EXPECT_LT(used, 30000000) << "the process used " << used / 1000000 << " ms of 300";
    EXPECT_EQ(counter->frames(), c.delivered);

    // The stop ends the capture's thread (joined before the completion).
    Done stopped;
    const auto stopAt = std::chrono::steady_clock::now();
    stream->stopCapture(stopped.handler());
    EXPECT_EQ(stopped.wait(2000ms), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s);
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemAudioEnd, ::testing::ValuesIn(KEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::audio

namespace platform::audio {
namespace {

// The order in which a stream's start completion and its stop by itself
// reach their callers.
class Order final : public StreamDelegate {
public:
    void didStopWithError(int64_t code, const std::string&) override {
        note(code == -3817 ? "stopped" : "stopped otherwise");
    }
    void note(const std::string& what) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(what);
        mChanged.notify_all();
    }
    // The events once there are two, or what came within 5 s.
    std::vector<std::string> waitForTwo() {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, 5s, [&] { return mEvents.size() >= 2; });
        return mEvents;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

class SystemAudioWorld : public ::testing::Test {
protected:
    void TearDown() override { world::setTimeFactor(0); }
    tavro_test::OwnWorld mWorld{"tavro-system-audio"};
};

// A person can stop only a stream that has started: a stream the world
// stops by itself, however soon, is heard to start before it is heard to
// stop, also when the caller takes its time over the start (each start is
// a fresh race between the two).
TEST_F(SystemAudioWorld, AStreamStoppedSoonAfterItsStartIsHeardToStartFirst) {
    Json fail = Json::object();
    fail.set("stopAfterMs", 1);
    fail.set("stopCode", -3817);
    Json w = Json::object();
    w.set("fail", fail);
    ASSERT_TRUE(sim::write(w));
    world::setTimeFactor(1e-6);
    StreamConfiguration configuration;
    configuration.capturesAudio = true;
    configuration.channelCount = 1;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto order = std::make_shared<Order>();
        const std::shared_ptr<Stream> stream = Stream::create({}, configuration, order);
        ASSERT_TRUE(stream);
        stream->startCapture([order](int64_t code, std::string) {
            order->note(code == 0 ? "started" : "failed");
            std::this_thread::sleep_for(2ms);
        });
        EXPECT_EQ(order->waitForTwo(), (std::vector<std::string>{"started", "stopped"}));
    }
}

}  // namespace
}  // namespace platform::audio
