// The Tavro program's scripted probe, `--probe=5 --probe-shots=OUT`, over
// the real engine: offscreen, and on a 1920x1080 Xvfb with openbox. The run
// goes through its six steps, pictures the three named ones, logs the
// window-trace summary and "scripted run complete, loopDetected=0", and
// exits by itself. On X the screen pictures are written too; every picture
// drew something, and the mean luma logged for it matches ImageMagick's.
//
// The tray starts its engine in the tablet's mode, whose LAN beacon must
// stay inside a network namespace of the test's own: the whole program
// runs again inside `unshare -rn` (loopback only), Xvfb and openbox too.
#include "MagickLuma.h"
#include "TrayTestEnv.h"
#include "tests/platform/capture/XTestTools.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/types.h>

namespace {

constexpr const char* KInsideVariable = "TAVRO_TEST_OWN_NETWORK";
constexpr int KRunLimitMs = 60000;
constexpr int KDesktopWaitMs = 30000;

const QString KTavro = QStringLiteral(TAVRO_BUNDLE_DIR "/Contents/MacOS/Tavro");
const QStringList KPictures{"01-menu-open", "02-menu-reopen", "03-advanced"};

bool spinUntil(const std::function<bool()>& done, int limitMs) {
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(20);
    }
    return true;
}

