// The capture service's direct probe: which display it streams, what it
// writes, and its exit status for each outcome; and the program itself.
#include "capture-service/DirectProbe.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace Tavro::CaptureService {
namespace {

// displays, starts and delivered script the faked calls; status, streamed and output are what
// runDirectProbe must give for them.
struct ProbeCase {
    const char* name;
    std::vector<ShareableDisplay> displays;
    bool starts;
    int delivered;
    int status;
    uint32_t streamed;  // display id asked for; 0 when no stream
    const char* output;
};

// The texts spell KProbeFrames out as 3, so changing that constant means changing them too.
// FirstWithoutAMain delivers 5 for 3 asked, which still counts as enough; TooFewFrames delivers 1
// and ends with KProbeNoFrames.
const ProbeCase KCases[] = {
    {"NoDisplay", {}, true, 3, KProbeNoDisplay, 0, "[probe] no shareable display\n"},
    {"MainDisplayPreferred",
     {{7, 800, 600, false}, {3, 1920, 1080, true}},
     true,
     3,
     KProbeOk,
     3,
     "[probe] streaming display 3 (1920x1080)\n[probe] 3 of 3 frames\n"},
    {"FirstWithoutAMain",
     {{7, 800, 600, false}, {8, 640, 480, false}},
     true,
     5,
     KProbeOk,
     7,
     "[probe] streaming display 7 (800x600)\n[probe] 5 of 3 frames\n"},
    {"StreamFails",
     {{7, 800, 600, true}},
     false,
     0,
     KProbeStreamFailed,
     7,
     "[probe] streaming display 7 (800x600)\n[probe] stream failed: denied\n"},
    {"TooFewFrames",
     {{7, 800, 600, true}},
     true,
     1,
     KProbeNoFrames,
     7,
     "[probe] streaming display 7 (800x600)\n[probe] 1 of 3 frames\n"},
};

class DirectProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(DirectProbe, ReportsAndReturnsTheOutcome) {
    const ProbeCase& c = GetParam();
    // Stays 0 unless the stream call is made, which is how NoDisplay shows that nothing was
    // streamed although its fake would have started and delivered 3 frames.
    uint32_t streamed = 0;
    ProbeCalls calls;
    calls.displays = [&] { return c.displays; };
    calls.stream = [&](uint32_t id, int frames, int timeoutMs, int* delivered, std::string* error) {
        streamed = id;
        EXPECT_EQ(frames, KProbeFrames);
        EXPECT_EQ(timeoutMs, KProbeTimeoutMs);
        *delivered = c.delivered;
        // StreamFails expects this text back at the end of its last output line.
        if (!c.starts) *error = "denied";
        return c.starts;
    };
    std::ostringstream out;
    EXPECT_EQ(runDirectProbe(calls, out), c.status);
    EXPECT_EQ(streamed, c.streamed);
    EXPECT_EQ(out.str(), c.output);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, DirectProbe, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Goes through the real calls instead of the fakes, so the result depends on what systemProbeCalls
// finds; the status is checked, not the text.
TEST(DirectProbeSystem, ThisBuildHasNoShareableDisplay) {
    std::ostringstream out;
    EXPECT_EQ(runDirectProbe(systemProbeCalls(), out), KProbeNoDisplay);
}

}  // namespace
}  // namespace Tavro::CaptureService
