// Cursor shapes as real clients draw them, against the TavroServer program
// capturing the simulated world's display, whose system cursor is the
// arrow below: libvncclient (through vnc_probe --cursor) takes the rich
// cursor in several pixel formats, and TigerVNC's viewer, on its own Xvfb
// display, takes the alpha cursor and hands it to the X server, which shows
// it over the viewer's window. (The test pattern has no cursor of its own.)
#include "engine/base/Global.h"
#include "engine/frame/Cursor.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/PeerPrograms.h"
#include "tests/support/DisplayWorld.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

using E2e::ChildProcess;
using E2e::KTavroServer;
using E2e::KVncProbe;
using E2e::KXCursorProbe;

constexpr const char* KXvfb = "/usr/bin/Xvfb";
constexpr const char* KViewer = "/usr/bin/xtigervncviewer";

bool executable(const char* path) {
    return path && ::access(path, X_OK) == 0;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The value of key=VALUE in a line of words.
std::string field(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    const size_t start = at + key.size() + 2;
    const size_t end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string firstLineStarting(const std::string& log, const std::string& prefix) {
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return line;
    return {};
}

class CursorPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!executable(KTavroServer)) GTEST_SKIP() << "TavroServer is not built";
        char pattern[] = "/tmp/tavro-cursor-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mScratch = pattern;
        // The engine inherits this process's world: one 320 x 240 display,
        // where the arrow is the system cursor.
        platform::display::sim::SimDisplay screen;
        screen.modes = {platform::display::sim::Mode{320, 240, 1.0, 60}};
        ASSERT_TRUE(platform::display::sim::plug(screen));
        ASSERT_TRUE(test::showCursor(test::arrowPicture()));
    }
    void TearDown() override {
        for (ChildProcess* child : {&mViewer, &mXvfb, &mServer})
            if (child->running()) child->terminate();
        if (!mScratch.empty()) std::system(("rm -rf '" + mScratch + "'").c_str());
    }

    // Starts the engine on the world's display, at its size, with the extra
    // arguments.
    void startServer(const std::vector<std::string>& extra) {
        std::string error;
        mPort = E2e::freeLoopbackPort(&error);
        ASSERT_GT(mPort, 0) << error;
        std::vector<std::string> args{KTavroServer, "--port", std::to_string(mPort), "-R", "320", "240"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(mServer.start(args, mScratch + "/server.log", &error)) << error;
        ASSERT_TRUE(E2e::waitForListen(mServer, mPort, 10000, &error)) << error << "\n" << mServer.log();
    }

    test::DisplayWorld mWorld;
    std::string mScratch;
    int mPort = 0;
    ChildProcess mServer, mXvfb, mViewer;
};

// ---- libvncclient: the rich cursor in the client's format ----

struct ProbeFormat {
    const char* spec;
    int bpp;
    bool bigEndian;
    int maxima[3];
    int shifts[3];
};

class RichCursorPeer : public CursorPeer, public ::testing::WithParamInterface<ProbeFormat> {};

TEST_P(RichCursorPeer, LibvncclientGetsTheSystemCursorInItsFormat) {
    if (!executable(KVncProbe)) GTEST_SKIP() << "vnc_probe (libvncclient) is not built";
    startServer({});
    const ProbeFormat& f = GetParam();
    ChildProcess probe;
    std::string error;
    ASSERT_TRUE(probe.start({KVncProbe, "--cursor", "--format", f.spec, "--timeout-ms", "8000", "--out",
                             mScratch + "/frame", "127.0.0.1:" + std::to_string(mPort)},
                            mScratch + "/probe.log", &error))
        << error;
    int status = -1;
    ASSERT_TRUE(probe.waitExit(15000, &status));
    ASSERT_EQ(status, 0) << probe.log();

    const std::string line = firstLineStarting(probe.log(), "cursor 0 ");
    ASSERT_FALSE(line.empty()) << probe.log();
    const test::CursorPicture arrow = test::arrowPicture();
    const int w = arrow.size.width, h = arrow.size.height;
    EXPECT_EQ(field(line, "xhot"), "0");
    EXPECT_EQ(field(line, "yhot"), "0");
    ASSERT_EQ(field(line, "width"), std::to_string(w));
    ASSERT_EQ(field(line, "height"), std::to_string(h));
    ASSERT_EQ(field(line, "bpp"), std::to_string(f.bpp / 8));
    const std::vector<uint8_t> pixels = fromHex(field(line, "pixels"));
    const std::vector<uint8_t> mask = fromHex(field(line, "mask"));
    ASSERT_EQ(pixels.size(), size_t(w * h * f.bpp / 8));
    ASSERT_EQ(mask.size(), size_t(w * h));
    const int bytes = f.bpp / 8;
    for (int i = 0; i < w * h; ++i) {
        const uint8_t* src = &arrow.pixels[size_t(i) * 4];
        // Drawn where the alpha is at least 97: the shadow (96) is not.
        EXPECT_EQ(mask[size_t(i)], src[3] >= 97 ? 1 : 0) << "pixel " << i;
        uint32_t v = 0;
        for (int b = 0; b < bytes; ++b) {
            const uint32_t byte = pixels[size_t(i * bytes + b)];
            v |= f.bigEndian ? byte << (8 * (bytes - 1 - b)) : byte << (8 * b);
        }
        const int expected[3] = {src[2], src[1], src[0]};
        for (int c = 0; c < 3; ++c) {
            const int got = int((v >> f.shifts[c]) & uint32_t(f.maxima[c])) * 255 / f.maxima[c];
            EXPECT_LE(std::abs(got - expected[c]), 255 / f.maxima[c] + 1)
                << "pixel " << i << " channel " << c;
        }
    }
    // The pointer sits at the display's centre until something moves it.
    EXPECT_NE(probe.log().find("pointer 160 120"), std::string::npos) << probe.log();
}

