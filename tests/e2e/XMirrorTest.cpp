// The engine mirroring a real X screen, end to end: each test starts its own
// Xvfb and simulated world, runs TavroServer (no test pattern) on it with
// DISPLAY set, changes the screen with the X tools people use (xlogo windows
// opened and moved with xdotool, text typed into xterm, root colours set
// with xsetroot) and checks after each change that every client shows
// exactly what `xwd -root` reads from the X server: vnc_probe (libvncclient)
// in every encoding at 32 and 16 bits per pixel, gvnccapture (gtk-vnc) and
// TigerVNC's viewer on a second Xvfb, read back with xwd. The cursor stays
// out of the pictures (xwd leaves it out too) and goes to the clients as
// their cursor instead: X cursors set with `xsetroot -cursor_name` must reach
// vnc_probe's rich cursor and the viewer's X cursor as XFixes hands them out.
//
// After a change, a client may take a few frames to catch up; the checks
// poll the client's latest picture against a fresh xwd until they agree or a
// deadline passes. The first picture a client gets on a still screen is
// compared once, without waiting.
//
// Beside them, the separate display on an X server with room: a monitor of
// the display's size, and clicks that land on it.
//
// A missing tool or program fails the tests (scripts/install-deps installs
// every tool).

#include "tests/e2e/PeerImages.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/PeerPrograms.h"
#include "tests/e2e/XDesktop.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/FreePort.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

using namespace std::chrono_literals;

constexpr int32_t KWidth = 1584;  // the size the engine asks for without -R
constexpr int32_t KHeight = 1184;
constexpr int KStartMs = 10'000;       // a program coming up
constexpr int KMirrorMs = 8'000;       // a client catching up with a change
constexpr int KProbeLifeMs = 120'000;  // a long-lived vnc_probe, ended by the test before this
constexpr int KCaptureTimeoutMs = 15'000;
constexpr const char* KRootColour = "#2a5d8f";
constexpr const char* KSecondRootColour = "#8f2a5d";

// Fails when a program of the build is missing: scripts/build makes them all.
#define REQUIRE_BUILT(path, what) \
    if (!(path) || ::access((path), X_OK) != 0) FAIL() << what << " is not built";

// One client whose latest picture can be read at any time.
struct Mirror {
    std::string name;
    std::function<bool(Picture*, std::string*)> read;
    Fidelity fidelity = Fidelity::Exact;
};

// The name the kernel keeps for TavroCaptureService (15 characters).
constexpr const char* KServiceComm = "TavroCaptureSer";

