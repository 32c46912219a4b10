// The remote-microphone engine with real Opus streams on a stepping clock:
// exact block pacing, bit-exact playout against opusdec, the counters of a
// scripted network, and the stream's refusals and sink handling.
#include "engine/audio/EchoOutputBlender.h"
#include "engine/audio/MacLocalInput.h"
#include "engine/audio/RemoteMicEngine.h"
#include "engine/audio/WsolaTimeScaler.h"
#include "platform/audio/AudioQueue.h"
#include "platform/audio/AudioSim.h"
#include "platform/world/World.h"
#include "tests/audio/MicEngineFixture.h"
#include "tests/platform/OwnWorld.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RecordingAudioSink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace Tavro {
namespace {

using AudioTest::KOwner;
using AudioTest::KTick;
using AudioTest::MicEngine;
using AudioTest::OpusStream;
using AudioTest::Streams;
using testing::RecordingAudioSink;

TEST_F(MicEngine, OnTimeStreamGivesOneBlockPerTickMatchingOpusdec) {
    make();
    const uint32_t generation = startStream();
    play(generation, 0, 12);  // the 12th packet primes the 120 ms target
    ASSERT_TRUE(sink->waitFor([&] { return sink->begins == 1; }));
    const uint64_t atBegin = blocks();
    play(generation, 12, 112);
    EXPECT_EQ(blocks() - atBegin, 100u) << "one block per simulated 10 ms";
    play(generation, 112, 290);
    std::vector<int16_t> out;
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        EXPECT_EQ(sink->timestamps.front(), 0u);
        for (size_t i = 1; i < sink->timestamps.size(); ++i)
            ASSERT_EQ(sink->timestamps[i], sink->timestamps[i - 1] + 480);
        out = sink->samplesWritten;
        EXPECT_EQ(sink->beginArgs, (std::pair<uint32_t, uint8_t>{48000, 1}));
    }
    const OpusStream& s = Streams::sine();
    // Our decode starts pre-skip samples before opusdec's output; the first
    // block fades in. Compare past both, at the best alignment.
    const size_t from = 960, to = std::min<size_t>(out.size(), 130000);
    ASSERT_GT(to, from + 48000);
    int bestLag = 0;
    long bestErrors = -1;
    for (int lag = -1200; lag <= 1200; ++lag) {
        long errors = 0;
        for (size_t k = from; k < from + 4800; ++k) {
            const long r = long(k) - long(s.preSkip) + lag;
            if (r < 0 || r >= long(s.reference.size())) {
                ++errors;
                continue;
            }
            errors += std::abs(long(std::lround(s.reference[size_t(r)] * 32768.0)) - out[k]) > 1;
        }
        if (bestErrors < 0 || errors < bestErrors) {
            bestErrors = errors;
            bestLag = lag;
        }
    }
    EXPECT_EQ(bestLag, 0) << "playout starts at the stream's first sample";
    int worst = 0;
    for (size_t k = from; k < to; ++k) {
        const long r = long(k) - long(s.preSkip) + bestLag;
        if (r < 0 || r >= long(s.reference.size())) break;
        worst = std::max(worst, int(std::abs(long(std::lround(s.reference[size_t(r)] * 32768.0)) - out[k])));
    }
    EXPECT_LE(worst, 1);
    EXPECT_EQ(engine->diagnostics().active, true);
    EXPECT_EQ(engine->decodeErrors.load(), 0u);
}

