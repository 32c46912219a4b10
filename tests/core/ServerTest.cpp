// The server without clients (start and its line, with and without a LAN
// address, listeners, stop, resize and restart of capture, the panel-rate
// clock, standalone display) and its first connection while no capture back
// end can be made.
#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/link/ILinkListener.h"
#include "engine/link/LanAddress.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/TestPatternCapture.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/RfbTestClient.h"
#include "tests/support/OwnNetwork.h"

#include <QMetaObject>

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

namespace Tavro {
namespace {

using testing::ClientThread;
using testing::RfbTestClient;
using testing::spinUntil;

// A listener that records what the server asks of it.
class FakeListener final : public ILinkListener {
public:
    // The three arguments are independent: `error` is only what errorString returns, so a listener
    // made to fail needs both `listens` false and a text.
    FakeListener(bool takesPort, bool listens, QString error = {})
        : mTakesPort(takesPort), mListens(listens), mError(std::move(error)) {}
    // The port and the call are recorded before the outcome is decided, so a listen that fails can
    // still be checked.
    bool listen(unsigned short port) override {
        listenedPort = port;
        ++listenCalls;
        listening = mListens;
        return mListens;
    }
    void close() override {
        listening = false;
        ++closeCalls;
    }
    bool isListening() const override { return listening; }
    bool supportsPort() const override { return mTakesPort; }
    QString errorString() const override { return mError; }
    // No link is ever pending, so a server with only this listener never gets a client from it.
    ILink* nextPendingConnection() override { return nullptr; }

    // -1 means listen was never called. It can't be 0, because 0 is what the server passes to a
    // listener that takes no port.
    int listenedPort = -1;
    int listenCalls = 0;
    int closeCalls = 0;
    bool listening = false;

private:
    bool mTakesPort;
    bool mListens;
    QString mError;
};

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". A text without the line gives 0.
size_t count(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// The start line as it is true on this machine: the LAN address a tablet
// reaches the server at, or, without one (offline, a sandbox with loopback
// only), that the listener takes every address.
std::string startLine(const QString& lanAddress, int port) {
    // The newline belongs to the expected text, so port 5999 can't be matched by a longer number
    // such as 59990.
    return lanAddress.isEmpty()
               ? "started server on every address, port " + std::to_string(port) + "\n"
               : "started server " + lanAddress.toStdString() + ":" + std::to_string(port) + "\n";
}

class ServerNoClients : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensureApplication(); }
    // These settings are process-wide and outlive a test, so each test sets them again before it
    // makes its Server. The 64 x 48 pattern size is what the connection test at the end expects in
    // ServerInit and in the frame's byte count.
    void SetUp() override {
        GTestPattern = true;
        GTestPatternW = 64;
        GTestPatternH = 48;
        GClip = false;
        GDisplayHelper = false;
        GDisplayStandalone = false;
        installCaptureFactory();
    }
    // This also runs when an ASSERT leaves a test early, so a test that took the capture factory
    // away or switched on clipboard or standalone display doesn't pass that on to the next one.
    void TearDown() override {
        GDisplayStandalone = false;
        GClip = false;
        installCaptureFactory();
    }
};

TEST_F(ServerNoClients, StartWithoutListenerFailsAndStartsNoClock) {
    Server server(5999);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(server.start());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("no listeners added to server"),
              std::string::npos);
    EXPECT_FALSE(server.updateTimer()->isActive());
    EXPECT_FALSE(server.checkRestartTimer()->isActive());
    EXPECT_FALSE(server.hasUnendedSession());
}

// The order of the listeners matters: the failing one is added last, so the two before it have
// already been started when start gives up.
TEST_F(ServerNoClients, ListenersGetThePortOnlyWhenTheyTakeOneAndAFailureStopsStart) {
    Server server(5999);
    auto* takesPort = new FakeListener(true, true);
    auto* noPort = new FakeListener(false, true);
    auto* failing = new FakeListener(true, false, "address in use");
    server.addListener(takesPort);
    server.addListener(noPort);
    server.addListener(failing);
    // The server becomes the Qt parent and deletes its children with itself, which is why these
    // tests create listeners with new and never delete them.
    EXPECT_EQ(takesPort->parent(), &server);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(server.start());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot start listener: address in use"),
              std::string::npos);
    EXPECT_EQ(takesPort->listenedPort, 5999);
    // 0 rather than the initial -1 shows that listen was called, just without the server's port.
    EXPECT_EQ(noPort->listenedPort, 0);
    EXPECT_EQ(failing->listenCalls, 1);
    EXPECT_TRUE(takesPort->listening) << "listeners already started stay open";
    EXPECT_FALSE(server.checkRestartTimer()->isActive());
}

