// The privileged installation from a bundle that carries the microphone
// package, run through the osascript and installer stand-ins into the test's
// own simulated system root: the script and its arguments, a hostile token,
// a cancelled prompt, a failing package script, and a whole installation
// that leaves the plug-in, the broker, its launchd job and the receipt in
// place with the event words in order, signed by the build, the device
// listed, the broker answering and ALSA's "orvane" recording, defined once
// beside the person's own lines; a broker changed after the build refused
// until a repair.
#include "audio-device/ring-client/VyAudioClient.h"
#include "platform/codesign/CodeSign.h"
#include "platform/sys/SystemRoot.h"
#include "platform/world/World.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/support/ProcessHome.h"
#include "tests/tray/mic-install/MicRoot.h"
#include "tray/mic-install/MacAudioSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>

#include <fstream>
#include <gtest/gtest.h>
#include <utility>

namespace Tavro::testing {
namespace {

namespace Mac = MacAudioSupport;
namespace world = platform::world;

const QStringList KAllWords = {"authorized",       "configuring-files",   "stopping-service",
                               "clearing-session", "registering-service", "starting-service",
                               "reloading-audio",  "waiting-for-device",  "package-complete"};

// The process's own HOME first: the installation writes ~/.asoundrc.
QCoreApplication* application() {
    processHome("mic-install-home");
    static int argc = 1;
    static char name[] = "PackageInstallTest";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return app;
}

QString newToken() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct InstallerRun {
    int exitCode = -1;
    QString output;
};

InstallerRun runInstaller(const QString& token) {
    application();
    QObject parent;
    QProcess* process = Mac::createInstallerProcess(&parent, token);
    if (!process) return {};
    process->start();
    InstallerRun run;
    if (!process->waitForFinished(30000)) {
        process->kill();
        process->waitForFinished(3000);
        return run;
    }
    run.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    run.output = QString::fromUtf8(process->readAll());
    return run;
}

void writeWorldFile(const char* file, const char* json) {
    world::Json value;
    ASSERT_TRUE(world::Json::parse(json, &value));
    ASSERT_TRUE(world::write(file, value));
}

template <typename Check>
bool waitUntil(Check check, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(InstallerProcess, RunsOsascriptWithTheFixedScriptAndTheValuesAsArguments) {
    application();
    BrokerWorld own("mic-install-shape");
    const QString token = newToken();
    QObject parent;
    QProcess* process = Mac::createInstallerProcess(&parent, token);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->parent(), &parent);
    EXPECT_EQ(process->state(), QProcess::NotRunning);
    EXPECT_EQ(process->program(), QString::fromStdString(platform::sys::toolPath("/usr/bin/osascript")));
    EXPECT_EQ(process->processChannelMode(), QProcess::MergedChannels);
    const QStringList args = process->arguments();
    ASSERT_EQ(args.size(), 4);
    EXPECT_EQ(args[0], "-e");
    EXPECT_EQ(args[2], Mac::packagePath());
    EXPECT_EQ(args[3], token);
    const QStringList expected = {
        "on run argv",
        "set packagePath to item 1 of argv",
        "set installToken to item 2 of argv",
        "set statusPath to \"/private/var/run/com.halvenworks.tavro.audio-install.status\"",
        "set commandText to \"/bin/echo \" & quoted form of installToken & \" > \" & quoted form of "
        "statusPath & "
        "\"; /bin/echo authorized >> \" & quoted form of statusPath & \"; /usr/sbin/installer -verboseR -pkg "
        "\" & "
        "quoted form of packagePath & \" -target /; result=$?; /bin/echo package-complete >> \" & quoted "
        "form of "
        "statusPath & \"; exit $result\"",
        "do shell script commandText with administrator privileges with prompt \"Orvane Mirror needs "
        "permission "
        "to install Orvane Microphone.\"",
        "end run",
    };
    EXPECT_EQ(args[1].split('\n'), expected);
    // The same text for every attempt.
    EXPECT_EQ(Mac::createInstallerProcess(&parent, newToken())->arguments()[1], args[1]);
}

TEST(InstallerProcess, HostileTokenReachesTheStatusFileVerbatimAndRunsNothing) {
    BrokerWorld own("mic-install-hostile");
    const QString marker = QString::fromStdString(own.folder()) + "/substituted";
    const QString token = "it's \"quoted\" $(touch " + marker + ") `touch " + marker + "`; touch " + marker +
                          "\nsecond line & | > " + marker;
    // The package is refused at once: only the privileged command's own lines.
    writeWorldFile("install.json", R"({"installerError": "the package was refused for this test"})");
    const InstallerRun run = runInstaller(token);
    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("the package was refused for this test")) << run.output.toStdString();
    EXPECT_EQ(readAll(Mac::systemFile(Mac::statusPath)), token.toUtf8() + "\nauthorized\npackage-complete\n");
    EXPECT_FALSE(QFileInfo::exists(marker));
}

TEST(InstallerProcess, CancelledPromptLeavesTheStatusFileAlone) {
    BrokerWorld own("mic-install-cancel");
    const QByteArray earlier = "0c9e2d1f-0000-4000-8000-000000000000\nauthorized\npackage-complete\n";
    const QString status = Mac::systemFile(Mac::statusPath);
    QDir().mkpath(QFileInfo(status).absolutePath());
    QFile file(status);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(earlier);
    file.close();
    writeWorldFile("osascript.json", R"({"answer": "cancel"})");
    const QString token = newToken();
    const InstallerRun run = runInstaller(token);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.contains("(-128)")) << run.output.toStdString();
    EXPECT_EQ(readAll(status), earlier);
    EXPECT_TRUE(Mac::installerProgressEvents(token).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(Mac::systemFile(Mac::driverPath)));
}

