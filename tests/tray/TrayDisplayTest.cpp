// The tray's display helpers: the save dialog and the keep-awake activity
// held while someone watches.
#include "TrayTestEnv.h"
#include "platform/power/PowerSim.h"
#include "tray/shell/TrayDisplay.h"

#include <QFileDialog>
#include <QTimer>

class TrayDisplayTest : public QObject {
    Q_OBJECT

private slots:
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

        // A file that cannot be written (procfs refuses even root).
        Tavro::setSaveDialogHook([](QFileDialog* dialog) {
            QTimer::singleShot(3000, dialog, &QDialog::reject);  // never left open
            dialog->setOption(QFileDialog::DontConfirmOverwrite);
            dialog->selectFile("/proc/version");
            static_cast<QDialog*>(dialog)->accept();
        });
        QVERIFY(!Tavro::saveTextWithDialog("x", "version", "Save"));
        Tavro::setSaveDialogHook({});
    }

    void displayFacts() {
        QCOMPARE(Tavro::displaySupport(), 0);
        QVERIFY(!Tavro::displayDriverIsPackaged());
        QVERIFY(!Tavro::displayDriverIsStale());
    }

    void someoneIsWatchingHoldsOneActivity() {
        platform::power::sim::reset();
        Tavro::someoneIsWatching(true);
        Tavro::someoneIsWatching(true);
        auto held = platform::power::sim::activities();
        QCOMPARE(held.size(), size_t(1));
        QCOMPARE(held[0].reason, std::string("sending the screen to a connected client"));
        QCOMPARE(held[0].options, 0xFF00FFFFFFull);
        Tavro::someoneIsWatching(false);
        QVERIFY(platform::power::sim::activities().empty());
        Tavro::someoneIsWatching(false);
        QVERIFY(platform::power::sim::activities().empty());
    }
};

TRAY_TEST_MAIN(TrayDisplayTest)
#include "TrayDisplayTest.moc"
