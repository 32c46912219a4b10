// Change detection: the fixed cases, the mended pixel-size and short-buffer
// cases (which must never read outside either image), and random cases against
// a per-pixel bitmap oracle at every pixel size and a few tolerances.

#include "engine/frame/Damage.h"
#include "engine/frame/Image.h"
#include "shared/CpuFeatures.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Tavro {
namespace {

Format formatOfBytes(int bpp) {
    switch (bpp) {
        case 1:
            return KGray8Format;
        case 2:
            return Format{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
        case 3:
            return Format{24, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}};
        default:
            return KCaptureFormat;
    }
}

// A w x h image of the given pixel size filled with a repeatable pattern.
void makeImage(Image& img, int w, int h, int bpp = 4, uint32_t seed = 7) {
    img.setProperties(Size{w, h}, formatOfBytes(bpp));
    std::mt19937 rng(seed);
    for (auto& b : img.buffer)
        b = uint8_t(rng());
}

void copyImage(Image& dst, const Image& src) {
    dst.setProperties(src.size, src.format);
    dst.buffer = src.buffer;
}

std::vector<Rect> rectsOf(const Region& r) {
    return r.rects;
}

// Fixed cases on 100 x 100 captures: the pixels to change and the exact list.
struct FixedCase {
    const char* name;
    std::vector<std::pair<int, int>> pixels;  // (x, y) of changed pixels
    std::vector<Rect> expected;               // {top, left, bottom, right}
};

const FixedCase KFixedCases[] = {
    {"Identical", {}, {}},
    {"OnePixelAt17x33", {{17, 33}}, {Rect{32, 16, 48, 32}}},
    {"PartialLastBandAndColumn", {{99, 99}}, {Rect{96, 96, 100, 100}}},
    {"TopLeftCorner", {{0, 0}}, {Rect{0, 0, 16, 16}}},
    {"TwoBlocksOneRow", {{0, 0}, {40, 5}}, {Rect{0, 0, 16, 16}, Rect{0, 32, 16, 48}}},
    {"AdjacentBlocksFormOneRun", {{15, 0}, {16, 0}}, {Rect{0, 0, 16, 32}}},
};

class DamageFixed : public ::testing::TestWithParam<FixedCase> {};

TEST_P(DamageFixed, GivesExactRectangles) {
    Image prev, now;
    makeImage(prev, 100, 100);
    copyImage(now, prev);
    for (auto [x, y] : GetParam().pixels)
        now.pixel(x, y)[1] ^= 0x01;
    Damage damage;
    EXPECT_EQ(rectsOf(damage.detectChanges(&prev, &now)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamageFixed, ::testing::ValuesIn(KFixedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Damage, StripeOfSameColumnsIsOneTallRectangle) {
    Image prev, now;
    makeImage(prev, 100, 100);
    copyImage(now, prev);
    for (int y = 0; y < 100; ++y)
        now.pixel(20, y)[0] ^= 0xFF;
    Damage damage;
    EXPECT_EQ(rectsOf(damage.detectChanges(&prev, &now)), (std::vector<Rect>{Rect{0, 16, 100, 32}}));

    // Widening by one block halfway down ends the first run and starts another.
    for (int y = 48; y < 100; ++y)
        now.pixel(40, y)[0] ^= 0xFF;
    const std::vector<Rect> split = rectsOf(damage.detectChanges(&prev, &now));
    EXPECT_EQ(split, (std::vector<Rect>{Rect{0, 16, 48, 32}, Rect{48, 16, 100, 48}}));
}

// A run that narrows, a run that starts left of an open one, and a run that
// keeps its first column but changes its last: each pairs up by the merge rule.
TEST(Damage, RunsPairOnlyOnEqualColumns) {
    Image prev, now;
    makeImage(prev, 96, 48);
    copyImage(now, prev);
    // Band 0: columns 2..3 changed. Band 1: columns 0 and 2..4. Band 2: 0 and 2..4.
    now.pixel(32, 0)[0] ^= 1;
    now.pixel(48, 0)[0] ^= 1;
    for (int y : {16, 32}) {
        now.pixel(0, y)[0] ^= 1;
        now.pixel(32, y)[0] ^= 1;
        now.pixel(48, y)[0] ^= 1;
        now.pixel(64, y)[0] ^= 1;
    }
    Damage damage;
    EXPECT_EQ(rectsOf(damage.detectChanges(&prev, &now)),
              (std::vector<Rect>{Rect{0, 32, 16, 64}, Rect{16, 0, 48, 16}, Rect{16, 32, 48, 80}}));
}

struct WholeCase {
    const char* name;
    int prevW, prevH, prevBpp;
    int nowW, nowH, nowBpp;
    bool prevNull;
    bool prevNoPixels;
    bool nowNoPixels;
    int shortBuffer;   // owned buffer shorter than its size needs: 1 previous, 2 current
    bool expectWhole;  // else expect empty
};

// Outcomes decided before any block is compared. A change of pixel size (or a
// buffer shorter than its size) is a full change: comparing rows with one
// image's pixel size would read past the end of the other.
const WholeCase KWholeCases[] = {
    {"PreviousNull", 0, 0, 4, 40, 30, 4, true, false, false, 0, true},
    {"WidthDiffers", 41, 30, 4, 40, 30, 4, false, false, false, 0, true},
    {"HeightDiffers", 40, 29, 4, 40, 30, 4, false, false, false, 0, true},
    {"PreviousHasNoPixels", 40, 30, 4, 40, 30, 4, false, true, false, 0, true},
    {"CurrentHasNoPixels", 40, 30, 4, 40, 30, 4, false, false, true, 0, true},
    {"PreviousGreyCurrent32", 40, 30, 1, 40, 30, 4, false, false, false, 0, true},
    {"Previous16Current24", 40, 30, 2, 40, 30, 3, false, false, false, 0, true},
    {"Previous32CurrentGrey", 40, 30, 4, 40, 30, 1, false, false, false, 0, true},
    {"PreviousBufferShort", 40, 30, 4, 40, 30, 4, false, false, false, 1, true},
    {"CurrentBufferShort", 40, 30, 4, 40, 30, 4, false, false, false, 2, true},
    {"CurrentZeroWidth", 0, 30, 4, 0, 30, 4, false, false, false, 0, false},
    {"CurrentZeroHeight", 40, 0, 4, 40, 0, 4, false, false, false, 0, false},
    {"PreviousNullEmptyCurrent", 0, 0, 4, 0, 0, 4, true, false, false, 0, false},
};

class DamageWhole : public ::testing::TestWithParam<WholeCase> {};

TEST_P(DamageWhole, DecidesWithoutReadingOutside) {
    const WholeCase& c = GetParam();
    Image prev, now;
    makeImage(prev, c.prevW, c.prevH, c.prevBpp, 1);
    makeImage(now, c.nowW, c.nowH, c.nowBpp, 1);  // same bytes where both exist
    if (c.prevNoPixels) prev.buffer.clear();
    if (c.nowNoPixels) now.buffer.clear();
    if (c.shortBuffer) {
        Image& cut = c.shortBuffer == 1 ? prev : now;
        cut.buffer.resize(cut.buffer.size() / 2);
        cut.buffer.shrink_to_fit();
    }
    Damage damage;
    const std::vector<Rect> got = rectsOf(damage.detectChanges(c.prevNull ? nullptr : &prev, &now));
    if (c.expectWhole)
        EXPECT_EQ(got, (std::vector<Rect>{Rect{0, 0, c.nowH, c.nowW}}));
    else
        EXPECT_TRUE(got.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DamageWhole, ::testing::ValuesIn(KWholeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Damage, NullCurrentAndSubByteFormatGiveNothing) {
    Image prev, now;
    makeImage(prev, 20, 20);
    Damage damage;
    EXPECT_TRUE(damage.detectChanges(&prev, nullptr).rects.empty());
    makeImage(now, 20, 20);
    now.format.bitsPerPixel = 1;
    EXPECT_TRUE(damage.detectChanges(&prev, &now).rects.empty());
}

// Same pixel size but different layout is still compared byte for byte.
TEST(Damage, SamePixelSizeDifferentFormatIsComparedByBytes) {
    Image prev, now;
    makeImage(prev, 20, 20, 4);
    copyImage(now, prev);
    now.format.redShift = 0;
    now.format.blueShift = 16;
    Damage damage;
    EXPECT_TRUE(damage.detectChanges(&prev, &now).rects.empty());
}

// Borrowed pixels are compared like owned ones.
TEST(Damage, ComparesBorrowedPixels) {
    Image prev, now, lender;
    makeImage(prev, 33, 17);
    copyImage(lender, prev);
    lender.pixel(32, 16)[3] ^= 0x40;
    now.setProperties(prev.size, prev.format);
    now.borrowed = lender.data();
    Damage damage;
    EXPECT_EQ(rectsOf(damage.detectChanges(&prev, &now)), (std::vector<Rect>{Rect{16, 32, 17, 33}}));
}

// ---- Random cases against a pixel-bitmap oracle -----------------------------

struct OracleCase {
    const char* name;
    int bpp;
    uint8_t tolerance;
    bool forceNoAvx2;
};

const OracleCase KOracleCases[] = {
    {"Bpp4Exact", 4, 0, false},      {"Bpp4ExactNoAvx2", 4, 0, true}, {"Bpp3Exact", 3, 0, false},
    {"Bpp2Exact", 2, 0, false},      {"Bpp1Exact", 1, 0, false},      {"Bpp4Tolerance3", 4, 3, false},
    {"Bpp1Tolerance9", 1, 9, false},
};

class DamageOracle : public ::testing::TestWithParam<OracleCase> {
protected:
    void TearDown() override { ColorSIMD::overrideCpuForTesting(nullptr); }
};

TEST_P(DamageOracle, CoversExactlyTheChangedBlocksWithMaximalRuns) {
    const OracleCase& c = GetParam();
    if (c.forceNoAvx2) {
        const ColorSIMD::CpuFeatures plain{false, false};
        ColorSIMD::overrideCpuForTesting(&plain);
    }
    std::mt19937 rng(4242 + c.bpp * 10 + c.tolerance);
    Damage damage;  // one detector for every case: its vectors must not carry state
    damage.tolerance = c.tolerance;
    for (int round = 0; round < 150; ++round) {
        const int w = 1 + int(rng() % (round % 2 ? 150 : 700));  // wide rows split stretches in halves
        const int h = 1 + int(rng() % 90);
        Image prev, now;
        makeImage(prev, w, h, c.bpp, rng());
        copyImage(now, prev);
        const size_t bpp = size_t(c.bpp);

        // Scatter edits: single bytes within or beyond the tolerance, and
        // sometimes a filled block of pixels.
        const int edits = int(rng() % 12);
        for (int e = 0; e < edits; ++e) {
            const int x = int(rng() % w), y = int(rng() % h);
            const int rw = rng() % 3 == 0 ? 1 + int(rng() % 40) : 1;
            const int rh = rng() % 3 == 0 ? 1 + int(rng() % 40) : 1;
            for (int yy = y; yy < std::min(h, y + rh); ++yy)
                for (int xx = x; xx < std::min(w, x + rw); ++xx) {
                    uint8_t& b = now.pixel(xx, yy)[rng() % bpp];
                    const int delta = 1 + int(rng() % (c.tolerance + 2));
                    b = uint8_t(b + (rng() % 2 ? delta : -delta));
                }
        }

        // Oracle: a pixel changed when any of its bytes moved beyond the
        // tolerance; a block changed when any pixel in it changed.
        const int bw = (w + 15) / 16, bh = (h + 15) / 16;
        std::vector<uint8_t> blockChanged(size_t(bw * bh), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (size_t k = 0; k < bpp; ++k)
                    if (std::abs(int(prev.pixel(x, y)[k]) - int(now.pixel(x, y)[k])) > c.tolerance)
                        blockChanged[size_t((y / 16) * bw + x / 16)] = 1;

        const std::vector<Rect> rects = rectsOf(damage.detectChanges(&prev, &now));
        ASSERT_LT(rects.size(), Region::KMergeAtStart) << "case too dense for an exact check";

        std::vector<int> cover(size_t(bw * bh), 0);
        for (const Rect& r : rects) {
            ASSERT_FALSE(r.isEmpty());
            ASSERT_EQ(r.left % 16, 0);
            ASSERT_EQ(r.top % 16, 0);
            ASSERT_TRUE(r.right % 16 == 0 || r.right == w) << r.right;
            ASSERT_TRUE(r.bottom % 16 == 0 || r.bottom == h) << r.bottom;
            ASSERT_LE(r.right, w);
            ASSERT_LE(r.bottom, h);
            for (int by = r.top / 16; by < (r.bottom + 15) / 16; ++by) {
                for (int bx = r.left / 16; bx < (r.right + 15) / 16; ++bx)
                    ++cover[size_t(by * bw + bx)];
                // Each band of a rectangle is a maximal run of changed blocks.
                const int first = r.left / 16, last = (r.right + 15) / 16;
                if (first > 0) {
                    ASSERT_FALSE(blockChanged[size_t(by * bw + first - 1)]) << "run not maximal at left";
                }
                if (last < bw) {
                    ASSERT_FALSE(blockChanged[size_t(by * bw + last)]) << "run not maximal at right";
                }
            }
        }
        for (size_t i = 0; i < cover.size(); ++i)
            ASSERT_EQ(cover[i], blockChanged[i] ? 1 : 0)
                << "round " << round << " block " << i << " of " << bw << "x" << bh;
        // Runs with the same columns in consecutive bands come out as one rectangle.
        for (const Rect& a : rects)
            for (const Rect& b : rects)
                ASSERT_FALSE(a.bottom == b.top && a.left == b.left && a.right == b.right)
                    << "vertically continuing run was split";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamageOracle, ::testing::ValuesIn(KOracleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Hundreds of far-apart changed blocks pass through the region's merge check:
// coverage may only grow, every changed pixel stays covered.
TEST(Damage, ManyScatteredBlocksStayCoveredAfterMerging) {
    Image prev, now;
    makeImage(prev, 1024, 512, 4);
    copyImage(now, prev);
    std::vector<std::pair<int, int>> changedPixels;
    for (int y = 0; y < 512; y += 32)
        for (int x = 0; x < 1024; x += 48) {
            now.pixel(x + 3, y + 5)[2] ^= 0x10;
            changedPixels.push_back({x + 3, y + 5});
        }
    ASSERT_GE(changedPixels.size(), Region::KMergeAtStart);
    Damage damage;
    const std::vector<Rect> rects = rectsOf(damage.detectChanges(&prev, &now));
    for (auto [x, y] : changedPixels) {
        const bool covered = std::any_of(rects.begin(), rects.end(), [x = x, y = y](const Rect& r) {
            return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
        });
        ASSERT_TRUE(covered) << x << "," << y;
    }
}

}  // namespace
}  // namespace Tavro
