// The rename from "Orvane Link": folders merged or removed, settings moved
// into the store the tray reads, and an old copy of the application retired
// (a real process, found through /proc, forced to end and moved to the
// Trash).
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/Process.h"
#include "tray/shell/NameMigration.h"
#include "tray/shell/Settings.h"

#include <QElapsedTimer>
#include <QProcess>

namespace {

QString home() {
    return TrayTest::home();
}

using TrayTest::makeBundle;
using TrayTest::readFile;
using TrayTest::writeFile;

}  // namespace

// Each test builds old and new folders, stores or bundles under the test's home, runs
// NameMigration on them, and checks both what is left on disk and the exact "[rename] " lines in
// the log. The log is therefore part of the tested behaviour: an added, missing or reworded report
// fails a test.
class NameMigrationTest : public QObject {
    Q_OBJECT

    QString mLog;

    // Returns the text after the tag, which is 9 characters long with its space: a line ending in
    // "[rename] moved X" gives "moved X". Lines without the tag are skipped.
    QStringList reports() const {
        QStringList lines;
        for (const QString& line : TrayTest::logText(mLog).split('\n'))
            if (line.contains("[rename] ")) lines << line.mid(line.indexOf("[rename] ") + 9);
        return lines;
    }

private slots:
    void initTestCase() { mLog = TrayTest::startLog(TrayTest::root().path()); }
    // Empties the home and cuts the log to nothing, so that reports() sees the current test's
    // lines only. The log's path is kept, as it is set once for the whole run.
    void init() {
        QDir(home()).removeRecursively();
        QDir().mkpath(home());
        QFile::resize(mLog, 0);
    }

