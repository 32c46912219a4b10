// Launch options, the quit origin and its sender, and the relauncher that
// reopens the application after the tray has exited.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/Process.h"
#include "platform/shell/ShellSim.h"
#include "tray/shell/LaunchContext.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>

namespace {

// A bundle "<name>.app" in parent.
QString makeBundle(const QString& parent, const QString& name, const QString& id, const QString& program) {
    // The bundle lives only as long as its parent folder: callers pass a QTemporaryDir, which
    // deletes it when the test function returns.
    const QString bundle = parent + "/" + name + ".app";
    TrayTest::makeBundle(bundle, id, program);
    return bundle;
}

// Packs a four-character code with its first character in the top byte, so "logo" becomes
// 0x6C6F676F. The uchar casts keep a character above 0x7F from sign-extending over the other
// bytes. The text must hold at least four characters.
uint32_t code(const char* four) {
    return uint32_t(uchar(four[0])) << 24 | uint32_t(uchar(four[1])) << 16 | uint32_t(uchar(four[2])) << 8 |
           uint32_t(uchar(four[3]));
}

}  // namespace

// The simulated Apple event and executable path outlive a single test function, so each test that
// sets one puts it back before it ends. The log is shared too, and is emptied where a test reads
// it.
class LaunchContextTest : public QObject {
    Q_OBJECT

    QString mLog;

private slots:
    void initTestCase() { mLog = TrayTest::startLog(TrayTest::root().path()); }

