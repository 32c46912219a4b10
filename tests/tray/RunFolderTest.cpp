// The tray of a user whose /tmp/tavro-run-<uid> another user made first:
// the real Tavro program from the application bundle, run as that user with
// no XDG_RUNTIME_DIR, in a network of its own (for the engine it starts).
// It cannot trust the shared folder, so it says why, puts the engine's
// channel in a private folder, and its engine connects; the private folder
// goes with the tray, and nothing lands in the other user's folder.
#include "TrayProcess.h"
#include "TrayTestEnv.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Accounts that exist nowhere, fresh for this test process.
uid_t victimUid() {
    return 3100000000u + 2u * uid_t(::getpid());
}

QStringList asUser(uid_t uid) {
    return {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
            QStringLiteral("--clear-groups")};
}

// Our folders under /tmp whose names begin with prefix.
QStringList foldersNamed(const QString& prefix) {
    QStringList found;
    for (const QString& name : QDir(QStringLiteral("/tmp")).entryList(QDir::AllEntries | QDir::System))
        if (name.startsWith(prefix)) found << QStringLiteral("/tmp/") + name;
    return found;
}

}  // namespace

class RunFolderTest : public QObject {
    Q_OBJECT

private slots:
    void refusedRunFolderStillStartsTheEngine() {
        if (::geteuid() != 0) QSKIP("needs root to act as two other users");
        const uid_t victim = victimUid();
        const uid_t other = victim + 1;
        const QString shared = QStringLiteral("/tmp/tavro-run-%1").arg(victim);
        const QString prefix = QStringLiteral("tavro-run-%1").arg(victim);
        const auto cleanUp = qScopeGuard([&] {
            for (const QString& folder : foldersNamed(prefix))
                QDir(folder).removeRecursively();
        });

        // The victim's own home, settings and world.
        QTemporaryDir base(QDir::tempPath() + QStringLiteral("/tray-runfolder-XXXXXX"));
        QVERIFY(base.isValid());
        for (const char* sub : {"home", "config", "sim"})
            QVERIFY(QDir().mkpath(base.path() + "/" + sub));
        QCOMPARE(QProcess::execute("chown", {"-R", QStringLiteral("%1:%1").arg(victim), base.path()}), 0);

        QCOMPARE(QProcess::execute("setpriv", asUser(other) << "mkdir"
                                                            << "-m"
                                                            << "0777" << shared),
                 0);

        const QString log = base.path() + "/tray.log";
        const QString victimRun =
            QStringLiteral(
                "ip link set lo up && exec setpriv %1 env -i PATH=/usr/bin:/bin HOME=%2/home "
                "XDG_CONFIG_HOME=%2/config TAVRO_SIM_DIR=%2/sim QT_QPA_PLATFORM=offscreen "
                "FONTCONFIG_FILE=%3 \"$0\" \"$@\"")
                .arg(asUser(victim).join(' '), base.path(), qEnvironmentVariable("FONTCONFIG_FILE"));
        QProcess tray;
        tray.setStandardOutputFile(QProcess::nullDevice());
        tray.setStandardErrorFile(QProcess::nullDevice());
        tray.start("unshare", {"-n", "--", "sh", "-c", victimRun, TrayTest::tavroPath(), "--log-file=" + log,
                               "--gfx=raster", "--engine", "--test-pattern", "64x48"});
        QVERIFY(tray.waitForStarted());
        const auto stopTray = qScopeGuard([&] {
            if (tray.state() == QProcess::NotRunning) return;
            ::kill(pid_t(tray.processId()), SIGKILL);
            tray.waitForFinished(5000);
        });

        const QRegularExpression outcome(
            QStringLiteral("\\[host\\] connected to tray IPC|failed to create IPC socket"));
        const auto logText = [&log] { return QFile::exists(log) ? TrayTest::readFile(log) : QString(); };
        QDeadlineTimer deadline(60000);
        while (!outcome.match(logText()).hasMatch() && !deadline.hasExpired())
            QTest::qWait(50);
        const QString text = logText();
        QVERIFY2(text.contains("[host] connected to tray IPC"), qPrintable(text.right(3000)));
        const QRegularExpression why(
            QStringLiteral("\\[tray\\] %1 belongs to uid %2: the engine's channel lies "
                           "in the private folder (/tmp/%3\\.\\w{6}) instead")
                .arg(shared)
                .arg(other)
                .arg(prefix));
        const QRegularExpressionMatch said = why.match(text);
        QVERIFY2(said.hasMatch(), qPrintable(text.right(3000)));
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(said.captured(1)).constData(), &st), 0);
        QCOMPARE(st.st_uid, victim);
        QCOMPARE(st.st_mode & 0777, 0700u);

        // An orderly quit takes the engine and the private folder with it.
        ::kill(pid_t(tray.processId()), SIGTERM);
        QVERIFY(tray.waitForFinished(30000));
        QCOMPARE(tray.exitCode(), 0);
        QCOMPARE(foldersNamed(prefix), QStringList{shared});
        QCOMPARE(QDir(shared).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList());
    }
};

TRAY_TEST_MAIN(RunFolderTest)
#include "RunFolderTest.moc"
