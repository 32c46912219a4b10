// The microphone installation monitor of the tray model, run from a bundle
// that carries the built microphone package, through the osascript and
// installer stand-ins (paced or broken by the world's osascript.json and
// install.json), the audio server stand-in and the real audio broker, each
// case in a world of its own. Checked: a whole installation from the
// approval to a microphone that records, with its stages, its install log
// and the pause before it stops installing; an installation failed by a
// program holding ~/.asoundrc's lock, then repaired; a second start while one runs;
// a cancelled prompt back at the wizard's microphone step; failed
// installers (one whose report says "canceled", one with a long report);
// events taken one per probe and stages that only move forward; a probe of
// an earlier attempt dropped; the watchdog over a hanging installer, whose
// late end is logged and which holds back a retry until it exits; and the
// settle limit after the installer's exit.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "audio-device/ring-client/VyAudioClient.h"
#include "platform/sys/SystemRoot.h"
#include "platform/world/World.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/tray/mic-install/MicRoot.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/Tray.h"
#include "tray/shell/Settings.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

using P = Tray;
namespace Mac = Tavro::MacAudioSupport;
using Tavro::testing::deviceHosted;
using Tavro::testing::launchctl;
namespace world = platform::world;
using Tavro::testing::BrokerWorld;
using Tavro::testing::ChildProgram;
using Tavro::testing::KTeam;

QString& logPath() {
    static QString path;
    return path;
}

QString trayLog() {
    return TrayTest::logText(logPath());
}

// Where this case's lines begin in the tray log, which every case shares.
qsizetype& caseLogStart() {
    static qsizetype start = 0;
    return start;
}

// The tray log's lines written during this case.
QString caseLog() {
    return trayLog().mid(caseLogStart());
}

