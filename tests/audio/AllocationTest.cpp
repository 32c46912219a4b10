// The playout worker runs every block every 10 ms: once warmed up, none of
// them allocates. The buffers allocated up front for that stay off resident
// memory until a stream fills them.

#include "engine/audio/EchoOutputBlender.h"
#include "engine/audio/EchoReferenceRing.h"
#include "engine/audio/PacketQueue.h"
#include "engine/audio/RemoteAudioJitterEstimator.h"
#include "engine/audio/VoiceProcessor.h"
#include "engine/audio/WsolaTimeScaler.h"
#include "tests/audio/AudioFixtures.h"
#include "tests/frame/AllocationCounter.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using namespace Tavro::AudioTest;

TEST(AudioBlocksAllocation, SteadyBlocksAllocateNothing) {
    const auto x = tone(300, 2.0, 0.2);
    std::vector<int16_t> pcm(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        pcm[i] = int16_t(std::lround(x[i] * 32768.0f));

    RemoteAudioJitterEstimator jitter;
    Audio::VoiceProcessor voice;
    WsolaTimeScaler scaler;
    Audio::SampleQueue queue(1 << 14);
    int16_t out[480];
    EchoReferenceRing ring;

    startCountingAllocations();
    for (int n = 0; n < 150; ++n) {
        jitter.observe(10 + (n % 7), 10);
        voice.process(x.data() + n * 480, out);
        // 20000 ppm: re-alignments (searches) happen within the run.
        while (queue.size() < scaler.requiredSamples(1.02))
            queue.push(pcm.data() + (size_t(n) * 997) % (pcm.size() - 480), 480);
        scaler.produce(queue, 1.02, out);
        scaler.trim(queue);
        ring.write(int64_t(n) * 10000000, x.data() + n * 480, 480, int64_t(n) * 10000000 + 5000000);
        float window[480];
        ring.readWindow(int64_t(n) * 480, window);
    }
    EXPECT_EQ(stopCountingAllocations(), 0);
    EXPECT_GT(scaler.searches(), 0u);
}

TEST(AudioBlocksAllocation, CancellationAllocatesNothingAfterWarmUp) {
    const auto far = whiteNoise(48000 * 3, 0.2, 4);
    auto ring = std::make_shared<EchoReferenceRing>();
    EchoCanceller canceller;
    canceller.setRing(ring);
    EchoOutputBlender blender(canceller);
    blender.resetStream();
    constexpr int64_t KT0 = 100LL * 1000000000;
    std::vector<float> frame(480);
    auto run = [&](size_t n) {
        const int64_t t = KT0 + echoSamplesToNs(int64_t(n * 480));
        ring->write(t, far.data() + n * 480, 480, t + 5000000);
        for (size_t i = 0; i < 480; ++i)
            frame[i] = 0.5f * (n >= 3 ? far[(n - 3) * 480 + i] : 0.0f);
        canceller.observeFrame(n * 480, t + 20000000);
        blender.blend(frame.data(), n * 480, true, true);
    };
    size_t n = 0;
    for (; n < 100; ++n)
        run(n);
    ASSERT_EQ(canceller.bypass(), EchoBypass::Active);
    startCountingAllocations();
    for (; n < 250; ++n)
        run(n);
    EXPECT_EQ(stopCountingAllocations(), 0);
}

// Resident anonymous memory of this process, KiB.
int64_t residentAnonKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
    return -1;
}

// The echo reference ring (about 1 MiB) and the packet queue (some 650 KiB)
// of an engine whose clients never stream cost it no resident memory; each
// becomes resident only where it is used.
TEST(AudioBlocksAllocation, UnusedRingsAndQueuesStayOffResidentMemory) {
    constexpr int KCopies = 16;  // 27 MiB if every byte were resident
    const int64_t before = residentAnonKiB();
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<EchoReferenceRing>> rings;
    std::vector<std::unique_ptr<PacketQueue>> queues;
    for (int i = 0; i < KCopies; ++i) {
        rings.push_back(std::make_unique<EchoReferenceRing>());
        queues.push_back(std::make_unique<PacketQueue>());
    }
    const int64_t grown = residentAnonKiB() - before;
    EXPECT_LT(grown, 2048) << "KiB for " << KCopies << " rings and queues";

    // Used, they work as before: a second of samples reads back, a queued
    // packet starts as a placeholder until filled.
    std::vector<float> second(48000, 0.25f);
    rings[0]->write(0, second.data(), second.size(), 0);
    float window[480];
    rings[0]->readWindow(echoSamplePosition(500000000), window);
    EXPECT_EQ(window[0], 0.25f);
    EXPECT_EQ(window[479], 0.25f);
    MicPacket& slot = queues[0]->pushBack();
    EXPECT_TRUE(slot.placeholder());
    EXPECT_EQ(queues[0]->size(), 1u);
}

}  // namespace
}  // namespace Tavro
