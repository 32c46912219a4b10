// The Tavro program as a person and the system start it: the one-shot
// commands (their output and exit codes), a running tray with the engine
// behind it answering a second start, and the orderly quit from SIGTERM and
// from --quit, with the engine gone before the tray; the arguments it does
// not know, and a world folder it cannot use.
#include "TrayProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>

using TrayTest::freePort;
using TrayTest::lineOf;
using TrayTest::runOnce;
using TrayTest::TrayProcess;

namespace {

const char* const KGoldenHelp =
    "Orvane Mirror tray\n"
    "\n"
    "Appearance:\n"
    "  --skin=NAME    which design language to draw (mac|winui; default mac)\n"
    "\n"
    "Diagnostics:\n"
    "  --verbose, -v      log the per-event categories (window and frame tracing)\n"
    "  --log-console      attach to the launching terminal and print there too\n"
    "  --log-file=PATH    write the log to PATH instead of the default location\n"
    "  --log-dir=DIR      keep logs in DIR instead of the default location\n"
    "  --no-log-file      do not write a log file\n"
    "  --diagnose         write the rendering capability report and exit\n"
    "  --gfx=MODE         auto (default), hardware, warp or raster; forces the\n"
    "                     scene-graph path so all three can be tested anywhere\n"
    "  --icons=WHICH      auto (default), font, traced, or a font family: draw\n"
    "                     icons as characters in the system icon font, as the\n"
    "                     outlines traced from it, or as the named family would\n"
    "  --set KEY=VALUE    read a setting as VALUE for this run, and store nothing\n"
    "                     repeatable; KEY is a stored key, e.g. server/compatibilityMode\n"
    "  --probe[=SECONDS]  open the menu, trace it, report and exit; no user needed\n"
    "  --probe-shots=DIR  save what the window drew and what reached the screen\n"
    "  --stage              the tray menu in every state, with no engine\n"
    "  --stage-shoot=DIR    walk them all and save a picture of each\n"
    "  --audit            walk every window and report layout and contrast faults\n"
    "  --audit-dir=DIR    also dump each window's geometry there as JSON\n"
    "  --audit-diff=A,B   compare two dumps and exit; no UI, no skin needed\n"
    "  --gallery          open a window with every component in every state\n"
    "  --login            started by the login agent: show nothing, take no focus\n"
    "  --reset            clear every stored setting, then run normally\n"
    "  --login-item=CMD   on, off or status; drives the login item and exits\n"
    "  --quit             ask the running copy to close, wait for it, and exit\n"
    "  --show-advanced    ask the running copy to open Advanced, even during setup\n"
    "  --setup-preview=N  walk the setup wizard from phase N with nothing behind it\n";

QString quietRead(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.readAll());
}

QString settingsPath() {
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Orvane/Orvane Mirror.conf");
}

// Stored settings of a finished setup on the engine's port, in
// compatibility mode: the engine then runs without the tablet's mode,
// whose LAN beacon must not reach the real network. The microphone the
// bundle's package would install was skipped (the repair key of this
// version with no receipt), so the wizard does not come back for it.
void storeSettings(int port) {
    QFile::remove(settingsPath());
    QSettings s(settingsPath(), QSettings::IniFormat);
    s.setValue(QStringLiteral("server/port"), port);
    s.setValue(QStringLiteral("server/compatibilityMode"), true);
    s.setValue(QStringLiteral("setup/complete"), true);
    s.setValue(QStringLiteral("remoteMic/declinedRepair"), QStringLiteral("26.11.17|@0"));
    s.sync();
}

// The simulated login-item service's state ("" for a fresh one).
void setLoginWorld(const QByteArray& json) {
    TrayTest::writeFile(qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/loginitems.json"),
                        json.isEmpty() ? QByteArray("{}") : json);
}

// The system's refusal of the next registration.
const char* const KRefusingWorld = "{\"registerFailure\": {\"error\": false}}";

QVariant storedValue(const QString& key) {
    QSettings s(settingsPath(), QSettings::IniFormat);
    return s.value(key);
}

// The engine's arguments after the tray's own.
QStringList engineArgs() {
    return {QStringLiteral("--engine"), QStringLiteral("--test-pattern"), QStringLiteral("64x48")};
}

// The pids of the tray's TavroServer children.
QList<pid_t> engineChildren(qint64 trayPid) {
    QList<pid_t> pids;
    for (const QFileInfo& entry :
         QDir(QStringLiteral("/proc")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const pid_t pid = entry.fileName().toInt(&ok);
        if (!ok) continue;
        const QString stat = quietRead(entry.filePath() + QStringLiteral("/stat"));
        const int close = stat.lastIndexOf(QLatin1Char(')'));
        const QString comm =
            stat.mid(stat.indexOf(QLatin1Char('(')) + 1, close - stat.indexOf(QLatin1Char('(')) - 1);
        const QStringList rest = stat.mid(close + 2).split(QLatin1Char(' '));
        if (comm == QLatin1String("TavroServer") && rest.size() > 1 && rest[1].toLongLong() == trayPid)
            pids << pid;
    }
    return pids;
}

bool alive(pid_t pid) {
    const QString stat = quietRead(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty()) return false;
    const int close = stat.lastIndexOf(QLatin1Char(')'));
    return stat.mid(close + 2, 1) != QLatin1String("Z");
}

}  // namespace