// Loss, a swapped pair, a duplicate, a 1.2 s pause and a jump of 14: every
// counter as the script makes it.
TEST_F(MicEngine, ScriptedNetworkGivesItsCounters) {
    make();
    const uint32_t generation = startStream();
    play(generation, 0, 30);
    ASSERT_TRUE(sink->waitFor([&] { return sink->begins == 1; }));
    // Loss of 30: one placeholder, rebuilt from 31 by FEC.
    play(generation, 31, 40);
    // 41 before 40: a placeholder for 40, filled late.
    send(generation, 41);
    send(generation, 40);
    step();
    // 42 twice: one duplicate.
    send(generation, 42);
    send(generation, 42);
    step();
    play(generation, 43, 60);
    const uint64_t underrunsBefore = engine->underruns.load();
    // The pause: the queue drains, underruns, then rebuffers.
    for (int i = 0; i < 120; ++i)
        step();
    EXPECT_TRUE(clock->isParked());
    const uint64_t pauseUnderruns = engine->underruns.load() - underrunsBefore;
    EXPECT_GE(pauseUnderruns, 1u);
    // Packet 60 arrives 1.2 s after packet 59, past the resync limit: the
    // engine resynchronises and the run restarts there.
    play(generation, 60, 80);
    // A jump of 14 (13 missing): flushed, no placeholders.
    play(generation, 93, 120);
    // A 450 ms stall (under the 1 s resync): one gap of each size.
    for (int i = 0; i < 45; ++i)
        step();
    play(generation, 120, 140);
    for (int i = 0; i < 30; ++i)
        step();

    const RemoteMicEngine& c = *engine;  // the health line reads these counters directly
    const RemoteMicEngine::Diagnostics d = engine->diagnostics();
    EXPECT_EQ(d.received, 30u + 9 + 1 + 1 + 17 + 20 + 27 + 20) << "the late 40 fills its placeholder";
    EXPECT_EQ(d.dropped, 2u) << "the placeholders of 30 and 40";
    EXPECT_EQ(c.lateFilled, 1u);
    EXPECT_EQ(c.duplicates, 1u);
    EXPECT_EQ(c.fec, 1u);
    EXPECT_EQ(c.plc, 0u);
    EXPECT_EQ(d.resyncs, 1u);
    EXPECT_EQ(c.gaps100, 1u) << "the pause resyncs before it is measured";
    EXPECT_EQ(c.gaps200, 1u);
    EXPECT_EQ(c.gaps400, 1u);
    EXPECT_EQ(engine->maxGapMs.exchange(0), 460u);
    EXPECT_EQ(c.rebuffers, 4u) << "the pause, the resync, the stall and the end";
    EXPECT_GT(d.underruns, pauseUnderruns) << "the stall and the end underrun too";
    EXPECT_EQ(c.decodeErrors, 0u);
}

TEST_F(MicEngine, WithoutSinkStartIsUnavailableAndFramesFindNoStream) {
    make(false);
    const uint32_t generation = engine->offer(KOwner, 0).generation;
    const Audio::Status s = engine->start(KOwner, generation);
    EXPECT_EQ(s.state, Audio::KStateRefused);
    EXPECT_EQ(s.fault, Audio::KFaultUnavailable);
    const RemoteMicEngine::FrameResult r = send(generation, 0);
    EXPECT_TRUE(r.reply);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.status.state, Audio::KStateStopped);
    EXPECT_EQ(r.status.fault, Audio::KFaultNoStream);
    std::string reason;
    int32_t fault = 1;
    EXPECT_FALSE(engine->outputAvailable(&reason, &fault));
    EXPECT_EQ(reason, "Remote Mic output is unavailable");
}

// The sink refuses to begin: the owner is cleared, its next frame answers
// the mapped fault once, the one after 5/10.
TEST_F(MicEngine, RefusedBeginEndsTheStreamWithTheMappedFaultOnce) {
    sink->refuseBegin = true;
    sink->fault = 2;
    make();
    const uint32_t generation = startStream();
    for (uint32_t s = 0; s < 12; ++s)
        send(generation, s);
    ASSERT_TRUE(sink->waitFor([&] { return sink->begins == 1; }));
    ASSERT_TRUE(clock->settle());
    EXPECT_EQ(engine->start(KOwner, generation).fault, 4) << "a repeated start keeps answering the fault";
    RemoteMicEngine::FrameResult r = send(generation, 12);
    EXPECT_EQ(r.status.state, Audio::KStateRefused);
    EXPECT_EQ(r.status.fault, 4);
    r = send(generation, 13);
    EXPECT_EQ(r.status.state, Audio::KStateStopped);
    EXPECT_EQ(r.status.fault, Audio::KFaultNoStream);
}

TEST_F(MicEngine, PlayingIsAnnouncedOnceAndStopEndsTheSink) {
    make();
    const uint32_t generation = startStream();
    play(generation, 0, 12);
    ASSERT_TRUE(sink->waitFor([&] { return sink->begins == 1; }));
    RemoteMicEngine::FrameResult r = send(generation, 12);
    EXPECT_TRUE(r.reply);
    EXPECT_EQ(r.status.state, Audio::KStatePlaying);
    EXPECT_GT(r.status.queuedMs, 0);
    EXPECT_EQ(r.status.levelCdbfs, -9600);
    EXPECT_FALSE(send(generation, 13).reply);
    ASSERT_TRUE(clock->settle());
    const Audio::Status stopped = engine->stop(KOwner, generation, Audio::StopReason(0));
    EXPECT_EQ(stopped.state, Audio::KStateStopped);
    EXPECT_EQ(stopped.fault, Audio::KFaultNone);
    EXPECT_FALSE(engine->diagnostics().active);
    // The worker plays out what was queued, then ends the sink.
    EXPECT_TRUE(stepUntil([&] { return ends() == 1; }));
}

