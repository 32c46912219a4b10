// The link of one USB session, driven from the tablet's side of an in-memory
// pipe through the real session manager.

#include "engine/link/IBuffer.h"
#include "engine/link/IStream.h"
#include "engine/link/UsbDiag.h"
#include "engine/link/UsbLink.h"
#include "engine/link/UsbSessionManager.h"
#include "tests/support/FakeUsbPipe.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

constexpr uint8_t KHello = 0x01, KData = 0x02, KGoodbye = 0x04;
constexpr uint64_t KSid = 0x0102030405060708ull;
constexpr size_t KStage = UsbLinkBuffer::KStageBytes;

class UsbLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        UsbLog::GLevel = 0;
        pipe = std::make_shared<FakeUsbPipe>();
        manager = std::make_shared<UsbSessionManager>(pipe);
        manager->setLinkFactory(
            [this](std::shared_ptr<UsbSessionManager> m, std::shared_ptr<UsbSessionSlot> s) {
                links.push_back(std::make_unique<UsbLink>(std::move(m), std::move(s)));
                return links.back().get();
            });
        ASSERT_TRUE(manager->start());
        pipe->takeWritten();
    }
    void TearDown() override {
        links.clear();
        manager->stop();
        UsbLog::GLevel = 1;
    }

    // Opens a session; with an id the session id prefix is in force.
    UsbLink* open(std::optional<uint64_t> id = std::nullopt) {
        mId = id;
        pipe->inject(tabletFrame(KHello, tabletHelloBody(id ? 3 : 1, id)));
        pipe->takeWritten();  // the HelloAck
        EXPECT_EQ(2, manager->sessionState());
        return links.empty() ? nullptr : links.back().get();
    }
    void send(const Bytes& body) { pipe->inject(tabletFrame(KData, body, mId)); }
    // Payloads of the Data frames the host wrote since the last call, prefix removed.
    std::vector<Bytes> dataFrames() {
        std::vector<Bytes> out;
        for (const TabletFrame& f : parseHostFrames(pipe->takeWritten())) {
            if (f.type != KData) continue;
            const size_t skip = mId ? 8 : 0;
            out.emplace_back(f.payload.begin() + long(skip), f.payload.end());
        }
        return out;
    }

    std::shared_ptr<FakeUsbPipe> pipe;
    std::shared_ptr<UsbSessionManager> manager;
    std::vector<std::unique_ptr<UsbLink>> links;
    std::optional<uint64_t> mId;
};

struct OrderCase {
    const char* name;
    bool littleEndian;
    Bytes expected;  // u8 0xAB, u16 0x1234, s32 -2, u64 0x0102030405060708
};

const OrderCase KOrderCases[] = {
    {"BigEndian", false, {0xAB, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8}},
    {"LittleEndian", true, {0xAB, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1}},
};

class UsbLinkOrder : public UsbLinkTest, public ::testing::WithParamInterface<OrderCase> {};

// Typed writes stage in the link's byte order, typed reads decode the same
// order, and nothing leaves before flush.
TEST_P(UsbLinkOrder, TypedValuesFollowTheByteOrder) {
    const OrderCase& c = GetParam();
    UsbLink* link = open(KSid);
    ASSERT_NE(nullptr, link);
    link->setLittleEndian(c.littleEndian);
    EXPECT_EQ(c.littleEndian, link->isLittleEndian());

    link->output() << uint8_t(0xAB) << uint16_t(0x1234) << int32_t(-2) << uint64_t(0x0102030405060708ull);
    EXPECT_EQ(15, link->output().bufferedBytes());
    EXPECT_TRUE(dataFrames().empty());
    link->flush();
    EXPECT_EQ(std::vector<Bytes>{c.expected}, dataFrames());
    EXPECT_EQ(0, link->output().bufferedBytes());
    EXPECT_EQ(15, link->output().length());

    send(c.expected);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    int32_t s32 = 0;
    uint64_t u64 = 0;
    link->stream() >> u8 >> u16 >> s32 >> u64;
    EXPECT_EQ(0xAB, u8);
    EXPECT_EQ(0x1234, u16);
    EXPECT_EQ(-2, s32);
    EXPECT_EQ(0x0102030405060708ull, u64);
    EXPECT_EQ(0, link->bytesAvailable());
}

// A short typed read consumes what is there and zero-fills the rest.
TEST_P(UsbLinkOrder, ShortTypedReadFillsMissingBytesWithZero) {
    UsbLink* link = open();
    link->setLittleEndian(GetParam().littleEndian);
    send({0xAA, 0xBB});
    uint32_t v = 1;
    link->stream() >> v;
    EXPECT_EQ(GetParam().littleEndian ? 0x0000BBAAu : 0xAABB0000u, v);
    EXPECT_EQ(0, link->bytesAvailable());
    link->stream() >> v;
    EXPECT_EQ(0u, v);
}

