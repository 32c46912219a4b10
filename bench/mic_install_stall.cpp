// The main thread's stalls during a microphone installation: a 1 ms timer on
// the tray's main thread measures how late it fires while the tray model
// runs a whole installation through the system tool stand-ins (package,
// audio server, real broker) in a world of the bench's own. Each attempt is
// run twice: as the monitor runs it (probes on threads of their own), and
// with inspect() called on the main thread every 150 ms beside it, as a poll
// that inspected in place would; before them the tick runs 2 s alone, the
// machine's own lateness. Prints the longest lateness (with the install
// stage it ended in) and the 99th percentile of each run, and the ratio of
// the longest ones (goal: under 16 ms for the monitor as it is).
//
// Run from its bundle folder (the build puts it in one with the package):
//   <build>/bench/Mic Install Stall.app/Contents/MacOS/bench_mic_install_stall [attempts]
#include "platform/sys/SystemRoot.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/support/ProcessHome.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/Tray.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

namespace Mac = Tavro::MacAudioSupport;

constexpr int KTickMs = 1;
constexpr int KInspectEveryMs = 150;
constexpr int KAttemptLimitMs = 60000;

struct Stall {
    double maxMs = 0;
    int maxStage = 0;  // the install stage when the longest lateness ended
    double p99Ms = 0;
    qint64 attemptMs = 0;
    int ticks = 0;
    bool completed = false;
};

void launchctl(const QStringList& arguments) {
    QProcess process;
    process.start(QString::fromStdString(platform::sys::toolPath("/bin/launchctl")), arguments);
    process.waitForFinished(15000);
}

// One installation attempt with the tick running; inspectOnMain adds the
// in-place inspection every 150 ms. Without install, the tick runs alone for
// idleMs: the machine's own lateness, for comparison.
Stall runAttempt(bool inspectOnMain, bool install = true, int idleMs = 0) {
    Tray tray;
    std::vector<double> late;
    late.reserve(size_t(KAttemptLimitMs / KTickMs) + 16);
    QElapsedTimer clock;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(KTickMs);
    qint64 last = -1;
    double longest = -1;
    int longestStage = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0) {
            const double ms = std::max(0.0, double(now - last) / 1e6 - KTickMs);
            late.push_back(ms);
            if (ms > longest) {
                longest = ms;
                longestStage = tray.remoteMicInstallStage();
            }
        }
        last = now;
    });
    QTimer inspector;
    inspector.setInterval(KInspectEveryMs);
    QObject::connect(&inspector, &QTimer::timeout, [] { (void)Mac::inspect(); });

    clock.start();
    tick.start();
    if (inspectOnMain) inspector.start();
    if (install) {
        tray.installRemoteMic();
        while (tray.remoteMicInstalling() && clock.elapsed() < KAttemptLimitMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    } else {
        while (clock.elapsed() < idleMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    Stall stall;
    stall.attemptMs = clock.elapsed();
    stall.completed = !install || tray.remoteMicInstallStage() == Tray::RemoteMicInstallComplete;
    stall.maxStage = longestStage;
    tick.stop();
    inspector.stop();
    // The after-install report finishes before the next attempt starts.
    while (Tray::installWorkersRunning() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::sort(late.begin(), late.end());
    stall.ticks = int(late.size());
    if (!late.empty()) {
        stall.maxMs = late.back();
        stall.p99Ms = late[std::min(late.size() - 1, late.size() * 99 / 100)];
    }
    launchctl({"bootout", "system/com.halvenworks.tavro.audio"});
    launchctl({"bootout", "system/com.apple.audio.coreaudiod"});
    return stall;
}

void print(const char* name, const Stall& s) {
    std::printf("%-30s %6lld ms %s  ticks %6d  late max %7.2f ms (stage %2d)  p99 %6.2f ms\n", name,
                (long long)s.attemptMs, s.completed ? "complete" : "NOT COMPLETE", s.ticks, s.maxMs,
                s.maxStage, s.p99Ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int attempts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    Tavro::testing::processHome("bench-mic-install-home");
    const std::string config = Tavro::testing::processHome("bench-mic-install-home").string() + "/config";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Tavro::testing::BrokerWorld world("bench-mic-install");
    QApplication app(argc, argv);
    if (!Mac::packaged()) {
        std::fprintf(stderr, "no package at %s: run the program from its bundle folder\n",
                     qPrintable(Mac::packagePath()));
        return 1;
    }
    const std::string team = Tavro::testing::KTeam;
    world.writeManifest(
        {{VY_AUDIO_BROKER_PATH, "VyAudioBroker", team},
         {TAVRO_REMOTE_MIC_PATH, "com.halvenworks.tavro.remote-mic.driver", team},
         {platform::sys::toolFolder() + "/coreaudiod", "com.apple.audio.coreaudiod", std::nullopt, true},
         {"/proc/self/exe", "com.halvenworks.Tavro", team}});

    std::printf("microphone installation, 1 ms main-thread timer, %d attempts each\n", attempts);
    double worstMonitor = 0;
    double worstInspect = 0;
    for (int i = 0; i < attempts; ++i) {
        const Stall idle = runAttempt(false, false, 2000);
        print("no attempt (the machine)", idle);
        const Stall monitor = runAttempt(false);
        print("probes on their own threads", monitor);
        const Stall inspecting = runAttempt(true);
        print("inspect() on main every 150ms", inspecting);
        worstMonitor = std::max(worstMonitor, monitor.maxMs);
        worstInspect = std::max(worstInspect, inspecting.maxMs);
    }
    std::printf(
        "longest lateness: monitor %.2f ms (goal < 16 ms), with inspect() on main %.2f ms, ratio %.2f\n",
        worstMonitor, worstInspect, worstMonitor > 0 ? worstInspect / worstMonitor : 0.0);
    return 0;
}
