// The envelope path of a running microphone stream allocates nothing per
// frame: once the payload buffer has grown to a frame's size, reading,
// checking and handing over further frames takes no heap memory on the
// session thread. This executable links the allocation counter, which
// replaces the global operator new.
#include "tests/frame/AllocationCounter.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/TabletClient.h"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioFrame,
                                    P::audioFrame(generation, 1, 0, std::vector<uint8_t>(1275, 1))));
    rig.pump();  // warm-up: the first frame grows the payload buffer and draws the playing status
    while (client.readMessage(&m)) {
    }

    constexpr int KFrames = 200;
    for (int i = 0; i < KFrames; ++i) {
        ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioFrame,
                                        P::audioFrame(generation, uint32_t(2 + i), uint64_t(i) * 480,
                                                      std::vector<uint8_t>(100 + i % 900, 2))));
    }
    startCountingAllocations();
    const int handled = rig.pump();
    const long allocations = stopCountingAllocations();
    EXPECT_EQ(handled, KFrames);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(rig.hooks.mic.lastFrame().count, uint64_t(KFrames + 1));
    EXPECT_FALSE(client.readMessage(&m)) << "no status is due for frames after the first";
}

}  // namespace
}  // namespace Tavro
