// Frame fitting: the rule table, the area filter's weights, the CPU fit
// against pictures whose fitted form is known independently, the CPU fit
// against the GPU stand-in's kernel byte for byte (8- and 10-bit surfaces,
// BGRA32 and Gray8), and the mapping of OS damage into the frame.
#include "capture-service/FrameFit.h"
#include "capture-service/FrameWriter.h"
#include "capture-service/MetalReducer.h"
#include "tests/capture-service/CaptureTestSupport.h"

#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <sstream>

namespace Tavro {

// Kept outside the unnamed namespace so that argument-dependent lookup finds it; without it
// GoogleTest prints a failed comparison of rectangle vectors as raw bytes.
std::ostream& operator<<(std::ostream& os, const DirtyRect& r) {
    return os << "(" << r.x1 << "," << r.y1 << "," << r.x2 << "," << r.y2 << ")";
}

// Prints the window, the content rectangle, the frame and the filter. grayscale and dstStride are
// left out because the rule table holds both at 0.
std::ostream& operator<<(std::ostream& os, const FitParams& p) {
    return os << "window " << p.srcX << "," << p.srcY << " " << p.srcW << "x" << p.srcH << " content "
              << p.contentX << "," << p.contentY << " " << p.contentW << "x" << p.contentH << " frame "
              << p.dstW << "x" << p.dstH << " bilinear " << p.bilinear;
}

namespace {

using namespace Tavro::test;
using platform::capture::KPixelFormatBGRA;
using platform::capture::KPixelFormatL10R;

// --- The rule --------------------------------------------------------------

struct RuleCase {
    const char* name;
    // Source width and height, then frame width and height, in the order chooseFit takes them.
    int sw, sh, w, h;
    FitRule rule;
    FitParams expected;  // grayscale and dstStride left 0
};

std::ostream& operator<<(std::ostream& os, const RuleCase& c) {
    return os << c.name;
}

// Crop applies while neither axis exceeds the frame by more than 32: a width of 1616 is cut, 1617
// is scaled. Scaling keeps the aspect ratio: 1920x1080 into 1584x1184 has factor 0.825, so the
// content is 1584x891 and starts at (1184 - 891) / 2 = 146, the half dropped. 1617x1184 gives 1184
// * 1584 / 1617 = 1159.8, rounded to 1160, with a 12-row bar. 1600x1000 has only 16 columns too
// many but too few rows, so it scales and is not cropped.
const RuleCase KRules[] = {
    {"SameSize",
     1584,
     1184,
     1584,
     1184,
     FitRule::Same,
     {0, 0, 1584, 1184, 0, 0, 1584, 1184, 1584, 1184, 0, 0, 0}},
    {"RetinaHalved",
     3168,
     2368,
     1584,
     1184,
     FitRule::ScaleToFit,
     {0, 0, 3168, 2368, 0, 0, 1584, 1184, 1584, 1184, 0, 0, 0}},
    {"ExactDouble",
     1584,
     1184,
     3168,
     2368,
     FitRule::Double,
     {0, 0, 1584, 1184, 0, 0, 3168, 2368, 3168, 2368, 0, 0, 0}},
    {"CropBy16",
     1600,
     1200,
     1584,
     1184,
     FitRule::Crop,
     {8, 8, 1584, 1184, 0, 0, 1584, 1184, 1584, 1184, 0, 0, 0}},
    {"CropBy32OnOneAxis",
     1616,
     1184,
     1584,
     1184,
     FitRule::Crop,
     {16, 0, 1584, 1184, 0, 0, 1584, 1184, 1584, 1184, 0, 0, 0}},
    {"CropOddDifferenceDropsTheHalf",
     1587,
     1185,
     1584,
     1184,
     FitRule::Crop,
     {1, 0, 1584, 1184, 0, 0, 1584, 1184, 1584, 1184, 0, 0, 0}},
    {"LargerBy33ScalesDown",
     1617,
     1184,
     1584,
     1184,
     FitRule::ScaleToFit,
     {0, 0, 1617, 1184, 0, 12, 1584, 1160, 1584, 1184, 0, 0, 0}},
    {"WideIntoTallLetterboxes",
     1920,
     1080,
     1584,
     1184,
     FitRule::ScaleToFit,
     {0, 0, 1920, 1080, 0, 146, 1584, 891, 1584, 1184, 0, 0, 0}},
    {"SmallEnlargesBilinear",
     100,
     50,
     400,
     400,
     FitRule::ScaleToFit,
     {0, 0, 100, 50, 0, 100, 400, 200, 400, 400, 0, 1, 0}},
    {"SmallerOnOneAxisOnlyScales",
     1600,
     1000,
     1584,
     1184,
     FitRule::ScaleToFit,
     {0, 0, 1600, 1000, 0, 97, 1584, 990, 1584, 1184, 0, 0, 0}},
    {"SinglePixelIntoAFrame", 1, 1, 3, 2, FitRule::ScaleToFit, {0, 0, 1, 1, 0, 0, 2, 2, 3, 2, 0, 1, 0}},
};

class FitRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(FitRules, ChooseWindowContentAndFilter) {
    const RuleCase& c = GetParam();
    FitParams p;
    // Passing false and a stride of 0 makes the two fields outside the table come out as 0, so the
    // whole struct can be compared below.
    EXPECT_EQ(chooseFit(c.sw, c.sh, c.w, c.h, false, 0, &p), c.rule);
    EXPECT_EQ(p, c.expected);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FitRules, ::testing::ValuesIn(KRules),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Area weights ------------------------------------------------------------

TEST(AreaTaps, HalvingUsesTwoTapsOf128) {
    // Frame column i covers source columns 2i and 2i + 1 equally, so each gets half of 256. The
    // last one, i = 1583, takes 3166 and 3167, the end of the source.
    for (int i = 0; i < 1584; ++i) {
        const AreaTaps t = areaTaps(i, 3168, 1584);
        ASSERT_EQ(t.first, 2 * i);
        ASSERT_EQ(t.count, 2);
        ASSERT_EQ(t.weight[0], 128);
        ASSERT_EQ(t.weight[1], 128);
    }
}

TEST(AreaTaps, WeightsSumTo256ForRandomSizes) {
    // The fixed seed makes each run draw the same sizes, so a failure can be repeated.
    std::mt19937 rng(20240611);
    for (int k = 0; k < 200000; ++k) {
        // Source and frame sizes are drawn independently, so the source is often the smaller one;
        // the weights have to hold for enlarging as well.
        const int32_t N = 1 + int32_t(rng() % 16384);
        const int32_t n = 1 + int32_t(rng() % 16384);
        const int32_t i = int32_t(rng() % uint32_t(n));
        const AreaTaps t = areaTaps(i, N, n);
        ASSERT_GE(t.count, 1);
        // The cap of 16 holds even when a frame pixel covers far more source pixels, as with 16384
        // into 1.
        ASSERT_LE(t.count, 16);
        ASSERT_GE(t.first, 0);
        // The last tap must lie inside the source, or the fit would read past the end of a row.
        ASSERT_LE(t.first + t.count, N) << N << " into " << n << " at " << i;
        int sum = 0;
        for (int p = 0; p < t.count; ++p)
            sum += t.weight[p];
        // Only an exact 256 keeps flat areas unchanged: 255 * 256 / 256 is 255, while a sum of 255
        // would darken white to 254.
        ASSERT_EQ(sum, 256) << N << " into " << n << " at " << i;
    }
}

TEST(BilinearTaps, StayInsideTheWindow) {
    for (int i = 0; i < 400; ++i) {
        const BilinearTaps t = bilinearTaps(i, 100, 400);
        ASSERT_GE(t.low, 0);
        ASSERT_LE(t.high, 99);
        // The two taps are neighbours, or the same pixel where the window ends.
        ASSERT_LE(t.high - t.low, 1);
        ASSERT_LE(t.weight, 255);
    }
    // The centre of frame column 399 lies at 399.5 / 4 = 99.875 in the source, beyond the last
    // source centre at 99.5. There is no right-hand neighbour, so both taps name pixel 99 and the
    // weight is 0.
    const BilinearTaps last = bilinearTaps(399, 100, 400);
    EXPECT_EQ(last.low, 99);
    EXPECT_EQ(last.high, 99);
    EXPECT_EQ(last.weight, 0);
}

// --- The CPU fit against independent expectations ------------------------------

struct Cpu {
    // Fits a tightly packed picture into a tightly packed frame: neither stride has padding, so
    // the tests can index the result as y * w + x.
    std::vector<uint8_t> fit(Picture& p, int w, int h, bool gray) {
        const size_t bpp = gray ? 1 : 4;
        // The filler 0xCD makes a byte that the fit never writes show up in the comparison.
        std::vector<uint8_t> out(size_t(w) * size_t(h) * bpp, 0xCD);
        fitter.fit(p.bytes.data(), size_t(p.width) * 4, SourceFormat::BGRA8, p.width, p.height, out.data(),
                   size_t(w) * bpp, w, h, gray);
        return out;
    }
    FrameFitter fitter;
};

TEST(CpuFit, GrayOfWhiteIs255AndOfRedIs76) {
    Picture p(2, 1, 1);
    std::memcpy(p.at(0, 0), "\xFF\xFF\xFF\xFF", 4);
    // Bytes lie in the order blue, green, red, alpha, so this is opaque red. Its expected gray of
    // 76 is about 0.3 of 255, red's share of the luma.
    std::memcpy(p.at(1, 0), "\x00\x00\xFF\xFF", 4);
    Cpu cpu;
    EXPECT_EQ(cpu.fit(p, 2, 1, true), (std::vector<uint8_t>{255, 76}));
}

TEST(CpuFit, SameSizeColourKeepsTheSourceAlpha) {
    Picture p(5, 3, 2);
    // An alpha other than 255 shows that the same-size fit copies all four bytes; comparing the
    // complete buffers then covers colour and alpha together.
    p.at(4, 2)[3] = 17;
    Cpu cpu;
    EXPECT_EQ(cpu.fit(p, 5, 3, false), p.bytes);
}

TEST(CpuFit, ExactDoubleMakesEverySourcePixelATwoByTwoBlock) {
    Picture p(33, 17, 3);
    p.at(0, 0)[3] = 9;  // any other fit writes alpha 255
    Cpu cpu;
    const std::vector<uint8_t> out = cpu.fit(p, 66, 34, false);
    for (int y = 0; y < 34; ++y)
        for (int x = 0; x < 66; ++x) {
            const uint8_t* o = out.data() + (size_t(y) * 66 + size_t(x)) * 4;
            // Integer division sends frame columns 2k and 2k + 1 to source column k: 64 and 65
            // both read column 32, the last one.
            const uint8_t* s = p.at(x / 2, y / 2);
            ASSERT_TRUE(o[0] == s[0] && o[1] == s[1] && o[2] == s[2] && o[3] == 255) << x << "," << y;
        }
}

TEST(CpuFit, CropTakesTheCentredWindow) {
    Picture p(1600, 1200, 4);
    Cpu cpu;
    const std::vector<uint8_t> out = cpu.fit(p, 1584, 1184, true);
    // Every 37th row is enough to catch a wrong vertical offset; each sampled row is checked over
    // its full width.
    for (int y = 0; y < 1184; y += 37)
        for (int x = 0; x < 1584; ++x) {
            // The source is 16 larger on both axes, so the window starts 8 pixels in from the left
            // and from the top.
            const uint8_t* s = p.at(x + 8, y + 8);
            ASSERT_EQ(out[size_t(y) * 1584 + size_t(x)], lumaOf(s[0], s[1], s[2])) << x << "," << y;
        }
}

TEST(CpuFit, HalvingAveragesEachTwoByTwoBlock) {
    Picture p(66, 34, 5);
    Cpu cpu;
    const std::vector<uint8_t> out = cpu.fit(p, 33, 17, false);
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 33; ++x)
            for (int c = 0; c < 3; ++c) {
                // With weights of 128 on both axes each of the four pixels counts for a quarter.
                // The expected value truncates: a sum of 10 gives 2, where rounding would give 3.
                const int sum = p.at(2 * x, 2 * y)[c] + p.at(2 * x + 1, 2 * y)[c] +
                                p.at(2 * x, 2 * y + 1)[c] + p.at(2 * x + 1, 2 * y + 1)[c];
                ASSERT_EQ(out[(size_t(y) * 33 + size_t(x)) * 4 + size_t(c)], sum / 4) << x << "," << y;
            }
}

TEST(CpuFit, LetterboxRowsAreOpaqueBlack) {
    Picture p(1920, 1080, 6);
    Cpu cpu;
    const std::vector<uint8_t> out = cpu.fit(p, 1584, 1184, false);
    auto rowIsBlack = [&](int y) {
        for (int x = 0; x < 1584; ++x) {
            const uint8_t* o = out.data() + (size_t(y) * 1584 + size_t(x)) * 4;
            // Alpha is part of the test: a bar pixel must be written as opaque black, so a zeroed
            // one does not pass.
            if (o[0] || o[1] || o[2] || o[3] != 255) return false;
        }
        return true;
    };
    // The content is 891 rows high and starts at row 146, so 145 and 1037 are the bar rows that
    // touch it; 0 and 1183 are the outer edges.
    for (int y : {0, 145, 1037, 1183})
        EXPECT_TRUE(rowIsBlack(y)) << y;
    for (int y : {146, 600, 1036})
        EXPECT_FALSE(rowIsBlack(y)) << y;
}

TEST(CpuFit, EnlargingWithBarsAboveAndBelow) {
    Picture p(100, 50, 7);
    Cpu cpu;
    const std::vector<uint8_t> out = cpu.fit(p, 400, 400, true);
    for (int x = 0; x < 400; ++x) {
        // 100x50 grows to 400x200, which fills rows 100 to 299. Rows 99 and 300 are the nearest
        // bar rows.
        ASSERT_EQ(out[size_t(99) * 400 + size_t(x)], 0);
        ASSERT_EQ(out[size_t(300) * 400 + size_t(x)], 0);
    }
    // The first content pixel samples source pixel (0, 0) alone.
    const uint8_t* s = p.at(0, 0);
    EXPECT_EQ(out[size_t(100) * 400], lumaOf(s[0], s[1], s[2]));
}

TEST(LumaRow, VectorAndPlainCodeAgreeOnEveryLength) {
    Picture p(131, 1, 8);
    // Running every length from 0 to 131 covers whole vector blocks, each possible remainder and
    // the empty row.
    for (size_t n = 0; n <= 131; ++n) {
        // One byte more than the row needs; its 0xEE must survive, which shows that the vector
        // code does not store past n.
        std::vector<uint8_t> out(n + 1, 0xEE);
        lumaRow(p.bytes.data(), out.data(), n);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* s = p.bytes.data() + 4 * i;
            ASSERT_EQ(out[i], lumaOf(s[0], s[1], s[2])) << n << " at " << i;
        }
        ASSERT_EQ(out[n], 0xEE) << "wrote past " << n;
    }
}

// --- CPU and GPU give the same bytes --------------------------------------------

struct PathCase {
    const char* name;
    int sw, sh, w, h;
};

// The small sizes are picked by the fitting rule: 66 to 33 is a difference of 33, just over the
// crop limit, so it is halved, while 41x23 to 33x17 is cropped. In the 400x300 case a frame pixel
// covers about 400 / 13 = 30.8 source columns, so the cap of 16 taps comes into play.
const PathCase KPaths[] = {
    {"Same35x19", 35, 19, 35, 19},
    {"Double33x17", 33, 17, 66, 34},
    {"Crop41x23To33x17", 41, 23, 33, 17},
    {"Halve66x34", 66, 34, 33, 17},
    {"AreaOdd67x35To33x17", 67, 35, 33, 17},
    {"Letterbox96x54To79x59", 96, 54, 79, 59},
    {"Bilinear17x9To70x40", 17, 9, 70, 40},
    {"Bilinear100x50To400x400", 100, 50, 400, 400},
    {"MoreThan16Taps400x300To13x10", 400, 300, 13, 10},
    {"SameSize1584x1184", 1584, 1184, 1584, 1184},
    {"Area3168x2368To1584x1184", 3168, 2368, 1584, 1184},
    {"Crop1600x1200To1584x1184", 1600, 1200, 1584, 1184},
    {"Scale1920x1080To1584x1184", 1920, 1080, 1584, 1184},
    {"Double1584x1184To3168x2368", 1584, 1184, 3168, 2368},
};

struct PathParam {
    PathCase fit;
    bool tenBit;
    bool gray;
};

// This text is also the generated test name, so it has to stay within letters, digits and
// underscores.
std::ostream& operator<<(std::ostream& os, const PathParam& p) {
    return os << p.fit.name << (p.tenBit ? "_10bit" : "_8bit") << (p.gray ? "_Gray8" : "_BGRA32");
}

// Crosses each size with both surface depths and both frame formats: 14 sizes give 56 tests.
std::vector<PathParam> pathParams() {
    std::vector<PathParam> v;
    for (const PathCase& c : KPaths)
        for (bool tenBit : {false, true})
            for (bool gray : {false, true})
                v.push_back(PathParam{c, tenBit, gray});
    return v;
}

class CpuMatchesGpu : public ::testing::TestWithParam<PathParam> {};

TEST_P(CpuMatchesGpu, ByteForByte) {
    const PathParam& c = GetParam();
    LogCapture log;
    const platform::capture::SurfaceRef surface = randomSurface(
        c.fit.sw, c.fit.sh, c.tenBit ? KPixelFormatL10R : KPixelFormatBGRA, uint32_t(c.fit.sw * 7 + 1));
    ASSERT_TRUE(surface);
    const size_t bpp = c.gray ? 1 : 4;
    const uint64_t stride = uint64_t(c.fit.w) * bpp;

    MetalReducer gpu;
    gpu.init();
    ASSERT_TRUE(gpu.ready());
    ASSERT_TRUE(gpu.reduce(surface.get(), c.fit.sw, c.fit.sh, c.fit.w, c.fit.h, stride, c.gray));
    // The GPU output has no padding after the rows, so one running index can walk both buffers
    // below.
    ASSERT_EQ(gpu.outputBytes(), stride * uint64_t(c.fit.h));

    // No segment is opened: writeCpu fits into the caller's buffer and works on an unmapped
    // writer.
    FrameWriter writer(DamageOptions{});
    std::vector<uint8_t> cpu(stride * size_t(c.fit.h), 0xCD);
    const Grab grab = grabOf(surface.get(), c.fit.sw, c.fit.sh);
    ASSERT_TRUE(writer.writeCpu(grab, c.fit.w, c.fit.h, cpu.data(), size_t(stride),
                                c.gray ? FrameShm::Pixels::Gray8 : FrameShm::Pixels::BGRA32));
    const auto* g = static_cast<const uint8_t*>(gpu.output()->contents());
    // The casts to int make a failure print numbers instead of characters. The index is turned
    // back into a pixel: byte 140 of a 33-wide BGRA32 frame is pixel 35, that is (2,1).
    for (size_t i = 0; i < cpu.size(); ++i)
        ASSERT_EQ(int(cpu[i]), int(g[i])) << "byte " << i << " (pixel " << (i / bpp) % size_t(c.fit.w) << ","
                                          << (i / bpp) / size_t(c.fit.w) << ")";
}

INSTANTIATE_TEST_SUITE_P(Fits, CpuMatchesGpu, ::testing::ValuesIn(pathParams()), [](const auto& info) {
    std::ostringstream s;
    s << info.param;
    return s.str();
});

TEST(CpuFit, TenBitChannelsAreReadAsTheTextureReadsThem) {
    const platform::capture::SurfaceRef surface = platform::capture::Surface::create(4, 1, KPixelFormatL10R);
    ASSERT_TRUE(surface);
    const uint32_t px[4] = {platform::capture::packL10r(1023, 0, 0), platform::capture::packL10r(0, 1023, 2),
                            platform::capture::packL10r(511, 512, 513),
                            platform::capture::packL10r(3, 4, 1020)};
    surface->lock(0);
    // One plain copy is enough because the surface has a single row, so its row stride plays no
    // part.
    std::memcpy(surface->baseAddress(), px, sizeof px);
    surface->unlock(0);
    FrameWriter writer(DamageOptions{});
    uint8_t out[16];
    ASSERT_TRUE(writer.writeCpu(grabOf(surface.get(), 4, 1), 4, 1, out, 16, FrameShm::Pixels::BGRA32));
    // Values are scaled by 255 / 1023 and rounded, not shifted: 3 becomes 0.75 and so 1, where
    // dropping two bits would give 0, and 1020 becomes 254, where it would give 255. The bytes are
    // in blue, green, red order, the reverse of packL10r's arguments.
    const uint8_t expected[16] = {0, 0, 255, 255, 0, 255, 0, 255, 128, 128, 127, 255, 254, 1, 1, 255};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(expected, expected + 16));
}

