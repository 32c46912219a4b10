// The pointer feed under a test clock: sampling every 4 ms, a new position
// sent at once and twice more at least 40 ms apart, repeats cancelled by a
// further change, positions outside the capture, the resize mapping.
#include "engine/base/Global.h"
#include "engine/core/CursorFeed.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace Tavro {
namespace {

constexpr int64_t KMs = 1'000'000;

struct Sent {
    uint32_t sequence;
    uint16_t x, y;
    int32_t rawX, rawY;
    int64_t atNs;
};

// A feed over a scripted pointer, stepped from deadline to deadline.
class FeedRig {
public:
    FeedRig()
        : mBroadcast(GCursorPosBroadcast),
          mResizeW(GCaptureResizeW.load()),
          mResizeH(GCaptureResizeH.load()),
          feed(
              [this](int32_t& px, int32_t& py, Size& size, bool& out) {
                  if (!readable) return false;
                  px = x;
                  py = y;
                  size = frame;
                  out = outside;
                  return true;
              },
              [this](uint32_t seq, uint16_t sx, uint16_t sy, int32_t rx, int32_t ry) {
                  sent.push_back({seq, sx, sy, rx, ry, now});
              }) {
        GCursorPosBroadcast = true;
        GCaptureResizeW = 0;
        GCaptureResizeH = 0;
        feed.start(now);
    }
    ~FeedRig() {
        GCursorPosBroadcast = mBroadcast;
        GCaptureResizeW = mResizeW;
        GCaptureResizeH = mResizeH;
    }
    // Runs ticks at their deadlines until the clock reaches untilNs.
    void runUntil(int64_t untilNs) {
        while (now < untilNs) {
            const int64_t deadline = feed.tick(now);
            EXPECT_GT(deadline, now);
            now = deadline;
        }
    }

private:
    bool mBroadcast;
    int32_t mResizeW, mResizeH;

public:
    int64_t now = 1'000 * KMs;
    int32_t x = 10, y = 20;
    Size frame{100, 80};
    bool outside = false;
    bool readable = true;
    std::vector<Sent> sent;
    PointerFeed feed;
};

TEST(PointerFeed, NewPositionGoesAtOnceThenTwiceMoreAtLeast40msApart) {
    FeedRig rig;
    rig.runUntil(rig.now + 200 * KMs);
    ASSERT_EQ(rig.sent.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.sent[i].sequence, uint32_t(i + 1));
        EXPECT_EQ(rig.sent[i].x, 10);
        EXPECT_EQ(rig.sent[i].y, 20);
        if (i > 0) {
            EXPECT_GE(rig.sent[i].atNs - rig.sent[i - 1].atNs, PointerFeed::KRepeatGapNs);
            EXPECT_LE(rig.sent[i].atNs - rig.sent[i - 1].atNs,
                      PointerFeed::KRepeatGapNs + PointerFeed::KPeriodNs);
        }
    }
}

TEST(PointerFeed, ChangeCancelsRemainingRepeatsAndStartsANewCount) {
    FeedRig rig;
    rig.runUntil(rig.now + 45 * KMs);  // first send and one repeat
    ASSERT_EQ(rig.sent.size(), 2u);
    rig.x = 11;
    rig.runUntil(rig.now + 1 * KMs);
    ASSERT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(rig.sent[2].x, 11);
    rig.runUntil(rig.now + 300 * KMs);
    ASSERT_EQ(rig.sent.size(), 5u);  // the new position three times, the old never again
    for (size_t i = 2; i < 5; ++i)
        EXPECT_EQ(rig.sent[i].x, 11);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(rig.sent[i].sequence, uint32_t(i + 1));
}

TEST(PointerFeed, SamplesEvery4msAndRestartsFromNowWhenBehind) {
    FeedRig rig;
    const int64_t start = rig.now;
    EXPECT_EQ(rig.feed.tick(start), start + 4 * KMs);
    EXPECT_EQ(rig.feed.tick(start + 4 * KMs), start + 8 * KMs);
    // Woken 50 ms late: the next deadline is 4 ms from now, not a burst.
    EXPECT_EQ(rig.feed.tick(start + 58 * KMs), start + 62 * KMs);
}

TEST(PointerFeed, OutsideIsFFFFAndNothingWithoutAReading) {
    FeedRig rig;
    rig.outside = true;
    rig.x = -5;
    rig.runUntil(rig.now + 5 * KMs);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].x, 0xFFFF);
    EXPECT_EQ(rig.sent[0].y, 0xFFFF);
    EXPECT_EQ(rig.sent[0].rawX, -5);

    FeedRig silent;
    silent.readable = false;
    silent.runUntil(silent.now + 100 * KMs);
    EXPECT_TRUE(silent.sent.empty());

    FeedRig off;
    GCursorPosBroadcast = false;
    off.runUntil(off.now + 100 * KMs);
    EXPECT_TRUE(off.sent.empty());
}

TEST(PointerFeed, RawFramePositionWithoutResizeMappedWithIt) {
    FeedRig raw;
    raw.x = 50;
    raw.y = 60;
    raw.runUntil(raw.now + 1 * KMs);
    ASSERT_EQ(raw.sent.size(), 1u);
    EXPECT_EQ(raw.sent[0].x, 50);
    EXPECT_EQ(raw.sent[0].y, 60);

    FeedRig mapped;
    GCaptureResizeW = 200;
    GCaptureResizeH = 160;  // twice the 100 x 80 frame
    mapped.x = 50;
    mapped.y = 60;
    mapped.runUntil(mapped.now + 1 * KMs);
    ASSERT_EQ(mapped.sent.size(), 1u);
    EXPECT_EQ(mapped.sent[0].x, 100);
    EXPECT_EQ(mapped.sent[0].y, 120);
    EXPECT_EQ(mapped.sent[0].rawX, 50);
    EXPECT_EQ(mapped.sent[0].rawY, 60);
}

}  // namespace
}  // namespace Tavro
