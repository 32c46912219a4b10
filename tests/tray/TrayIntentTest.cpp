// The tray model's engine command line and desired display: the command
// line for every setting (each list also read by the engine's own option
// parser), the display pushes with their request ids, the push that waits
// for a running engine, the busy state with its answer time-out, the menu
// closed for a change and opened again, and the outcome text.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "engine/base/Global.h"
#include "engine/core/Options.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/Settings.h"
#include "tray/shell/TrayDisplay.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <memory>
#include <sstream>

namespace {

using P = Tray;

// One command-line case: the settings it changes, whether a setup phase is
// active, the tray's extra engine arguments and the whole expected list
// (blank-separated; the socket name is "sock").
struct ArgsCase {
    const char* name;
    std::function<void(Settings&)> edit;
    bool setupPhase;
    QStringList extra;
    const char* expected;
};

const QString KHead = QStringLiteral("-z -R 1584 1184 ! --usb ");
const QString KMic = QStringLiteral("--remote-mic-keep-selected --remote-mic-echo-cancel 1 ");
const QString KTail = QStringLiteral("-d --initial-display 1,905,676,1,1,200 -p 5901 --ipc sock");

const std::vector<ArgsCase>& argsCases() {
    static const std::vector<ArgsCase> cases = {
        {"defaults",
         nullptr,
         false,
         {},
         "-z -R 1584 1184 ! --usb --remote-mic-keep-selected --remote-mic-echo-cancel 1 -d --initial-display "
         "1,905,676,1,1,200 -p 5901 --ipc sock"},
        {"compatibility", [](Settings& s) { s.serverCompatibilityMode = true; }, false, {}, "MIC TAIL"},
        {"hyperJPG off", [](Settings& s) { s.serverHyperJPG = false; }, false, {}, "HEAD -y MIC TAIL"},
        {"video", [](Settings& s) { s.serverVideoCodec = true; }, false, {}, "HEAD --video-codec MIC TAIL"},
        {"crosshair", [](Settings& s) { s.cursorCrosshair = true; }, false, {}, "HEAD -c 25 1 MIC TAIL"},
        {"rich cursor", [](Settings& s) { s.cursorForceRich = true; }, false, {}, "HEAD -b ! MIC TAIL"},
        {"server cursor", [](Settings& s) { s.cursorServerSide = true; }, false, {}, "HEAD -i MIC TAIL"},
        {"grey", [](Settings& s) { s.colorGrayscale = true; }, false, {}, "HEAD -g MIC TAIL"},
        {"grey red alone", [](Settings& s) { s.colorGrayscaleRed = true; }, false, {}, "HEAD -g r MIC TAIL"},
        {"grey and red",
         [](Settings& s) {
             s.colorGrayscale = true;
             s.colorGrayscaleRed = true;
         },
         false,
         {},
         "HEAD -g r MIC TAIL"},
        {"apple scale",
         [](Settings& s) { s.captureAppleScale = true; },
         false,
         {},
         "HEAD --apple-scale MIC TAIL"},
        {"microphone policy and echo cancel off",
         [](Settings& s) {
             s.remoteMicKeepSelected = false;
             s.remoteMicEchoCancel = false;
         },
         false,
         {},
         "HEAD --remote-mic-echo-cancel 0 TAIL"},
        {"swap modifiers", [](Settings& s) { s.inputSwapModifiers = true; }, false, {}, "HEAD MIC -k TAIL"},
        {"clipboard off", [](Settings& s) { s.inputClipboard = false; }, false, {}, "HEAD MIC -x TAIL"},
        {"sticky keys", [](Settings& s) { s.inputStickyKeys = true; }, false, {}, "HEAD MIC -t TAIL"},
        {"fine scrolling", [](Settings& s) { s.inputFineScrolling = true; }, false, {}, "HEAD MIC -f TAIL"},
        {"scroll vertical", [](Settings& s) { s.inputScrollInvertY = true; }, false, {}, "HEAD MIC -r TAIL"},
        {"scroll horizontal",
         [](Settings& s) { s.inputScrollInvertX = true; },
         false,
         {},
         "HEAD MIC -r h TAIL"},
        {"scroll both",
         [](Settings& s) {
             s.inputScrollInvertX = true;
             s.inputScrollInvertY = true;
         },
         false,
         {},
         "HEAD MIC -r vh TAIL"},
        {"every switch in order",
         [](Settings& s) {
             s.serverHyperJPG = false;
             s.serverVideoCodec = true;
             s.cursorCrosshair = true;
             s.cursorForceRich = true;
             s.cursorServerSide = true;
             s.colorGrayscaleRed = true;
             s.captureAppleScale = true;
             s.inputSwapModifiers = true;
             s.inputClipboard = false;
             s.inputStickyKeys = true;
             s.inputFineScrolling = true;
             s.inputScrollInvertX = true;
         },
         false,
         {},
         "HEAD -y --video-codec -c 25 1 -b ! -i -g r --apple-scale MIC -k -x -t -f -r h TAIL"},
        {"setup phase then extra arguments",
         nullptr,
         true,
         {"--test-pattern", "64x48"},
         "HEAD MIC TAIL --setup-mode --test-pattern 64x48"},
        {"extra arguments without setup",
         nullptr,
         false,
         {"--video-hz", "30"},
         "HEAD MIC TAIL --video-hz 30"},
        {"preset above the range", [](Settings& s) { s.displayPreset = 9; }, false, {}, "HEAD MIC TAIL"},
        {"preset below the range",
         [](Settings& s) { s.displayPreset = -4; },
         false,
         {},
         "HEAD MIC -d --initial-display 1,1584,1184,0,1,100 -p 5901 --ipc sock"},
        {"preset 1",
         [](Settings& s) { s.displayPreset = 1; },
         false,
         {},
         "HEAD MIC -d --initial-display 1,1267,947,1,1,200 -p 5901 --ipc sock"},
        {"preset 2",
         [](Settings& s) { s.displayPreset = 2; },
         false,
         {},
         "HEAD MIC -d --initial-display 1,1056,789,1,1,200 -p 5901 --ipc sock"},
        {"mirror on, best off",
         [](Settings& s) { s.displayResEnable = false; },
         false,
         {},
         "HEAD MIC -d --initial-display 0,905,676,1,1,200 -p 5901 --ipc sock"},
        {"mirror off, best off",
         [](Settings& s) {
             s.displayResEnable = false;
             s.displayMirrorMode = false;
         },
         false,
         {},
         "HEAD MIC -d --initial-display 1,905,676,1,0,200 -p 5901 --ipc sock"},
        {"port",
         [](Settings& s) { s.serverPort = 6123; },
         false,
         {},
         "HEAD MIC -d --initial-display 1,905,676,1,1,200 -p 6123 --ipc sock"},
    };
    return cases;
}

QStringList expand(const char* text) {
    QString line = QString::fromUtf8(text);
    line.replace(QStringLiteral("HEAD "), KHead).replace(QStringLiteral("MIC "), KMic);
    line.replace(QStringLiteral("TAIL"), KTail);
    return line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// One reqDisplay as emitted.
struct Push {
    bool enabled;
    int w, h;
    bool hidpi, mirror;
    int scale;
    qulonglong id;
    QString origin;
};

Push pushAt(const QSignalSpy& spy, int i) {
    const QList<QVariant>& a = spy.at(i);
    return {a[0].toBool(), a[1].toInt(), a[2].toInt(),       a[3].toBool(),
            a[4].toBool(), a[5].toInt(), a[6].toULongLong(), a[7].toString()};
}

QList<qulonglong> ids(const QSignalSpy& spy) {
    QList<qulonglong> out;
    for (int i = 0; i < spy.size(); ++i)
        out << pushAt(spy, i).id;
    return out;
}

}  // namespace

// Receives the URLs the desktop services open for one scheme.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

class TrayIntentTest : public QObject {
    Q_OBJECT

