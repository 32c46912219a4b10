// The display snapshot module over the simulated display world (sizes from
// the private, public and last-resort mode paths, refresh, flags, order) and
// over a real X server, and the "DEBUG_EVENT:" line: its exact text and the
// readers' rules for reading it back.
#include "platform/display/DisplaySim.h"
#include "shared/DebugEvent.h"
#include "shared/Screen.h"
#include "tests/platform/capture/XTestTools.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace VyScreen {
namespace {

namespace dsim = platform::display::sim;

// A world folder of the test process's own (the platform follows the path it
// first saw), emptied for every test; no X display.
class World {
public:
    // Puts every test on the same footing. The folder is made by the first World only, while the
    // reset runs for each one, so displays, failures and logs set by one test do not reach the
    // next.
    World() {
        ::unsetenv("DISPLAY");
        // The initializer of a function-local static runs once per process, so later Worlds skip
        // it and keep the same path. The process id in the name keeps test processes running side
        // by side out of each other's folder.
        static const std::filesystem::path dir = [] {
            const std::filesystem::path d =
                std::filesystem::temp_directory_path() / ("tavro-screen-" + std::to_string(::getpid()));
            std::filesystem::create_directories(d);
            ::setenv("TAVRO_SIM_DIR", d.c_str(), 1);
            // atexit takes a plain function pointer, so the lambda cannot capture d and builds the
            // same path again from the process id. The error_code overload keeps a failed removal
            // from throwing while the process exits.
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(
                    std::filesystem::temp_directory_path() / ("tavro-screen-" + std::to_string(::getpid())),
                    ignored);
            });
            return d;
        }();
        (void)dir;
        dsim::reset();
    }
    ~World() { dsim::reset(); }
};

// Replaces the whole list rather than adding to it. The ASSERT leaves only this helper when the
// update fails; the calling test goes on.
void setDisplays(const std::vector<dsim::SimDisplay>& displays, uint32_t main = 0) {
    ASSERT_TRUE(dsim::update([&](dsim::World& w) {
        w.displays = displays;
        w.main = main;
    }));
}

// Copies the first display of a default world, so whatever a test does not set keeps the
// simulator's defaults. The mode list is cut down to the one given, which makes it mode number 0.
dsim::SimDisplay simDisplay(uint32_t id, dsim::Mode mode) {
    dsim::World defaults;
    dsim::SimDisplay d = defaults.displays.front();
    d.id = id;
    d.modes = {mode};
    return d;
}

// gtest builds a new fixture object for each test, so the World member is set up before the body
// runs and torn down after it, even when an ASSERT ends the body early.
class Screen : public ::testing::Test {
protected:
    World world;
};

TEST_F(Screen, DefaultWorldIsOneMainDisplay) {
    const std::vector<Display> displays = enumerate("L");
    ASSERT_EQ(displays.size(), 1u);
    const Display& d = displays[0];
    EXPECT_EQ(d.id, dsim::KDefaultDisplayId);
    EXPECT_EQ(d.pixelW, 1584);
    EXPECT_EQ(d.pixelH, 1184);
    EXPECT_EQ(d.width, 1584);
    EXPECT_EQ(d.height, 1184);
    EXPECT_EQ(d.scale, 1.0);
    EXPECT_EQ(d.refreshHz, 60.0);
    EXPECT_TRUE(d.main);
    EXPECT_TRUE(d.online);
    EXPECT_TRUE(d.active);
    EXPECT_FALSE(d.hidpi);
    EXPECT_FALSE(d.modeFallback);
    EXPECT_EQ(d.label, "L");
}

// One row: the simulated mode (pixels, scale, rate), which lookups are made to fail, and what
// enumerate must then return. Width and height are points, that is pixels divided by scale: 2800 /
// 1.75 = 1600.
struct ModeCase {
    const char* name;
    dsim::Mode mode;
    bool failPrivate, failPublic, noLink;
    int32_t pixelW, pixelH, width, height;
    double scale, refresh;
    bool hidpi, fallback;
};

// The rows put the HiDPI limit between 1.5, which does not count, and 1.75, which does. The
// fallback flag is expected only where both the private and the public lookup fail. A rate of 0 in
// the mode is replaced by the display link's 60, and stays 0 when there is no link either.
const ModeCase KModes[] = {
    {"Retina", {3168, 2368, 2.0, 60}, false, false, false, 3168, 2368, 1584, 1184, 2.0, 60, true, false},
    {"OneAndAHalfIsNotHiDpi",
     {2376, 1776, 1.5, 60},
     false,
     false,
     false,
     2376,
     1776,
     1584,
     1184,
     1.5,
     60,
     false,
     false},
    {"OneAndThreeQuarters",
     {2800, 1750, 1.75, 120},
     false,
     false,
     false,
     2800,
     1750,
     1600,
     1000,
     1.75,
     120,
     true,
     false},
    {"PublicModePath",
     {3168, 2368, 2.0, 75},
     true,
     false,
     false,
     3168,
     2368,
     1584,
     1184,
     2.0,
     75,
     true,
     false},
    {"LastResort", {3168, 2368, 2.0, 50}, true, true, false, 3168, 2368, 1584, 1184, 2.0, 50, true, true},
    {"NoRefreshUsesTheDisplayLink",
     {1920, 1080, 1.0, 0},
     false,
     false,
     false,
     1920,
     1080,
     1920,
     1080,
     1.0,
     60,
     false,
     false},
    {"NoRefreshAndNoLink",
     {1920, 1080, 1.0, 0},
     false,
     false,
     true,
     1920,
     1080,
     1920,
     1080,
     1.0,
     0,
     false,
     false},
};

