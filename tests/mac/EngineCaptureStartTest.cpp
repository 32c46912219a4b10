// The engine program's first client against a capture service that
// misbehaves at start: one that never connects, one that connects and
// answers nothing, one slow to start, one slower than ServerInit's own wait
// for a first frame, and the real one whose stream does not start (the
// world's fault hook). Each time the client's version string comes at once,
// however long the service takes, its ServerInit names the screen's size,
// and once capture works a client gets the whole screen.
//
// The engine runs from a folder of the case's own, beside a capture service
// script that misbehaves on its first start and runs the real service on
// every later one.
#include "platform/capture/CaptureSim.h"
#include "tests/core/EngineProcess.h"
#include "tests/core/RfbTestClient.h"
#include "tests/mac/MacCaptureFixture.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace Tavro::test {
namespace {

using Clock = std::chrono::steady_clock;

// The version string after the connection, at most. Capture works at the
// earliest a second after the connection in every case (SlowToStart's pause
// is the shortest), so a greeting that waited for it would come later; the
// rest is the share a busy machine's scheduling takes (150 ms seen on two
// processors beside busy loops).
constexpr int64_t KGreetingMs = 900;
constexpr int KClientTimeoutMs = 5000;  // each read of a client
// The first client's ServerInit waits for the capture start, whose attempts
// take up to 5 s to find a service that never connects, and as long again
// for its first frame.
constexpr int KFirstClientTimeoutMs = 30'000;
constexpr int KCaptureWorksMs = 30'000;          // the capture service works at last within this
constexpr int KScreenW = 1584, KScreenH = 1184;  // the simulated main display

struct StartCase {
    const char* name;
    const char* firstStart;  // shell line run on the service's first start; empty: the real service
    const char* failure;     // stream call the world fails once, or null
};

constexpr const char* KRestartWorked = "\nhelper restart successful: ";

// Whether the engine said a capture back end got its first frame: at its
// start ("received <ms>ms: ..."), or after it restarted the service.
bool captureWorks(const std::string& out) {
    const std::string KReceived = "\nreceived ";
    for (size_t at = out.find(KReceived); at != std::string::npos; at = out.find(KReceived, at + 1)) {
        const size_t digits = at + KReceived.size();
        if (digits < out.size() && std::isdigit(static_cast<unsigned char>(out[digits]))) return true;
    }
    return out.find(KRestartWorked) != std::string::npos;
}

// Reads the engine's output until it says capture works; false after timeoutMs.
bool awaitCaptureWorks(testing::EngineProcess& server, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!captureWorks(server.out())) {
        if (Clock::now() >= deadline) return false;
        server.waitForOutput(KRestartWorked, 50);  // takes in what the engine wrote meanwhile
    }
    return true;
}

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

const StartCase KCases[] = {
    // The engine gives up on it after its 5 s and the next check-restart
    // tick builds the capture again.
    {"NeverConnects", "exec '" TAVRO_FAKE_SERVICE "' noconnect \"$@\"", nullptr},
    // No frame in 5 s: the engine restarts the service on display streams.
    {"AnswersNothing", "exec '" TAVRO_FAKE_SERVICE "' - \"$@\"", nullptr},
    {"SlowToStart", "sleep 1; exec '" TAVRO_CAPTURE_SERVICE_BIN "' \"$@\"", nullptr},
    // Slower than ServerInit's own 3 s wait for a first frame, as a start is
    // on a busy machine: ServerInit waits for the start.
    {"SlowerThanServerInitsWait", "sleep 4; exec '" TAVRO_CAPTURE_SERVICE_BIN "' \"$@\"", nullptr},
    // The real service, whose stream start never completes once: it tries
    // again on its own.
    {"StreamDoesNotStart", "", "startCapture"},
};

class EngineCaptureStart : public ::testing::TestWithParam<StartCase> {};

INSTANTIATE_TEST_SUITE_P(Services, EngineCaptureStart, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EngineCaptureStart, FirstClientIsGreetedAtOnceAndPicturesFollowOnceCaptureWorks) {
    const StartCase& c = GetParam();
    DisplayWorld world;
    TempFolder home, bin;
    ASSERT_FALSE(bin.path().empty());
    const std::string engine = bin.path() + "/TavroServer";
    std::filesystem::copy_file(TAVRO_SERVER_PATH, engine);
    ::chmod(engine.c_str(), 0700);
    {
        const std::string marker = bin.path() + "/started";
        std::ofstream script(bin.path() + "/TavroCaptureService");
        script << "#!/bin/sh\n";
        if (*c.firstStart)
            script << "if [ ! -e '" << marker << "' ]; then : > '" << marker << "'; " << c.firstStart
                   << "; fi\n";
        script << "exec '" << TAVRO_CAPTURE_SERVICE_BIN << "' \"$@\"\n";
    }
    ::chmod((bin.path() + "/TavroCaptureService").c_str(), 0700);
    if (c.failure) {
        platform::capture::sim::Failure never;
        never.never = true;
        never.times = 1;
        ASSERT_TRUE(platform::capture::sim::setFailure(c.failure, never));
    }

    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.path().c_str(), 1);
    const uint16_t port = testing::freePort();
    testing::EngineProcess server({"--port", QString::number(port)}, QString::fromStdString(engine));
    ::setenv("HOME", savedHome.c_str(), 1);

    // The first connection the engine takes is the first client.
    testing::RfbTestClient first(KFirstClientTimeoutMs);
    ASSERT_TRUE(eventually([&] { return first.connectTo(port); }, 10s)) << server.output();
    const auto connected = Clock::now();
    char version[12] = {};
    ASSERT_EQ(first.peekSome(version, sizeof version), sizeof version) << server.output();
    const int64_t greetingMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected).count();
    EXPECT_EQ(std::memcmp(version, "RFB 003.008\n", 12), 0);
    EXPECT_LT(greetingMs, KGreetingMs) << server.output();
    std::printf("[figures] %s: greeting after %lld ms\n", c.name, static_cast<long long>(greetingMs));

    // It finishes its set-up and stays, so that the engine keeps trying.
    // Its ServerInit carries the screen's size, never 0 x 0: the capture's
    // own once its start is over, else the size the capture service is
    // asked for (1584 x 1184 as well).
    testing::RfbTestClient::ServerInit init;
    ASSERT_TRUE(first.handshake(&init)) << server.output();
    EXPECT_EQ(init.width, KScreenW) << server.output();
    EXPECT_EQ(init.height, KScreenH);
    ASSERT_TRUE(first.setEncodingsRaw() && first.requestUpdate(false, init.width, init.height));

    ASSERT_TRUE(awaitCaptureWorks(server, KCaptureWorksMs)) << server.output();
    testing::RfbTestClient later(KClientTimeoutMs);
    testing::RfbTestClient::ServerInit laterInit;
    testing::RfbTestClient::Update update;
    ASSERT_TRUE(later.runToFirstUpdate(port, &laterInit, &update)) << server.output();
    EXPECT_EQ(laterInit.width, KScreenW);
    EXPECT_EQ(laterInit.height, KScreenH);
    EXPECT_EQ(update.pixelBytes, int64_t(KScreenW) * KScreenH * 4);

    first.close();
    later.close();
    server.signal(SIGTERM);
    EXPECT_TRUE(server.finish(20000)) << server.output();
    if (c.failure) platform::capture::sim::clearFailure(c.failure);
}

}  // namespace
}  // namespace Tavro::test
