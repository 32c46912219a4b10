// The remote-microphone engine with WebRTC's AEC3 on a real echo path, on a
// stepped clock, when the machine is busy: the playout worker wakes 30 or
// 80 ms late mid-stream, or 100 ms of system audio reach the echo reference
// ring 150 ms late, while the tablet's frames keep arriving at their own
// times with the jitter of a reader that is not scheduled at once. The
// tablet's microphone hears a speech-like far end through sox's 60 ms delay,
// gain and band filter; the far end pauses around the event, where the
// microphone hears a 300 Hz tone instead.
//
// Each case: AEC3 keeps its delay estimate (within one of its 4 ms blocks)
// and its processor (no reset), its echo reduction is at least 12 dB again
// in the second that starts one second after the event, and the tone goes on
// across the event at its level with no step larger than its own.
//
// And a real-time worker whose every tick takes longer than a tick (a sink
// that needs 15 ms per block) gives real-time up rather than run flat out.
#include "engine/audio/RemoteMicEngine.h"
#include "tests/audio/MicEngineFixture.h"
#include "tests/audio/SignalAlignment.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using namespace Tavro::AudioTest;

constexpr int64_t KMs = 1000000;
constexpr size_t N = 480;
constexpr double KEvent = 5.0;                                        // s of stream time
constexpr double KPauseFrom = KEvent - 0.6, KPauseTo = KEvent + 0.4;  // the far end is silent
constexpr double KToneFrom = KEvent - 0.5, KToneTo = KEvent + 0.4;    // the 300 Hz tone
constexpr double KVoiceFrom = KEvent + 2.1, KVoiceTo = KEvent + 2.6;  // a voice burst, to align
constexpr double KSeconds = KEvent + 2.8;
constexpr double KErleFloorDb = 12.0;
constexpr int64_t KReferenceDelayNs = 15 * KMs;  // system audio reaches the ring this late

struct StallCase {
    const char* name;
    int workerLateMs;     // the worker's wake-up at the event comes this late
    int referenceLateMs;  // system audio of the 100 ms after the pause comes this much later
};

std::ostream& operator<<(std::ostream& os, const StallCase& c) {
    return os << c.name;
}

const StallCase KCases[] = {
    {"WorkerWakes30msLate", 30, 0},
    {"WorkerWakes80msLate", 80, 0},
    {"SystemAudioComes150msLate", 0, 150},
};

// The stepped clock, whose first sleep on a deadline at or after stallAt
// lasts lateNs longer: the worker is not scheduled for that long.
class StallingClock final : public EngineClock {
public:
    explicit StallingClock(std::shared_ptr<SteppingClock> inner) : mInner(std::move(inner)) {}
    int64_t nowNs() const override { return mInner->nowNs(); }
    void sleepUntil(int64_t deadline) override {
        int64_t until = deadline;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mLateNs > 0 && deadline >= mStallAt) {
                until = deadline + mLateNs;
                mLateNs = 0;
            }
        }
        mInner->sleepUntil(until);
    }
    void parked(bool on) override { mInner->parked(on); }
    void interrupt() override { mInner->interrupt(); }
    void stall(int64_t at, int64_t lateNs) {
        std::lock_guard<std::mutex> lock(mMutex);
        mStallAt = at;
        mLateNs = lateNs;
    }

private:
    std::shared_ptr<SteppingClock> mInner;
    std::mutex mMutex;
    int64_t mStallAt = 0;
    int64_t mLateNs = 0;
};

// The far end, what the tablet's microphone hears (echo, tone, voice) and
// its Opus stream; made once for every case.
struct Scene {
    TempDir dir;
    std::vector<float> far, echo, tone, voice;
    OpusStream near;

