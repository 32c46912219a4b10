// The engine host against a scripted stand-in engine (FakeEngine): the
// back-off, setup commands re-sent after a crash, output splitting, the
// quit and disconnect kills, a missing program, port conflicts, debug beams
// under their save dialogs, over-long lines and the channel that only the
// engine may use.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/shell/TrayDisplay.h"
#include "tray/shell/host/EngineHost.h"

#include <QElapsedTimer>
#include <QFileDialog>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTimer>

class EngineHostFakeTest : public QObject {
    Q_OBJECT

    QString mLog;
    std::unique_ptr<QTemporaryDir> mDir;

    // A host running the fake engine with one script line per run.
    std::unique_ptr<EngineHost> makeHost(const QStringList& runs, double scale, bool setupMode = false) {
        mDir = std::make_unique<QTemporaryDir>();
        QFile script(mDir->path() + "/script");
        script.open(QIODevice::WriteOnly);
        script.write(runs.join('\n').toUtf8());
        script.close();
        qputenv("FAKE_ENGINE_DIR", QFile::encodeName(mDir->path()));
        auto host = std::make_unique<EngineHost>();
        host->setEngineProgram(QStringLiteral(FAKE_ENGINE_PATH));
        host->setTimeScale(scale);
        host->argsProvider = [setupMode](const QString& name) {
            QStringList args{QStringLiteral("--ipc"), name};
            if (setupMode) args << QStringLiteral("--setup-mode");
            return args;
        };
        return host;
    }
    QString received() const {
        QFile file(mDir->path() + "/received");
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }
    int runs() const {
        QFile file(mDir->path() + "/runs");
        file.open(QIODevice::ReadOnly);
        return file.readAll().trimmed().toInt();
    }
    QString log() const { return TrayTest::logText(mLog); }

private slots:
    void initTestCase() { mLog = TrayTest::startLog(TrayTest::root().path()); }

