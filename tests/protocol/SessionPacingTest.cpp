// The session loop's clock while it has nothing to send: how long an idle
// pass waits for each duty that runs on a clock (heartbeat, microphone offer,
// quiet-time audit, owed pixels, the send budget), and the send budget's
// cuts and passes over a client that reads slowly through a real loopback
// TCP connection.
#include "engine/protocol/RfbProtocol.h"
#include "tests/link/LoopbackPeer.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/FakeCapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using testing::ClientBytes;
using testing::GlobalsGuard;
using testing::SessionRig;

constexpr int64_t KMsNs = 1'000'000;

// ---- the idle wait's clock ----------------------------------------------------

int64_t gNow = 0;
int64_t frozenClock() {
    return gNow;
}

struct IdleCase {
    const char* name;
    std::function<void(RfbProtocol&)> set;
    int waitMs;
};

std::ostream& operator<<(std::ostream& os, const IdleCase& c) {
    return os << c.name;
}

void heartbeats(RfbProtocol& s) {
    s.lastUpdateTime = 0;
    s.handshakeStage = 4;
    s.extensionsEnabled = 1;
    s.heartbeatsEnabled = 1;
}

const IdleCase KIdleCases[] = {
    {"NothingDueWaitsTheQuietWait", [](RfbProtocol&) {}, 100},
    {"HeartbeatDueIn30ms",
     [](RfbProtocol& s) {
         heartbeats(s);
         s.lastHeartbeatTime = gNow - 470 * KMsNs;
     },
     30},
    {"AnUpdateDefersTheHeartbeat",
     [](RfbProtocol& s) {
         heartbeats(s);
         s.lastHeartbeatTime = gNow - 470 * KMsNs;
         s.lastUpdateTime = gNow - 200 * KMsNs;
     },
     100},
    {"HeartbeatOverdueWaitsOneMs",
     [](RfbProtocol& s) {
         heartbeats(s);
         s.lastHeartbeatTime = gNow - 900 * KMsNs;
     },
     1},
    {"HeartbeatWithoutExtensionsIsNoDuty",
     [](RfbProtocol& s) {
         heartbeats(s);
         s.extensionsEnabled = 0;
         s.lastHeartbeatTime = gNow - 470 * KMsNs;
     },
     100},
    {"MicrophoneOfferDueIn20ms",
     [](RfbProtocol& s) {
         s.micOfferPending = true;
         s.nextMicOfferTime = gNow + 20 * KMsNs;
     },
     20},
    {"MicrophoneOfferNotYetTimed", [](RfbProtocol& s) { s.micOfferPending = true; }, 100},
    {"UpdateMarkAuditsOnTheShortStep", [](RfbProtocol& s) { s.updateMark = 1; }, 4},
    {"OwedPixelsOnTheShortStep",
     [](RfbProtocol& s) {
         s.frameImage.setProperties(Size{8, 8}, KCaptureFormat);
         s.fullRefreshPending = 1;
     },
     4},
    {"BytesInFlightOnTheShortStep", [](RfbProtocol& s) { s.lastCongestion.outstandingBytes = 1; }, 4},
    {"CongestionEpisodeOnTheShortStep", [](RfbProtocol& s) { s.sendBudget.congested = true; }, 4},
};

class IdleWait : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleWait, WaitsUntilTheNextDutyOnItsClock) {
    gNow = 1'000'000 * KMsNs;
    SessionRig rig;
    rig.session->clockNs = &frozenClock;
    GetParam().set(*rig.session);
    EXPECT_EQ(rig.session->idleWaitMs(), GetParam().waitMs);
}

