// Parts of the test pattern drawn on their own are the same pixels as the
// whole picture of the same tick, so the capture back end can draw straight
// into frames and rectangles without a picture of its own.

#include "engine/frame/Format.h"
#include "engine/mac/TestPattern.h"
#include "engine/mac/TestPatternCapture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace Tavro {
namespace {

constexpr Size KSize{203, 97};

int64_t gNowNs = 0;  // the capture's clock in the test below

struct RectCase {
    const char* name;
    Rect rect;
};

const RectCase KRects[] = {
    {"Whole", Rect{0, 0, 97, 203}},
    {"OneOddColumn", Rect{5, 131, 60, 132}},
    {"UnalignedBlock", Rect{3, 7, 90, 196}},
    {"LastRowAndColumn", Rect{96, 202, 97, 203}},
};

TEST(TestPatternRect, EveryPartMatchesTheWholePictureOfItsTick) {
    TestPattern pattern;
    pattern.setSize(KSize);
    std::vector<uint8_t> whole(size_t(KSize.width) * KSize.height * 4);
    for (uint32_t tick : {0u, 7u, 40u}) {
        pattern.render(tick, whole.data());
        for (const RectCase& c : KRects) {
            const size_t rowBytes = size_t(c.rect.width()) * 4;
            std::vector<uint8_t> part(rowBytes * size_t(c.rect.height()), 0xA5);
            pattern.renderRect(tick, c.rect, part.data());
            for (int32_t y = c.rect.top; y < c.rect.bottom; ++y) {
                const uint8_t* want = whole.data() + (size_t(y) * KSize.width + size_t(c.rect.left)) * 4;
                ASSERT_EQ(0, std::memcmp(part.data() + size_t(y - c.rect.top) * rowBytes, want, rowBytes))
                    << c.name << " tick " << tick << " row " << y;
            }
        }
    }
}

// The back end's frames and rectangles are the pattern's picture of the
// tick its damage announced.
TEST(TestPatternRect, CaptureDrawsTheAnnouncedTickIntoFramesAndRectangles) {
    gNowNs = 0;
    TestPatternCapture capture(KSize.width, KSize.height, [] { return gNowNs; });
    ASSERT_TRUE(capture.init());
    TestPattern pattern;
    pattern.setSize(KSize);
    std::vector<uint8_t> want(size_t(KSize.width) * KSize.height * 4);
    for (int step = 0; step < 3; ++step) {
        gNowNs += TestPatternCapture::KTickNs;
        ASSERT_FALSE(capture.getDamagedRegion().rects.empty());
        Image frame;
        ASSERT_TRUE(capture.captureScreen(&frame));
        ASSERT_EQ(frame.size, KSize);
        pattern.render(capture.tick(), want.data());
        ASSERT_EQ(0, std::memcmp(frame.data(), want.data(), want.size())) << "step " << step;
        EXPECT_TRUE(capture.getDamagedRegion().rects.empty()) << "the tick was drawn";

        const Rect rect = KRects[2].rect;
        Image part;
        part.setProperties(Size{rect.width(), rect.height()}, KCaptureFormat);
        ASSERT_TRUE(capture.captureRect(rect, &part));
        for (int32_t y = rect.top; y < rect.bottom; ++y) {
            ASSERT_EQ(0, std::memcmp(part.pixel(0, y - rect.top),
                                     want.data() + (size_t(y) * KSize.width + rect.left) * 4,
                                     size_t(rect.width()) * 4));
        }
    }
}

}  // namespace
}  // namespace Tavro
