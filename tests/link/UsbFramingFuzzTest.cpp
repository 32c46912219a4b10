// Seeded random byte streams from the tablet's side of an in-memory accessory
// pipe through the session manager and the real session links: frames of
// every type (Hello of any length, Data with and without the session id,
// Ping, Pong, Goodbye, Error, HelloAck, unknown types), some with flipped
// bits, cut or grown, with bad magic, reserved words or lengths up to and past
// the limit, injected in pieces cut at random places, with the keep-alive
// clock moving in between.
//
// After each burst every frame the host wrote is well-formed, every Pong
// echoes a Ping the tablet sent, the receive queues stay within their limits,
// and the manager still serves the tablet: a new Hello is acknowledged with
// its id, a Ping is answered, Data reaches the new session's link whole and
// the link's output reaches the tablet. When the burst broke the framing
// the tablet first unplugs and plugs the cable, as a tablet does when its
// stream goes out of step.
#include "engine/link/UsbLink.h"
#include "engine/link/UsbSession.h"
#include "engine/link/UsbSessionManager.h"
#include "shared/ByteOrder.h"
#include "tests/link/UsbLogLevel.h"
#include "tests/support/FakeUsbPipe.h"
#include "tests/support/FuzzSeed.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace Tavro {
namespace {

using testing::FuzzRandom;
using testing::FuzzRun;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

constexpr uint8_t KHello = 0x01, KHelloAck = 0x81, KData = 0x02, KPing = 0x03, KPong = 0x83, KGoodbye = 0x04,
                  KError = 0xFF;
constexpr uint32_t KCaps = UsbSession::KCapPing | UsbSession::KCapPrefix;
// The receive queue holds at most one frame still arriving and the piece
// being parsed; its capacity may double once beyond that.
constexpr size_t KQueueLimit = 4 * (UsbSession::KMaxPayload + UsbSession::KHeaderBytes);

Bytes le64Bytes(uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i)
        b[size_t(i)] = uint8_t(v >> (8 * i));
    return b;
}

class UsbFramingFuzz : public ::testing::Test {
protected:
    void SetUp() override {
        pipe = std::make_shared<FakeUsbPipe>();
        manager = std::make_shared<UsbSessionManager>(
            pipe, [this] { return steady_clock::time_point(nanoseconds(clockNs.load())); });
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
    }

    // The frames the host wrote since the last look (malformed ones fail the
    // test); every Pong must echo eight bytes the tablet sent in sent.
    std::vector<TabletFrame> written(const Bytes& sent) {
        std::vector<TabletFrame> frames = parseHostFrames(pipe->takeWritten());
        for (const TabletFrame& f : frames) {
            if (f.type != KPong) continue;
            EXPECT_GE(f.payload.size(), 8u);
            if (f.payload.size() < 8) continue;
            const uint8_t* echoed = f.payload.data() + f.payload.size() - 8;
            EXPECT_NE(std::search(sent.begin(), sent.end(), echoed, echoed + 8), sent.end())
                << "a Pong echoes bytes the tablet never sent";
        }
        return frames;
    }

    // A frame of the burst: the tablet's frames as they are, and as a
    // careless or hostile tablet sends them.
    Bytes frame(FuzzRandom& r, bool* framingKept) {
        std::optional<uint64_t> prefix = proposedPrefix && r.chance(85)
                                             ? std::optional<uint64_t>(r.chance(90) ? proposedId : r.next())
                                             : std::nullopt;
        static const uint8_t KTypes[] = {KHello,   KData,  KData,     KData, KPing, KPing, KPong,
                                         KGoodbye, KError, KHelloAck, 0x00,  0x05,  0x7F,  0x84};
        const uint8_t type = r.pick(KTypes);
        Bytes body;
        switch (type) {
            case KHello: {
                const bool whole = r.chance(70);
                proposedId = r.next();
                const uint32_t caps = r.chance(80) ? r.below(4) : uint32_t(r.next());
                body = tabletHelloBody(caps, whole ? std::optional<uint64_t>(proposedId) : std::nullopt,
                                       r.chance(20) ? std::optional<size_t>(r.below(20)) : std::nullopt);
                proposedPrefix =
                    whole && body.size() >= UsbSession::KHelloPayload && (caps & UsbSession::KCapPrefix);
                prefix.reset();  // a Hello never carries the session id
                break;
            }
            case KData:
                if (r.chance(1))
                    body.assign(UsbSession::KMaxPayload - (prefix ? 8 : 0) - r.below(2), 0x44);
                else
                    body = r.bytes(r.chance(3) ? r.below(1 << 20) : r.below(200));
                break;
            case KPing:
                body = le64Bytes(r.next());
                if (r.chance(10)) body.resize(r.below(8));
                break;
            case KGoodbye:
                body = {uint8_t(r.below(6))};
                break;
            default:
                body = r.bytes(r.below(24));
                break;
        }
        Bytes f = tabletFrame(type, body, prefix, r.chance(10) ? r.byte() : 0);
        switch (r.below(80)) {
            case 0:  // bad magic
                f[r.below(4)] ^= uint8_t(1 + r.below(255));
                *framingKept = false;
                break;
            case 1:  // reserved word
                f[6 + r.below(2)] = uint8_t(1 + r.below(255));
                *framingKept = false;
                break;
            case 2: {  // a length past the limit, or longer than what follows
                const uint32_t length = r.chance(50)
                                            ? UsbSession::KMaxPayload + 1 + r.below(1000)
                                            : uint32_t(f.size() - UsbSession::KHeaderBytes) + 1 + r.below(64);
                storeLe32(f.data() + 8, length);
                *framingKept = false;
                break;
            }
            case 3:
            case 4:
                r.mutate(f);
                *framingKept = false;
                break;
            default:
                break;
        }
        return f;
    }