// A device that reports fewer than two queued blocks gets one extra block at
// once, then a paced one.
TEST_F(MicEngine, ShallowDeviceGetsOneCatchUpBlock) {
    make();
    const uint32_t generation = startStream();
    play(generation, 0, 30);
    const uint64_t before = blocks();
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->depthScript = {1, 1};
    }
    send(generation, 30);
    step();
    EXPECT_EQ(blocks() - before, 2u) << "the paced block and one extra";
    send(generation, 31);
    step();
    EXPECT_EQ(blocks() - before, 3u) << "never two extra blocks in a row";
}

// While the worker is stuck inside a sink write, diagnostics() answers at
// once from the cached sink record.
TEST_F(MicEngine, DiagnosticsNeverWaitForABusySink) {
    make();
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->readers = 3;
    }
    EXPECT_EQ(engine->diagnostics().sink.activeReaders, 3u);
    std::string reason;
    int32_t fault = 1;
    EXPECT_TRUE(engine->outputAvailable(&reason, &fault));
    const uint32_t generation = startStream();
    play(generation, 0, 14);
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->holdWrites = true;
        sink->readers = 7;
    }
    send(generation, 14);
    clock->advance(KTick);
    ASSERT_TRUE(sink->waitFor([&] { return sink->inWrite; }));
    const auto t0 = std::chrono::steady_clock::now();
    const RemoteMicEngine::Diagnostics d = engine->diagnostics();
    EXPECT_TRUE(engine->outputAvailable(&reason, &fault)) << "the cached answer";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    EXPECT_EQ(d.sink.activeReaders, 3u) << "the cached record";
    sink->release();
    EXPECT_TRUE(clock->settle());
}

// While the main thread's availability check and diagnostics wait inside
// the sink (a broker ping, a default-input poll), the worker keeps writing a
// block every tick: neither holds the output lock while it waits.
TEST_F(MicEngine, WorkerWritesOnWhileTheSinkKeepsOtherCallersWaiting) {
    make();
    const uint32_t generation = startStream();
    play(generation, 0, 14);
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->holdQuestions = true;
    }
    // One caller after the other: each sees whether the output is free by
    // taking its lock for a moment, so two that look at once can see each
    // other and answer from the cache without asking the sink.
    std::thread availability([&] { engine->outputAvailable(nullptr, nullptr); });
    const bool first = sink->waitFor([&] { return sink->inQuestion == 1; });
    std::thread diagnostics([&] { engine->diagnostics(); });
    const bool both = first && sink->waitFor([&] { return sink->inQuestion == 2; });
    EXPECT_TRUE(both) << "both callers wait inside the sink";
    if (both) {
        const uint64_t before = blocks();
        play(generation, 14, 24);
        EXPECT_EQ(blocks() - before, 10u);
    }
    sink->release();
    availability.join();
    diagnostics.join();
}

// The engine core reads the snapshot on its own thread while sessions queue
// frames and the worker plays; every value it copies is written elsewhere
// (the ThreadSanitizer build checks that no read races a write).
TEST_F(MicEngine, DiagnosticsReadAllAlongAStreamFromAnotherThread) {
    make();
    engine->setEchoCancellation(true);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> snapshots{0};
    std::thread reader([&] {
        while (!done.load()) {
            const RemoteMicEngine::Diagnostics d = engine->diagnostics();
            (void)d;
            engine->maxGapMs.exchange(0);
            snapshots.fetch_add(1);
        }
    });
    const uint32_t generation = startStream();
    play(generation, 0, 60);
    engine->stop(KOwner, generation, Audio::StopReason{});
    step();
    done = true;
    reader.join();
    EXPECT_GT(snapshots.load(), 0u);
    EXPECT_GT(blocks(), 40u);
}

