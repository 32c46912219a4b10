// One simulated hour on the test clock with a writer whose clock drifts
// 200 ppm from the device's: a fast writer piles up a backlog that the reader
// drops in one resynchronisation every (12480 - 2880) / 9.6 = 1000 s; a slow
// one runs the reader dry every 220 to 230 s, each time a fade-out, 60 ms of
// re-prebuffering and a fade-in.
#include "tests/audio-device/support/DriverWorld.h"

#include <gtest/gtest.h>

namespace Tavro {
namespace {

using namespace platform::audio::plugin;
using testing::DriverWorld;

constexpr const char* KModule = TAVRO_REMOTE_MIC_PATH;

struct Drift {
    const char* name;
    double ppm;  // the writer's clock against the device's
    int resyncs;
    int dropouts;
};

struct Counts {
    int resyncs = 0;   // dips that fade straight back in
    int dropouts = 0;  // dips that go through silence
};

class DriftSoak : public ::testing::TestWithParam<Drift> {};

TEST_P(DriftSoak, OneHourGivesTheComputedCounts) {
    const Drift& c = GetParam();
    DriverWorld world("remote-mic-drift");
    PlugInHost host;
    std::string error;
    ASSERT_TRUE(host.load(KModule, &error)) << error;
    ASSERT_NE(world.mapWriter(), nullptr);
    ASSERT_TRUE(world.claim());

    const uint64_t start = DriverWorld::now();
    const double blockEvery = 480.0 / (1.0 + c.ppm * 1e-6);  // device frames per writer block
    const double hour = 3600.0 * 48000.0;
    double nextBlock = blockEvery, nextCycle = 0;
    float out[512];
    uint64_t counter = 0;
    Counts counts;
    bool inDip = false, sawZero = false;
    int16_t block[480];
    std::fill(std::begin(block), std::end(block), int16_t(16384));
    while (nextBlock < hour || nextCycle < hour) {
        const bool writer = nextCycle == 0 || nextBlock <= nextCycle;
        const double at = writer ? nextBlock : nextCycle;
        tavroHostTestClock.now.store(start + uint64_t(std::llround(at * testing::KTicksPerFrame)));
        if (writer) {
            ASSERT_TRUE(world.block(block));
            nextBlock += blockEvery;
            if (nextCycle == 0 && at >= 4800) {
                ASSERT_EQ(host.startIO(testing::KDevice, 1), KNoError);
                nextCycle = at + 512;
            }
            continue;
        }
        ASSERT_EQ(host.cycle(testing::KDevice, testing::KStream, 1, out, 512, counter++), KNoError);
        nextCycle += 512;
        for (float s : out) {
            if (s == 0.5f) {
                if (inDip) (sawZero ? counts.dropouts : counts.resyncs) += 1;
                inDip = sawZero = false;
            } else {
                inDip = true;
                sawZero = sawZero || s == 0.0f;
            }
        }
    }
    host.stopIO(testing::KDevice, 1);
    std::printf("%s: %d resyncs, %d dropouts in one hour\n", c.name, counts.resyncs, counts.dropouts);
    EXPECT_EQ(counts.resyncs, c.resyncs);
    EXPECT_NEAR(counts.dropouts, c.dropouts, 1);
}

// Fast: 3600 s x 9.6 frames/s = 34560 frames of surplus, one resync per 9600
// frames: 3. Slow: a read comes up short once the cushion of 2880 frames (plus
// the up to 480 by which the refill overshoots, 240 on average) is down to one
// cycle of 512 plus the up to 480 frames a block is still in flight: about
// (2880 + 240 - 992) / 9.6 = 222 s, so 16 in the hour.
INSTANTIATE_TEST_SUITE_P(Writers, DriftSoak,
                         ::testing::Values(Drift{"Fast200ppm", 200, 3, 0}, Drift{"Slow200ppm", -200, 0, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
