// The built-in kernels against per-pixel references, on every vector variant
// this processor runs.
#include "platform/metal/PixelRows.h"
#include "tests/platform/metal/MetalTestSupport.h"

#include <gtest/gtest.h>
#include <ostream>

namespace platform::metal::test {
namespace {

using capture::KPixelFormatBGRA;
using capture::KPixelFormatL10R;
using rows::SimdLevel;

// Scalar is present on every machine, and the list never goes above rows::best(): an AVX2
// processor gives all three levels, an SSE2 one gives scalar and SSE2. Tests force each entry in
// turn, so the same input passes through each row variant.
std::vector<SimdLevel> levels() {
    std::vector<SimdLevel> out{SimdLevel::Scalar};
    if (rows::best() != SimdLevel::Scalar) out.push_back(SimdLevel::SSE2);
    if (rows::best() == SimdLevel::AVX2) out.push_back(SimdLevel::AVX2);
    return out;
}

const char* levelName(SimdLevel level) {
    return level == SimdLevel::AVX2 ? "AVX2" : level == SimdLevel::SSE2 ? "SSE2" : "scalar";
}

// A forced SIMD level outlives the call that sets it, so TearDown puts the best level back.
// googletest runs TearDown even when an ASSERT ends the body early, so a failure under Scalar
// cannot change what the next test runs.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override { gpu.make(); }
    void TearDown() override { rows::forceSimdLevel(rows::best()); }
    Gpu gpu;
};

// ---- reduce ----------------------------------------------------------------

struct FitCase {
    const char* name;
    int texW, texH;
    // The window read from the texture. It must lie inside texW by texH, so srcX + srcW may equal
    // texW but not exceed it.
    int srcX, srcY, srcW, srcH;
    // Where the scaled picture lands in the destination. What dstW by dstH has beyond this
    // rectangle is the black border: content of height 44 at y 7 in 59 rows leaves 7 rows above
    // and 8 below.
    int contentX, contentY, contentW, contentH;
    int dstW, dstH;
    bool bilinear;
};

// googletest prints a parameter through this operator; without it a failing case would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const FitCase& c) {
    return os << c.name;
}

// Each route of the kernel (straight, halving, doubling, general area,
// bilinear), odd sizes, a crop window, black borders, more than 16 taps.
const FitCase KFits[] = {
    {"SameSize35x19", 35, 19, 0, 0, 35, 19, 0, 0, 35, 19, 35, 19, false},
    {"CropWindow41x23To33x17", 41, 23, 4, 3, 33, 17, 0, 0, 33, 17, 33, 17, false},
    {"Halve66x34", 66, 34, 0, 0, 66, 34, 0, 0, 33, 17, 33, 17, false},
    {"Double33x17", 33, 17, 0, 0, 33, 17, 0, 0, 66, 34, 66, 34, false},
    {"AreaOdd67x35To33x17", 67, 35, 0, 0, 67, 35, 0, 0, 33, 17, 33, 17, false},
    {"ScaleToFitWithBars96x54To79x59", 96, 54, 0, 0, 96, 54, 0, 7, 79, 44, 79, 59, false},
    {"BilinearEnlarge17x9To70x40", 17, 9, 0, 0, 17, 9, 0, 1, 70, 37, 70, 40, true},
    {"Bilinear100x50To400x400", 100, 50, 0, 0, 100, 50, 0, 100, 400, 200, 400, 400, true},
    {"MoreThan16Taps400x300To13x10", 400, 300, 0, 0, 400, 300, 0, 0, 13, 10, 13, 10, false},
    {"Area3168x2368To1584x1184", 3168, 2368, 0, 0, 3168, 2368, 0, 0, 1584, 1184, 1584, 1184, false},
    {"Scale1920x1080To1584x1184", 1920, 1080, 0, 0, 1920, 1080, 0, 146, 1584, 891, 1584, 1184, false},
    {"Crop1600x1200To1584x1184", 1600, 1200, 8, 8, 1584, 1184, 0, 0, 1584, 1184, 1584, 1184, false},
};