TEST_F(MicEngine, OffersCountFromOneAndRememberLevelling) {
    make();
    EXPECT_EQ(engine->offer(KOwner, 0x10).generation, 1u);
    const Audio::ServerOffer o = engine->offer(KOwner, 0x10);
    EXPECT_EQ(o.generation, 2u);
    EXPECT_EQ(o.flags, 1);
    EXPECT_EQ(o.sampleRate, 48000u);
    EXPECT_EQ(o.targetMs, 120);
    ASSERT_EQ(engine->start(KOwner, 2).state, Audio::KStateStarted);
    EXPECT_TRUE(engine->diagnostics().echo.levelling) << "levelling requested";
    const int other = 0;
    EXPECT_EQ(engine->start(&other, 3).fault, Audio::KFaultOtherOwner);
    EXPECT_EQ(engine->start(KOwner, 2).state, Audio::KStateStarted) << "a repeat answers without a reset";
    EXPECT_EQ(engine->start(KOwner, 5).fault, Audio::KFaultInvalid);
}

// A stream whose queue stays 200 ms above the target plays 2 % fast: its
// segments fall behind the nominal read position by up to 480 samples
// before the time scaler re-aligns them. Wherever in that cycle it stops,
// it is played out and the device ended.
TEST_F(MicEngine, AStreamPlayingFastIsPlayedOutWhereverItStops) {
    for (uint32_t blocks = 30; blocks <= 60; blocks += 3) {
        engine.reset();
        sink = std::make_shared<RecordingAudioSink>();
        clock = std::make_shared<AudioTest::SteppingClock>();
        make();
        const uint32_t generation = startStream();
        for (uint32_t s = 0; s < 32; ++s)
            send(generation, s);
        ASSERT_TRUE(sink->waitFor([&] { return sink->begins == 1; }));
        play(generation, 32, 32 + blocks);
        ASSERT_GE(engine->diagnostics().ppm, 18000) << "after " << blocks << " blocks";
        engine->stop(KOwner, generation, Audio::StopReason(0));
        ASSERT_TRUE(stepUntil([&] { return ends() == 1; }, 80)) << "stopped after " << blocks << " blocks";
        // Every frame received was played, 2 % faster than it came (and
        // once re-aligned, up to 720 samples ahead).
        std::lock_guard<std::mutex> lock(sink->mutex);
        const std::vector<int16_t>& out = sink->samplesWritten;
        size_t sound = out.size();
        while (sound > 0 && std::abs(out[sound - 1]) < 1000)
            --sound;
        const size_t received = (32 + blocks) * 480;
        EXPECT_GE(sound, received - received / 50 - 720) << "stopped after " << blocks << " blocks";
    }
}

TEST_F(MicEngine, StopBeforeTheFirstBlockLeavesNothingPlaying) {
    make();
    const uint32_t generation = startStream();
    for (uint32_t s = 0; s < 11; ++s)
        send(generation, s);
    EXPECT_EQ(engine->stop(KOwner, generation, Audio::StopReason(1)).fault, Audio::KFaultNone);
    send(generation, 11);
    ASSERT_TRUE(clock->settle());
    std::lock_guard<std::mutex> lock(sink->mutex);
    EXPECT_EQ(sink->begins, 0);
    EXPECT_EQ(sink->blocks, 0u);
}

}  // namespace
}  // namespace Tavro

