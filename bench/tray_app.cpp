// The tray program's start-up and menu figures: time from start to the event
// loop and to the menu's first frame (offscreen, and on Xvfb with openbox),
// a click on the status item to the menu's first frame (Xvfb), hyperfine on
// the one-shot --help and --quit, and an idle tray's peak memory.
//
// Every run is in a private HOME, settings and runtime folder; times come
// from the tray log's own clock. Usage: bench_tray_app [runs]
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {

// TAVRO_BUNDLE_DIR has to be a string literal macro, since it is joined to the path at compile
// time.
const QString KTavro = QStringLiteral(TAVRO_BUNDLE_DIR "/Contents/MacOS/Tavro");

// A file that can't be opened reads as empty, so a log not yet created simply matches nothing and
// callers need no separate check.
QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The log seconds of the first line matching the pattern at or after the
// given line index; -1 when none.
double secondsOf(const QString& log, const QString& pattern, int* fromLine = nullptr) {
    // fromLine is read and written: a match moves it just past the matching line, so chained calls
    // find events in log order. Without a match it stays as it was.
    const QRegularExpression re(pattern);
    const QStringList lines = log.split(QLatin1Char('\n'));
    for (int i = fromLine ? *fromLine : 0; i < lines.size(); ++i) {
        if (!re.match(lines[i]).hasMatch()) continue;
        if (fromLine) *fromLine = i + 1;
        // The stamp is taken from the nine characters after the line's first one. Text there that
        // is no number gives 0, not -1, so it would count as a found time.
        return lines[i].mid(1, 9).trimmed().toDouble();
    }
    return -1;
}

// Rereads the whole file about every 5 ms until the pattern matches anywhere in it; false once ms
// have passed.
bool waitFor(const QString& path, const QString& pattern, int ms) {
    const QRegularExpression re(pattern);
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (re.match(readAll(path)).hasMatch()) return true;
        QThread::msleep(5);
    }
    return false;
}

// Changes only a copy of this process's environment, so DISPLAY still comes through from whatever
// main has set by then. The folders live under root, which must outlast the child.
QProcessEnvironment privateWorld(const QString& root, const QString& platform) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* sub : {"home", "config", "run", "sim"})
        QDir().mkpath(root + "/" + sub);
    // The XDG convention wants the runtime folder open to its owner alone.
    QFile::setPermissions(root + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert("HOME", root + "/home");
    env.insert("XDG_CONFIG_HOME", root + "/config");
    env.insert("XDG_RUNTIME_DIR", root + "/run");
    env.insert("TAVRO_SIM_DIR", root + "/sim");
    env.insert("QT_QPA_PLATFORM", platform);
    return env;
}

struct Stats {
    std::vector<double> ms;
    // Drops failed lookups: secondsOf's -1 arrives here as -1000 after the conversion to
    // milliseconds.
    void add(double v) {
        if (v >= 0) ms.push_back(v);
    }
    void print(const char* what) {
        if (ms.empty()) {
            std::printf("%-44s no samples\n", what);
            return;
        }
        // Sorting in place gives min and max at the ends. For an even count the median is the
        // upper of the middle two: with 10 samples, index 5, the sixth smallest.
        std::sort(ms.begin(), ms.end());
        std::printf("%-44s median %7.1f ms  min %7.1f  max %7.1f  (n=%zu)\n", what, ms[ms.size() / 2],
                    ms.front(), ms.back(), ms.size());
    }
};

// One tray with the menu opened by the probe; the start figures.
void startFigures(const QString& platform, int runs, Stats& loop, Stats& frame) {
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir dir;
        const QString log = dir.path() + "/tray.log";
        QProcess p;
        p.setProcessEnvironment(privateWorld(dir.path(), platform));
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(KTavro, {"--log-file=" + log, "--gfx=raster", "--stage", "--probe=1", "--set",
                         "setup/complete=true"});
        // The tray has to exit by itself here. One still running after 20 s is killed when p goes
        // out of scope, and its log is read as far as it got.
        p.waitForFinished(20000);
        const QString text = readAll(log);
        loop.add(secondsOf(text, "event loop started") * 1000);
        int from = 0;
        secondsOf(text, "tray visible=1", &from);
        // from stays 0 unless the visible line was found, so an expose counts only when it comes
        // after the menu was shown.
        frame.add(from > 0 ? secondsOf(text, "tray expose exposed=1", &from) * 1000 : -1);
    }
}

