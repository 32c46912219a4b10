// The engine's end of the tray line protocol against a test tray built on
// QLocalServer: connecting (and giving up after ten attempts), the exact
// answers to every command, commands that must get no answer, framing
// (partial, batched, "\r\n" and over-long lines), the relayed server signals,
// the audio-state timer, channel loss, and the engine program itself started
// with --ipc.
#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/core/StatusLines.h"
#include "engine/core/TrayChannel.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/link/UsbLinkListener.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/EngineProcess.h"
#include "tests/core/RfbTestClient.h"
#include "tests/core/TestTray.h"
#include "tests/support/CapturedOutput.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

namespace Tavro {
namespace {

using testing::freePort;
using testing::spinUntil;
using testing::TestTray;

// An in-process engine: server, start-up state and a connected channel.
class TrayChannelFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensureApplication(); }

    void SetUp() override {
        port = freePort();
        server = std::make_unique<Server>(port);
        calls.requestStop = [this] { ++stops; };
        calls.accessibilityTrusted = [this] { return trusted; };
        calls.capturePreflight = [this] { return preflight; };
        calls.requestCaptureAccess = [this] { ++accessRequests; };
        calls.openCaptureSettings = [this] { ++settingsOpened; };
        calls.setDefaultInputPolicy = [this](int policy) { lastPolicy = policy; };
        calls.probeDirectCapture = [this] { ++probes; };
    }
    void TearDown() override {
        channel.reset();
        server.reset();
    }

    // Connects and runs the status start-up; the start-up lines are left
    // unread unless drainStartup.
    void connect(bool drainStartup = true, bool setupMode = false) {
        TrayEngineState state;
        state.server = server.get();
        state.capturePermission = &permission;
        state.serverStarted = &serverStarted;
        state.permissionPoll = &permissionPoll;
        state.port = port;
        state.shuttingDown = &shuttingDown;
        state.usb = usb;
        channel = std::make_unique<TrayChannel>(state, calls);
        ASSERT_TRUE(channel->connectToTray(tray.name()));
        ASSERT_TRUE(tray.accept());
        channel->startStatus(setupMode);
        if (drainStartup) {
            ASSERT_EQ(tray.nextStarting("PRESENCE_SNAPSHOT").substr(0, 17), "PRESENCE_SNAPSHOT");
        }
    }

    // Sends ignored lines, then a sentinel whose answer must be the very
    // next line: proves the ignored lines got no reply.
    void expectNoReplyTo(const QByteArray& bytes) {
        tray.write(bytes);
        tray.send(QStringLiteral("SETUP_NETWORK"));
        EXPECT_EQ(tray.next(), "NETWORK_DONE") << bytes.left(80).toStdString();
    }

    TestTray tray;
    uint16_t port = 0;
    std::unique_ptr<Server> server;
    UsbLinkListener* usb = nullptr;
    TraySystemCalls calls;
    std::unique_ptr<TrayChannel> channel;
    bool permission = true;
    bool serverStarted = false;
    bool trusted = true;
    bool preflight = true;
    QTimer permissionPoll;
    std::atomic<bool> shuttingDown{false};
    int stops = 0, accessRequests = 0, settingsOpened = 0, probes = 0, lastPolicy = -1;
};

TEST_F(TrayChannelFixture, StartupSendsAudioStartedAndPresenceInOrder) {
    connect(false);
    const std::string audio = tray.next();
    EXPECT_EQ(audio, audioStateLine(*server, false).toStdString());
    EXPECT_EQ(channel->lastAudioState().toStdString(), audio);
    const std::string started = tray.next();
    EXPECT_EQ(started.rfind("STARTED\t127.0.0.1\t" + std::to_string(port) + "\t", 0), 0u) << started;
    EXPECT_EQ(QString::fromStdString(started).split('\t').size(), 6);
    EXPECT_EQ(tray.next(), "PRESENCE_SNAPSHOT 1 0 0 0 0 0 0 0 0 - 0 0 0");
}

TEST_F(TrayChannelFixture, SetupModeSendsNoStartedAndUsbListenerReportsItsState) {
    usb = new UsbLinkListener();
    server->addListener(usb);
    connect(false, true);
    EXPECT_EQ(tray.next().rfind("AUDIO_STATE ", 0), 0u);
    EXPECT_EQ(tray.next().rfind("PRESENCE_SNAPSHOT ", 0), 0u);
    EXPECT_EQ(tray.next(), "USB_STATE 0 0 0 0 0 - Tm8gZmF1bHQu - -");
    UsbStatus status;
    status.serial = "SN-1";
    emit usb->usbStatusChanged(status);
    EXPECT_EQ(tray.next(), "USB_STATE 0 0 0 0 0 U04tMQ== Tm8gZmF1bHQu - -");
}

