// The envelope path of a running microphone stream allocates nothing per
// frame: once the payload buffer has grown to a frame's size, reading,
// checking and handing over further frames takes no heap memory on the
// session thread. This executable replaces the global operator new to count.
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/TabletClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool gCounting = false;
thread_local long gAllocations = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (gCounting) ++gAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
    gAllocations = 0;
    gCounting = true;
    const int handled = rig.pump();
    gCounting = false;
    EXPECT_EQ(handled, KFrames);
    EXPECT_EQ(gAllocations, 0);
    EXPECT_EQ(rig.hooks.mic.lastFrame().count, uint64_t(KFrames + 1));
    EXPECT_FALSE(client.readMessage(&m)) << "no status is due for frames after the first";
}

}  // namespace
}  // namespace Tavro