const ProbeFormat KProbeFormats[] = {
    {"32:le-rgb", 32, false, {255, 255, 255}, {16, 8, 0}},
    {"32:be-bgr", 32, true, {255, 255, 255}, {0, 8, 16}},
    {"16:565le", 16, false, {31, 63, 31}, {11, 5, 0}},
    {"16:565be", 16, true, {31, 63, 31}, {11, 5, 0}},
    {"8:332", 8, false, {7, 7, 3}, {5, 2, 0}},
};
INSTANTIATE_TEST_SUITE_P(Formats, RichCursorPeer, ::testing::ValuesIn(KProbeFormats), [](const auto& info) {
    std::string name = info.param.spec;
    for (char& c : name)
        if (c == ':' || c == '-') c = '_';
    return name;
});

// ---- TigerVNC: the alpha cursor over the viewer's window ----

// Runs TigerVNC's viewer against the engine on a fresh Xvfb display, moves
// the pointer into its window and returns the cursor the X server then shows
// ("cursor W H XHOT YHOT" and the ARGB hex line), or an empty text.
std::string viewerCursor(ChildProcess& xvfb, ChildProcess& viewer, const std::string& scratch, int port,
                         const std::string& size) {
    std::string error;
    // Xvfb picks a free display number itself and writes it to its output.
    EXPECT_TRUE(xvfb.start({KXvfb, "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                           scratch + "/xvfb.log", &error))
        << error;
    std::string display;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (display.empty() && std::chrono::steady_clock::now() < deadline && xvfb.running()) {
        std::istringstream in(xvfb.log());
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                display = ":" + line;
        if (display.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (display.empty()) {
        ADD_FAILURE() << "Xvfb gave no display number: " << xvfb.log();
        return {};
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    // Raw pixels keep the picture's encoders out of what this test judges.
    EXPECT_TRUE(viewer.start({KViewer, "-SecurityTypes", "None", "-geometry", "320x240+0+0", "-AutoSelect=0",
                              "-PreferredEncoding=raw", "127.0.0.1::" + std::to_string(port)},
                             scratch + "/viewer.log", &error))
        << error;
    ChildProcess probe;
    EXPECT_TRUE(probe.start({KXCursorProbe, "--at", "100,100", "--size", size, "--timeout-ms", "10000"},
                            scratch + "/xcursor.log", &error))
        << error;
    int status = -1;
    if (!probe.waitExit(12000, &status) || status != 0) {
        ADD_FAILURE() << "no cursor over the viewer: " << probe.log() << "\n" << viewer.log();
        return {};
    }
    return probe.log();
}

// Compares the X server's ARGB hex line with a picture in the cursor format.
void expectArgb(const std::string& log, const std::vector<uint8_t>& bgra, int w, int h) {
    const std::string line = firstLineStarting(log, "argb ");
    ASSERT_EQ(line.size(), size_t(5 + w * h * 8)) << log;
    const std::string argb = line.substr(5);
    for (int i = 0; i < w * h; ++i) {
        const uint8_t* p = &bgra[size_t(i) * 4];
        char expected[9];
        std::snprintf(expected, sizeof expected, "%02x%02x%02x%02x", p[3], p[2], p[1], p[0]);
        EXPECT_EQ(argb.substr(size_t(i) * 8, 8), expected) << "pixel " << i % w << "," << i / w;
    }
}

TEST_F(CursorPeer, TigervncViewerShowsTheVirtualCrossAsItsCursor) {
    if (!executable(KXvfb) || !executable(KViewer) || !executable(KXCursorProbe))
        GTEST_SKIP()
            << "Xvfb, xtigervncviewer or x_cursor_probe is missing; install xvfb and tigervnc-viewer";
    startServer({"-c", "21", "1"});
    const std::string log = viewerCursor(mXvfb, mViewer, mScratch, mPort, "23x23");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(firstLineStarting(log, "cursor "), "cursor 23 23 11 11");
    // The cross drawn by the engine: black core, white outline.
    const int32_t savedSize = GCursorVirtualSize, savedBorder = GCursorVirtualBorder;
    GCursorVirtualSize = 21;
    GCursorVirtualBorder = 1;
    const VirtualCursorParams params = virtualCursorParams(1.0);
    GCursorVirtualSize = savedSize;
    GCursorVirtualBorder = savedBorder;
    std::vector<uint8_t> cross(size_t(params.side) * params.side * 4);
    generateVirtualCursorImage(cross.data(), params, 0, 0);
    expectArgb(log, cross, 23, 23);
}

TEST_F(CursorPeer, TigervncViewerShowsTheHalfTransparentShadowOfTheSystemCursor) {
    if (!executable(KXvfb) || !executable(KViewer) || !executable(KXCursorProbe))
        GTEST_SKIP()
            << "Xvfb, xtigervncviewer or x_cursor_probe is missing; install xvfb and tigervnc-viewer";
    startServer({});
    const test::CursorPicture arrow = test::arrowPicture();
    const std::string log = viewerCursor(mXvfb, mViewer, mScratch, mPort, "12x16");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(firstLineStarting(log, "cursor "), "cursor 12 16 0 0");
    // Opaque pixels exact, the shadow black at alpha 96 (0x60000000).
    expectArgb(log, arrow.pixels, 12, 16);
}

}  // namespace
}  // namespace Tavro