// Screen is already a testing::Test, so the parameter comes in through WithParamInterface.
// TestWithParam would bring a second Test base and make the class ambiguous.
class ScreenModes : public Screen, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ScreenModes, SizeScaleAndRefresh) {
    const ModeCase& c = GetParam();
    dsim::SimDisplay d = simDisplay(4, c.mode);
    d.failPrivateMode = c.failPrivate;
    d.failPublicMode = c.failPublic;
    d.noDisplayLink = c.noLink;
    setDisplays({d});
    const std::vector<Display> displays = enumerate("m");
    ASSERT_EQ(displays.size(), 1u);
    const Display& r = displays[0];
    EXPECT_EQ(r.pixelW, c.pixelW);
    EXPECT_EQ(r.pixelH, c.pixelH);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
    EXPECT_DOUBLE_EQ(r.scale, c.scale);
    EXPECT_DOUBLE_EQ(r.refreshHz, c.refresh);
    EXPECT_EQ(r.hidpi, c.hidpi);
    EXPECT_EQ(r.modeFallback, c.fallback);
}

// The row's name becomes part of the test's name, so each must be unique and made only of letters,
// digits or underscores, or gtest rejects the suite.
INSTANTIATE_TEST_SUITE_P(Modes, ScreenModes, ::testing::ValuesIn(KModes),
                         [](const auto& info) { return std::string(info.param.name); });

// The list goes in as 3, 1, 9, 2 and must come out as 3, 1, 2: the offline display drops out,
// nothing is sorted, and the main display is not moved to the front.
TEST_F(Screen, OnlineDisplaysInListOrderWithTheirFacts) {
    dsim::SimDisplay a = simDisplay(3, {800, 600, 1.0, 60});
    a.x = -800.7;
    a.y = 12.9;
    a.uuid = "0B0C-AA";
    a.vendor = 16;
    a.model = 2;
    a.serial = 77;
    a.builtin = true;
    dsim::SimDisplay b = simDisplay(1, {1584, 1184, 1.0, 60});
    // Inactive but still online, so it must stay in the list; only the online flag decides that.
    b.active = false;
    dsim::SimDisplay gone = simDisplay(9, {640, 480, 1.0, 60});
    gone.online = false;
    dsim::SimDisplay mirror = simDisplay(2, {1584, 1184, 1.0, 60});
    mirror.mirrors = 1;
    setDisplays({a, b, gone, mirror}, 2);
    // A null label must be accepted and come back as an empty string.
    const std::vector<Display> displays = enumerate(nullptr);
    ASSERT_EQ(displays.size(), 3u);
    EXPECT_EQ(displays[0].id, 3u);
    EXPECT_EQ(displays[1].id, 1u);
    EXPECT_EQ(displays[2].id, 2u);
    EXPECT_EQ(displays[0].x, -800);  // truncated toward zero
    EXPECT_EQ(displays[0].y, 12);
    EXPECT_EQ(displays[0].uuid, "0B0C-AA");
    EXPECT_EQ(displays[0].vendor, 16u);
    EXPECT_EQ(displays[0].model, 2u);
    EXPECT_EQ(displays[0].serial, 77u);
    EXPECT_TRUE(displays[0].builtin);
    EXPECT_EQ(displays[0].label, "");
    EXPECT_FALSE(displays[1].active);
    // Being in a mirror set holds for both sides, the display copied and the copy. Only the copy
    // names its source in mirrorsDisplay; the source keeps 0.
    EXPECT_TRUE(displays[1].inMirrorSet);
    EXPECT_TRUE(displays[2].inMirrorSet);
    EXPECT_EQ(displays[2].mirrorsDisplay, 1u);
    EXPECT_EQ(displays[1].mirrorsDisplay, 0u);
    for (const Display& d : displays)
        EXPECT_EQ(d.main, d.id == 2u) << d.id;
}

