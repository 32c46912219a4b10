// The engine program as a process: option errors and help, the orderly stop
// on SIGTERM and SIGINT, SIGINT ignored under a tray channel, the second
// request that forces the exit, a port already taken, clients served until
// the stop, and a client's input posted without a record kept in memory. Every run uses explicit arguments
// with the test pattern on a free loopback port, so no LAN beacon starts.
#include "tests/core/CoreTestSupport.h"
#include "tests/core/EngineProcess.h"
#include "tests/core/RfbTestClient.h"
#include "tests/platform/OwnWorld.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <signal.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Tavro {
namespace {

using testing::EngineProcess;
using testing::freePort;
using testing::RfbTestClient;

QStringList serveArgs(uint16_t port) {
    return {"--port", QString::number(port), "--test-pattern", "64x48"};
}

// Lines appear in this order in text.
bool inOrder(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos) return false;
        at += line.size();
    }
    return true;
}

class Engine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensureApplication(); }
};

struct ExitCase {
    const char* name;
    QStringList args;
    int status;
    const char* stream;  // "out" or "err"
    const char* text;
};

class EngineExit : public Engine, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(EngineExit, EndsWithStatusAndMessage) {
    const ExitCase& c = GetParam();
    EngineProcess engine(c.args);
    ASSERT_TRUE(engine.finish(10000));
    EXPECT_TRUE(engine.exitedNormally());
    EXPECT_EQ(engine.exitCode(), c.status);
    const std::string& text = std::string(c.stream) == "out" ? engine.out() : engine.err();
    EXPECT_NE(text.find(c.text), std::string::npos) << "out:\n" << engine.out() << "\nerr:\n" << engine.err();
    EXPECT_EQ(engine.out().find("started server"), std::string::npos);
}

const ExitCase KExitCases[] = {
    {"PortZero", {"--port", "0", "--test-pattern"}, 1, "err", "Invalid port number: 0"},
    {"PortTooLarge", {"--port", "65536", "--test-pattern"}, 1, "err", "Invalid port number: 65536"},
    {"PortNotANumber", {"--port", "abc", "--test-pattern"}, 1, "err", "Invalid port number: abc"},
    {"UnknownOption", {"--no-such-option"}, 1, "err", "no-such-option"},
    {"Help", {"--help"}, 0, "out", "--port"},
    {"Version", {"--version"}, 0, "out", "26.11.17"},
    {"UsbProbe", {"--usb-probe-readonly"}, 0, "out", "Tavro USB probe\n================\n"},
    {"WrongColourMatrixCount", {"-N", "1", "2", "--test-pattern"}, 1, "err", ""},
    {"InvalidInitialDisplay",
     {"--port", "5999", "--test-pattern", "--initial-display", "1,2,3"},
     1,
     "err",
     "--initial-display requires six comma-separated integers"},
};