namespace Tavro {
namespace {

// An echo reference whose state text is given, or throws.
class StateReference final : public IEchoReferenceSource {
public:
    explicit StateReference(const char* text) : mText(text) {}
    bool supported() const override { return false; }
    void start(std::shared_ptr<EchoReferenceRing>) override {}
    void stop() override { ++stops; }
    bool running() const override { return false; }
    bool acousticOutput() const override { return true; }
    std::string state() const override {
        if (mText == nullptr) throw std::runtime_error("no state");
        return mText;
    }
    int stops = 0;

private:
    const char* mText;
};

struct ReferenceCase {
    const char* name;
    bool withReference;
    const char* text;  // null: state() throws
    const char* shown;
};
const ReferenceCase KReferenceCases[] = {
    {"NoReference", false, nullptr, "none"},
    {"ItsState", true, "capturing BlackHole", "capturing BlackHole"},
    {"Throwing", true, nullptr, "unknown"},
};
class DiagnosticsReference : public ::testing::TestWithParam<ReferenceCase> {};

// The idle snapshot: every figure at its default, the reference as told.
TEST_P(DiagnosticsReference, IdleSnapshotShowsTheReferenceState) {
    const ReferenceCase& c = GetParam();
    std::unique_ptr<IEchoReferenceSource> reference;
    if (c.withReference) reference = std::make_unique<StateReference>(c.text);
    RemoteMicEngine engine(nullptr, std::move(reference));
    const RemoteMicEngine::Diagnostics d = engine.diagnostics();
    EXPECT_EQ(d.echo.reference, c.shown);
    EXPECT_EQ(d.targetMs, 120);
    EXPECT_EQ(d.echo.bypass, 1) << "echo cancellation starts switched off";
    EXPECT_FALSE(d.echo.aecActive);
    EXPECT_EQ(d.echo.echoDelayMs, -1);
    EXPECT_FALSE(d.active);
    EXPECT_EQ(d.sink.activeReaders, 0u) << "no sink: the default record";
}

INSTANTIATE_TEST_SUITE_P(Cases, DiagnosticsReference, ::testing::ValuesIn(KReferenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro

namespace Tavro {
namespace {

// The Mac's microphone as a test source: a 440 Hz tone at -12 dBFS, always
// 30 ms available, so the feed reads even 480-sample blocks.
class ToneSource final : public ILocalInputSource {
public:
    static int16_t sampleAt(uint64_t k) {
        return int16_t(std::lround(8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * double(k) / 48000.0)));
    }
    bool supported() const override { return true; }
    void start() override { ++starts; }
    void stop() override { ++stops; }
    bool failed() const override { return false; }
    uint64_t available() const override { return 1440; }
    uint64_t read(int16_t* data, uint64_t count) override {
        for (uint64_t i = 0; i < count; ++i)
            data[i] = sampleAt(position++);
        return count;
    }
    std::string state() const override { return "capturing test"; }
    std::atomic<int> starts{0}, stops{0};
    uint64_t position = 0;  // the worker's thread only
};

class LocalFallback : public MicEngine {
protected:
    void makeWithLocal() {
        auto owned = std::make_unique<ToneSource>();
        local = owned.get();
        makeWith(std::move(owned));
    }
    // The engine around source, with one reader on the device.
    void makeWith(std::unique_ptr<ILocalInputSource> source) {
        engine = std::make_unique<RemoteMicEngine>(sink, nullptr, std::move(source), clock);
        engine->setEchoCancellation(false);
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->readers = 1;
    }
    // Plays a stream and stops it while the device has a reader.
    void playThenStop() {
        const uint32_t generation = startStream();
        play(generation, 0, 40);
        ASSERT_TRUE(sink->waitFor([&] { return sink->begins == 1; }));
        engine->stop(KOwner, generation, Audio::StopReason(0));
        // What was queued plays out first.
        ASSERT_TRUE(stepUntil([&] { return engine->diagnostics().local; }));
        for (int i = 0; i < 5; ++i)
            step();
    }
    // Index of the first local block: its time stamps start again at 0.
    size_t firstLocalBlock() {
        std::lock_guard<std::mutex> lock(sink->mutex);
        for (size_t i = 1; i < sink->timestamps.size(); ++i)
            if (sink->timestamps[i] == 0) return i;
        return 0;
    }
    ToneSource* local = nullptr;
};

TEST_F(LocalFallback, StoppedStreamWithReadersContinuesFromTheLastTabletSample) {
    makeWithLocal();
    playThenStop();
    EXPECT_EQ(local->starts.load(), 1);
    EXPECT_TRUE(engine->diagnostics().local);
    const size_t first = firstLocalBlock();
    ASSERT_GT(first, 0u);
    std::vector<int16_t> out;
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        EXPECT_EQ(sink->ends, 0) << "the device stays open";
        out = sink->samplesWritten;
    }
    const double lastRemote = out[first * 480 - 1];
    // The feed fades its first block in from silence; the worker then fades
    // that block in from the tablet's last sample.
    for (int i : {0, 1, 60, 119}) {
        const double feed = std::lround(0.0 + (ToneSource::sampleAt(uint64_t(i)) - 0.0) * (i + 1) / 120.0);
        const long expected = std::lround(lastRemote + (feed - lastRemote) * (i + 1) / 120.0);
        EXPECT_EQ(out[first * 480 + size_t(i)], expected) << i;
    }
    EXPECT_EQ(out[first * 480 + 120], ToneSource::sampleAt(120)) << "then the microphone itself";
}

TEST_F(LocalFallback, WithoutReadersTheDeviceIsFedOneToOnePointTwoSecondsThenEnded) {
    makeWithLocal();
    playThenStop();
    uint64_t atZero = 0;
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->readers = 0;
        atZero = sink->blocks;
    }
    int ticks = 0;
    while (ticks < 200) {
        step();
        ++ticks;
        std::lock_guard<std::mutex> lock(sink->mutex);
        if (sink->ends > 0) break;
    }
    std::lock_guard<std::mutex> lock(sink->mutex);
    EXPECT_EQ(sink->ends, 1);
    EXPECT_GE(sink->blocks - atZero, 100u);
    EXPECT_LE(sink->blocks - atZero, 121u);
    EXPECT_EQ(local->stops.load(), 1);
}

// How a playing stream ends, and what the device has then.
struct PlayOutCase {
    const char* name;
    bool release;      // the session goes away (else it stops the stream)
    uint32_t readers;  // the device's readers
    bool local;        // the Mac's microphone takes over when readers remain
    bool echo;         // echo cancellation plays the stream 430 samples late
};
const PlayOutCase KPlayOutCases[] = {
    {"StopUnread", false, 0, false, false},        {"ReleaseUnread", true, 0, false, false},
    {"StopRecorded", false, 1, false, false},      {"StopIntoTheLocalMicrophone", false, 1, true, false},
    {"StopCancellingEcho", false, 0, false, true},
};
class PlayOut : public LocalFallback, public ::testing::WithParamInterface<PlayOutCase> {};

// Every frame received before the stream ends is played, to its last
// sample, before the device ends or the Mac's microphone takes over: then a
// fade to silence; a device someone records is fed silence for as long as a
// reader may lag behind (260 ms) before it ends.
TEST_P(PlayOut, EveryReceivedFrameIsPlayedBeforeTheStreamEnds) {
    const PlayOutCase& c = GetParam();
    if (c.local) {
        makeWithLocal();
    } else if (c.echo) {
        makeWithEcho();
        echoState->gain = 1.0f;  // the canceller's output is the delayed input
    } else {
        make();
    }
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->readers = c.readers;
    }
    constexpr uint32_t KFrames = 40;
    const uint32_t generation = startStream();
    play(generation, 0, KFrames);
    ASSERT_TRUE(clock->settle());
    ASSERT_GE(engine->diagnostics().queuedMs, 100) << "the jitter buffer holds the last frames";
    if (c.release) {
        engine->release(KOwner);
    } else {
        EXPECT_EQ(engine->stop(KOwner, generation, Audio::StopReason(0)).fault, Audio::KFaultNone);
    }
    EXPECT_EQ(engine->frame(KOwner, 0, header(generation, KFrames, 10), Streams::sine().packets[0].data(), 10)
                  .status.fault,
              Audio::KFaultNoStream)
        << "the stream is no one's at once";
    if (c.local) {
        ASSERT_TRUE(stepUntil([&] { return engine->diagnostics().local; }));
        step();
    } else {
        ASSERT_TRUE(stepUntil([&] { return ends() == 1; }));
    }
    std::vector<int16_t> out;
    std::vector<uint64_t> timestamps;
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        out = sink->samplesWritten;
        timestamps = sink->timestamps;
    }
    // The tablet's blocks: time stamps 0, 480, ... (the microphone's start
    // again at 0).
    size_t streamBlocks = 1;
    while (streamBlocks < timestamps.size() && timestamps[streamBlocks] == streamBlocks * 480)
        ++streamBlocks;
    // Sample k decoded is sample k + delay played (the first block fades in).
    const size_t delay = c.echo ? size_t(EchoOutputBlender::KDelaySamples) : 0;
    const size_t received = KFrames * 480 + delay;
    ASSERT_GE(streamBlocks * 480, received + 120) << "the received frames and their fade";
    // The last 100 ms received match opusdec's decode of them.
    const OpusStream& s = Streams::sine();
    int worst = 0;
    for (size_t k = received - 4800; k < received; ++k)
        worst = std::max(worst,
                         int(std::abs(std::lround(s.reference[k - delay - s.preSkip] * 32768.0) - out[k])));
    EXPECT_LE(worst, 1) << "the end of the stream is what it received";
    // Then a fade from the last sample to silence, with the echo canceller
    // too: a stream stopped mid-sound does not click, and nothing is made up
    // past the last frame. (A re-alignment of the time scaler within the
    // fade may stretch it by up to a hop.)
    const int last = out[received - 1];
    ASSERT_GE(std::abs(last), 1000) << "the stream ends mid-sound";
    EXPECT_LE(std::abs(out[received] - std::lround(last * (1.0 - 1.0 / 120))), 1)
        << "the fade starts at the last sample";
    const size_t faded = std::min(received + 120 + WsolaTimeScaler::KHopSamples, streamBlocks * 480);
    for (size_t k = received; k < faded; ++k)
        ASSERT_LE(std::abs(out[k]), std::abs(last)) << k;
    const auto silentFrom = out.begin() + long(faded);
    const auto streamEnd = out.begin() + long(streamBlocks * 480);
    EXPECT_TRUE(std::all_of(silentFrom, streamEnd, [](int16_t v) { return v == 0; }));
    const size_t silentBlocks = (streamBlocks * 480 - received) / 480;
    if (c.local) {
        EXPECT_EQ(local->starts.load(), 1) << "the microphone follows the stream's end";
        EXPECT_LE(silentBlocks, 1u) << "and nothing waits between them";
    } else if (c.readers > 0) {
        EXPECT_GE(silentBlocks, 26u) << "a reader 260 ms behind hears the end";
        EXPECT_LE(silentBlocks, 28u);
    } else {
        EXPECT_LE(silentBlocks, 1u) << "a device no one reads ends at once";
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, PlayOut, ::testing::ValuesIn(KPlayOutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalFallback, NewTabletStreamTakesOverWithoutBeginAndAnEqualPowerMix) {
    makeWithLocal();
    playThenStop();
    const size_t localBlocks = [&] {
        std::lock_guard<std::mutex> lock(sink->mutex);
        return size_t(sink->blocks);
    }();
    const uint32_t generation = startStream();
    play(generation, 100, 160);
    EXPECT_FALSE(engine->diagnostics().local);  // (takes the sink's lock itself)
    EXPECT_EQ(local->stops.load(), 1) << "the local source stops after the cross-fade";
    std::lock_guard<std::mutex> lock(sink->mutex);
    EXPECT_EQ(sink->begins, 1) << "the device was open all along";
    EXPECT_EQ(sink->ends, 0);
    EXPECT_GT(sink->blocks, localBlocks + 30);
}

}  // namespace
}  // namespace Tavro

namespace Tavro {
namespace {

using platform::world::Json;

// The local fallback with the real local microphone recording the simulated
// built-in microphone through the simulated input queue. The queue runs on
// real time scaled by 0.1; before each local tick the test waits until 30 ms
// are queued, so the feed reads plain 480-sample blocks.
class SimulatedMicFallback : public LocalFallback {
protected:
    void SetUp() override {
        LocalFallback::SetUp();
        ASSERT_TRUE(world.ok());
        testing::processHome("tavro-mic-fallback");
        platform::world::setTimeFactor(0.1);
    }
    void TearDown() override {
        engine.reset();
        EXPECT_TRUE(waitUntil([] { return platform::audio::sim::liveAudioQueues() == 0; }));
        platform::world::setTimeFactor(1.0);
    }
    static bool waitUntil(const std::function<bool()>& pred) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // The built-in microphone hears wav; the virtual microphone is the default input.
    void makeWithMic(const std::string& wav) {
        Json builtIn = Json::object();
        builtIn.set("id", 41);
        builtIn.set("uid", "BuiltInMicrophoneDevice");
        builtIn.set("transport", "builtin");
        builtIn.set("inputChannels", 1);
        builtIn.set("inputWav", wav);
        Json virtualMic = Json::object();
        virtualMic.set("id", 50);
        virtualMic.set("uid", "com.halvenworks.tavro.remote-mic");
        virtualMic.set("transport", "virtual");
        virtualMic.set("inputChannels", 1);
        Json w = Json::object();
        w.set("devices", Json::array({builtIn, virtualMic}));
        w.set("defaultInput", 50);
        ASSERT_TRUE(platform::audio::sim::write(w));
        auto owned = std::make_unique<MacLocalInput>();
        mic = owned.get();
        makeWith(std::move(owned));
    }
    // One local tick once the microphone has 30 ms queued.
    void micStep() {
        ASSERT_TRUE(waitUntil([&] { return mic->available() >= 1440 || mic->failed(); })) << mic->state();
        step();
    }
    std::vector<int16_t> written() {
        std::lock_guard<std::mutex> lock(sink->mutex);
        return sink->samplesWritten;
    }

