// The TCP link over a real loopback connection: staging, ordered delivery
// through the writer thread, back-pressure, congestion figures, the peer
// going away, socket options and the answers after abort().

#include "engine/link/LinkWriter.h"
#include "engine/link/TcpLink.h"
#include "engine/link/TcpLinkBuffer.h"
#include "tests/link/LoopbackPeer.h"

#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using testing::LoopbackPair;
using testing::patternBytes;
using testing::PeerReader;
using testing::readExactly;

constexpr int KSmallRecvBuffer = 16384;  // client receive buffer that pushes back quickly

bool nothingMoreWithin(int fd, int ms) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, ms) == 0;
}

long long writeBytes(ILink& link, const Bytes& bytes) {
    return link.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long long>(bytes.size()));
}

// --- staging area ---

struct StageCase {
    const char* name;
    size_t rawBytes;        // written with writeRawData first
    bool thenUint32;        // then one operator<<(unsigned int)
    size_t handedOn;        // bytes the peer receives before any flush
    long long stagedAfter;  // bufferedBytes() afterwards
};

const StageCase KStageCases[] = {
    {"RawOneOverTheArea", 102401, false, 102400, 1},
    {"RawExactlyTheArea", 102400, false, 0, 102400},
    {"Uint32AcrossTheEdge", 102399, true, 102400, 3},
};

class TcpLinkStaging : public ::testing::TestWithParam<StageCase> {};

TEST_P(TcpLinkStaging, HandsOnOnlyFullAreas) {
    const StageCase& c = GetParam();
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    pair.link().configureForVnc();
    const Bytes raw = patternBytes(c.rawBytes, 7);
    IBuffer& out = pair.link().output();
    EXPECT_EQ(out.writeRawData(reinterpret_cast<const char*>(raw.data()), static_cast<int>(raw.size())),
              static_cast<int>(raw.size()));
    Bytes all = raw;
    if (c.thenUint32) {
        out << 0xA1B2C3D4u;
        all.insert(all.end(), {0xA1, 0xB2, 0xC3, 0xD4});
    }
    EXPECT_EQ(out.bufferedBytes(), c.stagedAfter);
    EXPECT_EQ(out.length(), static_cast<long long>(all.size()));

    const Bytes first = readExactly(pair.client(), c.handedOn, 5000);
    EXPECT_EQ(first, Bytes(all.begin(), all.begin() + static_cast<long>(c.handedOn)));
    EXPECT_TRUE(nothingMoreWithin(pair.client(), 50));

    out.flush();
    EXPECT_EQ(out.bufferedBytes(), 0);
    const Bytes rest = readExactly(pair.client(), all.size() - c.handedOn, 5000);
    EXPECT_EQ(rest, Bytes(all.begin() + static_cast<long>(c.handedOn), all.end()));
}