class XMirror : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRO_REQUIRE_TOOLS("Xvfb", "xwd", "xsetroot", "xdotool", "xlogo", "xterm");
        REQUIRE_BUILT(KTavroServer, "TavroServer");
        REQUIRE_BUILT(KVncProbe, "vnc_probe (libvncclient)");
        REQUIRE_BUILT(KXCursorProbe, "x_cursor_probe");
        char pattern[] = "/tmp/tavro-xmirror-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mScratch = pattern;
        const std::string world = mScratch + "/world";
        ASSERT_TRUE(std::filesystem::create_directory(world));
        std::filesystem::permissions(world, std::filesystem::perms::owner_all);
        ::setenv("TAVRO_SIM_DIR", world.c_str(), 1);
    }

    void TearDown() override {
        for (auto& probe : mProbes)
            probe->terminate();
        for (ChildProcess* child : {&mViewer, &mXterm, &mXlogo, &mServer})
            if (child->running()) child->terminate();
        mHold.reset();
        mViewerX.reset();
        mSourceX.reset();
        ::unsetenv("TAVRO_SIM_DIR");
        if (!mScratch.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(mScratch, ignored);
        }
    }

    std::string file(const std::string& name) const { return mScratch + "/" + name; }

    // The source X server, named in DISPLAY from now on.
    void startSource(int32_t w, int32_t h) {
        mSourceX = std::make_unique<tavro_test::Xvfb>(w, h);
        ASSERT_TRUE(mSourceX->ok()) << "Xvfb " << w << "x" << h << " did not start";
        mHold = std::make_unique<XConnection>(mSourceX->name());
        ASSERT_TRUE(mHold->ok());
        ASSERT_EQ(runOn("", {"xsetroot", "-solid", KRootColour}), 0);
        // The pointer over the bare root, where a captured cursor would show.
        ASSERT_NO_FATAL_FAILURE(pointerTo(40, 40));
    }

    // Moves the source's pointer and waits until X reports it there.
    void pointerTo(int x, int y) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KStartMs);
        const std::string expected = "X=" + std::to_string(x) + "\nY=" + std::to_string(y) + "\n";
        for (;;) {
            runOn("", {KXCursorProbe, "--warp", std::to_string(x) + "," + std::to_string(y)});
            std::string where;
            if (runOn("", {"xdotool", "getmouselocation", "--shell"}, &where) == 0 &&
                where.rfind(expected, 0) == 0)
                return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pointer stays at " << where;
            std::this_thread::sleep_for(20ms);
        }
    }

    void startEngine(const std::vector<std::string>& extra = {}) {
        mPort = Tavro::testing::freeServerPort();
        ASSERT_GT(mPort, 5900);  // gvnccapture names ports as 5900 + display
        std::vector<std::string> args{KTavroServer, "--port", std::to_string(mPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        ASSERT_TRUE(mServer.start(args, file("server.log"), &error)) << error;
        ASSERT_TRUE(waitForListen(mServer, mPort, KStartMs, &error)) << error << "\n" << mServer.log();
    }

    std::string target() const { return "127.0.0.1:" + std::to_string(mPort); }

    // A vnc_probe that stays connected and keeps its latest picture in
    // NAME.ppm; the mirror reads it.
    Mirror startProbe(const std::string& name, const std::string& encodings, const std::string& format,
                      Fidelity fidelity) {
        auto probe = std::make_unique<ChildProcess>();
        const std::string prefix = file(name);
        std::string error;
        EXPECT_TRUE(probe->start(
            {KVncProbe, "--encodings", encodings, "--format", format, "--frames", "1000000", "--overwrite",
             "--out", prefix, "--timeout-ms", std::to_string(KProbeLifeMs), target()},
            file(name + ".log"), &error))
            << error;
        ChildProcess* process = probe.get();
        mProbes.push_back(std::move(probe));
        return {name,
                [process, prefix](Picture* out, std::string* error) {
                    if (!process->running()) {
                        *error = "vnc_probe ended: " + process->log();
                        return false;
                    }
                    Image image;
                    if (!readPpm(prefix + ".ppm", &image, error)) return false;
                    *out = pictureOf(image);
                    return true;
                },
                fidelity};
    }

    // Waits for a probe's first whole picture and compares it once with the
    // screen, which has not changed since the probe connected.
    void expectFirstPicture(const Mirror& probe) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KStartMs);
        Picture got;
        std::string error;
        while (!probe.read(&got, &error)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << probe.name << ": no first picture: " << error;
            std::this_thread::sleep_for(20ms);
        }
        Picture screen;
        ASSERT_TRUE(xwdPicture("", &screen, &error)) << error;
        const std::string difference = pictureDifference(screen, got, probe.fidelity);
        EXPECT_EQ(difference, "") << probe.name << "'s first picture is not the screen";
    }

    // Every mirror shows the screen within KMirrorMs.
    void expectMirrored(const std::vector<Mirror>& mirrors, const std::string& step) {
        for (const Mirror& mirror : mirrors) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KMirrorMs);
            std::string last;
            for (;;) {
                Picture screen, got;
                std::string error;
                ASSERT_TRUE(xwdPicture("", &screen, &error)) << error;
                if (!mirror.read(&got, &error)) {
                    last = error;
                } else {
                    last = pictureDifference(screen, got, mirror.fidelity);
                    if (last.empty()) break;
                }
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "after " << step << ", " << mirror.name
                                  << " does not show the screen: " << last << "\nengine log:\n"
                                  << mServer.log();
                    return;
                }
                std::this_thread::sleep_for(30ms);
            }
        }
    }

    // Starts an X program and returns its top-level window, found by class.
    std::string openWindow(ChildProcess& child, const std::vector<std::string>& args,
                           const std::string& cls) {
        std::vector<std::string> argv = args;
        argv[0] = toolPath(argv[0]);
        std::string error;
        EXPECT_TRUE(child.start(argv, file(cls + ".log"), &error)) << error;
        std::string out;
        EXPECT_EQ(runOn("", {"xdotool", "search", "--sync", "--onlyvisible", "--class", cls}, &out, KStartMs),
                  0)
            << cls << " did not map a window: " << child.log();
        return out.substr(0, out.find('\n'));
    }

    // TigerVNC's viewer on a second X server, larger than the picture so
    // that its window holds it whole; DISPLAY goes back to the source.
    // Returns the viewer's display.
    // colour: the viewer's colour options (full colour by default).
    std::string startViewer(const std::string& encoding,
                            const std::vector<std::string>& colour = {"-FullColor=1"}) {
        const std::string source = mSourceX->name();
        mViewerX = std::make_unique<tavro_test::Xvfb>(KWidth + 96, KHeight + 96);
        EXPECT_TRUE(mViewerX->ok());
        ::setenv("DISPLAY", source.c_str(), 1);
        std::vector<std::string> argv{toolPath("xtigervncviewer"),
                                      "-display",
                                      mViewerX->name(),
                                      "-SecurityTypes",
                                      "None",
                                      "-geometry",
                                      "+0+0",
                                      "-AutoSelect=0"};
        argv.insert(argv.end(), colour.begin(), colour.end());
        argv.insert(argv.end(), {"-PreferredEncoding=" + encoding, "127.0.0.1::" + std::to_string(mPort)});
        std::string error;
        EXPECT_TRUE(mViewer.start(argv, file("viewer.log"), &error)) << error;
        return mViewerX->name();
    }

    // The viewer's picture: its window's part of the viewer's screen. The
    // window sits where the viewer put it (near 0,0; it leaves room for
    // decorations a window manager would add).
    Mirror viewerMirror(const std::string& display) {
        return {"xtigervncviewer",
                [this, display](Picture* out, std::string* error) {
                    if (!mViewer.running()) {
                        *error = "the viewer ended: " + mViewer.log();
                        return false;
                    }
                    return viewerWindowPicture(display, KWidth, KHeight, out, error);
                },
                Fidelity::Exact};
    }

    // An xterm running cat, focused; its window.
    std::string openTerminal() {
        const std::string term =
            openWindow(mXterm, {"xterm", "-geometry", "48x6+300+700", "-e", "/bin/cat"}, "xterm");
        EXPECT_FALSE(term.empty());
        EXPECT_EQ(runOn("", {"xdotool", "windowfocus", "--sync", term}), 0);
        return term;
    }

    void typeText() {
        ASSERT_EQ(runOn("", {"xdotool", "type", "--delay", "5", "mirrored: The quick brown fox 0123456789"}),
                  0);
    }

    // The scene every mirror test goes through: a window opened and moved,
    // a terminal opened, the root colour changed, a move that overlaps the
    // terminal.
    void playScene(const std::vector<Mirror>& mirrors) {
        const std::string logo = openWindow(mXlogo, {"xlogo", "-geometry", "240x180+120+90"}, "xlogo");
        ASSERT_FALSE(logo.empty());
        expectMirrored(mirrors, "opening xlogo");

        ASSERT_EQ(runOn("", {"xdotool", "windowmove", "--sync", logo, "640", "420"}), 0);
        expectMirrored(mirrors, "moving xlogo");

        ASSERT_FALSE(openTerminal().empty());
        expectMirrored(mirrors, "opening xterm");

        ASSERT_EQ(runOn("", {"xsetroot", "-solid", KSecondRootColour}), 0);
        expectMirrored(mirrors, "changing the root colour");

        ASSERT_EQ(runOn("", {"xdotool", "windowmove", "--sync", logo, "380", "620"}), 0);
        expectMirrored(mirrors, "moving xlogo over the xterm");
    }

    std::string mScratch;
    std::unique_ptr<tavro_test::Xvfb> mSourceX, mViewerX;
    std::unique_ptr<XConnection> mHold;  // keeps the source from resetting between tools
    ChildProcess mServer, mXlogo, mXterm, mViewer;
    std::vector<std::unique_ptr<ChildProcess>> mProbes;
    int mPort = 0;
};

