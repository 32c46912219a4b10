// The tray model fed by the engine's status lines: each kind of line the
// model follows goes through EngineHost::inject and the start-up wiring into
// the model, alternating between two values so that every line is a real
// change (a count change logs its line, an orientation change pushes the
// desired display). Lines per second per kind. The tray log is on, into a
// file of a temporary folder, as in the running tray.
#include "engine/base/PresenceState.h"
#include "engine/core/SessionPresenceRegistry.h"
#include "engine/core/StatusLines.h"
#include "tests/tray/QuietLink.h"
#include "tray/model/Tray.h"
#include "tray/shell/Diag.h"
#include "tray/shell/Settings.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

QString presenceLine(bool streaming) {
    Tavro::SessionPresenceRegistry registry;
    Tavro::SessionPresenceRegistry::Record& r = registry.create(1);
    r.live = true;
    r.state = streaming ? Tavro::Presence::StateStreaming : Tavro::Presence::StateHeld;
    return Tavro::presenceStateLine(registry, 1, Tavro::DisplayStatus{});
}

QString displayLine(int width) {
    Tavro::DisplayIntent intent;
    intent.sequence = 2;
    intent.enabled = true;
    intent.width = width;
    intent.height = 676;
    intent.hidpi = true;
    intent.mirror = true;
    intent.scale = 200;
    Tavro::DisplayStatus status;
    status.enabled = true;
    status.width = width;
    status.height = 676;
    status.hidpi = true;
    status.mirror = true;
    status.scale = 200;
    status.settled = true;
    status.outcome = 3;
    return Tavro::displayStateLine(intent, status);
}

struct Kind {
    const char* name;
    QString a;
    QString b;
};

std::vector<Kind> kinds() {
    return {
        {"STARTED", "STARTED\t192.168.1.4\t5901\tstudio\t1\tmac",
         "STARTED\t192.168.1.5\t5901\tstudio\t1\tmac"},
        {"CLIENT_CONNECTED", "CLIENT_CONNECTED 1", "CLIENT_CONNECTED 2"},
        {"CLIENT_BACKLIGHT", "CLIENT_BACKLIGHT 40", "CLIENT_BACKLIGHT 41"},
        {"CLIENT_WARMTH", "CLIENT_WARMTH 20", "CLIENT_WARMTH 255"},
        {"CLIENT_ORIENTATION", "CLIENT_ORIENTATION 1", "CLIENT_ORIENTATION 0"},
        {"PRESENCE_SNAPSHOT", presenceLine(true), presenceLine(false)},
        {"DISPLAY_STATE", displayLine(905), displayLine(1056)},
        {"BEACON_IP", "BEACON_IP 192.168.1.4", "BEACON_IP 192.168.1.5"},
    };
}

void linesOfKind(benchmark::State& state, const Kind& kind) {
    TrayContext c;
    Tray tray;
    EngineHost host;
    c.tray = &tray;
    c.engine = &host;
    long sent = 0;
    c.link = TrayTest::quietEngineLink([&sent](const QString&) { ++sent; });
    Wiring::connectAll(c);
    host.inject(QStringLiteral("STARTED\t192.168.1.4\t5901\tstudio\t1\tmac"));
    host.inject(QStringLiteral("CLIENT_CONNECTED 1"));
    bool flip = false;
    for (auto _ : state) {
        host.inject(flip ? kind.b : kind.a);
        flip = !flip;
    }
    state.counters["lines/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    benchmark::DoNotOptimize(sent);
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir dir;
    // Nothing of the real system: settings, world and home in the folder.
    for (const char* sub : {"home", "config", "sim"})
        QDir().mkpath(dir.path() + "/" + sub);
    qputenv("HOME", QFile::encodeName(dir.path() + "/home"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + "/config"));
    qputenv("TAVRO_SIM_DIR", QFile::encodeName(dir.path() + "/sim"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QByteArray logArg = "--log-file=" + QFile::encodeName(dir.path() + "/bench.log");
    char program[] = "bench";
    char* diagArgv[] = {program, const_cast<char*>(logArg.constData()), nullptr};
    // The log echoes to stderr: quiet it; std::cout feeds the log.
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 2);
    Diag::start(2, diagArgv);
    Settings::instance().clear();
    static const std::vector<Kind> all = kinds();
    for (const Kind& kind : all)
        benchmark::RegisterBenchmark((std::string("inject/") + kind.name).c_str(),
                                     [&kind](benchmark::State& state) { linesOfKind(state, kind); });
    benchmark::Initialize(&argc, argv);
    std::ofstream out("/dev/stdout");
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Diag::stop();
    return 0;
}
