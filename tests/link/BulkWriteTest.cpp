// Large blocks written with writeBulk leave straight from the caller's memory
// while the writer is idle: in order with the staged bytes before them and
// everything written after them, also when the peer stops reading halfway
// and when the writer is still busy with earlier bytes.

#include "engine/link/LinkWriter.h"
#include "engine/link/TcpLink.h"
#include "tests/link/LoopbackPeer.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::LoopbackPair;
using testing::patternBytes;
using testing::PeerReader;
using testing::readExactly;

constexpr int KSmallRecvBuffer = 16384;  // a client that pushes back quickly

struct BulkCase {
    const char* name;
    int clientRecvBuffer;  // 0: the system's
    size_t busyFirst;      // bytes handed to the writer's queue just before the block
    size_t block;          // the writeBulk block
    bool readLate;         // the peer reads only after every write returned
};

const BulkCase KBulkCases[] = {
    {"SentWhileIdle", 0, 0, 3'000'000, false},
    {"PeerReadsOnlyAfterwards", KSmallRecvBuffer, 0, 2'000'000, true},
    {"WriterBusyWithEarlierBytes", 0, 4'000'000, 1'000'000, true},
    {"BelowTheDirectSize", 0, 0, 4000, false},
};

class BulkWrite : public ::testing::TestWithParam<BulkCase> {};

TEST_P(BulkWrite, ArrivesInOrderWithTheBytesAroundIt) {
    const BulkCase& c = GetParam();
    LoopbackPair pair(c.clientRecvBuffer);
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    link.configureForVnc();
    IBuffer& out = link.output();

    Bytes expected;
    const Bytes busy = patternBytes(c.busyFirst, 3);
    const Bytes head = patternBytes(16, 4);
    const Bytes block = patternBytes(c.block, 5);
    const Bytes tail = patternBytes(7, 6);
    size_t total = busy.size() + head.size() + block.size() + tail.size();
    std::unique_ptr<PeerReader> reader;
    if (!c.readLate) reader = std::make_unique<PeerReader>(pair.client(), total);
    if (!busy.empty()) {
        out.writeRawData(reinterpret_cast<const char*>(busy.data()), int(busy.size()));
        out.flush();
    }
    out.writeRawData(reinterpret_cast<const char*>(head.data()), int(head.size()));
    EXPECT_EQ(out.writeBulk(reinterpret_cast<const char*>(block.data()), int(block.size())),
              int(block.size()));
    out.writeRawData(reinterpret_cast<const char*>(tail.data()), int(tail.size()));
    EXPECT_EQ(out.length(), static_cast<long long>(total));
    out.flush();
    for (const Bytes* part : {&busy, &head, &block, &tail})
        expected.insert(expected.end(), part->begin(), part->end());

    const Bytes got = reader ? reader->bytes() : readExactly(pair.client(), total, 10000);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(link.waitForBytesWritten(5000));
    EXPECT_EQ(link.state(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, BulkWrite, ::testing::ValuesIn(KBulkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The direct send goes out whole when the writer is idle and the peer reads,
// and takes nothing while bytes wait in the queue or once the writer failed.
TEST(LinkWriterDirect, SendsWhenIdleAndTakesNothingWhileBusyOrFailed) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        LinkWriter writer(fds[0]);
        const Bytes head = patternBytes(9, 1);
        const Bytes block = patternBytes(600'000, 2);
        PeerReader reader(fds[1], head.size() + block.size());
        EXPECT_EQ(writer.sendDirect(head.data(), head.size(), block.data(), block.size(), 1000),
                  head.size() + block.size());
        Bytes expected = head;
        expected.insert(expected.end(), block.begin(), block.end());
        EXPECT_TRUE(reader.bytes() == expected);
        EXPECT_EQ(writer.pendingBytes(), 0);

        // Nobody reads now: the queue keeps what the socket does not take.
        const Bytes queued = patternBytes(3'000'000, 3);
        writer.submit(queued.data(), queued.size());
        EXPECT_EQ(writer.sendDirect(nullptr, 0, block.data(), block.size(), 5), 0u);
        writer.abandon();
        EXPECT_EQ(writer.sendDirect(nullptr, 0, block.data(), block.size(), 5), 0u);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace Tavro