    QString mLog;
    std::unique_ptr<Tray> tray;

    // A fresh model on default settings with the engine running.
    Tray& running(int clients = 0) {
        tray = std::make_unique<Tray>();
        tray->setState(P::Running);
        if (clients) tray->setClients(clients);
        return *tray;
    }

    // The menu window the desktop glue opens and closes; one per process,
    // as the glue hooks the first window it styles.
    std::unique_ptr<QWindow> mMenuWindow;
    QWindow& menuWindow() { return *mMenuWindow; }

    // The status item and its menu for the current model, the menu open.
    void openMenu() {
        tray->createIcon();
        NativeHelper::styleMenu(&menuWindow());
        menuWindow().resize(200, 100);
        NativeHelper::openTrayMenu();
        QTRY_VERIFY_WITH_TIMEOUT(tray->menuShow(), 5000);
    }

private slots:
    void initTestCase() {
        mLog = TrayTest::startLog(TrayTest::root().path());
        mMenuWindow = std::make_unique<QWindow>();
    }
    void cleanupTestCase() { mMenuWindow.reset(); }
    void init() { Settings::instance().clear(); }
    void cleanup() { tray.reset(); }

    void engineCommandLine_data() {
        QTest::addColumn<int>("row");
        for (size_t i = 0; i < argsCases().size(); ++i)
            QTest::newRow(argsCases()[i].name) << int(i);
    }
    void engineCommandLine() {
        QFETCH(int, row);
        const ArgsCase& c = argsCases()[size_t(row)];
        Tray model;
        if (c.edit) c.edit(Settings::instance());
        if (c.setupPhase) model.setPhase(P::PhaseConnecting);
        model.extraEngineArgs = c.extra;
        const QStringList args = model.getArgs(QStringLiteral("sock"));
        QCOMPARE(args, expand(c.expected));

        // The engine's own parser takes the list as it stands.
        Tavro::EngineOptions options;
        std::ostringstream out, err;
        int status = -1;
        QVERIFY2(options.process(QStringList{QStringLiteral("TavroServer")} + args, out, err, &status),
                 err.str().c_str());
        Tavro::GFXMono = false;
        QVERIFY2(options.parseCommandLineArgs(out, err), err.str().c_str());
        // The positional values read as meant: the grey channels and the
        // scroll directions.
        const Settings& s = Settings::instance();
        QCOMPARE(Tavro::GFXMono, s.colorGrayscale || s.colorGrayscaleRed);
        if (Tavro::GFXMono) QCOMPARE(Tavro::GFXMonoG, !s.colorGrayscaleRed);
        QCOMPARE(Tavro::GScrollInvertY, s.inputScrollInvertY);
        QCOMPARE(Tavro::GScrollInvertX, s.inputScrollInvertX);
        const Tavro::StartupOptions startup = options.startupOptions();
        QCOMPARE(startup.ipc, QStringLiteral("sock"));
        QCOMPARE(startup.setupMode, c.setupPhase);
        int port = 0;
        std::string error;
        QVERIFY(Tavro::parsePort(startup.port, &port, &error));
        QCOMPARE(port, Settings::instance().serverPort);
        Tavro::InitialDisplay first;
        QVERIFY2(Tavro::parseInitialDisplay(startup.initialDisplay, &first, &error), error.c_str());
        const Tavro::DisplayIntent landscape = model.displayIntent(false);
        QCOMPARE(first.enabled, landscape.enabled);
        QCOMPARE(first.width, landscape.width);
        QCOMPARE(first.height, landscape.height);
        QCOMPARE(first.scale, landscape.scale);
        QCOMPARE(startup.remoteMicKeepSelected, Settings::instance().remoteMicKeepSelected);
        QCOMPARE(startup.remoteMicEchoCancel, Settings::instance().remoteMicEchoCancel);
    }