INSTANTIATE_TEST_SUITE_P(Orders, UsbLinkOrder, ::testing::ValuesIn(KOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbLinkTest, FullStagingAreaLeavesAsOneFrameAndValuesMaySplit) {
    UsbLink* link = open();
    const Bytes run(KStage - 1, 0x5A);
    ASSERT_EQ(int(run.size()),
              link->output().writeRawData(reinterpret_cast<const char*>(run.data()), int(run.size())));
    EXPECT_TRUE(dataFrames().empty());
    link->output() << uint32_t(0x11223344);
    std::vector<Bytes> frames = dataFrames();
    ASSERT_EQ(1u, frames.size());
    ASSERT_EQ(KStage, frames[0].size());
    EXPECT_EQ(0x11, frames[0].back());
    EXPECT_EQ(3, link->output().bufferedBytes());
    link->flush();
    EXPECT_EQ((std::vector<Bytes>{{0x22, 0x33, 0x44}}), dataFrames());
}

TEST_F(UsbLinkTest, WriteSplitsIntoStagingSizedFrames) {
    UsbLink* link = open(KSid);
    link->output().writeRawData("0123456789", 10);
    Bytes big(250000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7);
    EXPECT_EQ(250000, link->write(reinterpret_cast<const char*>(big.data()), 250000));
    const std::vector<Bytes> frames = dataFrames();
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(KStage, frames[0].size());
    EXPECT_EQ(KStage, frames[1].size());
    EXPECT_EQ(45210u, frames[2].size());
    Bytes joined;
    for (const Bytes& f : frames)
        joined.insert(joined.end(), f.begin(), f.end());
    EXPECT_EQ(0, std::memcmp(joined.data(), "0123456789", 10));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), joined.begin() + 10));
    EXPECT_EQ(0, link->write("x", 0));
    EXPECT_EQ(250010, link->output().length());
}

TEST_F(UsbLinkTest, ReadPeekReadAllAndSkip) {
    UsbLink* link = open();
    Bytes body(600);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = uint8_t(i);
    send(body);
    char buf[4];
    EXPECT_EQ(0, link->read(nullptr, 4));
    EXPECT_EQ(0, link->read(buf, 0));
    EXPECT_EQ(4, link->peek(buf, 4));
    EXPECT_EQ(600, link->bytesAvailable());
    EXPECT_EQ(4, link->read(buf, 4));
    EXPECT_EQ(3, buf[3]);
    EXPECT_EQ(500, link->stream().skipRawData(500));
    EXPECT_EQ(2, link->stream().readRawData(buf, 2));
    EXPECT_EQ(char(504 & 0xFF), buf[0]);
    const QByteArray rest = link->readAll();
    ASSERT_EQ(94, rest.size());
    EXPECT_EQ(char(599 & 0xFF), rest.back());
    EXPECT_TRUE(link->readAll().isEmpty());
    EXPECT_EQ(0, link->stream().skipRawData(10));
}

TEST_F(UsbLinkTest, WaitForReadyReadReturnsAtOnceWhenNothingCanCome) {
    UsbLink* link = open();
    const auto t0 = steady_clock::now();
    EXPECT_FALSE(link->waitForReadyRead(0));
    EXPECT_FALSE(link->waitForReadyRead(-5));

    // Bytes arriving from another thread wake a waiter.
    std::thread tablet([this] { send({1, 2, 3}); });
    EXPECT_TRUE(link->waitForReadyRead(10000));
    tablet.join();

    // close(): bytes still queued are readable, then waits end at once.
    link->close();
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ(0, link->state());
    EXPECT_TRUE(link->waitForReadyRead(10000));
    EXPECT_EQ(3, link->readAll().size());
    EXPECT_FALSE(link->waitForReadyRead(10000));
    EXPECT_LT(steady_clock::now() - t0, seconds(5));
    // close() alone leaves the session open at the manager.
    EXPECT_EQ(2, manager->sessionState());
}

// A waiter is woken by the end of the session, not by its time-out.
TEST_F(UsbLinkTest, SessionEndWakesAWaiterAndIsReportedOnce) {
    UsbLink* link = open();
    int disconnects = 0, errors = 0;
    link->setDisconnectedCb([&disconnects] { ++disconnects; });
    link->setErrorCb([&errors](int) { ++errors; });
    EXPECT_EQ("USB", link->peerAddress().toStdString());

    const auto t0 = steady_clock::now();
    std::thread tablet([this] { pipe->inject(tabletFrame(KGoodbye, {0})); });
    EXPECT_FALSE(link->waitForReadyRead(20000));
    tablet.join();
    EXPECT_LT(steady_clock::now() - t0, seconds(10));
    EXPECT_TRUE(link->endReported());
    EXPECT_FALSE(link->isConnected());
    EXPECT_TRUE(link->peerAddress().isEmpty());
    EXPECT_EQ(1, disconnects);
    EXPECT_EQ(0, errors);
    EXPECT_FALSE(link->output().isConnected());
    EXPECT_EQ(-1, link->write("abc", 3));
    // Unplugging afterwards reports nothing more.
    pipe->closeFromDevice();
    EXPECT_EQ(1, disconnects);
}