TEST_F(Screen, NoDisplaysAndTheSnapshotStamp) {
    setDisplays({});
    EXPECT_TRUE(enumerate("x").empty());
    // Wall-clock time cut to whole milliseconds, the unit of the stamp, so a snapshot taken in the
    // same millisecond gives an equal value. The 5000 ms above it only leaves room for a slow
    // machine.
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const Snapshot s = snapshot("helperInit");
    EXPECT_TRUE(s.displays.empty());
    EXPECT_EQ(s.label, "helperInit");
    EXPECT_EQ(s.subject, 0u);
    EXPECT_GE(s.ms, before);
    EXPECT_LT(s.ms, before + 5000);
}

// --- The DEBUG_EVENT line ----------------------------------------------------

Display record(uint32_t id, double scale, double hz, const char* uuid) {
    // Builds a display whose every written field is known, so the expected lines can be spelled
    // out. Only display 1 is built-in and main, and scale drives both the pixel size and the HiDPI
    // flag.
    Display d;
    d.id = id;
    d.serial = 5;
    // The product must fit in 32 bits. The largest scale used, 1234567, gives 1,234,567,000, which
    // does; one above about 2,147,483 would not, and the conversion would be undefined.
    d.pixelW = int32_t(1000 * scale);
    d.pixelH = int32_t(500 * scale);
    d.width = 1000;
    d.height = 500;
    d.scale = scale;
    d.refreshHz = hz;
    d.builtin = id == 1;
    d.main = id == 1;
    d.active = true;
    d.hidpi = scale > 1.5;
    d.mirrorsDisplay = 0;
    d.label = "checkDisplayChanged";
    d.vendor = 1552;
    d.model = 41001;
    d.online = true;
    d.x = -1000;
    d.y = 0;
    d.uuid = uuid;
    return d;
}

// The head is label, time, number of displays and subject, parted by bars; each display then adds
// one bar and 21 values parted by commas. The values carry no names, so their position is the
// format. An empty uuid still leaves its comma, which is why the line ends in one.
TEST(DebugEventLine, HasTheFieldsInOrder) {
    Snapshot s;
    s.label = "resolutionChanged";
    s.ms = 1700000000123;
    s.subject = 1;
    s.displays = {record(1, 2.0, 119.88, "37D8832A-2D66-02CA-B9F7-8F30A301B230"), record(7, 1.0, 60, "")};
    EXPECT_EQ(formatDebugSnapshot(s),
              "DEBUG_EVENT:resolutionChanged|1700000000123|2|1"
              "|1,5,2000,1000,1000,500,2,1,1,1,1,0,0,checkDisplayChanged,1552,41001,1,119.88,-1000,0,"
              "37D8832A-2D66-02CA-B9F7-8F30A301B230"
              "|7,5,1000,500,1000,500,1,0,0,1,0,0,0,checkDisplayChanged,1552,41001,1,60,-1000,0,");
    // With no displays the line stops after the subject, without a closing bar.
    s.displays.clear();
    s.subject = 0;
    EXPECT_EQ(formatDebugSnapshot(s), "DEBUG_EVENT:resolutionChanged|1700000000123|0|0");
}

// Six significant digits at most, with no trailing zeros and an exponent for very large or small
// values: 1234567 is written as 1.23457e+06.
TEST(DebugEventLine, NumbersInTheShortestGeneralForm) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{2.0, "2"},
                 {1.5, "1.5"},
                 {59.94, "59.94"},
                 {60.0, "60"},
                 {1.0 / 3, "0.333333"},
                 {1234567.0, "1.23457e+06"},
                 {0.0000001, "1e-07"},
                 {0.0, "0"}};
    for (const auto& c : cases) {
        Snapshot s;
        s.label = "l";
        s.displays = {record(2, c.value, 60, "")};
        const std::string line = formatDebugSnapshot(s);
        // Display 2 is neither built-in nor main but is active, so its scale is followed by 0,0,1.
        // Searching for those values too ties the match to the scale field and not to an equal
        // number elsewhere in the line.
        EXPECT_NE(line.find(std::string(",") + c.text + ",0,0,1,"), std::string::npos)
            << c.value << " in " << line;
    }
}

