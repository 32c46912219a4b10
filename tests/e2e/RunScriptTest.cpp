// scripts/run as a person runs it with DISPLAY set: the X screen is served at
// its own size. The test runs the script itself (a copy beside a scripts/build
// that does nothing, so the run takes this build as it is) in a network of its
// own, where port 5901 is free, on an Xvfb of 1024 x 768; a viewer gets a
// 1024 x 768 screen and a first picture of that size. On a build folder the
// person cannot write, the command the script prints instead serves the same.
#include "tests/core/RfbTestClient.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/OwnNetwork.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <thread>
#include <unistd.h>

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

// This build's folder, as a person of a user id of its own sees it (no
// account, so no password database entry): not theirs to write. scripts/run
// then builds nothing, fails and prints the command that runs the engine
// built there; that command, run by the same person as it stands, serves
// the X screen at its own size, as the script itself would.
TEST(RunScript, PrintedCommandOfAnUnwritableBuildServesTheScreensSize) {
    if (!Tavro::testing::inOwnNetwork())
        return Tavro::testing::rerunInOwnNetwork(120000, Tavro::testing::NamespaceRights::Caller);
    if (::geteuid() != 0) GTEST_SKIP() << "the person runs as a user id of its own, which takes root";
    TAVRO_REQUIRE_TOOLS("Xvfb", "xdpyinfo", "setpriv");
    uid_t person = 4243;
    while (::getpwuid(person))
        ++person;
    const std::vector<std::string> asPerson = {"/usr/bin/setpriv", "--reuid=" + std::to_string(person),
                                               "--regid=" + std::to_string(person), "--clear-groups"};
    char pattern[] = "/tmp/tavro-runscript-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path scratch = pattern;
    fs::permissions(scratch, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    for (const char* own : {"home", "world"}) {
        fs::create_directories(scratch / own);
        ASSERT_EQ(::chown((scratch / own).c_str(), person, person), 0);
        fs::permissions(scratch / own, fs::perms::owner_all);
    }
    ::setenv("TAVRO_BUILD_DIR", TAVRO_BUILD_DIR, 1);
    ::setenv("TAVRO_SIM_DIR", (scratch / "world").c_str(), 1);
    ::setenv("HOME", (scratch / "home").c_str(), 1);

    tavro_test::Xvfb xvfb(KWidth, KHeight);
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    std::vector<std::string> script = asPerson;
    script.push_back((fs::path(TAVRO_SOURCE_DIR) / "scripts" / "run").string());
    ChildProcess run;
    std::string error;
    ASSERT_TRUE(run.start(script, (scratch / "run.log").string(), &error)) << error;
    int status = -1;
    ASSERT_TRUE(run.waitExit(20'000, &status)) << run.log();
    EXPECT_EQ(status, 1) << run.log();
    const std::string said = run.log();
    const std::string lead = "run the engine built there as: ";
    const size_t at = said.find(lead);
    ASSERT_NE(at, std::string::npos) << said;
    const std::string command = said.substr(at + lead.size(), said.find('\n', at) - at - lead.size());
    EXPECT_NE(command.find(" -R 1024 768"), std::string::npos) << command;

    std::vector<std::string> byHand = asPerson;
    byHand.insert(byHand.end(), {"/bin/bash", "-c", command});
    ChildProcess engine;
    ASSERT_TRUE(engine.start(byHand, (scratch / "engine.log").string(), &error)) << error;
    ASSERT_TRUE(waitForListen(engine, KPort, 20'000, &error)) << error << "\n" << engine.log();
    Tavro::testing::RfbTestClient viewer(10'000);
    Tavro::testing::RfbTestClient::ServerInit init;
    ASSERT_TRUE(viewer.connectTo(KPort) && viewer.handshake(&init)) << engine.log();
    EXPECT_EQ(init.width, KWidth) << engine.log();
    EXPECT_EQ(init.height, KHeight);
    viewer.close();
    EXPECT_EQ(engine.terminate(), 0) << engine.log();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

}  // namespace
}  // namespace Tavro::E2e
