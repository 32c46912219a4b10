// The tray model's settings mirror and launch at login: the Advanced
// window's Apply (what is written, what restarts the engine, what pushes
// the display, a port no engine can listen on), a transient run, the login
// item's four statuses, a refused change and the settings page it opens.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/Process.h"
#include "platform/shell/ShellSim.h"
#include "platform/world/World.h"
#include "tray/model/Tray.h"
#include "tray/shell/Settings.h"

#include <QSignalSpy>

#include <functional>

using P = Tray;
using platform::world::Json;

namespace {

// The seventeen arguments of applySettings, in its order.
struct Apply {
    // The defaults have to match those of the settings store: the "all equal" case applies an
    // untouched Apply to a cleared store and expects no key to be written.
    int port = 5901;
    bool hyperJPG = true;
    bool videoCodec = false;
    bool forceRichCursor = false;
    bool crosshair = false;
    bool compatibilityMode = false;
    bool serverSideCursor = false;
    bool grayscale = false;
    bool grayscaleRed = false;
    bool swapModifiers = false;
    bool clipboard = true;
    bool stickyKeys = false;
    bool fineScrolling = false;
    bool scrollInvertY = false;
    bool scrollInvertX = false;
    bool altBigText = false;
    bool appleScale = false;

    // The arguments are positional and sixteen of them are bools, so two swapped names would still
    // compile. The order here must follow applySettings exactly.
    void to(Tray& tray) const {
        tray.applySettings(port, hyperJPG, videoCodec, forceRichCursor, crosshair, compatibilityMode,
                           serverSideCursor, grayscale, grayscaleRed, swapModifiers, clipboard, stickyKeys,
                           fineScrolling, scrollInvertY, scrollInvertX, altBigText, appleScale);
    }
};

// Every value changed from its default.
Apply allChanged() {
    // altBigText is the one field left at its default. It is stored and pushed without a restart,
    // so a caller that wants it sets it itself, as transientRunWritesNothing does.
    Apply a;
    a.port = 6001;
    a.hyperJPG = false;
    a.videoCodec = a.forceRichCursor = a.crosshair = a.compatibilityMode = a.serverSideCursor = true;
    a.grayscale = a.grayscaleRed = a.swapModifiers = true;
    a.clipboard = false;
    a.stickyKeys = a.fineScrolling = a.scrollInvertY = a.scrollInvertX = a.appleScale = true;
    return a;
}

// The sixteen keys whose change restarts a running engine. They are listed in sorted order because
// they are compared as a whole with storedKeys(), which sorts; server/altBigText is absent for the
// reason above.
const QStringList KEngineKeys = {
    "capture/appleScale",       "color/grayscale",     "color/grayscaleRed", "cursor/crosshair",
    "cursor/forceRich",         "cursor/serverSide",   "input/clipboard",    "input/fineScrolling",
    "input/scrollInvertX",      "input/scrollInvertY", "input/stickyKeys",   "input/swapModifiers",
    "server/compatibilityMode", "server/hyperJPG",     "server/port",        "server/videoCodec"};

// Returns every key in the store, sorted, so that a comparison with a list also catches a key that
// should not have been written.
QStringList storedKeys() {
    Settings& settings = Settings::instance();
    settings.sync();
    QStringList keys = settings.allKeys();
    keys.sort();
    return keys;
}

const char* const KRefusal = "[tray] the system refused to change the login item";

}  // namespace

// QtTest runs the private slots: initTestCase once, init before each test function and each data
// row. The settings singleton, the simulated login items and the log outlive a single test, so
// init resets the first two, while log checks must allow for earlier lines.
class TraySettingsMirrorTest : public QObject {
    Q_OBJECT

    QString mLog;