TEST(InstallerProcess, FailingPackageScriptStillEndsWithPackageComplete) {
    BrokerWorld own("mic-install-fail");
    writeWorldFile("install.json", R"({"failAt": "configuring-files"})");
    const QString token = newToken();
    const InstallerRun run = runInstaller(token);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.contains("installer: The install failed.")) << run.output.toStdString();
    EXPECT_EQ(Mac::installerProgressEvents(token),
              QStringList({"authorized", "configuring-files", "package-complete"}));
    EXPECT_FALSE(QFileInfo::exists(Mac::systemFile(Mac::driverPath)));
    EXPECT_FALSE(QFileInfo::exists(Mac::systemFile(Mac::receiptPath)));
}

// The manifest only says that this program asks as the tray: the installed
// broker and plug-in, and the audio server stand-in, carry the build's
// signatures, which the installer copied with them.
void askAsTheTray(BrokerWorld& own) {
    own.writeManifest({{"/proc/self/exe", "com.halvenworks.Tavro", TAVRO_SIGNING_TEAM, false}});
}

QString installedBroker() {
    return Mac::systemFile(Mac::brokerPath);
}

TEST(InstallerProcess, WholeInstallationLeavesAWorkingMicrophone) {
    BrokerWorld own("mic-install-whole");
    askAsTheTray(own);
    const std::string home = processHome("mic-install-home").string();
    const std::string mine = "# the person's own line\npcm.!default { type null }\n";
    std::ofstream(home + "/.asoundrc", std::ios::trunc) << mine;
    const QString token = newToken();
    const InstallerRun run = runInstaller(token);
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("installer: The install was successful.")) << run.output.toStdString();
    EXPECT_EQ(Mac::installerProgressEvents(token), KAllWords);

    const QByteArray info = readAll(Mac::systemFile(Mac::driverPath) + "/Contents/Info.plist");
    EXPECT_TRUE(info.contains("<string>26.11.17</string>"));
    EXPECT_TRUE(info.contains("<string>26.11.17.2</string>"));
    EXPECT_TRUE(
        QFileInfo(Mac::systemFile(Mac::driverPath) + "/Contents/MacOS/TavroRemoteMic").isExecutable());
    EXPECT_TRUE(QFileInfo(installedBroker()).isExecutable());
    EXPECT_TRUE(readAll(Mac::systemFile(Mac::daemonPlistPath))
                    .contains("<string>com.halvenworks.tavro.audio</string>"));
    EXPECT_TRUE(readAll(Mac::systemFile(Mac::receiptPath)).contains("<string>26.11.17</string>"));
    EXPECT_EQ(Mac::readReceipt().version, "26.11.17");

    // Signed by the build, one team.
    for (const auto& [path, identifier] :
         {std::pair{installedBroker(), "VyAudioBroker"},
          std::pair{Mac::systemFile(Mac::driverPath) + "/Contents/MacOS/TavroRemoteMic",
                    "com.halvenworks.tavro.remote-mic.driver"}}) {
        platform::codesign::Identity identity;
        EXPECT_EQ(platform::codesign::staticIdentity(path.toStdString(), &identity), 0) << path.toStdString();
        EXPECT_EQ(identity.identifier, identifier);
        EXPECT_EQ(identity.team.value_or(""), TAVRO_SIGNING_TEAM);
    }

    QString printed;
    EXPECT_EQ(launchctl({"print", "system/com.halvenworks.tavro.audio"}, &printed), 0);
    EXPECT_TRUE(printed.contains("state = running")) << printed.toStdString();
    EXPECT_TRUE(deviceHosted());
    char reason[256] = {};
    EXPECT_TRUE(
        waitUntil([&] { return vyAudioBrokerAvailable(reason, sizeof(reason)); }, std::chrono::seconds(5)))
        << reason;
    EXPECT_EQ(Mac::inspect().state, Mac::State::Ready);

    // ALSA's "orvane", as the installation defined it beside the person's own
    // lines, records through the audio server that hosts the plug-in.
    const std::string rc = readAll(QString::fromStdString(home + "/.asoundrc")).toStdString();
    EXPECT_EQ(rc.rfind(mine, 0), 0u) << rc;
    EXPECT_NE(rc.find("server \"" + own.folder() + "/services/com.apple.audio.audiohald.sock\""),
              std::string::npos)
        << rc;
    const std::string wav = own.folder() + "/recorded.wav";
    ChildProgram arecord({"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r", "48000", "-c",
                          "1", "-d", "1", wav});
    EXPECT_EQ(arecord.waitExit(std::chrono::seconds(5)), 0) << arecord.standardError();
    EXPECT_EQ(QFileInfo(QString::fromStdString(wav)).size(), 44 + 48000 * 4);

    // A repair defines nothing twice.
    ASSERT_EQ(runInstaller(newToken()).exitCode, 0);
    EXPECT_EQ(readAll(QString::fromStdString(home + "/.asoundrc")).toStdString(), rc);

    EXPECT_EQ(launchctl({"bootout", "system/com.halvenworks.tavro.audio"}), 0);
    EXPECT_EQ(launchctl({"bootout", "system/com.apple.audio.coreaudiod"}), 0);
    EXPECT_TRUE(waitUntil([] { return !deviceHosted(); }, std::chrono::seconds(5)));
}

