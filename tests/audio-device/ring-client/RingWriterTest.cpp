// The writer's rules on the shared audio ring: claims, blocks across the
// ring's end, ends, take-overs and what readers see of each.
#include "audio-device/ring-client/VyAudioClient.h"
#include "audio-device/ring-client/VyAudioWriter.h"
#include "tests/audio-device/support/RingFixtures.h"

#include <array>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using testing::makeHeapRing;

constexpr uint64_t KStale = 750'000'000;  // host ticks (ns) after which a writer counts as stale

// The ramp makes a sample's value tell its place in the block, so a shifted or swapped copy is
// visible.
std::array<int16_t, KVyAudioBlockFrames> rampBlock(int16_t first) {
    std::array<int16_t, KVyAudioBlockFrames> block{};
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = int16_t(first + int16_t(i));
    return block;
}

TEST(RingWriter, ClaimStartsAFreshEpochAndResetsPositionAndCounters) {
    auto ring = makeHeapRing();
    ring->writerEpoch = 41;
    ring->writePosition = 999;
    // Non-zero leftovers in all the counters make the zeros below proof of a reset, not of a fresh
    // ring.
    ring->counterA = ring->counterB = ring->counterC = ring->counterE = ring->counterF = 7;
    ring->counterG = ring->counterH = 7;
    ring->counterD = 7;
    uint64_t epoch = 0;
    ASSERT_TRUE(vyAudioClaimWriter(ring.get(), uint32_t(::getpid()), 1234, &epoch));
    EXPECT_EQ(epoch, 42u);
    EXPECT_EQ(ring->writerEpoch, 42u);
    EXPECT_EQ(ring->writePosition, 0u);
    EXPECT_EQ(ring->writerPid, uint32_t(::getpid()));
    EXPECT_EQ(ring->writerActive, 1u);
    EXPECT_EQ(ring->writerOpen, 1u);
    EXPECT_EQ(ring->lastWriteTime, 1234u);
    for (uint64_t counter : {ring->counterA, ring->counterB, ring->counterC, ring->counterE, ring->counterF})
        EXPECT_EQ(counter, 0u);
    EXPECT_EQ(ring->counterG, 0u);
    EXPECT_EQ(ring->counterH, 0u);
    // Unlike the other counters, this one restarts at the largest 64-bit value, so a claim cannot
    // simply zero the whole group.
    EXPECT_EQ(ring->counterD, ~uint64_t(0));
}

TEST(RingWriter, BlockAcrossTheRingEndWrapsToIndexZero) {
    auto ring = makeHeapRing();
    uint64_t epoch = 0;
    ASSERT_TRUE(vyAudioClaimWriter(ring.get(), uint32_t(::getpid()), 1, &epoch));
    // Set after the claim, which would put it back to 0. It lies 32 frames before the end at
    // 131072, so a block of 480 splits into 32 and 448.
    ring->writePosition = 131040;
    const auto block = rampBlock(1);
    ASSERT_TRUE(vyAudioWriteBlock(ring.get(), uint32_t(::getpid()), epoch, block.data(), 77));
    // The position counts on past the capacity (131040 + 480) and only the sample index wraps;
    // readers compute their lag from the unwrapped number.
    EXPECT_EQ(ring->writePosition, 131520u);
    EXPECT_EQ(ring->lastWriteTime, 77u);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(ring->samples[131040 + i], block[i]) << i;
    for (int i = 0; i < 448; ++i)
        EXPECT_EQ(ring->samples[i], block[32 + i]) << i;
    // The block holds 1 to 480 and no zero, so a stray write just past its end or just before its
    // start would show here.
    EXPECT_EQ(ring->samples[448], 0);
    EXPECT_EQ(ring->samples[131039], 0);
}

TEST(RingWriter, SecondClaimBySameProcessIsBusyUntilTheFirstEnds) {
    auto ring = makeHeapRing();
    const uint32_t self = uint32_t(::getpid());
    uint64_t first = 0, second = 0;
    ASSERT_TRUE(vyAudioClaimWriter(ring.get(), self, 1, &first));
    // The claimant's own pid gives no right to claim again. The refused claim must also leave the
    // epoch alone, or the first claim's blocks would be refused from then on.
    EXPECT_FALSE(vyAudioClaimWriter(ring.get(), self, 2, &second));
    EXPECT_EQ(ring->writerEpoch, first);
    ASSERT_TRUE(vyAudioEndWriter(ring.get(), self, first));
    ASSERT_TRUE(vyAudioClaimWriter(ring.get(), self, 3, &second));
    EXPECT_EQ(second, first + 1);
}

TEST(RingWriter, LiveOtherWriterMakesTheRingBusy) {
    auto ring = makeHeapRing();
    ring->writerPid = 1;  // init exists (the probe may fail for lack of permission only)
    uint64_t epoch = 0;
    EXPECT_FALSE(vyAudioClaimWriter(ring.get(), uint32_t(::getpid()), 1, &epoch));
    EXPECT_EQ(ring->writerPid, 1u);
}