class ReduceFit : public KernelTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(ReduceFit, MatchesReferenceInBothFormatsAndDepths) {
    const FitCase& c = GetParam();
    // One generator with a fixed seed serves both depths, so the second surface depends on how
    // many values the first one drew.
    std::mt19937 random(7);
    for (const uint32_t depth : {KPixelFormatBGRA, KPixelFormatL10R}) {
        const capture::SurfaceRef surface = randomSurface(c.texW, c.texH, depth, random);
        for (const bool gray : {false, true}) {
            // The last field, dstStride, stays 0 here because it depends on the output format; it
            // is set just below, before the reference or the kernel sees it.
            ReduceParams p{c.srcX,     c.srcY,     c.srcW, c.srcH, c.contentX,     c.contentY,
                           c.contentW, c.contentH, c.dstW, c.dstH, gray ? 1u : 0u, c.bilinear ? 1u : 0u,
                           0};
            // A row padding that the kernel must leave alone.
            p.dstStride = uint32_t(c.dstW * (gray ? 1 : 4) + 12);
            // The expected bytes do not depend on the SIMD level, so one reference serves each
            // level in the loop below.
            const std::vector<uint8_t> expected = referenceReduce(*surface, p);
            for (const SimdLevel level : levels()) {
                rows::forceSimdLevel(level);
                std::vector<uint8_t> got;
                ASSERT_EQ(gpu.runReduce(surface.get(), p, &got), CommandBufferStatus::Completed);
                // Whole buffers are compared, so a wrong size or a write into the 12 padding bytes
                // of a row fails as surely as a wrong pixel.
                ASSERT_TRUE(got == expected) << (depth == KPixelFormatL10R ? "10-bit " : "8-bit ")
                                             << (gray ? "Gray8 " : "BGRA32 ") << levelName(level);
            }
        }
    }
}

// The case name becomes the test name's suffix, so names in KFits must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fits, ReduceFit, ::testing::ValuesIn(KFits),
                         [](const auto& info) { return std::string(info.param.name); });

// Any window, content rectangle and filter the parameters can describe.
TEST_F(KernelTest, RandomParametersMatchReference) {
    // The seed is printed with the round on failure. Rounds share one generator, so round 40 can
    // only be reached by drawing rounds 0 to 39 first, and adding or reordering a draw changes
    // every case after it.
    const unsigned seed = 20240611;
    std::mt19937 random(seed);
    // Both bounds are inclusive, which is why pick(0, texW - srcW) is valid even when the window
    // is as wide as the texture and the range shrinks to 0.
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    for (int round = 0; round < 150; ++round) {
        const uint32_t depth = pick(0, 1) ? KPixelFormatL10R : KPixelFormatBGRA;
        const int texW = pick(1, 48), texH = pick(1, 48);
        const capture::SurfaceRef surface = randomSurface(texW, texH, depth, random);
        ReduceParams p{};
        // Sizes are drawn before positions, so that each position can be limited to the room left.
        // With texW 48 and srcW 40, srcX is 0 to 8 and the window ends at 48 at most. The content
        // rectangle follows the same order within the destination.
        p.srcW = pick(1, texW);
        p.srcH = pick(1, texH);
        p.srcX = pick(0, texW - p.srcW);
        p.srcY = pick(0, texH - p.srcH);
        p.dstW = pick(1, 70);
        p.dstH = pick(1, 70);
        p.contentW = pick(1, p.dstW);
        p.contentH = pick(1, p.dstH);
        p.contentX = pick(0, p.dstW - p.contentW);
        p.contentY = pick(0, p.dstH - p.contentH);
        p.grayscale = uint32_t(pick(0, 1));
        p.bilinear = uint32_t(pick(0, 1));
        // The padding need not be a multiple of 4: 70 BGRA pixels with 9 extra bytes give a stride
        // of 289, so later rows start at unaligned addresses.
        p.dstStride = uint32_t(p.dstW * (p.grayscale ? 1 : 4) + pick(0, 9));
        const std::vector<uint8_t> expected = referenceReduce(*surface, p);
        for (const SimdLevel level : levels()) {
            rows::forceSimdLevel(level);
            std::vector<uint8_t> got;
            ASSERT_EQ(gpu.runReduce(surface.get(), p, &got), CommandBufferStatus::Completed);
            ASSERT_TRUE(got == expected) << "seed " << seed << " round " << round << " " << levelName(level);
        }
    }
}