TEST_F(TrayChannelFixture, GivesUpAfterTenAttemptsAndDropsLines) {
    TrayChannel lonely(TrayEngineState{}, calls);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(lonely.connectToTray(QStringLiteral("tavro-tray-test-nobody-listens")));
    // Ten failed attempts, each followed by a 200 ms pause.
    EXPECT_GE(clock.elapsed(), 1900);
    EXPECT_LT(clock.elapsed(), 7500);
    EXPECT_FALSE(lonely.isConnected());
    EXPECT_EQ(lonely.socket(), nullptr);
    lonely.send(QStringLiteral("CAP_GRANTED"));  // dropped with a log line, no crash
}

struct ReplyCase {
    const char* name;
    const char* command;
    const char* reply;
};

class TrayReplies : public TrayChannelFixture, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(TrayReplies, ExactAnswer) {
    connect();
    tray.send(QString::fromUtf8(GetParam().command));
    EXPECT_EQ(tray.next(), GetParam().reply);
}

const ReplyCase KReplies[] = {
    {"DisplayQuery", "DISPLAY_QUERY",
     "DISPLAY_STATE 0 0 0 0 0 0 0 0 0 0 0 1 0 0 0 0 0 0.00 0.00 none none 0 - 0"},
    {"ResumeZeroNothingHeld", "RESUME_VELMO 0", "RESUME_RESULT 0 0"},
    {"ResumeWordNothingHeld", "RESUME_VELMO later", "RESUME_RESULT 0 0"},
    {"ResumeUnknownSession", "RESUME_VELMO 42", "RESUME_RESULT 42 0"},
    {"UsbQueryWithoutUsb", "USB_QUERY", "USB_STATE 0 0 0 0 0 - Tm8gZmF1bHQu - -"},
    {"SetupInputTrusted", "SETUP_INPUT", "INPUT_GRANTED"},
    {"SetupCapGranted", "SETUP_CAP", "CAP_GRANTED"},
    {"SetupRetryCapGranted", "SETUP_RETRY_CAP", "CAP_GRANTED"},
    {"SetupNetwork", "SETUP_NETWORK", "NETWORK_DONE"},
    {"TrailingCarriageReturn", "SETUP_INPUT\r", "INPUT_GRANTED"},
    {"SurroundingBlanks", "  USB_QUERY  ", "USB_STATE 0 0 0 0 0 - Tm8gZmF1bHQu - -"},
};
INSTANTIATE_TEST_SUITE_P(Commands, TrayReplies, ::testing::ValuesIn(KReplies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayChannelFixture, AudioQueryAlwaysAnswersWithTheStoredLine) {
    connect();
    tray.send(QStringLiteral("AUDIO_QUERY"));
    const std::string first = tray.next();
    EXPECT_EQ(first, audioStateLine(*server, false).toStdString());
    tray.send(QStringLiteral("AUDIO_QUERY"));
    EXPECT_EQ(tray.next(), first);  // unchanged, sent anyway
}

TEST_F(TrayChannelFixture, MalformedUnknownAndBareCommandsGetNoReply) {
    connect();
    expectNoReplyTo(
        "RESUME_VELMO\n"   // bare word: no answer
        "RESUME_VIEW 5\n"  // the other resume word is not ours
        "stop\n"           // commands are case-sensitive
        "DISPLAY\n"
        "DISPLAY 1 800\n"
        "STREAM_READY 1  2\n"  // three parts
        "STREAM_READY x\n"
        "CAPTURE_RESIZE 800\n"
        "BACKLIGHT\n"
        "\n"
        "   \n"
        "\xff\xfe garbage \x01\n"
        "NO_SUCH_COMMAND 1 2 3\n");
    EXPECT_EQ(stops, 0);
}

TEST_F(TrayChannelFixture, StopToleratesBlanksAndLineEndsButNotLowerCase) {
    connect();
    const char* stopping[] = {"STOP\n", "STOP   \n", "STOP\r\n", "  STOP\n"};
    int expected = 0;
    for (const char* bytes : stopping) {
        tray.write(bytes);
        ++expected;
        EXPECT_TRUE(spinUntil([&] { return stops == expected; })) << bytes;
    }
    expectNoReplyTo("stop\nStop\nSTOPPED\n");
    EXPECT_EQ(stops, expected);
}

TEST_F(TrayChannelFixture, FramingPartialBatchedAndOverLongLines) {
    connect();
    // A line split across writes waits for its end.
    tray.write("SETUP_");
    QCoreApplication::processEvents();
    tray.write("INPUT\n");
    EXPECT_EQ(tray.next(), "INPUT_GRANTED");
    // Several lines in one write are all answered, in order.
    tray.write("SETUP_NETWORK\nUSB_QUERY\nSETUP_INPUT\n");
    EXPECT_EQ(tray.next(), "NETWORK_DONE");
    EXPECT_EQ(tray.next(), "USB_STATE 0 0 0 0 0 - Tm8gZmF1bHQu - -");
    EXPECT_EQ(tray.next(), "INPUT_GRANTED");
    // A line past the bound is dropped whole, even one that would end in a
    // command word, and the next line is read normally.
    const QByteArray huge(TrayChannel::KMaxLineBytes + 10, 'A');
    expectNoReplyTo(huge + "SETUP_INPUT\n");
    // The same line arriving in small chunks without an end for a while.
    for (int i = 0; i < 20; ++i) {
        tray.write(QByteArray(TrayChannel::KMaxLineBytes / 8, 'B'));
        QCoreApplication::processEvents();
    }
    expectNoReplyTo("STOP\n");
    EXPECT_EQ(stops, 0);
}

TEST_F(TrayChannelFixture, DisplayRequestsApplyIntentsWithPositiveSize) {
    connect();
    tray.send(QStringLiteral("DISPLAY 1 1024 768 1 0"));
    EXPECT_EQ(tray.nextStarting("DISPLAY_STATE ").substr(0, 14), "DISPLAY_STATE ");
    EXPECT_EQ(tray.next().rfind("PRESENCE_SNAPSHOT 1 ", 0), 0u);  // follows every display change
    DisplayIntent expected;
    expected.enabled = true;
    expected.width = 1024;
    expected.height = 768;
    expected.hidpi = true;
    expected.mirror = false;
    EXPECT_EQ(server->display().intent, expected);  // scale 200, sequence 0, no origin

    expectNoReplyTo("DISPLAY 1 0 768 1 1\nDISPLAY 1 800 -5 1 1\n");
    EXPECT_EQ(server->display().intent, expected);

    tray.send(QStringLiteral("DISPLAY 1 800 600 0 1 100 9 -"));
    ASSERT_TRUE(spinUntil([&] { return server->display().intent.sequence == 9; }));
    EXPECT_EQ(server->display().intent.origin, "");
    EXPECT_EQ(server->display().intent.scale, 100);

    // The origin with or without its "=" fill decodes to the same text.
    tray.send(QStringLiteral("DISPLAY 1 800 600 0 1 100 10 dHJheQ"));
    ASSERT_TRUE(spinUntil([&] { return server->display().intent.sequence == 10; }));
    EXPECT_EQ(server->display().intent.origin, "tray");
    tray.send(QStringLiteral("DISPLAY 1 800 600 0 1 100 11 dHJheQ== extra"));
    ASSERT_TRUE(spinUntil([&] { return server->display().intent.sequence == 11; }));
    EXPECT_EQ(server->display().intent.origin, "tray");
}

struct CaptureCase {
    const char* name;
    const char* line;
    bool primary;
    uint32_t displayId;
    const wchar_t* displayName;
};

class CaptureDisplay : public TrayChannelFixture, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureDisplay, ChoosesTheTarget) {
    const CaptureCase& c = GetParam();
    TrayEngineState state;
    state.server = server.get();
    TrayChannel local(state, calls);
    GCaptureTarget.store(CaptureTarget{false, 99, L"before"});
    local.handleLine(QString::fromUtf8(c.line));
    const CaptureTarget target = GCaptureTarget.load();
    EXPECT_EQ(target.primary, c.primary);
    EXPECT_EQ(target.displayId, c.displayId);
    EXPECT_EQ(target.name, std::wstring(c.displayName));
    GCaptureTarget.store(CaptureTarget{});
}

