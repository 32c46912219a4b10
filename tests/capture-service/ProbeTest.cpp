// The direct capture probe over the simulated capture world: the display it
// runs on, each failure's line and status, and the program's
// "--probe-direct".
#include "capture-service/DirectProbe.h"
#include "tests/capture-service/ServiceTestSupport.h"

namespace Tavro::test {
namespace {

namespace csim = platform::capture::sim;
namespace dsim = platform::display::sim;
using Stream = CaptureHarness::Stream;

class Probe : public ::testing::Test {
protected:
    OwnWorld world;
    Lines lines;
};

TEST(ProbeProgram, ReportsTheDisplayAndExitsWithZero) {
    OwnWorld world;
    CaptureHarness h;
    CaptureServiceOptions o = serviceOptions();
    o.useRawArgs = true;
    o.rawArgs = {"--probe-direct"};
    o.expectConnection = false;
    std::string error;
    ASSERT_TRUE(h.start(o, &error)) << error;
    int status = -1;
    ASSERT_TRUE(h.waitExit(20s, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(h.lines(Stream::Out),
              std::vector<std::string>{"direct probe: stream ran on display 1, frame delivered"});
    EXPECT_TRUE(h.lines(Stream::Err).empty());
}

TEST_F(Probe, MainDisplayNotShareableRunsOnTheFirstShareableOne) {
    ASSERT_TRUE(dsim::update([](dsim::World& w) {
        w.displays.resize(2, w.displays.front());
        w.displays[0].id = 5;
        w.displays[1].id = 2;
        w.displays[1].online = false;
        w.main = 2;
    }));
    EXPECT_EQ(Service::runDirectProbe(), Service::KProbeStarted);
    EXPECT_EQ(lines.out(),
              std::vector<std::string>{"direct probe: stream ran on display 5, frame delivered"});
}

struct FailureCase {
    const char* name;
    const char* call;  // the stream call that fails
    long error;
    const char* description;
    bool noDisplays;
    const char* line;
};

class ProbeFailure : public Probe, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProbeFailure, PrintsOneLineAndExitsWithTwo) {
    const FailureCase& c = GetParam();
    if (*c.call) {
        csim::Failure failure;
        failure.error = c.error;
        failure.description = c.description;
        ASSERT_TRUE(csim::setFailure(c.call, failure));
    }
    if (c.noDisplays) {
        ASSERT_TRUE(dsim::update([](dsim::World& w) { w.displays.clear(); }));
    }
    EXPECT_EQ(Service::runDirectProbe(), Service::KProbeFailed);
    EXPECT_TRUE(lines.out().empty());
    EXPECT_EQ(lines.err(), std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ProbeFailure,
    ::testing::Values(FailureCase{"RecordingDenied", "shareableContent", -3801, "The user declined capture",
                                  false, "direct probe: no shareable display - The user declined capture"},
                      FailureCase{"NoDisplays", "", 0, "", true, "direct probe: no shareable display"},
                      FailureCase{"StreamNotMade", "createStream", -3802, "", false,
                                  "direct probe: could not make a stream"},
                      FailureCase{"OutputNotAdded", "addStreamOutput", -3802, "", false,
                                  "direct probe: could not make a stream"},
                      FailureCase{"StartRefused", "startCapture", -3801, "The user declined capture", false,
                                  "direct probe: stream did not start - The user declined capture"}),
    [](const auto& info) { return std::string(info.param.name); });

// The shareable content never answers: the probe gives up after its 10 s.
TEST_F(Probe, ContentThatNeverComesEndsAfterTenSeconds) {
    csim::Failure failure;
    failure.never = true;
    ASSERT_TRUE(csim::setFailure("shareableContent", failure));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(Service::runDirectProbe(), Service::KProbeFailed);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 9900ms);
    EXPECT_EQ(lines.err(), std::vector<std::string>{"direct probe: no shareable content"});
}

}  // namespace
}  // namespace Tavro::test
