// The test-pattern capture: its picture against a rule-by-rule reference
// written here, its ticks and damage on a controlled clock, its copies, and
// the frame bus serving it to a reader.

#include "engine/base/Global.h"
#include "engine/frame/Format.h"
#include "engine/frame/FrameBus.h"
#include "engine/frame/Image.h"
#include "engine/mac/TestPattern.h"
#include "engine/mac/TestPatternCapture.h"
#include "shared/CpuFeatures.h"
#include "tests/support/DisplayWorld.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Tavro {
namespace {

// ---- the reference: one pixel at a time, straight from the drawing rules ----

struct Rgb {
    // Defaults to black. The defaulted comparison covers the three colours only; alpha is checked
    // separately in pixelAt().
    uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Scrambles a number into a colour seed with xor and shifts. The first xor matters: shifts and
// xors alone turn 0 into 0, and 0 is a real input, for example at pixel (0, 0). The steps rely on
// 32-bit wrap-around, so the type must stay uint32_t.
uint32_t refMix(uint32_t v) {
    uint32_t t = v ^ 0xBC614Eu;
    t = t ^ (t << 13);
    t = t ^ (t >> 17);
    t = t ^ (t << 5);
    return t;
}

// Takes red from the lowest byte, then green, then blue; the top byte is dropped. For 0x00332211
// the result is r 0x11, g 0x22, b 0x33.
Rgb bytesOf(uint32_t m) {
    return Rgb{uint8_t(m), uint8_t(m >> 8), uint8_t(m >> 16)};
}

// Applies the rules in drawing order, each one overwriting c, so the last rule that covers a pixel
// decides its colour and the order of the blocks must not change. Only the checkerboard reads n;
// everything else stands still from tick to tick. Coordinates are used unsigned for the wrapping
// arithmetic and signed for comparisons with the edges.
Rgb referencePixel(int32_t W, int32_t H, uint32_t n, int32_t x, int32_t y, bool lines = true) {
    const uint32_t ux = uint32_t(x), uy = uint32_t(y), uW = uint32_t(W);
    // 1. Checkerboard; n + y and n + x as signed values, C remainder.
    const int32_t sy = int32_t(n + uy);
    // The sum wraps as unsigned and is then read as signed. With n = 0xFFFFFFF0 and x = 0 it is
    // -16, whose remainder -16 counts as below 32; an unsigned remainder would be 48 and give the
    // other shade.
    const int32_t sx = int32_t(n + ux);
    // Light where exactly one of the two halves is "below 32". Pixel (5, 40) at tick 0 has 40 and
    // 5, one of each, so 200. Adding 32 to n flips both halves and leaves the result alone, so the
    // picture repeats every 32 ticks.
    const uint8_t grey = ((sy % 64) < 32) != ((sx % 64) < 32) ? 200 : 50;
    Rgb c{grey, grey, grey};
    // 2. Colour tiles.
    if (ux % 80 >= 10 && ux % 80 <= 69 && uy % 80 >= 10 && uy % 80 <= 69) {
        // Tiles are 60 pixels wide and high in steps of 80, which leaves a 10 pixel gutter on
        // every side where the checkerboard shows.
        static const Rgb palette[8] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},     {255, 255, 0},
                                       {255, 0, 255}, {0, 255, 255}, {128, 128, 128}, {255, 128, 0}};
        // Numbers the tiles row by row, with a partly visible last column counted: width 97 gives
        // (97 + 79) / 80 = 2 columns. The number modulo 8 picks the colour.
        c = palette[((ux / 80) + ((uW + 79) / 80) * (uy / 80)) % 8];
    }
    // 3. Ramps.
    if (y <= 31 && x <= 255) {
        // Steps every 8 pixels from 0 at the left to 31 * 255 / 31 = 255 in the last step, so it
        // fits a byte.
        const uint8_t a = uint8_t(((ux / 8) * 255) / 31);
        if (y <= 7)
            c = {a, a, a};
        else if (y <= 15)
            c = {a, 0, 0};
        else if (y <= 23)
            c = {0, a, 0};
        else
            c = {0, 0, a};
    }
    // 4. Noise, then stripes over it.
    const uint32_t k = (ux / 16 % 5) * 3 + (uy / 16 % 7) * 5;
    // k is the same for a whole 16 x 16 block, so noise covers blocks, while the colour comes from
    // the pixel's own index and differs inside the block. Block (1, 1) has k = 8, and 8 * 163 =
    // 1304 leaves 24, just outside the limit of 23.
    if ((k * 163) % 256 <= 23) c = bytesOf(refMix((uy * uW + ux) * 2654435761u));
    // Compares with the signed H - 100, which is negative for small pictures and so draws no
    // stripes; as an unsigned value it would wrap to a huge limit.
    if (y > 100 && y < H - 100 && (ux + uy) % 48 >= 40) {
        // 79897200 is 48 * 1664525, so the argument equals ((x + y) % 48) * 1664525. For x + y =
        // 140 that is 44 * 1664525. The stripes therefore all carry the same eight colours.
        const Rgb m = bytesOf(refMix((uy + ux) * 1664525u - ((ux + uy) / 48) * 79897200u));
        // The remainders keep the channels in 100..227, 50..177 and 150..213, so the additions
        // cannot overflow a byte.
        c = {uint8_t(m.r % 128 + 100), uint8_t(m.g % 128 + 50), uint8_t(m.b % 64 + 150)};
    }
    // 5. Grid cells.
    const uint32_t p = ux / 12 % 13, q = uy / 12 % 11;
    // The subtraction usually wraps below zero, which is harmless because 2^32 is a multiple of
    // 256. Cell p = 3, q = 3 gives 45 - 15 * 54 = -765, which is 3 modulo 256, so it is drawn. The
    // limits 2..9 fill only the inner 8 x 8 pixels of a 12 pixel cell.
    if ((45u - 15u * (7u * p + 11u * q)) % 256 <= 14 && ux % 12 >= 2 && ux % 12 <= 9 && uy % 12 >= 2 &&
        uy % 12 <= 9) {
        c = bytesOf(refMix(q * 1103515245u - p * 291350072u));
    }
    if (lines) {
        // 6. Horizontal lines. 7. Vertical lines.
        if (uy % 37 == 0 && x > 50 && x < W - 50) c = bytesOf(refMix(uy * 48271u));
        // Comes after the horizontal rule, so a vertical line wins where the two cross.
        if (ux % 41 == 0 && y > 50 && y < H - 50) c = bytesOf(refMix(ux * 16807u));
    }
    return c;
}

