// The byte FIFO under the link writer: consuming, compaction thresholds and
// reserved tails.

#include "engine/link/ByteQueue.h"

#include <cstring>
#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace Tavro {
namespace {

// The i / 251 term breaks the pattern's 256-byte period: byte 0 is 0, but byte 256 is 1792 + 1,
// which wraps to 1. Data shifted by 256 is therefore noticed.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
}

struct CompactCase {
    const char* name;
    size_t total;
    size_t consumed;
    bool compacts;
};

// Compaction needs at least 65,536 consumed and at least half of the data.
const CompactCase KCompactCases[] = {
    {"Consumed70000Of100000", 100000, 70000, true},
    {"Consumed60000Of100000", 100000, 60000, false},
    {"Consumed65536Of131072", 131072, 65536, true},
    {"Consumed65536Of131073", 131073, 65536, false},
};

class ByteQueueCompaction : public ::testing::TestWithParam<CompactCase> {};

TEST_P(ByteQueueCompaction, CompactsOnlyPastBothThresholdsAndKeepsUnreadBytes) {
    const CompactCase& c = GetParam();
    const auto src = counting(c.total);
    ByteQueue q;
    q.append(src.data(), src.size());
    q.consume(c.consumed);
    // Compaction moves the unread bytes to index 0. With 70,000 of 100,000 consumed, 30,000 remain
    // stored; with 65,536 of 131,073, twice the consumed part is one byte short, so everything
    // stays in place.
    EXPECT_EQ(q.readPos == 0, c.compacts);
    EXPECT_EQ(q.data.size(), c.compacts ? c.total - c.consumed : c.total);
    ASSERT_EQ(q.unread(), c.total - c.consumed);
    EXPECT_EQ(0, std::memcmp(q.front(), src.data() + c.consumed, q.unread()));
}

INSTANTIATE_TEST_SUITE_P(Thresholds, ByteQueueCompaction, ::testing::ValuesIn(KCompactCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An emptied queue resets at once, although 100 bytes are far below the compaction threshold.
TEST(ByteQueue, ConsumingEverythingEmptiesAndRewinds) {
    const auto src = counting(100);
    ByteQueue q;
    q.append(src.data(), 100);
    q.consume(40);
    EXPECT_EQ(q.readPos, 40u);
    q.consume(60);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.readPos, 0u);
    EXPECT_TRUE(q.data.empty());
    q.consume(5);  // nothing unread: stays empty
    EXPECT_EQ(q.readPos, 0u);
}

TEST(ByteQueue, AppendCompactsRatherThanReallocating) {
    const auto src = counting(1000);
    ByteQueue q;
    q.data.reserve(1000);
    q.append(src.data(), 1000);
    // Too few bytes for consume to compact by itself, so the front is still occupied when the next
    // append needs room.
    q.consume(600);
    // Comparing this pointer later proves reuse: the 400 unread bytes plus 500 new ones fit into
    // the 1000 reserved.
    const uint8_t* storage = q.data.data();
    q.append(src.data(), 500);  // 1000 + 500 > capacity: the front moves instead
    EXPECT_EQ(q.readPos, 0u);
    EXPECT_EQ(q.data.data(), storage);
    ASSERT_EQ(q.unread(), 900u);
    EXPECT_EQ(0, std::memcmp(q.front(), src.data() + 600, 400));
    EXPECT_EQ(0, std::memcmp(q.front() + 400, src.data(), 500));
}

TEST(ByteQueue, ReservedTailIsZeroFilledAndShrinksByTheShortfall) {
    const auto src = counting(10);
    ByteQueue q;
    q.append(src.data(), 10);
    q.consume(4);
    // Six bytes are unread, so the reserved tail starts at offset 6 and brings the total to 14.
    // Dropping the 6 unfilled bytes leaves 8: the old six, then AA and BB.
    uint8_t* tail = q.appendUninitialised(8);
    EXPECT_EQ(q.unread(), 14u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(tail[i], 0);
    tail[0] = 0xAA;
    tail[1] = 0xBB;
    q.dropTail(6);  // only 2 of the 8 reserved bytes came
    ASSERT_EQ(q.unread(), 8u);
    EXPECT_EQ(q.front()[5], src[9]);
    EXPECT_EQ(q.front()[6], 0xAA);
    EXPECT_EQ(q.front()[7], 0xBB);
}

// Ten bytes leave as 4, then 6 although 16 were asked for, then 0. Taking also consumes, so the
// second call continues at byte 4.
TEST(ByteQueue, TakeCopiesAtMostTheUnreadBytesInOrder) {
    const auto src = counting(10);
    ByteQueue q;
    q.append(src.data(), 10);
    uint8_t out[16] = {};
    ASSERT_EQ(q.take(out, 4), 4u);
    EXPECT_EQ(std::memcmp(out, src.data(), 4), 0);
    ASSERT_EQ(q.take(out, sizeof out), 6u);  // more asked than left
    EXPECT_EQ(std::memcmp(out, src.data() + 4, 6), 0);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.readPos, 0u);
    EXPECT_EQ(q.take(out, sizeof out), 0u);
}

}  // namespace
}  // namespace Tavro