// Weights of every axis sum to 256, so a plain colour comes out unchanged
// whatever the sizes.
TEST_F(KernelTest, PlainColourSurvivesEveryFilter) {
    std::mt19937 random(99);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    for (int round = 0; round < 60; ++round) {
        const int texW = pick(1, 300), texH = pick(1, 200);
        capture::SurfaceRef surface = capture::Surface::create(texW, texH, KPixelFormatBGRA);
        auto* bytes = static_cast<uint8_t*>(surface->baseAddress());
        for (int y = 0; y < texH; ++y) {
            for (int x = 0; x < texW; ++x) {
                // Rows are found through bytesPerRow, since a surface may pad its rows beyond texW
                // * 4.
                uint8_t* px = bytes + size_t(y) * surface->bytesPerRow() + size_t(x) * 4;
                // Three different colour values expose swapped channels, and the source alpha of 7
                // shows that the kernel writes 255 itself instead of copying or filtering alpha.
                px[0] = 200, px[1] = 100, px[2] = 50, px[3] = 7;
            }
        }
        const int w = pick(1, 120), h = pick(1, 120);
        // The window is the whole texture and the content fills the destination, so no border
        // pixel can differ from the colour. The stride is exactly w * 4, which lets the check
        // below treat each group of four bytes as a pixel.
        const ReduceParams p{0, 0, texW, texH, 0, 0, w, h, w, h, 0, uint32_t(pick(0, 1)), uint32_t(w * 4)};
        std::vector<uint8_t> got;
        ASSERT_EQ(gpu.runReduce(surface.get(), p, &got), CommandBufferStatus::Completed);
        for (size_t i = 0; i < got.size(); i += 4) {
            ASSERT_EQ(got[i], 200) << texW << "x" << texH << " into " << w << "x" << h;
            ASSERT_EQ(got[i + 1], 100);
            ASSERT_EQ(got[i + 2], 50);
            ASSERT_EQ(got[i + 3], 255);
        }
    }
}

// Gray is (77 R + 150 G + 29 B) >> 8, with weights that add up to 256. White gives 255 * 256 >> 8
// = 255, and pure red gives 77 * 255 = 19635, which shifts down to 76, not the nearest value 77.
TEST_F(KernelTest, GrayOfWhiteAndRed) {
    capture::SurfaceRef surface = capture::Surface::create(2, 1, KPixelFormatBGRA);
    const uint8_t pixels[8] = {255, 255, 255, 0, 0, 0, 255, 0};  // white, then pure red
    std::memcpy(surface->baseAddress(), pixels, sizeof(pixels));
    const ReduceParams p{0, 0, 2, 1, 0, 0, 2, 1, 2, 1, 1, 0, 2};
    std::vector<uint8_t> got;
    ASSERT_EQ(gpu.runReduce(surface.get(), p, &got), CommandBufferStatus::Completed);
    EXPECT_EQ(got, (std::vector<uint8_t>{255, 76}));
}

TEST_F(KernelTest, TenBitChannelsRoundToNearest) {
    capture::SurfaceRef surface = capture::Surface::create(3, 1, KPixelFormatL10R);
    // The arguments are red, green and blue, as the expected bytes show. The third word passes 0
    // as a fourth value and must still come out with alpha 255.
    const uint32_t words[3] = {capture::packL10r(1023, 0, 2), capture::packL10r(3, 511, 512),
                               capture::packL10r(0, 1, 0, 0)};
    // A single memcpy is enough because the surface has one row, so row padding does not come into
    // play.
    std::memcpy(surface->baseAddress(), words, sizeof(words));
    const ReduceParams p{0, 0, 3, 1, 0, 0, 3, 1, 3, 1, 0, 0, 12};
    std::vector<uint8_t> got;
    ASSERT_EQ(gpu.runReduce(surface.get(), p, &got), CommandBufferStatus::Completed);
    // B, G, R, alpha: 2 -> 0.499 -> 0, 1023 -> 255; 512 -> 127.62 -> 128,
    // 511 -> 127.38 -> 127, 3 -> 0.748 -> 1; 1 -> 0.249 -> 0; alpha opaque.
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 255, 255, 128, 127, 1, 255, 0, 0, 0, 255}));
}

// ---- vyTileDiff ------------------------------------------------------------------

struct DiffFrame {
    std::vector<uint8_t> current;
    std::vector<uint8_t> baseline;
    TileDiffParams p{};
    // Kept beside p because TileDiffParams holds only the number of tiles across; runTileDiff and
    // the reference take the rows of tiles as a separate argument.
    uint32_t tilesDown = 0;
};

// Builds random frames whose pixels start offset bytes in and whose rows carry 8 bytes of padding.
// Tile counts round up, so a partial tile at the right or bottom edge still gets a mark: 70 by 40
// pixels make 3 by 2 tiles.
DiffFrame diffFrame(uint32_t width, uint32_t height, uint32_t bpp, uint32_t offset, uint32_t tolerance,
                    std::mt19937& random) {
    DiffFrame f;
    const uint32_t stride = width * bpp + 8;
    f.p = {width, height, 32, (width + 31) / 32, stride, bpp, offset, tolerance};
    f.tilesDown = (height + 31) / 32;
    f.baseline.resize(offset + size_t(stride) * height);
    for (auto& b : f.baseline)
        b = uint8_t(random());
    f.current = f.baseline;
    return f;
}

