// The tray of a user whose /tmp/tavro-run-<uid> and /tmp/tavro-sim-<uid>
// another user made first: the real Tavro program from the application
// bundle, run as that user with neither XDG_RUNTIME_DIR nor TAVRO_SIM_DIR,
// in a network of its own (for the engine it starts). It cannot trust the
// shared folders, so it says why, puts the engine's channel in a private
// folder and its world in the user's fallback in the home, and its engine
// connects and shares that world; the channel's folder and the world go
// with the tray, and nothing lands in the other user's folders.
#include "TrayProcess.h"
#include "TrayTestEnv.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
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

QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
}

// The process id of parent's child running program; 0 when there is none.
qint64 childNamed(qint64 parent, const QByteArray& program) {
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
        if (open < 0 || close < 0) continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (line.mid(open + 1, close - open - 1) == program.left(15) && fields.size() > 1 &&
            fields[1].toLongLong() == parent)
            return pid;
    }
    return 0;
}

// One variable of a process's environment; a null string when it has none.
QString environmentOf(qint64 pid, const QByteArray& name) {
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return QString();
    for (const QByteArray& entry : file.readAll().split('\0'))
        if (entry.startsWith(name + '=')) return QString::fromLocal8Bit(entry.mid(name.size() + 1));
    return QString();
}

}  // namespace

class RunFolderTest : public QObject {
    Q_OBJECT

private slots:
    void refusedSharedFoldersStillStartTheEngine() {
        if (::geteuid() != 0) QSKIP("needs root to act as two other users");
        const uid_t victim = victimUid();
        const uid_t other = victim + 1;
        const QString runPrefix = QStringLiteral("tavro-run-%1").arg(victim);
        const QString worldPrefix = QStringLiteral("tavro-sim-%1").arg(victim);
        const QString sharedRun = QStringLiteral("/tmp/") + runPrefix;
        const QString sharedWorld = QStringLiteral("/tmp/") + worldPrefix;
        const auto cleanUp = qScopeGuard([&] {
            for (const QString& folder : foldersNamed(runPrefix) + foldersNamed(worldPrefix))
                QDir(folder).removeRecursively();
        });

        // The victim's own home and settings.
        QTemporaryDir base(QDir::tempPath() + QStringLiteral("/tray-runfolder-XXXXXX"));
        QVERIFY(base.isValid());
        for (const char* sub : {"home", "config"})
            QVERIFY(QDir().mkpath(base.path() + "/" + sub));
        QCOMPARE(QProcess::execute("chown", {"-R", QStringLiteral("%1:%1").arg(victim), base.path()}), 0);

        for (const QString& shared : {sharedRun, sharedWorld})
            QCOMPARE(QProcess::execute("setpriv", asUser(other) << "mkdir"
                                                                << "-m"
                                                                << "0777" << shared),
                     0);

        const QString log = base.path() + "/tray.log";
        const QString victimRun =
            QStringLiteral(
                "ip link set lo up && exec setpriv %1 env -i PATH=/usr/bin:/bin HOME=%2/home "
                "XDG_CONFIG_HOME=%2/config QT_QPA_PLATFORM=offscreen FONTCONFIG_FILE=%3 "
                "\"$0\" \"$@\"")
                .arg(asUser(victim).join(' '), base.path(), qEnvironmentVariable("FONTCONFIG_FILE"));
        QProcess tray;
        tray.setStandardOutputFile(QProcess::nullDevice());
        tray.setStandardErrorFile(base.path() + "/stderr");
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

        // The channel: a private folder, and the line that says why.
        const QRegularExpression channelWhy(
            QStringLiteral("\\[tray\\] %1 belongs to uid %2: the engine's channel lies "
                           "in the private folder (/tmp/%3\\.\\w{6}) instead")
                .arg(sharedRun)
                .arg(other)
                .arg(runPrefix));
        const QRegularExpressionMatch channel = channelWhy.match(text);
        QVERIFY2(channel.hasMatch(), qPrintable(text.right(3000)));
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(channel.captured(1)).constData(), &st), 0);
        QCOMPARE(st.st_uid, victim);
        QCOMPARE(st.st_mode & 0777, 0700u);

        // The world: the user's one fallback in the home, named by the tray
        // once, handed to its engine, which looks for none of its own.
        const QString err = TrayTest::readFile(base.path() + "/stderr");
        const QString fallback = base.path() + "/home/.tavro-sim";
        const QRegularExpression worldWhy(
            QStringLiteral("\\[world\\] %1 belongs to uid %2: using (%3) instead\n")
                .arg(sharedWorld)
                .arg(other)
                .arg(QRegularExpression::escape(fallback)));
        const QRegularExpressionMatch world = worldWhy.match(err);
        QVERIFY2(world.hasMatch(), qPrintable(err));
        QCOMPARE(err.count(QStringLiteral("[world]")), 1);
        QVERIFY2(!text.contains(QStringLiteral("[world]")), qPrintable(text.right(3000)));
        const qint64 engine = childNamed(tray.processId(), "TavroServer");
        QVERIFY(engine > 0);
        QCOMPARE(environmentOf(engine, "TAVRO_SIM_FALLBACK_DIR"), world.captured(1));

        // An orderly quit takes the engine and the channel's folder with it.
        ::kill(pid_t(tray.processId()), SIGTERM);
        QVERIFY(tray.waitForFinished(30000));
        QCOMPARE(tray.exitCode(), 0);
        QCOMPARE(foldersNamed(runPrefix), QStringList{sharedRun});
        QCOMPARE(entriesOf(sharedRun), QStringList());
        QCOMPARE(entriesOf(sharedWorld), QStringList());
        // The engine may end a moment after the tray; the last of them
        // removes the world.
        QVERIFY2(QTest::qWaitFor([&] { return !QFileInfo::exists(fallback); }, 10000),
                 "the fallback world outlived its last program");
    }
};

TRAY_TEST_MAIN(RunFolderTest)
#include "RunFolderTest.moc"