INSTANTIATE_TEST_SUITE_P(Edges, TcpLinkStaging, ::testing::ValuesIn(KStageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- delivery and input ---

TEST(TcpLink, DeliversLargeSmallAndTypedWritesInOrderThroughTheWriter) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    link.configureForVnc();
    ASSERT_NE(link.writer(), nullptr);

    Bytes expected;
    auto add = [&](const Bytes& b) { expected.insert(expected.end(), b.begin(), b.end()); };
    const size_t sizes[] = {1, 3, 65535, 65536, 65537, 102399, 102400, 102401, 300000, 7};
    uint32_t seed = 10;
    for (size_t size : sizes) {
        const Bytes b = patternBytes(size, seed++);
        EXPECT_EQ(writeBytes(link, b), static_cast<long long>(size));
        add(b);
    }
    for (int i = 0; i < 2000; ++i) {  // small writes, each handed on at once
        const Bytes b = patternBytes(13, seed++);
        writeBytes(link, b);
        add(b);
    }
    link.output() << static_cast<unsigned short>(0x1234) << -2 << 0x0102030405060708ULL;
    add({0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8});
    link.setLittleEndian(true);
    link.output() << static_cast<unsigned short>(0x1234) << static_cast<short>(-2) << 0xA1B2C3D4u;
    add({0x34, 0x12, 0xFE, 0xFF, 0xD4, 0xC3, 0xB2, 0xA1});
    const Bytes tail = patternBytes(250000, seed++);
    link.output().writeRawData(reinterpret_cast<const char*>(tail.data()), static_cast<int>(tail.size()));
    add(tail);
    link.flush();
    EXPECT_EQ(link.output().length(), static_cast<long long>(expected.size()));

    PeerReader reader(pair.client(), expected.size());
    EXPECT_EQ(reader.bytes(), expected);
    EXPECT_TRUE(link.waitForBytesWritten(5000));
    EXPECT_EQ(link.congestion().queuedBytes, 0);
    EXPECT_EQ(link.state(), 1);
    EXPECT_EQ(link.peerAddress(), QStringLiteral("127.0.0.1"));
}

TEST(TcpLink, StreamReadsTypedInputInTheLinkByteOrder) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    const uint8_t in[] = {0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0x99};
    ASSERT_EQ(::send(pair.client(), in, sizeof(in), 0), static_cast<ssize_t>(sizeof(in)));
    const auto deadline = Clock::now() + 5s;
    while (link.bytesAvailable() < static_cast<long long>(sizeof(in)) && Clock::now() < deadline)
        link.waitForReadyRead(100);
    ASSERT_EQ(link.bytesAvailable(), static_cast<long long>(sizeof(in)));

    unsigned short u16 = 0;
    unsigned int u32 = 0;
    link.stream() >> u16 >> u32;
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    link.setLittleEndian(true);
    int s32 = 0;
    link.stream() >> u16 >> s32;
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(s32, -2);
    // One byte left: a 4-byte value cannot be completed and reads as 0.
    link.stream() >> u32;
    EXPECT_EQ(u32, 0u);
}

// --- back-pressure and congestion ---

TEST(TcpLink, WaitForRoomHoldsUntilThePeerReads) {
    LoopbackPair pair(KSmallRecvBuffer);
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    link.configureForVnc();
    const Bytes data = patternBytes(2 << 20, 21);
    writeBytes(link, data);

    EXPECT_FALSE(link.waitForRoom(64 * 1024, 0));
    const auto start = Clock::now();
    EXPECT_FALSE(link.waitForRoom(64 * 1024, 50));
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_FALSE(link.waitForBytesWritten(0));

    PeerReader reader(pair.client(), data.size());
    EXPECT_TRUE(link.waitForRoom(64 * 1024, 5000));
    EXPECT_TRUE(link.waitForBytesWritten(5000));
    EXPECT_EQ(reader.bytes(), data);
}

TEST(TcpLink, CongestionFiguresMoveWhenTheReceiverStopsReading) {
    LoopbackPair pair(KSmallRecvBuffer);
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    link.configureForVnc();

    const ILink::Congestion idle = link.congestion();
    EXPECT_EQ(idle.queuedBytes, 0);
    EXPECT_EQ(idle.queueDelayUs, -1);
    EXPECT_GT(idle.sendBufferBytes, 0);
    EXPECT_GT(idle.congestionWindow, 0);

    const Bytes data = patternBytes(4 << 20, 22);
    writeBytes(link, data);
    EXPECT_FALSE(link.waitForRoom(1, 150));  // longer than one poll round of the writer
    const ILink::Congestion stalled = link.congestion();
    EXPECT_GT(stalled.queuedBytes, 1 << 20);
    EXPECT_GT(stalled.outstandingBytes, stalled.queuedBytes);  // the kernel holds some too
    EXPECT_GT(stalled.writerStallUs, 0);
    EXPECT_GT(stalled.rttUs, 0);

    PeerReader reader(pair.client(), data.size());
    EXPECT_TRUE(link.waitForBytesWritten(5000));
    EXPECT_EQ(reader.bytes(), data);
    const ILink::Congestion drained = link.congestion();
    EXPECT_EQ(drained.queuedBytes, 0);
    EXPECT_GE(drained.writerStallUs, stalled.writerStallUs);
}