    // The tablet's pieces: the stream cut at random places.
    void injectInPieces(FuzzRandom& r, const Bytes& stream) {
        size_t at = 0;
        while (at < stream.size()) {
            const size_t left = stream.size() - at;
            const size_t n =
                r.chance(30) ? left : std::min(left, size_t(1 + r.below(r.chance(50) ? 16 : 4096)));
            pipe->inject(stream.data() + at, n);
            at += n;
        }
    }

    // Reads what the session's link holds, as its session would.
    void drain(UsbLink* link) {
        char scratch[65536];
        while (link->bytesAvailable() > 0 && link->read(scratch, sizeof(scratch)) > 0) {
        }
    }

    // The probe: a new session for a fresh id, its Ping, its Data both ways.
    void probe(FuzzRandom& r) {
        const uint64_t id = r.next();
        proposedId = id;
        proposedPrefix = true;
        pipe->inject(tabletFrame(KHello, tabletHelloBody(KCaps, id)));
        std::vector<TabletFrame> frames = written({});
        ASSERT_EQ(frames.size(), 1u) << "the Hello was answered by " << frames.size() << " frames";
        ASSERT_EQ(frames[0].type, KHelloAck);
        ASSERT_EQ(frames[0].payload.size(), UsbSession::KHelloPayload);
        ASSERT_EQ(le64(frames[0].payload.data() + 7), id);
        ASSERT_EQ(manager->sessionState(), 2);
        ASSERT_FALSE(links.empty());
        UsbLink* link = links.back().get();
        ASSERT_TRUE(link->sessionOpen());

        const uint64_t value = r.next();
        const Bytes ping = tabletFrame(KPing, le64Bytes(value), id);
        pipe->inject(ping);
        frames = written(ping);
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(frames[0].type, KPong);
        Bytes pong = le64Bytes(id);
        const Bytes echoed = le64Bytes(value);
        pong.insert(pong.end(), echoed.begin(), echoed.end());
        ASSERT_EQ(frames[0].payload, pong) << "the Pong carries the session id and the Ping's value";

        const Bytes toHost = r.bytes(1 + r.below(300));
        pipe->inject(tabletFrame(KData, toHost, id));
        Bytes got(toHost.size() + 1);
        ASSERT_EQ(link->bytesAvailable(), (long long)toHost.size());
        ASSERT_EQ(link->read(reinterpret_cast<char*>(got.data()), (long long)got.size()),
                  (long long)toHost.size());
        got.resize(toHost.size());
        ASSERT_EQ(got, toHost);

        const Bytes toTablet = r.bytes(1 + r.below(300));
        ASSERT_EQ(link->write(reinterpret_cast<const char*>(toTablet.data()), (long long)toTablet.size()),
                  (long long)toTablet.size());
        link->flush();
        Bytes out;
        for (const TabletFrame& f : written({})) {
            ASSERT_EQ(f.type, KData);
            ASSERT_GE(f.payload.size(), 8u);
            ASSERT_EQ(le64(f.payload.data()), id);
            out.insert(out.end(), f.payload.begin() + 8, f.payload.end());
        }
        ASSERT_EQ(out, toTablet);
    }

    std::atomic<int64_t> clockNs{1'000'000'000};
    std::shared_ptr<FakeUsbPipe> pipe;
    std::shared_ptr<UsbSessionManager> manager;
    // After the manager, so that links detach before it goes.
    std::vector<std::unique_ptr<UsbLink>> links;
    uint64_t proposedId = 0;
    bool proposedPrefix = false;
};

TEST_F(UsbFramingFuzz, RandomStreamsNeverBreakTheFramingOfTheNextSession) {
    UsbLogLevel quiet(0);
    FuzzRun run("USB session framing");
    FuzzRandom r(run.seed());
    int replugs = 0, sessionsOpened = 0;

    while (run.next()) {
        SCOPED_TRACE(run.where());
        bool framingKept = true;
        Bytes stream;
        for (int i = 0, n = 1 + int(r.below(6)); i < n; ++i) {
            const Bytes f = frame(r, &framingKept);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        injectInPieces(r, stream);
        // The keep-alive clock: Hello refreshes, Pings and silence ends.
        for (int i = 0, n = int(r.below(3)); i < n; ++i) {
            clockNs += int64_t(r.below(12'000)) * 1'000'000;
            manager->keepAliveTick();
        }
        written(stream);
        ASSERT_LE(manager->receiveBufferCapacity(), KQueueLimit);
        for (auto& link : links) {
            ASSERT_LE(size_t(link->bytesAvailable()), UsbLink::KRxLimit);
            drain(link.get());
        }
        if (::testing::Test::HasFailure()) break;

        if (!framingKept) {
            pipe->closeFromDevice();
            pipe->reconnect();
            written({});
            ++replugs;
        }
        probe(r);
        if (::testing::Test::HasFailure()) break;
        ++sessionsOpened;
        // Links whose sessions ended are released by their sessions.
        links.erase(
            std::remove_if(links.begin(), links.end() - 1, [](const auto& l) { return l->endReported(); }),
            links.end() - 1);
    }
    std::printf("[fuzz] %llu cases, %d replugs, %d probe sessions\n", (unsigned long long)run.cases(),
                replugs, sessionsOpened);
}

}  // namespace
}  // namespace Tavro