// The whole picture in the capture layout: blue, green, red, 255.
std::vector<uint8_t> referenceImage(int32_t w, int32_t h, uint32_t tick, bool lines = true) {
    // Rows are packed with no padding, which lets callers compare the whole picture with a single
    // memcmp.
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const Rgb c = referencePixel(w, h, tick, x, y, lines);
            uint8_t* px = &out[(size_t(y) * size_t(w) + size_t(x)) * 4];
            px[0] = c.b;
            px[1] = c.g;
            px[2] = c.r;
            px[3] = 255;
        }
    }
    return out;
}

// First differing pixel, for a readable failure.
std::string firstDifference(const uint8_t* got, const std::vector<uint8_t>& want, int32_t w) {
    // Steps by whole pixels, so a difference in one channel reports all four bytes.
    for (size_t i = 0; i < want.size(); i += 4) {
        if (std::memcmp(got + i, want.data() + i, 4) != 0) {
            // Turns the byte offset back into a position: at width 160, offset 1288 is pixel 322,
            // which is column 2 of row 2.
            const size_t px = i / 4;
            return "pixel (" + std::to_string(px % size_t(w)) + ", " + std::to_string(px / size_t(w)) +
                   ") is BGRA " + std::to_string(got[i]) + "," + std::to_string(got[i + 1]) + "," +
                   std::to_string(got[i + 2]) + "," + std::to_string(got[i + 3]) + ", want " +
                   std::to_string(want[i]) + "," + std::to_string(want[i + 1]) + "," +
                   std::to_string(want[i + 2]) + "," + std::to_string(want[i + 3]);
        }
    }
    return "equal";
}

