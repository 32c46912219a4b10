// Single-instance control over real local sockets: socat plays the second
// instance (or a tray that answers badly), and a second tray process
// (GuardProbe) hands over or serves.
#include "TrayTestEnv.h"
#include "tray/shell/InstanceGuard.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The setpriv arguments and the expected socket name in otherUsersAreIgnored spell this id out as
// digits, so a change here has to reach them too.
constexpr uid_t KNobody = 65534;

// Runs socat with input as a client of path; returns what it read.
QByteArray socatClient(const QString& path, const QByteArray& input, const QStringList& wrap = {}) {
    QProcess socat;
    // A wrap goes in front, so takeFirst below starts the wrapping program and leaves socat among
    // its arguments; with no wrap it starts socat itself.
    QStringList args = wrap;
    // After its input ends, socat waits up to this one second for the other side, so a slower
    // reply would be missing from the result.
    args << "socat"
         << "-t"
         << "1"
         << "-"
         << "UNIX-CONNECT:" + path;
    socat.start(args.takeFirst(), args);
    socat.waitForStarted();
    socat.write(input);
    // The end of input is what starts socat's one-second countdown; with the channel left open it
    // would stay until the peer closes or the clock below runs out.
    socat.closeWriteChannel();
    // The serving side runs on this thread's event loop.
    QElapsedTimer clock;
    clock.start();
    while (socat.state() != QProcess::NotRunning && clock.elapsed() < 10000)
        QTest::qWait(20);
    // Empty output covers a peer that stays silent as well as a connection that was refused, so
    // callers that expect nothing also check signals or the state of the tray.
    return socat.readAllStandardOutput();
}

// Whether a socket bound at path is listening: the kernel's table of Unix
// sockets marks it so (flag 00010000). The file alone appears at bind,
// before listen, when a connection is still refused.
bool listening(const QString& path) {
    QFile table(QStringLiteral("/proc/net/unix"));
    // Without the table the file's existence has to do, which is a weaker sign: it also holds
    // between bind and listen.
    if (!table.open(QIODevice::ReadOnly)) return QFile::exists(path);
    for (const QByteArray& line : table.readAll().split('\n')) {
        // Simplified, a row reads number, reference count, protocol, flags, type, state, inode and
        // path, so the flags are field 3 and the path field 7. Unnamed sockets have no path and
        // only seven fields, hence the size check before indexing.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 8 && fields[3] == "00010000" && fields[7] == QFile::encodeName(path))
            return true;
    }
    return false;
}

// socat listening on the guard's socket with a shell command per
// connection; ready once the socket listens.
std::unique_ptr<QProcess> socatTray(const QString& command) {
    auto socat = std::make_unique<QProcess>();
    // Without socat's fork option this listener accepts a single connection. The wait below
    // therefore reads the kernel's table, since a trial connection would use up the one meant for
    // the test.
    socat->start("socat", {"UNIX-LISTEN:" + InstanceGuard::socketName() + ",mode=700", "SYSTEM:" + command});
    QElapsedTimer clock;
    clock.start();
    while (!listening(InstanceGuard::socketName()) && clock.elapsed() < 10000)
        QTest::qWait(10);
    return socat;
}

}  // namespace

