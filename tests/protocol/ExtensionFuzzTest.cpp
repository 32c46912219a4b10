// Seeded random envelopes against a tablet-mode session on an in-memory
// link: well-formed records of every kind, the same records with bytes
// flipped, cut or grown, and headers with any version, kind and length.
// After each envelope the session has either ended for a reason its kind
// allows (a bad header, a server-only kind, a faulty presence, screen or
// touch message) or it answers a probe in step; every answer is a well
// formed envelope; the payload buffer never exceeds the 64 KiB limit and the
// heap does not grow with the lengths the client announces. The seed is
// drawn per run and printed (FuzzSeed.h says how to replay one).
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/FuzzSeed.h"
#include "tests/support/TabletClient.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using testing::FuzzRandom;
using testing::FuzzRun;
using testing::GlobalsGuard;
using testing::SessionRig;
using testing::TabletClient;
using testing::TabletEnvelope;
namespace P = testing::TabletPayload;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t KSessionId = 0x0102030405060708ull;
constexpr size_t KHeapGrowthLimit = size_t(32) << 20;

size_t heapInUse() {
    return mallinfo2().uordblks;
}

// One session with the client on its link.
struct Live {
    Live() : rig(true) {
        rig.session->handshakeStage = 4;
        rig.session->presenceSessionId = KSessionId;
        client.attachMemory(rig.link, [this] { return rig.pump() > 0; });
        client.setEncodings(TabletClient::tabletEncodings());
        rig.pump();
        TabletClient::ServerMessage m;
        while (client.readMessage(&m)) {
        }
    }
    bool ended() const { return rig.session->link == nullptr; }
    SessionRig rig;
    TabletClient client{200};
    uint32_t offered = 0;
    uint32_t touchSequence = 0;
};

class Generator {
public:
    explicit Generator(uint64_t seed) : mRandom(seed) {}
    uint32_t below(uint32_t n) { return mRandom.below(n); }
    bool chance(uint32_t percent) { return mRandom.chance(percent); }
    uint64_t word() { return mRandom.word(); }

    // A record of kind as a client would send it, often for the session's
    // own ids and generations so that the deeper paths run.
    Bytes record(uint8_t kind, Live& live) {
        const uint32_t generation = chance(70) ? live.offered : below(5);
        switch (kind) {
            case 1:
                return P::audioHello(chance(80) ? 0x11 : below(64), 1 + 2 * below(2));
            case 3:
                return P::audioStart(generation);
            case 4:
                return P::audioStop(generation, uint8_t(below(6)));
            case 5:
                return P::audioFrame(generation, below(100), word(),
                                     Bytes(1 + below(chance(5) ? 1400 : 60), 7));
            case 7:
                return P::hostCommand(uint8_t(below(3)));
            case 9: {
                P::DiagnosticStart s;
                s.session = 1 + below(2);
                s.sampleRate = chance(80) ? 48000 : below(200000);
                return P::diagnosticStart(s);
            }
            case 10: {
                P::DiagnosticStop s;
                s.session = 1 + below(2);
                s.rawSamples = chance(70) ? below(20000) : word();
                s.processedFrames = below(3);
                s.processedSamples = chance(80) ? s.processedFrames * 480ull : word();
                return P::diagnosticStop(s);
            }
            case 11:
                return P::diagnosticChunk(1 + below(2), uint8_t(1 + below(2)), 48000, chance(60) ? 0 : word(),
                                          Bytes(2 * (1 + below(chance(3) ? 32754 : 500)), 3));
            case 12:
                return P::diagnosticFinish(1 + below(2), word(), word());
            case 16:
                return P::proposal(chance(90) ? KSessionId : word(), 1 + below(3), uint8_t(1 + below(3)));
            case 18:
                return P::heartbeat(chance(90) ? KSessionId : word(), 1 + below(9));
            case 20:
                return P::streamPresented(chance(90) ? KSessionId : word(), 1 + below(3), 1 + below(3));
            case 21:
                return P::recoveryClaim(word() | 1, word() | 1, word() | 1, 1 + below(3),
                                        uint8_t(1 + below(2)));
            case 25: {
                std::vector<P::RichPoint> points(1 + below(3));
                for (size_t i = 0; i < points.size(); ++i) {
                    points[i].id = uint8_t(i + below(2));
                    points[i].phase = uint8_t(below(4));
                    points[i].flags = uint8_t(i == 0 ? 1 : 0);
                }
                return P::richTouch(++live.touchSequence, below(1000), points);
            }
            case 27:
                return P::screenReport(chance(90) ? KSessionId : word(), 1 + below(50), 1, uint8_t(below(4)));
            default:
                return Bytes(below(40), uint8_t(below(256)));
        }
    }

    // Flips, cuts, grows or overwrites a record.
    void mutate(Bytes& b) { mRandom.mutate(b); }

private:
    FuzzRandom mRandom;
};

bool headerRefused(uint8_t version, uint8_t kind) {
    return version != 1 || kind == 0 || kind > 27;
}
bool serverOnly(uint8_t kind) {
    return kind == 15 || kind == 17 || kind == 19 || kind == 22 || kind == 24;
}
bool mayEnd(uint8_t kind) {
    return kind == 16 || kind == 18 || kind == 20 || kind == 21 || kind == 25 || kind == 27;
}

