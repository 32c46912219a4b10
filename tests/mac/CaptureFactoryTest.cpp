// The capture factory: which back end SysCapture::create() makes and what it
// prints, the capture method it resolves, the macOS back end's paths, and the
// screen-recording permission probe.

#include "engine/base/Global.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/MacCapture.h"
#include "engine/mac/TestPatternCapture.h"
#include "platform/world/World.h"
#include "shared/MacPermissions.h"
#include "tests/support/DisplayWorld.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace Tavro {
namespace {

// Keeps the options and the installed maker of one test from leaking into
// the next.
class CaptureFactoryTest : public ::testing::Test {
protected:
    // The options are globals, so their values are saved before a test changes them. Installing
    // the maker here is what lets SysCapture::create() build a capture at all in these tests.
    void SetUp() override {
        mPattern = GTestPattern;
        mW = GTestPatternW;
        mH = GTestPatternH;
        mBackend = GCaptureBackend;
        installCaptureFactory();
    }
    void TearDown() override {
        // Takes the maker out again, so a later test that needs one has to install it itself.
        SysCapture::setFactory(nullptr);
        GTestPattern = mPattern;
        GTestPatternW = mW;
        GTestPatternH = mH;
        GCaptureBackend = mBackend;
    }

private:
    bool mPattern = false;
    int32_t mW = 0, mH = 0;
    CaptureBackend mBackend = CaptureAuto;
};

TEST_F(CaptureFactoryTest, TestPatternOptionMakesPatternOfConfiguredSize) {
    GTestPattern = true;
    GTestPatternW = 320;
    GTestPatternH = 200;
    ::testing::internal::CaptureStdout();
    // The announcement is printed while the capture is being made, so the capture of stdout has to
    // start first.
    std::unique_ptr<SysCapture> capture = SysCapture::create();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "loaded test pattern: 320x200\n");
    // The factory returns the base type, and the cast shows which back end was really made. A null
    // result stops the test before it is used.
    auto* pattern = dynamic_cast<TestPatternCapture*>(capture.get());
    ASSERT_NE(pattern, nullptr);
    EXPECT_EQ(pattern->getResolution(), (Size{320, 200}));
    ASSERT_TRUE(pattern->init());
}

TEST_F(CaptureFactoryTest, WithoutTestPatternAnnouncesTheMacBackEnd) {
    // Set outright, so the result does not depend on the option's default.
    GTestPattern = false;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::unique_ptr<SysCapture> capture = SysCapture::create();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "loaded plugin: VyMacCapture\n");
    EXPECT_EQ(err, "");
    // The macOS back end, not yet initialised: nothing is started, created
    // or bound until init().
    auto* mac = dynamic_cast<MacCapture*>(capture.get());
    ASSERT_NE(mac, nullptr);
    // -1 stands for no service process, so creating the object has not launched one.
    EXPECT_EQ(mac->servicePid(), -1);
    EXPECT_EQ(mac->segmentName(), "");
    EXPECT_EQ(mac->socketPath(), "");
}

// One choice of capture method. CaptureSck and CaptureCgds are kept whatever the version says; any
// other option leaves the choice to the major version.
struct BackendCase {
    const char* name;
    // A plain number and not the enum, so that a value outside it, such as 7, can be tried.
    int32_t option;
    std::optional<std::string> version;  // empty: the version could not be read
    CaptureBackend expected;
};

// A major version from 1 to 13 gives CaptureCgds, anything else CaptureSck: 13.6.1 gives the first
// and 14.0 the second. A version that is missing, empty, not a number, zero, negative or too large
// to hold counts as unknown and also ends at CaptureSck.
const BackendCase KBackendCases[] = {
    {"SckKeptOnVentura", CaptureSck, "13.6", CaptureSck},
    {"CgdsKeptOnSequoia", CaptureCgds, "15.0", CaptureCgds},
    {"AutoOnVentura", CaptureAuto, "13.6.1", CaptureCgds},
    {"DdaOnVentura", CaptureDda, "13.0", CaptureCgds},
    {"IddOnMonterey", CaptureIdd, "12.7", CaptureCgds},
    {"AutoOnMajorOne", CaptureAuto, "1", CaptureCgds},
    {"AutoOnSonoma", CaptureAuto, "14.0", CaptureSck},
    {"GdiOnTahoe", CaptureGdi, "26.1", CaptureSck},
    {"WgcWithoutVersion", CaptureWgc, std::nullopt, CaptureSck},
    {"AutoWithoutVersion", CaptureAuto, std::nullopt, CaptureSck},
    {"MajorZero", CaptureAuto, "0.9", CaptureSck},
    {"EmptyText", CaptureAuto, "", CaptureSck},
    {"NotANumber", CaptureAuto, "beta", CaptureSck},
    {"HugeMajor", CaptureAuto, "99999999999999999999999", CaptureSck},
    {"NegativeMajor", CaptureAuto, "-13", CaptureSck},
    {"UnknownOptionOnVentura", 7, "13.2", CaptureCgds},
};

// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const BackendCase& c, std::ostream* os) {
    *os << c.name;
}

class ResolveBackend : public ::testing::TestWithParam<BackendCase> {};

TEST_P(ResolveBackend, PicksByOptionThenMajorVersion) {
    const BackendCase& c = GetParam();
    // A null pointer means that the version could not be read, which is not the same input as an
    // empty text, though both give the same answer.
    EXPECT_EQ(resolveCaptureBackend(c.option, c.version ? &*c.version : nullptr), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolveBackend, ::testing::ValuesIn(KBackendCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConfigCase {
    const char* name;
    const char* executable;
    int64_t pid;
    const char* servicePath;
    const char* socketName;
    const char* segmentPrefix;  // then 16 hexadecimal digits no other user can predict
};

// The service path is the executable's path with its last part replaced, so it also works directly
// under the root. Without an executable path the service path is empty, but the socket and segment
// still get their names from the pid.
const ConfigCase KConfigCases[] = {
    {"AppBundle", "/Applications/Orvane Mirror.app/Contents/MacOS/TavroServer", 4242,
     "/Applications/Orvane Mirror.app/Contents/MacOS/TavroCaptureService", "TavroSocket4242",
     "/TavroShm4242_"},
    {"RootDirectory", "/TavroServer", 1, "/TavroCaptureService", "TavroSocket1", "/TavroShm1_"},
    {"UnreadableExecutable", "", 77, "", "TavroSocket77", "/TavroShm77_"},
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

class MacConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(MacConfig, NamesServiceSocketAndSegmentAfterTheEngine) {
    const ConfigCase& c = GetParam();
    const MacCaptureConfig config = macCaptureConfig(c.executable, c.pid, CaptureCgds);
    EXPECT_EQ(config.servicePath, c.servicePath);
    EXPECT_EQ(config.socketName, c.socketName);
    const std::string prefix = c.segmentPrefix;
    // For pid 1 the prefix /TavroShm1_ has 11 characters, so the whole name must have 27. The size
    // is asserted first because the checks below take the name apart at that point.
    ASSERT_EQ(config.segmentBase.size(), prefix.size() + 16) << config.segmentBase;
    EXPECT_EQ(config.segmentBase.substr(0, prefix.size()), prefix);
    EXPECT_EQ(config.segmentBase.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos)
        << config.segmentBase;
    // The same arguments must give another name on a second call, so the digits cannot be worked
    // out from the path and pid.
    EXPECT_NE(macCaptureConfig(c.executable, c.pid, CaptureCgds).segmentBase, config.segmentBase)
        << "two engines of one pid got the same name";
    EXPECT_EQ(config.backend, CaptureCgds);
}

INSTANTIATE_TEST_SUITE_P(Cases, MacConfig, ::testing::ValuesIn(KConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExecutablePath, NamesThisTestProgram) {
    std::string path;
    ASSERT_TRUE(readExecutablePath(&path));
    // A leading slash means an absolute path, which the service path beside it depends on.
    EXPECT_EQ(path.front(), '/');
    // Tied to the name this test is built under; renaming the test program breaks this line.
    EXPECT_NE(path.find("/mac_CaptureFactoryTest"), std::string::npos) << path;
}

// ---- permission ----

bool yes() {
    // Plain functions with fixed answers, because the probes are held as function pointers.
    return true;
}
bool no() {
    return false;
}

// A null pointer means that the system function was not found, which is different from one that
// was found and says no.
struct PermissionCase {
    const char* name;
    bool (*displayStream)();
    bool (*preflight)();
    bool expected;
};

// The display stream decides whenever it exists, even against the preflight. The preflight is
// asked only without it, and with neither one the permission counts as given.
const PermissionCase KPermissionCases[] = {
    {"NeitherFound", nullptr, nullptr, true},
    {"StreamCreated", &yes, nullptr, true},
    {"StreamRefused", &no, nullptr, false},
    {"StreamDecidesOverPreflight", &yes, &no, true},
    {"StreamRefusalDecidesOverPreflight", &no, &yes, false},
    {"PreflightAllows", nullptr, &yes, true},
    {"PreflightDenies", nullptr, &no, false},
};

void PrintTo(const PermissionCase& c, std::ostream* os) {
    *os << c.name;
}

class Permission : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(Permission, FirstAvailableProbeDecides) {
    const PermissionCase& c = GetParam();
    CapturePermissionCalls calls;
    calls.displayStream = c.displayStream;
    calls.preflight = c.preflight;
    EXPECT_EQ(checkCapturePermission(calls), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Permission, ::testing::ValuesIn(KPermissionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The engine's probe asks the system's preflight, which answers from the
// world: its display switch and the grant the shell's requests change.
struct WorldGrantCase {
    const char* name;
    bool screenRecording;    // display.json
    const char* permission;  // permissions.json "screenCapture"; null: no file
    bool expected;
};

// Both the display switch and the grant must allow capture: with the switch off, even "granted"
// gives false. A world without a permissions file counts as granted.
const WorldGrantCase KWorldGrants[] = {
    {"DefaultWorld", true, nullptr, true},           {"Granted", true, "granted", true},
    {"NeverGranted", true, "never", false},          {"NotYetRequested", true, "after-request", false},
    {"DisplayWorldDenies", false, "granted", false},
};

void PrintTo(const WorldGrantCase& c, std::ostream* os) {
    *os << c.name;
}

class WorldGrant : public ::testing::TestWithParam<WorldGrantCase> {
protected:
    test::DisplayWorld world;
    // This body runs before the world member is destroyed, so the file is reset while its world is
    // still there. Otherwise one case's grant could reach the next.
    ~WorldGrant() override { platform::world::write("permissions.json", platform::world::Json()); }
};

TEST_P(WorldGrant, PermissionProbeFollowsTheWorld) {
    const WorldGrantCase& c = GetParam();
    // With no display stream probe loaded the preflight has the last word; otherwise the rows
    // below would not be testing it.
    EXPECT_EQ(loadedPermissionCalls().displayStream, nullptr);
    ASSERT_NE(loadedPermissionCalls().preflight, nullptr);
    ASSERT_TRUE(platform::display::sim::update([&](auto& w) { w.screenRecording = c.screenRecording; }));
    platform::world::Json grant = platform::world::Json::object();
    if (c.permission) grant.set("screenCapture", c.permission);
    // The file is written for each case, also when there is no grant to store, so nothing remains
    // from an earlier one.
    ASSERT_TRUE(platform::world::write("permissions.json", c.permission ? grant : platform::world::Json()));
    EXPECT_EQ(SysCapture::checkPermission(), c.expected);
    // The tray's answer is the same one.
    EXPECT_EQ(MacPermissions::captureGranted(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorldGrant, ::testing::ValuesIn(KWorldGrants),
                         [](const auto& info) { return std::string(info.param.name); });

// A grant given while the engine polls is seen at the next probe.
TEST(Permission, GrantGivenLaterIsSeenAtTheNextProbe) {
    test::DisplayWorld world;
    ASSERT_TRUE(platform::world::write("permissions.json",
                                       platform::world::Json::object({{"screenCapture", "after-request"}})));
    // Asking must not count as a request: the answer stays false until requestCapture() is called.
    EXPECT_FALSE(SysCapture::checkPermission());
    EXPECT_TRUE(MacPermissions::requestCapture());
    // The same probe now says yes within the same process, so the earlier refusal cannot have been
    // remembered.
    EXPECT_TRUE(SysCapture::checkPermission());
    platform::world::write("permissions.json", platform::world::Json());
}

}  // namespace
}  // namespace Tavro