INSTANTIATE_TEST_SUITE_P(Duties, IdleWait, ::testing::ValuesIn(KIdleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the send budget over a slow reader -----------------------------------------

// The client's pace: 64 KiB every 50 ms.
constexpr size_t KReadBytes = 64 * 1024;
constexpr int KReadEveryMs = 50;
constexpr int64_t KReaderBytesPerSecond = int64_t(KReadBytes) * 1000 / KReadEveryMs;
constexpr int64_t KBaseRttUs = 1000;
constexpr int KRunMs = 2000;
const Size KScreen{640, 480};

// A TcpLink whose path reports what a queue drained at the reader's pace
// means: the round-trip time grows by the time the bytes still on their way
// take to drain, as it would behind a slow link. (Loopback itself adds no
// delay.) Each sample is recorded: one per pass of the session loop.
class SlowPathLink final : public ILink {
public:
    struct Sample {
        int64_t atNs = 0;
        int64_t inFlight = 0;
        int64_t delayUs = 0;
    };

    explicit SlowPathLink(TcpLink& inner) : mInner(inner) {}

    Congestion congestion() const override {
        Congestion c = mInner.congestion();
        const int64_t delayUs = c.outstandingBytes * 1'000'000 / KReaderBytesPerSecond;
        c.rttUs = KBaseRttUs + delayUs;
        c.queueDelayUs = -1;
        mSamples.push_back({int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count()),
                            c.outstandingBytes, delayUs});
        return c;
    }
    const std::vector<Sample>& samples() const { return mSamples; }

    int state() const override { return mInner.state(); }
    bool isConnected() const override { return mInner.isConnected(); }
    QString peerAddress() const override { return mInner.peerAddress(); }
    long long bytesAvailable() const override { return mInner.bytesAvailable(); }
    long long read(char* data, long long count) override { return mInner.read(data, count); }
    long long peek(char* data, long long count) override { return mInner.peek(data, count); }
    QByteArray readAll() override { return mInner.readAll(); }
    long long write(const char* data, long long count) override { return mInner.write(data, count); }
    void flush() override { mInner.flush(); }
    bool waitForReadyRead(int msecs) override { return mInner.waitForReadyRead(msecs); }
    bool waitForBytesWritten(int msecs) override { return mInner.waitForBytesWritten(msecs); }
    bool waitForRoom(long long limitBytes, int msecs) override {
        return mInner.waitForRoom(limitBytes, msecs);
    }
    void close() override { mInner.close(); }
    void abort() override { mInner.abort(); }
    void configureForVnc() override { mInner.configureForVnc(); }
    IBuffer& output() override { return mInner.output(); }
    IStream& stream() override { return mInner.stream(); }
    void setLittleEndian(bool littleEndian) override { mInner.setLittleEndian(littleEndian); }
    bool isLittleEndian() const override { return mInner.isLittleEndian(); }
    bool supportsEncryption() const override { return false; }
    bool upgradeToEncrypted() override { return false; }
    bool waitForEncrypted(int) override { return false; }
    bool isTcpLink() const override { return true; }
    int readableDescriptor() const override { return mInner.readableDescriptor(); }
    void adoptThread(QThread* thread) override { mInner.adoptThread(thread); }
    void setReadyReadCb(Callback cb) override { mInner.setReadyReadCb(std::move(cb)); }
    void setDisconnectedCb(Callback cb) override { mInner.setDisconnectedCb(std::move(cb)); }
    void setErrorCb(ErrorCallback cb) override { mInner.setErrorCb(std::move(cb)); }
    void clearLinkCbs() override { mInner.clearLinkCbs(); }
    void reserveReadAhead(long long bytes) override { mInner.reserveReadAhead(bytes); }
    std::string endReason() const override { return mInner.endReason(); }

private:
    TcpLink& mInner;
    mutable std::vector<Sample> mSamples;  // the session thread's alone
};

// A picture no encoding shrinks much: one full update is some 1.2 MB.
Image noisePicture(uint32_t seed) {
    Image picture;
    FakeCapture::fill(picture, KScreen, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (int32_t row = 0; row < KScreen.height; ++row) {
        auto* pixels = reinterpret_cast<uint32_t*>(picture.pixel(0, row));
        for (int32_t col = 0; col < KScreen.width; ++col) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            pixels[col] = x & 0x00FFFFFFu;
        }
    }
    return picture;
}

// The tablet's push mode over loopback TCP: the client reads 64 KiB every
// 50 ms, the screen changes once (a full update of some 1.2 MB, close to a
// second at the reader's pace) and then stays still. While those bytes are
// on their way the session has nothing to send, yet its budget rules must
// keep the timing of the 4 ms passes they count: a cut at once and then one
// every eighth pass while the delay is 100 ms or more, growth on every
// pass. So the passes with bytes in flight take the short step, not the
// quiet wait of 100 ms (on a busy machine the step ends late, and the rules
// count a late pass for the steps it waited), never more often than every
// 2 ms, and the cuts over the deep part number about its length over 32 ms,
// within a factor of 2.
TEST(SendPacing, SlowReaderKeepsTheBudgetOnFourMillisecondPasses) {
    GlobalsGuard guard;
    GVyMode = true;
    GUpdateModeInvert = false;
    testing::LoopbackPair pair{int(KReadBytes)};
    ASSERT_TRUE(pair.ok());
    FrameBus bus;
    FakeCapture* capture = installPermitCapture(bus);
    auto* path = new SlowPathLink(pair.link());
    path->setLittleEndian(true);
    testing::RecordingServerHooks hooks;
    auto session = std::make_unique<RfbProtocol>(
        path, &bus, &hooks, testing::makeRecordingInput(std::make_shared<testing::InputLog>()));
    session->captureSizeWaitMs = 3000;
    ASSERT_TRUE(publishWholeThrough(bus, *capture, noisePicture(1), std::chrono::seconds(5)));

    const int fd = pair.client();
    std::atomic<bool> readerOk{true};
    std::thread client([&] {
        if (testing::readExactly(fd, 12).size() != 12) return void(readerOk = false);
        const auto hello = ClientBytes(true).raw("RFB 003.008\n").bytes();
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        testing::readExactly(fd, 2);
        const uint8_t none = 1;
        ::send(fd, &none, 1, MSG_NOSIGNAL);
        testing::readExactly(fd, 4);
        const uint8_t shared = 1;  // shared, no display to prepare
        ::send(fd, &shared, 1, MSG_NOSIGNAL);
        testing::readExactly(fd, 4 + 16 + 4 + 9);
        const auto setup = ClientBytes(true)
                               .setEncodings({0})
                               .updateRequest(false, 0, 0, uint16_t(KScreen.width), uint16_t(KScreen.height))
                               .bytes();
        ::send(fd, setup.data(), setup.size(), MSG_NOSIGNAL);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(KRunMs);
        while (std::chrono::steady_clock::now() < end) {
            testing::readExactly(fd, KReadBytes, KReadEveryMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(KReadEveryMs));
        }
        ::shutdown(fd, SHUT_WR);  // the session sees its link end
    });
    session->start();
    client.join();
    ASSERT_TRUE(readerOk);
    const SendBudget budget = session->sendBudget;
    const std::vector<SlowPathLink::Sample> samples = path->samples();
    session->closeLink();
    bus.set(nullptr);

    // Each sample is one pass; a pass lasts until the next sample.
    int64_t inFlightNs = 0, deepNs = 0;
    int inFlightPasses = 0;
    std::vector<int64_t> inFlightGaps;
    for (size_t i = 0; i + 1 < samples.size(); ++i) {
        const int64_t lasted = samples[i + 1].atNs - samples[i].atNs;
        if (samples[i].inFlight > 0) {
            inFlightNs += lasted;
            ++inFlightPasses;
            inFlightGaps.push_back(lasted);
        }
        if (samples[i].delayUs >= SendBudget::KDeepDelayUs) deepNs += lasted;
    }
    ASSERT_GT(deepNs, 400 * KMsNs) << "the update did not queue for long: " << samples.size() << " samples";

    ASSERT_FALSE(inFlightGaps.empty());
    std::nth_element(inFlightGaps.begin(), inFlightGaps.begin() + inFlightGaps.size() / 2,
                     inFlightGaps.end());
    EXPECT_LT(inFlightGaps[inFlightGaps.size() / 2], 25 * KMsNs)
        << "the median pass with bytes in flight waited a quarter of the quiet wait or more";
    const double expectedPasses = double(inFlightNs) / double(4 * KMsNs);
    EXPECT_LE(inFlightPasses, expectedPasses * 2)
        << "passes with bytes in flight over " << inFlightNs / KMsNs << " ms";
    const double expectedCuts = 1 + double(deepNs) / double(8 * 4 * KMsNs);
    EXPECT_GE(double(budget.cuts), expectedCuts / 2) << "cuts over " << deepNs / KMsNs << " ms of deep delay";
    EXPECT_LE(double(budget.cuts), expectedCuts * 2) << "cuts over " << deepNs / KMsNs << " ms of deep delay";
}

}  // namespace
}  // namespace Tavro