// Checks an answer the session wrote; false stops the run.
bool wellFormed(const TabletClient::ServerMessage& m, Live& live) {
    if (m.type != 250) {
        ADD_FAILURE() << "server message type " << int(m.type);
        return false;
    }
    const TabletEnvelope& e = m.envelope;
    EXPECT_EQ(e.version, 1);
    switch (e.kind) {
        case 2:
            EXPECT_EQ(e.payload.size(), 16u);
            live.offered = e.u32(0);
            return e.payload.size() == 16;
        case 6:
            EXPECT_EQ(e.payload.size(), 12u);
            EXPECT_EQ(e.u16(6), 0);
            EXPECT_EQ(e.s16(8), -9600);
            EXPECT_LE(e.u16(10), 1000);
            EXPECT_EQ(e.flags, 0);
            return e.payload.size() == 12;
        case 13:
            EXPECT_EQ(e.payload.size(), 24u);
            EXPECT_EQ(e.u16(10), 0);
            return e.payload.size() == 24;
        default:
            ADD_FAILURE() << "unexpected envelope kind " << int(e.kind);
            return false;
    }
}

TEST(EnvelopeFuzz, RandomEnvelopesEndOnlyForTheirReasonsAndAllocateWithinTheLimit) {
    GlobalsGuard guard;
    GVyMode = true;
    FuzzRun run("envelopes");
    Generator random(run.seed());
    const size_t baseline = heapInUse();
    size_t peak = baseline;
    int sessions = 1, ends = 0;
    auto live = std::make_unique<Live>();

    while (run.next()) {
        const std::string where = run.where();
        uint8_t version = 1;
        uint8_t kind;
        uint16_t flags = 0;
        Bytes payload;
        bool oversized = false;
        const uint32_t shape = random.below(100);
        if (shape < 88) {
            static const uint8_t KKinds[] = {1,  1,  3,  3,  4,  5,  5,  5, 7,  9,  10, 11, 11, 11,
                                             12, 16, 18, 20, 21, 25, 27, 8, 14, 23, 26, 2,  6,  13};
            kind = KKinds[random.below(sizeof(KKinds))];
            payload = random.record(kind, *live);
            if (random.chance(40)) random.mutate(payload);
            if (random.chance(5)) flags = uint16_t(1 + random.below(0xFFFF));
            if (kind == 5 && random.chance(50)) flags = uint16_t(random.below(0x10000));
        } else if (shape < 98) {
            version = random.chance(85) ? 1 : uint8_t(random.below(256));
            kind = uint8_t(random.chance(80) ? random.below(29) : random.below(256));
            payload.assign(random.below(random.chance(10) ? 4000 : 64), uint8_t(random.below(256)));
        } else {
            kind = uint8_t(random.below(28));
            oversized = true;
        }

        TabletClient& client = live->client;
        if (oversized) {
            const uint32_t lengthField = 65537 + random.below(0x7FFFFFFF);
            ASSERT_TRUE(client.sendEnvelopeRaw(1, kind, 0, lengthField, {})) << where;
        } else {
            ASSERT_TRUE(client.sendEnvelopeRaw(version, kind, flags, uint32_t(payload.size()), payload))
                << where;
        }
        live->rig.pump();
        peak = std::max(peak, heapInUse());
        ASSERT_LE(live->rig.session->envelopePayload.capacity(), 65536u) << where;

        // A mutated record may grow past the payload limit: the framing refuses it.
        const bool refusedHeader = oversized || payload.size() > 65536 || headerRefused(version, kind);
        if (live->ended()) {
            ASSERT_TRUE(refusedHeader || serverOnly(kind) || mayEnd(kind))
                << "an envelope of kind " << int(kind) << " ended the session; " << where;
            ++ends;
            ++sessions;
            live = std::make_unique<Live>();
            continue;
        }
        ASSERT_FALSE(refusedHeader || serverOnly(kind))
            << "an envelope (version " << int(version) << ", kind " << int(kind) << ") did not end it; "
            << where;

        TabletClient::ServerMessage m;
        while (client.readMessage(&m))
            ASSERT_TRUE(wellFormed(m, *live)) << "after the envelope; " << where;
        // In step: a kind no client may send is refused, and nothing else follows.
        ASSERT_TRUE(client.sendEnvelope(23, {})) << where;
        live->rig.pump();
        ASSERT_TRUE(client.readMessage(&m)) << "no answer to the probe; " << where;
        ASSERT_EQ(m.type, 250) << where;
        ASSERT_EQ(m.envelope.kind, 6) << where;
        ASSERT_EQ(m.envelope.u32(0), 0u) << where;
        ASSERT_EQ(m.envelope.u8(4), 6) << where;
        ASSERT_EQ(m.envelope.u8(5), 9) << where;
        ASSERT_FALSE(client.readMessage(&m)) << where;
        ASSERT_LE(live->rig.hooks.mic.calls().size(), RemoteMicEngine::KCallLogLines) << where;
    }
    EXPECT_GT(ends, 10) << "the run should reach the session-ending paths (seed " << run.seed() << ")";
    EXPECT_GT(sessions - ends, 0);
    EXPECT_LT(peak - baseline, KHeapGrowthLimit)
        << "heap grew by " << (peak - baseline) << " bytes (seed " << run.seed() << ")";
}

}  // namespace
}  // namespace Tavro