    Scene() {
        const size_t samples = size_t(KSeconds * KRate);
        far = makeSpeech(dir.file("far.wav"), -8, KSeconds, 41).samples;
        std::fill(far.begin() + long(KPauseFrom * KRate), far.begin() + long(KPauseTo * KRate), 0.0f);
        writeWavFloat(dir.file("far.wav"), far);
        echo = roomEcho(dir, dir.file("far.wav"));
        echo.resize(samples, 0.0f);
        tone.assign(samples, 0.0f);
        const size_t toneFrom = size_t(KToneFrom * KRate), toneTo = size_t(KToneTo * KRate);
        const std::vector<float> t = AudioTest::tone(300, KToneTo - KToneFrom, 0.25);
        for (size_t i = 0; i < t.size() && toneFrom + i < toneTo; ++i) {
            const double fade = std::min({1.0, double(i) / 960, double(t.size() - i) / 960});
            tone[toneFrom + i] = float(t[i] * fade);
        }
        voice.assign(samples, 0.0f);
        const std::vector<float> v = makeSpeech(dir.file("voice.wav"), -6, KVoiceTo - KVoiceFrom, 42).samples;
        std::copy(v.begin(), v.end(), voice.begin() + long(KVoiceFrom * KRate));
        std::vector<float> heard(samples);
        for (size_t i = 0; i < samples; ++i)
            heard[i] = echo[i] + tone[i] + voice[i];
        writeWavFloat(dir.file("near.wav"), heard);
        near = encodeOpus(dir, dir.file("near.wav"), "near", "--bitrate 64 --hard-cbr");
    }

    static const Scene& get() {
        static const Scene scene;
        return scene;
    }
};

// The largest step between neighbouring samples of x in [from, to).
double largestStep(const std::vector<float>& x, size_t from, size_t to) {
    double step = 0;
    for (size_t i = from + 1; i < std::min(to, x.size()); ++i)
        step = std::max(step, double(std::fabs(x[i] - x[i - 1])));
    return step;
}

// The RMS of x per 10 ms in [from, to).
std::vector<double> levels(const std::vector<float>& x, size_t from, size_t to) {
    std::vector<double> out;
    for (size_t at = from; at + N <= std::min(to, x.size()); at += N)
        out.push_back(std::sqrt(powerOf(x.data() + at, N)));
    return out;
}

// Steps the clock 1 ms at a time until the last frame has arrived: the far
// end's blocks reach the echo reference ring at referenceArrival(block)
// (played from t0 on, one every 10 ms), the tablet's frames reach the engine
// at their arrivals, the worker settles, and at(now) runs.
template <typename ReferenceArrival, typename At>
void playStepped(SteppingClock& clock, RemoteMicEngine& engine, RunningReference& reference,
                 uint32_t generation, int64_t t0, const std::vector<float>& far,
                 const std::vector<std::vector<uint8_t>>& packets, const std::vector<int64_t>& arrivals,
                 ReferenceArrival referenceArrival, At at) {
    size_t sent = 0, written = 0;
    const int64_t end = arrivals.back() + KMs;
    for (int64_t now = clock.nowNs(); now < end; now += KMs) {
        clock.advance(now - clock.nowNs());
        if (const std::shared_ptr<EchoReferenceRing> ring = reference.ring()) {
            while ((written + 1) * N <= far.size() && referenceArrival(written) <= now) {
                ring->write(t0 + int64_t(written) * 10 * KMs, far.data() + written * N, N,
                            referenceArrival(written));
                ++written;
            }
        }
        for (; sent < packets.size() && arrivals[sent] <= now; ++sent) {
            const std::vector<uint8_t>& p = packets[sent];
            engine.frame(KOwner, 0, frameHeader(generation, uint32_t(sent), p.size()), p.data(), p.size());
        }
        ASSERT_TRUE(clock.settle()) << "the worker went on at " << (now - t0) / KMs << " ms";
        at(now);
    }
}

class WorkerStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(WorkerStall, CancellerKeepsItsDelayAndTheToneGoesOn) {
    const StallCase& c = GetParam();
    const Scene& scene = Scene::get();
    ASSERT_GE(scene.near.packets.size(), size_t(KSeconds * 100) - 1) << "sox, opusenc or opusdec failed";
    ASSERT_EQ(scene.far.size(), size_t(KSeconds * KRate));

    auto stepping = std::make_shared<SteppingClock>();
    auto clock = std::make_shared<StallingClock>(stepping);
    auto sink = std::make_shared<testing::RecordingAudioSink>();
    auto owned = std::make_unique<RunningReference>();
    RunningReference* reference = owned.get();
    auto engine = std::make_unique<RemoteMicEngine>(sink, std::move(owned), nullptr, clock);
    engine->setEchoCancellation(true);
    const uint32_t generation = engine->offer(KOwner, 0).generation;
    ASSERT_EQ(engine->start(KOwner, generation).state, Audio::KStateStarted);

    // Steady times: the far end plays and the tablet captures from t0 on;
    // frame i arrives 10 ms after its first sample plus 3-28 ms of network
    // and reading delay, never before the one ahead of it.
    const int64_t t0 = stepping->nowNs() + 20 * KMs;
    const int64_t event = t0 + int64_t(KEvent * 1000) * KMs;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitterMs(3, 28);
    std::vector<int64_t> arrivals;
    for (size_t i = 0; i < scene.near.packets.size(); ++i) {
        const int64_t nominal = t0 + int64_t(i + 1) * 10 * KMs + jitterMs(random) * KMs;
        arrivals.push_back(std::max(nominal, arrivals.empty() ? nominal : arrivals.back()));
    }
    const int64_t pauseEnd = t0 + int64_t(KPauseTo * 1000) * KMs;
    const auto referenceArrival = [&](size_t block) {
        const int64_t played = t0 + int64_t(block) * 10 * KMs;
        const bool late = played >= pauseEnd && played < pauseEnd + 100 * KMs;
        return played + 10 * KMs + KReferenceDelayNs + (late ? c.referenceLateMs * KMs : 0);
    };
    if (c.workerLateMs > 0) clock->stall(event, c.workerLateMs * KMs);

    uint64_t blocksAtEvent = 0;
    RemoteMicEngine::Diagnostics before, after;
    ASSERT_NO_FATAL_FAILURE(playStepped(*stepping, *engine, *reference, generation, t0, scene.far,
                                        scene.near.packets, arrivals, referenceArrival, [&](int64_t now) {
                                            if (now == t0 + int64_t(KPauseFrom * 1000) * KMs)
                                                before = engine->diagnostics();
                                            if (now == event) {
                                                std::lock_guard<std::mutex> lock(sink->mutex);
                                                blocksAtEvent = sink->blocks;
                                            }
                                            if (now == event + 1500 * KMs) after = engine->diagnostics();
                                        }));
    engine.reset();

    // The canceller kept running, with its processor and its delay.
    EXPECT_EQ(before.echo.bypass, 0) << "active before the event";
    EXPECT_EQ(after.echo.bypass, 0) << "active after it";
    EXPECT_NE(before.echo.echoDelayMs, -1) << "AEC3 had found the echo path";
    EXPECT_LE(std::abs(after.echo.echoDelayMs - before.echo.echoDelayMs), 4) << "and keeps its delay";
    EXPECT_EQ(after.processingResets, before.processingResets) << "no processor or continuity reset";
    EXPECT_EQ(after.underruns, before.underruns);
    EXPECT_EQ(after.backlogDrops, before.backlogDrops);

