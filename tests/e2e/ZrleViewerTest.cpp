// TigerVNC's viewer on ZRLE against the TavroServer program: the first
// updates carry the whole 800 x 600 test pattern in one ZRLE rectangle and,
// once the virtual cursor is prepared, the alpha cursor in the same update.
// The viewer inflates ZRLE rectangles on worker threads and reads an alpha
// cursor by switching its pixel format for a moment, so a cursor written
// behind pixels still waiting to be decoded makes it fail with "ZRLE decode
// error". Whether a worker is that late depends on scheduling, so each
// viewer catches a wrong order only about every other time; three viewers
// at once make a miss unlikely. The writer's order itself is pinned down
// exactly by tests/protocol/ZrleCursorOrderTest.
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/PeerPrograms.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

using E2e::ChildProcess;

constexpr const char* KXvfb = "/usr/bin/Xvfb";
constexpr const char* KViewer = "/usr/bin/xtigervncviewer";
// Viewers connected at once, each an independent chance to hit the fault.
constexpr int KViewers = 3;
// How long the viewers keep decoding updates once all are connected, in ms.
constexpr int KWatchMs = 2000;
// Upper bound of every wait for a process to come up, in ms.
constexpr int KStartMs = 10000;

bool executable(const char* path) {
    return path && ::access(path, X_OK) == 0;
}

class ZrleViewer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!executable(E2e::KTavroServer) || !executable(KXvfb) || !executable(KViewer))
            GTEST_SKIP() << "TavroServer, Xvfb or xtigervncviewer is missing";
        char pattern[] = "/tmp/tavro-zrle-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mScratch = pattern;
    }
    void TearDown() override {
        for (ChildProcess& viewer : mViewers)
            if (viewer.running()) viewer.terminate();
        for (ChildProcess* child : {&mXvfb, &mServer})
            if (child->running()) child->terminate();
        if (!mScratch.empty()) std::system(("rm -rf '" + mScratch + "'").c_str());
    }

    // Xvfb on a display number of its own choosing; the number, or "".
    std::string startDisplay() {
        std::string error;
        EXPECT_TRUE(mXvfb.start({KXvfb, "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                                mScratch + "/xvfb.log", &error))
            << error;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline && mXvfb.running()) {
            std::istringstream in(mXvfb.log());
            std::string line;
            while (std::getline(in, line))
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                    return ":" + line;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    std::string mScratch;
    ChildProcess mServer, mXvfb;
    ChildProcess mViewers[KViewers];
};

TEST_F(ZrleViewer, ViewersDecodeThePatternAndTheAlphaCursorWithoutError) {
    std::string error;
    const int port = E2e::freeLoopbackPort(&error);
    ASSERT_GT(port, 0) << error;
    // The test pattern has no cursor of its own: the virtual cursor (-c) is
    // the alpha cursor the viewers get.
    ASSERT_TRUE(mServer.start({E2e::KTavroServer, "--port", std::to_string(port), "-T", "800x600", "-c"},
                              mScratch + "/server.log", &error))
        << error;
    ASSERT_TRUE(E2e::waitForListen(mServer, port, 10000, &error)) << error << "\n" << mServer.log();

    const std::string display = startDisplay();
    ASSERT_FALSE(display.empty()) << "Xvfb gave no display number: " << mXvfb.log();
    ::setenv("DISPLAY", display.c_str(), 1);
    for (int i = 0; i < KViewers; ++i) {
        ASSERT_TRUE(
            mViewers[i].start({KViewer, "-SecurityTypes", "None", "-geometry", "320x240+0+0", "-AutoSelect=0",
                               "-PreferredEncoding=ZRLE", "127.0.0.1::" + std::to_string(port)},
                              mScratch + "/viewer" + std::to_string(i) + ".log", &error))
            << error;
    }

    // Every viewer has finished its setup once the engine has started a
    // frame loop for each; the first updates follow at once.
    const std::string ready = "client setup complete, starting frame loop";
    auto readyCount = [&] {
        const std::string log = mServer.log();
        int n = 0;
        for (size_t at = log.find(ready); at != std::string::npos; at = log.find(ready, at + 1))
            ++n;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KStartMs);
    while (readyCount() < KViewers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(readyCount(), KViewers) << mServer.log();
    // The pattern keeps moving and the cursor goes out with the early
    // updates; a decode failure shows in a viewer's log within this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(KWatchMs));

    for (int i = 0; i < KViewers; ++i) {
        const std::string log = mViewers[i].log();
        EXPECT_EQ(log.find("decode error"), std::string::npos) << "viewer " << i << ": " << log;
        EXPECT_EQ(log.find("Exception"), std::string::npos) << "viewer " << i << ": " << log;
        EXPECT_TRUE(mViewers[i].running()) << "viewer " << i << ": " << log;
    }
    EXPECT_NE(mServer.log().find("preferred encoding: 16 (ZRLE)"), std::string::npos) << mServer.log();
}

}  // namespace
}  // namespace Tavro