::testing::AssertionResult equalsReference(const Image& image, uint32_t tick, bool lines = true) {
    const std::vector<uint8_t> want = referenceImage(image.size.width, image.size.height, tick, lines);
    // Format, byte count and presence of pixels are checked before the comparison, because memcmp
    // reads want.size() bytes from the image.
    if (!image.format.isEqualTo(KCaptureFormat) || image.byteCount() != want.size() || !image.hasPixels())
        return ::testing::AssertionFailure()
               << "image is not " << image.size.width << "x" << image.size.height << " in the capture layout";
    if (std::memcmp(image.data(), want.data(), want.size()) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "tick " << tick << ": " << firstDifference(image.data(), want, image.size.width);
}

// ---- a clock the tests move ----

std::atomic<int64_t> gNowNs{0};
// A plain function, so its address can be given to the capture as its clock. Time stands still
// between calls to advanceMs(), which makes the 99 ms and 100 ms boundaries exact.
int64_t fakeNow() {
    return gNowNs.load();
}
constexpr int64_t KMs = 1'000'000;

class PatternClock : public ::testing::Test {
protected:
    // Runs before the test body builds its capture, so the capture starts from the same moment in
    // every test whatever an earlier one added.
    void SetUp() override { gNowNs = 5'000 * KMs; }
    void advanceMs(int64_t ms) { gNowNs += ms * KMs; }
};

// Restores the real processor record after a test forced a variant.
struct CpuOverride {
    // Passes the address of f. The caller's variant lives in a vector that outlasts this guard.
    explicit CpuOverride(const ColorSIMD::CpuFeatures& f) { ColorSIMD::overrideCpuForTesting(&f); }
    // Runs on every way out of the scope, including an early return from a failed assertion, so a
    // forced variant does not leak into later tests.
    ~CpuOverride() { ColorSIMD::overrideCpuForTesting(nullptr); }
};

// ---- the picture ----

struct PictureCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    int32_t w, h;
    uint32_t tick;
};

// Widths off the 4- and 8-pixel steps, sizes too small for stripes or lines,
// both sizes the product uses, and a tick whose sums go negative as signed
// values.
const PictureCase KPictureCases[] = {
    {"Default800x600Tick0", 800, 600, 0},
    {"Default800x600Tick37", 800, 600, 37},
    {"Odd83x67Tick5", 83, 67, 5},
    {"Tiny3x2Tick1", 3, 2, 1},
    {"Narrow1x300Tick9", 1, 300, 9},
    {"Tall130x301Tick2", 130, 301, 2},
    {"Tablet1584x1184Tick24", 1584, 1184, 24},
    {"Hd1920x1080Tick63", 1920, 1080, 63},
    {"SignedWrap97x70", 97, 70, 0xFFFFFFF0u},
};

// Found by the test library when it prints a parameter; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const PictureCase& c, std::ostream* os) {
    *os << c.name;
}

class PatternPicture : public ::testing::TestWithParam<PictureCase> {};