// A session writes whole updates (several MiB of raw pixels) in one go; the
// output waits for the writer so that its queue stays near the backlog limit
// instead of holding the whole update.
TEST(TcpLink, WriterBacklogStaysNearItsLimitWhileThePeerReads) {
    // The writer and the reading peer run at the engine's priority, as the
    // engine's writer does (the peer stands for the tablet, another machine):
    // on a busy machine a writer at normal priority may sit out the waits'
    // whole allowance, after which hand-ons stop waiting by design.
    const int was = ::getpriority(PRIO_PROCESS, 0);
    const bool raised = was > -10 && ::setpriority(PRIO_PROCESS, 0, -10) == 0;
    struct Restore {
        bool raised;
        int was;
        ~Restore() {
            if (raised) ::setpriority(PRIO_PROCESS, 0, was);
        }
    } restore{raised, was};
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    link.configureForVnc();
    const Bytes data = patternBytes(16 << 20, 23);
    PeerReader reader(pair.client(), data.size());

    constexpr size_t KPiece = 6336;  // one row of a 1584-pixel frame
    long long worst = 0;
    for (size_t at = 0; at < data.size(); at += KPiece) {
        const int count = static_cast<int>(std::min(KPiece, data.size() - at));
        link.output().writeRawData(reinterpret_cast<const char*>(data.data() + at), count);
        worst = std::max(worst, link.writer()->pendingBytes());
    }
    link.flush();
    // A wait that runs out lets one more staging area in, and that many
    // waits in a row stop the waiting; copying outruns sending, so without
    // the waits most of the 16 MiB would pile up (up to the hard bound).
    constexpr long long KAllowance =
        TcpLinkBuffer::KBacklogBytes +
        TcpLinkBuffer::KBacklogMaxTimeouts * static_cast<long long>(TcpLinkBuffer::KStageBytes);
    static_assert(KAllowance < TcpLinkBuffer::KQueueLimitBytes / 2);
    EXPECT_LE(worst, KAllowance);
    EXPECT_EQ(reader.bytes(), data);
}

TEST(TcpLink, PeerThatReadsNothingHoldsTheWriterOnlyForABoundedStretch) {
    LoopbackPair pair(KSmallRecvBuffer);
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    link.configureForVnc();
    const Bytes data = patternBytes(4 << 20, 24);
    const Bytes more = patternBytes(1 << 20, 25);

    // Each stretch of stalled waits ends after KBacklogMaxTimeouts waits of
    // KBacklogWaitMs (100 ms); then the bytes are queued without waiting.
    const auto start = Clock::now();
    writeBytes(link, data);
    writeBytes(link, more);
    link.flush();
    EXPECT_LT(Clock::now() - start, 2s);

    Bytes expected = data;
    expected.insert(expected.end(), more.begin(), more.end());
    PeerReader reader(pair.client(), expected.size());
    EXPECT_EQ(reader.bytes(), expected);
}

