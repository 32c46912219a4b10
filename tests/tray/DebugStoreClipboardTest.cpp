// The debug store's copy on a real X display: the current snapshot's text
// lands on the CLIPBOARD selection, where another program (xclip) reads it;
// with no snapshot the clipboard stays as it was.
#include "TrayTestEnv.h"
#include "shared/DebugEvent.h"
#include "tests/platform/capture/XTestTools.h"
#include "tray/diagnostics/DebugStore.h"

#include <QClipboard>
#include <QProcess>

#include <ctime>

namespace {

// What another X client reads from the CLIPBOARD selection. The event loop
// runs meanwhile, since this process owns the selection and answers for it.
QString readClipboard() {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"});
    // Failures come back as readable text in angle brackets, so the comparison in the caller fails
    // and prints the reason instead of an empty string.
    if (!xclip.waitForStarted(5000)) return QStringLiteral("<xclip did not start>");
    QDeadlineTimer deadline(10000);
    // A blocking waitForFinished here would stop this process from serving the selection, and
    // xclip would wait for text that cannot arrive. The loop serves X requests in slices of up to
    // 20 ms until xclip ends or the 10 seconds are over.
    while (xclip.state() != QProcess::NotRunning && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (xclip.state() != QProcess::NotRunning) {
        xclip.kill();
        xclip.waitForFinished(2000);
        return QStringLiteral("<xclip did not finish>");
    }
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

}  // namespace

class DebugStoreClipboardTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(tavro_test::haveTool("xclip"), "missing tool xclip (run scripts/install-deps)");
        // On another platform plugin the clipboard would not be the X selection that xclip reads.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        qputenv("TZ", "UTC");
        ::tzset();
    }

    void copyEventPutsTheSnapshotOnTheClipboard() {
        DebugStore store;
        // A marker text, so that a copy from the empty store shows up even if it only cleared the
        // clipboard.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        store.copyEvent();  // nothing to copy yet
        QCOMPARE(readClipboard(), QStringLiteral("before"));

        VyScreen::Display builtin;
        builtin.id = 2;
        builtin.serial = 7002;
        builtin.pixelW = 2880;
        builtin.pixelH = 1800;
        builtin.width = 1440;
        builtin.height = 900;
        builtin.scale = 2;
        builtin.refreshHz = 60;
        builtin.builtin = builtin.main = true;
        // The accented label checks that text outside ASCII survives the snapshot line, the store,
        // the clipboard and xclip's UTF-8 output.
        builtin.label = "Écran intégré";
        VyScreen::Snapshot snapshot;
        snapshot.label = "reconcile";
        snapshot.ms = 1765900800123;  // 16:00:00.123 UTC
        snapshot.subject = 2;
        snapshot.displays = {builtin};
        // Set before the snapshot is recorded, because an event keeps the capture state of its own
        // moment. The fields are operation, display, target, stream size, scale and frames.
        store.updateCaptureInfo(QStringLiteral("open|2|2|1440x900|2|7"));
        store.recordFromLine(QString::fromStdString(VyScreen::formatDebugSnapshot(snapshot)));
        // A second event followed by one step back makes the first the current one, so the copy
        // has to read EVENT 1/2 and not the newest.
        snapshot.label = "later";
        store.recordFromLine(QString::fromStdString(VyScreen::formatDebugSnapshot(snapshot)));
        store.stepBack();

        store.copyEvent();
        // The [cap] mark comes from the subject 2 matching the display's id, and there is no
        // identity line because no uuid was set. The output is compared untrimmed, so an extra
        // newline at the end would fail.
        QCOMPARE(readClipboard(), QStringLiteral("EVENT 1/2\n"
                                                 "16:00:00.123\n"
                                                 "reconcile\n"
                                                 "screens\n"
                                                 "  id #2 <7002> [cap] int main\n"
                                                 "  found Écran intégré()\n"
                                                 "  w 2880 (1440 pt)\n"
                                                 "  h 1800 (900 pt)\n"
                                                 "  hidpi 2.0\n"
                                                 "  hz 60.00 at 0,0\n"
                                                 "\n"
                                                 "capture\n"
                                                 "  display #2\n"
                                                 "  target #2\n"
                                                 "  stream 1440x900\n"
                                                 "  scale 2.0\n"
                                                 "  frames 7\n"
                                                 "  last open"));
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    // Its own X server; -noreset keeps it up between clients.
    tavro_test::Xvfb xvfb(640, 480, {"-noreset"});
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // Qt picks its platform plugin while the application object is built, so this has to be set
    // before that.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The inner block destroys the application, and with it the X connection, while the server is
    // still up; xvfb goes out of scope after it.
    int status = 0;
    {
        QApplication app(argc, argv);
        TrayTest::nameApplication();
        DebugStoreClipboardTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "DebugStoreClipboardTest.moc"
