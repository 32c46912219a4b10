// The remote-microphone stream at its edges: sequence numbers across the
// 32-bit wrap, the client's flush flag, the 500-packet bound, and the start
// threshold with and without the echo reference's extra delay; and the
// offers' numbering and pruning.
#include "engine/audio/EchoReferenceRing.h"
#include "engine/audio/RemoteMicOffers.h"
#include "tests/audio/MicEngineFixture.h"

#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace Tavro {
namespace {

using AudioTest::KOwner;
using AudioTest::KTick;
using AudioTest::MicEngine;

class StreamEdge : public MicEngine {
protected:
    RemoteMicEngine::FrameResult sendAt(uint32_t generation, uint32_t sequence, uint64_t media,
                                        uint16_t flags = 0) {
        const std::vector<uint8_t>& p = AudioTest::Streams::sine().packets[0];
        Audio::FrameHeader h = header(generation, sequence, p.size());
        h.mediaTimestamp = media;
        return engine->frame(KOwner, flags, h, p.data(), p.size());
    }
};

// 4294967295 is followed by 0 (a signed difference of 1): no gap, no
// refusal; a jump across the wrap leaves placeholders for what is missing.
TEST_F(StreamEdge, SequencesContinueAcrossTheWrap) {
    make();
    const uint32_t generation = startStream();
    uint64_t media = 480;
    for (uint32_t sequence : {4294967294u, 4294967295u, 0u, 1u}) {
        const RemoteMicEngine::FrameResult r = sendAt(generation, sequence, media += 480);
        EXPECT_TRUE(r.accepted) << sequence;
        EXPECT_FALSE(r.reply) << sequence;
    }
    EXPECT_EQ(engine->dropped.load(), 0u);
    EXPECT_EQ(engine->duplicates.load(), 0u);
    EXPECT_EQ(engine->diagnostics().queuedMs, 40);
    ASSERT_TRUE(sendAt(generation, 4, media += 3 * 480).accepted);
    EXPECT_EQ(engine->dropped.load(), 2u) << "placeholders for 2 and 3";
    EXPECT_EQ(engine->diagnostics().queuedMs, 70);
}

// A frame with the flush flag empties the queue and restarts the jitter
// target even when it arrives in order.
TEST_F(StreamEdge, TheFlushFlagEmptiesTheQueueAndTheJitterTarget) {
    make();
    const uint32_t generation = startStream();
    for (uint32_t s = 0; s < 5; ++s)
        send(generation, s);
    clock->advance(160 * 1000000);  // a 160 ms arrival for 10 ms of media
    send(generation, 5);
    RemoteMicEngine::Diagnostics d = engine->diagnostics();
    ASSERT_EQ(d.queuedMs, 60);
    ASSERT_EQ(d.targetMs, 170);
    ASSERT_TRUE(send(generation, 6, 1).accepted);
    d = engine->diagnostics();
    EXPECT_EQ(d.queuedMs, 10) << "only the flushing frame";
    EXPECT_EQ(d.targetMs, 120);
    clock->advance(KTick);
    send(generation, 7);
    EXPECT_EQ(engine->diagnostics().targetMs, 120) << "the held 150 ms delay is forgotten";
}

// 600 frames while the worker cannot take any: the oldest 100 are dropped,
// the queue shows 1000 ms; the worker's first tick then finds 500 packets,
// which it trims down to its target.
TEST_F(StreamEdge, TheQueueHoldsAtMost500Packets) {
    makeGated();
    const uint32_t generation = startStream();
    for (uint32_t s = 0; s < 600; ++s)
        ASSERT_TRUE(send(generation, s).accepted) << s;
    ASSERT_TRUE(gate->waitHeld()) << "the 12th frame began the stream; its set-up waits";
    RemoteMicEngine::Diagnostics d = engine->diagnostics();
    EXPECT_EQ(d.received, 600u);
    EXPECT_EQ(d.dropped, 100u);
    EXPECT_EQ(d.queuedMs, 1000);
    const uint64_t keep = d.targetMs / 10;
    gate->allow(2);  // the set-up and the first tick
    ASSERT_TRUE(clock->settle());
    d = engine->diagnostics();
    EXPECT_EQ(d.backlogDrops, 1u);
    EXPECT_EQ(d.dropped, 100u + 500u - keep) << "500 were queued";
}

// The stream begins at its 12th frame with a 120 ms target...
TEST_F(StreamEdge, TheTwelfthFrameBeginsAStream) {
    make();
    const uint32_t generation = startStream();
    for (uint32_t s = 0; s < 11; ++s)
        send(generation, s);
    ASSERT_TRUE(clock->settle());
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        EXPECT_EQ(sink->begins, 0);
    }
    send(generation, 11);
    EXPECT_TRUE(sink->waitFor([&] { return sink->begins == 1; }));
}