INSTANTIATE_TEST_SUITE_P(Options, EngineExit, ::testing::ValuesIn(KExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

class EngineStop : public Engine, public ::testing::WithParamInterface<int> {};

// Two clients are being served when the signal arrives; the stop ends their
// sessions and the process reports "done!" with status 0 well within the
// watchdog's time.
TEST_P(EngineStop, SignalStopsInOrderWithStatusZero) {
    const uint16_t port = freePort();
    EngineProcess engine(serveArgs(port));
    ASSERT_TRUE(engine.waitForOutput("started server")) << engine.err();

    RfbTestClient a, b;
    RfbTestClient::ServerInit initA, initB;
    RfbTestClient::Update updateA, updateB;
    bool okA = false, okB = false;
    std::thread first([&] { okA = a.runToFirstUpdate(port, &initA, &updateA); });
    std::thread second([&] { okB = b.runToFirstUpdate(port, &initB, &updateB); });
    first.join();
    second.join();
    ASSERT_TRUE(okA && okB) << engine.out() << engine.err();
    EXPECT_EQ(updateA.pixelBytes, 64 * 48 * 4);
    EXPECT_EQ(updateB.pixelBytes, 64 * 48 * 4);

    QElapsedTimer clock;
    clock.start();
    engine.signal(GetParam());
    ASSERT_TRUE(engine.finish(5000)) << engine.out();
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(engine.exitedNormally());
    EXPECT_EQ(engine.exitCode(), 0);
    EXPECT_TRUE(inOrder(engine.out(), {"shutting down...", "stopped server", "done!\n"})) << engine.out();
    EXPECT_TRUE(a.waitForClose());
    EXPECT_TRUE(b.waitForClose());
}

INSTANTIATE_TEST_SUITE_P(Signals, EngineStop, ::testing::Values(SIGTERM, SIGINT), [](const auto& info) {
    return std::string(info.param == SIGTERM ? "Term" : "Int");
});

// Pixels owed outside a small requested area produce no update while the
// area itself is unchanged; the session must wait for the next frame or
// request then, not spin through its loop. The pattern changes every 100 ms,
// so the client's 1x1 request is answered about ten times a second, and in
// between the engine should be nearly idle.
TEST_F(Engine, RequestForAnUnchangedAreaWaitsInsteadOfSpinning) {
    const uint16_t port = freePort();
    EngineProcess engine(serveArgs(port));
    ASSERT_TRUE(engine.waitForOutput("started server")) << engine.err();
    RfbTestClient client;
    RfbTestClient::ServerInit init;
    RfbTestClient::Update update;
    ASSERT_TRUE(client.runToFirstUpdate(port, &init, &update)) << engine.out() << engine.err();

    const double cpuBefore = engine.cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    int answered = 0;
    while (clock.elapsed() < 1500) {
        ASSERT_TRUE(client.requestUpdate(true, 1, 1));
        ASSERT_TRUE(client.readUpdate(&update)) << engine.err();
        ++answered;
    }
    const double wall = double(clock.elapsed()) / 1000.0;
    const double busy = (engine.cpuSeconds() - cpuBefore) / wall;
    EXPECT_GE(answered, 5);
    // A spinning session thread alone keeps one core busy (busy near 1).
    EXPECT_LT(busy, 0.5) << "engine used " << busy << " of a core for " << answered << " tiny updates";
}

TEST_F(Engine, WithTrayChannelNameSigintIsIgnoredAndSigtermStops) {
    const uint16_t port = freePort();
    QStringList args = serveArgs(port);
    args << "--ipc"
         << "tavro-test-no-such-tray";
    EngineProcess engine(args);
    ASSERT_TRUE(engine.waitForOutput("started server")) << engine.err();
    engine.signal(SIGINT);
    EXPECT_FALSE(engine.finish(500)) << "SIGINT stopped the engine";
    EXPECT_EQ(engine.out().find("shutting down..."), std::string::npos);
    engine.signal(SIGTERM);
    ASSERT_TRUE(engine.finish(5000));
    EXPECT_EQ(engine.exitCode(), 0);
    EXPECT_TRUE(inOrder(engine.out(), {"shutting down...", "done!"}));
}

// The second request lands while the orderly stop processes events (a
// 100 ms pause between its two passes) and forces the exit.
TEST_F(Engine, SecondSignalDuringShutdownForcesExitWithStatusOne) {
    const uint16_t port = freePort();
    EngineProcess engine(serveArgs(port));
    ASSERT_TRUE(engine.waitForOutput("started server")) << engine.err();
    engine.signal(SIGTERM);
    ASSERT_TRUE(engine.waitForOutput("shutting down...", 5000));
    engine.signal(SIGTERM);
    ASSERT_TRUE(engine.finish(5000));
    EXPECT_EQ(engine.exitCode(), 1) << engine.out();
    EXPECT_TRUE(inOrder(engine.out(), {"shutting down...", "force quit (second ctrl+c)!"})) << engine.out();
    EXPECT_EQ(engine.out().find("done!"), std::string::npos);
}

TEST_F(Engine, PortAlreadyInUseFailsToStartWithStatusOne) {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    EngineProcess engine(serveArgs(holder.serverPort()));
    ASSERT_TRUE(engine.finish(10000));
    EXPECT_EQ(engine.exitCode(), 1);
    // The line names the port taken.
    const std::string taken = "cannot start listener: TCP port " + std::to_string(holder.serverPort()) + ": ";
    EXPECT_TRUE(inOrder(engine.err(), {taken, "failed to start server"})) << engine.err();
    EXPECT_EQ(engine.out().find("started server"), std::string::npos);
}

TEST_F(Engine, SetupModeWaitsForTheTrayAndAcceptsNoClient) {
    const uint16_t port = freePort();
    QStringList args = serveArgs(port);
    args << "--setup-mode";
    EngineProcess engine(args);
    ASSERT_TRUE(engine.waitForOutput("[host] setup mode - waiting for IPC commands\n")) << engine.err();
    RfbTestClient client(500);
    EXPECT_FALSE(client.connectTo(port));
    engine.signal(SIGTERM);
    ASSERT_TRUE(engine.finish(5000));
    EXPECT_EQ(engine.exitCode(), 0);
    EXPECT_EQ(engine.out().find("started server"), std::string::npos);
    EXPECT_EQ(engine.out().find("=========="), std::string::npos);
}

// Runs the engine in a network namespace of its own (only a loopback that is
// down), so that the LAN beacon the tablet's own mode starts reaches no
// network, until it has started its server; returns its standard output.
std::string outputInOwnNetwork(const QStringList& engineArgs, bool* ok) {
    QStringList args{"-n", "--", QStringLiteral(TAVRO_SERVER_PATH)};
    args << engineArgs;
    QProcess engine;
    engine.start("unshare", args);
    std::string out;
    QElapsedTimer clock;
    clock.start();
    while (out.find("started server") == std::string::npos && clock.elapsed() < 10000 &&
           engine.state() != QProcess::NotRunning) {
        engine.waitForReadyRead(100);
        out += engine.readAllStandardOutput().toStdString();
    }
    *ok = out.find("started server") != std::string::npos;
    ::kill(pid_t(engine.processId()), SIGTERM);
    *ok = engine.waitForFinished(5000) && *ok && engine.exitCode() == 0;
    return out + engine.readAllStandardOutput().toStdString();
}

// The standard output up to the start of the server.
std::string startupLinesInOwnNetwork(const QStringList& engineArgs, bool* ok) {
    const std::string out = outputInOwnNetwork(engineArgs, ok);
    return out.substr(0, out.find("started server"));
}

// With no LAN address to name, the start-up line says that the listeners
// take every address, not "localhost".
TEST_F(Engine, StartLineSaysItListensOnEveryAddress) {
    if (QProcess::execute("unshare", {"-n", "true"}) != 0) GTEST_SKIP() << "no network namespaces here";
    bool ok = false;
    const std::string out = outputInOwnNetwork({"--port", "5911", "--test-pattern", "64x48"}, &ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("started server on every address, port 5911, serving the test pattern at 64x48\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("localhost"), std::string::npos) << out;
}

// The start line says what a client will see: the picture's source at the
// size it is asked for, or that no screen can come (no capture service
// beside the engine), never a server that quietly serves an empty screen.
struct ServedCase {
    const char* name;
    QStringList args;
    bool alone;          // the engine copied to a folder of its own, without its capture service
    const char* served;  // after ", serving "; {world} and {bin} name the world's and the engine's folders
};

void PrintTo(const ServedCase& c, std::ostream* os) {
    *os << c.name;
}

const ServedCase KServedCases[] = {
    {"TestPattern", {"--test-pattern", "64x48"}, false, "the test pattern at 64x48"},
    {"SimulatedDisplay", {}, false, "the simulated display of {world}/display.json at 1584x1184"},
    {"SimulatedDisplayResized",
     {"-R", "1024", "768"},
     false,
     "the simulated display of {world}/display.json at 1024x768"},
    {"NoCaptureService",
     {},
     true,
     "no screen: the capture service {bin}/TavroCaptureService is missing or not executable"},
};

class EngineServes : public Engine, public ::testing::WithParamInterface<ServedCase> {};

TEST_P(EngineServes, StartLineSaysWhatItServes) {
    const ServedCase& c = GetParam();
    tavro_test::OwnWorld world("tavro-engine-serves");
    QTemporaryDir bin;
    ASSERT_TRUE(world.ok() && bin.isValid());
    QString program = QStringLiteral(TAVRO_SERVER_PATH);
    if (c.alone) {
        program = bin.filePath(QStringLiteral("TavroServer"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(TAVRO_SERVER_PATH), program));
        ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ExeOwner | QFileDevice::ReadOwner));
    }
    std::string served = c.served;
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"{world}", world.path()}, {"{bin}", bin.path().toStdString()}})
        if (const size_t at = served.find(token); at != std::string::npos)
            served.replace(at, token.size(), value);

    const char* display = std::getenv("DISPLAY");
    const std::string savedDisplay = display ? display : "";
    ::unsetenv("DISPLAY");
    QStringList args{"--port", QString::number(freePort())};
    args << c.args;
    EngineProcess engine(args, program);
    if (!savedDisplay.empty()) ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    ASSERT_TRUE(engine.waitForOutput(", serving ")) << engine.output();
    ASSERT_TRUE(engine.waitForOutput("\n", 1000));
    const std::string& out = engine.out();
    const size_t line = out.rfind('\n', out.find("started server"));
    const std::string startLine = out.substr(line + 1, out.find('\n', line + 1) - line - 1);
    EXPECT_EQ(startLine.substr(startLine.find(", serving ")), ", serving " + served) << startLine;
    engine.signal(SIGTERM);
    EXPECT_TRUE(engine.finish(10000)) << engine.output();
    EXPECT_EQ(engine.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, EngineServes, ::testing::ValuesIn(KServedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Engine, NoArgumentsWithoutATerminalRunAsTheTabletDefaults) {
    if (QProcess::execute("unshare", {"-n", "true"}) != 0) GTEST_SKIP() << "no network namespaces here";
    bool bareOk = false, explicitOk = false;
    const std::string bare = startupLinesInOwnNetwork({}, &bareOk);
    const std::string given =
        startupLinesInOwnNetwork({"-z", "-b", "-i", "-R", "1584", "1184", "!", "-d"}, &explicitOk);
    ASSERT_TRUE(bareOk) << bare;
    ASSERT_TRUE(explicitOk) << given;
    EXPECT_EQ(bare, given);
    EXPECT_NE(bare, startupLinesInOwnNetwork({"--test-pattern"}, &bareOk));
}

// Resident anonymous memory of a process, KiB; -1 when it is gone.
int64_t residentAnonKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
    return -1;
}

