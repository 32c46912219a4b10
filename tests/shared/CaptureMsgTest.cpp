// Capture socket framing over a real unix stream socket pair: messages split
// at every byte, several in one write, a stalled reader that leaves the
// sender with an unsent tail, end of file, and two threads sending at once.
#include "shared/CaptureMsg.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {

std::ostream& operator<<(std::ostream& os, const CaptureMsg& m) {
    return os << "{" << m.kind << "," << m.value << "}";
}

namespace {

struct SocketPair {
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        sender = fds[0];
        receiver = fds[1];
        fcntl(sender, F_SETFL, fcntl(sender, F_GETFL) | O_NONBLOCK);
        fcntl(receiver, F_SETFL, fcntl(receiver, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair() {
        if (sender >= 0) close(sender);
        if (receiver >= 0) close(receiver);
    }
    int sender = -1;
    int receiver = -1;
};

std::vector<uint8_t> bytesOf(const std::vector<CaptureMsg>& msgs) {
    std::vector<uint8_t> out(msgs.size() * sizeof(CaptureMsg));
    std::memcpy(out.data(), msgs.data(), out.size());
    return out;
}

// Reads every complete message now available.
std::vector<CaptureMsg> drain(CaptureMsgReader& reader, int fd) {
    std::vector<CaptureMsg> out;
    CaptureMsg m;
    while (reader.next(fd, &m) == CaptureMsgReader::Result::Message)
        out.push_back(m);
    return out;
}

const std::vector<CaptureMsg> KSample = {{1, 7}, {9, 3}, {4, 0}, {5, 0xFFFFFFFFu}, {7, 123456}};

struct ChunkCase {
    const char* name;
    std::vector<size_t> chunks;  // bytes per write, repeated until everything is written
};

std::ostream& operator<<(std::ostream& os, const ChunkCase& c) {
    return os << c.name;
}

const ChunkCase KChunkings[] = {
    {"ByteByByte", {1}},       {"ThreeThenFive", {3, 5}},        {"SevenBytesAtATime", {7}},
    {"NineBytesAtATime", {9}}, {"AllCoalescedInOneWrite", {40}}, {"OneAndAHalfMessages", {12}},
};

class ReaderChunks : public ::testing::TestWithParam<ChunkCase> {};

// The reader is asked after every write; it hands out each message exactly
// once, whole, in order, however the bytes arrived.
TEST_P(ReaderChunks, ReassemblesEveryMessage) {
    SocketPair s;
    CaptureMsgReader reader;
    const std::vector<uint8_t> bytes = bytesOf(KSample);
    std::vector<CaptureMsg> got;
    size_t at = 0, k = 0;
    while (at < bytes.size()) {
        const size_t n = std::min(GetParam().chunks[k++ % GetParam().chunks.size()], bytes.size() - at);
        ASSERT_EQ(write(s.sender, bytes.data() + at, n), ssize_t(n));
        at += n;
        for (const CaptureMsg& m : drain(reader, s.receiver))
            got.push_back(m);
        EXPECT_EQ(got.size(), at / sizeof(CaptureMsg)) << "after " << at << " bytes";
        EXPECT_EQ(reader.buffered(), at % sizeof(CaptureMsg));
    }
    EXPECT_EQ(got, KSample);
    CaptureMsg m;
    EXPECT_EQ(reader.next(s.receiver, &m), CaptureMsgReader::Result::WouldBlock);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderChunks, ::testing::ValuesIn(KChunkings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureMsgReader, HandsOutMessagesBeforeReportingEndOfFile) {
    SocketPair s;
    const std::vector<uint8_t> bytes = bytesOf({{4, 0}, {6, 0}});
    ASSERT_EQ(write(s.sender, bytes.data(), bytes.size() - 3), ssize_t(bytes.size() - 3));
    close(s.sender);
    s.sender = -1;
    CaptureMsgReader reader;
    CaptureMsg m;
    ASSERT_EQ(reader.next(s.receiver, &m), CaptureMsgReader::Result::Message);
    EXPECT_EQ(m, (CaptureMsg{4, 0}));
    EXPECT_EQ(reader.next(s.receiver, &m), CaptureMsgReader::Result::Closed);
}

TEST(CaptureMsgReader, MoreThanOneReceiveWorthArrivesInOrder) {
    SocketPair s;
    std::vector<CaptureMsg> sent;
    for (uint32_t i = 0; i < 1000; ++i)
        sent.push_back(CaptureMsg{1, i});
    const std::vector<uint8_t> bytes = bytesOf(sent);
    ASSERT_EQ(write(s.sender, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    CaptureMsgReader reader;
    EXPECT_EQ(drain(reader, s.receiver), sent);
}

// The sender's socket buffer is made small and nobody reads: the socket
// takes part of the stream (possibly ending inside a message), the sender
// keeps the rest, and once its queue is full it refuses whole messages. When
// the reader drains, flushing delivers exactly the messages it accepted, in
// order, none cut.
TEST(CaptureMsgSender, StalledReaderGetsEveryAcceptedMessageWholeOnceItReads) {
    SocketPair s;
    const int small = 1024;
    setsockopt(s.sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(s.receiver, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    CaptureMsgSender sender;
    std::vector<CaptureMsg> accepted;
    uint32_t refused = 0;
    for (uint32_t i = 0; i < 5000; ++i) {
        const CaptureMsg m{1, i};
        if (sender.send(s.sender, m))
            accepted.push_back(m);
        else
            ++refused;
    }
    EXPECT_GT(sender.pending(), 0u);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(sender.dropped(), refused);
    EXPECT_LE(sender.pending(), CaptureMsgSender::KMaxQueued * sizeof(CaptureMsg));

    CaptureMsgReader reader;
    std::vector<CaptureMsg> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((sender.pending() > 0 || got.size() < accepted.size()) &&
           std::chrono::steady_clock::now() < deadline) {
        for (const CaptureMsg& m : drain(reader, s.receiver))
            got.push_back(m);
        ASSERT_TRUE(sender.flush(s.sender));
        pollfd p{s.receiver, POLLIN, 0};
        poll(&p, 1, 10);
    }
    EXPECT_EQ(sender.pending(), 0u);
    EXPECT_EQ(got, accepted);
}

TEST(CaptureMsgSender, UnsentTailGoesOutBeforeALaterMessage) {
    SocketPair s;
    const int small = 1024;
    setsockopt(s.sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    CaptureMsgSender sender;
    uint32_t i = 0;
    while (sender.pending() == 0 && i < 100000)
        sender.send(s.sender, CaptureMsg{1, i++});
    ASSERT_GT(sender.pending(), 0u);
    CaptureMsgReader reader;
    std::vector<CaptureMsg> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool sentLast = false;
    while ((!sentLast || sender.pending() > 0 || got.empty() || got.back().kind != 5) &&
           std::chrono::steady_clock::now() < deadline) {
        for (const CaptureMsg& m : drain(reader, s.receiver))
            got.push_back(m);
        if (!sentLast) sentLast = sender.send(s.sender, CaptureMsg{5, 2});
        sender.flush(s.sender);
    }
    ASSERT_EQ(got.size(), size_t(i) + 1);
    for (uint32_t k = 0; k < i; ++k)
        ASSERT_EQ(got[k], (CaptureMsg{1, k}));
    EXPECT_EQ(got.back(), (CaptureMsg{5, 2}));
}

TEST(CaptureMsgSender, FailsOnAClosedPeerWithoutSignal) {
    SocketPair s;
    close(s.receiver);
    s.receiver = -1;
    CaptureMsgSender sender;
    EXPECT_FALSE(sender.send(s.sender, CaptureMsg{1, 1}));
    EXPECT_EQ(sender.pending(), 0u);
}

// Two threads (the main queue and the capture queue) send at once; each
// message arrives whole and each thread's messages in its own order.
TEST(CaptureMsgSender, TwoThreadsNeverInterleaveBytes) {
    SocketPair s;
    CaptureMsgSender sender;
    constexpr uint32_t KEach = 20000;
    std::vector<CaptureMsg> got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        CaptureMsgReader r;
        while (got.size() < 2 * KEach) {
            for (const CaptureMsg& m : drain(r, s.receiver))
                got.push_back(m);
            if (done.load()) sender.flush(s.sender);
            pollfd p{s.receiver, POLLIN, 0};
            poll(&p, 1, 5);
        }
    });
    auto send = [&](uint32_t kind) {
        for (uint32_t i = 0; i < KEach; ++i)
            while (!sender.send(s.sender, CaptureMsg{kind, i}))
                std::this_thread::yield();
    };
    std::thread a(send, 1u), b(send, 7u);
    a.join();
    b.join();
    done.store(true);
    reader.join();
    uint32_t next[8] = {};
    for (const CaptureMsg& m : got) {
        ASSERT_TRUE(m.kind == 1 || m.kind == 7) << m;
        ASSERT_EQ(m.value, next[m.kind]++);
    }
    EXPECT_EQ(next[1], KEach);
    EXPECT_EQ(next[7], KEach);
}

}  // namespace
}  // namespace Tavro
