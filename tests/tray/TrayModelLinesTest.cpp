// The tray model driven by the engine's own status lines: each line is made
// by the engine's writers (its tray channel and status lines, linked in),
// handed to the engine host as if the engine had sent it, and reaches the
// model through the start-up wiring. Checked: the status item's icon, the
// client count and its log line, the last client leaving, the power
// assertions of a stream, the orientation push once per stream, the
// tablet's backlight and warmth, the menu's delayed opening and what the
// model releases when it goes; beside them the model's own windows: the
// port-conflict window held for the menu, the Debug window and the toast.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "engine/base/PresenceState.h"
#include "engine/core/Server.h"
#include "engine/core/SessionPresenceRegistry.h"
#include "engine/core/StatusLines.h"
#include "engine/core/TrayChannel.h"
#include "platform/power/PowerSim.h"
#include "platform/shell/Desktop.h"
#include "platform/shell/Process.h"
#include "tests/tray/QuietLink.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/Settings.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"

#include <QApplication>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScreen>
#include <QSignalSpy>
#include <QWidget>
#include <QWindow>

#include <functional>
#include <memory>

using P = Tray;

namespace {

// The engine's side: a server whose signals its tray channel turns into
// lines, read back here from the channel's socket.
class EngineLines {
public:
    EngineLines() : mServer(5901) {
        mListener.listen(TrayTest::root().path() + "/run/engine-lines.sock");
        Tavro::TrayEngineState state;
        state.server = &mServer;
        state.port = 5901;
        Tavro::TraySystemCalls calls;
        calls.accessibilityTrusted = [] { return true; };
        calls.requestStop = [] {};
        mChannel = std::make_unique<Tavro::TrayChannel>(state, calls);
        mChannel->connectToTray(mListener.fullServerName());
        mListener.waitForNewConnection(2000);
        mTrayEnd = mListener.nextPendingConnection();
        // Setup mode: no STARTED at start-up; the relays are connected.
        mChannel->startStatus(true);
        mChannel->setAudioTimerIntervals(3600 * 1000, 3600 * 1000);
        while (!next().isEmpty()) {
        }
    }
    bool ready() const { return mTrayEnd != nullptr; }
    Tavro::Server& server() { return mServer; }

    // The next line the channel wrote ("" when none came within 2 s).
    QString next(int timeoutMs = 200) {
        QElapsedTimer clock;
        clock.start();
        while (!mTrayEnd->canReadLine() && clock.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!mTrayEnd->canReadLine()) return QString();
        return QString::fromUtf8(mTrayEnd->readLine().trimmed());
    }
    QString started() {
        mChannel->sendStarted();
        return next(2000);
    }
    QString backlight(int level) {
        emit mServer.clientBacklightReceived(level);
        return next(2000);
    }
    QString warmth(int level) {
        emit mServer.clientWarmthReceived(level);
        return next(2000);
    }
    QString orientation(bool portrait) {
        emit mServer.clientOrientationReceived(portrait);
        return next(2000);
    }
    // The channel writes the count of ready sessions; with no sessions here
    // it writes 0. Other counts keep the channel's exact form.
    QString disconnected() {
        emit mServer.disconnected();
        return next(2000);
    }
    static QString clients(const char* word, int count) {
        return QStringLiteral("%1 %2").arg(QLatin1String(word)).arg(count);
    }
    // A presence snapshot with records streaming (state 1) and held in the
    // background (state 2).
    static QString presence(int streaming, int held) {
        Tavro::SessionPresenceRegistry registry;
        uint64_t id = 0;
        for (int i = 0; i < streaming + held; ++i) {
            Tavro::SessionPresenceRegistry::Record& r = registry.create(++id);
            r.live = true;
            r.state = i < streaming ? Tavro::Presence::StateStreaming : Tavro::Presence::StateHeld;
        }
        return Tavro::presenceStateLine(registry, 1, Tavro::DisplayStatus{});
    }

private:
    Tavro::Server mServer;
    QLocalServer mListener;
    std::unique_ptr<Tavro::TrayChannel> mChannel;
    QLocalSocket* mTrayEnd = nullptr;
};

}  // namespace

class TrayModelLinesTest : public QObject {
    Q_OBJECT

    QString mLog;
    TrayContext c;  // lives as long as the process: handlers hold it by reference
    std::unique_ptr<Tray> tray;
    std::unique_ptr<EngineHost> host;
    std::unique_ptr<EngineLines> engine;
    QWindow menuWindow;  // the native menu keeps the first window it is given
    QStringList sent;

