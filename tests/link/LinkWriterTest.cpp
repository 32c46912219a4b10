// The background sender: order across plain and gathered submissions,
// back-pressure waits, failure when the peer goes, and a bounded stop.

#include "engine/link/LinkWriter.h"
#include "tests/link/LoopbackPeer.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tavro::testing::patternBytes;
using Tavro::testing::PeerReader;

// A connected unix stream pair: the writer sends on one end, the test reads
// (or refuses to read) the other.
class WriterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        mSend = fds[0];
        mPeer = fds[1];
    }
    void TearDown() override {
        mWriter.reset();  // before the descriptor closes
        closePeer();
        if (mSend >= 0) ::close(mSend);
    }
    void makeWriter(bool nonBlocking = true) {
        if (nonBlocking) ::fcntl(mSend, F_SETFL, ::fcntl(mSend, F_GETFL) | O_NONBLOCK);
        mWriter = std::make_unique<LinkWriter>(mSend);
    }
    void closePeer() {
        if (mPeer >= 0) ::close(mPeer);
        mPeer = -1;
    }
    // Submits more than the socket pair can hold while nobody reads.
    void fillUnread(size_t bytes = 4 << 20) {
        const auto data = patternBytes(bytes, 1);
        mWriter->submit(data.data(), data.size());
    }

    int mSend = -1;
    int mPeer = -1;
    std::unique_ptr<LinkWriter> mWriter;
};

TEST_F(WriterFixture, SendsPlainAndGatheredSubmissionsInOrder) {
    makeWriter();
    std::vector<uint8_t> expected;
    const auto a = patternBytes(200000, 2);  // several chunks
    const auto b = patternBytes(65536, 3);   // exactly one chunk
    const auto c = patternBytes(3, 4);
    mWriter->submit(a.data(), a.size());
    expected.insert(expected.end(), a.begin(), a.end());
    const LinkWriter::Part parts[] = {
        {b.data(), b.size()}, {nullptr, 9}, {c.data(), 0}, {c.data(), c.size()}};
    mWriter->submit(parts);
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    for (int i = 0; i < 500; ++i) {  // many small ones behind the large ones
        const uint8_t small[] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        mWriter->submit(small, sizeof(small));
        expected.insert(expected.end(), small, small + 2);
    }
    PeerReader reader(mPeer, expected.size());
    EXPECT_EQ(reader.bytes(), expected);
    EXPECT_TRUE(mWriter->waitBelow(1, 5000));
    EXPECT_EQ(mWriter->pendingBytes(), 0);
    EXPECT_FALSE(mWriter->failed());
}

TEST_F(WriterFixture, NullSubmitQueuesNothing) {
    makeWriter();
    mWriter->submit(nullptr, 100);
    EXPECT_EQ(mWriter->pendingBytes(), 0);
    EXPECT_TRUE(mWriter->waitBelow(1, 0));
}

TEST_F(WriterFixture, WaitBelowWithLimitOneAndNoTimeoutAnswersWhetherAnythingIsPending) {
    makeWriter();
    EXPECT_TRUE(mWriter->waitBelow(1, 0));
    fillUnread();
    EXPECT_FALSE(mWriter->waitBelow(1, 0));
    EXPECT_GT(mWriter->pendingBytes(), 0);
}

TEST_F(WriterFixture, WaitBelowWithLimitZeroWaitsOutItsDeadline) {
    makeWriter();
    const auto start = Clock::now();
    EXPECT_FALSE(mWriter->waitBelow(0, 40));
    EXPECT_GE(Clock::now() - start, 40ms);
}

TEST_F(WriterFixture, WaitBelowReturnsOnceThePeerDrainsTheQueue) {
    makeWriter();
    fillUnread(1 << 20);
    EXPECT_FALSE(mWriter->waitBelow(256 * 1024, 20));
    PeerReader reader(mPeer, 1 << 20);
    EXPECT_TRUE(mWriter->waitBelow(256 * 1024, 5000));
    EXPECT_TRUE(mWriter->waitBelow(1, 5000));
    EXPECT_GT(mWriter->stallUs(), 0u);  // the thread waited for socket room
    EXPECT_EQ(reader.bytes(), patternBytes(1 << 20, 1));
}

TEST_F(WriterFixture, WaitersWithDifferentLimitsAreEachReleasedAtTheirOwnLimit) {
    makeWriter();
    fillUnread(2 << 20);
    std::atomic<bool> highDone{false};
    std::atomic<bool> lowDone{false};
    std::thread high([&] { highDone = mWriter->waitBelow(512 * 1024, 5000); });
    std::thread low([&] { lowDone = mWriter->waitBelow(1, 5000); });
    const auto start = Clock::now();
    PeerReader reader(mPeer, 2 << 20);
    high.join();
    low.join();
    EXPECT_LT(Clock::now() - start, 2s);  // woken by progress, not by their time-outs
    EXPECT_TRUE(highDone);
    EXPECT_TRUE(lowDone);
    EXPECT_EQ(reader.bytes().size(), size_t{2} << 20);
}

TEST_F(WriterFixture, SendFailureEmptiesTheQueueAndReleasesWaiters) {
    makeWriter();
    fillUnread();
    ASSERT_FALSE(mWriter->waitBelow(1, 0));
    closePeer();
    const auto start = Clock::now();
    EXPECT_TRUE(mWriter->waitBelow(1, 5000));
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(mWriter->failed());
    EXPECT_EQ(mWriter->pendingBytes(), 0);
    EXPECT_TRUE(mWriter->waitBelow(1000000, 0));  // any positive limit, at once
    const uint8_t late[] = {1, 2, 3};
    mWriter->submit(late, sizeof(late));  // nothing would send it: dropped
    EXPECT_EQ(mWriter->pendingBytes(), 0);
}

// Destroying a writer whose thread waits for socket room returns within about
// one poll time-out, also when the descriptor itself is in blocking mode.
class WriterStop : public WriterFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(WriterStop, DestructorReturnsWithinAboutOnePoll) {
    makeWriter(GetParam());
    fillUnread();
    ASSERT_FALSE(mWriter->waitBelow(1, 20));
    const auto start = Clock::now();
    mWriter.reset();
    EXPECT_LT(Clock::now() - start, 300ms);
}

INSTANTIATE_TEST_SUITE_P(DescriptorModes, WriterStop, ::testing::Values(true, false), [](const auto& info) {
    return std::string(info.param ? "NonBlocking" : "Blocking");
});

}  // namespace
}  // namespace Tavro