    tavro_test::OwnWorld world{"tavro-mic-fallback"};
    AudioTest::TempDir micDir;
    MacLocalInput* mic = nullptr;
};

TEST_F(SimulatedMicFallback, The440HzMicrophoneTakesOverFromTheLastTabletSampleAndEndsWithTheReaders) {
    const std::string wav = micDir.file("mic440.wav");
    ASSERT_EQ(AudioTest::run("sox -n -r 48000 -c 1 -b 16 '" + wav + "' synth 3 sine 440 vol 0.25"), 0);
    makeWithMic(wav);
    playThenStop();
    const size_t first = firstLocalBlock();
    ASSERT_GT(first, 0u);
    EXPECT_TRUE(engine->diagnostics().local);
    EXPECT_TRUE(waitUntil([&] { return mic->state() == "capturing BuiltInMicrophoneDevice"; }))
        << mic->state();
    for (int i = 0; i < 40; ++i)
        micStep();
    std::vector<int16_t> out = written();
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        EXPECT_EQ(sink->ends, 0) << "the device stays open";
    }
    // The first local block starts from the tablet's last sample: whatever the
    // microphone gave, it weighs 1/120 in the first sample.
    const double lastRemote = out[first * 480 - 1];
    EXPECT_NEAR(out[first * 480], lastRemote * 119.0 / 120.0, 1.5);
    // Then the microphone's tone itself.
    ASSERT_GE(out.size(), (first + 25) * 480 + 8192);
    std::vector<float> tail(out.end() - 8192, out.end());
    EXPECT_NEAR(AudioTest::spectrumPeakHz(tail, 4096), 440.0, 5.0);
    EXPECT_GT(*std::max_element(tail.begin(), tail.end()), 6000) << "the tone's level (-12 dBFS) survives";

