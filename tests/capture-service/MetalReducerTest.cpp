// The GPU reducer on the stand-in device: its refusals before touching the
// GPU, buffer reuse and reallocation, and promote() copying exactly the
// changed tiles into the baseline.
#include "capture-service/MetalReducer.h"
#include "tests/capture-service/CaptureTestSupport.h"

#include <gtest/gtest.h>

namespace Tavro {
namespace {

using namespace Tavro::test;
using platform::capture::KPixelFormatBGRA;

// The log capture is declared before the reducer, so it is constructed first and destroyed last,
// and covers the reducer's whole life. A failed ASSERT in SetUp keeps the test body from running.
class Reducer : public ::testing::Test {
protected:
    void SetUp() override {
        reducer.init();
        ASSERT_TRUE(reducer.ready());
        // The whole list is compared, so a second line logged by init() fails here as well.
        ASSERT_EQ(log.out(), (std::vector<std::string>{"Metal reduction ready"}));
    }
    LogCapture log;
    MetalReducer reducer;
};

// The arguments of one reduce() call: sw and sh are the source size, w and h the output size, and
// stride the bytes in an output row.
struct RefusalCase {
    const char* name;
    int sw, sh, w, h;
    uint64_t stride;
    bool gray;
    bool noSurface;
};

// Lets GoogleTest print the case's name in a failure message instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const RefusalCase& c) {
    return os << c.name;
}

// Each row breaks one rule and keeps the rest valid. A 64-pixel colour row needs 64 * 4 = 256
// bytes, so 255 is one short; a gray row needs 64, so 63 is one short.
const RefusalCase KRefusals[] = {
    {"StrideBelowFourBytesAPixel", 64, 64, 64, 64, 255, false, false},
    {"GrayStrideBelowTheWidth", 64, 64, 64, 64, 63, true, false},
    {"ZeroFrameWidth", 64, 64, 0, 64, 256, false, false},
    {"NegativeSourceHeight", 64, -1, 64, 64, 256, false, false},
    {"NoSurface", 64, 64, 64, 64, 256, false, true},
};

class ReducerRefuses : public Reducer, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ReducerRefuses, WithoutTouchingTheGpu) {
    const RefusalCase& c = GetParam();
    // The surface is always a real 64 x 64 one, so a wrong size in a case comes from the arguments
    // alone.
    const platform::capture::SurfaceRef surface = randomSurface(64, 64, KPixelFormatBGRA, 1);
    // A refusal comes before the buffers are made.
    EXPECT_FALSE(
        reducer.reduce(c.noSurface ? nullptr : surface.get(), c.sw, c.sh, c.w, c.h, c.stride, c.gray));
    EXPECT_EQ(reducer.outputBytes(), 0u);
    EXPECT_EQ(reducer.capacity(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReducerRefuses, ::testing::ValuesIn(KRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Built without the fixture, so init() has not run. The arguments are otherwise valid (8 * 4 = 32
// bytes a row), which leaves the missing init() as the reason for the refusal.
TEST(ReducerNotReady, RefusesEveryFrame) {
    MetalReducer reducer;
    const platform::capture::SurfaceRef surface = randomSurface(8, 8, KPixelFormatBGRA, 1);
    EXPECT_FALSE(reducer.reduce(surface.get(), 8, 8, 8, 8, 32, false));
}

TEST_F(Reducer, ReusesBuffersUntilALargerFrameAndThenForgetsTheBaseline) {
    const platform::capture::SurfaceRef surface = randomSurface(64, 64, KPixelFormatBGRA, 2);
    ASSERT_TRUE(reducer.reduce(surface.get(), 64, 64, 64, 64, 256, false));
    // Capacity is height times stride, here 64 * 256 = 16384 bytes. The 32 x 32 gray frame needs
    // 1024 and fits; the 128 x 512 one needs 65536 and forces new buffers.
    EXPECT_EQ(reducer.capacity(), 64u * 256u);
    platform::metal::Buffer* first = reducer.output();
    // A null map stands for no per-tile choice, and the baseline still becomes valid; 64 pixels at
    // 32 a tile give the 2 x 2 grid.
    reducer.promote(nullptr, 2, 2);
    EXPECT_NE(reducer.validBaseline(), nullptr);
    ASSERT_TRUE(reducer.reduce(surface.get(), 64, 64, 32, 32, 32, true));
    EXPECT_EQ(reducer.output(), first) << "a smaller frame reuses the buffers";
    EXPECT_EQ(reducer.outputBytes(), 32u * 32u);
    EXPECT_NE(reducer.validBaseline(), nullptr);
    ASSERT_TRUE(reducer.reduce(surface.get(), 64, 64, 128, 128, 512, false));
    EXPECT_EQ(reducer.capacity(), 128u * 512u);
    EXPECT_EQ(reducer.validBaseline(), nullptr) << "new buffers hold no baseline";
}

TEST_F(Reducer, FailedPassLeavesNoOutput) {
    MetalFaults clearAtEnd;
    const platform::capture::SurfaceRef surface = randomSurface(64, 64, KPixelFormatBGRA, 3);
    // One injected failure is used up by the first reduce(), so the identical second call succeeds
    // and shows that the reducer recovers.
    platform::metal::sim::inject("execution", 1);
    EXPECT_FALSE(reducer.reduce(surface.get(), 64, 64, 64, 64, 256, false));
    EXPECT_EQ(reducer.outputBytes(), 0u);
    EXPECT_TRUE(reducer.reduce(surface.get(), 64, 64, 64, 64, 256, false));
}

TEST_F(Reducer, PromoteCopiesOnlyTheMarkedTile) {
    const platform::capture::SurfaceRef surface = randomSurface(96, 64, KPixelFormatBGRA, 4);
    ASSERT_TRUE(reducer.reduce(surface.get(), 96, 64, 96, 64, 96 * 4, false));
    const uint8_t map[6] = {0, 1, 0, 0, 0, 0};  // 3 x 2 tiles; only (1, 0)
    reducer.promote(map, 3, 2);
    ASSERT_NE(reducer.validBaseline(), nullptr);
    const auto* base = static_cast<const uint8_t*>(reducer.validBaseline()->contents());
    const auto* out = static_cast<const uint8_t*>(reducer.output()->contents());
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 96 * 4; ++x) {
            // Tile (1, 0) covers pixels 32 to 63, which is bytes 128 to 255 in rows 0 to 31. Bytes
            // outside it must still be 0, so a new baseline has to start zeroed.
            const bool copied = y < 32 && x >= 32 * 4 && x < 64 * 4;
            const size_t i = size_t(y) * 96 * 4 + size_t(x);
            ASSERT_EQ(base[i], copied ? out[i] : 0) << x << "," << y;
        }
}

// At one byte a pixel, 70 x 40 splits into columns of 32, 32 and 6 and rows of 32 and 8. Copying a
// full 32 bytes for the last column would spill into bytes 0 to 25 of the next row, which the
// check expects to be 0.
TEST_F(Reducer, PromoteOfAGrayFrameCopiesTileWidthsInBytes) {
    const platform::capture::SurfaceRef surface = randomSurface(70, 40, KPixelFormatBGRA, 5);
    ASSERT_TRUE(reducer.reduce(surface.get(), 70, 40, 70, 40, 70, true));
    const uint8_t map[6] = {0, 0, 1, 0, 0, 0};  // the last, 6-pixel-wide tile of row 0
    reducer.promote(map, 3, 2);
    const auto* base = static_cast<const uint8_t*>(reducer.validBaseline()->contents());
    const auto* out = static_cast<const uint8_t*>(reducer.output()->contents());
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 70; ++x) {
            const size_t i = size_t(y) * 70 + size_t(x);
            ASSERT_EQ(base[i], (y < 32 && x >= 64) ? out[i] : 0) << x << "," << y;
        }
}

// With no reduce() before it there is no output to copy, so promote() must not mark a baseline as
// valid.
TEST_F(Reducer, PromoteWithoutAFrameDoesNothing) {
    reducer.promote(nullptr, 1, 1);
    EXPECT_EQ(reducer.validBaseline(), nullptr);
}

}  // namespace
}  // namespace Tavro