class TrayProgramTest : public QObject {
    Q_OBJECT

private slots:
    void helpIsTheUsageTexts_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("--help") << QStringList{"--help"};
        QTest::newRow("-h") << QStringList{"-h"};
        QTest::newRow("--help --quit") << QStringList{"--help", "--quit"};
        QTest::newRow("--quit --help") << QStringList{"--quit", "--help"};
    }
    void helpIsTheUsageTexts() {
        QFETCH(QStringList, args);
        const TrayTest::Run r = runOnce(args);
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, QString::fromUtf8(KGoldenHelp));
        QCOMPARE(r.err, QString());
    }

    // The help alone, also where the tray would keep a log: nothing on
    // standard error and no log file (which would push an older one out).
    void helpWritesNoLog() {
        const QString logs = qEnvironmentVariable("HOME") + QStringLiteral("/Library/Logs/Orvane Mirror");
        QDir(logs).removeRecursively();
        QProcess p;
        p.start(TrayTest::tavroPath(), {QStringLiteral("--help"), QStringLiteral("--bogus")});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(KGoldenHelp));
        QCOMPARE(QString::fromUtf8(p.readAllStandardError()), QString());
        QVERIFY(QDir(logs).entryList({QStringLiteral("tray-*.log")}, QDir::Files).isEmpty());
    }

    // An argument no part of the tray reads (macOS passes its own) is named
    // in one line on standard error, and the run goes on; the values of
    // --set and --login-item, and the engine's arguments, are not named.
    void unknownArgumentsAreNamed_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("line");
        QTest::newRow("one") << QStringList{"--quit", "--bogus"}
                             << "W tray       ignoring arguments the tray does not know: \"--bogus\"\n";
        QTest::newRow("two") << QStringList{"-psn_0_4242", "--quit", "stray word"}
                             << "W tray       ignoring arguments the tray does not know: \"-psn_0_4242\" "
                                "\"stray word\"\n";
        QTest::newRow("values and the engine's")
            << QStringList{"--set", "server/port=5999", "--gfx=raster", "--quit", "--engine", "--bogus"}
            << QString();
    }
    void unknownArgumentsAreNamed() {
        QFETCH(QStringList, args);
        QFETCH(QString, line);
        const TrayTest::Run r = runOnce(args);
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, QStringLiteral("no-tray\n"));
        if (line.isEmpty()) {
            QVERIFY2(!r.err.contains(QLatin1String("ignoring")), qPrintable(r.err));
        } else {
            QCOMPARE(r.err.count(QLatin1String("ignoring")), 1);
            QVERIFY2(r.err.contains(line), qPrintable(r.err));
        }
    }

    // A world folder the tray cannot use: the line after the log's header
    // names the folder and why, and every run that needs the world stops
    // there with a failure; a request to a running copy goes on.
    void unusableWorld_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        for (const char* kind : {"file", "other account's folder"}) {
            QTest::addRow("%s, ordinary run", kind) << kind << QStringList{} << 1 << QString();
            QTest::addRow("%s, login-item status", kind)
                << kind << QStringList{"--login-item=status"} << 1 << QString();
            QTest::addRow("%s, reset", kind) << kind << QStringList{"--reset"} << 1 << QString();
        }
        QTest::newRow("file, quit") << "file" << QStringList{"--quit"} << 0 << "no-tray\n";
    }
    void unusableWorld() {
        QFETCH(QString, kind);
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, out);
        storeSettings(freePort());
        QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/tray-world-XXXXXX"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QString program = TrayTest::tavroPath();
        QStringList arguments = QStringList{QStringLiteral("--no-log-file")} + args;
        QString world;
        QString lacks;
        if (kind == QLatin1String("file")) {
            world = scratch.path() + QStringLiteral("/world");
            TrayTest::writeFile(world, "{}");
            lacks = QStringLiteral(" is not a folder");
        } else {
            // root's 0700 folder, and the tray run as an account of its own.
            world = scratch.path();
            uid_t uid = 4243;
            while (::getpwuid(uid))
                ++uid;
            program = QStringLiteral("setpriv");
            arguments =
                QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                            QStringLiteral("--clear-groups"), TrayTest::tavroPath()} +
                arguments;
            lacks = QStringLiteral(" belongs to uid 0, not to this user (uid %1)").arg(uid);
        }
        env.insert(QStringLiteral("TAVRO_SIM_DIR"), world);
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(program, arguments);
        QVERIFY(p.waitForFinished(10000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.exitCode() == code, qPrintable(err));
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), out);
        const QStringList lines = err.split(QLatin1Char('\n'));
        QVERIFY2(lines.value(0).contains(QLatin1String(" I diag       log started ")), qPrintable(err));
        const QString reason =
            QStringLiteral("E tray       the simulated world \"%1\" named by TAVRO_SIM_DIR%2")
                .arg(world, lacks) +
            (code == 0 ? QString() : QStringLiteral("; stopping"));
        QVERIFY2(lines.value(1).endsWith(reason), qPrintable(err));
        QCOMPARE(err.count(QLatin1String("the simulated world")), 1);
        // A run that stops says nothing more.
        if (code != 0) QVERIFY2(lines.size() == 3 && lines[2].isEmpty(), qPrintable(err));
        if (kind == QLatin1String("file")) QVERIFY(QFileInfo(world).isFile());
    }

    // Without a running copy every request reports so; --login-item= is
    // answered by this process alone.
    void oneShotsWithoutATray_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<QByteArray>("loginWorld");
        QTest::newRow("quit") << QStringList{"--quit"} << 0 << "no-tray\n"
                              << "" << QByteArray();
        QTest::newRow("show-advanced") << QStringList{"--show-advanced"} << 1 << "no-tray\n"
                                       << "" << QByteArray();
        QTest::newRow("display-test")
            << QStringList{"--display-test=preset:2"} << 1 << "display-action-failed\n"
            << "" << QByteArray();
        QTest::newRow("login-item status")
            << QStringList{"--login-item=status"} << 0
            << "LOGIN_ITEM status=not-registered intent=off path=" TAVRO_BUNDLE_DIR "\n"
            << "" << QByteArray();
        QTest::newRow("login-item other word")
            << QStringList{"--login-item=sometimes"} << 2 << ""
            << "[login] unknown --login-item command: sometimes" << QByteArray();
        QTest::newRow("login-item empty") << QStringList{"--login-item="} << 2 << ""
                                          << "[login] unknown --login-item command: \n"
                                          << QByteArray();
        QTest::newRow("login-item on refused")
            << QStringList{"--login-item=on"} << 1 << ""
            << "[login] the system refused to turn the login item on" << QByteArray(KRefusingWorld);
        QTest::newRow("audit-diff not two paths")
            << QStringList{"--audit-diff=/tmp"} << 2 << ""
            << "--audit-diff= takes two paths separated by a comma" << QByteArray();
    }
    void oneShotsWithoutATray() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QByteArray, loginWorld);
        QFile::remove(settingsPath());
        setLoginWorld(loginWorld);
        const TrayTest::Run r = runOnce(args);
        QCOMPARE(r.code, code);
        QCOMPARE(r.out, out);
        QVERIFY2(r.err.contains(err), qPrintable(r.err));
    }

    // With no display and no Qt platform named, as a script or an ssh
    // session runs them, also where a Wayland display is named that nothing
    // answers (and Qt has no Wayland platform to reach one with): the
    // one-shot commands answer and exit with their codes, the reset clears
    // the store, and a run that would show the tray says why it cannot
    // instead of aborting.
    void oneShotsWithoutADisplay_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<QByteArray>("loginWorld");
        QTest::addColumn<QString>("wayland");
        const QString noDisplay = QStringLiteral("[tray] no display to show the tray on");
        for (const QString& wayland : {QString(), QStringLiteral("wayland-dead")}) {
            const QString suffix = wayland.isEmpty() ? QString() : QStringLiteral(", ") + wayland;
            auto row = [&suffix](const char* name) -> QTestData& {
                return QTest::newRow(qPrintable(QLatin1String(name) + suffix));
            };
            const QByteArray none;
            row("login-item status") << QStringList{"--login-item=status"} << 0
                                     << "LOGIN_ITEM status=not-registered intent=off path=" TAVRO_BUNDLE_DIR
                                        "\n"
                                     << "" << none << wayland;
            row("login-item other word")
                << QStringList{"--login-item=sometimes"} << 2 << ""
                << "[login] unknown --login-item command: sometimes" << none << wayland;
            row("diagnose") << QStringList{"--diagnose"} << 0 << "systemTrayAvailable=0 notifications="
                            << "" << none << wayland;
            row("quit") << QStringList{"--quit"} << 0 << "no-tray\n"
                        << "" << none << wayland;
            row("help") << QStringList{"--help"} << 0 << "--login-item=CMD"
                        << "" << none << wayland;
            row("login-item on refused") << QStringList{"--login-item=on"} << 1 << ""
                                         << "[login] the system refused to turn the login item on"
                                         << QByteArray(KRefusingWorld) << wayland;
            row("show-advanced") << QStringList{"--show-advanced"} << 1 << "no-tray\n"
                                 << "" << none << wayland;
            row("display-test") << QStringList{"--display-test=advanced:1"} << 1 << "display-action-failed\n"
                                << "" << none << wayland;
            row("audit-diff") << QStringList{"--audit-diff=only-one"} << 2 << ""
                              << "--audit-diff= takes two paths separated by a comma" << none << wayland;
            row("reset") << QStringList{"--reset"} << 1 << "[tray] reset all settings to defaults\n"
                         << noDisplay << none << wayland;
            row("ordinary run") << QStringList{} << 1 << "" << noDisplay << none << wayland;
        }
    }
    void oneShotsWithoutADisplay() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QByteArray, loginWorld);
        QFETCH(QString, wayland);
        storeSettings(5999);
        setLoginWorld(loginWorld);
        QProcessEnvironment env = TrayTest::withoutDisplay();
        if (!wayland.isEmpty()) env.insert(QStringLiteral("WAYLAND_DISPLAY"), wayland);
        const TrayTest::Run r = runOnce(args, 10000, env);
        QCOMPARE(r.code, code);
        QVERIFY2(r.out.contains(out), qPrintable(r.out));
        QVERIFY2(r.err.contains(err), qPrintable(r.err));
        QVERIFY2(!r.err.contains(QLatin1String("could not connect to display")), qPrintable(r.err));
        QVERIFY2(!r.err.contains(QLatin1String("wayland")), qPrintable(r.err));
        QCOMPARE(storedValue(QStringLiteral("server/port")).isValid(),
                 !args.contains(QStringLiteral("--reset")));
    }

    // The login item as a person turns it on from a shell, and the login
    // that follows: the autostart entry, run as a session manager runs it
    // (GLib's desktop-entry launcher), starts the tray as the login agent
    // does (launch mode login), in a session that names no fontconfig file:
    // the tray takes the skins' file from its bundle and its faces resolve
    // to the DejaVu ones; off removes the entry.
    void loginItemStartsTheTrayAtLogin() {
        storeSettings(freePort());
        setLoginWorld(QByteArray());
        const QString on = QStringLiteral("LOGIN_ITEM status=enabled intent=on path=" TAVRO_BUNDLE_DIR "\n");
        TrayTest::Run r = runOnce({"--login-item=on"});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, on);
        r = runOnce({"--login-item=status"});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, on);
        const QString entry = TrayTest::autostartEntry();
        QVERIFY(QFileInfo(entry).isFile());

        // The login session: a desktop (offscreen here) and no terminal.
        const QString logs = qEnvironmentVariable("HOME") + QStringLiteral("/Library/Logs/Orvane Mirror");
        QDir(logs).removeRecursively();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("FONTCONFIG_FILE"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess session;
        session.setProcessEnvironment(env);
        session.setStandardOutputFile(QProcess::nullDevice());
        session.setStandardErrorFile(QProcess::nullDevice());
        session.start(QStringLiteral("gio"), {QStringLiteral("launch"), entry});
        QVERIFY(session.waitForFinished(30000));
        QCOMPARE(session.exitCode(), 0);

        // The started tray logs where a person's tray logs, its pid in the name.
        QString log;
        pid_t pid = 0;
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            const QFileInfoList found = QDir(logs).entryInfoList({QStringLiteral("tray-*.log")}, QDir::Files);
            if (!found.isEmpty()) {
                log = found.first().filePath();
                pid = pid_t(found.first().completeBaseName().section(QLatin1Char('-'), -1).toLongLong());
                if (quietRead(log).contains(QLatin1String("event loop started"))) break;
            }
            QThread::msleep(50);
        }
        struct EndTray {
            pid_t pid;
            ~EndTray() {
                if (pid > 0 && alive(pid)) ::kill(pid, SIGKILL);
            }
        } endTray{pid};
        QVERIFY2(quietRead(log).contains(QLatin1String("event loop started")), qPrintable(quietRead(log)));
        QVERIFY2(quietRead(log).contains(QLatin1String("launch mode=login ")), qPrintable(quietRead(log)));
        QVERIFY2(quietRead(log).contains(QStringLiteral("fontconfig file: " TAVRO_BUNDLE_DIR
                                                        "/Contents/Resources/fonts.conf (the bundle's)")),
                 qPrintable(quietRead(log)));
        QVERIFY2(quietRead(log).contains(QLatin1String(
                     "faces: Baskerville=DejaVu Serif, Optima=DejaVu Sans, Menlo=DejaVu Sans Mono")),
                 qPrintable(quietRead(log)));
        QCOMPARE(quietRead(QStringLiteral("/proc/%1/cmdline").arg(pid)),
                 QStringLiteral(TAVRO_BUNDLE_DIR "/Contents/MacOS/Tavro") + QChar(0) +
                     QStringLiteral("--login") + QChar(0));
        r = runOnce({"--quit"}, 25000);
        QCOMPARE(r.out, QStringLiteral("stopped\n"));
        QDeadlineTimer gone(15000);
        while (alive(pid) && !gone.hasExpired())
            QThread::msleep(20);
        QVERIFY(!alive(pid));

        r = runOnce({"--login-item=off"});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out,
                 QStringLiteral("LOGIN_ITEM status=not-registered intent=off path=" TAVRO_BUNDLE_DIR "\n"));
        QVERIFY(!QFileInfo::exists(entry));
    }

    // --diagnose writes the build report and ends; the first --gfx= wins.
    void diagnoseReportsAndFirstGfxWins() {
        const QString log = TrayTest::root().path() + QStringLiteral("/diagnose.log");
        QProcess p;
        p.start(TrayTest::tavroPath(), {"--log-file=" + log, "--diagnose", "--gfx=raster", "--gfx=warp",
                                        "--icons=font", "--icons=traced"});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 0);
        // The report reaches standard output as the log has it.
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(out.contains(QLatin1String(" I diag       ---- build ----\n")), qPrintable(out));
        QVERIFY2(out.contains(QLatin1String("systemTrayAvailable=0 notifications=")), qPrintable(out));
        QVERIFY2(!err.contains(QLatin1String("systemTrayAvailable=")), qPrintable(err));
        // Its header says where the echo goes, and its words name what this
        // platform has: the software scene graph forced, no Direct3D.
        QVERIFY2(out.contains(QStringLiteral(" file=%1 stderr=0 verbose=1 stdout=1\n").arg(log)),
                 qPrintable(out));
        QVERIFY2(out.contains(QLatin1String(" I gfx        api=software\n")), qPrintable(out));
        QVERIFY2(!out.contains(QLatin1String("D3D11")) && !out.contains(QLatin1String("d3d11.dll")),
                 qPrintable(out));
        const QString text = TrayTest::readFile(log);
        QCOMPARE(out.count(QLatin1Char('\n')), text.count(QLatin1Char('\n')));
        QVERIFY2(text.contains(QStringLiteral("(built against " QT_VERSION_STR ")")), qPrintable(text));
        QVERIFY(text.contains(QLatin1String(" backend=raster(software scenegraph) ")));
        QVERIFY(text.contains(QLatin1String(" override --gfx=raster\n")));
        QVERIFY(text.contains(QLatin1String("systemTrayAvailable=0 notifications=")));
        QVERIFY(!text.contains(QLatin1String("launch mode=")));
    }

    // A listener that never answers the quit request: no-answer, exit 1.
    void quitAgainstAMuteListener() {
        const QString socket = qEnvironmentVariable("XDG_RUNTIME_DIR") +
                               QStringLiteral("/OrvaneLinkTray%1").arg(qulonglong(::getuid()));
        QProcess socat;
        socat.start(QStringLiteral("socat"),
                    {QStringLiteral("-u"), QStringLiteral("UNIX-LISTEN:%1,unlink-early").arg(socket),
                     QStringLiteral("OPEN:/dev/null")});
        QVERIFY(socat.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 5000);
        const TrayTest::Run r = runOnce({"--quit"});
        ::kill(pid_t(socat.processId()), SIGTERM);
        socat.waitForFinished(5000);
        QFile::remove(socket);
        QCOMPARE(r.out, QStringLiteral("no-answer\n"));
        QCOMPARE(r.code, 1);
    }

    // A running tray: the second starts hand over to it, only the first
    // display action arrives, and --quit stops it in order.
    void secondStartsReachTheRunningTray() {
        const int port = freePort();
        QVERIFY(port > 0);
        storeSettings(port);
        TrayProcess tray(engineArgs());
        QVERIFY2(tray.waitFor(QStringLiteral("connected to tray IPC")), qPrintable(tray.log()));
        QVERIFY(tray.waitFor(QStringLiteral("event loop started")));

        TrayTest::Run r = runOnce({"--show-advanced"});
        QCOMPARE(r.out, QStringLiteral("advanced-shown\n"));
        QCOMPARE(r.code, 0);
        QVERIFY(tray.waitFor(QStringLiteral("act advanced open")));

        r = runOnce({"--display-test=preset:2", "--display-test=best:1"});
        QCOMPARE(r.out, QStringLiteral("display-action-sent\n"));
        QCOMPARE(r.code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(storedValue(QStringLiteral("display/preset")).toInt(), 2, 5000);
        QVERIFY(!storedValue(QStringLiteral("display/resEnable")).isValid());

        // Answered by this process alone; the running tray, its setup done
        // and no choice made, has turned the login item on.
        r = runOnce({"--login-item=status"});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.startsWith(QLatin1String("LOGIN_ITEM status=enabled intent=on")), qPrintable(r.out));

        // --reset clears the store, then hands this start over, also from a
        // shell without a display.
        r = runOnce({"--reset"}, 10000, TrayTest::withoutDisplay());
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains(QLatin1String("[tray] reset all settings to defaults")), qPrintable(r.out));
        QVERIFY(!storedValue(QStringLiteral("display/preset")).isValid());
        QVERIFY(tray.waitFor(QStringLiteral("menu up")));

        r = runOnce({"--quit"}, 25000);
        QCOMPARE(r.out, QStringLiteral("stopped\n"));
        QCOMPARE(r.code, 0);
        QCOMPARE(tray.waitExit(), 0);
        const QString log = tray.log();
        QVERIFY(lineOf(log, "[tray] quit requested") >= 0);
        QVERIFY(lineOf(log, "[host] stopped") > lineOf(log, "[tray] quit requested"));
        QVERIFY(lineOf(log, "---- ui summary ----") > lineOf(log, "[host] stopped"));
        QVERIFY(log.contains(QLatin1String("loopDetected=0")));
        QVERIFY(log.trimmed().endsWith(QLatin1String("exit 0")));
    }

    // SIGTERM: the signal line, the engine stopped by SIGTERM and gone
    // before the tray's summary and exit.
    void sigtermQuitsInOrder() {
        const int port = freePort();
        storeSettings(port);
        TrayProcess tray(engineArgs());
        QVERIFY2(tray.waitFor(QStringLiteral("connected to tray IPC")), qPrintable(tray.log()));
        const QList<pid_t> engines = engineChildren(tray.pid());
        QCOMPARE(engines.size(), 1);
        tray.signal(SIGTERM);
        QVERIFY(tray.waitFor(QStringLiteral("---- ui summary ----")));
        QVERIFY(!alive(engines.first()));
        QCOMPARE(tray.waitExit(), 0);
        const QString log = tray.log();
        const int shutting = lineOf(log, "[tray] shutting down...");
        const int origin =
            lineOf(log, QStringLiteral("origin=signal sig=%1 pid=%2 ").arg(SIGTERM).arg(::getpid()));
        const int stopped = lineOf(log, "[host] stopped");
        const int summary = lineOf(log, "---- ui summary ----");
        QVERIFY2(shutting >= 0 && origin > shutting, qPrintable(log));
        QVERIFY(log.contains(QLatin1String(" setup=0 reopen=0")));
        QVERIFY(stopped > origin);
        QVERIFY(summary > stopped);
        QVERIFY(log.contains(QLatin1String("loopDetected=0")));
        QVERIFY(log.trimmed().endsWith(QLatin1String("exit 0")));
    }

    // A SIGTERM sent from System Settings relaunches the tray after it
    // exits; the same program in a look-alike folder elsewhere does not.
    void sigtermFromSystemSettings_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("reopen");
        const QString world = qEnvironmentVariable("TAVRO_SIM_DIR");
        QTest::newRow("system applications") << world + "/System/Applications/System Settings.app" << true;
        QTest::newRow("look-alike") << world + "/Downloads/System/Applications/System Settings.app" << false;
    }
    void sigtermFromSystemSettings() {
        QFETCH(QString, folder);
        QFETCH(bool, reopen);
        storeSettings(freePort());
        TrayProcess tray({});
        QVERIFY(tray.waitFor(QStringLiteral("event loop started")));
        // A shell run from that folder sends the signal with its builtin
        // kill and stays a moment, so its program can be read.
        const QString sender = folder + QStringLiteral("/Contents/MacOS/bash");
        QDir().mkpath(QFileInfo(sender).absolutePath());
        QFile::remove(sender);
        QVERIFY(QFile::copy(QStringLiteral("/bin/bash"), sender));
        QFile::setPermissions(sender, QFile::ReadOwner | QFile::ExeOwner);
        // Whatever this case decides, a relaunched copy must not outlive it:
        // it would answer the next case's start in its place.
        struct QuitRelaunched {
            bool armed;
            ~QuitRelaunched() {
                if (!armed) return;
                QDeadlineTimer deadline(15000);
                while (!deadline.hasExpired() && runOnce({"--quit"}, 25000).out != QLatin1String("stopped\n"))
                    QThread::msleep(200);
            }
        } quitRelaunched{reopen};
        QProcess killer;
        killer.start(sender, {"-c", QStringLiteral("kill -TERM %1; sleep 1; exit 0").arg(tray.pid())});
        QVERIFY(tray.waitFor(QStringLiteral("origin=signal sig=15 ")));
        QCOMPARE(tray.waitExit(), 0);
        killer.waitForFinished(5000);
        const QString log = tray.log();
        const QString quitLine = log.split(QLatin1Char('\n')).value(lineOf(log, "origin=signal"));
        QVERIFY2(
            quitLine.endsWith(QStringLiteral(" path=%1 setup=0 reopen=%2").arg(sender).arg(reopen ? 1 : 0)),
            qPrintable(quitLine));
        QCOMPARE(log.contains(QLatin1String("relauncher started for")), reopen);
        if (!reopen) return;
        // The relaunched copy comes up; it is asked to quit like any other.
        QDeadlineTimer deadline(15000);
        TrayTest::Run r;
        do {
            QThread::msleep(200);
            r = runOnce({"--quit"}, 25000);
        } while (r.out != QLatin1String("stopped\n") && !deadline.hasExpired());
        quitRelaunched.armed = false;
        QCOMPARE(r.out, QStringLiteral("stopped\n"));
    }

    // Runs with their log in the person's log folder, as a person starts
    // the tray: a one-shot command, or a start that cannot show the tray,
    // prints only its own lines; the start-up report stays in the log file.
    void ownLinesOnly_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("display");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QStringList>("err");  // each line's ending, in order
        QTest::newRow("quit") << QStringList{"--quit"} << true << 0 << "no-tray\n" << QStringList{};
        QTest::newRow("login-item other word")
            << QStringList{"--login-item=sometimes"} << true << 2 << ""
            << QStringList{"[login] unknown --login-item command: sometimes"};
        QTest::newRow("audit-diff not two paths")
            << QStringList{"--audit-diff=only-one"} << true << 2 << ""
            << QStringList{" E audit      --audit-diff= takes two paths separated by a comma"};
        QTest::newRow("unknown option without a display")
            << QStringList{"--bogus"} << false << 1 << ""
            << QStringList{" W tray       ignoring arguments the tray does not know: \"--bogus\"",
                           " W stderr     [tray] no display to show the tray on (no X display or Wayland "
                           "compositor answers)"};
    }
    void ownLinesOnly() {
        QFETCH(QStringList, args);
        QFETCH(bool, display);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QStringList, err);
        QProcess p;
        p.setProcessEnvironment(display ? QProcessEnvironment::systemEnvironment()
                                        : TrayTest::withoutDisplay());
        p.start(TrayTest::tavroPath(), args);
        QVERIFY(p.waitForStarted());
        const qint64 pid = p.processId();
        QVERIFY(p.waitForFinished(10000));
        const QString printed = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitCode(), code);
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), out);
        const QStringList lines = printed.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(lines.size() == err.size(), qPrintable(printed));
        for (qsizetype i = 0; i < lines.size(); ++i)
            QVERIFY2(lines[i].endsWith(err[i]), qPrintable(printed));
        const QString logs = TrayTest::home() + QStringLiteral("/Library/Logs/Orvane Mirror");
        const QStringList found =
            QDir(logs).entryList({QStringLiteral("tray-*-%1.log").arg(pid)}, QDir::Files);
        QCOMPARE(found.size(), 1);
        const QString log = TrayTest::readFile(logs + QLatin1Char('/') + found.first());
        QVERIFY2(log.startsWith(QLatin1String("[    0.")) &&
                     log.contains(QLatin1String(" I diag       log started ")),
                 qPrintable(log));
        QVERIFY2(log.contains(QLatin1String(" I gfx        adapter=(unknown)\n")), qPrintable(log));
        for (const QString& line : lines)
            if (line.startsWith(QLatin1Char('['))) QVERIFY2(log.contains(line), qPrintable(line));
    }

    // A tray that comes up echoes its whole log, the start-up report
    // included, on standard error; a second start handed over to it prints
    // only its own line.
    void trayEchoesItsLogAndAHandOverOnlyItsOwnLine() {
        storeSettings(freePort());
        QProcess tray;
        tray.start(TrayTest::tavroPath(), engineArgs());
        QString echoed;
        QDeadlineTimer deadline(15000);
        while (!echoed.contains(QLatin1String("connected to tray IPC")) && !deadline.hasExpired()) {
            tray.waitForReadyRead(100);
            echoed += QString::fromUtf8(tray.readAllStandardError());
        }
        QVERIFY2(echoed.contains(QLatin1String("connected to tray IPC")), qPrintable(echoed));
        QCOMPARE(echoed.count(QLatin1String(" I diag       log started ")), 1);
        QCOMPARE(echoed.count(QLatin1String(" I diag       ---- build ----\n")), 1);
        QVERIFY(echoed.indexOf(QLatin1String("log started")) <
                echoed.indexOf(QLatin1String("---- build ----")));

        QProcess second;
        second.start(TrayTest::tavroPath(), QStringList());
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(second.readAllStandardOutput()), QString());
        const QString handedOver = QString::fromUtf8(second.readAllStandardError());
        QVERIFY2(handedOver.count(QLatin1Char('\n')) == 1 &&
                     handedOver.endsWith(QLatin1String(
                         " I stdout     [tray] another instance is already running, handing over\n")),
                 qPrintable(handedOver));

        QCOMPARE(runOnce({"--quit"}, 25000).out, QStringLiteral("stopped\n"));
        QVERIFY(tray.waitForFinished(10000));
        // The running tray turned the login item on; the cases after this
        // one start from none.
        setLoginWorld(QByteArray());
        QFile::remove(TrayTest::autostartEntry());
    }

    // An ordinary start with an argument it does not know: the log names
    // it, and the tray comes up with its engine all the same.
    void unknownArgumentDoesNotStopTheTray() {
        storeSettings(freePort());
        TrayProcess tray(QStringList{QStringLiteral("--bogus")} + engineArgs());
        QVERIFY2(tray.waitFor(QStringLiteral("connected to tray IPC")), qPrintable(tray.log()));
        const QString log = tray.log();
        QCOMPARE(log.count(QLatin1String("ignoring arguments")), 1);
        QVERIFY2(log.contains(
                     QLatin1String("W tray       ignoring arguments the tray does not know: \"--bogus\"\n")),
                 qPrintable(log));
        tray.signal(SIGTERM);
        QCOMPARE(tray.waitExit(), 0);
        // The running tray turned the login item on; the cases after this
        // one start from none.
        setLoginWorld(QByteArray());
        QFile::remove(TrayTest::autostartEntry());
    }

    // Which later start-up steps run, by kind of run: the lock (another
    // start finds it), the wizard, and the engine.
    void runKinds_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<bool>("lock");
        QTest::addColumn<QString>("wizardLine");
        QTest::addColumn<bool>("engine");
        QTest::newRow("ordinary, first run")
            << QStringList{} << false << true << "setup watching, flags=\\S+ visible=1" << true;
        QTest::newRow("login start") << QStringList{"--login"} << false << true
                                     << "\\[tray\\] setup needed but this is a login start, deferring"
                                     << true;
        QTest::newRow("preview") << QStringList{"--setup-preview=3"} << true << false
                                 << "setup watching, flags=\\S+ visible=1" << false;
        QTest::newRow("stage") << QStringList{"--stage"} << false << false
                               << "\\[tray\\] scripted run, setup wizard left for the next ordinary launch"
                               << false;
        QTest::newRow("probe") << QStringList{"--probe=30"} << false << false
                               << "\\[tray\\] scripted run, setup wizard left for the next ordinary launch"
                               << true;
    }
    void runKinds() {
        QFETCH(QStringList, args);
        QFETCH(bool, complete);
        QFETCH(bool, lock);
        QFETCH(QString, wizardLine);
        QFETCH(bool, engine);
        storeSettings(freePort());
        if (!complete) {
            QSettings s(settingsPath(), QSettings::IniFormat);
            s.setValue(QStringLiteral("setup/complete"), false);
        }
        TrayProcess tray(args + engineArgs());
        QVERIFY2(tray.waitFor(QStringLiteral("event loop started")), qPrintable(tray.log()));
        QVERIFY2(tray.waitFor(wizardLine), qPrintable(tray.log()));
        if (engine) QVERIFY2(tray.waitFor(QStringLiteral("connected to tray IPC")), qPrintable(tray.log()));
        const TrayTest::Run other = runOnce({"--display-test=preset:1"});
        QCOMPARE(other.code, lock ? 0 : 1);
        tray.signal(SIGTERM);
        QCOMPARE(tray.waitExit(), 0);
        const QString log = tray.log();
        if (!engine) QVERIFY2(!log.contains(QLatin1String("connected to tray IPC")), qPrintable(log));
        // The start-up order: launch line, build of the windows, the event loop.
        QVERIFY(lineOf(log, "launch mode=") < lineOf(log, "tray watching"));
        QVERIFY(lineOf(log, "tray watching") < lineOf(log, "event loop started"));
    }

    // The forcing switches act 1500 ms after start.
    void forcedBannerAndAdvanced() {
        storeSettings(freePort());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString picture = TrayTest::root().path() + QStringLiteral("/forced-banner.png");
        env.insert(QStringLiteral("TAVRO_BANNER_FORCE"), QStringLiteral("1"));
        env.insert(QStringLiteral("TAVRO_STATUS_BANNER_CAPTURE"), picture);
        env.insert(QStringLiteral("TAVRO_BANNER_DUMP"), QStringLiteral("1"));
        env.insert(QStringLiteral("TAVRO_ADVANCED_FORCE"), QString());
        TrayProcess tray({QStringLiteral("--stage"), QStringLiteral("--gfx=raster")}, env);
        QVERIFY(tray.waitFor(QStringLiteral("act advanced open")));
        QVERIFY(tray.waitFor(QStringLiteral("banner +created ")));
        // The revealed banner's picture and its message, as the item dump reads it.
        QVERIFY(tray.waitFor(QStringLiteral("banner +.*text=KX-3 currently using another app color=")));
        QTRY_VERIFY(QFileInfo(picture).size() > 0);
        QProcess identify;
        identify.start(QStringLiteral("identify"),
                       {QStringLiteral("-format"), QStringLiteral("%k"), picture});
        QVERIFY(identify.waitForFinished(20000));
        QVERIFY(QString::fromUtf8(identify.readAllStandardOutput()).toInt() > 8);
        QFile::remove(picture);
        const QString log = tray.log();
        auto secondsOf = [&log](const char* needle) {
            const QString line = log.split(QLatin1Char('\n')).value(lineOf(log, needle));
            return line.mid(1, 9).trimmed().toDouble();
        };
        QVERIFY(secondsOf("act advanced open") >= 1.5);
        QVERIFY(secondsOf("banner     created ") >= 1.5);
        tray.signal(SIGTERM);
        QCOMPARE(tray.waitExit(), 0);
    }

    // A component that cannot be built: its two error lines, one after the
    // other, and the run goes on without that window to an orderly quit.
    void failedComponent_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("menu") << QStringLiteral("Tray");
        QTest::newRow("setup") << QStringLiteral("Setup");
    }
    void failedComponent() {
        QFETCH(QString, name);
        storeSettings(freePort());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TAVRO_TEST_BREAK_QML"), name);
        TrayProcess tray({QStringLiteral("--stage")}, env);
        QVERIFY2(tray.waitFor(QStringLiteral("event loop started")), qPrintable(tray.log()));
        tray.signal(SIGTERM);
        QCOMPARE(tray.waitExit(), 0);
        const QString log = tray.log();
        const QStringList lines = log.split(QLatin1Char('\n'));
        const int built =
            lineOf(log, QStringLiteral("E tray       failed to build %1: qrc:/qml/%1.qml:").arg(name));
        QVERIFY2(built >= 0, qPrintable(log));
        QVERIFY2(
            lines.value(built + 1).endsWith(
                QStringLiteral("E tray       failed to load qrc:/qml/%1.qml (the QML errors above say why)")
                    .arg(name)),
            qPrintable(log));
        QCOMPARE(log.count(QStringLiteral("failed to build")), 1);
        QVERIFY(lineOf(log, "failed to build") < lineOf(log, "event loop started"));
        QVERIFY2(log.contains(QLatin1String("I tray       exit 0")), qPrintable(log));
    }

    void cleanupTestCase() { QFile::remove(settingsPath()); }
};

TRAY_TEST_MAIN(TrayProgramTest)
#include "TrayProgramTest.moc"
