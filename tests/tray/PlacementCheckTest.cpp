// The status item's placement check on a simulated window-server list (the
// system at version 17): where the icon landed among other applications'
// items, and the preferred position it records.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/Desktop.h"
#include "platform/shell/Process.h"
#include "platform/sys/System.h"
#include "platform/world/World.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <csignal>
#include <memory>

namespace {

// One window of the simulated list, with its position and size in the list's coordinates. Identity
// and ownership are separate: number 0 marks the icon under test, while owner only decides which
// process id the entry carries, so a row can hold a second window of ours that is not the icon.
struct Win {
    qint64 number;  // 0: the status item's own
    double x, y, w, h;
    int owner;  // 0 ours, 1 a system application, 2 another application
};

}  // namespace

// All cases share one icon, one log and one stored preference. Lines from earlier cases stay in
// the log, so each case compares against a count or a copy taken just before its own check.
class PlacementCheckTest : public QObject {
    Q_OBJECT

    QString mLog;
    std::unique_ptr<Tray> mTray;
    // These run only to lend live process ids to the entries in the window list.
    QProcess mSystemApp, mOtherApp;
    // Declared before mMenu, so the engine outlives the window created from it when the members
    // are destroyed.
    QQmlEngine mQml;
    std::unique_ptr<QQuickWindow> mMenu;

    // The preference name carries the bundle identifier, or "Tavro" when the test runs without
    // one. It has to equal the name the check uses, or the rows would seed and read a different
    // entry.
    QString key() const {
        const std::string id = platform::shell::mainBundle().identifier;
        return QStringLiteral("NSStatusItem Preferred Position %1")
            .arg(id.empty() ? QStringLiteral("Tavro") : QString::fromStdString(id));
    }

    void writeWindows(const QList<Win>& windows) {
        QJsonArray list;
        for (const Win& w : windows) {
            const qint64 pid = w.owner == 0   ? QCoreApplication::applicationPid()
                               : w.owner == 1 ? mSystemApp.processId()
                                              : mOtherApp.processId();
            // The icon's real window number is known only at run time, so 0 in a row is replaced
            // by it here.
            list.append(QJsonObject{{"number", w.number ? w.number : NativeHelper::statusItemWindowNumber()},
                                    {"layer", 25},
                                    {"x", w.x},
                                    {"y", w.y},
                                    {"w", w.w},
                                    {"h", w.h},
                                    {"pid", pid}});
        }
        TrayTest::writeFile(qEnvironmentVariable("TAVRO_SIM_DIR") + "/windowserver.json",
                            QJsonDocument(QJsonObject{{"windows", list}}).toJson());
    }

    void startApp(QProcess& p, const QString& name, const QString& id) {
        const QString exe = TrayTest::makeBundle(TrayTest::root().path() + "/apps/" + name + ".app", id,
                                                 QStringLiteral("/bin/sleep"));
        // The process sleeps for 60 seconds. Once it ended, processId() would give 0 and its
        // windows would lose their owner, so the cases that list them must finish within that
        // time.
        p.start(exe, {"60"});
        QVERIFY(p.waitForStarted());
    }

private slots:
    void initTestCase() {
        mLog = TrayTest::startLog(TrayTest::root().path());
        platform::sys::sim::setProductVersion("17.0");
        startApp(mSystemApp, QStringLiteral("Control Center"), QStringLiteral("com.apple.controlcenter"));
        startApp(mOtherApp, QStringLiteral("Other"), QStringLiteral("com.example.other"));
        mTray = std::make_unique<Tray>();
        NativeHelper::createIcon(mTray.get(), false);
        QQmlComponent component(&mQml);
        component.setData("import QtQuick\nWindow { width: 200; height: 100; function measure() {} }\n",
                          QUrl());
        mMenu.reset(qobject_cast<QQuickWindow*>(component.create()));
        QVERIFY(mMenu);
        NativeHelper::styleMenu(mMenu.get());
        // A zero here would leave the rows' own entry without a number that identifies the icon.
        QVERIFY(NativeHelper::statusItemWindowNumber() != 0);
    }

