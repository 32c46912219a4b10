#pragma once
// A simulated world of the test's own for the display helper's modules: no
// X, fast simulated time, HOME inside the world (the trace log lands there),
// the helper's display state reset, Apple-silicon answers ("translated")
// unless a test asks for Intel ones with answerAs.

#include "display-helper/HelperState.h"
#include "platform/display/DisplaySim.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Tavro::test {

namespace dsim = platform::display::sim;

constexpr double KTimeFactor = 0.05;

// What "sysctl.proc_translated" answers: Apple silicon (1, translated) or
// Intel graphics (no such entry, as in the default world on Linux).
enum class Graphics { AppleSilicon, Intel };

inline const char* graphicsName(Graphics g) {
    return g == Graphics::Intel ? "Intel" : "AppleSilicon";
}

inline void PrintTo(Graphics g, std::ostream* os) {
    *os << graphicsName(g);
}

// Makes the world answer as g and the helper ask again.
inline void answerAs(Graphics g) {
    ASSERT_TRUE(
        dsim::update([g](dsim::World& w) { w.virtuals.procTranslated = g == Graphics::Intel ? -1 : 1; }));
    virtualDisplayForgetIntelGraphics();
    ASSERT_EQ(virtualDisplayIntelGraphics(), g == Graphics::Intel);
}

class HelperWorld : public ::testing::Test {
protected:
    // One world for every suite of the program: the display and power
    // services follow the folder they first saw.
    static void SetUpTestSuite() {
        ::unsetenv("DISPLAY");
        ::setenv("HOME", tavro_test::processWorld("display-helper").path().c_str(), 1);
    }

    void SetUp() override {
        ASSERT_TRUE(dsim::reset());
        answerAs(Graphics::AppleSilicon);
        platform::world::setTimeFactor(KTimeFactor);
        gHandle.reset();
        gModes.clear();
        gDesired = DesiredState{};
        gSerialNum = 0x7A11;
        gRefreshHz = 90;
        gTargetID = 0;
        gTargetPixelH = 0;
        gVirtualID = 0;
        gCreationSettled = false;
        gShuttingDown = false;
        gSupersededTest = nullptr;
    }
    void TearDown() override {
        gHandle.reset();
        gSupersededTest = nullptr;
        virtualDisplayForgetIntelGraphics();
        platform::world::setTimeFactor(0);
    }
};

// A physical display: id, size in pixels at scale, origin.
inline dsim::SimDisplay physical(uint32_t id, int32_t w, int32_t h, double x = 0, double y = 0,
                                 double scale = 1.0) {
    dsim::SimDisplay d;
    d.id = id;
    d.modes = {{w, h, scale, 60}};
    d.x = x;
    d.y = y;
    d.vendor = 1552;
    d.model = id;
    d.serial = id;
    return d;
}

inline void setDisplays(const std::vector<dsim::SimDisplay>& displays) {
    ASSERT_TRUE(dsim::update([&](dsim::World& w) {
        w.displays = displays;
        w.main = 0;
    }));
}

inline std::vector<std::string> configLog() {
    return dsim::read().configLog;
}

inline int count(const std::vector<std::string>& log, const std::string& prefix) {
    return int(
        std::count_if(log.begin(), log.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

// Every begun configuration was completed, cancelled or failed to complete.
inline bool everyConfigurationEnded(const std::vector<std::string>& log) {
    return count(log, "begin ") ==
           count(log, "complete ") + count(log, "cancel ") + count(log, "fail complete ");
}

}  // namespace Tavro::test