// The doubles can be compared exactly because 2, 1, 119.88 and 60 fit in the six digits the writer
// keeps; a scale of 1/3 would not come back equal. The modeFallback flag is not compared, as the
// line does not carry it.
TEST(DebugEventLine, ReadsBackWhatWasWritten) {
    Snapshot s;
    s.label = "capSwitchMainChanged";
    s.ms = 42;
    s.subject = 7;
    s.displays = {record(1, 2.0, 119.88, "UUID-1"), record(7, 1.0, 60, "")};
    Snapshot back;
    ASSERT_TRUE(readDebugSnapshot(formatDebugSnapshot(s), &back));
    EXPECT_EQ(back.label, s.label);
    EXPECT_EQ(back.ms, s.ms);
    EXPECT_EQ(back.subject, s.subject);
    ASSERT_EQ(back.displays.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Display& a = s.displays[i];
        const Display& b = back.displays[i];
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.serial, b.serial);
        EXPECT_EQ(a.pixelW, b.pixelW);
        EXPECT_EQ(a.pixelH, b.pixelH);
        EXPECT_EQ(a.width, b.width);
        EXPECT_EQ(a.height, b.height);
        EXPECT_EQ(a.scale, b.scale);
        EXPECT_EQ(a.builtin, b.builtin);
        EXPECT_EQ(a.main, b.main);
        EXPECT_EQ(a.active, b.active);
        EXPECT_EQ(a.hidpi, b.hidpi);
        EXPECT_EQ(a.inMirrorSet, b.inMirrorSet);
        EXPECT_EQ(a.mirrorsDisplay, b.mirrorsDisplay);
        EXPECT_EQ(a.label, b.label);
        EXPECT_EQ(a.vendor, b.vendor);
        EXPECT_EQ(a.model, b.model);
        EXPECT_EQ(a.online, b.online);
        EXPECT_EQ(a.refreshHz, b.refreshHz);
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.y, b.y);
        EXPECT_EQ(a.uuid, b.uuid);
    }
}

// The same Snapshot is passed to each read, so the later checks also show that a successful read
// replaces the old content and does not add to it.
TEST(DebugEventLine, ReadersRules) {
    Snapshot s;
    EXPECT_FALSE(readDebugSnapshot("DISPLAY_TRACE:a|1|0|0", &s));
    EXPECT_FALSE(readDebugSnapshot("DEBUG_EVENT:a|1|2", &s));  // fewer than four pieces
    // There are bars enough here, but dropping the empty pieces leaves just "a" and "1", too few
    // for a head.
    EXPECT_FALSE(readDebugSnapshot("DEBUG_EVENT:a|||1|", &s));

    // Empty pieces are dropped; the subject beyond 32 bits reads as 0; a
    // negative time stays negative.
    ASSERT_TRUE(readDebugSnapshot("DEBUG_EVENT:a||-5|0|4294967296", &s));
    EXPECT_EQ(s.label, "a");
    EXPECT_EQ(s.ms, -5);
    // 4294967296 is 2^32, one more than a 32-bit id can hold. It must become 0 by rule and not
    // fail the whole line.
    EXPECT_EQ(s.subject, 0u);
    EXPECT_TRUE(s.displays.empty());

    // A full record of 21 values in the writer's order, with odd ones placed on purpose: a
    // negative pixel width, flags written as "2" and "true", and a mirrored display id one past 32
    // bits.
    const std::string full = "1,2,-3,4,5,6,1.5,1,0,1,2,true,4294967296,lab,9,8,1,59.94,-7,8,U";
    // A count of 0 reads no record; a count of 1 reads only the first.
    ASSERT_TRUE(readDebugSnapshot("DEBUG_EVENT:a|1|0|0|" + full, &s));
    EXPECT_TRUE(s.displays.empty());
    ASSERT_TRUE(readDebugSnapshot("DEBUG_EVENT:a|1|1|0|" + full + "|" + full, &s));
    ASSERT_EQ(s.displays.size(), 1u);
    const Display& d = s.displays[0];
    EXPECT_EQ(d.id, 1u);
    EXPECT_EQ(d.pixelW, -3);
    EXPECT_EQ(d.scale, 1.5);
    EXPECT_TRUE(d.builtin);
    EXPECT_FALSE(d.main);
    EXPECT_TRUE(d.active);
    EXPECT_FALSE(d.hidpi);        // "2" is not "1"
    EXPECT_FALSE(d.inMirrorSet);  // "true" is not "1"
    // The 4294967296 in the record follows the same rule as the subject: too large for 32 bits, so
    // 0.
    EXPECT_EQ(d.mirrorsDisplay, 0u);
    EXPECT_EQ(d.label, "lab");
    EXPECT_EQ(d.vendor, 9u);
    EXPECT_EQ(d.refreshHz, 59.94);
    EXPECT_EQ(d.x, -7);
    EXPECT_EQ(d.uuid, "U");

    // A record of 13 values is skipped; one of 14 reads the rest as 0, false, empty.
    ASSERT_TRUE(
        readDebugSnapshot("DEBUG_EVENT:a|1|2|0|1,2,3,4,5,6,1,1,1,1,1,1,0|3,2,3,4,5,6,1,1,1,1,1,1,0,lab", &s));
    // The previous read left one display with id 1. Finding one display with id 3 shows both that
    // the short record was passed over and that the old list is gone.
    ASSERT_EQ(s.displays.size(), 1u);
    EXPECT_EQ(s.displays[0].id, 3u);
    EXPECT_EQ(s.displays[0].vendor, 0u);
    EXPECT_FALSE(s.displays[0].online);
    EXPECT_EQ(s.displays[0].refreshHz, 0.0);
    EXPECT_EQ(s.displays[0].uuid, "");
    // A count beyond the pieces present reads what is there.
    ASSERT_TRUE(readDebugSnapshot("DEBUG_EVENT:a|1|5|0|" + full, &s));
    EXPECT_EQ(s.displays.size(), 1u);
}