    void rows_data() {
        QTest::addColumn<QList<Win>>("windows");
        QTest::addColumn<double>("recorded");  // < 0: no key
        QTest::addColumn<QString>("line");
        QTest::addColumn<double>("written");  // < 0: not written
        QTest::newRow("alone") << QList<Win>{{0, 700, 0, 24, 24, 0}} << -1.0
                               << "icon placed beside the system's items at x=700 (0 other items)" << -1.0;
        // Window 93 sits at y=300, away from the icon's row at y=0, so the expected count is 2
        // rather than 3.
        QTest::newRow("right of the others")
            << QList<Win>{{0, 700, 0, 24, 24, 0},
                          {91, 600, 0, 30, 24, 2},
                          {92, 760, 0, 30, 24, 1},
                          {93, 650, 300, 30, 24, 2}}
            << -1.0 << "icon placed beside the system's items at x=700 (2 other items)" << -1.0;
        // The target is the left edge of the system's item less the icon's width: 760 - 24 = 736.
        QTest::newRow("left of another app, no recorded position")
            << QList<Win>{{0, 600, 0, 24, 24, 0}, {91, 650, 0, 30, 24, 2}, {92, 760, 0, 30, 24, 1}} << -1.0
            << "icon landed at x=600 left of another app's item; recorded position 0, moving to x=736 with "
               "position "
               "40"
            << 40.0;
        QTest::newRow("recorded 0 counts as none")
            << QList<Win>{{0, 600, 0, 24, 24, 0}, {91, 650, 0, 30, 24, 2}, {92, 760, 0, 30, 24, 1}} << 0.0
            << "recorded position 0, moving to x=736 with position 40" << 40.0;
        // Moving right lowers the position by the same distance: from 600 to 700 - 24 = 676 is 76,
        // and 100 - 76 = 24.
        QTest::newRow("recorded position moved by the distance")
            << QList<Win>{{0, 600, 0, 24, 24, 0}, {91, 650, 0, 30, 24, 2}, {92, 700, 0, 30, 24, 1}} << 100.0
            << "recorded position 100, moving to x=676 with position 24" << 24.0;
        // The move is 736 - 600 = 136, and 100 - 136 = -36 falls below the smallest position
        // written, 1.
        QTest::newRow("below 1 is written as 1")
            << QList<Win>{{0, 600, 0, 24, 24, 0}, {91, 650, 0, 30, 24, 2}, {92, 760, 0, 30, 24, 1}} << 100.0
            << "recorded position 100, moving to x=736 with position 1" << 1.0;
        // With no system item to stand beside, the target is the right edge of the other app's
        // item: 650 + 30 = 680. The position is 96 because x and position add up to 776 here, as
        // in 736 + 40.
        QTest::newRow("no system items: beside the rightmost")
            << QList<Win>{{0, 600, 0, 24, 24, 0}, {91, 650, 0, 30, 24, 2}} << -1.0
            << "moving to x=680 with position 96" << 96.0;
        // Window 91 has our process id but not the icon's number, so it is treated like any other
        // item and gives the same result as the row above.
        QTest::newRow("own items are not the system's")
            << QList<Win>{{0, 600, 0, 24, 24, 0}, {91, 650, 0, 30, 24, 0}} << -1.0
            << "moving to x=680 with position 96" << 96.0;
    }
    void rows() {
        QFETCH(QList<Win>, windows);
        QFETCH(double, recorded);
        QFETCH(QString, line);
        QFETCH(double, written);
        // The preference outlives a row, so a value written by the previous one must be removed or
        // replaced first.
        if (recorded < 0)
            platform::shell::removeDefaultsKey("app", key().toStdString());
        else
            platform::shell::setDefaultsNumber("app", key().toStdString(), recorded);
        writeWindows(windows);
        // Counting is needed because rows share text: "recorded 0 counts as none" expects a part
        // of the line the row before it already logged.
        const int before = TrayTest::logText(mLog).count(line);
        NativeHelper::runPlacementCheck(0);
        QCOMPARE(TrayTest::logText(mLog).count(line), before + 1);
        const std::optional<double> now = platform::shell::defaultsNumber("app", key().toStdString());
        if (written >= 0) {
            QVERIFY(now.has_value());
            QCOMPARE(*now, written);
        } else {
            // A row that expects no write must leave the key as it was, present or absent.
            QCOMPARE(now.has_value(), recorded >= 0);
        }
    }