TEST(RingWriter, ClaimAfterACrashedWriterTakesOverAndReadersRestartBehindIt) {
    auto ring = makeHeapRing();
    const uint32_t dead = uint32_t(testing::deadPid());
    // The crashed writer's leftovers: its pid, active flag, epoch and a far position.
    ring->writerPid = dead;
    ring->writerActive = 1;
    ring->writerEpoch = 5;
    ring->writePosition = 50'000;
    ring->lastWriteTime = 10;

    // The reader stands at 47120, far ahead of where the new writer will be. Only the changed
    // epoch tells it that its position belongs to another stream.
    uint64_t readPos = 50'000 - 2880, readEpoch = 5;
    std::vector<float> out(512, -1.f);

    uint64_t epoch = 0;
    ASSERT_TRUE(vyAudioClaimWriter(ring.get(), uint32_t(::getpid()), 100, &epoch));
    EXPECT_EQ(epoch, 6u);
    EXPECT_EQ(ring->writerPid, uint32_t(::getpid()));
    EXPECT_EQ(ring->writerActive, 1u);
    EXPECT_EQ(ring->writePosition, 0u);
    // Seven blocks make 3360 frames, just over the 2880 prebuffer, so the restart point is 480 and
    // can be told from a restart at zero.
    for (int i = 0; i < 7; ++i) {
        // The ramp runs on from block to block, so each sample equals its frame number and the
        // first one read reveals where the reader restarted.
        const auto block = rampBlock(int16_t(i * 480));
        ASSERT_TRUE(
            vyAudioWriteBlock(ring.get(), uint32_t(::getpid()), epoch, block.data(), 100 + uint64_t(i)));
    }
    int resynced = -1;
    const unsigned n = vyAudioReadPacedFloatFrames(ring.get(), &readPos, &readEpoch, out.data(), 512, 0, 2880,
                                                   KVyAudioBacklogFrames, &resynced);
    // 3360 written: the reader restarts at 3360 - 2880 = 480 with the new epoch.
    EXPECT_EQ(readEpoch, 6u);
    // A restart for a new epoch is not reported as a resync; that flag is for a backlog within one
    // epoch.
    EXPECT_EQ(resynced, 0);
    EXPECT_EQ(n, 512u);
    EXPECT_EQ(readPos, 480u + 512u);
    EXPECT_FLOAT_EQ(out[0], 480.f / 32768.f);
}

TEST(RingWriter, EndClearsTheWriterAndReadersSeeItGoneAtOnce) {
    auto ring = makeHeapRing();
    const uint32_t self = uint32_t(::getpid());
    uint64_t epoch = 0;
    ASSERT_TRUE(vyAudioClaimWriter(ring.get(), self, 1000, &epoch));
    EXPECT_TRUE(vyAudioWriterLive(ring.get(), 1000, KStale));
    ASSERT_TRUE(vyAudioEndWriter(ring.get(), self, epoch));
    EXPECT_EQ(ring->writerActive, 0u);
    EXPECT_EQ(ring->writerOpen, 0u);
    EXPECT_EQ(ring->lastWriteTime, 0u);
    EXPECT_EQ(ring->writerPid, 0u);
    // This asks at the same time, 1000, as the call that found the writer live, so the change
    // comes from the end itself and not from the stale limit running out.
    EXPECT_FALSE(vyAudioWriterLive(ring.get(), 1000, KStale));
}