    // A fresh model, wired to a fresh engine host, with its status item.
    void build() {
        tray.reset();
        host.reset();
        Settings::instance().clear();
        tray = std::make_unique<Tray>();
        host = std::make_unique<EngineHost>();
        sent.clear();
        c = TrayContext();
        c.tray = tray.get();
        c.engine = host.get();
        c.link = TrayTest::quietEngineLink([this](const QString& line) { sent << line; });
        Wiring::connectAll(c);
        tray->createIcon();
        tray->styleMenu(&menuWindow);
        menuWindow.hide();
    }
    void line(const QString& text) {
        QVERIFY2(!text.isEmpty(), "the engine wrote no line");
        host->inject(text);
    }
    // Running with one connected client.
    void runningWithClient() {
        line(engine->started());
        line(EngineLines::clients("CLIENT_CONNECTED", 1));
    }
    int logCount(const QString& needle) const { return TrayTest::logText(mLog).count(needle); }

private slots:
    void initTestCase() {
        mLog = TrayTest::startLog(TrayTest::root().path());
        // The status item's pictures come from the bundle's resources.
        const QString bundle = TrayTest::root().path() + "/Orvane Mirror.app";
        TrayTest::makeBundle(bundle, "com.halvenworks.Tavro", QString());
        QDir().mkpath(bundle + "/Contents/Resources");
        for (const char* name : {"ic_tray", "ic_tray_stop", "ic_tray_attn"})
            QFile::copy(QStringLiteral(TRAY_RESOURCES_DIR "/%1.png").arg(QLatin1String(name)),
                        bundle + "/Contents/Resources/" + name + ".png");
        platform::shell::sim::setExecutablePath((bundle + "/Contents/MacOS/Tavro").toStdString());
        engine = std::make_unique<EngineLines>();
        QVERIFY(engine->ready());
        menuWindow.resize(200, 100);
    }
    void cleanupTestCase() {
        tray.reset();
        host.reset();
        engine.reset();
    }

    // The channel's own forms of the lines this test writes by count.
    void lineForms() {
        QVERIFY(engine->started().startsWith("STARTED\t127.0.0.1\t5901\t"));
        QCOMPARE(engine->disconnected(), EngineLines::clients("CLIENT_DISCONNECTED", 0));
        QCOMPARE(engine->backlight(7), QStringLiteral("CLIENT_BACKLIGHT 7"));
    }

    // The engine host's start, relaunch, start line, beacon reports and
    // stop, in the model's engine-state properties.
    void engineLifecycle() {
        build();
        QSignalSpy relaunches(tray.get(), &Tray::engineRelaunchesChanged);
        QSignalSpy address(tray.get(), &Tray::realIPChanged);
        emit host->starting();
        emit host->relaunching(2, 4000);
        emit host->relaunching(2, 4000);
        QCOMPARE(tray->state(), int(P::Starting));
        QCOMPARE(tray->engineRelaunches(), 2);
        QCOMPARE(relaunches.count(), 1);

        line(engine->started());
        QCOMPARE(tray->state(), int(P::Running));
        QCOMPARE(tray->engineRelaunches(), 0);
        QCOMPARE(relaunches.count(), 2);
        QCOMPARE(tray->realIP(), QStringLiteral("127.0.0.1"));
        QCOMPARE(tray->realPort(), 5901);
        QVERIFY(!tray->beaconHostname().isEmpty());
        QVERIFY(!tray->beaconKind().isEmpty());
        QVERIFY(!tray->beaconSupported());

        line("BEACON_IP 192.0.2.9");
        line("BEACON_SUPPORTED 1");
        QCOMPARE(tray->realIP(), QStringLiteral("192.0.2.9"));
        QCOMPARE(tray->realPort(), 5901);
        QVERIFY(tray->beaconSupported());
        QVERIFY(!tray->beaconHostname().isEmpty());

        line(EngineLines::clients("CLIENT_CONNECTED", 1));
        const int addressSignals = address.count();
        emit host->stopped();
        QCOMPARE(tray->state(), int(P::Stopped));
        QCOMPARE(tray->clients(), 0);
        QCOMPARE(tray->realIP(), QString());
        QCOMPARE(tray->realPort(), 0);
        QCOMPARE(address.count(), addressSignals + 1);
    }