// One capture of stdout covers start and both stops, so the count of "stopped server" below sees
// both calls.
TEST_F(ServerNoClients, StartRunsIdleClocksAndStopTwiceIsSafe) {
    Server server(5999);
    auto* listener = new FakeListener(true, true);
    server.addListener(listener);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.updateTimer()->interval(), Server::KIdleUpdateIntervalMs);
    EXPECT_TRUE(server.updateTimer()->isActive());
    // The cursor clock stays still after start because no session exists yet; only the idle update
    // clock and the restart check run.
    EXPECT_FALSE(server.cursorTimer()->isActive());
    EXPECT_EQ(server.checkRestartTimer()->interval(), Server::KCheckRestartMs);
    EXPECT_FALSE(server.hasClipboard());
    server.stop();
    server.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The expected line is built from the address detected at run time, so the test holds on
    // machines with and without a LAN.
    EXPECT_NE(out.find(startLine(detectLanIP(), 5999)), std::string::npos) << out;
    EXPECT_EQ(count(out, "stopped server"), 2u);
    // The second stop prints its line again but doesn't close the listener again. The listener is
    // read after stop, so stop must leave it alive; it goes with the server.
    EXPECT_EQ(listener->closeCalls, 1);
    EXPECT_FALSE(server.updateTimer()->isActive());
    EXPECT_FALSE(server.checkRestartTimer()->isActive());
    EXPECT_EQ(server.display().demand, DemandNone);
}

// The start line in a network of the test's own: with loopback alone it
// names no address; with a LAN address (an interface with a default route
// through it) it names that address.
struct StartWorld {
    const char* name;
    const char* setUp;  // ip commands, one a line; empty for loopback alone
    const char* line;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print the parameter;
// without it, a failure would show the raw bytes of the struct.
void PrintTo(const StartWorld& w, std::ostream* os) {
    *os << w.name;
}

class StartLine : public ServerNoClients, public ::testing::WithParamInterface<StartWorld> {};

TEST_P(StartLine, NamesWhereClientsReachTheServer) {
    // The ip commands below add interfaces and replace nothing they find, so they must run only
    // inside the test's own network, never in the machine's.
    if (!testing::inOwnNetwork()) return testing::rerunInOwnNetwork();
    const StartWorld& w = GetParam();
    std::istringstream commands(w.setUp);
    // An empty setUp yields no line, so the loop body doesn't run for loopback alone. The first
    // failing command ends the test, since later commands build on earlier ones; its output is
    // discarded, so the message names the command.
    for (std::string command; std::getline(commands, command);)
        ASSERT_EQ(std::system(("ip " + command + " > /dev/null 2>&1").c_str()), 0) << "ip " << command;
    Server server(5999);
    server.addListener(new FakeListener(true, true));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start());
    server.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The prefix in front and the newline behind pin the line on both sides, so extra text next to
    // the address or the port fails the match.
    EXPECT_NE(out.find(std::string("\xE2\x9A\xA1\xEF\xB8\x8F ") + w.line + "\n"), std::string::npos) << out;
    // This checks the startLine helper against a literal line in both worlds, since
    // StartRunsIdleClocksAndStopTwiceIsSafe relies on it for its expected text.
    EXPECT_EQ(startLine(detectLanIP(), 5999), std::string(w.line) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Worlds, StartLine,
                         ::testing::Values(StartWorld{"LoopbackOnly", "",
                                                      "started server on every address, port 5999"},
                                           StartWorld{"LanAddress",
                                                      "link add tv0 type veth peer name tv1\n"
                                                      "addr add 10.9.8.7/24 dev tv0\n"
                                                      "link set tv0 up\n"
                                                      "link set tv1 up\n"
                                                      "route add default via 10.9.8.1 dev tv0",
                                                      "started server 10.9.8.7:5999"}),
                         [](const auto& info) { return std::string(info.param.name); });

// GClip has to be set before start, which makes the back end. The opposite case, no back end while
// GClip is false, is checked in StartRunsIdleClocksAndStopTwiceIsSafe.
TEST_F(ServerNoClients, ClipboardBackEndExistsOnlyWithClipboardSync) {
    GClip = true;
    Server server(5999);
    server.addListener(new FakeListener(true, true));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start());
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("activated clipboard"), std::string::npos);
    EXPECT_TRUE(server.hasClipboard());
}