// Except where a test gives its probe a runtime folder of its own, the tests share the one name
// InstanceGuard::socketName(), so each must leave it free or claimable for the next. A guard frees
// it when destroyed; a killed socat leaves its file behind. GuardProbe serves when the name is
// free and hands over when it is taken.
class InstanceGuardTest : public QObject {
    Q_OBJECT

private slots:
    void socketIsPrivate() {
        const QString name = InstanceGuard::socketName();
        QCOMPARE(name, TrayTest::root().path() + QStringLiteral("/run/OrvaneLinkTray%1").arg(::getuid()));
        InstanceGuard guard;
        QVERIFY(guard.acquire());
        QVERIFY(guard.serving());
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(name).constData(), &st), 0);
        // The mask keeps the bits of group and others: 0700 gives 0 and passes, 0755 would give
        // 055 and fail.
        QCOMPARE(st.st_mode & 077, 0u);
    }

    void requestsOnOneConnection_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("shows");
        QTest::addColumn<int>("quits");
        QTest::addColumn<QStringList>("actions");
        // Only QUIT is answered here; SHOW raises its signal without a reply, so the expected text
        // holds a single line.
        QTest::newRow("show then quit")
            << QByteArray("SHOW\nQUIT\n") << QByteArray("QUITTING\n") << 1 << 1 << QStringList();
        QTest::newRow("display") << QByteArray("DISPLAY preset:2\n") << QByteArray("OK\n") << 0 << 0
                                 << QStringList{"preset:2"};
        // DISPLAY needs an argument and the words are case-sensitive: neither line raises a signal
        // or gets a reply.
        QTest::newRow("bare DISPLAY, lower show")
            << QByteArray("DISPLAY\nshow\n") << QByteArray() << 0 << 0 << QStringList();
        // The carriage return must be dropped before the word is compared, or SHOW would not
        // match.
        QTest::newRow("crlf") << QByteArray("SHOW\r\n") << QByteArray() << 1 << 0 << QStringList();
    }
    void requestsOnOneConnection() {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, reply);
        QFETCH(int, shows);
        QFETCH(int, quits);
        QFETCH(QStringList, actions);
        InstanceGuard guard;
        QVERIFY(guard.acquire());
        // The spies have to exist before the client runs, because the signals are emitted inside
        // socatClient while it turns this thread's event loop.
        QSignalSpy show(&guard, &InstanceGuard::showRequested);
        QSignalSpy quit(&guard, &InstanceGuard::quitRequested);
        QSignalSpy display(&guard, &InstanceGuard::displayActionRequested);
        QCOMPARE(socatClient(InstanceGuard::socketName(), input), reply);
        QCOMPARE(show.size(), shows);
        QCOMPARE(quit.size(), quits);
        QStringList got;
        for (const auto& call : display)
            got << call[0].toString();
        QCOMPARE(got, actions);
    }

    // A line that never ends: the tray closes that connection once a line's
    // room is full instead of buffering whatever comes (64 MiB here), and
    // goes on serving; the longest line allowed is served.
    void endlessLineClosesTheConnection() {
        InstanceGuard guard;
        QVERIFY(guard.acquire());
        QSignalSpy display(&guard, &InstanceGuard::displayActionRequested);
        // The writer counts the bytes send accepted and treats the error raised once the peer has
        // closed as the expected end. Reaching 64 MiB without an error prints "open" and fails the
        // test.
        const char* writer = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
chunk, sent, closed = b"A" * 65536, 0, False
try:
    while sent < 64 << 20:
        sent += s.send(chunk)
except OSError:
    closed = True
print(sent, "closed" if closed else "open")
)";
        QProcess endless;
        endless.start("python3", {"-c", QString::fromLatin1(writer), InstanceGuard::socketName()});
        QVERIFY(endless.waitForStarted());
        QElapsedTimer clock;
        clock.start();
        // The guard reads on this thread, so a blocking wait for the process would stop the very
        // reads and the close being tested.
        while (endless.state() != QProcess::NotRunning && clock.elapsed() < 30000)
            QTest::qWait(20);
        const QList<QByteArray> result = endless.readAllStandardOutput().trimmed().split(' ');
        QCOMPARE(result.size(), 2);
        QCOMPARE(result[1], QByteArray("closed"));
        // The count includes bytes that were still in the kernel's buffers when the connection
        // closed, so the bound of 8 MiB (8388608 bytes) is loose, yet far below the 64 MiB
        // offered.
        QVERIFY2(result[0].toLongLong() < 8 << 20, result[0].constData());
        QCOMPARE(display.size(), 0);

        // The 15 bytes beside the zeros are "DISPLAY " (8), "best:" (5), the final 1 and the
        // newline, so the whole request is exactly KMaxLineBytes long, newline included.
        const QByteArray action = "best:" + QByteArray(InstanceGuard::KMaxLineBytes - 15, '0') + "1";
        const QByteArray longest = "DISPLAY " + action + "\n";
        QCOMPARE(longest.size(), InstanceGuard::KMaxLineBytes);
        QCOMPARE(socatClient(InstanceGuard::socketName(), longest), QByteArray("OK\n"));
        QCOMPARE(display.size(), 1);
        QCOMPARE(display[0][0].toString(), QString::fromLatin1(action));
        // One more digit makes the line a byte too long: no reply comes and the count of signals
        // stays at 1.
        QCOMPARE(socatClient(InstanceGuard::socketName(), "DISPLAY " + action + "0\n"), QByteArray());
        QCOMPARE(display.size(), 1);
    }

    // A second tray hands over; destroying the guard frees the name at once.
    void secondTrayHandsOver() {
        // Held by pointer so that it can be destroyed halfway through the test, while the name is
        // still of interest.
        auto guard = std::make_unique<InstanceGuard>();
        QVERIFY(guard->acquire());
        QSignalSpy show(guard.get(), &InstanceGuard::showRequested);
        QProcess probe;
        probe.start(GUARD_PROBE_PATH, {});
        // The probe waits on the guard in this thread, so the wait must keep the event loop
        // turning; waitForFinished would block both sides.
        QTRY_VERIFY_WITH_TIMEOUT(probe.state() == QProcess::NotRunning, 10000);
        QCOMPARE(probe.readAllStandardOutput(),
                 QByteArray("[tray] another instance is already running, handing over\nhanded over\n"));
        QTRY_COMPARE(show.size(), 1);
        guard.reset();
        QVERIFY(!QFile::exists(InstanceGuard::socketName()));
        InstanceGuard next;
        QVERIFY(next.acquire());
        QVERIFY(next.serving());
    }

    // A runtime folder whose name leaves no room for the tray's sockets (a
    // unix socket's path holds 107 bytes): the tray says once which paths
    // would be too long and by how much and serves from /tmp/tavro-run-<uid>
    // instead, where a second tray of the person, given the same folder,
    // finds it and hands over. A person of the test's own, so that no other
    // test's tray meets this one there.
    void tooLongRuntimeFolderMovesTheSocket() {
        if (::getuid() != 0) QSKIP("needs root to act as a person of its own");
        // The sum stays within 32 bits but lies above the signed range, so it must remain
        // unsigned: process 1234 acts as person 3200001234.
        const uid_t person = 3200000000u + uid_t(::getpid());
        const QString shared = QStringLiteral("/tmp/tavro-run-%1").arg(person);
        // Declared before stopFirst and so run after it: the first tray is dead before its folder
        // is removed.
        const auto cleanUp = qScopeGuard([&] { QDir(shared).removeRecursively(); });
        QTemporaryDir base(QDir::tempPath() + "/tray-longrun-XXXXXX");
        QVERIFY(base.isValid());
        // Pads the path to exactly 100 bytes: a base of 24 bytes takes a slash and 75 letters. The
        // expected message follows from that: 100 plus a slash plus a name of 24 is 125, which is
        // 18 over 107.
        const QString runtime = base.path() + "/" + QString(100 - base.path().size() - 1, QLatin1Char('r'));
        QCOMPARE(runtime.size(), 100);
        QVERIFY(QDir().mkpath(runtime));
        // The base folder changes hands as well, since QTemporaryDir makes it accessible to its
        // owner only and the person could not reach the runtime folder inside it.
        QCOMPARE(QProcess::execute("chown", {"-R", QStringLiteral("%1:%1").arg(person), base.path()}), 0);
        QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime);
        // setpriv replaces itself with the probe, so killing the process started from these
        // arguments kills the tray itself.
        const QStringList asPerson{"--reuid=" + QString::number(person), "--regid=" + QString::number(person),
                                   "--clear-groups", GUARD_PROBE_PATH};

        QProcess first;
        first.setProcessEnvironment(env);
        first.start("setpriv", asPerson);
        const auto stopFirst = qScopeGuard([&] {
            first.kill();
            first.waitForFinished(5000);
        });
        QVERIFY(first.waitForReadyRead(10000));
        QCOMPARE(first.readLine(),
                 QStringLiteral("serving %1/OrvaneLinkTray%2\n").arg(shared).arg(person).toUtf8());
        const QString err = QString::fromLocal8Bit(first.readAllStandardError());
        QVERIFY2(
            err.contains(QStringLiteral("[run] XDG_RUNTIME_DIR %1 is too long for the sockets placed in it: "
                                        "with their names (up to 24 bytes) their paths would be up to 125 "
                                        "bytes, 18 more than a unix socket's address holds (107): using %2 "
                                        "instead\n")
                             .arg(runtime, shared)),
            qPrintable(err));
        QCOMPARE(err.count(QStringLiteral("[run]")), 1);

        QProcess second;
        second.setProcessEnvironment(env);
        second.start("setpriv", asPerson);
        // A blocking wait is fine here, as the serving tray is a process of its own and not a
        // guard on this thread.
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.readAllStandardOutput(),
                 QByteArray("[tray] another instance is already running, handing over\nhanded over\n"));
        // Each read empties the process's buffer and a line may arrive in pieces, so the output is
        // gathered across the retries.
        QByteArray told;
        QTRY_VERIFY_WITH_TIMEOUT(
            (told += first.readAllStandardOutput()).contains("[tray] second instance asked us to show\n"),
            5000);
        // QDir::System is what makes the listing include sockets; without it one left in the long
        // folder would go unnoticed.
        QCOMPARE(QDir(runtime).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList());
    }

    // A socket left by a tray that died is taken over at once.
    void staleSocketClaimed() {
        auto socat = socatTray("sleep 30");
        QVERIFY(QFile::exists(InstanceGuard::socketName()));
        // A forced kill gives socat no chance to remove its socket file, which leaves the state of
        // a tray that died: a file with nobody listening.
        socat->kill();
        socat->waitForFinished();
        QVERIFY(QFile::exists(InstanceGuard::socketName()));
        QElapsedTimer clock;
        clock.start();
        InstanceGuard guard;
        QVERIFY(guard.acquire());
        QVERIFY(guard.serving());
        // A claim that first sat out a long wait for an answer from the dead socket would exceed
        // this second.
        QVERIFY(clock.elapsed() < 1000);
    }

    void quitResults_data() {
        QTest::addColumn<QString>("tray");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("result");
        // An empty command starts no socat, so nothing listens at the name.
        QTest::newRow("no tray") << QString() << 20000 << int(InstanceGuard::NoTray);
        QTest::newRow("mute") << "sleep 4" << 20000 << int(InstanceGuard::NoAnswer);
        QTest::newRow("wrong reply") << "read l; echo NOPE; sleep 2" << 20000 << int(InstanceGuard::NoAnswer);
        // "read l" takes the request line, then the reply goes out and the sleep holds the
        // connection open for 3 s. Stopped needs the close as well as the reply: it comes within
        // 20 s here, while the 2 s limit of the next row runs out first and gives Refused.
        QTest::newRow("slow close, 20 s limit")
            << "read l; echo QUITTING; sleep 3" << 20000 << int(InstanceGuard::Stopped);
        QTest::newRow("slow close, 2 s limit")
            << "read l; echo QUITTING; sleep 3" << 2000 << int(InstanceGuard::Refused);
    }
    void quitResults() {
        QFETCH(QString, tray);
        QFETCH(int, limit);
        QFETCH(int, result);
        std::unique_ptr<QProcess> socat;
        if (!tray.isEmpty()) socat = socatTray(tray);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(int(InstanceGuard::requestQuit(limit)), result);
        if (result == InstanceGuard::NoTray) QVERIFY(clock.elapsed() <= 1500);
        // The lower bound shows that requestQuit waited for the close and did not return on the
        // reply; it leaves 500 ms of slack below the 3 s sleep.
        if (result == InstanceGuard::Stopped) QVERIFY(clock.elapsed() >= 2500);
        if (socat) {
            socat->kill();
            socat->waitForFinished();
        }
        // The killed socat's file would keep the next row's socat from binding the same name.
        QFile::remove(InstanceGuard::socketName());
        QCOMPARE(QString::fromLatin1(InstanceGuard::quitResultName(result)).isEmpty(), false);
    }

    void resultNames() {
        const char* names[] = {"stopped", "no-tray", "no-answer", "refused", "unknown"};
        // The position of a name is its result's number; 4 lies past the last result and, like -1
        // below, must give "unknown" and not read out of range.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(InstanceGuard::quitResultName(i), names[i]);
        QCOMPARE(InstanceGuard::quitResultName(-1), "unknown");
    }

    // A display request to a serving tray in another process.
    void displayRequestToRunningTray() {
        QProcess probe;
        probe.start(GUARD_PROBE_PATH, {});
        QVERIFY(probe.waitForReadyRead(10000));
        QVERIFY(probe.readLine().startsWith("serving "));
        // The call may block this thread, since the tray that answers runs in the probe's process.
        QVERIFY(InstanceGuard::requestDisplayAction(QStringLiteral("mirror:1"), 2000));
        QByteArray output;
        QTRY_VERIFY((output += probe.readAllStandardOutput()).contains("display mirror:1"));
        QCOMPARE(int(InstanceGuard::requestQuit(5000)), int(InstanceGuard::Stopped));
        QVERIFY(probe.waitForFinished(5000));
        // The tray has stopped by now, so the same request must report failure.
        QVERIFY(!InstanceGuard::requestDisplayAction(QStringLiteral("mirror:1"), 2000));
    }

    // A tray of another user ignores a QUIT from this one (root here),
    // while its own user is obeyed.
    void otherUsersAreIgnored() {
        if (::getuid() != 0) QSKIP("needs root to run a tray as nobody");
        QTemporaryDir runtime(QDir::tempPath() + "/tray-nobody-XXXXXX");
        // The folder belongs to root and is closed to others when made, so the probe could not
        // create its socket there without this.
        QVERIFY(::chown(QFile::encodeName(runtime.path()).constData(), KNobody, KNobody) == 0);
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        probe.setProcessEnvironment(env);
        const QStringList asNobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // mid returns a copy, so the probe's path is appended to that and asNobody stays as it is
        // for wrapping socat further down.
        probe.start(asNobody[0], asNobody.mid(1) << GUARD_PROBE_PATH);
        QVERIFY(probe.waitForReadyRead(10000));
        const QByteArray serving = probe.readLine().trimmed();
        QVERIFY(serving.startsWith("serving "));
        // Skips the 8 characters of "serving " to leave the path.
        const QString path = QString::fromLocal8Bit(serving.mid(8));
        QCOMPARE(path, runtime.path() + "/OrvaneLinkTray65534");

        // File permissions do not hold root back, so the connection itself gets through and the
        // silence has to come from the tray's own check of who is asking.
        QCOMPARE(socatClient(path, "QUIT\n"), QByteArray());
        QVERIFY(!probe.waitForFinished(300));
        // This read also empties the buffer, so the "quit" looked for at the end can only stem
        // from the second request.
        QVERIFY(!probe.readAllStandardOutput().contains("quit"));

        QCOMPARE(socatClient(path, "QUIT\n", asNobody), QByteArray("QUITTING\n"));
        QTRY_COMPARE_WITH_TIMEOUT(probe.state(), QProcess::NotRunning, 5000);
        QVERIFY(probe.readAllStandardOutput().contains("quit"));
    }
};

TRAY_TEST_MAIN(InstanceGuardTest)
#include "InstanceGuardTest.moc"