    // One rule for the status item: disabled during a setup phase, else
    // shown with the picture for the state and the deferred flag.
    void iconRule() {
        const struct {
            const char* name;
            std::function<void()> act;
            int state;
            const char* image;
            bool enabled;
        } KCases[] = {
            {"fresh", [] {}, P::WaitingPermission, "ic_tray", true},
            {"starting", [this] { emit host->starting(); }, P::Starting, "ic_tray_stop", true},
            {"started line", [this] { line(engine->started()); }, P::Running, "ic_tray", true},
            {"stopped", [this] { emit host->stopped(); }, P::Stopped, "ic_tray_stop", true},
            {"screen recording needed",
             [this] {
                 line(engine->started());
                 line("CAP_NEEDED");
             },
             P::WaitingPermission, "ic_tray", true},
            {"deferred wizard",
             [this] {
                 line(engine->started());
                 tray->setSetupDeferred(true, P::PhaseConnecting, true);
             },
             P::Running, "ic_tray_attn", true},
            {"unknown state", [this] { tray->setState(7); }, 7, "ic_tray_attn", true},
            {"port conflict enters the wizard",
             [this] {
                 line(engine->started());
                 line("PORT_CONFLICT 5901");
             },
             P::WaitingPermission, "ic_tray", false},
        };
        for (const auto& k : KCases) {
            build();
            k.act();
            const NativeHelper::ItemModel item = NativeHelper::itemModel();
            QVERIFY2(tray->state() == k.state, k.name);
            QVERIFY2(item.imageName == QLatin1String(k.image), qPrintable(k.name + (": " + item.imageName)));
            QVERIFY2(item.enabled == k.enabled, k.name);
            QVERIFY2(item.width == 18 && item.height == 18, k.name);
        }
    }

    // Every count report signals and logs, the same count too.
    void clientCountSameValue() {
        build();
        QSignalSpy changed(tray.get(), &Tray::clientsChanged);
        const int before = logCount("[Tray] setClients: 1 -> 1\n");
        line(EngineLines::clients("CLIENT_CONNECTED", 1));
        line(EngineLines::clients("CLIENT_CONNECTED", 1));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(tray->clients(), 1);
        QCOMPARE(logCount("[Tray] setClients: 1 -> 1\n"), before + 1);
        QVERIFY(logCount("[Tray] setClients: 0 -> 1\n") >= 1);
        QCOMPARE(logCount("[tray] setClients"), 0);
    }

    // The last client leaving resets an upright display unless the session
    // is held in the background; the wiring's own orientation reset then
    // pushes in its place.
    void lastClientLeaving_data() {
        QTest::addColumn<QString>("presence");
        QTest::addColumn<QStringList>("origins");
        QTest::addColumn<int>("rescales");
        QTest::newRow("streaming") << EngineLines::presence(1, 0) << QStringList{"disconnect-reset"} << 0;
        QTest::newRow("background") << EngineLines::presence(0, 1) << QStringList{"orientation"} << 1;
    }
    void lastClientLeaving() {
        QFETCH(QString, presence);
        QFETCH(QStringList, origins);
        QFETCH(int, rescales);
        build();
        runningWithClient();
        line(presence);
        line(engine->orientation(true));
        QCOMPARE(tray->portrait(), 1);
        QSignalSpy pushes(tray.get(), &Tray::reqDisplay);
        QSignalSpy portraitChanged(tray.get(), &Tray::portraitChanged);
        QSignalSpy presetChanged(tray.get(), &Tray::presetChanged);
        QSignalSpy rescale(tray.get(), &Tray::reqRescale);
        line(EngineLines::clients("CLIENT_DISCONNECTED", 0));
        QStringList got;
        for (const QList<QVariant>& push : pushes)
            got << push.at(7).toString();
        QCOMPARE(got, origins);
        QCOMPARE(tray->portrait(), 0);
        QCOMPARE(portraitChanged.count(), 1);
        QCOMPARE(presetChanged.count(), 1);
        QCOMPARE(rescale.count(), rescales);
        QVERIFY(!tray->forceOrientation());
    }

    // A stream holds one set of power assertions however many snapshots
    // report it; a background flag alone changes nothing else.
    void streamingSnapshotsHoldOneSetOfAssertions() {
        build();
        runningWithClient();
        const int created = platform::power::sim::assertionsCreated();
        line(EngineLines::presence(1, 0));
        QVERIFY(tray->streaming() && tray->forceOrientation());
        line(engine->orientation(false));  // uses up the stream's forced push
        line(EngineLines::presence(1, 0));
        line(EngineLines::presence(1, 1));
        QVERIFY(tray->background());
        QVERIFY(!tray->forceOrientation());
        QCOMPARE(platform::power::sim::assertionsCreated(), created + 4);
        QCOMPARE(int(platform::power::sim::assertions().size()), 4);
        line(EngineLines::presence(0, 0));
        QVERIFY(!tray->streaming());
        QVERIFY(platform::power::sim::assertions().empty());
    }

