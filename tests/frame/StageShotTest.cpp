// Stage snapshots: which updates and stages are wanted under each setting, and
// the exact bytes and names of the files, written into a temporary folder.

#include "engine/frame/StageShot.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The order matters: configure() writes its i-th setting to entry i + 1, with entry 0 kept for the
// folder. clearEnv() unsets the whole list, so a variable missing here would leak from one test
// into the next.
const char* const KVariables[] = {"VY_STAGE_DIR", "VY_STAGE_FROM", "VY_STAGE_TO", "VY_STAGE_STRIDE",
                                  "VY_STAGE_ONLY"};

// Each test gets a fresh temporary folder and a clean environment; the
// settings are forgotten so that each test's variables are read anew.
class StageShotTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "stageshot-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        mDir = templ;
        clearEnv();
    }
    void TearDown() override {
        clearEnv();
        // The variables are gone before this reset, so a later read cannot pick up the folder that
        // is about to be deleted.
        StageShot::resetForTesting();
        std::error_code ec;
        fs::remove_all(mDir, ec);
    }
    static void clearEnv() {
        for (const char* v : KVariables)
            unsetenv(v);
    }
    // Sets the variables (null values stay unset) and makes StageShot reread them.
    void configure(bool withDir, const char* from = nullptr, const char* to = nullptr,
                   const char* stride = nullptr, const char* only = nullptr) {
        clearEnv();
        if (withDir) setenv("VY_STAGE_DIR", mDir.c_str(), 1);
        const char* values[] = {from, to, stride, only};
        // The shift by one skips the folder: i = 0 sets VY_STAGE_FROM and i = 3 sets
        // VY_STAGE_ONLY. An empty string is not null, so it is set as empty text.
        for (int i = 0; i < 4; ++i)
            if (values[i]) setenv(KVariables[i + 1], values[i], 1);
        // This has to follow the setenv() calls, since the next use of StageShot reads the
        // settings and then keeps them.
        StageShot::resetForTesting();
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(mDir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string& name) const {
        // Binary mode keeps the header and pixel bytes unchanged. A file that cannot be opened
        // reads as an empty string, so an empty result alone does not prove that the file exists.
        std::ifstream in(fs::path(mDir) / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string mDir;
};

struct WantsCase {
    const char* name;
    const char* from;
    const char* to;
    const char* stride;
    std::vector<uint32_t> wanted;  // every wanted number in 0..200
};

// A wanted number is a multiple of the stride inside the bounds, and multiples count from 0, not
// from the lower bound: 100 to 120 by 8 gives 104, 112 and 120. An upper bound that reads as zero
// sets no limit, which is why "-1" still lets 200 through.
const WantsCase KWantsCases[] = {
    {"Defaults", nullptr, nullptr, nullptr, {0,   8,   16,  24,  32,  40,  48,  56,  64,
                                             72,  80,  88,  96,  104, 112, 120, 128, 136,
                                             144, 152, 160, 168, 176, 184, 192, 200}},
    {"FromToStride8", "100", "120", nullptr, {104, 112, 120}},
    {"Stride50", nullptr, nullptr, "50", {0, 50, 100, 150, 200}},
    {"StrideZeroKeeps8", "190", nullptr, "0", {192, 200}},
    {"StrideTextKeeps8", "190", nullptr, "every", {192, 200}},
    {"StrideNegativeKeeps8", "190", nullptr, "-3", {192, 200}},
    {"StrideLeadingDigits", "190", nullptr, "25x", {200}},
    {"ToOnly", nullptr, "20", "1", {0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                    11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
    {"NegativeBoundsAreZero", "-5", "-1", "100", {0, 100, 200}},
    {"EmptyBoundsAreZero", "", "", "100", {0, 100, 200}},
};

class StageShotWants : public StageShotTest, public ::testing::WithParamInterface<WantsCase> {};

TEST_P(StageShotWants, WantsExactlyTheseNumbers) {
    const WantsCase& c = GetParam();
    configure(true, c.from, c.to, c.stride);
    std::vector<uint32_t> got;
    for (uint32_t n = 0; n <= 200; ++n)
        if (StageShot::wants(n)) got.push_back(n);
    EXPECT_EQ(got, c.wanted);
}

INSTANTIATE_TEST_SUITE_P(Settings, StageShotWants, ::testing::ValuesIn(KWantsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StageShotTest, WithoutFolderNothingIsWantedOrWritten) {
    // A stride of 1 would want each number asked below, so only the missing folder can make the
    // answers false.
    configure(false, nullptr, nullptr, "1");
    const uint8_t px[4] = {1, 2, 3, 4};
    const int32_t rect[4] = {0, 0, 1, 1};
    for (uint32_t n : {0u, 1u, 8u, 16u})
        EXPECT_FALSE(StageShot::wants(n)) << n;
    EXPECT_EQ(StageShot::dir(), nullptr);
    StageShot::writeImage("1capture", 8, px, 1, 1, 4, 4);
    StageShot::writeGray("2model", 8, px, 1, 1, 1);
    StageShot::writeRects("1sent", 8, rect, 1);
    EXPECT_TRUE(files().empty());
}

TEST_F(StageShotTest, EmptyFolderTextIsOff) {
    // configure() can only set a real folder or none, so the empty text is set by hand, followed
    // by the reset it needs.
    setenv("VY_STAGE_DIR", "", 1);
    StageShot::resetForTesting();
    EXPECT_FALSE(StageShot::wants(0));
    EXPECT_EQ(StageShot::dir(), nullptr);
}

// Settings are read once: a change of the environment afterwards is not seen
// until the test hook forgets them.
TEST_F(StageShotTest, SettingsAreReadOncePerProcess) {
    configure(true);
    EXPECT_TRUE(StageShot::wants(8));
    // Either change would show if the settings were reread: 8 is not a multiple of 3, and without
    // a folder nothing is wanted.
    setenv("VY_STAGE_STRIDE", "3", 1);
    unsetenv("VY_STAGE_DIR");
    EXPECT_TRUE(StageShot::wants(8));
    EXPECT_EQ(StageShot::stride(), 8);
    ASSERT_NE(StageShot::dir(), nullptr);
    EXPECT_EQ(std::string(StageShot::dir()), mDir);
}

// A 3 x 2 capture-layout frame (bytes B, G, R, X) becomes 8 header bytes and 6 grey bytes.
TEST_F(StageShotTest, CaptureFrameBecomesGreyFile) {
    configure(true);
    const uint8_t frame[] = {
        255, 255, 255, 0, 0, 0, 255, 0, 0,  255, 0,  0,   // white, red, green
        255, 0,   0,   0, 0, 0, 0,   0, 10, 20,  30, 99,  // blue, black, mixed
    };
    StageShot::writeImage("1capture", 8, frame, 3, 2, 12, 4);
    const std::string bytes = read("000008-1capture.gray");
    ASSERT_EQ(bytes.size(), 14u);
    // The header is the width and the height as two 32-bit integers in the machine's own byte
    // order, so the file has 8 + 3 * 2 = 14 bytes.
    int32_t header[2];
    std::memcpy(header, bytes.data(), 8);
    EXPECT_EQ(header[0], 3);
    EXPECT_EQ(header[1], 2);
    // The weights for blue, green and red add up to 256, and the division drops the fraction: 290
    // + 3000 + 2310 = 5600, which gives 21. The fourth byte, 99, has no part in it. Pure red gives
    // 255 * 77 / 256 = 76 in the same way.
    const uint8_t mixed = uint8_t((29 * 10 + 150 * 20 + 77 * 30) / 256);
    const std::vector<uint8_t> grey(bytes.begin() + 8, bytes.end());
    EXPECT_EQ(grey, (std::vector<uint8_t>{255, 76, 149, 28, 0, mixed}));
}

// Under 3 bytes per pixel the first `width` bytes of each row are taken as
// they are, and the row stride is honoured (padding bytes skipped).
TEST_F(StageShotTest, NarrowPixelsCopyRowStartsAndHonourStride) {
    configure(true);
    const uint8_t rows[] = {1, 2, 3, 0xEE, 0xEE, 4, 5, 6, 0xEE, 0xEE};
    // Rows start 5 bytes apart and only 3 are taken from each, so an 0xEE in the output would mean
    // that the stride was ignored. At 2 bytes per pixel no grey conversion takes place.
    StageShot::writeImage("1capture", 0, rows, 3, 2, 5, 2);
    StageShot::writeGray("2model", 0, rows, 3, 2, 5);
    for (const char* name : {"000000-1capture.gray", "000000-2model.gray"}) {
        const std::string bytes = read(name);
        ASSERT_EQ(bytes.size(), 14u) << name;
        EXPECT_EQ(bytes.substr(8), std::string("\x01\x02\x03\x04\x05\x06", 6)) << name;
    }
}

TEST_F(StageShotTest, RectangleListLinesInRectOrder) {
    configure(true);
    const int32_t rects[] = {0, 16, 32, 48, -1, 2, 3, 2147483647};
    StageShot::writeRects("1sent", 16, rects, 2);
    EXPECT_EQ(read("000016-1sent.rects"), "0 16 32 48\n-1 2 3 2147483647\n");
    StageShot::writeRects("1sent", 24, rects, 0);
    EXPECT_TRUE(fs::exists(fs::path(mDir) / "000024-1sent.rects"));
    EXPECT_EQ(read("000024-1sent.rects"), "");
    // Files are truncated when rewritten.
    StageShot::writeRects("1sent", 16, rects, 1);
    EXPECT_EQ(read("000016-1sent.rects"), "0 16 32 48\n");
}

TEST_F(StageShotTest, OnlyListSelectsStagesButNotRectangles) {
    configure(true, nullptr, nullptr, nullptr, "2model");
    const uint8_t px[4] = {9, 9, 9, 9};
    const int32_t rect[4] = {0, 0, 1, 1};
    EXPECT_TRUE(StageShot::wantsStage("2model"));
    EXPECT_TRUE(StageShot::wantsStage(""));
    EXPECT_TRUE(StageShot::wantsStage("model"));  // a substring of the list
    EXPECT_FALSE(StageShot::wantsStage("1capture"));
    StageShot::writeGray("2model", 8, px, 1, 1, 1);
    StageShot::writeImage("1capture", 8, px, 1, 1, 4, 4);
    StageShot::writeRects("1sent", 8, rect, 1);
    EXPECT_EQ(files(), (std::vector<std::string>{"000008-1sent.rects", "000008-2model.gray"}));
}

TEST_F(StageShotTest, UpdateNumberIsSixDigitsAtLeast) {
    configure(true);
    const int32_t rect[4] = {0, 0, 1, 1};
    StageShot::writeRects("s", 7, rect, 1);
    StageShot::writeRects("s", 1234567, rect, 1);
    // The largest unsigned 32-bit number would come out as -1 if it were printed as signed.
    StageShot::writeRects("s", 4294967295u, rect, 1);
    EXPECT_EQ(files(), (std::vector<std::string>{"000007-s.rects", "1234567-s.rects", "4294967295-s.rects"}));
}

TEST_F(StageShotTest, RejectedInputsWriteNothing) {
    configure(true);
    const uint8_t px[16] = {};
    StageShot::writeImage("a", 8, px, 0, 2, 4, 4);
    StageShot::writeImage("a", 8, px, 2, -1, 8, 4);
    StageShot::writeImage("a", 8, nullptr, 2, 2, 8, 4);
    StageShot::writeGray("a", 8, px, -2, 2, 2);
    StageShot::writeGray("a", 8, nullptr, 2, 2, 2);
    // This check has to come before the null list below, which does create a file.
    EXPECT_TRUE(files().empty());
    StageShot::writeRects("a", 8, nullptr, 3);  // a null list reads as none
    EXPECT_EQ(read("000008-a.rects"), "");
}

TEST_F(StageShotTest, MissingFolderIsSkippedSilently) {
    const std::string missing = mDir + "/does/not/exist";
    setenv("VY_STAGE_DIR", missing.c_str(), 1);
    StageShot::resetForTesting();
    const uint8_t px[4] = {1, 2, 3, 4};
    const int32_t rect[4] = {0, 0, 1, 1};
    // wants() goes by the settings alone and does not look whether the folder exists.
    EXPECT_TRUE(StageShot::wants(8));
    StageShot::writeImage("1capture", 8, px, 1, 1, 4, 4);
    StageShot::writeRects("1sent", 8, rect, 1);
    EXPECT_TRUE(files().empty());
}

// A path beyond 511 characters is cut to 511: the stage name loses its tail.
TEST_F(StageShotTest, LongPathIsCutTo511Characters) {
    // The last part is sized so that deep has 498 characters: 402 for the two 200-character parts
    // with their slashes, 1 for the next slash, and 13 left over for "/000008-1sent". The full
    // path is then 517 long and the cut drops exactly ".rects". mDir must stay below 95
    // characters, since the length of the last part is computed unsigned and would reach zero or
    // wrap.
    const std::string deep = mDir + "/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                             std::string(511 - 13 - mDir.size() - 402 - 1, 'c');
    ASSERT_TRUE(fs::create_directories(deep));
    setenv("VY_STAGE_DIR", deep.c_str(), 1);
    StageShot::resetForTesting();
    const int32_t rect[4] = {1, 2, 3, 4};
    StageShot::writeRects("1sent", 8, rect, 1);
    const std::string full = deep + "/000008-1sent.rects";
    ASSERT_GT(full.size(), 511u);
    const std::string cut = full.substr(0, 511);
    EXPECT_TRUE(fs::exists(cut)) << cut.substr(deep.size());
    EXPECT_FALSE(fs::exists(full));
}

// Sessions write at once, each with its own grey buffer; the first use of the
// settings also races here.
TEST_F(StageShotTest, ConcurrentWritersEachGetTheirFile) {
    configure(true, nullptr, nullptr, "1");
    constexpr int KThreads = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < KThreads; ++t)
        threads.emplace_back([t] {
            // Each thread has its own side, 8 to 11, and its own grey, 0 to 120, and its numbers
            // start at t * 100. The names do not collide, and a file filled from another thread's
            // buffer shows by its length or its last byte.
            const int side = 8 + t;
            std::vector<uint8_t> px(size_t(side * side * 4), uint8_t(40 * t));
            for (int i = 0; i < 20; ++i)
                if (StageShot::wants(uint32_t(t * 100 + i)))
                    StageShot::writeImage("1capture", uint32_t(t * 100 + i), px.data(), side, side, side * 4,
                                          4);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(files().size(), size_t(KThreads * 20));
    for (int t = 0; t < KThreads; ++t) {
        char name[64];
        std::snprintf(name, sizeof name, "%06d-1capture.gray", t * 100 + 19);
        const std::string bytes = read(name);
        const int side = 8 + t;
        ASSERT_EQ(bytes.size(), size_t(8 + side * side)) << name;
        const uint8_t v = uint8_t(40 * t);
        // Equal channels come back unchanged because the weights add up to 256: for v = 120, 120 *
        // 256 >> 8 is 120.
        EXPECT_EQ(uint8_t(bytes.back()), uint8_t((29 * v + 150 * v + 77 * v) >> 8)) << name;
    }
}

}  // namespace