TEST_F(UsbLinkTest, UnplugDisconnectsTheLink) {
    UsbLink* link = open(KSid);
    send({9, 9});
    int disconnects = 0;
    link->setDisconnectedCb([&disconnects] { ++disconnects; });
    pipe->closeFromDevice();
    EXPECT_EQ(1, disconnects);
    EXPECT_FALSE(link->isConnected());
    EXPECT_TRUE(link->waitForReadyRead(1000));  // queued bytes stay readable
    EXPECT_EQ(2, link->readAll().size());
    EXPECT_FALSE(link->waitForReadyRead(1000));
}

// A new Hello supersedes the session: the old link's staged output is
// dropped and never reaches the new session.
TEST_F(UsbLinkTest, SupersededLinkNeverWritesIntoTheNewSession) {
    UsbLink* first = open(KSid);
    first->output() << uint32_t(0xDEADBEEF);
    UsbLink* second = open(KSid + 1);
    ASSERT_NE(first, second);
    EXPECT_FALSE(first->isConnected());
    EXPECT_TRUE(second->isConnected());
    first->flush();
    first->output().writeRawData("late", 4);
    first->flush();
    EXPECT_TRUE(dataFrames().empty());
    EXPECT_EQ(0, first->output().bufferedBytes());
    EXPECT_EQ(8, first->output().length());

    // Data for the new session reaches only the new link.
    send({4, 5});
    EXPECT_EQ(0, first->bytesAvailable());
    EXPECT_EQ(2, second->bytesAvailable());
    second->output() << uint8_t(7);
    second->flush();
    EXPECT_EQ(std::vector<Bytes>{{7}}, dataFrames());
}

// Destroying or aborting a link frees the session at the manager without
// any frame; an aborted link accepts writes without growing.
TEST_F(UsbLinkTest, AbortAndDestructionDetachWithoutAFrame) {
    UsbLink* link = open();
    link->output() << uint16_t(1);
    link->abort();
    EXPECT_EQ(0, manager->sessionState());
    EXPECT_FALSE(link->isConnected());
    EXPECT_FALSE(link->output().isConnected());
    EXPECT_EQ(-1, link->write("ab", 2));
    EXPECT_FALSE(link->waitForBytesWritten(10));
    const ILink::Congestion c = link->congestion();
    EXPECT_EQ(0, c.queuedBytes);
    EXPECT_EQ(-1, c.queueDelayUs);
    const Bytes run(3 * KStage, 1);
    for (int i = 0; i < 3; ++i)
        link->output().writeRawData(reinterpret_cast<const char*>(run.data()), int(run.size()));
    EXPECT_LE(link->output().bufferedBytes(), (long long)KStage);
    EXPECT_TRUE(pipe->takeWritten().empty());

    // The host goes back to waiting; a new Hello opens a new link.
    UsbLink* next = open();
    ASSERT_NE(nullptr, next);
    links.pop_back();  // destroy it
    EXPECT_EQ(0, manager->sessionState());
    send({1});  // no session: dropped
    EXPECT_TRUE(pipe->takeWritten().empty());
}

TEST_F(UsbLinkTest, CongestionCountsStagedBytesAndThePipe) {
    UsbLink* link = open();
    link->output() << uint32_t(5);
    const ILink::Congestion c = link->congestion();
    EXPECT_EQ(4, c.queuedBytes);
    EXPECT_EQ(4, c.outstandingBytes);
    EXPECT_EQ(4194304, c.sendBufferBytes);
    EXPECT_EQ(0, c.rttUs);
    EXPECT_EQ(-1, c.queueDelayUs);
    EXPECT_TRUE(link->waitForBytesWritten(10));
    EXPECT_EQ(0, link->output().bufferedBytes());
    EXPECT_TRUE(link->waitForRoom(1, 0));
    EXPECT_FALSE(link->supportsEncryption());
    EXPECT_FALSE(link->isTcpLink());
}

