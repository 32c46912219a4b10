// The engine program with its capture back end and the real capture service
// over the simulated display: the service it starts keeps the cursor out of
// captures by default; a service that falls silent is asked to rebuild its
// stream and, unanswered, the core replaces the whole back end; and a stop
// of the engine stops the service and leaves no segment or socket behind.
#include "tests/core/EngineProcess.h"
#include "tests/core/RfbTestClient.h"
#include "tests/mac/MacCaptureFixture.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace Tavro::test {
namespace {

// The children of process parent whose first argument ends in name.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;) {
            const std::vector<std::string> args = commandLine(child);
            if (!args.empty() && args[0].size() >= name.size() &&
                args[0].compare(args[0].size() - name.size(), name.size(), name) == 0)
                out.push_back(child);
        }
    }
    return out;
}

TEST(EngineCapture, SilentServiceIsReplacedByTheCoreAndStopLeavesNothing) {
    DisplayWorld world;
    TempFolder home;
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.path().c_str(), 1);
    const uint16_t port = testing::freePort();
    testing::EngineProcess engine({"--port", QString::number(port)});
    std::vector<pid_t> engines;
    ASSERT_TRUE(
        eventually([&] { return (engines = childrenNamed(::getpid(), "TavroServer")).size() == 1; }, 5s));
    const pid_t enginePid = engines[0];

    testing::RfbTestClient client(8000);
    ASSERT_TRUE(eventually([&] { return client.connectTo(port); }, 10s)) << engine.output();
    testing::RfbTestClient::ServerInit init;
    ASSERT_TRUE(client.handshake(&init)) << engine.output();
    EXPECT_EQ(init.width, 1584);
    EXPECT_EQ(init.height, 1184);
    ASSERT_TRUE(engine.waitForOutput("ms: 1584x1184[100%]", 10000)) << engine.output();
    ::setenv("HOME", savedHome.c_str(), 1);

    std::vector<pid_t> services;
    ASSERT_TRUE(eventually(
        [&] { return (services = childrenNamed(enginePid, "TavroCaptureService")).size() == 1; }, 5s));
    const pid_t first = services[0];
    const std::vector<std::string> args = commandLine(first);
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[3], "0");  // no virtual cursor
    EXPECT_EQ(args[4], "1");  // the cursor is kept out of the captures
    const std::string socketFolder = args[1].substr(0, args[1].rfind('/'));
    const std::string segmentBase = "/dev/shm/TavroShm" + std::to_string(enginePid) + ".";

    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    EXPECT_TRUE(engine.waitForOutput("has not spoken for", 8000)) << engine.output();
    EXPECT_TRUE(engine.waitForOutput("restarting capture plugin", 8000)) << engine.output();
    EXPECT_TRUE(engine.waitForOutput("restarted!", 15000)) << engine.output();
    EXPECT_NE(engine.err().find("capture helper ignored a stream restart for "), std::string::npos);
    ::kill(first, SIGCONT);
    ASSERT_TRUE(eventually(
        [&] {
            services = childrenNamed(enginePid, "TavroCaptureService");
            return services.size() == 1 && services[0] != first;
        },
        5s));

    engine.signal(SIGTERM);
    ASSERT_TRUE(engine.finish(20000)) << engine.output();
    const std::string out = engine.out();
    EXPECT_NE(out.find("received SHUTDOWN from main process"), std::string::npos) << out;
    EXPECT_NE(out.find("stopped capture process\n"), std::string::npos) << out;
    EXPECT_NE(::kill(services[0], 0), 0);
    EXPECT_FALSE(std::filesystem::exists(socketFolder)) << socketFolder;
    for (int generation = 1; generation <= 3; ++generation)
        EXPECT_FALSE(std::filesystem::exists(segmentBase + std::to_string(generation)));
}

}  // namespace
}  // namespace Tavro::test