    // Five quick exits back off 1000..16000 ms, then 30000 ms; an engine
    // that ran the steady time resets the count.
    void backOffDoublesAndResets() {
        auto host = makeHost({"exit 1", "exit 1", "exit 1", "exit 1", "exit 1", "exit 1", "wait 800; exit 1",
                              "connect; stop-exits; serve"},
                             0.002);
        host->setSteadyRunMs(600);
        QSignalSpy relaunching(host.get(), &EngineHost::relaunching);
        host->start();
        QTRY_COMPARE_WITH_TIMEOUT(relaunching.size(), 7, 10000);
        const QList<QPair<int, int>> expected = {{1, 1000},  {2, 2000},  {3, 4000}, {4, 8000},
                                                 {5, 16000}, {6, 30000}, {1, 1000}};
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QCOMPARE(relaunching[i][0].toInt(), expected[i].first);
            QCOMPARE(relaunching[i][1].toInt(), expected[i].second);
        }
        QVERIFY(log().contains("[host] engine ended without being stopped (code 1); relaunch 6 in 30000 ms"));
        QTRY_VERIFY(host->running());
        QTRY_COMPARE(runs(), 8);
    }

    // After a crash a --setup-mode engine hears SETUP_DIRECT again, once;
    // after a requested restart nothing is re-sent.
    void setupCommandResentOnceAfterCrash() {
        auto host = makeHost({"connect; send CAP_NEEDED; wait 400; crash", "connect; stop-exits; serve",
                              "connect; stop-exits; serve"},
                             0.01, true);
        QSignalSpy capNeeded(host.get(), &EngineHost::capNeeded);
        QSignalSpy relaunching(host.get(), &EngineHost::relaunching);
        QSignalSpy starting(host.get(), &EngineHost::starting);
        host->start();
        QVERIFY(capNeeded.wait(5000));
        host->send(QStringLiteral("SETUP_DIRECT"));
        host->send(QStringLiteral("SETUP_DIRECT"));
        QVERIFY(relaunching.wait(5000));
        QTRY_VERIFY_WITH_TIMEOUT(received().contains("1 SETUP_DIRECT"), 5000);
        QCOMPARE(received().count("1 SETUP_DIRECT"), 1);
        QVERIFY(log().contains("[tray] telling the relaunched engine again: SETUP_DIRECT"));
        host->restart();
        QTRY_COMPARE_WITH_TIMEOUT(runs(), 3, 5000);
        QTRY_VERIFY(received().contains("1 STOP"));
        QTest::qWait(300);  // room for a wrong re-send to arrive
        QVERIFY(!received().contains("2 SETUP_DIRECT"));
        QCOMPARE(relaunching.size(), 1);
    }

    // Output split inside the prefix still makes one record; capture info
    // reaches the store only; an unterminated tail stays buffered.
    void engineOutputSplitsIntoLines() {
        auto host =
            makeHost({"out DEBUG_EV; wait 200; out "
                      "ENT:split|5|0|0\\nCAPTURE_INFO:open|4|5|8x6|1|9\\nCAPTURE_SURFACE:16x12|frame=10\\n"
                      "plain engine text\\n; "
                      "out unterminated tail; wait 200; exit 0"},
                     0.01);
        DebugStore store;
        host->debugStore = &store;
        QSignalSpy stopped(host.get(), &EngineHost::relaunching);
        host->start();
        QVERIFY(stopped.wait(5000));
        QCOMPARE(store.eventCount(), 1);
        QCOMPARE(store.sourceFn(), QStringLiteral("split"));
        QCOMPARE(store.captureLines(), (QStringList{"display #4", "target #5", "stream 8x6", "scale 1.0",
                                                    "surface 16x12", "frames 10", "last open"}));
        QVERIFY(log().contains(" I engine     plain engine text"));
        QVERIFY(!log().contains("CAPTURE_INFO"));
        QVERIFY(!log().contains("unterminated tail"));
        host->stop();
    }

    // An engine that ignores STOP after a quit is killed after the quit
    // limit, and quitReady follows its exit.
    void stubbornEngineKilledAfterQuit() {
        auto host = makeHost({"connect; send CAP_NEEDED; serve"}, 0.2);
        QSignalSpy capNeeded(host.get(), &EngineHost::capNeeded);
        QSignalSpy quitReady(host.get(), &EngineHost::quitReady);
        host->start();
        QVERIFY(capNeeded.wait(5000));
        QElapsedTimer clock;
        clock.start();
        host->quit(false);
        QVERIFY(quitReady.wait(5000));
        QVERIFY(clock.elapsed() >= EngineHost::KQuitKillMs * 0.2 - 50);
        QTRY_VERIFY(received().contains("0 STOP"));
        QVERIFY(log().contains("[host] engine did not stop within 5000ms of quit; killing it"));
        QVERIFY(!host->running());
    }

    // Without an engine a quit is ready at once; a forced quit terminates
    // the engine, which need not read the channel.
    void quitWithoutEngineAndForced() {
        auto host = makeHost({"connect; send CAP_NEEDED; serve"}, 0.2);
        QSignalSpy quitReady(host.get(), &EngineHost::quitReady);
        host->quit(false);
        QCOMPARE(quitReady.size(), 1);

        auto forced = makeHost({"connect; send CAP_NEEDED; serve"}, 0.2);
        QSignalSpy capNeeded(forced.get(), &EngineHost::capNeeded);
        QSignalSpy forcedReady(forced.get(), &EngineHost::quitReady);
        QSignalSpy relaunching(forced.get(), &EngineHost::relaunching);
        forced->start();
        QVERIFY(capNeeded.wait(5000));
        QElapsedTimer clock;
        clock.start();
        forced->quit(true);
        QVERIFY(forcedReady.wait(5000));
        QVERIFY(clock.elapsed() < EngineHost::KQuitKillMs * 0.2);
        QVERIFY(!received().contains("0 STOP"));
        QCOMPARE(relaunching.size(), 0);
    }

    // Clients still there after DISCONNECT: the engine is killed and a
    // fresh one started at once, without a back-off.
    void clientsLeftAfterDisconnectRestartEngine() {
        auto host = makeHost({"connect; send CLIENT_CONNECTED 1; serve", "connect; stop-exits; serve"}, 0.1);
        QSignalSpy clients(host.get(), &EngineHost::clientCountChanged);
        QSignalSpy relaunching(host.get(), &EngineHost::relaunching);
        host->start();
        QVERIFY(clients.wait(5000));
        host->disconnectClients();
        QTRY_COMPARE_WITH_TIMEOUT(runs(), 2, 5000);
        QVERIFY(received().contains("0 DISCONNECT"));
        QVERIFY(log().contains("[host] engine still has 1 client(s) after DISCONNECT; relaunching it"));
        QCOMPARE(relaunching.size(), 0);
    }

    // No program: a relaunch with the reason "no engine binary"; stop
    // cancels it and reports stopped.
    void missingProgramRelaunchesUntilStopped() {
        auto host = makeHost({"exit 0"}, 0.01);
        host->setEngineProgram(mDir->path() + "/no-such-engine");
        QSignalSpy relaunching(host.get(), &EngineHost::relaunching);
        QSignalSpy stopped(host.get(), &EngineHost::stopped);
        host->start();
        QCOMPARE(relaunching.size(), 1);
        QCOMPARE(relaunching[0][1].toInt(), 1000);
        QVERIFY(log().contains("[tray] server binary not found at: " + mDir->path() + "/no-such-engine"));
        QVERIFY(log().contains("(no engine binary); relaunch 1 in 1000 ms"));
        QVERIFY(relaunching.wait(2000));
        host->stop();
        QCOMPARE(stopped.size(), 1);
        QCOMPARE(host->relaunches(), 0);
    }

    // A port conflict followed by a normal exit waits for the person; one
    // followed by a crash is relaunched.
    void portConflictDecidesRelaunch_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("relaunched");
        QTest::newRow("normal exit") << "connect; send PORT_CONFLICT 5901; wait 100; exit 1" << false;
        QTest::newRow("crash") << "connect; send PORT_CONFLICT 5901; wait 100; crash" << true;
    }
    void portConflictDecidesRelaunch() {
        QFETCH(QString, script);
        QFETCH(bool, relaunched);
        auto host = makeHost({script, "connect; stop-exits; serve"}, 0.01);
        QSignalSpy conflict(host.get(), &EngineHost::portConflict);
        QSignalSpy relaunching(host.get(), &EngineHost::relaunching);
        QSignalSpy stopped(host.get(), &EngineHost::stopped);
        host->start();
        QVERIFY(conflict.wait(5000));
        QCOMPARE(conflict[0][0].toInt(), 5901);
        if (relaunched) {
            QVERIFY(relaunching.wait(5000));
            QCOMPARE(stopped.size(), 0);
        } else {
            QVERIFY(stopped.wait(5000));
            QCOMPARE(relaunching.size(), 0);
            QVERIFY(log().contains("[host] exited over a port conflict; waiting for the person"));
        }
    }

    // A second start, a stop during a pending relaunch, and a restart of a
    // running engine.
    void startStopRestart() {
        auto host = makeHost({"connect; send CAP_NEEDED; stop-exits; serve"}, 0.01);
        QSignalSpy starting(host.get(), &EngineHost::starting);
        QSignalSpy stopped(host.get(), &EngineHost::stopped);
        QSignalSpy relaunching(host.get(), &EngineHost::relaunching);
        QSignalSpy capNeeded(host.get(), &EngineHost::capNeeded);
        host->start();
        host->start();
        QCOMPARE(starting.size(), 1);
        QVERIFY(capNeeded.wait(5000));
        host->restart();
        QTRY_COMPARE_WITH_TIMEOUT(runs(), 2, 5000);
        QTRY_VERIFY(host->running());
        QTRY_COMPARE_WITH_TIMEOUT(capNeeded.size(), 2, 5000);
        QCOMPARE(relaunching.size(), 0);
        QCOMPARE(stopped.size(), 1);
        host->stop();
        QVERIFY(stopped.wait(5000));
        QVERIFY(!host->running());
        QCOMPARE(relaunching.size(), 0);
    }

    // A beam's save dialog is opened once the channel has been read, so the
    // engine's lines keep coming while it is open; of the beams that arrive
    // meanwhile one waits for its own dialog and the rest are dropped with
    // one log line.
    void beamDialogsLetStatusLinesThrough() {
        const auto beam = [](const char* text) {
            return QStringLiteral("send CLIENT_DEBUG_BEAM ") +
                   QString::fromLatin1(QByteArray(text).toBase64());
        };
        const QString script = QStringList{QStringLiteral("connect"),
                                           beam("one"),
                                           QStringLiteral("await GO"),
                                           QStringLiteral("send CLIENT_CONNECTED 3"),
                                           beam("two"),
                                           beam("three"),
                                           beam("four"),
                                           QStringLiteral("send CLIENT_CONNECTED 5"),
                                           QStringLiteral("await MORE"),
                                           beam("five"),
                                           QStringLiteral("stop-exits"),
                                           QStringLiteral("serve")}
                                   .join(QStringLiteral("; "));
        auto host = makeHost({script}, 0.01);
        const qsizetype droppedBefore = log().count("[host] debug beam dropped");
        QStringList shown;
        bool dialogOpen = false;
        QList<QPair<int, bool>> counts;  // count, whether a save dialog was open
        connect(host.get(), &EngineHost::clientDebugBeam, this, [&](const QString& content) {
            shown << content;
            dialogOpen = true;
            Tavro::saveTextWithDialog(content, QStringLiteral("beam.txt"),
                                      QStringLiteral("Share Performance Logs"));
            dialogOpen = false;
        });
        connect(host.get(), &EngineHost::clientCountChanged, this, [&](int count) {
            counts.append({count, dialogOpen});
        });
        // The dialogs run their own event loops: the test acts from inside.
        // The first stays open until the lines sent after it have been read
        // (or, should they never be, for 8 s); the later ones close at once.
        Tavro::setSaveDialogHook([&](QFileDialog* opened) {
            if (shown.size() != 1) {
                if (shown.size() == 2) host->send(QStringLiteral("MORE"));
                opened->reject();
                return;
            }
            host->send(QStringLiteral("GO"));
            auto* poll = new QTimer(opened);
            connect(poll, &QTimer::timeout, opened, [&counts, opened] {
                if (counts.contains(QPair<int, bool>(5, true))) opened->reject();
            });
            poll->start(20);
            QTimer::singleShot(8000, opened, [opened] { opened->reject(); });
        });
        host->start();
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 3, 20000);
        QCOMPARE(shown, (QStringList{"one", "two", "five"}));
        QCOMPARE(counts, (QList<QPair<int, bool>>{{3, true}, {5, true}}));
        QCOMPARE(log().count("[host] debug beam dropped"), droppedBefore + 1);
        QTRY_VERIFY(!dialogOpen);
        Tavro::setSaveDialogHook({});
    }

    // An engine line past the bound is dropped as it arrives, and the lines
    // after it are read.
    void overLongEngineLineIsDropped() {
        auto host =
            makeHost({QStringLiteral("connect; sendlong %1; send CLIENT_CONNECTED 7; stop-exits; serve")
                          .arg(EngineHost::KMaxLineBytes + 1024)},
                     0.01);
        QSignalSpy beams(host.get(), &EngineHost::clientDebugBeam);
        QSignalSpy clients(host.get(), &EngineHost::clientCountChanged);
        host->start();
        QVERIFY(clients.wait(10000));
        QCOMPARE(clients[0][0].toInt(), 7);
        QCOMPARE(beams.size(), 0);
        QVERIFY(log().contains(QStringLiteral("[host] engine line longer than %1 bytes dropped")
                                   .arg(EngineHost::KMaxLineBytes)));
    }

    // Another local process that connects first is refused; the engine's
    // own connection is accepted.
    void channelAcceptsOnlyTheEngine() {
        auto host = makeHost({"wait 300; connect; send CAP_NEEDED; stop-exits; serve"}, 0.01);
        QSignalSpy capNeeded(host.get(), &EngineHost::capNeeded);
        QSignalSpy capGranted(host.get(), &EngineHost::capGranted);
        host->start();
        QLocalSocket intruder;
        intruder.connectToServer(host->channel());
        QVERIFY(intruder.waitForConnected(2000));
        intruder.write("CAP_GRANTED\n");
        intruder.flush();
        QTRY_COMPARE_WITH_TIMEOUT(intruder.state(), QLocalSocket::UnconnectedState, 5000);
        QVERIFY(capNeeded.wait(5000));
        QCOMPARE(capGranted.size(), 0);
        QVERIFY(log().contains("[tray] refused a channel connection from pid"));
        QCOMPARE(QFileInfo(host->channel()).permissions() &
                     (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
                 QFile::Permissions());
    }
};

TRAY_TEST_MAIN(EngineHostFakeTest)
#include "EngineHostFakeTest.moc"
