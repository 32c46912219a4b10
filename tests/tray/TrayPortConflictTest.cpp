// The port conflict with real peers: socat holds the engine's port, lsof
// names it, the force quit ends it with kill or through the administrator
// script of the osascript stand-in, and the engine comes up once the port is
// free. Owners of another account run through setpriv as nobody or as a user
// id without an account (the tests run as root); lsof is stood in by a
// script on PATH only where the real one cannot answer (odd listings, the
// tray side as nobody). Another Orvane Mirror of the same person is the real
// Tavro program from the application bundle, with its engine.
#include "EngineRig.h"
#include "TrayLogCapture.h"
#include "TrayProcess.h"
#include "TrayTestEnv.h"
#include "platform/shell/Listeners.h"
#include "platform/shell/Process.h"
#include "platform/world/World.h"
#include "tests/support/OwnNetwork.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/Tray.h"
#include "tray/shell/Settings.h"
#include "tray/shell/host/EngineHost.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextDocument>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <ostream>
#include <pwd.h>
#include <unistd.h>

namespace {

using P = Tray;
using Mic = Tavro::MacAudioSupport::State;
using platform::world::Json;

const char* const KDriverVariable = "TAVRO_PORT_CONFLICT_DRIVER";
const char* const KWordsDriverVariable = "TAVRO_PORT_CONFLICT_WORDS";
const char* const KOtherAccountDriverVariable = "TAVRO_PORT_CONFLICT_OTHER_ACCOUNT";
const char* const KHeading = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";

bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QString& logPath() {
    static QString path;
    return path;
}

QString logText() {
    return TrayTest::logText(logPath());
}

// Whether something listens on 127.0.0.1:port, from the kernel's table
// (a probe connection would take a one-shot listener's only accept).
bool listening(quint16 port) {
    const QString local = QStringLiteral("0100007F:%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1] == local.toLatin1() && fields[3] == "0A") return true;
    }
    return false;
}

// Whether a TCP socket of uid listens on port at any address (the engine
// listens on every one).
bool listeningAs(quint16 port, uid_t uid) {
    uid_t owner = 0;
    return platform::shell::tcpListenerOwner(port, &owner) && owner == uid;
}

// A program the test started; ended by its pid when the test ends.
struct Peer {
    QProcess process;
    Peer(const QString& program, const QStringList& args,
         const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setProcessEnvironment(env);
        process.start(program, args);
        process.waitForStarted(5000);
    }
    ~Peer() {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished(5000);
    }
    int pid() const { return int(process.processId()); }
    bool gone() {
        return spinUntil([this] { return process.state() == QProcess::NotRunning; });
    }
    // Still running after the event loop had the chance to see it end.
    bool alive() {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return process.state() == QProcess::Running && ::kill(pid(), 0) == 0;
    }
};

// socat's listener on port: with fork, one that serves every connection;
// without, one that takes a single connection and then stops listening.
// reuseaddr lets another listener bind beside that one's connection.
QStringList socatHolding(quint16 port, bool fork = true, bool reuse = false) {
    return {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1%2%3")
                .arg(port)
                .arg(fork ? ",fork" : "")
                .arg(reuse ? ",reuseaddr" : ""),
            fork ? QStringLiteral("OPEN:/dev/null") : QStringLiteral("STDIO")};
}

// Running a program as nobody takes root.
bool canSwitchUser() {
    return ::geteuid() == 0;
}

// socat holding port as nobody.
std::unique_ptr<Peer> nobodyHolding(quint16 port) {
    QStringList args = {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                        QStringLiteral("--clear-groups"), QStringLiteral("socat")};
    return std::make_unique<Peer>(QStringLiteral("setpriv"), args + socatHolding(port));
}

void setAnswer(const char* answer) {
    Json file = Json::object();
    file.set("answer", Json(answer));
    platform::world::write("osascript.json", file);
}

// Runs the lookup and waits for its answer.
bool lookUp(Tray& tray, int port) {
    tray.setPortConflict(port);
    return spinUntil([&] { return !tray.portConflictLoading(); });
}

class TrayPortConflict : public ::testing::Test {
protected:
    void SetUp() override {
        // Owners of another account, and the listings, are root's view.
        if (!canSwitchUser()) GTEST_SKIP() << "runs as root, as here and in CI";
        Settings::instance().clear();
        port = Tavro::testing::freeServerPort();
        ASSERT_NE(port, 0);
        tray.setPortConflictWaitLengths(Tray::KConflictKillWaitMs, 1500);
    }
    void TearDown() override { platform::world::write("osascript.json", Json::object()); }
    // Waits for peer to hold the port.
    void holds(Peer& peer) {
        ASSERT_EQ(peer.process.state(), QProcess::Running);
        ASSERT_TRUE(spinUntil([&] { return listening(port); })) << "no listener on " << port;
    }
    quint16 port = 0;
    Tray tray;
};

// ---------------------------------------------------------------------------
// With the real engine

struct EngineCase {
    const char* name;
    bool inSetup;         // the conflict comes at the wizard's direct step
    int setupDirects;     // "SETUP_DIRECT" lines the tray sends in all
    const char* reentry;  // the log line of a conflict outside the wizard
};
std::ostream& operator<<(std::ostream& out, const EngineCase& c) {
    return out << c.name;
}

const EngineCase KEngineCases[] = {
    // The engine in setup mode stays up after the conflict: Continue asks it
    // to start its server again.
    {"InsideTheWizard", true, 2, ""},
    // The engine outside setup exits over the conflict without a relaunch:
    // Continue starts it again, in setup mode at the port step, and its
    // capture report brings the network and direct steps.
    {"OutsideTheWizard", false, 1, "[tray] port conflict outside setup, re-entering setup mode"},
};

class PortConflictEngine : public TrayPortConflict, public ::testing::WithParamInterface<EngineCase> {
protected:
    // The engine in compatibility mode started on the rig's port, which
    // holder holds: the wizard reaches its port step and the lookup ends.
    void reachPortStep(TrayTest::EngineRig& rig, Peer& holder) {
        const EngineCase& c = GetParam();
        Settings& settings = Settings::instance();
        settings.store("server/compatibilityMode", settings.serverCompatibilityMode, true);
        settings.store("server/port", settings.serverPort, int(rig.port));
        port = rig.port;
        holds(holder);
        rig.context.requiredCapabilities = 15;
        rig.wire();
        rig.tray.applyRemoteMicSupport(int(Mic::NotPackaged), false);
        if (c.inSetup) {
            rig.tray.setSetupPendingCapabilities(15);
            rig.tray.setPhase(P::PhaseDirect);
            QSignalSpy audio(&rig.host, &EngineHost::audioState);
            rig.host.start();
            ASSERT_TRUE(spinUntil([&] { return !audio.isEmpty(); }, 15000))
                << logText().right(3000).toStdString();
            rig.tray.setupAction();
        } else {
            rig.host.start();
        }
        ASSERT_TRUE(spinUntil(
            [&] {
                return rig.tray.setupPhase() == P::PhasePort && rig.tray.hasPortConflict() &&
                       !rig.tray.portConflictLoading();
            },
            15000))
            << logText().right(3000).toStdString();
        EXPECT_TRUE(
            logText().contains(QStringLiteral("[tray] received PORT_CONFLICT on port %1").arg(rig.port)));
        if (!c.inSetup) {
            EXPECT_TRUE(logText().contains(QLatin1String(c.reentry)));
            ASSERT_TRUE(spinUntil([&] { return !rig.host.running(); }, 10000));
        }
    }
};

// The engine in compatibility mode cannot start its server on a port socat
// holds; the tray names socat, force quits it, and Continue brings the
// engine up on that port.
TEST_P(PortConflictEngine, ForceQuitFreesThePortAndContinueStartsTheEngine) {
    const EngineCase& c = GetParam();
    TrayTest::EngineRig rig;
    Peer holder(QStringLiteral("socat"), socatHolding(rig.port));
    reachPortStep(rig, holder);
    if (HasFatalFailure()) return;
    EXPECT_EQ(rig.tray.conflictPort(), int(rig.port));
    EXPECT_EQ(rig.tray.conflictProcessName(), QStringLiteral("socat"));
    EXPECT_EQ(rig.tray.conflictPid(), holder.pid());
    EXPECT_EQ(rig.tray.conflictProcessUser(), QStringLiteral("root"));
    EXPECT_TRUE(rig.tray.conflictIsSameUser());
    EXPECT_FALSE(rig.tray.conflictIsTavro());
    EXPECT_TRUE(logText().contains(
        QStringLiteral("[tray] port conflict: socat (PID %1) by user root (same user)").arg(holder.pid())));

    rig.tray.killConflictingProcess();
    EXPECT_TRUE(rig.tray.conflictKillSuccess());
    EXPECT_FALSE(rig.tray.conflictKillFailed());
    EXPECT_TRUE(holder.gone());
    EXPECT_TRUE(logText().contains(QStringLiteral("[tray] successfully killed process")));

    rig.tray.confirmKillSuccess();
    EXPECT_EQ(rig.tray.setupPhase(), int(P::PhasePort));
    EXPECT_TRUE(rig.tray.portConflictLoading());
    ASSERT_TRUE(spinUntil([&] { return rig.tray.state() == P::Running; }, 15000))
        << logText().right(3000).toStdString();
    EXPECT_EQ(rig.tray.setupPhase(), int(P::PhaseComplete));
    EXPECT_FALSE(rig.tray.hasPortConflict());
    EXPECT_EQ(rig.tray.conflictPort(), 0);
    EXPECT_EQ(rig.sent.filter(QStringLiteral("SETUP_DIRECT")).size(), c.setupDirects);
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), rig.port);
    EXPECT_TRUE(client.waitForConnected(5000));
    client.abort();

    QSignalSpy quitReady(&rig.host, &EngineHost::quitReady);
    rig.host.quit(false);
    ASSERT_TRUE(spinUntil([&] { return !quitReady.isEmpty(); }, 10000));
}