    // Ids start at 2 and grow by one per emitted push; a push that would
    // repeat the last display without force emits nothing and takes no id.
    void requestIdsAndSkippedPushes() {
        Tray& t = running();
        QSignalSpy pushes(&t, &Tray::reqDisplay);
        QSignalSpy traces(&t, &Tray::displayTrace);
        QSignalSpy presetChanged(&t, &Tray::presetChanged);

        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        t.userSetMirrorMode(false);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(pushes.size(), 1);
        const Push first = pushAt(pushes, 0);
        QCOMPARE(first.id, 2ull);
        QCOMPARE(first.origin, QStringLiteral("mirror-mode"));
        QVERIFY(first.enabled && !first.mirror && first.hidpi);
        QCOMPARE(first.w, 905);
        QCOMPARE(first.h, 676);
        QCOMPARE(first.scale, 200);
        QCOMPARE(traces.size(), 1);
        const QRegularExpression line(QStringLiteral(
            "^DISPLAY_TRACE:(\\d+)\\|2\\|tray\\|desired\\|origin=mirror-mode,enabled=1,mode=905x676,hidpi=1,"
            "mirror=0,scale=200$"));
        const QRegularExpressionMatch m = line.match(traces[0][0].toString());
        QVERIFY2(m.hasMatch(), qPrintable(traces[0][0].toString()));
        QVERIFY(m.captured(1).toLongLong() >= before && m.captured(1).toLongLong() <= after);

        // The person's choice is kept in the store.
        QVERIFY(!Settings::instance().value("display/mirrorMode", true).toBool());

        // Same value again: nothing. Best-for-KX-3 off while not mirroring
        // keeps the display enabled: stored, signalled, no push.
        t.userSetMirrorMode(false);
        QSignalSpy resEnable(&t, &Tray::resEnableChanged);
        t.setResEnable(false);
        QCOMPARE(resEnable.size(), 1);
        QVERIFY(!Settings::instance().displayResEnable);
        QCOMPARE(pushes.size(), 1);

        // A zoom tile click on the stored preset is a new request; a QML
        // write of the same preset is not.
        t.userSetPreset(3);
        t.setPreset(3);
        QCOMPARE(presetChanged.size(), 0);
        t.setPreset(2);
        t.setPreset(7);  // stored as 3
        QCOMPARE(Settings::instance().displayPreset, 3);
        QCOMPARE(Settings::instance().value("display/preset").toInt(), 3);
        QVERIFY(!Settings::instance().value("display/resEnable", true).toBool());
        QCOMPARE(presetChanged.size(), 2);
        QCOMPARE(ids(pushes), (QList<qulonglong>{2, 3, 4, 5}));
        QCOMPARE(pushAt(pushes, 1).origin, QStringLiteral("text-size"));
        QCOMPARE(pushAt(pushes, 2).w, 1056);
        QCOMPARE(traces.size(), 4);
        QVERIFY(traces[3][0].toString().contains(QStringLiteral("|5|tray|desired|origin=text-size,")));

        t.setPreset(-5);  // stored as 0: the largest text, no HiDPI
        QCOMPARE(t.preset(), 0);
        const Push big = pushAt(pushes, pushes.size() - 1);
        QCOMPARE(big.id, 6ull);
        QVERIFY(!big.hidpi);
        QCOMPARE(big.w, 1584);
        QCOMPARE(big.scale, 100);
    }