// A peer that sends faster than its reader works meets TCP flow control:
// the link takes in no more than its read-ahead, unless a longer message was
// announced; nothing is lost or reordered.
TEST(TcpLink, ReadAheadIsBoundedAndTheSenderIsHeldBack) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    const int client = pair.client();
    ASSERT_EQ(::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK), 0);

    // Send until the path stays full for a while (bounded at 256 MiB).
    const Bytes data = patternBytes(1 << 20, 31);
    size_t sent = 0;
    auto fullSince = Clock::now();
    bool full = false;
    while (sent < (size_t(256) << 20)) {
        const ssize_t n =
            ::send(client, data.data() + sent % data.size(), data.size() - sent % data.size(), MSG_NOSIGNAL);
        (void)link.bytesAvailable();  // the reader pulls what it may
        if (n > 0) {
            sent += size_t(n);
            full = false;
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
        if (!full) {
            full = true;
            fullSince = Clock::now();
        }
        if (Clock::now() - fullSince > 300ms) break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_LT(sent, size_t(256) << 20) << "the sender was never held back";
    EXPECT_LE(link.bytesAvailable(), TcpLink::KReadAheadBytes);
    EXPECT_GT(link.bytesAvailable(), 0);

    // A long message may wait whole.
    link.reserveReadAhead(TcpLink::KReadAheadBytes * 4);
    const auto deadline = Clock::now() + 5s;
    while (link.bytesAvailable() <= TcpLink::KReadAheadBytes && Clock::now() < deadline)
        link.waitForReadyRead(10);
    EXPECT_GT(link.bytesAvailable(), TcpLink::KReadAheadBytes);
    EXPECT_LE(link.bytesAvailable(), TcpLink::KReadAheadBytes * 4);
    link.reserveReadAhead(0);

    // Everything sent arrives, in order.
    std::vector<char> piece(64 * 1024);
    size_t got = 0;
    bool inOrder = true;
    while (got < sent && Clock::now() < deadline + 10s) {
        const long long n = link.read(piece.data(), static_cast<long long>(piece.size()));
        if (n <= 0) {
            link.waitForReadyRead(10);
            continue;
        }
        for (long long i = 0; i < n && inOrder; ++i)
            inOrder = uint8_t(piece[size_t(i)]) == data[(got + size_t(i)) % data.size()];
        got += size_t(n);
    }
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(inOrder);
}

// A peer that takes nothing while the queue is at its bound is given up:
// the write returns after the stall time, the link ends and says why.
TEST(TcpLink, PeerThatStopsReadingIsGivenUpAtTheQueueBound) {
    LoopbackPair pair(KSmallRecvBuffer);
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    link.configureForVnc();
    auto& output = static_cast<TcpLinkBuffer&>(link.output());
    output.setQueueBounds(1 << 20, 200);

    const auto start = Clock::now();
    writeBytes(link, patternBytes(24 << 20, 41));
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(link.state(), 0);
    EXPECT_FALSE(link.isConnected());
    EXPECT_TRUE(link.writer()->failed());
    EXPECT_EQ(link.writer()->pendingBytes(), 0) << "the queue is given back";
    EXPECT_EQ(link.endReason().rfind("client stopped reading: ", 0), 0u) << link.endReason();
    EXPECT_NE(link.endReason().find(" bytes queued for 200 ms"), std::string::npos) << link.endReason();

    // Later output goes nowhere and does not wait (the bytes are made first:
    // on a busy machine making them alone can take 100 ms).
    const Bytes more = patternBytes(4 << 20, 42);
    const auto later = Clock::now();
    writeBytes(link, more);
    EXPECT_LT(Clock::now() - later, 100ms);
}

// --- the peer going away ---

TEST(TcpLink, PeerResetMidWriteEndsTheLinkAndReleasesWaiters) {
    LoopbackPair pair(KSmallRecvBuffer);
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    std::vector<int> errors;
    int disconnects = 0;
    link.setErrorCb([&](int code) { errors.push_back(code); });
    link.setDisconnectedCb([&] { ++disconnects; });
    link.configureForVnc();
    writeBytes(link, patternBytes(8 << 20, 23));
    EXPECT_EQ(readExactly(pair.client(), 1000, 5000).size(), 1000u);  // mid-write
    pair.closeClient(/*reset=*/true);

    const auto start = Clock::now();
    EXPECT_TRUE(link.waitForBytesWritten(5000));  // the failed writer has emptied its queue
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(link.writer()->failed());
    EXPECT_EQ(link.state(), 0);
    EXPECT_FALSE(link.isConnected());
    EXPECT_TRUE(link.output().isConnected());  // the socket object has not noticed yet
    EXPECT_TRUE(link.waitForRoom(1, 0));

    // Reading makes the socket object notice; the error reaches the callback.
    link.waitForReadyRead(1000);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), 1);
    EXPECT_FALSE(link.output().isConnected());
}

// Qt closes the socket's descriptor by itself when it sees the peer go; the
// writer must never be left sending on that number (which the process may
// reuse for another connection at once). It sends on its own duplicate, which
// lives exactly as long as the writer.
TEST(TcpLink, WriterSendsOnItsOwnDescriptorThatOutlivesTheSocketsOwn) {
    LoopbackPair pair(KSmallRecvBuffer);
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    link.configureForVnc();
    ASSERT_NE(link.writer(), nullptr);
    const int writerFd = link.writer()->descriptor();
    writeBytes(link, patternBytes(1 << 20, 5));
    EXPECT_EQ(readExactly(pair.client(), 1000, 5000).size(), 1000u);  // mid-write
    pair.closeClient(/*reset=*/true);

    link.waitForReadyRead(1000);  // the socket object notices and closes its descriptor
    EXPECT_FALSE(link.output().isConnected());
    EXPECT_NE(::fcntl(writerFd, F_GETFD), -1) << "writer descriptor closed under the writer";

    link.abort();  // stops the writer, which closes its duplicate
    EXPECT_EQ(link.writer(), nullptr);
    EXPECT_EQ(::fcntl(writerFd, F_GETFD), -1);
}