    // A bundle that carries the login agent (or not) as the running program.
    void useBundle(bool agentPlist) {
        // The old bundle is removed first, because init has already built one with the agent, and
        // its plist would otherwise remain when a test asks for a bundle without it.
        const QString bundle = TrayTest::root().path() + "/apps/Orvane Mirror.app";
        QDir(bundle).removeRecursively();
        TrayTest::writeFile(bundle + "/Contents/MacOS/Tavro", "#!/bin/sh\n", true);
        TrayTest::writeFile(bundle + "/Contents/Info.plist",
                            "<plist><dict><key>CFBundleIdentifier</key><string>com.halvenworks.Tavro</string>"
                            "</dict></plist>");
        if (agentPlist) TrayTest::writeLoginAgent(bundle);
        platform::shell::sim::setExecutablePath((bundle + "/Contents/MacOS/Tavro").toStdString());
    }
    void setLoginWorld(const Json& value) {
        platform::world::write(platform::shell::sim::KLoginItemsFile, value);
    }
    // The login agent registered, in force ("enabled") or waiting for the
    // person's approval ("requires-approval"), or not ("not-registered").
    void registerAgent(const QString& status) {
        // The approval flag is put in the world before the registration, so the agent is
        // registered under it. For "enabled" the same call sets the flag to false.
        setLoginWorld(Json::object({{"approvalRequired", status == QLatin1String("requires-approval")}}));
        platform::shell::ServiceError error;
        if (status != QLatin1String("not-registered"))
            platform::shell::registerService("com.halvenworks.Tavro.LoginAgent.plist", &error);
    }
    // Counts over the whole log since initTestCase. A message that several rows can produce has to
    // be compared with a count taken beforehand.
    int logCount(const QString& needle) const { return TrayTest::logText(mLog).count(needle); }

private slots:
    void initTestCase() { mLog = TrayTest::startLog(TrayTest::root().path()); }
    void init() {
        // The flag is static, so a value left by one test would carry into the next and keep its
        // settings from being written.
        Settings::sTransient = false;
        // Later tests rely on the fields being back at their defaults too:
        // previewKeepsItsOwnAnswer expects launchAtLoginChosen to be false after
        // switchingLaunchAtLogin has set it.
        Settings::instance().clear();
        setLoginWorld(Json::object());
        QFile::remove(TrayTest::autostartEntry());
        useBundle(true);
    }

    // Apply: the keys written, the engine restarted, the display pushed.
    void applySettings() {
        // Each row starts from the defaults and gives the tray state, the edit, the exact keys
        // expected in sorted order, whether a restart is requested, and the origin of each display
        // push.
        const struct {
            const char* name;
            int state;
            std::function<void(Apply&)> change;
            QStringList written;
            bool restart;
            QStringList pushes;
        } KCases[] = {
            {"all equal", P::Running, [](Apply&) {}, {}, false, {}},
            {"big text only",
             P::Running,
             [](Apply& a) { a.altBigText = true; },
             {"server/altBigText"},
             false,
             {"big-text-style"}},
            {"big text and port",
             P::Running,
             [](Apply& a) {
                 // One Apply with both kinds of change must do both things: big text is pushed to
                 // the display, and the port restarts the engine.
                 a.altBigText = true;
                 a.port = 5999;
             },
             {"server/altBigText", "server/port"},
             true,
             {"big-text-style"}},
            {"apple scale alone",
             P::Running,
             [](Apply& a) { a.appleScale = true; },
             {"capture/appleScale"},
             true,
             {}},
            {"every engine setting", P::Running, [](Apply& a) { a = allChanged(); }, KEngineKeys, true, {}},
            {"stopped: written, no restart",
             P::Stopped,
             [](Apply& a) { a.crosshair = true; },
             {"cursor/crosshair"},
             false,
             {}},
            {"starting restarts",
             P::Starting,
             [](Apply& a) { a.clipboard = false; },
             {"input/clipboard"},
             true,
             {}},
            {"waiting restarts",
             P::WaitingPermission,
             [](Apply& a) { a.hyperJPG = false; },
             {"server/hyperJPG"},
             true,
             {}},
        };
        // QtTest calls init once for this whole function, not once per table row, so the loop
        // calls it by hand. Without it the keys written by one row would show up in the next.
        for (const auto& k : KCases) {
            init();
            Tray tray;
            tray.setState(k.state);
            // The spies are attached after setState, so they count only what the Apply causes.
            QSignalSpy changed(&tray, &Tray::settingsChanged);
            QSignalSpy restarts(&tray, &Tray::reqRestart);
            QSignalSpy display(&tray, &Tray::reqDisplay);
            Apply a;
            k.change(a);
            a.to(tray);
            QVERIFY2(storedKeys() == k.written, qPrintable(k.name + (": " + storedKeys().join(' '))));
            // The signal comes once per Apply, however many values differ, and also when none
            // does, as in "all equal".
            QVERIFY2(changed.count() == 1, k.name);
            QVERIFY2(restarts.count() == (k.restart ? 1 : 0), k.name);
            QStringList origins;
            // The eighth argument of reqDisplay carries the origin of the push, such as
            // "big-text-style".
            for (const QList<QVariant>& push : display)
                origins << push.at(7).toString();
            QVERIFY2(origins == k.pushes, qPrintable(k.name + (": " + origins.join(' '))));
            // The properties read the stored values back, as does a fresh store.
            QVERIFY2(tray.port() == a.port && tray.hyperJPG() == (a.hyperJPG ? 1 : 0), k.name);
            QVERIFY2(tray.altBigText() == a.altBigText && tray.appleScale() == a.appleScale, k.name);
            QVERIFY2(tray.clipboard() == a.clipboard && tray.scrollInvertX() == a.scrollInvertX, k.name);
            QSettings reread;
            for (const QString& key : k.written)
                QVERIFY2(reread.contains(key), qPrintable(key));
        }
    }