    // Pushes asked for while the engine starts or waits for permission
    // leave one pending push: the newest origin, the OR of the forces.
    void pendingPushWaitsForRunning() {
        tray = std::make_unique<Tray>();
        Tray& t = *tray;
        QSignalSpy pushes(&t, &Tray::reqDisplay);
        t.setState(P::Starting);
        t.setResEnable(false);
        t.setState(P::WaitingPermission);
        t.userSetMirrorMode(false);
        t.userSetPreset(3);
        QCOMPARE(pushes.size(), 0);
        t.setState(P::Running);
        QCOMPARE(pushes.size(), 1);
        QCOMPARE(pushAt(pushes, 0).origin, QStringLiteral("text-size"));
        QCOMPARE(pushAt(pushes, 0).id, 2ull);
        t.setState(P::Running);
        QCOMPARE(pushes.size(), 1);

        // A forced push first, then two unforced ones that end on the
        // display already sent: still sent (forced), under the newest origin.
        t.setState(P::Starting);
        t.userSetPreset(3);
        t.userSetMirrorMode(true);
        t.userSetMirrorMode(false);
        t.setState(P::Running);
        QCOMPARE(pushes.size(), 2);
        QCOMPARE(pushAt(pushes, 1).origin, QStringLiteral("mirror-mode"));
        QCOMPARE(pushAt(pushes, 1).id, 3ull);

        // Unforced pushes that end on the sent display: nothing to send.
        t.setState(P::WaitingPermission);
        t.userSetMirrorMode(true);
        t.userSetMirrorMode(false);
        t.setState(P::Running);
        QCOMPARE(pushes.size(), 2);
    }