// Gives the first byte of a pixel in current, not in baseline. For 70 pixels of 4 bytes at offset
// 16 the stride is 288, so pixel (33, 1) is at 16 + 288 + 132 = 436. The pointer is valid only
// until current is resized.
uint8_t* pixelAt(DiffFrame& f, uint32_t x, uint32_t y) {
    return f.current.data() + f.p.offset + size_t(y) * f.p.stride + size_t(x) * f.p.bpp;
}

TEST_F(KernelTest, TileDiffMarksOnlyTheChangedTile) {
    std::mt19937 random(3);
    DiffFrame f = diffFrame(1584, 1184, 4, 0, 0, random);
    EXPECT_EQ(f.p.tilesX, 50u);
    EXPECT_EQ(f.tilesDown, 37u);
    std::vector<uint8_t> got;
    ASSERT_EQ(gpu.runTileDiff(f.current, f.baseline, f.p, f.tilesDown, &got), CommandBufferStatus::Completed);
    EXPECT_EQ(std::count(got.begin(), got.end(), 1), 0);

    // Tile column 1583 / 32 = 49 and row 1183 / 32 = 36 give mark 36 * 50 + 49 = 1849, the last of
    // 1850.
    pixelAt(f, 1583, 1183)[1] ^= 0x40;  // the last pixel: the 16-pixel-wide last column of tiles
    pixelAt(f, 40, 5)[3] ^= 0xFF;       // alpha only: ignored
    ASSERT_EQ(gpu.runTileDiff(f.current, f.baseline, f.p, f.tilesDown, &got), CommandBufferStatus::Completed);
    std::vector<uint8_t> expected(got.size(), 0);
    expected[36 * 50 + 49] = 1;
    EXPECT_EQ(got, expected);
}

TEST_F(KernelTest, TileDiffToleranceIsExclusive) {
    std::mt19937 random(4);
    // One byte per pixel has no alpha to skip, while four bytes do. The changes below touch a
    // pixel's first byte, which counts in both layouts.
    for (const uint32_t bpp : {1u, 4u}) {
        DiffFrame f = diffFrame(70, 40, bpp, 16, 2, random);
        // This pixel lies in tile 1 and differs by exactly the tolerance of 2, so its tile must
        // stay unmarked. The change goes up for values below 128 and down otherwise; adding 2 to
        // 254 would wrap to 0 and make a difference of 254.
        uint8_t* a = pixelAt(f, 33, 1);
        *a = uint8_t(f.baseline[size_t(a - f.current.data())] < 128 ? *a + 2 : *a - 2);
        // This pixel lies in the last tile, number 5, and differs by 3, one more than the
        // tolerance. The pointer's distance from the start of current finds the same byte in
        // baseline.
        uint8_t* b = pixelAt(f, 69, 39);
        *b = uint8_t(f.baseline[size_t(b - f.current.data())] < 128 ? *b + 3 : *b - 3);
        std::vector<uint8_t> got;
        ASSERT_EQ(gpu.runTileDiff(f.current, f.baseline, f.p, f.tilesDown, &got),
                  CommandBufferStatus::Completed);
        EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1})) << "bpp " << bpp;
    }
}

TEST_F(KernelTest, TileDiffRandomChangesMatchReference) {
    const unsigned seed = 555;
    std::mt19937 random(seed);
    const auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(random);
    };
    for (int round = 0; round < 40; ++round) {
        // The compiler chooses the order in which these arguments are evaluated, so a seed and
        // round identify the same frame only within one build.
        DiffFrame f =
            diffFrame(pick(1, 140), pick(1, 100), pick(0, 1) ? 4 : 1, pick(0, 64), pick(0, 3), random);
        // Changes may land in the offset bytes, row padding or alpha, which must not mark a tile.
        // Steps of 1 to 5 fall on both sides of tolerances 0 to 3, and a sum past 255 wraps into a
        // large difference.
        for (uint32_t n = pick(0, 12); n > 0; --n)
            f.current[pick(0, uint32_t(f.current.size() - 1))] += uint8_t(pick(1, 5));
        const std::vector<uint8_t> expected = referenceTileDiff(f.current, f.baseline, f.p, f.tilesDown);
        for (const SimdLevel level : levels()) {
            rows::forceSimdLevel(level);
            std::vector<uint8_t> got;
            ASSERT_EQ(gpu.runTileDiff(f.current, f.baseline, f.p, f.tilesDown, &got),
                      CommandBufferStatus::Completed);
            ASSERT_EQ(got, expected) << "seed " << seed << " round " << round << " " << levelName(level);
        }
    }
}

