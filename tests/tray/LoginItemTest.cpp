// The login item: the system service for a bundle that carries its agent
// plist, and the launchctl fallback (a recording fake in the simulated
// world, and the system's launchctl stand-in) for one that does not, with
// the recorded bundle path; either way, as Linux starts login items, the
// session's autostart entry, which GLib's desktop-entry launcher runs.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/Process.h"
#include "platform/shell/ShellSim.h"
#include "platform/world/World.h"
#include "tray/shell/LoginItem.h"
#include "tray/shell/Settings.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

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
        // The program writes the words it was started with where the test asks.
        writeFile(mBundle + "/Contents/MacOS/Tavro",
                  "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$ARGV_OUT.part\" && mv \"$ARGV_OUT.part\" "
                  "\"$ARGV_OUT\"\n",
                  true);
        if (!id.isEmpty())
            writeFile(mBundle + "/Contents/Info.plist", "<plist><dict><key>CFBundleIdentifier</key><string>" +
                                                            id.toUtf8() + "</string></dict></plist>");
        if (agentPlist) TrayTest::writeLoginAgent(mBundle, id);
        platform::shell::sim::setExecutablePath((mBundle + "/Contents/MacOS/Tavro").toStdString());
    }
    QStringList launchctlCalls() const {
        return readFile(worldPath("launchctl.calls")).split('\n', Qt::SkipEmptyParts);
    }
    void setLoginWorld(const Json& value) {
        platform::world::write(platform::shell::sim::KLoginItemsFile, value);
    }
    QString log() const { return TrayTest::logText(mLog); }
    QString exe() const { return mBundle + "/Contents/MacOS/Tavro"; }

    // Runs an autostart entry as a session manager does (GLib's launcher
    // reads its Exec by the desktop-entry rules); the words the program was
    // started with, empty when it did not start.
    static QStringList runEntry(const QString& entry) {
        const QString out = TrayTest::root().path() + "/argv.txt";
        QFile::remove(out);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ARGV_OUT", out);
        QProcess gio;
        gio.setProcessEnvironment(env);
        gio.start("gio", {"launch", entry});
        if (!gio.waitForFinished(30000) || gio.exitCode() != 0) return {};
        QDeadlineTimer deadline(30000);
        while (!QFile::exists(out) && !deadline.hasExpired())
            QThread::msleep(10);
        return readFile(out).split('\n', Qt::SkipEmptyParts);
    }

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
        QDir(qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart").removeRecursively();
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

    // Turned on through the service, the agent is the session's autostart
    // entry: its Exec starts the bundle's program with --login, whatever the
    // bundle's path holds; turned off, the entry goes.
    void serviceWritesTheAutostartEntry_data() {
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain") << "plain";
        // ("%" is left out: GLib checks the program's path before it reads "%%" as "%".)
        QTest::newRow("shell and entry characters") << "R&D <lab> \"q\" $HOME `x` back\\slash 'one'";
    }
    void serviceWritesTheAutostartEntry() {
        QFETCH(QString, folder);
        useBundle(folder, true);
        QVERIFY(LoginItem::setEnabled(true));
        const QString entry = TrayTest::autostartEntry();
        QVERIFY(QFileInfo(entry).isFile());
        QCOMPARE(runEntry(entry), (QStringList{exe(), "--login"}));
        QCOMPARE(LoginItem::status(), int(LoginItem::Enabled));
        QVERIFY(LoginItem::setEnabled(false));
        QVERIFY(!QFileInfo::exists(entry));
        QCOMPARE(LoginItem::status(), int(LoginItem::NotRegistered));
    }

    // The status is read back from the session: an entry the person removed
    // or hid no longer counts, and start-up registers again; one waiting for
    // approval has no entry; one a forgotten world still lists is turned off.
    void statusReadsTheEntryBack_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("status");
        QTest::newRow("removed") << "removed" << int(LoginItem::NotRegistered);
        QTest::newRow("hidden") << "hidden" << int(LoginItem::NotRegistered);
        QTest::newRow("a link in its place") << "link" << int(LoginItem::NotRegistered);
        QTest::newRow("world forgotten") << "world" << int(LoginItem::Enabled);
        QTest::newRow("waiting for approval") << "approval" << int(LoginItem::RequiresApproval);
    }
    void statusReadsTheEntryBack() {
        QFETCH(QString, change);
        QFETCH(int, status);
        useBundle("a", true);
        const QString entry = TrayTest::autostartEntry();
        if (change == "approval") setLoginWorld(Json::object({{"approvalRequired", true}}));
        QVERIFY(LoginItem::setEnabled(true));
        if (change == "removed") QFile::remove(entry);
        if (change == "hidden") writeFile(entry, readFile(entry).toUtf8() + "Hidden=true\n");
        if (change == "link") {
            QFile::rename(entry, entry + ".kept");
            QFile::link(entry + ".kept", entry);
        }
        if (change == "world") setLoginWorld(Json::object());
        QCOMPARE(LoginItem::status(), status);
        if (change == "approval") QVERIFY(!QFileInfo::exists(entry));
        Settings::instance().launchAtLogin = true;
        LoginItem::revalidate();
        QCOMPARE(log().contains("re-registering"), status == LoginItem::NotRegistered);
        if (status == LoginItem::NotRegistered) QCOMPARE(LoginItem::status(), int(LoginItem::Enabled));
        QVERIFY(LoginItem::setEnabled(false));
        QVERIFY(!QFileInfo::exists(entry) && !QFileInfo(entry).isSymLink());
        QCOMPARE(LoginItem::status(), int(LoginItem::NotRegistered));
    }

    // The entry's place: the settings folder's autostart folder, else the
    // home's .config (a relative XDG_CONFIG_HOME does not count); a link at
    // the entry's name is replaced, never written through.
    void entryPlace_data() {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("folder");
        QTest::newRow("XDG_CONFIG_HOME")
            << qgetenv("XDG_CONFIG_HOME") << qEnvironmentVariable("XDG_CONFIG_HOME");
        QTest::newRow("unset") << QByteArray() << TrayTest::home() + "/.config";
        QTest::newRow("relative") << QByteArray("config") << TrayTest::home() + "/.config";
    }
    void entryPlace() {
        QFETCH(QByteArray, config);
        QFETCH(QString, folder);
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        struct Restore {
            QByteArray value;
            ~Restore() { qputenv("XDG_CONFIG_HOME", value); }
        } restore{saved};
        if (config.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", config);
        useBundle("a", true);
        const QString entry = folder + "/autostart/com.halvenworks.Tavro.LoginAgent.desktop";
        const QString victim = TrayTest::root().path() + "/victim.desktop";
        writeFile(victim, "mine\n");
        QDir().mkpath(folder + "/autostart");
        QFile::remove(entry);
        QVERIFY(QFile::link(victim, entry));
        QVERIFY(LoginItem::setEnabled(true));
        QCOMPARE(readFile(victim), QStringLiteral("mine\n"));
        QVERIFY(QFileInfo(entry).isFile() && !QFileInfo(entry).isSymLink());
        QCOMPARE(QDir(folder + "/autostart").entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{"com.halvenworks.Tavro.LoginAgent.desktop"});
        QVERIFY(LoginItem::setEnabled(false));
        QVERIFY(!QFileInfo::exists(entry));
    }

    // Without an agent in the bundle, through the system's launchctl (our
    // stand-in): the written agent becomes the autostart entry, enabling
    // twice boots the old one out first, and turning it off removes it.
    void fallbackThroughTheSystemsLaunchctl() {
        const QString fake = worldPath("bin/launchctl");
        QVERIFY(QFile::rename(fake, fake + ".away"));
        struct Restore {
            QString path;
            ~Restore() { QFile::rename(path + ".away", path); }
        } restore{fake};
        useBundle("R&D <lab>", false);
        QVERIFY(LoginItem::setEnabled(true));
        QVERIFY(LoginItem::setEnabled(true));
        const QString entry = TrayTest::autostartEntry();
        QCOMPARE(runEntry(entry), (QStringList{exe(), "--login"}));
        Json registry;
        QVERIFY(platform::world::read("launchd.json", &registry));
        QCOMPARE(QString::fromStdString(
                     registry["agents"]["com.halvenworks.Tavro.LoginAgent"]["plist"].toString()),
                 LoginItem::fallbackPlistPath());
        QCOMPARE(Settings::instance().launchRegisteredPath, mBundle);
        QVERIFY(LoginItem::setEnabled(false));
        QVERIFY(!QFileInfo::exists(entry));
        QVERIFY(!QFileInfo::exists(LoginItem::fallbackPlistPath()));
        QVERIFY(!log().contains("[login]"));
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