// ---- vnc_probe in every encoding, 32 and 16 bits per pixel ------------------

struct ProbeRow {
    const char* name;
    const char* encodings;  // vnc_probe --encodings
    const char* format;     // vnc_probe --format
    Fidelity fidelity;
    int number;  // the encoding the engine must choose
};

std::ostream& operator<<(std::ostream& out, const ProbeRow& row) {
    return out << row.name;
}

const ProbeRow KProbeRows[] = {
    {"Raw32", "raw", "32:le-rgb", Fidelity::Exact, 0},
    {"Raw16", "raw", "16:565le", Fidelity::Rgb565, 0},
    {"CoRRE32", "corre", "32:le-rgb", Fidelity::Exact, 4},
    {"CoRRE16", "corre", "16:565le", Fidelity::Rgb565, 4},
    {"Hextile32", "hextile", "32:le-rgb", Fidelity::Exact, 5},
    {"Hextile16", "hextile", "16:565le", Fidelity::Rgb565, 5},
    {"Zlib32", "zlib", "32:le-rgb", Fidelity::Exact, 6},
    {"Zlib16", "zlib", "16:565le", Fidelity::Rgb565, 6},
    {"ZRLE32", "zrle", "32:le-rgb", Fidelity::Exact, 16},
    {"ZRLE16", "zrle", "16:565le", Fidelity::Rgb565, 16},
};

class XMirrorProbe : public XMirror, public ::testing::WithParamInterface<ProbeRow> {};

TEST_P(XMirrorProbe, ShowsTheScreenAfterEveryChange) {
    const ProbeRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startSource(KWidth, KHeight));
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const Mirror probe = startProbe(row.name, row.encodings, row.format, row.fidelity);
    ASSERT_NO_FATAL_FAILURE(expectFirstPicture(probe));
    EXPECT_NE(mServer.log().find("preferred encoding: " + std::to_string(row.number)), std::string::npos)
        << mServer.log();
    playScene({probe});
}

// Text typed as a burst of small changes, the last of which must reach a
// client that asks for incremental updates while the screen then stays
// still.
TEST_P(XMirrorProbe, ShowsTextTypedIntoXterm) {
    const ProbeRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startSource(KWidth, KHeight));
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const Mirror probe = startProbe(row.name, row.encodings, row.format, row.fidelity);
    ASSERT_NO_FATAL_FAILURE(expectFirstPicture(probe));
    ASSERT_FALSE(openTerminal().empty());
    expectMirrored({probe}, "opening xterm");
    ASSERT_NO_FATAL_FAILURE(typeText());
    expectMirrored({probe}, "typing into xterm");
}