    // With the readers gone the device is fed 1.0 to 1.2 s more, then ended.
    uint64_t atZero = 0;
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->readers = 0;
        atZero = sink->blocks;
    }
    for (int ticks = 0; ticks < 200; ++ticks) {
        micStep();
        std::lock_guard<std::mutex> lock(sink->mutex);
        if (sink->ends > 0) break;
    }
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        EXPECT_EQ(sink->ends, 1);
        EXPECT_GE(sink->blocks - atZero, 100u);
        EXPECT_LE(sink->blocks - atZero, 121u);
    }
    EXPECT_EQ(mic->state(), "stopped");
    EXPECT_TRUE(waitUntil([] { return platform::audio::sim::liveAudioQueues() == 0; }))
        << "the queue is disposed";
}

TEST_F(SimulatedMicFallback, ANewTabletStreamMixesIn1440SamplesAtEqualPowerWithoutBegin) {
    // A constant microphone makes the local weight readable: over each
    // 1 kHz cycle of the tablet's sine its mean is 8000 x cos(theta).
    const std::string wav = micDir.file("dc.wav");
    AudioTest::writeWav(wav, std::vector<int16_t>(48000, 8000));
    makeWithMic(wav);
    playThenStop();
    for (int i = 0; i < 20; ++i)
        micStep();
    const size_t localEnd = written().size() / 480;
    {
        std::vector<int16_t> out = written();
        ASSERT_TRUE(std::all_of(out.end() - 480, out.end(), [](int16_t s) { return s == 8000; }))
            << "the microphone's constant reaches the device";
    }
    const uint32_t generation = startStream();
    for (uint32_t s = 100; s < 160; ++s) {
        send(generation, s);
        ASSERT_TRUE(clock->settle());
        if (engine->diagnostics().local) {
            micStep();
        } else {
            step();
        }
    }
    EXPECT_EQ(mic->state(), "stopped") << "the local source stops after the cross-fade";
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        EXPECT_EQ(sink->begins, 1) << "the device was open all along";
        EXPECT_EQ(sink->ends, 0);
    }
    const std::vector<int16_t> out = written();
    size_t takeover = localEnd;
    while ((takeover + 1) * 480 <= out.size() &&
           std::all_of(out.begin() + long(takeover * 480), out.begin() + long((takeover + 1) * 480),
                       [](int16_t s) { return s == 8000; }))
        ++takeover;
    ASSERT_LE((takeover + 4) * 480, out.size()) << "the tablet's stream took over";
    // Over each mixed block (ten cycles of the tablet's 1 kHz sine) the mean
    // is the local weight times 8000: cos for equal power, where a linear
    // fade would give 6667, 4000 and 1333.
    for (int block = 0; block < 3; ++block) {
        double mean = 0, weight = 0;
        for (int i = 0; i < 480; ++i) {
            mean += out[(takeover + size_t(block)) * 480 + size_t(i)];
            weight += std::cos((block * 480 + 1 + i) * (3.14159265358979 / 2) / 1440);
        }
        EXPECT_NEAR(mean / 480, 8000 * weight / 480, 300) << "block " << block;
    }
}

}  // namespace
}  // namespace Tavro
