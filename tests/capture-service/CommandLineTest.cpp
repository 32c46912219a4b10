// The capture service's command line: backend words, the frame rate limit,
// the flag arguments, the display option and the usage cases.
#include "capture-service/CommandLine.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Tavro::Service {
namespace {

// Puts a program name in front as argv[0], so words holds just the arguments. The char pointers
// point into words, a by-value copy that lives until the call returns. Tests that expect no
// refused backend word leave backend null.
CommandLineKind parse(std::vector<std::string> words, ServiceArgs* args, std::string* backend = nullptr) {
    std::vector<const char*> argv = {"TavroCaptureService"};
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    return parseCommandLine(int(argv.size()), argv.data(), args, backend);
}

// A complete service line with all flags off. Tests vary the fifth and sixth arguments through the
// parameters, or append options from the ninth on.
std::vector<std::string> eight(const std::string& backend = "auto", const std::string& fps = "0") {
    return {"/tmp/s", "/shm.1", "0", "0", backend, fps, "0", "0"};
}

struct BackendCase {
    const char* word;
    int backend;  // -1: refused
};

// The whole word must match, in lower case: "10" and "cgx" begin with accepted words and are still
// refused. The digit is not the stored value, since "1" selects 2.
const BackendCase KBackends[] = {
    {"auto", 0}, {"0", 0},
    {"sck", 1},  {"screencapturekit", 1},
    {"cgds", 2}, {"cgdisplaystream", 2},
    {"cg", 2},   {"1", 2},
    {"10", -1},  {"cgx", -1},
    {"", -1},    {"SCK", -1},
};

class BackendWord : public ::testing::TestWithParam<BackendCase> {};

TEST_P(BackendWord, SelectsTheBackendOrIsRefused) {
    const BackendCase& c = GetParam();
    ServiceArgs args;
    std::string bad;
    const CommandLineKind kind = parse(eight(c.word), &args, &bad);
    if (c.backend < 0) {
        EXPECT_EQ(kind, CommandLineKind::UnknownBackend);
        EXPECT_EQ(bad, c.word);
    } else {
        ASSERT_EQ(kind, CommandLineKind::Service);
        EXPECT_EQ(args.backend, c.backend);
    }
}

// gtest needs unique names of letters, digits and underscores. The index keeps them unique and the
// prefix covers the empty word, which becomes "w__10".
INSTANTIATE_TEST_SUITE_P(Words, BackendWord, ::testing::ValuesIn(KBackends), [](const auto& info) {
    std::string name = std::string("w_") + info.param.word;
    for (char& ch : name) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name + "_" + std::to_string(info.index);
});

struct FpsCase {
    const char* text;
    uint32_t intervalUs;
};

// The interval is 1000000 divided by the limit, cut to whole microseconds: 60 gives 16666 and
// 1000001 gives 0. A limit of zero, below zero or without leading digits gives 16667 instead, one
// more than 60 does.
const FpsCase KFps[] = {
    {"0", 16667},  {"-3", 16667},  {"abc", 16667}, {"1", 1000000},   {"30", 33333},
    {"60", 16666}, {"1000000", 1}, {"1000001", 0}, {"60fps", 16666},
};

TEST(FrameRateLimit, GivesTheInterval) {
    for (const FpsCase& c : KFps) {
        ServiceArgs args;
        ASSERT_EQ(parse(eight("auto", c.text), &args), CommandLineKind::Service);
        EXPECT_EQ(args.intervalUs, c.intervalUs) << c.text;
    }
}

// The first character alone decides, so "10" sets a flag while " 1" does not: the leading space is
// not skipped.
TEST(FlagArguments, OnlyALeadingOneSetsThem) {
    const struct {
        const char* text;
        bool set;
    } cases[] = {{"1", true}, {"10", true}, {"0", false}, {"", false}, {"yes", false}, {" 1", false}};
    for (const auto& c : cases) {
        ServiceArgs args;
        // One text goes into all four flag positions; backend and limit stay valid so that the
        // line still parses.
        ASSERT_EQ(parse({"/tmp/s", "/shm.1", c.text, c.text, "auto", "0", c.text, c.text}, &args),
                  CommandLineKind::Service);
        EXPECT_EQ(args.virtualCursor, c.set) << c.text;
        EXPECT_EQ(args.localCursor, c.set) << c.text;
        EXPECT_EQ(args.trustOsDamage, c.set) << c.text;
        EXPECT_EQ(args.appleScale, c.set) << c.text;
    }
}

TEST(DisplayOption, TakesTheIdAfterTheEighthArgument) {
    const struct {
        std::vector<std::string> tail;
        uint32_t target;
    } cases[] = {
        {{}, 0},
        {{"-D", "5"}, 5},
        {{"--display", "4294967295"}, 4294967295u},
        {{"-D", "0"}, 0},
        {{"-D"}, 0},                  // the option as the last argument is ignored
        {{"junk", "-D", "9"}, 9},     // other words are ignored
        {{"-D", "3", "-D", "8"}, 8},  // the last one wins
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = eight();
        words.insert(words.end(), c.tail.begin(), c.tail.end());
        ServiceArgs args;
        ASSERT_EQ(parse(words, &args), CommandLineKind::Service);
        EXPECT_EQ(args.targetDisplayID, c.target) << ::testing::PrintToString(c.tail);
    }
}

// Seven arguments are one too few, and the single words count just when nothing follows them.
TEST(Usage, FewerThanEightArgumentsOrAStraySingleOne) {
    ServiceArgs args;
    EXPECT_EQ(parse({}, &args), CommandLineKind::Usage);
    EXPECT_EQ(parse({"/tmp/s", "/shm.1", "0", "0", "auto", "0", "0"}, &args), CommandLineKind::Usage);
    EXPECT_EQ(parse({"--probe"}, &args), CommandLineKind::Usage);
    EXPECT_EQ(parse({"--probe-direct", "x"}, &args), CommandLineKind::Usage);
    EXPECT_EQ(parse({"--probe-direct"}, &args), CommandLineKind::Probe);
    EXPECT_EQ(parse({"--help"}, &args), CommandLineKind::Help);
    EXPECT_EQ(parse({"--help", "x"}, &args), CommandLineKind::Usage);
    EXPECT_EQ(usageLine(),
              "Usage: TavroCaptureService <socket_path> <shm_name> <virtual_cursor> <hide_cursor> <backend> "
              "<fps_limit> <os_damage> <alt_scale> [-D|--display id]");
}

// Neighbouring flags get opposite values, so reading one from the other's position would fail
// here.
TEST(Positional, SocketAndSegmentNamesAreKeptAsGiven) {
    ServiceArgs args;
    ASSERT_EQ(parse({"/tmp/TavroSocket42", "/TavroShm42.1", "1", "0", "cgds", "30", "1", "0"}, &args),
              CommandLineKind::Service);
    EXPECT_EQ(args.socketPath, "/tmp/TavroSocket42");
    EXPECT_EQ(args.shmName, "/TavroShm42.1");
    EXPECT_TRUE(args.virtualCursor);
    EXPECT_FALSE(args.localCursor);
    EXPECT_EQ(args.backend, 2);
    EXPECT_EQ(args.intervalUs, 33333u);
    EXPECT_TRUE(args.trustOsDamage);
    EXPECT_FALSE(args.appleScale);
}

}  // namespace
}  // namespace Tavro::Service