bool spinUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs the event loop until everything posted before now has been handled.
void nextTurn() {
    bool done = false;
    QTimer::singleShot(0, [&done] { done = true; });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void writeWorldFile(const char* file, const std::string& json) {
    world::Json value;
    ASSERT_TRUE(world::Json::parse(json, &value)) << json;
    ASSERT_TRUE(world::write(file, value));
}

const QString KNoSupport = "This copy of Orvane Mirror does not include Orvane Microphone support.";
const QString KInstallFailed = "Orvane Microphone could not be installed. Try again.";
const QString KStoppedResponding =
    "The installer stopped responding while setting up Orvane Microphone. Restart your Mac, then try again.";
const QString KRestartSentence =
    "Orvane Microphone is installed, but macOS needs to restart before apps can use it.";
const QString KNotAvailable =
    "Orvane Microphone was installed, but could not be made available to apps. Try again.";

class TrayInstall : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::instance().clear();
        caseLogStart() = trayLog().size();
        tray = std::make_unique<Tray>();
        QObject::connect(tray.get(), &Tray::remoteMicSupportChanged, [this] {
            if (stages.isEmpty() || stages.last() != tray->remoteMicInstallStage())
                stages.append(tray->remoteMicInstallStage());
        });
    }

    void TearDown() override {
        // Reports and probes end on their own; then every installer still
        // running is waited for (a paced one ends by itself) or, at a prompt
        // that never answers, killed.
        EXPECT_TRUE(spinUntil([] { return Tray::installWorkersRunning() == 0; }, 60000));
        for (QProcess* process : tray->findChildren<QProcess*>()) {
            if (process->state() == QProcess::NotRunning) continue;
            if (!process->waitForFinished(8000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
        launchctl({"bootout", "system/com.halvenworks.tavro.audio"});
        launchctl({"bootout", "system/com.apple.audio.coreaudiod"});
        tray.reset();
    }

    // The built broker and plug-in, the audio server stand-in, this program
    // as the tray and arecord as an audio client, with their identities.
    void trustEveryone() {
        own.writeManifest(
            {{VY_AUDIO_BROKER_PATH, "VyAudioBroker", KTeam, false},
             {TAVRO_REMOTE_MIC_PATH, "com.halvenworks.tavro.remote-mic.driver", KTeam, false},
             {platform::sys::toolFolder() + "/coreaudiod", "com.apple.audio.coreaudiod", std::nullopt, true},
             {"/proc/self/exe", "com.halvenworks.Tavro", KTeam, false},
             {"/usr/bin/arecord", "com.apple.audio.coreaudiod", std::nullopt, true}});
    }

    QString installLog() const { return TrayTest::readFile(tray->installLogPath()); }

    bool waitForStage(int stage, int timeoutMs = 15000) {
        return spinUntil([&] { return tray->remoteMicInstallStage() == stage; }, timeoutMs);
    }

    // Waits until the attempt's log has its outcome line (the report, run
    // on a thread of its own, comes before it).
    bool waitForOutcome(const QString& outcome) {
        return spinUntil([&] { return installLog().contains("Outcome: " + outcome); }, 60000);
    }

    BrokerWorld own{"tray-install"};
    std::unique_ptr<Tray> tray;
    QList<int> stages;  // every stage the model went through, in order
};

// ---------------------------------------------------------------------------
// A whole installation

TEST_F(TrayInstall, InstallsAMicrophoneThatRecords) {
    trustEveryone();
    ASSERT_EQ(tray->remoteMicSupport(), int(Mac::State::Install));
    ASSERT_TRUE(tray->remoteMicPackaged());
    QSignalSpy audioQueries(tray.get(), &Tray::reqAudioQuery);
    QElapsedTimer completed;
    // The card's title at each stage while the installation runs: the
    // inspections find the microphone ready before the last stage.
    QMap<int, QSet<QString>> titles;
    QObject::connect(tray.get(), &Tray::remoteMicSupportChanged, [&] {
        if (tray->remoteMicInstallStage() == P::RemoteMicInstallComplete && !completed.isValid())
            completed.start();
        if (tray->remoteMicInstalling())
            titles[tray->remoteMicInstallStage()].insert(tray->remoteMicSupportTitle());
    });

    // Started from the wizard's microphone step, which it ends.
    tray->setPhase(P::PhaseAudio);
    tray->setupAction();
    EXPECT_EQ(tray->setupPhase(), P::PhaseAudioBusy);
    EXPECT_TRUE(tray->remoteMicInstalling());
    EXPECT_EQ(tray->remoteMicInstallStatus(), "Waiting for approval…");
    EXPECT_EQ(tray->installToken().size(), 36);
    ASSERT_TRUE(waitForStage(P::RemoteMicInstallComplete, 30000)) << stages.size();
    EXPECT_TRUE(tray->remoteMicInstalling());
    EXPECT_EQ(tray->remoteMicInstallStatus(), "Orvane Microphone is ready.");
    EXPECT_DOUBLE_EQ(tray->remoteMicInstallProgress(), 1.0);
    ASSERT_TRUE(spinUntil([&] { return !tray->remoteMicInstalling(); }, 3000));
    const qint64 pause = completed.elapsed();
    EXPECT_GE(pause, 440);
    EXPECT_LT(pause, 1000);
    EXPECT_FALSE(tray->installPollTimer()->isActive());
    EXPECT_EQ(audioQueries.count(), 1);
    // Every word in turn, one per probe, then the device and completion.
    const QList<int> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(stages, expected);
    // The title says "ready" only with the stage that says so.
    for (auto it = titles.cbegin(); it != titles.cend(); ++it)
        EXPECT_EQ(it.value(), QSet<QString>{it.key() == P::RemoteMicInstallComplete
                                                ? QStringLiteral("Orvane Microphone ready")
                                                : QStringLiteral("Setting up Orvane Microphone")})
            << "stage " << it.key();
    EXPECT_TRUE(titles.contains(P::RemoteMicInstallVerifying));
    EXPECT_EQ(tray->remoteMicSupport(), int(Mac::State::Ready));
    EXPECT_FALSE(tray->remoteMicInstallFailed());
    EXPECT_TRUE(spinUntil([&] { return tray->setupPhase() == P::PhaseAudioDone; }));

    // The microphone works: hosted, the broker answers, the inspection is
    // Ready and ALSA's "orvane" device records from the installed plug-in.
    EXPECT_TRUE(deviceHosted());
    char reason[256] = {};
    EXPECT_TRUE(vyAudioBrokerAvailable(reason, sizeof(reason))) << reason;
    EXPECT_EQ(Mac::inspect().state, Mac::State::Ready);
    const QString asoundrc = QDir::homePath() + "/.asoundrc";
    TrayTest::writeFile(asoundrc,
                        "pcm_type.orvane { lib \"" TAVRO_ALSA_MODULE_PATH
                        "\" }\n"
                        "pcm.orvane { type orvane module \"" +
                            Mac::systemFile(Mac::driverPath + "/Contents/MacOS/TavroRemoteMic").toUtf8() +
                            "\" }\n");
    const std::string wav = own.folder() + "/recorded.wav";
    ChildProgram arecord({"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r", "48000", "-c",
                          "1", "-d", "1", wav});
    EXPECT_EQ(arecord.waitExit(std::chrono::seconds(5)), 0) << arecord.standardError();
    EXPECT_EQ(QFileInfo(QString::fromStdString(wav)).size(), 44 + 48000 * 4);
    QFile::remove(asoundrc);

    // The install log: header, token, stages, both reports and the outcome.
    ASSERT_TRUE(waitForOutcome("succeeded"));
    const QString log = installLog();
    EXPECT_TRUE(QFileInfo(tray->installLogPath()).fileName().startsWith("microphone-install-"));
    EXPECT_TRUE(log.startsWith("Orvane Microphone install log\nAction: install (macOS)\nStarted: "))
        << qPrintable(log.left(200));
    EXPECT_TRUE(log.contains("token=" + tray->installToken() + " package=" + Mac::packagePath()));
    for (const char* stage : {"stage 1: Waiting for approval…", "stage 2: Installing microphone…",
                              "stage 8: Refreshing audio devices…", "stage 10: Checking the microphone…",
                              "stage 11: Orvane Microphone is ready."})
        EXPECT_TRUE(log.contains(QString::fromUtf8(stage))) << stage;
    EXPECT_TRUE(log.contains("package: authorized (probe: state="));
    EXPECT_TRUE(log.contains("installer exited 0; output:\n"));
    EXPECT_TRUE(log.contains("gathering report: before install\n"));
    EXPECT_TRUE(log.contains("gathering report: after install (full)\n"));
    EXPECT_TRUE(log.contains("==== before install ====\n[computer]\n"));
    EXPECT_TRUE(log.contains("==== end of before install ===="));
    EXPECT_TRUE(log.contains("==== after install ====\n[computer]\n"));
    EXPECT_TRUE(log.contains("[installer log since "));
    EXPECT_TRUE(log.trimmed().endsWith("Outcome: succeeded")) << qPrintable(log.right(300));
    EXPECT_TRUE(caseLog().contains("stage=11 elapsed_ms="));
}

// ---------------------------------------------------------------------------
// The ALSA definition

// Whether a program holds an exclusive flock on path.
bool lockHeld(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Another program of the person holds ~/.asoundrc's lock, as an editor
// might: the installation fails at its ALSA step and says why (the
// installer's result, the status file's word, the install log), the
// microphone is not called ready and a repair is offered; once that program
// has ended, the repair defines "orvane" and arecord records through it.
TEST_F(TrayInstall, HeldAsoundrcLockFailsTheInstallationUntilARepair) {
    trustEveryone();
    const QString asoundrc = QDir::homePath() + "/.asoundrc";
    const QString lock = asoundrc + ".lock";
    QFile::remove(asoundrc);
    TrayTest::writeFile(lock, "");
    auto holder = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/flock", "--no-fork", lock.toStdString(), "/bin/sleep", "600"});
    ASSERT_TRUE(spinUntil([&] { return lockHeld(lock); }));
    ASSERT_EQ(tray->remoteMicSupport(), int(Mac::State::Install));

    tray->performRemoteMicSupportAction();
    ASSERT_TRUE(tray->remoteMicInstalling());
    ASSERT_TRUE(waitForStage(P::RemoteMicInstallFailed, 60000)) << stages.size();
    EXPECT_FALSE(tray->remoteMicInstalling());
    EXPECT_TRUE(tray->remoteMicInstallCanRetry());
    const QString reason =
        QStringLiteral(
            "Orvane Microphone was installed, but its ALSA device \"orvane\" could not be "
            "defined: ~/.asoundrc.lock is held by another program (pid %1, sleep); gave up "
            "after 10 s. Try again. Details: ~/")
            .arg(holder->pid());
    EXPECT_TRUE(tray->remoteMicInstallStatus().startsWith(reason))
        << qPrintable(tray->remoteMicInstallStatus());
    // Not ready: a repair, for the reason it is needed.
    EXPECT_EQ(tray->remoteMicSupport(), int(Mac::State::Repair));
    EXPECT_NE(tray->remoteMicUiStateName(), "Ready");
    EXPECT_EQ(tray->remoteMicSupportTitle(), "Repair Orvane Microphone");
    EXPECT_EQ(tray->remoteMicSupportDescription(), Mac::alsaRepairMessage());
    EXPECT_TRUE(tray->remoteMicSupportActionable());
    EXPECT_FALSE(QFileInfo::exists(asoundrc));
    EXPECT_TRUE(caseLog().contains("installer failed exit=1 status=0 elapsed_ms="));
    EXPECT_TRUE(caseLog().contains(",alsa-definition-failed,package-complete output="))
        << qPrintable(caseLog());
    ASSERT_TRUE(waitForOutcome("failed"));
    const QString log = installLog();
    EXPECT_TRUE(log.contains("installer failed: exit=1 status=0 output:\n"));
    EXPECT_TRUE(log.contains(QStringLiteral("define-alsa-pcm: %1 is held by another program (pid %2, sleep)")
                                 .arg(lock)
                                 .arg(holder->pid())))
        << qPrintable(log.left(4000));
    EXPECT_TRUE(log.contains("installer: The install failed."));
    EXPECT_FALSE(log.contains("The install was successful"));
    EXPECT_TRUE(log.contains("FAILED: Orvane Microphone was installed, but its ALSA device"));

    // The program ends; the repair the menu offers now succeeds.
    holder.reset();
    stages.clear();
    tray->performRemoteMicSupportAction();
    ASSERT_TRUE(waitForStage(P::RemoteMicInstallComplete, 30000))
        << qPrintable(tray->remoteMicInstallStatus());
    ASSERT_TRUE(spinUntil([&] { return !tray->remoteMicInstalling(); }, 3000));
    EXPECT_EQ(tray->remoteMicSupport(), int(Mac::State::Ready));
    EXPECT_EQ(tray->remoteMicSupportTitle(), "Orvane Microphone ready");
    const std::string wav = own.folder() + "/recorded.wav";
    ChildProgram arecord({"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r", "48000", "-c",
                          "1", "-d", "1", wav});
    EXPECT_EQ(arecord.waitExit(std::chrono::seconds(5)), 0) << arecord.standardError();
    EXPECT_EQ(QFileInfo(QString::fromStdString(wav)).size(), 44 + 48000 * 4);
    EXPECT_TRUE(waitForOutcome("succeeded"));
}

// ---------------------------------------------------------------------------
// Starting and cancelling

TEST_F(TrayInstall, SecondStartWhileOneRunsIsIgnored) {
    writeWorldFile("osascript.json", R"({"answer": "cancel", "delayMs": 300})");
    tray->installRemoteMic();
    const QString token = tray->installToken();
    tray->installRemoteMic();
    EXPECT_EQ(tray->installToken(), token);
    EXPECT_EQ(tray->findChildren<QProcess*>().size(), 1);
    EXPECT_EQ(tray->remoteMicInstallStage(), P::RemoteMicInstallAuthorizing);
    ASSERT_TRUE(spinUntil([&] { return !tray->remoteMicInstalling(); }));
    EXPECT_EQ(stages, QList<int>({P::RemoteMicInstallAuthorizing, P::RemoteMicInstallIdle}));
}

TEST_F(TrayInstall, CancelledPromptReturnsTheWizardToItsMicrophoneStep) {
    writeWorldFile("osascript.json", R"({"answer": "cancel", "delayMs": 200})");
    tray->setPhase(P::PhaseAudio);
    tray->setupAction();
    ASSERT_EQ(tray->setupPhase(), P::PhaseAudioBusy);
    ASSERT_TRUE(tray->remoteMicInstalling());
    ASSERT_TRUE(spinUntil([&] { return !tray->remoteMicInstalling(); }));
    EXPECT_EQ(tray->setupPhase(), P::PhaseAudio);
    EXPECT_EQ(tray->remoteMicInstallStage(), P::RemoteMicInstallIdle);
    EXPECT_FALSE(tray->remoteMicInstallFailed());
    EXPECT_FALSE(tray->remoteMicInstallCanRetry());
    EXPECT_EQ(tray->remoteMicInstallStatus(), "");
    EXPECT_FALSE(tray->installPollTimer()->isActive());
    EXPECT_TRUE(caseLog().contains("administrator authorization canceled elapsed_ms="));
    ASSERT_TRUE(spinUntil([] { return Tray::installWorkersRunning() == 0; }, 30000));
    nextTurn();
    // Ended at once, without a report after it.
    const QString log = installLog();
    EXPECT_TRUE(log.trimmed().endsWith("Outcome: canceled at the authorization prompt"))
        << qPrintable(log.right(300));
    EXPECT_FALSE(log.contains("==== at failure ===="));
}

// ---------------------------------------------------------------------------
// Failed installers

// The system tools' folder replaced by an empty one while it lives; it is
// given back once no report thread reads the environment any more.
struct NoTools {
    QTemporaryDir empty;
    NoTools() { qputenv("TAVRO_TOOL_DIR", QFile::encodeName(empty.path())); }
    ~NoTools() {
        spinUntil([] { return Tray::installWorkersRunning() == 0; }, 60000);
        qunsetenv("TAVRO_TOOL_DIR");
    }
};

TEST_F(TrayInstall, PromptThatCannotStartEndsWithARetry) {
    const NoTools noTools;
    tray->installRemoteMic();
    ASSERT_TRUE(waitForStage(P::RemoteMicInstallFailed));
    EXPECT_FALSE(tray->remoteMicInstalling());
    EXPECT_TRUE(tray->remoteMicInstallCanRetry());
    EXPECT_TRUE(
        tray->remoteMicInstallStatus().startsWith("Orvane Microphone could not start the macOS authorization "
                                                  "prompt. Details: ~/logs/microphone-install-"))
        << qPrintable(tray->remoteMicInstallStatus());
    EXPECT_TRUE(waitForOutcome("failed"));
}

struct FailureCase {
    const char* name;
    QString installerError;
    QStringList inInstallLog;  // found in the install log's failure line
    QStringList notInInstallLog;
    QStringList inTrayLog;  // found in the tray log's failure line
    QStringList notInTrayLog;
};

// The long report's marks: HEAD at its start, MID 10,000 characters before
// its end, TAIL at its end: the install log keeps the last 20,000 characters,
// the tray log the last 2000.
QString longReport() {
    return "HEAD<" + QString(15000, 'x') + "MID<" + QString(10000, 'y') + "TAIL<";
}

const FailureCase KFailures[] = {
    {"ReportSaysCanceled",
     "the installation was canceled by the package check",
     {"installer failed: exit=1 status=0 output:\n", "the installation was canceled by the package check"},
     {},
     {"installer failed exit=1 status=0 elapsed_ms=", "package_events=authorized,package-complete",
      "the installation was canceled by the package check"},
     {"administrator authorization canceled"}},
    {"LongReportKeepsItsTail", longReport(), {"MID<", "TAIL<"}, {"HEAD<"}, {"TAIL<"}, {"MID<"}},
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class TrayInstallFailure : public TrayInstall, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TrayInstallFailure, EndsWithAReportAndARetry) {
    const FailureCase& c = GetParam();
    world::Json pace = world::Json::object();
    pace.set("installerError", c.installerError.toStdString());
    ASSERT_TRUE(world::write("install.json", pace));
    tray->installRemoteMic();
    ASSERT_TRUE(waitForStage(P::RemoteMicInstallFailed));
    EXPECT_FALSE(tray->remoteMicInstalling());
    EXPECT_TRUE(tray->remoteMicInstallCanRetry());
    EXPECT_TRUE(tray->remoteMicInstallFailed());
    const QString status = tray->remoteMicInstallStatus();
    EXPECT_TRUE(status.startsWith(KInstallFailed + " Details: ~/")) << qPrintable(status);
    EXPECT_TRUE(status.endsWith(".log")) << qPrintable(status);
    EXPECT_DOUBLE_EQ(tray->remoteMicInstallProgress(), 0.0);
    ASSERT_TRUE(waitForOutcome("failed"));
    const QString log = installLog();
    EXPECT_TRUE(log.contains("FAILED: " + KInstallFailed));
    EXPECT_TRUE(log.contains("==== at failure ====\n[computer]\n"));
    // The installer's output as the failure line carries it (the report
    // after it quotes the system's install log on its own).
    const QString failureText =
        "installer failed: exit=" + log.section("installer failed: exit=", 1).section(" FAILED: ", 0, 0);
    for (const QString& text : c.inInstallLog)
        EXPECT_TRUE(failureText.contains(text)) << qPrintable(text.left(80));
    for (const QString& text : c.notInInstallLog)
        EXPECT_FALSE(failureText.contains(text)) << qPrintable(text.left(80));
    // This attempt's line is the last of its kind in the tray log.
    const QString failureLine = "installer failed exit=" + caseLog().section("installer failed exit=", 1);
    for (const QString& text : c.inTrayLog)
        EXPECT_TRUE(failureLine.contains(text)) << qPrintable(text.left(80));
    for (const QString& text : c.notInTrayLog)
        EXPECT_FALSE(failureLine.contains(text)) << qPrintable(text.left(80));
}

INSTANTIATE_TEST_SUITE_P(Installer, TrayInstallFailure, ::testing::ValuesIn(KFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Probes and stages

// Runs one poll by hand and waits until its probe has answered.
void probeOnce(Tray& tray) {
    tray.updateRemoteMicInstallation();
    ASSERT_TRUE(spinUntil([] { return Tray::installWorkersRunning() == 0; }));
    nextTurn();
}

TEST_F(TrayInstall, EventsTakeOneProbeEachAndStagesOnlyMoveForward) {
    trustEveryone();
    writeWorldFile("install.json",
                   R"({"skip": ["configuring-files", "clearing-session", "registering-service",
                                                "reloading-audio", "waiting-for-device"],
                                       "hangAt": "reloading-audio", "hangMs": 1500})");
    tray->installRemoteMic();
    tray->installPollTimer()->stop();
    const QStringList three = {"authorized", "stopping-service", "starting-service"};
    ASSERT_TRUE(spinUntil([&] { return Mac::installerProgressEvents(tray->installToken()) == three; }));
    for (int expected : {2, 4, 7}) {
        probeOnce(*tray);
        EXPECT_EQ(tray->remoteMicInstallStage(), expected);
    }
    // A word of an earlier stage after a later one leaves the stage alone.
    tray->applyRemoteMicInstallSnapshot(Mac::inspect(), three + QStringList{"clearing-session"}, 3);
    EXPECT_EQ(tray->remoteMicInstallStage(), P::RemoteMicInstallStartingService);
    EXPECT_TRUE(installLog().contains("package: clearing-session (probe: state="));
    EXPECT_EQ(stages, QList<int>({1, 2, 4, 7}));
    // The installer goes on and the attempt completes.
    tray->installPollTimer()->start();
    EXPECT_TRUE(waitForStage(P::RemoteMicInstallComplete, 30000));
    EXPECT_EQ(stages.mid(4), QList<int>({9, 10, 11}));
    ASSERT_TRUE(spinUntil([&] { return !tray->remoteMicInstalling(); }, 3000));
}

TEST_F(TrayInstall, ProbeOfAnEarlierAttemptIsDropped) {
    // The first attempt's installer hangs after "authorized", then goes on.
    writeWorldFile("osascript.json", R"({"answers": ["approve", "cancel"], "delayMs": 300})");
    writeWorldFile("install.json", R"({"hangAt": "configuring-files", "skip": ["configuring-files"],
                                       "hangMs": 1500})");
    tray->installRemoteMic();
    tray->installPollTimer()->stop();
    const QString first = tray->installToken();
    ASSERT_TRUE(spinUntil([&] { return Mac::installerProgressEvents(first) == QStringList{"authorized"}; }));
    // A probe of the first attempt answers while nothing is handled ...
    tray->updateRemoteMicInstallation();
    QDeadlineTimer deadline(10000);
    while (Tray::installWorkersRunning() > 0 && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(Tray::installWorkersRunning(), 0);
    // ... and the first attempt ends and a second one starts before its
    // answer is handled.
    tray->failRemoteMicInstallation(KStoppedResponding, true);
    tray->installRemoteMic();
    ASSERT_NE(tray->installToken(), first);
    ASSERT_EQ(tray->remoteMicInstallStage(), P::RemoteMicInstallAuthorizing);
    nextTurn();
    // The first attempt's "authorized" did not reach the second.
    EXPECT_EQ(tray->remoteMicInstallStage(), P::RemoteMicInstallAuthorizing);
    EXPECT_TRUE(tray->remoteMicInstalling());
    // The second prompt is cancelled; the first attempt's installer ends
    // later and is only noted.
    EXPECT_TRUE(waitForStage(P::RemoteMicInstallIdle));
    EXPECT_TRUE(
        spinUntil([] { return caseLog().contains("an abandoned installer finished later: exit=0"); }));
    EXPECT_EQ(stages.mid(stages.lastIndexOf(P::RemoteMicInstallFailed) + 1),
              QList<int>({P::RemoteMicInstallAuthorizing, P::RemoteMicInstallIdle}));
}

// ---------------------------------------------------------------------------
// Limits

TEST_F(TrayInstall, WatchdogAbandonsAHangingInstallerThatHoldsBackARetry) {
    constexpr int KWatchdogMs = 700;
    tray->setInstallLimits(60000, KWatchdogMs);
    writeWorldFile("install.json", R"({"hangAt": "configuring-files", "skip": ["configuring-files"],
                                       "hangMs": 2500})");
    tray->installRemoteMic();
    const QString token = tray->installToken();
    ASSERT_TRUE(waitForStage(P::RemoteMicInstallFailed));
    EXPECT_EQ(stages, QList<int>({1, 2, 12}));
    EXPECT_TRUE(tray->remoteMicInstallCanRetry());
    EXPECT_TRUE(tray->remoteMicInstallStatus().startsWith(KStoppedResponding + " Details: ~/"));
    QString log = installLog();
    EXPECT_TRUE(log.contains("watchdog: installer still running, no progress for "))
        << qPrintable(log.right(500));
    EXPECT_TRUE(log.contains("installer output so far:\n"));
    // Left running, not killed.
    const QList<QProcess*> running = tray->findChildren<QProcess*>();
    ASSERT_EQ(running.size(), 1);
    EXPECT_EQ(running[0]->state(), QProcess::Running);

    // A retry waits for it: refused with a line, the failure stays.
    tray->installRemoteMic();
    EXPECT_FALSE(tray->remoteMicInstalling());
    EXPECT_EQ(tray->installToken(), token);
    EXPECT_EQ(tray->remoteMicInstallStage(), P::RemoteMicInstallFailed);
    EXPECT_TRUE(
        caseLog().contains(QStringLiteral("an abandoned installer (pid %1) is still running; a new attempt "
                                          "waits until it exits")
                               .arg(running[0]->processId())));

    // It ends on its own later, which is only noted.
    ASSERT_TRUE(
        spinUntil([] { return caseLog().contains("an abandoned installer finished later: exit=0"); }));
    EXPECT_EQ(tray->remoteMicInstallStage(), P::RemoteMicInstallFailed);
    // Now a retry starts (and is cancelled at its prompt).
    writeWorldFile("osascript.json", R"({"answer": "cancel"})");
    tray->installRemoteMic();
    EXPECT_TRUE(tray->remoteMicInstalling());
    EXPECT_NE(tray->installToken(), token);
    EXPECT_TRUE(spinUntil([&] { return tray->remoteMicInstallStage() == P::RemoteMicInstallIdle; }));
}

struct SettleCase {
    const char* name;
    bool trusted;    // the tray is known to the broker
    bool stopAudio;  // the audio server is stopped once the installer exited
    int state;       // the last probe's state
    QString sentence;
    bool retry;
};

const SettleCase KSettles[] = {
    {"DeviceNeverListed", true, true, int(Mac::State::RestartRequired), KRestartSentence, false},
    {"BrokerRefusesTheTray", false, false, int(Mac::State::Repair), KNotAvailable, true},
};

void PrintTo(const SettleCase& c, std::ostream* os) {
    *os << c.name;
}

class TrayInstallSettle : public TrayInstall, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(TrayInstallSettle, FailsAfterTheSettleLimit) {
    const SettleCase& c = GetParam();
    constexpr int KSettleMs = 2000;
    tray->setInstallLimits(KSettleMs, 120000);
    if (c.trusted) trustEveryone();
    writeWorldFile("install.json", R"({"deviceWaitMs": 0})");
    QElapsedTimer clock;
    clock.start();
    tray->installRemoteMic();
    if (c.stopAudio) {
        // The probes wait while the audio server goes away after the exit.
        tray->installPollTimer()->stop();
        ASSERT_TRUE(spinUntil([&] { return tray->findChildren<QProcess*>().isEmpty(); }, 30000));
        ASSERT_EQ(launchctl({"bootout", "system/com.apple.audio.coreaudiod"}), 0);
        ASSERT_TRUE(spinUntil([] { return !Mac::deviceListed(); }));
        tray->installPollTimer()->start();
    }
    ASSERT_TRUE(waitForStage(P::RemoteMicInstallFailed, 30000));
    EXPECT_GE(clock.elapsed(), KSettleMs);
    EXPECT_EQ(tray->remoteMicInstallCanRetry(), c.retry);
    EXPECT_TRUE(tray->remoteMicInstallStatus().startsWith(c.sentence + " Details: ~/"))
        << qPrintable(tray->remoteMicInstallStatus());
    EXPECT_TRUE(caseLog().contains(
        QStringLiteral("settle timeout state=%1 driver=1 broker_files=1 current=1").arg(c.state)));
    const QString log = installLog();
    EXPECT_TRUE(log.contains(QStringLiteral("settle limit: ")));
    EXPECT_TRUE(log.contains(
        QStringLiteral(" ms since the installer exited, last probe state=%1 device=0").arg(c.state)));
    EXPECT_TRUE(waitForOutcome("failed"));
}

INSTANTIATE_TEST_SUITE_P(Limit, TrayInstallSettle, ::testing::ValuesIn(KSettles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    // The install logs go beside the tray log, here inside HOME.
    QDir().mkpath(TrayTest::home() + "/logs");
    logPath() = TrayTest::startLog(TrayTest::home() + "/logs");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