// The pids of a process's children, read from /proc.
QList<qint64> childrenOf(qint64 pid) {
    QList<qint64> children;
    QFile file(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return children;
    for (const QByteArray& word : file.readAll().split(' '))
        if (!word.trimmed().isEmpty()) children << word.trimmed().toLongLong();
    return children;
}

// A background program, ended by its pid when the object goes unless it
// ended first: SIGTERM (Xvfb removes its lock and socket, the tray stops
// its engine), then SIGKILL for it and its children after 5 s.
class Background {
public:
    Background(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
        mProcess.setProcessEnvironment(env);
        mProcess.start(program, args);
        mProcess.waitForStarted();
    }
    ~Background() {
        if (mProcess.state() == QProcess::NotRunning) return;
        const QList<qint64> children = childrenOf(mProcess.processId());
        ::kill(pid_t(mProcess.processId()), SIGTERM);
        if (mProcess.waitForFinished(5000)) return;
        ::kill(pid_t(mProcess.processId()), SIGKILL);
        for (qint64 child : children)
            ::kill(pid_t(child), SIGKILL);
        mProcess.waitForFinished(5000);
    }
    QProcess& process() { return mProcess; }

private:
    QProcess mProcess;
};

// Xvfb on the display number it picks, and openbox managing it.
struct Desktop {
    std::unique_ptr<Background> xvfb;
    std::unique_ptr<Background> openbox;
    QString display;

    QString start() {
        for (const char* tool : {"Xvfb", "openbox", "xprop"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                return QStringLiteral("missing tool %1 (run scripts/install-deps)").arg(QLatin1String(tool));
        const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // No reset when the last client goes: the polls below connect and
        // leave before openbox is up.
        xvfb = std::make_unique<Background>(
            QStringLiteral("Xvfb"),
            QStringList{"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
            env);
        QProcess& x = xvfb->process();
        if (!spinUntil(
                [&x] {
                    x.waitForReadyRead(50);
                    return x.canReadLine() || x.state() == QProcess::NotRunning;
                },
                KDesktopWaitMs) ||
            !x.canReadLine())
            return QStringLiteral("Xvfb named no display");
        display = QStringLiteral(":") + QString::fromLatin1(x.readLine().trimmed());
        QProcessEnvironment withDisplay = env;
        withDisplay.insert(QStringLiteral("DISPLAY"), display);
        openbox =
            std::make_unique<Background>(QStringLiteral("openbox"), QStringList{"--sm-disable"}, withDisplay);
        const bool managed = spinUntil(
            [&withDisplay] {
                QProcess xprop;
                xprop.setProcessEnvironment(withDisplay);
                xprop.start(QStringLiteral("xprop"), {"-root", "_NET_SUPPORTING_WM_CHECK"});
                xprop.waitForFinished(5000);
                return xprop.readAllStandardOutput().contains("window id");
            },
            KDesktopWaitMs);
        if (!managed) return QStringLiteral("openbox did not take the screen %1").arg(display);
        return tavro_test::waitForManagedMaps(display.toStdString(), KDesktopWaitMs)
                   ? QString()
                   : QStringLiteral("openbox announced itself on %1 but shows no window mapped").arg(display);
    }
};

struct ProbeRun {
    int code = -1;
    QString log;
};

// Runs `Tavro --probe=5 --probe-shots=shots` to its own end.
ProbeRun runProbe(const QString& shots, const QProcessEnvironment& env) {
    const QString logPath = shots + QStringLiteral(".log");
    Background tray(KTavro, {"--log-file=" + logPath, "--probe=5", "--probe-shots=" + shots}, env);
    ProbeRun run;
    if (tray.process().waitForFinished(KRunLimitMs) && tray.process().exitStatus() == QProcess::NormalExit)
        run.code = tray.process().exitCode();
    run.log = TrayTest::readFile(logPath);
    return run;
}

// The probe's own lines appear in this order.
QString missingInOrder(const QString& log, const QString& shots) {
    const QStringList order{"scripted run, up to 5s a window, shots in " + shots,
                            "act menu open (probe script)",
                            "wrote " + shots + "/01-menu-open-window.png",
                            "act menu close (probe script)",
                            "act menu reopen (probe script)",
                            "wrote " + shots + "/02-menu-reopen-window.png",
                            "act advanced open (probe script)",
                            "wrote " + shots + "/03-advanced-window.png",
                            "---- ui summary ----",
                            "scripted run complete, loopDetected=0"};
    qsizetype at = 0;
    for (const QString& needle : order) {
        const qsizetype found = log.indexOf(needle, at);
        if (found < 0) return needle;
        at = found + needle.size();
    }
    return QString();
}

}  // namespace

class UiProbeProgramTest : public QObject {
    Q_OBJECT

    QProcessEnvironment mEnv;

private slots:
    void initTestCase() {
        if (!qEnvironmentVariableIsSet(KInsideVariable))
            QSKIP("no private network namespace on this machine");
        mEnv = QProcessEnvironment::systemEnvironment();
    }

    // Offscreen: the six steps, the three window pictures, the summary and
    // the completion line, and the exit by itself. Each screen picture is
    // written or logged as having produced nothing.
    void offscreen() {
        QTemporaryDir dir;
        const QString shots = dir.path() + QStringLiteral("/out");
        QProcessEnvironment env = mEnv;
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        const ProbeRun run = runProbe(shots, env);
        QCOMPARE(run.code, 0);
        const QString missing = missingInOrder(run.log, shots);
        QVERIFY2(missing.isEmpty(),
                 qPrintable(QStringLiteral("missing in order: %1\n%2").arg(missing, run.log)));
        QCOMPARE(run.log.count(QLatin1String("(probe script)")), 4);
        for (const QString& name : KPictures) {
            QVERIFY2(!QImage(shots + "/" + name + "-window.png").isNull(), qPrintable(name));
            QVERIFY(QFile::exists(shots + "/" + name + "-screen.png") ||
                    run.log.contains(QLatin1String("screen grab produced nothing")));
        }
    }

    // On X with a window manager: the same run, with the screen pictures.
    // Each picture drew more than a background, and the mean luma logged for
    // it matches ImageMagick's reading of the file.
    void xvfbWithOpenbox() {
        Desktop desktop;
        const QString error = desktop.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTemporaryDir dir;
        const QString shots = dir.path() + QStringLiteral("/out");
        QProcessEnvironment env = mEnv;
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), desktop.display);
        const ProbeRun run = runProbe(shots, env);
        // Keep the pictures and the log for a look when asked to.
        const QString keep = qEnvironmentVariable("TAVRO_PROBE_SHOTS");
        if (!keep.isEmpty()) {
            QDir().mkpath(keep);
            for (const QString& file : QDir(shots).entryList(QDir::Files))
                QFile::copy(shots + "/" + file, keep + "/" + file);
            TrayTest::writeFile(keep + "/probe.log", run.log.toUtf8());
        }
        QCOMPARE(run.code, 0);
        const QString missing = missingInOrder(run.log, shots);
        QVERIFY2(missing.isEmpty(),
                 qPrintable(QStringLiteral("missing in order: %1\n%2").arg(missing, run.log)));
        QVERIFY2(!run.log.contains(QLatin1String("gave up waiting")), qPrintable(run.log));
        QVERIFY(!run.log.contains(QLatin1String("grab produced nothing")));
        for (const QString& name : KPictures) {
            for (const char* kind : {"window", "screen"}) {
                const QString file = QStringLiteral("%1-%2.png").arg(name, QLatin1String(kind));
                const QImage picture(shots + "/" + file);
                QVERIFY2(!picture.isNull(), qPrintable(file));
                // What the log says of it: its size and mean luma.
                const QRegularExpression line(
                    QStringLiteral("probe +%1 %2x%3 meanLuma=([0-9.]+) colours=(.*)\\n[^\\n]*"
                                   "wrote [^\\n]*/%4\\n")
                        .arg(QLatin1String(kind))
                        .arg(picture.width())
                        .arg(picture.height())
                        .arg(QRegularExpression::escape(file)));
                const QRegularExpressionMatch match = line.match(run.log);
                QVERIFY2(match.hasMatch(), qPrintable(file + "\n" + run.log));
                // Drawn on: four colours, none covering nearly all of it.
                const UiProbe::ImageStats stats = UiProbe::analyse(picture);
                QVERIFY2(stats.colours.size() == 4, qPrintable(file + "\n" + run.log));
                QVERIFY2(stats.colours.first().second * 100 < stats.samples * 98, qPrintable(file));
                QString magickError;
                const double magick = ProbeTest::magickMeanLuma(shots + "/" + file, &magickError);
                QVERIFY2(magickError.isEmpty(), qPrintable(magickError));
                QVERIFY2(qAbs(match.captured(1).toDouble() - magick) <= 0.5,
                         qPrintable(QStringLiteral("%1: logged %2, ImageMagick %3")
                                        .arg(file, match.captured(1))
                                        .arg(magick)));
            }
        }
    }
};

// Runs again inside a user and network namespace with only loopback, up;
// the outer run passes or fails with the inner one.
int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet(KInsideVariable)) {
        QCoreApplication outer(argc, argv);
        if (QProcess::execute(QStringLiteral("unshare"), {"-rn", "true"}) != 0) {
            std::fputs("no private network namespace on this machine: nothing run\n", stdout);
            return 0;
        }
        QStringList args{"-rn", "--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""};
        for (int i = 0; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        qputenv(KInsideVariable, "1");
        QProcess inner;
        inner.setProcessChannelMode(QProcess::ForwardedChannels);
        inner.start(QStringLiteral("unshare"), args);
        if (!inner.waitForFinished(170000)) {
            inner.kill();
            inner.waitForFinished(5000);
            return 1;
        }
        return inner.exitStatus() == QProcess::NormalExit ? inner.exitCode() : 1;
    }
    TrayTest::prepareEnvironment();
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    UiProbeProgramTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "UiProbeProgramTest.moc"
