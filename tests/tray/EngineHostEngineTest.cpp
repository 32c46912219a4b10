// The engine host with the real engine program (test pattern, a free
// loopback port): connection, status lines and commands in both
// directions, a client's count, relaunch after SIGKILL, a port conflict,
// and stop, restart, quit and the blocking shutdown.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/Process.h"
#include "tray/shell/host/EngineHost.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>

#include <signal.h>

namespace {

// A port above 5900 (gvnccapture names ports by display number) that is
// free now; with hold, the returned listener keeps it taken.
int freePort(std::unique_ptr<QTcpServer>* hold = nullptr) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(QHostAddress::Any, 0)) continue;
        const int port = server->serverPort();
        if (port <= 5900 || port > 65000) continue;
        if (hold) *hold = std::move(server);
        return port;
    }
    return 0;
}

}  // namespace

class EngineHostEngineTest : public QObject {
    Q_OBJECT

    QString mLog;

    std::unique_ptr<EngineHost> makeHost(int port) {
        auto host = std::make_unique<EngineHost>();
        host->setEngineProgram(QStringLiteral(TAVRO_SERVER_PATH));
        host->setTimeScale(0.01);
        host->argsProvider = [port](const QString& name) {
            return QStringList{"--port", QString::number(port), "--test-pattern", "64x48", "--ipc", name};
        };
        return host;
    }
    QString log() const { return TrayTest::logText(mLog); }

private slots:
    void initTestCase() { mLog = TrayTest::startLog(TrayTest::root().path()); }

    void commandsStatusAndRelaunch() {
        const int port = freePort();
        QVERIFY(port > 0);
        auto host = makeHost(port);
        QSignalSpy started(host.get(), &EngineHost::started);
        QSignalSpy audio(host.get(), &EngineHost::audioState);
        QSignalSpy usb(host.get(), &EngineHost::usbState);
        QSignalSpy resume(host.get(), &EngineHost::resumeResult);
        QSignalSpy clients(host.get(), &EngineHost::clientCountChanged);
        QSignalSpy relaunching(host.get(), &EngineHost::relaunching);
        host->start();
        QVERIFY(started.wait(15000));
        QCOMPARE(started[0][1].toInt(), port);
        QVERIFY(log().contains(" I engine     [host] connected to tray IPC"));

        audio.clear();
        host->send(QStringLiteral("AUDIO_QUERY"));
        QTRY_VERIFY_WITH_TIMEOUT(!audio.isEmpty(), 5000);
        host->send(QStringLiteral("USB_QUERY"));
        QTRY_VERIFY_WITH_TIMEOUT(!usb.isEmpty(), 5000);
        QCOMPARE(usb.last()[0].toInt(), 0);
        host->send(QStringLiteral("RESUME_VELMO 5"));
        QTRY_VERIFY_WITH_TIMEOUT(!resume.isEmpty(), 5000);
        QCOMPARE(resume[0][0].toULongLong(), 5ull);
        QCOMPARE(resume[0][1].toBool(), false);

        // A real client comes and goes.
        QTemporaryDir scratch;
        QProcess capture;
        capture.start("gvnccapture", {"--quiet", QStringLiteral("127.0.0.1:%1").arg(port - 5900),
                                      scratch.path() + "/frame.bmp"});
        QVERIFY(capture.waitForFinished(15000));
        QCOMPARE(capture.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(clients.size() >= 2, 5000);
        QCOMPARE(clients[0][0].toInt(), 1);
        QCOMPARE(clients.last()[0].toInt(), 0);

        // An engine killed unasked comes back on a new channel connection.
        started.clear();
        QProcess* engine = host->findChild<QProcess*>();
        QVERIFY(engine);
        ::kill(pid_t(engine->processId()), SIGKILL);
        QVERIFY(relaunching.wait(5000));
        QCOMPARE(relaunching[0][0].toInt(), 1);
        QCOMPARE(relaunching[0][1].toInt(), 1000);
        QVERIFY(started.wait(15000));

        // Stop, restart, quit.
        QSignalSpy stopped(host.get(), &EngineHost::stopped);
        host->stop();
        QVERIFY(stopped.wait(10000));
        QVERIFY(!host->running());
        started.clear();
        host->restart();
        QVERIFY(started.wait(15000));
        QSignalSpy quitReady(host.get(), &EngineHost::quitReady);
        host->quit(false);
        QVERIFY(quitReady.wait(10000));
        QVERIFY(!host->running());
        QCOMPARE(relaunching.size(), 1);
    }

    // A port someone else holds: PORT_CONFLICT, no relaunch, stopped, and
    // the host waits for the person.
    void portConflictWaitsForPerson() {
        std::unique_ptr<QTcpServer> holder;
        const int port = freePort(&holder);
        QVERIFY(port > 0);
        auto host = makeHost(port);
        QSignalSpy conflict(host.get(), &EngineHost::portConflict);
        QSignalSpy stopped(host.get(), &EngineHost::stopped);
        QSignalSpy relaunching(host.get(), &EngineHost::relaunching);
        host->start();
        QVERIFY(stopped.wait(15000));
        QCOMPARE(conflict.size(), 1);
        QCOMPARE(conflict[0][0].toInt(), port);
        QCOMPARE(relaunching.size(), 0);
        QVERIFY(log().contains("[host] exited over a port conflict; waiting for the person"));
    }

    // Without a test seam the host starts the TavroServer beside the tray's
    // program in the application bundle the build lays out.
    void engineFromTheBundle() {
        const QString bundle = QStringLiteral(TAVRO_BUNDLE_DIR);
        platform::shell::sim::setExecutablePath((bundle + "/Contents/MacOS/Tavro").toStdString());
        QCOMPARE(EngineHost::enginePath(), bundle + "/Contents/MacOS/TavroServer");
        QCOMPARE(platform::shell::mainBundle().identifier, std::string("com.halvenworks.Tavro"));
        const int port = freePort();
        auto host = makeHost(port);
        host->setEngineProgram(QString());
        QSignalSpy started(host.get(), &EngineHost::started);
        host->start();
        QVERIFY(started.wait(15000));
        host->shutdownBlocking();
        platform::shell::sim::setExecutablePath({});
    }

    // The tray's exit: STOP, and the engine is gone when it returns.
    void shutdownBlockingStopsEngine() {
        const int port = freePort();
        auto host = makeHost(port);
        QSignalSpy started(host.get(), &EngineHost::started);
        host->start();
        QVERIFY(started.wait(15000));
        QProcess* engine = host->findChild<QProcess*>();
        QVERIFY(engine);
        const pid_t pid = pid_t(engine->processId());
        const QString channel = host->channel();
        host->shutdownBlocking();
        QVERIFY(!host->running());
        QVERIFY(!QFile::exists(channel));
        QVERIFY(::kill(pid, 0) != 0);
    }
};

TRAY_TEST_MAIN(EngineHostEngineTest)
#include "EngineHostEngineTest.moc"