TEST(CpuFit, UnreadableSourceLeavesTheDestinationAlone) {
    const platform::capture::SurfaceRef surface = randomSurface(8, 8, KPixelFormatBGRA, 3);
    // Makes the lock taken inside writeCpu fail, so the refusal has to come before the first byte
    // is written.
    surface->failLocks(1);
    FrameWriter writer(DamageOptions{});
    std::vector<uint8_t> out(8 * 8 * 4, 0x5A);
    EXPECT_FALSE(
        writer.writeCpu(grabOf(surface.get(), 8, 8), 8, 8, out.data(), 32, FrameShm::Pixels::BGRA32));
    EXPECT_EQ(out, std::vector<uint8_t>(8 * 8 * 4, 0x5A));
    Grab none;
    // The size is valid here, so the refusal comes from the missing picture and not from an empty
    // size.
    none.width = none.height = 8;
    EXPECT_FALSE(writer.writeCpu(none, 8, 8, out.data(), 32, FrameShm::Pixels::BGRA32));
}

// --- Damage into the frame ----------------------------------------------------

struct DamageCase {
    const char* name;
    int sw, sh, w, h;
    std::vector<DirtyRect> in;
    bool inAll;
    std::vector<DirtyRect> out;
    bool outAll;
};

std::ostream& operator<<(std::ostream& os, const DamageCase& c) {
    return os << c.name;
}