// One byte appended to the installed broker: it has no identity, so it
// admits nobody that needs its team; the inspection asks for a repair, the
// report shows the broker's signature as not valid, and a repair brings the
// signed broker back.
TEST(InstallerProcess, BrokerChangedAfterTheBuildIsRefusedUntilRepaired) {
    BrokerWorld own("mic-install-changed");
    askAsTheTray(own);
    ASSERT_EQ(runInstaller(newToken()).exitCode, 0);
    char reason[256] = {};
    ASSERT_TRUE(
        waitUntil([&] { return vyAudioBrokerAvailable(reason, sizeof(reason)); }, std::chrono::seconds(5)))
        << reason;
    // A running program cannot be written: stopped, changed, started again.
    ASSERT_EQ(launchctl({"bootout", "system/com.halvenworks.tavro.audio"}), 0);
    const qint64 size = QFileInfo(installedBroker()).size();
    {
        std::ofstream append(installedBroker().toStdString(), std::ios::app | std::ios::binary);
        append << '\0';
    }
    ASSERT_EQ(QFileInfo(installedBroker()).size(), size + 1);
    ASSERT_EQ(launchctl({"bootstrap", "system", Mac::systemFile(Mac::daemonPlistPath)}), 0);
    ASSERT_EQ(launchctl({"kickstart", "system/com.halvenworks.tavro.audio"}), 0);
    EXPECT_TRUE(waitUntil(
        [&] {
            return !vyAudioBrokerAvailable(reason, sizeof(reason)) &&
                   std::string(reason).find("(os/kern) no access") != std::string::npos;
        },
        std::chrono::seconds(5)))
        << reason;
    const Mac::Snapshot snapshot = Mac::inspect();
    EXPECT_TRUE(snapshot.current) << "the changed broker still names its team";
    EXPECT_FALSE(snapshot.brokerReachable);
    EXPECT_EQ(snapshot.state, Mac::State::Repair);
    const QString report = Mac::diagnosticReport("", QDateTime::currentSecsSinceEpoch(), false);
    const qsizetype broker = report.indexOf(installedBroker() + "\n");
    ASSERT_GE(broker, 0) << report.toStdString();
    const QString brokerLines = report.mid(broker, report.indexOf("receipt version=", broker) - broker);
    // Changed code keeps the signing information it was built with; only
    // the validity check fails.
    EXPECT_TRUE(brokerLines.contains(
        QStringLiteral(
            "identifier=VyAudioBroker team=%1 authority=Developer ID Application (%1) valid=NO (-67061)")
            .arg(TAVRO_SIGNING_TEAM)))
        << brokerLines.toStdString();
    EXPECT_TRUE(report.contains(
        QStringLiteral("team=%1 authority=Developer ID Application (%1) valid=yes").arg(TAVRO_SIGNING_TEAM)))
        << "the plug-in's signature stays valid\n"
        << report.toStdString();

    ASSERT_EQ(runInstaller(newToken()).exitCode, 0);
    EXPECT_TRUE(
        waitUntil([&] { return vyAudioBrokerAvailable(reason, sizeof(reason)); }, std::chrono::seconds(5)))
        << reason;
    // The audio world is read every 100 ms: the restarted audio server's
    // device shows within a poll or two.
    EXPECT_TRUE(waitUntil([] { return Mac::inspect().state == Mac::State::Ready; }, std::chrono::seconds(5)));
    EXPECT_EQ(launchctl({"bootout", "system/com.halvenworks.tavro.audio"}), 0);
    EXPECT_EQ(launchctl({"bootout", "system/com.apple.audio.coreaudiod"}), 0);
}