    // A push while stopped is dropped for good and takes no id.
    void stoppedPushIsLost() {
        Tray& t = running();
        QSignalSpy pushes(&t, &Tray::reqDisplay);
        t.setState(P::Stopped);
        t.userSetMirrorMode(false);
        t.userSetPreset(3);
        t.setState(P::Running);
        QCOMPARE(pushes.size(), 0);
        t.userSetPreset(3);
        QCOMPARE(ids(pushes), (QList<qulonglong>{2}));
        QVERIFY(!pushAt(pushes, 0).mirror);
    }

    // Upright, the tiles store the largest HiDPI preset or the largest text,
    // and the desired display is the landscape one turned.
    void portraitPresets() {
        Settings::instance().displayPreset = 0;
        Tray& t = running();
        QSignalSpy pushes(&t, &Tray::reqDisplay);
        QSignalSpy presetChanged(&t, &Tray::presetChanged);
        t.setPortrait(true);
        const int afterTurn = pushes.size();
        QVERIFY(afterTurn >= 1);
        presetChanged.clear();

        t.userSetPreset(2);
        QCOMPARE(Settings::instance().displayPreset, 3);
        QCOMPARE(t.preset(), 1);
        QCOMPARE(presetChanged.size(), 1);
        Push p = pushAt(pushes, pushes.size() - 1);
        QCOMPARE(p.origin, QStringLiteral("text-size"));
        QCOMPARE(p.w, 947);
        QCOMPARE(p.h, 1267);
        QVERIFY(p.hidpi);
        QCOMPARE(p.scale, 200);

        t.userSetPreset(0);
        QCOMPARE(Settings::instance().displayPreset, 0);
        QCOMPARE(t.preset(), 0);
        p = pushAt(pushes, pushes.size() - 1);
        QCOMPARE(p.w, 1184);
        QCOMPARE(p.h, 1584);
        QVERIFY(!p.hidpi);
        QCOMPARE(p.scale, 100);

        // The engine's first display stays landscape.
        QVERIFY(t.getArgs(QStringLiteral("sock")).contains(QStringLiteral("1,1584,1184,0,1,100")));
    }

    // How an answer decides whether the outstanding change is done: by the
    // request id when the engine gives one, else by the geometry.
    void answerEndsBusy_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("w");
        QTest::addColumn<bool>("mirror");
        QTest::addColumn<int>("scale");
        QTest::addColumn<bool>("standin");
        QTest::addColumn<bool>("mirrorHeld");
        QTest::addColumn<int>("id");  // 0 none, 1 the newest request, -1 the one before
        QTest::addColumn<bool>("settled");
        QTest::addColumn<bool>("busyAfter");
        QTest::newRow("geometry matches")
            << true << 905 << true << 200 << false << false << 0 << true << false;
        QTest::newRow("geometry differs")
            << true << 1056 << true << 200 << false << false << 0 << true << true;
        QTest::newRow("scale differs") << true << 905 << true << 100 << false << false << 0 << true << true;
        QTest::newRow("mirror held counts as mirrored")
            << true << 905 << false << 200 << false << true << 0 << true << false;
        QTest::newRow("not mirrored") << true << 905 << false << 200 << false << false << 0 << true << true;
        QTest::newRow("stand-in is not the display")
            << true << 905 << true << 200 << true << false << 0 << true << true;
        QTest::newRow("newest id, other geometry")
            << true << 1056 << false << 100 << false << false << 1 << true << false;
        QTest::newRow("older id, right geometry")
            << true << 905 << true << 200 << false << false << -1 << true << true;
        QTest::newRow("newest id, not settled")
            << true << 905 << true << 200 << false << false << 1 << false << true;
    }
    void answerEndsBusy() {
        QFETCH(bool, enabled);
        QFETCH(int, w);
        QFETCH(bool, mirror);
        QFETCH(int, scale);
        QFETCH(bool, standin);
        QFETCH(bool, mirrorHeld);
        QFETCH(int, id);
        QFETCH(bool, settled);
        QFETCH(bool, busyAfter);
        Tray& t = running(1);
        QSignalSpy pushes(&t, &Tray::reqDisplay);
        QSignalSpy busy(&t, &Tray::displayBusyChanged);
        t.userSetPreset(3);
        t.userSetPreset(3);
        QVERIFY(t.displayBusy());
        QCOMPARE(busy.size(), 1);
        const qulonglong newest = pushAt(pushes, 1).id;
        const qulonglong requestID = id == 0 ? 0 : id == 1 ? newest : newest - 1;
        t.applyDisplayState(enabled, w, 676, true, mirror, 0, scale, standin, mirrorHeld, requestID, settled,
                            3, QString());
        QCOMPARE(t.displayBusy(), busyAfter);
        QCOMPARE(busy.size(), busyAfter ? 1 : 2);
    }