TEST_F(ServerNoClients, StandaloneDisplayRaisesDemandAtStartAndStopReleasesIt) {
    GDisplayStandalone = true;
    Server server(5999);
    server.addListener(new FakeListener(true, true));
    ::testing::internal::CaptureStdout();
    // The results are copied here and checked only after stop, because stop resets the demand.
    // Holding back the ASSERT also means that a failed start can't leave the test with stdout
    // still captured.
    const bool started = server.start();
    const DisplayDemand demand = server.display().demand;
    // No display is requested yet: the disabled request converges without
    // a helper, which the first enabled request starts.
    const bool backendMade = bool(server.display().backend);
    const int32_t outcome = server.display().status.outcome;
    server.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    EXPECT_EQ(demand, DemandStandalone);
    EXPECT_FALSE(backendMade);
    EXPECT_EQ(outcome, 3);
    EXPECT_EQ(count(out, "loaded display: MacDisplay"), 0u);
    EXPECT_EQ(server.display().demand, DemandNone);
}

// The interval is 1000 / hz with the fraction dropped: 60 Hz gives 16 ms, not 17, and 240 Hz gives
// 4 ms from 4.17. Zero and negative rates are ignored.
struct RateCase {
    int hz;
    int intervalMs;  // -1: ignored
};

class PanelRate : public ServerNoClients, public ::testing::WithParamInterface<RateCase> {};