// --- A real X server -----------------------------------------------------------

// Runs in a child process of its own: the display list decides once per
// process whether it reads X.
void listOneXDisplay(int width, int height) {
    ::unsetenv("TAVRO_SIM_DIR");
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavro-screen-x-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("TAVRO_SIM_DIR", dir.c_str(), 1);
    // The result is kept outside the block so that the Xvfb object is destroyed before std::exit,
    // which does not run the destructors of locals.
    bool ok = false;
    {
        tavro_test::Xvfb x(width, height);
        // The usingX check matters because the default simulated display is also 1584x1184 at
        // scale 1 and 60 Hz. Without it the test could pass on the simulation and never touch X.
        if (x.ok() && dsim::usingX()) {
            const std::vector<Display> displays = enumerate("MacCapture");
            // The size is compared first, so displays[0] is read only when there is exactly one
            // display.
            ok = displays.size() == 1 && displays[0].pixelW == width && displays[0].pixelH == height &&
                 displays[0].width == width && displays[0].scale == 1.0 && displays[0].main &&
                 displays[0].online && displays[0].refreshHz == 60.0 && displays[0].id != 0 &&
                 !displays[0].modeFallback;
            if (!ok && !displays.empty()) std::fputs(formatDebugSnapshot(snapshot("x")).c_str(), stderr);
        }
    }
    std::filesystem::remove_all(dir);
    // The exit code is the only result the parent process looks at, so every check above has to
    // end up in ok.
    std::exit(ok ? 0 : 1);
}

// Vendor, model and serial are left alone and stay 0, as keys such as "physical:9:0:0" expect. The
// fixed signature of a known display also rests on these values, so changing one here can break
// that number.
Display plainDisplay(uint32_t id) {
    Display d;
    d.id = id;
    d.width = 1584;
    d.height = 1184;
    d.pixelW = 1584;
    d.pixelH = 1184;
    d.refreshHz = 60;
    d.online = d.active = true;
    d.label = "L";
    return d;
}

// One display gains facts step by step, and each step must win over the one before: numbers, then
// built-in, then uuid. A serial of 0 is still written, and a vendor of 4294967295 is printed
// unsigned, not as -1.
TEST(ScreenIdentity, UuidElseBuiltinElsePhysicalNumbers) {
    Display physical = plainDisplay(3);
    physical.vendor = 16;
    physical.model = 2;
    physical.serial = 0;
    EXPECT_EQ(identityKey(physical), "physical:16:2:0");
    Display builtin = physical;
    builtin.builtin = true;
    builtin.vendor = 4294967295u;
    EXPECT_EQ(identityKey(builtin), "builtin:4294967295:2:0");
    Display withUuid = builtin;
    withUuid.uuid = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
    EXPECT_EQ(identityKey(withUuid), "uuid:37D8832A-2D66-02CA-B9F7-8F30A301B230");
}

TEST(ScreenIdentity, FindByIdentityTakesTheFirstMatch) {
    Display a = plainDisplay(7);
    a.vendor = 9;
    Display b = plainDisplay(8);
    b.vendor = 9;  // the same identity text as a
    Display c = plainDisplay(9);
    c.uuid = "U";
    const std::vector<Display> displays{a, b, c};
    ASSERT_NE(findByIdentity(displays, "physical:9:0:0"), nullptr);
    EXPECT_EQ(findByIdentity(displays, "physical:9:0:0")->id, 7u);
    EXPECT_EQ(findByIdentity(displays, "uuid:U")->id, 9u);
    EXPECT_EQ(findByIdentity(displays, ""), nullptr);
    // Displays a and b have no uuid, yet the bare prefix "uuid:" must not match them, since their
    // keys are built from the numbers instead.
    EXPECT_EQ(findByIdentity(displays, "uuid:"), nullptr);
    EXPECT_EQ(findByIdentity({}, "uuid:U"), nullptr);
}

TEST(ScreenSignature, EmptyListAndAKnownDisplay) {
    // With no display nothing is hashed, so the result is the value 64-bit FNV-1a starts from.
    EXPECT_EQ(topologySignature({}), 14695981039346656037ull);
    Display d = plainDisplay(1);
    d.main = true;
    // FNV-1a over the display's bytes, computed apart from this code.
    EXPECT_EQ(topologySignature({d}), 12224589548956985880ull);
}

// The change is a plain function pointer, so the lambdas in the table must not capture anything.
struct SignatureCase {
    const char* name;
    void (*change)(Display&);
    bool changes;
};

// gtest finds this function by argument-dependent lookup, so it has to stay in the namespace of
// SignatureCase. Without it a row would be printed as raw bytes.
void PrintTo(const SignatureCase& c, std::ostream* os) {
    *os << c.name;
}

