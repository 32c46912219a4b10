// The playout worker at its edges, tick by tick on a stepping clock: the
// clock correction's limits and rounding and the backlog trim exactly at
// 400 ms above the target, the fade-in after a reset or a trim, concealment
// and forward error correction of missing frames, a short frame that skips
// cancellation and levelling, the re-based deadline after a late wake-up and
// the first block's time stamp after a rebuffer.
//
// A gate in the echo reference holds the worker at the start of each tick,
// so the test knows exactly how many packets the tick finds queued. After a
// rebuffer the worker's own sample queue is empty; the ticks after it leave
// whatever the time scaler has not consumed (1440 samples at the normal
// rate, one sample more after a tick at -2000 ppm), which the rows below use
// to reach single samples of excess. Each row's ppm shows the excess it
// produced.
#include "engine/audio/EchoReferenceRing.h"
#include "tests/audio/MicEngineFixture.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using AudioTest::KOwner;
using AudioTest::KTick;
using AudioTest::MicEngine;

constexpr size_t KThreshold = 12;  // packets a 120 ms target waits for

class PlayoutEdge : public MicEngine {
protected:
    // A playing stream, the worker held before its first tick.
    void playHeld() {
        makeGated();
        generation = startStream();
        for (size_t i = 0; i < KThreshold; ++i)
            sendNext();
        ASSERT_TRUE(gate->waitHeld()) << "the stream's set-up";
        gate->allow(1);
        ASSERT_TRUE(gate->waitHeld()) << "the first tick";
    }
    RemoteMicEngine::FrameResult sendNext(uint16_t flags = 0) {
        ++sent;
        return send(generation, next++, flags);
    }
    // Drops the queue as the wake handler does; the next tick rebuffers until
    // 12 packets are queued, and the worker is held before the tick after.
    void rebuffer() {
        {
            std::lock_guard lock(engine->stateLock);
            engine->resyncLocked();
        }
        engine->wake.notify_all();
        gate->allow(1);
        ASSERT_TRUE(spinUntilParked());
        sent = 0;
        consumedBefore = engine->decoded.load() + engine->dropped.load();
        for (size_t i = 0; i < KThreshold; ++i)
            sendNext();
        ASSERT_TRUE(gate->waitHeld()) << "the tick after the rebuffer";
    }
    bool spinUntilParked() {
        for (int i = 0; i < 3000 && !clock->isParked(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return clock->isParked();
    }
    size_t queued() const {
        return size_t(sent - (engine->decoded.load() + engine->dropped.load() - consumedBefore));
    }
    struct Tick {
        int32_t ppm = 0;
        uint64_t trims = 0, dropped = 0;
        std::vector<int16_t> block;
        int16_t lastBefore = 0;  // the previous block's last sample
        uint64_t timestamp = 0;
    };
    // Tops the queue up to `count` packets, runs one tick (it writes its
    // block and sleeps), then moves the clock on to the next tick, which the
    // gate holds.
    Tick tick(size_t count) {
        Tick t;
        while (queued() < count)
            sendNext();
        const uint64_t trims = engine->backlogDrops.load(), dropped = engine->dropped.load();
        size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(sink->mutex);
            before = sink->samplesWritten.size();
            if (before > 0) t.lastBefore = sink->samplesWritten.back();
        }
        gate->allow(1);
        EXPECT_TRUE(clock->settle());
        t.ppm = engine->diagnostics().ppm;
        t.trims = engine->backlogDrops.load() - trims;
        t.dropped = engine->dropped.load() - dropped;
        {
            std::lock_guard<std::mutex> lock(sink->mutex);
            if (sink->samplesWritten.size() >= before + 480) {
                t.block.assign(sink->samplesWritten.begin() + long(before),
                               sink->samplesWritten.begin() + long(before) + 480);
                t.timestamp = sink->timestamps.back();
            }
        }
        clock->advance(KTick);
        EXPECT_TRUE(gate->waitHeld());
        return t;
    }

    uint32_t generation = 0;
    uint32_t next = 0;
    uint64_t sent = 0, consumedBefore = 0;
};

// Rows: the packets queued at each tick after a rebuffer; the last tick's
// correction and whether it trimmed the backlog.
struct CorrectionCase {
    const char* name;
    std::vector<size_t> queue;
    int32_t ppm;
    bool trims;
};
void PrintTo(const CorrectionCase& c, std::ostream* out) {
    *out << c.name;
}
const CorrectionCase KCorrectionCases[] = {
    // 9600 samples over the 5760 of 120 ms, and 9599: the limit, then
    // 9599 x 1000 / 480 = 19997.9 truncated.
    {"Excess9600IsTheLimit", {32}, 20000, false},
    {"Excess9599Gives19997", {14, 28}, 19997, false},
    // One sample either side of the target: truncation toward zero.
    {"OneSampleOverGivesTwo", {12, 9, 8, 7, 9}, 2, false},
    {"OneSampleUnderGivesMinusTwo", {13, 9, 8}, -2, false},
    {"Deficit1439GivesMinus2997", {12, 9, 8, 7, 6}, -2997, false},
    // -2399 samples: -4997.9 truncated; a deficit of more than 2400 is held
    // at -5000.
    {"Deficit2399GivesMinus4997", {13, 11, 10, 9, 8, 7, 6, 5, 4, 4}, -4997, false},
    {"Deficit2873IsHeldAtTheLimit", {12, 9, 8, 7, 6, 5, 4, 3}, -5000, false},
    // Exactly 400 ms over the target plays on at the limit; one sample more
    // (the prefix of OneSampleOverGivesTwo, then 49 packets) trims, after
    // which the queue holds the target: no correction.
    {"Excess19200PlaysOn", {52}, 20000, false},
    {"Excess19201Trims", {12, 9, 8, 7, 49}, 0, true},
};

class ClockCorrection : public PlayoutEdge, public ::testing::WithParamInterface<CorrectionCase> {};

TEST_P(ClockCorrection, FollowsTheQueuesExcess) {
    const CorrectionCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(playHeld());
    ASSERT_NO_FATAL_FAILURE(rebuffer());
    Tick last;
    for (size_t count : c.queue) {
        ASSERT_GE(count, queued()) << "a row can only add packets";
        last = tick(count);
        ASSERT_FALSE(last.block.empty());
    }
    EXPECT_EQ(last.ppm, c.ppm);
    EXPECT_EQ(last.trims, c.trims ? 1u : 0u);
    if (c.trims) {
        EXPECT_EQ(last.dropped, 49u - KThreshold) << "down to the 12 packets of the target";
        // The trimmed block fades in from the previous block's last sample:
        // the time scaler restarts from silence, so the first sample is
        // 119/120 of that last one.
        ASSERT_GT(std::abs(last.lastBefore), 1);
        EXPECT_EQ(last.block[0], std::lround(last.lastBefore * 119.0 / 120.0));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ClockCorrection, ::testing::ValuesIn(KCorrectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The block after a rebuffer carries the time stamp of the queue's front
// frame; the worker's next blocks count on from there.
TEST_F(PlayoutEdge, TheBlockAfterARebufferCarriesTheFrontFramesTimeStamp) {
    ASSERT_NO_FATAL_FAILURE(playHeld());
    for (int i = 0; i < 3; ++i)
        tick(KThreshold);
    next = 1000;  // the stream resumes further on
    ASSERT_NO_FATAL_FAILURE(rebuffer());
    const Tick first = tick(KThreshold), second = tick(KThreshold);
    EXPECT_EQ(first.timestamp, 1000u * 480);
    EXPECT_EQ(second.timestamp, 1001u * 480);
}

// The client's flush flag leaves a reset pending: the next block fades in
// from the last sample played.
TEST_F(PlayoutEdge, AResetFadesTheNextBlockInFromTheLastSample) {
    ASSERT_NO_FATAL_FAILURE(playHeld());
    Tick t;
    for (int i = 0; i < 5; ++i)
        t = tick(KThreshold);
    ASSERT_TRUE(sendNext(1).accepted) << "the flushing frame";
    const uint64_t resets = engine->processingResets.load();
    t = tick(4);
    EXPECT_EQ(engine->processingResets.load(), resets + 2) << "the reset, and the frame's discontinuity";
    ASSERT_GT(std::abs(t.lastBefore), 1);
    EXPECT_EQ(t.block[0], std::lround(t.lastBefore * 119.0 / 120.0));
}

// A missing frame before a received one is rebuilt from that frame's
// forward error correction; one whose next packet is missing as well (the
// case of a queue that ends in a gap) is concealed.
TEST_F(PlayoutEdge, MissingFramesAreRebuiltFromTheNextOrConcealed) {
    ASSERT_NO_FATAL_FAILURE(playHeld());
    tick(KThreshold);
    ++next;  // two frames missing: two placeholders
    ++next;
    ASSERT_TRUE(sendNext().accepted);
    const uint64_t fec = engine->fec.load(), plc = engine->plc.load(), decoded = engine->decoded.load();
    for (int i = 0; i < 12; ++i)
        tick(KThreshold);
    EXPECT_EQ(engine->plc.load() - plc, 1u) << "the first placeholder: the next is missing too";
    EXPECT_EQ(engine->fec.load() - fec, 1u) << "the second: rebuilt from the frame after it";
    EXPECT_EQ(engine->decodeErrors.load(), 0u);
    EXPECT_EQ(engine->diagnostics().echo.frames, engine->decoded.load()) << "each decoded frame counted once";
    EXPECT_GT(engine->decoded.load(), decoded + 2);
}

// Late wake-ups: up to 100 ms late the worker catches up every block it
// owes; more than 100 ms late it re-bases its deadline 20 ms into the past,
// writing the late block, two more at once, then one per 10 ms again.
struct LateCase {
    const char* name;
    int64_t lateMs;
    uint64_t blocksAtOnce;
};
void PrintTo(const LateCase& c, std::ostream* out) {
    *out << c.name;
}
const LateCase KLateCases[] = {
    {"HundredMsCatchesUp", 100, 11},
    {"OneMoreRebases", 101, 3},
    {"HundredFortyRebases", 140, 3},
};
class LateWake : public MicEngine, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateWake, WritesWhatTheDeadlineAsks) {
    const LateCase& c = GetParam();
    make();
    const uint32_t generation = startStream();
    play(generation, 0, 30);
    for (uint32_t s = 30; s < 55; ++s)  // enough queued for every block owed
        send(generation, s);
    ASSERT_TRUE(clock->settle());
    const uint64_t before = blocks(), underruns = engine->underruns.load();
    // The worker sleeps until its deadline, 10 ms ahead; it wakes lateMs after it.
    clock->advance(KTick + c.lateMs * 1000000);
    ASSERT_TRUE(clock->settle());
    EXPECT_EQ(blocks() - before, c.blocksAtOnce);
    for (int i = 0; i < 3; ++i) {
        const uint64_t was = blocks();
        step();
        EXPECT_EQ(blocks() - was, 1u) << "regular pacing again";
    }
    EXPECT_EQ(engine->underruns.load(), underruns);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateWake, ::testing::ValuesIn(KLateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 5 ms Opus frames (240 samples) in a levelled stream with echo
// cancellation running skip both: they are not counted as canceller frames,
// and only the -1 dBFS guard touches them, so their full-scale square peaks
// at exactly -1 dBFS where levelling would hold -3 dBFS and the canceller's
// (fake) output half the level.
TEST_F(MicEngine, ShortFramesSkipCancellationAndLevelling) {
    AudioTest::TempDir dir;
    const std::string loud = dir.file("square.wav");
    ASSERT_EQ(AudioTest::run("sox -n -r 48000 -c 1 -b 16 '" + loud + "' synth 0.2 square 1000 vol 0.99"), 0);
    const AudioTest::OpusStream shortFrames = AudioTest::encodeOpus(dir, loud, "square", "--framesize 5");
    ASSERT_GE(shortFrames.packets.size(), 30u);
    constexpr uint32_t KShort = 20;

    makeWithEcho();
    const uint32_t generation = startStream(0x10);
    play(generation, 0, 30);
    ASSERT_EQ(engine->diagnostics().echo.bypass, 0) << "cancellation runs";
    const uint64_t decodedBefore = engine->decoded.load(), framesBefore = engine->diagnostics().echo.frames;
    for (uint32_t i = 0; i < KShort; ++i) {
        const std::vector<uint8_t>& square = shortFrames.packets[5 + i];
        ASSERT_TRUE(
            engine->frame(KOwner, 0, header(generation, 30 + i, square.size()), square.data(), square.size())
                .accepted);
        ASSERT_TRUE(clock->settle());
        step();
    }
    play(generation, 30 + KShort, 80);
    const RemoteMicEngine::Diagnostics d = engine->diagnostics();
    EXPECT_EQ(d.decoded - decodedBefore, d.echo.frames - framesBefore + KShort)
        << "the short frames are not counted";
    int peak = 0;
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        for (int16_t s : sink->samplesWritten)
            peak = std::max(peak, std::abs(int(s)));
    }
    EXPECT_NEAR(peak, 29205, 1) << "-1 dBFS: the guard alone";
}

}  // namespace
}  // namespace Tavro