    std::vector<float> out;
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        for (int16_t s : sink->samplesWritten)
            out.push_back(float(s) / 32768.0f);
    }
    // Echo reduction in the second from one second after the event, at the
    // lag of the voice burst that follows it.
    const size_t erleFrom = size_t((KEvent + 1.0) * KRate);
    const int64_t lag = alignment(out, scene.voice, size_t(KVoiceFrom * KRate), size_t(KVoiceTo * KRate));
    ASSERT_LE(lag + int64_t(erleFrom + KRate), int64_t(out.size()));
    ASSERT_GE(lag + int64_t(erleFrom), 0);
    const double erle =
        10 * std::log10(powerOf(scene.echo.data() + erleFrom, KRate) /
                        std::max(powerOf(out.data() + lag + int64_t(erleFrom), KRate), 1e-20));
    EXPECT_GE(erle, KErleFloorDb) << "lag " << lag;

    // The tone across the event: where the output holds it (above -30 dBFS
    // per 10 ms), 30 ms in from each end; before the event against after.
    // (The far end pauses meanwhile, so the canceller has nothing to take
    // out of it.)
    const size_t eventAt = size_t(blocksAtEvent) * N;
    std::vector<double> l = levels(out, 0, out.size());
    size_t first = eventAt / N, last = eventAt / N;
    while (first > 0 && l[first - 1] > 0.0316)
        --first;
    while (last + 1 < l.size() && l[last + 1] > 0.0316)
        ++last;
    const size_t toneFrom = (first + 3) * N, toneTo = (last - 2) * N;
    ASSERT_GT(eventAt, toneFrom + 10 * N) << "the tone plays before the event";
    ASSERT_GT(toneTo, eventAt + 20 * N) << "and goes on after it";
    const std::vector<double> beforeLevels = levels(out, toneFrom, eventAt);
    const std::vector<double> afterLevels = levels(out, eventAt, toneTo);
    const auto [quietest, loudest] = std::minmax_element(afterLevels.begin(), afterLevels.end());
    const double usual = *std::max_element(beforeLevels.begin(), beforeLevels.end());
    EXPECT_GT(*quietest, usual / std::sqrt(2.0)) << "no dip after the event";
    EXPECT_LT(*loudest, usual * std::sqrt(2.0));
    EXPECT_LE(largestStep(out, eventAt, toneTo), 1.25 * largestStep(out, toneFrom, eventAt)) << "no click";
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerStall, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without real-time rights on a busy machine, from the moment cancellation
// starts: the tablet's frames stop for 400 ms and then come in a burst (the
// engine's reader was not scheduled), or the system audio keeps reaching
// the echo reference ring 120 ms after it played (its writer is not
// scheduled at once), or both. The microphone hears a speech-like far end
// through sox's 60 ms delay, gain and band filter, and a near voice between
// KNearFrom and KNearTo.
//
// Each case: AEC3 has found the echo path within 2 s, takes at least 12 dB
// of echo out of every second of echo alone from the second second on, and
// the near voice comes through (correlation at least 0.8).
struct ArrivalCase {
    const char* name;
    int frameGapMs;       // no frame arrives for this long, 300 ms into the stream
    int referenceLateMs;  // system audio reaches the ring this long after it played
};

std::ostream& operator<<(std::ostream& os, const ArrivalCase& c) {
    return os << c.name;
}

const ArrivalCase KArrivalCases[] = {
    {"FramesPause400msAsCancellationStarts", 400, 15},
    {"SystemAudioKeepsComing120msLate", 0, 120},
    {"BothAtOnce", 400, 120},
};

constexpr double KTalkSeconds = 9.0;
constexpr double KNearFrom = 4.5, KNearTo = 6.5;

// A far end, its echo, a near voice and the Opus stream of echo and voice;
// made once for every case.
struct Talk {
    TempDir dir;
    std::vector<float> far, echo, voice;
    OpusStream near;

