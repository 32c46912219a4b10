#pragma once
// The remote-microphone engine on a stepping clock with a recording sink and
// a real Opus stream, for the engine's tests: offers, starts and frames from
// one owning session, and the worker moved on tick by tick.
//
// TickGate holds the playout worker at the start of each tick (and of each
// stream's set-up), where it asks the echo reference whether the output is
// acoustic, so that a test can arrange the packet queue exactly as the next
// tick will find it.
#include "engine/audio/IEchoReferenceSource.h"
#include "engine/audio/RemoteMicEngine.h"
#include "tests/audio/FakeEchoProcessor.h"
#include "tests/audio/OpusFixtures.h"
#include "tests/audio/SteppingClock.h"
#include "tests/support/RecordingAudioSink.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>

namespace Tavro::AudioTest {

constexpr int64_t KTick = 10000000;
inline const int KOwnerSession = 0;
inline const void* const KOwner = &KOwnerSession;

// One 3 s sine stream for the whole test program (encoding takes a moment).
class Streams {
public:
    static const OpusStream& sine() {
        static Streams s;
        return s.mSine;
    }

private:
    Streams() { mSine = encodeOpus(mDir, soxSine(mDir, 3.0), "sine", "--bitrate 64 --hard-cbr"); }
    TempDir mDir;
    OpusStream mSine;
};

// An echo reference that is not supported (so the engine has no ring) and
// whose acousticOutput() waits at a gate the test opens one pass at a time.
class TickGate final : public IEchoReferenceSource {
public:
    bool supported() const override { return false; }
    void start(std::shared_ptr<EchoReferenceRing>) override {}
    void stop() override {}
    bool running() const override { return false; }
    bool acousticOutput() const override {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mWaiting;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mPasses > 0 || mOpen; });
        if (!mOpen) --mPasses;
        --mWaiting;
        mChanged.notify_all();
        return true;
    }
    std::string state() const override { return "gate"; }

    // Lets the worker through `passes` more times.
    void allow(int passes = 1) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPasses += passes;
        mChanged.notify_all();
    }
    // Lets it through for good (before the engine is destroyed).
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    // True once the worker waits at the gate with no pass left.
    bool waitHeld(int timeoutMs = 3000) const {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return mWaiting > 0 && mPasses == 0; });
    }

private:
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    mutable int mPasses = 0;
    mutable int mWaiting = 0;
    bool mOpen = false;
};

// A system-audio reference that is always supported, running and acoustic;
// the test writes into the ring the worker hands it.
class RunningReference final : public IEchoReferenceSource {
public:
    bool supported() const override { return true; }
    void start(std::shared_ptr<EchoReferenceRing> ring) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mRing = std::move(ring);
    }
    void stop() override {}
    bool running() const override { return true; }
    bool acousticOutput() const override { return true; }
    std::string state() const override { return "running"; }
    std::shared_ptr<EchoReferenceRing> ring() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRing;
    }

private:
    mutable std::mutex mMutex;
    std::shared_ptr<EchoReferenceRing> mRing;
};

class MicEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Streams::sine().packets.empty()) << "sox, opusenc or opusdec failed";
        sink = std::make_shared<testing::RecordingAudioSink>();
        clock = std::make_shared<SteppingClock>();
    }
    void TearDown() override {
        if (gate) gate->open();
        engine.reset();
    }
    void make(bool withSink = true) {
        engine = std::make_unique<RemoteMicEngine>(withSink ? sink : nullptr, nullptr, nullptr, clock);
        engine->setEchoCancellation(false);
    }
    // The engine with a TickGate as its echo reference, the gate closed.
    void makeGated() {
        auto owned = std::make_unique<TickGate>();
        gate = owned.get();
        engine = std::make_unique<RemoteMicEngine>(sink, std::move(owned), nullptr, clock);
        engine->setEchoCancellation(false);
    }
    // The engine with a RunningReference and a fake echo processor, echo
    // cancellation switched on.
    void makeWithEcho() {
        echoState = std::make_shared<FakeEchoState>();
        auto owned = std::make_unique<RunningReference>();
        reference = owned.get();
        engine =
            std::make_unique<RemoteMicEngine>(sink, std::move(owned), nullptr, clock, fakeFactory(echoState));
        engine->setEchoCancellation(true);
    }
    uint32_t startStream(uint32_t helloFlags = 0) {
        const uint32_t generation = engine->offer(KOwner, helloFlags).generation;
        EXPECT_EQ(engine->start(KOwner, generation).state, Audio::KStateStarted);
        return generation;
    }
    Audio::FrameHeader header(uint32_t generation, uint32_t sequence, size_t bytes) const {
        return frameHeader(generation, sequence, bytes);
    }
    RemoteMicEngine::FrameResult send(uint32_t generation, uint32_t sequence, uint16_t flags = 0) {
        const auto& packets = Streams::sine().packets;
        const std::vector<uint8_t>& p = packets[sequence % packets.size()];
        return engine->frame(KOwner, flags, header(generation, sequence, p.size()), p.data(), p.size());
    }
    void step(int64_t ns = KTick) {
        clock->advance(ns);
        ASSERT_TRUE(clock->settle());
    }
    uint64_t blocks() {
        std::lock_guard<std::mutex> lock(sink->mutex);
        return sink->blocks;
    }
    int ends() {
        std::lock_guard<std::mutex> lock(sink->mutex);
        return sink->ends;
    }
    // Moves the worker on tick by tick until done() holds, for at most ticks
    // ticks (an ended stream plays out what it had queued first); whether it
    // held.
    bool stepUntil(const std::function<bool()>& done, int ticks = 60) {
        for (int i = 0; i < ticks && !done(); ++i)
            step();
        return done();
    }
    // Sends sequences [from, to) one per tick.
    void play(uint32_t generation, uint32_t from, uint32_t to) {
        for (uint32_t s = from; s < to; ++s) {
            send(generation, s);
            ASSERT_TRUE(clock->settle());
            step();
        }
    }

    std::shared_ptr<testing::RecordingAudioSink> sink;
    std::shared_ptr<SteppingClock> clock;
    std::unique_ptr<RemoteMicEngine> engine;
    TickGate* gate = nullptr;               // owned by the engine, when made gated
    RunningReference* reference = nullptr;  // owned by the engine, when made with echo
    std::shared_ptr<FakeEchoState> echoState;
};

}  // namespace Tavro::AudioTest