    // A port no engine can listen on keeps the stored one, with a log line,
    // while the rest of the Apply goes through.
    void portOutsideTheRangeIsKept_data() {
        QTest::addColumn<int>("port");
        // 0 and -1 lie below the range 1..65535 and 70000 above it.
        QTest::newRow("0") << 0;
        QTest::newRow("70000") << 70000;
        QTest::newRow("-1") << -1;
    }
    void portOutsideTheRangeIsKept() {
        QFETCH(int, port);
        Settings& settings = Settings::instance();
        // 6100 is neither the default 5901 nor one of the tested ports, so the checks can tell a
        // kept port from one that fell back to the default.
        settings.store("server/port", settings.serverPort, 6100);
        Tray tray;
        tray.setState(P::Running);
        QSignalSpy restarts(&tray, &Tray::reqRestart);
        Apply a;
        a.port = port;
        // A valid change beside the bad port. It alone accounts for the single restart expected
        // below.
        a.stickyKeys = true;
        a.to(tray);
        QCOMPARE(tray.port(), 6100);
        QCOMPARE(QSettings().value("server/port").toInt(), 6100);
        QVERIFY(tray.stickyKeys());
        QCOMPARE(restarts.count(), 1);
        // The needle includes the port, which differs in each row, so an absolute count of 1 holds
        // although the log is shared.
        QCOMPARE(logCount(QStringLiteral("[tray] port %1 is outside 1..65535, keeping 6100\n").arg(port)), 1);
        // Alone, an out-of-range port changes nothing and restarts nothing.
        a.to(tray);
        // Sticky keys are already on from the first Apply, which leaves the port as the only
        // difference, and the count stays at 1.
        QCOMPARE(restarts.count(), 1);
    }

    // A transient run changes, signals, pushes and restarts, but writes
    // nothing.
    void transientRunWritesNothing() {
        Settings::sTransient = true;
        Tray tray;
        tray.setState(P::Running);
        QSignalSpy restarts(&tray, &Tray::reqRestart);
        QSignalSpy display(&tray, &Tray::reqDisplay);
        Apply a = allChanged();
        a.altBigText = true;
        a.to(tray);
        // Lowered before the first check, because a failing QCOMPARE returns from the function at
        // once and would skip a reset placed at the end.
        Settings::sTransient = false;
        QCOMPARE(storedKeys(), QStringList{});
        QCOMPARE(tray.port(), 6001);
        QVERIFY(tray.altBigText() && tray.appleScale() && !tray.clipboard());
        // Sixteen engine settings changed together still give one restart, and big text gives the
        // one push.
        QCOMPARE(restarts.count(), 1);
        QCOMPARE(display.count(), 1);
    }