// A peer that runs more than the receive limit ahead of the reader has its
// session ended as a protocol error (Goodbye reason 4); what was queued
// before stays readable.
TEST_F(UsbLinkTest, ReceiveOverrunEndsTheSessionAsAProtocolError) {
    UsbLink* link = open(KSid);
    const Bytes chunk(4u << 20, 0x33);
    for (size_t sent = 0; sent + chunk.size() <= UsbLink::KRxLimit; sent += chunk.size())
        send(chunk);
    EXPECT_EQ((long long)UsbLink::KRxLimit, link->bytesAvailable());
    EXPECT_TRUE(link->isConnected());
    EXPECT_TRUE(pipe->takeWritten().empty());

    send({1});
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ((long long)UsbLink::KRxLimit, link->bytesAvailable());
    const std::vector<TabletFrame> frames = parseHostFrames(pipe->takeWritten());
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(KGoodbye, frames[0].type);
    ASSERT_EQ(9u, frames[0].payload.size());
    EXPECT_EQ(KSid, le64(frames[0].payload.data()));
    EXPECT_EQ(4, frames[0].payload[8]);
    EXPECT_EQ(0, manager->sessionState());

    // The stream is still framed: the tablet can open a new session.
    EXPECT_NE(nullptr, open(KSid + 1));
}

// 100 MB of random bytes each way at once, read and written by a session
// thread while the tablet side injects and collects frames.
TEST_F(UsbLinkTest, CarriesOneHundredMegabytesEachWayIntact) {
    constexpr size_t KTotal = 100u * 1000 * 1000;
    constexpr size_t KChunk = 60000;
    constexpr size_t KAhead = 4u << 20;  // tablet pauses while this much is unread

    Bytes upstream;  // what the tablet got, checked as it arrives
    std::mt19937_64 upRng(7);
    size_t upChecked = 0;
    bool upOk = true;
    Bytes pending;
    struct SinkReset {
        FakeUsbPipe* pipe;
        ~SinkReset() { pipe->setWriteSink({}); }
    } sinkReset{pipe.get()};
    pipe->setWriteSink([&](const uint8_t* p, size_t n) {
        // The session thread is the only writer: frames arrive whole and in order.
        pending.insert(pending.end(), p, p + n);
        size_t pos = 0;
        while (pending.size() - pos >= 12) {
            const uint32_t len = uint32_t(pending[pos + 8]) | uint32_t(pending[pos + 9]) << 8 |
                                 uint32_t(pending[pos + 10]) << 16 | uint32_t(pending[pos + 11]) << 24;
            if (pending.size() - pos - 12 < len) break;
            if (pending[pos + 4] == KData) {
                upOk = upOk && len >= 8 && le64(&pending[pos + 12]) == KSid;
                for (size_t i = pos + 20; i < pos + 12 + len; ++i, ++upChecked)
                    upOk = upOk && pending[i] == uint8_t(upRng() >> 7);
            }
            pos += 12 + len;
        }
        pending.erase(pending.begin(), pending.begin() + long(pos));
    });
    UsbLink* link = open(KSid);
    ASSERT_NE(nullptr, link);

    std::mutex m;
    std::condition_variable drained;
    std::atomic<bool> downOk{true};
    std::thread session([&] {
        std::mt19937_64 writeRng(7), readRng(11);
        Bytes out(KChunk), in(KChunk);
        size_t written = 0, read = 0;
        while (written < KTotal || read < KTotal) {
            if (written < KTotal) {
                const size_t n = std::min(KChunk, KTotal - written);
                for (size_t i = 0; i < n; ++i)
                    out[i] = uint8_t(writeRng() >> 7);
                link->output().writeRawData(reinterpret_cast<const char*>(out.data()), int(n));
                written += n;
                if (written == KTotal) link->flush();
            }
            if (read < KTotal && link->waitForReadyRead(written < KTotal ? 0 : 20000)) {
                const long long got = link->read(reinterpret_cast<char*>(in.data()), long(in.size()));
                for (long long i = 0; i < got; ++i)
                    if (in[size_t(i)] != uint8_t(readRng() >> 7)) downOk = false;
                read += size_t(got);
                std::lock_guard<std::mutex> lock(m);
                drained.notify_all();
            } else if (read < KTotal && written == KTotal && !link->isConnected()) {
                break;
            }
        }
    });

    std::mt19937_64 sendRng(11);
    Bytes body(KChunk);
    for (size_t sent = 0; sent < KTotal;) {
        {
            std::unique_lock<std::mutex> lock(m);
            drained.wait_for(lock, seconds(20), [&] { return link->bytesAvailable() < (long long)KAhead; });
        }
        const size_t n = std::min(KChunk, KTotal - sent);
        body.resize(n);
        for (size_t i = 0; i < n; ++i)
            body[i] = uint8_t(sendRng() >> 7);
        send(body);
        sent += n;
    }
    session.join();
    EXPECT_TRUE(downOk.load());
    EXPECT_EQ(0, link->bytesAvailable());
    EXPECT_TRUE(upOk);
    EXPECT_EQ(KTotal, upChecked);
    EXPECT_TRUE(link->isConnected());
}

}  // namespace
}  // namespace Tavro