const CaptureCase KCaptureCases[] = {
    {"ZeroIsMain", "CAPTURE_DISPLAY 0", true, 0, L""},
    {"DecimalId", "CAPTURE_DISPLAY 69733382", false, 69733382, L""},
    {"NameWithSpaces", "CAPTURE_DISPLAY Studio Display 2", false, 0, L"Studio Display 2"},
    {"AboveUint32IsAName", "CAPTURE_DISPLAY 4294967296", false, 0, L"4294967296"},
    {"BareWordIgnored", "CAPTURE_DISPLAY", false, 99, L"before"},
};
INSTANTIATE_TEST_SUITE_P(Lines, CaptureDisplay, ::testing::ValuesIn(KCaptureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayChannelFixture, SetupCommandsWithoutPermissionWaitAndPoll) {
    permission = false;
    preflight = false;
    trusted = false;
    connect();
    tray.send(QStringLiteral("SETUP_CAP"));
    EXPECT_EQ(tray.next(), "CAP_WAITING");
    EXPECT_EQ(accessRequests, 1);
    EXPECT_TRUE(permissionPoll.isActive());
    EXPECT_EQ(permissionPoll.interval(), 250);
    permissionPoll.stop();
    tray.send(QStringLiteral("SETUP_RETRY_CAP"));
    EXPECT_EQ(tray.next(), "CAP_WAITING");
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_TRUE(permissionPoll.isActive());
    preflight = true;
    tray.send(QStringLiteral("SETUP_RETRY_CAP"));
    EXPECT_EQ(tray.next(), "CAP_GRANTED");
    EXPECT_TRUE(permission);
    EXPECT_FALSE(permissionPoll.isActive());
    tray.send(QStringLiteral("SETUP_INPUT"));
    EXPECT_EQ(tray.next(), "INPUT_WAITING");
}

TEST_F(TrayChannelFixture, SetupDirectStartsOnceThenRepeatsStarted) {
    server->addListener(new TcpLinkListener());
    connect();
    tray.send(QStringLiteral("SETUP_DIRECT"));
    EXPECT_EQ(tray.next().rfind("STARTED\t", 0), 0u);
    EXPECT_TRUE(serverStarted);
    EXPECT_EQ(probes, 1);
    tray.send(QStringLiteral("SETUP_DIRECT"));
    EXPECT_EQ(tray.next().rfind("STARTED\t", 0), 0u);
    EXPECT_EQ(probes, 1);
}

TEST_F(TrayChannelFixture, SetupDirectOnTakenPortReportsConflictAndWaits) {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, port));
    server->addListener(new TcpLinkListener());
    connect();
    tray.send(QStringLiteral("SETUP_DIRECT"));
    EXPECT_EQ(tray.next(), "PORT_CONFLICT " + std::to_string(port));
    EXPECT_FALSE(serverStarted);
}

