// The local microphone feed: exact 480-sample blocks from an irregular
// supply, with one-sample drift trimming, backlog discarding and fades.
#include "engine/audio/LocalInputFeed.h"

#include <cmath>
#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Tavro {
namespace {

// A source holding a queue of samples (value = 1000 + its index, so every
// sample is told apart); records the count of every read.
class QueueSource final : public ILocalInputSource {
public:
    // Values wrap within 1000 to 20999, so they fit int16_t and are never 0, which tells supplied
    // samples from silence. The index runs on across calls, so a later supply continues the ramp.
    void supply(size_t count) {
        for (size_t i = 0; i < count; ++i)
            queue.push_back(int16_t(1000 + (next++ % 20000)));
    }
    bool supported() const override { return true; }
    void start() override {}
    void stop() override {}
    bool failed() const override { return false; }
    uint64_t available() const override { return queue.size(); }
    // Hands out at most what is queued and returns that count; the rest of data stays as it was,
    // so after a short read the feed must fill the block itself.
    uint64_t read(int16_t* data, uint64_t count) override {
        reads.push_back(count);
        uint64_t n = 0;
        for (; n < count && !queue.empty(); ++n) {
            data[n] = queue.front();
            queue.pop_front();
        }
        return n;
    }
    std::string state() const override { return "test"; }

