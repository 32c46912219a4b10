// scripts/run as a person runs it with DISPLAY set: the X screen is served at
// its own size. The test runs the script itself (a copy beside a scripts/build
// that does nothing, so the run takes this build as it is) in a network of its
// own, where port 5901 is free, on an Xvfb of 1024 x 768; a viewer gets a
// 1024 x 768 screen and a first picture of that size.
#include "tests/core/RfbTestClient.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/OwnNetwork.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace Tavro::E2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int KWidth = 1024, KHeight = 768;
constexpr uint16_t KPort = 5901;  // the script's own

TEST(RunScript, ServesTheXScreenAtItsOwnSize) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork();
    TAVRO_REQUIRE_TOOLS("Xvfb", "xdpyinfo", "xprop");
    char pattern[] = "/tmp/tavro-runscript-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path scratch = pattern;
    fs::create_directories(scratch / "repo" / "scripts");
    fs::create_directories(scratch / "world");
    fs::permissions(scratch / "world", fs::perms::owner_all);
    fs::copy_file(fs::path(TAVRO_SOURCE_DIR) / "scripts" / "run", scratch / "repo" / "scripts" / "run");
    std::ofstream(scratch / "repo" / "scripts" / "build") << "#!/bin/sh\nexit 0\n";
    fs::permissions(scratch / "repo" / "scripts" / "build", fs::perms::owner_all);
    ::setenv("TAVRO_BUILD_DIR", TAVRO_BUILD_DIR, 1);
    ::setenv("TAVRO_SIM_DIR", (scratch / "world").c_str(), 1);
    ::setenv("HOME", scratch.c_str(), 1);

    tavro_test::Xvfb xvfb(KWidth, KHeight);
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    ChildProcess run;
    std::string error;
    ASSERT_TRUE(
        run.start({(scratch / "repo" / "scripts" / "run").string()}, (scratch / "run.log").string(), &error))
        << error;
    ASSERT_TRUE(waitForListen(run, KPort, 20'000, &error)) << error << "\n" << run.log();

    Tavro::testing::RfbTestClient viewer(10'000);
    Tavro::testing::RfbTestClient::ServerInit init;
    ASSERT_TRUE(viewer.connectTo(KPort) && viewer.handshake(&init)) << run.log();
    EXPECT_EQ(init.width, KWidth) << run.log();
    EXPECT_EQ(init.height, KHeight);
    ASSERT_TRUE(viewer.setEncodingsRaw() && viewer.requestUpdate(false, init.width, init.height));
    Tavro::testing::RfbTestClient::Update update;
    ASSERT_TRUE(viewer.readUpdate(&update)) << run.log();
    EXPECT_EQ(update.pixelBytes, int64_t(KWidth) * KHeight * 4);
    viewer.close();
    EXPECT_EQ(run.terminate(), 0) << run.log();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

}  // namespace
}  // namespace Tavro::E2e