    Talk() {
        const size_t samples = size_t(KTalkSeconds * KRate);
        far = makeSpeech(dir.file("far.wav"), -8, KTalkSeconds, 41).samples;
        far.resize(samples, 0.0f);
        writeWavFloat(dir.file("far.wav"), far);
        echo = roomEcho(dir, dir.file("far.wav"));
        echo.resize(samples, 0.0f);
        voice.assign(samples, 0.0f);
        const std::vector<float> v = makeSpeech(dir.file("voice.wav"), -6, KNearTo - KNearFrom, 42).samples;
        std::copy(v.begin(), v.end(), voice.begin() + long(KNearFrom * KRate));
        std::vector<float> heard(samples);
        for (size_t i = 0; i < samples; ++i)
            heard[i] = echo[i] + voice[i];
        writeWavFloat(dir.file("near.wav"), heard);
        near = encodeOpus(dir, dir.file("near.wav"), "near", "--bitrate 64 --hard-cbr");
    }

    static const Talk& get() {
        static const Talk talk;
        return talk;
    }
};

// Where ref[from, to) sits in the recording, searched on both sides (the
// recording may start after the stream did, or hold a wait of silence).
int64_t lagOf(const std::vector<float>& rec, const std::vector<float>& ref, size_t from, size_t to) {
    int64_t best = 0;
    double bestC = -2;
    for (int64_t lag = -24000; lag <= 24000; lag += 24) {
        const double c = correlation(rec, ref, lag, from, to);
        if (c > bestC) bestC = c, best = lag;
    }
    const int64_t coarse = best;
    for (int64_t lag = coarse - 24; lag <= coarse + 24; ++lag) {
        const double c = correlation(rec, ref, lag, from, to);
        if (c > bestC) bestC = c, best = lag;
    }
    return best;
}

class BusyArrivals : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(BusyArrivals, CancellerConvergesAndTheNearVoiceStays) {
    const ArrivalCase& c = GetParam();
    const Talk& talk = Talk::get();
    ASSERT_GE(talk.near.packets.size(), size_t(KTalkSeconds * 100) - 1) << "sox, opusenc or opusdec failed";

    auto clock = std::make_shared<SteppingClock>();
    auto sink = std::make_shared<testing::RecordingAudioSink>();
    auto owned = std::make_unique<RunningReference>();
    RunningReference* reference = owned.get();
    auto engine = std::make_unique<RemoteMicEngine>(sink, std::move(owned), nullptr, clock);
    engine->setEchoCancellation(true);
    const uint32_t generation = engine->offer(KOwner, 0).generation;
    ASSERT_EQ(engine->start(KOwner, generation).state, Audio::KStateStarted);

    // Frame i arrives 10 ms after its first sample plus 3-28 ms, never
    // before the one ahead of it; those due within the gap arrive at its end.
    const int64_t t0 = clock->nowNs() + 20 * KMs;
    const int64_t gapFrom = t0 + 300 * KMs, gapTo = gapFrom + c.frameGapMs * KMs;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitterMs(3, 28);
    std::vector<int64_t> arrivals;
    for (size_t i = 0; i < talk.near.packets.size(); ++i) {
        int64_t at = t0 + int64_t(i + 1) * 10 * KMs + jitterMs(random) * KMs;
        if (at >= gapFrom && at < gapTo) at = gapTo;
        arrivals.push_back(std::max(at, arrivals.empty() ? at : arrivals.back()));
    }
    const auto referenceArrival = [&](size_t block) {
        return t0 + int64_t(block + 1) * 10 * KMs + c.referenceLateMs * KMs;
    };

    RemoteMicEngine::Diagnostics early, late;
    ASSERT_NO_FATAL_FAILURE(playStepped(*clock, *engine, *reference, generation, t0, talk.far,
                                        talk.near.packets, arrivals, referenceArrival, [&](int64_t now) {
                                            if (now == t0 + 2000 * KMs) early = engine->diagnostics();
                                            if (now == t0 + 8000 * KMs) late = engine->diagnostics();
                                        }));
    engine.reset();

    EXPECT_EQ(early.echo.bypass, 0);
    EXPECT_NEAR(early.echo.echoDelayMs, 66, 10) << "AEC3 found the 60 ms echo path within 2 s";
    EXPECT_NEAR(late.echo.echoDelayMs, early.echo.echoDelayMs, 4) << "and kept it";
    EXPECT_EQ(late.processingResets, early.processingResets) << "no processor or continuity reset";
    EXPECT_EQ(late.underruns, early.underruns);