    std::deque<int16_t> queue;
    std::vector<uint64_t> reads;
    int next = 0;
};

struct TrimCase {
    const char* name;
    size_t available;
    uint64_t requested;
    // The negative values are markers that pick the checks for an inserted (-1) or removed (-2)
    // sample; 240 stands for an untrimmed block.
    int middle;  // what block[240] holds, as offsets of the read's first sample
};
// 959 and 2881 are the edges where a sample is inserted or removed.
const TrimCase KTrimCases[] = {
    {"Short959InsertsOne", 959, 479, -1},
    {"Even960", 960, 480, 240},
    {"Even2880", 2880, 480, 240},
    {"Long2881RemovesOne", 2881, 481, -2},
};
class FeedTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(FeedTrim, ReadsTheRequestedCountAndKeeps480) {
    const TrimCase& c = GetParam();
    QueueSource source;
    source.supply(c.available);
    LocalInputFeed feed;
    // Without this, 959 or 960 samples would be under the 1440 needed to prime, and next() would
    // read nothing.
    feed.primed = true;  // past the 30 ms wait
    std::vector<int16_t> block(480);
    const int16_t first = source.queue.front();
    ASSERT_TRUE(feed.next(source, block.data()));
    EXPECT_EQ(source.reads, std::vector<uint64_t>{c.requested});
    EXPECT_EQ(block[0], first);
    EXPECT_EQ(block[239], first + 239);
    if (c.middle == -1) {                    // inserted: the mean of 239 and 240, then 240 onward
        // With first = 1000, (1239 + 1240) / 2 gives 1239, so the inserted sample repeats its left
        // neighbour and the 479 samples read fill 480 places.
        EXPECT_EQ(block[240], first + 239);  // (239 + 240) / 2 truncates
        EXPECT_EQ(block[241], first + 240);
        EXPECT_EQ(block[479], first + 478);
    } else if (c.middle == -2) {  // removed: the mean of 240 and 241, then 242 onward
        EXPECT_EQ(block[240], first + 240);
        EXPECT_EQ(block[241], first + 242);
        EXPECT_EQ(block[479], first + 480);
    } else {
        EXPECT_EQ(block[240], first + 240);
        EXPECT_EQ(block[479], first + 479);
    }
    // A later fade to silence starts from this level, so it must be the sample put out last.
    EXPECT_EQ(feed.last, block[479]);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedTrim, ::testing::ValuesIn(KTrimCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocalInputFeed, WaitsFor30MsFadingOutTheLastSample) {
    QueueSource source;
    source.supply(1439);
    LocalInputFeed feed;
    feed.last = 1200;
    std::vector<int16_t> block(480, 7);
    EXPECT_FALSE(feed.next(source, block.data()));
    EXPECT_EQ(block[0], 1190);  // 1200 x (1 - 1/120)
    EXPECT_EQ(block[118], 10);
    EXPECT_EQ(block[119], 0);
    EXPECT_EQ(block[479], 0);
    EXPECT_EQ(feed.last, 0);
    EXPECT_TRUE(source.reads.empty()) << "nothing is read before 30 ms are there";
    source.supply(1);
    EXPECT_TRUE(feed.next(source, block.data()));
    EXPECT_TRUE(feed.primed);
    // The gain at index i is (i + 1) / 120, so 1000 becomes 8 and index 119 is already at full
    // level.
    EXPECT_EQ(block[0], int16_t(std::lround(1000 / 120.0))) << "the first block fades in from silence";
    EXPECT_EQ(block[119], 1119);
    EXPECT_EQ(block[120], 1120);
}

TEST(LocalInputFeed, BacklogAbove200MsIsDiscardedDownTo30MsThenFadedIn) {
    QueueSource source;
    source.supply(9601);
    LocalInputFeed feed;
    std::vector<int16_t> block(480);
    ASSERT_TRUE(feed.next(source, block.data()));
    uint64_t discarded = 0;
    // The last read is the block itself, so the sum leaves it out; the reads before it must add up
    // to 9601 - 1440 = 8161 samples.
    for (size_t i = 0; i + 1 < source.reads.size(); ++i) {
        EXPECT_LE(source.reads[i], 481u);
        discarded += source.reads[i];
    }
    EXPECT_EQ(discarded, 9601u - 1440u);
    EXPECT_EQ(source.reads.back(), 480u) << "1440 left: an even read";
    // With 8161 samples gone the block begins at 9161, whose faded value is 9161 / 120, rounded to
    // 76.
    const int16_t first = int16_t(1000 + 8161);
    EXPECT_EQ(block[0], int16_t(std::lround(first / 120.0)));
    EXPECT_EQ(block[120], first + 120);
}

TEST(LocalInputFeed, ShortSupplyAfterPrimingFadesOutAndPrimesAgainOnlyAt30Ms) {
    QueueSource source;
    LocalInputFeed feed;
    feed.primed = true;
    feed.last = 999;
    source.supply(300);
    std::vector<int16_t> block(480);
    // A partly filled block still returns true: the 300 samples come out unchanged, then a
    // 120-sample fade runs from the last real one, 1299, down to 0 at index 419.
    ASSERT_TRUE(feed.next(source, block.data()));
    EXPECT_EQ(block[0], 1000);
    EXPECT_EQ(block[299], 1299);
    EXPECT_EQ(block[300], int16_t(std::lround(1299 * (1 - 1 / 120.0))));
    EXPECT_EQ(block[419], 0);
    EXPECT_EQ(block[479], 0);
    EXPECT_FALSE(feed.primed);
    source.supply(1000);
    EXPECT_FALSE(feed.next(source, block.data())) << "1000 samples do not prime";
    // 1000 + 440 is exactly 1440, which is enough only because the refused call took nothing from
    // the queue.
    source.supply(440);
    EXPECT_TRUE(feed.next(source, block.data()));
}

TEST(LocalInputFeed, NothingReadAfterPrimingIsAFadeToSilence) {
    QueueSource source;
    LocalInputFeed feed;
    feed.primed = true;
    feed.fadeIn = true;
    feed.last = -600;
    std::vector<int16_t> block(480, 7);
    EXPECT_FALSE(feed.next(source, block.data()));
    // -600 x 119/120 is -595: the fade works the same way for negative levels.
    EXPECT_EQ(block[0], -595);
    EXPECT_EQ(block[479], 0);
    EXPECT_FALSE(feed.primed);
    EXPECT_FALSE(feed.fadeIn);
}

}  // namespace
}  // namespace Tavro
