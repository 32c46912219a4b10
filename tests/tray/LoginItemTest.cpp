// The login item: the system service for a bundle that carries its agent
// plist, and the launchctl fallback (a recording fake in the simulated
// world) for one that does not, with the recorded bundle path.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/Process.h"
#include "platform/shell/ShellSim.h"
#include "platform/world/World.h"
#include "tray/shell/LoginItem.h"
#include "tray/shell/Settings.h"

#include <QProcess>

#include <unistd.h>

using platform::world::Json;

namespace {

QString worldPath(const QString& file) {
    return QString::fromStdString(platform::world::path(file.toStdString()));
}

using TrayTest::readFile;
using TrayTest::writeFile;

}  // namespace

class LoginItemTest : public QObject {
    Q_OBJECT

    QString mLog;
    QString mApps;
    QString mBundle;

    // A bundle at <apps>/<folder>/Orvane Mirror.app, with or without its
    // agent plist and identifier; the running program is its Tavro.
    void useBundle(const QString& folder, bool agentPlist, const QString& id = "com.halvenworks.Tavro") {
        mBundle = mApps + "/" + folder + "/Orvane Mirror.app";
        QDir(mBundle).removeRecursively();
        writeFile(mBundle + "/Contents/MacOS/Tavro", "#!/bin/sh\n", true);
        if (!id.isEmpty())
            writeFile(mBundle + "/Contents/Info.plist", "<plist><dict><key>CFBundleIdentifier</key><string>" +
                                                            id.toUtf8() + "</string></dict></plist>");
        if (agentPlist)
            writeFile(mBundle + "/Contents/Library/LaunchAgents/" + id.toUtf8() + ".LoginAgent.plist",
                      "<plist/>");
        platform::shell::sim::setExecutablePath((mBundle + "/Contents/MacOS/Tavro").toStdString());
    }
    QStringList launchctlCalls() const {
        return readFile(worldPath("launchctl.calls")).split('\n', Qt::SkipEmptyParts);
    }
    void setLoginWorld(const Json& value) {
        platform::world::write(platform::shell::sim::KLoginItemsFile, value);
    }
    QString log() const { return TrayTest::logText(mLog); }

private slots:
    void initTestCase() {
        mLog = TrayTest::startLog(TrayTest::root().path());
        mApps = TrayTest::root().path() + "/apps";
        // The recording fake: each run's arguments on one line; a verb
        // listed in launchctl.fail exits 1.
        writeFile(worldPath("bin/launchctl"),
                  "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/../launchctl.calls\"\n"
                  "grep -qx \"$1\" \"$(dirname \"$0\")/../launchctl.fail\" 2>/dev/null && exit 1\nexit 0\n",
                  true);
        // One that must never run: first on PATH.
        const QString decoy = TrayTest::root().path() + "/decoy";
        writeFile(decoy + "/launchctl", "#!/bin/sh\ntouch \"" + decoy.toUtf8() + "/ran\"\nexit 0\n", true);
        qputenv("PATH", QFile::encodeName(decoy) + ":" + qgetenv("PATH"));
    }
    void init() {
        QFile::remove(worldPath("launchctl.calls"));
        QFile::remove(worldPath("launchctl.fail"));
        setLoginWorld(Json::object());
        QDir(TrayTest::home() + "/Library/LaunchAgents").removeRecursively();
        Settings::instance().clear();
        QFile::resize(mLog, 0);
    }
    void cleanupTestCase() {
        QVERIFY(!QFile::exists(TrayTest::root().path() + "/decoy/ran"));
        platform::shell::sim::setExecutablePath({});
    }

    void serviceStatus() {
        useBundle("a", true);
        QVERIFY(LoginItem::supported());
        QCOMPARE(LoginItem::status(), int(LoginItem::NotRegistered));
        setLoginWorld(Json::object({{"approvalRequired", true}}));
        QVERIFY(LoginItem::setEnabled(true));
        QCOMPARE(LoginItem::status(), int(LoginItem::RequiresApproval));
        Settings::instance().launchAtLogin = true;
        QFile::resize(mLog, 0);
        LoginItem::revalidate();
        QVERIFY(!log().contains("re-registering"));
        useBundle("none", false);
        QCOMPARE(LoginItem::status(), int(LoginItem::Unsupported));
        QVERIFY(log().contains(" W stderr     [login] no agent plist in the bundle at " + mBundle +
                               "/Contents/Library/LaunchAgents/com.halvenworks.Tavro.LoginAgent.plist"));
    }