    // No own window in the list: nothing is written.
    void ownWindowMissing() {
        writeWindows({{91, 650, 0, 30, 24, 2}});
        const QString before = TrayTest::logText(mLog);
        NativeHelper::runPlacementCheck(0);
        QCOMPARE(TrayTest::logText(mLog), before);
    }

    // While the menu is open the check retries every 2 s (here scaled to
    // 300 ms) and the retry after attempt 4 is the last: a menu closed
    // before it gets the line then, one closed after it none.
    void menuOpenRetries_data() {
        QTest::addColumn<double>("closeAt");  // in retry intervals
        QTest::addColumn<bool>("placed");
        QTest::newRow("closed before the last attempt") << 4.5 << true;
        QTest::newRow("open through every attempt") << 5.5 << false;
    }
    void menuOpenRetries() {
        QFETCH(double, closeAt);
        QFETCH(bool, placed);
        constexpr int KIntervalMs = 300;
        // With a retry interval of 2000 ms the factor is 300 / 2000 = 0.15.
        platform::world::setTimeFactor(double(KIntervalMs) / NativeHelper::KPlacementRetryMs);
        const QString line = QStringLiteral("icon placed beside the system's items at x=700 (0 other items)");
        writeWindows({{0, 700, 0, 24, 24, 0}});
        NativeHelper::openTrayMenu();
        QTRY_VERIFY(NativeHelper::menuIsOpen());
        // The "alone" row logs this same line, so only an increase counts.
        const int before = TrayTest::logText(mLog).count(line);
        QElapsedTimer clock;
        clock.start();
        NativeHelper::runPlacementCheck(0);
        // The last attempt is due at 5 x 300 = 1500 ms. Closing at 4.5 intervals (1350 ms) comes
        // before it, at 5.5 (1650 ms) after it.
        QTest::qWait(int(closeAt * KIntervalMs));
        QCOMPARE(TrayTest::logText(mLog).count(line), before);
        NativeHelper::hideMenu();
        QVERIFY(!NativeHelper::menuIsOpen());
        if (placed) {
            QTRY_COMPARE(TrayTest::logText(mLog).count(line), before + 1);
            // The line must come from the scheduled attempt at 1500 ms, not from closing the menu
            // at 1350 ms; 20 ms are allowed for timer inaccuracy.
            QVERIFY2(clock.elapsed() >= 5 * KIntervalMs - 20, qPrintable(QString::number(clock.elapsed())));
        } else {
            // Two intervals past the last attempt: nothing was left scheduled.
            QTest::qWait(2 * KIntervalMs);
            QCOMPARE(TrayTest::logText(mLog).count(line), before);
        }
    }

    // Whatever a case left: the menu closed, the world's own time.
    void cleanup() {
        // Runs after each row, also a failed one, so an open menu or scaled time cannot reach the
        // next case.
        NativeHelper::hideMenu();
        platform::world::setTimeFactor(0);
    }

    void cleanupTestCase() {
        for (QProcess* p : {&mSystemApp, &mOtherApp}) {
            ::kill(pid_t(p->processId()), SIGTERM);
            p->waitForFinished(5000);
        }
        // The icon goes first, because it was created with a plain pointer to the Tray that is
        // destroyed below.
        NativeHelper::removeIcon();
        mMenu.reset();
        mTray.reset();
    }
};

TRAY_TEST_MAIN(PlacementCheckTest)
#include "PlacementCheckTest.moc"