// The pacing the installation monitor's tests use: words left out, and a
// script that hangs right after "authorized" and ends later on its own.
TEST(InstallerProcess, PacedByTheWorldSkippingAndHanging) {
    application();
    BrokerWorld own("mic-install-paced");
    writeWorldFile("install.json",
                   R"({"skip": ["configuring-files", "clearing-session", "registering-service",
                                                "reloading-audio", "waiting-for-device"],
                                       "hangAt": "configuring-files", "hangMs": 1000})");
    const QString token = newToken();
    QObject parent;
    QProcess* process = Mac::createInstallerProcess(&parent, token);
    ASSERT_NE(process, nullptr);
    process->start();
    ASSERT_TRUE(process->waitForStarted(5000));
    EXPECT_TRUE(waitUntil([&] { return Mac::installerProgressEvents(token) == QStringList({"authorized"}); },
                          std::chrono::seconds(5)));
    EXPECT_EQ(process->state(), QProcess::Running);
    ASSERT_TRUE(process->waitForFinished(15000));
    EXPECT_EQ(process->exitCode(), 0) << process->readAll().toStdString();
    EXPECT_EQ(Mac::installerProgressEvents(token),
              QStringList({"authorized", "stopping-service", "starting-service", "package-complete"}));
    EXPECT_EQ(launchctl({"bootout", "system/com.halvenworks.tavro.audio"}), 0);
    EXPECT_EQ(launchctl({"bootout", "system/com.apple.audio.coreaudiod"}), 0);
}

pid_t brokerPid() {
    world::Json registry;
    world::read("launchd.json", &registry);
    return pid_t(registry["jobs"]["com.halvenworks.tavro.audio"]["pid"].toInt());
}

// A repair over a running installation: the running broker is stopped, its
// program replaced and started again, and the new attempt sees only its own
// words.
TEST(InstallerProcess, RepairReplacesARunningInstallation) {
    BrokerWorld own("mic-install-repair");
    const QString first = newToken();
    ASSERT_EQ(runInstaller(first).exitCode, 0);
    const pid_t before = brokerPid();
    ASSERT_GT(before, 0);

    const QString second = newToken();
    const InstallerRun run = runInstaller(second);
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(Mac::installerProgressEvents(second), KAllWords);
    EXPECT_TRUE(Mac::installerProgressEvents(first).isEmpty());
    const pid_t after = brokerPid();
    EXPECT_GT(after, 0);
    EXPECT_NE(after, before);
    EXPECT_TRUE(waitUntil([before] { return ::kill(before, 0) != 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(launchctl({"bootout", "system/com.halvenworks.tavro.audio"}), 0);
    EXPECT_EQ(launchctl({"bootout", "system/com.apple.audio.coreaudiod"}), 0);
    EXPECT_TRUE(waitUntil([after] { return ::kill(after, 0) != 0; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace Tavro::testing