INSTANTIATE_TEST_SUITE_P(Engine, PortConflictEngine, ::testing::ValuesIn(KEngineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Another account's listener

struct AdminCase {
    const char* name;
    const char* answer;
    bool killed;
    const char* error;  // the failure's line, for a refused prompt
};
std::ostream& operator<<(std::ostream& out, const AdminCase& c) {
    return out << c.name;
}

const AdminCase KAdminCases[] = {
    {"Approve", "approve", true, ""},
    {"Cancel", "cancel", false, "[tray] failed to kill process: execution error: User canceled. (-128)"},
    {"Hang", "hang", false, "[tray] failed to kill process:"},
};

class PortConflictAdmin : public TrayPortConflict, public ::testing::WithParamInterface<AdminCase> {};

// The plain kill is skipped for nobody's socat: only the administrator
// script runs, and a refused or unanswered prompt leaves the manual command.
TEST_P(PortConflictAdmin, OnlyTheAdministratorScriptRuns) {
    const AdminCase& c = GetParam();
    std::unique_ptr<Peer> holder = nobodyHolding(port);
    holds(*holder);
    setAnswer(c.answer);
    ASSERT_TRUE(lookUp(tray, port));
    EXPECT_EQ(tray.conflictProcessName(), QStringLiteral("socat"));
    EXPECT_EQ(tray.conflictProcessUser(), QStringLiteral("nobody"));
    EXPECT_EQ(tray.conflictPid(), holder->pid());
    EXPECT_FALSE(tray.conflictIsSameUser());

    const qsizetype logBefore = logText().size();
    QElapsedTimer waited;
    waited.start();
    tray.killConflictingProcess();
    const QString log = logText().mid(logBefore);
    EXPECT_FALSE(tray.portConflictLoading());
    EXPECT_TRUE(log.contains(QStringLiteral("[tray] attempting to kill PID %1").arg(holder->pid())));
    EXPECT_FALSE(log.contains(QStringLiteral("kill failed, trying osascript"))) << log.toStdString();
    EXPECT_EQ(tray.conflictKillSuccess(), c.killed);
    EXPECT_EQ(tray.conflictKillFailed(), !c.killed);
    if (c.killed) {
        EXPECT_TRUE(holder->gone());
        EXPECT_TRUE(log.contains(QStringLiteral("[tray] successfully killed process with admin")));
        EXPECT_TRUE(tray.conflictKillCommand().isEmpty());
    } else {
        EXPECT_TRUE(holder->alive());
        EXPECT_TRUE(log.contains(QLatin1String(c.error))) << log.toStdString();
        EXPECT_EQ(tray.conflictKillCommand(), QStringLiteral("sudo kill -9 %1").arg(holder->pid()));
    }
    if (QLatin1String(c.answer) == QLatin1String("hang")) {
        EXPECT_GE(waited.elapsed(), 1500);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, PortConflictAdmin, ::testing::ValuesIn(KAdminCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Stale owners and hostile names

// The listener recorded at the lookup stopped listening (it took its one
// connection) and another took the port: neither is killed, and the new
// owner is what the step shows.
TEST_F(TrayPortConflict, ListenerReplacedBeforeForceQuitSurvives) {
    Peer first(QStringLiteral("socat"), socatHolding(port, false, true));
    holds(first);
    ASSERT_TRUE(lookUp(tray, port));
    ASSERT_EQ(tray.conflictPid(), first.pid());
    QTcpSocket taken;
    taken.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(taken.waitForConnected(5000));
    ASSERT_TRUE(spinUntil([&] { return !listening(port); }));
    Peer second(QStringLiteral("socat"), socatHolding(port, true, true));
    holds(second);

    tray.killConflictingProcess();
    EXPECT_TRUE(first.alive());
    EXPECT_TRUE(second.alive());
    EXPECT_FALSE(tray.conflictKillSuccess());
    EXPECT_FALSE(tray.conflictKillFailed());
    EXPECT_FALSE(tray.portConflictLoading());
    EXPECT_TRUE(tray.hasPortConflict());
    EXPECT_EQ(tray.conflictPid(), second.pid());
    EXPECT_TRUE(logText().contains(
        QStringLiteral("[tray] PID %1 no longer holds port %2, not killing").arg(first.pid()).arg(port)));
    taken.abort();
}

// A copy of socat whose file name carries markup shows that markup as text
// in the step's rich-text paragraph.
TEST_F(TrayPortConflict, ProcessNameWithMarkupAppearsLiterally) {
    QTemporaryDir folder;
    const QString copy = folder.path() + QStringLiteral("/so<b>cat");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/socat"), copy));
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner);
    Peer holder(copy, socatHolding(port));
    holds(holder);
    ASSERT_TRUE(lookUp(tray, port));
    EXPECT_EQ(tray.conflictPid(), holder.pid());
    EXPECT_EQ(tray.conflictProcessName(), QStringLiteral("so&lt;b&gt;cat"));
    QTextDocument paragraph;
    paragraph.setHtml(QStringLiteral("The app <b>\"") + tray.conflictProcessName() +
                      QStringLiteral("\"</b>, opened by user <b>") + tray.conflictProcessUser() +
                      QStringLiteral("</b>, uses network port <b>%1</b>.").arg(port));
    EXPECT_EQ(paragraph.toPlainText(),
              QStringLiteral("The app \"so<b>cat\", opened by user root, uses network port %1.").arg(port));
    EXPECT_TRUE(
        logText().contains(QStringLiteral("[tray] port conflict: so<b>cat (PID %1)").arg(holder.pid())));
}

// The staging tool passes plain names: the model holds them escaped once,
// in the form the lookup's names take, so the windows show them as typed.
TEST_F(TrayPortConflict, StagedNamesAreHeldEscapedLikeLookedUpOnes) {
    tray.stagePortConflict(QStringLiteral("so<b>cat & co"), QStringLiteral("\"maria\""), false, false, false,
                           5900);
    EXPECT_EQ(tray.conflictProcessName(), QStringLiteral("so&lt;b&gt;cat &amp; co"));
    EXPECT_EQ(tray.conflictProcessUser(), QStringLiteral("&quot;maria&quot;"));
    tray.stagePortConflict(QStringLiteral("Screens Connect"), QStringLiteral("you"), false, true, false,
                           5900);
    EXPECT_EQ(tray.conflictProcessName(), QStringLiteral("Screens Connect"));
    EXPECT_EQ(tray.conflictProcessUser(), QStringLiteral("you"));
}

// ---------------------------------------------------------------------------
// What lsof prints, stood in

// lsof replaced by a script that prints a fixed listing, on the front of
// PATH for the test's lifetime.
struct StoodInLsof {
    QTemporaryDir folder;
    QByteArray path = qgetenv("PATH");
    explicit StoodInLsof(const QByteArray& listing) {
        if (!listing.isNull()) {
            TrayTest::writeFile(folder.path() + "/listing", listing);
            TrayTest::writeFile(folder.path() + "/lsof", "#!/bin/sh\ncat \"$(dirname \"$0\")/listing\"\n",
                                true);
        }
        qputenv("PATH", QFile::encodeName(folder.path()) + (listing.isNull() ? QByteArray() : ":" + path));
    }
    ~StoodInLsof() { qputenv("PATH", path); }
};

// After a force quit that closed nothing, the port the step offers: the
// engine starts there (a setup-mode engine that stayed up is started
// again), the port is stored where Advanced's Port stores it, and a client
// reaches the engine on it while the holder keeps the old one.
TEST_P(PortConflictEngine, OtherPortServesAndIsStored) {
    TrayTest::EngineRig rig;
    Peer holder(QStringLiteral("socat"), socatHolding(rig.port));
    StoodInLsof lsof{QByteArray(KHeading)};  // the holder's program stays unknown
    reachPortStep(rig, holder);
    if (HasFatalFailure()) return;
    rig.tray.killConflictingProcess();
    ASSERT_TRUE(rig.tray.conflictKillFailed());
    const int other = rig.tray.conflictOtherPort();
    ASSERT_GT(other, int(rig.port) + 1);

    rig.tray.useOtherPort();
    EXPECT_EQ(rig.tray.setupPhase(), int(P::PhasePortBusy));
    EXPECT_TRUE(rig.tray.portConflictLoading());
    EXPECT_TRUE(
        logText().contains(QStringLiteral("[tray] port %1 stays held; the engine takes port %2 instead")
                               .arg(rig.port)
                               .arg(other)));
    ASSERT_TRUE(spinUntil([&] { return rig.tray.setupPhase() == P::PhasePortDone; }, 20000))
        << logText().right(3000).toStdString();
    EXPECT_EQ(Settings::instance().serverPort, other);
    EXPECT_EQ(QSettings().value(QStringLiteral("server/port")).toInt(), other);
    EXPECT_FALSE(rig.tray.hasPortConflict());
    EXPECT_TRUE(holder.alive());
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), quint16(other));
    EXPECT_TRUE(client.waitForConnected(5000));
    client.abort();

    QSignalSpy quitReady(&rig.host, &EngineHost::quitReady);
    rig.host.quit(false);
    ASSERT_TRUE(spinUntil([&] { return !quitReady.isEmpty(); }, 10000));
}

struct ListingCase {
    const char* name;
    const char* row;  // after the heading; nullptr: no lsof at all
    const char* owner;
    const char* user;
    int pid;  // -1: the row's own number
    bool sameUser;
    bool ours;
};
std::ostream& operator<<(std::ostream& out, const ListingCase& c) {
    return out << c.name;
}

const ListingCase KListingCases[] = {
    {"HeadingOnly", "", "Unknown", "Unknown", 0, true, false},
    {"TwoFields", "socat 4321\n", "Unknown", "Unknown", 0, true, false},
    {"PidNotANumber", "socat 12ab root 5u IPv4 1 0t0 TCP *:5901 (LISTEN)\n", "socat", "root", 0, true, false},
    {"PidTooLarge", "socat 99999999999 root 5u IPv4 1 0t0 TCP *:5901 (LISTEN)\n", "socat", "root", 0, true,
     false},
    {"EngineOfAnotherUser", "TavroServer 4321 nobody 5u IPv4 1 0t0 TCP *:5901 (LISTEN)\n", "TavroServer",
     "nobody", 4321, false, true},
    {"OurHelperFirstOfTwo",
     "TavroRes 4321 root 5u IPv4 1 0t0 TCP *:5901 (LISTEN)\nsocat 99 root 5u IPv4 1 0t0 TCP *:5901 "
     "(LISTEN)\n",
     "TavroRes", "root", 4321, true, true},
    {"NameCaseMatters", "tavroServer 4321 root 5u IPv4 1 0t0 TCP *:5901 (LISTEN)\n", "tavroServer", "root",
     4321, true, false},
    {"NoLsof", nullptr, "Unknown", "Unknown", 0, true, false},
};

class PortConflictListing : public TrayPortConflict, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(PortConflictListing, RecordsTheOwner) {
    const ListingCase& c = GetParam();
    StoodInLsof lsof(c.row ? QByteArray(KHeading) + c.row : QByteArray());
    QSignalSpy changed(&tray, &Tray::portConflictChanged);
    ASSERT_TRUE(lookUp(tray, port));
    EXPECT_TRUE(tray.hasPortConflict());
    EXPECT_EQ(tray.conflictPort(), int(port));
    EXPECT_EQ(tray.conflictProcessName(), QLatin1String(c.owner));
    EXPECT_EQ(tray.conflictProcessUser(), QLatin1String(c.user));
    EXPECT_EQ(tray.conflictPid(), c.pid);
    EXPECT_EQ(tray.conflictIsSameUser(), c.sameUser);
    EXPECT_EQ(tray.conflictIsTavro(), c.ours);
    EXPECT_EQ(changed.size(), 2);  // loading, then the answer
    EXPECT_EQ(logText().contains(QStringLiteral("[tray] lsof error")), c.row == nullptr);
}

INSTANTIATE_TEST_SUITE_P(Listings, PortConflictListing, ::testing::ValuesIn(KListingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An owner lsof names no process of (its listing holds no listener): the
// kernel's table still names the account. A force quit then closes nothing
// while the listener is there, and says so with the command to run by hand
// and a free port the engine could take instead; once nothing listens, the
// port counts as freed.
struct UnknownCase {
    const char* name;
    bool held;  // a listener (socat, root's) stays on the port
};
std::ostream& operator<<(std::ostream& out, const UnknownCase& c) {
    return out << c.name;
}

const UnknownCase KUnknownCases[] = {{"StillHeld", true}, {"LetGo", false}};

class PortConflictUnknownOwner : public TrayPortConflict,
                                 public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(PortConflictUnknownOwner, ForceQuitClosesNothingItCannotName) {
    const UnknownCase& c = GetParam();
    StoodInLsof lsof{QByteArray(KHeading)};
    std::unique_ptr<Peer> holder;
    if (c.held) {
        holder = std::make_unique<Peer>(QStringLiteral("socat"), socatHolding(port));
        holds(*holder);
    }
    ASSERT_TRUE(lookUp(tray, port));
    EXPECT_EQ(tray.conflictProcessName(), QStringLiteral("Unknown"));
    EXPECT_EQ(tray.conflictPid(), 0);
    EXPECT_TRUE(tray.conflictIsSameUser());
    EXPECT_EQ(tray.conflictProcessUser(), c.held ? QStringLiteral("root") : QStringLiteral("Unknown"));

    const qsizetype logBefore = logText().size();
    tray.killConflictingProcess();
    const QString log = logText().mid(logBefore);
    EXPECT_FALSE(tray.portConflictLoading());
    EXPECT_FALSE(log.contains(QStringLiteral("attempting to kill"))) << log.toStdString();
    EXPECT_EQ(tray.conflictKillSuccess(), !c.held);
    EXPECT_EQ(tray.conflictKillFailed(), c.held);
    if (!c.held) {
        EXPECT_TRUE(log.contains(QStringLiteral("[tray] port %1 is no longer held, proceeding").arg(port)));
        EXPECT_EQ(tray.conflictOtherPort(), 0);
        return;
    }
    EXPECT_TRUE(holder->alive());
    EXPECT_TRUE(log.contains(
        QStringLiteral("[tray] cannot force quit the listener on port %1: its program is not known")
            .arg(port)))
        << log.toStdString();
    EXPECT_EQ(tray.conflictKillCommand(),
              QStringLiteral("sudo kill -9 $(sudo lsof -t -iTCP:%1 -sTCP:LISTEN)").arg(port));
    // Another port, with the tile-lane port above it, that nothing holds.
    const int other = tray.conflictOtherPort();
    EXPECT_GT(other, int(port) + 1);
    EXPECT_TRUE(Tavro::testing::portFree(uint16_t(other)) && Tavro::testing::portFree(uint16_t(other + 1)));
}

INSTANTIATE_TEST_SUITE_P(Owners, PortConflictUnknownOwner, ::testing::ValuesIn(KUnknownCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A listed pid that has ended counts as freed; nothing is killed.
TEST_F(TrayPortConflict, EndedOwnerIsTakenAsGone) {
    QProcess ended;
    ended.start(QStringLiteral("true"));
    ASSERT_TRUE(ended.waitForStarted(5000));
    const int gonePid = int(ended.processId());
    ASSERT_TRUE(ended.waitForFinished(5000));
    StoodInLsof lsof(
        QByteArray(KHeading) +
        QStringLiteral("socat %1 root 5u IPv4 1 0t0 TCP *:5901 (LISTEN)\n").arg(gonePid).toUtf8());
    ASSERT_TRUE(lookUp(tray, port));
    ASSERT_EQ(tray.conflictPid(), gonePid);
    tray.killConflictingProcess();
    EXPECT_TRUE(tray.conflictKillSuccess());
    EXPECT_TRUE(
        logText().contains(QStringLiteral("[tray] PID %1 no longer exists, proceeding").arg(gonePid)));
}

// The tray side as nobody against root's listener: signal 0 fails with
// EPERM, which is a live process of another account, so the administrator
// script runs (and, run as nobody, cannot end root's socat).
TEST_F(TrayPortConflict, ListenerThatRefusesSignalZeroGoesToTheAdministrator) {
    Peer holder(QStringLiteral("socat"), socatHolding(port));
    holds(holder);
    QTemporaryDir stub(QDir::tempPath() + QStringLiteral("/port-conflict-lsof-XXXXXX"));
    TrayTest::writeFile(stub.path() + "/lsof",
                        QByteArray("#!/bin/sh\nprintf '%s' '") + KHeading +
                            QStringLiteral("socat %1 root 5u IPv4 1 0t0 TCP 127.0.0.1:%2 (LISTEN)\n")
                                .arg(holder.pid())
                                .arg(port)
                                .toUtf8() +
                            "'\n",
                        true);
    QFile::setPermissions(stub.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(stub.path() + "/lsof",
                          QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);

    QProcess driver;
    driver.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(KDriverVariable), QString::number(port));
    env.insert(QStringLiteral("PATH"), stub.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    driver.setProcessEnvironment(env);
    driver.start(QStringLiteral("setpriv"),
                 {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                  QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(driver.waitForFinished(20000));
    const QString out = QString::fromUtf8(driver.readAll());
    EXPECT_EQ(driver.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(
        QStringLiteral("RESULT pid=%1 same=0 failed=1 success=0 command=sudo kill -9 %1").arg(holder.pid())))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("[tray] attempting to kill PID %1").arg(holder.pid())))
        << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("no longer exists"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("[tray] failed to kill process: execution error:")))
        << out.toStdString();
    EXPECT_TRUE(holder.alive());
}

// A user id the password database has no entry for, from `from` up.
uid_t uidWithoutEntry(uid_t from = 4243) {
    uid_t uid = from;
    while (::getpwuid(uid))
        ++uid;
    return uid;
}

// A person whose account has no password database entry (lsof names it by
// number), with their own engine on the port: the tray, run as that
// person, sees its own copy and says so.
TEST_F(TrayPortConflict, OwnEngineOfAnAccountWithoutAPasswdEntryIsTheSameUser) {
    const QString uid = QString::number(uidWithoutEntry());
    const QStringList asThatUser = {QStringLiteral("--reuid=") + uid, QStringLiteral("--regid=") + uid,
                                    QStringLiteral("--clear-groups")};
    // The engine stood in by socat under the engine's name, where that
    // account can run it.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/port-conflict-engine-XXXXXX"));
    const QString engine = folder.path() + QStringLiteral("/TavroServer");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/socat"), engine));
    const QFile::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                    QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QFile::setPermissions(folder.path(), open);
    QFile::setPermissions(engine, open);
    Peer holder(QStringLiteral("setpriv"), asThatUser + QStringList{engine} + socatHolding(port));
    holds(holder);

    QProcess driver;
    driver.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(KWordsDriverVariable), QString::number(port));
    driver.setProcessEnvironment(env);
    driver.start(QStringLiteral("setpriv"),
                 asThatUser + QStringList{QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(driver.waitForFinished(20000));
    const QString out = QString::fromUtf8(driver.readAll());
    EXPECT_EQ(driver.exitCode(), 0) << out.toStdString();
    // setpriv runs socat in its own place: the pid is the listener's.
    EXPECT_TRUE(out.contains(
        QStringLiteral("[tray] port conflict: TavroServer (PID %1) by user %2 (same user) (Tavro)\n")
            .arg(holder.pid())
            .arg(uid)))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("RESULT user=%1 same=1 ours=1\n").arg(uid))) << out.toStdString();
    EXPECT_TRUE(out.contains(QLatin1String("HEADLINE There are two copies of Orvane Mirror running\n")))
        << out.toStdString();
    EXPECT_TRUE(
        out.contains(QLatin1String("PARAGRAPH Another copy of Orvane Mirror on this Mac is already open.\n")))
        << out.toStdString();
}

// Two accounts in one network namespace: the real engine of one user id
// holds 5901, and the tray side, run as another (neither has an account),
// looks it up with the real lsof, which names no process of the other. The
// account is named from the kernel's table; the force quit closes nothing,
// says so and offers another port, and the other engine runs on.
TEST_F(TrayPortConflict, OtherAccountsEngineIsNeverReportedClosed) {
    if (!Tavro::testing::inOwnNetwork())
        return Tavro::testing::rerunInOwnNetwork(60000, Tavro::testing::NamespaceRights::Caller);
    constexpr quint16 KPort = 5901;
    const uid_t owner = uidWithoutEntry();
    const uid_t person = uidWithoutEntry(owner + 1);
    const auto as = [](uid_t uid) {
        return QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                           QStringLiteral("--clear-groups")};
    };
    // The owner's home and world, its own and closed to others.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/port-conflict-owner-XXXXXX"));
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                             QFile::ReadOther | QFile::ExeOther);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* sub : {"home", "sim"}) {
        const QString path = folder.path() + QLatin1Char('/') + QLatin1String(sub);
        ASSERT_TRUE(QDir().mkpath(path));
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), owner, owner), 0);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    env.insert(QStringLiteral("HOME"), folder.path() + QStringLiteral("/home"));
    env.insert(QStringLiteral("TAVRO_SIM_DIR"), folder.path() + QStringLiteral("/sim"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    Peer engine(QStringLiteral("setpriv"),
                as(owner) + QStringList{QStringLiteral(TAVRO_SERVER_PATH), QStringLiteral("-p"),
                                        QString::number(KPort), QStringLiteral("--test-pattern")},
                env);
    ASSERT_TRUE(spinUntil([&] { return listeningAs(KPort, owner); }, 15000))
        << "the owner's engine did not listen";

    QProcess driver;
    driver.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment driverEnv = QProcessEnvironment::systemEnvironment();
    driverEnv.insert(QString::fromLatin1(KOtherAccountDriverVariable), QString::number(KPort));
    driver.setProcessEnvironment(driverEnv);
    driver.start(QStringLiteral("setpriv"),
                 as(person) + QStringList{QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(driver.waitForFinished(30000));
    const QString out = QString::fromUtf8(driver.readAll());
    const std::string shown = out.toStdString();
    EXPECT_EQ(driver.exitCode(), 0) << shown;
    EXPECT_TRUE(out.contains(QStringLiteral("OWNER name=Unknown user=%1 same=0 pid=0\n").arg(owner)))
        << shown;
    EXPECT_TRUE(out.contains(
        QStringLiteral("[tray] port conflict: a program lsof cannot name, by user %1\n").arg(owner)))
        << shown;
    EXPECT_TRUE(out.contains(QStringLiteral("KILL success=0 failed=1 ")));
    EXPECT_FALSE(out.contains(QStringLiteral("Other app closed"))) << shown;
    EXPECT_TRUE(out.contains(QStringLiteral("PARAGRAPH An app opened by user <b>%1</b> uses network port "
                                            "<b>%2</b>, which Orvane Mirror needs in "
                                            "order to work properly.\n")
                                 .arg(owner)
                                 .arg(KPort)))
        << shown;
    EXPECT_TRUE(out.contains(QStringLiteral("FAILED The other app couldn't be closed.\n"))) << shown;
    EXPECT_TRUE(out.contains(
        QStringLiteral(
            "EXPLAIN It belongs to user <b>%1</b>, whose apps this account can neither see nor close.\n")
            .arg(owner)))
        << shown;
    // The port offered: the next free one past the engine's tile-lane port.
    EXPECT_TRUE(out.contains(
        QStringLiteral("OTHER Or let Orvane Mirror use port <b>%1</b> instead.\n").arg(KPort + 2)))
        << shown;
    EXPECT_TRUE(engine.alive());
    EXPECT_TRUE(listeningAs(KPort, owner));
}

// ---------------------------------------------------------------------------
// Another Orvane Mirror of the same person

// The person's other tray: the real program from the bundle with its engine
// on port, in a runtime folder of its own (as on another display or login,
// whose instance socket this tray's guard never meets).
struct OtherTray {
    QTemporaryDir run{QDir::tempPath() + QStringLiteral("/port-conflict-run-XXXXXX")};
    std::unique_ptr<TrayTest::TrayProcess> process;
    explicit OtherTray(int port) {
        QFile::setPermissions(run.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), run.path());
        process = std::make_unique<TrayTest::TrayProcess>(
            QStringList{"--set", QStringLiteral("server/port=%1").arg(port), "--set", "setup/complete=true",
                        "--set", "server/compatibilityMode=on", "--set",
                        "remoteMic/declinedRepair=26.11.17|@0", "--engine", "--test-pattern", "64x48"},
            env);
    }
    QString socket() const { return run.path() + QStringLiteral("/OrvaneLinkTray%1").arg(::getuid()); }
};

struct OtherTrayCase {
    const char* name;
    bool socketGone;  // its instance socket's file removed (it still listens)
};
std::ostream& operator<<(std::ostream& out, const OtherTrayCase& c) {
    return out << c.name;
}

const OtherTrayCase KOtherTrayCases[] = {{"OverItsInstanceSocket", false}, {"WithoutItsSocketFile", true}};

class PortConflictOtherTray : public TrayPortConflict, public ::testing::WithParamInterface<OtherTrayCase> {};

// The engine on the port is the other tray's: Continue quits that tray (its
// instance socket, else SIGTERM), which stops its engine and starts none
// again; the port is free and the tray that asked counts it closed.
TEST_P(PortConflictOtherTray, ContinueQuitsTheOtherTray) {
    const OtherTrayCase& c = GetParam();
    OtherTray other(port);
    ASSERT_TRUE(other.process->waitFor(QStringLiteral("connected to tray IPC")))
        << other.process->log().toStdString();
    ASSERT_TRUE(spinUntil([&] { return listeningAs(port, ::getuid()); }, 15000));
    if (c.socketGone) ASSERT_TRUE(QFile::remove(other.socket()));
    ASSERT_TRUE(lookUp(tray, port));
    EXPECT_EQ(tray.conflictProcessName(), QStringLiteral("TavroServer"));
    EXPECT_TRUE(tray.conflictIsTavro());
    EXPECT_TRUE(tray.conflictIsSameUser());
    const int engine = tray.conflictPid();
    const qint64 otherPid = other.process->pid();
    ASSERT_EQ(platform::shell::parentProcess(engine), pid_t(otherPid));

    const qsizetype logBefore = logText().size();
    tray.killConflictingProcess();
    const QString log = logText().mid(logBefore);
    EXPECT_TRUE(tray.conflictKillSuccess()) << log.toStdString();
    EXPECT_FALSE(tray.conflictKillFailed());
    EXPECT_EQ(other.process->waitExit(5000), 0) << other.process->log().toStdString();
    EXPECT_TRUE(spinUntil([&] { return platform::shell::terminated(engine); }));
    EXPECT_FALSE(platform::shell::tcpListenerOwner(port, nullptr));
    EXPECT_TRUE(log.contains(
        QStringLiteral("[tray] PID %1 is the engine of another Orvane Mirror (PID %2); asking it to quit")
            .arg(engine)
            .arg(otherPid)))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[tray] the other Orvane Mirror (PID %1) quit").arg(otherPid)));
    EXPECT_FALSE(log.contains(QStringLiteral("successfully killed process")));
    const QString otherLog = other.process->log();
    EXPECT_EQ(otherLog.contains(QStringLiteral("[tray] asked to quit over the single-instance socket")),
              !c.socketGone);
    EXPECT_EQ(log.contains(QStringLiteral("takes no quit request on an instance socket; sending it SIGTERM")),
              c.socketGone);
    EXPECT_FALSE(otherLog.contains(QStringLiteral("relaunch"))) << otherLog.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Roads, PortConflictOtherTray, ::testing::ValuesIn(KOtherTrayCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ParentCase {
    const char* name;
    bool namedTavro;  // the parent is a copy of sh named Tavro, in a folder of its own
};
std::ostream& operator<<(std::ostream& out, const ParentCase& c) {
    return out << c.name;
}

const ParentCase KParentCases[] = {{"Shell", false}, {"NamedTavroElsewhere", true}};

class PortConflictEngineParent : public TrayPortConflict, public ::testing::WithParamInterface<ParentCase> {};

// An engine that no tray of the person started (its parent is not the Tavro
// beside it): only the engine is ended, as a same-user program, and its
// parent is left alone.
TEST_P(PortConflictEngineParent, OnlyTheEngineIsEnded) {
    const ParentCase& c = GetParam();
    QTemporaryDir folder;
    QString parentProgram = QStringLiteral("/bin/sh");
    if (c.namedTavro) {
        parentProgram = folder.path() + QStringLiteral("/Tavro");
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sh"), parentProgram));
        QFile::setPermissions(parentProgram, QFile::ReadOwner | QFile::ExeOwner);
    }
    Peer parent(parentProgram, {QStringLiteral("-c"), QStringLiteral("\"$0\" \"$@\"; exit 0"),
                                QStringLiteral(TAVRO_SERVER_PATH), QStringLiteral("-p"),
                                QString::number(port), QStringLiteral("--test-pattern")});
    ASSERT_TRUE(spinUntil([&] { return listeningAs(port, ::getuid()); }, 15000));
    ASSERT_TRUE(lookUp(tray, port));
    EXPECT_TRUE(tray.conflictIsTavro());
    ASSERT_EQ(platform::shell::parentProcess(tray.conflictPid()), pid_t(parent.pid()));

    const qsizetype logBefore = logText().size();
    tray.killConflictingProcess();
    const QString log = logText().mid(logBefore);
    EXPECT_TRUE(tray.conflictKillSuccess());
    EXPECT_TRUE(log.contains(QStringLiteral("[tray] successfully killed process"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("asking it to quit")));
    // It ends by itself once its child is gone, unsignalled.
    ASSERT_TRUE(parent.gone());
    EXPECT_EQ(parent.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(parent.process.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Parents, PortConflictEngineParent, ::testing::ValuesIn(KParentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Reset, retry and continue

TEST_F(TrayPortConflict, RetryAndContinueResetAndAskForTheEngine) {
    tray.stagePortConflict(QStringLiteral("Screens Connect"), QStringLiteral("you"), false, true, true, 6001);
    EXPECT_EQ(tray.conflictPid(), 4242);
    EXPECT_EQ(tray.conflictKillCommand(), QStringLiteral("taskkill /F /PID 4242"));
    QSignalSpy retry(&tray, &Tray::reqRetryAfterPortConflict);
    tray.setPhase(P::PhasePortBusy);
    QSignalSpy phases(&tray, &Tray::setupPhaseChanged);
    tray.retryFromPortConflict();
    EXPECT_EQ(phases.size(), 0);  // already there
    EXPECT_EQ(retry.size(), 1);
    EXPECT_FALSE(tray.hasPortConflict());
    EXPECT_TRUE(tray.portConflictLoading());
    EXPECT_EQ(tray.conflictPid(), 0);
    EXPECT_TRUE(tray.conflictKillCommand().isEmpty());
    EXPECT_EQ(tray.conflictPort(), 6001);  // the reset keeps the port

    tray.setPhase(P::PhasePort);
    tray.stagePortConflict(QStringLiteral("Screens Connect"), QStringLiteral("you"), false, true, false, 6001,
                           true);
    tray.confirmKillSuccess();
    EXPECT_EQ(tray.setupPhase(), int(P::PhasePort));
    EXPECT_EQ(retry.size(), 2);
    EXPECT_FALSE(tray.conflictKillSuccess());
    EXPECT_TRUE(tray.portConflictLoading());

    tray.retryFromPortConflict();
    EXPECT_EQ(tray.setupPhase(), int(P::PhasePortBusy));
    tray.clearPortConflict();
    EXPECT_EQ(tray.conflictPort(), 0);
    EXPECT_FALSE(tray.portConflictLoading());
}

// A new report while a lookup runs replaces it: only the second port's
// answer is recorded.
TEST_F(TrayPortConflict, NewReportReplacesTheRunningLookup) {
    // The first port's lookup still runs at the second report; had it gone
    // on, it would leave a mark and name its own holder.
    StoodInLsof lsof("");
    const QString late = lsof.folder.path() + QStringLiteral("/late");
    TrayTest::writeFile(lsof.folder.path() + "/lsof",
                        "#!/bin/sh\ncase \"$4\" in :1) sleep 0.3; : > \"$(dirname \"$0\")/late\";; esac\n"
                        "printf 'COMMAND PID USER\\nholder%s 77 root\\n' \"$4\"\n",
                        true);
    tray.setPortConflict(1);
    tray.setPortConflict(2);
    ASSERT_TRUE(spinUntil([&] { return !tray.portConflictLoading(); }));
    EXPECT_EQ(tray.conflictPort(), 2);
    EXPECT_EQ(tray.conflictProcessName(), QStringLiteral("holder:2"));
    EXPECT_FALSE(spinUntil(
        [&] { return QFile::exists(late) || tray.conflictProcessName() != QLatin1String("holder:2"); },
        1000));
}

// The tray side of the EPERM case, run as nobody by the test above: looks
// the port up, force quits and prints the outcome.
int runDriver(int port) {
    Tray tray;
    tray.setPortConflictWaitLengths(Tray::KConflictKillWaitMs, 5000);
    setAnswer("approve");
    if (!lookUp(tray, port)) return 2;
    tray.killConflictingProcess();
    std::cout << "RESULT pid=" << tray.conflictPid() << " same=" << tray.conflictIsSameUser()
              << " failed=" << tray.conflictKillFailed() << " success=" << tray.conflictKillSuccess()
              << " command=" << tray.conflictKillCommand().toStdString() << std::endl;
    return 0;
}

// Prints the port step's words for what the tray recorded: the headline,
// the paragraphs and, after a failed force quit, its words.
int printWords(Tray& tray) {
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("backend"), &tray);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qml/PortConflictModel.qml")));
    std::unique_ptr<QObject> words(component.create());
    if (!words) {
        std::cout << component.errorString().toStdString() << std::endl;
        return 3;
    }
    std::cout << "HEADLINE " << words->property("headline").toString().toStdString() << std::endl;
    for (const QVariant& paragraph : words->property("paragraphs").toList())
        std::cout << "PARAGRAPH " << paragraph.toString().toStdString() << std::endl;
    if (tray.conflictKillFailed()) {
        std::cout << "FAILED " << words->property("failedHeadline").toString().toStdString() << std::endl;
        std::cout << "EXPLAIN " << words->property("failedExplanation").toString().toStdString() << std::endl;
        std::cout << "OTHER " << words->property("otherPortText").toString().toStdString() << std::endl;
    }
    return 0;
}

// The tray side of the account without an entry, run as that account by
// the test above: looks the port up and prints what it recorded and the
// port step's words.
int runWordsDriver(int port) {
    Tray tray;
    if (!lookUp(tray, port)) return 2;
    std::cout << "RESULT user=" << tray.conflictProcessUser().toStdString()
              << " same=" << tray.conflictIsSameUser() << " ours=" << tray.conflictIsTavro() << std::endl;
    return printWords(tray);
}

// The tray side of another account's engine, run as a person of its own by
// the test above: the lookup with the real lsof, the force quit, and the
// step's words after it.
int runOtherAccountDriver(int port) {
    Tray tray;
    if (!lookUp(tray, port)) return 2;
    std::cout << "OWNER name=" << tray.conflictProcessName().toStdString()
              << " user=" << tray.conflictProcessUser().toStdString() << " same=" << tray.conflictIsSameUser()
              << " pid=" << tray.conflictPid() << std::endl;
    tray.killConflictingProcess();
    std::cout << "KILL success=" << tray.conflictKillSuccess() << " failed=" << tray.conflictKillFailed()
              << " command=" << tray.conflictKillCommand().toStdString() << std::endl;
    return printWords(tray);
}

}  // namespace

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    if (const char* driverPort = std::getenv(KDriverVariable)) return runDriver(std::atoi(driverPort));
    if (const char* wordsPort = std::getenv(KWordsDriverVariable)) {
        Q_INIT_RESOURCE(qml);
        return runWordsDriver(std::atoi(wordsPort));
    }
    if (const char* otherPort = std::getenv(KOtherAccountDriverVariable)) {
        Q_INIT_RESOURCE(qml);
        return runOtherAccountDriver(std::atoi(otherPort));
    }
    logPath() = TrayTest::startLog(TrayTest::root().path());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