// ... and at its 15th when the echo reference asks for 150 ms: a reference
// whose audio arrives 110 ms after it was played (plus the 40 ms margin).
// The allowance is the worker's, so it is in force for a stream that starts
// while the previous one still plays.
TEST_F(StreamEdge, TheEchoDelayRaisesTheStartThresholdToTheFifteenthFrame) {
    makeWithEcho();
    const uint32_t first = startStream();
    play(first, 0, 20);
    const std::shared_ptr<EchoReferenceRing> ring = reference->ring();
    ASSERT_NE(ring, nullptr);
    const std::vector<float> silence(480, 0.0f);
    const int64_t now = clock->nowNs();
    ring->write(now - 110 * 1000000, silence.data(), silence.size(), now);
    play(first, 20, 25);
    ASSERT_EQ(engine->diagnostics().echo.echoExtraTargetMs, 150);
    ASSERT_EQ(engine->diagnostics().targetMs, 150);

    engine->stop(KOwner, first, Audio::StopReason(0));
    const uint32_t second = startStream();
    for (uint32_t s = 0; s < 14; ++s)
        send(second, s);
    // The worker plays the first stream out, ends it and waits for the second.
    ASSERT_TRUE(stepUntil([&] { return ends() == 1; }));
    ASSERT_TRUE(clock->settle());
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        EXPECT_EQ(sink->begins, 1) << "14 frames do not begin a stream that wants 150 ms";
    }
    send(second, 14);
    EXPECT_TRUE(sink->waitFor([&] { return sink->begins == 2; }));
}

// A resync (the wake handler's) that comes while the worker processes a
// frame with the lock free: the depth stays the 0 it set, and the frames
// it dropped are no underrun; the next tick rebuffers.
TEST_F(StreamEdge, AResyncAmidAFrameKeepsTheDepthItSet) {
    makeWithEcho();
    const uint32_t generation = startStream();
    play(generation, 0, 20);
    ASSERT_GT(echoState->frames, 0) << "the canceller processes the stream";
    for (uint32_t s = 20; s < 40; ++s)
        send(generation, s);
    ASSERT_TRUE(clock->settle());
    const uint64_t underruns = engine->underruns.load(), resyncs = engine->resyncs.load(),
                   rebuffers = engine->rebuffers.load();
    bool resynced = false;
    echoState->duringProcess = [&] {
        if (resynced) return;
        resynced = true;
        std::lock_guard lock(engine->stateLock);
        engine->resyncLocked();
    };
    for (int i = 0; i < 5 && !resynced; ++i)
        step();
    ASSERT_TRUE(resynced) << "no frame was processed";
    EXPECT_EQ(engine->resyncs.load(), resyncs + 1);
    EXPECT_EQ(engine->diagnostics().queuedMs, 0);
    EXPECT_EQ(engine->underruns.load(), underruns);
    step();
    EXPECT_EQ(engine->rebuffers.load(), rebuffers + 1);
    EXPECT_EQ(engine->diagnostics().queuedMs, 0);
}

// ---- Offers --------------------------------------------------------------------

using Offers = std::vector<std::pair<int, uint32_t>>;  // (session, generation), oldest first

const int KSessions[65] = {};

Offers listed(const RemoteMicOffers& offers) {
    Offers out;
    for (const RemoteMicOffers::Entry& e : offers.entries())
        out.emplace_back(int(static_cast<const int*>(e.session) - KSessions), e.generation);
    return out;
}

TEST(RemoteMicOffers, GenerationsStartAtOneAndSkipZeroWhenTheyWrap) {
    RemoteMicOffers offers;
    EXPECT_EQ(offers.offer(&KSessions[0], false), 1u);
    RemoteMicOffers late(4294967295u);
    EXPECT_EQ(late.offer(&KSessions[0], false), 4294967295u);
    EXPECT_EQ(late.offer(&KSessions[0], false), 1u);
    EXPECT_EQ(late.offer(&KSessions[0], false), 2u);
}

// Rows: the session of each offer, in order, and what is remembered.
struct PruneCase {
    const char* name;
    std::vector<int> sessions;
    Offers kept;
};
Offers run(int session, uint32_t from, uint32_t to) {
    Offers out;
    for (uint32_t g = from; g <= to; ++g)
        out.emplace_back(session, g);
    return out;
}
template <typename T>
std::vector<T> join(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<int> repeated(int session, int count) {
    return std::vector<int>(size_t(count), session);
}
std::vector<int> eachOnce(int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i)
        out.push_back(i);
    return out;
}
void PrintTo(const PruneCase& c, std::ostream* out) {
    *out << c.name;
}
const PruneCase KPruneCases[] = {
    {"SixteenOffersStay", repeated(0, 16), run(0, 1, 16)},
    {"SeventeenToOneSessionDropTheOldest", repeated(0, 17), run(0, 2, 17)},
    {"SixtyFiveSessionsKeepTheNewest64", eachOnce(65),
     [] {
         Offers o;
         for (uint32_t g = 2; g <= 65; ++g)
             o.emplace_back(int(g - 1), g);
         return o;
     }()},
    {"SixteenToOneThenAnotherDropTheFirst", join(repeated(0, 16), {1}), join(run(0, 2, 16), run(1, 17, 17))},
    {"ASessionsOnlyOfferSurvives", join({1}, repeated(0, 16)), join(run(1, 1, 1), run(0, 3, 17))},
};

class OfferPruning : public ::testing::TestWithParam<PruneCase> {};

TEST_P(OfferPruning, RemembersTheNewest) {
    const PruneCase& c = GetParam();
    RemoteMicOffers offers;
    for (size_t i = 0; i < c.sessions.size(); ++i)
        offers.offer(&KSessions[c.sessions[i]], i % 2 == 1);
    EXPECT_EQ(listed(offers), c.kept);
    // Each remembered offer keeps its own levelling choice.
    for (const RemoteMicOffers::Entry& e : offers.entries())
        EXPECT_EQ(offers.levellingOf(e.generation), (e.generation - 1) % 2 == 1) << e.generation;
}

INSTANTIATE_TEST_SUITE_P(Rows, OfferPruning, ::testing::ValuesIn(KPruneCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