TEST(RingWriter, WriterIsLiveForThreeQuartersOfASecondAfterItsLastBlock) {
    auto ring = makeHeapRing();
    ring->writerActive = 1;
    ring->lastWriteTime = 1'000'000'000;
    // The limit is inclusive: an age of exactly 750,000,000 is live and one tick more is not.
    EXPECT_TRUE(vyAudioWriterLive(ring.get(), 1'000'000'000 + KStale, KStale));
    EXPECT_FALSE(vyAudioWriterLive(ring.get(), 1'000'000'000 + KStale + 1, KStale));
    // A last write time of 0 means no writer, whatever the age works out to; here it would be only
    // 5 ticks.
    ring->lastWriteTime = 0;
    EXPECT_FALSE(vyAudioWriterLive(ring.get(), 5, KStale));
    ring->lastWriteTime = 1'000'000'000;
    // The active flag is needed as well: a block written this very tick does not make an inactive
    // writer live.
    ring->writerActive = 0;
    EXPECT_FALSE(vyAudioWriterLive(ring.get(), 1'000'000'000, KStale));
}

// A claim whose epoch was replaced, or whose broker is gone, writes nothing;
// the replaced writer's end leaves the new owner's fields alone.
TEST(RingWriter, StaleClaimWritesNothingAndItsEndLeavesTheNewOwnerAlone) {
    auto ring = makeHeapRing();
    const uint32_t self = uint32_t(::getpid());
    uint64_t epoch = 0;
    ASSERT_TRUE(vyAudioClaimWriter(ring.get(), self, 1, &epoch));
    const auto block = rampBlock(3);

    ring->brokerPid = int32_t(testing::deadPid());
    EXPECT_FALSE(vyAudioWriteBlock(ring.get(), self, epoch, block.data(), 2));
    // The live broker is put back so that the next refusal can only come from the epoch.
    ring->brokerPid = int32_t(::getpid());

    // The pid stays the same, so the epoch alone tells the old claim from the new one.
    ring->writerEpoch = epoch + 1;  // another claim happened
    EXPECT_FALSE(vyAudioWriteBlock(ring.get(), self, epoch, block.data(), 2));
    EXPECT_EQ(ring->writePosition, 0u);
    EXPECT_FALSE(vyAudioEndWriter(ring.get(), self, epoch));
    EXPECT_EQ(ring->writerActive, 1u);
    EXPECT_EQ(ring->writerPid, self);
    // Still the claim's own time: the refused blocks did not store their 2, and the refused end
    // did not store 0.
    EXPECT_EQ(ring->lastWriteTime, 1u);
}

// One writer thread writes a continuous ramp while a reader thread follows it
// with the paced reader; the writer stays within the backlog limit of the
// reader, as a real-time writer does, so every frame arrives exactly once and
// in order. Run in the race-checking build this shows the publication order
// holds.
TEST(RingWriter, TwoThreadRampArrivesInOrder) {
    auto ring = makeHeapRing();
    const uint32_t self = uint32_t(::getpid());
    uint64_t epoch = 0;
    ASSERT_TRUE(vyAudioClaimWriter(ring.get(), self, 1, &epoch));
    constexpr int KBlocks = 3000;  // 30 s of audio, 4 ring turns
    std::atomic<bool> done{false};
    // The reader's progress, which holds the writer back; without it the writer could run past the
    // backlog limit and force a resync.
    std::atomic<uint64_t> readerAt{0};

    std::thread writer([&] {
        std::array<int16_t, KVyAudioBlockFrames> block{};
        uint32_t value = 0;
        for (int b = 0; b < KBlocks; ++b) {
            // The reader cannot pass what is published, so the subtraction does not go below zero.
            // The writer goes on at a lag of 8000 or less, and one more block makes at most 8480,
            // under the limit of 12480.
            while (uint64_t(b) * KVyAudioBlockFrames - readerAt.load() > 8000)
                std::this_thread::yield();
            // The value follows the frame number modulo 32768, so the reader can work out each
            // expected sample from its position alone.
            for (auto& s : block)
                s = int16_t(value++ & 0x7FFF);
            ASSERT_TRUE(vyAudioWriteBlock(ring.get(), self, epoch, block.data(), 2 + uint64_t(b)));
            if (b % 8 == 0) std::this_thread::yield();
        }
        done.store(true);
    });

    // Starting with the claimed epoch at position 0 makes the first read an ordinary one; an old
    // epoch could cause a restart that skips frames.
    uint64_t readPos = 0, readEpoch = epoch;
    std::vector<float> out(512);
    uint64_t delivered = 0;
    long breaks = 0, resyncs = 0;
    for (;;) {
        // Loaded before the read on purpose. If it were loaded afterwards, the last block could
        // arrive between an empty read and the flag, and the loop would end with frames unread.
        const bool finished = done.load();
        int resynced = 0;
        const uint64_t before = readPos;
        const unsigned n = vyAudioReadPacedFloatFrames(ring.get(), &readPos, &readEpoch, out.data(), 512, 0,
                                                       2880, KVyAudioBacklogFrames, &resynced);
        // The position after the read less the frames delivered is where the read really began.
        // Any difference from the old position means frames were skipped or repeated.
        const uint64_t start = readPos - n;
        if (start != before) ++breaks;
        resyncs += resynced;
        readerAt.store(readPos);
        for (unsigned i = 0; i < n; ++i) {
            const int16_t expected = int16_t((start + i) & 0x7FFF);
            ASSERT_EQ(out[i], float(expected) / 32768.f) << "frame " << start + i;
        }
        delivered += n;
        // An empty read alone only means the reader has caught up; it ends the loop only once the
        // writer had finished before that read.
        if (finished && n == 0) break;
    }
    writer.join();
    EXPECT_EQ(readPos, uint64_t(KBlocks) * KVyAudioBlockFrames);
    EXPECT_EQ(breaks, 0);
    EXPECT_EQ(resyncs, 0);
    // The total is checked beside the final position because a jump forward could reach the same
    // end with fewer frames delivered.
    EXPECT_EQ(delivered, uint64_t(KBlocks) * KVyAudioBlockFrames);
}

}  // namespace
}  // namespace Tavro