TEST(TcpLink, OrderlyPeerCloseReachesTheCallbacks) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    std::vector<int> errors;
    int disconnects = 0;
    link.setErrorCb([&](int code) { errors.push_back(code); });
    link.setDisconnectedCb([&] { ++disconnects; });
    pair.closeClient();
    EXPECT_FALSE(link.waitForReadyRead(2000));
    EXPECT_EQ(errors, std::vector<int>{1});
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(link.state(), 0);
}

// A peer that closes or resets its end while the link reads nothing is
// seen at once, however much it sent before that; one that is still open
// is not, whatever it sent.
TEST(TcpLink, PeerClosedIsSeenBehindUnreadBytesWithoutReading) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        TcpLink& link = pair.link();
        const int fd = link.readableDescriptor();
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(link.peerClosed());
        const std::vector<char> sent(64 * 1024, 'x');
        ASSERT_EQ(::send(pair.client(), sent.data(), sent.size(), MSG_NOSIGNAL), ssize_t(sent.size()));
        pollfd in{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&in, 1, 5000), 1);
        EXPECT_FALSE(link.peerClosed()) << "bytes arrived, the peer is still there";
        pair.closeClient(reset);
        // The hang-up itself is waited for, as the kernel delivers it.
        pollfd hangUp{fd, POLLRDHUP, 0};
        ASSERT_EQ(::poll(&hangUp, 1, 5000), 1);
        EXPECT_TRUE(link.peerClosed());
        if (!reset) {
            int unread = 0;
            ASSERT_EQ(::ioctl(fd, FIONREAD, &unread), 0);
            EXPECT_EQ(unread, int(sent.size())) << "the bytes were read to see it";
        }
    }
}

// Only the errors that mean the connection is unusable reach the callback.
struct ErrorCase {
    QAbstractSocket::SocketError error;
    bool passedOn;
};

class TcpLinkErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TcpLinkErrors, PassesOnOnlyConnectionEndingCodes) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    std::vector<int> seen;
    pair.link().setErrorCb([&](int code) { seen.push_back(code); });
    ASSERT_TRUE(QMetaObject::invokeMethod(&pair.link(), "onError", Qt::DirectConnection,
                                          Q_ARG(QAbstractSocket::SocketError, GetParam().error)));
    if (GetParam().passedOn)
        EXPECT_EQ(seen, std::vector<int>{static_cast<int>(GetParam().error)});
    else
        EXPECT_TRUE(seen.empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, TcpLinkErrors,
                         ::testing::Values(ErrorCase{QAbstractSocket::ConnectionRefusedError, true},
                                           ErrorCase{QAbstractSocket::RemoteHostClosedError, true},
                                           ErrorCase{QAbstractSocket::HostNotFoundError, false},
                                           ErrorCase{QAbstractSocket::SocketAccessError, true},
                                           ErrorCase{QAbstractSocket::SocketResourceError, true},
                                           ErrorCase{QAbstractSocket::SocketTimeoutError, false},
                                           ErrorCase{QAbstractSocket::DatagramTooLargeError, false},
                                           ErrorCase{QAbstractSocket::NetworkError, true}),
                         [](const auto& info) {
                             return "Code" + std::to_string(static_cast<int>(info.param.error));
                         });

// --- configuration ---

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof(value);
    if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
    return value;
}

TEST(TcpLink, ConfigureSetsTheSocketOptionsAndMakesOneWriter) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    link.configureForVnc();
    const LinkWriter* writer = link.writer();
    ASSERT_NE(writer, nullptr);
    link.configureForVnc();
    EXPECT_EQ(link.writer(), writer);

    const int fd = writer->descriptor();
    EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_TOS), TcpLink::KTypeOfService);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), 16384);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_TRUE(link.isTcpLink());
    EXPECT_FALSE(link.supportsEncryption());
    EXPECT_FALSE(link.upgradeToEncrypted());
    EXPECT_FALSE(link.waitForEncrypted(0));
}

TEST(TcpLink, BytesHeldBySocketBeforeTheWriterStillArriveFirst) {
    LoopbackPair pair(KSmallRecvBuffer);
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    const Bytes before = patternBytes(8 << 20, 31);  // more than the kernel takes at once
    const Bytes after = patternBytes(300000, 32);
    writeBytes(link, before);
    ASSERT_GT(link.congestion().queuedBytes, 0);  // still in the socket object's buffer

    PeerReader reader(pair.client(), before.size() + after.size());
    link.configureForVnc();
    writeBytes(link, after);
    Bytes expected = before;
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(reader.bytes(), expected);
    EXPECT_NE(link.writer(), nullptr);
}

