// The tray's engine host and log: status lines read per second over a mix
// of every kind; 10,000 DEBUG_EVENT lines arriving on the engine's stdout at
// once (time to drain, longest stall of the event loop); the log's lines per
// second with its per-line flush to file and stderr against fprintf and
// fflush of the same lines (the floor); and a relaunch, from the engine's
// death to the new engine's first line, less the back-off.
#include "shared/DisplayCodec.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/shell/Diag.h"
#include "tray/shell/host/EngineHost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <unistd.h>

namespace {

const QStringList& mixedLines() {
    static const QStringList lines = {
        "STARTED\t192.168.1.4\t5901\tstudio\t1\tmac",
        "BEACON_IP 192.168.1.4",
        "CLIENT_CONNECTED 1",
        "CLIENT_BACKLIGHT 40",
        "CAP_GRANTED",
        "PORT_CONFLICT 5901",
        "DISPLAY_STATE 1 1584 1184 1 1 7 0 200 0 0 12 1 3 4 55 1 2 60.00 60.00 uuid:ABC none 3 - 9",
        "PRESENCE_SNAPSHOT 1 1 0 1 5 1 3 9 1 7,1,0,0,2,1,3 0 0 0",
        "STREAM_ARM 7 3",
        "RESUME_RESULT 5 1",
        "USB_STATE 3 0 0 6353 11521 - Tm8gZmF1bHQu - -",
        "AUDIO_STATE 1 1 60 1000 990 10 2 0 12 b2s= 1 2 0 0 1 3 3 0 - -1 1 1 0 12 40 0 0 0 0 0 0 0 0",
        "HELLO unknown",
    };
    return lines;
}

void BM_HandleLine(benchmark::State& state) {
    EngineHost host;
    int emitted = 0;
    QObject::connect(&host, &EngineHost::audioState, [&emitted] { ++emitted; });
    const QStringList& lines = mixedLines();
    qsizetype i = 0;
    for (auto _ : state) {
        host.handleLine(lines[i]);
        if (++i == lines.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    benchmark::DoNotOptimize(emitted);
}
BENCHMARK(BM_HandleLine);

// The log's write path; stderr goes to /dev/null meanwhile.
void BM_DiagWrite(benchmark::State& state) {
    const QString text =
        QStringLiteral("[host] IPC send: CLIENT_CONNECTED 1 and some more text to make a line");
    for (auto _ : state)
        Diag::write(Diag::Info, "engine", text);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiagWrite);

// The floor: the same finished line with fprintf and fflush to a file and
// to stderr.
void BM_FprintfFloor(benchmark::State& state) {
    FILE* file = std::fopen(qPrintable(Diag::logPath() + ".floor"), "w");
    const QByteArray line =
        Diag::formatLine(
            1.5, Diag::Info, "engine", false,
            QStringLiteral("[host] IPC send: CLIENT_CONNECTED 1 and some more text to make a line"))
            .toUtf8();
    for (auto _ : state) {
        std::fprintf(file, "%s\n", line.constData());
        std::fflush(file);
        std::fprintf(stderr, "%s\n", line.constData());
        std::fflush(stderr);
    }
    std::fclose(file);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfFloor);

// 10,000 DEBUG_EVENT lines at once from an "engine" that writes them in
// one go a moment after it started: from the first record to the last, and
// the longest stall of the event loop meanwhile (the start is not counted).
void drainBurst() {
    constexpr int KLines = 10000;
    QTemporaryDir dir;
    QFile burst(dir.path() + "/burst.txt");
    burst.open(QIODevice::WriteOnly);
    for (int i = 0; i < KLines; ++i)
        burst.write(QStringLiteral("DEBUG_EVENT:|%1|snapshot|1|2|3|display=1,mirror=0\n").arg(i).toUtf8());
    burst.close();
    EngineHost host;
    DebugStore store;
    host.debugStore = &store;
    host.setEngineProgram("/bin/sh");
    host.argsProvider = [&burst](const QString&) {
        return QStringList{"-c", "sleep 0.3; cat \"$0\"; sleep 5", burst.fileName()};
    };
    int records = 0;
    QElapsedTimer clock, tick;
    qint64 firstNs = -1, lastNs = -1;
    QObject::connect(&store, &DebugStore::changed, [&] {
        if (++records == 1) firstNs = clock.nsecsElapsed();
        lastNs = clock.nsecsElapsed();
    });
    qint64 longestStall = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestStall = std::max(longestStall, tick.restart()); });
    host.start();
    ticker.start(1);
    tick.start();
    clock.start();
    while (records < KLines && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    std::printf(
        "drain: %d DEBUG_EVENT lines, %.1f ms from the first record to the last, longest event-loop stall "
        "%lld ms\n",
        records, double(lastNs - firstNs) / 1e6, longestStall);
    host.shutdownBlocking();
}

// The "up" lines the engines printed so far, as the log has them; reads
// only what the log gained since the last call.
int upLines() {
    static QFile log;
    static QByteArray tail;
    static int count = 0;
    if (!log.isOpen()) {
        log.setFileName(Diag::logPath());
        log.open(QIODevice::ReadOnly);
        log.seek(log.size());
    }
    tail += log.readAll();
    for (qsizetype feed = tail.indexOf('\n'); feed >= 0; feed = tail.indexOf('\n')) {
        if (tail.left(feed).endsWith(" I engine     up")) ++count;
        tail.remove(0, feed + 1);
    }
    return count;
}

// From SIGKILL to the relaunched engine's first line (in the log), less
// the back-off.
void relaunchLatency() {
    constexpr double KScale = 0.001;  // a 1 ms back-off
    EngineHost host;
    host.setEngineProgram("/bin/sh");
    host.setTimeScale(KScale);
    host.argsProvider = [](const QString&) { return QStringList{"-c", "echo up; exec sleep 30"}; };
    host.start();
    QElapsedTimer clock;
    clock.start();
    while (upLines() < 1 && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    QProcess* engine = host.findChild<QProcess*>();
    if (!engine) return;
    clock.restart();
    ::kill(pid_t(engine->processId()), SIGKILL);
    while (upLines() < 2 && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const qint64 upMs = clock.elapsed();
    const double backOffMs = EngineRestartPolicy::KBaseDelayMs * KScale;
    std::printf(
        "relaunch: %lld ms from SIGKILL to the new engine's first line, %.1f ms without the back-off\n", upMs,
        double(upMs) - backOffMs);
    host.shutdownBlocking();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QByteArray logArg = "--log-file=" + QFile::encodeName(dir.path() + "/bench.log");
    char program[] = "bench";
    char* diagArgv[] = {program, const_cast<char*>(logArg.constData()), nullptr};
    const int savedErr = ::dup(2);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 2);
    Diag::start(2, diagArgv);
    benchmark::Initialize(&argc, argv);
    // std::cout now feeds the log: the table goes to the real stdout.
    std::ofstream out("/dev/stdout");
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    drainBurst();
    relaunchLatency();
    ::dup2(savedErr, 2);
    Diag::stop();
    return 0;
}
