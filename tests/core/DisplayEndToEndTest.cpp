// The engine program with --standalone-display under a test tray: a tray
// DISPLAY request reaches the real TavroRes (started beside the engine) as a
// "state" line, DISPLAY_STATE comes back converged on the virtual display
// and its mirror target, a helper that dies is restarted once, and a
// disabled request releases the display and retires the helper; without
// --standalone-display, the release once the last client is gone ends capture
// first and kills nothing.
#include "platform/display/DisplaySim.h"
#include "platform/world/Json.h"
#include "platform/world/World.h"
#include "shared/DisplayCodec.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/EngineProcess.h"
#include "tests/core/TestTray.h"
#include "tests/platform/OwnWorld.h"
#include "tests/support/LaptopDisplays.h"
#include "tests/support/ProcessHome.h"

#include <QElapsedTimer>
#include <QProcess>

#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace Tavro {
namespace {

namespace dsim = platform::display::sim;
using testing::TestTray;

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class DisplayEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::processHome("tavro-display-e2e");
        testing::ensureApplication();
    }

    void SetUp() override {
        ASSERT_TRUE(mWorld.ok());
        ::unsetenv("DISPLAY");
        // The engine's per-user runtime folder (its helper's pid file) is the world's.
        ::setenv("XDG_RUNTIME_DIR", mWorld.path().c_str(), 1);
        ASSERT_TRUE(test::makeLaptopWithExternal(0.05));
    }

    // Starts the engine with extra before the display options; the display
    // stands alone (kept without clients) unless demanded by clients only.
    void start(const QStringList& extra, bool standalone = true) {
        mPort = testing::freePort();
        mEngine.setProgram(QStringLiteral(TAVRO_SERVER_PATH));
        mEngine.setArguments(QStringList{"--port", QString::number(mPort)} + extra +
                             (standalone ? QStringList{"--standalone-display"} : QStringList{}) +
                             QStringList{"--ipc", mTray.name()});
        mEngine.start();
        ASSERT_TRUE(mTray.accept(8000));
        ASSERT_FALSE(mTray.nextStarting("PRESENCE_SNAPSHOT ", 8000).empty());
    }

    void TearDown() override {
        if (mEngine.state() != QProcess::NotRunning) {
            mTray.send(QStringLiteral("STOP"));
            if (!mEngine.waitForFinished(10000)) {
                mEngine.kill();
                mEngine.waitForFinished(3000);
            }
        }
    }

    // The next DISPLAY_STATE line for which done holds, decoded.
    bool displayState(const std::function<bool(const DisplayStateWire&)>& done, DisplayStateWire* out,
                      int timeoutMs = 10000) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const int left = timeoutMs - int(clock.elapsed());
            if (left <= 0) return false;
            const std::string line = mTray.nextStarting("DISPLAY_STATE ", left);
            if (line.empty()) return false;
            DisplayStateWire wire;
            if (decodeDisplayState(QString::fromStdString(line), wire) && done(wire)) {
                *out = wire;
                return true;
            }
        }
    }

    std::string output() {
        mOut += mEngine.readAllStandardOutput().toStdString();
        return mOut;
    }

    pid_t helperPid() {
        std::ifstream in(mWorld.path() + "/TavroRes.pid");
        long long pid = 0;
        in >> pid;
        return pid_t(pid);
    }

    tavro_test::OwnWorld mWorld{"tavro-display-e2e-world"};
    TestTray mTray;
    QProcess mEngine;
    uint16_t mPort = 0;
    std::string mOut;
};

TEST_F(DisplayEndToEnd, TrayRequestConvergesHelperDeathRestartsOnceAndDisableReleases) {
    ASSERT_NO_FATAL_FAILURE(start({"--test-pattern", "64x48"}));
    mTray.send(QStringLiteral("DISPLAY 1 1056 789 1 1 200 9 -"));
    DisplayStateWire state;
    ASSERT_TRUE(
        displayState([](const DisplayStateWire& w) { return w.revision == 9 && w.outcome == 3; }, &state))
        << output();
    EXPECT_TRUE(state.enabled);
    EXPECT_EQ(state.width, 1056);
    EXPECT_EQ(state.height, 789);
    EXPECT_TRUE(state.hidpi);
    EXPECT_TRUE(state.mirror);
    EXPECT_NE(state.virtualId, 0u);
    EXPECT_NE(state.targetId, 0u);
    EXPECT_NE(state.targetId, state.virtualId);
    EXPECT_EQ(state.epoch, 1u);
    const std::string first = output();
    EXPECT_NE(first.find("[TavroRes] state 9 unknown 1 1056 789 1 1\n"), std::string::npos) << first;
    EXPECT_NE(first.find("|9|helper|received|origin=unknown,state command"), std::string::npos);
    EXPECT_EQ(count(first, "[TavroRes] helper running (pid"), 1u);

    // The helper dies: noticed, restarted once, converged again under the
    // next ownership epoch.
    const pid_t helper = helperPid();
    ASSERT_GT(helper, 0);
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    ASSERT_TRUE(displayState(
        [](const DisplayStateWire& w) { return w.revision == 9 && w.outcome == 3 && w.epoch == 2; }, &state))
        << output();
    EXPECT_NE(state.virtualId, 0u);
    const std::string again = output();
    EXPECT_NE(again.find("|9|supervisor|helper-exited|status=9\n"), std::string::npos) << again;
    EXPECT_EQ(count(again, "[TavroRes] helper running (pid"), 2u);

    // Disabled: released, the helper retired, no virtual display left.
    mTray.send(QStringLiteral("DISPLAY 0 1056 789 1 1 200 10 -"));
    ASSERT_TRUE(displayState(
        [](const DisplayStateWire& w) { return w.revision == 10 && w.outcome == 3 && !w.enabled; }, &state))
        << output();
    EXPECT_EQ(state.virtualId, 0u);
    ASSERT_TRUE(testing::spinUntil(
        [&] { return output().find("|10|supervisor|retire|") != std::string::npos; }, 5000));
    // (The killed helper's display went with its process, as the system
    // removes a virtual display whose owner is gone.)
    for (const dsim::SimDisplay& d : dsim::read().displays) {
        const bool ownerLive = d.ownerPid > 0 && ::kill(d.ownerPid, 0) == 0;
        EXPECT_FALSE(d.vendor == dsim::KVirtualVendor && ownerLive) << "virtual display left behind";
    }
    EXPECT_EQ(count(output(), "[TavroRes] helper running (pid"), 2u);
}