// Draws the same picture once per instruction set and holds each against the one scalar reference,
// so the variants must agree with the rules and thereby with each other.
TEST_P(PatternPicture, EveryVectorVariantDrawsTheRules) {
    const PictureCase& c = GetParam();
    std::vector<ColorSIMD::CpuFeatures> variants{{false, false}};
    // Asks for the real processor before anything is forced. The wider variant joins only where it
    // can run, since forcing it elsewhere would execute unsupported instructions.
    if (ColorSIMD::detectedCpu().avx2) variants.push_back({true, true});
    TestPattern pattern;
    pattern.setSize(Size{c.w, c.h});
    for (const ColorSIMD::CpuFeatures& variant : variants) {
        // Scoped to one pass of the loop, so the real record is back before the next variant is
        // forced.
        CpuOverride force(variant);
        Image out;
        out.setProperties(Size{c.w, c.h}, KCaptureFormat);
        pattern.render(c.tick, out.data());
        EXPECT_TRUE(equalsReference(out, c.tick)) << (variant.avx2 ? "avx2" : "sse2");
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PatternPicture, ::testing::ValuesIn(KPictureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Swaps the stored blue, green, red order into Rgb. The alpha check does not stop the test, so the
// colour is still returned and compared.
Rgb pixelAt(const Image& image, int32_t x, int32_t y) {
    const uint8_t* p = image.pixel(x, y);
    EXPECT_EQ(p[3], 255) << "alpha at " << x << ", " << y;
    return Rgb{p[2], p[1], p[0]};
}

TEST(PatternLandmarks, KnownPixelsOf800x600) {
    TestPattern pattern;
    pattern.setSize(Size{800, 600});
    Image out;
    out.setProperties(Size{800, 600}, KCaptureFormat);
    // The gutter pixel (5, 40) shows only the checkerboard.
    for (uint32_t tick = 0; tick <= 24; ++tick) {
        pattern.render(tick, out.data());
        // The checkerboard moves by one pixel per tick. At tick 23 the sums are 63 and 28, in
        // different halves, so light; at tick 24 they are 64 and 29, both in a lower half, so
        // dark.
        const uint8_t grey = tick <= 23 ? 200 : 50;
        EXPECT_EQ(pixelAt(out, 5, 40), (Rgb{grey, grey, grey})) << "tick " << tick;
    }
    // The loop left tick 24 in the buffer. These landmarks are covered by rules that ignore the
    // tick, but rendering again fixes the whole picture.
    pattern.render(0, out.data());
    EXPECT_EQ(pixelAt(out, 90, 90), (Rgb{255, 255, 0}));             // tile (1 + 10 * 1) mod 8 = 3
    // Pixel (20, 20) also lies in the first colour tile, so this shows that the ramp is drawn over
    // the tiles.
    EXPECT_EQ(pixelAt(out, 20, 20), (Rgb{0, 16, 0}));                // green ramp, A = 2 * 255 / 31
    // The grey ramp is black in this column; the noise is drawn later and replaces it.
    EXPECT_EQ(pixelAt(out, 0, 0), bytesOf(refMix(0)));               // noise, k = 0
    EXPECT_EQ(pixelAt(out, 300, 37), bytesOf(refMix(37 * 48271u)));  // a horizontal line
    EXPECT_EQ(pixelAt(out, 41, 300), bytesOf(refMix(41 * 16807u)));  // a vertical line
}

TEST(PatternLandmarks, HundredSquareHasNoLines) {
    TestPattern pattern;
    pattern.setSize(Size{100, 100});
    Image out;
    out.setProperties(Size{100, 100}, KCaptureFormat);
    pattern.render(3, out.data());
    // At 100 x 100 a line would need x > 50 and x < 50 at once, so none fits. Comparing with a
    // reference whose line rules are switched off proves that none was drawn.
    EXPECT_TRUE(equalsReference(out, 3, /*lines=*/false));
}

// ---- phase recovery: how a test finds the picture a received frame shows ----

TEST(PatternPhase, FrameNamesItsTickModulo32) {
    TestPattern pattern;
    pattern.setSize(Size{320, 200});
    Image frame, expected;
    frame.setProperties(Size{320, 200}, KCaptureFormat);
    expected.setProperties(Size{320, 200}, KCaptureFormat);
    // Seventy ticks pass through two full repeats of the picture and into a third.
    for (uint32_t tick = 0; tick < 70; ++tick) {
        pattern.render(tick, frame.data());
        const int32_t phase = pattern.phaseOf(frame);
        // Only the tick within one repeat can be recovered: the picture of tick 40 is the one of
        // tick 8.
        ASSERT_EQ(phase, int32_t(tick % TestPattern::KPeriodTicks)) << "tick " << tick;
        // The recipe for a received frame: render the phase, compare.
        pattern.render(uint32_t(phase), expected.data());
        ASSERT_EQ(std::memcmp(frame.data(), expected.data(), frame.byteCount()), 0) << "tick " << tick;
    }
}

TEST(PatternPhase, ToleratesEncodingNoiseAndRejectsOtherPictures) {
    TestPattern pattern;
    pattern.setSize(Size{320, 200});
    Image frame;
    frame.setProperties(Size{320, 200}, KCaptureFormat);
    pattern.render(13, frame.data());
    uint8_t* bytes = frame.data();
    for (size_t i = 0; i < frame.byteCount(); ++i) {
        // Byte 1 gives 7919 % 61 = 50 and so a change of +20. The checkerboard shades 50 and 200
        // stay apart under this noise, at most 80 against at least 170, so the phase can still be
        // read.
        const int delta = int((i * 7919) % 61) - 30;  // -30 .. 30, deterministic
        // Clamped before the cast, since 250 + 20 would otherwise wrap to 14 and turn a light
        // pixel dark.
        bytes[i] = uint8_t(std::clamp(int(bytes[i]) + delta, 0, 255));
    }
    EXPECT_EQ(pattern.phaseOf(frame), 13);

    Image grey;
    grey.setProperties(Size{320, 200}, KCaptureFormat);
    // A flat grey holds no checkerboard, so there is no phase to name and the answer is -1 instead
    // of a best guess.
    std::memset(grey.data(), 128, grey.byteCount());
    EXPECT_EQ(pattern.phaseOf(grey), -1);

    // One column wider than the pattern: a frame of another size is answered with -1 too.
    Image otherSize;
    otherSize.setProperties(Size{321, 200}, KCaptureFormat);
    EXPECT_EQ(pattern.phaseOf(otherSize), -1);
}

// ---- ticks and damage ----

bool isWholeFrame(const Region& damage, int32_t w, int32_t h) {
    // Rect lists top, left, bottom, right, so the height comes before the width here.
    return damage.rects.size() == 1 && damage.rects[0] == (Rect{0, 0, h, w});
}

TEST_F(PatternClock, InitDrawsTickZeroWithoutDamage) {
    TestPatternCapture capture(160, 120, &fakeNow);
    ASSERT_TRUE(capture.init());
    // One millisecond short of the 100 ms interval, so tick 0 must still stand.
    advanceMs(99);
    EXPECT_TRUE(capture.getDamagedRegion().rects.empty());
    EXPECT_EQ(capture.getMovedRegions().count, 0);
    Image frame;
    ASSERT_TRUE(capture.captureScreen(&frame));
    EXPECT_EQ(capture.tick(), 0u);
    EXPECT_TRUE(equalsReference(frame, 0));
}

TEST_F(PatternClock, TickDamagesWholeFrameUntilCaptured) {
    TestPatternCapture capture(160, 120, &fakeNow);
    ASSERT_TRUE(capture.init());
    Image frame;
    // Takes tick 0 first, so the damage seen below can only come from the new tick.
    ASSERT_TRUE(capture.captureScreen(&frame));

    advanceMs(100);
    EXPECT_TRUE(isWholeFrame(capture.getDamagedRegion(), 160, 120));
    EXPECT_EQ(capture.tick(), 1u);
    advanceMs(50);  // no capture in between: still the whole frame, no new tick
    EXPECT_TRUE(isWholeFrame(capture.getDamagedRegion(), 160, 120));
    EXPECT_EQ(capture.tick(), 1u);
    EXPECT_EQ(capture.getMovedRegions().count, 0);

    ASSERT_TRUE(capture.captureScreen(&frame));
    EXPECT_TRUE(equalsReference(frame, 1));
    advanceMs(49);  // 99 ms after the tick, and captured
    EXPECT_TRUE(capture.getDamagedRegion().rects.empty());
    // Completes 100 ms since tick 1 was announced. The capture in between does not restart the
    // interval.
    advanceMs(1);
    EXPECT_TRUE(isWholeFrame(capture.getDamagedRegion(), 160, 120));
    EXPECT_EQ(capture.tick(), 2u);
}

TEST_F(PatternClock, LongPauseGivesOneTickAndRestartsTheInterval) {
    TestPatternCapture capture(64, 48, &fakeNow);
    ASSERT_TRUE(capture.init());
    Image frame;
    // Three full intervals pass unobserved, yet the tick moves from 0 to 1 and not to 3.
    advanceMs(350);
    EXPECT_TRUE(isWholeFrame(capture.getDamagedRegion(), 64, 48));
    EXPECT_EQ(capture.tick(), 1u);
    ASSERT_TRUE(capture.captureScreen(&frame));
    // 449 ms after the start. Counting on the original grid would have given another tick at 400
    // ms.
    advanceMs(99);  // the next tick is 100 ms after this one, not on the old grid
    EXPECT_TRUE(capture.getDamagedRegion().rects.empty());
    EXPECT_EQ(capture.tick(), 1u);
}

// ---- copies ----

struct ScreenTargetCase {
    const char* name;
    Size size;
    Format format;
    bool reusesBuffer;  // the image already fits: no new buffer
};

// The pattern is 40 x 30. A pooled frame left Gray8 at the same size would
// overflow if only the size were checked.
const ScreenTargetCase KScreenTargets[] = {
    {"Empty", {0, 0}, KCaptureFormat, false},
    {"OtherSize", {41, 30}, KCaptureFormat, false},
    {"SameSizeGray8", {40, 30}, KGray8Format, false},
    {"AlreadyFits", {40, 30}, KCaptureFormat, true},
};

void PrintTo(const ScreenTargetCase& c, std::ostream* os) {
    *os << c.name;
}

// PatternClock already derives from the library's Test class, so only the parameter interface is
// added; TestWithParam would bring in a second Test base.
class PatternScreenTarget : public PatternClock, public ::testing::WithParamInterface<ScreenTargetCase> {};

TEST_P(PatternScreenTarget, TakesPatternShapeAndPixels) {
    const ScreenTargetCase& c = GetParam();
    TestPatternCapture capture(40, 30, &fakeNow);
    ASSERT_TRUE(capture.init());
    Image image;
    // The empty case keeps a default-built image, so the capture has to give it both shape and
    // storage.
    if (c.size.width > 0) image.setProperties(c.size, c.format);
    const uint8_t* before = image.buffer.data();
    ASSERT_TRUE(capture.captureScreen(&image));
    EXPECT_TRUE(equalsReference(image, 0));
    // The address is compared only where the buffer must be kept. In the other cases a new
    // allocation may happen to land on the old address, so a difference would prove nothing.
    if (c.reusesBuffer) {
        EXPECT_EQ(image.buffer.data(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, PatternScreenTarget, ::testing::ValuesIn(KScreenTargets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PatternClock, CaptureScreenRefusesNullImage) {
    TestPatternCapture capture(40, 30, &fakeNow);
    ASSERT_TRUE(capture.init());
    EXPECT_FALSE(capture.captureScreen(nullptr));
}

struct RectCase {
    const char* name;
    // Top, left, bottom, right in pattern pixels; bottom and right are exclusive.
    Rect rect;
    Size imageSize;  // the caller's image, capture layout
    bool result;
    // Rows below the pattern are left out without failing the call: top 80 in a pattern of 90 rows
    // gives 10 of the 20 requested. Columns outside the pattern make the call fail.
    int32_t rowsCopied;  // rows of the rectangle that hold pattern pixels
};

// The pattern is 120 x 90; images are filled with 0xAB first.
const RectCase KRectCases[] = {
    {"Inside", {10, 20, 30, 70}, {50, 20}, true, 20},
    {"ExtendsBelow", {80, 5, 100, 37}, {32, 20}, true, 10},
    {"WholeWidthLastRow", {89, 0, 90, 120}, {120, 1}, true, 1},
    {"StartsBelow", {90, 0, 95, 10}, {10, 5}, true, 0},
    {"ColumnsPastRight", {0, 100, 10, 121}, {21, 10}, false, 0},
    {"NegativeLeft", {0, -1, 10, 10}, {11, 10}, false, 0},
    {"NegativeTop", {-1, 0, 10, 10}, {10, 11}, false, 0},
    {"ImageTooSmall", {0, 0, 10, 10}, {10, 9}, false, 0},
};

void PrintTo(const RectCase& c, std::ostream* os) {
    *os << c.name;
}

class PatternRect : public PatternClock, public ::testing::WithParamInterface<RectCase> {};

// Checks every byte of the caller's image, so it covers what must be left alone as well as what
// must be copied.
TEST_P(PatternRect, CopiesOnlyExistingRows) {
    const RectCase& c = GetParam();
    TestPatternCapture capture(120, 90, &fakeNow);
    ASSERT_TRUE(capture.init());
    const std::vector<uint8_t> whole = referenceImage(120, 90, 0);
    Image image;
    image.setProperties(c.imageSize, KCaptureFormat);
    // A known filler makes an unwanted write visible in the rows that should stay untouched.
    std::memset(image.data(), 0xAB, image.byteCount());

    EXPECT_EQ(capture.captureRect(c.rect, &image), c.result);
    const size_t rowBytes = size_t(c.rect.width()) * 4;
    // Translates a byte of the small image into the whole picture. In the case that extends below,
    // rows are 32 * 4 = 128 bytes, so byte 128 is row 1, column 0 and maps to ((80 + 1) * 120 + 5)
    // * 4 = 38900.
    for (size_t i = 0; i < image.byteCount(); ++i) {
        const size_t row = rowBytes ? i / rowBytes : 0;
        uint8_t want = 0xAB;
        // After a refused call the filler is expected everywhere, so a failure must be decided
        // before the first pixel is written.
        if (c.result && row < size_t(c.rowsCopied)) {
            const size_t column = (i % rowBytes) / 4;
            want = whole[((size_t(c.rect.top) + row) * 120 + size_t(c.rect.left) + column) * 4 + i % 4];
        }
        ASSERT_EQ(image.data()[i], want) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rects, PatternRect, ::testing::ValuesIn(KRectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PatternClock, CaptureRectRefusesGray8Image) {
    TestPatternCapture capture(120, 90, &fakeNow);
    ASSERT_TRUE(capture.init());
    Image gray;
    // Larger than the requested rectangle in both directions, so the refusal has to come from the
    // format and not from the size.
    gray.setProperties(Size{40, 40}, KGray8Format);
    EXPECT_FALSE(capture.captureRect(Rect{0, 0, 10, 10}, &gray));
}

// ---- fixed geometry ----

TEST(PatternGeometry, CentreCursorUnitScaleNoNativeSizeNoChanges) {
    TestPatternCapture odd(801, 601);
    // Starts from values no correct answer has, so an output that was not written fails the
    // checks.
    int32_t x = -1, y = -1;
    odd.getCursorPos(x, y);
    // Halves are rounded down: 801 / 2 is 400 and 601 / 2 is 300.
    EXPECT_EQ(x, 400);
    EXPECT_EQ(y, 300);
    EXPECT_EQ(odd.getScaleFactor(), 1.0);
    EXPECT_FALSE(odd.hasCursorChanged());
    EXPECT_FALSE(odd.hasResolutionChangeSys());
    EXPECT_EQ(odd.getResolution(), (Size{801, 601}));
    // No display stands behind the pattern: its native size is unknown, so
    // a resized capture scales no cursor.
    EXPECT_EQ(odd.getNativeResolution(), (Size{0, 0}));
    // The resize size is global and shared with other tests, so it is saved and put back. The
    // check between uses EXPECT, which lets the test go on to the restoring lines.
    const int32_t resizeW = GCaptureResizeW, resizeH = GCaptureResizeH;
    GCaptureResizeW = 1584;
    GCaptureResizeH = 1184;
    EXPECT_EQ(odd.getCursorScaleFactor(), 1.0);
    GCaptureResizeW = resizeW;
    GCaptureResizeH = resizeH;

    TestPatternCapture tablet(1584, 1184);
    int32_t mx = -1, my = -1, mw = -1, mh = -1;
    tablet.getCaptureMonitorRect(mx, my, mw, mh);
    EXPECT_EQ(mx, 0);
    EXPECT_EQ(my, 0);
    EXPECT_EQ(mw, 1584);
    EXPECT_EQ(mh, 1184);
}

// The pattern's cursor is its own, whatever the system's does: no picture,
// never a change, the pointer at the centre, no pointer geometry.
TEST(PatternGeometry, CursorIgnoresTheSystemCursorAndPointer) {
    test::DisplayWorld world;
    // A visible system cursor and a pointer away from the centre are in place before the capture
    // starts, so picking up either of them would show below.
    ASSERT_TRUE(test::showCursor(test::arrowPicture()));
    ASSERT_TRUE(platform::display::sim::setPointer(10, 20));
    TestPatternCapture capture(200, 100);
    ASSERT_TRUE(capture.init());
    EXPECT_FALSE(capture.hasCursorChanged());
    ASSERT_TRUE(test::showCursor(test::arrowPicture()));  // a new seed
    ASSERT_TRUE(platform::display::sim::setPointer(30, 40));
    EXPECT_FALSE(capture.hasCursorChanged());
    Image image;
    std::vector<uint8_t> mask;
    int32_t hotX = -1, hotY = -1;
    EXPECT_FALSE(capture.captureCursor(&image, mask, hotX, hotY));
    int32_t x = -1, y = -1;
    capture.getCursorPos(x, y);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 50);
    SysCapture::PointerGeometry geometry;
    EXPECT_FALSE(capture.pointerGeometry(geometry));
    EXPECT_EQ(capture.getCursorSeed(), 0u);
}

TEST(PatternGeometry, EmptySizeCapturesNothing) {
    // A negative height beside a zero width must come out as an empty size of 0 x 0, not as a huge
    // unsigned count.
    TestPatternCapture capture(0, -5);
    ASSERT_TRUE(capture.init());
    EXPECT_EQ(capture.getResolution(), (Size{0, 0}));
    EXPECT_TRUE(capture.getDamagedRegion().rects.empty());
    Image image;
    // An empty picture counts as a successful capture that yields no bytes, not as an error.
    EXPECT_TRUE(capture.captureScreen(&image));
    EXPECT_EQ(image.byteCount(), 0u);
}

// ---- the frame bus serving the pattern ----

TEST_F(PatternClock, FrameBusReaderSeesEachTickPixelExact) {
    constexpr int32_t W = 96, H = 72;
    FrameBus bus;
    bus.pool.fill(FrameBus::KPoolFrames);
    auto owned = std::make_unique<TestPatternCapture>(W, H, &fakeNow);
    ASSERT_TRUE(owned->init());
    // The raw pointer is taken before the move, which empties owned. It stays valid only while the
    // bus keeps this capture.
    TestPatternCapture* capture = owned.get();  // owned by the bus from here on
    bus.set(std::move(owned));

    // Declared after the bus, so the reader and the update are destroyed before it.
    FrameBus::Reader reader;
    FrameBus::Update update;
    bus.attach(reader);
    TestPattern pattern;
    pattern.setSize(Size{W, H});

    auto takeNext = [&]() {
        // Uses the real clock for the limit, because the fake one stands still and would let the
        // loop run for ever. A wait may end without a new frame, hence the repeated try.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < limit) {
            bus.waitForFrame(reader);
            if (bus.take(reader, update)) return true;
        }
        return false;
    };

    ASSERT_TRUE(takeNext());
    // The first frame after attaching is a full one, since the reader has no earlier picture to
    // which damage could apply.
    EXPECT_TRUE(update.full);
    EXPECT_TRUE(equalsReference(*update.frame, 0));
    for (uint32_t tick = 1; tick <= 3; ++tick) {
        // The clock moves only after the previous frame was taken, so each pass produces exactly
        // one tick and none is merged with the next.
        advanceMs(100);
        ASSERT_TRUE(takeNext()) << "tick " << tick;
        EXPECT_EQ(capture->tick(), tick);
        EXPECT_TRUE(isWholeFrame(update.damage, W, H)) << "tick " << tick;
        EXPECT_EQ(update.moves.count, 0);
        EXPECT_TRUE(equalsReference(*update.frame, tick));
        // Equal to the tick itself because these ticks lie below 32, where the picture has not yet
        // repeated.
        EXPECT_EQ(pattern.phaseOf(*update.frame), int32_t(tick));
    }
    // The reader leaves and the update lets go of its frame while the bus still exists.
    bus.detach(reader);
    update.clear();
}

}  // namespace
}  // namespace Tavro
