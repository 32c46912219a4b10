// The envelope path of a running microphone stream allocates nothing per
// frame: once the payload buffer has grown to a frame's size, reading,
// checking and handing over further frames takes no heap memory on the
// session thread. This executable links the allocation counter, which
// replaces the global operator new.
#include "tests/frame/AllocationCounter.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/TabletClient.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace Tavro {
namespace {

using testing::GlobalsGuard;
using testing::SessionRig;
using testing::TabletClient;
namespace P = testing::TabletPayload;

TEST(EnvelopeAllocation, StreamFramesAreHandledWithoutHeapAllocation) {
    GlobalsGuard guard;
    GVyMode = true;
    SessionRig rig(true);
    rig.session->handshakeStage = 4;
    TabletClient client(200);
    client.attachMemory(rig.link, [&] { return rig.pump() > 0; });
    ASSERT_TRUE(client.setEncodings(TabletClient::tabletEncodings()));
    rig.pump();
    TabletClient::ServerMessage m;
    while (client.readMessage(&m)) {
    }
    ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioHello, P::audioHello()));
    testing::TabletEnvelope offer;
    ASSERT_TRUE(client.waitForEnvelope(TabletClient::KAudioOffer, &offer));
    const uint32_t generation = offer.u32(0);
    ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioStart, P::audioStart(generation)));
    // Warm-up: the first frame grows the payload buffer, and frames keep
    // coming until the playout worker has begun the sink and the one-off
    // "playing" status (state 4) has gone out, so that status, which is
    // answered once per stream, falls outside the measured window.
    uint32_t sequence = 1;
    bool playing = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!playing && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioFrame,
                                        P::audioFrame(generation, sequence, uint64_t(sequence - 1) * 480,
                                                      std::vector<uint8_t>(1275, 1))));
        ++sequence;
        rig.pump();
        while (client.readMessage(&m)) {
            if (m.type == 250 && m.envelope.kind == TabletClient::KAudioStatus && m.envelope.u8(4) == 4)
                playing = true;
        }
        if (!playing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(playing) << "the stream never reached the playing state";
    const uint64_t warmUpFrames = sequence - 1;

    constexpr int KFrames = 200;
    for (int i = 0; i < KFrames; ++i) {
        ASSERT_TRUE(client.sendEnvelope(
            TabletClient::KAudioFrame,
            P::audioFrame(generation, sequence + uint32_t(i), uint64_t(sequence - 1 + uint32_t(i)) * 480,
                          std::vector<uint8_t>(100 + i % 900, 2))));
    }
    startCountingAllocations();
    const int handled = rig.pump();
    const long allocations = stopCountingAllocations();
    EXPECT_EQ(handled, KFrames);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(rig.hooks.mic.lastFrame().count, warmUpFrames + KFrames);
    EXPECT_FALSE(client.readMessage(&m)) << "no status is due for queued frames";
}

}  // namespace
}  // namespace Tavro
