// The tray's display helpers: the save dialog and the keep-awake activity
// held while someone watches.
#include "TrayTestEnv.h"
#include "platform/power/PowerSim.h"
#include "platform/shell/Desktop.h"
#include "tray/shell/TrayDisplay.h"

#include <QFileDialog>
#include <QTimer>

#include <unistd.h>

// Drives the tray's display helpers inside the test process, with hooks standing in for the person
// and for the system's alerts. The save tests install a dialog hook that notes what the dialog
// shows and then accepts or rejects it, and afterwards check the return value, the file on disk
// and the alerts collected. The keep-awake test reads the simulated power layer instead. Hooks and
// simulated activities outlive a single call, so the tests put them back to a known state
// themselves.
class TrayDisplayTest : public QObject {
    Q_OBJECT

private slots:
    // A home without a Downloads folder: the dialog starts in a new one,
    // private to the person, and the suggested file is written there. With
    // something else in the folder's place, the person is told the file
    // was not written and where.
    void saveWithoutDownloads() {
        const QString downloads = TrayTest::home() + "/Downloads";
        QDir(downloads).removeRecursively();
        QString shownDirectory;
        Tavro::setSaveDialogHook([&](QFileDialog* dialog) {
            shownDirectory = dialog->directory().absolutePath();
            // QFileDialog declares accept() protected, while QDialog has it public; the call is
            // virtual, so the file dialog's own version still runs.
            static_cast<QDialog*>(dialog)->accept();
        });
        QList<platform::shell::Alert> alerts;
        platform::shell::sim::setAlertHook([&alerts](const platform::shell::Alert& alert) {
            alerts << alert;
            return 0;
        });
        QVERIFY(Tavro::saveTextWithDialog("logs\n", "OrvaneMirror_2.txt", "Share Screen-Related Logs"));
        QCOMPARE(shownDirectory, downloads);
        QCOMPARE(TrayTest::readFile(downloads + "/OrvaneMirror_2.txt"), QStringLiteral("logs\n"));
        const QFileInfo made(downloads);
        QVERIFY(made.isDir());
        QCOMPARE(made.ownerId(), ::getuid());
        // Qt reports the current user's rights in the User bits beside the Owner bits. With the
        // User bits masked out, the comparison demands exactly 0700: one group or other bit would
        // fail it.
        QCOMPARE(made.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(alerts.isEmpty());

        QVERIFY(QDir(downloads).removeRecursively());
        // A plain file at this path means that no folder can be made there and that no path below
        // it can be opened.
        TrayTest::writeFile(downloads, "not a folder");
        QVERIFY(!Tavro::saveTextWithDialog("logs\n", "OrvaneMirror_3.txt", "Share Screen-Related Logs"));
        // The list was still empty after the first save, so this one alert belongs to the second,
        // and alerts[0] below exists.
        QCOMPARE(alerts.size(), 1);
        QVERIFY2(QString::fromStdString(alerts[0].informative)
                     .startsWith("Orvane Mirror could not write \"" + downloads + "/OrvaneMirror_3.txt\": "),
                 alerts[0].informative.c_str());
        QVERIFY(QFileInfo(downloads).isFile());
        QFile::remove(downloads);
        // Both hooks hold references to locals of this test, so they are cleared before those go
        // out of scope.
        Tavro::setSaveDialogHook({});
        platform::shell::sim::setAlertHook({});
    }

    void saveTextWithDialog() {
        QDir().mkpath(TrayTest::home() + "/Downloads");
        QString shownDirectory;
        QStringList filters;
        QString title;
        Tavro::setSaveDialogHook([&](QFileDialog* dialog) {
            shownDirectory = dialog->directory().absolutePath();
            filters = dialog->nameFilters();
            title = dialog->windowTitle();
            QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
            static_cast<QDialog*>(dialog)->accept();
        });
        // The tick takes several bytes in UTF-8, so reading the file back also checks the
        // encoding.
        QVERIFY(Tavro::saveTextWithDialog("line one\nzwei ✓\n", "OrvaneMirror_1.txt", "Save debug text"));
        QCOMPARE(shownDirectory, TrayTest::home() + "/Downloads");
        QCOMPARE(filters, QStringList{"Text Files (*.txt)"});
        QCOMPARE(title, QStringLiteral("Save debug text"));
        QFile saved(TrayTest::home() + "/Downloads/OrvaneMirror_1.txt");
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(saved.readAll()), QStringLiteral("line one\nzwei ✓\n"));

        Tavro::setSaveDialogHook([](QFileDialog* dialog) { dialog->reject(); });
        QVERIFY(!Tavro::saveTextWithDialog("x", "cancelled.txt", "Save"));
        QVERIFY(!QFile::exists(TrayTest::home() + "/Downloads/cancelled.txt"));

        // A file that cannot be written (procfs refuses even root): the
        // person is told which and why. Kept the process's last dialog: the
        // dialogs' shared history then holds /proc, and a later dialog's
        // look at its entries would block reading /proc/kmsg.
        QList<platform::shell::Alert> alerts;
        platform::shell::sim::setAlertHook([&alerts](const platform::shell::Alert& alert) {
            alerts << alert;
            return 0;
        });
        Tavro::setSaveDialogHook([](QFileDialog* dialog) {
            // The dialog is the timer's context object: if it is destroyed within the 3 seconds,
            // the timer never fires on it.
            QTimer::singleShot(3000, dialog, &QDialog::reject);  // never left open
            // /proc/version exists, so accepting would otherwise stop at the question whether to
            // overwrite it.
            dialog->setOption(QFileDialog::DontConfirmOverwrite);
            dialog->selectFile("/proc/version");
            static_cast<QDialog*>(dialog)->accept();
        });
        QVERIFY(!Tavro::saveTextWithDialog("x", "version", "Save"));
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts[0].message, std::string("The file couldn't be saved."));
        // Only the text up to the colon is compared, since the reason after it comes from the
        // system.
        QVERIFY2(QString::fromStdString(alerts[0].informative)
                     .startsWith("Orvane Mirror could not write \"/proc/version\": "),
                 alerts[0].informative.c_str());
        Tavro::setSaveDialogHook({});
        platform::shell::sim::setAlertHook({});
    }

    void displayFacts() {
        QCOMPARE(Tavro::displaySupport(), 0);
        QVERIFY(!Tavro::displayDriverIsPackaged());
        QVERIFY(!Tavro::displayDriverIsStale());
    }

    void someoneIsWatchingHoldsOneActivity() {
        platform::power::sim::reset();
        Tavro::someoneIsWatching(true);
        // Calls are not counted: after two with true, one activity is held, and the single false
        // below ends it.
        Tavro::someoneIsWatching(true);
        auto held = platform::power::sim::activities();
        QCOMPARE(held.size(), size_t(1));
        QCOMPARE(held[0].reason, std::string("sending the screen to a connected client"));
        QCOMPARE(held[0].options, 0xFF00FFFFFFull);
        Tavro::someoneIsWatching(false);
        QVERIFY(platform::power::sim::activities().empty());
        // A further false with nothing held must change nothing.
        Tavro::someoneIsWatching(false);
        QVERIFY(platform::power::sim::activities().empty());
    }
};

TRAY_TEST_MAIN(TrayDisplayTest)
#include "TrayDisplayTest.moc"