    void nothingToMigrate() {
        NameMigration::moveFolders();
        NameMigration::moveSettings();
        NameMigration::retireOldApp();
        QCOMPARE(reports(), QStringList());
        // The home must still be empty: a run with nothing to move may not leave new folders
        // behind.
        QCOMPARE(QDir(home()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    void folders() {
        const QString logs = home() + "/Library/Logs/";
        writeFile(logs + "Orvane Link/tray-1.log", "old log");
        writeFile(home() + "/Library/Application Support/Orvane Link/same.json", "old");
        writeFile(home() + "/Library/Application Support/Orvane Link/sub/only-old.json", "kept");
        writeFile(home() + "/Library/Application Support/Orvane Mirror/same.json", "new");
        writeFile(home() + "/Library/Caches/Orvane Link/c.bin", "cache");
        // A file whose new place cannot be made: new/Orvane/a is a file.
        writeFile(home() + "/Library/Application Support/Orvane/Orvane Link/a/x.txt", "stuck");
        writeFile(home() + "/Library/Application Support/Orvane/Orvane Mirror/a", "blocks");
        NameMigration::moveFolders();
        QCOMPARE(readFile(logs + "Orvane Mirror/tray-1.log"), QStringLiteral("old log"));
        QVERIFY(!QFile::exists(logs + "Orvane Link"));
        const QString support = home() + "/Library/Application Support/";
        // When both folders hold the same file the new one wins, and the old copy goes away with
        // its folder. A file that only the old folder has is carried over, subfolder included.
        QCOMPARE(readFile(support + "Orvane Mirror/same.json"), QStringLiteral("new"));
        QCOMPARE(readFile(support + "Orvane Mirror/sub/only-old.json"), QStringLiteral("kept"));
        QVERIFY(!QFile::exists(support + "Orvane Link"));
        QVERIFY(!QFile::exists(home() + "/Library/Caches/Orvane Link"));
        // A file that cannot be moved stays where it was, so its content is not lost and the old
        // folder remains for another try.
        QVERIFY(QFile::exists(support + "Orvane/Orvane Link/a/x.txt"));
        // The comparison also fixes the order of the reports. Caches are reported as removed, not
        // moved, since their content is not carried over.
        QCOMPARE(reports(),
                 (QStringList{
                     "moved " + logs + "Orvane Link",
                     "moved " + support + "Orvane Link",
                     "moved " + support + "Orvane/Orvane Link (incomplete; tried again next launch)",
                     "removed " + home() + "/Library/Caches/Orvane Link",
                 }));
        // A source that is a plain file is a failure, while a source that does not exist counts as
        // success because there is nothing left to merge.
        QVERIFY(!NameMigration::mergeFolder(logs + "Orvane Mirror/tray-1.log", logs + "elsewhere"));
        QVERIFY(NameMigration::mergeFolder(logs + "gone", logs + "elsewhere"));
    }

    // Old a and b, new b: a is copied, b keeps the new value, the old store
    // is emptied and its file removed, and the tray's settings read it.
    void settings() {
        QSettings old(QCoreApplication::organizationName(), "Orvane Link");
        old.setValue("a", 1);
        old.setValue("server/port", 6100);
        // Writes the values to disk now; until then they could exist only in this object's memory,
        // and there would be no old file to migrate.
        old.sync();
        QSettings fresh;
        fresh.setValue("server/port", 6200);
        fresh.sync();
        const QString oldFile = old.fileName();
        NameMigration::moveSettings();
        // The count is 1 although the old store held two keys: server/port already had a value in
        // the new store, so only "a" was copied.
        QCOMPARE(reports(), QStringList{"moved 1 settings from " + oldFile});
        QSettings after;
        QCOMPARE(after.value("a").toInt(), 1);
        QCOMPARE(after.value("server/port").toInt(), 6200);
        QVERIFY(!QFile::exists(oldFile));
        // Ties the store checked here, opened with the application's default names, to the one
        // that the tray's own settings use.
        QCOMPARE(after.fileName(), Settings::instance().fileName());

        // An old store file with no keys is removed without a report.
        writeFile(oldFile, "");
        // Clears the report of the first move, which would otherwise still be found below.
        QFile::resize(mLog, 0);
        NameMigration::moveSettings();
        QVERIFY(!QFile::exists(oldFile));
        QCOMPARE(reports(), QStringList());
    }

    void oldCopyLeftAloneOutsideApplications() {
        makeBundle(home() + "/Downloads/Orvane Mirror.app", "com.halvenworks.Tavro", "/bin/true");
        makeBundle(home() + "/Applications/Orvane Link.app", "com.halvenworks.Tavro", "/bin/true");
        // Makes the copy in Downloads pass for the running one. The old bundle has the matching
        // identifier, so the running copy's place is what must protect it. The path is reset
        // straight after the call, so that later tests do not inherit it.
        platform::shell::sim::setExecutablePath(
            (home() + "/Downloads/Orvane Mirror.app/Contents/MacOS/Orvane Mirror").toStdString());
        NameMigration::retireOldApp();
        platform::shell::sim::setExecutablePath({});
        QVERIFY(QFile::exists(home() + "/Applications/Orvane Link.app"));
        QCOMPARE(reports(), QStringList());
    }

    // The old copy ignores the request to quit: forced after about 5 s, then
    // in the Trash; a copy with another identifier stays.
    void stubbornOldCopyRetired() {
        const QString apps = home() + "/Applications/";
        makeBundle(apps + "Orvane Mirror.app", "com.halvenworks.Tavro", "/bin/true");
        const QString oldExe = makeBundle(apps + "Orvane Link.app", "com.halvenworks.Tavro", "/bin/bash");
        writeFile(home() + "/Library/Logs/Orvane Link/late.log", "written by the old copy");
        QProcess old;
        // The shell prints "ready" only once the trap is set, so output from it proves that
        // SIGTERM is already ignored. The loop then keeps it running until it is forced to end.
        old.start(oldExe, {"-c", "trap '' TERM; echo ready; while :; do sleep 0.1; done"});
        QVERIFY(old.waitForStarted());
        QVERIFY(old.waitForReadyRead(5000));  // the quit request is ignored from here on
        // The old copy is found by the path of its executable, so the process must really show up
        // under the bundle's path and not as /bin/bash.
        QCOMPARE(QString::fromStdString(platform::shell::processPath(pid_t(old.processId()))), oldExe);

        platform::shell::sim::setExecutablePath(
            (apps + "Orvane Mirror.app/Contents/MacOS/Orvane Mirror").toStdString());
        QElapsedTimer clock;
        clock.start();
        NameMigration::retireOldApp();
        const qint64 took = clock.elapsed();
        platform::shell::sim::setExecutablePath({});
        // QProcess notices the end of its child through the event loop, hence the retrying check.
        // CrashExit then tells an end by signal from a normal exit.
        QTRY_COMPARE(old.state(), QProcess::NotRunning);
        QCOMPARE(old.exitStatus(), QProcess::CrashExit);
        // The lower bound shows that the old copy was given its full time to quit before being
        // forced. For a wait of 5000 ms, anything from 4800 up to just under 7000 passes.
        QVERIFY2(
            took >= NameMigration::KTerminateWaitMs - 200 && took < NameMigration::KTerminateWaitMs + 2000,
            qPrintable(QString::number(took)));
        QVERIFY(!QFile::exists(apps + "Orvane Link.app"));
        QVERIFY(QFile::exists(home() + "/.Trash/Orvane Link.app/Contents/Info.plist"));
        // Only retireOldApp was called, so it must itself bring over what the old copy wrote to
        // its folders.
        QCOMPARE(readFile(home() + "/Library/Logs/Orvane Mirror/late.log"),
                 QStringLiteral("written by the old copy"));
        // Stopping has to come before the move to the Trash. Later lines are left out of the
        // comparison, as moving the log folder can add its own.
        QCOMPARE(reports().mid(0, 2),
                 (QStringList{"stopped the copy running from " + apps + "Orvane Link.app",
                              "moved " + apps + "Orvane Link.app to the Trash"}));
    }

    // The running copy is in Applications this time, so the different identifier alone must keep
    // the bundle: a matching file name is not enough to retire it.
    void otherIdentifierLeftAlone() {
        const QString apps = home() + "/Applications/";
        makeBundle(apps + "Orvane Mirror.app", "com.halvenworks.Tavro", "/bin/true");
        makeBundle(apps + "Orvane Link.app", "com.someone.else", "/bin/true");
        platform::shell::sim::setExecutablePath(
            (apps + "Orvane Mirror.app/Contents/MacOS/Orvane Mirror").toStdString());
        NameMigration::retireOldApp();
        platform::shell::sim::setExecutablePath({});
        QVERIFY(QFile::exists(apps + "Orvane Link.app"));
        QCOMPARE(reports(), QStringList());
    }
};

TRAY_TEST_MAIN(NameMigrationTest)
#include "NameMigrationTest.moc"