TEST_F(TrayChannelFixture, RelaysServerSignalsAsLines) {
    trusted = false;
    connect();
    emit server->clientBacklightReceived(42);
    EXPECT_EQ(tray.next(), "CLIENT_BACKLIGHT 42");
    emit server->clientWarmthReceived(7);
    EXPECT_EQ(tray.next(), "CLIENT_WARMTH 7");
    emit server->clientOrientationReceived(true);
    EXPECT_EQ(tray.next(), "CLIENT_ORIENTATION 1");
    emit server->connected();
    EXPECT_EQ(tray.next(), "CLIENT_CONNECTED 0");
    EXPECT_EQ(tray.next(), "INPUT_WAITING");
    emit server->disconnected();
    EXPECT_EQ(tray.next(), "CLIENT_DISCONNECTED 0");
    emit server->streamArmRequested(5, 18446744073709551615ull);
    EXPECT_EQ(tray.next(), "STREAM_ARM 5 18446744073709551615");
    emit server->presenceChanged(false, false, 0, false);
    EXPECT_EQ(tray.next(), "PRESENCE_SNAPSHOT 1 0 0 0 0 0 0 0 0 - 0 0 0");
    // The debug beam comes from a session thread and is relayed on this one.
    std::thread session([&] { emit server->clientDebugBeamReceived(QStringLiteral("héllo beam")); });
    session.join();
    EXPECT_EQ(tray.next(), "CLIENT_DEBUG_BEAM " + QByteArray("héllo beam").toBase64().toStdString());
    std::thread empty([&] { emit server->clientDebugBeamReceived(QString()); });
    empty.join();
    EXPECT_EQ(tray.next(), "CLIENT_DEBUG_BEAM ");
}

// ---- Output bounds: a tray that reads nothing for a while -----------------

// The lines that arrive once the tray reads again, up to and including the
// first that starts with last.
std::vector<std::string> linesThrough(TestTray& tray, const std::string& last) {
    std::vector<std::string> lines;
    for (std::string line = tray.next(5000); !line.empty(); line = tray.next(5000)) {
        lines.push_back(line);
        if (line.rfind(last, 0) == 0) break;
    }
    return lines;
}

size_t countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