    // An unchanged orientation pushes (forced) and resizes once per stream.
    void orientationForcedOncePerStream() {
        build();
        runningWithClient();
        QSignalSpy pushes(tray.get(), &Tray::reqDisplay);
        QSignalSpy rescale(tray.get(), &Tray::reqRescale);
        for (int stream = 1; stream <= 2; ++stream) {
            line(EngineLines::presence(1, 0));
            line(engine->orientation(false));
            line(engine->orientation(false));
            QCOMPARE(pushes.count(), stream);
            QCOMPARE(pushes.last().at(7).toString(), QStringLiteral("orientation"));
            QCOMPARE(rescale.count(), stream);
            QCOMPARE(rescale.last(), (QList<QVariant>{1584, 1184}));
            line(EngineLines::presence(0, 0));
        }
        // The second stream's push repeats the same display: only the force
        // made it go out, with the next request id.
        QCOMPARE(pushes.at(1).at(6).toULongLong(), pushes.at(0).at(6).toULongLong() + 1);
    }

    // The tablet's reports are clamped to 0..100; 255 means the warmth
    // cannot be set and leaves the level alone.
    void tabletReports() {
        const struct {
            const char* name;
            int backlight;
            int warmth;
            int wantBacklight;
            int wantWarmth;
            int wantHasWarmth;
        } KCases[] = {
            {"in range", 40, 60, 40, 60, 1},
            {"above", 150, 101, 100, 100, 1},
            {"below", -3, -3, 0, 0, 1},
            {"warmth fixed", 70, 255, 70, 35, 0},
        };
        for (const auto& k : KCases) {
            build();
            line(engine->warmth(35));
            line(engine->backlight(k.backlight));
            line(engine->warmth(k.warmth));
            QVERIFY2(tray->backlight() == k.wantBacklight, k.name);
            QVERIFY2(tray->warmth() == k.wantWarmth, k.name);
            QVERIFY2(tray->hasPellara() == 1, k.name);
            QVERIFY2(tray->hasWarmth() == k.wantHasWarmth, k.name);
        }
    }

    // The person's slider: the level always moves; the engine hears it only
    // while running, and warmth only from a tablet that can set it.
    void sendingLevels() {
        const struct {
            const char* name;
            bool running;
            int tabletWarmth;  // -1: no report
            QStringList commands;
        } KCases[] = {
            {"running, settable warmth", true, 20, {"BACKLIGHT 40", "WARMTH 30"}},
            {"running, fixed warmth", true, 255, {"BACKLIGHT 40"}},
            {"running, no warmth report", true, -1, {"BACKLIGHT 40"}},
            {"not running", false, 20, {}},
        };
        for (const auto& k : KCases) {
            build();
            if (k.running) line(engine->started());
            if (k.tabletWarmth >= 0) line(engine->warmth(k.tabletWarmth));
            sent.clear();
            tray->sendBacklight(40);
            tray->sendWarmth(30);
            QVERIFY2(sent == k.commands, qPrintable(k.name + (": " + sent.join(','))));
            QVERIFY2(tray->backlight() == 40 && tray->warmth() == 30, k.name);
        }
    }

    // The menu opens 250 ms after it is asked for, unless it was closed
    // again meanwhile.
    void menuOpensAfterTheDelay_data() {
        QTest::addColumn<bool>("closeAgain");
        QTest::newRow("open") << false;
        QTest::newRow("open then close") << true;
    }
    void menuOpensAfterTheDelay() {
        QFETCH(bool, closeAgain);
        build();
        QSignalSpy menuChanged(tray.get(), &Tray::menuShowChanged);
        tray->setMenuShow(true);
        QCOMPARE(tray->menuShow(), 1);
        QVERIFY(!menuWindow.isVisible());
        if (closeAgain) {
            tray->setMenuShow(false);
            QCOMPARE(tray->menuShow(), 0);
        }
        // Past the model's delay: a timer set after it with the same length
        // fires after it, then one more turn for the native menu's own post.
        bool past = false;
        QTimer::singleShot(Tray::KMenuOpenDelayMs, this,
                           [&past] { QTimer::singleShot(0, [&past] { past = true; }); });
        QTRY_VERIFY_WITH_TIMEOUT(past, 5000);
        QCoreApplication::processEvents();
        QCOMPARE(menuWindow.isVisible(), !closeAgain);
        QCOMPARE(menuChanged.count(), closeAgain ? 2 : 1);
        menuWindow.hide();
    }