// ---- Row variants ------------------------------------------------------------------

TEST_F(KernelTest, RowVariantsWriteTheSameBytes) {
    std::mt19937 random(11);
    constexpr size_t KCount = 203;  // crosses every vector width with a tail
    // Eight bytes per output pixel, because halve reads two source pixels from each of its two
    // rows for every pixel it writes.
    std::vector<uint8_t> a(KCount * 8), b(KCount * 8);
    for (auto& v : a)
        v = uint8_t(random());
    for (auto& v : b)
        v = uint8_t(random());
    // The first 1024 words take the low and high fields through each 10-bit value, one rising and
    // one falling. The 7 extra words leave a tail after the full vectors. The mask keeps the
    // middle field and the top two bits random.
    std::vector<uint32_t> words(1024 + 7);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] =
            (uint32_t(random()) & 0xC00FFC00u) | uint32_t(i % 1024) | uint32_t((1023 - i % 1024) << 20);

    // Runs each row function once under the level in force. The inputs are only read, so two calls
    // can differ only through the level, and the index of each buffer is fixed because the checks
    // below rely on it.
    const auto outputs = [&] {
        std::vector<std::vector<uint8_t>> out(6);
        out[0].resize(words.size() * 4);
        rows::l10rToBgra(words.data(), out[0].data(), words.size());
        out[1].resize(KCount * 4);
        rows::opaqueCopy(a.data(), out[1].data(), KCount);
        out[2].resize(KCount);
        rows::toGray(a.data(), out[2].data(), KCount);
        out[3].resize(KCount * 4);
        rows::halve(a.data(), b.data(), out[3].data(), KCount);
        out[4].resize(KCount * 8);
        rows::doublePixels(a.data(), out[4].data(), KCount);
        out[5].resize(KCount * 2);
        rows::doubleBytes(a.data(), out[5].data(), KCount);
        return out;
    };
    // The reference must be taken under Scalar before the loop at the end, which compares the
    // other levels with it.
    rows::forceSimdLevel(SimdLevel::Scalar);
    const auto reference = outputs();
    // The scalar forms against the rules themselves.
    for (size_t i = 0; i < words.size(); ++i) {
        // Field c starts at bit 10 * c and lands in byte c, so blue is lowest. A scaled value
        // never falls halfway between two integers, since 255 / 1023 reduces to 85 / 341 with an
        // odd divisor, so the direction of tie rounding does not matter.
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(reference[0][4 * i + size_t(c)],
                      std::lround(((words[i] >> (10 * c)) & 0x3FF) * 255.0 / 1023.0));
    }
    for (size_t i = 0; i < KCount; ++i) {
        ASSERT_EQ(reference[2][i], (77 * a[4 * i + 2] + 150 * a[4 * i + 1] + 29 * a[4 * i]) >> 8);
        // The average of four pixels is cut off, not rounded: 1, 2, 2 and 2 add up to 7 and give
        // 1.
        ASSERT_EQ(reference[3][4 * i + 1], (a[8 * i + 1] + a[8 * i + 5] + b[8 * i + 1] + b[8 * i + 5]) >> 2);
        ASSERT_EQ(reference[3][4 * i + 3], 255);
    }
    for (const SimdLevel level : levels()) {
        rows::forceSimdLevel(level);
        EXPECT_EQ(outputs(), reference) << levelName(level);
    }
}

TEST_F(KernelTest, WithinHonoursToleranceAndSkippedAlpha) {
    for (const SimdLevel level : levels()) {
        rows::forceSimdLevel(level);
        // The positions cover the first byte, the middle of a vector, both sides of the 64-byte
        // boundary and the last byte of a tail. Only 63 is an alpha byte (63 % 4 is 3), so it
        // alone is forgiven when alpha is skipped.
        for (const size_t at : {size_t(0), size_t(17), size_t(63), size_t(64), size_t(98)}) {
            std::vector<uint8_t> a(99, 100), b(99, 100);
            b[at] = 103;
            const bool alpha = at % 4 == 3;
            EXPECT_TRUE(rows::within(a.data(), b.data(), a.size(), 3, false)) << at;
            EXPECT_FALSE(rows::within(a.data(), b.data(), a.size(), 2, false)) << at;
            EXPECT_EQ(rows::within(a.data(), b.data(), a.size(), 2, true), alpha)
                << at << " " << levelName(level);
        }
    }
}

}  // namespace
}  // namespace platform::metal::test