TEST(TcpLink, CloseLetsQueuedOutputLeaveThenStopsTheWriter) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    link.configureForVnc();
    const Bytes data = patternBytes(1 << 20, 33);
    writeBytes(link, data);
    link.output() << 0x01020304u;                           // staged only
    PeerReader reader(pair.client(), data.size() + 4 + 1);  // one more: reads to the end
    link.close();
    EXPECT_EQ(link.writer(), nullptr);
    Bytes expected = data;
    expected.insert(expected.end(), {1, 2, 3, 4});
    EXPECT_EQ(reader.bytes(), expected);
    EXPECT_EQ(link.state(), 0);
}

// --- after abort ---

TEST(TcpLink, AbortAnswersAsUnconnectedForGood) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    link.configureForVnc();
    writeBytes(link, patternBytes(5000, 41));
    link.output() << 7u;
    link.abort();

    EXPECT_EQ(link.writer(), nullptr);
    EXPECT_EQ(link.state(), 0);
    EXPECT_FALSE(link.isConnected());
    const char b = 1;
    EXPECT_EQ(link.write(&b, 1), 0);
    char dst[4];
    EXPECT_EQ(link.read(dst, 4), 0);
    EXPECT_EQ(link.peek(dst, 4), 0);
    EXPECT_TRUE(link.readAll().isEmpty());
    EXPECT_TRUE(link.peerAddress().isEmpty());
    EXPECT_EQ(link.bytesAvailable(), 0);
    EXPECT_FALSE(link.waitForReadyRead(0));
    EXPECT_FALSE(link.waitForBytesWritten(0));
    EXPECT_EQ(link.output().bufferedBytes(), 0);
    EXPECT_EQ(link.output().length(), 0);
    EXPECT_FALSE(link.output().isConnected());

    const ILink::Congestion c = link.congestion();
    const ILink::Congestion fresh;
    EXPECT_EQ(0, std::memcmp(&c.queuedBytes, &fresh.queuedBytes, sizeof(int64_t)));
    EXPECT_EQ(c.queuedBytes, fresh.queuedBytes);
    EXPECT_EQ(c.sendBufferBytes, fresh.sendBufferBytes);
    EXPECT_EQ(c.rttUs, fresh.rttUs);
    EXPECT_EQ(c.queueDelayUs, fresh.queueDelayUs);
    EXPECT_EQ(c.deliveryRate, fresh.deliveryRate);
    EXPECT_EQ(c.writerStallUs, fresh.writerStallUs);
    EXPECT_EQ(c.congestionWindow, fresh.congestionWindow);
    EXPECT_EQ(c.outstandingBytes, fresh.outstandingBytes);

    // Output written now reaches no peer and never grows the staging area.
    const Bytes late = patternBytes(300000, 42);
    EXPECT_EQ(
        link.output().writeRawData(reinterpret_cast<const char*>(late.data()), static_cast<int>(late.size())),
        static_cast<int>(late.size()));
    EXPECT_LE(link.output().bufferedBytes(), 102400);
    link.output() << 1ULL;
    link.flush();
    EXPECT_EQ(link.output().bufferedBytes(), 0);
    unsigned int v = 99;
    link.stream() >> v;
    EXPECT_EQ(v, 0u);
    link.configureForVnc();  // nothing to configure
    EXPECT_EQ(link.writer(), nullptr);
    EXPECT_EQ(link.state(), 0);
}

TEST(TcpLink, WithoutWriterOutputGoesThroughTheSocketObject) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    TcpLink& link = pair.link();
    const Bytes data = patternBytes(200000, 51);
    writeBytes(link, data);
    link.output() << static_cast<unsigned char>(0x5A);
    link.flush();
    PeerReader reader(pair.client(), data.size() + 1);
    while (link.congestion().queuedBytes > 0 && link.waitForBytesWritten(1000)) {
    }
    Bytes expected = data;
    expected.push_back(0x5A);
    EXPECT_EQ(reader.bytes(), expected);
    EXPECT_EQ(link.output().length(), static_cast<long long>(expected.size()));
}

}  // namespace
}  // namespace Tavro