    // Busy needs a watcher or a disabling push; the disabled display's
    // answer (nothing shown) ends it.
    void busyNeedsClientOrDisabling() {
        Tray& t = running();
        t.userSetPreset(3);
        QVERIFY(!t.displayBusy());
        t.setResEnable(false);  // mirroring with best-for-KX-3 off: no display
        QVERIFY(t.displayBusy());
        // Unanswered, the change ends after 25 s.
        int answerTimers = 0;
        for (const QTimer* timer : t.findChildren<QTimer*>())
            answerTimers += timer->isActive() && timer->isSingleShot() && timer->interval() == 25000;
        QCOMPARE(answerTimers, 1);
        t.applyDisplayState(true, 905, 676, true, true, 0, 200);
        QVERIFY(t.displayBusy());
        t.applyDisplayState(false, 0, 0, false, true, 0, 0);
        QVERIFY(!t.displayBusy());
    }

    // The menu closed by a push stays closed when the change ends, through a
    // settled answer or the time-out: no system composes this menu (which
    // would close it itself as the screens change and open it again), so it
    // waits for the person's next click, which opens it. Timer lengths
    // shortened.
    void menuStaysClosedAfterChange_data() {
        QTest::addColumn<bool>("answered");
        QTest::newRow("answer") << true;
        QTest::newRow("time-out") << false;
    }
    void menuStaysClosedAfterChange() {
        QFETCH(bool, answered);
        constexpr int KReopenMs = 50;
        Tray& t = running(1);
        t.setDisplayTimerLengths(answered ? 60000 : 300, KReopenMs);
        QVERIFY(!NativeHelper::menuComposedByShell());
        openMenu();
        QSignalSpy shown(&menuWindow(), &QWindow::visibleChanged);
        QSignalSpy pushes(&t, &Tray::reqDisplay);
        t.userSetPreset(2);
        QVERIFY(t.displayBusy());
        QVERIFY(!t.menuShow());
        QVERIFY(!menuWindow().isVisible());
        const int timedOutBefore = TrayTest::logText(mLog).count(
            "[Tray] the display change was never answered; letting the controls go");
        if (answered)
            t.applyDisplayState(true, 1056, 789, true, true, 0, 200, false, false, pushAt(pushes, 0).id, true,
                                3, QString());
        QTRY_VERIFY_WITH_TIMEOUT(!t.displayBusy(), 5000);
        const int timedOut = TrayTest::logText(mLog).count(
            "[Tray] the display change was never answered; letting the controls go");
        QCOMPARE(timedOut - timedOutBefore, answered ? 0 : 1);
        // Well past the delay a reopening would wait: nothing opened it.
        QTest::qWait(4 * KReopenMs);
        QVERIFY(!t.menuShow());
        QVERIFY(!menuWindow().isVisible());
        QCOMPARE(shown.size(), 1);
        // The person's next click on the item opens it.
        NativeHelper::openTrayMenu();
        QTRY_VERIFY_WITH_TIMEOUT(t.menuShow() && menuWindow().isVisible(), 5000);
        NativeHelper::hideMenu();
    }

    // A push while the menu is closed opens nothing afterwards, and a menu
    // the person opened meanwhile is left alone.
    void menuNotReopenedUnlessClosedByPush() {
        Tray& t = running(1);
        QSignalSpy menu(&t, &Tray::menuShowChanged);
        t.userSetPreset(3);
        t.applyDisplayState(true, 905, 676, true, true, 0, 200);
        QVERIFY(!t.displayBusy());
        QCOMPARE(menu.size(), 0);

        t.noteMenuVisible(true);
        t.userSetPreset(3);
        QVERIFY(!t.menuShow());
        t.noteMenuVisible(true);  // opened again by the person
        menu.clear();
        t.applyDisplayState(true, 905, 676, true, true, 0, 200);
        QVERIFY(!t.displayBusy());
        QVERIFY(t.menuShow());
        QCOMPARE(menu.size(), 0);
    }