TEST_P(PanelRate, SetsTheCursorClockWithoutStartingItWhileNoSessionExists) {
    const RateCase c = GetParam();
    Server server(5999);
    ::testing::internal::CaptureStdout();
    // The slot is called by name through Qt's meta-object. Server and caller share a thread, so
    // the call runs at once and its output is complete when the capture is read.
    QMetaObject::invokeMethod(&server, "whenPanelRate", Q_ARG(int, c.hz));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(server.cursorTimer()->isActive());
    // An ignored rate must print nothing, and the case ends here because there is no new interval
    // to compare.
    if (c.intervalMs < 0) {
        EXPECT_TRUE(out.empty()) << out;
        return;
    }
    EXPECT_EQ(server.cursorTimer()->interval(), c.intervalMs);
    EXPECT_NE(
        out.find("pointer clock: " + std::to_string(c.hz) + "Hz (" + std::to_string(c.intervalMs) + "ms)"),
        std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(Rates, PanelRate,
                         ::testing::Values(RateCase{60, 16}, RateCase{90, 11}, RateCase{120, 8},
                                           RateCase{240, 4}, RateCase{0, -1}, RateCase{-5, -1}),
                         [](const auto& info) {
                             // Test names can't contain a minus sign, so a negative rate is mapped
                             // above 1000: -5 becomes 1000 + 5, "Hz1005", which collides with no
                             // other rate in the list.
                             return "Hz" +
                                    std::to_string(info.param.hz < 0 ? 1000 - info.param.hz : info.param.hz);
                         });

TEST_F(ServerNoClients, ResizeAndRestartWithoutCaptureChangeNothing) {
    Server server(5999);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Restarting with no capture is silent on stdout and creates none, while the resize below
    // reports the absence on stderr. The two streams are captured separately to tell these apart.
    server.restartCapture();
    server.setCaptureResize(32, 24);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_NE(err.find("setCaptureResize: no capture instance"), std::string::npos);
    EXPECT_FALSE(server.frameBus().hasCapture);
}

TEST_F(ServerNoClients, ResizeToTheCurrentSizeDoesNothingAndAnotherSizeReachesTheBackEnd) {
    Server server(5999);
    auto capture = SysCapture::create();
    ASSERT_TRUE(capture && capture->init());
    // The size is read before the capture is moved into the frame bus; after the move this pointer
    // is empty.
    const Size size = capture->getResolution();
    server.frameBus().set(std::move(capture));
    ::testing::internal::CaptureStdout();
    server.setCaptureResize(size.width, size.height);
    // Both calls share one capture of stdout, so the first is proved silent by the absence of its
    // own width in the log, and the second by the presence of the halved size, for example 32x24
    // from 64x48.
    server.setCaptureResize(size.width / 2, size.height / 2);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("setCaptureResize: " + std::to_string(size.width) + "x"), std::string::npos) << out;
    EXPECT_NE(out.find("setCaptureResize: " + std::to_string(size.width / 2) + "x" +
                       std::to_string(size.height / 2)),
              std::string::npos)
        << out;
}

TEST_F(ServerNoClients, RestartCaptureRebuildsTheBackEnd) {
    Server server(5999);
    auto capture = SysCapture::create();
    ASSERT_TRUE(capture && capture->init());
    server.frameBus().set(std::move(capture));
    ::testing::internal::CaptureStdout();
    server.restartCapture();
    // The restart doesn't finish inside the call: the server only reports that capture is
    // starting. Stdout therefore stays captured until the wait below is over, so that the later
    // "capture restarted" line is included.
    EXPECT_TRUE(server.captureStarting());
    EXPECT_TRUE(spinUntil([&] { return server.frameBus().hasCapture; }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(server.frameBus().hasCapture);
    EXPECT_NE(server.frameBus().capture.get(), nullptr);
    EXPECT_NE(out.find("restarting capture for display switch..."), std::string::npos);
    EXPECT_NE(out.find("capture restarted for primary"), std::string::npos) << out;
}

TEST_F(ServerNoClients, FirstConnectionWithoutCaptureStillHandshakesAndFramesFollowOnceCaptureExists) {
    // Port 0 lets the system choose a free port, so the real one can be asked of the listener only
    // after start has succeeded.
    Server owned(0);
    Server* server = &owned;
    auto* listener = new TcpLinkListener();
    server->addListener(listener);
    ASSERT_TRUE(server->start());
    const uint16_t port = listener->serverPort();
    // The client blocks in a thread of its own while this thread waits and keeps the server
    // working. The join comes before ok() is read, and also after a timeout, so the thread can't
    // outlive the locals it refers to. A client that finishes too late still counts as failed.
    auto finish = [](ClientThread& client) {
        const bool done = spinUntil([&] { return client.done(); }, 8000);
        client.join();
        return done && client.ok();
    };
    // The factory is removed after start but before the client connects, so it is the first
    // connection's attempt to make a capture that fails.
    SysCapture::setFactory(nullptr);
    // The client is declared outside both threads because the frames are later requested over the
    // same connection that did the handshake.
    RfbTestClient client;
    RfbTestClient::ServerInit init;
    ::testing::internal::CaptureStderr();
    ClientThread handshake([&] { return client.connectTo(port) && client.handshake(&init); });
    ASSERT_TRUE(finish(handshake));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot init capture"), std::string::npos) << err;
    // No capture size came: ServerInit carries the size the capture is asked
    // for (the test pattern's here), never 0 x 0, which viewers refuse.
    EXPECT_NE(err.find("; announcing 64x48, the test pattern's size"), std::string::npos) << err;
    EXPECT_EQ(init.width, 64);
    EXPECT_EQ(init.height, 48);
    EXPECT_FALSE(server->frameBus().hasCapture);

    installCaptureFactory();
    // The restart check is invoked directly instead of waiting for its timer. With the factory
    // back, it must bring up the capture for the session that is already connected.
    QMetaObject::invokeMethod(server, "onCheckRestart");
    EXPECT_TRUE(spinUntil([&] { return server->frameBus().hasCapture; }));
    // Raw encoding sends pixels uncompressed, so one whole frame is 64 * 48 * 4 = 12288 bytes; any
    // other count means the update didn't cover the announced size at four bytes a pixel.
    ClientThread frames([&] {
        RfbTestClient::Update update;
        return client.setEncodingsRaw() && client.requestUpdate(false, 64, 48) &&
               client.readUpdate(&update) && update.pixelBytes == 64 * 48 * 4;
    });
    ASSERT_TRUE(finish(frames));
}

}  // namespace
}  // namespace Tavro