    // A moved application registers again and records its new path.
    void movedApplicationRegistersAgain() {
        useBundle("old", true);
        Settings& settings = Settings::instance();
        settings.setLaunchAtLogin(true);
        QVERIFY(LoginItem::setEnabled(true));
        QCOMPARE(settings.launchRegisteredPath, mBundle);
        useBundle("moved", true);
        LoginItem::revalidate();
        QVERIFY(log().contains(" I stdout     [login] re-registering login item for " + mBundle));
        QCOMPARE(settings.launchRegisteredPath, mBundle);
        QCOMPARE(QSettings().value("launch/registeredPath").toString(), mBundle);
        QFile::resize(mLog, 0);
        LoginItem::revalidate();
        QVERIFY(!log().contains("re-registering"));
    }

    void serviceFailures_data() {
        QTest::addColumn<bool>("on");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("message");
        QTest::newRow("off, never registered") << false << "" << true << "";
        QTest::newRow("register error")
            << true << "{\"error\": true, \"code\": 3, \"description\": \"Denied.\"}" << false
            << "[login] register failed: Denied.";
        QTest::newRow("register, no error object")
            << true << "{\"error\": false}" << false << "[login] register failed: unknown error";
        QTest::newRow("unregister error")
            << false << "{\"error\": true, \"code\": 1, \"description\": \"Busy.\"}" << false
            << "[login] unregister failed: Busy.";
        QTest::newRow("unregister, no error object")
            << false << "{\"error\": false}" << false << "[login] unregister failed: unknown error";
    }
    // Every failure returns false with its line and keeps the recorded path.
    void serviceFailures() {
        QFETCH(bool, on);
        QFETCH(QString, failure);
        QFETCH(bool, result);
        QFETCH(QString, message);
        useBundle("a", true);
        Settings& settings = Settings::instance();
        settings.storeString("launch/registeredPath", settings.launchRegisteredPath,
                             "/kept/Orvane Mirror.app");
        Json world = Json::object();
        if (!failure.isEmpty()) {
            Json f;
            QVERIFY(Json::parse(failure.toStdString(), &f));
            world.set(on ? "registerFailure" : "unregisterFailure", f);
        }
        setLoginWorld(world);
        QCOMPARE(LoginItem::setEnabled(on), result);
        QCOMPARE(settings.launchRegisteredPath, QStringLiteral("/kept/Orvane Mirror.app"));
        if (!message.isEmpty()) QVERIFY(log().contains(" W stderr     " + message + "\n"));
    }

    // --login-item=: a refused registration exits 1, an unknown command 2.
    void loginItemCommand() {
        useBundle("a", true);
        setLoginWorld(Json::object({{"registerFailure", Json::object({{"error", false}})}}));
        QCOMPARE(LoginItem::runCommand("on"), 1);
        QVERIFY(log().contains("[login] the system refused to turn the login item on"));
        QVERIFY(Settings::instance().launchAtLoginChosen);
        setLoginWorld(Json::object());
        QCOMPARE(LoginItem::runCommand("on"), 0);
        QVERIFY(log().contains(" I stdout     LOGIN_ITEM status=enabled intent=on path=" + mBundle + "\n"));
        QCOMPARE(LoginItem::runCommand("status"), 0);
        QCOMPARE(LoginItem::runCommand("maybe"), 2);
        QVERIFY(log().contains("[login] unknown --login-item command: maybe"));
    }