    // A new scale on the display the engine shows moves no screen and keeps
    // the menu open; after a stand-in nothing counts as shown.
    void scaleOnlyPushKeepsMenu_data() {
        QTest::addColumn<bool>("standin");
        QTest::addColumn<bool>("menuAfter");
        QTest::newRow("shown display") << false << true;
        QTest::newRow("stand-in") << true << false;
    }
    void scaleOnlyPushKeepsMenu() {
        QFETCH(bool, standin);
        QFETCH(bool, menuAfter);
        Tray& t = running(1);
        t.applyDisplayState(true, 905, 676, true, true, 0, 150, standin);
        t.noteMenuVisible(true);
        t.userSetPreset(3);
        QCOMPARE(bool(t.menuShow()), menuAfter);
        QVERIFY(t.displayBusy());
    }

    // While busy each new request gives the engine the full time again.
    void newRequestRestartsAnswerTimer() {
        constexpr int KTimeoutMs = 1500;
        Tray& t = running(1);
        t.setDisplayTimerLengths(KTimeoutMs, 50);
        QElapsedTimer clock;
        clock.start();
        t.userSetPreset(3);
        QTRY_VERIFY_WITH_TIMEOUT(clock.elapsed() >= KTimeoutMs / 2, 5000);
        QVERIFY(t.displayBusy());
        const qint64 second = clock.elapsed();
        t.userSetPreset(3);
        QTRY_VERIFY_WITH_TIMEOUT(!t.displayBusy(), 5000);
        // Coarse timers may fire up to 5 % early.
        const qint64 waited = clock.elapsed() - second;
        QVERIFY2(waited >= KTimeoutMs * 9 / 10, qPrintable(QStringLiteral("busy for %1 ms").arg(waited)));
    }

    void statusText_data() {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("text");
        QTest::newRow("failed with reason") << 5 << "helper-crashed"
                                            << "The display change failed: helper-crashed.";
        QTest::newRow("failed") << 5 << ""
                                << "The display change failed.";
        QTest::newRow("lid closed") << 4 << "lid-closed"
                                    << "Mirror waiting for the Mac lid to open.";
        QTest::newRow("lid unknown") << 4 << "lid-unknown"
                                     << "Mirror waiting for reliable lid state.";
        QTest::newRow("headless") << 4 << "standin-headless"
                                  << "Using a stand-in while this computer has no screen.";
        QTest::newRow("scale") << 4 << "scale-unavailable"
                               << "Using the closest text scale Windows allows.";
        QTest::newRow("density") << 4 << "density-unavailable"
                                 << "Using the closest display density macOS allows.";
        QTest::newRow("mirror group") << 4 << "physical-mirror-group"
                                      << "Mirror waiting for the existing display group.";
        QTest::newRow("blocked, other reason") << 4 << "Lid-Closed"
                                               << "Requested display arrangement is temporarily blocked.";
        QTest::newRow("blocked, no reason") << 4 << ""
                                            << "Requested display arrangement is temporarily blocked.";
        QTest::newRow("applying") << 2 << "lid-closed"
                                  << "Applying display change…";
        QTest::newRow("converged") << 3 << ""
                                   << "";
        QTest::newRow("stored") << 1 << ""
                                << "";
        QTest::newRow("superseded") << 6 << "x"
                                    << "";
    }
    void statusText() {
        QFETCH(int, outcome);
        QFETCH(QString, reason);
        QFETCH(QString, text);
        Tray& t = running();
        QSignalSpy changed(&t, &Tray::displayOutcomeChanged);
        t.applyDisplayState(true, 905, 676, true, true, 0, 200, false, false, 0, true, outcome, reason);
        QCOMPARE(t.displayOutcome(), outcome);
        QCOMPARE(t.displayStatusText(), text);
        QCOMPARE(changed.size(), 1);
        t.applyDisplayState(true, 905, 676, true, true, 0, 200, false, false, 0, true, outcome, reason);
        QCOMPARE(changed.size(), 1);
        // The reason alone changes the outcome too.
        t.applyDisplayState(true, 905, 676, true, true, 0, 200, false, false, 0, true, outcome,
                            reason + "-x");
        QCOMPARE(changed.size(), 2);
        t.applyDisplayState(true, 905, 676, true, true, 0, 200, false, false, 0, true, 0, QString());
        QCOMPARE(t.displayStatusText(), QString());
        QCOMPARE(changed.size(), 3);
    }

