// The engine program and the X server DISPLAY names, as a person at a
// terminal meets them: a DISPLAY that no server answers is named at once,
// with what the engine serves instead; a server that goes away under a
// serving engine (with a client, so its capture service runs) ends the
// engine with one line, and nothing of the engine's is left behind: no
// capture socket folder, no frame segment.
#include "tests/core/RfbTestClient.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/PeerPrograms.h"
#include "tests/platform/capture/XTestTools.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int KStartMs = 10'000;

class WindowServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!KTavroServer || ::access(KTavroServer, X_OK) != 0) FAIL() << "TavroServer is not built";
        char pattern[] = "/tmp/tavro-windowserver-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mScratch = pattern;
        for (const char* folder : {"world", "tmp"})
            fs::create_directory(mScratch / folder);
        fs::permissions(mScratch / "world", fs::perms::owner_all);
        ::setenv("TAVRO_SIM_DIR", (mScratch / "world").c_str(), 1);
        ::setenv("TMPDIR", (mScratch / "tmp").c_str(), 1);
    }
    void TearDown() override {
        if (mServer.running()) mServer.terminate();
        ::unsetenv("TAVRO_SIM_DIR");
        ::unsetenv("TMPDIR");
        std::error_code ignored;
        fs::remove_all(mScratch, ignored);
    }

    void startEngine(const std::vector<std::string>& extra = {}) {
        std::string error;
        mPort = freeLoopbackPort(&error);
        ASSERT_GT(mPort, 0) << error;
        std::vector<std::string> args{KTavroServer, "--port", std::to_string(mPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(mServer.start(args, (mScratch / "server.log").string(), &error)) << error;
    }

    // Waits until the engine's log holds text; false at the deadline.
    bool waitForLog(const std::string& text, std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (mServer.log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The engine's objects that an orderly stop removes: its capture socket
    // folders in its TMPDIR and its frame segments.
    std::vector<std::string> engineObjects(pid_t engine) const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(mScratch / "tmp"))
            if (entry.path().filename().string().rfind("TavroCapture.", 0) == 0)
                found.push_back(entry.path());
        const std::string segment = "TavroShm" + std::to_string(engine) + "_";
        for (const auto& entry : fs::directory_iterator("/dev/shm"))
            if (entry.path().filename().string().rfind(segment, 0) == 0) found.push_back(entry.path());
        return found;
    }

    fs::path mScratch;
    ChildProcess mServer;
    int mPort = 0;
};

// A display number no X server holds.
std::string deadDisplay() {
    for (int n = 150; n < 250; ++n) {
        const std::string number = std::to_string(n);
        if (::access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) != 0 &&
            ::access(("/tmp/.X" + number + "-lock").c_str(), F_OK) != 0)
            return ":" + number;
    }
    return {};
}

TEST_F(WindowServer, UnansweredDisplayIsNamedWithWhatIsServedInstead) {
    struct Case {
        std::vector<std::string> args;
        std::string served;
        std::string size;  // the start line names the same source, at the size asked of it
    };
    const std::string world = (mScratch / "world" / "display.json").string();
    const Case cases[] = {{{}, "the simulated display of " + world, "1584x1184"},
                          {{"-T"}, "the test pattern", "800x600"}};
    const std::string display = deadDisplay();
    ASSERT_FALSE(display.empty());
    ::setenv("DISPLAY", display.c_str(), 1);
    for (const Case& c : cases) {
        startEngine(c.args);
        if (HasFatalFailure()) return;
        const std::string line =
            "[host] X display " + display + " does not answer; serving " + c.served + " instead\n";
        EXPECT_TRUE(waitForLog(line, 2s)) << "not within 2 s:\n" << mServer.log();
        ASSERT_TRUE(
            waitForLog(", serving " + c.served + " at " + c.size + "\n", std::chrono::milliseconds(KStartMs)))
            << mServer.log();
        mServer.terminate();
    }
    ::unsetenv("DISPLAY");
}

TEST_F(WindowServer, LostDisplayEndsTheEngineWithOneLineAndNothingLeft) {
    TAVRO_REQUIRE_TOOLS("Xvfb", "xprop");
    tavro_test::Xvfb xvfb(320, 240);
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    startEngine({"-R", "320", "240"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitForLog(", serving X display " + xvfb.name() + " at 320x240\n",
                           std::chrono::milliseconds(KStartMs)))
        << mServer.log();

    // A client and its first picture: the capture service runs.
    Tavro::testing::RfbTestClient client(KStartMs);
    Tavro::testing::RfbTestClient::ServerInit init;
    ASSERT_TRUE(client.connectTo(uint16_t(mPort)) && client.handshake(&init) && client.setEncodingsRaw() &&
                client.requestUpdate(false, init.width, init.height))
        << mServer.log();
    Tavro::testing::RfbTestClient::Update update;
    ASSERT_TRUE(client.readUpdate(&update)) << mServer.log();
    ASSERT_FALSE(engineObjects(mServer.pid()).empty()) << "no capture objects to look for";

    const pid_t engine = mServer.pid();
    ASSERT_EQ(::kill(xvfb.pid(), SIGKILL), 0);
    int status = -1;
    ASSERT_TRUE(mServer.waitExit(KStartMs, &status)) << mServer.log();
    EXPECT_EQ(status, 1);
    // One line says it, whichever connection noticed first; the capture
    // service is neither restarted nor heard.
    std::vector<std::string> said;
    std::istringstream lines(mServer.log());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("started server") != std::string::npos) continue;  // names what it serves
        for (const char* about : {"X display", "X connection", "X11", "RESTARTING", "socket closed"})
            if (line.find(about) != std::string::npos) {
                said.push_back(line);
                break;
            }
    }
    EXPECT_EQ(said, std::vector<std::string>{"[host] X display " + xvfb.name() + " went away; stopping"})
        << mServer.log();
    EXPECT_EQ(engineObjects(engine), std::vector<std::string>{});
}

}  // namespace
}  // namespace Tavro::E2e