    // The login item's status as the two properties report it.
    void loginStatuses_data() {
        QTest::addColumn<bool>("agent");
        QTest::addColumn<QString>("service");
        QTest::addColumn<bool>("supported");
        QTest::addColumn<bool>("atLogin");
        QTest::addColumn<bool>("needsApproval");
        // The empty service name makes loginStatuses skip the registration altogether.
        QTest::newRow("0 no agent in the bundle") << false << "" << false << false << false;
        QTest::newRow("1 not registered") << true << "not-registered" << true << false << false;
        QTest::newRow("2 enabled") << true << "enabled" << true << true << false;
        // An agent waiting for approval still counts as launching at login; only the third
        // property tells it apart from an enabled one.
        QTest::newRow("3 requires approval") << true << "requires-approval" << true << true << true;
    }
    void loginStatuses() {
        QFETCH(bool, agent);
        QFETCH(QString, service);
        QFETCH(bool, supported);
        QFETCH(bool, atLogin);
        QFETCH(bool, needsApproval);
        // The bundle comes first, since the registration names the agent's plist only by file
        // name, and the Tray is built once both are in place.
        useBundle(agent);
        if (!service.isEmpty()) registerAgent(service);
        Tray tray;
        QCOMPARE(tray.launchAtLoginSupported(), supported);
        QCOMPARE(tray.launchAtLogin(), atLogin);
        QCOMPARE(tray.launchAtLoginNeedsApproval(), needsApproval);
    }

    // Switching: the choice is recorded either way; a refusal is logged and
    // the property keeps the system's answer.
    void switchingLaunchAtLogin_data() {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("atLogin");
        QTest::newRow("accepted") << false << true;
        QTest::newRow("refused") << true << false;
    }
    void switchingLaunchAtLogin() {
        QFETCH(bool, refused);
        QFETCH(bool, atLogin);
        if (refused) setLoginWorld(Json::object({{"registerFailure", Json::object({{"error", false}})}}));
        Tray tray;
        QSignalSpy changed(&tray, &Tray::launchAtLoginChanged);
        // The log still holds the refusals of earlier rows, so the check below looks at the
        // increase.
        const int before = logCount(KRefusal);
        tray.setLaunchAtLogin(true);
        // The signal is sent for a refused change as well, although the property then still reads
        // false.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(tray.launchAtLogin(), atLogin);
        QCOMPARE(logCount(KRefusal), before + (refused ? 1 : 0));
        if (refused) QVERIFY(TrayTest::logText(mLog).contains(QStringLiteral(" W stderr     ") + KRefusal));
        const Settings& settings = Settings::instance();
        QVERIFY(settings.launchAtLoginChosen && settings.launchAtLogin);
        QVERIFY(QSettings().value("launch/atLogin").toBool());
        // A refresh signals even when the status has not changed, which takes the count from 1 to
        // 2.
        tray.refreshLaunchAtLogin();
        QCOMPARE(changed.count(), 2);
    }

    // In preview the model keeps its own answer and touches nothing else.
    void previewKeepsItsOwnAnswer() {
        Tray tray;
        tray.setPreview(true);
        QSignalSpy changed(&tray, &Tray::launchAtLoginChanged);
        // Preview starts out as on, although init left no agent registered, so this answer does
        // not come from the system.
        QVERIFY(tray.launchAtLogin());
        tray.setLaunchAtLogin(false);
        QVERIFY(!tray.launchAtLogin());
        QCOMPARE(changed.count(), 1);
        QVERIFY(!Settings::instance().launchAtLoginChosen);
        QCOMPARE(storedKeys(), QStringList{});
    }

    // The login items page of the system's settings.
    void loginItemSettingsPage() {
        Tray tray;
        // Only the difference is checked, so pages opened earlier in the same process do not
        // matter.
        const size_t opened = platform::shell::sim::openedURLs().size();
        tray.openLoginItemSettings();
        const auto urls = platform::shell::sim::openedURLs();
        QCOMPARE(urls.size(), opened + 1);
        QCOMPARE(urls.back(),
                 std::string("x-apple.systempreferences:com.apple.LoginItems-Settings.extension"));
    }
};

// The class is declared in a .cpp file, so its moc output has to be included here, after the full
// class definition.
TRAY_TEST_MAIN(TraySettingsMirrorTest)
#include "TraySettingsMirrorTest.moc"