    // Support follows reports that carry one; a report without (negative)
    // leaves it as it is, and so does opening the menu once one came.
    void displaySupportReports() {
        Tray& t = running();
        QSignalSpy changed(&t, &Tray::displaySupportChanged);
        QCOMPARE(t.displaySupport(), 0);
        t.applyDisplayState(true, 905, 676, true, true, -1, 200);
        QCOMPARE(changed.size(), 0);
        t.applyDisplayState(true, 905, 676, true, true, 2, 200);
        t.applyDisplayState(true, 905, 676, true, true, 2, 200);
        QCOMPARE(t.displaySupport(), 2);
        QCOMPARE(changed.size(), 1);
        t.applyDisplayState(true, 905, 676, true, true, -1, 200);
        QCOMPARE(t.displaySupport(), 2);
        // Opening the menu reads this machine's driver facts (support 0),
        // but the engine's report is newer and stays.
        t.showMenu(nullptr);
        QCOMPARE(t.displaySupport(), 2);
        QCOMPARE(changed.size(), 1);
        t.applyDisplayState(true, 905, 676, true, true, 0, 200);
        QCOMPARE(t.displaySupport(), 0);
        QCOMPARE(changed.size(), 2);
    }

    void constantsAndDriverFacts() {
        Tray t;
        QVERIFY(t.zoomScales().isEmpty());
        QVERIFY(!t.displayPackaged());
        QVERIFY(!t.displayStale());
        QVERIFY(!t.displayRepairing());
        QVERIFY(!t.displayInstalling());
        QVERIFY(!t.displayBusy());
        QCOMPARE(t.displayOutcome(), 0);
        QCOMPARE(t.displayStatusText(), QString());
        QSignalSpy repairing(&t, &Tray::displayRepairingChanged);
        QSignalSpy installing(&t, &Tray::displayInstallingChanged);
        t.repairDisplayDriver();
        t.installDisplayDriver();
        QCOMPARE(repairing.size() + installing.size(), 0);
    }

    void openDisplaySettingsOpensThePane() {
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("x-apple.systempreferences"), &catcher, "open");
        Tray t;
        t.openDisplaySettings();
        QDesktopServices::unsetUrlHandler(QStringLiteral("x-apple.systempreferences"));
        QCOMPARE(
            catcher.urls,
            QList<QUrl>{QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.displays"))});
    }

    // The client's performance text goes where the person saves it; a
    // cancelled dialog saves nothing.
    void saveClientDebug() {
        const QString downloads = TrayTest::home() + "/Downloads";
        QDir().mkpath(downloads);
        QString title, chosen;
        Tavro::setSaveDialogHook([&](QFileDialog* dialog) {
            title = dialog->windowTitle();
            chosen = dialog->selectedFiles().value(0);
            static_cast<QDialog*>(dialog)->accept();
        });
        Tray t;
        t.saveClientDebug(QStringLiteral("fps 60\nlate 0\n"));
        QCOMPARE(title, QStringLiteral("Share Performance Logs"));
        QVERIFY2(QRegularExpression(QStringLiteral("^%1/OrvaneVelmo_\\d{8}_\\d{6}\\.txt$")
                                        .arg(QRegularExpression::escape(downloads)))
                     .match(chosen)
                     .hasMatch(),
                 qPrintable(chosen));
        QCOMPARE(TrayTest::readFile(chosen), QStringLiteral("fps 60\nlate 0\n"));
        QFile::remove(chosen);

        Tavro::setSaveDialogHook([](QFileDialog* dialog) { dialog->reject(); });
        t.saveClientDebug(QStringLiteral("x"));
        QVERIFY(QDir(downloads).entryList(QDir::Files).isEmpty());
        Tavro::setSaveDialogHook({});
    }
};

TRAY_TEST_MAIN(TrayIntentTest)
#include "TrayIntentTest.moc"