// Edges follow the fit and round outward: with factor 0.825 the span 10 to 11 becomes 8.25 to
// 9.075, so 8 to 10. Damage may cover too much but not too little, hence a full 1920x1080 picture
// ends at 1038, one row past the content. The crop subtracts 8 and clamps: 1590 to 1700 becomes
// 1582 to 1584, and a rectangle left wholly outside the frame is dropped.
const DamageCase KDamage[] = {
    {"AllStaysAll", 1920, 1080, 1584, 1184, {}, true, {}, true},
    {"SameSizeCopies",
     100,
     100,
     100,
     100,
     {{1, 2, 3, 4}, {50, 50, 60, 60}},
     false,
     {{1, 2, 3, 4}, {50, 50, 60, 60}},
     false},
    {"DoubleDoublesEveryEdge", 50, 40, 100, 80, {{1, 2, 3, 4}}, false, {{2, 4, 6, 8}}, false},
    {"CropShiftsByHalfTheDifference",
     1600,
     1200,
     1584,
     1184,
     {{8, 8, 16, 16}, {0, 0, 4, 4}},
     false,
     {{0, 0, 8, 8}},
     false},
    {"ScaleMapsCornersOutward",
     1920,
     1080,
     1584,
     1184,
     {{0, 0, 1920, 1080}},
     false,
     {{0, 146, 1584, 1038}},
     false},
    {"ScaleOfASmallRectangleRoundsOutward",
     1920,
     1080,
     1584,
     1184,
     {{10, 10, 11, 11}},
     false,
     {{8, 154, 10, 156}},
     false},
    {"HalvingMapsToHalfCoordinates", 3168, 2368, 1584, 1184, {{3, 3, 5, 5}}, false, {{1, 1, 3, 3}}, false},
    {"PastTheFrameClampedOrDropped",
     1600,
     1200,
     1584,
     1184,
     {{1590, 10, 1700, 20}, {1595, 1195, 1600, 1200}},
     false,
     {{1582, 2, 1584, 12}},
     false},
};

class ScaleDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ScaleDamage, FollowsTheFit) {
    const DamageCase& c = GetParam();
    DirtyRects in;
    for (const DirtyRect& r : c.in)
        in.add(r);
    if (c.inAll) in.markAll();
    const DirtyRects out = scaleDamage(in, c.sw, c.sh, c.w, c.h);
    EXPECT_EQ(out.all, c.outAll);
    // Only the first count entries of the array are meaningful. The comparison also fixes their
    // order, which follows the input.
    EXPECT_EQ(std::vector<DirtyRect>(out.rects, out.rects + out.count), c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScaleDamage, ::testing::ValuesIn(KDamage),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