// Position, refresh rate, mirroring, activity and uuid belong to the signature. Scale, pixel size,
// the HiDPI flag, the label and the fallback flag do not, so a change in those alone must leave
// the number as it was.
const SignatureCase KSignatureCases[] = {
    {"MovedOnePoint", [](Display& d) { d.x += 1; }, true},
    {"RefreshRate", [](Display& d) { d.refreshHz = 59.94; }, true},
    {"StartsMirroring",
     [](Display& d) {
         d.mirrorsDisplay = 2;
         d.inMirrorSet = true;
     },
     true},
    {"GoesInactive", [](Display& d) { d.active = false; }, true},
    {"NewUuid", [](Display& d) { d.uuid = "X"; }, true},
    {"ScaleAlone", [](Display& d) { d.scale = 2.0; }, false},
    {"PixelsAndHiDpi",
     [](Display& d) {
         d.pixelW *= 2;
         d.hidpi = true;
     },
     false},
    {"Label", [](Display& d) { d.label = "other"; }, false},
    {"FallbackFlag", [](Display& d) { d.modeFallback = true; }, false},
};

class ScreenSignatureChange : public ::testing::TestWithParam<SignatureCase> {};

// Only the second of two displays is changed. Comparing "the signatures differ" with the row's
// flag lets one check serve both kinds of row.
TEST_P(ScreenSignatureChange, ChangesOnlyWithTheTopology) {
    const std::vector<Display> before{plainDisplay(1), plainDisplay(2)};
    std::vector<Display> after = before;
    GetParam().change(after[1]);
    EXPECT_EQ(topologySignature(before) != topologySignature(after), GetParam().changes);
    // The order of the list never matters.
    const std::vector<Display> reversed{after[1], after[0]};
    EXPECT_EQ(topologySignature(after), topologySignature(reversed));
}