    void options_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("describe");
        QTest::addColumn<QString>("loginItem");
        QTest::newRow("none") << QStringList{"/x/Tavro"} << "mode=user reset=0 preview=off"
                              << "";
        QTest::newRow("login preview 5")
            << QStringList{"/x/Tavro", "--login", "--setup-preview=5"} << "mode=login reset=0 preview=5"
            << "";
        // Phase 21 falls back to 2, while the row for 20 keeps its value, so 20 is the last phase
        // accepted as given.
        QTest::newRow("preview 21") << QStringList{"/x/Tavro", "--setup-preview=21"}
                                    << "mode=user reset=0 preview=2"
                                    << "";
        QTest::newRow("preview x") << QStringList{"/x/Tavro", "--setup-preview=x", "--reset"}
                                   << "mode=user reset=1 preview=2"
                                   << "";
        QTest::newRow("preview 20") << QStringList{"/x/Tavro", "--setup-preview=20"}
                                    << "mode=user reset=0 preview=20"
                                    << "";
        // An unusable later value does not undo an earlier good one: 7 stays, where 0 alone could
        // have given the fallback of 2.
        QTest::newRow("earlier phase kept")
            << QStringList{"/x/Tavro", "--setup-preview=7", "--setup-preview=0"}
            << "mode=user reset=0 preview=7"
            << "";
        QTest::newRow("bare preview")
            << QStringList{"/x/Tavro", "--setup-preview"} << "mode=user reset=0 preview=2"
            << "";
        QTest::newRow("login-item=") << QStringList{"/x/Tavro", "--login-item=status"}
                                     << "mode=user reset=0 preview=off"
                                     << "status";
        QTest::newRow("login-item pair")
            << QStringList{"/x/Tavro", "--login-item", "status"} << "mode=user reset=0 preview=off"
            << "status";
        // With no word after it, the option leaves the command empty.
        QTest::newRow("login-item last")
            << QStringList{"/x/Tavro", "--login-item"} << "mode=user reset=0 preview=off"
            << "";
        // Options match by exact case, so both words are ignored and the defaults remain.
        QTest::newRow("case") << QStringList{"/x/Tavro", "--LOGIN", "--Reset"}
                              << "mode=user reset=0 preview=off"
                              << "";
    }
    void options() {
        QFETCH(QStringList, args);
        const LaunchContext context(args);
        // QTEST compares with the named column of the current row.
        QTEST(context.describe(), "describe");
        QTEST(context.loginItem, "loginItem");
        QVERIFY(!context.userInteracted);
    }

    void quitOrigin() {
        using platform::shell::AppleEvent;
        // Without a current event the sender must stay as the caller left it, which the marker
        // text makes visible.
        QuitReopen::Sender sender;
        sender.bundle = "untouched";
        platform::shell::sim::setCurrentAppleEvent(std::nullopt);
        QCOMPARE(QuitReopen::currentOrigin(&sender), int(QuitReopen::Own));
        QCOMPARE(sender.bundle, std::string("untouched"));

        // Another application's quit names it.
        QTemporaryDir apps;
        const QString bundle = makeBundle(apps.path(), "Sender", "com.example.sender", "/bin/sleep");
        // The sender is looked up from a process id, so a real process has to be alive during the
        // call; sleeping 30 seconds leaves ample time.
        QProcess app;
        app.start(bundle + "/Contents/MacOS/Sender", {"30"});
        QVERIFY(app.waitForStarted());
        AppleEvent event{"aevt", "quit", 0, 0, false, true, int32_t(app.processId())};
        platform::shell::sim::setCurrentAppleEvent(event);
        QCOMPARE(QuitReopen::currentOrigin(&sender), int(QuitReopen::AppleEvent));
        QCOMPARE(sender.bundle, std::string("com.example.sender"));
        QCOMPARE(QString::fromStdString(sender.path), bundle + "/Contents/MacOS/Sender");
        QCOMPARE(sender.pid, qint32(app.processId()));
        QVERIFY(sender.reason.empty());
        app.kill();
        app.waitForFinished();

        // "shut" goes in the fourth field of the event and the others in the third, so a reason is
        // read from either place.
        const struct {
            const char* reason;
            bool typeCode;
            int origin;
        } KReasons[] = {{"logo", true, 1}, {"shut", false, 1}, {"rrst", true, 1}, {"quia", true, 2}};
        for (const auto& r : KReasons) {
            AppleEvent e{
                "aevt", "quit", r.typeCode ? code(r.reason) : 0, r.typeCode ? 0 : code(r.reason), true,
                false,  0};
            platform::shell::sim::setCurrentAppleEvent(e);
            QCOMPARE(QuitReopen::currentOrigin(&sender), r.origin);
            QCOMPARE(sender.reason, std::string(r.reason));
            // The sender object is reused and held the killed application's id before the loop, so
            // 0 here shows that the old value was overwritten.
            QCOMPARE(sender.pid, 0);
        }
        platform::shell::sim::setCurrentAppleEvent(AppleEvent{"aevt", "oapp"});
        // An event other than quit counts as the application's own quit, and the sender argument
        // may be null.
        QCOMPARE(QuitReopen::currentOrigin(nullptr), int(QuitReopen::Own));
        platform::shell::sim::setCurrentAppleEvent(std::nullopt);
    }

    // The relauncher as /bin/sh runs it: it waits for the tray to end,
    // leaves a running copy alone, else starts the program once.
    void relauncherScript() {
        QTemporaryDir world;
        const QString bundle =
            makeBundle(world.path(), "Orvane Mirror", "com.halvenworks.Tavro", FAKE_ENGINE_PATH);
        const QString exe = bundle + "/Contents/MacOS/Orvane Mirror";
        QFile script(world.path() + "/script");
        script.open(QIODevice::WriteOnly);
        script.write("wait 4000; exit 0\nexit 0\nexit 0\n");
        script.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("FAKE_ENGINE_DIR", world.path());
        // Before the first start there is no file to read, and the empty text converts to 0.
        auto runs = [&world] {
            QFile f(world.path() + "/runs");
            f.open(QIODevice::ReadOnly);
            return f.readAll().trimmed().toInt();
        };
        // After -c and the script, sh takes the next word as $0, so the process id, bundle and
        // program arrive as $1, $2 and $3. The environment is passed on so that a copy started by
        // the script counts in the same runs file.
        auto relaunch = [&](qint64 trayPid) {
            auto sh = std::make_unique<QProcess>();
            sh->setProcessEnvironment(env);
            sh->start("/bin/sh", {"-c", QString::fromLatin1(QuitReopen::KReopenScript), "tavro-reopen",
                                  QString::number(trayPid), bundle, exe});
            return sh;
        };

        // A copy already runs: nothing is started.
        QProcess running;
        running.setProcessEnvironment(env);
        running.start(exe, QStringList());
        QVERIFY(running.waitForStarted());
        // Being started is not yet being counted; waiting for 1 here keeps the first copy's own
        // count from being mistaken for a second start.
        QTRY_COMPARE(runs(), 1);
        // This id is above the highest that Linux hands out, so there is no tray to wait for.
        auto sh = relaunch(999999999);
        QTRY_COMPARE_WITH_TIMEOUT(sh->state(), QProcess::NotRunning, 5000);
        QCOMPARE(sh->exitCode(), 0);
        QCOMPARE(runs(), 1);
        // The first copy must be gone, or the next relauncher would find it running and start
        // nothing.
        running.kill();
        running.waitForFinished();

        // Waits for the tray to end, then starts the program once.
        QProcess tray;
        tray.start("sleep", {"1"});
        QVERIFY(tray.waitForStarted());
        QElapsedTimer clock;
        clock.start();
        sh = relaunch(tray.processId());
        QTRY_COMPARE_WITH_TIMEOUT(runs(), 2, 8000);
        QVERIFY(clock.elapsed() >= 1000);
        QTRY_COMPARE_WITH_TIMEOUT(sh->state(), QProcess::NotRunning, 5000);
        QTest::qWait(200);  // room for a wrong second start
        QCOMPARE(runs(), 2);
    }

    void reopenAfterExit() {
        QFile::resize(mLog, 0);
        // The refused call must not use up the single start: the later call from inside a bundle
        // still launches.
        QuitReopen::reopenAfterExit();
        QVERIFY(
            TrayTest::logText(mLog).contains(" I reopen     not running from an app bundle, not reopening"));
        // Inside a bundle whose program is missing, so the relauncher that
        // outlives this test starts nothing.
        QTemporaryDir apps;
        const QString bundle = makeBundle(apps.path(), "Orvane Mirror", "com.halvenworks.Tavro", QString());
        platform::shell::sim::setExecutablePath((bundle + "/Contents/MacOS/Tavro").toStdString());
        QuitReopen::reopenAfterExit();
        QuitReopen::reopenAfterExit();
        platform::shell::sim::setExecutablePath({});
        const QString log = TrayTest::logText(mLog);
        // Two calls were made from the bundle, but one line is expected, so a repeated call starts
        // no second relauncher.
        QCOMPARE(log.count("relauncher started for " + bundle), 1);
    }
};

TRAY_TEST_MAIN(LaunchContextTest)
#include "LaunchContextTest.moc"
