// The link seam as the encoders and the session use it: typed output and
// input in both byte orders, the default back-pressure loop, the callbacks and
// the fixed answers every link gives.

#include "engine/link/IBuffer.h"
#include "engine/link/IStream.h"
#include "tests/support/MemoryLink.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace Tavro {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes one value of each width through output(), reads it back through
// stream() and checks the exact bytes in between.
struct OrderCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // only letters, digits or underscores.
    const char* name;
    bool littleEndian;
    // The 38 bytes of all nine values in write order. They serve twice: as the output the writer
    // must produce and as the input the reader is fed.
    Bytes expected;
};

// Both rows encode the same values in the same order as the << chain in the test. A value added or
// moved there needs the same change in both rows and in the >> chain. Single-byte values look
// alike in both orders, while 256 as uint64_t ends in 01 00 big-endian and starts with 00 01
// little-endian.
const OrderCase KOrderCases[] = {
    {"BigEndian", false, {0x12, 0x34,                                        // quint16 0x1234
                          0xFE,                                              // qint8 -2
                          0xFF, 0xFE,                                        // qint16 -2
                          0xDE, 0xAD, 0xBE, 0xEF,                            // quint32
                          0xFF, 0xFF, 0xFF, 0xFE,                            // qint32 -2
                          0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,    // quint64
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,    // qint64 -2
                          0xAB,                                              // quint8
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},  // uint64_t 256
    {"LittleEndian", true, {0x34, 0x12, 0xFE, 0xFE, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE, 0xFE, 0xFF, 0xFF, 0xFF,
                            0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xAB, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

class TypedRoundTrip : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TypedRoundTrip, WritesExactBytesAndReadsThemBack) {
    const OrderCase& c = GetParam();
    MemoryLink link;
    // The order is set before anything is written or read, since both directions are checked
    // against it.
    link.setLittleEndian(c.littleEndian);
    EXPECT_EQ(link.isLittleEndian(), c.littleEndian);

    IBuffer& out = link.output();
    // The casts and literal suffixes pick the overload and with it the width: a plain -2 is an int
    // and takes four bytes, -2LL takes eight. uint64_t gets its own entry because on LP64 Linux it
    // is unsigned long, a type distinct from unsigned long long.
    out << static_cast<unsigned short>(0x1234) << static_cast<signed char>(-2) << static_cast<short>(-2)
        << 0xDEADBEEFu << -2 << 0x0102030405060708ULL << -2LL << static_cast<unsigned char>(0xAB)
        << static_cast<uint64_t>(256);
    EXPECT_EQ(link.sent(), c.expected);
    EXPECT_EQ(out.length(), static_cast<long long>(c.expected.size()));

    // Feeds the table's bytes, not what was just sent, so a mistake made the same way in writing
    // and reading cannot cancel out.
    link.feed(c.expected.data(), c.expected.size());
    IStream& in = link.stream();
    unsigned short u16 = 0;
    signed char s8 = 0;
    short s16 = 0;
    unsigned int u32 = 0;
    int s32 = 0;
    unsigned long long u64 = 0;
    long long s64 = 0;
    unsigned char u8 = 0;
    uint64_t lp64 = 0;
    in >> u16 >> s8 >> s16 >> u32 >> s32 >> u64 >> s64 >> u8 >> lp64;
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(s8, -2);
    EXPECT_EQ(s16, -2);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    EXPECT_EQ(s32, -2);
    EXPECT_EQ(u64, 0x0102030405060708ULL);
    EXPECT_EQ(s64, -2);
    EXPECT_EQ(u8, 0xAB);
    EXPECT_EQ(lp64, 256u);
    // Nothing may be left over: the nine reads together must consume exactly the 38 bytes fed.
    EXPECT_EQ(link.bytesAvailable(), 0);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, TypedRoundTrip, ::testing::ValuesIn(KOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinkBuffer, RawDataIsCopiedUnchangedAndNonPositiveCountsWriteNothing) {
    MemoryLink link;
    const char raw[] = {1, 2, 3, 4};
    EXPECT_EQ(link.output().writeRawData(raw, 4), 4);
    EXPECT_EQ(link.output().writeRawData(raw, 0), 0);
    EXPECT_EQ(link.output().writeRawData(raw, -3), 0);
    // Comparing the whole output after all three calls shows that the counts 0 and -3 added no
    // bytes.
    EXPECT_EQ(link.sent(), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(link.write(raw, 0), 0);
    EXPECT_EQ(link.write(raw, -1), 0);
}

TEST(LinkStream, RawReadsAndSkipsStopAtTheReceivedBytes) {
    MemoryLink link;
    const uint8_t in[] = {9, 8, 7, 6, 5};
    link.feed(in, sizeof(in));
    // Skipping two of the five bytes leaves 7, 6, 5. The request for eight then returns those
    // three, and the last skip finds nothing and returns 0.
    EXPECT_EQ(link.stream().skipRawData(2), 2);
    char dst[8] = {};
    EXPECT_EQ(link.stream().readRawData(dst, 8), 3);
    EXPECT_EQ(dst[0], 7);
    EXPECT_EQ(dst[2], 5);
    EXPECT_EQ(link.stream().skipRawData(4), 0);
}

TEST(Congestion, FreshRecordIsUnknownDelayAndZeroElsewhere) {
    const ILink::Congestion c;
    // The delay starts at -1 because 0 would be a valid measurement of an empty queue.
    EXPECT_EQ(c.queueDelayUs, -1);
    EXPECT_EQ(c.queuedBytes, 0);
    EXPECT_EQ(c.sendBufferBytes, 0);
    EXPECT_EQ(c.rttUs, 0);
    EXPECT_EQ(c.sampleId, 0);
    EXPECT_EQ(c.deliveryRate, 0);
    EXPECT_EQ(c.writerStallUs, 0);
    EXPECT_EQ(c.congestionWindow, 0);
    EXPECT_EQ(c.queuedUnits, 0u);
    EXPECT_EQ(c.outstandingBytes, 0);
}

// The default waitForRoom loop, driven through a link whose queue drains by a
// fixed amount on every waitForBytesWritten(1).
struct RoomCase {
    const char* name;
    long long queued;
    long long drainPerWait;
    // Room means strictly fewer queued bytes than this: 99 passes a limit of 100, and 100 does
    // not. A limit of 1 therefore asks for an empty queue.
    long long limit;
    int timeoutMs;
    bool expected;
    int expectedWaits;  // -1: at least one, count not fixed (time-bound)
};

// With 300 drained per wait, 1000 falls to 700 and then 400, below 500 after two waits. For a
// limit of 1 it goes on to 100 and then empty, four waits. With timeout 0 the queue is checked but
// never waited on, so the drain of 50 cannot help.
const RoomCase KRoomCases[] = {
    {"BelowLimitTimeoutZero", 99, 0, 100, 0, true, 0},
    {"AtLimitTimeoutZeroChecksOnce", 100, 50, 100, 0, false, 0},
    {"DrainsBelowLimit", 1000, 300, 500, 1000, true, 2},
    {"LimitOneWaitsUntilEmpty", 1000, 300, 1, 1000, true, 4},
    {"NeverDrainsTimesOut", 1000, 0, 500, 30, false, -1},
};

class DefaultWaitForRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(DefaultWaitForRoom, AnswersByQueuedBytes) {
    const RoomCase& c = GetParam();
    MemoryLink link;
    link.setQueuedBytes(c.queued);
    link.setDrainPerWait(c.drainPerWait);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.waitForRoom(c.limit, c.timeoutMs), c.expected);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (c.expectedWaits >= 0) {
        EXPECT_EQ(link.waitForBytesWrittenCalls(), c.expectedWaits);
    } else {
        // The number of waits depends on machine speed here, so only a minimum is checked. Elapsed
        // time has just a lower bound too, so a slow machine does not fail the test.
        EXPECT_GE(link.waitForBytesWrittenCalls(), 1);
        EXPECT_GE(elapsed, std::chrono::milliseconds(c.timeoutMs));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultWaitForRoom, ::testing::ValuesIn(KRoomCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinkCallbacks, ClearLinkCbsEmptiesAllThreeAndEmptyOnesAreNeverCalled) {
    MemoryLink link;
    // lastError starts at -1, a value no call in this test passes, so a callback that never ran is
    // told apart from one that did.
    int ready = 0, gone = 0, lastError = -1;
    link.setReadyReadCb([&] { ++ready; });
    link.setDisconnectedCb([&] { ++gone; });
    link.setErrorCb([&](int code) { lastError = code; });
    link.fireReadyRead();
    link.fireDisconnected();
    link.fireError(7);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(lastError, 7);

    link.clearLinkCbs();
    EXPECT_FALSE(link.hasReadyReadCb());
    EXPECT_FALSE(link.hasDisconnectedCb());
    EXPECT_FALSE(link.hasErrorCb());
    link.fireReadyRead();
    link.fireDisconnected();
    // Fires a different code than before, so a handler that survived the clearing would show up as
    // lastError changing from 7 to 1.
    link.fireError(1);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(lastError, 7);
}

TEST(LinkFixedAnswers, NoEncryptionNotTcpAndAbortIsForGood) {
    MemoryLink link;
    EXPECT_FALSE(link.supportsEncryption());
    EXPECT_FALSE(link.upgradeToEncrypted());
    EXPECT_FALSE(link.waitForEncrypted(0));
    EXPECT_FALSE(link.isTcpLink());
    EXPECT_EQ(link.state(), 1);
    link.abort();
    EXPECT_EQ(link.state(), 0);
    EXPECT_FALSE(link.isConnected());
    const char b = 1;
    // Accepts 0 as well as a negative result: the rule is only that an aborted link takes no byte.
    EXPECT_LT(link.write(&b, 1), 1);
    // Checked again after the write, because a failed write must not bring the link back to state
    // 1.
    EXPECT_EQ(link.state(), 0);
}

}  // namespace
}  // namespace Tavro
