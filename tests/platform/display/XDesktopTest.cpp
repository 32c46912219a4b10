// Virtual displays on a real X desktop (an Xvfb of the test's own that can
// grow to 3200 x 1200): one an X output mirrors shows the X screen fitted
// into its mode, and points map through that fit both ways; one that stands
// alone gets a monitor over a grown screen where there is room, gives it back
// when it mirrors or goes, and stays simulated (and says why) where there is
// none; its monitor follows every mode it takes; a record left by a program
// that ended is given back where the server bears it out, and every other
// record leaves the screen alone.
#include "platform/display/Display.h"
#include "platform/display/DisplayModel.h"
#include "platform/display/DisplaySim.h"
#include "platform/display/VirtualDisplay.h"
#include "platform/display/XDisplays.h"
#include "platform/display/XExtension.h"
#include "shared/FitRule.h"
#include "tests/platform/OwnWorld.h"
#include "tests/platform/capture/XTestTools.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace platform::display {
namespace {

using namespace std::chrono_literals;
using model::PixelArea;

constexpr int32_t KMaxW = 3200, KMaxH = 1200;
constexpr int32_t KScreenW = 1280, KScreenH = 800;

template <typename Predicate>
bool eventually(Predicate p, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (p()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return p();
}

x11::XScreen screenNow() {
    x11::XScreen s;
    if (auto x = x11::XDisplays::open()) x->screen(&s);
    return s;
}

bool hasMonitor(const std::string& name) {
    const x11::XScreen s = screenNow();
    return std::any_of(s.monitors.begin(), s.monitors.end(),
                       [&](const x11::XMonitor& m) { return m.name == name; });
}

class XDesktop : public ::testing::Test {
protected:
    // One X server for the process: the display list keeps its connection to
    // the first one it met, and a server that ends under it ends the process.
    // It ends with the test (its parent-death signal).
    static void SetUpTestSuite() {
        if (!sWorld) sWorld = new tavro_test::OwnWorld("x-desktop");
        if (!sX) sX = new tavro_test::Xvfb(KMaxW, KMaxH);
    }
    void SetUp() override {
        if (!tavro_test::haveTool("Xvfb") || !tavro_test::haveTool("xrandr"))
            GTEST_SKIP() << "no Xvfb or xrandr";
        ASSERT_TRUE(sX && sX->ok());
        ASSERT_TRUE(sim::reset());
        // The screen smaller than the server allows, as an X server with room
        // for more.
        screenSize(KScreenW, KScreenH);
    }
    static void screenSize(int32_t w, int32_t h) {
        tavro_test::runTool({"xrandr", "--fb", std::to_string(w) + "x" + std::to_string(h)});
        ASSERT_TRUE(eventually([&] {
            const x11::XScreen s = screenNow();
            return s.width == w && s.height == h;
        }));
        // The display list has seen it too.
        ASSERT_TRUE(eventually([&] { return displayPixelsWide(xOutput()) == size_t(w); }));
    }
    static DisplayId xOutput() {
        const auto m = model::current();
        for (const model::Record& r : m->displays)
            if (r.fromX) return r.display.id;
        return 0;
    }
    static std::unique_ptr<VirtualDisplay> makeVirtual(uint32_t w, uint32_t h, bool hidpi) {
        VirtualDescriptor d;
        d.name = "Orvane";
        d.maxPixelsWide = 2 * w;
        d.maxPixelsHigh = 2 * h;
        d.serialNum = 0x5A17;
        d.vendorId = sim::KVirtualVendor;
        auto v = VirtualDisplay::create(d);
        if (!v) return v;
        VirtualSettings settings;
        settings.hiDPI = hidpi;
        settings.modes = {{w, h, 60}};
        if (!v->applySettings(settings)) return nullptr;
        return v;
    }
    static bool mirror(DisplayId display, DisplayId master) {
        ConfigRef config = 0;
        return beginDisplayConfiguration(&config) == KSuccess &&
               configureDisplayMirrorOfDisplay(config, display, master) == KSuccess &&
               completeDisplayConfiguration(config, KConfigureForSession) == KSuccess;
    }
    static model::Record recordOf(DisplayId id) {
        const auto m = model::currentFresh();
        const model::Record* r = model::find(*m, id);
        return r ? *r : model::Record{};
    }
    static inline tavro_test::OwnWorld* sWorld = nullptr;
    static inline tavro_test::Xvfb* sX = nullptr;
};

struct MirrorCase {
    const char* name;
    uint32_t width, height;  // points
    bool hidpi;
};
const MirrorCase KMirrorCases[] = {
    {"HiDpiLandscape", 905, 676, true},     // scaled to fit, bars above and below
    {"Portrait", 947, 1267, true},          // bars above and below, a narrow band
    {"SamePixels", 640, 400, true},         // 1280 x 800 pixels: the screen as it is
    {"ExactDouble", 1280, 800, true},       // each pixel a 2 x 2 block
    {"SlightlySmaller", 1270, 790, false},  // the screen's centre, cropped
};

class XMirrorOfVirtual : public XDesktop, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(XMirrorOfVirtual, ShowsTheScreenFittedAndMapsPointsBothWays) {
    const MirrorCase& c = GetParam();
    auto v = makeVirtual(c.width, c.height, c.hidpi);
    ASSERT_TRUE(v);
    const DisplayId id = v->displayId(), output = xOutput();
    ASSERT_NE(output, 0u);
    ASSERT_TRUE(mirror(output, id));
    const auto m = model::currentFresh();
    const model::Record* virt = model::find(*m, id);
    const model::Record* out = model::find(*m, output);
    ASSERT_TRUE(virt && out);
    EXPECT_EQ(out->display.mirrors, id);
    EXPECT_TRUE(displayIsInMirrorSet(id));
    // One desktop at one place: the set shares the output's origin.
    EXPECT_EQ(displayBounds(id).origin.x, displayBounds(output).origin.x);
    EXPECT_EQ(displayBounds(id).origin.y, displayBounds(output).origin.y);
    EXPECT_EQ(virt->backing, model::Backing::XMirror);
    ASSERT_TRUE(virt->xPicture);
    const int32_t pw = int32_t(displayPixelsWide(id)), ph = int32_t(displayPixelsHigh(id));
    const Tavro::FitGeometry g = Tavro::fitGeometry(KScreenW, KScreenH, pw, ph);
    EXPECT_EQ(virt->xArea, (PixelArea{g.srcX, g.srcY, g.srcW, g.srcH}));
    EXPECT_EQ(virt->content, (PixelArea{g.contentX, g.contentY, g.contentW, g.contentH}));

    // The virtual display's centre is the screen's centre, and back.
    const Rect bounds = displayBounds(id);
    int32_t rx = 0, ry = 0;
    ASSERT_TRUE(model::globalToXRoot(*m, bounds.origin.x + bounds.size.width / 2,
                                     bounds.origin.y + bounds.size.height / 2, &rx, &ry));
    EXPECT_NEAR(rx, KScreenW / 2, 1);
    EXPECT_NEAR(ry, KScreenH / 2, 1);
    double gx = 0, gy = 0;
    model::xRootToGlobal(*m, rx, ry, &gx, &gy);
    int32_t backX = 0, backY = 0;
    ASSERT_TRUE(model::globalToXRoot(*m, gx, gy, &backX, &backY));
    EXPECT_EQ(backX, rx);
    EXPECT_EQ(backY, ry);
    // A point on the bars lands on the screen's nearest edge.
    ASSERT_TRUE(model::globalToXRoot(*m, bounds.origin.x + 1, bounds.origin.y, &rx, &ry));
    EXPECT_GE(rx, 0);
    EXPECT_GE(ry, 0);

    // Mirroring nothing again, the output shows only itself.
    ASSERT_TRUE(mirror(output, 0));
    EXPECT_EQ(recordOf(output).display.mirrors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, XMirrorOfVirtual, ::testing::ValuesIn(KMirrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XDesktop, AStandaloneDisplayGetsAMonitorOfTheGrownScreenUntilItMirrorsOrGoes) {
    auto v = makeVirtual(905, 676, true);
    ASSERT_TRUE(v);
    const DisplayId id = v->displayId(), output = xOutput();
    const std::string name = model::monitorName(id);
    x11::XScreen s = screenNow();
    ASSERT_TRUE(hasMonitor(name));
    // Right of the screen, its size in points; the screen grown to hold it,
    // and its own area a monitor too (no output covered it).
    EXPECT_EQ(s.width, KScreenW + 905);
    EXPECT_EQ(s.height, KScreenH);
    EXPECT_TRUE(hasMonitor("TAVRO-MAIN"));
    EXPECT_TRUE(s.extend.present);
    EXPECT_EQ(s.extend.width, KScreenW);
    EXPECT_EQ(s.extend.monitor, name);
    model::Record r = recordOf(id);
    EXPECT_EQ(r.backing, model::Backing::XMonitor);
    EXPECT_EQ(r.xArea, (PixelArea{KScreenW, 0, 905, 676}));
    EXPECT_EQ(r.content, (PixelArea{0, 0, 1810, 1352}));
    EXPECT_FALSE(virtualDisplayBacking(id).simulated);
    // The output keeps the screen's own size; points on the display land
    // on its monitor.
    EXPECT_EQ(displayPixelsWide(output), size_t(KScreenW));
    int32_t rx = 0, ry = 0;
    ASSERT_TRUE(model::globalToXRoot(*model::current(), KScreenW + 100.5, 50.5, &rx, &ry));
    EXPECT_EQ(rx, KScreenW + 100);
    EXPECT_EQ(ry, 50);

    // Mirrored, it is the screen's again: no monitor, the screen's size.
    ASSERT_TRUE(mirror(output, id));
    s = screenNow();
    EXPECT_FALSE(hasMonitor(name));
    EXPECT_FALSE(hasMonitor("TAVRO-MAIN"));
    EXPECT_EQ(s.width, KScreenW);
    EXPECT_FALSE(s.extend.present);
    ASSERT_TRUE(mirror(output, 0));
    EXPECT_TRUE(hasMonitor(name));
    // Gone with the display.
    v.reset();
    s = screenNow();
    EXPECT_FALSE(hasMonitor(name));
    EXPECT_EQ(s.width, KScreenW);
    EXPECT_EQ(s.height, KScreenH);
    EXPECT_FALSE(s.extend.present);
}

// The modes a display standing alone takes, walked in one session as the
// tablet's choices and turns make them: its monitor is its size in points
// right of the screen, the screen exactly the screen's own size plus it, its
// picture that monitor, and its corners land on the monitor's corners.
TEST_F(XDesktop, AStandaloneDisplaysMonitorFollowsEveryModeItTakes) {
    VirtualDescriptor d;
    d.name = "Orvane";
    d.maxPixelsWide = 3168;
    d.maxPixelsHigh = 2368;
    d.serialNum = 0x5A17;
    d.vendorId = sim::KVirtualVendor;
    auto v = VirtualDisplay::create(d);
    ASSERT_TRUE(v);
    VirtualSettings settings;
    settings.hiDPI = true;
    settings.modes = {{905, 676, 60}, {1056, 789, 60}, {1267, 947, 60}, {1584, 1184, 60}, {676, 905, 60}};
    ASSERT_TRUE(v->applySettings(settings));
    const DisplayId id = v->displayId();
    const std::string name = model::monitorName(id);
    const struct {
        const char* name;
        int32_t w, h;  // points
        double scale;
    } modes[] = {
        {"905x676 HiDPI", 905, 676, 2},         {"1056x789 HiDPI", 1056, 789, 2},
        {"1267x947 HiDPI", 1267, 947, 2},       {"1584x1184", 1584, 1184, 1},
        {"905x676 without HiDPI", 905, 676, 1}, {"turned: 676x905 HiDPI", 676, 905, 2},
        {"905x676 HiDPI again", 905, 676, 2},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        const std::vector<sim::Mode> listed = recordOf(id).display.modes;
        const auto it = std::find_if(listed.begin(), listed.end(), [&](const sim::Mode& mode) {
            return mode.width == int32_t(m.w * m.scale) && mode.height == int32_t(m.h * m.scale) &&
                   mode.scale == m.scale;
        });
        ASSERT_NE(it, listed.end());
        ConfigRef config = 0;
        ASSERT_EQ(beginDisplayConfiguration(&config), KSuccess);
        ASSERT_EQ(configureDisplayMode(config, id, int32_t(it - listed.begin())), KSuccess);
        ASSERT_EQ(completeDisplayConfiguration(config, KConfigureForSession), KSuccess);

        const x11::XScreen s = screenNow();
        const auto monitor = std::find_if(s.monitors.begin(), s.monitors.end(),
                                          [&](const x11::XMonitor& mon) { return mon.name == name; });
        ASSERT_NE(monitor, s.monitors.end());
        const PixelArea area{monitor->x, monitor->y, monitor->width, monitor->height};
        EXPECT_EQ(area, (PixelArea{KScreenW, 0, m.w, m.h}));
        EXPECT_EQ(s.width, KScreenW + m.w);
        EXPECT_EQ(s.height, std::max(KScreenH, m.h));
        EXPECT_EQ(std::count_if(s.monitors.begin(), s.monitors.end(),
                                [](const x11::XMonitor& mon) { return mon.name.rfind("TAVRO-", 0) == 0; }),
                  2);
        const model::Record r = recordOf(id);
        EXPECT_EQ(r.backing, model::Backing::XMonitor);
        EXPECT_EQ(r.xArea, area);
        EXPECT_EQ(r.content, (PixelArea{0, 0, int32_t(m.w * m.scale), int32_t(m.h * m.scale)}));
        const Rect b = displayBounds(id);
        const auto m2 = model::current();
        const struct {
            double x, y;
            int32_t rootX, rootY;
        } points[] = {
            {b.origin.x + 0.5, b.origin.y + 0.5, KScreenW, 0},
            {b.origin.x + m.w - 0.5, b.origin.y + 0.5, KScreenW + m.w - 1, 0},
            {b.origin.x + 0.5, b.origin.y + m.h - 0.5, KScreenW, m.h - 1},
            {b.origin.x + m.w - 0.5, b.origin.y + m.h - 0.5, KScreenW + m.w - 1, m.h - 1},
            {b.origin.x + m.w / 2.0, b.origin.y + m.h / 2.0, KScreenW + m.w / 2, m.h / 2},
        };
        for (const auto& p : points) {
            int32_t rx = -1, ry = -1;
            EXPECT_TRUE(model::globalToXRoot(*m2, p.x, p.y, &rx, &ry));
            EXPECT_EQ(rx, p.rootX) << p.x << "," << p.y;
            EXPECT_EQ(ry, p.rootY) << p.x << "," << p.y;
        }
    }
    v.reset();
    const x11::XScreen s = screenNow();
    EXPECT_EQ(s.width, KScreenW);
    EXPECT_EQ(s.height, KScreenH);
    EXPECT_FALSE(hasMonitor(name));
}

TEST_F(XDesktop, WithoutRoomTheDisplayIsSimulatedAndSaysWhy) {
    screenSize(KMaxW, KMaxH);
    auto v = makeVirtual(905, 676, true);
    ASSERT_TRUE(v);
    const DisplayId id = v->displayId();
    EXPECT_FALSE(hasMonitor(model::monitorName(id)));
    EXPECT_EQ(screenNow().width, KMaxW);
    const VirtualBacking backing = virtualDisplayBacking(id);
    EXPECT_TRUE(backing.simulated);
    EXPECT_EQ(backing.why,
              "the X screen can grow to at most 3200x1200 and the extended display needs 4105x1200");
    // Nothing of X lies on it: input aimed there moves nothing of X.
    const Rect bounds = displayBounds(id);
    int32_t rx = 0, ry = 0;
    EXPECT_FALSE(
        model::globalToXRoot(*model::current(), bounds.origin.x + 10, bounds.origin.y + 10, &rx, &ry));
}

// A process's state letter and start time (clock ticks since boot), from
// /proc/PID/stat.
std::string statFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos ? std::string() : text.substr(close + 2);
}
char processState(pid_t pid) {
    const std::string f = statFields(pid);
    return f.empty() ? 0 : f[0];
}
unsigned long long startTicks(pid_t pid) {
    std::istringstream fields(statFields(pid));
    std::string field;
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    unsigned long long started = 0;
    fields >> started;
    return started;
}

// Writes the root's record as a program of ours would, and what it grew.
void plantRecord(const std::string& text) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Atom property = XInternAtom(d, x11::KExtendProperty, False);
    XChangeProperty(d, DefaultRootWindow(d), property, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    XSync(d, False);
    XCloseDisplay(d);
}

// Records on the root window, of every shape a program of ours or anyone
// else may leave: only one whose program has ended and whose every number
// the server shows (its monitor at its area, the screen at the size that
// grew it to) is given back; every other leaves the screen and its monitors
// as they are, and the log says which.
TEST_F(XDesktop, OnlyARecordTheServerBearsOutIsGivenBack) {
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // One that ended and is not reaped yet, as a killed helper is while its
    // killed parent's new parent has not waited for it.
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    ASSERT_TRUE(eventually([&] { return processState(zombie) == 'Z'; }));
    // One that runs.
    const pid_t runs = ::fork();
    if (runs == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto clearMonitors = [] {
        for (const char* monitor : {"PERSONS-OWN", "TAVRO-7", "TAVRO-1000"})
            tavro_test::runTool({"xrandr", "--delmonitor", monitor});
    };
    const std::string dead = "pid=" + std::to_string(gone) + " started=1 ";
    const std::string ours = " monitor=TAVRO-1000 area=905x676+1280+0";
    const std::string kept = "left the X screen as it is";
    constexpr const char* KNotOurs = "is not a record of an extended display of ours";
    const struct {
        const char* name;
        std::string text;
        bool givenBack;
        const char* said;  // in the log; empty: nothing
        int32_t screenW = 2185;
    } records[] = {
        {"a program that ended", dead + "width=1280 height=800" + ours, true,
         "gave back what a program that ended had grown for an extended display: the X screen 2185x800 -> "
         "1280x800, monitor TAVRO-1000 removed"},
        {"one not reaped yet",
         "pid=" + std::to_string(zombie) + " started=" + std::to_string(startTicks(zombie)) +
             " width=1280 height=800" + ours,
         true, "gave back"},
        {"a program that runs",
         "pid=" + std::to_string(runs) + " started=" + std::to_string(startTicks(runs)) +
             " width=1280 height=800" + ours,
         false, ""},
        {"not a record", "width=1 height=1", false, KNotOurs},
        {"a monitor not ours", dead + "width=1280 height=800 monitor=PERSONS-OWN area=600x400+0+0", false,
         KNotOurs},
        {"a size that wraps", dead + "width=4294967360 height=800" + ours, false, KNotOurs},
        {"a size beyond X", dead + "width=2147483647 height=800" + ours, false, KNotOurs},
        {"a negative size", dead + "width=-64 height=800" + ours, false, KNotOurs},
        {"garbage", dead + "width=1280 height=800 monitor=TAVRO-1000 area=\x01\x02", false,
         "area=??\") is not a record"},
        {"a size before it never had", dead + "width=64 height=48" + ours, false,
         "the X screen is 2185x800, not the 2185x676 it grew to"},
        {"its monitor elsewhere", dead + "width=1280 height=800 monitor=TAVRO-7 area=905x676+1280+0", false,
         "its monitor TAVRO-7 is at 300x200+1500+100, not at 905x676+1280+0"},
        {"its monitor absent", dead + "width=1280 height=800 monitor=TAVRO-8 area=905x676+1280+0", false,
         "its monitor TAVRO-8 is not on the X screen"},
        {"the screen not at the grown size", dead + "width=1280 height=800" + ours, false,
         "the X screen is 2400x800, not the 2185x800 it grew to", 2400},
    };
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        // What a program grew, again, for each record, and monitors that are
        // not its own.
        clearMonitors();
        screenSize(r.screenW, KScreenH);
        for (const char* monitor : {"TAVRO-1000 905/134x676/171+1280+0", "TAVRO-7 300/50x200/30+1500+100",
                                    "PERSONS-OWN 600/100x400/80+0+0"}) {
            const std::string text(monitor);
            ASSERT_EQ(tavro_test::runTool({"xrandr", "--setmonitor", text.substr(0, text.find(' ')),
                                           text.substr(text.find(' ') + 1), "none"}),
                      0);
        }
        plantRecord(r.text);
        ::testing::internal::CaptureStderr();
        xextend::recoverAbandoned();
        const std::string log = ::testing::internal::GetCapturedStderr();
        const x11::XScreen s = screenNow();
        EXPECT_TRUE(hasMonitor("PERSONS-OWN"));
        EXPECT_TRUE(hasMonitor("TAVRO-7"));
        EXPECT_EQ(hasMonitor("TAVRO-1000"), !r.givenBack);
        EXPECT_EQ(s.width, r.givenBack ? KScreenW : r.screenW);
        EXPECT_EQ(s.height, KScreenH);
        if (*r.said) {
            EXPECT_NE(log.find(r.said), std::string::npos) << log;
            EXPECT_EQ(log.find(kept) != std::string::npos, !r.givenBack) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        // A record that is not borne out is no account of the screen: its
        // output keeps the whole screen.
        if (!r.givenBack) {
            EXPECT_EQ(displayPixelsWide(xOutput()), size_t(r.screenW));
        }
    }

    // A display made over a record left alone grows the screen from the size
    // it has and gives back that size, not the record's.
    tavro_test::runTool({"xrandr", "--delmonitor", "TAVRO-1000"});
    screenSize(KScreenW, KScreenH);
    plantRecord(dead + "width=64 height=48 monitor=TAVRO-7 area=905x676+1280+0");
    {
        auto v = makeVirtual(905, 676, true);
        ASSERT_TRUE(v);
        EXPECT_EQ(screenNow().width, KScreenW + 905);
        EXPECT_TRUE(hasMonitor("TAVRO-7"));
    }
    const x11::XScreen s = screenNow();
    EXPECT_EQ(s.width, KScreenW);
    EXPECT_EQ(s.height, KScreenH);
    EXPECT_TRUE(hasMonitor("TAVRO-7"));
    EXPECT_TRUE(hasMonitor("PERSONS-OWN"));
    clearMonitors();
    ::kill(runs, SIGKILL);
    ::waitpid(runs, nullptr, 0);
    ::waitpid(zombie, nullptr, 0);
}

TEST(XExtendRefusal, SaysWhyADisplayCannotBeAnAreaOfTheScreen) {
    x11::XScreen s;
    s.hasMonitors = true;
    s.maxWidth = 3200;
    s.maxHeight = 1200;
    EXPECT_EQ(xextend::refusal(s, 1280, 800, 1280, 0, 905, 676), "");
    EXPECT_EQ(xextend::refusal(s, 1280, 800, 1280, 0, 1920, 1200), "");
    EXPECT_EQ(xextend::refusal(s, 1280, 800, 1280, 0, 1921, 676),
              "the X screen can grow to at most 3200x1200 and the extended display needs 3201x800");
    EXPECT_EQ(xextend::refusal(s, 1280, 800, -10, 0, 905, 676),
              "the display lies left of or above the X screen");
    s.hasMonitors = false;
    EXPECT_EQ(xextend::refusal(s, 1280, 800, 1280, 0, 905, 676), "the X server has no RandR 1.5 monitors");
}

TEST(XExtendRecord, ReadsOnlyWholeRecordsOfOurMonitorsWithNumbersAsTheyStand) {
    const std::string good = "pid=12 started=34 width=1280 height=800 monitor=TAVRO-1000 area=905x676+1280+0";
    x11::XExtendRecord r;
    EXPECT_TRUE(x11::parseExtendRecord(good, &r));
    EXPECT_EQ(r.pid, 12);
    EXPECT_EQ(r.started, 34u);
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.monitorX, 1280);
    EXPECT_EQ(r.monitorWidth, 905);
    EXPECT_EQ(r.monitorHeight, 676);
    EXPECT_EQ(x11::extendRecordText(r), good);
    const std::string tail = " monitor=TAVRO-1000 area=905x676+1280+0";
    for (const std::string& bad : std::vector<std::string>{
             std::string(),
             "pid=12 started=34 width=1280 height=800 monitor=TAVRO-1000",  // no area
             "pid=x started=34 width=1280 height=800" + tail,
             "pid=12 started=34 width=1280 height=800 monitor=TAVRO- area=905x676+1280+0",
             "pid=12 started=34 width=1280 height=800 monitor=TAVRO-MAIN area=905x676+1280+0",
             "pid=12 started=34 width=0 height=800" + tail,
             "pid=12 started=34 width=1280 height=800 monitor=VGA-1 area=905x676+1280+0",
             "pid=12 started=34 width=1280 height=800" + tail + " extra=1",
             "pid=12 pid=13 width=1280 height=800" + tail,            // a field twice, one missing
             "pid=12 started=34 width=4294967360 height=800" + tail,  // 2^32 + 64: never wrapped to 64
             "pid=12 started=34 width=2147483647 height=800" + tail,  // beyond X's sizes
             "pid=12 started=34 width=-64 height=800" + tail,
             "pid=12 started=34 width=+64 height=800" + tail,
             "pid=4294967308 started=34 width=1280 height=800" + tail,  // 2^32 + 12
             "pid=12 started=18446744073709551616 width=1280 height=800" + tail,
             "pid=12 started=34 width=1280 height=800 monitor=TAVRO-1000 area=905x676+1280",
             "pid=12 started=34 width=1280 height=800 monitor=TAVRO-1000 area=0x676+1280+0",
             "pid=12 started=34 width=1280 height=800 monitor=TAVRO-1000 area=905x676+-1+0",
             "pid=12 started=34 width=1280 height=800 monitor=TAVRO-1000 area=garbage",
         }) {
        x11::XExtendRecord out;
        EXPECT_FALSE(x11::parseExtendRecord(bad, &out)) << bad;
        EXPECT_FALSE(out.present) << bad;
    }
}

}  // namespace
}  // namespace platform::display
