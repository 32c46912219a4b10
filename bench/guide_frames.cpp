// The Guide's frames: one whole play of the Guide (about 8.2 s, the real
// pace) over the tray's model and QML on an Xvfb screen of 1920 by 1080, the
// status item at the top at x = 1500 (as in a menu bar) and at x = 1 (where
// a tray host's first icon stands), with Qt's OpenGL scene graph on Mesa's
// software rasteriser (LIBGL_ALWAYS_SOFTWARE=1), where the effects run, and
// beside it the software scene graph (--gfx=raster), where they do not;
// each without a compositing manager and with xcompmgr. For each: the
// frames swapped and the frames per second over the play, the interval
// between swaps and the time from a frame's synchronisation to its swap
// (the work of one frame), as p50, p99 and max in ms; the tray's processor
// time over the play (all its threads) as a share of one core, and that of
// the X server and xcompmgr. Each path runs in a child process of its own
// in a private HOME, settings and runtime folder and simulated world.
//
// Usage: bench_guide_frames
// TAVRO_GUIDE_SHOTS=<folder> keeps pictures of each path mid-draw and at the
// flare (the figures of such a run include the grabs).
#include "GuideScene.h"
#include "TrayChildWorld.h"
#include "tests/e2e/BenchFigures.h"
#include "tests/platform/capture/XTestTools.h"
#include "tray/model/Tray.h"
#include "tray/shell/Compositor.h"
#include "tray/shell/NativeHelper.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

static void initQmlResources() {
    Q_INIT_RESOURCE(qml);
}

namespace {

constexpr int KWaitMs = 30000;
constexpr int KMaxFrames = 4096;  // far more than one play swaps

using Tavro::E2e::percentile;

// This process's processor time (user and system, every thread), in s.
double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Another process's processor time from /proc, in s; 0 without one.
double cpuSecondsOf(long pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The child: shows the Guide once and records every frame until it hides.
// composited: whether xcompmgr runs (the child waits until the tray sees
// it); desktopPids: the X server's and the compositor's, for their time.
int measure(int argc, char** argv, const char* label, const QString& gfx, bool composited, int itemX,
            const std::vector<long>& desktopPids) {
    initQmlResources();
    GfxProbe::apply(gfx);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Mirror"));
    QDeadlineTimer settle(KWaitMs);
    while (CompositorWatch::instance().composited() != composited && !settle.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (CompositorWatch::instance().composited() != composited) {
        std::fprintf(stderr, "%s: the compositor is not as asked\n", label);
        return 1;
    }
    GuideScene scene(itemX);
    Tray* tray = scene.tray.get();

    // Swap times and frame work, written on the render thread into storage
    // reserved up front.
    std::vector<qint64> swaps(KMaxFrames), work(KMaxFrames);
    std::atomic<int> frames{0};
    std::atomic<qint64> syncAt{0};
    QElapsedTimer clock;
    clock.start();
    QString api;
    QQuickWindow* window = nullptr;
    const double cpuBefore = ownCpuSeconds();
    std::vector<double> desktopBefore;
    for (long pid : desktopPids)
        desktopBefore.push_back(cpuSecondsOf(pid));
    QElapsedTimer play;
    play.start();
    tray->setGuideShow(true);
    QDeadlineTimer deadline(KWaitMs);
    while (!(window = qobject_cast<QQuickWindow*>(tray->guideWindow())) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!window) {
        std::fprintf(stderr, "%s: no Guide window\n", label);
        return 1;
    }
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window, [&] { syncAt = clock.nsecsElapsed(); },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::beforeRendering, window,
        [&] {
            if (!api.isEmpty()) return;
            api = window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software
                      ? QStringLiteral("software scene graph")
                      : QStringLiteral("OpenGL");
            if (QOpenGLContext* gl = QOpenGLContext::currentContext())
                api += QStringLiteral(" (%1)").arg(QString::fromLatin1(
                    reinterpret_cast<const char*>(gl->functions()->glGetString(GL_RENDERER))));
        },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&] {
            const int i = frames.load();
            if (i >= KMaxFrames) return;
            const qint64 now = clock.nsecsElapsed();
            swaps[size_t(i)] = now;
            work[size_t(i)] = now - syncAt.load();
            frames = i + 1;
        },
        Qt::DirectConnection);
    const QString shots = qEnvironmentVariable("TAVRO_GUIDE_SHOTS");
    bool drawingShot = false, flareShot = false;
    QObject* flare = window->findChild<QObject*>(QStringLiteral("guide.flare"));
    deadline = QDeadlineTimer(KWaitMs);
    while (tray->guideShow() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (shots.isEmpty()) continue;
        if (!drawingShot && window->property("drawProgress").toDouble() > 0.6) {
            drawingShot = true;
            window->grabWindow().save(shots + QStringLiteral("/guide-drawing-") + gfx +
                                      QStringLiteral(".png"));
        }
        if (!flareShot && flare && flare->property("intensity").toDouble() > 0.8) {
            flareShot = true;
            window->grabWindow().save(shots + QStringLiteral("/guide-flare-") + gfx + QStringLiteral(".png"));
        }
    }
    if (tray->guideShow()) {
        std::fprintf(stderr, "%s: the Guide did not end\n", label);
        return 1;
    }
    const double playSeconds = double(play.nsecsElapsed()) / 1e9;
    const double cpu = ownCpuSeconds() - cpuBefore;
    std::vector<double> desktopCpu;
    for (size_t i = 0; i < desktopPids.size(); ++i)
        desktopCpu.push_back(cpuSecondsOf(desktopPids[i]) - desktopBefore[i]);
    const int n = std::min(frames.load(), KMaxFrames);
    std::vector<double> intervals, works;
    for (int i = 1; i < n; ++i) {
        intervals.push_back(double(swaps[size_t(i)] - swaps[size_t(i - 1)]) / 1e6);
        works.push_back(double(work[size_t(i)]) / 1e6);
    }
    std::printf(
        "%-34s frames %4d  interval p50 %6.2f  p99 %6.2f  max %6.2f ms  |  work p50 %6.2f  p99 %6.2f  "
        "max %6.2f ms  [%s]\n",
        label, n, percentile(intervals, 0.5), percentile(intervals, 0.99),
        intervals.empty() ? -1 : *std::max_element(intervals.begin(), intervals.end()),
        percentile(works, 0.5), percentile(works, 0.99),
        works.empty() ? -1 : *std::max_element(works.begin(), works.end()), qPrintable(api));
    const double swapSeconds = n > 1 ? double(swaps[size_t(n - 1)] - swaps[0]) / 1e9 : 0;
    std::printf(
        "%-34s %5.1f frames/s over %.1f s of frames  |  tray CPU %5.1f%% of a core over the %.1f s "
        "play  |  X server %5.1f%%",
        "", swapSeconds > 0 ? (n - 1) / swapSeconds : 0.0, swapSeconds, 100 * cpu / playSeconds, playSeconds,
        desktopCpu.empty() ? 0.0 : 100 * desktopCpu[0] / playSeconds);
    if (desktopCpu.size() > 1) std::printf("  xcompmgr %5.1f%%", 100 * desktopCpu[1] / playSeconds);
    std::printf("\n");
    // Where the slowest frames fall in the play (ms from the first frame).
    std::vector<int> order(intervals.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return intervals[size_t(a)] > intervals[size_t(b)]; });
    std::printf("%-34s slowest:", "");
    for (size_t k = 0; k < std::min<size_t>(4, order.size()); ++k) {
        const size_t i = size_t(order[k]) + 1;
        std::printf("  %.0f ms at %.0f ms", intervals[i - 1], double(swaps[i] - swaps[0]) / 1e6);
    }
    std::printf("\n");
    return n > 10 ? 0 : 1;
}