// A click on the fixed status item to the menu's first frame, on Xvfb.
void clickFigures(int runs, Stats& click) {
    QTemporaryDir dir;
    const QString log = dir.path() + "/tray.log";
    QProcess tray;
    tray.setProcessEnvironment(privateWorld(dir.path(), "xcb"));
    tray.setStandardOutputFile(QProcess::nullDevice());
    tray.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    tray.start(KTavro, {"--log-file=" + log, "--gfx=raster", "--stage", "--set", "setup/complete=true"});
    // Returning here leaves click without samples. tray is declared after dir, so it is destroyed,
    // and its process killed, before the folder is removed.
    if (!waitFor(log, "event loop started", 10000)) return;
    // The log's clock against this one, from the moment the event loop line
    // was seen (late by at most one 5 ms poll).
    const double offset = double(clock.elapsed()) - secondsOf(readAll(log), "event loop started") * 1000;
    QThread::msleep(500);
    int from = 0;
    for (int i = 0; i < runs; ++i) {
        QProcess::execute("xdotool", {"mousemove", "1012", "12"});
        // Taken after the pointer move but before xdotool starts for the click, so the figure
        // includes that process's start-up.
        const double clickAt = double(clock.elapsed());
        QProcess::execute("xdotool", {"click", "1"});
        const int ups = readAll(log).count("menu up") + 1;
        QDeadlineTimer deadline(5000);
        while (readAll(log).count("menu up") < ups && !deadline.hasExpired())
            QThread::msleep(2);
        const QString text = readAll(log);
        // from carries over between rounds, so each click is matched with lines later than the
        // previous round's.
        secondsOf(text, "tray visible=1", &from);
        const double shown = secondsOf(text, "tray expose exposed=1", &from);
        // Puts the log time on this clock first: with an offset of 150, a frame logged at 2.000 s
        // is 2150 ms here, and a click at 2100 gives 50 ms.
        if (shown >= 0) click.add(shown * 1000 + offset - clickAt);
        QProcess::execute("xdotool", {"mousemove", "100", "500", "click", "1"});
        QDeadlineTimer closed(5000);
        while (readAll(log).count("menu down") < ups && !closed.hasExpired())
            QThread::msleep(2);
    }
    ::kill(pid_t(tray.processId()), SIGTERM);
    tray.waitForFinished(10000);
}

// VmHWM is the highest resident size since the process started, so the start-up peak counts too,
// not just the idle time. Returns -1 when the value can't be read.
long idlePeakKiB() {
    QTemporaryDir dir;
    QProcess tray;
    tray.setProcessEnvironment(privateWorld(dir.path(), "offscreen"));
    tray.setStandardOutputFile(QProcess::nullDevice());
    tray.setStandardErrorFile(QProcess::nullDevice());
    const QString log = dir.path() + "/tray.log";
    tray.start(KTavro, {"--log-file=" + log, "--gfx=raster", "--stage", "--set", "setup/complete=true"});
    waitFor(log, "event loop started", 10000);
    QThread::sleep(3);
    // Must be read before the SIGTERM, as the /proc entry goes away with the process.
    const QString status = readAll(QStringLiteral("/proc/%1/status").arg(tray.processId()));
    ::kill(pid_t(tray.processId()), SIGTERM);
    tray.waitForFinished(10000);
    const QRegularExpressionMatch m = QRegularExpression("VmHWM:\\s+(\\d+) kB").match(status);
    return m.hasMatch() ? m.captured(1).toLong() : -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // An argument that is no number becomes 0 and is then raised to 1.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    std::printf("tray program: %d runs each (the tray stage, no engine, raster scene graph)\n", runs);

    Stats loop, frame;
    startFigures("offscreen", runs, loop, frame);
    loop.print("offscreen: start to event loop");
    frame.print("offscreen: start to menu's first frame");

    QProcess xvfb;
    // With -displayfd 1 Xvfb picks a free display number and writes it to its stdout when ready,
    // so "99" read below becomes ":99". The status item click at 1012,12 relies on the 1024 pixel
    // width.
    xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    xvfb.waitForReadyRead(10000);
    const QByteArray display = ":" + xvfb.readLine().trimmed();
    // Set before openbox and the xcb trays start, because they inherit it from this process.
    qputenv("DISPLAY", display);
    QProcess openbox;
    openbox.start("openbox", {});
    QThread::msleep(500);
    Stats xloop, xframe, click;
    startFigures("xcb", runs, xloop, xframe);
    xloop.print("Xvfb+openbox: start to event loop");
    xframe.print("Xvfb+openbox: start to menu's first frame");
    clickFigures(runs, click);
    click.print("Xvfb+openbox: click to menu's first frame");
    ::kill(pid_t(openbox.processId()), SIGTERM);
    openbox.waitForFinished(5000);
    ::kill(pid_t(xvfb.processId()), SIGTERM);
    xvfb.waitForFinished(5000);
    // The server is gone by now; what follows runs offscreen.
    qunsetenv("DISPLAY");

    std::printf("idle tray peak memory (VmHWM): %ld KiB\n", idlePeakKiB());

    QTemporaryDir dir;
    const QProcessEnvironment env = privateWorld(dir.path(), "offscreen");
    QProcess hyperfine;
    hyperfine.setProcessEnvironment(env);
    hyperfine.setProcessChannelMode(QProcess::ForwardedChannels);
    // -N runs the commands without a shell; hyperfine splits them itself, and the quotes keep a
    // path with spaces whole. At least 10 runs are made: an argument of 3 still gives 10, 25 gives
    // 25.
    hyperfine.start("hyperfine",
                    {"--warmup", "3", "--runs", QString::number(std::max(10, runs)), "-N",
                     "'" + KTavro + "' --help --no-log-file", "'" + KTavro + "' --quit --no-log-file"});
    hyperfine.waitForFinished(300000);
    return 0;
}
