// The paced reader: prebuffer, backlog resync, epoch and overrun restarts,
// reads across the ring's end, and no allocation on the IO path.
#include "audio-device/ring-client/VyAudioClient.h"
#include "tests/audio-device/support/MallocCounter.h"
#include "tests/audio-device/support/RingFixtures.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Tavro {
namespace {

constexpr float KSentinel = -9.f;
constexpr uint64_t KEpoch = 3;

// Neighbouring frames differ by 7, modulo 2^16, so a read that starts one frame early or late
// fails on its first sample.
int16_t pattern(uint64_t index) {
    return int16_t((index * 7 + 11) & 0xFFFF);
}

// A row gives positions as offsets from the writer. With write 20000 and readOffset -12481 the
// caller stands at 7519; a startOffset of -2880 means delivery begins at 17120.
struct Case {
    const char* name;
    uint64_t write;      // the writer's position
    int64_t readOffset;  // caller's read position relative to write
    uint64_t callerEpoch;
    unsigned wait;
    unsigned frames;
    // Expected:
    unsigned n;
    int64_t startOffset;  // first frame delivered, relative to write (when n > 0)
    int resynced;
};

// Rows come in pairs around a limit. A lag of 12480 reads on while 12481 jumps to 2880 behind the
// writer and reports a resync. A lag of 131072, the whole ring, still counts as backlog, but
// 131073 is an overrun, which restarts at the same place with resynced 0. Epoch changes and a
// reader ahead of the writer also report 0.
const Case KCases[] = {
    {"BacklogOverLimitJumpsToPrebuffer", 20000, -12481, KEpoch, 0, 512, 512, -2880, 1},
    {"BacklogJumpReturnsWholePrebuffer", 20000, -12481, KEpoch, 0, 4096, 2880, -2880, 1},
    {"BacklogAtLimitReadsOn", 20000, -12480, KEpoch, 0, 512, 512, -12480, 0},
    {"WaitWithOneFrameShortReturnsNothing", 10000, -2879, KEpoch, 1, 4096, 0, 0, 0},
    {"WaitWithPrebufferFullReturnsIt", 10000, -2880, KEpoch, 1, 4096, 2880, -2880, 0},
    {"NoWaitDeliversWhatThereIs", 10000, -100, KEpoch, 0, 512, 100, -100, 0},
    {"NothingBuffered", 10000, 0, KEpoch, 0, 512, 0, 0, 0},
    {"NewEpochRestartsBehindWriter", 10000, -5000, KEpoch - 1, 0, 512, 512, -2880, 0},
    {"NewEpochEarlyRestartsAtZero", 1000, -500, KEpoch - 1, 0, 4096, 1000, -1000, 0},
    {"NewEpochIgnoresWait", 10000, -5000, KEpoch - 1, 1, 512, 512, -2880, 0},
    {"AheadOfWriterRestarts", 10000, 10, KEpoch, 0, 512, 512, -2880, 0},
    {"OverrunByWriterRestarts", 200000, -131073, KEpoch, 0, 512, 512, -2880, 0},
    {"LagOfWholeRingIsStillBacklog", 200000, -131072, KEpoch, 0, 512, 512, -2880, 1},
    {"ReadAcrossRingEnd", 131000 + 2000, -2000, KEpoch, 0, 512, 512, -2000, 0},
};

class PacedReader : public ::testing::TestWithParam<Case> {};

TEST_P(PacedReader, FollowsTheWriter) {
    const Case& c = GetParam();
    auto ring = testing::makeHeapRing();
    for (uint32_t i = 0; i < KVyAudioCapacity; ++i)
        ring->samples[i] = pattern(i);
    ring->writerEpoch = KEpoch;
    ring->writePosition = c.write;
    uint64_t readPos = uint64_t(int64_t(c.write) + c.readOffset);
    const uint64_t readBefore = readPos;
    uint64_t epoch = c.callerEpoch;
    // Four extra cells lie past the requested count, so a write beyond the caller's buffer shows
    // up. Converted samples stay within -1 to 1, so none can equal the sentinel.
    std::vector<float> out(c.frames + 4, KSentinel);
    // Starting at -1 proves that the call stores a 0 itself when there was no resync.
    int resynced = -1;

    const unsigned n = vyAudioReadPacedFloatFrames(ring.get(), &readPos, &epoch, out.data(), c.frames, c.wait,
                                                   2880, KVyAudioBacklogFrames, &resynced);
    ASSERT_EQ(n, c.n);
    EXPECT_EQ(resynced, c.resynced);
    // An empty read in the same epoch must leave the position alone, or a waiting reader would
    // lose its place while the prebuffer fills.
    if (n == 0 && c.callerEpoch == KEpoch) {
        EXPECT_EQ(readPos, readBefore);
    } else {
        const uint64_t start = uint64_t(int64_t(c.write) + c.startOffset);
        EXPECT_EQ(readPos, start + n);
        // The factor is exactly 1/32768, a power of two, so each 16-bit sample converts without
        // rounding and exact comparison is sound.
        for (unsigned i = 0; i < n; ++i)
            ASSERT_EQ(out[i], float(pattern((start + i) & KVyAudioIndexMask)) * 3.0517578125e-05f) << i;
    }
    EXPECT_EQ(epoch, KEpoch);
    for (size_t i = n; i < out.size(); ++i)
        ASSERT_EQ(out[i], KSentinel) << "untouched beyond n at " << i;
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PacedReader, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The read that starts 72 frames before the ring's end takes those 72 and
// then 440 from the start of the ring.
TEST(PacedReaderWrap, SplitsAtTheRingEnd) {
    auto ring = testing::makeHeapRing();
    for (uint32_t i = 0; i < KVyAudioCapacity; ++i)
        ring->samples[i] = pattern(i);
    ring->writerEpoch = 1;
    // The writer is at 132072 and the reader at 131000. The lag of 1072 covers the 512 frames
    // asked for and is far below the backlog limit, so no jump moves the start.
    ring->writePosition = KVyAudioCapacity + 1000;
    uint64_t readPos = 131000, epoch = 1;
    std::vector<float> out(512);
    ASSERT_EQ(
        vyAudioReadPacedFloatFrames(ring.get(), &readPos, &epoch, out.data(), 512, 0, 2880, 12480, nullptr),
        512u);
    EXPECT_EQ(out[71], float(pattern(131071)) / 32768.f);
    EXPECT_EQ(out[72], float(pattern(0)) / 32768.f);
    EXPECT_EQ(out[511], float(pattern(439)) / 32768.f);
}

TEST(PacedReaderWrap, NullArgumentsReadNothing) {
    auto ring = testing::makeHeapRing();
    // With 5000 frames written, a result of 0 comes from the null argument and not from an empty
    // ring.
    ring->writePosition = 5000;
    uint64_t readPos = 0, epoch = 0;
    float out[8];
    int resynced = 7;
    EXPECT_EQ(vyAudioReadPacedFloatFrames(nullptr, &readPos, &epoch, out, 8, 0, 2880, 12480, &resynced), 0u);
    // The flag is cleared even when the ring is null; the 7 stored before shows that the call
    // wrote it.
    EXPECT_EQ(resynced, 0);
    EXPECT_EQ(vyAudioReadPacedFloatFrames(ring.get(), nullptr, &epoch, out, 8, 0, 2880, 12480, nullptr), 0u);
    EXPECT_EQ(vyAudioReadPacedFloatFrames(ring.get(), &readPos, nullptr, out, 8, 0, 2880, 12480, nullptr),
              0u);
    EXPECT_EQ(vyAudioReadPacedFloatFrames(ring.get(), &readPos, &epoch, nullptr, 8, 0, 2880, 12480, nullptr),
              0u);
}

TEST(PacedReaderAllocation, SteadyReadsAllocateNothing) {
    if (!testing::allocationCountingAvailable()) GTEST_SKIP() << "sanitizer build owns the allocator";
    auto ring = testing::makeHeapRing();
    ring->writerEpoch = 1;
    uint64_t readPos = 0, epoch = 1;
    std::vector<float> out(512);
    // Counting starts after the ring and the buffer exist and stops before the checks, whose own
    // allocations would otherwise be counted.
    testing::startCountingMallocs();
    unsigned total = 0;
    for (int i = 0; i < 1000; ++i) {
        ring->writePosition += 480;
        int resynced = 0;
        // Odd passes wait for the prebuffer, even ones do not. Early waits return nothing while
        // the lag grows: pass 1 sees 480 frames, and pass 13 is the first wait to see enough,
        // 3168.
        total += vyAudioReadPacedFloatFrames(ring.get(), &readPos, &epoch, out.data(), 512, i % 2, 2880,
                                             12480, &resynced);
    }
    const long allocations = testing::stopCountingMallocs();
    EXPECT_EQ(allocations, 0);
    // Guards against a run that allocates nothing because it reads nothing.
    EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace Tavro