INSTANTIATE_TEST_SUITE_P(Changes, ScreenSignatureChange, ::testing::ValuesIn(KSignatureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One display whose table holds, in order: 1440x900 at 1x 60 Hz, 1440x900 at
// 2x 60 Hz, 1440x900 at 2x 120 Hz, 1280x800 at 1x 60 Hz, 1280x800 at 1x 50 Hz.
void setModeTable() {
    // The empty mode is only a placeholder, replaced by the table below. That table is in pixels
    // while searches are in points: 2880x1800 at 2x is found as 1440x900. The position in the
    // table is the mode number the tests expect.
    dsim::SimDisplay d = simDisplay(5, {});
    d.modes = {{1440, 900, 1.0, 60},
               {2880, 1800, 2.0, 60},
               {2880, 1800, 2.0, 120},
               {1280, 800, 1.0, 60},
               {1280, 800, 1.0, 50}};
    setDisplays({d});
}

// Width and height are the wanted size in points, and a rate of 0 means any rate. The expected
// mode is a position in the table of setModeTable, or -1 when nothing fits.
struct FindCase {
    const char* name;
    uint32_t width, height;
    bool hidpi;
    double hz;
    bool valid;
    int32_t mode;
};

void PrintTo(const FindCase& c, std::ostream* os) {
    *os << c.name;
}

// For 1440x900 HiDPI the candidates are modes 1 and 2: any rate takes 2, 60 Hz takes 1, and 75 Hz,
// near neither, falls back to 1. At 1280x800 there is no HiDPI mode, so LoDPI modes 3 and 4 stand
// in, and there any rate takes the first, 3. A wish for 50.5 Hz is 0.5 away from mode 4's 50,
// which is within 0.6.
const FindCase KFindCases[] = {
    {"HiDpiAnyRateTakesTheLast", 1440, 900, true, 0, true, 2},
    {"HiDpiNearSixty", 1440, 900, true, 60, true, 1},
    {"HiDpiNoNearRateTakesTheFirst", 1440, 900, true, 75, true, 1},
    {"LoDpiWanted", 1440, 900, false, 60, true, 0},
    {"OnlyLoDpiExistsNearRate", 1280, 800, true, 50, true, 4},
    {"OnlyLoDpiExistsAnyRate", 1280, 800, true, 0, true, 3},
    {"OnlyLoDpiNoNearRate", 1280, 800, true, 30, true, 3},
    {"NearMeansWithinSixTenths", 1280, 800, false, 50.5, true, 4},
    {"AbsentSize", 1024, 768, false, 0, false, -1},
};

class ScreenFindMode : public ::testing::TestWithParam<FindCase> {
protected:
    World world;
};

TEST_P(ScreenFindMode, PicksTheBestCandidate) {
    const FindCase& c = GetParam();
    setModeTable();
    // The argument before the rate asks for a message when the size is absent; it is off here, as
    // only the returned record matters.
    const ModeRecord r = findModeBySize(5, c.width, c.height, c.hidpi, false, c.hz);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.mode, c.mode);
    if (c.valid) {
        EXPECT_EQ(r.display, 5u);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
    } else {
        // A failed search returns a blank record, with display 0 and density 0, and not a
        // half-filled one carrying the wanted display.
        EXPECT_EQ(r.display, 0u);
        EXPECT_EQ(r.density, 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ScreenFindMode, ::testing::ValuesIn(KFindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads the simulated world again on each call, so it shows the mode actually in force. For an
// unknown id it returns -1, which cannot be a position in a mode list.
int currentMode(uint32_t id) {
    for (const dsim::SimDisplay& d : dsim::read().displays) {
        if (d.id == id) return d.mode;
    }
    return -1;
}

std::vector<std::string> configLog() {
    return dsim::read().configLog;
}

TEST_F(Screen, FindModeReportsAnAbsentSizeWhenAsked) {
    setModeTable();
    ::testing::internal::CaptureStderr();
    // Of the three searches only this one may print: the second does not ask for a message, and
    // the third names a display that has no modes at all. The captured text must therefore hold
    // exactly one line.
    EXPECT_FALSE(findModeBySize(5, 1024, 768, true, true, 0).valid);
    EXPECT_FALSE(findModeBySize(5, 1024, 768, true, false, 0).valid);
    EXPECT_FALSE(findModeBySize(77, 1024, 768, true, true, 0).valid);  // no table: no message
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[screen] no mode for 1024x768 HiDPI on display 5\n");
}

TEST_F(Screen, ApplyModeBySizeSwitchesAndReports) {
    setModeTable();
    ::testing::internal::CaptureStderr();
    // No 1280x800 mode is HiDPI, so the first LoDPI one, mode 3, is used and the message says so.
    // The 1440x900 call below has two HiDPI modes and takes the last, mode 2.
    applyModeBySize(5, 1280, 800, true);
    EXPECT_EQ(currentMode(5), 3);
    applyModeBySize(5, 1440, 900, true);
    EXPECT_EQ(currentMode(5), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[screen] display 5 set to 1280x800 HiDPI (density fallback)\n"
              "[screen] display 5 set to 1440x900 HiDPI\n");
    const std::vector<std::string> log = configLog();
    // Two switches, each logging a begin and a complete. The checks with rfind(text, 0) == 0 test
    // whether an entry starts with the text.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].rfind("begin ", 0), 0u);
    EXPECT_EQ(log[1].rfind("complete ", 0), 0u);
    EXPECT_NE(log[1].find(" option 1"), std::string::npos);  // for the session only
}

TEST_F(Screen, ApplyModeBySizeFailuresLeaveTheModeAndSayWhy) {
    setModeTable();
    // Each named call fails once, so the three requests stop at different places: the first at
    // begin, the second past begin but at complete, and the third before any transaction because
    // the size does not exist.
    ASSERT_TRUE(dsim::update([](dsim::World& w) { w.failCalls = {{"begin", 1}, {"complete", 1}}; }));
    ::testing::internal::CaptureStderr();
    applyModeBySize(5, 1280, 800, false);
    applyModeBySize(5, 1280, 800, false);
    applyModeBySize(5, 1024, 768, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[screen] begin mode transaction failed for display 5: 1000\n"
              "[screen] mode transaction failed for display 5, mode 4 (1280x800 LoDPI 50Hz): 1000\n"
              "[screen] no mode for 1024x768 LoDPI on display 5\n");
    EXPECT_EQ(currentMode(5), 0);
}

TEST_F(Screen, ApplyModeAtOriginInOneConfiguration) {
    dsim::SimDisplay master = simDisplay(1, {1440, 900, 1.0, 60});
    dsim::SimDisplay other = simDisplay(2, {1920, 1080, 1.0, 60});
    // Gives display 2 a mode of display 1's size next to its own, so that it can take 1440x900
    // when it becomes a mirror further down.
    other.modes.push_back({1440, 900, 1.0, 60});
    setDisplays({master, other});
    const ModeRecord mode = findModeBySize(2, 1920, 1080, false, false, 0);
    ASSERT_TRUE(mode.valid);
    // The numbers are the origin in points and then the display to mirror, where 0 means none.
    EXPECT_TRUE(applyModeAtOrigin(mode, 1440, -20, 0));
    std::vector<Display> displays = enumerate("T");
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[1].width, 1920);
    EXPECT_EQ(displays[1].x, 1440);
    EXPECT_EQ(displays[1].y, -20);
    EXPECT_EQ(displays[1].mirrorsDisplay, 0u);

    // Made a mirror of display 1, it takes the master's size.
    EXPECT_TRUE(applyModeAtOrigin(mode, 0, 0, 1));
    displays = enumerate("T");
    EXPECT_EQ(displays[1].mirrorsDisplay, 1u);
    EXPECT_TRUE(displays[1].inMirrorSet);
    EXPECT_TRUE(displays[0].inMirrorSet);
    EXPECT_EQ(displays[1].width, 1440);
    // Two calls and four entries, a begin and a complete for each: mode, origin and mirroring go
    // through in one configuration, not in one apiece.
    EXPECT_EQ(configLog().size(), 4u);
}

TEST_F(Screen, ApplyModeAtOriginFailuresCancelAndChangeNothing) {
    setDisplays({simDisplay(1, {1440, 900, 1.0, 60}), simDisplay(2, {1920, 1080, 1.0, 60})});
    const ModeRecord mode = findModeBySize(2, 1920, 1080, false, false, 0);
    EXPECT_FALSE(applyModeAtOrigin(ModeRecord{}, 0, 0, 0));
    ModeRecord noNumber = mode;
    // The record still says it is valid, but a negative mode number must be refused as well.
    noNumber.mode = -1;
    EXPECT_FALSE(applyModeAtOrigin(noNumber, 0, 0, 0));
    EXPECT_TRUE(configLog().empty());  // nothing begun for an unusable mode

    // Fails one step of the configuration per round. The log is cleared each time, so what is
    // checked afterwards belongs to that round alone.
    for (const char* call : {"mirror", "origin", "complete", "begin"}) {
        SCOPED_TRACE(call);
        ASSERT_TRUE(dsim::update([&](dsim::World& w) {
            w.failCalls = {{call, 1}};
            w.configLog.clear();
        }));
        // The origin 5000 and the mirror of display 1 both differ from the present state, so a
        // step that took effect despite the failure would show in the two checks below.
        EXPECT_FALSE(applyModeAtOrigin(mode, 5000, 0, 1));
        EXPECT_EQ(enumerate("T")[1].x, 0);
        EXPECT_EQ(enumerate("T")[1].mirrorsDisplay, 0u);
        // Every begun configuration ended.
        const std::vector<std::string> log = configLog();
        // When begin itself fails there is nothing to end. The final comparison works both ways: a
        // begun configuration must end, and one never begun must not be cancelled.
        const bool begun = std::string(call) != "begin";
        const bool ended = std::any_of(log.begin(), log.end(), [](const std::string& e) {
            // A failed complete counts as an end of its own, so no cancel entry is required after
            // it.
            return e.rfind("cancel ", 0) == 0 || e.rfind("fail complete", 0) == 0;
        });
        EXPECT_EQ(ended, begun);
    }
}

TEST_F(Screen, ReconfigurationCallbackSkipsBeginAndStopsWhenCleared) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    int oldCalls = 0;
    // Replaced before anything changes, so a single call to it would mean that setting a new
    // callback adds to the old one.
    setReconfigurationCallback([&](uint32_t, uint32_t) { ++oldCalls; });
    setReconfigurationCallback([&](uint32_t display, uint32_t flags) {
        // The callback may run on another thread, so the list is guarded and the test waits on a
        // condition instead of reading it straight away.
        std::lock_guard lock(mutex);
        seen.emplace_back(display, flags);
        changed.notify_all();
    });
    ASSERT_TRUE(dsim::setMode(dsim::KDefaultDisplayId, 0));
    dsim::SimDisplay moved = dsim::read().displays.front();
    moved.x = 10;
    ASSERT_TRUE(dsim::plug(moved));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return !seen.empty(); }));
        EXPECT_EQ(seen.front().first, dsim::KDefaultDisplayId);
        EXPECT_EQ(seen.front().second & platform::display::KBeginConfigurationFlag, 0u);
        EXPECT_NE(seen.front().second & platform::display::KMovedFlag, 0u);
    }
    EXPECT_EQ(oldCalls, 0);  // the replaced callback is never called
    clearReconfigurationCallback();
    const size_t count = seen.size();
    moved.x = 20;
    ASSERT_TRUE(dsim::plug(moved));
    // A second watcher proves the world's change was reported, yet not to us.
    std::atomic<bool> reported{false};
    setReconfigurationCallback([&](uint32_t, uint32_t) { reported = true; });
    moved.x = 30;
    ASSERT_TRUE(dsim::plug(moved));
    // Waits up to 500 times 10 ms, about 5 seconds, and leaves as soon as the second watcher has
    // been called.
    for (int i = 0; i < 500 && !reported; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clearReconfigurationCallback();
    EXPECT_TRUE(reported);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.size(), count);
}

TEST(ScreenOnX, ListsOneDisplayOfTheServersSize) {
    TAVRO_REQUIRE_TOOLS("Xvfb");
    // The threadsafe style runs the test binary anew for the child instead of only forking. A
    // forked child would inherit the choice between X and the simulation if an earlier test had
    // already made it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child leaves through std::exit with 0 only when every check held. The empty pattern
    // accepts any error output, so the exit code alone decides.
    EXPECT_EXIT(listOneXDisplay(1584, 1184), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace VyScreen
