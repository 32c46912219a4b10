// The engine program's sleep watch driven from another process through the
// power simulation file: sleep with no client is allowed at once; sleep
// while a client streams ends the session first and is allowed once it is
// gone (or after 1.5 s).
#include "platform/power/PowerSim.h"
#include "tests/core/EngineProcess.h"
#include "tests/core/RfbTestClient.h"

#include <QElapsedTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <thread>

namespace Tavro {
namespace {

namespace sim = platform::power::sim;
using testing::EngineProcess;
using testing::freePort;
using testing::RfbTestClient;

class SleepWatchEngine : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavro-sleep-engine-XXXXXX";
        const char* dir = mkdtemp(pattern);
        ASSERT_NE(dir, nullptr);
        mDir = dir;
        // The engine inherits the folder and reads its power file from there.
        setenv("TAVRO_SIM_DIR", dir, 1);
        setenv("HOME", dir, 1);
    }
    void TearDown() override {
        unsetenv("TAVRO_SIM_DIR");
        std::filesystem::remove_all(mDir);
    }

    static std::string fileText() {
        std::ifstream in(sim::simFilePath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits (polling the file, as another program would) until it holds part.
    static bool waitForFile(const std::string& part, int timeoutMs) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            if (fileText().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string mDir;
};

TEST_F(SleepWatchEngine, SleepIsAllowedAtOnceWithoutAClientAndAfterEndingAStreamingOne) {
    const uint16_t port = freePort();
    EngineProcess engine({"--port", QString::number(port), "--test-pattern", "64x48"});
    ASSERT_TRUE(engine.waitForOutput("started server")) << engine.err();
    ASSERT_TRUE(waitForFile("\"registered\": 1", 5000)) << fileText();

    ASSERT_TRUE(sim::requestThroughSimFile("will-sleep"));
    ASSERT_TRUE(waitForFile("\"answer\": \"allowed\"", 5000)) << fileText();
    EXPECT_EQ(engine.out().find("going to sleep"), std::string::npos);

    RfbTestClient client;
    RfbTestClient::ServerInit init;
    RfbTestClient::Update update;
    ASSERT_TRUE(client.runToFirstUpdate(port, &init, &update)) << engine.output();
    ASSERT_TRUE(sim::requestThroughSimFile("will-sleep"));
    ASSERT_TRUE(engine.waitForOutput("[host] the Mac is going to sleep during a session; ending it\n"))
        << engine.output();
    // The client was told the host ended it and leaves.
    client.close();
    ASSERT_TRUE(waitForFile("{\"id\": 2, \"kind\": \"will-sleep\", \"answer\": \"allowed\"}", 5000))
        << fileText();
}

}  // namespace
}  // namespace Tavro