int runChild(const QString& self, const QString& gfx, bool llvmpipe, const QString& label,
             const QString& root, bool composited, int itemX, const QStringList& desktopPids) {
    const QProcessEnvironment env = trayChildEnvironment(root, QStringLiteral("xcb"), llvmpipe);
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(self,
                QStringList{QStringLiteral("--child"), label, gfx,
                            composited ? QStringLiteral("1") : QStringLiteral("0"), QString::number(itemX)} +
                    desktopPids);
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
        return 1;
    }
    return child.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && QByteArray(argv[1]) == "--child") {
        std::vector<long> pids;
        for (int i = 6; i < argc; ++i)
            pids.push_back(std::atol(argv[i]));
        return measure(1, argv, argv[2], QString::fromLatin1(argv[3]), QByteArray(argv[4]) == "1",
                       std::atoi(argv[5]), pids);
    }
    QCoreApplication app(argc, argv);
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/bench-guide-XXXXXX"));
    const QString self = QCoreApplication::applicationFilePath();
    tavro_test::Xvfb xvfb(1920, 1080);
    if (!xvfb.ok()) return 1;
    const QString server = QString::number(xvfb.pid());
    int failures = 0;
    for (const bool composited : {false, true}) {
        QProcess compositor;
        QStringList pids{server};
        if (composited) {
            compositor.start(QStringLiteral("xcompmgr"), QStringList());
            if (!compositor.waitForStarted()) return 1;
            pids << QString::number(compositor.processId());
        }
        for (const int itemX : {1500, 1}) {
            const QString label =
                QStringLiteral("item x=%1%2").arg(itemX).arg(composited ? ", xcompmgr" : "");
            const QString folder = QStringLiteral("/%1-%2").arg(itemX).arg(composited ? "xcompmgr" : "plain");
            failures += runChild(self, QStringLiteral("auto"), true, QStringLiteral("llvmpipe, ") + label,
                                 root.path() + "/llvmpipe" + folder, composited, itemX, pids);
            failures += runChild(self, QStringLiteral("raster"), false, QStringLiteral("raster, ") + label,
                                 root.path() + "/raster" + folder, composited, itemX, pids);
        }
        if (composited) {
            compositor.terminate();
            compositor.waitForFinished();
        }
    }
    return failures == 0 ? 0 : 1;
}