INSTANTIATE_TEST_SUITE_P(Encodings, XMirrorProbe, ::testing::ValuesIn(KProbeRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- gvnccapture and TigerVNC's viewer ----------------------------------------

TEST_F(XMirror, GvncCaptureAndTigervncViewerShowTheScreenAfterEveryChange) {
    TAVRO_REQUIRE_TOOLS("gvnccapture", "xtigervncviewer");
    ASSERT_NO_FATAL_FAILURE(startSource(KWidth, KHeight));
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const Mirror viewer = viewerMirror(startViewer("ZRLE"));
    const std::string bmp = file("gvnccapture.bmp");
    const std::string gvncTarget = "127.0.0.1:" + std::to_string(mPort - 5900);
    const Mirror gvnc{
        "gvnccapture",
        [&](Picture* out, std::string* error) {
            std::filesystem::remove(bmp);
            if (runOn("", {"gvnccapture", "--quiet", gvncTarget, bmp}, nullptr, KCaptureTimeoutMs) != 0) {
                *error = "gvnccapture failed";
                return false;
            }
            Image image;
            if (!readBmp(bmp, &image, error)) return false;
            *out = pictureOf(image);
            return true;
        },
        Fidelity::Exact};
    expectMirrored({viewer, gvnc}, "connecting");
    playScene({viewer, gvnc});
    ASSERT_NO_FATAL_FAILURE(typeText());
    expectMirrored({viewer, gvnc}, "typing into xterm");
}

// ---- TigerVNC's low-colour levels -------------------------------------------------
// The viewer asks for an 8-bit format of its own at each level; its picture
// is the screen with each channel reduced to the format's bits and drawn
// back, after every change.

struct LowColourRow {
    const char* name;
    int level;          // -LowColorLevel
    const char* asked;  // the engine's line for the format the viewer asks for
    Fidelity fidelity;
};

std::ostream& operator<<(std::ostream& out, const LowColourRow& row) {
    return out << row.name;
}

const LowColourRow KLowColourRows[] = {
    {"EightColours", 0, "    rgb max: (1,1,1)", Fidelity::Rgb111},
    {"SixtyFourColours", 1, "    rgb max: (3,3,3)", Fidelity::Rgb222},
    {"TwoHundredFiftySixColours", 2, "    rgb max: (7,7,3)", Fidelity::Rgb332},
};

class XMirrorLowColour : public XMirror, public ::testing::WithParamInterface<LowColourRow> {};

TEST_P(XMirrorLowColour, TigervncViewerDrawsTheScreenInItsFormat) {
    TAVRO_REQUIRE_TOOLS("xtigervncviewer");
    const LowColourRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startSource(KWidth, KHeight));
    ASSERT_NO_FATAL_FAILURE(startEngine());
    Mirror viewer =
        viewerMirror(startViewer("ZRLE", {"-FullColor=0", "-LowColorLevel=" + std::to_string(row.level)}));
    viewer.fidelity = row.fidelity;
    expectMirrored({viewer}, "connecting");
    EXPECT_NE(mServer.log().find(row.asked), std::string::npos) << mServer.log();
    const std::string logo = openWindow(mXlogo, {"xlogo", "-geometry", "240x180+120+90"}, "xlogo");
    ASSERT_FALSE(logo.empty());
    expectMirrored({viewer}, "opening xlogo");
    ASSERT_EQ(runOn("", {"xsetroot", "-solid", KSecondRootColour}), 0);
    expectMirrored({viewer}, "changing the root colour");
}

INSTANTIATE_TEST_SUITE_P(Levels, XMirrorLowColour, ::testing::ValuesIn(KLowColourRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- cursors -------------------------------------------------------------------

// Empty when the viewer's X cursor is the source's: same hot spot, the same
// alpha everywhere (within one step: the viewer rounds when it divides the
// colours by the alpha and builds its own cursor) and the same colours where
// the cursor is opaque. Colours of partly transparent pixels are not
// compared: the engine's alpha cursor is premultiplied once more on top of
// the already premultiplied capture, and the viewer divides by the alpha
// again; what survives of those pixels is the two roundings, not the source.
std::string viewerCursorDifference(const CursorShape& x, const CursorShape& shown) {
    if (shown.hotX != x.hotX || shown.hotY != x.hotY || shown.argb.size() != x.argb.size())
        return "the viewer's cursor has another size or hot spot";
    for (size_t i = 0; i < x.argb.size(); ++i) {
        const uint32_t alpha = x.argb[i] >> 24;
        const uint32_t shownAlpha = shown.argb[i] >> 24;
        const bool closeAlpha = alpha + 1 >= shownAlpha && shownAlpha + 1 >= alpha;
        const bool same = closeAlpha && (alpha != 255 || x.argb[i] == shown.argb[i]);
        if (!same) {
            char text[96];
            std::snprintf(text, sizeof text, "pixel %d,%d: X %08X, viewer %08X", int(i) % x.width,
                          int(i) / x.width, x.argb[i], shown.argb[i]);
            return text;
        }
    }
    return {};
}

TEST_F(XMirror, XCursorsReachTheProbeAndTheViewerAsXFixesHandsThemOut) {
    TAVRO_REQUIRE_TOOLS("xtigervncviewer");
    ASSERT_NO_FATAL_FAILURE(startSource(KWidth, KHeight));
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const std::string viewerDisplay = startViewer("raw");
    CursorShape previous;  // the cursor X showed before the name was set
    std::string text;
    // X Fixes now and then has no image for the current cursor for a moment
    // (Xvfb, while a cursor changes); a read that gets none is tried again.
    const auto readXCursor = [&](CursorShape* out) {
        text.clear();
        const int status = runOn("", {KXCursorProbe, "--current"}, &text);
        if (status == 0 && parseXCursor(text, out)) return true;
        EXPECT_NE(text.find("no cursor image"), std::string::npos)
            << "x_cursor_probe --current failed with " << status << ": " << text;
        return false;
    };
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KMirrorMs);
        while (!readXCursor(&previous))
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "X gives no cursor image";
    }

    // Still cursors only: an animated one ("watch" in many themes) changes
    // its picture on X's own clock, so X and a client differ by a frame.
    for (const char* name : {"hand2", "crosshair", "pirate", "xterm", "fleur", "question_arrow"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(runOn("", {"xsetroot", "-cursor_name", name}), 0);
        // The X cursor is read afresh on every try: X may show a blank one
        // for a moment while the root's cursor changes. A client that
        // connects gets the cursor the engine last took from X, which follows
        // X within the engine's cursor tick.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KMirrorMs);
        CursorShape x;
        std::string lastProbe;
        for (;;) {
            const bool read = readXCursor(&x);
            const bool changed =
                read && x.width > 1 &&
                (x.argb != previous.argb || x.hotX != previous.hotX || x.hotY != previous.hotY);
            std::string out;
            CursorShape shape;
            if (!read) {
                lastProbe = "X gives no cursor image";
            } else if (!changed) {
                // X shows a window's new cursor once the pointer moves.
                lastProbe = "X still shows the previous (or a blank) cursor";
                ASSERT_NO_FATAL_FAILURE(pointerTo(41, 41));
                ASSERT_NO_FATAL_FAILURE(pointerTo(40, 40));
            } else if (const int status =
                           runOn("",
                                 {KVncProbe, "--cursor", "--encodings", "raw", "--format", "32:le-rgb",
                                  "--out", file("cursor"), "--timeout-ms", "5000", target()},
                                 &out, 10'000);
                       status != 0)
                lastProbe = "vnc_probe --cursor failed with " + std::to_string(status);
            else if (!parseProbeCursor(out, &shape))
                lastProbe = "no cursor line: " + out.substr(0, 400);
            else
                lastProbe = richCursorDifference(x, shape);
            if (lastProbe.empty()) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "vnc_probe's cursor: " << lastProbe;
            std::this_thread::sleep_for(100ms);
        }
        previous = x;

        // The viewer hands the cursor to its X server, shown over its window.
        const std::string size = std::to_string(x.width) + "x" + std::to_string(x.height);
        std::string lastViewer;
        for (;;) {
            std::string out;
            CursorShape shown;
            if (runOn(viewerDisplay,
                      {KXCursorProbe, "--at", "100,100", "--size", size, "--timeout-ms", "2000"}, &out,
                      5'000) == 0 &&
                parseXCursor(out, &shown)) {
                lastViewer = viewerCursorDifference(x, shown);
                if (lastViewer.empty()) break;
            } else {
                lastViewer = "no " + size + " cursor over the viewer: " + out;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << lastViewer << "\n" << mViewer.log();
            std::this_thread::sleep_for(100ms);
        }
    }
}

// ---- another size, service restarts ------------------------------------------

TEST_F(XMirror, A1920x1080ScreenWithTheEngineResizedToItIsExact) {
    ASSERT_NO_FATAL_FAILURE(startSource(1920, 1080));
    ASSERT_NO_FATAL_FAILURE(startEngine({"-R", "1920", "1080"}));
    const Mirror probe = startProbe("raw1920", "raw", "32:le-rgb", Fidelity::Exact);
    ASSERT_NO_FATAL_FAILURE(expectFirstPicture(probe));
    const std::string logo = openWindow(mXlogo, {"xlogo", "-geometry", "300x200+1500+800"}, "xlogo");
    ASSERT_FALSE(logo.empty());
    expectMirrored({probe}, "opening xlogo at the far corner");
    ASSERT_EQ(runOn("", {"xdotool", "windowmove", "--sync", logo, "1620", "880"}), 0);
    ASSERT_EQ(runOn("", {"xsetroot", "-solid", KSecondRootColour}), 0);
    expectMirrored({probe}, "moving xlogo to the corner and changing the root colour");
}

// `xrandr --fb` smaller, larger and back, each followed by a new root
// colour: the client, served 1024x768 all along, shows each screen within
// 2 s (the 4:3 screens fill the served size whole), the last one exactly;
// the engine says one line per change and nothing of lost displays or
// retries. On Xvfb, xrandr leaves the only output without a CRTC and exits
// 1 after it changed the size: the root's size is what counts.
TEST_F(XMirror, FollowsTheScreenThroughXrandrFbChanges) {
    TAVRO_REQUIRE_TOOLS("xrandr");
    ASSERT_NO_FATAL_FAILURE(startSource(1024, 768));
    ASSERT_NO_FATAL_FAILURE(startEngine({"-R", "1024", "768"}));
    const Mirror probe = startProbe("fb", "raw", "32:le-rgb", Fidelity::Exact);
    ASSERT_NO_FATAL_FAILURE(expectFirstPicture(probe));
    const struct {
        int32_t width, height;
        const char* colour;
    } steps[] = {{800, 600, "#b03020"}, {960, 720, "#2080c0"}, {1024, 768, "#40a050"}};
    const auto count = [this](const std::string& needle) {
        const std::string log = mServer.log();
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    };
    std::string previous = "1024x768";
    for (const auto& step : steps) {
        const std::string size = std::to_string(step.width) + "x" + std::to_string(step.height);
        SCOPED_TRACE(size);
        const std::string changed = "ChangeRes: " + previous + "->" + size;
        previous = size;
        runOn("", {"xrandr", "--fb", size});
        ASSERT_EQ(runOn("", {"xsetroot", "-solid", step.colour}), 0);
        Picture screen;
        std::string error;
        ASSERT_TRUE(xwdPicture("", &screen, &error)) << error;
        ASSERT_EQ(screen.width, step.width) << "xrandr --fb did not resize the screen";
        ASSERT_EQ(screen.height, step.height) << "xrandr --fb did not resize the screen";
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        std::string last;
        for (;;) {
            Picture got;
            if (!probe.read(&got, &error)) {
                last = error;
            } else if (got.width != 1024 || got.height != 768) {
                last =
                    "the client's picture is " + std::to_string(got.width) + "x" + std::to_string(got.height);
            } else if (screen.width == 1024) {
                last = pictureDifference(screen, got, Fidelity::Exact);
            } else {
                // The screen scaled into the served size: every pixel is the root's colour.
                const uint32_t colour = screen.at(0, 0);
                const size_t wrong = size_t(
                    std::count_if(got.argb.begin(), got.argb.end(), [&](uint32_t p) { return p != colour; }));
                last = wrong == 0 ? "" : std::to_string(wrong) + " pixels are not the root's colour";
            }
            // The engine's capture has also taken the change as the display's.
            if (last.empty() && count(changed) == 0) last = "the engine has not said \"" + changed + "\"";
            if (last.empty()) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the client does not show the screen within 2 s: " << last << "\nengine log:\n"
                << mServer.log();
            std::this_thread::sleep_for(20ms);
        }
    }
    // One line per change; nothing of lost displays or retries.
    EXPECT_EQ(count("ChangeRes: "), 3u) << mServer.log();
    for (const char* never : {"invalid display!", "could not open a capture stream",
                              "ScreenCaptureKit stopped", "could not restart capture", "will retry"})
        EXPECT_EQ(count(never), 0u) << never << "\n" << mServer.log();
}

// ---- a screen of another shape, fitted into the served size ----------------------
// `xrandr --fb` from a wide screen to a narrow one (and, as a control, to
// another wide one) under the engine serving 1024x768: every client shows
// the new screen fitted whole between black bars, whether it was connected
// through the change, connected after it, or only came after a change that
// nobody watched; nothing needs to be drawn for that, and something drawn
// right after the change shows as promptly.

constexpr int32_t KServedWidth = 1024;
constexpr int32_t KServedHeight = 768;
constexpr auto KFitWithin = 1s;  // a client showing a changed screen

struct ScreenSize {
    int32_t width, height;
};

std::string sizeText(const ScreenSize& s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

struct FitRow {
    const char* name;
    ScreenSize from, to;
};

std::ostream& operator<<(std::ostream& out, const FitRow& row) {
    return out << row.name;
}

const FitRow KFitRows[] = {
    {"WideTo333x777", {1024, 768}, {333, 777}},
    {"WideTo333x700", {1024, 768}, {333, 700}},
    {"From1000x769To200x700", {1000, 769}, {200, 700}},
    {"WideTo800x600", {1024, 768}, {800, 600}},
};

// A one-colour screen fitted into the served size: the content rectangle of
// the fitting rules in the screen's colour, black around it. Empty with
// *error when the screen is not of one colour.
Picture fittedScreen(const Picture& screen, std::string* error) {
    const int32_t sw = screen.width, sh = screen.height, w = KServedWidth, h = KServedHeight;
    const uint32_t colour = screen.argb.empty() ? 0 : screen.argb.front();
    for (const uint32_t p : screen.argb) {
        if ((p & 0xFFFFFFu) != (colour & 0xFFFFFFu)) {
            *error = "the screen is not of one colour";
            return {};
        }
    }
    int32_t cx = 0, cy = 0, cw = w, ch = h;  // same size, exact double and crop fill the frame
    const bool same = sw == w && sh == h;
    const bool twice = w == 2 * sw && h == 2 * sh;
    const bool scale = sw < w || sh < h || sw > w + 32 || sh > h + 32;
    if (!same && !twice && scale) {
        const double s = std::min(double(h) / sh, double(w) / sw);
        cw = std::clamp(int32_t(s * sw + 0.5), 1, w);
        ch = std::clamp(int32_t(s * sh + 0.5), 1, h);
        cx = (w - cw) / 2;
        cy = (h - ch) / 2;
    }
    Picture out;
    out.width = w;
    out.height = h;
    out.argb.assign(size_t(w) * size_t(h), 0xFF000000u);
    for (int32_t y = cy; y < cy + ch; ++y)
        std::fill_n(out.argb.begin() + ptrdiff_t(y) * w + cx, cw, 0xFF000000u | colour);
    return out;
}

class XMirrorFitting : public XMirror {
protected:
    // `xrandr --fb`; on Xvfb it exits 1 after it changed the size, when it
    // finds the only output without a CRTC: the root's size is what counts.
    void resizeScreen(const ScreenSize& size) {
        runOn("", {"xrandr", "--fb", sizeText(size)});
        Picture screen;
        std::string error;
        ASSERT_TRUE(xwdPicture("", &screen, &error)) << error;
        ASSERT_EQ(sizeText({screen.width, screen.height}), sizeText(size))
            << "xrandr --fb did not resize the screen";
    }

    // The screen as every client must show it now.
    Picture expectedNow() {
        Picture screen;
        std::string error;
        EXPECT_TRUE(xwdPicture("", &screen, &error)) << error;
        const Picture fitted = fittedScreen(screen, &error);
        EXPECT_TRUE(error.empty()) << error;
        return fitted;
    }

    // The mirror shows expected by the deadline.
    void expectShownBy(const Mirror& mirror, const Picture& expected,
                       std::chrono::steady_clock::time_point by, const std::string& step) {
        std::string last;
        for (;;) {
            Picture got;
            std::string error;
            last = mirror.read(&got, &error) ? pictureDifference(expected, got, Fidelity::Exact) : error;
            if (last.empty()) return;
            if (std::chrono::steady_clock::now() > by) {
                ADD_FAILURE() << mirror.name << " does not show the screen fitted " << step << ": " << last
                              << "\nengine log:\n"
                              << mServer.log();
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // A client that connects now: its first whole picture, compared once.
    void expectNewClientShows(const std::string& name, const Picture& expected, const std::string& step) {
        const Mirror fresh = startProbe(name, "raw", "32:le-rgb", Fidelity::Exact);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KStartMs);
        Picture got;
        std::string error;
        while (!fresh.read(&got, &error)) {
            ASSERT_TRUE(std::chrono::steady_clock::now() < deadline)
                << name << ": no first picture " << step << ": " << error << "\nengine log:\n"
                << mServer.log();
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(pictureDifference(expected, got, Fidelity::Exact), "")
            << name << "'s first picture " << step << "\nengine log:\n"
            << mServer.log();
    }
};

class XMirrorFit : public XMirrorFitting, public ::testing::WithParamInterface<FitRow> {
protected:
    // The source at the larger of both sizes on each axis (Xvfb cannot grow
    // past its first size), then at row.from, with the root of one colour.
    void startSourceFor(const FitRow& row) {
        ASSERT_NO_FATAL_FAILURE(
            startSource(std::max(row.from.width, row.to.width), std::max(row.from.height, row.to.height)));
        ASSERT_NO_FATAL_FAILURE(resizeScreen(row.from));
    }
};

// A client connected through the changes, with nothing drawn, and one
// connecting after; then the way back, and the change again with a paint
// right after it.
TEST_P(XMirrorFit, HeldAndNewClientsShowTheChangedScreenFitted) {
    const FitRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startSourceFor(row));
    ASSERT_NO_FATAL_FAILURE(startEngine({"-R", "1024", "768"}));
    const Mirror held = startProbe("held", "raw", "32:le-rgb", Fidelity::Exact);
    expectShownBy(held, expectedNow(), std::chrono::steady_clock::now() + std::chrono::milliseconds(KStartMs),
                  "before the change");

    ASSERT_NO_FATAL_FAILURE(resizeScreen(row.to));
    auto changed = std::chrono::steady_clock::now();
    const Picture narrow = expectedNow();
    expectShownBy(held, narrow, changed + KFitWithin, "at " + sizeText(row.to) + ", nothing drawn");
    expectNewClientShows("after", narrow, "after the change");

    ASSERT_NO_FATAL_FAILURE(resizeScreen(row.from));
    changed = std::chrono::steady_clock::now();
    expectShownBy(held, expectedNow(), changed + KFitWithin, "back at " + sizeText(row.from));

    ASSERT_NO_FATAL_FAILURE(resizeScreen(row.to));
    ASSERT_EQ(runOn("", {"xsetroot", "-solid", KSecondRootColour}), 0);
    changed = std::chrono::steady_clock::now();
    expectShownBy(held, expectedNow(), changed + KFitWithin, "painted right after the change");
}

// No client at the change and nothing drawn since: the capture that the
// first client starts publishes its first frame, fitted.
TEST_P(XMirrorFit, AClientAfterAnUnwatchedChangeShowsTheScreenFitted) {
    const FitRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startSourceFor(row));
    ASSERT_NO_FATAL_FAILURE(startEngine({"-R", "1024", "768"}));
    ASSERT_NO_FATAL_FAILURE(resizeScreen(row.to));
    std::this_thread::sleep_for(KFitWithin);  // the change has long settled when the client comes
    const auto connected = std::chrono::steady_clock::now();
    expectNewClientShows("first", expectedNow(), "after an unwatched change");
    EXPECT_TRUE(std::chrono::steady_clock::now() - connected < 2s)
        << "the first picture took longer than 2 s\n"
        << mServer.log();
    EXPECT_EQ(mServer.log().find("capture still has no size"), std::string::npos) << mServer.log();
}

INSTANTIATE_TEST_SUITE_P(Sizes, XMirrorFit, ::testing::ValuesIn(KFitRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A picture as a client in the 2-2-2 format draws it: each channel's top 2
// bits, drawn back to 0..255 as vnc_probe does.
Picture atTwoBits(Picture picture) {
    const auto channel = [](uint32_t argb, int shift) {
        return (((argb >> shift) & 0xFFu) >> 6) * 85u << shift;
    };
    for (uint32_t& p : picture.argb)
        p = (p & 0xFF000000u) | channel(p, 16) | channel(p, 8) | channel(p, 0);
    return picture;
}

// Clients held in the 2-2-2 format that -Q ! advertises, in raw, Hextile and
// ZRLE, through changes to narrow, large and cropped screens, each painted
// right after the change (so that only the screen's part of the frame
// changes) in a colour whose channels lie where rounding to 2 bits would
// differ from their top 2 bits: every client shows the fitted screen at its
// top 2 bits.
TEST_F(XMirrorFitting, HeldTwoBitClientsShowEveryFittedScreenAtTwoBits) {
    TAVRO_REQUIRE_TOOLS("xrandr");
    ASSERT_NO_FATAL_FAILURE(startSource(1280, 1024));
    ASSERT_NO_FATAL_FAILURE(resizeScreen({KServedWidth, KServedHeight}));
    ASSERT_NO_FATAL_FAILURE(startEngine({"-R", "1024", "768", "-Q", "!"}));
    std::vector<Mirror> held;
    for (const char* encoding : {"raw", "hextile", "zrle"})
        held.push_back(startProbe(encoding, encoding, "8:6:le:3,3,3:4,2,0", Fidelity::Exact));
    const auto firstBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(KStartMs);
    const Picture first = atTwoBits(expectedNow());
    for (const Mirror& client : held)
        expectShownBy(client, first, firstBy, "before the changes");

    const struct {
        ScreenSize size;
        const char* colour;  // channels in 43..63 and 192..212
    } steps[] = {{{333, 777}, "#c8323c"},
                 {{200, 700}, "#37cd2d"},
                 {{1280, 1024}, "#c8323c"},
                 {{1050, 790}, "#37cd2d"}};
    for (const auto& step : steps) {
        ASSERT_NO_FATAL_FAILURE(resizeScreen(step.size));
        ASSERT_EQ(runOn("", {"xsetroot", "-solid", step.colour}), 0);
        const auto by = std::chrono::steady_clock::now() + KFitWithin;
        const Picture expected = atTwoBits(expectedNow());
        for (const Mirror& client : held)
            expectShownBy(client, expected, by, "at " + sizeText(step.size) + ", painted " + step.colour);
    }
}

TEST_F(XMirror, KillingTheServiceUnderThreeClientsLosesNone) {
    ASSERT_NO_FATAL_FAILURE(startSource(KWidth, KHeight));
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const std::vector<Mirror> probes{startProbe("raw", "raw", "32:le-rgb", Fidelity::Exact),
                                     startProbe("hextile", "hextile", "32:le-rgb", Fidelity::Exact),
                                     startProbe("zrle", "zrle", "32:le-rgb", Fidelity::Exact)};
    for (const Mirror& probe : probes)
        ASSERT_NO_FATAL_FAILURE(expectFirstPicture(probe));

    const std::vector<pid_t> services = childrenNamed(mServer.pid(), KServiceComm);
    ASSERT_EQ(services.size(), 1u) << "the engine runs one capture service";
    ASSERT_EQ(::kill(services[0], SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KStartMs);
    while (mServer.log().find("helper restart successful") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no restart:\n" << mServer.log();
        std::this_thread::sleep_for(20ms);
    }
    const std::vector<pid_t> restarted = childrenNamed(mServer.pid(), KServiceComm);
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_NE(restarted[0], services[0]);

    ASSERT_EQ(runOn("", {"xsetroot", "-solid", KSecondRootColour}), 0);
    const std::string logo = openWindow(mXlogo, {"xlogo", "-geometry", "240x180+500+300"}, "xlogo");
    ASSERT_FALSE(logo.empty());
    expectMirrored(probes, "restarting the service, changing the root colour and opening xlogo");
    for (size_t i = 0; i < mProbes.size(); ++i)
        EXPECT_TRUE(mProbes[i]->running()) << probes[i].name << " was dropped: " << mProbes[i]->log();
}

// The X screen's size as xrandr says it ("W x H"): the root window's, which
// xdotool's display geometry is not once monitors cut it up.
std::string screenSize() {
    std::string out;
    runOn("", {"xrandr"}, &out);
    const size_t at = out.find("current ");
    return at == std::string::npos ? std::string() : out.substr(at + 8, out.find(',', at) - at - 8);
}

// The engine alone with the separate display and no HiDPI, on an X server
// with room (started larger, then shrunk, as the README says): the screen
// grows by a monitor of the display's size in points right of it, the
// request converges, and clicks at the picture's corners and centre land at
// the monitor's corners and centre.
TEST_F(XMirror, TheSeparateDisplayWithoutHiDpiIsAMonitorOfItsSizeAndTakesTheClicks) {
    ASSERT_NO_FATAL_FAILURE(startSource(3200, 1200));
    // xrandr fails to put Xvfb's output back on the smaller screen and says
    // so; the screen is that size all the same.
    runOn("", {"xrandr", "--fb", "1280x800"});
    ASSERT_EQ(screenSize(), "1280 x 800");
    // The helper's pid file and the display trace in the test's own folder.
    ::setenv("XDG_RUNTIME_DIR", mScratch.c_str(), 1);
    ::setenv("HOME", mScratch.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(startEngine(
        {"-R", "1280", "800", "-d", "--standalone-display", "--initial-display", "1,905,676,0,0,100"}));
    std::string monitors, root;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        monitors.clear();
        runOn("", {"xrandr", "--listmonitors"}, &monitors);
        root = screenSize();
        if (monitors.find("905/") != std::string::npos && root == "2185 x 800" &&
            mServer.log().find("|server|converged|") != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(monitors.find("TAVRO-1000 905/"), std::string::npos) << monitors;
    EXPECT_NE(monitors.find("x676/"), std::string::npos) << monitors;
    EXPECT_NE(monitors.find("+1280+0"), std::string::npos) << monitors;
    EXPECT_EQ(root, "2185 x 800") << mServer.log();
    EXPECT_NE(mServer.log().find("|server|converged|"), std::string::npos) << mServer.log();
    EXPECT_EQ(mServer.log().find("readback-mismatch"), std::string::npos) << mServer.log();
    // Each click in a session of its own, after a move elsewhere (a
    // session's first position is taken as where it starts).
    const struct {
        int x, y;          // in the 1280 x 800 picture
        int rootX, rootY;  // on the monitor
    } clicks[] = {{0, 0, 1280, 0},
                  {1279, 0, 2184, 0},
                  {0, 799, 1280, 675},
                  {1279, 799, 2184, 675},
                  {640, 400, 1733, 338}};
    for (const auto& c : clicks) {
        const std::string at = std::to_string(c.x) + "," + std::to_string(c.y) + ",0";
        ASSERT_EQ(runOn("", {KVncProbe, "--frames", "1", "--no-files", "--timeout-ms", "5000", "--pointer",
                             "5,5,0", "--pause", "200", "--pointer", at, "--pause", "300", target()}),
                  0);
        std::string where;
        const std::string expected = "X=" + std::to_string(c.rootX) + "\nY=" + std::to_string(c.rootY) + "\n";
        const auto until = std::chrono::steady_clock::now() + 5s;
        while ((where.clear(), runOn("", {"xdotool", "getmouselocation", "--shell"}, &where)) == 0 &&
               where.rfind(expected, 0) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(where.substr(0, where.find("\nSCREEN")), expected.substr(0, expected.size() - 1))
            << "the click at " << at << " of the picture";
    }
}

}  // namespace
}  // namespace Tavro::E2e