    // The fallback writes the agent, boots the old one out and bootstraps
    // the new one, by launchctl's absolute path; enabling twice does it all
    // again; disabling removes it.
    void fallbackThroughLaunchctl() {
        useBundle("a", false);
        const QString plist =
            TrayTest::home() + "/Library/LaunchAgents/com.halvenworks.Tavro.LoginAgent.plist";
        QCOMPARE(LoginItem::fallbackPlistPath(), plist);
        QVERIFY(LoginItem::setEnabled(true));
        QVERIFY(LoginItem::setEnabled(true));
        const QString uid = QString::number(::getuid());
        const QString target = "bootout gui/" + uid + "/com.halvenworks.Tavro.LoginAgent";
        const QString bootstrap = "bootstrap gui/" + uid + " " + plist;
        QCOMPARE(launchctlCalls(), (QStringList{target, bootstrap, target, bootstrap}));
        QCOMPARE(readFile(plist), LoginItem::agentPlist("com.halvenworks.Tavro.LoginAgent",
                                                        mBundle + "/Contents/MacOS/Tavro"));
        QCOMPARE(Settings::instance().launchRegisteredPath, mBundle);
        QVERIFY(LoginItem::setEnabled(false));
        QVERIFY(!QFile::exists(plist));
        QCOMPARE(launchctlCalls().last(), target);
        QVERIFY(Settings::instance().launchRegisteredPath.isEmpty());
    }

    void fallbackFailures() {
        useBundle("a", false);
        Settings& settings = Settings::instance();
        settings.storeString("launch/registeredPath", settings.launchRegisteredPath, "/kept");
        writeFile(worldPath("launchctl.fail"), "bootstrap\n");
        QVERIFY(!LoginItem::setEnabled(true));
        QVERIFY(QFile::exists(LoginItem::fallbackPlistPath()));
        QCOMPARE(settings.launchRegisteredPath, QStringLiteral("/kept"));
        QVERIFY(log().contains(" W stderr     [login] launchctl bootstrap failed\n"));

        // The plist's place cannot be written: false, no message.
        QFile::remove(LoginItem::fallbackPlistPath());
        QDir().mkpath(LoginItem::fallbackPlistPath());
        QFile::resize(mLog, 0);
        QVERIFY(!LoginItem::setEnabled(true));
        QVERIFY(!log().contains("[login]"));
    }

    // The golden agent for a path with "&" and "<", read by xmllint and by
    // python's plist reader.
    void goldenPlist() {
        useBundle("R&D <lab>", false, QString());
        QVERIFY(LoginItem::setEnabled(true));
        const QString plist =
            TrayTest::home() + "/Library/LaunchAgents/com.halvenworks.Tavro.LoginAgent.plist";
        const QString exe = mBundle + "/Contents/MacOS/Tavro";
        QString escaped = exe;
        escaped.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;");
        const QString golden =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "\t<key>Label</key><string>com.halvenworks.Tavro.LoginAgent</string>\n"
            "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" +
            escaped +
            "</string>\n"
            "\t\t<string>--login</string>\n\t</array>\n"
            "\t<key>RunAtLoad</key><true/>\n\t<key>KeepAlive</key><false/>\n"
            "\t<key>LimitLoadToSessionType</key><string>Aqua</string>\n"
            "\t<key>ProcessType</key><string>Interactive</string>\n</dict>\n</plist>\n";
        QCOMPARE(readFile(plist), golden);

        QProcess xmllint;
        xmllint.start("xmllint", {"--noout", plist});
        QVERIFY(xmllint.waitForFinished(10000));
        QCOMPARE(xmllint.exitCode(), 0);

        QProcess python;
        python.start("python3",
                     {"-c",
                      "import plistlib,sys\n"
                      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                      "print(d['Label']); print(d['ProgramArguments'][0]); print(d['ProgramArguments'][1])\n"
                      "print(d['RunAtLoad'], d['KeepAlive'], d['LimitLoadToSessionType'], d['ProcessType'])",
                      plist});
        QVERIFY(python.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(python.readAllStandardOutput()),
                 "com.halvenworks.Tavro.LoginAgent\n" + exe + "\n--login\nTrue False Aqua Interactive\n");
    }
};

TRAY_TEST_MAIN(LoginItemTest)
#include "LoginItemTest.moc"