// The capture follows the virtual display: the capture service opens it at
// its pixel size (1056 x 789 points at 2x) and a VNC client of Debian's
// receives the engine's picture of it.
TEST_F(DisplayEndToEnd, ClientReceivesTheVirtualDisplayCapturedAtItsPixelSize) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    mTray.send(QStringLiteral("DISPLAY 1 1056 789 1 1 200 3 -"));
    DisplayStateWire state;
    ASSERT_TRUE(
        displayState([](const DisplayStateWire& w) { return w.revision == 3 && w.outcome == 3; }, &state))
        << output();
    const std::string png = mWorld.path() + "/capture.png";
    QProcess capture;
    ASSERT_GT(mPort, 5900);  // gvnccapture names the port by its display number
    capture.start(QStringLiteral("gvnccapture"),
                  {"--quiet", QStringLiteral("127.0.0.1:%1").arg(mPort - 5900), QString::fromStdString(png)});
    ASSERT_TRUE(testing::spinUntil([&] { return capture.state() == QProcess::NotRunning; }, 15000))
        << output();
    ASSERT_EQ(capture.exitCode(), 0) << capture.readAllStandardError().toStdString() << output();
    const std::string opened = "CAPTURE_INFO:open|" + std::to_string(state.virtualId) + "|" +
                               std::to_string(state.virtualId) + "|2112x1578|";
    EXPECT_NE(output().find(opened), std::string::npos) << output();
    // The PNG header's IHDR: a picture of the size the engine serves.
    std::ifstream in(png, std::ios::binary);
    unsigned char header[24] = {};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(header), sizeof(header)));
    const auto be32 = [&](int at) {
        return (uint32_t(header[at]) << 24) | (uint32_t(header[at + 1]) << 16) |
               (uint32_t(header[at + 2]) << 8) | uint32_t(header[at + 3]);
    };
    const std::string served = std::to_string(be32(16)) + "x" + std::to_string(be32(20));
    EXPECT_NE(output().find("received "), std::string::npos);
    EXPECT_NE(output().find(": " + served + "["), std::string::npos) << served << "\n" << output();
}

// The display the clients demanded, released when the last one has gone
// and the grace is over: capture ends before the helper is told to go, and
// both end as asked, nothing killed.
TEST_F(DisplayEndToEnd, ReleaseByDemandEndsCaptureFirstAndKillsNothing) {
    mEngine.setProcessChannelMode(QProcess::MergedChannels);  // the kills are told on standard error
    // The world's own pace: the engine waits for its helper to end as long
    // as it would on the Mac, which a busy machine needs.
    ASSERT_TRUE(test::makeLaptopWithExternal(1.0));
    ASSERT_NO_FATAL_FAILURE(start({"-d", "--initial-display", "1,905,676,1,1,200"}, false));
    QProcess capture;
    ASSERT_GT(mPort, 5900);
    capture.start(QStringLiteral("gvnccapture"), {"--quiet", QStringLiteral("127.0.0.1:%1").arg(mPort - 5900),
                                                  QString::fromStdString(mWorld.path() + "/grab.png")});
    ASSERT_TRUE(testing::spinUntil([&] { return capture.state() == QProcess::NotRunning; }, 15000))
        << output();
    ASSERT_EQ(capture.exitCode(), 0) << capture.readAllStandardError().toStdString() << output();
    ASSERT_TRUE(testing::spinUntil(
        [&] { return output().find("[TavroRes] helper stopped") != std::string::npos; }, 15000))
        << output();
    const std::string out = output();
    EXPECT_EQ(out.find("SIGKILL"), std::string::npos) << out;
    EXPECT_EQ(out.find("SIGTERM"), std::string::npos) << out;
    const size_t captureStopped = out.rfind("stopped capture process");
    ASSERT_NE(captureStopped, std::string::npos) << out;
    EXPECT_LT(captureStopped, out.find("[TavroRes] stopping helper")) << out;
    EXPECT_NE(out.find("capture switch: display "), std::string::npos) << out;
}

}  // namespace
}  // namespace Tavro