// Lines of a file so far.
size_t lineCount(const std::string& path) {
    std::ifstream file(path);
    size_t lines = 0;
    for (std::string line; std::getline(file, line);)
        ++lines;
    return lines;
}

// The engine posts a client's input into the system and keeps no record of
// it: more pointer events than a memory record would hold (some 10 MiB when
// full) leave the engine's resident memory where it was once the system has
// them all (the world's events file, without an X display).
TEST_F(Engine, PostedInputLeavesNoRecordInMemory) {
    constexpr int KEvents = 20000;
    constexpr int64_t KGrowthKiB = 4096;
    tavro_test::OwnWorld world("tavro-engine-input");
    ASSERT_TRUE(world.ok());
    const char* display = std::getenv("DISPLAY");
    const std::string savedDisplay = display ? display : "";
    ::unsetenv("DISPLAY");
    const uint16_t port = freePort();
    EngineProcess engine(serveArgs(port));
    if (!savedDisplay.empty()) ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    ASSERT_TRUE(engine.waitForOutput("started server")) << engine.err();
    RfbTestClient client;
    RfbTestClient::ServerInit init;
    RfbTestClient::Update update;
    ASSERT_TRUE(client.runToFirstUpdate(port, &init, &update)) << engine.out() << engine.err();
    const std::string events = world.path() + "/events.jsonl";
    const size_t before = lineCount(events);
    const int64_t baseline = residentAnonKiB(engine.pid());
    ASSERT_GT(baseline, 0);

    // Moves over the 64 x 48 picture, a new place each time (none at the
    // origin, where the pointer may already be), in one write.
    std::vector<uint8_t> moves;
    for (int i = 0; i < KEvents; ++i) {
        const uint16_t x = uint16_t(1 + i % 63), y = uint16_t(i / 63 % 48);
        moves.insert(moves.end(), {5, 0, uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y)});
    }
    ASSERT_TRUE(client.sendBytes(moves.data(), moves.size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t posted = 0;
    while ((posted = lineCount(events) - before) < size_t(KEvents) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(posted, size_t(KEvents)) << "events the system got";
    const int64_t grown = residentAnonKiB(engine.pid()) - baseline;
    EXPECT_LT(grown, KGrowthKiB) << "KiB the engine grew by for " << posted << " posted events";
}

}  // namespace
}  // namespace Tavro