    // The port-conflict window held for the menu shows when the menu opens,
    // closing the menu again; shown at once, it closes an open menu.
    void portConflictWindow() {
        const struct {
            const char* name;
            bool hold;
            bool menuOpen;
        } KCases[] = {{"held, then the menu opens", true, true},
                      {"shown at once over the open menu", false, true},
                      {"shown at once", false, false}};
        for (const auto& k : KCases) {
            build();
            tray->stagePortConflict("nc", "someone", false, true, false, 5901);
            QSignalSpy shown(tray.get(), &Tray::portConflictShowChanged);
            const int activations = platform::shell::sim::activations();
            const int holds = logCount("[tray] port conflict, holding the window until the menu is opened\n");
            if (!k.hold && k.menuOpen) tray->noteMenuVisible(true);
            tray->raisePortConflict(k.hold);
            QVERIFY2(logCount("[tray] port conflict, holding the window until the menu is opened\n") ==
                         holds + (k.hold ? 1 : 0),
                     k.name);
            QVERIFY2(tray->portConflictShow() == !k.hold, k.name);
            if (k.hold) tray->noteMenuVisible(true);
            QVERIFY2(tray->portConflictShow(), k.name);
            QVERIFY2(tray->menuShow() == 0, k.name);
            QVERIFY2(shown.count() == 1, k.name);
            QVERIFY2(platform::shell::sim::activations() == activations + 1, k.name);
            // Once shown, neither path shows it again.
            tray->raisePortConflict(false);
            tray->noteMenuVisible(true);
            QVERIFY2(shown.count() == 1, k.name);
        }
    }

    // The Debug window brings the application forward; hiding it hides the
    // application only when no other tray window is up.
    void debugWindow() {
        const struct {
            const char* name;
            std::function<void(Tray&)> other;
            int hides;
        } KCases[] = {
            {"alone", [](Tray&) {}, 1},
            {"menu open", [](Tray& t) { t.noteMenuVisible(true); }, 0},
            {"setup phase", [](Tray& t) { t.setPhase(P::PhaseCap); }, 0},
            {"Guide shown", [](Tray& t) { t.setGuideShow(true); }, 0},
        };
        for (const auto& k : KCases) {
            build();
            QSignalSpy changed(tray.get(), &Tray::debugShowChanged);
            const int activations = platform::shell::sim::activations();
            tray->setDebugShow(true);
            tray->setDebugShow(true);
            QVERIFY2(platform::shell::sim::activations() == activations + 1, k.name);
            k.other(*tray);
            const int hides = platform::shell::sim::hides();
            tray->setDebugShow(false);
            QVERIFY2(platform::shell::sim::hides() == hides + k.hides, k.name);
            QVERIFY2(changed.count() == 2, k.name);
        }
    }

    // The toast: a black 340 by 72 notice near the top right corner of the
    // primary screen's work area, gone after its time.
    void toast() {
        build();
        const auto findToast = [] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                const auto* label = w->findChild<QLabel*>();
                if (label && label->text() == QLatin1String("Screen capture granted")) return w;
            }
            return static_cast<QWidget*>(nullptr);
        };
        tray->showToast(QStringLiteral("Screen capture granted"), 200);
        QWidget* shown = findToast();
        QVERIFY(shown);
        QVERIFY(shown->isVisible());
        QCOMPARE(shown->size(), QSize(340, 72));
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(shown->pos(), QPoint(area.right() - 340 - 16, area.top() + 16));
        QVERIFY(shown->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(shown->testAttribute(Qt::WA_ShowWithoutActivating));
        QCOMPARE(shown->palette().color(QPalette::Window), QColor(Qt::black));
        QTRY_VERIFY_WITH_TIMEOUT(!findToast(), 5000);
    }

    // Going away, the model releases the power assertions of a running
    // stream and removes the status item.
    void destructionReleases() {
        build();
        runningWithClient();
        line(EngineLines::presence(1, 0));
        QCOMPARE(int(platform::power::sim::assertions().size()), 4);
        QVERIFY(NativeHelper::itemModel().exists);
        tray.reset();
        QVERIFY(platform::power::sim::assertions().empty());
        QVERIFY(!NativeHelper::itemModel().exists);
    }
};

TRAY_TEST_MAIN(TrayModelLinesTest)
#include "TrayModelLinesTest.moc"