    std::vector<float> out;
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        for (int16_t s : sink->samplesWritten)
            out.push_back(float(s) / 32768.0f);
    }
    const size_t nearFrom = size_t(KNearFrom * KRate), nearTo = size_t(KNearTo * KRate);
    const int64_t lag = lagOf(out, talk.voice, nearFrom, nearTo);
    for (double second : {2.0, 3.0, 7.0}) {
        const size_t at = size_t(second * KRate);
        ASSERT_LE(lag + int64_t(at + KRate), int64_t(out.size()));
        ASSERT_GE(lag + int64_t(at), 0);
        const double erle = 10 * std::log10(powerOf(talk.echo.data() + at, KRate) /
                                            std::max(powerOf(out.data() + lag + int64_t(at), KRate), 1e-20));
        EXPECT_GE(erle, KErleFloorDb) << "second " << second << ", lag " << lag;
    }
    EXPECT_GE(voiceCorrelation(out, talk.voice, lag, nearFrom, nearTo), 0.8) << "lag " << lag;
}

INSTANTIATE_TEST_SUITE_P(Cases, BusyArrivals, ::testing::ValuesIn(KArrivalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that needs 15 ms for every 10 ms block.
class SlowSink final : public RemoteAudioSink {
public:
    bool available(std::string*) const override { return true; }
    AvailabilityFault availabilityFault() const override { return 1; }
    bool begin(uint32_t, uint8_t, std::string*) override { return true; }
    void write(const int16_t*, uint32_t, uint64_t) override {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(15);
        while (std::chrono::steady_clock::now() < until) {
        }
        ++blocks;
    }
    void end() override {}
    Diagnostics diagnostics() const override { return {}; }
    uint32_t deviceQueuedBlocks() const override { return KDepthUnknown; }
    std::atomic<uint64_t> blocks{0};
};

// The threads of this process that run SCHED_FIFO.
std::vector<pid_t> realTimeThreads() {
    std::vector<pid_t> out;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            const pid_t tid = pid_t(std::atoi(entry->d_name));
            if (tid > 0 && (::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO)
                out.push_back(tid);
        }
        ::closedir(tasks);
    }
    return out;
}

TEST(WorkerLoad, ARealTimeWorkerThatRunsFlatOutGivesRealTimeUp) {
    ASSERT_TRUE(realTimeThreads().empty());
    auto sink = std::make_shared<SlowSink>();
    RemoteMicEngine engine(sink);
    const std::vector<pid_t> worker = realTimeThreads();
    if (worker.empty()) GTEST_SKIP() << "this machine grants no real-time priority";
    ASSERT_EQ(worker.size(), 1u) << "the playout worker";
    const uint32_t generation = engine.offer(KOwner, 0).generation;
    ASSERT_EQ(engine.start(KOwner, generation).state, Audio::KStateStarted);

    // The tablet sends on time for up to 5 s; the worker, behind from its
    // first block, must be back to normal scheduling long before.
    const auto& packets = Streams::sine().packets;
    const auto start = std::chrono::steady_clock::now();
    bool normal = false;
    for (uint32_t i = 0; i < 500 && !normal; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
        const std::vector<uint8_t>& p = packets[i % packets.size()];
        engine.frame(KOwner, 0, frameHeader(generation, i, p.size()), p.data(), p.size());
        normal = (::sched_getscheduler(worker[0]) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER;
    }
    EXPECT_TRUE(normal) << "the worker still runs real-time after 5 s flat out";
    // The watch lets a real-time thread have half a second of processor
    // time in a second: at 15 ms a block that is 33 blocks at least.
    EXPECT_GE(sink->blocks.load(), 30u) << "and it played meanwhile";
}

}  // namespace
}  // namespace Tavro