// Beams that sessions relay while the tray reads nothing: one waits in the
// channel, the others are dropped with a log line instead of piling up;
// status lines still go out behind it; once the tray reads, a new beam goes
// out again, and a beam longer than a beam may be never does.
TEST_F(TrayChannelFixture, BeamsWaitForTheTrayOneAtATime) {
    constexpr int KBeams = 12;
    constexpr int KBeamBytes = 1 << 20;
    constexpr qint64 KOneBeamWaiting = 2 << 20;  // a base64 beam and a little more
    test::CapturedOutput output;
    connect();
    tray.holdReading(true);
    std::thread session([&] {
        for (int i = 0; i < KBeams; ++i)
            emit server->clientDebugBeamReceived(QString(KBeamBytes, QChar('a' + i)));
    });
    session.join();
    bool delivered = false;
    QMetaObject::invokeMethod(
        channel.get(), [&] { delivered = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(spinUntil([&] { return delivered; }));
    EXPECT_LE(channel->socket()->bytesToWrite(), KOneBeamWaiting);
    emit server->disconnected();

    tray.holdReading(false);
    const std::vector<std::string> lines = linesThrough(tray, "CLIENT_DISCONNECTED ");
    ASSERT_EQ(countStarting(lines, "CLIENT_DEBUG_BEAM "), 1u);
    EXPECT_EQ(lines.front(), "CLIENT_DEBUG_BEAM " + QByteArray(KBeamBytes, 'a').toBase64().toStdString());
    EXPECT_EQ(lines.back(), "CLIENT_DISCONNECTED 0");
    EXPECT_TRUE(output.waitFor("[host] debug beam dropped: the tray has not taken the earlier output",
                               std::chrono::seconds(2), test::CapturedOutput::Stream::Err));

    // The tray has taken it all: the next beam goes out; one of 3 MiB does not.
    emit server->clientDebugBeamReceived(QStringLiteral("next"));
    EXPECT_EQ(tray.next(), "CLIENT_DEBUG_BEAM " + QByteArray("next").toBase64().toStdString());
    emit server->clientDebugBeamReceived(QString(3 << 20, QChar('z')));
    emit server->connected();
    EXPECT_EQ(tray.next(), "CLIENT_CONNECTED 0");
    EXPECT_TRUE(output.waitFor("[host] debug beam dropped: 3145728 characters", std::chrono::seconds(2),
                               test::CapturedOutput::Stream::Err));
}

// Lines beyond the output bound are dropped while the tray reads nothing,
// with one log line; once it has taken what waited, the state it holds
// (client count, display, presence, audio) is sent again.
TEST_F(TrayChannelFixture, OutputPastTheBoundIsDroppedAndTheStateFollowsLater) {
    constexpr int KLines = 100;
    constexpr int KLineBytes = 100 * 1024;
    constexpr qint64 KBound = 8 << 20;
    test::CapturedOutput output;
    connect();
    tray.holdReading(true);
    // Beam lines, because every other line is echoed on standard output.
    const QString filler = QStringLiteral("CLIENT_DEBUG_BEAM ") + QString(KLineBytes, QChar('A'));
    qint64 most = 0;
    for (int i = 0; i < KLines; ++i) {
        channel->send(filler);
        most = std::max(most, channel->socket()->bytesToWrite());
    }
    EXPECT_LE(most, KBound);
    EXPECT_TRUE(output.waitFor("[host] the tray is not reading", std::chrono::seconds(2),
                               test::CapturedOutput::Stream::Err));
    EXPECT_EQ(output.count("[host] the tray is not reading"), 1u);

    tray.holdReading(false);
    const std::vector<std::string> lines = linesThrough(tray, "AUDIO_STATE ");
    EXPECT_LT(countStarting(lines, "CLIENT_DEBUG_BEAM "), size_t(KLines));
    const size_t fillers = countStarting(lines, "CLIENT_DEBUG_BEAM ");
    ASSERT_GE(lines.size(), fillers + 4);
    EXPECT_EQ(lines[fillers], "CLIENT_DISCONNECTED 0");
    EXPECT_EQ(lines[fillers + 1].rfind("DISPLAY_STATE ", 0), 0u);
    EXPECT_EQ(lines[fillers + 2].rfind("PRESENCE_SNAPSHOT ", 0), 0u);
    EXPECT_EQ(lines[fillers + 3].rfind("AUDIO_STATE ", 0), 0u);
    EXPECT_TRUE(output.waitFor("[host] the tray reads again", std::chrono::seconds(2)));
}

TEST_F(TrayChannelFixture, AudioTimerSendsOnlyChanges) {
    connect();
    channel->setAudioTimerIntervals(10, 5000);
    tray.send(QStringLiteral("REMOTE_MIC_ECHO_CANCEL 1"));
    const QString changed = QString::fromStdString(tray.nextStarting("AUDIO_STATE "));
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_EQ(changed.split(' ')[21], "1");
    EXPECT_TRUE(server->remoteMic()->echoCancellation());
    // No change: the next line is the sentinel's answer, even after timer ticks.
    QElapsedTimer clock;
    clock.start();
    spinUntil([&] { return clock.elapsed() > 60; }, 200);
    expectNoReplyTo("");
    tray.send(QStringLiteral("REMOTE_MIC_ECHO_CANCEL off"));
    EXPECT_EQ(QString::fromStdString(tray.nextStarting("AUDIO_STATE ")).split(' ')[21], "0");
    EXPECT_FALSE(server->remoteMic()->echoCancellation());
}

TEST_F(TrayChannelFixture, MicPolicyReadsAnInteger) {
    connect();
    const std::pair<const char*, int> cases[] = {{"REMOTE_MIC_POLICY 1", 1},
                                                 {"REMOTE_MIC_POLICY 0", 0},
                                                 {"REMOTE_MIC_POLICY 7", 1},
                                                 {"REMOTE_MIC_POLICY x", 0}};
    for (const auto& [line, policy] : cases) {
        lastPolicy = -1;
        channel->handleLine(QString::fromLatin1(line));
        EXPECT_EQ(lastPolicy, policy) << line;
    }
}

TEST_F(TrayChannelFixture, ResumeOfALeasedHeldRecordWithoutSessionIsRefused) {
    connect();
    SessionPresenceRegistry::Record held;
    held.sessionId = 8;
    held.live = true;
    held.state = 3;
    held.revision = 1;
    server->presence().records[8] = held;
    // Noted in the registry, but no session maps to it: not accepted.
    tray.send(QStringLiteral("RESUME_VELMO 0"));
    EXPECT_EQ(tray.next(), "RESUME_RESULT 0 0");
    EXPECT_EQ(server->presence().records[8].resumeSequence, 1u);
    server->presence().records[8].leased = false;
    tray.send(QStringLiteral("RESUME_VELMO 8"));
    EXPECT_EQ(tray.next(), "RESUME_RESULT 8 0");
    EXPECT_EQ(server->presence().records[8].resumeSequence, 1u);
}

TEST_F(TrayChannelFixture, TrayClosingStartsTheStopOnce) {
    connect();
    tray.close();
    EXPECT_TRUE(spinUntil([&] { return stops == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(stops, 1);
    channel->send(QStringLiteral("CLIENT_CONNECTED 1"));  // dropped, no crash
}

TEST_F(TrayChannelFixture, WithoutChannelStreamArmsCompleteAtOnce) {
    TrayChannel::connectArmWithoutChannel(server.get());
    emit server->streamArmRequested(3, 4);  // completes synchronously, nothing sent
    SUCCEED();
}

// A microphone whose activity the test switches.
class ActiveMic final : public RemoteMicEngine {
public:
    std::atomic<bool> active{false};
    Diagnostics diagnostics() const override {
        Diagnostics d;
        d.active = active.load();
        return d;
    }
};

class ServerWithMic final : public Server {
public:
    using Server::Server;
    RemoteMicEngine* remoteMic() override { return &mic; }
    ActiveMic mic;
};

// Health lines go to standard output while the stream is active, plus one
// after it stops; none while idle.
TEST_F(TrayChannelFixture, HealthLinesWhileMicActivePlusOneAfter) {
    channel.reset();
    server = std::make_unique<ServerWithMic>(port);
    ActiveMic& mic = static_cast<ServerWithMic*>(server.get())->mic;
    test::CapturedOutput output;
    const auto healthLines = [&] {
        return int(output.count("AUDIO_HEALTH ", test::CapturedOutput::Stream::Out));
    };
    connect();
    channel->setAudioTimerIntervals(5000, 5);
    const auto waitTicks = [] {
        QElapsedTimer clock;
        clock.start();
        spinUntil([&] { return clock.elapsed() > 60; }, 200);
    };
    waitTicks();
    EXPECT_EQ(healthLines(), 0);
    mic.active = true;
    EXPECT_TRUE(spinUntil([&] { return healthLines() >= 2; }));
    mic.active = false;
    const int beforeStop = healthLines();
    EXPECT_TRUE(spinUntil([&] { return healthLines() == beforeStop + 1; }));
    waitTicks();
    EXPECT_EQ(healthLines(), beforeStop + 1);
}

// ---- The engine program under a test tray ---------------------------------

class EngineUnderTray : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensureApplication(); }
    void start(const QStringList& extra = {}) {
        port = freePort();
        engine.setProgram(QStringLiteral(TAVRO_SERVER_PATH));
        engine.setArguments(
            QStringList{"--port", QString::number(port), "--test-pattern", "64x48", "--ipc", tray.name()} +
            extra);
        engine.start();
        ASSERT_TRUE(tray.accept(8000));
    }
    bool finished(int timeoutMs) {
        return spinUntil([&] { return engine.state() == QProcess::NotRunning; }, timeoutMs);
    }
    void TearDown() override {
        if (engine.state() != QProcess::NotRunning) {
            engine.kill();
            engine.waitForFinished(3000);
        }
    }
    TestTray tray;
    QProcess engine;
    uint16_t port = 0;
};

TEST_F(EngineUnderTray, AnswersCommandsAndStopsOnStop) {
    start();
    EXPECT_EQ(tray.nextStarting("AUDIO_STATE ", 8000).substr(0, 12), "AUDIO_STATE ");
    const std::string started = tray.next();
    EXPECT_EQ(started.rfind("STARTED\t", 0), 0u) << started;
    EXPECT_NE(started.find("\t" + std::to_string(port) + "\t"), std::string::npos);
    EXPECT_EQ(tray.next(), "PRESENCE_SNAPSHOT 1 0 0 0 0 0 0 0 0 - 0 0 0");
    tray.send(QStringLiteral("USB_QUERY"));
    EXPECT_EQ(tray.next(), "USB_STATE 0 0 0 0 0 - Tm8gZmF1bHQu - -");
    tray.send(QStringLiteral("RESUME_VELMO 0"));
    EXPECT_EQ(tray.next(), "RESUME_RESULT 0 0");
    tray.send(QStringLiteral("DISPLAY_QUERY"));
    EXPECT_EQ(tray.next().rfind("DISPLAY_STATE ", 0), 0u);
    tray.write(QByteArray(TrayChannel::KMaxLineBytes * 2, 'Z') + "\nstop\n");
    tray.send(QStringLiteral("SETUP_NETWORK"));
    EXPECT_EQ(tray.next(), "NETWORK_DONE");
    tray.send(QStringLiteral("STOP"));
    ASSERT_TRUE(finished(5000));
    EXPECT_EQ(engine.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(engine.exitCode(), 0);
    const QByteArray out = engine.readAllStandardOutput();
    EXPECT_TRUE(out.contains("[host] connected to tray IPC\n"));
    EXPECT_TRUE(out.contains("[host] IPC send: NETWORK_DONE\n"));
    EXPECT_TRUE(out.contains("done!\n"));
}

// Resident memory of a process, and its peak, in KiB (0 when unknown).
int64_t statusKiB(qint64 pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
    return 0;
}

// A client beams reports of 8 MiB and of 1.5 MiB, one after another, while
// the tray reads nothing: the engine's memory stays bounded (it kept every
// beam for the tray before), and once the tray reads again it finds one beam
// and then the status lines that came after.
TEST_F(EngineUnderTray, BeamsWhileTheTrayReadsNothingKeepTheEngineBounded) {
    constexpr int KLargeBeams = 8;
    constexpr int KLargeBytes = 8 * 1024 * 1024 - 64;  // a whole ClientCutText
    constexpr int KBeams = 40;
    constexpr int KBeamBytes = 1536 * 1024;
    constexpr int64_t KGrowthKiB = 96 * 1024;  // measured about 60 MiB; 213 MiB kept before
    start();
    ASSERT_FALSE(tray.nextStarting("PRESENCE_SNAPSHOT ", 8000).empty());
    tray.holdReading(true);
    const int64_t baseline = statusKiB(engine.processId(), "VmRSS");

    testing::RfbTestClient client(10000);
    testing::RfbTestClient::ServerInit init;
    testing::RfbTestClient::Update update;
    ASSERT_TRUE(client.runToFirstUpdate(port, &init, &update));
    const auto beam = [&](int bytes, char fill) {
        std::string message = {6, 0, 0, 0};
        const uint32_t length = uint32_t(bytes);
        message += {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
        message += "TavroClientBEAM";
        message += std::string(size_t(bytes) - 15, fill);
        return client.sendBytes(message.data(), message.size());
    };
    for (int i = 0; i < KLargeBeams; ++i)
        ASSERT_TRUE(beam(KLargeBytes, 'L'));
    for (int i = 0; i < KBeams; ++i)
        ASSERT_TRUE(beam(KBeamBytes, char('a' + i % 26)));
    // The session has read every beam once it answers a later request.
    ASSERT_TRUE(client.requestUpdate(false, init.width, init.height) && client.readUpdate(&update));
    client.close();
    QByteArray out;
    ASSERT_TRUE(spinUntil(
        [&] {
            out += engine.readAllStandardOutput();
            return out.contains("client disconnected");
        },
        10000));
    const int64_t peak = statusKiB(engine.processId(), "VmHWM");
    std::printf("[figures] resident %lld KiB before the beams, peak %lld KiB (+%lld KiB)\n",
                (long long)baseline, (long long)peak, (long long)(peak - baseline));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's allocator keeps freed memory: resident size says nothing there.)
    EXPECT_LE(peak - baseline, KGrowthKiB)
        << "resident " << baseline << " KiB before the beams, peak " << peak;
#endif

    tray.holdReading(false);
    const std::vector<std::string> lines = linesThrough(tray, "CLIENT_DISCONNECTED ");
    EXPECT_EQ(countStarting(lines, "CLIENT_DEBUG_BEAM "), 1u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "CLIENT_DISCONNECTED 0");
}

// A world that has not granted screen recording: the engine serving with a
// virtual display says so, asks the system once, tells the tray it waits and
// serves nothing; the grant made later in the world is seen by its poll, and
// the tray's direct start then serves a client.
TEST_F(EngineUnderTray, DeniedScreenRecordingWaitsAsksOnceAndServesOnceGranted) {
    char pattern[] = "/tmp/tavro-denied-world-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string world = pattern;
    struct Remove {
        std::string dir;
        ~Remove() { std::filesystem::remove_all(dir); }
    } remove{world};
    const auto writePermissions = [&](const char* grant) {
        std::ofstream(world + "/permissions.json") << "{\"screenCapture\": \"" << grant << "\"}\n";
    };
    const auto permissions = [&] {
        std::ifstream in(world + "/permissions.json");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    };
    writePermissions("never");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TAVRO_SIM_DIR"), QString::fromStdString(world));
    env.insert(QStringLiteral("HOME"), QString::fromStdString(world));
    engine.setProcessEnvironment(env);
    start({"--display-helper"});

    EXPECT_EQ(tray.next(8000), "CAP_WAITING");
    EXPECT_EQ(tray.nextStarting("STARTED\t", 8000).rfind("STARTED\t", 0), 0u);
    EXPECT_EQ(permissions()["screenCapturePrompts"].toInt(), 1) << "the engine asked the system once";
    testing::RfbTestClient early(1500);
    testing::RfbTestClient::ServerInit init;
    testing::RfbTestClient::Update update;
    EXPECT_FALSE(early.runToFirstUpdate(port, &init, &update)) << "nothing is served while capture waits";

    writePermissions("granted");
    EXPECT_FALSE(tray.nextStarting("CAP_GRANTED", 5000).empty());
    tray.send(QStringLiteral("SETUP_DIRECT"));
    EXPECT_EQ(tray.nextStarting("STARTED\t", 8000).rfind("STARTED\t", 0), 0u);
    testing::RfbTestClient client(10000);
    EXPECT_TRUE(client.runToFirstUpdate(port, &init, &update));
    // The grant's file starts the count afresh: no request came after it.
    EXPECT_EQ(permissions()["screenCapturePrompts"].toInt(), 0) << "the grant needed no second request";

    tray.send(QStringLiteral("STOP"));
    ASSERT_TRUE(finished(5000));
    const QByteArray out = engine.readAllStandardOutput();
    EXPECT_EQ(out.count("screen recording permission not yet granted\n"), 1) << out.toStdString();
    EXPECT_TRUE(out.contains("[host] permission mode - waiting for IPC commands\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("screen capture granted\n")) << out.toStdString();
}

TEST_F(EngineUnderTray, TrayClosingShutsTheEngineDown) {
    start();
    EXPECT_FALSE(tray.nextStarting("PRESENCE_SNAPSHOT ", 8000).empty());
    tray.close();
    ASSERT_TRUE(finished(5000));
    EXPECT_EQ(engine.exitCode(), 0);
    const QByteArray out = engine.readAllStandardOutput();
    EXPECT_TRUE(out.contains("[host] tray disconnected, shutting down...\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("done!\n"));
}

}  // namespace
}  // namespace Tavro
